/* ts__: test address mapping. For tests, TBR_MAP and TBR_MAP6 environment
 * variables can redirect the address and port a program connects to. */
#ifndef KD_PLATFORM_TEST_ADDRESS_MAPPING_H
#define KD_PLATFORM_TEST_ADDRESS_MAPPING_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"
#include "platform/network/network_database.h"

/* The module's error codes (module 19, "zid.ts"): the network database
 * shares the module number and registers first, so er__text gives its texts
 * for these numbers. */
#define TS_ERRORS(X) \
    X(TS_ERR_BAD_PORT_MAPPING, 0x20001301, "variable TBR_MAP_<ip>_<port> is invalid") \
    X(TS_ERR_BAD_MAPPING, 0x20001302, "variable TBR_MAP_<ip> is invalid") \
    X(TS_ERR_UNKNOWN_FAMILY, 0x20001303, "unknown address family")
enum { TS_ERRORS(ER_CODE_CONSTANT) };

FSP_BEGIN_DECLS

FSP_API int ts__init(void);
FSP_API void ts__term(void);
FSP_API int ts__setup(const char *path);
FSP_API int ts__fake_address_nd(const ndaddr *in, int port, ndaddr *out, int *port_out, int *err);
/* out receives the address text, rewritten when a variable applies: it must
 * hold the input text and at least TS_TEXT_MAX characters, the longest
 * rewritten text with its terminator. */
#define TS_TEXT_MAX 40
FSP_API int ts__fake_address_txt(const char *text, int port, char *out, int *port_out, int *err);

FSP_END_DECLS

#endif
