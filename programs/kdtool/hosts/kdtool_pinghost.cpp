// pinghost: for each address of a host, whether its service daemon and its
// NDMP server answer, what identity the service daemon keeps, and for an
// NDMP host whether the stored user and password are accepted. Unreachable
// services are reported, never a failure of the command.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "ndmp/client/np.h"
#include "platform/network/network_database.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// The command turns its words into a list of host names, fetches each host object in turn, and
// hands its configured addresses, or its bare name when it has none, to the per-address probe. An
// address family option filters the addresses first, resolving entries that are not literal
// addresses. The probe builds a one-address copy of the host, tries the two services one after the
// other and gathers the answers in a bit mask that picks the output line. An interrupt is checked
// between hosts and between configured addresses. Exit status reflects option, enumeration and
// fetch errors, not what the probes find.
constexpr char kProduct[] = "Keldrin";

// Whether this system can make IPv6 sockets, and clear IPV6_V6ONLY on them.
bool ipv6_support(bool mapped)
{
    const int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    bool ok = true;
    // The mapped probe also needs the socket above, so it can be true only where plain IPv6
    // sockets work.
    if (mapped) {
        int off = 0;
        ok = setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    }
    close(s);
    return ok;
}

// host with address as its one IP name, for the connection calls.
struct OneAddress {
    // A member-wise copy: pointers other than ip_names still refer to the original host's data, so
    // the original must outlive this object.
    qho_host copy;
    // Owned here and released by the destructor; copying is deleted so that the list is not freed
    // twice.
    tx_text_list *names = nullptr;
    OneAddress(const qho_host *h, const char *address) : copy(*h)
    {
        int err = 0;
        tx__add_to_text_list(&names, address, 0, &err);
        copy.ip_names = names;
        // Both indexes referred to the full address list. With one entry left, an old index of 2
        // would point past its end, so neither is kept.
        copy.interface_index = QHO_INTERFACE_NONE;
        copy.preferred_index = QHO_PNI_NONE;
    }
    ~OneAddress() { tx__free_text_list(&names); }
    OneAddress(const OneAddress &) = delete;
    OneAddress &operator=(const OneAddress &) = delete;
};

// Asks the daemon on an open connection for its stored identity and warns about each missing part
// separately, so one host can give up to three warnings. If the daemon can't supply the identity,
// no warning is given.
void identity_warnings(cvd_bhandle *conn, qho_host *host)
{
    cvu_host_id id{};
    int flags = CVT_CONTACT_REPORT, err = 0;
    if (!cvt__contact_host(CVT_CONTACT_GET_ID, &flags, conn, host, &id, &err)) return;
    const char *name = host->header.name;
    if (uu__compare(&id.host, &uu__nil) == 0)
        cvt__error(0, "Warning: local host identification is not established on %s.\n", name);
    if (uu__compare(&id.admin, &uu__nil) == 0)
        cvt__error(0, "Warning: administrative domain membership is not established on %s.\n",
                   name);
    if (id.admin_ips == nullptr || id.admin_ips->count == 0)
        cvt__error(0, "Warning: administrative server IP address is not established on %s.\n",
                   name);
    // Comes after the last use of admin_ips, which belongs to the contents freed here.
    cvu__free_host_id_contents(&id);
}

// Tells errors that mean nothing is listening from real connection failures. The former only lead
// to a "no services" result, while the latter get an error message. System errors are compared as
// ER_SYSTEM_BASE plus the errno value.
bool refused(int err)
{
    return err == CVD_ERR_NO_SERVICE_DAEMON || err == ER_SYSTEM_BASE + ECONNREFUSED ||
           err == NP_ERR_NOT_RUNNING;
}

} // namespace

extern "C" {

// Inserts text in front of the string in buffer. The caller must leave room for both strings and
// the terminator, as no size is passed. With "ab" and "Info: ", three bytes including the
// terminator move to offset 6, then six bytes fill the gap. The ranges can overlap, hence memmove.
KDTOOL_API void cvt__prefix_text(char *buffer, const char *text)
{
    const size_t n = std::strlen(text);
    std::memmove(buffer + n, buffer, std::strlen(buffer) + 1);
    std::memcpy(buffer, text, n);
}

KDTOOL_API int cvt__ping_address(const void *, const struct cvt_host_options *o,
                                 struct qho_host *host, const char *address, int)
{
    auto &s = kd::cvt::session();
    const char *name = host->header.name;
    const bool has_ips = host->ip_names != nullptr && host->ip_names->count > 0;
    std::string label = has_ips ? std::string(name) + " (address " + address + ")" : name;
    const char *preferred = "";
    // Uses the original host, since the copy has its preferred index cleared. The mark needs an
    // exact text match with the configured entry.
    if (has_ips && host->preferred_index >= 0 && host->preferred_index < host->ip_names->count &&
        std::strcmp(host->ip_names->entries[host->preferred_index], address) == 0)
        preferred = " (preferred network interface)";
    OneAddress one(host, address);
    int result = 0;
    // Hosts with another access mode skip the service daemon, so for them bit 1 of the result
    // stays clear.
    if (host->access_mode == QHO_ACCESS_KD) {
        cvd_cdesc d{};
        qho__mk_host_cdesc(&d, &one.copy);
        cvd_bhandle *conn = nullptr;
        int err = 0;
        if (qsd__connect(&d, CVD_CONNECT_ACCEPT_ANON, &conn, &err)) {
            // Must run before the disconnect, as it talks over this connection.
            identity_warnings(conn, &one.copy);
            int e = 0;
            qsd__disconnect(conn, &e);
            result = 1;
        } else if (!refused(err) && err != PR_ERR_INTERRUPTED)
            cvt__error(err, "Error: can't connect to %s service daemon on %s\n", kProduct,
                       label.c_str());
    }
    const char *auth_note = "";
    qnp_connection *np = nullptr;
    int err = 0;
    // Only NDMP hosts go through the full connect that can test the stored login; for the others
    // reaching the server is enough.
    const int flags = host->access_mode == QHO_ACCESS_NDMP ? 0 : QNP_CONNECT_ONLY;
    bool answered = qnp__connect(&one.copy, flags, &np, &err) != 0;
    if (answered) {
        int e = 0;
        qnp__disconnect(&np, QNP_DISC_ALL, &e);
    } else if (err == QNP_ERR_AUTH_FAILED) {
        // A rejected login still proves that a server is there, so it counts as available and the
        // note carries the problem.
        answered = true;
        auth_note = " (authorization failed; check user & password)";
    } else if (!refused(err) && err != PR_ERR_INTERRUPTED) {
        if (err == NP_ERR_ILLEGAL_ARGS) err = QNP_ERR_FORCED_VERSION;
        cvt__error(err, "Error: can't connect to NDMP server on %s\n", label.c_str());
    }
    // Bit 1 is the service daemon and bit 2 the NDMP server: both answering gives 1 | 2 = 3, the
    // default case below.
    if (answered) result |= 2;
    if (o->verbose_count) {
        char text[512];
        std::snprintf(text, sizeof text, "%s", label.c_str());
        if (s.gui) {
            cvt__prefix_text(text, "Info: ");
            std::strncat(text, "|", sizeof text - std::strlen(text) - 1);
        } else
            std::strncat(text, ":", sizeof text - std::strlen(text) - 1);
        switch (result) {
        case 0: cvt__print("%-24s no services are available%s\n", text, preferred); break;
        case 1:
            cvt__print("%-24s %s services are available%s\n", text, kProduct, preferred);
            break;
        case 2:
            cvt__print("%-24s NDMP services are available%s%s\n", text, auth_note, preferred);
            break;
        default:
            cvt__print("%-24s %s and NDMP services are available%s\n", text, kProduct, preferred);
        }
    }
    return result;
}

KDTOOL_API void cvt__ping_host_addresses(const void *policy,
                                         const struct cvt_host_options *o,
                                         struct qho_host *host)
{
    const bool v6 = ipv6_support(false), mapped = ipv6_support(true);
    // Zero means no family was asked for; entries are then pinged as configured, without being
    // parsed or resolved here.
    const int family = o->address_family == CVT_FAMILY_INET4   ? ND_FAMILY_INET
                       : o->address_family == CVT_FAMILY_INET6 ? ND_FAMILY_INET6
                                                               : 0;
    std::vector<std::string> ips;
    for (int i = 0; host->ip_names != nullptr && i < host->ip_names->count; ++i)
        ips.emplace_back(host->ip_names->entries[i]);
    for (const std::string &ip : ips) {
        if (kd::cvt::interrupted) return;
        if (family == 0) {
            cvt__ping_address(policy, o, host, ip.c_str(), 0);
            continue;
        }
        if (family == ND_FAMILY_INET6 && !v6) continue;
        ndaddr a{};
        int err = 0;
        // A literal address needs no lookup. One of the wrong family is passed over silently.
        if (nd__parse_inet_address(ip.c_str(), 0, &a, &err)) {
            if (a.family == family) cvt__ping_address(policy, o, host, ip.c_str(), 0);
            continue;
        }
        nd_hostent *entry = nullptr;
        if (!nd__resolve_host(ip.c_str(), &entry, &err)) {
            cvt__error(err, "Warning: can't resolve hostname %s\n", ip.c_str());
            continue;
        }
        // The matching addresses are kept as text so that the resolver's entry can be freed before
        // the slower pings start.
        std::vector<std::string> found;
        for (ndaddr **p = entry->addresses; p != nullptr && *p != nullptr; ++p) {
            if ((*p)->family != family) continue;
            // An IPv4-mapped address is usable only if IPV6_V6ONLY can be cleared on a socket.
            if (family == ND_FAMILY_INET6 && nd__is_v4mapped(*p) && !mapped) continue;
            char text[64];
            if (nd__addr_text(*p, 0, text, sizeof text) != nullptr) found.emplace_back(text);
        }
        nd__free_hostent(entry, &err);
        for (const std::string &f : found)
            cvt__ping_address(policy, o, host, f.c_str(), 0);
    }
}

KDTOOL_API int cvt__pinghost(int argc, char **argv)
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_NDMP, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default NDMP data\n");
        return 1;
    }
    const void *policy = record;
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__pinghost_options, &o))
        return 1;
    // The result line is printed only with a verbose count, so it is on by default. Quiet alone
    // drops that line but not warnings or errors.
    if (!o.verbose_count && !o.quiet_count) o.verbose_count = 1;
    const int named = o.names != nullptr ? o.names->count : 0;
    int status = 0;
    // Stays empty after a usage error, so the host loop does nothing and control still reaches the
    // release of the options.
    std::vector<std::string> names;
    if (named == 0 && !o.all) {
        cvt__error(0, "Error: at least one host name or --all/-a is required.\n");
        status = 1;
    } else if (named > 0 && o.all) {
        cvt__error(0, "Error: specify either one or more host names, or --all/-a, but not "
                      "both.\n");
        status = 1;
    } else {
        cvt__register_host_data();
        if (o.all) {
            qob_object_list *hosts = nullptr;
            if (!qob__enum(QOB_TYPE_HOST, nullptr, QOB_ENUM_SORT, &hosts, &err)) {
                cvt__error(err, "Error: can't enumerate hosts\n");
                status = 1;
            }
            // The null check covers a failed enumeration. Names are copied because the list is
            // freed before any host is pinged.
            for (int i = 0; hosts != nullptr && i < hosts->count; ++i)
                if (hosts->entries[i].name != nullptr) names.emplace_back(hosts->entries[i].name);
            qob__free_object_list(hosts);
        } else
            for (int i = 0; i < named; ++i)
                names.emplace_back(o.names->entries[i]);
    }
    for (const std::string &name : names) {
        if (kd::cvt::interrupted) break;
        qob_object *object = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, name.c_str(), &object, &err) || object == nullptr) {
            cvt__error(err, "Error: can't ping host %s\n", name.c_str());
            // One host that can't be fetched fails the command but doesn't stop the remaining
            // ones.
            status = 1;
            continue;
        }
        auto *host = reinterpret_cast<qho_host *>(object);
        // Sets the index that the probe reads for its preferred mark, so it precedes the pings.
        // Failure only warns.
        if (!qho__set_pni_index(host, &err))
            cvt__error(err, "Warning: can't setup preferred network interface of %s\n",
                       name.c_str());
        if (host->ip_names != nullptr && host->ip_names->count > 0)
            cvt__ping_host_addresses(policy, &o, host);
        else
            cvt__ping_address(policy, &o, host, name.c_str(), 0);
        qob__free(object);
    }
    cvt__free_host_options(&o);
    return status;
}

} // extern "C"
