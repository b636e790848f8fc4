// Reading the text: lines, words and numbers, and a new record's defaults.
#include "programs/utilities/dbload/internal/dbload_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "core/util/utilities.h"
#include "platform/text/numbers64.h"

// Sets the length limit on every call, so a zeroed token state is enough to start with, and adds
// its flag to those the caller has set. The error code is dropped, so callers can't tell the end
// of the line from a tokenizer failure.
bool kd::dbload::next_word(tx_token_state *tokens, char word[DBLOAD_LINE_MAX])
{
    tokens->flags = static_cast<unsigned short>(tokens->flags | TX_TOK_MAX_LENGTH);
    tokens->max_length = DBLOAD_LINE_MAX;
    int err = 0;
    return tx__next_token_int(tokens, word, &err) == 1;
}

// Returns 0 at the end of input or on a read error, 1 when the end of a line was reached, and
// DBLOAD_LINE_PIECE when the line goes on in the next call. With size 8, "abcdefghij" comes back
// as the piece "abcdefg" and then as "hij".
int dbload__read_line(FILE *file, int size, char *buffer)
{
    if (std::fgets(buffer, size, file) == nullptr) return 0;
    size_t n = std::strlen(buffer);
    if (n > 0 && buffer[n - 1] == '\n') {
        buffer[n - 1] = '\0';
        return 1;
    }
    // A last line without a newline still counts as whole.
    return std::feof(file) ? 1 : DBLOAD_LINE_PIECE;
}

int dbload__parse_int(tx_token_state *tokens, int32_t *value)
{
    char word[DBLOAD_LINE_MAX];
    // An empty word has to fail here: strtoll would stop at its terminator and the checks below
    // would take it as 0.
    if (!kd::dbload::next_word(tokens, word) || word[0] == '\0') return 0;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older value would
    // fail a good number.
    errno = 0;
    // Base 0 reads 010 as 8 and 0x10 as 16.
    long long v = std::strtoll(word, &end, 0);
    // A word up to 0xFFFFFFFF is the 32-bit word it spells, so that flags
    // and codes written in hexadecimal with the top bit set read back.
    if (*end != '\0' || errno != 0 || v < INT32_MIN || v > int64_t(UINT32_MAX)) return 0;
    *value = int32_t(uint32_t(v));
    return 1;
}

int dbload__parse_u64(tx_token_state *tokens, uint64_t *value)
{
    char word[DBLOAD_LINE_MAX];
    if (!kd::dbload::next_word(tokens, word) || word[0] == '\0') return 0;
    char *end = nullptr;
    errno = 0;
    uint64_t v = nm__strtou64(word, &end, 0);
    if (end == word || *end != '\0' || errno != 0) return 0;
    *value = v;
    return 1;
}

int dbload__parse_uint(tx_token_state *tokens, uint32_t *value)
{
    char word[DBLOAD_LINE_MAX];
    // strtoull accepts a minus sign and wraps the number round: -18446744073709551615 would read
    // as 1, so the sign is refused first.
    if (!kd::dbload::next_word(tokens, word) || word[0] == '\0' || word[0] == '-') return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(word, &end, 0);
    if (*end != '\0' || errno != 0 || v > UINT32_MAX) return 0;
    *value = uint32_t(v);
    return 1;
}

int dbload__parse_bool(tx_token_state *tokens, unsigned char *value)
{
    char word[DBLOAD_LINE_MAX];
    if (!kd::dbload::next_word(tokens, word)) return 0;
    return cvu__decode_bool(word, value);
}

void dbload__new_record(int type, unsigned char *area)
{
    // A field that the text leaves out is loaded with the value set here, which is zero apart from
    // the cases below.
    std::memset(area, 0, DBLOAD_AREA_LEN);
    auto put32 = [area](int off, uint32_t v) { std::memcpy(area + off, &v, 4); };
    switch (type) {
    case QDB_VOLUME:
        // The second word is the high half of the 64-bit counter; the low half stays 0.
        put32(QDB_VOL_KB_REMAINING + 4, QDB_KB_UNKNOWN);
        break;
    case QDB_ARCHIVE:
        put32(QDB_ARC_KB + 4, QDB_KB_UNKNOWN);
        break;
    case QDB_WORKLIST: {
        put32(QDB_WL_UNNAMED, QDB_KB_UNKNOWN);
        int16_t one = 1;
        std::memcpy(area + 6, &one, 2);
        break;
    }
    }
}
