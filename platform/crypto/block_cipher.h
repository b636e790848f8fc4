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

/* Error codes (module 42). */
#define CRY_ERR_BAD_LENGTH 0x20002a01
#define CRY_ERR_NOT_INITIALIZED 0x20002a02

/* Directions of cry__f. */
#define CRY_DECRYPT 0
#define CRY_ENCRYPT 1

#define CRY_BLOCK_SIZE 16

FSP_BEGIN_DECLS

/* Module init and term (counted per thread); init returns 20100. */
FSP_API int cry__init(void);
FSP_API void cry__term(void);

/* Decrypts length bytes in place (a multiple of 16) with the key. */
FSP_API int cry__d(void *blocks, int length, int *err);

/* Encrypts (direction 1) or decrypts (0) length bytes in place with the
 * round keys of that direction, through the caller's substitution box and
 * combined round table of that direction. */
FSP_API int cry__f(int direction, void *blocks, int length, const uint8_t sbox[256],
                   const uint32_t table[256], int *err);

FSP_END_DECLS

#endif
