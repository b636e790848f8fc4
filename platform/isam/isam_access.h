/* ISAM access (is__): opens or creates an indexed sequential table from a
 * description of its record length and keys, reconciles that description
 * with the indexes the table has, and turns the ISAM library's error numbers
 * into error codes (module 25, "zid.is", "ZID isam manager"). Reading,
 * positioning, deleting and closing pass through to the library. */
#ifndef KD_PLATFORM_ISAM_ACCESS_H
#define KD_PLATFORM_ISAM_ACCESS_H

#include "compat/isam/trvdisam.h"
#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Key status bits of a key entry. */
#define IS_KEY_REQUIRED 0x1    /* set by the caller: the table must have this index */
#define IS_KEY_COMPRESSION 0x2 /* set by is__open: compression flags differ */
#define IS_KEY_DUPLICATES 0x4  /* set by is__open: duplicates flag differs */
#define IS_KEY_ADDED 0x8       /* set by is__open: an index no entry described */

/* Open flags of is__open. */
#define IS_OPEN_READ 1
#define IS_OPEN_UPDATE 3
#define IS_OPEN_ACCESS_MASK 0x7
#define IS_OPEN_CREATE 0x100

#define IS_MAX_KEYS 16

/* Error codes of the module (module 25, "zid.is"): 0x20001901 to 0x20001914
 * translate the library's error numbers (see is__xlate_error), the others
 * are the module's own. */
#define IS_ERRORS(X) \
    X(IS_ERR_DUPLICATE, 0x20001901, "duplicate record") \
    X(IS_ERR_NOT_OPEN, 0x20001902, "file not open") \
    X(IS_ERR_BAD_ARGUMENT, 0x20001903, "invalid argument") \
    X(IS_ERR_BAD_KEY, 0x20001904, "invalid key description") \
    X(IS_ERR_TOO_MANY_FILES, 0x20001905, "out of file descriptors") \
    X(IS_ERR_BAD_FORMAT, 0x20001906, "invalid isam file format") \
    X(IS_ERR_NOT_EXCLUSIVE, 0x20001907, "exclusive lock required") \
    X(IS_ERR_LOCKED, 0x20001908, "record claimed by another") \
    X(IS_ERR_KEY_EXISTS, 0x20001909, "key already exists") \
    X(IS_ERR_PRIMARY_KEY, 0x2000190a, "primary key may not be used") \
    X(IS_ERR_END_OF_FILE, 0x2000190b, "beginning or end of file reached") \
    X(IS_ERR_NO_RECORD, 0x2000190c, "no match was found") \
    X(IS_ERR_NO_CURRENT, 0x2000190d, "no current record established") \
    X(IS_ERR_FILE_LOCKED, 0x2000190e, "entire file locked by another") \
    X(IS_ERR_NAME_TOO_LONG, 0x2000190f, "file name too long") \
    X(IS_ERR_LOCK_FILE, 0x20001910, "cannot create lock file") \
    X(IS_ERR_NO_MEMORY, 0x20001911, "memory allocation request failed") \
    X(IS_ERR_BAD_COLLATING, 0x20001912, "bad custom collating") \
    X(IS_ERR_CANNOT_REOPEN, 0x20001913, "unable to reopen virtual file") \
    X(IS_ERR_TOO_MANY_USERS, 0x20001914, "too many file users") \
    X(IS_ERR_RECORD_SIZE, 0x20001940, "incompatible data record size") \
    X(IS_ERR_KEY_FORMAT, 0x20001941, "incompatible key format") \
    X(IS_ERR_MISSING_INDEX, 0x20001942, "file lacks a required index") \
    X(IS_ERR_OPEN_FLAGS, 0x20001943, "bad flags supplied to open") \
    X(IS_ERR_ARGUMENTS, 0x20001944, "incompatible arguments") \
    X(IS_ERR_PRIMARY_MISMATCH, 0x20001946, "primary key mismatch")
enum { IS_ERRORS(ER_CODE_CONSTANT) };
/* An index just added cannot be found among the table's indexes. This code
 * has no row in the table and so no text of its own. */
enum { IS_ERR_INDEX_LOST = 0x20001945 };

/* One key entry of a file description (64 bytes). */
typedef struct is_key_entry {
    struct keydesc key;        /* the key as the caller wants it, or as the table has it */
    short index_number;        /* set by is__open: the table's index (from 1), 0 = none */
    unsigned short key_status; /* IS_KEY_* bits */
} is_key_entry;

/* An ISAM file description (1040 bytes), filled by the caller and completed
 * by is__open. */
typedef struct is_file_desc {
    int min_reclen;    /* the table's record length must be at least this */
    int create_reclen; /* record length of a table created by is__open */
    int reclen;        /* set by is__open: the table's record length */
    int key_count;     /* key entries in use, 0 to IS_MAX_KEYS */
    is_key_entry keys[IS_MAX_KEYS];
} is_file_desc;

FSP_BEGIN_DECLS

/* Counted per-thread init of the module. The first call on a thread
 * initialises the error module and registers the module's error table.
 * Returns the module's version, 10000. */
FSP_API int is__init(void);

/* Ends one is__init; the last on a thread ends the error module and releases
 * the module's state. */
FSP_API void is__term(void);

/* Opens the table name (the library adds ".dat" and ".idx") and matches its
 * indexes against desc.
 *   name   the table's path without suffix
 *   desc   the wanted record length and keys; on success completed with the
 *          table's record length, each entry's index number and status bits,
 *          and an IS_KEY_ADDED entry for each index no entry described
 *   flags  IS_OPEN_READ or IS_OPEN_UPDATE, plus IS_OPEN_CREATE to build a
 *          missing table from desc (its unique-id counter then starts at
 *          100) and to add the entries' missing indexes; IS_OPEN_READ opens
 *          both files read-only and writes nothing to them (an index that
 *          needs a rebuild then fails the open)
 *   fd     out: the library's file descriptor, -1 on failure
 * Returns 1, or 0 with *err set; a failed open leaves nothing open.
 * Errors: IS_ERR_ARGUMENTS (IS_OPEN_CREATE without keys, more than
 * IS_MAX_KEYS keys), IS_ERR_OPEN_FLAGS, IS_ERR_RECORD_SIZE (the table's
 * record is shorter than desc->min_reclen), IS_ERR_PRIMARY_MISMATCH,
 * IS_ERR_MISSING_INDEX (an IS_KEY_REQUIRED entry without index),
 * IS_ERR_KEY_FORMAT (an entry whose duplicates flag differs),
 * IS_ERR_INDEX_LOST, IS_ERR_BAD_ARGUMENT (no desc or fd), or the library's
 * number as is__xlate_error gives it (ENOENT for a missing table). */
FSP_API int is__open(const char *name, is_file_desc *desc, int flags, int *fd, int *err);

/* isread(fd, record, mode). Returns 1, or 0 with the library's number
 * translated into *err (IS_ERR_END_OF_FILE, IS_ERR_NO_RECORD,
 * IS_ERR_NO_CURRENT, IS_ERR_LOCKED, ...). */
FSP_API int is__read(int fd, char *record, int mode, int *err);

/* isstart(fd, key, length, record, mode), where a start in mode ISCURR on a
 * file that has no current record is made in mode ISFIRST. Returns 1, or 0
 * with the library's number translated into *err. */
FSP_API int is__start(int fd, struct keydesc *key, int length, char *record, int mode, int *err);

/* isdelcurr(fd). Returns 1, or 0 with the library's number translated into
 * *err (IS_ERR_NO_CURRENT, IS_ERR_LOCKED, ...). */
FSP_API int is__delcurr(int fd, int *err);

/* isclose(fd). Returns 1, or 0 with the library's number translated into
 * *err (IS_ERR_NOT_OPEN for a descriptor that is not open). */
FSP_API int is__close(int fd, int *err);

/* Stores the translation of the library's iserrno in *err: 300 to 317 become
 * IS_ERR_DUPLICATE to IS_ERR_BAD_COLLATING in order, ETOOMANYUSERS becomes
 * IS_ERR_TOO_MANY_USERS and ECANTREOPEN IS_ERR_CANNOT_REOPEN; any other
 * number is stored unchanged. Returns 1 when the number had a translation,
 * 0 when the raw number was stored. */
FSP_API int is__xlate_error(int *err);

FSP_END_DECLS

#endif
