// revhost and updatehost: a host's certificate revoked, or its identity
// sent again (with a new certification on request). This host and the
// administrative server are never revoked or recertified, since the
// session itself depends on their certificates.
#include <cstring>

#include "core/config/configuration.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Returns false only for a host that couldn't be looked up, is protected, or whose revocation
// request failed. The two identity tests run before the prompt, so the user is not asked to
// confirm something that would then be refused.
bool revoke_one(const char *name, unsigned char *state)
{
    int err = 0;
    qob_object *object = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, name, &object, &err)) {
        cvt__error(err, "Error: can't revoke certification of host %s\n", name);
        return false;
    }
    // The UUID is copied out because the object is freed on the next line, and the identity tests
    // and the revocation request all still need it.
    const uu_uuid uuid = object->uuid;
    qob__free(object);
    if (cvt__is_own_host(&uuid, 0)) {
        cvt__error(0, "Error: can't revoke certification of the local host, %s.\n", name);
        return false;
    }
    if (cvt__is_own_host(&uuid, 1)) {
        cvt__error(0, "Error: can't revoke certification of the administrative server, %s.\n",
                   name);
        return false;
    }
    // A dry run is tested first, so it never prompts. Both a dry run and a declined prompt return
    // true: nothing was revoked, but the command's exit status stays 0.
    if (kd::cvt::session().flags.dryrun ||
        !cvt__confirm(CVT_DEFAULT_NO, state, "revoke", "host", "hosts", name))
        return true;
    if (!qzn__request_revocation(&uuid, &err)) {
        cvt__error(err, "Error: can't revoke certification of host %s\n", name);
        return false;
    }
    return true;
}

// Works in two stages: cvt__exchange_host_id reads and checks the identity the host reports, then
// cvt__contact_host sends the corrected one back. Both h and object point at the same memory, so h
// is dead once object is freed.
bool update_one(const char *name, const cvt_host_options &o, const cvcf_security_record *security)
{
    auto &s = kd::cvt::session();
    int err = 0;
    qob_object *object = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, name, &object, &err)) {
        cvt__error(err, "Error: can't lookup host %s\n", name);
        return false;
    }
    auto *h = reinterpret_cast<qho_host *>(object);
    if (h->access_mode == QHO_ACCESS_NDMP) {
        if (s.verbose) cvt__error(0, "Info: no action required for NDMP-accessed host %s.\n", name);
        qob__free(object);
        return true;
    }
    // When got_id comes back 0 there is no identity to send, for example with the no-communication
    // option, and id holds nothing to free. The exchange can succeed in that state, so its return
    // value alone is not enough.
    cvu_host_id id{};
    int got_id = 0;
    if (!cvt__exchange_host_id(CVT_EXCHANGE_UPDATE, &o, h, &got_id, &id)) {
        qob__free(object);
        return false;
    }
    bool ok = true;
    int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD;
    // The identity sent back carries the UUID, key size and distinguished name registered here,
    // whatever the host reported for them.
    id.host = h->header.uuid;
    id.cert_key_size = static_cast<int>(h->cert_key_size);
    cvt__host_dist_name(&h->header.uuid, id.dist_name);
    if (o.recertify_count) {
        // The role bit in the stored object decides this, not the session's identity, and the test
        // comes before the flag is cleared so that a refused host keeps its certified state.
        if (h->roles & QHO_ROLE_ADMIN) {
            cvt__error(0, "Error: can't recertify the administrative server %s\n", name);
            ok = false;
        } else {
            // The cleared flag must be saved before the identity is sent. cvt__await_certification
            // polls this same stored flag, and a leftover set bit would end the wait on its first
            // look, before the new certification had happened.
            h->flags &= ~QHO_FLAG_CERTIFIED;
            if (!cvt__exec_object(object, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
                cvt__error(err, "Error: can't clear certified flag for host %s\n", name);
                ok = false;
            }
            flags |= CVT_CONTACT_ACCEPT_ANON;
        }
    }
    if (ok && got_id) {
        // In a dry run cvt__contact_host connects but sends nothing, so the empty branch below
        // skips both the wait and the notice; no certification would ever arrive.
        if (!cvt__contact_host(CVT_CONTACT_SET_ID, &flags, nullptr, h, &id, &err))
            ok = false;
        else if (s.flags.dryrun) {
        } else if (security->autocertissue) {
            if (!cvt__await_certification(&h->header.uuid, &err)) ok = false;
        } else
            cvt__manual_provisioning_notice();
    }
    if (got_id) cvu__free_host_id_contents(&id);
    qob__free(object);
    return ok;
}

} // namespace

extern "C" {

// Stops before any host is touched if the options don't parse or no name is given. After that each
// name is handled on its own.
KDTOOL_API int cvt__revhost(int argc, char **argv)
{
    // The browser's cached host may be the one changed here.
    cvt__browse_close(cvt__browse_session());
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__revhost_options, &o))
        return 1;
    if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "Error: at least one host name is required.\n");
        cvt__free_host_options(&o);
        return 1;
    }
    cvt__register_host_data();
    // One state variable serves the whole run and is passed by pointer to every prompt. With the
    // no-query option it starts at CVT_CONFIRM_ALL instead of CVT_CONFIRM_ASK.
    unsigned char state = o.no_query ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK;
    bool failed = false;
    for (int i = 0; i < o.names->count; ++i)
        if (!revoke_one(o.names->entries[i], &state)) failed = true;
    cvt__free_host_options(&o);
    return failed ? 1 : 0;
}

// The security record is read once, ahead of the option parsing, and serves every host: its
// autocertissue setting decides between waiting for certification and printing the manual notice.
KDTOOL_API int cvt__updatehost(int argc, char **argv)
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_SECURITY, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default security data\n");
        return 1;
    }
    const auto *security = static_cast<const cvcf_security_record *>(record);
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__updatehost_options, &o))
        return 1;
    if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "Error: at least one host name is required.\n");
        cvt__free_host_options(&o);
        return 1;
    }
    cvt__register_host_data();
    kd::cvt::watch_interrupts();
    bool failed = false;
    // The interrupt is tested between hosts, so a host already in progress is finished or fails by
    // itself before the loop stops. One host's failure doesn't keep the next from being tried.
    for (int i = 0; i < o.names->count && !kd::cvt::interrupt_byte; ++i)
        if (!update_one(o.names->entries[i], o, security)) failed = true;
    cvt__free_host_options(&o);
    return failed ? 1 : 0;
}

} // extern "C"
