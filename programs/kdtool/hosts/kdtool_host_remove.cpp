// rmhost: a host leaves the domain. After its object is deleted nothing
// else may keep naming it (device attachments, users' pre-authorisations,
// summary restrictions, the "host" variable), and the host itself is told
// that it no longer belongs to the domain.
#include <cstring>
#include <string>

#include "core/jobs/summary_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Removes the named hosts from the domain, one at a time: cvt__rmhost parses the options and
// passes each name to remove_one. That function fetches the host object, refuses protected hosts,
// reads the host's identity, asks for confirmation and deletes the object. Only after a successful
// delete do the clean-ups run, matching references by uuid, and decertify comes last because it
// needs the identity read earlier. A name that fails does not stop the names after it; it only
// turns the exit status into 1.
std::string uuid_text(const uu_uuid *u)
{
    char text[UU_STRING_SIZE];
    uu__to_string(u, text);
    return text;
}

// Compares parsed uuids rather than their spelling. Null text or text that doesn't parse counts as
// no match, so such an entry is passed over without a message.
bool names_host(const char *text, const uu_uuid *host)
{
    uu_uuid u{};
    int err = 0;
    return text != nullptr && uu__from_string(&u, text, &err) && uu__compare(&u, host) == 0;
}

// The identity of a host that leaves the domain: no uuid, no server, no
// addresses, no certificate data. The host's daemon takes exactly this
// form as leaving, and then drops the certificate that would still prove
// it to this domain.
void decertify(qho_host *h, cvu_host_id *id)
{
    id->host = uu__nil;
    id->admin = uu__nil;
    tx__free_text_list(&id->admin_ips);
    id->cert_key_size = 0;
    id->dist_name[0] = '\0';
    int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD, err = 0;
    // The result is ignored: the host object is already deleted, so an unreachable host gets its
    // message but doesn't make the removal fail. Only the service daemon is tried, as
    // CVT_CONTACT_NDMP is not among the flags.
    cvt__contact_host(CVT_CONTACT_SET_ID, &flags, nullptr, h, id, &err);
}

// One name; false when it was refused or anything failed.
bool remove_one(const char *name, cvt_host_options &o, const std::string &host_var,
                unsigned char *state)
{
    int err = 0;
    qob_object *object = nullptr;
    qob_object *shell = cvt__make_shell(QOB_TYPE_HOST, name);
    const bool fetched =
        qob__exec(shell, &object, QOB_OP_FETCH, nullptr, &err) && object != nullptr;
    qob__free(shell);
    if (!fetched) {
        cvt__error(err, "Error:  can't remove host %s\n", name);
        return false;
    }
    auto *h = reinterpret_cast<qho_host *>(object);
    // A copy by value, so the clean-ups after the delete don't depend on what the delete leaves in
    // the object.
    const uu_uuid uuid = h->header.uuid;
    // The first test that holds picks the message, so a host that is both the local host and the
    // administrative server is refused as the local one. The chosen text is itself the format that
    // takes the name.
    const char *refusal = cvt__is_own_host(&uuid, 0)   ? "Error: can't remove the local host, %s.\n"
                          : cvt__is_own_host(&uuid, 1) ? "Error: can't remove the administrative "
                                                         "server, %s.\n"
                          : cvt__in_dma_hosts(name)
                              ? "Error: can't remove host %s; that host is in the NDMP DMA hosts "
                                "list.\n"
                              : nullptr;
    if (refusal != nullptr) {
        cvt__error(0, refusal, name);
        qob__free(object);
        return false;
    }
    if (h->access_mode == QHO_ACCESS_NDMP && o.no_comm)
        cvt__error(0, "Warning: --nocomm/-N doesn't apply to %s, which is accessed only by NDMP.\n",
                   name);
    cvu_host_id id{};
    int got_id = 0;
    // Runs before the question and the delete, so a failed exchange leaves the domain unchanged
    // for this name. With --nocomm nothing is read and got_id stays 0, which later skips
    // decertify.
    if (!cvt__exchange_host_id(CVT_EXCHANGE_REMOVE, &o, h, &got_id, &id)) {
        qob__free(object);
        return false;
    }
    // Two separate results: a declined question or a dry run leaves deleted false but ok true, so
    // the name counts as handled and no clean-up runs.
    bool ok = true;
    bool deleted = false;
    // The dry-run test comes first, so a dry run asks nothing. The confirmation state belongs to
    // the caller and is carried from one name to the next.
    if (!kd::cvt::session().flags.dryrun &&
        cvt__confirm(CVT_DEFAULT_NO, state, "remove", "host", "hosts", name)) {
        if (!qob__exec(object, nullptr, QOB_OP_DELETE, nullptr, &err)) {
            cvt__error(err, "Error:  can't remove host %s\n", name);
            ok = false;
        } else
            deleted = true;
    }
    if (deleted) {
        // Each clean-up is tried even when one before it failed.
        if (!cvt__free_host_attachments(&uuid)) ok = false;
        if (!cvt__drop_host_preauths(&uuid)) ok = false;
        if (!cvt__drop_host_from_summaries(name, &uuid)) ok = false;
        if (host_var == name) cvt__unset_var("host", 1);
        // Here h still points into the fetched object, which is how the host is reached; the
        // object must therefore not be freed before this call.
        if (got_id) decertify(h, &id);
    }
    if (got_id) cvu__free_host_id_contents(&id);
    qob__free(object);
    return ok;
}

} // namespace

extern "C" {

// The selection limits the enumeration to users with a pre-authorisation for this host. A failed
// enumeration ends the call with 0, while a user that can't be read or updated is reported and the
// loop goes on to the next.
KDTOOL_API int cvt__drop_host_preauths(const uu_uuid *host)
{
    const std::string selection = "preauth_huuid " + uuid_text(host);
    qob_object_list *users = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_USER, selection.c_str(), 0, &users, &err)) {
        cvt__error(err, "Error: can't enumerate users\n");
        return 0;
    }
    bool ok = true;
    for (int i = 0; users != nullptr && i < users->count; ++i) {
        const char *name = users->entries[i].name != nullptr ? users->entries[i].name : "";
        qob_object *object = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_USER, &users->entries[i].uuid, &object, &err)) {
            cvt__error(err, "Error: can't read user object %s\n", name);
            ok = false;
            continue;
        }
        auto *u = reinterpret_cast<qus_user *>(object);
        bool removed = false;
        // The cursor points at the link leading to an entry, so the head needs no special case. It
        // stays put after a removal, because the link already leads to the next entry. With X, X,
        // B and host X, both X entries go while the cursor is still at u->preauth; then B is kept
        // and the loop ends at its null link.
        for (qus_preauth **at = &u->preauth; *at != nullptr;) {
            if (uu__compare(&(*at)->host, host) == 0) {
                qus_preauth *gone = *at;
                *at = gone->next;
                mm__free(QUS_PREAUTH_TAG, gone);
                removed = true;
            } else
                at = &(*at)->next;
        }
        // A user whose list had no matching entry is not written back.
        if (removed && !qob__exec(object, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
            cvt__error(err, "Error: can't change user %s\n", name);
            ok = false;
        }
        qob__free(object);
    }
    qob__free_object_list(users);
    return ok ? 1 : 0;
}

KDTOOL_API int cvt__drop_host_from_summaries(const char *name, const uu_uuid *host)
{
    const std::string selection = "host.uuid " + uuid_text(host);
    qob_object_list *list = nullptr;
    int err = 0;
    bool ok = true;
    if (!qob__enum(QOB_TYPE_SUMMARY, selection.c_str(), QOB_ENUM_SORT, &list, &err)) {
        cvt__error(err, "Error: can't enumerate summary schedules\n");
        ok = false;
    }
    // Entries without a name are skipped, since the summary is fetched again by name. After a
    // failed enumeration the null test lets the function reach its normal end with 0.
    for (int i = 0; list != nullptr && i < list->count; ++i)
        if (list->entries[i].name != nullptr &&
            !cvt__drop_host_from_summary(name, host, list->entries[i].name))
            ok = false;
    qob__free_object_list(list);
    return ok ? 1 : 0;
}

KDTOOL_API int cvt__drop_host_from_summary(const char *name, const uu_uuid *host,
                                           const char *summary)
{
    const bool verbose = kd::cvt::session().verbose;
    qob_object *object = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_SUMMARY, summary, &object, &err)) {
        cvt__error(err, "Error: can't read summary %s\n", summary);
        return 0;
    }
    auto *s = reinterpret_cast<qsm_summary *>(object);
    // Index of the first entry that names the host, or -1. With hosts A, X, B and host X it
    // becomes 1, and as the count is 3 that entry is cut out and the summary updated. With X alone
    // it is 0 and the count 1, so the whole summary is deleted. At -1 neither branch runs and the
    // call succeeds.
    int at = -1;
    for (int i = 0; s->hosts != nullptr && i < s->hosts->count && at < 0; ++i)
        if (names_host(s->hosts->entries[i], host)) at = i;
    bool ok = true;
    if (at >= 0 && s->hosts->count == 1) {
        if (cvt__exec_object(object, nullptr, QOB_OP_DELETE, nullptr, &err)) {
            if (verbose)
                cvt__error(0,
                           "Info: summary report %s was deleted because last host restriction "
                           "was removed\n",
                           summary);
        } else {
            if (verbose) cvt__error(err, "Error: can't remove summary report %s\n", summary);
            ok = false;
        }
    } else if (at >= 0) {
        if (!tx__delete_from_text_list(s->hosts, at, &err))
            cvt__error(err, "Info: can't remove host %s from summary report %s\n", name, summary);
        else if (!cvt__exec_object(object, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
            cvt__error(err, "Info: summary report update to %s failed\n", summary);
            ok = false;
        }
    }
    qob__free(object);
    return ok ? 1 : 0;
}

KDTOOL_API int cvt__rmhost(int argc, char **argv)
{
    // The browser's cached host may be the one changed here.
    cvt__browse_close(cvt__browse_session());
    cvt_host_options o{};
    // A failed parse has already freed the options, so this return doesn't free them, unlike the
    // one below.
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rmhost_options, &o))
        return 1;
    if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "Error: at least one host name is required.\n");
        cvt__free_host_options(&o);
        return 1;
    }
    // Must come before "host" is read, because it gives the variable this host's name when it is
    // unset.
    cvt__register_host_data();
    const char *value = cvt__get_var("host");
    const std::string host_var = value != nullptr ? value : "";
    // One state serves the whole command; with no_query it starts out as "all", so no name is
    // asked about.
    unsigned char state = o.no_query ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK;
    bool failed = false;
    for (int i = 0; i < o.names->count; ++i)
        if (!remove_one(o.names->entries[i], o, host_var, &state)) failed = true;
    cvt__free_host_options(&o);
    return failed ? 1 : 0;
}

} // extern "C"
