/* Block encryption of backup data: one key record, one buffer, one call of
 * the cipher. Nothing is allocated or copied here; the data service and the
 * virtual tape call this for every block they move. */
#include "core/security/encryption_manager.h"

#include "compat/seclib/seclib.h"

#include <cstring>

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

int run(bool encipher, const qse_key &key, int length, const void *in, void *out, int *err)
{
    *err = 0;
    int failure = encipher ? QSE_ERR_ENCIPHER : QSE_ERR_DECIPHER;
    int key_length = key_length_of(key.algorithm);
    if (key_length == 0) {
        *err = failure;
        return 0;
    }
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
