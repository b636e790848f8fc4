/* The tokenizer behind every command line and configuration line. */
#include "platform/text/text.h"
#include "platform/text/internal/text_internal.h"

#include <cstdlib>
#include <cstring>

using namespace kd::tx;

namespace
{

/* One call's reading state; the caller's record keeps what outlives it. */
struct Reader {
    tx_token_state *s;
    char *token;
    int *err;
    const char *p;
    int budget; /* buffer size with the terminator, or -1 for no limit */
    int n = 0;  /* characters stored */

    char quote = 0; /* the quote of the open section, 0 outside */
    bool escaped = false;
    // Tells an empty token from no token: "" sets it without storing a character, and the call
    // still returns 1.
    bool begun = false;

    bool in_var = false;
    bool var_braced = false;
    bool var_modifiers = false;
    bool var_just_started = false;
    int var_start = 0; /* index of the "$" in the token */

    /* Stores one character; the last unit of the budget stays for the terminator. */
    bool store(char c)
    {
        // With a budget of 4 the characters at n = 0, 1 and 2 fit; at n = 3 the test 3 + 1 >= 4
        // refuses.
        if (budget >= 0 && n + 1 >= budget) {
            *err = TX_ERR_TOKEN_TOO_LONG;
            return false;
        }
        token[n++] = c;
        token[n] = '\0';
        return true;
    }

    // Leaves the cursor where reading stopped. Callers pass *err back in when store or resolve has
    // already set it, so the code is kept, including the 0 of a failed lookup.
    int fail(int code)
    {
        *err = code;
        s->cursor = p;
        return 0;
    }

    /* Replaces "$name" at the end of the token by the variable's value. Returns
     * 1 to go on, 0 when the call must return 0 (*err says why, and may be 0). */
    int resolve()
    {
        in_var = false;
        // The name was collected in the token itself, right after the "$", and store keeps it
        // terminated, so it can be handed on without a copy.
        char *name = token + var_start + 1;
        if (*name == '\0') {
            *err = TX_ERR_VAR_SYNTAX;
            return 0;
        }
        const char *value;
        const bool by_lookup = (s->flags & TX_TOK_LOOKUP) != 0;
        if (by_lookup) {
            int extra = 0;
            value = s->lookup != nullptr ? s->lookup(s->lookup_arg, name, &extra) : nullptr;
            // Flags added by the lookup take effect from the next round of run, which reads
            // s->flags afresh; the character that ended an unbraced name is still judged by the
            // old ones.
            if (extra != 0) s->flags = static_cast<unsigned short>(s->flags | extra);
        } else {
            value = std::getenv(name);
        }
        if (value == nullptr) {
            /* A line that names an unknown variable is not read any further. */
            s->unresolved = name;
            // With the cursor at the terminator, later calls find no token and return 0 as well.
            p += std::strlen(p);
            *err = by_lookup ? 0 : TX_ERR_VAR_NOT_FOUND;
            return 0;
        }
        const size_t len = std::strlen(value);
        // With var_start 2 and a budget of 8, a value of 5 characters fits (7 < 8) and one of 6
        // does not.
        if (budget >= 0 && static_cast<size_t>(var_start) + len >= static_cast<size_t>(budget)) {
            *err = TX_ERR_TOKEN_TOO_LONG;
            return 0;
        }
        // The value overwrites "$name" and is not read by the rules of run, so blanks, quotes and
        // "$" in it are kept as they are and do not split the token.
        std::memcpy(token + var_start, value, len);
        n = var_start + static_cast<int>(len);
        token[n] = '\0';
        return 1;
    }

    static bool name_char(char c, bool modifiers)
    {
        // A "-" belongs to the name only after a ":" was accepted: $a-b names a, while $a:x-b
        // names a:x-b when modifiers are on.
        return is_alpha(c) || is_digit(c) || c == '_' || (c == '-' && modifiers);
    }

    static char escaped_letter(char c)
    {
        switch (c) {
        case 'n':
            return '\n';
        case 'c':
            return '\r';
        case 'f':
            return '\f';
        case 't':
            return '\t';
        default:
            return c;
        }
    }

    int run(bool prefix, char esc);
};

// Each round looks at one character, and the order of the rules matters: an open variable name
// comes first, then the end of the text, then a pending escape, and only then separators, quotes
// and comments. Returns 1 with a token, or 0 at the end of the text or on an error.
int Reader::run(bool prefix, char esc)
{
    for (;;) {
        const char c = *p;
        const unsigned short f = s->flags;
        // The state before this character, so that a "#" which opens a comment does not itself
        // count as the start of a token.
        const bool had_begun = begun;
        if (c != '\0') begun = true;

        if (in_var) {
            if (var_just_started && c == '{') {
                var_just_started = false;
                var_braced = true;
                p++;
                continue;
            }
            var_just_started = false;
            if (c != '\0' && name_char(c, var_modifiers)) {
                if (!store(c)) return fail(*err);
                p++;
                continue;
            }
            if (c == ':' && (f & TX_TOK_MODIFIERS) != 0) {
                if (!store(c)) return fail(*err);
                var_modifiers = true;
                p++;
                continue;
            }
            if (var_braced) {
                // The end of the text also lands here, so an unclosed "${name" is a syntax error.
                if (c != '}') return fail(TX_ERR_VAR_SYNTAX);
                p++;
                if (!resolve()) return fail(*err);
                continue;
            }
            // Runs before the test for the end of the text, so a variable that ends the line is
            // still replaced.
            if (!resolve()) return fail(*err);
            /* the character that ended the name is read by the rules below */
        }

        if (c == '\0') {
            s->cursor = p;
            if (quote != 0) return fail(TX_ERR_QUOTE_MISMATCH);
            // An escape character with nothing after it is kept as an ordinary character.
            if (escaped && !store(esc)) return fail(*err);
            return begun ? 1 : 0;
        }

        if (escaped) {
            escaped = false;
            // A first digit of at most 3 keeps the value within one byte: \101 gives 64 + 0 + 1 =
            // 65, an "A". In \400 only the "4" is taken as escaped and the zeros follow as plain
            // characters.
            if (c >= '0' && c <= '3' && is_octal(p[1]) && is_octal(p[2])) {
                if (!store(
                        static_cast<char>(((c - '0') << 6) | ((p[1] - '0') << 3) | (p[2] - '0'))))
                    return fail(*err);
                p += 3;
            } else {
                if (!store(escaped_letter(c))) return fail(*err);
                p++;
            }
            continue;
        }

        if (c == ',') {
            p++;
            // Further commas are skipped at the start of the next call, so a,,b gives a and b with
            // no empty token between them.
            if ((f & TX_TOK_COMMAS) != 0) {
                s->cursor = p;
                return 1;
            }
            if (!store(c)) return fail(*err);
            continue;
        }

        if (is_blank(c)) {
            p++;
            if (quote != 0) {
                if (!store(c)) return fail(*err);
            } else if (prefix) {
                // A run of blanks inside the prefix becomes one space.
                if ((n == 0 || token[n - 1] != ' ') && !store(' ')) return fail(*err);
            } else {
                s->cursor = p;
                return 1;
            }
            continue;
        }

        if (c == ':' && prefix) {
            p++;
            // Drops the space before the colon, so "a  b :" is returned as "a b:".
            if (n > 0 && token[n - 1] == ' ') token[--n] = '\0';
            if (!store(c)) return fail(*err);
            s->cursor = p;
            return 1;
        }

        // Inside single quotes the escape character is plain text; inside double quotes it still
        // works.
        if (c == esc && quote != '\'' && (f & TX_TOK_NO_ESCAPES) == 0) {
            escaped = true;
            p++;
            continue;
        }

        if (c == '\\' && (f & TX_TOK_NO_ESCAPES) != 0 && (f & TX_TOK_BACKSLASH_IS_SLASH) != 0) {
            p++;
            if (!store('/')) return fail(*err);
            continue;
        }

        // Closing a quote does not end the token: a"b c"d is read as ab cd.
        if (quote != 0 && c == quote) {
            quote = 0;
            p++;
            continue;
        }

        // The other kind of quote inside an open section fails this test and is stored as text.
        if ((c == '\'' || c == '"') && (f & TX_TOK_QUOTES) != 0 && quote == 0) {
            quote = c;
            if (s->first_quote == 0) s->first_quote = c;
            p++;
            continue;
        }

        if (c == '$' && (f & TX_TOK_VARIABLES) != 0 && quote != '\'') {
            // The "$" is stored too, so that resolve knows where the value has to go, and the name
            // counts against the budget while it is collected.
            if (!store(c)) return fail(*err);
            p++;
            in_var = true;
            var_start = n - 1;
            var_braced = false;
            var_modifiers = false;
            var_just_started = true;
            continue;
        }

        if (c == '#' && quote == 0 && (f & TX_TOK_HASH_ORDINARY) == 0) {
            /* The cursor stays on the comment, so every later call ends here too. */
            s->cursor = p;
            return had_begun ? 1 : 0;
        }

        if (is_digit(c) && quote == 0 && (f & TX_TOK_STOP_AT_DIGIT) != 0) {
            // Cleared so that the next call can read the digit the cursor stays on: ab12 gives ab,
            // then 12.
            s->flags = static_cast<unsigned short>(s->flags & ~TX_TOK_STOP_AT_DIGIT);
            s->cursor = p;
            return 1;
        }

        if (!store(c)) return fail(*err);
        p++;
    }
}

} // namespace

int tx__next_token_int(tx_token_state *s, char *token, int *err)
{
    *err = 0;
    s->first_quote = 0;
    const bool line_start = (s->flags & TX_TOK_LINE_START) != 0;
    // Prefix mode is tried only by the first call on a line; the caller must set the flag again
    // for a new line.
    s->flags = static_cast<unsigned short>(s->flags & ~TX_TOK_LINE_START);

    int budget = -1;
    if ((s->flags & TX_TOK_MAX_LENGTH) != 0) {
        /* No room even for the terminator: the buffer is not touched. */
        if (s->max_length <= 0) {
            *err = TX_ERR_ZERO_TOKEN_BUFFER;
            return 0;
        }
        budget = s->max_length;
    }
    // Cleared on entry, so a non-null value after a return of 0 means this call met an unknown
    // variable.
    if ((s->flags & TX_TOK_VARIABLES) != 0) s->unresolved = nullptr;

    const bool own_escape = (s->flags & TX_TOK_OWN_ESCAPE) != 0;
    // Stays set in the caller's record, so later calls on it read without escapes too.
    if ((s->flags & TX_TOK_BACKSLASH_IS_SLASH) != 0 && !own_escape)
        s->flags = static_cast<unsigned short>(s->flags | TX_TOK_NO_ESCAPES);
    const char esc = own_escape ? s->escape_char : '\\';

    token[0] = '\0';
    const char *p = s->cursor;

    /* Prefix mode reads everything up to the first ":" of the line as one
     * token, unless a quote or an escape comes first. */
    bool prefix = false;
    if (line_start && (s->flags & TX_TOK_PREFIX) != 0) {
        for (const char *q = p; *q != '\0'; q++) {
            if (*q == '\'' || *q == '"' || *q == esc) break;
            if (*q == ':') {
                prefix = true;
                break;
            }
        }
    }

    while (is_blank(*p) || (*p == ',' && (s->flags & TX_TOK_COMMAS) != 0))
        p++;

    Reader r{s, token, err, p, budget};
    return r.run(prefix, esc);
}

// Drops the error code: a return of 0 may be the end of the text or a failure, and a caller that
// must tell them apart needs tx__next_token_int.
int tx__next_token(tx_token_state *s, char *token)
{
    int err = 0;
    return tx__next_token_int(s, token, &err);
}
