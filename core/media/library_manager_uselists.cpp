/* Use lists: the slots a drive may take tapes from and return them to, as
 * a bitmap (slot n is bit 0x80000000 >> ((n - 1) % 32) of word (n - 1) / 32)
 * and as text ("all", "none", slot names and ranges). */
#include "core/media/internal/library_manager_internal.h"

#include <cctype>
#include <cstring>

namespace kd::lm
{

// Rounds up to whole words, so 32 slots need one word and 33 need two. Without a library the size
// is zero.
size_t uselist_words()
{
    const lm_handle *lib = library();
    return lib == nullptr ? 0 : (size_t(lib->counts[LM_SE]) + 31) / 32;
}

// Sets or clears the slots first..last, both included, and takes the ends in either order. The
// range is checked against the library's slot count before a bit changes; slot 0 is refused.
int adjust_use_list(int64_t first, int64_t last, std::vector<uint32_t> *bitmap, bool set, int *err)
{
    const lm_handle *lib = library();
    int64_t count = lib != nullptr ? lib->counts[LM_SE] : 0;
    if (first > last) std::swap(first, last);
    if (first <= 0 || last > count) return fail(err, LM_ERR_BAD_USE_LIST);
    for (int64_t n = first; n <= last; ++n) {
        size_t word = size_t(n - 1) / 32;
        // The bitmap may be shorter than the library's slot count, so the word is checked as well
        // as the slot number.
        if (word >= bitmap->size()) return fail(err, LM_ERR_BAD_USE_LIST);
        uint32_t bit = 0x80000000u >> ((n - 1) % 32);
        if (set)
            (*bitmap)[word] |= bit;
        else
            (*bitmap)[word] &= ~bit;
    }
    return 1;
}

int get_uselist_int(const char *text, std::vector<uint32_t> *bitmap, int *err)
{
    *err = 0;
    if (library() == nullptr) return fail(err, LM_ERR_NOT_INITIALIZED);
    if (text == nullptr) text = "";
    bool all = std::strcmp(text, "all") == 0;
    // For "all" the spare bits past the last slot are set too; ul_to_text ignores them because it
    // stops at the slot count. An empty or null text means the same as "none".
    bitmap->assign(uselist_words(), all ? 0xffffffffu : 0);
    if (all || std::strcmp(text, "none") == 0 || *text == '\0') return 1;
    // adjust_use_list fails with the same code.
    if (!walk_use_list(text, decode_se_ref,
                       [&](uint32_t a, uint32_t b) { return adjust_use_list(a, b, bitmap, true, err) != 0; }))
        return fail(err, LM_ERR_BAD_USE_LIST);
    return 1;
}

// Parses names and ranges and hands them to range() as they are completed: "SE3-SE5,7" calls
// range(3, 5) and then range(7, 7). Calls made before an error is found are not undone. Blanks are
// refused, while a trailing comma passes.
bool walk_use_list(const char *text, const std::function<bool(const char *, uint32_t *)> &decode,
                   const std::function<bool(uint32_t, uint32_t)> &range)
{
    std::string s;
    for (const char *p = text; *p != '\0'; ++p)
        s += char(std::toupper(static_cast<unsigned char>(*p)));
    for (size_t at; (at = s.find("SE")) != std::string::npos;)
        s.erase(at, 2);
    // pending means first holds a slot not yet reported, in_range that a dash awaits its end, and
    // after_token that a comma may follow.
    bool pending = false, in_range = false, after_token = false;
    uint32_t first = 0;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0 && i + 1 < s.size() &&
                      std::isdigit(static_cast<unsigned char>(s[i + 1])) != 0;
        if (digit || letter) {
            size_t end = i + 1;
            while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end])))
                ++end;
            uint32_t n = 0;
            if (!decode(s.substr(i, end - i).c_str(), &n)) return false;
            i = end;
            if (in_range) {
                if (!range(first, n)) return false;
                // Clearing pending here stops a range from being extended, so "3-5-7" fails at its
                // second dash.
                in_range = pending = false;
            } else {
                if (pending || after_token) return false;
                first = n;
                pending = true;
            }
            after_token = true;
        } else if (c == ',') {
            if (!after_token || in_range) return false;
            if (pending && !range(first, first)) return false;
            pending = after_token = false;
            ++i;
        } else if (c == '-') {
            if (!pending || in_range) return false;
            in_range = true;
            after_token = false;
            ++i;
        } else {
            return false;
        }
    }
    if (in_range) return false;
    // A lone last slot has no comma after it to report it, so that is done here.
    return !pending || range(first, first);
}

bool se_usable(const lm_handle *drive, uint32_t slot)
{
    // Slots are numbered from 1, so 0 would wrap around in slot - 1. A slot beyond the bitmap
    // counts as not usable.
    if (drive == nullptr || slot == 0) return false;
    size_t word = size_t(slot - 1) / 32;
    if (word >= drive->uselist.size()) return false;
    return (drive->uselist[word] & (0x80000000u >> ((slot - 1) % 32))) != 0;
}

std::string ul_to_text(const std::vector<uint32_t> &bitmap)
{
    const lm_handle *lib = library();
    uint32_t count = lib != nullptr ? lib->counts[LM_SE] : 0;
    auto bit = [&](uint32_t n) {
        size_t word = size_t(n - 1) / 32;
        return word < bitmap.size() && (bitmap[word] & (0x80000000u >> ((n - 1) % 32))) != 0;
    };
    std::string text;
    int runs = 0;
    for (uint32_t n = 1; n <= count;) {
        if (!bit(n)) {
            ++n;
            continue;
        }
        uint32_t last = n;
        while (last + 1 <= count && bit(last + 1))
            ++last;
        // With a single slot the text is that slot's name instead of "all".
        if (n == 1 && last == count && count > 1) return "all";
        char a[32], b[32];
        encode_se_ref(n, a, sizeof a);
        std::string run = a;
        if (last != n) {
            encode_se_ref(last, b, sizeof b);
            run += "-";
            run += b;
        }
        size_t added = run.size() + (text.empty() ? 0 : 1);
        // A run that would pass the limit is left out whole, with those after it, so the text
        // doesn't end inside a slot name.
        if (text.size() + added > LM_USE_LIST_TEXT_MAX) break;
        if (!text.empty()) text += ",";
        text += run;
        ++runs;
        n = last + 1;
    }
    return runs == 0 ? "none" : text;
}

} // namespace kd::lm
