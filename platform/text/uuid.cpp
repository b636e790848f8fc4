/* Uuids: creation, text and network forms, ordering. */
#include "platform/text/uuid.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crypto/random_values.h"
#include "platform/errors/errors.h"
#include "platform/internal/hex_digits.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "platform/internal/module_init.h"
#include "platform/time/time_calendar.h"

// Creates random uuids and converts them between the host record, the text form and the network
// form, besides ordering them. The integer fields are kept in host byte order, so printing and
// comparing treat them as numbers, and only the two network functions swap bytes. Functions that
// build a uuid do so from local values and write the result last, so a failed call leaves the
// caller's record as it was. uu__init and uu__term bracket the use of the memory, error and time
// modules.
const uu_uuid uu__nil = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace
{

constexpr int kVersion = 10000;

// Empty, because the module keeps no data; UuModule still needs a state type to count init and
// term.
struct uu_state {
};
using UuModule = kd::Module<uu_state, TLS_CONSUMER_UU, kVersion>;

const er_table_row kErrors[] = {UU_ERRORS(ER_TABLE_ROW){0, nullptr}};

/* Exactly width hexadecimal digits at *p; advances past them. */
bool read_hex(const char *&p, int width, uint32_t &out)
{
    // p moves only when all digits were read, and the terminator is not a digit, so a short text
    // stops the loop. A width of 8 just fills the 32 bits; "1f" gives 1, then 1 << 4 | 15 = 31.
    out = 0;
    for (int i = 0; i < width; ++i) {
        int v = kd::hex_digit(p[i]);
        if (v < 0) return false;
        out = out << 4 | static_cast<uint32_t>(v);
    }
    p += width;
    return true;
}

} // namespace

int uu__init(void)
{
    return UuModule::init([](uu_state &) {
        mm__init();
        er__init();
        ti__init();
        er__register("zid.uu", "ZID uuid mgr", kErrors);
    });
}

void uu__term(void)
{
    UuModule::term([](uu_state &) {
        // Ends the modules in the reverse of the order in which uu__init started them.
        ti__term();
        er__term();
        mm__term();
    });
}

int uu__create(uu_uuid *u, int *err)
{
    unsigned char raw[16];
    if (!ran__bytes(raw, sizeof raw, err)) return 0;
    uu_uuid fresh;
    std::memcpy(&fresh, raw, sizeof fresh);
    /* version 4 (random) in the top nibble of time_hi, variant 10 in bytes[0] */
    fresh.time_hi = static_cast<uint16_t>((fresh.time_hi & 0x0FFF) | 0x4000);
    // Keeps the low six bits and forces the top two to 10: 0xFF becomes 0xBF.
    fresh.bytes[0] = static_cast<uint8_t>((fresh.bytes[0] & 0x3F) | 0x80);
    *u = fresh;
    *err = 0;
    return 1;
}

int uu__to_string(const uu_uuid *u, char *buf)
{
    // Zero padding gives each field its full width: 32 digits and 4 dashes, then the terminator,
    // fill UU_STRING_SIZE exactly.
    std::snprintf(buf, UU_STRING_SIZE, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  u->time_low, u->time_mid, u->time_hi, u->bytes[0], u->bytes[1], u->bytes[2],
                  u->bytes[3], u->bytes[4], u->bytes[5], u->bytes[6], u->bytes[7]);
    return 1;
}

int uu__from_string(uu_uuid *u, const char *text, int *err)
{
    *err = UU_ERR_INVALID_STRING;
    if (text == nullptr) return 0;
    /* fields in order: width of digits, then whether a dash follows */
    static constexpr struct {
        int width;
        bool dash;
    } kFields[11] = {{8, true},  {4, true},  {4, true},  {2, false}, {2, true}, {2, false},
                     {2, false}, {2, false}, {2, false}, {2, false}, {2, false}};
    uint32_t values[11];
    const char *p = text;
    for (int i = 0; i < 11; ++i) {
        if (!read_hex(p, kFields[i].width, values[i])) return 0;
        // The dash is consumed only for a field that has one; otherwise p already stands on the
        // next digits.
        if (kFields[i].dash && *p++ != '-') return 0;
    }
    /* a digit right after the last field means the text is longer than a uuid */
    if (kd::hex_digit(*p) >= 0) return 0;
    u->time_low = values[0];
    u->time_mid = static_cast<uint16_t>(values[1]);
    u->time_hi = static_cast<uint16_t>(values[2]);
    for (int i = 0; i < 8; ++i)
        u->bytes[i] = static_cast<uint8_t>(values[3 + i]);
    *err = 0;
    return 1;
}

// The integers are compared by value because memcmp over the whole record would depend on the byte
// order: on a little-endian host 256 is stored as 00 01 and 255 as FF 00, which would put 256
// first.
int uu__compare(const uu_uuid *a, const uu_uuid *b)
{
    if (a->time_low != b->time_low) return a->time_low < b->time_low ? -1 : 1;
    if (a->time_mid != b->time_mid) return a->time_mid < b->time_mid ? -1 : 1;
    if (a->time_hi != b->time_hi) return a->time_hi < b->time_hi ? -1 : 1;
    int c = std::memcmp(a->bytes, b->bytes, sizeof a->bytes);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int uu__to_network(const uu_uuid *host, uu_uuid *net)
{
    // Working in a local copy allows host and net to be the same record.
    uu_uuid out = *host;
    out.time_low = htonl(host->time_low);
    out.time_mid = htons(host->time_mid);
    out.time_hi = htons(host->time_hi);
    *net = out;
    return 1;
}

int uu__from_network(uu_uuid *host, const uu_uuid *net)
{
    uu_uuid out = *net;
    out.time_low = ntohl(net->time_low);
    out.time_mid = ntohs(net->time_mid);
    out.time_hi = ntohs(net->time_hi);
    *host = out;
    return 1;
}
