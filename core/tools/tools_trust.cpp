/* Whether the peer of an authenticated connection really is the host its
 * certificate names: its address must be one of that host's. An address of
 * this machine proves nothing by itself (any program here can reach a
 * loopback port), so it is trusted only for a certificate naming this host. */
#include "core/tools/tools.h"

#include <cstring>
#include <string>

#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/network/address_mapping.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/streams/network_streams.h"

namespace
{

constexpr int kWarningLevel = 6;
constexpr int kErrorLevel = 7;
constexpr int kTraceLevel = 0;
constexpr int kAddressTextSize = 64;

struct Judge {
    int flags;
    ndaddr peer{};
    std::string peer_text = "(unknown)";

    bool test_mode() const { return (flags & QTL_TRUST_TEST_MODE) != 0; }

    template <typename... Args> void trace(const char *format, Args... args) const
    {
        if (flags & QTL_TRUST_TRACE) tio__printf(kTraceLevel, format, args...);
    }

    bool same(const ndaddr &a) const { return nd__addr_eq(&peer, &a, nullptr, ND_EQ_ADDRESS) != 0; }

    // An address of a host's list; in test mode as the test mapping moves it.
    bool matches(const ndaddr &a) const
    {
        ndaddr mapped = a;
        if (test_mode()) {
            int port = 0, err = 0;
            ts__fake_address_nd(&a, 0, &mapped, &port, &err);
        }
        return same(mapped);
    }

    bool resolved_matches(const char *name) const
    {
        nd_hostent *entry = nullptr;
        int err = 0;
        if (!nd__resolve_host(name, &entry, &err)) {
            trace("(qtp) can't resolve host %s\n", name);
            return false;
        }
        char text[kAddressTextSize];
        for (ndaddr **a = entry->addresses; a != nullptr && *a != nullptr; ++a) {
            trace("(qtp) considering resolved address %s\n",
                  nd__addr_text(*a, 0, text, sizeof text) ? text : "?");
            if (matches(**a)) return true;
        }
        return false;
    }

    // The peer's address among the names of a list (each an address, else
    // a host name to resolve).
    bool in_names(const tx_text_list *names) const
    {
        for (int i = 0; names != nullptr && i < names->count; ++i) {
            const char *name = names->entries[i];
            trace("(qtp) considering IP name %s\n", name);
            ndaddr a{};
            int err = 0;
            if (nd__parse_inet_address(name, 0, &a, &err)) {
                trace("(qtp) considering address %s\n", name);
                if (matches(a)) return true;
                continue;
            }
            trace("(qtp) nd__parse_inet_address failed - %s\n", er__get_error(err));
            if (resolved_matches(name)) return true;
        }
        return false;
    }
};

} // namespace

int qtl__trust_peer(int sock, const zn_cxt *ssl, int flags, uu_uuid *peer, int *err)
{
    *err = 0;
    *peer = uu__nil;
    char dist_name[ZN_DIST_NAME_MIN + 2] = {};
    if (!zn__get_peer_dist_name(ssl, dist_name, sizeof dist_name, err)) return 0;
    if (!qzn__get_uuid_from_dist_name(dist_name, peer, err)) {
        *peer = uu__nil;
        tio__printf(kErrorLevel, "(qtp) unrecognized distinguished name string \"%s\"\n",
                    dist_name);
        return 0;
    }
    Judge j{flags};
    ndaddr local{};
    int e = 0;
    bool have_peer = ns__get_peer_address(sock, &j.peer, &e) != 0;
    bool have_local = ns__get_local_address(sock, &local, &e) != 0;
    // An IPv4 peer of a socket of both families is an IPv4 peer.
    if (have_peer && nd__is_v4mapped(&j.peer)) nd__v4mapped_to_v4(&j.peer, &j.peer, &e);
    char text[kAddressTextSize];
    if (have_peer && nd__addr_text(&j.peer, 0, text, sizeof text) != nullptr) j.peer_text = text;
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, err)) return 0;

    bool names_me = uu__compare(peer, &id->host) == 0;
    bool local_address = have_peer && ((have_local && j.same(local)) || nd__is_loopback(&j.peer) ||
                                       nd__is_local_ref(ND_REF_ADDRESS, &j.peer, &e));
    if (!j.test_mode() && local_address && names_me) {
        j.trace("(qtp) self address %s trusted\n", j.peer_text.c_str());
        return 1;
    }

    // Outside test mode an address of this machine proves no other host.
    bool checkable = have_peer && !(local_address && !j.test_mode());
    bool claims_admin = uu__compare(peer, &id->admin) == 0;
    // The administrative server knows every host's object; another host
    // knows the administrative server by its registered addresses.
    bool by_object = cvu__is_admin_host() || !claims_admin;
    bool matched = false;
    std::string claimed;
    if (by_object) {
        qob_object *object = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, peer, &object, err)) return 0;
        const auto *host = reinterpret_cast<const qho_host *>(object);
        claimed = object->name != nullptr ? object->name : "";
        j.trace("(qtp) scrutinizing host address %s\n", j.peer_text.c_str());
        if (checkable) {
            if (host->ip_names != nullptr && host->ip_names->count > 0)
                matched = j.in_names(host->ip_names);
            else if (object->name != nullptr)
                matched = j.resolved_matches(object->name);
        }
        qob__free(object);
    } else {
        const tx_text_list *admin_ips = id->admin_ips;
        matched = checkable && j.in_names(admin_ips);
        if (matched) j.trace("(qtp) admin host %s implicitly trusted\n", j.peer_text.c_str());
    }

    char peer_name[CVU_HOST_NAME_MAX + 1] = "???";
    if (!have_peer || !nd__get_host_from_address(&j.peer, peer_name, sizeof peer_name, &e))
        std::strcpy(peer_name, "???");
    if (!by_object)
        j.trace("(qtp) admin host (%s) address match %sfound\n", peer_name, matched ? "" : "not ");
    else
        j.trace("(qtp) host %s (%s) address match %sfound\n", claimed.c_str(), peer_name,
                matched ? "" : "not ");
    if (matched) return 1;
    *err = QZN_ERR_SUSPECT_IDENTITY;
    if (by_object)
        tio__printf(kWarningLevel, "(qtp) host %s (%s) identity as KDN host %s is suspect\n",
                    peer_name, j.peer_text.c_str(), claimed.c_str());
    else
        tio__printf(kWarningLevel, "(qtp) host %s (%s) identity as KDN admin host is suspect\n",
                    peer_name, j.peer_text.c_str());
    return 0;
}
