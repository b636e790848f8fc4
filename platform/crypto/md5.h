/* MD5 digest (RFC 1321), with a compact text form. No module state: the
 * caller owns the context. */
#ifndef KD_PLATFORM_MD5_H
#define KD_PLATFORM_MD5_H

#include <stdint.h>

#include "platform/common/export.h"

#define MD5_DIGEST_SIZE 16
/* The text form: 24 symbols and a terminator. */
#define MD5_TEXT_SIZE 25

/* A digest in progress, owned by the caller. */
typedef struct md5_context {
    uint32_t bits[2];         /* bits digested so far, low half first */
    uint32_t state[4];        /* A, B, C, D */
    unsigned char buffer[64]; /* input not yet digested */
} md5_context;

FSP_BEGIN_DECLS

/* Starts a digest: no bits yet, the initial state words. */
FSP_API void md5__start(md5_context *ctx);
/* Adds count bytes at any address (nothing for a count of 0 or less). */
FSP_API void md5__append(md5_context *ctx, const void *bytes, int count);
/* Pads and writes the 16-byte digest; the context must be started again
 * before it is used for another digest. */
FSP_API void md5__finish(md5_context *ctx, unsigned char digest[MD5_DIGEST_SIZE]);
/* Finishes and writes the text form into size bytes: the first size - 1 of
 * its 24 symbols and a terminator. */
FSP_API void md5__finish2(md5_context *ctx, char *text, int size);

FSP_END_DECLS

#endif
