/* Hex dump (du__): bytes sixteen to a line with their characters, folding
 * runs of repeated lines. */
#ifndef KD_PLATFORM_HEX_DUMP_H
#define KD_PLATFORM_HEX_DUMP_H

#include "platform/common/export.h"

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

FSP_API int du__init(void);
FSP_API void du__term(void);
FSP_API void du__init_dump(du__output routine, void *arg, unsigned long start_offset,
                           du__context *c);
FSP_API int du__dump(du__context *c, const void *data, int n);
FSP_API int du__finish_dump(du__context *c);

FSP_END_DECLS

#endif
