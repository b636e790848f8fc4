/* Object repository (qor__): the files of objects on the administrative
 * server. Each type has a directory below the administrative directory;
 * name-keyed objects (types 5 to 17) are files named after the object,
 * data objects (types 1 to 4) files named by a uuid. This side opens, reads
 * and writes those files, moves an object's files to a new name (with the
 * per-object files of hosts and devices) and walks a type's directory.
 * Paths go through the platform's checked calls, so names keep their case. */
#ifndef KD_CORE_OBJECT_REPOSITORY_H
#define KD_CORE_OBJECT_REPOSITORY_H

#include <stdio.h>

#include "core/common/export.h"
#include "core/messaging/connection_manager.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

/* Version returned by qor__init. */
#define QOR_VERSION 10000

/* The module's error codes (module 177, "DV.qor"). */
#define QOR_ERRORS(X)                                                                              \
    X(QOR_ERR_NO_MEMORY, 0x2000b101, "no memory")                                                  \
    X(QOR_ERR_BAD_TYPE, 0x2000b102, "bad object type")                                             \
    X(QOR_ERR_ALREADY_OPEN, 0x2000b103, "server already has object open")                          \
    X(QOR_ERR_NOT_OPEN, 0x2000b104, "server has no object open")                                   \
    X(QOR_ERR_NOT_FOUND, 0x2000b105, "object container not found")                                 \
    X(QOR_ERR_EXISTS, 0x2000b106, "object container already exists")                               \
    X(QOR_ERR_BAD_MODE, 0x2000b107, "bad open mode")                                               \
    X(QOR_ERR_ZERO_READ, 0x2000b108, "zero bytes read from daemon but not at EOF")                 \
    X(QOR_ERR_NIL_UUID, 0x2000b109, "invalid nil UUID (internal error)")                           \
    X(QOR_ERR_NIL_NAME, 0x2000b10a, "invalid nil name")                                            \
    X(QOR_ERR_BAD_NAME, 0x2000b10b, "invalid object name")                                         \
    X(QOR_ERR_SHORT_WRITE, 0x2000b10c, "incomplete write to file (file system full?)")             \
    X(QOR_ERR_SHORT_READ, 0x2000b10d, "incomplete read from file but not at EOF")                  \
    X(QOR_ERR_SEEK, 0x2000b10e, "seek error (OS reported no specific info)")                       \
    X(QOR_ERR_INAPPLICABLE, 0x2000b10f, "inapplicable operation (internal error)")                 \
    X(QOR_ERR_PATH_TOO_LONG, 0x2000b110, "pathname too long")
enum { QOR_ERRORS(ER_CODE_CONSTANT) };

/* Open modes of qor__local_open. */
#define QOR_MODE_CREATE 1 /* a new file: QOR_ERR_EXISTS when there is one */
#define QOR_MODE_READ 2   /* an existing file: QOR_ERR_NOT_FOUND when missing */
#define QOR_MODE_DELETE 4 /* remove the file (and a host's or device's own files) */
#define QOR_MODE_EXISTS 5 /* success when the file exists */
#define QOR_MODE_WRITE 6  /* truncated or created */

/* qor__local_open's name-check flag. */
#define QOR_CHECK_NAME 0
#define QOR_SKIP_NAME_CHECK 1

/* qor__local_rename's move flag. */
#define QOR_CHECK_ONLY 0
#define QOR_MOVE 1

/* Size of the path buffers of this module. */
#define QOR_PATH_MAX 1024

/* Text lines travel through buffers of this size (a line of up to one less
 * fits whole). */
#define QOR_LINE_BUFFER 2048

/* Called by qor__local_enum_dir for each entry: the callback data, the
 * type, the entry's name and its uuid (data objects) or null. A non-zero
 * *err stops the walk. */
typedef int (*qor_dir_cb)(void *data, int type, const char *leaf, const uu_uuid *uuid, int *err);

/* ---- The data-object request protocol (module 177) ---- */

/* Message ids (header version 0). */
#define QOR__RPC_OPEN_REQ_MT 1
#define QOR__RPC_CLOSE_REQ_MT 2
#define QOR__RPC_WRITE_REQ_MT 3
#define QOR__RPC_READ_REQ_MT 4
#define QOR__RPC_READ_RES_MT 5

/* Message lengths, header included. */
#define QOR_OPEN_REQ_LEN 36
#define QOR_CLOSE_REQ_LEN 16
#define QOR_WRITE_REQ_HEADER 20 /* plus the data */
#define QOR_READ_REQ_LEN 16
#define QOR_READ_RES_HEADER 24  /* plus the data */
/* The largest message either side sends. */
#define QOR_MESSAGE_MAX 2144
/* The most data a READ reply carries. */
#define QOR_READ_MAX 2120

/* Body offsets. */
#define QOR_OPEN_TYPE_AT 0
#define QOR_OPEN_MODE_AT 1
#define QOR_OPEN_UUID_AT 4
#define QOR_WRITE_LENGTH_AT 0
#define QOR_WRITE_DATA_AT 4
#define QOR_READ_LENGTH_AT 0
#define QOR_READ_EOF_AT 4
#define QOR_READ_DATA_AT 8

/* The request server's state of one connection: at most one open object
 * file from OPEN to CLOSE. Zero-filled to start; release with
 * qor__end_conn. */
typedef struct qor_conn_cxt {
    FILE *file;
    int type;
    int created;         /* the file was made by this connection's OPEN */
    int remove_at_close; /* a write to the new file failed */
    char path[QOR_PATH_MAX];
} qor_conn_cxt;

/* qor__serve's trust flag. */
#define QOR_PEER_UNTRUSTED 0
#define QOR_PEER_TRUSTED 1 /* trusted, or "trusted hosts" is off */

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the memory, error, text, uuid,
 * file and configuration modules and registers QOR_ERRORS ("DV.qor", "KD
 * object repository mgr"). Returns QOR_VERSION. */
CV_API int qor__init(void);
/* Ends one qor__init. */
CV_API void qor__term(void);

/* Copies the type's name ("edcf", "class", ..., "unknown (0x%X)") into buf
 * (32 bytes) and returns it. */
CV_API char *qor__otype_to_text(int type, char *buf);

/* Checks a name as a file name: QOR_ERR_NIL_NAME for a null or empty name,
 * QOR_ERR_BAD_NAME for one that begins with "." or holds a byte outside
 * 0x21 to 0x7E, "/" or "\". */
CV_API int qor__check_file_name(const char *name, int *err);

/* Opens (or deletes, or tests) the file of an object.
 *   type        1 to 17
 *   uuid        the data object's uuid (types 1 to 4)
 *   name        the object's name (name-keyed types)
 *   mode        QOR_MODE_*
 *   skip_check  QOR_SKIP_NAME_CHECK to take the name as it is
 *   file        out: the open file (modes 1, 2, 6), else null; may be null
 *               for modes 4 and 5
 *   path        out (may be null): the file's path, path_size bytes
 * Errors: QOR_ERR_BAD_TYPE (also type 18), QOR_ERR_NIL_UUID, the name
 * check's, QOR_ERR_EXISTS, QOR_ERR_NOT_FOUND, QOR_ERR_BAD_MODE, the name
 * builder's, system errors (a link in the file's place is ELOOP). */
CV_API int qor__local_open(int type, const uu_uuid *uuid, const char *name, int mode,
                           int skip_check, FILE **file, char *path, int path_size, int *err);
/* Writes length bytes of data to the object's file: binary types as they
 * are (a short write moves the position back); text types line by line.
 * Errors: QOR_ERR_SHORT_WRITE, system errors. */
CV_API int qor__local_write(int type, FILE *file, const void *data, int length, int *err);
/* Reads into buf (space bytes): binary types up to space bytes, text types
 * whole lines while they fit (a line longer than the space comes in pieces
 * of the space). *count gets the bytes, *eof 1 at the end of the file.
 * Errors: QOR_ERR_SHORT_READ, QOR_ERR_SEEK, system errors. */
CV_API int qor__local_read(int type, FILE *file, void *buf, int space, int *count, int *eof,
                           int *err);
/* Moves an object's files from old_name to new_name (QOR_MOVE) or only
 * checks that they could move (QOR_CHECK_ONLY); hosts and devices move
 * their per-object entries too, undoing the moves already made when one
 * fails. error_path (QOR_PATH_MAX bytes, may be null) gets the path at
 * fault. Errors: QOR_ERR_NIL_NAME, QOR_ERR_BAD_NAME, QOR_ERR_BAD_TYPE,
 * QOR_ERR_NOT_FOUND, QOR_ERR_EXISTS, ER_SYSTEM_BASE + EEXIST (an entry of a
 * host or device in the way), QOR_ERR_PATH_TOO_LONG, system errors. */
CV_API int qor__local_rename(int type, const char *old_name, const char *new_name, int move,
                             char *error_path, int *err);
/* Calls callback for each entry of the type's directory that is not
 * hidden, a backup ("~", ".bak") or, for data objects, not a uuid text. A
 * missing directory is empty. Errors: the callback's, system errors. */
CV_API int qor__local_enum_dir(int type, qor_dir_cb callback, void *data, int *err);

/* ---- Client side: data objects on the administrative server ----
 * Each opens its own connection to the administrative server's service
 * daemon (qsd__connect on cvd__admin_cdesc) and closes it; a failing
 * disconnect is returned when nothing failed before. */

/* Stores the contents of file as the data object (OPEN with mode, WRITE
 * chunks, CLOSE); text types go in whole lines. Errors: the server's
 * status codes, transport errors, system errors of reading the file. */
CV_API int qor__save(int type, const uu_uuid *uuid, FILE *file, int mode, int *err);
/* Fetches the data object into a temporary file (qor__make_stdio),
 * returned open and rewound; on the administrative server modes 2, 4 and 5
 * open the file itself. Errors: QOR_ERR_ZERO_READ, the server's status
 * codes, transport and system errors. */
CV_API int qor__fetch(int type, const uu_uuid *uuid, FILE **file, int mode, int *err);
/* OPEN with QOR_MODE_DELETE or QOR_MODE_EXISTS; the status is the answer
 * (QOR_ERR_NOT_FOUND for a missing object). */
CV_API int qor__delete(int type, const uu_uuid *uuid, int *err);
CV_API int qor__exists(int type, const uu_uuid *uuid, int *err);
/* A temporary file for a data object: made exclusively (mode 0600) in a
 * private directory of this host's temporary directory and removed at
 * once, so it goes when it is closed. Errors: the temporary directory's,
 * system errors. */
CV_API int qor__make_stdio(int type, const uu_uuid *uuid, FILE **file, int *err);

/* ---- The request server ---- */

/* Serves the QOR request just read on c and sends its reply. With
 * QOR_PEER_UNTRUSTED, OPEN modes 1, 4 and 6 are refused with
 * CVD_ERR_UNTRUSTED_HOST. Returns 0 with the error of the reply's send; a
 * request's own failure travels as its STATUS (QOR_ERR_ALREADY_OPEN,
 * QOR_ERR_NOT_OPEN, CVD_ERR_MALFORMED, CVD_ERR_UNKNOWN_MESSAGE, the local
 * operations' codes). */
CV_API int qor__serve(cvd_connection *c, qor_conn_cxt *cxt, int trust, int *err);
/* Closes what the connection left open (a file it created and failed to
 * write is removed). */
CV_API void qor__end_conn(qor_conn_cxt *cxt);

CV_END_DECLS

#endif
