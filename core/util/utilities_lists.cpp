/* Number, pointer and range lists, growable text strings, text block lines,
 * day words and masks, octal fields and file type letters. */
#include "core/util/utilities.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/memory/memory.h"
#include "platform/text/bounded_strings.h"

namespace
{

// Keeps growable blocks of numbers, pointers and text, and turns weekday words into bit masks and
// back. A list is one allocated block behind the caller's pointer, which growing may change; null
// stands for an empty list. Range lists reuse the number list with two values per range, kept in
// ascending order by the add and remove functions. The day conversions in both directions walk
// cvu__day_tab, so its row order is part of their logic.
const char kNumListTag[] = "CVcvu/num list";
const char kPtrListTag[] = "CVcvu/ptr list";
const char kStrTag[] = "CVcvu/text string";

// Longest day text with commas that cvu__get_days_from_string reads.
constexpr int kDaysTextMax = 1500;

// Makes room for room more items in a list block of header H holding items
// of type T, growing it to the next multiple of the step; the block is
// unchanged when it cannot grow.
template <typename H, typename T> bool reserve(H **list, const char *tag, int room)
{
    H *l = *list;
    if (l != nullptr && l->capacity - l->count >= room) return true;
    int count = l != nullptr ? l->count : 0;
    // Smallest multiple of the step that holds count + room items. With a step of 8, count 7 and
    // room 1 give one step, while count 8 and room 1 give 8 / 8 + 1 = 2 steps, 16 items.
    int capacity = ((count + room - 1) / CVU_LIST_STEP + 1) * CVU_LIST_STEP;
    int size = static_cast<int>(sizeof(H) + sizeof(T) * capacity);
    void *grown = l != nullptr ? mm__realloc(tag, l, size) : mm__malloc(tag, size);
    if (grown == nullptr) return false;
    l = static_cast<H *>(grown);
    l->capacity = capacity;
    l->count = count;
    *list = l;
    return true;
}

// Room for two more values (a pair) without touching the list on failure.
bool reserve_pair(cvu_num_list **list)
{
    return reserve<cvu_num_list, int32_t>(list, kNumListTag, 2);
}

int no_memory(int *err)
{
    *err = CVU_ERR_NO_MEMORY;
    return 0;
}

// at indexes the pair's first value, not its rank: removing at 2 from {1, 3, 5, 7, 9, 9} leaves
// {1, 3, 9, 9}.
void remove_pair(cvu_num_list *l, int at)
{
    std::memmove(&l->values[at], &l->values[at + 2],
                 sizeof(int32_t) * static_cast<size_t>(l->count - at - 2));
    l->count -= 2;
}

bool insert_pair(cvu_num_list **list, int at, int first, int last)
{
    if (!reserve_pair(list)) return false;
    cvu_num_list *l = *list;
    std::memmove(&l->values[at + 2], &l->values[at],
                 sizeof(int32_t) * static_cast<size_t>(l->count - at));
    l->values[at] = first;
    l->values[at + 1] = last;
    l->count += 2;
    return true;
}

bool str_reserve(cvu_str *str, int more)
{
    int need = str->length + more + 1;
    if (str->buf != nullptr && need <= str->capacity) return true;
    int capacity = (need + CVU_STR_STEP - 1) / CVU_STR_STEP * CVU_STR_STEP;
    void *grown = str->buf != nullptr ? mm__realloc(kStrTag, str->buf, capacity)
                                      : mm__malloc(kStrTag, capacity);
    if (grown == nullptr) return false;
    // end still refers to the old block here; cvu__append_to_str sets it again once the text is
    // copied.
    str->buf = static_cast<char *>(grown);
    str->capacity = capacity;
    return true;
}

bool is_group(const cvu_day_row &row)
{
    return (row.forms & CVU_DAY_GROUP) != 0;
}

int form_of(int flags)
{
    int form = flags & CVU_DAYS_FORM_MASK;
    return form != 0 ? form : CVU_DAY_FULL;
}

// Appends word to out after a blank when out is not empty, capitalised
// unless lower.
void put_word(std::string &out, const char *word, bool lower, const char *before = " ")
{
    if (!out.empty() && before != nullptr) out += before;
    size_t at = out.size();
    out += word;
    if (!lower && at < out.size())
        out[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[at])));
}

void finish_text(const std::string &text, char *buf, int size)
{
    sncopystr(buf, text.c_str(), size);
}

// The index of the row of word (case ignored), or of the end row.
int find_day_row(const std::string &word)
{
    // An unknown word yields the end row, whose bits and number are 0, so callers can read it
    // unchecked.
    int i = 0;
    for (; cvu__day_tab[i].word[0] != '\0'; ++i)
        if (strcasecmp(cvu__day_tab[i].word, word.c_str()) == 0) break;
    return i;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

} // namespace

// Days run from Sunday to Saturday so that dash ranges and runs can go by position. "daily"
// precedes the smaller groups so that it wins for a full mask, and the empty word ends the
// searches. Today and yesterday have no bits, so they cannot enter a mask.
const cvu_day_row cvu__day_tab[] = {
    {"sunday", CVU_SUNDAY, 1, CVU_DAY_FULL},
    {"sundays", CVU_SUNDAY, 1, CVU_DAY_PLURAL},
    {"sun", CVU_SUNDAY, 1, CVU_DAY_ABBREV},
    {"monday", CVU_MONDAY, 2, CVU_DAY_FULL},
    {"mondays", CVU_MONDAY, 2, CVU_DAY_PLURAL},
    {"mon", CVU_MONDAY, 2, CVU_DAY_ABBREV},
    {"tuesday", CVU_TUESDAY, 3, CVU_DAY_FULL},
    {"tuesdays", CVU_TUESDAY, 3, CVU_DAY_PLURAL},
    {"tue", CVU_TUESDAY, 3, CVU_DAY_ABBREV},
    {"tues", CVU_TUESDAY, 3, CVU_DAY_ABBREV},
    {"wednesday", CVU_WEDNESDAY, 4, CVU_DAY_FULL},
    {"wednesdays", CVU_WEDNESDAY, 4, CVU_DAY_PLURAL},
    {"wed", CVU_WEDNESDAY, 4, CVU_DAY_ABBREV},
    {"thursday", CVU_THURSDAY, 5, CVU_DAY_FULL},
    {"thursdays", CVU_THURSDAY, 5, CVU_DAY_PLURAL},
    {"thu", CVU_THURSDAY, 5, CVU_DAY_ABBREV},
    {"thur", CVU_THURSDAY, 5, CVU_DAY_ABBREV},
    {"thurs", CVU_THURSDAY, 5, CVU_DAY_ABBREV},
    {"friday", CVU_FRIDAY, 6, CVU_DAY_FULL},
    {"fridays", CVU_FRIDAY, 6, CVU_DAY_PLURAL},
    {"fri", CVU_FRIDAY, 6, CVU_DAY_ABBREV},
    {"saturday", CVU_SATURDAY, 7, CVU_DAY_FULL},
    {"saturdays", CVU_SATURDAY, 7, CVU_DAY_PLURAL},
    {"sat", CVU_SATURDAY, 7, CVU_DAY_ABBREV},
    {"daily", CVU_ALL_DAYS, 0, CVU_DAY_FULL | CVU_DAY_PLURAL | CVU_DAY_ABBREV | CVU_DAY_GROUP},
    {"weekday", 0x3e, 0, CVU_DAY_FULL | CVU_DAY_ABBREV | CVU_DAY_GROUP},
    {"weekdays", 0x3e, 0, CVU_DAY_PLURAL | CVU_DAY_ABBREV | CVU_DAY_GROUP},
    {"weekend", 0x41, 0, CVU_DAY_FULL | CVU_DAY_ABBREV | CVU_DAY_GROUP},
    {"weekends", 0x41, 0, CVU_DAY_PLURAL | CVU_DAY_ABBREV | CVU_DAY_GROUP},
    {"today", 0, -1, CVU_DAY_RELATIVE},
    {"yesterday", 0, -2, CVU_DAY_RELATIVE},
    {"", 0, 0, 0},
};

// Duplicates are kept. Callers must not hold on to an old copy of *list, since the block may move.
int cvu__add_to_num_list(cvu_num_list **list, int value, int *err)
{
    *err = 0;
    if (!reserve<cvu_num_list, int32_t>(list, kNumListTag, 1)) return no_memory(err);
    (*list)->values[(*list)->count++] = value;
    return 1;
}

int cvu__free_num_list(cvu_num_list **list)
{
    if (*list != nullptr) mm__free(kNumListTag, *list);
    *list = nullptr;
    return 1;
}

// Order counts: {1, 2} and {2, 1} differ. A null list equals one with count 0.
int cvu__equiv_num_list(const cvu_num_list *a, const cvu_num_list *b)
{
    int na = a != nullptr ? a->count : 0, nb = b != nullptr ? b->count : 0;
    if (na != nb) return 0;
    return na == 0 || std::memcmp(a->values, b->values, sizeof(int32_t) * na) == 0 ? 1 : 0;
}

// src must not be the list in *dst, which is freed before src is read.
int cvu__copy_num_list(cvu_num_list **dst, const cvu_num_list *src, int *err)
{
    *err = 0;
    cvu__free_num_list(dst);
    if (src == nullptr) return 1;
    for (int i = 0; i < src->count; ++i) {
        if (!cvu__add_to_num_list(dst, src->values[i], err)) {
            cvu__free_num_list(dst);
            return 0;
        }
    }
    return 1;
}

int cvu__find_in_num_list(const cvu_num_list *list, int value, int *index)
{
    *index = -1;
    if (list == nullptr) return 0;
    for (int i = 0; i < list->count; ++i) {
        if (list->values[i] == value) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

// Stores the pointer itself; cvu__free_ptr_list later releases the block without touching the
// items.
int cvu__add_to_ptr_list(cvu_ptr_list **list, void *item, int *err)
{
    *err = 0;
    if (!reserve<cvu_ptr_list, void *>(list, kPtrListTag, 1)) return no_memory(err);
    (*list)->items[(*list)->count++] = item;
    return 1;
}

int cvu__free_ptr_list(cvu_ptr_list **list)
{
    if (*list != nullptr) mm__free(kPtrListTag, *list);
    *list = nullptr;
    return 1;
}

// Ranges include both ends and merge when they overlap or touch. Adding 5..8 to {1, 4, 10, 12}: 5
// touches 4, so the first pair is taken out and the range becomes 1..8; 8 is below 10 - 1, so the
// result is {1, 8, 10, 12}. first must not exceed last.
int cvu__add_to_range_list(cvu_num_list **list, int first, int last, int *err)
{
    *err = 0;
    // Room for the one pair a merge may insert is made first, so that a
    // failure leaves the list as it was.
    if (!reserve_pair(list)) return no_memory(err);
    // Stays valid for the whole loop: the room is already there, so insert_pair below neither
    // fails nor moves the block.
    cvu_num_list *l = *list;
    int at = 0;
    while (at < l->count) {
        int lo = l->values[at], hi = l->values[at + 1];
        if (first < lo) {
            if (last < lo - 1) {
                insert_pair(list, at, first, last);
                return 1;
            }
            if (last <= hi) {
                l->values[at] = first;
                return 1;
            }
            // The new range swallows this pair; at stays because the next pair slides into its
            // place.
            remove_pair(l, at);
            continue;
        }
        if (first > hi + 1) {
            at += 2;
            continue;
        }
        if (last <= hi) return 1;
        // The range starts in or right behind this pair and runs past it, so it takes over lo and
        // goes on merging.
        remove_pair(l, at);
        first = lo;
    }
    insert_pair(list, l->count, first, last);
    return 1;
}

// The cut values stay as ends of what remains: removing 3..6 from {1, 10} gives {1, 3, 6, 10},
// while removing 0..12 drops the pair.
int cvu__remove_from_range_list(cvu_num_list **list, int first, int last, int *err)
{
    *err = 0;
    if (*list == nullptr) return 1;
    int at = 0;
    while (at < (*list)->count) {
        cvu_num_list *l = *list;
        int lo = l->values[at], hi = l->values[at + 1];
        if (first <= lo) {
            if (last <= lo) {
                at += 2;
            } else if (last < hi) {
                l->values[at] = last;
                at += 2;
            } else {
                remove_pair(l, at);
            }
            continue;
        }
        if (first >= hi) {
            at += 2;
        } else if (last >= hi) {
            l->values[at + 1] = first;
            at += 2;
        } else {
            // In a sorted list only a range strictly inside one pair gets here, so no other pair
            // has changed when memory runs out. The block may move, hence *list is used below
            // instead of l.
            if (!reserve_pair(list)) return no_memory(err);
            (*list)->values[at + 1] = first;
            insert_pair(list, at + 2, last, hi);
            at += 4;
        }
    }
    if ((*list)->count == 0) cvu__free_num_list(list);
    return 1;
}

void cvu__init_str(cvu_str *str)
{
    *str = cvu_str{};
}

// Null or empty text succeeds without allocating, so buf may still be null after a successful
// call.
int cvu__append_to_str(cvu_str *str, const char *text)
{
    if (text == nullptr || *text == '\0') return 1;
    int n = static_cast<int>(std::strlen(text));
    if (!str_reserve(str, n)) return 0;
    std::memcpy(str->buf + str->length, text, static_cast<size_t>(n) + 1);
    str->length += n;
    str->end = str->buf + str->length;
    return 1;
}

int cvu__vprintf_to_str(cvu_str *str, const char *format, va_list args)
{
    char text[CVU_PRINTF_MAX];
    text[0] = '\0';
    vsninsertf(text, sizeof text, 0, format, args);
    return cvu__append_to_str(str, text);
}

int cvu__printf_to_str(cvu_str *str, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = cvu__vprintf_to_str(str, format, args);
    va_end(args);
    return rc;
}

void cvu__free_str(cvu_str *str)
{
    if (str == nullptr) return;
    if (str->buf != nullptr) mm__free(kStrTag, str->buf);
    *str = cvu_str{};
}

// Hands lines to fn, ending them at a newline or null byte. When fn sets an error the position is
// already behind that line, so another call goes on from there.
int cvu__peruse_textb(cvu_textb_cursor *cursor, cvu_textb_line_fn fn, int *err)
{
    *err = 0;
    const cvu_textb *b = cursor->block;
    char line[CVU_TEXTB_LINE_MAX + 1];
    int n = 0;
    while (cursor->position < b->length) {
        char c = b->bytes[cursor->position++];
        if (c == '\n' || c == '\0') {
            line[n] = '\0';
            n = 0;
            fn(cursor, line, err);
            if (*err != 0) return 0;
            continue;
        }
        line[n++] = c;
        // A line that fills the buffer is handed over at this length and ends the call; the unread
        // rest waits for the next call on the same cursor.
        if (n == CVU_TEXTB_LINE_MAX) {
            line[n] = '\0';
            fn(cursor, line, err);
            return *err == 0 ? 1 : 0;
        }
    }
    if (n > 0) {
        line[n] = '\0';
        fn(cursor, line, err);
    }
    return *err == 0 ? 1 : 0;
}

// buf must hold CVU_DAYS_TEXT_MAX bytes. Days are struck from mask once named, so a day covered by
// "weekday" is not listed again.
char *cvu__get_days_from_mask(int mask, int flags, char *buf)
{
    std::string out;
    int form = form_of(flags);
    bool lower = (flags & CVU_DAYS_LOWER) != 0;
    if (flags & CVU_DAYS_GROUPS) {
        for (const cvu_day_row *r = cvu__day_tab; r->word[0] != '\0'; ++r) {
            if (!is_group(*r) || (r->forms & form) == 0 || (r->bits & ~mask) != 0) continue;
            put_word(out, r->word, true);
            mask &= ~r->bits;
        }
    }
    // A run of consecutive days: its first and last word, length and bits.
    const char *run_first = nullptr, *run_last = nullptr;
    int run_length = 0, run_bits = 0;
    // Writes the run collected so far: one day as "Monday", two as "Monday Tuesday", three or more
    // as "Monday-Wednesday".
    auto flush = [&] {
        if (run_length == 0) return;
        put_word(out, run_first, lower);
        if (run_length == 2) put_word(out, run_last, lower);
        if (run_length >= 3) put_word(out, run_last, lower, "-");
        mask &= ~run_bits;
        run_length = run_bits = 0;
    };
    for (const cvu_day_row *r = cvu__day_tab; r->word[0] != '\0'; ++r) {
        if (is_group(*r) || (r->forms & form) == 0 || r->bits == 0) continue;
        if ((flags & CVU_DAYS_RUNS) == 0) {
            if (mask & r->bits) {
                put_word(out, r->word, lower);
                mask &= ~r->bits;
            }
            continue;
        }
        if (run_bits & r->bits) continue; // a second abbreviation of a day in the run
        if (mask & r->bits) {
            if (run_length++ == 0) run_first = r->word;
            run_last = r->word;
            run_bits |= r->bits;
        } else {
            flush();
        }
    }
    // Closes a run that lasts through Saturday; runs do not wrap round to Sunday.
    flush();
    finish_text(out, buf, CVU_DAYS_TEXT_MAX);
    return buf;
}

char *cvu__get_day_from_value(int number, int flags, char *buf)
{
    int form = form_of(flags);
    const cvu_day_row *found = nullptr;
    // There is no stop at a match, so the last fitting row wins: number 3 abbreviated gives
    // "Tues", where the mask function writes "Tue".
    for (const cvu_day_row *r = cvu__day_tab; r->word[0] != '\0'; ++r)
        if (!is_group(*r) && (r->forms & (form | CVU_DAY_RELATIVE)) != 0 && r->number == number)
            found = r;
    std::string out;
    if (found != nullptr)
        put_word(out, found->word,
                 (flags & CVU_DAYS_LOWER) != 0 || (found->forms & CVU_DAY_RELATIVE) != 0);
    // The longest word is "Wednesdays", so buf needs 11 bytes.
    std::strcpy(buf, out.c_str());
    return buf;
}

// Words that are understood enter mask even when others are not. The first bad word sets err and
// bad, and a single one makes the result 0.
int cvu__get_days_from_string(const char *text, int *mask, char *bad, int bad_len, int *err)
{
    *mask = 0;
    *err = 0;
    if (bad != nullptr && bad_len > 0) bad[0] = '\0';
    std::string copy = text != nullptr ? text : "";
    if (copy.find(',') != std::string::npos) {
        if (static_cast<int>(copy.size()) > kDaysTextMax) {
            *err = CVU_ERR_TOKEN_TOO_LONG;
            return 0;
        }
        for (char &c : copy)
            if (c == ',') c = ' ';
    }
    std::string token(copy.size() + 1, '\0');
    tx_token_state state{};
    state.cursor = copy.c_str();
    bool all = true;
    while (tx__next_token(&state, token.data())) {
        std::string word = token.c_str();
        size_t dash = word.find('-');
        // Without a dash both ends are the same row. A missing end, as in "mon-", looks up the
        // empty word and gets the end row.
        int a = find_day_row(dash == std::string::npos ? word : word.substr(0, dash));
        int b = dash == std::string::npos ? a : find_day_row(word.substr(dash + 1));
        const cvu_day_row &ra = cvu__day_tab[a], &rb = cvu__day_tab[b];
        // Bits of 0 rule out unknown words and relative days, b >= a rules out backward ranges
        // such as "fri-mon", and a group cannot be joined to another row.
        bool understood =
            ra.bits != 0 && rb.bits != 0 && b >= a && (a == b || (!is_group(ra) && !is_group(rb)));
        // The range mask combines the first day's bit and those below it with the last day's bit
        // and those above it, so the earlier day must have the higher bit. With 0x20 for Monday
        // and 0x02 for Friday, 0x3f & ~0x01 is 0x3e, the weekday mask.
        if (understood) {
            *mask |= a == b ? ra.bits : (((ra.bits << 1) - 1) & ~(rb.bits - 1));
            continue;
        }
        if (all) {
            *err = CVU_ERR_BAD_DAY;
            if (bad != nullptr && !sncopystr(bad, word.c_str(), bad_len)) {
                bad[0] = '\0';
                *err = CVU_ERR_TOKEN_TOO_LONG;
            }
        }
        all = false;
    }
    return all ? 1 : 0;
}

// Sunday is 1 and Saturday 7, today -1 and yesterday -2; groups, unknown words and null give 0.
int cvu__get_day_value_from_string(const char *word)
{
    return word != nullptr ? cvu__day_tab[find_day_row(word)].number : 0;
}

// Fills width - 1 digits from the right and leaves the last byte to the caller: 420 in width 8
// gives "0000644" in field[0] to field[6]. Higher digits that do not fit are dropped.
void cvu__to_oct_proc(uint32_t value, int width, char *field)
{
    for (int i = width - 2; i >= 0; --i) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

// Reads up to a blank, a null byte or the width, so the field need not be terminated: "  644 "
// gives 420. Blanks alone, or another character among the digits, give -1.
int32_t cvu__from_oct_proc(int width, const char *field)
{
    int i = 0;
    while (i < width && is_blank(field[i]))
        ++i;
    if (i == width) return -1;
    uint32_t value = 0;
    for (; i < width; ++i) {
        char c = field[i];
        if (c >= '0' && c <= '7') {
            value = value * 8 + static_cast<uint32_t>(c - '0');
            continue;
        }
        if (c != '\0' && !is_blank(c)) return -1;
        break;
    }
    return static_cast<int32_t>(value);
}

// Bits 12 to 15 pick one of 16 letters, so 0x6000 gives 'd'; the mask keeps the index inside the
// table.
char cvu__mode_to_char(unsigned int mode)
{
    static const char letters[] = "?-LlcbdpS???????";
    return letters[(mode >> 12) & 0xf];
}
