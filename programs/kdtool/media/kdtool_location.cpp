// The location commands: make, change, list, rename and remove the places
// where volumes can be. A device's own location is kept by the device
// commands; these commands leave its name, comment and existence alone.
#include <cstring>
#include <string>

#include "core/objects/location_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// Carries out the commands for location objects. Each command checks the caller's right, parses
// its options into a cvt_location_options record, does its work and frees the record. Make and
// change build or edit the object here, with mail recipients first turned from user names into
// uuids. List, rename and remove go through the shared verb code, which is given this file's
// callbacks in kObjectKind. Changes are written with cvt__exec_object, and the scheduler is then
// marked for notification through the session.
constexpr int kListConfig = 0;
// Listing asks for the first right, while making, changing, renaming and removing ask for this
// one.
constexpr int kModConfig = 2;
// Mail recipients are joined into lines of at most this many characters.
constexpr size_t kMailLine = 79;

// In a terminal the rest of a message goes on a new line, indented by seven spaces to stand under
// the text after "Error: ". A graphical caller gets one unbroken line.
const char *separator()
{
    return kd::cvt::session().gui ? " " : "\n       ";
}

int name_count(const cvt_location_options &o)
{
    return o.names != nullptr ? o.names->count : 0;
}

// The length is tested first, so a name of another length is never tried as a uuid. *out is
// meaningful only when the result is true.
bool is_uuid_text(const char *text, uu_uuid *out)
{
    int err = 0;
    return std::strlen(text) == UU_STRING_LEN && uu__from_string(out, text, &err) != 0;
}

// message must hold exactly one %s, for the name. The caller owns the object and frees it through
// its header, which lies at the start of the location and makes the cast possible.
qlo_location *fetch_location(const char *name, const char *message)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_LOCATION, name, &o, &err)) {
        cvt__error(err, message, name);
        return nullptr;
    }
    return reinterpret_cast<qlo_location *>(o);
}

// The device tied to the location (null after a message when it is gone:
// *uuid_text then names it).
qob_object *location_device(const qlo_location *loc, char *uuid_text, bool report)
{
    // uuid_text needs room for UU_STRING_SIZE characters and is written only when the fetch fails.
    // With report false the caller words its own message. A device that is returned belongs to the
    // caller.
    qob_object *dev = nullptr;
    int err = 0;
    if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, &loc->device, &dev, &err)) return dev;
    uu__to_string(&loc->device, uuid_text);
    if (report) cvt__error(err, "Error: can't read device object %s\n", uuid_text);
    return nullptr;
}

bool copy_list(const tx_text_list *from, tx_text_list **to, const char *message)
{
    // No source list counts as success and leaves *to alone, so an option that was not given needs
    // no test at the call.
    if (from == nullptr) return true;
    int err = 0;
    if (!tx__copy_text_list(from, to, &err)) {
        cvt__error(err, "%s", message);
        return false;
    }
    return true;
}

// Must run before the lists are used: locations store users as uuids, so a name to be removed
// would not match its stored entry. It stops at the first list that fails.
bool resolve_all(cvt_location_options &o)
{
    return cvt__resolve_mail_recipients(o.mailto) && cvt__resolve_mail_recipients(o.add_mailto) &&
           cvt__resolve_mail_recipients(o.rm_mailto);
}

// One location changed per chloc's options; false after its message.
// Nothing is written once write is false.
bool change_one(const char *name, const cvt_location_options &o, bool write)
{
    // The object is fetched afresh on each call and edited in memory only. The checking pass
    // therefore runs the same edits as the writing pass and throws them away at the end.
    qlo_location *loc = fetch_location(name, "Error: can't fetch location %s\n");
    if (loc == nullptr) return false;
    bool ok = true;
    // Active means tied to a device. Customer ID and notification type are refused for such a
    // location, and its recall time can only be disabled.
    const bool active = uu__compare(&loc->device, &uu__nil) != 0;
    int err = 0;
    if (o.comment_given) {
        if (loc->flags & CVT_LOCATION_GENERATED) {
            cvt__error(0, "Error: can't change comment for KDN generated location %s.\n", name);
            ok = false;
        } else {
            tx__free_text_list(&loc->comments);
            // A comment made of one empty string means "remove": the old text is already gone at
            // this point and nothing is copied in.
            const bool remove = o.comment->count == 1 && o.comment->entries[0][0] == '\0';
            if (!remove && !copy_list(o.comment, &loc->comments, "Error: can't copy text list\n"))
                ok = false;
        }
    }
    // A given mailto list is passed as the replacement and otherwise null, while additions and
    // removals are passed in both cases.
    if (ok && (o.mailto_given || o.add_mailto != nullptr || o.rm_mailto != nullptr) &&
        !cvt__edit_list(&loc->recipients, o.mailto_given ? o.mailto : nullptr, o.add_mailto,
                        o.rm_mailto, &err)) {
        cvt__error(err, "Error: can't modify mailto text list in %s\n", name);
        ok = false;
    }
    // A replacement that leaves no recipients is stored as no list at all, the form that
    // print_recipients takes for "none".
    if (ok && o.mailto_given && loc->recipients != nullptr && loc->recipients->count == 0)
        tx__free_text_list(&loc->recipients);
    // These checks do not depend on ok, so one run reports each refused setting of the location
    // and not just the first.
    if (o.customer_id_given) {
        if (active) {
            cvt__error(0, "Error: can't specify customer ID for active location %s\n", name);
            ok = false;
        } else {
            std::memcpy(loc->customer_id, o.customer_id, sizeof loc->customer_id);
        }
    }
    if (o.notification_given) {
        if (active) {
            cvt__error(0, "Error: can't specify notification type for active location %s\n", name);
            ok = false;
        } else {
            loc->notification = static_cast<uint8_t>(o.notification);
        }
    }
    if (o.recall_given) {
        // Disabling the recall time is the one change let through for a location with a device.
        if (active && o.recall_unit != CVU_UNIT_DISABLED) {
            cvt__error(0, "Error: can't set recalltime for active location %s\n", name);
            ok = false;
        } else {
            loc->recall_count = static_cast<uint32_t>(o.recall_count);
            loc->recall_unit = static_cast<uint32_t>(o.recall_unit);
        }
    }
    // ok is false after a complaint above, so a partly applied set of changes is never written.
    if (ok && write && !cvt__exec_object(&loc->header, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        cvt__error(err, "Error: couldn't update \"%s\"\n", name);
        ok = false;
    }
    qob__free(&loc->header);
    return ok;
}

// The recipient as shown: a user's name for a user's uuid; *gone when the
// object store says that user no longer exists.
std::string recipient_text(const char *entry, bool *gone)
{
    *gone = false;
    uu_uuid u{};
    // An "@" marks a mail address, which is shown as it stands, and so is other text that is not a
    // uuid. Only uuids are looked up.
    if (std::strchr(entry, '@') != nullptr || !is_uuid_text(entry, &u)) return entry;
    qob_object *user = nullptr;
    int err = 0;
    if (qob__fetch_by_uuid(QOB_TYPE_USER, &u, &user, &err)) {
        std::string name = user->name != nullptr ? user->name : entry;
        qob__free(user);
        return name;
    }
    // Only a definite "no such user" drops it; a failed lookup keeps it.
    *gone = err == QOB_ERR_UUID_NOT_FOUND;
    return entry;
}

// Prints the recipients and also tidies them: entries whose user no longer exists are left out,
// and the location is then written back without them. Listing can therefore change the stored
// object.
void print_recipients(qlo_location *loc)
{
    if (loc->recipients == nullptr) return;
    const bool gui = kd::cvt::session().gui;
    tx_text_list *kept = nullptr;
    bool dropped = false;
    std::string line;
    bool first = true;
    int err = 0;
    for (int i = 0; i < loc->recipients->count; ++i) {
        bool gone = false;
        const std::string text = recipient_text(loc->recipients->entries[i], &gone);
        if (gone) {
            dropped = true;
            continue;
        }
        // The stored entry is kept, not the name shown, so the list written back still refers to
        // users by uuid.
        tx__add_to_text_list(&kept, loc->recipients->entries[i], 0, &err);
        if (gui) {
            cvt__print("    %-23s %s\n", "Mail to:", text.c_str());
            continue;
        }
        // The line length counts the space put before each recipient. With 70 characters in the
        // line, a recipient of 8 gives 79 and fits, while one of 9 gives 80 and starts a new line.
        // The test for an empty line lets a recipient longer than the limit stand alone.
        if (!line.empty() && line.size() + text.size() + 1 > kMailLine) {
            cvt__print("    %-23s%s\n", first ? "Mail to:" : "", line.c_str());
            first = false;
            line.clear();
        }
        line += " " + text;
    }
    // Prints the last line, which the loop leaves behind because it prints only when the next
    // recipient does not fit.
    if (!line.empty()) cvt__print("    %-23s%s\n", first ? "Mail to:" : "", line.c_str());
    if (dropped) {
        // The location takes over the kept list, and kept is cleared so that the final free does
        // not release it as well. If every user was gone, kept is still null and the location ends
        // up with no recipients.
        tx__free_text_list(&loc->recipients);
        loc->recipients = kept;
        kept = nullptr;
        if (!cvt__exec_object(&loc->header, nullptr, QOB_OP_UPDATE, nullptr, &err))
            cvt__error(err, "Error: can't update location object %s\n", loc->header.name);
    }
    tx__free_text_list(&kept);
}

// false after a message (the location skipped).
bool list_one(const char *name, const cvt_location_options &o)
{
    qlo_location *loc = fetch_location(name, "Error: can't read location object %s\n");
    if (loc == nullptr) return false;
    qob_object *dev = nullptr;
    char uuid_text[UU_STRING_SIZE] = "";
    // The device is read before anything is printed, so a location whose device can't be read
    // gives an error and no half-finished entry.
    if (uu__compare(&loc->device, &uu__nil) != 0) {
        dev = location_device(loc, uuid_text, true);
        if (dev == nullptr) {
            qob__free(&loc->header);
            return false;
        }
    }
    const tx_text_list *c = loc->comments;
    if (o.short_form) {
        cvt__print("%s\n", name);
    } else if (!o.long_form) {
        cvt__print("%-20s %s\n", name, c != nullptr && c->count > 0 ? c->entries[0] : "");
    } else {
        cvt__print("%s:\n", name);
        if (dev != nullptr)
            cvt__print("    Associated device:      %s (%s)\n",
                       dev->name != nullptr ? dev->name : "", cvt__device_kind_word(dev));
        // For a graphical caller each comment line carries the heading; in a terminal only the
        // first does and the others are indented under it.
        const bool gui = kd::cvt::session().gui;
        for (int i = 0; c != nullptr && i < c->count; ++i)
            cvt__print("    %-24s%s\n", i == 0 || gui ? "Comment:" : "", c->entries[i]);
        // The field is filled by copying its full size, so it may have no terminating null; the
        // precision keeps the print inside it.
        if (loc->customer_id[0] != '\0')
            cvt__print("    Customer ID:            %.*s\n",
                       static_cast<int>(sizeof loc->customer_id), loc->customer_id);
        if (loc->notification != 0)
            cvt__print("    Notification type:      %s\n",
                       loc->notification == 1 ? "Iron Mountain FTP" : "unknown");
        char recall[CVU_TIMEUNITS_TEXT_MAX];
        cvt__print("    Recalltime:             %s\n",
                   cvu__timeunits_to_text(static_cast<int>(loc->recall_count),
                                          static_cast<int>(loc->recall_unit), recall));
        print_recipients(loc);
        char u[UU_STRING_SIZE];
        uu__to_string(&loc->header.uuid, u);
        cvt__print("    UUID:                   %s\n", u);
    }
    qob__free(dev);
    qob__free(&loc->header);
    return true;
}

// Refuses renaming a device's or the system's location; false after the
// message.
bool may_rename(const qlo_location *loc, const char *name)
{
    if (uu__compare(&loc->device, &uu__nil) != 0) {
        char uuid_text[UU_STRING_SIZE] = "";
        // The lookup is silent because the refusal follows either way: a device that can't be read
        // is called "device" and named by its uuid.
        qob_object *dev = location_device(loc, uuid_text, false);
        const char *word = dev != nullptr ? cvt__device_kind_word(dev) : "device";
        cvt__error(0,
                   "Error: can't rename location %s with associated %s %s.%sThe associated %s "
                   "must be renamed via the \"rendev\" command.\n",
                   name, word, dev != nullptr && dev->name != nullptr ? dev->name : uuid_text,
                   separator(), word);
        qob__free(dev);
        return false;
    }
    if (loc->flags & CVT_LOCATION_GENERATED) {
        cvt__error(0, "Error: can't rename KDN-defined location %s.\n", name);
        return false;
    }
    return true;
}

// Only sets a bit in the session, so several changes in one command leave a single request. A dry
// run changes nothing and so asks for nothing.
void notify_scheduler()
{
    if (kd::cvt::session().flags.dryrun) return;
    kd::cvt::session().pending_notify |= CVT_NOTIFY_SCHED_CONFIG;
}

int rename_allowed(const qob_object *object, const char *name, void *)
{
    return may_rename(reinterpret_cast<const qlo_location *>(object), name) ? 1 : 0;
}

int renamed(const qob_object *, const char *, const char *, void *)
{
    notify_scheduler();
    return 1;
}

// The 0 says that the location itself is being removed, so one that belongs to a device is
// refused.
int check_removal(const qob_object *object, const char *, void *)
{
    return cvt__check_location_removal(object, 0);
}

void removed(const char *, void *)
{
    notify_scheduler();
}

// ctx is the options record that cvt__lsloc hands to the verb code; passing anything else there
// would break this cast.
int list_location(const char *name, void *ctx)
{
    return list_one(name, *static_cast<const cvt_location_options *>(ctx)) ? 1 : 0;
}

// Used by the list, rename and remove commands. The callbacks hold what is special to locations:
// who may be renamed or removed, how one is printed, and that the scheduler is told after a
// change. The members set to null have no handler for locations.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_LOCATION,
    .noun = "location",
    .odd_noun = "location",
    .odd_style = CVT_VERB_ODD_SEPARATED,
    .flags = CVT_VERB_CHECK_TO_ACT | CVT_VERB_SKIP_EMPTY,
    .plural = "locations",
    .enum_flags = 0,
    .rename = {"Error: at least one location name is required.\n", "Error: ", "location",
               "locations"},
    .remove = {"Error: at least one location name is required.\n", "Error: ", "location",
               "locations"},
    .fetch = nullptr,
    .may_rename = rename_allowed,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = renamed,
    .may_remove = check_removal,
    .removed = removed,
    .list_one = list_location,
    .finish = nullptr,
};

} // namespace

extern "C" {

// Replaces user names by uuids in the list itself; addresses and uuids are left alone, so a second
// run changes nothing. A null list succeeds. On failure the entries before the bad one stay
// replaced, and the callers then give up the command.
int cvt__resolve_mail_recipients(tx_text_list *list)
{
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        const char *entry = list->entries[i];
        uu_uuid u{};
        if (std::strchr(entry, '@') != nullptr || is_uuid_text(entry, &u)) continue;
        qob_object *user = nullptr;
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_USER, entry, &user, &err)) {
            cvt__error(err, "Error: can't find user %s\n", entry);
            return 0;
        }
        char text[UU_STRING_SIZE];
        uu__to_string(&user->uuid, text);
        // The uuid has been written out as text, so the user object can be freed before the
        // replacement and neither outcome has to release it.
        qob__free(user);
        if (!tx__replace_in_text_list(list, i, text, &err)) {
            cvt__error(err, "Error: can't parse string into text list\n");
            return 0;
        }
    }
    return 1;
}

// Returns 0 when the location was made, 1 when it was not and 2 when it was made without its mail
// recipients.
int cvt__mkloc(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_location_options o{};
    if (!cvt__parse_location_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__mkloc_options, &o))
        return 1;
    int status = 1;
    const int n = name_count(o);
    if (n == 0)
        cvt__error(0, "Error: at least one location name is required.\n");
    else if (n > 1)
        cvt__error(0, "Error: only one location name can be specified.\n");
    else if (resolve_all(o)) {
        const char *name = o.names->entries[0];
        auto *loc = reinterpret_cast<qlo_location *>(cvt__make_shell(QOB_TYPE_LOCATION, name));
        // From here status tells how far the work got; until now it stood at 1, so that a wrong
        // number of names or an unknown recipient counts as failure.
        status = 0;
        // A single empty comment is treated as no comment, the same rule that change_one follows.
        const bool comment_removed =
            o.comment != nullptr && o.comment->count == 1 && o.comment->entries[0][0] == '\0';
        if (!comment_removed &&
            !copy_list(o.comment, &loc->comments, "Error: can't copy text list\n"))
            status = 1;
        std::memcpy(loc->customer_id, o.customer_id, sizeof loc->customer_id);
        loc->notification = static_cast<uint8_t>(o.notification);
        // Without a recall option the location gets a count of 0 in days, so the unit always holds
        // a set value.
        loc->recall_count = o.recall_given ? static_cast<uint32_t>(o.recall_count) : 0;
        loc->recall_unit = o.recall_given ? static_cast<uint32_t>(o.recall_unit) : CVU_UNIT_DAY;
        // Without its recipients the location is still worth making.
        if (status == 0 &&
            !copy_list(o.mailto, &loc->recipients, "Error: can't copy mailto text list\n"))
            status = 2;
        int err = 0;
        // Status 2 still goes on to the create; only a failed comment copy holds it back.
        if (status != 1 && !cvt__exec_object(&loc->header, nullptr, QOB_OP_CREATE, nullptr, &err)) {
            cvt__error(err, "Error: couldn't make location %s\n", name);
            status = 1;
        }
        if (status == 0) notify_scheduler();
        qob__free(&loc->header);
    }
    cvt__free_location_options(&o);
    return status;
}

int cvt__chloc(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_location_options o{};
    if (!cvt__parse_location_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chloc_options, &o))
        return 1;
    // The checking pass runs through all the names even after a refusal, so the user sees the
    // complaints about every location at once.
    int status = 0;
    if (name_count(o) == 0) {
        cvt__error(0, "Error: at least one location name is required.\n");
        status = 1;
    } else if (!resolve_all(o)) {
        status = 1;
    } else {
        // Every location is checked before any is written, so that a
        // refused command leaves all of them as they were.
        for (int i = 0; i < o.names->count; ++i)
            if (!change_one(o.names->entries[i], o, false)) status = 1;
        // The writing pass stops at the first failure, and locations written before it stay
        // changed. Each one is fetched again, so a name typed twice is edited on top of its first
        // update.
        for (int i = 0; status == 0 && i < o.names->count; ++i)
            if (!change_one(o.names->entries[i], o, true)) status = 1;
        if (status == 0) notify_scheduler();
    }
    cvt__free_location_options(&o);
    return status;
}

int cvt__lsloc(int argc, char **argv)
{
    if (!cvt__need_right(kListConfig)) return 1;
    cvt_location_options o{};
    if (!cvt__parse_location_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsloc_options, &o))
        return 1;
    int err = 0;
    // The options travel as the context pointer and come back in list_location.
    const int ok = cvt__verb_list(&kObjectKind, o.names, &o, &err);
    cvt__free_location_options(&o);
    return ok ? 0 : 1;
}
int cvt__renloc(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_location_options o{};
    // The remove command's option table serves here too, since no_query is the only option this
    // command passes on.
    if (!cvt__parse_location_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rmloc_options, &o))
        return 1;
    int err = 0;
    const int ok = cvt__verb_rename(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_location_options(&o);
    return ok ? 0 : 1;
}

int cvt__rmloc(int argc, char **argv)
{
    if (!cvt__need_right(kModConfig)) return 1;
    cvt_location_options o{};
    if (!cvt__parse_location_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rmloc_options, &o))
        return 1;
    int err = 0;
    // check_removal is consulted through the kind, so the refusals for references and device ties
    // come from cvt__check_location_removal.
    const int ok = cvt__verb_remove(&kObjectKind, o.names, &o.no_query, nullptr, &err);
    cvt__free_location_options(&o);
    return ok ? 0 : 1;
}
} // extern "C"
