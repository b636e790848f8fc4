/* ISAM access (is__): opens or creates an indexed sequential table from a
 * description of its record length and keys, reconciles that description
 * with the indexes the table has, and turns the ISAM library's error numbers
 * into error codes (module 25, "zid.is", "ZID isam manager"). Reading,
 * positioning, deleting and closing pass through to the library. */
#ifndef KD_PLATFORM_ISAM_ACCESS_H
#define KD_PLATFORM_ISAM_ACCESS_H

#include "compat/isam/trvdisam.h"
#include "platform/common/export.h"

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

/* Error codes of the module. */
#define IS_ERR_DUPLICATE 0x20001901
#define IS_ERR_NOT_OPEN 0x20001902
#define IS_ERR_BAD_ARGUMENT 0x20001903
#define IS_ERR_BAD_KEY 0x20001904
#define IS_ERR_TOO_MANY_FILES 0x20001905
#define IS_ERR_BAD_FORMAT 0x20001906
#define IS_ERR_NOT_EXCLUSIVE 0x20001907
#define IS_ERR_LOCKED 0x20001908
#define IS_ERR_KEY_EXISTS 0x20001909
#define IS_ERR_PRIMARY_KEY 0x2000190a
#define IS_ERR_END_OF_FILE 0x2000190b
#define IS_ERR_NO_RECORD 0x2000190c
#define IS_ERR_NO_CURRENT 0x2000190d
#define IS_ERR_FILE_LOCKED 0x2000190e
#define IS_ERR_NAME_TOO_LONG 0x2000190f
#define IS_ERR_LOCK_FILE 0x20001910
#define IS_ERR_NO_MEMORY 0x20001911
#define IS_ERR_BAD_COLLATING 0x20001912
#define IS_ERR_CANNOT_REOPEN 0x20001913
#define IS_ERR_TOO_MANY_USERS 0x20001914
#define IS_ERR_RECORD_SIZE 0x20001940
#define IS_ERR_KEY_FORMAT 0x20001941
#define IS_ERR_MISSING_INDEX 0x20001942
#define IS_ERR_OPEN_FLAGS 0x20001943
#define IS_ERR_ARGUMENTS 0x20001944
#define IS_ERR_INDEX_LOST 0x20001945
#define IS_ERR_PRIMARY_MISMATCH 0x20001946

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

/* Module init and term (counted per thread); init returns 10000. */
FSP_API int is__init(void);
FSP_API void is__term(void);

/* Opens (with IS_OPEN_CREATE: creates when missing, and adds missing
 * indexes) the table name and checks it against desc; on success *fd is the
 * library's file descriptor, on failure -1. */
FSP_API int is__open(const char *name, is_file_desc *desc, int flags, int *fd, int *err);

/* isread, isstart (a start in mode ISCURR on a file without a current record
 * is made in mode ISFIRST), isdelcurr and isclose with the error translated. */
FSP_API int is__read(int fd, char *record, int mode, int *err);
FSP_API int is__start(int fd, struct keydesc *key, int length, char *record, int mode, int *err);
FSP_API int is__delcurr(int fd, int *err);
FSP_API int is__close(int fd, int *err);

/* Stores the translation of the library's iserrno in *err; 1 when the number
 * had a translation, 0 when the raw number was stored. */
FSP_API int is__xlate_error(int *err);

FSP_END_DECLS

#endif
