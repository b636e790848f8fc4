/* Block cipher: key schedule, module state and the block rounds. */
#include "platform/crypto/block_cipher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/crypto/internal/block_cipher_tables.h"
#include "platform/errors/errors.h"
#include "platform/internal/hex_digits.h"
#include "platform/memory/module_context.h"
#include "platform/internal/module_init.h"

namespace
{

// Enciphers and deciphers 16-byte blocks in place with a 128-bit key taken from the environment or
// built in. cry__init builds the field tables and both sets of round keys once in the module
// state; cry__f then picks a set by direction and passes each block to crypt_block. Both
// directions run the same rounds and differ only in the keys, substitution box and round table
// given to them. cry__init must therefore come before any cipher call.
constexpr int kRounds = 8;
constexpr const char *kKeySetting = "KDCIPHERKEY";

/* The default of the key setting: what earlier releases enciphered with. */
constexpr uint8_t kBuiltInKey[16] = {0xb1, 0xb1, 0x81, 0x94, 0x60, 0x39, 0xf3, 0x5d,
                                     0x49, 0xb2, 0x3f, 0x11, 0x71, 0x21, 0x22, 0xca};

const er_table_row kErrors[] = {CRY_ERRORS(ER_TABLE_ROW){0, nullptr}};

struct CryState {
    uint8_t log[256] = {};
    uint8_t exp[256] = {};
    uint8_t round_constants[kRounds] = {};
    uint32_t decryption_keys[kRounds + 1][4] = {};
    uint32_t encryption_keys[kRounds + 1][4] = {};
    // Set only after both key sets are complete. While it is false, cry__f refuses to work even
    // though the state exists.
    bool key_usable = false;

    ~CryState()
    {
        /* round keys give the key away: leave nothing behind in freed memory */
        explicit_bzero(decryption_keys, sizeof decryption_keys);
        explicit_bzero(encryption_keys, sizeof encryption_keys);
    }
};
using CryModule = kd::Module<CryState, TLS_CONSUMER_CRY, CRY_VERSION>;

// Multiplies in the field by adding logarithms. Zero has no logarithm and is handled first. The
// sum wraps at 255: logarithms 200 and 100 give 300, so entry 45 is the product.
uint8_t mul(const CryState &s, uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0) return 0;
    return s.exp[(s.log[a] + s.log[b]) % 255];
}

uint32_t rotl8(uint32_t w)
{
    return w << 8 | w >> 24;
}
uint32_t rotr(uint32_t w, int n)
{
    // A shift by 32 bits is undefined, so a rotation by 0, which crypt_block asks for with word 0,
    // has its own case.
    return n == 0 ? w : w >> n | w << (32 - n);
}
// Byte 0 is the most significant: byte 1 of 0x11223344 is 0x22.
uint8_t byte_at(uint32_t w, int i)
{
    return static_cast<uint8_t>(w >> (24 - 8 * i));
}

/* The row mixing of one word (bytes most significant first). */
uint32_t mix_word(const CryState &s, uint32_t w)
{
    uint32_t out = 0;
    // Output byte j sums the four input bytes, each multiplied by a coefficient picked by the
    // distance j - k. Adding 4 keeps the index from going negative: j = 0 and k = 3 use
    // coefficient 1.
    for (int j = 0; j < 4; ++j) {
        uint8_t b = 0;
        for (int k = 0; k < 4; ++k)
            b ^= mul(s, kd::cry::kMix[(j - k + 4) % 4], byte_at(w, k));
        out |= static_cast<uint32_t>(b) << (24 - 8 * j);
    }
    return out;
}

/* The key from the setting, else the built-in one. False when the setting
 * is present but not 32 hexadecimal digits. */
bool read_key(uint8_t key[16])
{
    const char *text = std::getenv(kKeySetting);
    // An empty setting counts as absent and selects the built-in key.
    if (text == nullptr || *text == '\0') {
        std::memcpy(key, kBuiltInKey, 16);
        return true;
    }
    // Checked before the loop, which reads exactly 32 characters.
    if (std::strlen(text) != 32) return false;
    for (int i = 0; i < 16; ++i) {
        int hi = kd::hex_digit(text[2 * i]), lo = kd::hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit of a pair is the high half: "3f" gives 3 * 16 + 15 = 63.
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

void set_up(CryState &s)
{
    uint8_t x = 1;
    // Walks the powers of 2 and records each with its exponent. log is complete only if this walk
    // reaches all 255 nonzero values, and mul depends on that. The round constants and mix_word
    // use mul, so this comes first.
    for (int i = 0; i < 255; ++i) {
        s.exp[i] = x;
        s.log[x] = static_cast<uint8_t>(i);
        x = kd::cry::gf_mul(x, 2);
    }
    s.exp[255] = s.exp[0];
    s.round_constants[0] = 1;
    for (int t = 1; t < kRounds; ++t)
        s.round_constants[t] = mul(s, s.round_constants[t - 1], 2);

    uint8_t key[16];
    if (!read_key(key)) {
        std::fprintf(stderr, "cry: %s is not 32 hexadecimal digits; the cipher is not usable\n",
                     kKeySetting);
        // Nothing is returned to the caller; key_usable stays false and later cipher calls report
        // the cipher as not initialized.
        return;
    }
    /* k0 is the key; k1 to k8 evolve from it */
    uint32_t k[kRounds + 1][4];
    for (int i = 0; i < 4; ++i)
        k[0][i] = static_cast<uint32_t>(key[4 * i]) << 24 |
                  static_cast<uint32_t>(key[4 * i + 1]) << 16 |
                  static_cast<uint32_t>(key[4 * i + 2]) << 8 | key[4 * i + 3];
    explicit_bzero(key, sizeof key);
    for (int t = 1; t <= kRounds; ++t) {
        // Word 0 takes in the last word of the previous key, rotated by a byte, and a round
        // constant in its top byte. Each later word uses the word just made, so the order of these
        // four lines matters.
        k[t][0] = k[t - 1][0] ^ rotl8(k[t - 1][3]) ^
                  static_cast<uint32_t>(s.round_constants[t - 1]) << 24;
        k[t][1] = k[t - 1][1] ^ k[t][0];
        k[t][2] = k[t - 1][2] ^ k[t][1];
        k[t][3] = k[t - 1][3] ^ k[t][2];
    }
    /* encryption: mixed k0 to k7, then k8; decryption: k8 down to k1, then mixed k0 */
    for (int t = 0; t < kRounds; ++t)
        for (int i = 0; i < 4; ++i)
            s.encryption_keys[t][i] = mix_word(s, k[t][i]);
    for (int i = 0; i < 4; ++i) {
        s.encryption_keys[kRounds][i] = k[kRounds][i];
        // The first encryption key is already the mixed k0, so it is reused as the last decryption
        // key.
        s.decryption_keys[kRounds][i] = s.encryption_keys[0][i];
    }
    for (int t = 0; t < kRounds; ++t)
        for (int i = 0; i < 4; ++i)
            s.decryption_keys[t][i] = k[kRounds - t][i];
    explicit_bzero(k, sizeof k);
    s.key_usable = true;
}

// Uses all nine keys: key 0 before the rounds, keys 1 to 7 in the table rounds and key 8 in the
// last. keys, sbox and table must belong to the same direction.
void crypt_block(uint8_t *block, const uint32_t keys[kRounds + 1][4], const uint8_t sbox[256],
                 const uint32_t table[256])
{
    uint32_t w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = (static_cast<uint32_t>(block[4 * i]) << 24 |
                static_cast<uint32_t>(block[4 * i + 1]) << 16 |
                static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3]) ^
               keys[0][i];
    /* each round: substitution, transposition and mixing through the table,
     * byte i of word k landing in word i rotated by k bytes */
    for (int r = 1; r < kRounds; ++r) {
        // Every new word draws on all four old ones, so the results are gathered here and copied
        // to w only when the round is complete.
        uint32_t n[4];
        for (int i = 0; i < 4; ++i) {
            n[i] = keys[r][i];
            for (int k = 0; k < 4; ++k)
                n[i] ^= rotr(table[byte_at(w[k], i)], 8 * k);
        }
        std::memcpy(w, n, sizeof w);
    }
    /* the last round: substitution and transposition only */
    uint32_t n[4];
    for (int i = 0; i < 4; ++i) {
        n[i] = keys[kRounds][i];
        // Byte i of word k becomes byte k of word i: byte 2 of word 1 goes to word 2, shifted left
        // by 16.
        for (int k = 0; k < 4; ++k)
            n[i] ^= static_cast<uint32_t>(sbox[byte_at(w[k], i)]) << (24 - 8 * k);
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            block[4 * i + j] = byte_at(n[i], j);
    explicit_bzero(w, sizeof w);
}

} // namespace

int cry__init(void)
{
    return CryModule::init([](CryState &s) {
        set_up(s);
        er__init();
        er__register("ZID.cry", "ZID crypt functions", kErrors);
    });
}

void cry__term(void)
{
    // Balances the er__init made during cry__init.
    CryModule::term([](CryState &) { er__term(); });
}

// Returns 1 on success, or 0 with the reason in err. The checks come before the first block, so a
// refused call leaves the data unchanged. direction selects only the round keys; the caller has to
// pass the substitution box and table that go with it.
int cry__f(int direction, void *blocks, int length, const uint8_t sbox[256],
           const uint32_t table[256], int *err)
{
    CryState *s = CryModule::state();
    if (s == nullptr || !s->key_usable) {
        *err = CRY_ERR_NOT_INITIALIZED;
        return 0;
    }
    // Only whole blocks are accepted; length 0 passes and succeeds without touching the data.
    if (length < 0 || length % CRY_BLOCK_SIZE != 0) {
        *err = CRY_ERR_BAD_LENGTH;
        return 0;
    }
    // Any direction other than CRY_ENCRYPT selects the decryption keys.
    const auto &keys = direction == CRY_ENCRYPT ? s->encryption_keys : s->decryption_keys;
    auto *p = static_cast<uint8_t *>(blocks);
    for (int at = 0; at < length; at += CRY_BLOCK_SIZE)
        crypt_block(p + at, keys, sbox, table);
    *err = 0;
    return 1;
}

int cry__d(void *blocks, int length, int *err)
{
    return cry__f(CRY_DECRYPT, blocks, length, kd::cry::kTables.inverse_sbox.data(),
                  kd::cry::kTables.inverse_round.data(), err);
}
