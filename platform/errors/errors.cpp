// Error codes and their texts: per-thread registry of module tables, extra
// codes, composition of the text of any code, and the error printer.
#include "platform/errors/errors.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string.h>

#include "platform/text/bounded_strings.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "platform/internal/module_init.h"
#include "platform/internal/system_texts.h"

namespace
{

// Turns error codes into text, using two growing lists kept per thread in State: module tables
// held by reference and extra texts held as copies. compose picks the source by the kind of code,
// and the text functions, er__got_text and the printer go through it; er__text_from_code looks at
// module tables alone. Registering and changing settings need er__init on the same thread first
// and do nothing without a state. Composing also works with a null state, using defaults. The
// lists last until the final er__term.
constexpr int kTextSize = 256;
constexpr int kRegGrowth = 8;
constexpr int kExtGrowth = 5;

struct Registration {
    int uses;
    const char *short_name;
    const char *title;
    const er_table_row *table;
};

struct Extra {
    int code;
    char *text;
};

struct State {
    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() { release(); }

    // Frees the lists through the memory manager, under the tags its table
    // shows; the final term does it before it ends the manager.
    void release()
    {
        if (regs != nullptr) mm__free("FSPer/er_term/er__reg_p", regs);
        // Each text is its own allocation, so the texts go before the array that holds their
        // pointers.
        for (int i = 0; i < extra_count; ++i)
            mm__free("FSPer/ext", extras[i].text);
        if (extras != nullptr) mm__free("FSPer/extp", extras);
        // Cleared so that a second call frees nothing: the last er__term calls release, and the
        // destructor calls it again.
        regs = nullptr;
        extras = nullptr;
        reg_count = reg_capacity = extra_count = extra_capacity = 0;
    }

    FILE *out = stderr;
    int prefix_char = 0;
    bool suppress = false;
    Registration *regs = nullptr;
    int reg_count = 0;
    int reg_capacity = 0;
    Extra *extras = nullptr;
    int extra_count = 0;
    int extra_capacity = 0;
    char text[kTextSize] = {};
    char prefix[kTextSize] = {}; // empty: no prefix
};

using ErModule = kd::Module<State, TLS_CONSUMER_ER, ER_VERSION>;

// Room for one more entry in a list that grows by `growth` entries at a time;
// the first block and its regrowths carry different tags. False when the
// memory manager refuses, leaving the list as it was.
template <typename T>
bool make_room(T *&list, int count, int &capacity, int growth, const char *first_tag,
               const char *tag)
{
    if (count < capacity) return true;
    // Capacity grows by a fixed step: with growth 8 the first registration allocates 8 entries and
    // the ninth regrows the block to 16. Regrowth may move the entries, so a pointer into the list
    // holds only until the next addition.
    int bytes = (capacity + growth) * static_cast<int>(sizeof(T));
    void *grown = list == nullptr ? mm__malloc(first_tag, bytes) : mm__realloc(tag, list, bytes);
    if (grown == nullptr) return false;
    list = static_cast<T *>(grown);
    capacity += growth;
    return true;
}

// The state of a thread that may never have initialised the module: texts
// are composed with defaults there, without the "tls:" message.
State *state()
{
    return ErModule::peek();
}

// Texts of threads that never initialised the module.
thread_local char t_fallback_text[kTextSize];

// The module number of a module code, or -1.
int module_of(int code)
{
    // Works unsigned so that codes with the top bit set divide correctly. 0x20002C02 loses the
    // base bit, and 0x2C02 / 256 gives module 44. Higher bits left in the code make the quotient
    // exceed ER_MODULE_MAX, which yields -1.
    auto u = static_cast<uint32_t>(code);
    if ((u & ER_MODULE_BASE) == 0) return -1;
    uint32_t m = (u & ~static_cast<uint32_t>(ER_MODULE_BASE)) / 256;
    return (m >= ER_MODULE_MIN && m <= ER_MODULE_MAX) ? static_cast<int>(m) : -1;
}

const Registration *registration_of(const State *s, int module)
{
    if (s == nullptr) return nullptr;
    for (int i = 0; i < s->reg_count; ++i) {
        const er_table_row *table = s->regs[i].table;
        // The module number is read from the first row alone, so a table holding just its end row
        // has none and is passed over.
        if (table == nullptr || table[0].code == 0) continue;
        if (module_of(static_cast<int>(table[0].code)) == module) return &s->regs[i];
    }
    return nullptr;
}

const char *row_text(const State *s, int code)
{
    int module = module_of(code);
    if (module < 0) return nullptr;
    const Registration *reg = registration_of(s, module);
    if (reg == nullptr) return nullptr;
    // A zero low byte names the module itself: 0x20002C00 gives the title of module 44, while
    // 0x20002C02 searches its rows.
    if ((static_cast<uint32_t>(code) & 0xff) == 0) return reg->title;
    // The loop has no length to go by and relies on the end row with code 0.
    for (const er_table_row *row = reg->table; row->code != 0; ++row)
        if (row->code == static_cast<uint32_t>(code)) return row->text;
    return nullptr;
}

const char *extra_text(const State *s, int code)
{
    if (s == nullptr) return nullptr;
    for (int i = 0; i < s->extra_count; ++i)
        if (s->extras[i].code == code) return s->extras[i].text;
    return nullptr;
}

// Composes the text of code into out (kTextSize bytes); false when nothing
// is known of the code.
bool compose(const State *s, int code, char *out)
{
    out[0] = '\0';
    bool suppress = s != nullptr && s->suppress;
    int module = module_of(code);
    // This branch handles every module code and returns true even without a table, so such a code
    // never reaches the system or extra lookups.
    if (module >= 0) {
        const Registration *reg = registration_of(s, module);
        // row_text uses the same registration lookup, so a non-null row implies that reg is
        // non-null below.
        const char *row = row_text(s, code);
        if (row != nullptr) {
            if (suppress)
                sninsertf(out, kTextSize, 0, "%s", row);
            else
                sninsertf(out, kTextSize, 0, "%s (%s)", row, reg->title);
        } else if (reg != nullptr && !suppress) {
            sninsertf(out, kTextSize, 0, "error code %X (%s)", static_cast<unsigned>(code),
                      reg->title);
        } else {
            sninsertf(out, kTextSize, 0, "error code %X", static_cast<unsigned>(code));
        }
        return true;
    }
    // Success counts as known, with the empty text set at the top.
    if (code == 0) return true;
    if (code > 0 && code < kd::er::errno_count()) {
        kd::er::errno_text(code, out, kTextSize);
        return true;
    }
    // Strips the system base: 0x10002746 becomes 10054, a socket error. Codes without that bit,
    // such as 0xC0000005, pass through unchanged.
    int value =
        static_cast<int>(static_cast<uint32_t>(code) & ~static_cast<uint32_t>(ER_SYSTEM_BASE));
    if (kd::er::system_text(value, out, kTextSize)) return true;
    // Asked last and with the unstripped code, so an extra text cannot replace a system text.
    if (const char *text = extra_text(s, code)) {
        sninsertf(out, kTextSize, 0, "%s", text);
        return true;
    }
    return false;
}

void compose_or_fallback(const State *s, int code, char *out)
{
    if (!compose(s, code, out))
        sninsertf(out, kTextSize, 0, "error code %d (0x%X) (no message text)", code,
                  static_cast<unsigned>(code));
}

} // namespace

extern "C" {

int er__init(void)
{
    return ErModule::init([](State &) { mm__init(); });
}

void er__term(void)
{
    ErModule::term([](State &s) {
        s.release();
        mm__term();
    });
}

void er__register(const char *short_name, const char *title, const er_table_row *table)
{
    State *s = ErModule::state();
    if (s == nullptr || table == nullptr) return;
    for (int i = 0; i < s->reg_count; ++i) {
        Registration &r = s->regs[i];
        // Names are compared by content, and a null name never matches, so it adds a new entry
        // each time. Two empty tables both have first code 0, so repeating one under the same name
        // is merely counted.
        if (r.table[0].code == table[0].code && short_name != nullptr && r.short_name != nullptr &&
            std::strcmp(r.short_name, short_name) == 0) {
            ++r.uses;
            return;
        }
    }
    if (!make_room(s->regs, s->reg_count, s->reg_capacity, kRegGrowth, "FSPer/er_reg/initlist",
                   "FSPer/er_reg/list"))
        return;
    s->regs[s->reg_count++] = {1, short_name, title, table};
}

void er__register_ext(int code, const char *text)
{
    State *s = ErModule::state();
    if (s == nullptr || text == nullptr) return;
    if (extra_text(s, code) != nullptr) return;
    if (!make_room(s->extras, s->extra_count, s->extra_capacity, kExtGrowth,
                   "FSPer/er_ext/initlist", "FSPer/er_ext/list"))
        return;
    size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(mm__malloc("ER/ext", static_cast<int>(length + 1)));
    if (copy == nullptr) return;
    std::memcpy(copy, text, length + 1);
    // The count rises only once the copy exists, so the list never holds a null text; a failed
    // copy leaves just spare capacity.
    s->extras[s->extra_count++] = {code, copy};
}

const char *er__text_from_code(int code)
{
    return row_text(state(), code);
}

char *er__text(int code, char *buf, int len)
{
    // Composed locally first, so the heap copy can be sized exactly and a short buf cuts only the
    // final copy.
    char text[kTextSize];
    compose_or_fallback(state(), code, text);
    if (len > 0) {
        if (buf == nullptr) return nullptr;
        sncopystr(buf, text, len);
        return buf;
    }
    // A negative length writes nothing and hands buf back as it came.
    if (len < 0) return buf;
    size_t length = std::strlen(text);
    auto *copy =
        static_cast<char *>(mm__malloc("FSPer/er__text/string", static_cast<int>(length + 1)));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

char *er__get_error(int code)
{
    State *s = state();
    // Both buffers outlive the call, which a local one would not.
    char *out = s != nullptr ? s->text : t_fallback_text;
    compose_or_fallback(s, code, out);
    return out;
}

int er__got_text(int code)
{
    // Calls compose directly, because the fallback would supply a text for any code.
    char text[kTextSize];
    return compose(state(), code, text) ? 1 : 0;
}

void er__set_suppress_module(int on)
{
    State *s = ErModule::state();
    if (s != nullptr) s->suppress = on != 0;
}

void er__printf_init(FILE *stream, int prefix_char, const char *prefix)
{
    State *s = ErModule::state();
    if (s == nullptr) return;
    // The stream is borrowed and not closed here; a null one makes er__vprintf write to standard
    // error.
    s->out = stream;
    s->prefix_char = prefix_char;
    sncopystr(s->prefix, prefix != nullptr ? prefix : "", kTextSize);
}

void er__vprintf(int code, const char *format, va_list args)
{
    State *s = state();
    FILE *out = (s != nullptr && s->out != nullptr) ? s->out : stderr;
    if (s != nullptr && s->prefix_char != 0) std::fputc(s->prefix_char, out);
    if (s != nullptr && s->prefix[0] != '\0') std::fprintf(out, "(%s) ", s->prefix);
    bool said = false;
    // Only a format holding '%' consumes args; other text is written verbatim.
    if (format != nullptr && std::strchr(format, '%') != nullptr) {
        std::vfprintf(out, format, args);
        // strspn skips leading blanks, so a blank or empty format lands on the terminator and
        // counts as no message.
        said = true;
    } else if (format != nullptr && format[std::strspn(format, " ")] != '\0') {
        std::fputs(format, out);
        said = true;
    }
    char text[kTextSize];
    compose_or_fallback(s, code, text);
    // Code 0 composes to an empty text, so the line ends after the message. With format "open
    // failed" and code ENOENT it reads "open failed - No such file or directory".
    if (text[0] != '\0') {
        if (said) std::fputs(" - ", out);
        std::fputs(text, out);
    }
    std::fputc('\n', out);
}

void er__printf(int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    er__vprintf(code, format, args);
    va_end(args);
}

} // extern "C"
