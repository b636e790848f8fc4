/* User objects: the password forms. Every buffer that held a clear
 * password is wiped before it is left. */
#include "core/objects/user_objects.h"

#include "core/security/network_security.h"
#include "platform/crypto/block_cipher.h"
#include "platform/internal/error_return.h"

#include <cstdio>
#include <cstring>

namespace
{

using kd::fail;

// Converts passwords between clear text, enciphered hexadecimal and a salted hash. Encoding pads
// the password with zeros to one block, enciphers it in place and prints it as hex; decoding
// reverses this, with the cipher passed in as a function. The caller's buffers need 33 bytes for
// the hex form and 17 for the clear one.
constexpr int kBlock = QZN_BLOCK_SIZE;
static_assert(QZN_BLOCK_SIZE == CRY_BLOCK_SIZE && QZN_BLOCK_SIZE == QUS_PASSWORD_MAX);

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Each pair's terminator is overwritten by the next pair, so out needs 2 * n + 1 bytes; the bytes
// 10 and 255 give "0AFF".
void to_hex(const unsigned char *bytes, int n, char *out)
{
    for (int i = 0; i < n; i++)
        std::snprintf(out + 2 * i, 3, "%02X", bytes[i]);
    out[2 * n] = '\0';
}

using Decipher = int (*)(void *, int, int *);

// 32 hexadecimal digits into a block, deciphered; the clear password is the
// block up to its first zero byte.
int decode(const char *hex, char *out, Decipher decipher, int *err)
{
    *err = 0;
    unsigned char block[kBlock];
    for (int i = 0; i < kBlock; i++) {
        int high = hex_digit(hex[2 * i]);
        // The second digit is read only after a valid first one, so a text that ends early is not
        // read past its terminator.
        int low = high < 0 ? -1 : hex_digit(hex[2 * i + 1]);
        if (low < 0) {
            explicit_bzero(block, sizeof block);
            return fail(err, QUS_ERR_INCORRECT_PASSWORD);
        }
        block[i] = static_cast<unsigned char>(high * 16 + low);
    }
    if (!decipher(block, kBlock, err)) {
        explicit_bzero(block, sizeof block);
        return 0;
    }
    // A 16-character password fills the block and leaves no zero byte, hence the bounded search.
    size_t n = strnlen(reinterpret_cast<const char *>(block), kBlock);
    std::memcpy(out, block, n);
    out[n] = '\0';
    explicit_bzero(block, sizeof block);
    return 1;
}

} // namespace

int qus__encode_password(const char *password, char *out, int *err)
{
    *err = 0;
    if (password == nullptr) password = "";
    size_t n = std::strlen(password);
    if (n > QUS_PASSWORD_MAX) return fail(err, QUS_ERR_PASSWORD_TOO_LONG);
    unsigned char block[kBlock] = {};
    std::memcpy(block, password, n);
    int ok = qzn__e(block, kBlock, err);
    if (ok) to_hex(block, kBlock, out);
    explicit_bzero(block, sizeof block);
    return ok;
}

int qus__decode_password(const char *hex, char *out, int *err)
{
    return decode(hex, out, qzn__d, err);
}

// Differs from qus__decode_password only in the cipher, so the caller must know which one made the
// text.
int qus__decode_cry_password(const char *hex, char *out, int *err)
{
    return decode(hex, out, cry__d, err);
}

int qus__hash_password(const char *password, const char *salt, char *out, int *err)
{
    *err = 0;
    if (password == nullptr) password = "";
    if (salt == nullptr) salt = "";
    size_t n = std::strlen(password);
    if (n > QUS_PASSWORD_MAX) return fail(err, QUS_ERR_PASSWORD_TOO_LONG);
    char joined[QUS_PASSWORD_MAX + QUS_SALT_SIZE];
    std::memcpy(joined, password, n);
    size_t s = strnlen(salt, QUS_SALT_SIZE - 1);
    std::memcpy(joined + n, salt, s);
    unsigned char digest[QZN_HASH_SIZE];
    int ok = qzn__hash(joined, static_cast<int>(n + s), digest, err);
    // Wiped before ok is looked at, so a failed hash leaves no clear password behind either.
    explicit_bzero(joined, sizeof joined);
    if (ok) to_hex(digest, QZN_HASH_SIZE, out);
    return ok;
}
