/* Quoting a string so the tokenizer reads it back as one token, and the
 * conversions between a text list and one command-line string. */
#include "platform/text/text.h"
#include "platform/text/internal/text_internal.h"
#include "platform/memory/memory.h"

#include <climits>
#include <cstring>
#include <string>

using namespace kd::tx;

namespace
{

// Turns strings into text the tokenizer reads back as one token, and converts between lists and
// command lines in both directions. tx__tokenize answers with one of four pointers: the constant
// for empty input, the caller's own text when nothing needs quoting, the module state's reusable
// buffer, or the out-of-memory constant. Joining copies each answer at once, because the next
// quoted string overwrites that buffer. Splitting runs the tokenizer with kSplitFlags and appends
// token after token to the list.
const char kEmptyQuoted[] = "\"\"";
// Recognized by its address, not by its content, so a list entry with the same words is not taken
// for a failure.
const char kOutOfMemory[] = "OUT OF MEMORY";

/* Splitting flags: line start, quotes, "#" ordinary, escapes on. */
constexpr unsigned short kSplitFlags = TX_TOK_LINE_START | TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY;

bool needs_quotes(unsigned char c)
{
    return is_blank(c) || c == '#' || c == '\'' || c == '"' || c == '\\';
}

} // namespace

void kd::tx::QuotedToken::release()
{
    if (text != nullptr) mm__free(TX_TAG_TEMP_TOKEN, text);
    text = nullptr;
    size = 0;
}

const char *tx__tokenize(const char *text)
{
    // Empty text needs visible quotes, or it would vanish between two blanks when read back.
    if (text == nullptr || *text == '\0') return kEmptyQuoted;
    size_t extra = 0;
    bool special = false;
    for (const char *p = text; *p != '\0'; p++) {
        const auto c = static_cast<unsigned char>(*p);
        special = special || needs_quotes(c);
        if (c == '\\' || c == '"') extra++;
    }
    if (!special) return text;

    State *st = Module::state();
    // For a "b" the length is 5 and extra is 2, so need is 10: the nine characters "a \"b\"" and
    // the terminator.
    const size_t need = std::strlen(text) + extra + 3; /* two quotes and the terminator */
    if (st == nullptr || need > static_cast<size_t>(INT_MAX)) return kOutOfMemory;
    QuotedToken &q = st->quoted;
    if (q.text == nullptr || static_cast<size_t>(q.size) < need) {
        void *grown = mm__realloc(TX_TAG_TEMP_TOKEN, q.text, static_cast<int>(need));
        if (grown == nullptr) return kOutOfMemory;
        q.text = static_cast<char *>(grown);
        q.size = static_cast<int>(need);
    }
    char *out = q.text;
    *out++ = '"';
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\\' || *p == '"') *out++ = '\\';
        *out++ = *p;
    }
    *out++ = '"';
    *out = '\0';
    // Holds only until the next call that has to quote; the buffer stays with the module state.
    return q.text;
}

int tx__string_to_text_list(const char *text, tx_text_list **plist, int *err)
{
    *err = 0;
    *plist = nullptr;
    if (text == nullptr || *text == '\0') return 1;
    const size_t len = std::strlen(text);
    if (len >= static_cast<size_t>(INT_MAX)) {
        *err = TX_ERR_NO_MEMORY;
        return 0;
    }
    /* Quotes and escapes only shrink a token, so the text's length is enough. */
    auto *token = static_cast<char *>(mm__malloc("FSPtx/string token", static_cast<int>(len + 1)));
    if (token == nullptr) {
        *err = TX_ERR_NO_MEMORY;
        return 0;
    }
    // Without TX_TOK_MAX_LENGTH the reader checks no bound, so the buffer size above is what keeps
    // its writes inside.
    tx_token_state s{};
    s.cursor = text;
    s.flags = kSplitFlags;
    int ok = 1;
    int tok_err = 0;
    while (tx__next_token_int(&s, token, &tok_err)) {
        if (!tx__add_to_text_list(plist, token, 0, err)) {
            tx__free_text_list(plist);
            ok = 0;
            break;
        }
    }
    mm__free("FSPtx/string token", token);
    return ok;
}

int tx__text_list_to_string(const tx_text_list *l, char **pstring, int *err)
{
    *err = 0;
    *pstring = nullptr;
    if (l == nullptr || l->count == 0) return 1;
    std::string joined;
    try {
        for (int i = 0; i < l->count; i++) {
            const char *quoted = tx__tokenize(l->entries[i]);
            if (quoted == kOutOfMemory) {
                *err = TX_ERR_NO_MEMORY;
                return 0;
            }
            if (i > 0) joined += ' ';
            joined += quoted;
        }
    } catch (...) {
        *err = TX_ERR_NO_MEMORY;
        return 0;
    }
    char *flat = tx__malloc_and_copy(TX_TAG_FLAT, joined.c_str());
    if (flat == nullptr) {
        *err = TX_ERR_NO_MEMORY;
        return 0;
    }
    *pstring = flat;
    return 1;
}
