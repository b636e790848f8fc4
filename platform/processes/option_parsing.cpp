// The extended getopt: options and names from an argument vector into a
// packed result list, with every error reported in one fixed wording.
#include "platform/processes/option_parsing.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/text/bounded_strings.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"
#include "platform/memory/module_context.h"
#include "platform/text/numbers64.h"
#include "platform/processes/program_manager.h"
#include "platform/logs/terminal_output.h"

// Turns an argument vector into one heap block of packed entries that the caller reads back in
// order. go__parse hands the work to a Parser, whose run sorts arguments into options and names,
// looks options up in the caller's table and appends entries through add. An entry is a code word
// followed by nothing, a 4-byte number or a zero-terminated text, as the word's bits tell. The
// finished block belongs to the caller, who steps through it with go__next and returns it with
// go__free.
struct go__result {
    int capacity; // bytes of the whole block
    int used;     // bytes of the block in use, header included
    int pos;      // read position of go__next
    unsigned char data[];
};

namespace
{

constexpr int kPrefixMax = 79;
constexpr int kGrowStep = 80;
constexpr char kTag[] = "FSPgo/result buffer";
// Both used and pos count from the start of the block, not from data, so the first entry lies at
// this offset.
constexpr int kHeader = static_cast<int>(offsetof(go__result, data));

struct State {
    char prefix[kPrefixMax + 1] = {};
    int prefix_ready = 0; // set by go__set_prefix, or once the program's name was tried
};

using GoModule = kd::Module<State, TLS_CONSUMER_GO, GO_VERSION>;

const er_table_row kErrorTable[] = {GO_ERRORS(ER_TABLE_ROW){0, nullptr}};

State *state()
{
    return GoModule::state();
}

// Decides how the bytes after a code word are laid out, so the writes in store_value and the walks
// in holds and go__next must agree with it. GO_NAME has the GO_TAKES_VALUE bit and kind bits of
// zero, so a name reads as text.
bool value_is_number(unsigned int code)
{
    unsigned int kind = code & GO_KIND_MASK;
    return (code & GO_TAKES_VALUE) && (kind == GO_KIND_DECIMAL || kind == GO_KIND_INTEGER);
}

class Parser
{
  public:
    Parser(int flags, int argc, char *const argv[], const go__option *table, const char *prefix)
        : flags_(flags), argc_(argc), argv_(argv), table_(table), prefix_(prefix)
    {
    }
    ~Parser()
    {
        if (list_ != nullptr) mm__free(kTag, list_);
    }

    bool run(int *first_name);
    // Clearing list_ moves ownership to the caller and keeps the destructor from freeing the same
    // block.
    go__result *release()
    {
        go__result *r = list_;
        list_ = nullptr;
        if (r != nullptr && r->used == kHeader) {
            mm__free(kTag, r);
            r = nullptr;
        }
        return r;
    }

  private:
    bool add(unsigned int code, const void *payload, size_t len);
    bool add_name(const char *arg);
    bool holds(unsigned int code) const;
    const go__option *find_long(const char *text, bool *failed) const;
    const go__option *find_letter(int letter) const;
    bool take_option(const go__option *row, const char *name, const char *inline_value, int *index);
    bool store_value(const go__option *row, const char *name, const char *value);

    int flags_;
    int argc_;
    char *const *argv_;
    const go__option *table_;
    const char *prefix_;
    go__result *list_ = nullptr;
};

// Appends one entry, making the block on first use. need is the total size afterwards: with a
// 12-byte header, the text "ab" takes 12 + 4 + 3 = 19 bytes, which rounds up to a block of 80.
bool Parser::add(unsigned int code, const void *payload, size_t len)
{
    size_t need = static_cast<size_t>(list_ ? list_->used : kHeader) + sizeof code + len;
    // Stopping at half the int range leaves room to round cap up to the next step without
    // overflow.
    if (need > INT32_MAX / 2) {
        tio__printf(7, "%sno memory to allocate 0x%X-byte result list\n", prefix_,
                    static_cast<unsigned>(need));
        return false;
    }
    int have = list_ ? list_->capacity : 0;
    if (static_cast<int>(need) > have) {
        int cap = have;
        while (cap < static_cast<int>(need))
            cap += kGrowStep;
        void *p = mm__realloc(kTag, list_, cap);
        if (p == nullptr) {
            tio__printf(7, "%sno memory to allocate 0x%X-byte result list\n", prefix_,
                        static_cast<unsigned>(cap));
            return false;
        }
        memset(static_cast<char *>(p) + have, 0, static_cast<size_t>(cap - have));
        list_ = static_cast<go__result *>(p);
        list_->capacity = cap;
        if (have == 0) list_->used = kHeader;
    }
    // Taken only now because the block may have moved. Entries follow one another without padding,
    // so the address can be unaligned and the code word has to go through memcpy.
    unsigned char *at = reinterpret_cast<unsigned char *>(list_) + list_->used;
    memcpy(at, &code, sizeof code);
    if (len > 0) memcpy(at + sizeof code, payload, len);
    list_->used += static_cast<int>(sizeof code + len);
    return true;
}

bool Parser::add_name(const char *arg)
{
    // A leading backslash lets a name begin with a dash.
    if (arg[0] == '\\' && arg[1] == '-') ++arg;
    return add(GO_NAME, arg, strlen(arg) + 1);
}

// Compares whole code words, flags included. Each value is stepped over by its exact length;
// otherwise bytes of a number or text could be taken for a code word.
bool Parser::holds(unsigned int code) const
{
    if (list_ == nullptr) return false;
    int pos = kHeader;
    const unsigned char *base = reinterpret_cast<const unsigned char *>(list_);
    while (pos < list_->used) {
        unsigned int c;
        memcpy(&c, base + pos, sizeof c);
        if (c == code) return true;
        pos += sizeof c;
        if (value_is_number(c))
            pos += sizeof(uint32_t);
        else if (c & GO_TAKES_VALUE)
            pos += static_cast<int>(strlen(reinterpret_cast<const char *>(base + pos)) + 1);
    }
    return false;
}

// Rows are tried in table order and the first that fits wins, be it an exact match or an
// abbreviation. With min_abbrev 3, the row "verbose" accepts "ver" and "verbo" but not "ve". On a
// null return, *failed tells an overlong table name from an unknown option.
const go__option *Parser::find_long(const char *text, bool *failed) const
{
    size_t tlen = strlen(text);
    for (const go__option *row = table_; row->long_name != nullptr; ++row) {
        const char *name = row->long_name;
        size_t nlen = strlen(name);
        if (nlen > GO_LONG_NAME_MAX) {
            tio__printf(7, "option name \"%s\" exceeds maximum length of %d characters\n", name,
                        GO_LONG_NAME_MAX);
            *failed = true;
            return nullptr;
        }
        // A short-only row has no long name to match, not an empty one.
        if (nlen == 0) continue;
        if (tlen == nlen && memcmp(text, name, nlen) == 0) return row;
        if (row->min_abbrev > 0 && tlen >= static_cast<size_t>(row->min_abbrev) && tlen <= nlen &&
            memcmp(text, name, tlen) == 0)
            return row;
    }
    return nullptr;
}

const go__option *Parser::find_letter(int letter) const
{
    // '-' marks a long-only row; it is never a letter that can be typed.
    if (letter == '-') return nullptr;
    for (const go__option *row = table_; row->long_name != nullptr; ++row)
        if (row->letter == letter) return row;
    return nullptr;
}

bool Parser::store_value(const go__option *row, const char *name, const char *value)
{
    unsigned int code = row->code;
    // Tested before the backslash is removed further down, so with GO_VALUE_MUST_DASH a value
    // typed as \-x is refused.
    if ((code & GO_VALUE_MUST_DASH) && value[0] != '-') {
        tio__printf(7, "%soption \"%s\" requires an argument that begins with a \"-\"\n", prefix_,
                    name);
        return false;
    }
    unsigned int kind = code & GO_KIND_MASK;
    if (kind == GO_KIND_DECIMAL) {
        bool ok = value[0] != '\0';
        for (const char *p = value; ok && *p; ++p)
            ok = *p >= '0' && *p <= '9';
        // The range is tested after each digit, so v is at most UINT32_MAX before the next
        // multiplication and cannot wrap. For 4294967296, v is 429496729 before the last digit and
        // then exceeds the limit by one.
        uint64_t v = 0;
        for (const char *p = value; ok && *p; ++p) {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            ok = v <= UINT32_MAX;
        }
        if (!ok) {
            tio__printf(7, "%sa decimal argument does not follow option \"%s\"\n", prefix_, name);
            return false;
        }
        uint32_t n = static_cast<uint32_t>(v);
        return add(code, &n, sizeof n);
    }
    if (kind == GO_KIND_INTEGER) {
        char *end = nullptr;
        // Cleared because the test below takes any nonzero errno as a failed conversion, even one
        // left by an earlier call.
        errno = 0;
        unsigned long long v = nm__strtou64(value, &end, 0);
        if (value[0] == '\0' || errno != 0 || end == nullptr || *end != '\0' || v > UINT32_MAX) {
            tio__printf(7, "%san integer argument does not follow option \"%s\"\n", prefix_, name);
            return false;
        }
        uint32_t n = static_cast<uint32_t>(v);
        return add(code, &n, sizeof n);
    }
    // take_option normally refuses a next argument that begins with a dash; typed as \-x it gets
    // through and is stored as -x.
    if (value[0] == '\\' && value[1] == '-') ++value;
    return add(code, value, strlen(value) + 1);
}

// inline_value is the rest of a letter group, or null when the value (if any)
// is the next argument.
bool Parser::take_option(const go__option *row, const char *name, const char *inline_value,
                         int *index)
{
    unsigned int code = row->code;
    // Looked up by full code word, so two rows that share one code count as the same option.
    if ((code & GO_ONCE) && holds(code)) {
        tio__printf(7, "%soption \"%s\" was specified more than once\n", prefix_, name);
        return false;
    }
    if (!(code & GO_TAKES_VALUE)) return add(code, nullptr, 0);
    const char *value = inline_value;
    if (value == nullptr) {
        // A lone "-" is refused here like any other dash, although run takes it as a name. A value
        // attached to its letter skips this test, so -x-5 passes "-5" on to store_value.
        const char *next = *index + 1 < argc_ ? argv_[*index + 1] : nullptr;
        if (next == nullptr ||
            (next[0] == '-' && !(code & (GO_VALUE_MAY_DASH | GO_VALUE_MUST_DASH)))) {
            tio__printf(7, "%soption \"%s\" requires an argument that is missing\n", prefix_, name);
            return false;
        }
        // Moves the loop index of run, so the value is not parsed again as an argument of its own.
        ++*index;
        value = next;
    }
    return store_value(row, name, value);
}

bool Parser::run(int *first_name)
{
    // Holds the argv indexes of names until the options are stored. With GO_OPTIONS_AFTER_NAMES,
    // the arguments a -v b give the entries -v, a, b; adding GO_NAMES_IN_PLACE gives a, -v, b.
    std::vector<int> aside;
    bool seen_name = false;
    bool only_names = false;
    for (int i = 0; i < argc_; ++i) {
        const char *arg = argv_[i];
        if (arg == nullptr) break;
        // A lone "-" is a name. A bare "--" is no end marker: it reaches the long-option lookup
        // with empty text, which matches no row.
        if (only_names || arg[0] != '-' || arg[1] == '\0') {
            if (flags_ & GO_STOP_AT_NAME) {
                // The name itself is not stored: for -v copy -x, *first_name becomes 1 and
                // everything from copy on is left to the caller.
                if (first_name != nullptr) *first_name = i;
                seen_name = true;
                break;
            }
            seen_name = true;
            // From here on even arguments with a dash are names, so GO_NO_OPTION_AFTER_NAME has an
            // effect only together with GO_OPTIONS_AFTER_NAMES.
            if (!(flags_ & GO_OPTIONS_AFTER_NAMES)) only_names = true;
            if (flags_ & GO_NAMES_IN_PLACE) {
                if (!add_name(arg)) return false;
            } else {
                aside.push_back(i);
            }
            continue;
        }
        if (arg[1] == '-') {
            if (seen_name && (flags_ & GO_NO_OPTION_AFTER_NAME)) {
                tio__printf(7, "%soption \"%s\" is not permitted after a name\n", prefix_, arg);
                return false;
            }
            const char *text = arg + 2;
            if (strlen(text) > GO_LONG_NAME_MAX) {
                tio__printf(7, "option name \"%s\" exceeds maximum length of %d charcters\n", arg,
                            GO_LONG_NAME_MAX);
                return false;
            }
            bool failed = false;
            const go__option *row = find_long(text, &failed);
            if (failed) return false;
            if (row == nullptr) {
                tio__printf(7, "%sunknown option, \"%s\"\n", prefix_, arg);
                return false;
            }
            if (!take_option(row, arg, nullptr, &i)) return false;
            continue;
        }
        // Letters share one argument until one takes a value and claims the rest. With v a plain
        // option and n a decimal one, -vn5 stores v and then n with 5, while -vn makes n read the
        // next argument.
        for (int j = 1; arg[j] != '\0'; ++j) {
            char name[3] = {'-', arg[j], '\0'};
            if (seen_name && (flags_ & GO_NO_OPTION_AFTER_NAME)) {
                tio__printf(7, "%soption \"%s\" is not permitted after a name\n", prefix_, name);
                return false;
            }
            // The cast keeps characters above 127 positive, so they compare equal to a positive
            // table letter.
            const go__option *row = find_letter(static_cast<unsigned char>(arg[j]));
            if (row == nullptr) {
                tio__printf(7, "%sunknown option, \"%s\"\n", prefix_, name);
                return false;
            }
            bool takes = (row->code & GO_TAKES_VALUE) != 0;
            const char *rest = takes && arg[j + 1] != '\0' ? arg + j + 1 : nullptr;
            if (!take_option(row, name, rest, &i)) return false;
            if (takes) break;
        }
    }
    for (int idx : aside)
        if (!add_name(argv_[idx])) return false;
    if ((flags_ & GO_NAME_REQUIRED) && !seen_name) {
        tio__printf(7, "%sone or more names are required\n", prefix_);
        return false;
    }
    return true;
}

} // namespace

int go__init(void)
{
    // A thread whose block cannot be had gets 0 rather than the version.
    if (tls__alloc_module_context(TLS_CONSUMER_GO, sizeof(GoModule::Block)) == nullptr) return 0;
    return GoModule::init([](State &) {
        er__init();
        mm__init();
        pr__init();
        tio__init();
        er__register("zid.go", "ZID extended getopt", kErrorTable);
    });
}

void go__term(void)
{
    GoModule::term([](State &) {
        tio__term();
        pr__term();
        mm__term();
        er__term();
    });
}

int go__set_prefix(const char *prefix, int *err)
{
    State *st = state();
    if (st != nullptr) {
        st->prefix[0] = '\0';
        if (prefix != nullptr) sncopystr(st->prefix, prefix, sizeof st->prefix);
        // Set for a null prefix too; otherwise go__parse would put the program's name in its
        // place.
        st->prefix_ready = 1;
    }
    if (err != nullptr) *err = 0;
    return 1;
}

int go__parse(int flags, int argc, char *const argv[], const go__option *table,
              go__result **presult, int *first_name)
{
    if (first_name != nullptr) *first_name = -1;
    if (presult != nullptr) *presult = nullptr;
    State *st = state();
    const char *prefix = "";
    if (st != nullptr) {
        if (!st->prefix_ready) {
            const char *leaf = nullptr;
            int err = 0;
            // The limit lets the name fit whole: 76 characters, ": " and the terminator take 79 of
            // the 80 bytes. A longer name leaves the prefix empty.
            if (pr__arg0_leaf(&leaf, &err) && leaf != nullptr && strlen(leaf) < 77) {
                st->prefix[0] = '\0';
                sninsertf(st->prefix, sizeof st->prefix, 0, "%s: ", leaf);
            }
            // Set even when the lookup failed, so a path registered with pr__register_arg0 after
            // this point does not change the prefix.
            st->prefix_ready = 1;
        }
        prefix = st->prefix;
    }
    static const go__option kEmpty[] = {{0, nullptr, 0, 0}};
    Parser parser(flags & 0xFF, argc, argv, table != nullptr ? table : kEmpty, prefix);
    if (!parser.run(first_name)) return 0;
    go__result *r = parser.release();
    if (r != nullptr) r->pos = kHeader;
    // A null presult makes the call a pure check of the arguments, so the list is freed here.
    if (presult != nullptr)
        *presult = r;
    else if (r != nullptr)
        mm__free(kTag, r);
    return 1;
}

// Each call moves pos past one entry, so a list is read once, front to back. out->code is the full
// word; GO_CODE_MASK extracts the option's own code. The text pointer is valid until go__free.
int go__next(go__result *r, go__item *out)
{
    if (r == nullptr || out == nullptr || r->pos < kHeader || r->pos >= r->used) return 0;
    const unsigned char *base = reinterpret_cast<const unsigned char *>(r);
    unsigned int code;
    memcpy(&code, base + r->pos, sizeof code);
    r->pos += sizeof code;
    out->code = code;
    out->text = nullptr;
    out->number = 0;
    if (value_is_number(code)) {
        uint32_t n;
        memcpy(&n, base + r->pos, sizeof n);
        out->number = n;
        r->pos += sizeof n;
    } else if (code & GO_TAKES_VALUE) {
        out->text = reinterpret_cast<const char *>(base + r->pos);
        r->pos += static_cast<int>(strlen(out->text) + 1);
    }
    return 1;
}

void go__free(go__result **presult)
{
    // The pointer is cleared below, so a second call with the same variable returns here.
    if (presult == nullptr || *presult == nullptr) return;
    mm__free(kTag, *presult);
    *presult = nullptr;
}
