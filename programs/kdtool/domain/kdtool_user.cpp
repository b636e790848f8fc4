// The user commands that change users: make, change, remove and rename.
// A user's login password leaves the tool only as a salted hash.
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// Rights are passed to qtl__user_has by these numbers, while the rights of a class named in the
// options are tested with the mask QCL_RIGHT_MODCONFIG. The two forms don't mix.
constexpr int kModSelf = 1;
constexpr int kModConfig = 2;

// Reads the minimum from the security policy record. A minimum of 0 is a valid policy, so failure
// is told through *ok and not through the return value; callers must test *ok before using the
// number.
int min_password_length(bool *ok)
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_SECURITY, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default security policy information\n");
        *ok = false;
        return 0;
    }
    *ok = true;
    return static_cast<const cvcf_security_record *>(record)->min_user_password_length;
}

// A minimum of 0 or less switches the check off, and even an empty password passes. With a minimum
// of 8, a password of 7 bytes gets the message and false. The length is counted in bytes, not in
// characters of a multibyte text.
bool long_enough(const char *password, int min)
{
    if (min > 0 && static_cast<int>(std::strlen(password)) < min) {
        cvt__error(0, "Error: passwords must be at least %d characters in length.\n", min);
        return false;
    }
    return true;
}

// An entry is identified by host, user and domain alone. The attributes are not compared, so two
// entries that differ only there count as the same one.
bool same_entry(const qus_preauth *a, const qus_preauth *b)
{
    return uu__compare(&a->host, &b->host) == 0 && std::strcmp(a->user, b->user) == 0 &&
           std::strcmp(a->domain, b->domain) == 0;
}

// Copies of the entries of from put in front of *to, passing over those
// *to holds already; false after the message.
bool prepend_preauth(qus_preauth **to, const qus_preauth *from)
{
    // *to grows during the walk, so a duplicate within from is dropped as well. Each copy goes to
    // the front, which turns the order round: A, B, C put on an empty list gives C, B, A.
    for (const qus_preauth *e = from; e != nullptr; e = e->next) {
        bool held = false;
        for (const qus_preauth *h = *to; h != nullptr && !held; h = h->next)
            held = same_entry(e, h);
        if (held) continue;
        auto *n = static_cast<qus_preauth *>(mm__malloc(QUS_PREAUTH_TAG, sizeof(qus_preauth)));
        // On failure the entries copied so far stay linked in *to and remain the caller's to free.
        if (n == nullptr) {
            cvt__error(0, "Error: can't allocate memory for preauth node\n");
            return false;
        }
        *n = *e;
        // The structure copy also took over the next pointer of from, so it must be set again
        // here, or the new node would lead into the other list.
        n->next = *to;
        *to = n;
    }
    return true;
}

// Frees the nodes and leaves *head null, so the head can be given a new list or be freed again.
// The next pointer is read before its node goes.
void free_preauth(qus_preauth **head)
{
    while (*head != nullptr) {
        qus_preauth *next = (*head)->next;
        mm__free(QUS_PREAUTH_TAG, *head);
        *head = next;
    }
}

// Replaces the address with a copy that the user object owns. The old text is freed first, so
// email must not point into u->email. If the allocation fails, the field is left null.
bool set_email(qus_user *u, const char *email)
{
    if (u->email != nullptr) mm__free(QUS_EMAIL_TAG, u->email);
    u->email = static_cast<char *>(mm__malloc(QUS_EMAIL_TAG, std::strlen(email) + 1));
    if (u->email == nullptr) return false;
    std::strcpy(u->email, email);
    return true;
}

// Compares by uuid and not by name, so the answer holds after a rename too. With nobody logged in,
// no user is the current one.
bool is_current(const qob_object *user)
{
    const qob_object *me = kd::cvt::session().logged_in;
    return me != nullptr && uu__compare(&me->uuid, &user->uuid) == 0;
}

// The session's user fetched again (after a change or a rename) and its
// rights reloaded; false after the message.
bool reload_current_user()
{
    auto &s = kd::cvt::session();
    if (s.logged_in == nullptr) return true;
    qob_object *fresh = nullptr;
    int err = 0;
    // The fetch goes by uuid because the name held in the session may be the old one. The old
    // object is freed only after the fetch worked: its uuid is the key of the fetch, and on
    // failure the session keeps a valid user.
    if (!qob__fetch_by_uuid(QOB_TYPE_USER, &s.logged_in->uuid, &fresh, &err)) {
        cvt__error(err, "Error: can't reload current user object\n");
        return false;
    }
    qob__free(s.logged_in);
    s.logged_in = fresh;
    // If this fails, the session already holds the fresh object, with only the rights not
    // reloaded.
    if (!qtl__recache_rights(fresh, &err)) {
        cvt__error(err, "Error: can't reload user rights\n");
        return false;
    }
    return true;
}

// Whether the options ask for anything but the password and given name.
bool asks_admin_change(const cvt_user_options &o)
{
    return o.class_given || o.ndmp_user != 0 || o.unix_name_given || o.unix_group_given ||
           o.domains_given || o.domain_removals_given || o.preauth_given || o.add_preauth_given ||
           o.remove_preauth_given || o.email_given;
}

// The Windows domain edits of chuser on list (triples).
bool edit_domains(const char *user, tx_text_list **list, const cvt_user_options &o)
{
    int err = 0;
    for (int i = 0; o.domains != nullptr && i + 2 < o.domains->count; i += 3) {
        const char *domain = o.domains->entries[i];
        int at = -1;
        for (int k = 0; *list != nullptr && k + 2 < (*list)->count && at < 0; k += 3)
            if (std::strcmp((*list)->entries[k], domain) == 0) at = k;
        // A domain that is already listed keeps its place and gets the new account and password.
        // With the list (A, a1, p1) and the option (A, a2, p2), at is 0 and entries 1 and 2 are
        // replaced.
        if (at >= 0) {
            if (!tx__replace_in_text_list(*list, at + 1, o.domains->entries[i + 1], &err)) {
                cvt__error(err, "Error: can't add account\n");
                return false;
            }
            if (!tx__replace_in_text_list(*list, at + 2, o.domains->entries[i + 2], &err)) {
                cvt__error(err, "Error: can't add password\n");
                return false;
            }
            continue;
        }
        // A new domain is appended as three entries in this order, which the step of 3 depends on.
        if (!tx__add_to_text_list(list, domain, 0, &err)) {
            cvt__error(err, "Error: can't add domain\n");
            return false;
        }
        if (!tx__add_to_text_list(list, o.domains->entries[i + 1], 0, &err)) {
            cvt__error(err, "Error: can't add account\n");
            return false;
        }
        if (!tx__add_to_text_list(list, o.domains->entries[i + 2], 0, &err)) {
            cvt__error(err, "Error: can't add password\n");
            return false;
        }
    }
    // Removals come after the additions, so a domain named in both ends up removed.
    for (int i = 0; o.domain_removals != nullptr && i < o.domain_removals->count; ++i) {
        const char *domain = o.domain_removals->entries[i];
        int at = -1;
        for (int k = 0; *list != nullptr && k + 2 < (*list)->count && at < 0; k += 3)
            if (std::strcmp((*list)->entries[k], domain) == 0) at = k;
        if (at < 0) {
            cvt__error(0, "Warning: user %s not registered for domain %s\n", user, domain);
            continue;
        }
        // Deleting moves the later entries down, so the same index is used three times. With at =
        // 3, the entries 3, 4 and 5 go, and the former entry 6 ends up at 3.
        for (int k = 0; k < 3; ++k)
            tx__delete_from_text_list(*list, at, &err);
    }
    return true;
}

// The pre-authorisation edits of chuser on the user; *conflict when a new
// entry is held by another user.
bool edit_preauth(qus_user *u, const cvt_user_options &o, bool *conflict)
{
    const char *name = u->header.name != nullptr ? u->header.name : "";
    qus_preauth *list = nullptr;
    // The edits work on a separate list, and u->preauth stays as it is until they have all
    // succeeded. When a full new list is given, the work starts empty, so the old entries are
    // dropped; otherwise it starts from a copy of them.
    if (!o.preauth_given && !prepend_preauth(&list, u->preauth)) return false;
    for (const qus_preauth *r = o.remove_preauth; r != nullptr; r = r->next) {
        bool removed = false;
        // p points at the link that leads to the current node, so the head needs no special case.
        // After a removal p stays put, because the link already leads to the next node.
        for (qus_preauth **p = &list; *p != nullptr;) {
            if (same_entry(*p, r)) {
                qus_preauth *gone = *p;
                *p = gone->next;
                mm__free(QUS_PREAUTH_TAG, gone);
                removed = true;
            } else
                p = &(*p)->next;
        }
        // Removing an entry that the user doesn't hold is only a warning, and the other edits go
        // on.
        if (!removed) {
            // A nil host stands for every host and is shown as a star.
            char host[QOB_TEXT_NAME_SIZE] = "*";
            if (uu__compare(&r->host, &uu__nil) != 0) qob__text_name(QOB_TYPE_HOST, &r->host, host);
            cvt__error(0,
                       "Warning: user %s is not preauthorized for (hostname, username, domain): "
                       "(%s, %s, %s)\n",
                       name, host, r->user, r->domain);
        }
    }
    // Re-adding an entry the user holds is no conflict; another user's is.
    const qus_preauth *added = o.preauth_given ? o.preauth : o.add_preauth;
    int held = 0;
    if (added != nullptr && !cvt__check_preauth_conflicts(added, name, &held)) {
        free_preauth(&list);
        return false;
    }
    if (held) {
        *conflict = true;
        free_preauth(&list);
        return false;
    }
    if (!prepend_preauth(&list, added)) {
        free_preauth(&list);
        return false;
    }
    // From here the user owns the new list, so the old one is freed first and the work list must
    // not be freed.
    free_preauth(&u->preauth);
    u->preauth = list;
    return true;
}

// chuser of one user; *changed_self when it was the session's user.
bool change_one(const char *name, const cvt_user_options &o, int min, bool *changed_self)
{
    qob_object *shell = cvt__make_shell(QOB_TYPE_USER, name);
    qob_object *fetched = nullptr;
    int err = 0;
    const bool found = qob__exec(shell, &fetched, QOB_OP_FETCH, nullptr, &err) != 0;
    qob__free(shell);
    if (!found) {
        cvt__error(err, "Error: can't fetch user %s\n", name);
        return false;
    }
    auto *u = reinterpret_cast<qus_user *>(fetched);
    const bool self = is_current(fetched);
    // The rights are checked after the fetch, because own depends on the uuid of the user found.
    // With only the kModSelf right, users may change their own password and given name; adding an
    // email option to the same command gets the whole command refused for that user.
    const bool admin = qtl__user_has(kModConfig) != 0;
    const bool own = self && qtl__user_has(kModSelf);
    bool ok = true;
    if ((!admin && asks_admin_change(o)) ||
        (!admin && !own && (o.password_given || o.given_name_given))) {
        cvt__error(0, "Error: no rights to perform operation.\n");
        ok = false;
    }
    // The password hash below is made with the salt, so a user without one gets it first.
    if (ok && u->salt[0] == '\0' && !cvt__make_salt(fetched, &err)) ok = false;
    if (ok && o.password_given) {
        // An empty password clears the password. The length check below still applies: with a
        // minimum above 0 clearing is refused, and as the update is then skipped, the stored
        // password remains.
        if (o.password[0] == '\0') {
            u->flags &= ~QUS_FLAG_PASSWORD;
            u->hash[0] = '\0';
        } else if (!qus__hash_password(o.password, u->salt, u->hash, &err)) {
            cvt__error(err, "Error: couldn't hash password.\n");
            ok = false;
        } else
            u->flags |= QUS_FLAG_PASSWORD;
        if (ok && !long_enough(o.password, min)) ok = false;
    }
    if (ok && o.class_given) {
        const char *question =
            "Are you really sure you want to revoke\nyour own administrative privileges (y, n) "
            "[n]?: ";
        // The question is put only when users move themselves to a class without the modify right.
        // The default answer is no. Declining drops all edits to this user, a new password
        // included, since nothing has been stored yet, and counts as success.
        if (!(o.class_rights & QCL_RIGHT_MODCONFIG) && self &&
            !cvt__ask_yes_no(CVT_DEFAULT_NO, question)) {
            qob__free(fetched);
            return true;
        }
        u->class_uuid = o.class_uuid;
    }
    if (ok && o.ndmp_user == CVT_YES) u->flags |= QUS_FLAG_NDMP;
    if (ok && o.ndmp_user == CVT_NO) u->flags &= ~QUS_FLAG_NDMP;
    if (ok && o.unix_name_given) std::strcpy(u->unix_name, o.unix_name);
    if (ok && o.unix_group_given) std::strcpy(u->unix_group, o.unix_group);
    if (ok) ok = edit_domains(name, &u->domains, o);
    bool conflict = false;
    if (ok && (o.preauth_given || o.add_preauth_given || o.remove_preauth_given))
        ok = edit_preauth(u, o, &conflict);
    if (ok && o.given_name_given) std::strcpy(u->given_name, o.given_name);
    if (ok && o.email_given && !set_email(u, o.email)) ok = false;
    if (ok && !cvt__exec_object(fetched, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        cvt__error(err, "Error: can't change user %s\n", name);
        ok = false;
    }
    // The hash is handed over in a step of its own, after the update has succeeded. A dry run or
    // an emptied password skips it.
    if (ok && o.password_given && o.password[0] != '\0' && !kd::cvt::session().flags.dryrun &&
        !qtl__update_password(&fetched->uuid, u->hash, &err)) {
        cvt__error(err, "Error: can't update password\n");
        ok = false;
    }
    // The flag is only ever set here, never cleared, so one change to the session's user among
    // several names is enough. The reload is left to cvt__chuser, after the last name.
    if (ok && self && !kd::cvt::session().flags.dryrun) *changed_self = true;
    // The hash is wiped before the object's memory is released. A plain memset could be optimised
    // away here, as nothing reads the field afterwards.
    explicit_bzero(u->hash, sizeof u->hash);
    qob__free(fetched);
    return ok;
}

// ctx: whether the session's own user was renamed.
int renamed(const qob_object *object, const char *, const char *, void *ctx)
{
    if (is_current(object)) *static_cast<bool *>(ctx) = true;
    return 1;
}

// The session runs on as the renamed user.
int finish(int ok, void *ctx)
{
    if (*static_cast<bool *>(ctx) && !reload_current_user()) return 0;
    return ok;
}

// The session's own user stays.
int remove_allowed(const qob_object *object, const char *name, void *)
{
    if (!is_current(object)) return 1;
    cvt__error(0, "Error: can't remove your own user (\"%s\").\n", name);
    return 0;
}

// Shared by cvt__rmuser and cvt__renuser. The callbacks renamed and finish take ctx as a pointer
// to bool, so a caller must pass the address of one.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_USER,
    .noun = "user",
    .odd_noun = "user",
    .odd_style = CVT_VERB_ODD_INDENTED,
    .flags = 0,
    .plural = nullptr,
    .enum_flags = 0,
    .rename = {"Error: one or more pairs of (old, new) user names are required.\n",
               "Error:  ", "user", "users"},
    .remove = {"Error: one or more user names to remove are required.\n", "Error:  ", "user",
               "users"},
    .fetch = nullptr,
    .may_rename = nullptr,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = renamed,
    .may_remove = remove_allowed,
    .removed = nullptr,
    .list_one = nullptr,
    .finish = finish,
};

} // namespace

extern "C" {

int cvt__mkuser(int argc, char **argv)
{
    bool policy = false;
    const int min = min_password_length(&policy);
    if (!policy) return 1;
    cvt_user_options o{};
    if (!cvt__parse_user_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__mkuser_options, &o))
        return 1;
    const int n = o.names != nullptr ? o.names->count : 0;
    if (n != 1 || !o.class_given) {
        // The number of names is judged before the class: two names without a class get the
        // message about one user at a time.
        cvt__error(0, n == 0  ? "Error: a user name to make is required.\n"
                      : n > 1 ? "Error: only one user may be created at a time.\n"
                              : "Error: a user class must be specified.\n");
        cvt__free_user_options(&o);
        return 1;
    }
    const char *name = o.names->entries[0];
    // shell and u are the same object under two types. It is released once, through shell,
    // together with what was attached to u.
    qob_object *shell = cvt__make_shell(QOB_TYPE_USER, name);
    auto *u = reinterpret_cast<qus_user *>(shell);
    u->class_uuid = o.class_uuid;
    int err = 0;
    bool ok = cvt__make_salt(shell, &err) != 0;
    if (ok && o.password[0] != '\0') {
        if (!qus__hash_password(o.password, u->salt, u->hash, &err)) {
            cvt__error(err, "Error: couldn't hash password.\n");
            ok = false;
        } else
            u->flags |= QUS_FLAG_PASSWORD;
    }
    // This also covers a missing password: with a minimum of 6 the empty text has length 0 and the
    // user is not made, while with a minimum of 0 a user without a password is allowed.
    if (ok) ok = long_enough(o.password, min);
    if (ok) {
        u->flags |= QUS_FLAG_WALLET_PASSWORDS;
        if (o.ndmp_user == CVT_YES) u->flags |= QUS_FLAG_NDMP;
        std::strcpy(u->unix_name, o.unix_name);
        std::strcpy(u->unix_group, o.unix_group);
        std::strcpy(u->given_name, o.given_name);
        if (o.email_given && !set_email(u, o.email)) ok = false;
    }
    if (ok && o.domains_given && !tx__copy_text_list(o.domains, &u->domains, &err)) {
        cvt__error(err, "Error: unable to copy domains.\n");
        ok = false;
    }
    if (ok && o.preauth != nullptr) {
        int conflict = 0;
        // The empty name means that there is no user yet whose own entries could be excepted,
        // unlike in edit_preauth, which passes the user's name. The entries are attached only when
        // no conflict was found.
        ok = cvt__check_preauth_conflicts(o.preauth, "", &conflict) && !conflict &&
             prepend_preauth(&u->preauth, o.preauth);
    }
    qob_object *made = nullptr;
    if (ok && !cvt__exec_object(shell, &made, QOB_OP_CREATE, nullptr, &err)) {
        cvt__error(err, "Error: can't make user %s\n", name);
        ok = false;
    }
    // The password goes in after the create, because it is stored under the uuid of the object
    // that the create hands back. If this step fails, the user exists already, although the
    // command returns 1.
    if (ok && made != nullptr && u->hash[0] != '\0' &&
        !qtl__update_password(&made->uuid, u->hash, &err)) {
        cvt__error(err, "Error: can't set password\n");
        ok = false;
    }
    explicit_bzero(u->hash, sizeof u->hash);
    qob__free(made);
    qob__free(shell);
    cvt__free_user_options(&o);
    return ok ? 0 : 1;
}

int cvt__chuser(int argc, char **argv)
{
    bool policy = false;
    const int min = min_password_length(&policy);
    if (!policy) return 1;
    cvt_user_options o{};
    if (!cvt__parse_user_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chuser_options, &o))
        return 1;
    if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "Error: one or more user names to change are required.\n");
        cvt__free_user_options(&o);
        return 1;
    }
    int status = 0;
    bool changed_self = false;
    // A failure for one name doesn't stop the others. Of three names with the second unknown, the
    // first and third are still changed and the status is 1.
    for (int i = 0; i < o.names->count; ++i)
        if (!change_one(o.names->entries[i], o, min, &changed_self)) status = 1;
    // One reload after the loop is enough for the session to take up the changes to its own user.
    if (changed_self && !reload_current_user()) status = 1;
    cvt__free_user_options(&o);
    return status;
}

int cvt__rmuser(int argc, char **argv)
{
    cvt_user_options o{};
    if (!cvt__parse_user_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rmuser_options, &o))
        return 1;
    // The state goes in by address; it begins with asking for confirmation unless the options turn
    // the questions off.
    unsigned char state = o.no_query ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK;
    bool renamed_self = false;
    int err = 0;
    const int ok = cvt__verb_remove(&kObjectKind, o.names, &state, &renamed_self, &err);
    cvt__free_user_options(&o);
    return ok ? 0 : 1;
}
int cvt__renuser(int argc, char **argv)
{
    cvt_user_options o{};
    if (!cvt__parse_user_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rmuser_options, &o))
        return 1;
    unsigned char state = o.no_query ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK;
    // Starts false and is set by the renamed callback when the session's own user is among those
    // renamed; finish then reloads that user.
    bool renamed_self = false;
    int err = 0;
    const int ok = cvt__verb_rename(&kObjectKind, o.names, &state, &renamed_self, &err);
    cvt__free_user_options(&o);
    return ok ? 0 : 1;
}

} // extern "C"
