// The NDMP test server's requests and posts for the client library's tests
// (see ndmp_test_server_client.h).
#include "ndmp/testsupport/ndmp_test_server_client.h"
#include "ndmp/testsupport/ndmp_test_server_filer.h"
#include "ndmp/testsupport/ndmp_test_server_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include "ndmp/testsupport/ndmp_test_server_requests.h"
#include "platform/crypto/md5.h"

namespace kd_test
{

namespace
{

// Answers the requests of the client library's tests with fixed replies that option words bend.
// ndmp_test_server_client_request offers a request to the filer, then to the services, then to its
// own codes, and a false result sends it on to the server's default handling.
// ndmp_test_server_posts is the other way in: it splits an echoed text into words and has post
// turn each into a message the client did not ask for. The arrays here give the reply structs the
// non-const char pointers they take.
char kNdmp[] = "ndmp", kDump[] = "dump", kA[] = "A", kB[] = "B", k1[] = "1", k2[] = "2", kX[] = "x",
     kModel[] = "drive", kDev0[] = "/dev/nst0", kDev1[] = "/dev/nst1", kDev2[] = "/dev/nst2",
     kUfs[] = "ufs", kRoot[] = "/", kSda[] = "/dev/sda1", kOk[] = "ok", kHost[] = "kdtest",
     kOs[] = "Linux", kVendor[] = "Keldrin", kProduct[] = "test server",
     kLongUser[] = "0123456789012345678901234567890123456789";

// Fixed bytes 1 to 64, so digest can rebuild what auth_attr handed out without keeping anything
// per connection.
void challenge(char out[64])
{
    for (int i = 0; i < 64; ++i)
        out[i] = static_cast<char>(i + 1);
}

void digest(const char *password, unsigned char out[16])
{
    char c[64];
    challenge(c);
    unsigned char buf[128] = {};
    // The 128 bytes are password, zeros, challenge, password. With "ndmp", n is 4: zeros fill 4 to
    // 59, the challenge 60 to 123 and the password again 124 to 127. The password may have at most
    // 64 bytes, as 64 - n must not wrap.
    size_t n = std::strlen(password);
    std::memcpy(buf, password, n);
    std::memcpy(buf + 64 - n, c, 64);
    std::memcpy(buf + 128 - n, password, n);
    md5_context ctx;
    md5__start(&ctx);
    md5__append(&ctx, buf, 128);
    md5__finish(&ctx, out);
}

void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

bool client_auth(ndmp_connection *c, void *body)
{
    const ndmp_auth_data &a = static_cast<ndmp_connect_client_auth_request *>(body)->auth_data;
    if (a.auth_type != NDMP_AUTH_MD5) return false;
    unsigned char want[16];
    digest(ndmp_test_server_value("password", "ndmp"), want);
    bool ok = a.u.auth_md5.auth_id != nullptr && std::strcmp(a.u.auth_md5.auth_id, "ndmp") == 0 &&
              std::memcmp(a.u.auth_md5.auth_digest, want, 16) == 0;
    ndmpSetAuthorized(c, ok ? 1 : 0);
    reply_error(c, ok ? NDMP_NO_ERR : NDMP_NOT_AUTHORIZED_ERR);
    return true;
}

void server_auth(ndmp_connection *c)
{
    ndmp_connect_server_auth_reply r{};
    r.server_result.auth_type =
        ndmp_test_server_option("auth-type3") ? NDMP_AUTH_VOID : NDMP_AUTH_TEXT;
    r.server_result.u.auth_text.name = ndmp_test_server_option("long-user") ? kLongUser : kNdmp;
    r.server_result.u.auth_text.value = kNdmp;
    ndmpSendReply(c, 0, &r);
}

void auth_attr(ndmp_connection *c, void *body)
{
    ndmp_config_get_auth_attr_reply r{};
    r.server_attr.auth_type = static_cast<ndmp_config_get_auth_attr_request *>(body)->auth_type;
    if (r.server_attr.auth_type == NDMP_AUTH_MD5) challenge(r.server_attr.u.challenge);
    ndmpSendReply(c, 0, &r);
}

void ext_list(ndmp_connection *c)
{
    uint16_t netapp[] = {2, 1}, test[] = {2}, own[] = {1};
    bool with_own = ndmp_test_server_option("own-ext");
    // Without own-ext the last class is still listed, with a count of 0 and no versions, so the
    // client also meets an empty version list.
    ndmp_class_list classes[] = {{0x2050, 2, netapp},
                                 {0x7FF0, 1, test},
                                 {0x20C0, with_own ? 1u : 0u, with_own ? own : nullptr}};
    ndmp_config_get_ext_list_reply r{0, 3, classes};
    ndmpSendReply(c, 0, &r);
}

void set_ext_list(ndmp_connection *c, void *body)
{
    auto *q = static_cast<ndmp_config_set_ext_list_request *>(body);
    std::printf("ext set %u\n", q->ndmp_selected_ext_len);
    std::fflush(stdout);
    int err = 0;
    // All pairs are printed before the first is set. The version set for 0x7FF0 decides which form
    // the server's echo uses later.
    for (uint32_t i = 0; i < q->ndmp_selected_ext_len; ++i)
        std::printf("ext pair 0x%X %u\n", q->ndmp_selected_ext_val[i].ext_class_id,
                    q->ndmp_selected_ext_val[i].ext_version);
    std::fflush(stdout);
    for (uint32_t i = 0; i < q->ndmp_selected_ext_len; ++i)
        ndmpSetClassVersion(c, q->ndmp_selected_ext_val[i].ext_class_id,
                            q->ndmp_selected_ext_val[i].ext_version, &err);
    reply_error(c, NDMP_NO_ERR);
}

bool host_info(ndmp_connection *c)
{
    if (!ndmp_test_server_option("auth-list") || ndmpGetVersion(c) != 2) return false;
    uint32_t types[] = {NDMP_AUTH_NONE, NDMP_AUTH_TEXT, NDMP_AUTH_MD5};
    ndmp_config_get_host_info_reply_v2 r{0, kHost, kOs, k1, k1, 3, types};
    ndmpSendReply(c, 0, &r);
    return true;
}

// One record written as it stands: header words, then body words.
void raw_record(ndmp_connection *c, std::vector<uint32_t> words)
{
    std::vector<uint32_t> out;
    // The record mark: the top bit for the last fragment, the rest the length in bytes without the
    // mark itself. Eight words give 0x80000020.
    out.push_back(htonl(0x80000000u | static_cast<uint32_t>(words.size() * 4)));
    for (uint32_t w : words)
        out.push_back(htonl(w));
    // Goes straight to the socket, so the words reach the client as given, however malformed the
    // message.
    ssize_t n = write(ndmpGetFd(c), out.data(), out.size() * 4);
    (void)n;
}

// A mover-paused post without its seek position, then a server info reply
// whose vendor name claims almost 4 GiB.
void mutated_server_info(ndmp_connection *c)
{
    // The reply has to carry the sequence of the request being served for the client to match the
    // two.
    uint32_t seq = ndmpGetCurrentHeader(c)->sequence;
    // Six words are the header: sequence, time stamp, type, message, reply sequence, error. The
    // body is the single word 3, the reason.
    raw_record(c, {900, 0, NDMP_MESSAGE_REQUEST, 0x504, 0, 0, 3});
    raw_record(c, {901, 0, NDMP_MESSAGE_REPLY, 0x108, seq, 0, 0, 0xFFFFFF00u});
}

bool server_info(ndmp_connection *c)
{
    if (ndmp_test_server_option("mutate")) {
        mutated_server_info(c);
        return true;
    }
    if (!ndmp_test_server_option("auth-list")) return false;
    uint32_t types[] = {NDMP_AUTH_VOID};
    ndmp_config_get_server_info_reply r{0, kVendor, kProduct, k1, 1, types};
    ndmpSendReply(c, 0, &r);
    return true;
}

bool connection_types(ndmp_connection *c)
{
    if (!ndmp_test_server_option("odd-types")) return false;
    uint32_t types[] = {NDMP_ADDR_LOCAL, NDMP_ADDR_TCP, NDMP_ADDR_TCP6, 99};
    ndmp_config_get_connection_type_reply r{0, 4, types};
    ndmpSendReply(c, 0, &r);
    return true;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    // An empty text gives no parts, two separators in a row give an empty one, and a separator at
    // the end adds none: "dh:1:" has two parts.
    while (std::getline(in, part, sep))
        out.push_back(part);
    return out;
}

ndmp_u_quad quad(const std::string &s)
{
    // Base 0 takes decimal and 0x forms: 0x100000002 becomes high 1, low 2.
    uint64_t v = std::strtoull(s.c_str(), nullptr, 0);
    return ndmp_u_quad{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

// Sends one message for a word of the form kind:number:more, such as dh:1:early. A word with an
// unknown kind, too few fields or a protocol version its kind does not fit is dropped without a
// reply or a print, so a test sees no message rather than an error.
void post(ndmp_connection *c, const std::string &word)
{
    std::vector<std::string> f = split(word, ':');
    if (f.size() < 2) return;
    uint32_t r = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 0));
    std::string text = f.size() > 2 ? f[2] : "";
    bool v4 = ndmpGetVersion(c) >= 4;
    if (f[0] == "status") {
        ndmp_notify_connection_status_post p{r, ndmpGetVersion(c), text.data()};
        ndmpSendRequest(c, 0x502, 0, &p, nullptr);
    } else if (f[0] == "dh" || f[0] == "mh") {
        uint32_t code = f[0] == "dh" ? 0x501 : 0x503;
        if (v4) {
            ndmp_notify_halted_post p{r};
            ndmpSendRequest(c, code, 0, &p, nullptr);
        } else {
            ndmp_notify_halted_request_v2_3 p{r, text.data()};
            ndmpSendRequest(c, code, 0, &p, nullptr);
        }
    } else if (f[0] == "mp" && f.size() > 2) {
        ndmp_notify_mover_paused_post p{r, quad(f[2])};
        ndmpSendRequest(c, 0x504, 0, &p, nullptr);
    } else if (f[0] == "fd" && f.size() > 3 && ndmpGetVersion(c) >= 3) {
        ndmp_file_name name{};
        name.fs_type = NDMP_FS_UNIX;
        name.u.unix_name = f[3].data();
        ndmp_dir d{1, &name, quad(f[1]), quad(f[2])};
        ndmp_fh_add_dir_post p{1, &d};
        ndmpSendRequest(c, 0x704, 0, &p, nullptr);
    } else if (f[0] == "fn" && f.size() > 3 && ndmpGetVersion(c) >= 3) {
        ndmp_file_stat st{};
        st.fs_type = NDMP_FS_UNIX;
        st.ftype = r;
        st.size = quad(f[3]);
        st.mtime = 1000;
        const ndmp_u_quad node = quad(f[2]);
        // Ten times the node, computed in 64 bits so that the carry reaches the high half: node 7
        // gives 70, and node 0x20000000 gives high 1, low 0x40000000.
        const uint64_t fh_info = ((uint64_t{node.high} << 32) | node.low) * 10;
        ndmp_node n{1, &st, node, {static_cast<uint32_t>(fh_info >> 32), static_cast<uint32_t>(fh_info)}};
        ndmp_fh_add_node_post p{1, &n};
        ndmpSendRequest(c, 0x705, 0, &p, nullptr);
    } else if (f[0] == "lm" && v4) {
        // Spaces separate the posts and cannot stand inside one, so a log text writes them as
        // underscores.
        for (char &ch : text)
            if (ch == '_') ch = ' ';
        ndmp_log_message_post p{r, 1, text.data(), 0, 0};
        ndmpSendRequest(c, 0x603, 0, &p, nullptr);
    } else if (f[0] == "dr" && f.size() > 2) {
        ndmp_notify_data_read_post p{quad(f[1]), quad(f[2])};
        ndmpSendRequest(c, 0x505, 0, &p, nullptr);
    }
}

} // namespace

bool ndmp_test_server_client_request(ndmp_connection *c, uint32_t code, void *body)
{
    if (ndmp_test_server_filer_request(c, code, body)) return true;
    if (ndmp_test_server_services_request(c, code, body)) return true;
    switch (code) {
    case 0x100:
        // Sent before the host information, so the client gets a halt while it waits for the
        // reply; host_info may still return false and leave that reply to the server.
        if (ndmp_test_server_option("early-halt")) post(c, "dh:1:early");
        return host_info(c);
    case 0x108:
        return server_info(c);
    case 0x102:
        return connection_types(c);
    case 0x901:
        return client_auth(c, body);
    case 0x903:
        server_auth(c);
        return true;
    case 0x103:
        auth_attr(c, body);
        return true;
    case 0x104: {
        ndmp_pval env[] = {{kA, k1}, {kA, k2}, {kB, kX}};
        ndmp_butype_info b{kDump, 3, env, 5};
        ndmp_config_get_butype_info_reply r{0, 1, &b};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x105: {
        ndmp_pval env[] = {{kB, k1}};
        // Each inner pair is a high and a low half: {1, 2} is 4294967298, a value that does not
        // fit 32 bits.
        ndmp_fs_info f{0, kUfs, kRoot, kSda, {1, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, 1, env, kOk};
        ndmp_config_get_fs_info_reply r{0, 1, &f};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x106:
    case 0x107: {
        ndmp_pval env[] = {{kB, k2}};
        ndmp_device_capability caps[] = {
            {kDev0, 0, 1, env}, {kDev1, 1, 0, nullptr}, {kDev2, 6, 0, nullptr}};
        // Both codes share the device, but 0x107 announces one capability, so just the first of
        // the three is sent.
        ndmp_device_info d{kModel, code == 0x106 ? 3u : 1u, caps};
        ndmp_config_get_device_info_reply r{0, 1, &d};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x10A:
        ext_list(c);
        return true;
    case 0x109:
        set_ext_list(c, body);
        return true;
    default:
        return ndmp_test_server_more_requests(c, code, body);
    }
}

void ndmp_test_server_posts(ndmp_connection *c, const char *text)
{
    // Other texts send nothing, so an ordinary echo is unaffected. Posts go out in the order
    // written, and a double space gives an empty word, which is skipped.
    if (text == nullptr || std::strncmp(text, "posts ", 6) != 0) return;
    for (const std::string &w : split(text + 6, ' '))
        if (!w.empty()) post(c, w);
}

} // namespace kd_test
