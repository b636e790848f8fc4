/* Trigger items: their grammar, text form and the day test. */
#include "core/jobs/schedule_manager.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/internal/error_return.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

using kd::fail;

namespace
{

constexpr char kItemTag[] = "CVqsk/schedule item";
constexpr char kFamilyTag[] = "CVqsk/media family";
constexpr int kMaxClassified = 20;
constexpr int kMaxTimes = 48;

// Index 0 is null because ordinal 0 means that none was given. Searches start at 1, so strcmp is
// not handed the null.
const char *const kOrdinals[] = {nullptr, "first", "second", "third", "fourth", "fifth", "last"};
// The index counts from Sunday as 0, and a day's bit in a mask is 0x40 >> index: Sunday 0x40,
// Monday 0x20, Saturday 0x01. An item's reference weekday is stored as index + 1, which leaves 0
// free for "none".
const char *const kDayNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                                 "thursday", "friday", "saturday"};

// What a word of the day part is.
enum Class : char { kRun = 'W', kExcept = 'E', kBeforeAfter = 'B', kOrdinal = 'O', kRef = 'R' };

// Compares with case, unlike day names, and returns 0 for a word that is no ordinal.
int ordinal_of(const char *w)
{
    for (int i = 1; i <= QSK_ORDINAL_LAST; ++i)
        if (std::strcmp(w, kOrdinals[i]) == 0) return i;
    return 0;
}

// The day table row of a word (case ignored): its bits and day number
// (0 for a group), or null.
const cvu_day_row *day_row(const char *w)
{
    // The table ends at the row with an empty word. Rows without bits are passed over, so a match
    // always yields a usable mask.
    for (const cvu_day_row *r = cvu__day_tab; r->word[0] != '\0'; ++r)
        if (r->bits != 0 && strcasecmp(r->word, w) == 0) return r;
    return nullptr;
}

// Cuts the word to the buffer's size. A caller that does not want the word passes null.
void set_bad(char *bad, int size, const char *word)
{
    if (bad != nullptr && size > 0) std::snprintf(bad, static_cast<size_t>(size), "%s", word);
}

// State of one parse of a trigger item. qsk__parse_item feeds it word by word through next() and
// word(), then calls finish() for the checks that need the whole text. The members fill the item
// directly and follow one convention: false means failure, with *err set and, where a word is to
// blame, that word copied to bad.
struct ItemParser {
    // Borrowed: qsk__parse_item allocates the item and frees it, with the family name already
    // attached, when the parse fails.
    qsk_item *item = nullptr;
    int flags = 0;
    char *bad = nullptr;
    int bad_size = 0;
    int *err = nullptr;
    tx_token_state s{};
    std::vector<char> tok;
    // One letter per part of the weekday phrase in the order read, so that finish() can check the
    // grammar by comparing strings. "monday tuesday except first friday" gives "WEOR": the two day
    // names merge into one W.
    std::string classes;
    // These catch repeated keywords. The item's own fields cannot, since a zero there may be a
    // given value, such as level 0 or midnight.
    bool level_given = false, family_given = false, times_given = false, at_given = false;
    int times = 1;

    // Returns false so that callers can record the error and leave in one statement.
    bool error(int code, const char *word)
    {
        set_bad(bad, bad_size, word);
        *err = code;
        return false;
    }

    // The next word, or false at the end (err set on a tokenizer error).
    bool next(std::string &w)
    {
        int terr = 0;
        s.flags = TX_TOK_QUOTES | TX_TOK_MAX_LENGTH;
        // tok must be sized before the first call, as its size is the limit given to the
        // tokenizer.
        s.max_length = static_cast<int>(tok.size());
        if (!tx__next_token_int(&s, tok.data(), &terr)) {
            // The tokenizer's "too long" code is turned into this module's own; other codes pass
            // through. At the plain end of the text terr stays 0 and *err is left as it was, which
            // is how callers tell the end from an error.
            if (terr == TX_ERR_TOKEN_TOO_LONG) *err = QSK_ERR_TOKEN_TOO_LONG;
            else if (terr != 0) *err = terr;
            return false;
        }
        w = tok.data();
        return true;
    }
    // Reads the word a keyword needs. If the text ends first, the keyword itself is reported as
    // the bad word, since there is no argument to show.
    bool argument(const std::string &key, std::string &w)
    {
        if (next(w)) return true;
        if (*err == 0) *err = QSK_ERR_TOO_FEW_TOKENS;
        set_bad(bad, bad_size, key.c_str());
        return false;
    }

    // An item has one kind of day. Only weekdays may be given repeatedly, because their masks
    // combine; a second day number or date would overwrite the first and is a conflict.
    bool day_kind(int kind, const std::string &w)
    {
        if (item->day_kind != QSK_DAY_NONE && item->day_kind != kind) return error(QSK_ERR_CONFLICT, w.c_str());
        if (item->day_kind == kind && kind != QSK_DAY_WEEKDAYS) return error(QSK_ERR_CONFLICT, w.c_str());
        item->day_kind = kind;
        return true;
    }

    void classify(Class c)
    {
        // Neighbouring day words form one run, so the patterns in finish() need a single W for a
        // list of any length.
        if (c == kRun && !classes.empty() && classes.back() == kRun) return;
        // Letters beyond the cap are dropped. That cannot make a bad phrase pass, since the
        // longest accepted pattern has five letters and a capped string has twenty.
        if (static_cast<int>(classes.size()) < kMaxClassified) classes += static_cast<char>(c);
    }
    // A day word names the reference weekday when it follows "except",
    // "before" or "after", directly or after an ordinal.
    bool reference_position() const
    {
        if (classes.empty()) return false;
        char last = classes.back();
        if (last == kExcept || last == kBeforeAfter) return true;
        // With "except first" read, classes ends in "EO" and a following "monday" is the
        // reference. With only "first" read it is "O", so "monday" goes into the mask instead.
        return last == kOrdinal && classes.size() >= 2 &&
               (classes[classes.size() - 2] == kExcept || classes[classes.size() - 2] == kBeforeAfter);
    }

    // The result has two parts: false is an error, while true with *taken false means the word is
    // not a day and the caller may try something else.
    bool days(const std::string &w, bool *taken)
    {
        *taken = true;
        const cvu_day_row *r = day_row(w.c_str());
        if (r != nullptr && reference_position()) {
            // Groups have number 0 and cannot serve as a reference, which has to be one weekday.
            if (r->number < 1) return error(QSK_ERR_DAY_NAME_MISSING, w.c_str());
            item->reference = static_cast<uint8_t>(r->number);
            classify(kRef);
            return true;
        }
        int mask = 0;
        if (r != nullptr) {
            mask = r->bits;
        } else if (w.find('-') != std::string::npos && w.find('/') == std::string::npos) {
            // A word with '-' and no '/' is tried as a range of days. Words with '/' are left for
            // date(). A failed range is not an error here: the word stays untaken and word()
            // reports it as unknown in the end.
            int derr = 0;
            if (!cvu__get_days_from_string(w.c_str(), &mask, nullptr, 0, &derr) || mask == 0) {
                *taken = false;
                return true;
            }
        } else {
            *taken = false;
            return true;
        }
        if (!day_kind(QSK_DAY_WEEKDAYS, w)) return false;
        // Masks add up over several words: "monday tuesday" gives 0x20 | 0x10 = 0x30.
        item->value = static_cast<int16_t>(item->value | mask);
        classify(kRun);
        return true;
    }

    // "each month", "each quarter", "each year" after a day number or date:
    // the unit word, or empty when none follows.
    std::string each()
    {
        const char *save = s.cursor;
        std::string w, unit;
        if (next(w) && w == "each" && next(unit)) return unit;
        // Puts the cursor back so that the main loop reads the same words again. In "day 15 at
        // 10:00" the word "at" is read here, is not "each", and must still reach word(). An error
        // met while looking ahead is cleared for the same reason: the main loop runs into it
        // again.
        s.cursor = save;
        *err = 0;
        return std::string();
    }

    // Parses the number after "day" and an optional unit. A missing unit means each month.
    bool day_number(const std::string &key)
    {
        std::string n;
        if (!argument(key, n)) return false;
        int value = 0;
        if (!cvu__decode_dec(n.c_str(), &value) || n.empty())
            return error(QSK_ERR_BAD_DAY_NUMBER, n.c_str());
        // The unit has to be read before the range check, because it sets the upper limit: "day 40
        // each quarter" is accepted, but "day 40" counts within a month and is refused.
        std::string unit = each();
        int kind = QSK_DAY_OF_MONTH, max = 31;
        if (unit == "quarter") kind = QSK_DAY_OF_QUARTER, max = 93;
        else if (unit == "year") kind = QSK_DAY_OF_YEAR, max = 366;
        else if (!unit.empty() && unit != "month") return error(QSK_ERR_UNKNOWN_KEYWORD, unit.c_str());
        if (value < 1 || value > max) return error(QSK_ERR_BAD_DAY_NUMBER, n.c_str());
        if (!day_kind(kind, key)) return false;
        item->value = static_cast<int16_t>(value);
        return true;
    }

    // Takes words with a '/' that decode as a date, using the same *taken convention as days(). A
    // date with a year names one day; month and day alone recur each year, or each quarter if so
    // stated.
    bool date(const std::string &w, bool *taken)
    {
        int y = 0, m = 0, d = 0, fields = 0;
        *taken = w.find('/') != std::string::npos &&
                 cvu__decode_date(w.c_str(), 0, &y, &m, &d, &fields);
        if (!*taken) return true;
        int kind = QSK_DAY_DATE;
        if (fields == 2) {
            std::string unit = each();
            // A month and day cannot recur each month, as the month is already fixed.
            if (unit == "month") return error(QSK_ERR_CONFLICT, w.c_str());
            if (unit == "quarter") {
                // For a quarter date the month counts within the quarter, so "2/15 each quarter"
                // means the 15th of February, May, August and November.
                if (m < 1 || m > 3) return error(QSK_ERR_MONTH_RANGE, w.c_str());
                kind = QSK_DAY_QUARTER_DATE;
            } else if (!unit.empty() && unit != "year") {
                return error(QSK_ERR_UNKNOWN_KEYWORD, unit.c_str());
            } else {
                kind = QSK_DAY_YEAR_DATE;
            }
        }
        if (!day_kind(kind, w)) return false;
        // value holds the year for a full date only. The recurring kinds leave it 0 and use month
        // and day alone.
        if (kind == QSK_DAY_DATE) item->value = static_cast<int16_t>(y);
        item->month = static_cast<int16_t>(m);
        item->day = static_cast<int16_t>(d);
        return true;
    }

    // Handles one word and any arguments it takes. The flags decide which keywords are open to the
    // caller; a keyword that is not enabled falls through to the day tests and ends as unknown.
    // Keywords come first, then ordinals, day names and dates.
    bool word(const std::string &w)
    {
        if (w == "level" && (flags & QSK_PARSE_LEVEL) != 0) {
            std::string v;
            if (!argument(w, v)) return false;
            int level = 0;
            // A second "level" is reported with the same code as a level that cannot be read.
            if (level_given || !qsk__decode_level(v.c_str(), &level)) return error(QSK_ERR_BAD_LEVEL, v.c_str());
            level_given = true;
            item->level = level;
            return true;
        }
        if (w == "family" && (flags & QSK_PARSE_FAMILY) != 0) {
            std::string v;
            if (!argument(w, v)) return false;
            // Must come before the copy below, which would otherwise replace the pointer to the
            // first name and lose its memory.
            if (family_given) return error(QSK_ERR_REDUNDANT_FAMILY, v.c_str());
            item->family = tx__malloc_and_copy(kFamilyTag, v.c_str());
            if (item->family == nullptr) return error(QSK_ERR_NO_MEMORY, v.c_str());
            family_given = true;
            return true;
        }
        // Both words are followed by a period, which the time unit parser reads straight from the
        // shared token state, moving the cursor. Only "valid" stores it; "keep" is accepted under
        // any flags and its period is read past.
        if ((w == "valid" && (flags & QSK_PARSE_VALID) != 0) || w == "keep") {
            int count = 0, unit = 0;
            if (!cvu__parse_timeunits(&s, &count, &unit, err)) {
                if (*err == 0) *err = QSK_ERR_TOO_FEW_TOKENS;
                set_bad(bad, bad_size, w.c_str());
                return false;
            }
            if (w == "valid") {
                item->valid_amount = static_cast<uint32_t>(count);
                item->valid_unit = static_cast<uint32_t>(unit);
            }
            return true;
        }
        if (w == "times" && (flags & QSK_PARSE_TIME) != 0) {
            std::string v;
            if (!argument(w, v)) return false;
            int n = 0;
            // Runs per day go from 1 to kMaxTimes.
            if (times_given || v.empty() || !cvu__decode_dec(v.c_str(), &n) || n < 1 || n > kMaxTimes)
                return error(QSK_ERR_BAD_TIMES, v.c_str());
            times_given = true;
            times = n;
            return true;
        }
        if (w == "at" && (flags & QSK_PARSE_TIME) != 0) {
            std::string v;
            if (!argument(w, v)) return false;
            int seconds = 0;
            // Stored as seconds since midnight, at most 86399.
            if (at_given || !cvu__decode_time(v.c_str(), CVU_TIME_STRICT, &seconds) || seconds >= 86400)
                return error(QSK_ERR_BAD_AT, v.c_str());
            at_given = true;
            item->time_value = seconds;
            return true;
        }
        if (w == "except") {
            item->except = 1;
            classify(kExcept);
            return true;
        }
        if (w == "before" || w == "after") {
            item->before_after = w == "before" ? QSK_BEFORE : QSK_AFTER;
            classify(kBeforeAfter);
            return true;
        }
        if (int o = ordinal_of(w.c_str()); o != 0) {
            // A later ordinal overwrites this one, but each adds its letter to classes, so
            // finish() refuses a phrase with two.
            item->ordinal = static_cast<uint8_t>(o);
            classify(kOrdinal);
            return true;
        }
        if (w == "day") return day_number(w);
        bool taken = false;
        // days() and date() are tried in turn. A false result is a real error and stops the parse,
        // while an untaken word moves on to the next test.
        if (!days(w, &taken)) return false;
        if (taken) return true;
        if (!date(w, &taken)) return false;
        if (taken) return true;
        return error(QSK_ERR_UNKNOWN_KEYWORD, w.c_str());
    }

    // Checks what only the complete text can show, then settles the time mode. With neither "at"
    // nor "times" the item runs once a day, as times starts at 1.
    bool finish()
    {
        // The accepted phrases, by example: "" for no weekdays, W "monday", OW "first monday", WEO
        // "monday except first", WBOR "monday after first sunday", WEOR "weekday except last
        // friday", WEBOR "weekday except before first monday". An "except" next to a day number or
        // date leaves a lone E and fails here.
        static const char *const kValid[] = {"", "W", "OW", "WEO", "WBOR", "WEOR", "WEBOR"};
        bool ok = false;
        for (const char *v : kValid)
            ok = ok || classes == v;
        if (!ok) return error(QSK_ERR_BAD_DAY, classes.c_str());
        if (times_given && at_given) return error(QSK_ERR_CONFLICT, "at/times");
        if (at_given) {
            item->time_mode = QSK_TIME_AT;
        } else {
            item->time_mode = QSK_TIME_TIMES;
            item->time_value = times;
        }
        return true;
    }
};

// Writes the day names of mask, Sunday first, with groups and plurals.
std::string mask_words(int mask, bool groups, bool plural)
{
    const char *s = plural ? "s" : "";
    if (groups) {
        // Whole groups get one word: 0x7F is all seven bits, 0x3E Monday to Friday, 0x41 Saturday
        // and Sunday. "daily" takes no plural.
        if (mask == 0x7F) return "daily";
        if (mask == 0x3E) return std::string("weekday") + s;
        if (mask == 0x41) return std::string("weekend") + s;
    }
    std::string out;
    for (int d = 0; d < 7; ++d)
        if (mask & (0x40 >> d)) {
            if (!out.empty()) out += ' ';
            out += std::string(kDayNames[d]) + s;
        }
    return out;
}

// An ordinal out of range, as an unpacked item might hold, gives an empty word, which weekday_part
// then leaves out.
const char *ordinal_word(int o)
{
    return o >= 1 && o <= QSK_ORDINAL_LAST ? kOrdinals[o] : "";
}

// Rebuilds the phrase that finish() accepted, choosing the word order from which fields are set.
// Mask 0x20 with ordinal 1 becomes "first monday"; with "after" and Sunday as reference as well,
// it becomes "mondays after first sunday".
std::string weekday_part(const qsk_item *i)
{
    auto ref = [&]() { return i->reference >= 1 && i->reference <= 7 ? std::string(kDayNames[i->reference - 1]) : std::string(); };
    auto ba = [&]() { return std::string(i->before_after == QSK_BEFORE ? "before" : "after"); };
    std::vector<std::string> parts;
    if (i->except) {
        parts.push_back(mask_words(i->value, true, true));
        parts.push_back("except");
        if (i->before_after != 0) parts.push_back(ba());
        if (i->ordinal != 0) parts.push_back(ordinal_word(i->ordinal));
        if (i->reference != 0) parts.push_back(ref());
    } else if (i->ordinal != 0 && (i->before_after == 0 || i->reference == 0)) {
        parts.push_back(ordinal_word(i->ordinal));
        // Groups are off here, so after an ordinal a mask of 0x3E is written as five day names.
        parts.push_back(mask_words(i->value, false, false));
    } else if (i->ordinal != 0) {
        parts.push_back(mask_words(i->value, false, true));
        parts.push_back(ba());
        parts.push_back(ordinal_word(i->ordinal));
        parts.push_back(ref());
    } else {
        parts.push_back(mask_words(i->value, true, true));
    }
    std::string out;
    for (const std::string &p : parts)
        if (!p.empty()) out += (out.empty() ? "" : " ") + p;
    return out;
}

bool leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Month runs from 1 to 12. The table gives the days before each month in a common year, and a leap
// day counts from March on: 2024/03/01 is 59 + 1 + 1 = 61.
int day_of_year(int y, int m, int d)
{
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    return before[m - 1] + d + (m > 2 && leap(y) ? 1 : 0);
}

} // namespace

// Returns 1 and sets *level, or returns 0 and leaves it alone. Level words ignore case.
int qsk__decode_level(const char *word, int *level)
{
    if (word == nullptr) return 0;
    if (strcasecmp(word, "full") == 0 || strcasecmp(word, "f") == 0) return *level = 0, 1;
    if (strcasecmp(word, "incr") == 0 || strcasecmp(word, "i") == 0) return *level = CVU_LEVEL_INCR, 1;
    if (strcasecmp(word, "offsite") == 0 || strcasecmp(word, "x") == 0)
        return *level = CVU_LEVEL_OFFSITE, 1;
    int n = 0;
    // Numbers 0 to 11 are accepted, so "0" means the same as "full". A leading '-' is refused
    // before decoding.
    if (word[0] == '\0' || word[0] == '-' || !cvu__decode_dec(word, &n) || n > 11) return 0;
    *level = n;
    return 1;
}

// buf must have room for 24 bytes.
char *qsk__encode_type(int type, char *buf)
{
    static const char *const kTypes[] = {"backup", "duplication", "vaulting"};
    if (type >= 0 && type <= 2) std::snprintf(buf, 24, "%s", kTypes[type]);
    else std::snprintf(buf, 24, "unknown(%d)\n", type);
    return buf;
}

// Needs the exact lower-case word. A null word is refused by the loop condition.
int qsk__decode_type(const char *word, int *type)
{
    static const char *const kTypes[] = {"backup", "duplication", "vaulting"};
    for (int t = 0; word != nullptr && t < 3; ++t)
        if (std::strcmp(word, kTypes[t]) == 0) return *type = t, 1;
    return 0;
}

void qsk__free_item_list(qsk_item *items)
{
    while (items != nullptr) {
        // next is read before the item is freed.
        qsk_item *next = items->next;
        if (items->family != nullptr) mm__free(kFamilyTag, items->family);
        mm__free(kItemTag, items);
        items = next;
    }
}

// Returns 1 with a new item that the caller frees with qsk__free_item_list, or 0 with *item null
// and *err set. Null or empty text is no error: it gives an item without a day that runs once.
int qsk__parse_item(const char *text, int flags, qsk_item **item, char *bad, int bad_size,
                    int *err)
{
    *err = 0;
    *item = nullptr;
    set_bad(bad, bad_size, "");
    auto *it = static_cast<qsk_item *>(mm__calloc(kItemTag, 1, sizeof(qsk_item)));
    if (it == nullptr) return fail(err, QSK_ERR_NO_MEMORY);
    ItemParser p;
    p.item = it;
    p.flags = flags;
    p.bad = bad;
    p.bad_size = bad_size;
    p.err = err;
    p.tok.resize(QSK_TOKEN_MAX + 1);
    p.s.cursor = text != nullptr ? text : "";
    std::string w;
    bool ok = true;
    while (ok && p.next(w))
        ok = p.word(w);
    // The loop also ends when next() fails on a tokenizer error; ok is still true then and only
    // *err shows it. No word was delivered, so bad is emptied.
    if (ok && *err != 0) {
        set_bad(bad, bad_size, "");
        ok = false;
    }
    ok = ok && p.finish();
    if (!ok) {
        qsk__free_item_list(it);
        return 0;
    }
    *item = it;
    return 1;
}

// Writes the parts selected by flags in a fixed order. buf must have room for QSK_ITEM_TEXT_MAX
// bytes, and longer text is cut.
char *qsk__encode_item(const qsk_item *i, int flags, char *buf)
{
    std::string out;
    // Each part brings a leading space; the copy into buf skips the first one.
    auto add = [&](const std::string &p) { out += " " + p; };
    const bool keywords = (flags & QSK_ENCODE_KEYWORDS) != 0;
    if (flags & QSK_ENCODE_LEVEL) {
        if (keywords) add("level");
        add(i->level == 0 ? "full" : i->level == CVU_LEVEL_INCR ? "incr"
                                 : i->level == CVU_LEVEL_OFFSITE ? "offsite"
                                                                 : std::to_string(i->level));
    }
    if ((flags & QSK_ENCODE_FAMILY) && i->family != nullptr) {
        if (keywords) add("family");
        add(tx__tokenize(i->family));
    }
    // A zero unit means that no period was given.
    if ((flags & QSK_ENCODE_VALID) && i->valid_unit != 0) {
        char d[CVU_TIMEUNITS_TEXT_MAX];
        if (keywords) add("valid");
        add(cvu__timeunits_to_text(static_cast<int>(i->valid_amount), static_cast<int>(i->valid_unit), d));
    }
    if (flags & QSK_ENCODE_DAYS) {
        char d[64];
        switch (i->day_kind) {
        case QSK_DAY_NONE:
            break;
        case QSK_DAY_WEEKDAYS:
            add(weekday_part(i));
            break;
        case QSK_DAY_OF_MONTH:
        case QSK_DAY_OF_QUARTER:
        case QSK_DAY_OF_YEAR:
            std::snprintf(d, sizeof d, "day %d each %s", i->value,
                          i->day_kind == QSK_DAY_OF_MONTH     ? "month"
                          : i->day_kind == QSK_DAY_OF_QUARTER ? "quarter"
                                                              : "year");
            add(d);
            break;
        case QSK_DAY_QUARTER_DATE:
        case QSK_DAY_YEAR_DATE:
            std::snprintf(d, sizeof d, "%d/%02d each %s", i->month, i->day,
                          i->day_kind == QSK_DAY_QUARTER_DATE ? "quarter" : "year");
            add(d);
            break;
        case QSK_DAY_DATE:
            std::snprintf(d, sizeof d, "%04d/%02d/%02d", i->value, i->month, i->day);
            add(d);
            break;
        default:
            std::snprintf(d, sizeof d, "UNKNOWN_DTYPE=%d", i->day_kind);
            add(d);
            break;
        }
    }
    if (flags & QSK_ENCODE_TIME) {
        char t[CVU_TIME_TEXT_MAX];
        if (i->time_mode == QSK_TIME_AT && cvu__encode_time(i->time_value, t) != nullptr) {
            if (keywords) add("at");
            add(t);
        } else if (i->time_mode == QSK_TIME_TIMES && i->time_value > 1) {
            // Runs per day are written too, or a rewritten schedule file
            // would drop them.
            if (keywords) add("times");
            add(std::to_string(i->time_value));
        }
    }
    // The + 1 steps over the leading space, so empty text needs its own case.
    std::snprintf(buf, QSK_ITEM_TEXT_MAX, "%s", out.empty() ? "" : out.c_str() + 1);
    return buf;
}

// Tells whether the item's day part matches the day that holds seconds; the item's time of day and
// runs per day play no part. An item without a day matches nothing, and an unknown kind sets *err.
int qsk__applies(const qsk_item *i, int seconds, int *err)
{
    *err = 0;
    ti_ymdhms t{};
    ti__sec_to_ymdhms(seconds, &t);
    // Day 0 of the epoch was a Thursday, hence the + 4 with Sunday as 0. Seconds 0 gives (0 + 4) %
    // 7 = 4, whose mask bit is 0x40 >> 4 = 0x04.
    int weekday = static_cast<int>(((seconds / 86400) % 7 + 4) % 7);
    switch (i->day_kind) {
    case QSK_DAY_NONE:
        return 0;
    case QSK_DAY_WEEKDAYS: {
        if ((i->value & (0x40 >> weekday)) == 0) return 0;
        const bool ref_ok = i->reference >= 1 && i->reference <= 7;
        // Without a reference the day's own weekday stands in. This makes "monday except first"
        // leave out the first Monday.
        const int ref = ref_ok ? i->reference - 1 : weekday;
        const bool ord_ok = i->ordinal >= 1 && i->ordinal <= QSK_ORDINAL_LAST;
        if (!i->except && i->before_after == 0) {
            if (!ord_ok) return 1;
            // The mask has already matched, so it is enough to ask whether this is the nth day of
            // its own weekday in the month.
            return ti__cmp_nth_weekday(seconds, i->ordinal, weekday) == 0;
        }
        if (!i->except) {
            if (!ref_ok || !ord_ok) return 0;
            int c = ti__cmp_nth_weekday(seconds, i->ordinal, ref);
            // The comparison gives -1 before, 0 on and 1 after the nth reference weekday. That day
            // itself is neither before nor after it.
            return i->before_after == QSK_BEFORE ? c == -1 : c == 1;
        }
        if (!ord_ok) return 0;
        if (i->before_after == 0) return ti__cmp_nth_weekday(seconds, i->ordinal, ref) != 0;
        if (!ref_ok) return 0;
        int c = ti__cmp_nth_weekday(seconds, i->ordinal, ref);
        // The negation of the test above, so the nth reference day stays in: "except before first
        // monday" keeps that Monday and what follows.
        return i->before_after == QSK_BEFORE ? c >= 0 : c <= 0;
    }
    case QSK_DAY_OF_MONTH:
        return t.day == i->value;
    case QSK_DAY_OF_QUARTER: {
        // First month of the quarter: May gives ((5 - 1) / 3) * 3 + 1 = 4. For 2024/05/10 the day
        // of the quarter is then 131 - 92 + 1 = 40.
        int q_start = ((t.month - 1) / 3) * 3 + 1;
        return day_of_year(t.year, t.month, t.day) - day_of_year(t.year, q_start, 1) + 1 == i->value;
    }
    case QSK_DAY_OF_YEAR:
        return day_of_year(t.year, t.month, t.day) == i->value;
    case QSK_DAY_QUARTER_DATE:
        // Reduces the month to its place in the quarter: May gives (5 - 1) % 3 + 1 = 2.
        return (t.month - 1) % 3 + 1 == i->month && t.day == i->day;
    case QSK_DAY_YEAR_DATE:
        return t.month == i->month && t.day == i->day;
    case QSK_DAY_DATE:
        return t.year == i->value && t.month == i->month && t.day == i->day;
    default:
        *err = QSK_ERR_BAD_DAY_TYPE;
        return 0;
    }
}
