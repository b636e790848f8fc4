/* Block cipher (cry__): decrypts passwords that earlier releases stored in
 * enciphered form. 128-bit blocks and key, 8 rounds; each 16-byte block is
 * four 32-bit words in big-endian byte order. Blocks are enciphered one by
 * one (no chaining).
 *
 * The key is a setting: the environment variable KDCIPHERKEY, 32 hexadecimal
 * digits, read at the first cry__init of a thread; unset or empty, the
 * system's built-in key is used. A malformed setting disables the cipher on
 * that thread (its operations then fail with CRY_ERR_NOT_INITIALIZED). */
#ifndef KD_PLATFORM_BLOCK_CIPHER_H
#define KD_PLATFORM_BLOCK_CIPHER_H

#include <stdint.h>

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by cry__init. */
#define CRY_VERSION 20100

/* The module's error codes (module 42, "ZID.cry"). */
#define CRY_ERRORS(X) \
    X(CRY_ERR_BAD_LENGTH, 0x20002a01, "bad encode/decode length") \
    X(CRY_ERR_NOT_INITIALIZED, 0x20002a02, "module not initialized")
enum { CRY_ERRORS(ER_CODE_CONSTANT) };

/* Directions of cry__f. */
#define CRY_DECRYPT 0
#define CRY_ENCRYPT 1

/* Bytes of one block; lengths are multiples of it. */
#define CRY_BLOCK_SIZE 16

FSP_BEGIN_DECLS

/* Counted per-thread init: the first call reads the key setting, computes
 * the round keys, initialises the error module and registers the error
 * table. Returns CRY_VERSION. */
FSP_API int cry__init(void);
/* The last term releases the error module and wipes the round keys. */
FSP_API void cry__term(void);

/* Decrypts length bytes in place (a multiple of CRY_BLOCK_SIZE) with the
 * key. Returns 1, or 0 with CRY_ERR_BAD_LENGTH (nothing changes) or
 * CRY_ERR_NOT_INITIALIZED (no state on this thread, or an unusable key
 * setting). */
FSP_API int cry__d(void *blocks, int length, int *err);

/* Encrypts (CRY_ENCRYPT) or decrypts (CRY_DECRYPT) length bytes in place
 * with the round keys of that direction, through the caller's substitution
 * box and combined round table of that direction. Returns and fails as
 * cry__d. */
FSP_API int cry__f(int direction, void *blocks, int length, const uint8_t sbox[256],
                   const uint32_t table[256], int *err);

FSP_END_DECLS

#endif
