// Backup selectors: the words, numbers, dates and date ranges that choose
// backup sections, read from their texts and written back.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// make allocates with this tag and cvt__free_selectors frees with it, so both must keep using the
// same one.
constexpr char kSelectorTag[] = "CVcvtool/bu selector";
constexpr char kTextTag[] = "CVcvtool/selector text";

// Writes *out only when the whole text is digits. The limit of nine keeps the value within a
// 32-bit int, as 999999999 is below 2147483647.
bool decimal(const char *text, int *out)
{
    const size_t n = std::strlen(text);
    if (n == 0 || n > 9) return false;
    for (size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    *out = std::atoi(text);
    return true;
}

// Reports a failed allocation itself, so callers just pass the failure on. The selector comes back
// unlinked, with its numbers at zero.
cvt_selector *make(int kind)
{
    auto *s = static_cast<cvt_selector *>(mm__malloc(kSelectorTag, sizeof(cvt_selector)));
    if (s == nullptr) {
        cvt__error(0, "Error: can't allocate data selector.\n");
        return nullptr;
    }
    *s = cvt_selector{nullptr, kind, 0, 0, 0};
    return s;
}

// One end of a range or a date, as the selector texts write it.
std::string time_text(int64_t t, bool end)
{
    const time_t v = static_cast<time_t>(t);
    struct tm tm {
    };
    localtime_r(&v, &tm);
    const time_t now = std::time(nullptr);
    struct tm today {
    };
    localtime_r(&now, &today);
    char buf[64];
    std::string out;
    // The year is written only when it differs from the current one in local time, so the same
    // moment can give a shorter or longer text depending on when it is written.
    if (tm.tm_year != today.tm_year) {
        std::snprintf(buf, sizeof buf, "%04d/", tm.tm_year + 1900);
        out += buf;
    }
    // tm_mon counts from 0 and tm_year from 1900, so tm_year 121, tm_mon 2 and tm_mday 5 give
    // 2021/03/05 when the year is written.
    std::snprintf(buf, sizeof buf, "%02d/%02d", tm.tm_mon + 1, tm.tm_mday);
    out += buf;
    // A time that merely marks the edge of the day is left out: 23:59:59 for an end, 00:00:00 for
    // a start.
    const bool boundary = end ? (tm.tm_hour == 23 && tm.tm_min == 59 && tm.tm_sec == 59)
                              : (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0);
    if (!boundary) {
        std::snprintf(buf, sizeof buf, ".%02d:%02d", tm.tm_hour, tm.tm_min);
        out += buf;
        // Seconds are dropped when they equal the edge of the minute. 14:30:59 is written .14:30
        // as an end but .14:30:59 as a start.
        if (tm.tm_sec != (end ? 59 : 0)) {
            std::snprintf(buf, sizeof buf, ":%02d", tm.tm_sec);
            out += buf;
        }
    }
    return out;
}

} // namespace

extern "C" {

// Tries words, then numbers, then a range, then a single date, and the first form that fits
// decides. On success the caller owns the one selector in *out; on failure *out is null and an
// error has been printed.
KDTOOL_API int cvt__parse_selector(const char *text, cvt_selector **out)
{
    *out = nullptr;
    static const struct {
        const char *word;
        int kind;
    } words[] = {
        {"a", CVT_SEL_ALL},          {"all", CVT_SEL_ALL},           {"e", CVT_SEL_EARLIEST},
        {"early", CVT_SEL_EARLIEST}, {"earliest", CVT_SEL_EARLIEST}, {"l", CVT_SEL_LATEST},
        {"late", CVT_SEL_LATEST},    {"latest", CVT_SEL_LATEST}};
    for (const auto &w : words)
        if (std::strcmp(text, w.word) == 0) return (*out = make(w.kind)) != nullptr;
    int n = 0;
    // Numbers come before dates, so 20210305 is a backup number, not a day. For =12 the first
    // decimal call fails on the sign and the second reads 12.
    if (decimal(text, &n) || (text[0] == '=' && decimal(text + 1, &n))) {
        *out = make(text[0] == '=' ? CVT_SEL_EXACT : CVT_SEL_BACKUP);
        if (*out != nullptr) (*out)->number = n;
        return *out != nullptr;
    }
    // The first minus splits the text, so a date written with minus signs is taken for a range:
    // 2021-03-05 becomes 2021 and 03-05.
    const char *minus = std::strchr(text, '-');
    if (minus != nullptr) {
        const std::string first(text, static_cast<size_t>(minus - text));
        const int a = ti__str_to_utc(first.c_str(), TI_PARSE_YMD);
        const int b = ti__str_to_utc(minus + 1, TI_PARSE_YMD_END);
        // -1 is the parser's failure value and has to be ruled out before the ends are compared.
        // Equal ends are allowed.
        if (a == -1 || b == -1) {
            cvt__error(0, "Error: bad date/time specification, \"%s\".\n", text);
            return 0;
        }
        if (b < a) {
            cvt__error(0, "Error: bad date/time range, \"%s\".\n", text);
            return 0;
        }
        *out = make(CVT_SEL_RANGE);
        if (*out == nullptr) return 0;
        (*out)->first = a;
        (*out)->second = b;
        return 1;
    }
    // One text is parsed twice, for the start and the end of the span it names. The section
    // selection and cvt__selector_text both use the end, second.
    const int a = ti__str_to_utc(text, TI_PARSE_YMD);
    const int b = ti__str_to_utc(text, TI_PARSE_YMD_END);
    if (a == -1 || b == -1) {
        cvt__error(0, "Error: bad date/time specification, \"%s\".\n", text);
        return 0;
    }
    *out = make(CVT_SEL_DATE);
    if (*out == nullptr) return 0;
    (*out)->first = a;
    (*out)->second = b;
    return 1;
}

// Appends to whatever *list already holds, so it must be null or a valid list on entry. Blank text
// adds nothing and still succeeds.
KDTOOL_API int cvt__parse_selector_list(const char *text, cvt_selector **list)
{
    cvt_selector **tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    std::string word;
    const size_t n = std::strlen(text);
    // The loop includes the terminating null, which acts as a separator and so flushes the last
    // word.
    for (size_t i = 0; i <= n; ++i) {
        const char c = text[i];
        if (c != '\0' && c != ',' && !std::isspace(static_cast<unsigned char>(c))) {
            word += c;
            continue;
        }
        // Neighbouring separators, like the comma and blank in "1, 2", leave an empty word that is
        // skipped.
        if (word.empty()) continue;
        cvt_selector *s = nullptr;
        // Selectors read before a bad word stay linked in the list, and the caller still has to
        // free them.
        if (!cvt__parse_selector(word.c_str(), &s)) return 0;
        *tail = s;
        tail = &s->next;
        word.clear();
    }
    return 1;
}

KDTOOL_API void cvt__free_selectors(cvt_selector **list)
{
    while (*list != nullptr) {
        // The link is read before its node is freed. The list ends up null, so freeing it again
        // does nothing.
        cvt_selector *next = (*list)->next;
        mm__free(kSelectorTag, *list);
        *list = next;
    }
}

KDTOOL_API int cvt__copy_selectors(const cvt_selector *list, cvt_selector **out)
{
    *out = nullptr;
    cvt_selector **tail = out;
    for (const cvt_selector *s = list; s != nullptr; s = s->next) {
        cvt_selector *c = make(s->kind);
        if (c == nullptr) {
            cvt__free_selectors(out);
            return 0;
        }
        *c = *s;
        // The struct copy also brought over the source's link. Clearing it keeps the two lists
        // apart, so the cleanup after a failed allocation frees copies only.
        c->next = nullptr;
        *tail = c;
        tail = &c->next;
    }
    return 1;
}

KDTOOL_API char *cvt__selector_text(const cvt_selector *list)
{
    std::string out;
    for (const cvt_selector *s = list; s != nullptr; s = s->next) {
        // The separator is one that cvt__parse_selector_list splits on.
        if (!out.empty()) out += ", ";
        switch (s->kind) {
        case CVT_SEL_ALL:
            out += "all";
            break;
        case CVT_SEL_EARLIEST:
            out += "earliest";
            break;
        case CVT_SEL_LATEST:
            out += "latest";
            break;
        case CVT_SEL_BACKUP:
            out += std::to_string(s->number);
            break;
        case CVT_SEL_EXACT:
            out += "=" + std::to_string(s->number);
            break;
        case CVT_SEL_RANGE:
            out += time_text(s->first, false) + "-" + time_text(s->second, true);
            break;
        default:
            out += time_text(s->second, true);
            break;
        }
    }
    // An empty list is written as the choice cvt__entry_visibility makes for it.
    if (out.empty()) out = "latest";
    // The text is a separate block from mm__malloc that passes to the caller, with one byte more
    // for the terminator; null means the allocation failed.
    char *p = static_cast<char *>(mm__malloc(kTextTag, out.size() + 1));
    if (p != nullptr) std::memcpy(p, out.c_str(), out.size() + 1);
    return p;
}

} // extern "C"
