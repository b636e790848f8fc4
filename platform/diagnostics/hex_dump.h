/* Hex dump (du__): bytes sixteen to a line with their characters, folding
 * runs of repeated lines. The module keeps no state and no error codes. */
#ifndef KD_PLATFORM_HEX_DUMP_H
#define KD_PLATFORM_HEX_DUMP_H

#include "platform/common/export.h"

/* Version returned by du__init. */
#define DU_VERSION 10000

/* Output routine: called once per line (line end included) with the
 * context's argument. */
typedef void (*du__output)(void *arg, const char *line);

/* Owned by the caller; filled by du__init_dump. The routine may set `stop`
 * to end the dump. */
typedef struct du__context {
    du__output routine;
    void *arg;
    int repeats;
    unsigned long offset;
    unsigned long last_offset;
    char last_hex[81];
    char last_chars[21];
    int stop;
} du__context;

FSP_BEGIN_DECLS

/* Does nothing but return DU_VERSION: the module keeps no state. */
FSP_API int du__init(void);
/* Does nothing. */
FSP_API void du__term(void);
/* Clears *c and sets its routine, the routine's argument and the offset shown
 * for the first byte. */
FSP_API void du__init_dump(du__output routine, void *arg, unsigned long start_offset,
                           du__context *c);
/* Shows n bytes of data: "%04lX:  " with the offset, the bytes in hex (two
 * more blanks after the eighth) and as characters ('.' outside 32 to 126).
 * Each call starts a new line at its first byte; a line equal to the last one
 * is held back and counted. Returns 1 (also for n below 1), or 0 when the
 * stop flag is set or c, data or the routine is null. */
FSP_API int du__dump(du__context *c, const void *data, int n);
/* Shows what folding still holds back. Returns 1, or 0 when the stop flag is
 * set or c is null. */
FSP_API int du__finish_dump(du__context *c);

FSP_END_DECLS

#endif
