/* The value decoders of class file lines. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/memory/memory.h"
#include "platform/text/bounded_strings.h"

namespace
{

const char kTextTag[] = "CVcvcf/parameter text";

constexpr int kTokenMax = CVCF_LINE_MAX + 1;

// The caller's state, or a fresh one over text (with flags).
struct Source {
    tx_token_state own{};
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
    if (!next_token(src.state, value)) value.clear();
    if (!tx__add_to_text_list(list, name.c_str(), 0, err)) return 0;
    return tx__add_to_text_list(list, value.c_str(), 0, err);
}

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
