// Talking to the hosts the host commands configure: reaching a host's
// service daemon (or finding only its NDMP server), reading, sending and
// checking its identity against this domain, waiting for a new host's
// certification, and the NDMP DMA hosts list.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Joins the two halves of a long error message: a space in the GUI, elsewhere a new line indented
// by the width of "Error: ".
const char *two_part_break()
{
    return kd::cvt::session().gui ? " " : "\n       ";
}

// Gives the messages and progress lines an empty string for a host without a name, as passing null
// for %s is undefined.
const char *host_name(const qho_host *h)
{
    return h->header.name != nullptr ? h->header.name : "";
}

// Whether err came from the SSL layer (its 0x200034xx block): the peer
// answered IDENT as a service daemon and the handshake then failed, which
// shows as a protocol, alert, certificate or close error as often as the
// generic handshake code. Such a host is not an NDMP server.
bool handshake_failed(int err)
{
    // Clearing the low byte compares only the block: 0x20003407 and 0x200034ff both match,
    // 0x20003507 doesn't. Zero doesn't match either, which lets an untried KD connection go on to
    // the NDMP check.
    return (err & ~0xff) == (ZN_ERR_HANDSHAKE & ~0xff);
}

// This domain's identity (the session's own).
const cvu_host_id *own_identity()
{
    // The callers only read through this pointer and never free it; they must handle null, which
    // means the identity couldn't be read.
    const cvu_host_id *id = nullptr;
    int err = 0;
    return cvu__get_host_id(&id, &err) ? id : nullptr;
}

// Replaces the identity's administrative address list with the
// administrative server's registered one, else the session's own.
bool take_admin_addresses(cvu_host_id *id)
{
    const tx_text_list *source = nullptr;
    int err = 0;
    // Both a failed lookup and a successful one with no list fall back to the session's own
    // addresses. If that yields nothing either, the identity ends up with a null list and the call
    // still succeeds.
    if (!cvu__get_admin_iptl(&source, &err) || source == nullptr) {
        const cvu_host_id *own = own_identity();
        source = own != nullptr ? own->admin_ips : nullptr;
    }
    tx_text_list *copy = nullptr;
    // The new list is completed before the old one is freed, so if an entry can't be copied the
    // identity keeps its previous addresses.
    for (int i = 0; source != nullptr && i < source->count; ++i)
        if (!tx__add_to_text_list(&copy, source->entries[i], 0, &err)) {
            tx__free_text_list(&copy);
            cvt__error(err, "Error: can't copy text list\n");
            return false;
        }
    tx__free_text_list(&id->admin_ips);
    id->admin_ips = copy;
    return true;
}

} // namespace

extern "C" {

// Returns 1 when the operation succeeded, or when only an NDMP server answered. In that second
// case the operation was not performed, so a caller that passes CVT_CONTACT_NDMP must test
// CVT_CONTACT_NDMP_FOUND before using id. The flags are both input and output, and that bit is
// cleared on entry so an old result can't be mistaken for a new one.
KDTOOL_API int cvt__contact_host(int operation, int *flags, cvd_bhandle *handle, qho_host *host,
                                 cvu_host_id *id, int *err)
{
    auto &s = kd::cvt::session();
    *err = 0;
    *flags &= ~CVT_CONTACT_NDMP_FOUND;
    const bool report = (*flags & CVT_CONTACT_REPORT) != 0;
    const bool progress = (*flags & CVT_CONTACT_PROGRESS) != 0;
    const char *word = (*flags & CVT_CONTACT_WARN) ? "Warning" : "Error";
    const char *name = host_name(host);
    cvd_cdesc d{};
    qho__mk_host_cdesc(&d, host);
    kd::cvt::watch_interrupts();

    // A handle passed in is used as it is and left open for its owner; only a connection opened
    // here, marked by made_here, is closed at the end.
    cvd_bhandle *conn = handle;
    bool made_here = false;
    int kd_err = 0, ndmp_err = 0;
    bool kd_tried = false;
    if (conn == nullptr && (*flags & CVT_CONTACT_KD)) {
        kd_tried = true;
        if (progress) cvt__print("Info: checking KD service availability on %s.\n", name);
        const int option = (*flags & CVT_CONTACT_ACCEPT_ANON) ? CVD_CONNECT_ACCEPT_ANON : 0;
        if (qsd__connect(&d, option, &conn, &kd_err)) {
            made_here = true;
            if (progress) cvt__print("Info: KD services are available on %s.\n", name);
        } else
            conn = nullptr;
    }
    // NDMP is tried only if there is no connection, the caller allowed it, and the KD attempt
    // neither failed in the handshake nor was interrupted. With the KD flag absent, kd_err is
    // still 0 and this is the first attempt.
    if (conn == nullptr && !handshake_failed(kd_err) && kd_err != PR_ERR_INTERRUPTED &&
        (*flags & CVT_CONTACT_NDMP)) {
        if (progress) cvt__print("Info: checking NDMP service availability on %s.\n", name);
        qnp_connection *np = nullptr;
        // The connection serves only to show that an NDMP server answers, so it is dropped at once
        // and an error while closing it is ignored.
        if (qnp__connect(host, QNP_CONNECT_ONLY, &np, &ndmp_err)) {
            int ignored = 0;
            qnp__disconnect(&np, QNP_DISC_ALL, &ignored);
            *flags |= CVT_CONTACT_NDMP_FOUND;
            if (progress) cvt__print("Info: NDMP services are available on %s.\n", name);
            return 1;
        }
    }
    // If KD was tried, its error is the one returned and reported, even when NDMP failed
    // afterwards. An interrupt is returned to the caller but prints no message.
    if (conn == nullptr) {
        *err = kd_tried ? kd_err : ndmp_err;
        if (report && *err != PR_ERR_INTERRUPTED)
            cvt__error(*err, "%s: can't connect to %s host %s\n", word, kd_tried ? "KD" : "NDMP",
                       name);
        return 0;
    }
    bool ok = true;
    switch (operation) {
    case CVT_CONTACT_GET_ID:
        ok = qsd__get_host_id(conn, id, err) != 0;
        if (!ok && report) cvt__error(*err, "Error: can't get host id data for %s\n", name);
        break;
    case CVT_CONTACT_SET_ID:
        // A dry run has connected by this point, so reachability is still tested, but the host's
        // identity is left alone and the operation counts as done.
        if (!s.flags.dryrun) {
            ok = qsd__set_host_id(conn, id, err) != 0;
            if (!ok && report) cvt__error(*err, "Error: can't set host id data for %s\n", name);
        }
        break;
    case CVT_CONTACT_RELOAD:
        ok = qsd__reload_host_obj(conn, err) != 0;
        if (!ok && report) cvt__error(*err, "Error: can't reload host data for %s\n", name);
        break;
    // CVT_CONTACT_CONNECT ends here: having reached the host is the whole operation.
    default:
        break;
    }
    if (made_here) {
        // A separate error variable keeps a failed disconnect from overwriting the operation's own
        // error in *err. The failure is reported but doesn't change the result.
        int e = 0;
        if (!qsd__disconnect(conn, &e) && report)
            cvt__error(e, "%s: can't disconnect from %s\n", word, name);
    }
    // A failed read may have filled id in part. Freeing it here means that callers own its
    // contents only after success.
    if (!ok && operation == CVT_CONTACT_GET_ID) cvu__free_host_id_contents(id);
    return ok ? 1 : 0;
}

// A return of 1 means no error, not that an identity was obtained; got_id tells that. Only when
// got_id is 1 does the caller own the contents of id, and every other exit after the read has
// freed them. The function changes id in memory for the caller to send and writes nothing to the
// host.
KDTOOL_API int cvt__exchange_host_id(int kind, const cvt_host_options *options, qho_host *host,
                                     int *got_id, cvu_host_id *id)
{
    auto &s = kd::cvt::session();
    *got_id = 0;
    if (options != nullptr && options->no_comm) return 1;
    int flags = 0;
    if (kind == CVT_EXCHANGE_MAKE) {
        flags = CVT_CONTACT_REPORT | (s.verbose ? CVT_CONTACT_PROGRESS : 0);
        // With no access mode given, both services are allowed: KD is tried first and NDMP serves
        // as the fallback. A given mode restricts the search to that one service.
        const int access = options != nullptr ? options->access_mode : 0;
        flags |= access == QHO_ACCESS_KD ? CVT_CONTACT_KD | CVT_CONTACT_ACCEPT_ANON
                 : access == QHO_ACCESS_NDMP
                     ? CVT_CONTACT_NDMP
                     : CVT_CONTACT_KD | CVT_CONTACT_ACCEPT_ANON | CVT_CONTACT_NDMP;
    } else {
        // An existing host is asked only if it is registered for KD access. Otherwise there is no
        // identity to fetch, and got_id stays 0.
        if (host->access_mode != QHO_ACCESS_KD) return 1;
        flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD | CVT_CONTACT_ACCEPT_ANON;
    }
    *id = cvu_host_id{};
    int err = 0;
    if (!cvt__contact_host(CVT_CONTACT_GET_ID, &flags, nullptr, host, id, &err)) return 0;
    if (flags & CVT_CONTACT_NDMP_FOUND) {
        // The search found only an NDMP server, so the new host is recorded with that access mode.
        // There is no identity, and the caller sees got_id 0.
        host->access_mode = QHO_ACCESS_NDMP;
        return 1;
    }
    const cvu_host_id *own = own_identity();
    if (own == nullptr) {
        cvu__free_host_id_contents(id);
        cvt__error(0, "Error: can't fetch this host's information\n");
        return 0;
    }
    // A nil administrative UUID means the host belongs to no domain yet. It is kept apart from
    // ours because such a host may be taken in, while one with another domain's UUID is refused.
    const bool admin_set = uu__compare(&id->admin, &uu__nil) != 0;
    const bool ours = uu__compare(&id->admin, &own->admin) == 0;
    // For a removal, a host that reports another domain, or none, is not an error: it is left
    // alone with got_id 0. The identity is handed over only if the host still names this domain.
    if (kind == CVT_EXCHANGE_REMOVE) {
        if (!ours) {
            cvu__free_host_id_contents(id);
            return 1;
        }
        *got_id = 1;
        return 1;
    }
    bool ok = true;
    if (admin_set && !ours) {
        cvt__error(0,
                   "Error: host %s reports that it is already a member of another%sadministrative "
                   "domain.\n",
                   host_name(host), two_part_break());
        ok = false;
    } else {
        id->admin = own->admin;
        ok = take_admin_addresses(id);
    }
    const bool nil_host = uu__compare(&id->host, &uu__nil) == 0;
    if (ok && kind == CVT_EXCHANGE_MAKE && !nil_host) {
        qob_object *holder = nullptr;
        int e = 0;
        // Here a failed lookup is the good outcome: no registered host holds this UUID, so the new
        // host adopts the one it already has. If the lookup succeeds, the same machine is
        // registered under another name and must not be added twice.
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &id->host, &holder, &e))
            host->header.uuid = id->host;
        else {
            cvt__error(0,
                       "Error: the named host, %s, is already a member of this "
                       "administrative%sdomain; its registered name is %s.\n",
                       host_name(host), two_part_break(),
                       holder->name != nullptr ? holder->name : "");
            qob__free(holder);
            ok = false;
        }
    }
    if (ok && kind == CVT_EXCHANGE_UPDATE) {
        const bool force = options != nullptr && options->force_count > 0;
        // A host without a UUID, or a forced update, takes the registered one. Otherwise the two
        // must be equal, so that an update can't silently give one machine another's identity.
        if (nil_host || force)
            id->host = host->header.uuid;
        else if (uu__compare(&id->host, &host->header.uuid) != 0) {
            const char *n = host_name(host);
            cvt__error(
                0, "Error: host %s's locally stored internal name (UUID) disagrees with the\n", n);
            cvt__error(0, "       internal name stored for %s on the administrative server.\n", n);
            cvt__error(0, "       You may force the update using \"updatehost --force\", but doing "
                          "so\n");
            cvt__error(0, "       may create difficulties if you are inheriting %s from another\n",
                       n);
            cvt__error(0, "       administrative domain.\n");
            ok = false;
        }
    }
    // The refusals above all meet here, so the identity is freed in one place and got_id is still
    // 0.
    if (!ok) {
        cvu__free_host_id_contents(id);
        return 0;
    }
    *got_id = 1;
    return 1;
}

// Polls the stored host object until its certified flag is set, with no limit on the number of
// rounds; an interrupt is the way out and returns 0 with PR_ERR_INTERRUPTED. The flag must
// therefore have been clear beforehand, or the first round returns at once.
KDTOOL_API int cvt__await_certification(const uu_uuid *host, int *err)
{
    auto &s = kd::cvt::session();
    *err = 0;
    kd::cvt::watch_interrupts();
    for (int tries = 1;; ++tries) {
        if (kd::cvt::interrupt_byte) {
            *err = PR_ERR_INTERRUPTED;
            return 0;
        }
        qob_object *o = nullptr;
        int e = 0;
        // A failed fetch ends the whole program with status 1 rather than returning, so no caller
        // cleanup runs after it.
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, host, &o, &e)) {
            cvt__error(e, "Error: can't fetch new host's information\n");
            std::exit(1);
        }
        // The flag is copied out before the object is freed, and the object is fetched anew each
        // round because an old copy would never show the change.
        const bool certified = (reinterpret_cast<qho_host *>(o)->flags & QHO_FLAG_CERTIFIED) != 0;
        qob__free(o);
        if (certified) return 1;
        pr__sleep(1);
        // Outside the GUI the notice appears on every fifth round, first after the fifth sleep, so
        // a quick certification prints nothing.
        if (tries % 5 == 0 && !s.gui)
            cvt__print("Info: waiting for host to update certification status...\n");
    }
}

// Splits the configured list at commas, spaces and tabs and compares whole names, case included.
// For "a, b" the tokens are "a", an empty one that is skipped, and "b"; "ab" would match neither.
// An unreadable record is reported and gives 0, the same answer as a name that isn't listed.
KDTOOL_API int cvt__in_dma_hosts(const char *name)
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_NDMP, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default NDMP data\n");
        return 0;
    }
    const char *hosts = static_cast<const cvcf_ndmp_record *>(record)->ndmp_dma_hosts;
    if (hosts == nullptr || name == nullptr) return 0;
    std::string token;
    for (const char *p = hosts;; ++p) {
        // The terminating zero counts as a separator too, so the last name is compared before the
        // loop returns.
        if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
            if (!token.empty() && token.size() <= 128 && token == name) return 1;
            token.clear();
            if (*p == '\0') return 0;
        } else
            token += *p;
    }
}

} // extern "C"
