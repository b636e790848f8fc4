// Event reporting: expanding one variable reference with its modifiers.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/util/internal/event_reporting_internal.h"
#include "platform/memory/memory.h"

namespace
{

// Turns one reference such as "dsname:-20" into text. qer__expand_var splits it into name, width,
// sign and format, finds the name in the variable list, converts times and error codes by the type
// of the name, then pads the result. Every outcome, the error texts included, passes through
// store, which keeps it in a growing per-thread buffer; a caller has to copy the result before the
// next expansion on that thread.
constexpr size_t kNameMax = 31;
// Larger widths are cut to this and marked as bad.
constexpr int kWidthMax = 1023;
constexpr size_t kFormatMax = 30;
constexpr const char *kDefaultTimeFormat = "YY/MM/DD.hh:mm:ss";

struct TypedName {
    const char *name;
    int type;
};

constexpr TypedName kTypes[] = {
    {"time", QER_VAR_TIME},      {"event", QER_VAR_TEXT},          {"oid", QER_VAR_NUMBER},
    {"level", QER_VAR_NUMBER},   {"dsname", QER_VAR_TEXT},         {"family", QER_VAR_TEXT},
    {"devhost", QER_VAR_TEXT},   {"devpath", QER_VAR_TEXT},        {"scheddate", QER_VAR_TIME},
    {"schedtime", QER_VAR_TIME}, {"starttime", QER_VAR_TIME},      {"endtime", QER_VAR_TIME},
    {"retrytime", QER_VAR_TIME}, {"failcode", QER_VAR_ERROR_CODE}, {"failexitcode", QER_VAR_NUMBER},
};

// Names not in the table count as text. Only times and error codes are converted later; numbers
// and text pass through unchanged.
int type_of(const std::string &name)
{
    for (const TypedName &t : kTypes)
        if (name == t.name) return t.type;
    return QER_VAR_TEXT;
}

// Codes are case-sensitive: "MM" is the month, "mm" the minute. Longer codes come before shorter
// ones in the table; otherwise "YYYY" would match "Y" four times and print the year four times
// over.
struct TimeCode {
    const char *code;
    int field; // 0 year, 1 year % 100, 2 month, 3 day, 4 hour, 5 minute, 6 second
    bool two_digits;
};

// Tried in this order at each position of a format.
constexpr TimeCode kTimeCodes[] = {
    {"YYYY", 0, false}, {"YY", 1, true}, {"Y", 0, false}, {"MM", 2, true}, {"M", 2, false},
    {"DD", 3, true},    {"D", 3, false}, {"hh", 4, true}, {"h", 4, false}, {"mm", 5, true},
    {"m", 5, false},    {"ss", 6, true}, {"s", 6, false},
};

// Uses the local time zone. With the default format, second 0 in UTC gives "70/01/01.00:00:00":
// "YY" is 1970 % 100, and the slashes, dot and colons match no code and are copied. Any letter
// that is a code is replaced wherever it stands, even inside a word.
std::string format_time(long seconds, const std::string &format)
{
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    const int fields[] = {local.tm_year + 1900, (local.tm_year + 1900) % 100,
                          local.tm_mon + 1,     local.tm_mday,
                          local.tm_hour,        local.tm_min,
                          local.tm_sec};
    std::string out;
    for (size_t i = 0; i < format.size();) {
        bool matched = false;
        for (const TimeCode &c : kTimeCodes) {
            size_t len = strlen(c.code);
            if (format.compare(i, len, c.code) != 0) continue;
            char buf[16];
            int v = fields[c.field];
            snprintf(buf, sizeof buf,
                     c.field == 0 && len == 4 ? "%04d"
                     : c.two_digits           ? "%02d"
                                              : "%d",
                     v);
            out += buf;
            i += len;
            matched = true;
            break;
        }
        if (!matched) out += format[i++];
    }
    return out;
}

// Returns a literal on failure, so the result is never null. A failed growth leaves the old buffer
// and its capacity in place.
const char *store(const std::string &text)
{
    kd::qer::State *s = kd::qer::Module::state();
    if (s == nullptr) return "NO MEMORY";
    int need = static_cast<int>(text.size()) + 1;
    if (need > s->capacity) {
        // Rounded up to a multiple of 64 so that slightly longer values need no new block: a need
        // of 65 gives 128, a need of 64 stays at 64.
        int capacity = (need + 63) / 64 * 64;
        void *grown = s->value == nullptr
                          ? mm__malloc(kd::qer::kTagVariableData, capacity)
                          : mm__realloc(kd::qer::kTagVariableData, s->value, capacity);
        if (grown == nullptr) return "NO MEMORY";
        s->value = static_cast<char *>(grown);
        s->capacity = capacity;
    }
    memcpy(s->value, text.c_str(), text.size() + 1);
    return s->value;
}

} // namespace

const char *qer__expand_var(const tx_text_list *variables, const char *reference, int *err)
{
    if (err != nullptr) *err = 0;
    std::string ref = reference != nullptr ? reference : "";
    size_t colon = ref.find(':');
    // Without a colon, find gives npos and the limit of 31 characters applies. A longer name is
    // cut and then looked up in its short form.
    std::string name = ref.substr(0, std::min(colon, kNameMax));

    int width = 0;
    bool left = false;
    bool bad = false;
    std::string format;
    if (colon != std::string::npos) {
        bool have_width = false, have_sign = false;
        // Sorts the modifier by character: the first run of digits is the width, one sign before
        // any format text is the justification, the rest is the format. "-20hh:mm" gives left, 20
        // and "hh:mm"; later colons belong to the format.
        for (size_t i = colon + 1; i < ref.size();) {
            char c = ref[i];
            if (isdigit(static_cast<unsigned char>(c)) && !have_width) {
                have_width = true;
                long w = 0;
                while (i < ref.size() && isdigit(static_cast<unsigned char>(ref[i]))) {
                    w = w * 10 + (ref[i++] - '0');
                    if (w > kWidthMax) bad = true;
                }
                width = static_cast<int>(std::min<long>(w, kWidthMax));
                // i is already past the digits, so the increment at the end of the loop must be
                // skipped.
                continue;
            }
            // A sign inside a time format ("YYYY-MM-DD") is part of it.
            if ((c == '-' || c == '+') && !have_sign && format.empty()) {
                have_sign = true;
                left = c == '-';
            } else if (format.size() < kFormatMax) {
                format += c;
            } else {
                bad = true;
            }
            ++i;
        }
    }

    std::string value;
    // An empty name is valid and has an empty value, so ":50" is simply 50 blanks.
    bool found = name.empty();
    if (!found && variables != nullptr) {
        for (int i = 0; i < variables->count; ++i) {
            const char *entry = variables->entries[i];
            const char *eq = strchr(entry, '=');
            // Comparing the length keeps a name from matching a longer one that begins with it.
            // Only the first "=" separates, so the entry "dsname=a=b" has the value "a=b".
            if (eq != nullptr && static_cast<size_t>(eq - entry) == name.size() &&
                strncmp(entry, name.c_str(), name.size()) == 0) {
                value = eq + 1;
                found = true;
                break;
            }
        }
    }
    // Returned before the modifiers are applied, so it is not padded, and a bad modifier goes
    // unmentioned.
    if (!found) return store("$" + name + "-NOTDEFINED");

    if (!name.empty()) {
        switch (type_of(name)) {
        case QER_VAR_TIME:
            value = format_time(strtol(value.c_str(), nullptr, 10),
                                format.empty() ? kDefaultTimeFormat : format);
            break;
        case QER_VAR_ERROR_CODE:
            // An "x" keeps the hex digits. Any other format, "e" or none included, gives the
            // message text for the code.
            if (format.find_first_of("xX") == std::string::npos) {
                int code = static_cast<int>(strtoul(value.c_str(), nullptr, 16));
                const char *bare = er__text_from_code(code);
                char text[512];
                value = bare != nullptr ? bare : er__text(code, text, sizeof text);
            }
            break;
        default:
            break;
        }
    }
    // Comes before the padding, so a marked value keeps its own length.
    if (bad) return store(value + "-BADMODIFIER");
    // The width is a minimum: "oid:8" with 42 gives six blanks and "42", while a longer value is
    // not cut.
    if (static_cast<int>(value.size()) < width) {
        std::string pad(static_cast<size_t>(width) - value.size(), ' ');
        value = left ? value + pad : pad + value;
    }
    return store(value);
}
