/* Database sections of an archive: the marker names that open and close a
 * data source's section, the naming routines that show each section in the
 * catalog index as levels under "database,NAME", the start-up of the
 * data-source managers, and what the entry codec's name table
 * (qtar__db_names) and the index writers take from the data sources.
 *
 * Main thread only; the level-open and name-seen flags are process-wide. */
#ifndef KD_PROGRAMS_KDNDMPD_DATASOURCES_NTDB_H
#define KD_PROGRAMS_KDNDMPD_DATASOURCES_NTDB_H

#include "programs/archive/datasources/ntops.h"
#include "programs/archive/format/archive.h"

/* Marker-name types (ntdb__name_type). */
#define NTDB_MARKER_NONE 0
#define NTDB_MARKER_DIRECTORY 3
#define NTDB_MARKER_CERTIFICATES 4
#define NTDB_MARKER_CLUSTER 5
#define NTDB_MARKER_REMOVABLE 6

/* What the abort paths pass to a naming routine to close its levels. */
#define NTDB_BLOWUP "blowup"

NTOPS_BEGIN_DECLS

/* The type of a name: a "###" marker by the marker table (case counts), 0
 * when absent; any other name as a database id, its intrinsic number, 0
 * when it does not parse. */
NTOPS_API int ntdb__name_type(const char *name);
/* The naming routine of the name's type with index output on; 0 for other
 * types. */
NTOPS_API int ntdb__index_name(const char *name);
/* The same dispatch without index output: 1 only for the first
 * data-bearing name of a section; *is_data set for data. */
NTOPS_API int ntdb__classify_name(const char *name, int *is_data);

/* Naming routines (name, &is_data, write_index): a data marker sets
 * *is_data and gives 0; the end marker or NTDB_BLOWUP leaves the levels the
 * database name entered and gives 0; another name is the database entry:
 * accepted, it enters the levels once (index output on) and sets *is_data;
 * refused, "database name "%s" unrecognized"; either gives 1. */
NTOPS_API int ntad__index_name(const char *name, int *is_data, int write_index);
NTOPS_API int ntcs__index_name(const char *name, int *is_data, int write_index);
NTOPS_API int ntcc__index_name(const char *name, int *is_data, int write_index);
NTOPS_API int ntsm__index_name(const char *name, int *is_data, int write_index);

/* Starts every data-source manager once per process, in order; a failing
 * one is warned ("warning: problem reported by NT %s manager: %s") and the
 * rest still start. Returns the number that failed on this call. */
NTOPS_API int ntdb__init_managers(void);
/* The server prefix the Windows backup interfaces would take: two
 * backslashes, the host name, a backslash ("" before the managers start). */
NTOPS_API const char *ntdb__server_prefix(void);

/* Owner and group names of an entry into uname and gname
 * (QTAR_LEN_OWNER bytes each, cleared): through slot 15 when e has a
 * vector, else those of the record (attrp, may be null), else the system's
 * names of e's ids (empty for the default names). With write_index, each
 * name not written before goes to the index as 'u' or 'g' "%u,%s". */
NTOPS_API void qtar__index_owner_names(nt_entry *e, const nt_attr_record *attrp, char *uname,
                                       char *gname, int write_index);
/* Copies the NT attributes of e's record into e (0 without one); 1 when e
 * has a record. */
NTOPS_API int qtar__entry_flags(nt_entry *e);
/* 1 when the first block of a file shows a database file that compression
 * would not shrink; else 0. */
NTOPS_API int qtar__skip_compress(const void *block, int length);

/* Fills the codec's table entries that come from here (ntdb_name_type,
 * ntdb_index_name, index_owner_names, the SQL Server names and listing,
 * the Exchange 5.5 and 2000 index naming). The table's index_owner_names takes
 * an entry's source_record, when set, as an encoded attribute record
 * (ntfs__encode_record; its fixed part is read) and else the system's
 * names of the entry's ids. */
NTOPS_API void ntdb__fill_db_names(qtar_db_names *names);

NTOPS_END_DECLS

#endif
