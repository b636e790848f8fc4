/* The decoders of configuration texts: booleans, decimals, dates, times of
 * day and their ranges, durations, checkpoint frequencies, uuid lists and
 * the ustar header. */
#include "core/util/utilities.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/text/bounded_strings.h"

namespace
{

// Turns configuration texts into numbers, lists and structures, and some of them back into text.
// The scalar decoders clear their results first and return 0 for text they refuse, so the return
// value must be read before the result. Dates and times are split by digit_fields, which leaves
// std::stoi nothing but short runs of digits. cvu__parse_time_ranges builds on cvu__decode_time,
// and cvu__parse_timeunits reads its tokens through duration_token and its number through
// cvu__decode_dec. No state is kept here between calls.
const char *const kBoolWords[] = {
    "off", "offline", "no", "n", "false", "f", "0", "notinservice", "outofservice", "nis", "oos",
    "not", "not in service", "out", "out of service",
    // the true words
    "on", "online", "yes", "y", "true", "t", "1", "inservice", "is", "in", "in service"};
// The split is by position: index 14, "out of service", gives 0 and index 15, "on", gives 1. A new
// false word must go before "on" and raise this count.
constexpr int kFalseWords = 15;

// Places in words that a row does not fill are null, so a search has to test for null before
// comparing.
struct UnitWords {
    const char *text;
    const char *words[7];
};
// Indexed by unit code; the words are read exactly.
const UnitWords kUnits[] = {
    {"disabled", {"disabled", "dummy"}},
    {"second", {"s", "sec", "secs", "second", "seconds"}},
    {"minute", {"mi", "min", "mins", "minute", "minutes"}},
    {"hour", {"h", "hr", "hrs", "hour", "hours"}},
    {"day", {"d", "da", "day", "days"}},
    {"week", {"w", "wk", "wks", "week", "weeks"}},
    {"month", {"mo", "mos", "mon", "mons", "month", "months"}},
    {"year", {"y", "yr", "yrs", "year", "years"}},
    {"forever", {"forever"}},
};
constexpr int kUnitCount = sizeof kUnits / sizeof kUnits[0];

// Longest token a duration is read from, terminator included.
constexpr int kDurationToken = 200;
// Longest time-range text with commas and longest range token.
constexpr int kRangesTextMax = 1023;
constexpr int kRangeToken = 1024;
// Digits a field of a date or time may hold.
constexpr int kFieldDigits = 9;

// February stands at 28; cvu__decode_date admits the 29th separately.
const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Splits text made only of digits and sep into fields of at least one
// digit; false for any other character or an empty field.
bool digit_fields(const char *text, char sep, std::vector<std::string> &fields)
{
    // Starting with one empty field means that empty text, a separator at either end and a doubled
    // separator all leave an empty field for the last loop to refuse. "8:30" gives "8" and "30",
    // while "8:" fails.
    fields.assign(1, std::string());
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == sep)
            fields.emplace_back();
        else if (is_digit(*p))
            fields.back() += *p;
        else
            return false;
    }
    // The largest field, 999999999, fits a 32-bit int, so the later std::stoi calls cannot throw.
    for (const std::string &f : fields)
        if (f.empty() || f.size() > kFieldDigits) return false;
    return true;
}

// The row index is the unit code, so the rows must keep the order of the CVU_UNIT values: "wks"
// gives 5, an unknown word -1.
int unit_of_word(const char *word)
{
    for (int u = 0; u < kUnitCount; ++u)
        for (const char *w : kUnits[u].words)
            if (w != nullptr && std::strcmp(w, word) == 0) return u;
    return -1;
}

// Reads one token of at most kDurationToken - 1 characters, the state's
// flags and limit put back afterwards.
int duration_token(tx_token_state *s, char *token, int *err)
{
    // Only the flags and the limit are restored. The cursor keeps its advance, so the next call
    // reads the following token.
    unsigned short flags = s->flags;
    int limit = s->max_length;
    s->flags = static_cast<unsigned short>(s->flags | TX_TOK_MAX_LENGTH);
    s->max_length = kDurationToken;
    int rc = tx__next_token_int(s, token, err);
    s->flags = flags;
    s->max_length = limit;
    return rc;
}

} // namespace

// Case is ignored. Unknown or null text leaves 0 in *value just as "off" does; only the return
// value tells them apart.
int cvu__decode_bool(const char *text, unsigned char *value)
{
    *value = 0;
    if (text == nullptr) return 0;
    int i = 0;
    for (const char *word : kBoolWords) {
        if (strcasecmp(word, text) == 0) {
            *value = i >= kFalseWords ? 1 : 0;
            return 1;
        }
        ++i;
    }
    return 0;
}

// Takes a leading minus, but no plus and no blanks. The limit is on the magnitude, so the range
// runs from -2147483647 to 2147483647. errno is set for a number too large, not for a stray
// character.
int cvu__decode_dec(const char *text, int *value)
{
    *value = 0;
    const char *p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    long long magnitude = 0;
    for (; *p != '\0'; ++p) {
        if (!is_digit(*p)) return 0;
        magnitude = magnitude * 10 + (*p - '0');
        // Testing after each digit keeps the magnitude at or below 21474836479, far from the limit
        // of long long.
        if (magnitude > 2147483647LL) {
            errno = ERANGE;
            return 0;
        }
    }
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    return 1;
}

// No sign is taken, so "-1" fails at its first character. 4294967295 is accepted and 4294967296
// sets ERANGE.
int cvu__decode_udec(const char *text, unsigned int *value)
{
    *value = 0;
    unsigned long long v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (!is_digit(*p)) return 0;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v > 4294967295ULL) {
            errno = ERANGE;
            return 0;
        }
    }
    *value = static_cast<unsigned int>(v);
    return 1;
}

// Reads year/month/day or month/day. *fields is 3 or 2 accordingly, and *year stays 0 in the short
// form. Results are stored only after all checks, so a refused date leaves zeros.
int cvu__decode_date(const char *text, int flags, int *year, int *month, int *day, int *fields)
{
    *year = *month = *day = *fields = 0;
    std::vector<std::string> f;
    if (!digit_fields(text, '/', f) || f.size() < 2 || f.size() > 3) return 0;
    int y = 0;
    size_t at = 0;
    if (f.size() == 3) {
        y = std::stoi(f[at++]);
        // Short years turn at 70: 70 becomes 1970 and 69 becomes 2069.
        if (y < 100) y += y >= 70 ? 1900 : 2000;
    }
    int m = std::stoi(f[at]), d = std::stoi(f[at + 1]);
    if (m < 1 || m > 12 || d < 1) return 0;
    // With this flag each month may run to 31, so 2/31 passes.
    if (flags & CVU_DATE_ANY_DAY) {
        if (d > 31) return 0;
    } else if (d > kMonthDays[m - 1]) {
        bool leap_day = m == 2 && d == 29 && (f.size() == 2 || y % 4 == 0);
        if (!leap_day) return 0;
    }
    *year = y;
    *month = m;
    *day = d;
    *fields = static_cast<int>(f.size());
    return 1;
}

// "8:5" gives 29100 (8 * 3600 + 5 * 60), except under CVU_TIME_STRICT, which wants exactly two
// digits for minutes and seconds.
int cvu__decode_time(const char *text, int mode, int *seconds)
{
    *seconds = 0;
    std::vector<std::string> f;
    if (!digit_fields(text, ':', f) || f.size() > 3) return 0;
    if (f.size() == 1) {
        // A lone field must be hhmm: "0830" is cut into "08" and "30", and "830" is refused. From
        // here on f[1] exists in every case.
        if (f[0].size() != 4) return 0;
        f = {f[0].substr(0, 2), f[0].substr(2)};
    }
    if (mode == CVU_TIME_STRICT &&
        (f[0].size() > 2 || f[1].size() != 2 || (f.size() == 3 && f[2].size() != 2)))
        return 0;
    int h = std::stoi(f[0]), m = std::stoi(f[1]), s = f.size() == 3 ? std::stoi(f[2]) : 0;
    if (m > 59 || s > 59) return 0;
    // 24:00 passes only in CVU_TIME_END_OF_DAY mode, as 86400; 24:01 fails in every mode.
    if (h > 23 && !(mode == CVU_TIME_END_OF_DAY && h == 24 && m == 0 && s == 0)) return 0;
    *seconds = h * 3600 + m * 60 + s;
    return 1;
}

// The buffer must hold CVU_TIME_TEXT_MAX bytes. Seconds are shown only when they are not zero:
// 30600 gives "08:30", 30605 gives "08:30:05" and 86400 gives "24:00". Outside 0 to 86400 the
// result is null and the buffer is untouched.
char *cvu__encode_time(int seconds, char *buf)
{
    if (seconds < 0 || seconds > 86400) return nullptr;
    int h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (s != 0)
        std::snprintf(buf, CVU_TIME_TEXT_MAX, "%02d:%02d:%02d", h, m, s);
    else
        std::snprintf(buf, CVU_TIME_TEXT_MAX, "%02d:%02d", h, m);
    return buf;
}

// "08:00-12:00,13:00-17:30" is added as 28800 to 43200 and 46800 to 63000. A failure frees the
// whole list, including entries the caller had in it before the call.
int cvu__parse_time_ranges(const char *text, int, cvu_num_list **ranges, int *err)
{
    *err = 0;
    auto fail = [&](int code) {
        cvu__free_num_list(ranges);
        *err = code;
        return 0;
    };
    std::string copy = text;
    // Commas become blanks so that the token loop sees a single kind of separator.
    if (copy.find(',') != std::string::npos) {
        if (static_cast<int>(copy.size()) > kRangesTextMax) return fail(CVU_ERR_TIME_FORMAT);
        for (char &c : copy)
            if (c == ',') c = ' ';
    }
    tx_token_state s{};
    s.cursor = copy.c_str();
    s.flags = TX_TOK_LINE_START | TX_TOK_MAX_LENGTH;
    s.max_length = kRangeToken;
    char token[kRangeToken];
    int terr = 0;
    while (tx__next_token_int(&s, token, &terr)) {
        char *dash = std::strchr(token, '-');
        if (dash == nullptr) return fail(CVU_ERR_NO_TIME_RANGE);
        *dash = '\0';
        int start = 0, end = 0;
        if (!cvu__decode_time(token, CVU_TIME_END_OF_DAY, &start) ||
            !cvu__decode_time(dash + 1, CVU_TIME_END_OF_DAY, &end))
            return fail(CVU_ERR_TIME_FORMAT);
        // An end of 0:00 means the close of the day, so 22:00-0:00 runs from 79200 to 86400. A
        // range across midnight, such as 22:00-6:00, fails the next test and has to be given as
        // two ranges.
        if (end == 0) end = 86400;
        if (start >= end) return fail(CVU_ERR_END_NOT_LATER);
        if (!cvu__add_to_range_list(ranges, start, end, err)) return fail(*err);
    }
    if (terr != 0) return fail(terr);
    return 1;
}

// The values are starts and ends in turn, and an unpaired last one is left out. No size is passed
// in: the buffer needs up to 18 characters a range, comma included, plus the terminator.
char *cvu__time_ranges_to_text(const cvu_num_list *ranges, char *buf)
{
    if (ranges == nullptr || ranges->count < 2) {
        std::strcpy(buf, "none");
        return buf;
    }
    buf[0] = '\0';
    char a[CVU_TIME_TEXT_MAX], b[CVU_TIME_TEXT_MAX];
    for (int i = 0; i + 1 < ranges->count; i += 2) {
        const char *sa = cvu__encode_time(ranges->values[i], a);
        const char *sb = cvu__encode_time(ranges->values[i + 1], b);
        std::sprintf(buf + std::strlen(buf), "%s%s-%s", i > 0 ? "," : "", sa ? sa : "",
                     sb ? sb : "");
    }
    return buf;
}

char *cvu__timeunits_to_text(int count, int unit, char *buf)
{
    if (unit == CVU_UNIT_DISABLED || unit == CVU_UNIT_FOREVER)
        std::snprintf(buf, CVU_TIMEUNITS_TEXT_MAX, "%s", kUnits[unit].text);
    else if (unit > CVU_UNIT_DISABLED && unit < CVU_UNIT_FOREVER)
        std::snprintf(buf, CVU_TIMEUNITS_TEXT_MAX, "%d %s%s", count, kUnits[unit].text,
                      count == 1 ? "" : "s");
    else
        std::snprintf(buf, CVU_TIMEUNITS_TEXT_MAX, "unknown");
    return buf;
}

// When the text is no duration the state is put back, so the caller can read the same tokens as
// something else. Failure to get a first token carries the tokenizer's own error instead of
// CVU_ERR_TIME_UNITS.
int cvu__parse_timeunits(tx_token_state *state, int *count, int *unit, int *err)
{
    *count = *unit = 0;
    *err = 0;
    tx_token_state saved = *state;
    char token[kDurationToken], word[kDurationToken];
    if (!duration_token(state, token, err)) {
        *state = saved;
        return 0;
    }
    // Both results are already 0, and row 0 of kUnits is the disabled unit.
    if (std::strcmp(token, "dummy") == 0 || std::strcmp(token, "disabled") == 0) return 1;
    if (std::strcmp(token, "forever") == 0) {
        *unit = CVU_UNIT_FOREVER;
        return 1;
    }
    auto fail = [&] {
        *state = saved;
        *count = *unit = 0;
        *err = CVU_ERR_TIME_UNITS;
        return 0;
    };
    size_t digits = 0;
    while (is_digit(token[digits]))
        ++digits;
    // "30min" is cut into "30" and "min"; a bare "30" takes its unit from the next token. Both
    // buffers have the same size, so the copied tail fits.
    if (digits > 0 && token[digits] != '\0') {
        std::strcpy(word, token + digits);
        token[digits] = '\0';
    } else {
        int werr = 0;
        if (!duration_token(state, word, &werr)) return fail();
    }
    int u = unit_of_word(word);
    // The number may already be in *count when the unit turns out to be unknown, which is why the
    // failure path clears both results.
    if (!cvu__decode_dec(token, count) || u < 0) return fail();
    *unit = u;
    return 1;
}

// The unit is compulsory and its case is ignored: "64 MB" gives 64 << 20, or 67108864, while "64"
// alone returns 0.
int cvu__decode_ckpt_freq(const char *text, uint64_t *bytes)
{
    *bytes = 0;
    if (text == nullptr || *text == '\0') return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t n = 0;
    // Once n reaches 4294967295 further digits are skipped, so a long number cannot overflow; the
    // next statement cuts n back to that value.
    for (; is_digit(*p); ++p)
        n = n < 4294967295ULL ? n * 10 + static_cast<unsigned>(*p - '0') : n;
    if (n > 4294967295ULL) n = 4294967295ULL;
    if (negative) n = static_cast<uint32_t>(0U - static_cast<uint32_t>(n));
    while (*p == ' ' || *p == '\t')
        ++p;
    // n is at most 32 bits wide here, so even the shift of 30 needs no more than 62 bits.
    int shift = strcasecmp(p, "kb") == 0   ? 10
                : strcasecmp(p, "mb") == 0 ? 20
                : strcasecmp(p, "gb") == 0 ? 30
                                           : 0;
    if (shift == 0) return 0;
    *bytes = n << shift;
    return 1;
}

// A malformed entry does not stop the loop: the good ones are still added, and the call then
// returns 0 with CVU_ERR_BAD_UUID. The list can therefore hold entries after a failure, and the
// caller has to release them.
int cvu__text_to_uuid_list(const tx_text_list *texts, uu_list **uuids, int *err)
{
    *err = 0;
    bool skipped = false;
    for (int i = 0; texts != nullptr && i < texts->count; ++i) {
        uu_uuid u{};
        int uerr = 0;
        if (!uu__from_string(&u, texts->entries[i], &uerr)) {
            skipped = true;
            continue;
        }
        if (!uu__add_to_uuid_list(uuids, &u, 0, err)) return 0;
    }
    if (skipped) {
        *err = CVU_ERR_BAD_UUID;
        return 0;
    }
    return 1;
}

int cvu__uuid_to_text_list(const uu_list *uuids, tx_text_list **texts, int *err)
{
    *err = 0;
    char text[UU_STRING_SIZE];
    for (int i = 0; uuids != nullptr && i < uuids->count; ++i) {
        uu__to_string(&uuids->uuids[i], text);
        if (!tx__add_to_text_list(texts, text, 0, err)) return 0;
    }
    return 1;
}

// The block must have CVU_TAR_BLOCK readable bytes. The checksum is verified before any field is
// decoded, so a mismatch leaves *out zeroed.
int cvu__exttoint_header(const unsigned char *h, cvu_tar_header *out, int *err)
{
    *err = 0;
    *out = cvu_tar_header{};
    const char *c = reinterpret_cast<const char *>(h);
    int32_t stored = cvu__from_oct_proc(8, c + 148);
    // The sum counts its own field, bytes 148 to 155, as eight blanks: 8 * 32 is 256. The loop
    // then leaves those bytes out.
    uint32_t sum = 256;
    for (int i = 0; i < CVU_TAR_BLOCK; ++i)
        if (i < 148 || i >= 156) sum += h[i];
    if (stored < 0 || static_cast<uint32_t>(stored) != sum) {
        *err = CVU_ERR_CHECKSUM;
        return 0;
    }
    out->mode = cvu__from_oct_proc(8, c + 100);
    out->uid = cvu__from_oct_proc(8, c + 108);
    out->gid = cvu__from_oct_proc(8, c + 116);
    out->size = cvu__from_oct_proc(12, c + 124);
    out->mtime = cvu__from_oct_proc(12, c + 136);
    out->version = cvu__from_oct_proc(2, c + 263);
    out->devmajor = cvu__from_oct_proc(8, c + 329);
    out->devminor = cvu__from_oct_proc(8, c + 337);
    // A header text may fill its field with no terminator, so each target needs n + 1 bytes for
    // the zero added here.
    auto copy = [](char *dst, const char *src, size_t n) {
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    };
    copy(out->name, c, 100);
    copy(out->linkname, c + 157, 100);
    copy(out->uname, c + 265, 32);
    copy(out->gname, c + 297, 32);
    copy(out->prefix, c + 345, 155);
    out->typeflag = c[156];
    return 1;
}
