/* The element model: finding and reading element states, walking the
 * elements, slot names and element references. */
#include "core/media/internal/library_manager_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kd::lm
{

namespace
{

// Indexed by element type, so the order must match LM_MTE, LM_SE, LM_IEE and LM_DTE.
const char *const kTypeNames[4] = {"mte", "se", "iee", "dte"};
// The column letters of the 116-slot layout after A (no D).
const char kExbLetters[] = "BCEFG";

// An empty text does not count as digits, which is what makes a bare letter such as "A" fail in
// decode_se_ref.
bool all_digits(const char *p)
{
    if (*p == '\0') return false;
    for (; *p != '\0'; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// A decimal that fits 32 bits.
bool decimal(const char *p, uint32_t *out)
{
    if (!all_digits(p) || std::strlen(p) > 10) return false;
    unsigned long long v = std::strtoull(p, nullptr, 10);
    if (v > 0xffffffffull) return false;
    *out = uint32_t(v);
    return true;
}

} // namespace

// Units run from 1 for a second to 7 for a year, with 30 days to the month (2592000) and 365 days
// to the year (31536000). An unknown unit gives 0.
uint32_t unit_seconds(uint32_t unit)
{
    static const uint32_t kSeconds[] = {0, 1, 60, 3600, 86400, 604800, 2592000, 31536000};
    return unit >= 1 && unit <= 7 ? kSeconds[unit] : 0;
}

// Element numbers start at 1, so number 0 is refused and number 1 is elems[type][0]. Returns null
// without a library, for a bad type or number, and for the drives of a zantu library. The pointer
// leads into the library's own table: writes through it change the stored state, and resizing the
// table invalidates it.
lm_element_state *get_element_state_p(int type, uint32_t number)
{
    lm_handle *lib = library();
    if (lib == nullptr || type < 0 || type > 3 || number == 0) return nullptr;
    if (type == LM_DTE && lib->zantu) return nullptr;
    if (number > lib->elems[type].size()) return nullptr;
    return &lib->elems[type][number - 1];
}

// Follows the same numbering and refusals as get_element_state_p, but looks in the parallel res
// table, whose size is checked separately.
uint32_t *get_element_res_p(int type, uint32_t number)
{
    lm_handle *lib = library();
    if (lib == nullptr || type < 0 || type > 3 || number == 0) return nullptr;
    if (type == LM_DTE && lib->zantu) return nullptr;
    if (number > lib->res[type].size()) return nullptr;
    return &lib->res[type][number - 1];
}

// Copies a state out for callers that must not hold a pointer into the table. Returns 0 with flags
// 0 and empty ids when the element does not exist or its state is not valid.
int get_element_state(int type, uint32_t number, uint16_t *flags, uint32_t *lastse, char *volume_id,
                      char *barcode, uint32_t *oid, uint32_t *scratch_pool, uint32_t *mediainfo)
{
    const lm_element_state *e = get_element_state_p(type, number);
    if (e == nullptr || !(e->flags & LM_ES_VALID)) {
        *flags = 0;
        *lastse = 0;
        volume_id[0] = barcode[0] = '\0';
        *oid = 0;
        *mediainfo = 0;
        return 0;
    }
    *flags = e->flags;
    *lastse = e->lastse;
    // Copies the full fields and not just the text, so the caller's buffers must be as large as
    // the fields themselves.
    std::memcpy(volume_id, e->volume_id, sizeof e->volume_id);
    std::memcpy(barcode, e->barcode, sizeof e->barcode);
    *oid = e->u.oid;
    *scratch_pool = e->scratch_pool;
    *mediainfo = e->mediainfo;
    return 1;
}

// Starts at number 0, one before the first element, and lets next_mh_element step from there; a
// library without an mte thus starts at the first type that has elements.
int first_mh_element(int *type, uint32_t *number)
{
    *type = LM_MTE;
    *number = 0;
    return next_mh_element(type, number);
}

// Steps through the elements by type, then by number, using the library's counts. With counts 1,
// 3, 0, 2 the element after se 3 is dte 1, as the empty iee type is passed over. At the end it
// returns 0 and leaves *type and *number as they were.
int next_mh_element(int *type, uint32_t *number)
{
    lm_handle *lib = library();
    if (lib == nullptr) return 0;
    int t = *type;
    uint32_t n = *number + 1;
    while (t <= LM_DTE) {
        if (n <= lib->counts[t]) {
            *type = t;
            *number = n;
            return 1;
        }
        ++t;
        n = 1;
    }
    return 0;
}

// Searches all valid elements in walking order and reports the first match. Kind 6 compares volume
// ids, any other kind barcodes. The element at skip is left out, so that an element can be checked
// for duplicates against the others. An empty text matches nothing; otherwise it would match each
// element without an id.
int find_vol(const char *text, int kind, const lm_element_state *skip, int *type, uint32_t *number)
{
    if (text == nullptr || *text == '\0') return 0;
    int t = 0;
    uint32_t n = 0;
    for (bool more = first_mh_element(&t, &n); more; more = next_mh_element(&t, &n)) {
        const lm_element_state *e = get_element_state_p(t, n);
        if (e == nullptr || e == skip || !(e->flags & LM_ES_VALID)) continue;
        const char *have = kind == 6 ? e->volume_id : e->barcode;
        if (std::strcmp(have, text) == 0) {
            *type = t;
            *number = n;
            return 1;
        }
    }
    return 0;
}

void encode_se_ref(uint32_t number, char *text, int size)
{
    if (number == LM_SE_UNKNOWN) {
        std::snprintf(text, size_t(size), "[unknown]");
        return;
    }
    const lm_handle *lib = library();
    // This layout has 16 slots in column A and 20 in each of the five others, which makes 116.
    // Slot 57 gives (57 - 17) / 20 = 2, the letter E, and (57 - 17) % 20 + 1 = 1, so its name is
    // "E1".
    if (lib != nullptr && lib->exb120 && number >= 1 && number <= 116) {
        if (number <= 16)
            std::snprintf(text, size_t(size), "A%u", number);
        else
            std::snprintf(text, size_t(size), "%c%u", kExbLetters[(number - 17) / 20],
                          (number - 17) % 20 + 1);
        return;
    }
    // With a row size of 10, slot 23 has letter index 22 / 10 = 2 and place 22 % 10 + 1 = 3,
    // giving "C03". From slot 261 on the letters are used up, and the plain number is written.
    if (lib != nullptr && lib->row_size != 0 && number >= 1) {
        uint32_t r = lib->row_size;
        uint32_t letter = (number - 1) / r;
        if (letter < 26) {
            std::snprintf(text, size_t(size), "%c%.02u", char('A' + letter), (number - 1) % r + 1);
            return;
        }
    }
    std::snprintf(text, size_t(size), "%u", number);
}

// The inverse of encode_se_ref for everything but "[unknown]". Plain numbers are accepted in every
// layout, letters in either case. *number is set only on success.
int decode_se_ref(const char *text, uint32_t *number)
{
    const lm_handle *lib = library();
    uint32_t count = lib != nullptr ? lib->counts[LM_SE] : 0;
    uint32_t n = 0;
    if (decimal(text, &n)) {
        // Without a library there is no range to check against, so the number is taken as it is.
        if (lib == nullptr) {
            *number = n;
            return 1;
        }
    } else {
        char letter = char(std::toupper(static_cast<unsigned char>(text[0])));
        uint32_t row = 0;
        if (!std::isalpha(static_cast<unsigned char>(letter)) || !decimal(text + 1, &row)) return 0;
        if (lib != nullptr && !lib->exb120 && lib->row_size != 0) {
            uint32_t r = lib->row_size;
            if (row < 1 || row > r) return 0;
            // With a row size of 10, "C03" gives 3 + 2 * 10 = 23.
            n = row + uint32_t(letter - 'A') * r;
        } else {
            if (letter == 'A') {
                if (row < 1 || row > 16) return 0;
                n = row;
            } else {
                // The letter's place in the table selects its block of 20: "G20" gives 16 + 20 * 4
                // + 20 = 116. D is not in the table and is refused.
                const char *at = std::strchr(kExbLetters, letter);
                if (at == nullptr || row < 1 || row > 20) return 0;
                n = 16 + 20 * uint32_t(at - kExbLetters) + row;
            }
        }
    }
    // A count of 0 gives no upper limit to test, so then only slot 0 is refused, by the next line.
    if (lib != nullptr && count != 0 && (n < 1 || n > count)) return 0;
    if (lib != nullptr && n < 1) return 0;
    *number = n;
    return 1;
}

// Tries the text as a slot first, so "12" or "B3" needs no type word. Otherwise a type word must
// come first, in either case of letters, followed by a decimal number.
int simple_decode_element(const char *text, int *type, uint32_t *number)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    if (decode_se_ref(text, number)) {
        *type = LM_SE;
        return 1;
    }
    // Zero-filled and at most three letters long, so the word is terminated even when the text is
    // shorter.
    char word[4] = {};
    for (int i = 0; i < 3 && text[i] != '\0'; ++i)
        word[i] = char(std::tolower(static_cast<unsigned char>(text[i])));
    int t = -1;
    size_t skip = 3;
    if (std::strcmp(word, "mte") == 0 || std::strcmp(word, "chm") == 0)
        t = LM_MTE;
    else if (std::strcmp(word, "iee") == 0)
        t = LM_IEE;
    else if (std::strcmp(word, "dte") == 0 || std::strcmp(word, "cts") == 0)
        t = LM_DTE;
    else if (word[0] == 's' && word[1] == 'e')
        t = LM_SE, skip = 2;
    if (t < 0) return 0;
    const char *p = text + skip;
    // A slot allows only blanks between word and number, so "set 4" is refused. The other types
    // skip anything up to the first digit, which lets "dte-2" through.
    while (*p != '\0' && !std::isdigit(static_cast<unsigned char>(*p))) {
        if (*p != ' ' && *p != '\t' && t == LM_SE) return 0;
        ++p;
    }
    uint32_t n = 0;
    if (!decimal(p, &n)) return 0;
    // Slot numbers are range-checked here; numbers of the other types are not, and an impossible
    // one is first refused where the element is looked up.
    if (t == LM_SE && !decode_se_ref(p, &n)) return 0;
    *type = t;
    *number = n;
    return 1;
}

// Picks the name shown to people: slots by their layout name, a single iee as "door", others by
// the type name the device supplies. If the device is not open or does not answer, the built-in
// type names are used.
void get_pref_element_name(int type, uint32_t number, char *text, int size)
{
    const lm_handle *lib = library();
    if (type == LM_SE) {
        encode_se_ref(number, text, size);
        return;
    }
    if (lib != nullptr && type == LM_IEE && lib->counts[LM_IEE] == 1) {
        std::snprintf(text, size_t(size), "door");
        return;
    }
    char type_name[32] = {}, name[64] = {};
    int err = 0;
    // The order of the tests matters: the device is asked only once a library, an open device and
    // a type in range are certain.
    bool named =
        lib != nullptr && lib->dev >= 0 && lib->device_open && type >= 0 && type <= 3 &&
        th__encode_element(lib->dev, type, int(number), type_name, 0, name, sizeof name, &err);
    // A lone mte or drive needs no number to tell it apart, so its name goes without one, though
    // only when the device supplied the name.
    bool single = lib != nullptr && (type == LM_MTE || type == LM_DTE) && lib->counts[type] == 1;
    if (named && single)
        std::snprintf(text, size_t(size), "%s", type_name);
    else if (named)
        std::snprintf(text, size_t(size), "%s%u", type_name, number);
    else
        std::snprintf(text, size_t(size), "%s%u",
                      lm__eltype_to_text(type) ? lm__eltype_to_text(type) : "?", number);
}

// Resolves the slot a drive is to use and checks it against the library's range and the drive's
// use list. *out is set only on success.
int get_drive_se(lm_handle *drive, uint32_t slot, uint32_t *out, int must_hold, int *err)
{
    lm_handle *lib = library();
    if (drive == nullptr || drive->which != LM_WHICH_DRIVE) return fail(err, LM_ERR_WRONG_HANDLE);
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    bool current = slot == LM_SE_CURRENT;
    if (current) {
        if (drive->current_se == LM_SE_UNKNOWN) {
            if (!lib->zantu) return fail(err, LM_ERR_NO_CURRENT_SE);
            // A zantu library without a known slot starts at slot 1, and the choice stays in the
            // drive handle for later calls.
            drive->current_se = 1;
        }
        slot = drive->current_se;
    }
    // Range errors are told apart from a slot missing in the use list, so a caller stepping
    // through slots can recognise either end.
    if (slot > lib->highest_se) return fail(err, LM_ERR_END_OF_USE_LIST);
    if (slot < lib->lowest_se) return fail(err, LM_ERR_START_OF_USE_LIST);
    if (!se_usable(drive, slot)) return fail(err, LM_ERR_SE_NOT_IN_USE_LIST);
    // Applies only when the current slot was asked for: a cleaning slot cannot serve there, while
    // an explicitly named one is let through.
    if (current && must_hold) {
        const lm_element_state *e = get_element_state_p(LM_SE, slot);
        if (e == nullptr || (e->flags & LM_ES_CLEANING)) return fail(err, LM_ERR_NO_AVAILABLE_SE);
    }
    *out = slot;
    return 1;
}

int same_element(int ta, uint32_t na, int tb, uint32_t nb)
{
    return ta == tb && na == nb;
}

// The table position is the reference kind, so 6 is "vol" and 7 is "bar". Kinds outside the table
// read as "bad", the same as kind 0.
const char *ref_kind_name(int kind)
{
    static const char *const kNames[] = {"bad", "unk", "nor", "cur", "vac", "unl",
                                         "vol", "bar", "oid", "cln", "cap", "scr"};
    return kind >= 0 && kind < 12 ? kNames[kind] : "bad";
}

} // namespace kd::lm

// Returns null for an unknown type, so callers must test the result before printing it.
const char *lm__eltype_to_text(int type)
{
    return type >= 0 && type <= 3 ? kd::lm::kTypeNames[type] : nullptr;
}
