/* Cached object manager (qob__): the configuration objects of the
 * administrative domain, their type registry, the object caches of the
 * administrative server with the object text files behind them, the records
 * of deleted objects, and the packed form in which objects travel.
 *
 * Every object is one heap block that begins with qob_object and goes on
 * with its type's fields; the name is stored in the same block behind the
 * type's record. A type module registers its type with a table of
 * callbacks (qob_callbacks) through which qob reaches those fields.
 *
 * State is per thread (module context); caches and registrations of one
 * thread are not seen by another. */
#ifndef KD_CORE_OBJECT_STORE_H
#define KD_CORE_OBJECT_STORE_H

#include <stdint.h>
#include <stdio.h>

#include "core/common/export.h"
#include "core/messaging/connection_manager.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qob__init. */
#define QOB_VERSION 10000

/* The module's error codes (module 135, "qob"). */
#define QOB_ERRORS(X)                                                                              \
    X(QOB_ERR_NO_MEMORY, 0x20008701, "out of memory")                                              \
    X(QOB_ERR_NOT_REGISTERED, 0x20008702, "object type not registered")                            \
    X(QOB_ERR_ALREADY_REGISTERED, 0x20008703, "object type already registered")                    \
    X(QOB_ERR_NAME_IN_USE, 0x20008704, "name already in use")                                      \
    X(QOB_ERR_UUID_IN_USE, 0x20008705, "UUID already in use")                                      \
    X(QOB_ERR_UUID_NOT_FOUND, 0x20008706, "UUID not found")                                        \
    X(QOB_ERR_UUID_SKEWED, 0x20008707, "UUID skewed in file")                                      \
    X(QOB_ERR_BUFFER_TOO_SMALL, 0x20008708, "buffer too small for data")                           \
    X(QOB_ERR_TOO_FEW_BYTES, 0x20008709, "too few bytes supplied by RPC partner")                  \
    X(QOB_ERR_HEADER_TOO_NEW, 0x2000870a, "object header too new")                                 \
    X(QOB_ERR_BAD_OP, 0x2000870b, "bad exec op code")                                              \
    X(QOB_ERR_BAD_VERSION, 0x2000870d, "unsupported RPC data version")                             \
    X(QOB_ERR_NAME_SKEWED, 0x2000870e, "name skewed in file")                                      \
    X(QOB_ERR_NAME_MISSING, 0x2000870f, "name missing from database object")                       \
    X(QOB_ERR_UUID_MISSING, 0x20008710, "UUID missing from database object")                       \
    X(QOB_ERR_NAME_NOT_FOUND, 0x20008711, "name not found")                                        \
    X(QOB_ERR_NOT_CACHED, 0x20008712, "object not found in cache")                                 \
    X(QOB_ERR_NAME_TOO_LONG, 0x20008713, "name too long")                                          \
    X(QOB_ERR_RPC_BUFFER_TOO_SMALL, 0x20008714, "RPC buffer too small for message")                \
    X(QOB_ERR_BAD_DO_FILE, 0x20008715, "deleted-object file contents invalid")                     \
    X(QOB_ERR_TOO_MANY_BYTES, 0x20008716, "too many bytes supplied by RPC partner")                \
    X(QOB_ERR_RENAME_FILES, 0x20008717, "error renaming object-specific files")                    \
    X(QOB_ERR_NO_RIGHTS, 0x20008718, "insufficient rights to perform operation")                   \
    X(QOB_ERR_BULK_SYNC, 0x20008719, "bulk xfer sync error")                                       \
    X(QOB_ERR_BAD_BULK_OFFSET, 0x2000871a, "bad bulk offset from client")                          \
    X(QOB_ERR_LENGTH_SKEWED, 0x2000871b, "length skewed on RPC transfer")                          \
    X(QOB_ERR_NOT_LOADED, 0x2000871c, "objects of this type could not be loaded")
enum { QOB_ERRORS(ER_CODE_CONSTANT) };

/* Object type numbers. */
#define QOB_TYPE_NONE 0
#define QOB_TYPE_EDCF 1        /* uuid-named data object */
#define QOB_TYPE_POSITION 2    /* uuid-named data object */
#define QOB_TYPE_TEMPDF 3      /* uuid-named data object */
#define QOB_TYPE_BRLOG 4       /* uuid-named data object */
#define QOB_TYPE_PRIVILEGE 5   /* name-keyed, no type module */
#define QOB_TYPE_USER 6
#define QOB_TYPE_HOST 7
#define QOB_TYPE_DEVICE 8
#define QOB_TYPE_DEFAULT 9     /* name-keyed, no type module */
#define QOB_TYPE_CLASS 10
#define QOB_TYPE_SSEL 11       /* storage selector */
#define QOB_TYPE_LOCATION 12
#define QOB_TYPE_ROTATION 13
#define QOB_TYPE_DUPLICATION 14
#define QOB_TYPE_FAMILY 15
#define QOB_TYPE_SCHEDULE 16
#define QOB_TYPE_SUMMARY 17
#define QOB_TYPE_TEMPORARY 18  /* local temporary files only */

/* Longest object name, without its terminator. */
#define QOB_NAME_MAX 127
/* Size of a buffer that takes any name qob__text_name writes. */
#define QOB_TEXT_NAME_SIZE 160

/* Operations of qob__exec. */
#define QOB_OP_CREATE 0
#define QOB_OP_DELETE 1
#define QOB_OP_RENAME 2
#define QOB_OP_UPDATE 3
#define QOB_OP_FETCH 4

/* Modes of qob__local_set_cvserviced. */
#define QOB_MODE_REMOTE 1      /* through the administrative server's service daemon */
#define QOB_MODE_LOCAL 2       /* the local operations in this process */
#define QOB_MODE_LOCAL_ON_ADMIN 3 /* local exactly when this host is the administrative server */

/* qob__enum flags. */
#define QOB_ENUM_SORT 0x1      /* sort the list by name */

/* Packing and format versions. */
#define QOB_PACKING_VERSION 1  /* the only packing version */
#define QOB_VERSION_ANY 255    /* "the registered version" when asking to pack */
/* Bytes of the packed header before the name. */
#define QOB_PACKED_HEADER 24

/* Size of the selection state compile_selection fills. */
#define QOB_SELECTION_STATE 512

/* The header every object begins with. */
typedef struct qob_object {
    int32_t type;             /* QOB_TYPE_* */
    int32_t size;             /* bytes of the whole block, name included */
    uu_uuid uuid;             /* nil until one is assigned */
    struct qob_object *next;  /* next object of the type's cache (newest first) */
    char *name;               /* the name behind the record, or null */
    tx_text_list *kept;       /* file lines the type did not consume, or null */
} qob_object;

/* The callbacks of a type, in slot order; any may be null. Each reports a
 * failure by setting *err (0 on success). */
typedef struct qob_callbacks {
    /* 0: with no object and a null *name, makes the type's default name,
     * allocates it (tag "DVqob/type object name" or the type's own) and sets
     * *allocated; with a name, checks it (the type's "invalid name"). */
    int (*name)(qob_object *object, char **name, int *allocated, int *err);
    /* 1: fills a new object's type fields from the request object of a create. */
    int (*copy)(qob_object *object, const qob_object *request, int *err);
    /* 2: with a null line sets the defaults of a fresh object; else returns
     * whether it consumed the line. */
    int (*parse_line)(qob_object *object, const char *line, int *err);
    /* 3: writes the type's lines. */
    int (*write_lines)(const qob_object *object, FILE *file, int *err);
    /* 4: replaces the destination's type fields by copies of the source's. */
    int (*update)(qob_object *destination, const qob_object *source, int *err);
    /* 5: packs the type fields into destination (space bytes); *used gets the
     * bytes written. */
    int (*pack)(const qob_object *object, unsigned char *destination, int space, int *used,
                int format_version, int *err);
    /* 6: reads the type fields from source (length bytes); *format_version
     * gets the version found. */
    int (*unpack)(qob_object *object, const unsigned char *source, int length,
                  int *format_version, int *err);
    /* 7: compiles a selection text (or null) into state (QOB_SELECTION_STATE
     * bytes). */
    int (*compile_selection)(const char *selection, void *state, int *err);
    /* 8: whether the object is selected; *code may get a selection code. */
    int (*match_selection)(const qob_object *object, const void *state, int *code, int *err);
    /* 9: releases what the type fields own. */
    void (*free)(qob_object *object);
    /* 10: runs before supplementary lines are collected; may refuse. */
    int (*fetch_supp)(const qob_object *object, const char *tag, int *err);
    /* 11: runs before a cached object is deleted; an error refuses. */
    int (*del)(qob_object *object, int *err);
    /* 12: the size of the packed type fields. */
    int (*packed_size)(const qob_object *object, int *size, int format_version, int *err);
} qob_callbacks;

/* One entry of an object list. */
typedef struct qob_list_entry {
    uu_uuid uuid;
    char *name;     /* in the list's block, or null */
    int32_t code;   /* selection code, 0 when none */
    int32_t unused; /* 0 */
} qob_list_entry;

/* The result of qob__enum: one block (free with qob__free_object_list). */
typedef struct qob_object_list {
    int32_t count;
    qob_list_entry entries[];
} qob_object_list;

/* ---- The object request protocol (module 135) ---- */

/* Message ids. */
#define QOB__FETCH_REQ_MT 1
#define QOB__GEN_RES_MT 2
#define QOB__CREATE_REQ_MT 3
#define QOB__DELETE_REQ_MT 4
#define QOB__RENAME_REQ_MT 5
#define QOB__UPDATE_REQ_MT 6
#define QOB__ENUM_REQ_MT 7
#define QOB__ENUM_RES_MT 8
#define QOB__FETCH_SUPP_REQ_MT 9
#define QOB__FETCH_SUPP_RES_MT 10
#define QOB__SET_SUPP_REQ_MT 11
#define QOB__TEXT_NAME_REQ_MT 12
#define QOB__TEXT_NAME_RES_MT 13
#define QOB__BULK_REQ_MT 14
#define QOB__BULK_RES_MT 15

/* Header versions. */
#define QOB_CHUNKED_VERSION 2  /* FETCH, CREATE, DELETE, RENAME, UPDATE */
#define QOB_SET_SUPP_VERSION 1
#define QOB_BULK_REQ_VERSION 1

/* Message lengths (header included) and limits. */
#define QOB_MESSAGE_MAX 2144       /* every request, by its length field */
#define QOB_FETCH_REQ_LEN 164
#define QOB_FETCH_BODY 148
#define QOB_CHUNK_REQ_HEADER 24    /* plus the chunk */
#define QOB_CHUNK_MAX 2120
#define QOB_PACKED_MAX (1024 * 1024) /* the largest packed object a daemon takes in */
#define QOB_ENUM_REQ_LEN 20        /* plus the selection and its NUL */
#define QOB_TLIST_RES_LEN 28       /* ENUM and FETCH_SUPP replies */
#define QOB_FETCH_SUPP_REQ_LEN 36
#define QOB_SET_SUPP_REQ_HEADER 44 /* plus the chunk; counts two bytes past it */
#define QOB_TEXT_NAME_REQ_LEN 36
#define QOB_BULK_REQ_LEN 24
#define QOB_BULK_RES_HEADER 36     /* plus the chunk */
/* The newest daemon version without the TEXT_NAME request. */
#define QOB_NO_TEXT_NAME_VERSION 30199

/* Body offsets: FETCH. */
#define QOB_FETCH_TYPE_AT 0
#define QOB_FETCH_PACKING_AT 1
#define QOB_FETCH_FORMAT_AT 2
#define QOB_FETCH_UUID_AT 4
#define QOB_FETCH_NAME_AT 20
#define QOB_FETCH_NAME_LEN 128
/* CREATE, DELETE, RENAME, UPDATE. */
#define QOB_CHUNK_TOTAL_AT 0
#define QOB_CHUNK_FIRST_AT 4
#define QOB_CHUNK_LAST_AT 5
#define QOB_CHUNK_DATA_AT 8
/* ENUM request. */
#define QOB_ENUM_TYPE_AT 0
#define QOB_ENUM_SELECTION_AT 4
/* ENUM and FETCH_SUPP replies. */
#define QOB_TLIST_TIME_AT 0
#define QOB_TLIST_SIZE_AT 8
/* FETCH_SUPP request. */
#define QOB_SUPP_TYPE_AT 0
#define QOB_SUPP_PARAM_AT 2
#define QOB_SUPP_UUID_AT 4
/* SET_SUPP request. */
#define QOB_SET_SUPP_TOTAL_AT 0
#define QOB_SET_SUPP_FIRST_AT 4
#define QOB_SET_SUPP_LAST_AT 5
#define QOB_SET_SUPP_TYPE_AT 6
#define QOB_SET_SUPP_PARAM_AT 8
#define QOB_SET_SUPP_UUID_AT 10
#define QOB_SET_SUPP_DATA_AT 26
/* TEXT_NAME request. */
#define QOB_TEXT_NAME_TYPE_AT 0
#define QOB_TEXT_NAME_UUID_AT 4
/* BULK request and reply. */
#define QOB_BULK_TRANSFER_AT 0
#define QOB_BULK_OFFSET_AT 4
#define QOB_BULK_RES_LENGTH_AT 4
#define QOB_BULK_RES_LEFT_AT 8
#define QOB_BULK_RES_NEXT_AT 12
#define QOB_BULK_RES_LAST_AT 16
#define QOB_BULK_RES_DATA_AT 20

/* What the request server keeps per connection. Zero-filled to start;
 * release with qob__end_conn. */
typedef struct qob_conn_cxt {
    unsigned char *bulk;  /* packed object going out, or coming in */
    int bulk_len;         /* its length (the total, coming in) */
    int received;         /* bytes of an incoming object so far */
    uint32_t transfer;    /* number of the last outgoing transfer */
    tx_text_list *tlist;  /* the list ENUM or FETCH_SUPP prepared (the
                           * daemon serves READ_TLIST from it) */
    int logged_in;        /* 1 once a LOGIN established user */
    uu_uuid user;         /* the logged-in user */
} qob_conn_cxt;

/* Gives the uuid of a user object's class (installed by the user module);
 * 0 when it has none. */
typedef int (*qob_user_class_cb)(const qob_object *user, uu_uuid *class_uuid);

CV_BEGIN_DECLS

/* ---- Module and registry ---- */

/* Counted per-thread init: the first one inits the memory, error, text,
 * uuid, file, configuration, utilities, connection and repository modules,
 * registers QOB_ERRORS ("qob", "KD cached object manager") and installs
 * qob__host_u2n and qob__dev_u2n as the configuration manager's
 * uuid-to-name callbacks. Starts in remote mode. Returns QOB_VERSION. */
CV_API int qob__init(void);
/* Ends one qob__init; the last removes the callbacks, drops the
 * registrations and terms the modules it inited. */
CV_API void qob__term(void);

/* Registers a type.
 *   type            QOB_TYPE_*
 *   record_size     bytes of the type's record, header included
 *   format_version  the version of the type's packed fields
 *   cache_head      the slot of the type's object cache (local setup), or
 *                   null (remote setup)
 *   callbacks       the table, copied
 * Returns 1, or 0 with QOB_ERR_ALREADY_REGISTERED (the first kept) or
 * QOB_ERR_NO_MEMORY. */
CV_API int qob__register(int type, int record_size, int format_version, qob_object **cache_head,
                         const qob_callbacks *callbacks, int *err);
/* Frees the type's deleted-object records and its registration; leaves its
 * cache alone (flush it first). 0 with QOB_ERR_NOT_REGISTERED. */
CV_API int qob__unregister(int type, int *err);

/* Makes an empty zero-filled object of a registered type, named name when
 * it is not null or empty (the uuid stays nil). 0 with
 * QOB_ERR_NOT_REGISTERED or QOB_ERR_NO_MEMORY. */
CV_API int qob__make_shell(int type, const char *name, qob_object **object, int *err);
/* Frees an object (its type's free callback, its kept lines, its block);
 * null is accepted. */
CV_API void qob__free(qob_object *object);
/* Frees every object of a list chained through next and empties *head. */
CV_API void qob__free_list(qob_object **head);

/* Chooses how the client operations work (QOB_MODE_*); another value
 * changes nothing. */
CV_API void qob__local_set_cvserviced(int mode);
/* 1 when the thread works in local mode. */
CV_API int qob__is_local(void);
/* Lets the cache load pass over files without a name line (flag 1) or not. */
CV_API void qob__local_set_upgrade_mode(int flag);

/* ---- Client operations ----
 * In local mode they run the local operations, in remote mode the requests
 * below. */

/* Fetches a copy of the object with that uuid, or name; the caller frees
 * it with qob__free. Errors: QOB_ERR_UUID_NOT_FOUND, QOB_ERR_NAME_NOT_FOUND,
 * QOB_ERR_NOT_REGISTERED, QOB_ERR_NO_MEMORY. */
CV_API int qob__fetch_by_uuid(int type, const uu_uuid *uuid, qob_object **object, int *err);
CV_API int qob__fetch_by_name(int type, const char *name, qob_object **object, int *err);
/* Carries out op (QOB_OP_*) on the object the request names (its uuid when
 * not nil, else its name); *result (may be null) gets a copy of the
 * resulting object, error_path (may be null; QOR_PATH_MAX bytes) the path
 * that stood in the way of a rename.
 * Errors: QOB_ERR_BAD_OP, QOB_ERR_UUID_NOT_FOUND, QOB_ERR_NAME_NOT_FOUND and
 * those of the local operations. */
CV_API int qob__exec(const qob_object *request, qob_object **result, int op, char *error_path,
                     int *err);
/* Lists the type's objects selected by selection (or null); flags
 * QOB_ENUM_SORT sorts by name (unnamed first). No object: success with a
 * null list. Errors: the type's selection error, QOB_ERR_NO_MEMORY, the
 * uuid module's. */
CV_API int qob__enum(int type, const char *selection, int flags, qob_object_list **list,
                     int *err);
/* Frees a list of qob__enum; null accepted. */
CV_API void qob__free_object_list(qob_object_list *list);
/* The name of the object with that uuid into buf (QOB_TEXT_NAME_SIZE
 * bytes): its name, its deleted-object record name, or "UUID=<uuid>".
 * Returns buf. */
CV_API char *qob__text_name(int type, const uu_uuid *uuid, char *buf);
/* Host (type 7) and device (type 8) names by uuid, as the configuration
 * manager's uuid-to-name callbacks (buf of 256 bytes). */
CV_API int qob__host_u2n(const uu_uuid *uuid, char *buf, int *err);
CV_API int qob__dev_u2n(const uu_uuid *uuid, char *buf, int *err);
/* The supplementary lines of tag param of the object with that uuid, or
 * replaces them (an empty or null list removes them). Errors:
 * QOB_ERR_UUID_NOT_FOUND and those of the local operations. */
CV_API int qob__fetch_supp(int type, const uu_uuid *uuid, int param, tx_text_list **values,
                           int *err);
CV_API int qob__set_supp(int type, const uu_uuid *uuid, int param, const tx_text_list *values,
                         int *err);

/* ---- Local operations (the administrative server's cache) ----
 * Each fails with QOB_ERR_NOT_REGISTERED when the type has no local
 * registration. */

/* The newest cached object of the type, or null. */
CV_API qob_object *qob__local_find_first(int type);
/* The cached object with that uuid, or null. */
CV_API qob_object *qob__local_find_uuid(int type, const uu_uuid *uuid);
/* The cached object with exactly that name (byte-wise), or null; null for
 * a null or empty name. */
CV_API qob_object *qob__local_find_name(int type, const char *name);
/* Creates an object from the request: a name ending in "#" is numbered
 * after the largest number following the same prefix; no name gets the
 * type's default; a nil uuid takes back the uuid of the name's newest
 * deleted-object record, else a fresh one. Writes its file and caches it;
 * *object is the cached object. Errors: QOB_ERR_NAME_TOO_LONG,
 * QOB_ERR_NAME_IN_USE, the type's name error, file errors. */
CV_API int qob__local_create(const qob_object *request, qob_object **object, int *err);
/* Deletes a cached object: the type's delete callback may refuse; the file
 * is removed (a failure keeps the object cached), the object leaves the
 * cache and a deleted-object record is written (a record that cannot be
 * written is a warning). Errors: QOB_ERR_NOT_CACHED, the callback's, file
 * errors. */
CV_API int qob__local_delete(int type, qob_object *object, int *err);
/* Renames a cached object; its files move to the new name. The object is
 * replaced by a new block (find it again). error_path (may be null) gets
 * the path that stood in the way. Errors: QOB_ERR_NAME_IN_USE,
 * QOB_ERR_NAME_TOO_LONG, QOB_ERR_NOT_CACHED, the type's name error, the
 * repository's check errors, QOB_ERR_RENAME_FILES. */
CV_API int qob__local_rename(int type, qob_object *object, const char *new_name,
                             char *error_path, int *err);
/* The type's update callback from source onto destination (success without
 * change when the type has none). */
CV_API int qob__local_up_data(qob_object *destination, const qob_object *source, int *err);
/* Writes the object's file (to a temporary name, flushed and renamed
 * over); with old_name, first moves its files from that name. */
CV_API int qob__local_update(int type, const qob_object *object, const char *old_name, int *err);
/* The enumeration text of the type's selected objects ("UU <uuid>",
 * "NA <name>", "CO %08X" lines); no object gives a null list.
 * QOB_ERR_NOT_LOADED while the type's last cache load failed. */
CV_API int qob__local_enum(int type, const char *selection, tx_text_list **text, int *err);
/* Frees every cached object of the type (deleted-object records stay). */
CV_API void qob__local_flush(int type);
/* Flushes the type's cache and reads every object file and deleted-object
 * file of its directory; a file that cannot be read is reported at level 7
 * ("warning: couldn't read <type> object <file> - <text>") and passed over.
 * Fails only when the directory cannot be read; the type is then "not
 * loaded" until a load succeeds. */
CV_API int qob__local_load_cache(int type, int *err);
/* 1 when the type's cache may be served; 0 with QOB_ERR_NOT_LOADED while
 * its last load failed (what it holds is partial or empty, and a listing
 * or lookup answered from it would pass for "no such object"), or
 * QOB_ERR_NOT_REGISTERED. A type never loaded counts as loaded. */
CV_API int qob__local_loaded(int type, int *err);
/* Reads one object file (leaf file_name of the type's directory) into the
 * cache. expected (may be null or nil) must be the file's uuid. Errors:
 * QOB_ERR_NAME_SKEWED, QOB_ERR_UUID_SKEWED, QOB_ERR_NAME_MISSING,
 * QOB_ERR_UUID_MISSING, QOB_ERR_NAME_IN_USE, QOB_ERR_UUID_IN_USE, the
 * repository's, the uuid module's and the type's parse errors. */
CV_API int qob__local_read(int type, const uu_uuid *expected, const char *file_name, int *err);
/* qob__text_name on the cache. */
CV_API char *qob__local_text_name(int type, const uu_uuid *uuid, char *buf);
/* The values of the cached object's supplementary lines of param, in file
 * order (param 0: every kept line whole); null when there are none. */
CV_API int qob__local_fetch_supp(const qob_object *object, int param, tx_text_list **values,
                                 int *err);
/* Replaces the cached object's supplementary lines of param by values (or
 * all kept lines with param 0) and rewrites its file. */
CV_API int qob__local_set_supp(qob_object *object, int param, const tx_text_list *values,
                               int *err);

/* ---- Deleted-object records ----
 * A type keeps, newest first, a record of each deleted object: its uuid and
 * its record name, the object's name (cut to 107 characters) followed by
 * "(DELETED)" and, from the second record of a name on, a number. Each
 * record also has a one-line file (the uuid) of that name in the type's
 * directory. Every operation fails with QOB_ERR_NOT_REGISTERED for a type
 * that is not registered. */

/* A record as qob__find_last_do_name copies it out. */
typedef struct qob_do_record {
    uu_uuid uuid;
    char name[QOB_TEXT_NAME_SIZE];
} qob_do_record;

/* Copies into *record the record of name with the highest number (among
 * equal numbers the newest). Errors: QOB_ERR_NAME_NOT_FOUND when the name has
 * none. */
CV_API int qob__find_last_do_name(int type, const char *name, qob_do_record *record, int *err);
/* Records a deletion of name with uuid: a record named as
 * qob__assign_do_name says, in memory and in its file. A file that cannot be
 * written is warned about and is the error; the record stays in memory.
 * Errors: a system error (ENOMEM), file errors. */
CV_API int qob__create_do(int type, const char *name, const uu_uuid *uuid, int *err);
/* Adds a record in memory, or gives the record of exactly that record name
 * the uuid. Errors: a system error (ENOMEM). */
CV_API int qob__add_do(int type, const char *record_name, const uu_uuid *uuid, int *err);
/* Reads the deleted-object file file_name of the type's directory (its first
 * word is the uuid) and adds its record under that name. Errors:
 * QOB_ERR_BAD_DO_FILE (no word), the uuid module's, file errors. */
CV_API int qob__local_read_do(int type, const char *file_name, int *err);
/* Frees the record of that record name (its file is left alone). Errors:
 * QOB_ERR_NAME_NOT_FOUND. */
CV_API int qob__free_do(int type, const char *record_name, int *err);
/* Frees every record of the type (their files are left alone). */
CV_API void qob__free_do_list(int type);

/* The record name the next deletion of name would get, into buf
 * (QOB_TEXT_NAME_SIZE bytes). 0 with QOB_ERR_NOT_REGISTERED. */
CV_API int qob__assign_do_name(int type, const char *name, char *buf, int *err);
/* Whether a directory entry is a deleted-object file name. */
CV_API int qob__valid_do_leaf(const char *leaf);
/* Takes back the uuid of name's newest record whose uuid no cached object
 * holds (the records tried are used up, their files removed); nil when
 * there is none. */
CV_API int qob__assign_do_uuid(int type, const char *name, uu_uuid *uuid, int *err);

/* ---- Packed form ---- */

/* The packed size of the object: 24, the padded name and the type's
 * packed_size (0 in all when the type cannot tell). packing_version 1 or
 * QOB_VERSION_ANY. Errors: QOB_ERR_BAD_VERSION, QOB_ERR_NOT_REGISTERED. */
CV_API int qob__get_size(const qob_object *object, int *size, int packing_version,
                         int format_version, int *err);
/* Packs the object into buf (space bytes); *used gets the bytes. Errors:
 * QOB_ERR_BAD_VERSION, QOB_ERR_BUFFER_TOO_SMALL, QOB_ERR_NOT_REGISTERED,
 * the type's. */
CV_API int qob__pack(const qob_object *object, unsigned char *buf, int space, int *used,
                     int packing_version, int format_version, int *err);
/* Makes an object from a packed one. Errors: QOB_ERR_HEADER_TOO_NEW (first
 * byte above 1), QOB_ERR_BAD_VERSION (0), QOB_ERR_TOO_FEW_BYTES,
 * QOB_ERR_NOT_REGISTERED, the type's. */
CV_API int qob__unpack(qob_object **object, const unsigned char *buf, int length,
                       int *packing_version, int *format_version, int *err);

/* ---- Requests to the administrative server (remote mode) ----
 * Each uses the shared connection (cvu__get_shared_conn); a failed
 * exchange is noted as shared-connection trouble and returned. */

/* qob__exec over the connection: CREATE, DELETE, RENAME and UPDATE send
 * the packed object in chunks of at most QOB_CHUNK_MAX bytes; FETCH reads
 * it in BULK replies. Errors: QOB_ERR_BULK_SYNC, QOB_ERR_NOT_REGISTERED,
 * QOB_ERR_NO_MEMORY, the unpack errors, CVD_ERR_WRONG_MESSAGE, the
 * server's status codes, transport errors. */
CV_API int qob__rpc_exec(const qob_object *request, qob_object **result, int op, char *error_path,
                         int *err);
/* The enumeration text of the server (ENUM, then the CVD text-list reads). */
CV_API int qob__rpc_enum(int type, const char *selection, tx_text_list **text, int *err);
/* FETCH_SUPP and SET_SUPP. */
CV_API int qob__rpc_fetch_supp(int type, const uu_uuid *uuid, int param, tx_text_list **values,
                               int *err);
CV_API int qob__rpc_set_supp(int type, const uu_uuid *uuid, int param,
                             const tx_text_list *values, int *err);
/* TEXT_NAME into buf (QOB_TEXT_NAME_SIZE). CVD_ERR_UNKNOWN_MESSAGE without
 * asking when the daemon's version is QOB_NO_TEXT_NAME_VERSION or older. */
CV_API int qob__rpc_text_name(int type, const uu_uuid *uuid, char *buf, int *err);

/* ---- The request server (the administrative server's service daemon) ---- */

/* Serves the QOB request just read on c with the local operations and
 * sends its reply. is_admin_server 0 answers every request with
 * CVD_ERR_NOT_ADMIN_SERVER. Changes (CREATE, DELETE, RENAME, UPDATE,
 * SET_SUPP) need the connection's logged-in user whose class holds
 * QCL_RIGHT_MODCONFIG; others are refused with QOB_ERR_NO_RIGHTS and a
 * log line. FETCH, CREATE, DELETE, RENAME and UPDATE of header version 0
 * carry the whole packed object and are answered with QOB__GEN_RES_MT (the
 * resulting object, packed as the request was). A change or SET_SUPP in
 * several chunks from a connection without a logged-in user is refused
 * with QOB_ERR_NO_RIGHTS at its first chunk, and one announcing more than QOB_PACKED_MAX bytes with
 * QOB_ERR_TOO_MANY_BYTES, before anything is allocated. FETCH and the changes of a header
 * version other than 0 and QOB_CHUNKED_VERSION, and SET_SUPP of another than 0
 * and QOB_SET_SUPP_VERSION, are answered CVD_ERR_UNKNOWN_MESSAGE; a SET_SUPP of
 * version 0 carries its lines whole, each ending inside the message
 * (else CVD_ERR_MALFORMED). Returns 0 with the error of
 * the reply's send; a request's own failure travels as its STATUS. */
CV_API int qob__serve(cvd_connection *c, qob_conn_cxt *cxt, int is_admin_server, int *err);
/* Releases what the connection context holds. */
CV_API void qob__end_conn(qob_conn_cxt *cxt);
/* Installs the thread's user-to-class lookup of the rights check. */
CV_API void qob__set_user_class_cb(qob_user_class_cb callback);

CV_END_DECLS

#endif
