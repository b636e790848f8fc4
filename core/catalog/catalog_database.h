/* Catalog database (qdb__): the administrative server's tables of volumes,
 * backup images, QMT backup pieces and the scheduler's worklist, kept as
 * ISAM tables below the administrative directory, with the byte-order codecs
 * of their records and items and the local (server-side) operations on them.
 *
 * Records are stored big-endian; a 64-bit quantity is two 32-bit words, the
 * low word first. The record layouts and keys are described in
 * core/catalog/README.md.
 *
 * Module context 68 ("DV.qdb", "KD database mgr"); state is per thread: call
 * qdb__init first, and qdb__local_init before the local operations. Every
 * operation with an err argument returns 1 on success and 0 on failure with
 * the reason in *err (0 on success). */
#ifndef KD_CORE_CATALOG_DATABASE_H
#define KD_CORE_CATALOG_DATABASE_H

#include <stdint.h>

#include "core/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by qdb__init and qdb__local_init. */
#define QDB_VERSION 10000

/* The module's error codes (module 138, "DV.qdb"). */
#define QDB_ERRORS(X)                                                                              \
    X(QDB_ERR_BAD_TYPE, 0x20008a01, "bad object type")                                             \
    X(QDB_ERR_NOT_OPEN, 0x20008a02, "database file not open")                                      \
    X(QDB_ERR_BAD_OID, 0x20008a03, "bad object id")                                                \
    X(QDB_ERR_NO_MEMORY, 0x20008a04, "out of memory")                                              \
    X(QDB_ERR_BAD_ITEM, 0x20008a05, "bad item id")                                                 \
    X(QDB_ERR_NOT_FOUND, 0x20008a06, "object not found")                                           \
    X(QDB_ERR_BAD_ARGUMENT, 0x20008a07, "bad argument")                                            \
    X(QDB_ERR_BAD_HANDLE, 0x20008a08, "invalid remote handle")                                     \
    X(QDB_ERR_NOT_CONNECTED, 0x20008a09, "not connected to database server")                       \
    X(QDB_ERR_NO_CURRENT_VOLUME, 0x20008a0a, "no current volume object")                           \
    X(QDB_ERR_NO_CURRENT_IMAGE, 0x20008a0b, "no current backup image object")                      \
    X(QDB_ERR_NOT_LOCAL, 0x20008a0c, "database not local to this machine")                         \
    X(QDB_ERR_PIECE_NAME_LENGTH, 0x20008a0d, "bad QMT piece name length")                          \
    X(QDB_ERR_DATA_LENGTH, 0x20008a0e, "wrong data length in isam db")                             \
    X(QDB_ERR_ADD_PIECE, 0x20008a0f, "internal error adding backup piece")                         \
    X(QDB_ERR_CONSISTENCY, 0x20008a10, "internal consistency check mismatch")                      \
    X(QDB_ERR_FORMAT_UPDATE, 0x20008a11, "database format update required")                        \
    X(QDB_ERR_NO_ORIGINAL, 0x20008a12, "original volume not found")                                \
    X(QDB_ERR_NEEDS_DUPLICATION, 0x20008a13, "volume needs duplication")                           \
    X(QDB_ERR_BAD_LIST_INDEX, 0x20008a14, "bad object id list index")
enum { QDB_ERRORS(ER_CODE_CONSTANT) };

/* Object types. Type 4 does not exist. */
#define QDB_VOLUME 1
#define QDB_QMTPIECE 2
#define QDB_ARCHIVE 3 /* a backup image section */
#define QDB_WORKLIST 5

/* Record lengths: the current form of each type and the older forms the
 * record codec still knows. */
#define QDB_VOLUME_LEN 432
#define QDB_VOLUME_OLD_LEN 204
#define QDB_VOLUME_OLDER_LEN 300 /* read only by the dump program */
#define QDB_QMTPIECE_LEN 568
#define QDB_ARCHIVE_LEN 284
#define QDB_ARCHIVE_OLD_LEN 168
#define QDB_WORKLIST_LEN 484
#define QDB_WORKLIST_OLD_LEN 420

/* Kilobyte counter sentinels: a 32-bit counter holds them as they are; a
 * 64-bit counter holds QDB_KB_UNKNOWN as its high word with low word 0 for
 * unknown, 1 for full. */
#define QDB_KB_UNKNOWN ((uint32_t)0x80000000u)
#define QDB_KB_FULL ((uint32_t)0x80000001u)

/* Volume record offsets that other modules and the tests address. */
#define QDB_VOL_OID 0
#define QDB_VOL_VOLUME_ID 4
#define QDB_VOL_VOLUME_TAG 36
#define QDB_VOL_VS_CREATE_TIME 100
#define QDB_VOL_KB_REMAINING32 136
#define QDB_VOL_SEQUENCE 172
#define QDB_VOL_STATE 174
#define QDB_VOL_VS_CLOSE_TIME 176
#define QDB_VOL_MEDIA_FAMILY 180
#define QDB_VOL_FLAGS 260
#define QDB_VOL_VOL_SIZE32 340
#define QDB_VOL_KB_REMAINING 392
#define QDB_VOL_VOL_SIZE 400
/* Backup image record offsets. */
#define QDB_ARC_VOLUME 4
#define QDB_ARC_CREATE_TIME 8
#define QDB_ARC_KB32 16
#define QDB_ARC_FLAGS 20
#define QDB_ARC_FILE_NUMBER 24
#define QDB_ARC_FILE_SECTION 28
#define QDB_ARC_CLIENT 40
#define QDB_ARC_KB 228
/* QMT piece and worklist record offsets. */
#define QDB_QMT_PIECE_NAME 4
#define QDB_QMT_DB_ID 528
#define QDB_WL_SCHED_DATE 12
#define QDB_WL_UNNAMED 28 /* QDB_KB_UNKNOWN in a new record */

/* Volume states (byte at QDB_VOL_STATE). */
#define QDB_VS_INVENTORIED 0
#define QDB_VS_SCRATCH 1
#define QDB_VS_REFERENCED 2
#define QDB_VS_KNOWN 3
#define QDB_VS_DELETED 4

/* Volume flags (word at QDB_VOL_FLAGS). */
#define QDB__AUTHORITATIVE_VF 0x1
#define QDB__RECALL_VF 0x2
#define QDB__SYSRECALL_VF 0x4
#define QDB__RELEASE_VF 0x8
#define QDB__SYSRELEASE_VF 0x10
#define QDB__STRANDED_VF 0x20
#define QDB__DUPPRO_VF 0x40
#define QDB__DUPDONE_VF 0x80
#define QDB__DUPKDT_VF 0x100
#define QDB__MIGRATE_VF 0x200
#define QDB__NEW_EXPTIME_VF 0x400 /* the catalog's expiration time overrides a label's */
#define QDB__VAULTDONE_VF 0x800
#define QDB__MISSING_VF 0x1000
#define QDB__INTRANSIT_VF 0x2000
#define QDB__RECALLINIT_VF 0x4000
#define QDB__SYSRECALLINIT_VF 0x8000
#define QDB__RELOC_VF 0x10000

/* Backup image flags (word at QDB_ARC_FLAGS). */
#define QDB__COMPRESSED_AF 0x1
#define QDB__DELETED_AF 0x2 /* searches that skip deleted objects skip it */
#define QDB__KNOWN_LAST_AF 0x4
#define QDB__INCOMPLETE_BU_AF 0x8
#define QDB__LAST_SECT_AF 0x10
#define QDB__QMTENCRYPTED_AF 0x20
#define QDB__REMOTE_AF 0x40

/* Item types: which fields a search or an update addresses (the table in
 * README.md gives the field of each type and the key a search uses). */
#define QDB_ITEM_OID 0
#define QDB_ITEM_VOLUME_ID 1
#define QDB_ITEM_VOLUME_TAG 2
#define QDB_ITEM_OWNER 3
#define QDB_ITEM_CREATE_TIME 4
#define QDB_ITEM_EXPIRE_TIME 5
#define QDB_ITEM_FIRST_VOLUME 6
#define QDB_ITEM_PREV_VOLUME 7
#define QDB_ITEM_NEXT_VOLUME 8
#define QDB_ITEM_KB_REMAINING 9
#define QDB_ITEM_IMAGE_VOLUME 10
#define QDB_ITEM_IMAGE_KB 11
#define QDB_ITEM_FLAGS 12
#define QDB_ITEM_FILE_NUMBER 13
#define QDB_ITEM_FILE_SECTION 14
#define QDB_ITEM_BLOCK_FACTOR 15
#define QDB_ITEM_SCHEDULE_TIME 16
#define QDB_ITEM_VOLUME_ID_CREATE 17
#define QDB_ITEM_VOLUME_FILE 18
#define QDB_ITEM_VOLUME_FILE_SECTION 19
#define QDB_ITEM_STATE 20
#define QDB_ITEM_TEXT_128 21 /* 21 to 26 have a value form but no field */
#define QDB_ITEM_TEXT_32 22
#define QDB_ITEM_WORD_23 23
#define QDB_ITEM_WORD_24 24
#define QDB_ITEM_WORD_25 25
#define QDB_ITEM_WORD_26 26
#define QDB_ITEM_SCHED_DATE 27
#define QDB_ITEM_MEDIA_FAMILY 28
#define QDB_ITEM_CLOSE_TIME 29
#define QDB_ITEM_INTRO_TIME 30
#define QDB_ITEM_STICKY_FAMILY 31
#define QDB_ITEM_UNLOAD_POS 32
#define QDB_ITEM_PIECE_NAME 33
#define QDB_ITEM_CONTENT_MANAGED 34
#define QDB_ITEM_REFUSED_35 35 /* refused by the codecs */
#define QDB_ITEM_REFUSED_36 36
#define QDB_ITEM_CURR_LOC 37
#define QDB_ITEM_EXPD_LOC 38
#define QDB_ITEM_ROT_POLICY 39
#define QDB_ITEM_LAST_WRITE 40
#define QDB_ITEM_ORIG_LOC 41
#define QDB_ITEM_ARRIVAL_TIME 42
#define QDB_ITEM_LOCATIONS 43 /* the four uuids at 264 and the arrival time */
#define QDB_ITEM_IMAGE_UUID 44
#define QDB_ITEM_ORIG_VOLUME 45
#define QDB_ITEM_VOLUME_UUID 46
#define QDB_ITEM_VOL_SIZE 47
#define QDB_ITEM_DUP_POLICY 48
#define QDB_ITEM_MEDIAINFO 49
#define QDB_ITEM_MISSING_SINCE 50
#define QDB_ITEM_INTRANSIT_SINCE 51
#define QDB_ITEM_CONTENT_DELETED 52
#define QDB_ITEM_NEXT_LOC 53
#define QDB_ITEM_IMAGE_KB64 54
#define QDB_ITEM_MAX 54

/* Size of an item area. */
#define QDB_ITEM_AREA_LEN 516

/* An item value: in host form (integers in host order) for the local
 * operations and qdb__hton_item, in stored form (big-endian) in the area
 * qdb__hton_item fills and qdb__ntoh_item reads. Texts start at text[0];
 * item 17's creation time is words[8], item 43's arrival time words[16]. */
typedef union qdb_item_value {
    char text[QDB_ITEM_AREA_LEN];
    int32_t words[QDB_ITEM_AREA_LEN / 4];
    unsigned char bytes[QDB_ITEM_AREA_LEN];
} qdb_item_value;

/* Flags of qdb__local_find_object. */
#define QDB_FIND_CREATE 0x1        /* create the object when none matches */
#define QDB_FIND_SCAN 0x2          /* the next record in the item's key order, no value compared */
#define QDB_FIND_NEW 0x4           /* always create a new object */
#define QDB_FIND_NEXT 0x8          /* the next record after the oid, which must still match */
#define QDB_FIND_SKIP_DELETED 0x10 /* skip deleted volumes and backup images */

/* Open flags of qdb__open_int: the ISAM access modes and building. */
#define QDB_OPEN_READ 1      /* read only */
#define QDB_OPEN_UPDATE 3    /* read-write */
#define QDB_OPEN_BUILD 0x100 /* build a missing table, add its missing keys */

/* Size of a table path buffer. */
#define QDB_PATH_MAX 260

/* An open-table cache entry (one per object type and thread). */
typedef struct qdb_table qdb_table;

CV_BEGIN_DECLS

/* Counted per-thread init. The first call initialises the error, file,
 * memory, time, trace, connection manager, utilities, deleted-archive,
 * network database, network stream, uuid and ISAM modules in that order and
 * registers the error table. Returns QDB_VERSION. */
CV_API int qdb__init(void);

/* Ends one qdb__init; the last ends the modules qdb__init started, in the
 * reverse order, after closing every cached table. */
CV_API void qdb__term(void);

/* Converts a record of the type in place from host order to the stored
 * order (hton) or back (ntoh). Only the integer fields of the layout are
 * converted, never a byte at or beyond len.
 *   type   QDB_VOLUME, QDB_QMTPIECE, QDB_ARCHIVE or QDB_WORKLIST
 *   record the record; len its length in bytes
 * Returns 1, or 0 for an unknown type or a record shorter than the type's
 * shortest form (204 volume, 168 image, 568 piece, 420 worklist). */
CV_API int qdb__hton_obj(int type, void *record, int len);
CV_API int qdb__ntoh_obj(int type, void *record, int len);

/* Converts an item value between its host form and its stored form in a
 * QDB_ITEM_AREA_LEN-byte area. A host text is cut to its field less one and
 * terminated; a stored text must end within its field.
 *   item   item type, 0 to QDB_ITEM_MAX
 *   in     the value to convert; out the area that receives it
 * Returns 1, or 0 for items 35, 36, above QDB_ITEM_MAX, or a stored text
 * without its NUL; on failure out is zeroed. */
CV_API int qdb__hton_item(int item, const qdb_item_value *in, qdb_item_value *out);
CV_API int qdb__ntoh_item(int item, const qdb_item_value *in, qdb_item_value *out);

/* The object type of a name ("v", "vol", "volume", "volumes", "a", "arc",
 * "arch", "archive", "archives", "w", "wl", "work", "worklist", "p",
 * "piece", "qmtpiece", "qmt"; exact, case-sensitive) in *type. Returns 1, or
 * 0 for any other text. */
CV_API int qdb__text_to_otype(const char *text, int *type);

/* Counted init of the server side (calls qdb__init and the deleted-archive
 * manager's init). Returns QDB_VERSION. */
CV_API int qdb__local_init(void);

/* Ends one qdb__local_init; the last closes every cached table whatever its
 * references and frees the cache. */
CV_API void qdb__local_term(void);

/* Opens the type's table into the cache.
 *   type   object type
 *   path   optional: a non-empty text names the table (without suffix; with
 *          QDB_OPEN_BUILD its missing directories are made, mode 0755); an
 *          empty buffer of QDB_PATH_MAX bytes receives the default path
 *   flags  QDB_OPEN_READ or QDB_OPEN_UPDATE, plus QDB_OPEN_BUILD
 *   table  out: the cache entry; an open entry gains a reference
 * Errors: QDB_ERR_BAD_TYPE, QDB_ERR_NO_MEMORY, QDB_ERR_NOT_OPEN (no
 * qdb__init), the ISAM access errors (IS_ERR_*), a system error number. A
 * failed open leaves the entry closed in the cache. */
CV_API int qdb__open_int(int type, char *path, int flags, qdb_table **table, int *err);

/* qdb__open_int with the default path, read-write and building; a table of
 * an older format is closed again and refused with QDB_ERR_FORMAT_UPDATE. */
CV_API int qdb__open(int type, qdb_table **table, int *err);

/* Drops one reference. At none left, a linger of 0 or less closes the table
 * now, a positive one keeps it open until qdb__timer_proc passes now plus
 * linger seconds. Errors: QDB_ERR_NOT_OPEN (the entry is closed). */
CV_API int qdb__close(qdb_table *table, int linger, int *err);

/* Closes every open table without references whose close time is set and
 * not later than now (seconds since 1970). */
CV_API void qdb__timer_proc(int32_t now);

/* Finds an object.
 *   table  open entry
 *   item   the item the value addresses (QDB_ITEM_*); value in host form
 *   flags  QDB_FIND_* bits
 *   oid    in: the oid the search goes on from (QDB_FIND_SCAN,
 *          QDB_FIND_NEXT), out: the oid found; created: out, 1 when made
 * On success the found record is current. Errors: QDB_ERR_NOT_OPEN,
 * QDB_ERR_BAD_ITEM (item 0 with oid 0 without QDB_FIND_NEW, an item 21 to
 * 26 or without a key for the type), QDB_ERR_BAD_OID, QDB_ERR_NOT_FOUND, ISAM
 * access errors. On failure no record is current. */
CV_API int qdb__local_find_object(qdb_table *table, int item, const qdb_item_value *value,
                                  int flags, int32_t *oid, int *created, int *err);

/* Copies the record oid (stored order) into buffer, at most buffer_len
 * bytes, and its length in *len. A volume whose 64-bit kb remaining or vol
 * size is 0 and whose 32-bit form is not, and an image in the same state of
 * its kb, read with the 64-bit value derived from the 32-bit one.
 * Errors: QDB_ERR_NOT_OPEN, QDB_ERR_BAD_ARGUMENT (no buffer, a negative
 * length), QDB_ERR_BAD_OID (0 or less), QDB_ERR_NOT_FOUND. */
CV_API int qdb__local_read_object(qdb_table *table, int32_t oid, void *buffer, int buffer_len,
                                  int *len, int *err);

/* Writes a whole record in stored order: oid 0 makes a new object, another
 * oid rewrites that object (QDB_ERR_NOT_FOUND when missing). The record's
 * oid word is set to the oid written. Errors as qdb__local_find_object, and
 * QDB_ERR_BAD_ARGUMENT for a record shorter than its oid. */
CV_API int qdb__local_write_object(qdb_table *table, void *record, int len, int *err);

/* Sets one item (host form) of the record oid. Errors: QDB_ERR_NOT_OPEN,
 * QDB_ERR_BAD_OID, QDB_ERR_NOT_FOUND, QDB_ERR_BAD_ITEM (no field for the
 * type), ISAM access errors. */
CV_API int qdb__local_update_object(qdb_table *table, int32_t oid, int item,
                                    const qdb_item_value *value, int *err);

/* Deletes the record oid. Errors: QDB_ERR_NOT_OPEN, QDB_ERR_BAD_OID,
 * QDB_ERR_NOT_FOUND, ISAM access errors. */
CV_API int qdb__local_delete_object(qdb_table *table, int32_t oid, int *err);

/* 1 when the current record is a deleted volume (state QDB_VS_DELETED) or
 * a deleted backup image (QDB__DELETED_AF); 0 otherwise and for the other
 * types. */
CV_API int qdb__data_says_deleted(const qdb_table *table);

/* Backup copy of the tables archives, volumes, qmtpiece and worklist: each
 * ".idx" and ".dat" file is copied to its name with ".bak" added, through a
 * temporary file renamed over the ".bak" one, so a failed copy leaves the
 * previous backup in place. Every copy is tried; err holds the last failure
 * (a file module code or a system error). */
CV_API int qdb__local_make_copy(int *err);

CV_END_DECLS

#endif
