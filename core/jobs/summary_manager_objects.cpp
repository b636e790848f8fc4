/* Summary objects: the module's init and term, and the summary type's
 * callbacks (names, copies, object file lines, packed form, selection). */
#include "core/jobs/summary_manager.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/jobs/internal/summary_manager_internal.h"
#include "core/objects/internal/packed_fields_internal.h"
#include "core/objects/object_repository.h"
#include "core/util/utilities.h"
#include "platform/internal/error_return.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

using kd::fail;
using kd::qob::entries;
using kd::qsm::QsmModule;

namespace
{

// The closing row of zero and null marks the end of the table that qsm__init registers.
const er_table_row qsm_error_table[] = {QLO_ERRORS(ER_TABLE_ROW){0, nullptr}};

constexpr char kNameTag[] = "DVqsm/summary name";
constexpr char kDefaultName[] = "New-Summary";

// Offsets of the packed form's fixed part.
constexpr int kRecipientsAt = 1, kHostsAt = 2, kCommentsAt = 3, kDaysAt = 4, kTimeAt = 8,
              kFlagsAt = 12, kModeAt = 16, kValueAt = 20, kUnitAt = 24;

// The words of a production line that add kinds of jobs.
struct FlagWord {
    const char *word;
    uint32_t flag;
};
// Words are matched ignoring case and each adds one bit. QSM_FLAG_QUIET_EMPTY has no word here, so
// an object line can set it only through "flags:".
constexpr FlagWord kFlagWords[] = {
    {"--superseded", QSM_FLAG_SUPERSEDED}, {"--backup", QSM_FLAG_BACKUPS},
    {"--restore", QSM_FLAG_RESTORES},      {"--trvbackup", QSM_FLAG_DB_BACKUPS},
    {"--trvrestore", QSM_FLAG_DB_RESTORES}, {"--duplication", QSM_FLAG_DUPLICATIONS},
    {"--user", QSM_FLAG_USER},             {"--scheduled", QSM_FLAG_SCHEDULED},
    {"--subjobs", QSM_FLAG_SUBJOBS},       {"--catalog", QSM_FLAG_CATALOG},
    {"--mediamovement", QSM_FLAG_MEDIA_MOVEMENTS},
};

// Views a qob_object as the qsm_summary around it, which relies on header staying the first member
// of the struct.
constexpr kd::qob::RecordOf<qsm_summary> sum{};

// The length is tested as well as the parse, so a uuid with extra text before or after it does not
// pass. The parsed value is dropped; match_selection_cb parses again when it needs it.
bool is_uuid_text(const char *text)
{
    uu_uuid u{};
    int e = 0;
    return std::strlen(text) == UU_STRING_LEN && uu__from_string(&u, text, &e) != 0;
}

// The scheduler mails the report to each recipient, so one that is neither
// an address nor a user's uuid could only reach the mailer as something
// else (an option, a header).
bool valid_recipient(const char *text)
{
    // A uuid text holds no '@' and would fail the count below, so it has to be accepted first.
    if (is_uuid_text(text)) return true;
    int ats = 0;
    size_t n = std::strlen(text);
    for (size_t i = 0; i < n; i++) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as if they were control characters.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 0x7f || c == '<' || c == '>') return false;
        if (c == '@') ats++;
    }
    // Exactly one '@' is wanted: "ops@site" passes, "ops" and "a@b@c" do not.
    return ats == 1;
}

// Checks a whole list for copy_cb and unpack_cb; parse_line_cb checks each recipient singly as it
// arrives. A new way of filling the list needs the same check.
bool valid_recipients(const tx_text_list *l)
{
    for (int i = 0; i < entries(l); i++)
        if (!valid_recipient(l->entries[i])) return false;
    return true;
}

// The object itself is not looked at: the result depends on the name alone.
int name_cb(qob_object *, char **name, int *allocated, int *err)
{
    return kd::qob::checked_name_or_default(
        QOB_TYPE_SUMMARY, kDefaultName, kNameTag, QLO_ERR_INVALID_NAME,
        kd::qob::kRefuseAll | kd::qob::kTellTooLong, name, allocated, err);
}

// Releases what the summary owns besides its own memory, the three lists. The next_loaded link is
// not followed. copy_cb and unpack_cb also call this to empty an object they are about to refill.
void free_cb(qob_object *object)
{
    qsm_summary *s = sum(object);
    tx__free_text_list(&s->recipients);
    tx__free_text_list(&s->comments);
    tx__free_text_list(&s->hosts);
}

// Copies the lists into a temporary first, so a failure leaves the destination as it was. The
// header and the scheduler's fields (next_loaded, last_gen, next_gen) are not touched: a copy does
// not join the loaded list.
int copy_cb(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    const qsm_summary *s = sum(source);
    if (!valid_recipients(s->recipients)) return fail(err, QLO_ERR_INVALID_NAME);
    qsm_summary tmp{};
    if (!tx__copy_text_list(s->recipients, &tmp.recipients, err) ||
        !tx__copy_text_list(s->comments, &tmp.comments, err) ||
        !tx__copy_text_list(s->hosts, &tmp.hosts, err)) {
        // tmp started zeroed, so the lists not reached yet are null and only the copies made so
        // far are released.
        free_cb(&tmp.header);
        return 0;
    }
    qsm_summary *d = sum(destination);
    // Nothing after this point can fail, so the old lists may go now.
    free_cb(destination);
    d->days = s->days;
    d->time = s->time;
    d->span_mode = s->span_mode;
    d->span_value = s->span_value;
    d->span_unit = s->span_unit;
    d->flags = s->flags;
    // The destination takes over the lists; tmp must not be freed after this.
    d->recipients = tmp.recipients;
    d->comments = tmp.comments;
    d->hosts = tmp.hosts;
    return 1;
}

// Splits seconds into clock parts: 45296 gives 12, 34 and 56. Hours are not wrapped at 24, so
// 90000 gives 25, 0 and 0.
void hms(int seconds, int *h, int *m, int *s)
{
    *h = seconds / 3600;
    *m = seconds / 60 % 60;
    *s = seconds % 60;
}

// Writes the lines that parse_line_cb reads back, so a tag changed here must be changed there too,
// or reading the object fails with QLO_ERR_INVALID_NAME.
int write_lines_cb(const qob_object *object, FILE *f, int *err)
{
    *err = 0;
    const qsm_summary *s = sum(object);
    int h = 0, m = 0, sec = 0;
    // The kinds of jobs are written only as this hex mask, not as the words of kFlagWords, so bits
    // without a word survive as well.
    std::fprintf(f, "flags:          0x%x\n", s->flags);
    char days[CVU_DAYS_TEXT_MAX];
    cvu__get_days_from_mask(static_cast<int>(s->days), CVU_DAY_FULL | CVU_DAYS_GROUPS, days);
    hms(s->time, &h, &m, &sec);
    std::fprintf(f, "produce backup summary:  %s at %02d:%02d:%02d\n", days, h, m, sec);
    // In this mode span_unit holds the day and span_value the seconds after midnight: -2 and 3600
    // give "since yesterday at 01:00:00".
    if (s->span_mode == QSM_SPAN_SINCE) {
        char day[32];
        if (s->span_unit == QSM_SPAN_TODAY)
            std::snprintf(day, sizeof day, "today");
        else if (s->span_unit == QSM_SPAN_YESTERDAY)
            std::snprintf(day, sizeof day, "yesterday");
        else
            cvu__get_day_from_value(s->span_unit, CVU_DAY_FULL, day);
        hms(s->span_value, &h, &m, &sec);
        std::fprintf(f, "backup summary spans:   since %s at %02d:%02d:%02d\n", day, h, m, sec);
    } else if (s->span_unit != CVU_UNIT_DISABLED) {
        // Reached only for a span with a unit. Without one no span line is written, and reading
        // the object back leaves the span fields as they were.
        char duration[CVU_TIMEUNITS_TEXT_MAX];
        std::fprintf(f, "backup summary spans:   last %s\n",
                     cvu__timeunits_to_text(s->span_value, s->span_unit, duration));
    }
    kd::qob::write_text_lines(f, "comment:        ", s->comments);
    kd::qob::write_text_lines(f, "mail backup summary to: ", s->recipients);
    kd::qob::write_text_lines(f, "limit summary to hosts: ", s->hosts);
    return 1;
}

// The day table's row of word (any form, case ignored), or null.
const cvu_day_row *day_word(const char *word)
{
    // The table ends at a row with an empty word. Callers take bits from the row for a weekday
    // mask and number for a single day.
    for (const cvu_day_row *r = cvu__day_tab; r->word[0] != '\0'; ++r)
        if (strcasecmp(r->word, word) == 0) return r;
    return nullptr;
}

// A production line's words: kinds of jobs, the time and the days.
void parse_production(qsm_summary *s, tx_token_state &state, char *word)
{
    // Words may come in any order. "Monday at 12:34:56 --backup" adds 0x20 to days, sets time to
    // 45296 and adds QSM_FLAG_BACKUPS to flags.
    while (tx__next_token(&state, word)) {
        // Neither word carries a value, so both are passed over.
        if (strcasecmp(word, "at") == 0 || strcasecmp(word, "-oid") == 0) continue;
        bool known = false;
        for (const FlagWord &w : kFlagWords)
            if (strcasecmp(word, w.word) == 0) {
                s->flags |= w.flag;
                known = true;
            }
        // A kind of job must not fall through to the time and day tests, where an unmatched word
        // ends the line.
        if (known) continue;
        int seconds = 0;
        if (cvu__decode_time(word, CVU_TIME_LOOSE, &seconds)) {
            // A later time on the line replaces an earlier one, whereas days and flags add up.
            s->time = seconds;
            continue;
        }
        const cvu_day_row *r = day_word(word);
        // An unknown word ends the reading without an error; what came before it stays in the
        // summary.
        if (r == nullptr) return;
        // Days accumulate, also over several production lines: Sunday and Saturday together give
        // 0x41.
        s->days |= static_cast<uint32_t>(r->bits);
    }
}

// A span line: "last" and a duration, or "since" and a day with a time.
void parse_span(qsm_summary *s, tx_token_state &state, char *word)
{
    if (!tx__next_token(&state, word)) return;
    if (strcasecmp(word, "last") == 0) {
        // The three span fields are set together and only when the duration parses. The error
        // stays in the local e, so a bad duration keeps the old span and the line still counts as
        // read.
        int count = 0, unit = 0, e = 0;
        if (cvu__parse_timeunits(&state, &count, &unit, &e)) {
            s->span_mode = QSM_SPAN_LAST;
            s->span_value = count;
            s->span_unit = unit;
        }
        return;
    }
    if (strcasecmp(word, "since") != 0) return;
    // Day 0 means none seen yet, and a line without a time means midnight. "since Sunday at
    // 01:00:00" ends with day 1 and seconds 3600.
    int day = 0, seconds = 0;
    while (tx__next_token(&state, word)) {
        if (strcasecmp(word, "at") == 0) continue;
        int t = 0;
        if (cvu__decode_time(word, CVU_TIME_LOOSE, &t)) {
            seconds = t;
            continue;
        }
        const cvu_day_row *r = day_word(word);
        // A row numbered 0 cannot serve as the day, because 0 stands for no day. The reading stops
        // here, but a day found earlier still counts.
        if (r == nullptr || r->number == 0) break;
        day = r->number;
    }
    // A time without a day changes nothing.
    if (day != 0) {
        s->span_mode = QSM_SPAN_SINCE;
        s->span_unit = day;
        s->span_value = seconds;
    }
}

// Called with one line at a time, adding to what earlier lines left in the object. A null line is
// accepted and does nothing.
int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    if (line == nullptr) return 1;
    kd::qob::ObjectLine l;
    if (!kd::qob::split_line(line, l)) return 0;
    qsm_summary *s = sum(object);
    const char *v = l.value();
    // No word can be longer than the line it comes from, so this size holds any token and its
    // terminator.
    std::vector<char> word(std::strlen(line) + 1);
    tx_token_state state{};
    state.cursor = l.rest;
    state.flags = TX_TOK_QUOTES;
    if (l.tag == "produce backup summary:") {
        parse_production(s, state, word.data());
    } else if (l.tag == "backup summary spans:") {
        parse_span(s, state, word.data());
    } else if (l.tag == "flags:") {
        uint32_t hex = 0;
        // This assigns, while the words of a production line add: a "flags:" line after a
        // production line discards the kinds that line set. A value that is not hex leaves the
        // flags alone.
        if (l.have && kd::qob::parse_hex(v, &hex)) s->flags = hex;
    } else if (l.tag == "comment:") {
        // Comments may repeat, unlike recipients and hosts below.
        if (l.have && !tx__add_to_text_list(&s->comments, v, 0, err)) return 0;
    } else if (l.tag == "mail backup summary to:" || l.tag == "limit summary to hosts:") {
        // A tag without a value adds nothing and is no error.
        if (!l.have) return 1;
        // Only two tags get here, and their first letters tell them apart.
        bool mail = l.tag[0] == 'm';
        if (mail && !valid_recipient(v)) return fail(err, QLO_ERR_INVALID_NAME);
        // A repeated recipient or host is not added again but counts as success, so the duplicate
        // error is cleared afterwards.
        if (!tx__add_to_text_list(mail ? &s->recipients : &s->hosts, v, TX_ADD_NO_DUPLICATE, err) &&
            *err != TX_ERR_DUPLICATE)
            return 0;
        *err = 0;
    } else {
        // A line this type does not know would be lost at the next write.
        return fail(err, QLO_ERR_INVALID_NAME);
    }
    return 1;
}

// The size must agree with what pack_cb writes: the 60 fixed bytes and the texts of the three
// lists.
int packed_size_cb(const qob_object *object, int *size, int format_version, int *err)
{
    const qsm_summary *s = sum(object);
    return kd::qob::packed_size(QSM_FORMAT_VERSION, format_version,
                                QSM_PACKED_FIXED + tx__bytes_in_text_list(s->comments) +
                                    tx__bytes_in_text_list(s->recipients) +
                                    tx__bytes_in_text_list(s->hosts),
                                size, err);
}

int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err)
{
    *err = 0;
    *used = 0;
    const qsm_summary *s = sum(object);
    int length = 0;
    // The size and the list counts are settled before the first field is stored, so a refused pack
    // returns with *used at 0.
    if (!packed_size_cb(object, &length, format_version, err) ||
        !kd::qob::start_pack(to, space, length, QSM_PACKED_FIXED, QSM_FORMAT_VERSION,
                             {entries(s->comments), entries(s->recipients), entries(s->hosts)},
                             err))
        return 0;
    // Each count has a single byte, so a list can have at most 255 texts; 256 would be stored as
    // 0.
    to[kRecipientsAt] = static_cast<unsigned char>(entries(s->recipients));
    to[kHostsAt] = static_cast<unsigned char>(entries(s->hosts));
    to[kCommentsAt] = static_cast<unsigned char>(entries(s->comments));
    kd::qob::put32(to + kDaysAt, s->days);
    kd::qob::put32(to + kTimeAt, static_cast<uint32_t>(s->time));
    kd::qob::put32(to + kFlagsAt, s->flags);
    kd::qob::put32(to + kModeAt, static_cast<uint32_t>(s->span_mode));
    kd::qob::put32(to + kValueAt, static_cast<uint32_t>(s->span_value));
    kd::qob::put32(to + kUnitAt, static_cast<uint32_t>(s->span_unit));
    // The fields set above end at byte 28, but the texts start at 60. They go comments,
    // recipients, hosts, which is not the order of the count bytes; unpack_cb must read them in
    // this same order.
    int at = QSM_PACKED_FIXED;
    at += kd::qob::put_texts(to + at, s->comments);
    at += kd::qob::put_texts(to + at, s->recipients);
    at += kd::qob::put_texts(to + at, s->hosts);
    *used = at;
    return 1;
}

int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err)
{
    *err = 0;
    // Checked first, because the version byte and the fixed fields below are read without further
    // length tests.
    if (length < QSM_PACKED_FIXED) return fail(err, QOB_ERR_TOO_FEW_BYTES);
    if (from[0] != QSM_FORMAT_VERSION) return fail(err, QOB_ERR_BAD_VERSION);
    *format_version = QSM_FORMAT_VERSION;
    qsm_summary *s = sum(object);
    // The old lists go before the new ones are read. Unlike copy_cb, a later failure leaves the
    // object changed, with new numbers and perhaps some of the texts.
    free_cb(object);
    s->days = kd::qob::get32(from + kDaysAt);
    s->time = static_cast<int32_t>(kd::qob::get32(from + kTimeAt));
    s->flags = kd::qob::get32(from + kFlagsAt);
    // Signed fields travel as their 32-bit pattern: a span unit of -2 is packed as 0xfffffffe and
    // comes back as -2 through the cast.
    s->span_mode = static_cast<int32_t>(kd::qob::get32(from + kModeAt));
    s->span_value = static_cast<int32_t>(kd::qob::get32(from + kValueAt));
    s->span_unit = static_cast<int32_t>(kd::qob::get32(from + kUnitAt));
    int at = QSM_PACKED_FIXED;
    if (!kd::qob::get_texts(from, length, &at, from[kCommentsAt], &s->comments, 0, err) ||
        !kd::qob::get_texts(from, length, &at, from[kRecipientsAt], &s->recipients,
                            TX_ADD_NO_DUPLICATE, err) ||
        !kd::qob::get_texts(from, length, &at, from[kHostsAt], &s->hosts, TX_ADD_NO_DUPLICATE,
                            err))
        return 0;
    // The texts must end exactly at the length given: with 70 bytes and texts ending at 68, the
    // form is refused.
    if (at != length) return fail(err, QOB_ERR_TOO_MANY_BYTES);
    if (!valid_recipients(s->recipients)) return fail(err, QLO_ERR_INVALID_NAME);
    return 1;
}

// Whichever key is used, the compiled state is a host uuid, which match_selection_cb reads back.
int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_uuid_selection(selection, state, QOB_TYPE_HOST, "host.name",
                                           "host.uuid", QLO_ERR_BAD_SELECTION, err);
}

int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    uu_uuid want = kd::qob::selection_state<uu_uuid>(state, code, err);
    // A nil uuid stands for no restriction, so every summary matches.
    if (kd::qob::is_nil(want)) return 1;
    const qsm_summary *s = sum(object);
    for (int i = 0; i < entries(s->hosts); ++i) {
        uu_uuid u{};
        int e = 0;
        if (!is_uuid_text(s->hosts->entries[i]) || !uu__from_string(&u, s->hosts->entries[i], &e))
            return 0;
        // The parsed uuids are compared rather than the texts, so a difference in spelling alone
        // does not prevent a match. A summary without hosts never gets here and does not match a
        // given host.
        if (uu__compare(&u, &want) == 0) return 1;
    }
    return 0;
}

// Has to be a constant expression, since Registration takes it as a template argument.
constexpr qob_callbacks kCallbacks =
    kd::qob::type_callbacks(name_cb, copy_cb, parse_line_cb, write_lines_cb, pack_cb, unpack_cb,
                            compile_selection_cb, match_selection_cb, free_cb, packed_size_cb);

using Registration = kd::qob::TypeRegistration<kd::qsm::Setups, qsm_summary, QOB_TYPE_SUMMARY,
                                               QSM_FORMAT_VERSION, kCallbacks>;

} // namespace

int qsm__init(void)
{
    // er__init comes first and the table is registered last, as er__register needs the error
    // module running. A module added here needs its term in qsm__term, at the mirrored place.
    return QsmModule::init([](kd::qsm::State &) {
        er__init();
        mm__init();
        tx__init();
        ti__init();
        uu__init();
        qob__init();
        qor__init();
        cvcf__init();
        cvu__init();
        er__register("qsm", "KD configuration object manager", qsm_error_table);
    });
}

void qsm__term(void)
{
    QsmModule::term([](kd::qsm::State &s) {
        // The loaded summaries are store objects and the set-ups are registrations with the store,
        // so both must go before qob__term. The terms then run in the exact reverse of the inits.
        kd::qsm::free_loaded(s);
        Registration::end(s.setups);
        cvu__term();
        cvcf__term();
        qor__term();
        qob__term();
        uu__term();
        ti__term();
        tx__term();
        mm__term();
        er__term();
    });
}

int qsm__local_setup(int *err)
{
    return Registration::local_setup(err);
}

int qsm__local_teardown(int *err)
{
    return Registration::local_teardown(err);
}

int qsm__rpc_setup(int *err)
{
    return Registration::rpc_setup(err);
}

int qsm__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}
