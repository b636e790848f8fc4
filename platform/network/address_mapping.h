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
#define TS_ERRORS(X)                                                                               \
    X(TS_ERR_BAD_PORT_MAPPING, 0x20001301, "variable TBR_MAP_<ip>_<port> is invalid")              \
    X(TS_ERR_BAD_MAPPING, 0x20001302, "variable TBR_MAP_<ip> is invalid")                          \
    X(TS_ERR_UNKNOWN_FAMILY, 0x20001303, "unknown address family")
enum { TS_ERRORS(ER_CODE_CONSTANT) };

/* out of ts__fake_address_txt must hold the input text and at least
 * TS_TEXT_MAX characters, the longest rewritten text with its terminator. */
#define TS_TEXT_MAX 40

FSP_BEGIN_DECLS

/* Module init, counted per thread. The first init initialises the program,
 * error, memory and network database modules and registers the error table.
 * Returns 10000. */
FSP_API int ts__init(void);
/* Module term: the last of the thread ends the modules ts__init started. */
FSP_API void ts__term(void);
/* Puts every "NAME=value" line of the file at path into the process
 * environment, stopping at the first failure. Returns 0 when the file cannot
 * be opened or a variable cannot be set, else 1. */
FSP_API int ts__setup(const char *path);
/* The address and port to connect to instead of in and port: TBR_MAP_... or
 * TBR_MAP6_... variables named after the address (and port) rewrite the
 * address in *out (which starts as a copy of in) and the port in *port_out
 * (which starts as port); a v4-mapped or IPv6 loopback address is looked up as
 * its IPv4 form. Returns 1 when nothing applied too. Errors:
 * TS_ERR_BAD_PORT_MAPPING, TS_ERR_BAD_MAPPING for a value with too few
 * fields, TS_ERR_UNKNOWN_FAMILY. */
FSP_API int ts__fake_address_nd(const ndaddr *in, int port, ndaddr *out, int *port_out, int *err);
/* The same for an address text: out receives the text, rewritten when a
 * variable named after it applies (its "." and ":" read as "_"). Errors:
 * TS_ERR_BAD_PORT_MAPPING, TS_ERR_BAD_MAPPING. */
FSP_API int ts__fake_address_txt(const char *text, int port, char *out, int *port_out, int *err);

FSP_END_DECLS

#endif
