/* Database identifiers (qdbs__): the pseudo paths by which backups name a
 * Windows database, "database," followed by the database's name and,
 * optionally, a comma and a path within the database:
 *
 *   database,ActiveDirectory
 *   database,db1,c:\data\x.mdf
 *
 * The prefix is compared without regard to case. The name ends at the first
 * comma after the prefix and must be shorter than QDBS_NAME_SIZE characters,
 * with no slash or backslash in it; what follows that comma is the rest. The
 * path operations treat an identifier as the root of its path. State is per
 * thread; call qdbs__init first. */
#ifndef KD_CORE_CATALOG_DATABASE_IDS_H
#define KD_CORE_CATALOG_DATABASE_IDS_H

#include "core/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by qdbs__init. */
#define QDBS_VERSION 10000

/* The module's error codes (module 169, "DV.qdbs"). */
#define QDBS_ERRORS(X)                                                                             \
    X(QDBS_ERR_NOT_FOUND, 0x2000a901, "database not found")                                        \
    X(QDBS_ERR_NOT_SUPPORTED, 0x2000a902, "database not supported on this platform")               \
    X(QDBS_ERR_PATH_TOO_LONG, 0x2000a903, "pathname too long")                                     \
    X(QDBS_ERR_LEAF_TOO_LONG, 0x2000a904, "leafname too long")
enum { QDBS_ERRORS(ER_CODE_CONSTANT) };

/* Size of a name buffer of qdbs__parse_db_id: names are at most 31
 * characters. */
#define QDBS_NAME_SIZE 32

/* Numbers of the intrinsic databases (qdbs__is_intrinsic). The kinds 1
 * (Exchange) and 2 (SQL Server) are named by the backup engine itself and
 * never come from the name table. */
#define QDBS_DB_NONE 0
#define QDBS_DB_EXCHANGE 1
#define QDBS_DB_SQL_SERVER 2
#define QDBS_DB_ACTIVE_DIRECTORY 3
#define QDBS_DB_CERTIFICATE_SERVER 4
#define QDBS_DB_CLUSTER_CONFIGURATION 5
#define QDBS_DB_REMOVABLE_STORAGE 6

CV_BEGIN_DECLS

/* Counted per-thread init: the first initialises the error, file and memory
 * modules and registers the error table. Returns QDBS_VERSION. */
CV_API int qdbs__init(void);
/* The last term releases what the first init took. */
CV_API void qdbs__term(void);

/* Parses text as a database identifier. name (QDBS_NAME_SIZE bytes) receives
 * the name and *rest points into text after the name's comma, or is null
 * when nothing follows it; both may be null and are cleared on entry.
 * Returns 1 when text is an identifier, else 0. */
CV_API int qdbs__parse_db_id(const char *text, char *name, const char **rest);

/* The QDBS_DB_* number of an intrinsic database name (compared without
 * regard to case), or QDBS_DB_NONE (also for a null name). */
CV_API int qdbs__is_intrinsic(const char *name);

/* 1 when root is path or one of its roots, else 0. Two identifiers must
 * have the same name (case counts) and the first's rest must be a root of
 * the second's under syntax (an empty rest is a root of everything in the
 * database); an identifier and a plain path never match; two plain paths
 * are compared by fs__root_name_eq_com. */
CV_API int qdbs__root_name_eq_com(const char *root, const char *path, int syntax);

/* Splits the last component off path into leaf (leaf_size bytes) and sets
 * *dir_length to the length of the parent. For an identifier with a rest of
 * one component the parent is "database,<name>"; for one without a rest
 * the parent is empty and the leaf is the identifier (less a trailing
 * comma). Plain paths go to fs__strip_leaf_com. Returns 1, or 0 with *err:
 * QDBS_ERR_LEAF_TOO_LONG, or the file module's codes. */
CV_API int qdbs__strip_leaf_com(const char *path, int *dir_length, char *leaf, int leaf_size,
                                int syntax, int *err);

/* Appends leaf to path (a buffer of size bytes). An identifier without a
 * rest takes a comma (unless it ends with one) and the leaf; any other path,
 * or a null or empty leaf, goes to fs__append_leaf_com with syntax. Returns
 * 1, or 0 with *err: QDBS_ERR_PATH_TOO_LONG (path unchanged), or the file
 * module's codes. */
CV_API int qdbs__append_leaf_com(char *path, int size, const char *leaf, int syntax, int *err);

CV_END_DECLS

#endif
