/* The Windows application data sources on this platform: Active
 * Directory, certificate services, Exchange 5.5 and 2000, cluster
 * configuration, removable storage and SQL Server. Each reaches its server
 * through a library loaded by name; this platform has none of them, so
 * every load fails and each source takes its path for a host without that
 * server: a backup selection is refused with the load's message, a
 * restore reports it once and declines the rest of the section, whose
 * entries the engine then skips up to the section's end marker.
 *
 * What is here: the libraries and their routine tables, the restore side
 * of the vectors (ntad_ops, ntcs_ops, ntex_ops, ex2k_ops, ntcc_ops,
 * ntsm_ops), the Exchange 5.5 and 2000 index naming, the Exchange 2000
 * selection names and its "###EX2KDATA" payload.
 *
 * Main thread only; the flags are process-wide. */
#ifndef KD_PROGRAMS_KDNDMPD_DATASOURCES_NTAPP_H
#define KD_PROGRAMS_KDNDMPD_DATASOURCES_NTAPP_H

#include <stdint.h>

#include "programs/archive/datasources/ntops.h"

/* The sources (ntapp__library, ntapp__load). */
#define NTAPP_DIRECTORY 0
#define NTAPP_CERTIFICATES 1
#define NTAPP_EXCHANGE 2
#define NTAPP_EXCHANGE2000 3
#define NTAPP_CLUSTER 4
#define NTAPP_REMOVABLE 5
#define NTAPP_SQL 6
#define NTAPP_COUNT 7

/* Exchange 2000 section markers. */
#define EX2K_DATA_MARKER "###EX2KDATA"
#define EX2K_LOGS_MARKER "###EX2KLOGS"
#define EX2K_GROUP_END "###EX2KGEND"
#define EX2K_SERVICE_END "###EX2SGEND"
#define EX2K_END "###EX2KEND"
/* Exchange 5.5 section markers. */
#define NTEX_DATA_MARKER "###MSEXDATA"
#define NTEX_LOGS_MARKER "###MSEXLOGS"
#define NTEX_END "###MSEXEND"

/* Size of a part of an Exchange 2000 selection name (255 bytes and a NUL). */
#define EX2K_PART_SIZE 256
/* Bytes of a database GUID. */
#define EX2K_GUID_SIZE 16

/* An Exchange 2000 selection: "database,Exchange2000[,SERVICE[,GROUP[,DB]]]". */
typedef struct ex2k_name {
    int parts;                    /* 0 to 3 */
    char service[EX2K_PART_SIZE]; /* in its listed form */
    char group[EX2K_PART_SIZE];
    char database[EX2K_PART_SIZE];
} ex2k_name;

NTOPS_BEGIN_DECLS

/* The library a source loads ("ntdsbcli.dll", ...). */
NTOPS_API const char *ntapp__library(int source);
/* Loads a source's library with its routine table, as its first use does.
 * Fails here: 0 with *err PR_ERR_LOAD_LIBRARY (also when a library of that
 * name is found: none of its calls is made on this platform). */
NTOPS_API int ntapp__load(int source, int *err);

/* Slots 0 and 1 of ntad_ops, ntcs_ops, ntex_ops, ex2k_ops, ntcc_ops,
 * ntsm_ops. open for reading (a backup) fails with 40; at restore an end
 * marker of the source is taken (1), anything else loads the library: that
 * fails, the first time with "Unable to load dll to handle ... database",
 * the source is failed and declines its section through the host; -1 with
 * the load's error. close closes what an open left open (0). */
NTOPS_API int ntad__open(nt_entry *e, int flags, int mode);
NTOPS_API int ntcs__open(nt_entry *e, int flags, int mode);
NTOPS_API int ntex__open(nt_entry *e, int flags, int mode);
NTOPS_API int ex2k__open(nt_entry *e, int flags, int mode);
NTOPS_API int ntcc__open(nt_entry *e, int flags, int mode);
NTOPS_API int ntsm__open(nt_entry *e, int flags, int mode);
NTOPS_API int ntad__close(nt_entry *e);
NTOPS_API int ntcs__close(nt_entry *e);
NTOPS_API int ntex__close(nt_entry *e);
NTOPS_API int ex2k__close(nt_entry *e);
NTOPS_API int ntcc__close(nt_entry *e);
NTOPS_API int ntsm__close(nt_entry *e);

/* Slots 2 and 3: reading or writing through the server's interface fails
 * with 40; ntex__write (Active Directory and Exchange 5.5) is the plain
 * file write. */
NTOPS_API int ntad__read(nt_entry *e, void *buffer, int count);
NTOPS_API int ntcs__read(nt_entry *e, void *buffer, int count);
NTOPS_API int ntex__read(nt_entry *e, void *buffer, int count);
NTOPS_API int ex2k__read(nt_entry *e, void *buffer, int count);
NTOPS_API int ntcs__write(nt_entry *e, const void *buffer, int count);
NTOPS_API int ex2k__write(nt_entry *e, const void *buffer, int count);
NTOPS_API int ntex__write(nt_entry *e, const void *buffer, int count);
/* Slot 7 of ntcc_ops and ntsm_ops: an entry of the source's own kind (or
 * announced with its type) needs none (1); a file gets the file-system
 * attributes. */
NTOPS_API int ntcc__set_attrs(nt_entry *e);
NTOPS_API int ntsm__set_attrs(nt_entry *e);

/* Forgets the restore side's failed and said flags (a new read). */
NTOPS_API void ntapp__reset_restore(void);

/* Exchange 5.5 index naming (name, &is_data, write_index): its markers set
 * *is_data (0); "###MSEXEND" or "blowup" leave the levels it entered (the
 * database level only after the directory's section); a name must be
 * "database,NAME" (a level that marks the whole Exchange level open) or
 * "database,NAME,Directory|InformationStore" (any case: one level more,
 * data); else "database name "%s" unrecognized". 1 for a name. */
NTOPS_API int ntex__index_name(const char *name, int *is_data, int write_index);
/* The same without index output. */
NTOPS_API int ntex__classify_name(const char *name, int *is_data);

/* Splits an Exchange 2000 selection. A service is one of the three known
 * (any case) and kept in its listed form. 1; 0 after ""%s" is not a valid
 * database name" (an empty part, an unknown service, more than three
 * parts, a part of EX2K_PART_SIZE bytes or more) or "internal error
 * parsing "%s" as ex2k" (not an Exchange2000 name). */
NTOPS_API int ex2k__parse_name(const char *selection, ex2k_name *out);
/* Exchange 2000 index naming: the data and logs markers set *is_data (0);
 * the group, service and section ends leave one level, "blowup" every
 * level this routine entered; a name enters a level for its deepest part
 * ("Exchange2000" when it has none), a database part is an entry record
 * ' ' and sets *is_data; 1 for a name, "database name "%s" unrecognized"
 * when it does not parse. Without write_index the name is only
 * classified: nothing is written and no level is entered or left. */
NTOPS_API int ex2k__index_name(const char *name, int *is_data, int write_index);

/* The "###EX2KDATA" payload: the GUID (network order), the database name
 * and each path in UTF-16LE with their terminators, two zero bytes:
 * 2 * (name + sum of (path + 1)) + 20 bytes. Into out (size bytes; null:
 * only *length). 1, or 0 with *err ER_SYSTEM_BASE + ENOSPC (out too small)
 * or + EINVAL (text that is not UTF-8). */
NTOPS_API int ex2k__encode_section(const unsigned char guid[EX2K_GUID_SIZE], const char *database,
                                   const char *const *paths, int count, unsigned char *out,
                                   int size, int *length, int *err);
/* Checks and reads a payload: every string ended inside it, the closing
 * zero pair last, each string (as UTF-8) shorter than NT_PATH_SIZE. The
 * GUID into guid, the name into database (NT_PATH_SIZE bytes), each path
 * to path(arg, text) in order. Returns the number of paths, or -1 with
 * *err ER_SYSTEM_BASE + EINVAL (nothing was handed to path then). */
NTOPS_API int ex2k__decode_section(const unsigned char *data, int length,
                                   unsigned char guid[EX2K_GUID_SIZE], char *database,
                                   void (*path)(void *arg, const char *text), void *arg, int *err);

NTOPS_END_DECLS

#endif
