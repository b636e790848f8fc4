// Digests, the block cipher, random bytes, base64 and key derivation.
#include "compat/seclib/seclib.h"

#include <cstring>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace
{

// Fetched from the provider once: a cipher named through its legacy getter
// is fetched again at every init, which costs a backup stream a noticeable
// part of its enciphering time. Kept for the life of the process; when the
// fetch fails the legacy getter is used as before.
const EVP_CIPHER *fetch(const char *name, const EVP_CIPHER *legacy)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    // A failed fetch leaves an error on the thread's OpenSSL queue although the fallback deals
    // with it. Left there, it could be taken for the failure of a later call, since SSL_get_error
    // looks at that queue.
    ERR_clear_error();
    return c != nullptr ? c : legacy;
}

// The key length is in bytes, so 16 picks AES-128. The first call fetches all three ciphers
// whatever length it asks for, and C++ makes that set-up run once even when threads arrive
// together. Other lengths give nullptr, which the callers report as SL_ERR_BAD_ARGUMENT.
const EVP_CIPHER *aes_ecb_for(int key_length)
{
    static const EVP_CIPHER *const aes128 = fetch("AES-128-ECB", EVP_aes_128_ecb());
    static const EVP_CIPHER *const aes192 = fetch("AES-192-ECB", EVP_aes_192_ecb());
    static const EVP_CIPHER *const aes256 = fetch("AES-256-ECB", EVP_aes_256_ecb());
    switch (key_length) {
    case 16:
        return aes128;
    case 24:
        return aes192;
    case 32:
        return aes256;
    default:
        return nullptr;
    }
}

// Does a whole message in one call with a context of its own, so nothing carries over between
// calls. The out buffer must hold length bytes, and *out_length is set only on success.
int run_cipher(bool encipher, const void *key, int key_length, const void *in, int length,
               void *out, int *out_length)
{
    if (key == nullptr || in == nullptr || out == nullptr || out_length == nullptr)
        return SL_ERR_BAD_ARGUMENT;
    const EVP_CIPHER *cipher = aes_ecb_for(key_length);
    if (cipher == nullptr || length <= 0 || length % SL_CIPHER_BLOCK_SIZE != 0)
        return SL_ERR_BAD_ARGUMENT;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (c == nullptr) return SL_ERR_NO_MEMORY;
    int n = 0, tail = 0;
    // Padding is turned off before any data goes in. With it on, enciphering 32 bytes would yield
    // 48 and run past a buffer sized to the input, and deciphering would look for padding that
    // isn't there.
    bool ok = EVP_CipherInit_ex(c, cipher, nullptr, static_cast<const unsigned char *>(key),
                                nullptr, encipher ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, static_cast<unsigned char *>(out), &n,
                               static_cast<const unsigned char *>(in), length) == 1 &&
              EVP_CipherFinal_ex(c, static_cast<unsigned char *>(out) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(c);
    ERR_clear_error();
    if (!ok || n + tail != length) return SL_ERR_CRYPTO;
    *out_length = length;
    return 0;
}

} // namespace

// A context already keyed for one direction, so repeated runs skip the key set-up. The struct owns
// ctx, and sl_cipher_destroy releases both.
struct sl_cipher {
    EVP_CIPHER_CTX *ctx;
};

// The algorithm fixes the direction for the life of the handle. *cipher is cleared before the
// other checks, so after a later failure the caller holds nullptr; on success the caller owns the
// handle and ends it with sl_cipher_destroy.
int sl_cipher_create(unsigned algorithm, const void *key, int key_length, sl_cipher **cipher)
{
    if (cipher == nullptr) return SL_ERR_BAD_ARGUMENT;
    *cipher = nullptr;
    if (algorithm != SL_CIPHER_AES_ECB_ENCIPHER && algorithm != SL_CIPHER_AES_ECB_DECIPHER)
        return SL_ERR_ALGORITHM;
    const EVP_CIPHER *kind = aes_ecb_for(key_length);
    if (key == nullptr || kind == nullptr) return SL_ERR_BAD_ARGUMENT;
    auto *c = new (std::nothrow) sl_cipher{EVP_CIPHER_CTX_new()};
    if (c == nullptr || c->ctx == nullptr) {
        // Either the struct or its context is missing here, so there is no context to free, and
        // delete accepts nullptr.
        delete c;
        return SL_ERR_NO_MEMORY;
    }
    bool ok = EVP_CipherInit_ex(c->ctx, kind, nullptr, static_cast<const unsigned char *>(key),
                                nullptr, algorithm == SL_CIPHER_AES_ECB_ENCIPHER ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c->ctx, 0) == 1;
    ERR_clear_error();
    if (!ok) {
        sl_cipher_destroy(&c);
        return SL_ERR_CRYPTO;
    }
    *cipher = c;
    return 0;
}

// ECB enciphers each block by itself, so a stream cut at block boundaries gives the same bytes as
// one long run: 16 and then 48 bytes equal 64 at once. The context is changed by the call, so two
// threads must not run one handle at the same time.
int sl_cipher_run(sl_cipher *cipher, const void *in, int length, void *out, int *out_length)
{
    if (cipher == nullptr || in == nullptr || out == nullptr || out_length == nullptr ||
        length <= 0 || length % SL_CIPHER_BLOCK_SIZE != 0)
        return SL_ERR_BAD_ARGUMENT;
    // Whole blocks without padding leave nothing held back for a final
    // call, so the context is ready for the next run as it stands.
    int n = 0;
    bool ok = EVP_CipherUpdate(cipher->ctx, static_cast<unsigned char *>(out), &n,
                               static_cast<const unsigned char *>(in), length) == 1;
    ERR_clear_error();
    if (!ok || n != length) return SL_ERR_CRYPTO;
    *out_length = length;
    return 0;
}

// Takes the address of the handle so that it can be set to nullptr, which makes a second call do
// nothing.
void sl_cipher_destroy(sl_cipher **cipher)
{
    if (cipher == nullptr || *cipher == nullptr) return;
    EVP_CIPHER_CTX_free((*cipher)->ctx); // wipes the key's schedule
    delete *cipher;
    *cipher = nullptr;
}

// No size is passed for out, so the caller must provide room for the chosen digest: 20 bytes for
// SHA-1, 16 for MD5. Null data is accepted with length 0 and gives the digest of empty input.
int sl_digest(int algorithm, const void *data, int length, unsigned char *out, int *out_length)
{
    if ((data == nullptr && length != 0) || length < 0 || out == nullptr || out_length == nullptr)
        return SL_ERR_BAD_ARGUMENT;
    const EVP_MD *md = algorithm == SL_DIGEST_SHA1  ? EVP_sha1()
                       : algorithm == SL_DIGEST_MD5 ? EVP_md5()
                                                    : nullptr;
    if (md == nullptr) return SL_ERR_ALGORITHM;
    unsigned int n = 0;
    int ok = EVP_Digest(data, static_cast<size_t>(length), out, &n, md, nullptr);
    ERR_clear_error();
    if (ok != 1) return SL_ERR_CRYPTO;
    *out_length = static_cast<int>(n);
    return 0;
}

int sl_random_bytes(void *buf, int length)
{
    if (buf == nullptr || length < 0) return SL_ERR_BAD_ARGUMENT;
    int ok = RAND_bytes(static_cast<unsigned char *>(buf), length);
    ERR_clear_error();
    // RAND_bytes reports success only with 1; after any other answer the buffer must not be used
    // as random data.
    return ok == 1 ? 0 : SL_ERR_CRYPTO;
}

int sl_encipher(unsigned algorithm, const void *key, int key_length, const void *in, int length,
                void *out, int *out_length)
{
    // The constant must match the direction of the call; the deciphering one is refused here, as
    // the enciphering one is in sl_decipher.
    if (algorithm != SL_CIPHER_AES_ECB_ENCIPHER) return SL_ERR_ALGORITHM;
    return run_cipher(true, key, key_length, in, length, out, out_length);
}

int sl_decipher(unsigned algorithm, const void *key, int key_length, const void *in, int length,
                void *out, int *out_length)
{
    if (algorithm != SL_CIPHER_AES_ECB_DECIPHER) return SL_ERR_ALGORITHM;
    return run_cipher(false, key, key_length, in, length, out, out_length);
}

int sl_base64_encode(const void *data, int length, char *out, int size, int *out_length)
{
    if ((data == nullptr && length != 0) || length < 0 || out == nullptr || size <= 0 ||
        out_length == nullptr)
        return SL_ERR_BAD_ARGUMENT;
    // Each started group of three bytes becomes four characters: for 10 bytes, 12 / 3 = 4 groups
    // make 16 characters, and the terminator brings the required size to 17. The long constants
    // keep the addition out of int, where a length near its maximum would overflow.
    long need = 4L * ((length + 2L) / 3);
    if (need + 1 > size) return SL_ERR_BUFFER_TOO_SMALL;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out),
                            static_cast<const unsigned char *>(data), length);
    out[n] = '\0';
    *out_length = n;
    return 0;
}

int sl_base64_decode(const char *text, int length, void *out, int size, int *out_length)
{
    if ((text == nullptr && length != 0) || length < 0 || out == nullptr || size < 0 ||
        out_length == nullptr)
        return SL_ERR_BAD_ARGUMENT;
    // Text without its padding is refused, as are line breaks.
    if (length % 4 != 0) return SL_ERR_BAD_ENCODING;
    // The two tests are independent, and the loop below catches what they let through. "QQ=="
    // counts 2, while "QQ=A" counts 1, so the loop still covers the '=' at index 2 and refuses it.
    int pad = 0;
    if (length > 0 && text[length - 1] == '=') ++pad;
    if (length > 1 && text[length - 2] == '=') ++pad;
    // '=' only at the end, and only the standard alphabet elsewhere.
    for (int i = 0; i < length - pad; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        // EVP_DecodeBlock trims white space at both ends by itself, so this check is what makes
        // such text an error.
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '+' || ch == '/'))
            return SL_ERR_BAD_ENCODING;
    }
    // Eight characters with one '=' give 8 / 4 * 3 - 1 = 5 bytes. Dividing first keeps the product
    // below length, so it can't overflow.
    int bytes = length / 4 * 3 - pad;
    if (bytes > size) return SL_ERR_BUFFER_TOO_SMALL;
    // OPENSSL_malloc returns nullptr for a size of 0, which would otherwise be reported as a lack
    // of memory.
    if (length == 0) {
        *out_length = 0;
        return 0;
    }
    // EVP_DecodeBlock writes whole groups, padding included.
    unsigned char *tmp =
        static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(length / 4 * 3)));
    if (tmp == nullptr) return SL_ERR_NO_MEMORY;
    int n = EVP_DecodeBlock(tmp, reinterpret_cast<const unsigned char *>(text), length);
    int rc = 0;
    // The count returned includes the bytes that padding stands for: "QQ==" returns 3, of which
    // only the first is copied. Decoding straight into out could overrun a buffer that is just
    // large enough.
    if (n != length / 4 * 3) {
        rc = SL_ERR_BAD_ENCODING;
    } else {
        memcpy(out, tmp, static_cast<size_t>(bytes));
        *out_length = bytes;
    }
    // Wipes the decoded bytes before the memory is given back, on failure as well.
    OPENSSL_clear_free(tmp, static_cast<size_t>(length / 4 * 3));
    ERR_clear_error();
    return rc;
}

int sl_derive_key(int selector, const void *password, int password_length, const void *salt,
                  int salt_length, int iterations, void *out, int out_length)
{
    // An empty password or salt is allowed, with or without a pointer. A password length of -1
    // would make OpenSSL measure the password with strlen, so negative lengths stop here.
    if ((password == nullptr && password_length != 0) || password_length < 0 ||
        (salt == nullptr && salt_length != 0) || salt_length < 0 || iterations <= 0 ||
        out == nullptr || out_length <= 0)
        return SL_ERR_BAD_ARGUMENT;
    if (selector != SL_DERIVE_PBKDF2_HMAC_SHA1) return SL_ERR_ALGORITHM;
    // The output is built in blocks of 20 bytes, the size of SHA-1, and each block costs the full
    // number of iterations: a 32-byte key takes two blocks, twice the work of a 16-byte one.
    int ok = PKCS5_PBKDF2_HMAC(static_cast<const char *>(password), password_length,
                               static_cast<const unsigned char *>(salt), salt_length, iterations,
                               EVP_sha1(), out_length, static_cast<unsigned char *>(out));
    ERR_clear_error();
    return ok == 1 ? 0 : SL_ERR_CRYPTO;
}
