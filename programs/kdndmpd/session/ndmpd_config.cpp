// CONFIG requests: what this server offers, answered by the session itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "platform/logs/terminal_output.h"
#include "platform/network/network_database.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/system/machine_info.h"
#include "platform/text/text.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace kd::ndmpd
{

// Looks for the first IPv6 address that is not the loopback pattern and stops there. A null list,
// an empty one, or one holding just the loopback address gives false. Any other IPv6 address is
// enough, a link-local one included.
bool has_ipv6_besides_loopback(const nd_iface_list *list)
{
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (list == nullptr) return false;
    for (int i = 0; i < list->count; ++i) {
        const ndaddr &a = list->entries[i].address;
        // The family is tested first, so that the 16-byte comparison is made on IPv6 entries
        // alone.
        if (a.family == ND_FAMILY_INET6 && std::memcmp(a.addr, kLoopback, 16) != 0) return true;
    }
    return false;
}

} // namespace kd::ndmpd

namespace
{

// Told in two places, the version 2 attribute reply and the backup type list, which must agree;
// hence one constant.
constexpr uint32_t kTarAttributes = 0x2C78;
constexpr uint32_t kAddrTcp = 1;
constexpr uint32_t kAddrTcp6 = 0x7FFFFFFF;
// Capability attribute of a tape device from protocol version 4 on; earlier versions are told 0.
constexpr uint32_t kTapeAttrV4 = 4;
// The server-information word for "SEC SSL_LISTEN is served": not an NDMP
// authentication type, which is why no login of that type is accepted.
constexpr uint32_t kSslOffered = 3;

// The reply structures take plain char pointers. This drops the const without copying, so the text
// must outlive the send and must not be written through the result.
char *text(const char *t)
{
    return const_cast<char *>(t);
}

// Host name, OS type, OS version and host id from the machine information.
struct HostInfo {
    // Own copies of the texts. Replies point into these strings, so the HostInfo has to stay in
    // scope until the reply is sent.
    std::string name, os_type, os_version, host_id;
};

HostInfo host_info()
{
    HostInfo h;
    int err = 0;
    h.name = mi__get_info(MI_HOST_NAME, &err);
    h.os_type = std::string(mi__get_info(MI_OS_TYPE, &err)) + " (running Tervane's KD NDMP server)";
    h.os_version = mi__get_info(MI_OS_RELEASE, &err);
    const char *id = mi__get_info(MI_HOST_ID, &err);
    // One err serves all four queries. If it is set after the last of them, the id text is not
    // parsed and the DMA is told "unknown", while the other three texts are still given.
    if (err != 0) {
        h.host_id = "unknown";
    } else {
        char hex[32];
        // Base 0 lets the prefix decide how the id is read, and the result is hex without a
        // prefix: "0x1a2b" becomes "1a2b", and "255" becomes "ff". Text that is no number becomes
        // "0".
        std::snprintf(hex, sizeof hex, "%lx", std::strtoul(id, nullptr, 0));
        h.host_id = hex;
    }
    return h;
}

// CONFIG_GET_TAPE_INFO and CONFIG_GET_SCSI_INFO: one entry per device of
// kind, or NDMP_IO_ERR with the reason in the log and to the DMA.
void device_info(ndmp_connection *conn, int kind, uint32_t attr, const char *failure_line,
                 const char *send_failure)
{
    tx_text_list *list = nullptr;
    int err = 0;
    ndmp_config_get_device_info_reply reply{};
    std::vector<ndmp_device_info> infos;
    std::vector<ndmp_device_capability> caps;
    if (!cvcf__local_enum_phys_devices(kind, &list, &err)) {
        char etext[256];
        er__text(err, etext, sizeof etext);
        tio__printf(7, "%s", failure_line);
        tio__printf(7, "The error reported was \"%s\"\n", etext);
        reply.error = NDMP_IO_ERR;
        // The error travels in the reply body, with NDMP_NO_ERR as the message's own status. The
        // two LOG messages below follow only if this reply went out; otherwise the local log is
        // all that is written.
        if (ndmpSendReply(conn, NDMP_NO_ERR, &reply) < 0) {
            tio__printf(7, "%s", send_failure);
            return;
        }
        ndmpd_session *s = kd::ndmpd::session_of(conn);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s", failure_line);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "The error reported was \"%s\"\n", etext);
        return;
    }
    // No list after a successful enumeration means no devices: the DMA gets a good reply with zero
    // entries.
    int n = list != nullptr ? list->count : 0;
    // Both vectors get their full size before the loop, because each info entry keeps a pointer
    // into caps. Growing caps later would move its elements and leave those pointers dangling.
    caps.resize(static_cast<size_t>(n));
    infos.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        caps[static_cast<size_t>(i)] = ndmp_device_capability{list->entries[i], attr, 0, nullptr};
        // One capability per device. Its device name comes from the list entry, and the model is
        // not looked up.
        infos[static_cast<size_t>(i)] =
            ndmp_device_info{text("<unavailable>"), 1, &caps[static_cast<size_t>(i)]};
    }
    reply.device_info_len = static_cast<uint32_t>(n);
    reply.device_info_val = infos.data();
    kd::ndmpd::reply(conn, &reply, send_failure);
    // The capabilities still point at the list's names while the reply is sent, so the list is
    // freed after it.
    tx__free_text_list(&list);
}

// TLS is offered only where the server's handshake can succeed: the
// connection has its context and this host's identity wallet opens. A DMA
// that enforces secure communications starts TLS on the offer, and would
// fail its login on a host without a wallet.
bool offers_ssl(ndmp_connection *conn)
{
    // Without a context TLS cannot start on this connection, so the wallet is not even tried.
    if (ndmpGetCxt(conn) == nullptr) return false;
    int err = 0;
    // The error code is dropped on purpose: a wallet that does not open is no failure of the
    // request, it just leaves SSL out of the offer.
    return zn__cache_wallet(&err) != 0;
}

} // namespace

extern "C" {

// Returns 1 if the host has an IPv6 address other than loopback, else 0. A failed interface query
// also counts as 0, so that the DMA is then offered plain TCP.
int ndmpdHaveIpv6Iface(void)
{
    nd_iface_list *list = nullptr;
    int err = 0;
    if (!nd__get_iface_list(ND_FAMILY_INET6, &list, 0, &err)) return 0;
    int have = kd::ndmpd::has_ipv6_besides_loopback(list) ? 1 : 0;
    nd__free_iface_list(&list);
    return have;
}

// The version 2 reply carries the login types as well, here the token alone. The later form below
// leaves them out, and the server information gives them instead.
void ndmpdConfigGetHostInfoV2(ndmp_connection *conn, void *)
{
    // Must live until the reply is sent, since the reply holds pointers into its strings.
    HostInfo h = host_info();
    uint32_t types[] = {NDMPD_AUTH_TOKEN};
    ndmp_config_get_host_info_reply_v2 reply{0,
                                             text(h.name.c_str()),
                                             text(h.os_type.c_str()),
                                             text(h.os_version.c_str()),
                                             text(h.host_id.c_str()),
                                             1,
                                             types};
    kd::ndmpd::reply(conn, &reply,
                     "ndmpdConfigGetHostInfoV2: error sending ndmp_config_get_host_info reply.\n");
}

void ndmpdConfigGetHostInfo(ndmp_connection *conn, void *)
{
    HostInfo h = host_info();
    ndmp_config_get_host_info_reply reply{0, text(h.name.c_str()), text(h.os_type.c_str()),
                                          text(h.os_version.c_str()), text(h.host_id.c_str())};
    kd::ndmpd::reply(conn, &reply,
                     "ndmpdConfigGetHostInfo: error sending ndmp_config_get_host_info reply.\n");
}

void ndmpdConfigGetServerInfo(ndmp_connection *conn, void *)
{
    // Built on the first request and kept for the life of the process, so its characters can be
    // pointed at by later replies.
    static const std::string product = std::string("Keldrin") + " NDMP server";
    // The identity waits for the login at every version.
    bool identify = ndmpGetAuthorized(conn) != 0;
    // The SSL word has to stay last: it is withheld by sending a count of 2 instead of 3, which
    // cuts the array after the two login types.
    uint32_t types[] = {NDMPD_AUTH_TEXT, NDMPD_AUTH_TOKEN, kSslOffered};
    ndmp_config_get_server_info_reply reply{0,
                                            text(identify ? "Tervane" : ""),
                                            text(identify ? product.c_str() : ""),
                                            text(identify ? "10.4.0.3.0." : ""),
                                            offers_ssl(conn) ? 3u : 2u,
                                            types};
    kd::ndmpd::reply(
        conn, &reply,
        "ndmpdConfigGetServerInfo: error sending ndmp_config_get_server_info reply.\n");
}

void ndmpdConfigGetButypeAttrV2(ndmp_connection *conn, void *body)
{
    auto *request = static_cast<ndmp_config_get_butype_attr_request_v2 *>(body);
    ndmp_config_get_butype_attr_reply_v2 reply{};
    // A missing name is treated as an empty one, which gives both the comparison and the log line
    // a valid string and ends in the illegal arguments reply.
    const char *name = request->name != nullptr ? request->name : "";
    // The match is exact and case-sensitive: "tar" is answered with the attributes, "TAR" is
    // refused.
    if (std::strcmp(name, "tar") == 0) {
        reply.attrs = kTarAttributes;
        kd::ndmpd::reply(conn, &reply,
                         "ndmpdConfigGetBUTypeAttrV2: error sending ndmp_config_get_butype_attr "
                         "reply.\n");
        return;
    }
    tio__printf(7, "ndmpdConfigGetButypeAttrV2: invalid backup type: %s.\n", name);
    reply.error = NDMP_ILLEGAL_ARGS_ERR;
    kd::ndmpd::reply(
        conn, &reply,
        "ndmpdConfigGetButypeAttrV2: error sending ndmp_config_get_butype_attr reply.\n");
}

void ndmpdConfigGetBUTypeInfo(ndmp_connection *conn, void *)
{
    // Default environment told to the DMA for the one backup type. The array lives on the stack
    // and is read while the reply is sent.
    ndmp_pval env[] = {
        {text("HISTORY"), text("y")}, {text("DIRECT"), text("y")}, {text("LEVEL"), text("0")}};
    // The 3 is the number of entries in env and has to change with it.
    ndmp_butype_info info{text("tar"), 3, env, kTarAttributes};
    ndmp_config_get_butype_info_reply reply{0, 1, &info};
    kd::ndmpd::reply(
        conn, &reply,
        "ndmpdConfigGetBUTypeInfo: error sending ndmp_config_get_butype_info reply.\n");
}

void ndmpdConfigGetFSInfo(ndmp_connection *conn, void *)
{
    int count = 0;
    // If no volumes are listed, the loop below does not run and the reply has zero entries.
    fs__volume *volumes = fs__list(&count);
    std::vector<ndmp_fs_info> infos;
    for (fs__volume *v = volumes; v != nullptr; v = v->next) {
        ndmp_fs_info f{};
        f.invalid = 0x18; // the inode counts are not given
        // Missing texts become empty strings, so that no null pointer reaches the reply.
        f.fs_type = v->type != nullptr ? v->type : text("");
        f.fs_logical_device = v->root != nullptr ? v->root : text("");
        f.fs_physical_device = v->label != nullptr ? v->label : text("");
        // Sizes go out as two 32-bit halves, high one first. For example 5 GiB, 0x140000000,
        // becomes {1, 0x40000000}.
        f.total_size = {static_cast<uint32_t>(v->total >> 32), static_cast<uint32_t>(v->total)};
        f.used_size = {static_cast<uint32_t>(v->used >> 32), static_cast<uint32_t>(v->used)};
        f.avail_size = {static_cast<uint32_t>(v->free >> 32), static_cast<uint32_t>(v->free)};
        f.fs_status = text("online");
        infos.push_back(f);
    }
    // The array's address is taken after the loop, since push_back may move the elements while it
    // grows.
    ndmp_config_get_fs_info_reply reply{0, static_cast<uint32_t>(infos.size()), infos.data()};
    kd::ndmpd::reply(conn, &reply,
                     "ndmpdConfigGetFSInfo: error sending ndmp_config_get_fs_info reply.\n");
    // The entries borrow their texts from the volume list, so it must be freed after the reply and
    // not before.
    fs__ls_free(&volumes);
}

void ndmpdConfigGetTapeInfo(ndmp_connection *conn, void *)
{
    device_info(conn, CVCF_ENUM_TAPES, ndmpGetVersion(conn) >= 4 ? kTapeAttrV4 : 0,
                "NDMP_CONFIG_GET_TAPE_INFO failed - couldn't enumerate local tape drives\n",
                "NDMP_CONFIG_GET_TAPE_INFO: error sending reply\n");
}

// Media changers are what is listed as SCSI devices. Their capability attribute is 0 at all
// protocol versions.
void ndmpdConfigGetScsiInfo(ndmp_connection *conn, void *)
{
    device_info(conn, CVCF_ENUM_CHANGERS, 0,
                "NDMP_CONFIG_GET_SCSI_INFO failed - couldn't enumerate local SCSI devices\n",
                "NDMP_CONFIG_GET_SCSI_INFO: error sending reply\n");
}

void ndmpdConfigGetConnectionType(ndmp_connection *conn, void *)
{
    // TCP stands first so that a count of 1 leaves just that. IPv6 is added by a count of 2.
    uint32_t types[] = {kAddrTcp, kAddrTcp6};
    // The interfaces are asked again on each request, so an address added since the last one is
    // seen.
    ndmp_config_get_connection_type_reply reply{0, ndmpdHaveIpv6Iface() ? 2u : 1u, types};
    kd::ndmpd::reply(
        conn, &reply,
        "ndmpdConfigGetConnectionType: error sending ndmp_config_get_mover_type reply.\n");
}

// Accepts the two login types a session can authenticate with here, text and token, and sends the
// type back. Another type is logged and refused as an illegal argument; the reply is sent either
// way.
void ndmpdConfigGetAuthAttr(ndmp_connection *conn, void *body)
{
    auto *request = static_cast<ndmp_config_get_auth_attr_request *>(body);
    ndmp_config_get_auth_attr_reply reply{};
    if (request->auth_type == NDMPD_AUTH_TEXT || request->auth_type == NDMPD_AUTH_TOKEN) {
        reply.server_attr.auth_type = request->auth_type;
    } else {
        tio__printf(7, "ndmpdConfigGetAuthAttr: invalid auth type: %d.\n",
                    static_cast<int>(request->auth_type));
        reply.error = NDMP_ILLEGAL_ARGS_ERR;
    }
    kd::ndmpd::reply(conn, &reply,
                     "ndmpdConfigGetAuthAttr: error sending ndmp_config_get_auth_attr reply.\n");
}

} // extern "C"
