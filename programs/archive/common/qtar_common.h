/* What kdtar and the data service of kdndmpd share beyond the entry codec:
 * boolean option words, the verification level, the process identity, the
 * 64-bit counter text, and the index levels of a database name. Each
 * program gives its own index sink (qtar__set_index_sink); the library
 * never knows which program it runs in.
 *
 * One thread per process uses these; their state is process-wide. */
#ifndef KD_PROGRAMS_KDTAR_COMMON_QTAR_COMMON_H
#define KD_PROGRAMS_KDTAR_COMMON_QTAR_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifndef QTAR_API
#define QTAR_API __attribute__((visibility("default")))
#endif
#ifndef QTAR_BEGIN_DECLS
#ifdef __cplusplus
#define QTAR_BEGIN_DECLS extern "C" {
#define QTAR_END_DECLS }
#else
#define QTAR_BEGIN_DECLS
#define QTAR_END_DECLS
#endif
#endif

/* Verification levels of a backup image (qtar__verify_level). */
#define QTAR_VERIFY_OFF 0
#define QTAR_VERIFY_BLOCK 1

/* The process's real identity (texts empty when unknown). */
typedef struct qtar_identity {
    int uid, gid;
    char user[64], group[64];
} qtar_identity;

/* Where index records go: each program gives its own. */
typedef struct qtar_index_sink {
    /* 1 while index output is on. */
    int (*active)(void);
    /* A '+' record of one level. */
    void (*push)(const char *name);
    /* A '-' record. */
    void (*pop)(void);
} qtar_index_sink;

QTAR_BEGIN_DECLS

/* A boolean option word (one of the 26 words of cvu__decode_bool, case
 * ignored) as 1 or 0; another text is 0 after "Unknown option value: %s\n"
 * through qtar__option_error. */
QTAR_API int qtar__opt_bool(const char *value);
/* Prints an option error (format with one text argument) at error level
 * and sets the option error flag. */
QTAR_API void qtar__option_error(const char *format, const char *argument);
/* The option error flag; qtar__clear_option_error resets it. */
QTAR_API int qtar__option_error_seen(void);
QTAR_API void qtar__clear_option_error(void);

/* "no"/"none": verification off; "block"/"yes": block; another non-empty
 * text: block after a warning; an empty or null text keeps the level. */
QTAR_API void qtar__set_verify_level(const char *text);
/* QTAR_VERIFY_OFF or QTAR_VERIFY_BLOCK (off until set). */
QTAR_API int qtar__verify_level(void);

/* The process's real user and group ids and names into *out ("GETI"
 * debug lines when a name is not found). */
QTAR_API void qtar__get_identity(qtar_identity *out);

/* "0x%X", or "0x%X%08X" with a high word; returns buf. */
QTAR_API const char *qtarndmp__u64_text(uint64_t v, char buf[24]);

/* Installs the program's index sink (null: none, no index output). */
QTAR_API void qtar__set_index_sink(const qtar_index_sink *sink);
/* Counts the levels that index records enter ('+') and leave ('-', '^'):
 * whole records as they go to the index; reset at a new index. */
QTAR_API void qtar__index_levels_note(const char *records, size_t length);
QTAR_API void qtar__index_levels_reset(void);
/* Leaves every level the records noted so far left open, one pop each. */
QTAR_API void qtar__index_write_pop_cwd(void);
/* Enters the index levels of a database name ("database,NAME,REST"): the
 * level "database,NAME", then one per path component of REST. Returns the
 * number of levels entered, for the caller to leave again; 0 without index
 * output or for a name that is not a database id. */
QTAR_API int qtar__index_database(const char *name);

QTAR_END_DECLS

#endif
