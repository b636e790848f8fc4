/* Block encryption of backup data: one key record, one buffer, one call of
 * the cipher. Nothing is allocated or copied per block; the data service and
 * the virtual tape call this for every block they move. A reader of many
 * blocks under one key keeps a cipher open for them. */
#include "core/security/encryption_manager.h"

#include "compat/seclib/seclib.h"

#include <cstring>

#include "platform/memory/memory.h"

namespace
{

// The key length of an algorithm, 0 for one that is not ours.
int key_length_of(uint32_t algorithm)
{
    switch (algorithm) {
    case QSE_ALG_AES192:
        return 24;
    case QSE_ALG_AES128:
        return 16;
    case QSE_ALG_AES256:
        return 32;
    default:
        return 0;
    }
}

// The checks of a block before it is ciphered; 0 with *err set when it
// cannot be.
int check_block(int failure, int length, const void *in, const void *out, int *err)
{
    *err = 0;
    // The cipher adds nothing, so a length that is not whole blocks would
    // need more output than the caller has.
    if (length <= 0 || length % SL_CIPHER_BLOCK_SIZE != 0) {
        *err = QSE_ERR_BAD_BLOCK_LENGTH;
        return 0;
    }
    if (in == nullptr || out == nullptr) {
        *err = failure;
        return 0;
    }
    return 1;
}

int run(bool encipher, const qse_key &key, int length, const void *in, void *out, int *err)
{
    *err = 0;
    int failure = encipher ? QSE_ERR_ENCIPHER : QSE_ERR_DECIPHER;
    int key_length = key_length_of(key.algorithm);
    if (key_length == 0) {
        *err = failure;
        return 0;
    }
    if (!check_block(failure, length, in, out, err)) return 0;
    int produced = 0;
    int rc = encipher ? sl_encipher(SL_CIPHER_AES_ECB_ENCIPHER, key.material, key_length, in,
                                    length, out, &produced)
                      : sl_decipher(SL_CIPHER_AES_ECB_DECIPHER, key.material, key_length, in,
                                    length, out, &produced);
    if (rc != 0 || produced != length) {
        *err = failure;
        return 0;
    }
    return 1;
}

} // namespace

// The record comes by value: its copy of the material goes with the call.
int qse__encrypt_block(qse_key key, int length, const void *in, void *out, int *err)
{
    int ok = run(true, key, length, in, out, err);
    explicit_bzero(key.material, sizeof key.material);
    return ok;
}

int qse__decrypt_block(qse_key key, int length, const void *in, void *out, int *err)
{
    int ok = run(false, key, length, in, out, err);
    explicit_bzero(key.material, sizeof key.material);
    return ok;
}

struct qse_cipher {
    sl_cipher *cipher;
    int failure; // QSE_ERR_ENCIPHER or QSE_ERR_DECIPHER
};

namespace
{
const char kCipherTag[] = "QSE/kept cipher";
}

int qse__open_cipher(qse_key key, int decipher, qse_cipher **cipher, int *err)
{
    *err = 0;
    *cipher = nullptr;
    int failure = decipher ? QSE_ERR_DECIPHER : QSE_ERR_ENCIPHER;
    int key_length = key_length_of(key.algorithm);
    sl_cipher *made = nullptr;
    int rc = key_length == 0 ? SL_ERR_ALGORITHM
                             : sl_cipher_create(decipher ? SL_CIPHER_AES_ECB_DECIPHER
                                                         : SL_CIPHER_AES_ECB_ENCIPHER,
                                                key.material, key_length, &made);
    explicit_bzero(key.material, sizeof key.material);
    if (rc != 0) {
        *err = rc == SL_ERR_NO_MEMORY ? QSE_ERR_NO_MEMORY : failure;
        return 0;
    }
    auto *c = static_cast<qse_cipher *>(mm__malloc(kCipherTag, int(sizeof(qse_cipher))));
    if (c == nullptr) {
        sl_cipher_destroy(&made);
        *err = QSE_ERR_NO_MEMORY;
        return 0;
    }
    c->cipher = made;
    c->failure = failure;
    *cipher = c;
    return 1;
}

int qse__run_cipher(qse_cipher *cipher, int length, const void *in, void *out, int *err)
{
    *err = 0;
    if (cipher == nullptr) {
        *err = QSE_ERR_BAD_PARAMETER;
        return 0;
    }
    if (!check_block(cipher->failure, length, in, out, err)) return 0;
    int produced = 0;
    if (sl_cipher_run(cipher->cipher, in, length, out, &produced) != 0 || produced != length) {
        *err = cipher->failure;
        return 0;
    }
    return 1;
}

void qse__close_cipher(qse_cipher **cipher)
{
    if (cipher == nullptr || *cipher == nullptr) return;
    sl_cipher_destroy(&(*cipher)->cipher);
    mm__free(kCipherTag, *cipher);
    *cipher = nullptr;
}
