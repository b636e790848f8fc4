// lssched: the schedules in the short, default or long form, with the days
// of one month on which their triggers apply.
#include <cstring>
#include <string>

#include "core/jobs/schedule_manager.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

// Prints schedules for the list command. cvt__lssched parses the options and gives them to
// cvt__verb_list as an untyped context; list_schedule turns that back into options, and
// cvt__show_sched fetches one schedule, prints it in the form asked for and frees it. The calendar
// text is worked out before the form is chosen, so all three forms show the same days. Nothing is
// changed in the store.
constexpr size_t kDatasetSummary = 20;
constexpr size_t kTriggerSummary = 26;

// Returning a std::string copies the text before the local buffer goes out of scope.
std::string object_name(int type, const uu_uuid &u)
{
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(type, &u, buf);
}

bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

// Joins texts with ", " while they fit within limit; the first is always
// taken, and ", ..." stands for the rest.
class Summary
{
  public:
    // The limit covers the joined texts but not the closing ", ...". With limit 20, "/home" and
    // "/var/log" give 5 + 8 + 2 = 15 characters and fit; "/opt" would make 21, so the result is
    // "/home, /var/log, ...".
    explicit Summary(size_t limit) : limit_(limit) {}
    void add(const std::string &text)
    {
        // Once a text has been left out, later ones are ignored even if they are short enough, so
        // what is shown is an unbroken start of the list.
        if (full_) return;
        if (!any_) {
            out_ = text;
            any_ = true;
        } else if (out_.size() + text.size() + 2 <= limit_) {
            out_ += ", " + text;
        } else {
            out_ += ", ...";
            full_ = true;
        }
    }
    const std::string &text() const { return out_; }

  private:
    size_t limit_;
    std::string out_;
    bool any_ = false, full_ = false;
};

// Only the long form uses this wording for a trigger without a day; the default form encodes the
// days directly.
std::string day_text(const qsk_item *i)
{
    if (i->day_kind == QSK_DAY_NONE) return "(none)";
    char buf[QSK_ITEM_TEXT_MAX];
    return qsk__encode_item(i, QSK_ENCODE_DAYS, buf);
}

std::string part_text(const qsk_item *i, int part)
{
    char buf[QSK_ITEM_TEXT_MAX];
    return qsk__encode_item(i, part, buf);
}

// Only the first value of a list carries the label, and the rest line up beneath it. In gui mode
// each line repeats it, so that a line can be read alone. The caller sets *first to true before
// each new list.
void print_lines(const char *label, const std::string &value, bool *first)
{
    const bool gui = kd::cvt::session().gui;
    cvt__print("    %-24s%s\n", *first || gui ? label : "", value.c_str());
    *first = false;
}

// Takes the pair at i and i + 1, so i must be even with a partner behind it. The second half is
// printed first: location@device for vaulting, device@host otherwise. A nil half is left out,
// giving for example "@host", and two nils give an empty text, which print_long skips.
std::string restriction_text(const qsk_schedule *s, int i)
{
    const uu_uuid &a = s->restrictions->uuids[i];
    const uu_uuid &b = s->restrictions->uuids[i + 1];
    if (s->type == QSK_TYPE_VAULTING) {
        std::string t = is_nil(b) ? "" : object_name(QOB_TYPE_LOCATION, b);
        if (!is_nil(a)) t += "@" + object_name(QOB_TYPE_DEVICE, a);
        return t;
    }
    std::string t = is_nil(b) ? "" : object_name(QOB_TYPE_DEVICE, b);
    if (!is_nil(a)) t += "@" + object_name(QOB_TYPE_HOST, a);
    return t;
}

// Rows for empty lists, for priority 0 and for a missing expiry are left out, while type, state
// and UUID are printed for every schedule. The calendar arrives as finished text and is used only
// when it was asked for.
void print_long(const qsk_schedule *s, const cvt_sched_options &o, const char *calendar)
{
    const bool gui = kd::cvt::session().gui;
    const bool backup = s->type == QSK_TYPE_BACKUP;
    cvt__print("%s:\n", s->header.name != nullptr ? s->header.name : "");
    char type[32];
    std::string t = qsk__encode_type(static_cast<int>(s->type), type);
    if (!backup) t += " scan";
    cvt__print("    %-24s%s\n", "Type:", t.c_str());
    cvt__print("    %-24s%s\n", "State:", (s->flags & QSK_FLAG_SKIP) ? "disabled" : "enabled");
    bool first = true;
    for (int i = 0; s->datasets != nullptr && i < s->datasets->count; ++i)
        print_lines("Dataset:", s->datasets->entries[i], &first);
    first = true;
    for (int i = 0; s->type != QSK_TYPE_DUPLICATION && s->restrictions != nullptr &&
                    i + 1 < s->restrictions->count;
         i += 2) {
        const std::string r = restriction_text(s, i);
        if (!r.empty()) print_lines("Restrict:", r, &first);
    }
    first = true;
    for (int i = 0; s->locations != nullptr && i < s->locations->count; ++i) {
        uu_uuid u{};
        int err = 0;
        const char *entry = s->locations->entries[i];
        // Locations are stored as text. An entry that reads as a uuid is shown by the location's
        // name, and any other entry is shown as it stands.
        print_lines("Location:",
                    uu__from_string(&u, entry, &err) ? object_name(QOB_TYPE_LOCATION, u) : entry,
                    &first);
    }
    first = true;
    for (int i = 0; s->families != nullptr && i < s->families->count; ++i)
        if (!is_nil(s->families->uuids[i]))
            print_lines("Selections:", object_name(QOB_TYPE_FAMILY, s->families->uuids[i]), &first);
    if (s->priority != 0) cvt__print("    %-24s%d\n", "Priority:", static_cast<int>(s->priority));
    if (backup) cvt__print("    %-24s%s\n", "Encryption:", s->encryption == 1 ? "yes" : "no");
    first = true;
    for (int i = 0; s->comments != nullptr && i < s->comments->count; ++i)
        print_lines("Comment:", s->comments->entries[i], &first);
    char u[UU_STRING_SIZE];
    uu__to_string(&s->header.uuid, u);
    cvt__print("    UUID:                   %s\n", u);
    int n = 0;
    // Triggers are numbered from 1 in list order, the same numbers that --trigger selects in
    // cvt__sched_calendar and that the change command counts by.
    for (const qsk_item *i = s->items; i != nullptr; i = i->next) {
        cvt__print(gui ? "    Trigger: %d\n" : "    Trigger %d:\n", ++n);
        cvt__print("        %-20s%s\n", "Day/date:", day_text(i).c_str());
        cvt__print("        %-20s%s\n", "At:", part_text(i, QSK_ENCODE_TIME).c_str());
        if (backup) {
            cvt__print("        %-20s%s\n",
                       "Backup level:", part_text(i, QSK_ENCODE_LEVEL).c_str());
            cvt__print("        %-20s%s\n", "Media family:",
                       i->family != nullptr ? part_text(i, QSK_ENCODE_FAMILY).c_str() : "(null)");
        }
        if (i->valid_unit != 0)
            cvt__print("        %-20s%s\n",
                       "Expires after:", part_text(i, QSK_ENCODE_VALID).c_str());
    }
    if (o.calendar_given) cvt__print("    %-20s%s\n", "Days:", calendar);
}

// Must be called with the options as ctx, as cvt__lssched arranges, because the cast cannot check
// it.
int list_schedule(const char *name, void *ctx)
{
    return cvt__show_sched(static_cast<const cvt_sched_options *>(ctx), name) ? 1 : 0;
}

// The schedules' list; their other verbs have their row with the commands.
const cvt_verb_kind kListKind = {
    .type = QOB_TYPE_SCHEDULE,
    .noun = "schedule",
    .odd_noun = "schedule",
    .odd_style = CVT_VERB_ODD_INDENTED_TWO,
    .flags = CVT_VERB_LIST_STOPS,
    .plural = "schedules",
    .enum_flags = QOB_ENUM_SORT,
    .rename = {},
    .remove = {},
    .fetch = nullptr,
    .may_rename = nullptr,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = nullptr,
    .may_remove = nullptr,
    .removed = nullptr,
    .list_one = list_schedule,
    .finish = nullptr,
};

} // namespace

extern "C" {

// Writes the days of the chosen month on which at least one trigger applies, each after a space,
// such as " 1 8 15", or "none". The text is cut to size if buf is too small, and buf is returned.
char *cvt__sched_calendar(const qsk_schedule *s, const cvt_sched_options *o, char *buf, int size)
{
    std::string text;
    for (int day = 1; day <= 31; ++day) {
        ti_ymdhms t{};
        t.year = static_cast<int16_t>(o->cal_year);
        t.month = static_cast<int16_t>(o->cal_month);
        t.day = static_cast<int16_t>(day);
        // Each day is tested at one moment, noon, so a trigger's own time of day is not what is
        // being looked up.
        t.hour = 12;
        // The first day that doesn't exist ends the month: in a February of 28 days, day 29 is
        // invalid and the loop stops there.
        if (!ti__ymdhms_valid(&t)) break;
        int seconds = 0;
        if (!ti__ymdhms_to_sec(&t, &seconds)) break;
        int n = 0;
        for (const qsk_item *i = s->items; i != nullptr; i = i->next) {
            int at = 0, err = 0;
            // Counted before the filter, so that a skipped trigger still uses up its number and
            // those behind it keep theirs.
            ++n;
            if (o->trigger_given && !cvu__find_in_num_list(o->triggers, n, &at)) continue;
            // Any result but 1, an error included, counts as not applying. The break keeps a day
            // from being listed twice when several triggers fall on it.
            if (qsk__applies(i, seconds, &err) == 1) {
                text += " " + std::to_string(day);
                break;
            }
        }
    }
    if (text.empty()) text = "none";
    std::snprintf(buf, static_cast<size_t>(size), "%s", text.c_str());
    return buf;
}

// Returns 0 only when the schedule can't be read. One left out by the type filter returns 1
// without printing, so a filtered listing is not taken for a failure.
int cvt__show_sched(const cvt_sched_options *o, const char *name)
{
    qob_object *obj = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_SCHEDULE, name, &obj, &err)) {
        cvt__error(err, "Error: cannot read schedule '%s'\n", name);
        return 0;
    }
    const auto *s = reinterpret_cast<const qsk_schedule *>(obj);
    // A mask of 0 means that no type was asked for, and every schedule passes.
    if (o->type_mask != 0 &&
        !(cvt__sched_mask_from_type(static_cast<int>(s->type)) & o->type_mask)) {
        qob__free(obj);
        return 1;
    }
    // Large enough for a full month: 9 days of two characters and 22 of three make 84.
    char calendar[256] = "";
    if (o->calendar_given) cvt__sched_calendar(s, o, calendar, sizeof calendar);
    const bool gui = kd::cvt::session().gui;
    const std::string label = std::string(name) + (gui ? ":" : "");
    if (o->short_form) {
        if (o->calendar_given)
            cvt__print("%-19s %s\n", label.c_str(), calendar);
        else
            cvt__print("%s\n", name);
    } else if (o->long_form) {
        print_long(s, *o, calendar);
    } else {
        // The default form is one line for each schedule, so triggers and datasets are shortened
        // to fit their columns.
        Summary triggers(kTriggerSummary), datasets(kDatasetSummary);
        for (const qsk_item *i = s->items; i != nullptr; i = i->next)
            triggers.add(part_text(i, QSK_ENCODE_DAYS));
        for (int i = 0; s->datasets != nullptr && i < s->datasets->count; ++i)
            datasets.add(s->datasets->entries[i]);
        cvt__print("%-19s %-30s %s\n", label.c_str(), triggers.text().c_str(),
                   datasets.text().c_str());
        if (o->calendar_given) cvt__print("    %s\n", calendar);
    }
    qob__free(obj);
    return 1;
}

int cvt__lssched(int argc, char **argv)
{
    cvt_sched_options o{};
    if (!cvt__parse_sched_options(argc, argv, cvt__lssched_options, CVT_SCHED_PARSE_MAKE, &o))
        return 1;
    // The trigger numbers serve only to filter the calendar here, so without --calendar they would
    // have no effect; the command refuses them instead of ignoring them.
    if (o.trigger_given && !o.calendar_given) {
        cvt__error(0, "Error: --trigger must be used with --calendar option\n");
        cvt__free_sched_options(&o);
        return 1;
    }
    int err = 0;
    const int ok = cvt__verb_list(&kListKind, o.names, &o, &err);
    cvt__free_sched_options(&o);
    return ok ? 0 : 1;
}
} // extern "C"
