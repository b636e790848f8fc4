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

#include "core/catalog/volume_label.h"
#include "core/common/export.h"
#include "core/messaging/connection_manager.h"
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
#define QDB_VOL_FIRST_VOLUME 108 /* oid of the set's first volume */
#define QDB_VOL_NEXT_VOLUME 116  /* oid of the set's next volume, 0: none */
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

/* ---- The catalog database protocol (message module 138) ----
 * Requests go to the administrative server's service daemon, which runs the
 * local operations; the bodies are described in core/catalog/README.md. */

/* Message numbers. */
#define QDB__FIND_OBJ_REQ_MT 1
#define QDB__FIND_OBJ_RES_MT 2
#define QDB__DELETE_OBJ_REQ_MT 3
#define QDB__UPDATE_OBJ_REQ_MT 4
#define QDB__READ_OBJ_REQ_MT 5
#define QDB__READ_OBJ_RES_MT 6
#define QDB__LABEL_EV_REQ_MT 7
#define QDB__LABEL_EV_RES_MT 8
#define QDB__WRITE_OBJ_REQ_MT 9
#define QDB__WRITE_OBJ_RES_MT 10
#define QDB__RMVOL_REQ_MT 11

/* Size of a handle's request body buffer (and of its replies). */
#define QDB_BODY_MAX 2144
/* Totals (header included) of the fixed-size messages. */
#define QDB_FIND_REQ_LEN 548
#define QDB_FIND_RES_LEN 24
#define QDB_DELETE_REQ_LEN 24
#define QDB_UPDATE_REQ_LEN 548
#define QDB_READ_REQ_LEN 28
#define QDB_LABEL_RES_LEN 24
#define QDB_WRITE_RES_LEN 20
#define QDB_RMVOL_REQ_LEN 20
/* What the server needs of a body at least. */
#define QDB_FIND_BODY_MIN 532
#define QDB_UPDATE_BODY_MIN 532

/* Label event kinds (the first word of a LABEL_EV body). */
#define QDB_LEV_DEVICE_SPEC 0  /* the device name, or nothing */
#define QDB_LEV_SET_KB_REM 1   /* two words: kilobytes remaining, low then high */
#define QDB_LEV_NOTICED 2      /* a label as found on tape, or nothing */
#define QDB_LEV_READ 3         /* the label of a backup image about to be read */
#define QDB_LEV_WRITE 4        /* a label about to be written */
#define QDB_LEV_COMMIT_WRITE 5 /* the next volume's id, or nothing */
#define QDB_LEV_OVERWRITE 6    /* nothing */
#define QDB_LEV_SET_VOL_SIZE 7 /* two words: volume size, low then high */
/* Longest texts of kinds 0 and 5, their NUL included. */
#define QDB_LEV_DEVICE_MAX 1023
#define QDB_LEV_NEXT_VOLUME_MAX 32
/* A volume label as the events carry it (the newest version's size). */
#define QDB_LABEL_LEN QVL_LABEL_SIZE

/* The types a new handle serves: volumes, pieces, images and worklist. */
#define QDB_HANDLE_TYPES 0x2E

/* A remote handle (tag "CVqdb/remote handle"), shared between the callers
 * of one thread that connect with an equivalent descriptor and the same
 * owner key. */
typedef struct qdb_rhandle qdb_rhandle;

/* The server's label context of one connection (tag
 * "CVqdb/label_context"); null until its first label or removal event. */
typedef struct qdb_label_cxt qdb_label_cxt;

/* What the serving daemon knows of itself and of the peer of a connection
 * (QDB_PEER_* bits). */
#define QDB_PEER_TRUSTED_HOST 0x1 /* a certificate proved a trusted host */
#define QDB_PEER_DOMAIN_HOST 0x2  /* a certificate proved a host of the domain */
#define QDB_PEER_MODCATALOG 0x4   /* the connection's logged-in user holds modcatalog */
typedef struct qdb_serving {
    int is_admin_server; /* this daemon is the administrative server's */
    int trusted_hosts;   /* the security policy's "trusted hosts" is on */
    int peer_rights;     /* QDB_PEER_* of the connection */
} qdb_serving;

/* A piece section: one backup image section of a QMT piece, in section
 * order (tag "DVqdb/piece section data"). */
typedef struct qdb_piece_section {
    struct qdb_piece_section *next;
    int32_t image_oid;
    unsigned char section_uuid[16]; /* as the image record holds it */
    int32_t file_number;
    int32_t file_section;
    int32_t volume; /* the image's group key */
    char volume_id[32];
    char volume_tag[32];
    int16_t sequence;
    int32_t vs_create_time;
    int32_t image_create_time;
    uint32_t image_flags;
} qdb_piece_section;

/* An object-id list (tag "CVqdb/oid list"): capacity and count, then the
 * entries. An absent list is a null pointer. */
typedef struct qdb_oid_entry {
    int32_t oid;
    int32_t value;
} qdb_oid_entry;
typedef struct qdb_oid_list {
    int16_t capacity;
    int16_t count;
    qdb_oid_entry entries[1]; /* capacity of them */
} qdb_oid_list;
#define QDB_OID_LIST_MAX 32767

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

/* The kilobytes a backup section's 64-bit size (words as stored, low and
 * high) means. Sections catalogued by kdtar's exit of earlier builds hold
 * the size in the high word with a low word of 0, a size no backup makes
 * (a multiple of 4 TiB); such a pair is read as the size meant. The
 * sentinels (high word QDB_KB_UNKNOWN) and every other pair come back as
 * they are. */
CV_API uint64_t qdb__section_kb(uint32_t low, uint32_t high);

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

/* The parts of an open entry that a program working on the table's ISAM
 * file itself uses: the library's file descriptor, the table's record
 * length and the record buffer (the current record in stored order, reclen
 * bytes, valid until the entry closes). Any out argument may be null.
 * Errors: QDB_ERR_NOT_OPEN (a null or closed entry). */
CV_API int qdb__table_parts(qdb_table *table, int *fd, int *reclen, unsigned char **record,
                            int *err);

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

/* ---- Client calls (a thread's remote handles) ----
 * Every call on a null handle fails with QDB_ERR_NOT_CONNECTED. Transport
 * errors, CVD_ERR_WRONG_MESSAGE for an unexpected reply and the code of a
 * STATUS reply that carries one are returned unchanged. Records travel in
 * host order between caller and call. */

/* Returns a handle to the catalog of the host of d for objects of type: an
 * existing one of an equivalent descriptor (cvd__equiv_cdesc), the same
 * owner key and a type mask holding type, whose connection the daemon has
 * not closed (nothing unread waits on it), gains a reference; else a new
 * connection to the host's service daemon (component 10). owner_key: an
 * opaque value (null for none) that keeps callers apart. Errors:
 * QDB_ERR_NO_MEMORY, connect errors; on failure *handle is null. */
CV_API int qdb__connect_db_host(const cvd_cdesc *d, int type, const void *owner_key,
                                qdb_rhandle **handle, int *err);
/* Drops a reference; the last closes the connection and frees the handle.
 * Errors: QDB_ERR_NOT_CONNECTED (null), QDB_ERR_BAD_HANDLE (not one of the
 * thread's handles), disconnect errors. */
CV_API int qdb__disconnect_db_host(qdb_rhandle *handle, int *err);
/* qdb__local_find_object on the server (message 1). The value (host form)
 * is not sent with QDB_FIND_SCAN. Errors: QDB_ERR_BAD_ITEM (a value that
 * does not convert), the server's. */
CV_API int qdb__find_object(qdb_rhandle *handle, int type, int item, const qdb_item_value *value,
                            int flags, int32_t *oid, int *created, int *err);
/* Reads the record oid into buffer (at most buffer_len bytes, host order),
 * its length in *len. Errors: QDB_ERR_BAD_ARGUMENT, the server's. */
CV_API int qdb__read_object(qdb_rhandle *handle, int type, int32_t oid, void *buffer,
                            int buffer_len, int *len, int *err);
/* Writes a host-order record (oid 0: a new object) and stores the oid
 * written in its first word. Errors: QDB_ERR_BAD_ARGUMENT (a length outside
 * 4 to the body's room), the server's. */
CV_API int qdb__write_object(qdb_rhandle *handle, int type, void *record, int len, int *err);
/* Sets one item (host form) of the record oid; ignored travels as sent. */
CV_API int qdb__update_object(qdb_rhandle *handle, int type, int32_t oid, int item,
                              const qdb_item_value *value, int ignored, int *err);
/* Deletes the record oid. */
CV_API int qdb__delete_object(qdb_rhandle *handle, int type, int32_t oid, int *err);
/* Sends a label event of kind (QDB_LEV_*); data: kinds 0 and 5 a text (or
 * null), kinds 1 and 7 two 32-bit words (low, high), kinds 2 to 4 a
 * QDB_LABEL_LEN-byte label (or null), others nothing. The oids the server
 * resolved come back. Errors: QDB_ERR_BAD_ARGUMENT (a text too long, kinds
 * 1 and 7 without data), the server's. */
CV_API int qdb__label_event(qdb_rhandle *handle, int kind, const void *data, int32_t *volume_oid,
                            int32_t *image_oid, int *err);
/* Tells the server that volume oid was removed. */
CV_API int qdb__rmvol_event(qdb_rhandle *handle, int32_t volume_oid, int *err);

/* Brings the volume set expiration time of a label (label offset 408) in
 * step with the catalog's volumes of the same volume id and set creation
 * time; *changed is 1 when the label was changed. handle null: a
 * connection to the administrative server is made for the call. Errors:
 * those of the calls; no matching volume is no error. */
CV_API int qdb__get_expire_time(qdb_rhandle *handle, void *label, int *changed, int *err);
/* For a content-managed volume ('C') whose group holds only deleted or
 * incomplete images: *recyclable 1 and every volume of the group (and the
 * caller's record, host order) stamped with one content deleted time; the
 * record's orig volume is set to its oid when 0. Others: 0, unchanged. */
CV_API int qdb__volume_recyclable(qdb_rhandle *handle, void *volume, int len, int *recyclable,
                                  int *err);
/* *all 1 when every live image of the volume's group is incomplete (or
 * there is none). On an error other than QDB_ERR_NOT_FOUND *all is 0 and
 * the error is returned. */
CV_API int qdb__check_incomplete_archives(qdb_rhandle *handle, int32_t volume_oid, int *all,
                                          int *err);
/* *status: 0 without images; else bit 0 (QDB_VOLST_COMPLETE) when the
 * group's images run from file 1 without gaps and end with a known last
 * one, bit 1 (QDB_VOLST_UNEXPIRED) when a live image has not expired. */
#define QDB_VOLST_COMPLETE 0x1
#define QDB_VOLST_UNEXPIRED 0x2
CV_API int qdb__check_volume_status(qdb_rhandle *handle, int32_t volume_oid, int *status, int *err);
/* Sets the growth step of object-id lists; 0 or less restores 10. */
CV_API void qdb__set_alloc_gran(int granule);

/* ---- QMT backup pieces and object-id lists ---- */

/* The piece record (QDB_QMTPIECE_LEN bytes, host order) whose name is
 * exactly name (at most 512 characters). Errors: QDB_ERR_NOT_FOUND,
 * QDB_ERR_DATA_LENGTH (a stored record shorter than the piece form),
 * QDB_ERR_PIECE_NAME_LENGTH, the calls'. */
CV_API int qdb__find_qmt_piece(qdb_rhandle *handle, const char *name, void *record, int *err);
/* Writes record (host order) as a new piece; its oid word receives the oid. */
CV_API int qdb__add_qmt_piece(qdb_rhandle *handle, void *record, int *err);
/* Deletes a piece found by name after marking its image sections deleted
 * (and checking their volumes for recycling); returns the record delete's
 * outcome. Errors: those of the find, the delete. */
CV_API int qdb__delete_qmt_piece(qdb_rhandle *handle, const char *name, int *err);
/* Follows a piece's sections from the image first_oid on through the next
 * volumes. image_uuid (16 bytes or null) must be every section's image
 * uuid. *broken is the section number where the walk stopped short, else
 * 0. A missing image ends the walk with success. Errors: QDB_ERR_CONSISTENCY,
 * the calls'; on failure *list is null. */
CV_API int qdb__explode_piece(qdb_rhandle *handle, int32_t first_oid, const void *image_uuid,
                              qdb_piece_section **list, int *broken, int *err);
/* Frees a section list and clears the pointer. */
CV_API void qdb__free_piece_section_data(qdb_piece_section **list);
/* Appends (oid, value). Errors: QDB_ERR_NO_MEMORY (also at
 * QDB_OID_LIST_MAX entries). */
CV_API int qdb__add_to_oid_list(qdb_oid_list **list, int32_t oid, int32_t value, int *err);
/* Removes the entry at index. Errors: QDB_ERR_BAD_LIST_INDEX (no list, an
 * index outside 0 to count - 1). */
CV_API int qdb__delete_from_oid_list(qdb_oid_list *list, int index, int *err);
/* Frees a list and clears the pointer. */
CV_API void qdb__free_oid_list(qdb_oid_list **list);
/* Appends each entry of *second whose oid *list lacks, then frees *second.
 * Errors: QDB_ERR_NO_MEMORY (*second then stays). */
CV_API int qdb__merge_oid_lists(qdb_oid_list **list, qdb_oid_list **second, int *err);
/* A copy of list in *copy (null for an empty or absent list). */
CV_API int qdb__copy_oid_list(const qdb_oid_list *list, qdb_oid_list **copy, int *err);

/* ---- Serving ---- */

/* Serves the module-138 request just read on c and answers it. Who may
 * send what: finds and reads any peer; types 1, 2, 3, 5 only on the
 * administrative server (CVD_ERR_NOT_ADMIN_SERVER), other types
 * QDB_ERR_NOT_LOCAL; writes, updates, deletes, finds that may create a
 * record (QDB_FIND_CREATE, QDB_FIND_NEW), label events and removals need QDB_PEER_DOMAIN_HOST or
 * QDB_PEER_MODCATALOG (QOB_ERR_NO_RIGHTS); label events and removals under "trusted hosts"
 * QDB_PEER_TRUSTED_HOST (CVD_ERR_UNTRUSTED_HOST). Bodies that do not hold what their message needs
 * are answered CVD_ERR_MALFORMED. cxt is the connection's label context (free it with
 * qdb__local_free_label_cxt when it ends). A failed WRITE_OBJ sets the trace trigger
 * (qdb__trace_trigger). Returns 0 only with the error of sending the answer. */
CV_API int qdb__serve(cvd_connection *c, qdb_label_cxt **cxt, const qdb_serving *serving, int *err);

/* The catalog's trace trigger: qdb__serve sets it when a WRITE_OBJ fails,
 * so that the serving daemon writes the thread's trace (trc__dump) to its
 * log. Returns whether it was set; clear nonzero clears it. Never fails. */
CV_API int qdb__trace_trigger(int clear);

/* The QDB_PEER_* bits of a connection's peer for qdb_serving: a host of
 * the domain when c's certificate proves a host that has a host object,
 * trusted when qsd__local_trust says so; QDB_PEER_MODCATALOG when user (the
 * connection's logged-in user; null or nil for none) is of a class holding
 * the modcatalog right. c may be null (no certificate). Never fails. */
CV_API int qdb__local_peer_rights(cvd_connection *c, const uu_uuid *user);

/* One label event on the server (data as qdb__label_event takes it, in
 * host order, length its bytes): resolves volume and image records from
 * labels, records writes, overwrites volumes. Creates the context on first
 * use. Errors: QDB_ERR_NO_CURRENT_VOLUME, QDB_ERR_NO_CURRENT_IMAGE,
 * QDB_ERR_BAD_ARGUMENT (kinds 1 and 7 without 8 bytes, a label that fails
 * qtl__validate_volume_label), table, repository and deletion log errors. */
CV_API int qdb__local_label_event(qdb_label_cxt **cxt, int kind, const void *data, int length,
                                  int32_t *volume_oid, int32_t *image_oid, int *err);
/* Removal of volume oid: the volume is overwritten as a whole. */
CV_API int qdb__local_rmvol_event(qdb_label_cxt **cxt, int32_t volume_oid, int *err);
/* Closes the context's tables (linger 120 seconds), frees it, clears *cxt. */
CV_API void qdb__local_free_label_cxt(qdb_label_cxt **cxt);

CV_END_DECLS

#endif
