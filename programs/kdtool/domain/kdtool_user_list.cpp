// lsuser: the users of the domain with their class, by name only, or in
// the long form with every setting. Without listconfig a user sees only
// itself.
#include <cstring>
#include <string>

#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Numbers of rights as qtl__user_has takes them. Here the right to modify oneself is also what
// lets users see their own entry.
constexpr int kListConfig = 0;
constexpr int kModSelf = 1;

// Null and empty text are treated alike, so unset fields of either kind can be passed.
const char *or_none(const char *text)
{
    return text != nullptr && text[0] != '\0' ? text : "[none]";
}
const char *all_for_star(const char *text)
{
    return std::strcmp(text, "*") == 0 ? "[all]" : text;
}

// The filters are joined by and: the first one that doesn't match rejects the user, and without
// filters each user passes. Texts must match in full, including case.
bool selected(const qus_user *u, const cvt_user_options &o)
{
    if (o.class_given && uu__compare(&u->class_uuid, &o.class_uuid) != 0) return false;
    if (o.ndmp_user && !(u->flags & QUS_FLAG_NDMP)) return false;
    if (o.unix_name_given && std::strcmp(u->unix_name, o.unix_name) != 0) return false;
    if (o.unix_group_given && std::strcmp(u->unix_group, o.unix_group) != 0) return false;
    if (o.email_given && std::strcmp(u->email != nullptr ? u->email : "", o.email) != 0)
        return false;
    if (o.given_name_given && std::strcmp(u->given_name, o.given_name) != 0) return false;
    // The list in domain_removals serves here as the domains to look for. One match is enough: a
    // user with the domains A and B passes for a search of B and C. Only every third entry of the
    // user's list, the domain, is compared.
    if (o.domain_removals_given) {
        bool any = false;
        for (int i = 0; u->domains != nullptr && i + 2 < u->domains->count && !any; i += 3)
            for (int k = 0; k < o.domain_removals->count && !any; ++k)
                any = std::strcmp(u->domains->entries[i], o.domain_removals->entries[k]) == 0;
        if (!any) return false;
    }
    return true;
}

// Whether a password is set is read from the flag; neither the hash nor a Windows password is
// printed.
void print_long(const qus_user *u, const char *class_name)
{
    cvt__print("%s:\n", u->header.name);
    cvt__print("    Password:               %s\n",
               u->flags & QUS_FLAG_PASSWORD ? "(set)" : "(not set)");
    cvt__print("    User class:             %s\n", class_name);
    cvt__print("    Given name:             %s\n", or_none(u->given_name));
    cvt__print("    UNIX name:              %s\n", or_none(u->unix_name));
    cvt__print("    UNIX group:             %s\n", or_none(u->unix_group));
    // This test is the opposite of the loop's condition on its first turn, so either the
    // placeholder or at least one line appears, never both.
    if (u->domains == nullptr || u->domains->count < 3)
        cvt__print("    Windows domain/acct:    [none]\n");
    // Entries come in groups of three and the third, the password, is left out on purpose of the
    // output. The group (*, bob, pw) prints as "[all] bob".
    for (int i = 0; u->domains != nullptr && i + 2 < u->domains->count; i += 3)
        cvt__print("    Windows domain/acct:    %s %s\n", all_for_star(u->domains->entries[i]),
                   u->domains->entries[i + 1]);
    cvt__print("    NDMP server user:       %s\n", u->flags & QUS_FLAG_NDMP ? "yes" : "no");
    cvt__print("    Email address:          %s\n", or_none(u->email));
    char uuid[UU_STRING_SIZE];
    uu__to_string(&u->header.uuid, uuid);
    cvt__print("    UUID:                   %s\n", uuid);
    if (u->preauth == nullptr) cvt__print("    Preauthorized access:   [none]\n");
    for (const qus_preauth *p = u->preauth; p != nullptr; p = p->next) {
        // A nil host means every host, so the text set here stays unless there is a host to look
        // up.
        char host[QOB_TEXT_NAME_SIZE] = "[all]";
        if (uu__compare(&p->host, &uu__nil) != 0) qob__text_name(QOB_TYPE_HOST, &p->host, host);
        cvt__print("    Preauthorized access:\n");
        cvt__print("        Hostname:           %s\n", host);
        cvt__print("        Username:           %s\n", all_for_star(p->user));
        cvt__print("        Windows domain:     %s\n", all_for_star(p->domain));
        cvt__print("        QUIL enabled:       %s\n",
                   p->attributes & QUS_PREAUTH_DATABASE ? "yes" : "no");
        cvt__print("        Cmdline enabled:    %s\n",
                   p->attributes & QUS_PREAUTH_CMDLINE ? "yes" : "no");
    }
}

} // namespace

extern "C" {

int cvt__lsuser(int argc, char **argv)
{
    cvt_user_options o{};
    if (!cvt__parse_user_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsuser_options, &o))
        return 1;
    qob_object_list *users = nullptr, *classes = nullptr;
    int err = 0;
    int status = 0;
    // The classes are read only when the users could be. After a failure of either, the loop below
    // is skipped and control still reaches the common release at the end.
    if (!qob__enum(QOB_TYPE_USER, nullptr, QOB_ENUM_SORT, &users, &err)) {
        cvt__error(err, "Error: can't enumerate users\n");
        status = 1;
    } else if (!qob__enum(QOB_TYPE_CLASS, nullptr, 0, &classes, &err)) {
        cvt__error(err, "Error: can't enumerate classes\n");
        status = 1;
    }
    const qob_object *me = kd::cvt::session().logged_in;
    const bool list_any = qtl__user_has(kListConfig) != 0;
    const bool list_self = qtl__user_has(kModSelf) != 0;
    const int named = o.names != nullptr ? o.names->count : 0;
    const int total = users != nullptr ? users->count : 0;
    // Named users appear in the order given, and a name given twice is listed twice. Without
    // names, the sorted list of all users is walked.
    const int shown = named > 0 ? named : total;
    bool warned = false;
    const bool listed = status == 0;
    for (int i = 0; listed && i < shown; ++i) {
        const char *name = named > 0 ? o.names->entries[i] : users->entries[i].name;
        if (name == nullptr) continue;
        int at = -1;
        // Finds the name in the enumerated list, which supplies the uuid for the rights check and
        // the fetch. at stays -1 if there is no such user.
        for (int k = 0; k < total && at < 0; ++k)
            if (users->entries[k].name != nullptr && std::strcmp(users->entries[k].name, name) == 0)
                at = k;
        // An unknown name makes the status 1, but the remaining names are still listed.
        if (at < 0) {
            cvt__error(QOB_ERR_NAME_NOT_FOUND, "Error: user %s\n", name);
            status = 1;
            continue;
        }
        const bool self = me != nullptr && uu__compare(&me->uuid, &users->entries[at].uuid) == 0;
        // Being refused the only user asked for is an error with status 1. With more to show, the
        // user is passed over, and one warning covers all such users without changing the status:
        // of five users, somebody with only kModSelf sees one line and the warning.
        if (!list_any && !(list_self && self)) {
            if (shown == 1) {
                cvt__error(0, "Error: no right to perform operation\n");
                status = 1;
            } else if (!warned) {
                cvt__error(0, "Warning: listing curtailed due to insufficient rights\n");
                warned = true;
            }
            continue;
        }
        qob_object *fetched = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_USER, &users->entries[at].uuid, &fetched, &err)) {
            cvt__error(err, "Error: can't read user object %s\n", name);
            status = 1;
            continue;
        }
        const auto *u = reinterpret_cast<const qus_user *>(fetched);
        // The filters need the fetched object, as the enumerated entries serve here only for name
        // and uuid. A user that doesn't match is passed over silently and leaves the status alone.
        if (selected(u, o)) {
            // Remains in place when the user's class uuid is not among the enumerated classes or
            // that class has no name.
            const char *class_name = "(unknown)";
            for (int k = 0; classes != nullptr && k < classes->count; ++k)
                if (uu__compare(&classes->entries[k].uuid, &u->class_uuid) == 0 &&
                    classes->entries[k].name != nullptr)
                    class_name = classes->entries[k].name;
            // The short form wins if both forms are asked for. The plain form pads names to 16
            // columns; longer ones are not cut but push the class to the right.
            if (o.short_count)
                cvt__print("%s\n", fetched->name);
            else if (o.long_count)
                print_long(u, class_name);
            else
                cvt__print("%-16s %s\n", fetched->name, class_name);
        }
        // Released on each turn, whether the user was printed or not; class_name points into
        // classes, which must outlive the loop.
        qob__free(fetched);
    }
    qob__free_object_list(users);
    qob__free_object_list(classes);
    cvt__free_user_options(&o);
    return status;
}

} // extern "C"
