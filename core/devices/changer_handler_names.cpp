/* Element names ("se12", "dte2", "B03") and element addresses. */
#include "core/devices/changer_handler.h"
#include "core/devices/internal/changer_handler_internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace
{

using kd::th::field;
using kd::th::Handle;

// Translates between one-based element numbers, device addresses and the text form of an element.
// A number becomes an offset that depends on its type and on the library's numbering settings, and
// the type's first address is added to it. The way back finds the type whose address range holds
// the address, then undoes the storage numbering. The text routines work on numbers alone, but
// follow the same settings where storage has lettered rows, so the two must change together.
struct Prefix {
    const char *text;
    int type;
};
// The first four entries must stay in type order, because encoding takes its short name from
// kPrefixes[type]. The later ones are aliases that matter only for decoding.
const Prefix kPrefixes[] = {{"mte", 0}, {"se", 1}, {"iee", 2}, {"dte", 3},
                            {"chm", 0}, {"door", 2}, {"cts", 3}, {"drive", 3}};
const char *const kLongNames[4] = {"medium transport", "storage", "import/export", "data transport"};

// Slot naming scheme 2: the offset of storage number 1 to 116.
int scheme2_offset(int number)
{
    struct Run {
        int from, to, offset;
    };
    // The runs use each offset from 0 to 115 once, which lets unmap invert them by search. Number
    // 12 falls in the second run and gives 110 + 12 - 11 = 111.
    static const Run kRuns[] = {{1, 10, 0},    {11, 16, 110}, {17, 26, 10},  {27, 36, 60},
                                {37, 46, 20},  {47, 56, 70},  {57, 66, 30},  {67, 76, 80},
                                {77, 86, 40},  {87, 96, 90},  {97, 106, 50}, {107, 116, 100}};
    for (const Run &r : kRuns)
        if (number >= r.from && number <= r.to) return r.offset + number - r.from;
    return -1;
}

int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// Returns 0 and writes the offset, or returns an error code and leaves it alone. The number is not
// compared with the element count here; only scheme 2 has an upper limit, its 116 slots.
int offset_of(Handle *t, int type, int number, bool source, int *offset)
{
    if (type < 0 || type > 3) return TH_ERR_BAD_ELEMENT_TYPE;
    if (number <= 0) return TH_ERR_BAD_ELEMENT;
    int off = number - 1;
    if (type == TH_STORAGE && field(t, 25) == 2) {
        off = scheme2_offset(number);
        if (off < 0) return TH_ERR_BAD_ELEMENT;
    } else if (type == TH_STORAGE && field(t, 25) == 1) {
        // The last slot sits at offset 0 and the others keep their number: with 40 slots, 40 gives
        // 0, 1 gives 1 and 39 gives 39.
        off = uint32_t(number) == t->count[TH_STORAGE] ? 0 : number;
    } else if (type == TH_IMPORT_EXPORT && field(t, 24) == 1) {
        // One port number has two places: number 1 is offset 0 as a source and 1 as a destination,
        // number 2 is 3 and 4.
        if (source) off = number == 2 ? 3 : number - 1;
        else off = number == 1 ? 1 : 4;
    }
    *offset = off;
    return 0;
}

} // namespace

namespace kd::th
{

static int map_any(Handle *t, int type, int number, bool source, int *address)
{
    int off = 0;
    if (int c = offset_of(t, type, number, source, &off); c != 0) return c;
    // Element addresses are 16 bits on the wire; a number past them names
    // no element rather than a wrapped one.
    int64_t a = int64_t(t->first[type]) + off;
    if (a > 0xFFFF) return TH_ERR_BAD_ELEMENT;
    *address = int(a);
    return 0;
}

// Differs from map_dst only for import/export elements when field 24 is 1.
int map_src(Handle *t, int type, int number, int *address)
{
    return map_any(t, type, number, true, address);
}

int map_dst(Handle *t, int type, int number, int *address)
{
    return map_any(t, type, number, false, address);
}

int unmap(Handle *t, int address, int *type, int *number)
{
    // If address ranges overlap, the type listed earlier wins.
    static const int kOrder[4] = {TH_STORAGE, TH_DATA_TRANSFER, TH_TRANSPORT, TH_IMPORT_EXPORT};
    for (int ty : kOrder) {
        int64_t off = int64_t(address) - t->first[ty];
        // The range ends before first plus count, so a type without elements matches nothing.
        if (off < 0 || off >= int64_t(t->count[ty])) continue;
        *type = ty;
        if (ty == TH_STORAGE && field(t, 25) == 2) {
            for (int n = 1; n <= 116; ++n)
                if (scheme2_offset(n) == off) {
                    *number = n;
                    return 0;
                }
            return TH_ERR_BAD_ELEMENT;
        }
        // Undoes the rotated numbering: offset 0 is the highest slot number, any other offset is
        // the number itself.
        if (ty == TH_STORAGE && field(t, 25) == 1) {
            *number = off == 0 ? int(t->count[TH_STORAGE]) : int(off);
            return 0;
        }
        *number = int(off) + 1;
        return 0;
    }
    return TH_ERR_BAD_ELEMENT;
}

} // namespace kd::th

// Gives the address the element has as a source, which for some ports is not the one a move to it
// would use.
int th__map(int h, int type, int number, int *address, int *err)
{
    Handle *t = kd::th::handle(h, err);
    if (t == nullptr) return 0;
    int c = kd::th::map_src(t, type, number, address);
    return c != 0 ? fail(err, c) : 1;
}

int th__unmap(int h, int address, int *type, int *number, int *err)
{
    Handle *t = kd::th::handle(h, err);
    if (t == nullptr) return 0;
    int c = kd::th::unmap(t, address, type, number);
    return c != 0 ? fail(err, c) : 1;
}

// Returns the element number, with storage as the type when no prefix matches. The number is not
// checked against the element count.
int th__decode_element(int h, const char *text, int *type, int *err)
{
    Handle *t = kd::th::handle(h, err);
    if (t == nullptr) return 0;
    kd::th::trace(t, "decode_element: h=0x%x, element=\"%s\"\n", h, text);
    const char *p = text;
    *type = TH_STORAGE;
    for (const Prefix &x : kPrefixes) {
        size_t n = std::strlen(x.text);
        if (std::strncmp(p, x.text, n) == 0) {
            *type = x.type;
            p += n;
            break;
        }
    }
    bool rows = *type == TH_STORAGE && (t->flags & kd::th::kRows);
    int row = -1;
    long slot = 0;
    bool digits = false;
    for (; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ' || c == '\t') continue;
        if (std::isdigit(c)) {
            // Tested before the multiplication, so slot cannot grow past 1000009 and the later int
            // conversion holds it.
            if (slot > 100000) return fail(err, TH_ERR_BAD_ELEMENT);
            slot = slot * 10 + (c - '0');
            digits = true;
        } else if (std::isalpha(c) && rows && row < 0 && !digits) {
            // One row letter is accepted, in either case, and only ahead of the digits; a second
            // letter ends in the error branch.
            row = std::tolower(c) - 'a';
            if (row > field(t, 1)) return fail(err, TH_ERR_BAD_ELEMENT);
        } else {
            return fail(err, TH_ERR_BAD_ELEMENT);
        }
    }
    // A bare prefix such as "dte" means the first element.
    if (!digits) slot = 1;
    if (row < 0) return int(slot);
    if (field(t, 2) != 0 && slot > field(t, 2)) return fail(err, TH_ERR_BAD_ELEMENT);
    if (field(t, 25) == 2) {
        if (row == 0) return int(slot);
        // Row A holds 16 slots and later rows 20, so B01 is 1 + 20 - 4 = 17 and C01 is 37. Row D
        // is skipped, which makes E01 1 + 80 - 24 = 57.
        if (row == 1 || row == 2) return int(slot) + row * 20 - 4;
        if (row == 3) return fail(err, TH_ERR_BAD_ELEMENT);
        return int(slot) + row * 20 - 24;
    }
    // With 10 slots a row, "B03" is 1 * 10 + 3 = 13.
    return row * field(t, 2) + int(slot);
}

int th__encode_element(int h, int type, int number, char *type_name, int long_name, char *text,
                       int size, int *err)
{
    Handle *t = kd::th::handle(h, err);
    if (t == nullptr) return 0;
    kd::th::trace(t, "encode_element: h=0x%x, %s 0x%x\n", h,
                  type >= 0 && type <= 3 ? kLongNames[type] : "?", number);
    if (type < 0 || type > 3) return fail(err, TH_ERR_BAD_ELEMENT_TYPE);
    if (number <= 0) return fail(err, TH_ERR_BAD_ELEMENT);
    // The caller's type_name buffer must hold 32 bytes; null skips the name.
    if (type_name != nullptr) std::snprintf(type_name, 32, "%s", long_name ? kLongNames[type] : kPrefixes[type].text);
    if (type == TH_STORAGE && (t->flags & kd::th::kRows)) {
        int letter = 0, slot = 0;
        if (field(t, 25) == 2) {
            if (number <= 16) {
                letter = 0;
                slot = number;
            } else {
                // Number 57 gives k = 3, which becomes letter 4 and slot 1, so the text is E01,
                // matching the decoder.
                int k = (number - 17) / 20 + 1; // B, C, then E on: row D is not used
                letter = k >= 3 ? k + 1 : k;
                slot = (number - 17) % 20 + 1;
            }
        } else if (field(t, 2) > 0) {
            letter = (number - 1) / field(t, 2);
            slot = (number - 1) % field(t, 2) + 1;
        } else {
            slot = number;
        }
        // Rows past Z have no letter.
        if (letter > 25) return fail(err, TH_ERR_BAD_ELEMENT);
        std::snprintf(text, size_t(size), "%c%.02d", 'A' + letter, slot);
    } else {
        std::snprintf(text, size_t(size), "%d", number);
    }
    return 1;
}
