/* Hexadecimal text of byte strings. */
#ifndef KD_PLATFORM_HEX_H
#define KD_PLATFORM_HEX_H

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* Two lower-case hex digits per byte and a terminator (needs 2*n + 1 bytes).
 * Returns 1, or 0 for a null argument or a buffer too small. */
FSP_API int util__bin_to_hex(const void *data, int n, char *buf, int size);

/* Hex text to bytes, two digits a byte. *size is the buffer size on entry
 * and the number of bytes produced on return (0 on failure). Returns 1, or
 * 0 for a text of odd length, too long for the buffer, or with a pair that
 * is not two hex digits. */
FSP_API int util__hex_to_bin(const char *text, void *buf, int *size);

FSP_END_DECLS

#endif
