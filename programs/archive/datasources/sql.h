/* SQL Server databases in an archive: the names of their entries
 * ("database,MSSQL,DB" for the header entry, "...\N" for data segment N,
 * "...\-1" for the end), the header record that describes a database, its
 * listing lines, the error table and the restore of such a section.
 *
 * This platform has no SQL Server and no ODBC driver manager under the
 * name the source loads: a connection fails at its load, and a restore
 * reports that once per database and skips the database's segments.
 *
 * Main thread only; the restore's state is process-wide. */
#ifndef KD_PROGRAMS_KDNDMPD_DATASOURCES_SQL_H
#define KD_PROGRAMS_KDNDMPD_DATASOURCES_SQL_H

#include <stdint.h>

#include "programs/archive/datasources/ntops.h"

#define NTSQ_ERRORS(X)                                                                             \
    X(NTSQ_ERR_ODBC, 0x2000ae01, "ODBC error")                                                     \
    X(NTSQ_ERR_INTERNAL, 0x2000ae02, "internal error")                                             \
    X(NTSQ_ERR_WRONG_MODE, 0x2000ae03, "SQL service is in wrong mode")                             \
    X(NTSQ_ERR_MODE_CHANGE, 0x2000ae04, "unable to put SQL service in correct mode")               \
    X(NTSQ_ERR_ARCHITECTURE, 0x2000ae05, "attempt to restore to incompatible architectore")        \
    X(NTSQ_ERR_HELPER_TIMEOUT, 0x2000ae06, "timed out waiting for helper thread")                  \
    X(NTSQ_ERR_VERSION_TEXT, 0x2000ae07, "unable to decode SQL version string")                    \
    X(NTSQ_ERR_VERSION, 0x2000ae08, "SQL server version mismatch")
enum { NTSQ_ERRORS(ER_CODE_CONSTANT) };

/* The database of every SQL Server entry name. */
#define SQL_DATABASE "MSSQL"
/* The library the source loads its ODBC calls from. */
#define SQL_ODBC_LIBRARY "odbc32.dll"

/* Segment numbers of sql__parse_db_id besides a data segment (0, 1, ...). */
#define SQL_SEGMENT_END (-1)     /* the database's last entry */
#define SQL_SEGMENT_HEADER (-2)  /* the header entry: no backslash */
#define SQL_SEGMENT_INVALID (-3) /* not an SQL Server entry name */

/* Header record sizes: the fixed part (all of a header from version 7), a
 * transaction-log header, the largest header a reader takes. */
#define SQL_HEADER_FIXED 60
#define SQL_HEADER_LOG 68
#define SQL_HEADER_MAX 65536
/* Owner login field: 31 characters and a NUL. */
#define SQL_OWNER_SIZE 32
/* Device and physical names of a usage: at most 255 characters each. */
#define SQL_DEVICE_NAME_MAX 255

/* Header flags. */
#define SQL_FLAG_LOG_ONLY 0x1
#define SQL_FLAG_DIFFERENTIAL 0x2

/* Device usages. */
#define SQL_USAGE_DATA 0
#define SQL_USAGE_LOG 1
#define SQL_USAGE_BOTH 2

/* Database option bits (before version 7). */
#define SQL_OPT_ANSI_NULL 0x1
#define SQL_OPT_DBO_USE_ONLY 0x2
#define SQL_OPT_NO_CHKPT 0x4
#define SQL_OPT_OFFLINE 0x8
#define SQL_OPT_PUBLISHED 0x10
#define SQL_OPT_READ_ONLY 0x20
#define SQL_OPT_SELECT_INTO 0x40
#define SQL_OPT_SINGLE_USER 0x80
#define SQL_OPT_SUBSCRIBED 0x100
#define SQL_OPT_TRUNC_LOG 0x200

/* One device usage of a database. */
typedef struct sql_device {
    const char *name;     /* device name */
    const char *physical; /* its physical name */
    uint32_t size_mb;
    uint32_t usage; /* SQL_USAGE_* */
} sql_device;

/* A header record's fields. Decoded, the device names point into the
 * record's bytes (sql__header_device). */
typedef struct sql_header {
    uint32_t size_mb;
    uint16_t archtype; /* mi__archtype of the host that backed it up */
    uint16_t device_count;
    uint32_t options; /* SQL_OPT_* bits that are on */
    uint8_t flags;    /* SQL_FLAG_* */
    uint8_t major, minor;
    char owner[SQL_OWNER_SIZE];
    const sql_device *devices; /* encode: device_count usages */
} sql_header;

NTOPS_BEGIN_DECLS

/* Registers the table "DV.ntsq" on the calling thread (once). */
NTOPS_API void sql__register_errors(void);

/* The segment number of an SQL Server entry name: N after the last
 * backslash (-1 the end), SQL_SEGMENT_HEADER without one,
 * SQL_SEGMENT_INVALID for a name that is not "database,MSSQL,DB[\N]" or
 * whose number is not a decimal (or -1). *rest (may be null) points at the
 * database name in name. */
NTOPS_API int sql__parse_db_id(const char *name, const char **rest);
/* 1 for a header entry name. */
NTOPS_API int sql__is_header(const char *name);
/* 1 when the name's database is MSSQL (any letter case). */
NTOPS_API int sql__is_sql_name(const char *name);

/* The index levels of a SQL Server entry read back: a header enters
 * "database,MSSQL" and the database (first leaving those of a database not
 * ended), the end entry leaves them. 1 while within a database (its
 * segments are no paths), 0 after its end or for another name. */
NTOPS_API int sql__index_name(const char *name);

/* Writes the header record of h into out (size bytes; null: only the
 * length) and its length into *length: SQL_HEADER_LOG bytes for a log
 * backup (no usages), SQL_HEADER_FIXED from version 7, else 60 + 8 per
 * usage + the names. 1, or 0 with *err ER_SYSTEM_BASE + EINVAL (a name too
 * long, an owner of 32 bytes or more) or + ENOSPC (out too small). */
NTOPS_API int sql__encode_header(const sql_header *h, unsigned char *out, int size, int *length,
                                 int *err);
/* Checks and reads a header record of length bytes: the usage table and
 * the name list within the record, every name ended inside it, the owner
 * ended in its field. A major version 0 reads as 6.50. devices is left
 * null. 1, or 0 with *err ER_SYSTEM_BASE + EINVAL. */
NTOPS_API int sql__decode_header(const unsigned char *data, int length, sql_header *h, int *err);
/* Usage i of a record sql__decode_header accepted (names into data). 1, or
 * 0 when i is out of range. */
NTOPS_API int sql__header_device(const unsigned char *data, int length, int i, sql_device *d);

/* The listing lines of the header entry name (its record, length bytes):
 * the database, version and owner, the options and device table before
 * version 7. A record that does not read says so in one line. */
NTOPS_API void sql__print_db_info(const char *name, const unsigned char *data, int length);

/* Connects to the local server: its ODBC calls are loaded by name first,
 * which fails here ("Unable to load odbc32.dll to handle SQL database").
 * 1, or 0 with *err (PR_ERR_LOAD_LIBRARY). */
NTOPS_API int sql__connect(int *err);
/* Releases what sql__connect took. */
NTOPS_API void sql__disconnect(void);

/* The SQL error reporter: "DB: TEXT -- ERROR TEXT" as an error (a warning
 * with warn set), the database failed. TEXT is a format. */
NTOPS_API void sql__error(int warn, const char *database, int code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* One SQL Server entry of a restore: the header (data: its record), a
 * segment or the end (data null: its bytes are the caller's to pass over).
 * 1 while the database's restore goes on, 0 once it failed (its later
 * segments are passed over up to its end). *err the failure:
 * NTSQ_ERR_ARCHITECTURE, NTSQ_ERR_INTERNAL, a load error, 5 (an empty
 * backup). */
NTOPS_API int sql__restore(const char *name, const unsigned char *data, int length, int *err);
/* Forgets the restore's state (a new read). */
NTOPS_API void sql__reset_restore(void);

NTOPS_END_DECLS

#endif
