// renhost: hosts get new names, in pairs (old, new). A host reached
// through its own daemons must answer before it is renamed and reloads
// its object afterwards, so it never runs under a name the domain no
// longer knows.
#include <cstring>
#include <string>

#include "core/objects/host_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// Renames hosts in (old, new) pairs. cvt__renhost parses the options and hands the names to
// cvt__verb_rename with kObjectKind, whose hooks lead back to prepare and rename_pair, and from
// there to rename_one. A Renaming record carries the options and the current "host" value between
// the pairs, so prepare has to fill it before the first one. For each pair the order is fetch,
// connect, rename, adjust "host", reload; a host that doesn't answer the connect is not renamed.
bool rename_one(const char *old_name, const char *new_name, const cvt_host_options &o,
                std::string &host_var, unsigned char *state)
{
    int err = 0;
    qob_object *object = nullptr;
    qob_object *shell = cvt__make_shell(QOB_TYPE_HOST, old_name);
    const bool fetched =
        qob__exec(shell, &object, QOB_OP_FETCH, nullptr, &err) && object != nullptr;
    qob__free(shell);
    if (!fetched) {
        cvt__error(err, "Error: can't rename host %s\n", old_name);
        return false;
    }
    auto *h = reinterpret_cast<qho_host *>(object);
    const bool ndmp = h->access_mode == QHO_ACCESS_NDMP;
    if (ndmp && o.no_comm)
        cvt__error(0, "Warning: --nocomm/-N doesn't apply to %s, which is accessed only by NDMP.\n",
                   old_name);
    // The registered session data holds the old name of these two hosts. The reset makes the
    // cvt__register_host_data call at the end fetch and register them again.
    if (cvt__is_own_host(&h->header.uuid, 0) || cvt__is_own_host(&h->header.uuid, 1))
        cvt__reset_host_data();
    // Hosts accessed by NDMP, and any host under --nocomm, are renamed without the connect before
    // and the reload after.
    const bool talk = h->access_mode == QHO_ACCESS_KD && !o.no_comm;
    qob_object *request = cvt__make_shell(QOB_TYPE_HOST, new_name);
    // The request holds the new name, so the uuid is what ties it to the existing host.
    request->uuid = h->header.uuid;
    bool ok = true;
    if (!kd::cvt::session().flags.dryrun &&
        cvt__confirm(CVT_DEFAULT_YES, state, "rename", "host", "hosts", old_name)) {
        cvu_host_id id{};
        int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD;
        if (talk && !cvt__contact_host(CVT_CONTACT_CONNECT, &flags, nullptr, h, &id, &err))
            ok = false;
        else {
            char context[QOR_PATH_MAX] = "";
            if (!cvt__exec_object(request, nullptr, QOB_OP_RENAME, context, &err)) {
                if (context[0] != '\0')
                    cvt__error(err, "Error: can't rename host %s: %s\n", old_name, context);
                else
                    cvt__error(err, "Error: can't rename host %s\n", old_name);
                ok = false;
            } else {
                // Variable and copy change together so that later pairs compare against the
                // current value. With "host" at a and the pairs a b, b c, the first pair makes it
                // b and the second makes it c.
                if (host_var == old_name) {
                    cvt__set_var("host", new_name, 1, &err);
                    host_var = new_name;
                }
                if (talk) {
                    // The host now runs under its new name.
                    auto *renamed = reinterpret_cast<qho_host *>(object);
                    char *was = renamed->header.name;
                    // The object was fetched before the rename and still has the old name, so the
                    // new one is lent to it for this call. The text belongs to the caller, so the
                    // object's own pointer must be back before qob__free.
                    renamed->header.name = const_cast<char *>(new_name);
                    // Set afresh because the contact call can also write to the flags. The rename
                    // already stands, so a failed reload is only a warning and ok stays true.
                    flags = CVT_CONTACT_REPORT | CVT_CONTACT_WARN | CVT_CONTACT_KD;
                    cvt__contact_host(CVT_CONTACT_RELOAD, &flags, nullptr, renamed, &id, &err);
                    renamed->header.name = was;
                }
            }
        }
    }
    qob__free(request);
    qob__free(object);
    cvt__register_host_data();
    return ok;
}

// What the pairs of one renhost share.
struct Renaming {
    // Borrowed from cvt__renhost, which frees the options only after cvt__verb_rename has
    // returned.
    const cvt_host_options *o;
    std::string host_var; // the "host" variable as it stands
};

void prepare(void *ctx)
{
    auto *r = static_cast<Renaming *>(ctx);
    // Comes first because it may set "host" when that is unset.
    cvt__register_host_data();
    const char *value = cvt__get_var("host");
    r->host_var = value != nullptr ? value : "";
}

int rename_pair(const char *old_name, const char *new_name, unsigned char *answers, void *ctx)
{
    auto *r = static_cast<Renaming *>(ctx);
    return rename_one(old_name, new_name, *r->o, r->host_var, answers) ? 1 : 0;
}

// C++ requires these initialisers in the order the members are declared, so a new hook has to go
// in at its declared place.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_HOST,
    .noun = "host",
    .odd_noun = "host",
    .odd_style = CVT_VERB_ODD_SEMICOLON_TWO,
    .flags = 0,
    .plural = nullptr,
    .enum_flags = 0,
    .rename = {"Error: one or more host name pairs (old, new) to rename are required.\n",
               "Error: ", "host", "hosts"},
    .remove = {},
    .fetch = nullptr,
    .may_rename = nullptr,
    .prepare = prepare,
    .rename_one = rename_pair,
    .renamed = nullptr,
    .may_remove = nullptr,
    .removed = nullptr,
    .list_one = nullptr,
    .finish = nullptr,
};

} // namespace

extern "C" {

KDTOOL_API int cvt__renhost(int argc, char **argv)
{
    // The browser's cached host may be the one changed here.
    cvt__browse_close(cvt__browse_session());
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__renhost_options, &o))
        return 1;
    Renaming r{&o, ""};
    unsigned char state = o.no_query ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK;
    int err = 0;
    // A nonzero result means success here, so it is turned round for the exit status.
    const int ok = cvt__verb_rename(&kObjectKind, o.names, &state, &r, &err);
    cvt__free_host_options(&o);
    return ok ? 0 : 1;
}

} // extern "C"
