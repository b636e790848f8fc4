/* The value decoders of class file lines. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/text/bounded_strings.h"

namespace
{

// Turns configuration text into typed values. The cvcf__decode_ functions each read one kind of
// value, either from a token state the caller is already walking through or from a string of their
// own. cvcf__return_value and cvcf__return_default pick the reading by parameter type instead and
// write into a caller's buffer of known length. Tokens come through next_token throughout,
// durations apart. A text cut to size still counts as success, so callers look at *err as well as
// at the return value.
const char kTextTag[] = "CVcvcf/parameter text";

constexpr int kTokenMax = CVCF_LINE_MAX + 1;

// The caller's state, or a fresh one over text (with flags).
struct Source {
    tx_token_state own{};
    // Points at own when no state was given, so a Source must stay where it was built: a copy
    // would still point into the first object.
    tx_token_state *state;
    Source(tx_token_state *given, const char *text, unsigned short flags = 0) : state(given)
    {
        if (state != nullptr) return;
        own.cursor = text != nullptr ? text : "";
        own.flags = flags;
        state = &own;
    }
};

bool next_token(tx_token_state *s, std::string &token)
{
    size_t room = std::strlen(s->cursor) + 1;
    token.assign(room > 1 ? room : 2, '\0');
    int err = 0;
    if (!tx__next_token_int(s, token.data(), &err)) return false;
    token.resize(std::strlen(token.c_str()));
    return true;
}

} // namespace

int cvcf__decode_int(tx_token_state *state, const char *text, int32_t *field)
{
    Source src(state, text);
    std::string token;
    int value = 0;
    // The scan stops at the first character that is no digit, so "12ab" gives 12; text with no
    // leading number makes the function return 0 and leaves *field alone.
    if (!next_token(src.state, token) || std::sscanf(token.c_str(), "%d", &value) != 1) return 0;
    *field = value;
    return 1;
}

int cvcf__decode_bool(tx_token_state *state, const char *text, int32_t *field)
{
    Source src(state, text);
    std::string token;
    unsigned char value = 0;
    if (!next_token(src.state, token) || !cvu__decode_bool(token.c_str(), &value)) return 0;
    *field = value;
    return 1;
}

int cvcf__decode_tod(tx_token_state *state, const char *text, int32_t *field)
{
    Source src(state, text);
    std::string token;
    int seconds = 0;
    if (!next_token(src.state, token) || !cvu__decode_time(token.c_str(), CVU_TIME_LOOSE, &seconds))
        return 0;
    *field = seconds;
    return 1;
}

int cvcf__decode_duration(tx_token_state *state, const char *text, cvu_duration *field)
{
    Source src(state, text);
    int count = 0, unit = 0, err = 0;
    // A duration can take two words, as in "0 minutes", so the parser gets the state itself rather
    // than one token.
    if (!cvu__parse_timeunits(src.state, &count, &unit, &err)) return 0;
    field->count = count;
    field->unit = unit;
    return 1;
}

int cvcf__decode_text(tx_token_state *state, const char *text, char *buf, int buf_len, char **field,
                      int *err)
{
    *err = 0;
    Source src(state, text);
    std::string joined, token;
    while (next_token(src.state, token)) {
        // The 2 stands for the joining space and the end byte: 10 characters joined and a token of
        // 5 need 17. A token over the limit is dropped whole, and what was joined before it is
        // still returned.
        if (joined.size() + token.size() + 2 > CVCF_TEXT_MAX) {
            *err = CVCF_ERR_TRUNCATED;
            break;
        }
        if (!joined.empty()) joined += ' ';
        joined += token;
    }
    if (buf == nullptr) {
        char *copy = tx__malloc_and_copy(kTextTag, joined.c_str());
        if (copy == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
        *field = copy;
        return 1;
    }
    if (buf_len < 1) return kd::cvcf::fail(err, CVCF_ERR_TEXT_TOO_LONG);
    if (!sncopystr(buf, joined.c_str(), buf_len)) *err = CVCF_ERR_TRUNCATED;
    return 1;
}

int cvcf__decode_nv(tx_token_state *state, const char *text, tx_text_list **list, int *err)
{
    *err = 0;
    Source src(state, text, TX_TOK_QUOTES);
    std::string name, value;
    if (!next_token(src.state, name)) return 0;
    // A name without a value gets an empty one, so that the list stays in name and value pairs.
    if (!next_token(src.state, value)) value.clear();
    if (!tx__add_to_text_list(list, name.c_str(), 0, err)) return 0;
    return tx__add_to_text_list(list, value.c_str(), 0, err);
}

// Moves the cursor past leading blanks and writes end bytes over trailing ones, so the text must
// be writable. Allocated text must still be freed by its first address, not by the moved cursor.
void cvcf__trim_whitespace(char **cursor)
{
    char *p = *cursor;
    while (*p == ' ' || *p == '\t')
        ++p;
    size_t n = std::strlen(p);
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t'))
        p[--n] = '\0';
    *cursor = p;
}

namespace
{

bool fits(int dst_len, size_t need, int *err)
{
    // Compared as int, so that a negative dst_len counts as too small instead of turning into a
    // huge unsigned number.
    if (dst_len >= static_cast<int>(need)) return true;
    *err = CVCF_ERR_TRUNCATED;
    return false;
}

// Lays tokens out in dst as a null-ended pointer array and the texts, each
// padded to 4 bytes; a token that does not fit ends the list.
void token_list(const std::vector<std::string> &tokens, void *dst, int dst_len, int *err)
{
    auto *out = static_cast<char *>(dst);
    // Starts with the room for the closing null pointer. With 8-byte pointers, "ab" and "abcd"
    // take 8, then 20, then 36 bytes.
    size_t used = sizeof(char *), n = 0;
    // This pass only counts what fits, because the texts start behind the pointer array and its
    // length must be known first.
    for (const std::string &t : tokens) {
        size_t text = (t.size() + 1 + 3) / 4 * 4;
        if (used + sizeof(char *) + text > static_cast<size_t>(dst_len)) {
            *err = CVCF_ERR_TRUNCATED;
            break;
        }
        used += sizeof(char *) + text;
        ++n;
    }
    // The pointers refer into dst itself, so the list is good only while that buffer stays in
    // place, and dst must be aligned for pointers.
    char **pointers = reinterpret_cast<char **>(out);
    char *text = out + (n + 1) * sizeof(char *);
    for (size_t i = 0; i < n; ++i) {
        pointers[i] = text;
        std::memcpy(text, tokens[i].c_str(), tokens[i].size() + 1);
        text += (tokens[i].size() + 1 + 3) / 4 * 4;
    }
    if (dst_len >= static_cast<int>(sizeof(char *))) pointers[n] = nullptr;
}

bool text_type(int type)
{
    return type == CVCF_PT_TEXT || type == CVCF_PT_TEXT2 || type == CVCF_PT_LOCAL_PATH ||
           type == CVCF_PT_PATH;
}

// Reads a whole-token scalar (integer, time, boolean) into *value.
int scalar(int type, const std::string &token, int32_t *value)
{
    int v = 0;
    unsigned char b = 0;
    if (type == CVCF_PT_INT && std::sscanf(token.c_str(), "%d", &v) == 1) {
        *value = v;
        return 1;
    }
    if (type == CVCF_PT_TOD && cvu__decode_time(token.c_str(), CVU_TIME_LOOSE, &v)) {
        *value = v;
        return 1;
    }
    if (type == CVCF_PT_BOOL && cvu__decode_bool(token.c_str(), &b)) {
        *value = b;
        return 1;
    }
    return 0;
}

} // namespace

int cvcf__return_value(int type, tx_token_state *state, char *work, void *dst, int dst_len,
                       int *err)
{
    *err = 0;
    // A value may mix letters and digits and must not be split there; the flag stays cleared in
    // the caller's state.
    state->flags = static_cast<unsigned short>(state->flags & ~TX_TOK_STOP_AT_DIGIT);
    std::string token;
    if (type == CVCF_PT_INT || type == CVCF_PT_TOD || type == CVCF_PT_BOOL) {
        if (!next_token(state, token)) return kd::cvcf::fail(err, CVCF_ERR_VALUE_MISSING);
        int32_t v = 0;
        if (!scalar(type, token, &v)) return kd::cvcf::fail(err, CVCF_ERR_VALUE_INVALID);
        if (fits(dst_len, sizeof v, err)) std::memcpy(dst, &v, sizeof v);
        return 1;
    }
    if (type == CVCF_PT_DURATION) {
        cvu_duration d{};
        int derr = 0;
        int ok = cvu__parse_timeunits(state, &d.count, &d.unit, &derr);
        // dst gets a zero duration when the text is no duration; only the return value tells this
        // from a real zero.
        if (!ok) d = cvu_duration{};
        if (fits(dst_len, sizeof d, err)) std::memcpy(dst, &d, sizeof d);
        return ok;
    }
    if (text_type(type)) {
        std::string joined;
        while (next_token(state, token)) {
            if (joined.size() + token.size() + 2 > CVCF_WORK_MAX) {
                *err = CVCF_ERR_TRUNCATED;
                break;
            }
            if (!joined.empty()) joined += ' ';
            joined += token;
        }
        // work must hold CVCF_WORK_MAX bytes; the limit in the loop above leaves room for the end
        // byte.
        if (work != nullptr) std::memcpy(work, joined.c_str(), joined.size() + 1);
        if (!fits(dst_len, 1, err)) return 1;
        if (!sncopystr(static_cast<char *>(dst), joined.c_str(), dst_len))
            *err = CVCF_ERR_TRUNCATED;
        return 1;
    }
    if (type == CVCF_PT_TOKEN_LIST) {
        if (!fits(dst_len, sizeof(char *) + 1, err)) return 1;
        std::vector<std::string> tokens;
        while (next_token(state, token))
            tokens.push_back(token);
        token_list(tokens, dst, dst_len, err);
        return 1;
    }
    return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM_TYPE);
}

int cvcf__return_default(int type, const char *text, void *dst, int dst_len, int *err)
{
    *err = 0;
    // CVCF_NO_DEFAULT is recognised by its address, so it has to be passed as that very pointer
    // and not as equal text.
    bool absent = text == nullptr || text == CVCF_NO_DEFAULT;
    if (type == CVCF_PT_INT || type == CVCF_PT_BOOL) {
        int32_t v = 0;
        int n = 0;
        // Booleans share the number scan because their defaults are written as digits, "0" in the
        // device table; absent or other text yields 0 and success.
        if (!absent && std::sscanf(text, "%d", &n) == 1) v = n;
        if (fits(dst_len, sizeof v, err)) std::memcpy(dst, &v, sizeof v);
        return 1;
    }
    if (type == CVCF_PT_DURATION) {
        cvu_duration d{};
        int ok = !absent && cvcf__decode_duration(nullptr, text, &d);
        if (fits(dst_len, sizeof d, err)) std::memcpy(dst, &d, sizeof d);
        return ok;
    }
    if (type == CVCF_PT_TOD) {
        if (!fits(dst_len, sizeof(int32_t), err)) return 0;
        if (absent) return kd::cvcf::fail(err, CVCF_ERR_PARAM_NOT_FOUND);
        int32_t v = 0;
        if (!cvcf__decode_tod(nullptr, text, &v))
            return kd::cvcf::fail(err, CVCF_ERR_VALUE_INVALID);
        std::memcpy(dst, &v, sizeof v);
        return 1;
    }
    if (type == CVCF_PT_TEXT || type == CVCF_PT_LOCAL_PATH || type == CVCF_PT_PATH) {
        if (absent) return kd::cvcf::fail(err, CVCF_ERR_PARAM_NOT_FOUND);
        if (dst_len < 1 || !sncopystr(static_cast<char *>(dst), text, dst_len))
            *err = CVCF_ERR_TRUNCATED;
        return 1;
    }
    if (type == CVCF_PT_TOKEN_LIST) {
        if (absent) return kd::cvcf::fail(err, CVCF_ERR_PARAM_NOT_FOUND);
        tx_token_state state{};
        state.cursor = text;
        state.flags = TX_TOK_QUOTES;
        std::vector<std::string> tokens;
        std::string token;
        while (next_token(&state, token))
            tokens.push_back(token);
        if (!fits(dst_len, sizeof(char *) + 1, err)) return 1;
        token_list(tokens, dst, dst_len, err);
        return 1;
    }
    return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM_TYPE);
}
