/* The library client's local helpers: element references, slot names and
 * use-list texts read against a handle's counts and layout. */
#include "core/media/internal/library_client_internal.h"

#include "core/media/library_manager.h"
#include "platform/memory/memory.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

using kd::qlm::fail;

namespace
{

// Converts between what a user types for library elements and the numbers behind it. A reference
// is split into words and matched against a keyword table, and a word that matches nothing is
// handed on as a plain element name. Slot names map to numbers and back by the handle's layout:
// either fixed lettered columns or equal columns of layout[0] rows. Use lists build on the same
// slot decoding and become a bitmap with one bit per slot, which the caller then owns.
struct Keyword {
    const char *word;
    int kind;
    int needs; /* allowed bits the keyword needs */
};

// Words are compared exactly and in lower case, and several spellings may share a kind. A nonzero
// last field restricts a word to callers that allow it.
constexpr Keyword kKeywords[] = {
    {"current", QLM_REF_CURRENT, 0},
    {"cur", QLM_REF_CURRENT, 0},
    {"vacant", QLM_REF_VACANT, QLM_ALLOW_VACANT},
    {"unlabeled", QLM_REF_UNLABELED, 0},
    {"unl", QLM_REF_UNLABELED, 0},
    {"unknown", QLM_REF_UNKNOWN, 0},
    {"unk", QLM_REF_UNKNOWN, 0},
    {"vol", QLM_REF_VOLUME, 0},
    {"volume", QLM_REF_VOLUME, 0},
    {"bar", QLM_REF_BARCODE, 0},
    {"barcode", QLM_REF_BARCODE, 0},
    {"clean", QLM_REF_CLEANING, 0},
    {"cleaningtape", QLM_REF_CLEANING, 0},
};

// The words of text, blank-separated.
std::string word(const char *&p)
{
    // p is left after the word, so the next call yields the next one. An empty result means the
    // text has run out.
    while (*p == ' ' || *p == '\t')
        ++p;
    std::string w;
    while (*p != 0 && *p != ' ' && *p != '\t')
        w += *p++;
    return w;
}

// Lettered layout of 116 slots: column A holds 16, then B, C, E, F, G 20 each.
constexpr char kLetters[] = "ABCEFG";

// Returns 0 for a letter or row outside the layout. C5 is column 2, so 16 + 20 + 5 = 41.
int lettered_slot(char letter, int row)
{
    const char *at = std::strchr(kLetters, letter);
    // strchr also finds the terminating zero, so a zero letter needs its own test.
    if (letter == 0 || at == nullptr) return 0;
    int column = int(at - kLetters);
    if (column == 0) return row >= 1 && row <= 16 ? row : 0;
    return row >= 1 && row <= 20 ? 16 + (column - 1) * 20 + row : 0;
}

// One slot token: a number, or a letter and a row.
int decode_slot(const qlm_handle *h, const std::string &t)
{
    if (t.empty()) return 0;
    if (std::isdigit(static_cast<unsigned char>(t[0]))) {
        // Nine digits always fit an int, which keeps atoi in range.
        if (t.size() > 9) return 0;
        for (char c : t)
            if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        return std::atoi(t.c_str());
    }
    if (t.size() < 2 || t.size() > 4) return 0;
    for (size_t i = 1; i < t.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return 0;
    int row = std::atoi(t.c_str() + 1);
    uint32_t r = h->layout[0];
    if (h->layout[1] != 0 || r == 0) return lettered_slot(t[0], row);
    // The row limit keeps names unique: with ten rows, A11 would otherwise land on B01.
    if (t[0] < 'A' || t[0] > 'Z' || row < 1 || uint32_t(row) > r) return 0;
    // With ten rows, C07 is 2 * 10 + 7 = 27.
    return int(uint32_t(t[0] - 'A') * r + uint32_t(row));
}

} // namespace

// name needs room for 34 bytes, 33 characters and the terminator. It is empty for keywords that
// take no identifier.
int qlm__decode_element(const char *text, int allowed, int *kind, char *name, int *err)
{
    *err = 0;
    name[0] = 0;
    const char *p = text != nullptr ? text : "";
    std::string first = word(p);
    if (first.empty()) {
        // Empty text means the current element, but only where the caller allows that.
        if (!(allowed & QLM_ALLOW_CURRENT)) return fail(err, LM_ERR_SE_REQUIRED);
        *kind = QLM_REF_CURRENT;
        return 1;
    }
    for (const Keyword &k : kKeywords) {
        if (first != k.word) continue;
        if ((k.needs & allowed) != k.needs) return fail(err, LM_ERR_REF_NOT_VALID_HERE);
        *kind = k.kind;
        // These two keywords take the following word as their identifier: "vol ABC123" gives the
        // volume kind and the name ABC123.
        if (k.kind == QLM_REF_VOLUME || k.kind == QLM_REF_BARCODE) {
            std::string id = word(p);
            if (id.empty()) return fail(err, LM_ERR_SE_REQUIRED);
            if (id.size() > 33) return fail(err, LM_ERR_BAD_VOLUME_SPEC);
            std::memcpy(name, id.c_str(), id.size() + 1);
        }
        return 1;
    }
    if (first == "0") return fail(err, LM_ERR_SE_REQUIRED);
    // The word is checked only for length here, not against a library's layout.
    if (first.size() > 33) return fail(err, LM_ERR_BAD_ELEMENT);
    *kind = QLM_REF_NORMAL;
    std::memcpy(name, first.c_str(), first.size() + 1);
    return 1;
}

// Gives names that decode_slot reads back to the same number. The longest text takes 12 bytes with
// its terminator, and the caller must provide them.
void qlm__encode_se_ref(const qlm_handle *h, uint32_t se, char *text)
{
    uint32_t r = h->layout[0];
    if (h->layout[1] != 0 && se >= 1 && se <= 116) {
        // 41 becomes C5: (41 - 17) / 20 picks the second letter after A, and the remainder 4 gives
        // row 5.
        if (se <= 16)
            std::sprintf(text, "A%u", se);
        else
            std::sprintf(text, "%c%u", kLetters[1 + (se - 17) / 20], (se - 17) % 20 + 1);
    } else if (h->layout[1] == 0 && r != 0 && se > 0) {
        std::sprintf(text, "%c%.02u", char('A' + (se - 1) / r), (se - 1) % r + 1);
    } else {
        // Numbers the layout can't name, zero among them, stay plain.
        std::sprintf(text, "%u", se);
    }
}

// On success the caller must release the bitmap; on failure it stays null.
int qlm__text_to_uselist(int index, const char *text, uint32_t **bitmap, int *err)
{
    *bitmap = nullptr;
    qlm_handle *h = qlm__get_handle(index, err);
    if (h == nullptr) return 0;
    if (!h->counts_valid && !qlm__counts(index, nullptr, err)) return 0;
    if (text == nullptr || std::strlen(text) >= LMP_USE_LIST_FIELD)
        return fail(err, LM_ERR_BAD_USE_LIST);
    uint32_t slots = h->counts[LM_SE];
    // The sum is done in 64 bits so it can't wrap. 33 slots need two words.
    int words = int((uint64_t(slots) + 31) / 32);
    // At least one word is requested, so a library without slots still gets a bitmap. The zero
    // fill means no slot is chosen yet.
    auto *bits = static_cast<uint32_t *>(mm__calloc("QLM/tt", words > 0 ? words : 1, 4));
    if (bits == nullptr) return fail(err, QLM_ERR_NO_USE_LIST_MEMORY);
    // n must be at least 1: slot 33 is bit 0 of word 1.
    auto set = [&](uint32_t n) { bits[(n - 1) / 32] |= 1u << ((n - 1) % 32); };
    auto bad = [&]() {
        mm__free("QLM/tt", bits);
        return fail(err, LM_ERR_BAD_USE_LIST);
    };
    // "all" and "none" are matched before upper-casing, so only lower case works.
    if (std::strcmp(text, "all") == 0) {
        for (uint32_t n = 1; n <= slots; ++n)
            set(n);
    } else if (std::strcmp(text, "none") != 0) {
        std::string t;
        for (const char *p = text; *p != 0; ++p)
            t += char(std::toupper(static_cast<unsigned char>(*p)));
        // The prefix is optional: "se1-se3" is read as "1-3".
        for (size_t at; (at = t.find("SE")) != std::string::npos;)
            t.erase(at, 2);
        // Tokens and the separator that ended each: '-' opens a range.
        size_t i = 0;
        int low = 0;
        bool in_range = false;
        // For "1,3-5", 1 is set at the comma, 3 is held as the low end at the dash, and 5 then
        // sets 3 to 5.
        while (true) {
            size_t start = i;
            if (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) ++i;
            while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
                ++i;
            int n = decode_slot(h, t.substr(start, i - start));
            // A missing token decodes to 0, so empty text, "1," and "3-" are refused here.
            if (n < 1 || uint32_t(n) > slots) return bad();
            char sep = i < t.size() ? t[i] : 0;
            if (sep != 0 && sep != ',' && sep != '-') return bad();
            if (sep == '-') {
                // A range has two ends only, so "1-3-5" is refused.
                if (in_range) return bad();
                low = n;
                in_range = true;
            } else {
                int a = in_range ? low : n, b = n;
                // A range may be written backwards: "5-3" sets the same slots as "3-5".
                if (a > b) std::swap(a, b);
                for (int k = a; k <= b; ++k)
                    set(uint32_t(k));
                in_range = false;
            }
            if (sep == 0) break;
            ++i;
        }
    }
    *bitmap = bits;
    *err = 0;
    return 1;
}
