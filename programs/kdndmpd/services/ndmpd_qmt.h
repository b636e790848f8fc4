/* The QMT side of the data service: one database backup piece moved
 * through a shared memory area that the database's media-management module
 * (the QMT client, another process) makes for the piece. The client fills
 * or empties blocks of the area; the data service takes them from the
 * offered-block list, sends them into the archive stream (backup) or fills
 * them from it (restore), and hands them back on the returned-block list.
 * Text messages travel both ways through two rings of 524-byte messages;
 * the sides wake each other through post/wait (platform/ipc/post_wait.h).
 * The layout of the area is in the README beside this file.
 *
 * Every value the client writes is checked before the data service uses
 * it: the client must not steer the data service's reads and writes. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_QMT_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_QMT_H

#include <stdint.h>

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Codes the data service gives the client and its callers (module 0x9e). */
#define NDMPD_QMT_ERRORS(X)                                                                        \
    X(QMT_ERR_CLIENT_DIED, 0x20009e01, "QMT client has died")                                      \
    X(QMT_ERR_SESSION_ENDED, 0x20009e02, "QMT session ended or data service told to stop")         \
    X(QMT_ERR_ERROR_FLAG, 0x20009e03, "QMT error flag raised")                                     \
    X(QMT_ERR_UNEXPECTED_EOF, 0x20009e06, "unexpected end of the backup image")                    \
    X(QMT_ERR_HEADER_PLACE, 0x20009e07, "old-format block header misplaced")                       \
    X(QMT_ERR_RECEIVE, 0x20009e08, "QMT message receive failed")                                   \
    X(QMT_ERR_NOT_QMT_IMAGE, 0x20009e09, "not a QMT backup image")                                 \
    X(QMT_ERR_WRONG_PIECE, 0x20009e10, "wrong backup piece")                                       \
    X(QMT_ERR_INVALID_STATE, 0x20009e11, "invalid QMT state")                                      \
    X(QMT_ERR_INVALID_MODE, 0x20009e12, "invalid QMT mode")
enum { NDMPD_QMT_ERRORS(ER_CODE_CONSTANT) };

/* Session states (the area's state byte). */
#define QMT_STATE_SETUP 1        /* the client is not ready yet */
#define QMT_STATE_CLIENT_ENDED 2 /* the client has ended the session */
#define QMT_STATE_SERVICE_LEFT 3 /* the data service has left */
#define QMT_STATE_TRANSFER 4     /* the piece is under way */
#define QMT_STATE_FILE_CLOSE 5   /* the client's end of the piece */
#define QMT_STATE_SERVICE_DONE 6 /* the data service has seen the end */

/* Error flag bits. */
#define QMT_FLAG_END_OF_DATA 0x1 /* the data service's end of a restore */
#define QMT_FLAG_SERVICE_ERROR 0x4

/* Operations (written by the client). */
#define QMT_OP_BACKUP 1
#define QMT_OP_RESTORE 2

/* Block states. */
#define QMT_BLOCK_RETURNED 2
#define QMT_BLOCK_HELD 4

/* The end of a block list. */
#define QMT_NO_BLOCK 255

/* Message levels. */
#define QMT_LEVEL_DEBUG 0
#define QMT_LEVEL_TRACE 1
#define QMT_LEVEL_INFO 3
#define QMT_LEVEL_WARNING 6
#define QMT_LEVEL_ERROR 7

/* Flags of shmem_send_msg and recv_msg. */
#define QMT_MSG_NO_WAIT 0x1     /* answer QMT_RING_BUSY when full or empty */
#define QMT_MSG_DROP_OLDEST 0x2 /* send: drop the oldest unread while full */
/* The answer of a no-wait send or receive that found no room or nothing. */
#define QMT_RING_BUSY 11

/* The error code the data service writes with its own errors. */
#define QMT_SERVICE_ERROR_CODE 7501

/* One message of either ring (524 bytes, host order). */
#define QMT_MSG_TEXT 512
typedef struct qmt_message {
    uint32_t number; /* the sender's running count */
    uint32_t level;
    uint32_t code;
    char text[QMT_MSG_TEXT]; /* NUL-terminated; the last byte always 0 */
} qmt_message;
#define QMT_MSG_SIZE 524

/* The archive status of a failed transfer. */
#define QMT_STATUS_FAILED 95

/* What a backup or restore of a piece needs of the archive engine and the
 * data connection; the data service fills it. */
typedef struct qmt_archive_io {
    void *cookie;
    /* Writes the piece's archive header (type, size) into the archive and
     * passes its block on. */
    int (*piece_header)(void *cookie, const char *name, int32_t size, char type);
    /* Fills the 512-byte old-format block header at record. */
    int (*block_header)(void *cookie, unsigned char *record, const char *name, int32_t size);
    /* Passes one archive block (backup) or reads the next one (restore). */
    int (*pass)(void *cookie, unsigned char *block, uint32_t size);
    /* The engine's own cipher of one block (in to out); null: none asked. */
    int (*cipher)(void *cookie, const unsigned char *in, unsigned char *out, uint32_t size,
                  int *err);
} qmt_archive_io;

FSP_BEGIN_DECLS

/* Attaches the area named by name (which the client made), writes the
 * data service's values into it (pid, block size blocking_factor * 512,
 * header bytes, its own offsets), joins the client's post/wait context and
 * waits until the client is ready. trace is the engine's debug count;
 * shmchk (null: none) is the data service's own check, false when the
 * session is gone. Returns 1, or 0 with *err: the attach's error,
 * QMT_ERR_INVALID_STATE (an area too small or whose geometry reaches
 * outside it), the codes of shmem_check_state, post/wait errors. */
FSP_API int shmem_init(const char *name, int blocking_factor, int trace, int (*shmchk)(void),
                       int *err);
/* The QUIL encryption flag: at once in mode 3, else after the first
 * offered block. *again is set when a wait round timed out with the
 * session intact: call again. Returns 1, or 0 with *err. */
FSP_API int shmem_check_encryption(int *flag, int *again, int *err);
/* Checks state, mode, the client's process, the error flags and the
 * data service's own check. quiet suppresses the warnings. Returns 1, or
 * 0 with *err: QMT_ERR_INVALID_STATE, QMT_ERR_INVALID_MODE,
 * QMT_ERR_CLIENT_DIED, QMT_ERR_ERROR_FLAG, QMT_ERR_SESSION_ENDED. */
FSP_API int shmem_check_state(int quiet, int *err);
/* Puts msg (its number set here) into the to-client ring, waiting for
 * room unless QMT_MSG_NO_WAIT. Returns 1, QMT_RING_BUSY, or 0 with *err
 * (QMT_ERR_INVALID_STATE: a message size other than 524, a ring index
 * outside the ring, a state that ends the wait). */
FSP_API int shmem_send_msg(int flags, qmt_message *msg, int *err);
/* Takes a message from the from-client ring. Returns 1, QMT_RING_BUSY
 * (QMT_MSG_NO_WAIT and empty), or 0 with *err (QMT_ERR_INVALID_STATE for
 * a bad size or index, QMT_ERR_SESSION_ENDED when the state ends it). */
FSP_API int recv_msg(int flags, qmt_message *msg, int *err);
/* Logs a client message by its level; 0 for an error message. */
FSP_API int handle_msg(const qmt_message *msg);
/* Formats and sends a message of level and code, unless the client wants
 * only higher levels. Returns as shmem_send_msg. */
FSP_API int shmem_message(int flags, int level, uint32_t code, int *err, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
/* Waits up to 5 s for a post of the client. 1 posted, or a block is
 * offered or the piece ended (state 5) once this side's waiting bit is
 * up; 0 with *err PW_ERR_TIMED_OUT (also after 50 ms while the client
 * waits) or another wait error. */
FSP_API int shmem_wait(int *err);
/* Posts the client when it waits for returned blocks. */
FSP_API int shmem_post(int *err);
/* Takes the first offered block into *index (QMT_NO_BLOCK with
 * *timed_out set when none came within a wait). Returns 1, or 0 with
 * *err (QMT_ERR_INVALID_STATE for an index or link outside the lists). */
FSP_API int shmem_take_block(int *index, int *timed_out, int *err);
/* Hands block index back to the client and posts it. */
FSP_API int shmem_give_block(int index, int *err);
/* The address of block index of the attached area (null outside). */
FSP_API unsigned char *shmem_block(int index);
/* The block size and the header bytes written at attach. */
FSP_API uint32_t shmem_block_size(void);
/* True when the piece header is written and no offered block waits. */
FSP_API int shmem_no_block_ready(void);
/* True while an area is attached. */
FSP_API int shmem_attached(void);
/* Writes the archive uuid and the first section id into the area. */
FSP_API void shmem_set_ids(const unsigned char uuid[16], uint32_t first_section);
/* Sets the error flag bit, code 7501 and text in the area, and tells the
 * client (level 7, code). */
FSP_API void shmem_set_error(uint32_t code, const char *text);
/* The backup of the piece: the header, then every block the client
 * offers until the end of the piece. Returns 1 with *status 0, or 0 with
 * *status QMT_STATUS_FAILED (the area tells the client why). */
FSP_API int shmem_backup_loop(const qmt_archive_io *io, int *status);
/* The restore of the piece whose archive header names name with type
 * (QMT types 'Y' old format, '[' current): each block the client offers
 * is filled from the archive (io->pass reads the next bytes; 0 at its end)
 * and handed back, until the end of the piece (label_version 10 and up:
 * an end-of-backup header; below: a block starting with 48 zero bytes),
 * the end of the archive or the client's end (state 5). Returns 1 with
 * *status 0, or 0 with *status QMT_STATUS_FAILED; a header of another
 * type or naming another piece fails with QMT_ERR_NOT_QMT_IMAGE or
 * QMT_ERR_WRONG_PIECE in the area. */
FSP_API int shmem_extract_archive(const qmt_archive_io *io, const char *name, char type,
                                  uint32_t label_version, int *status);
/* Leaves the session: the end-of-data handshake of a restore, state 6
 * and the wait for the client's end, then state 3 and the detach. */
FSP_API int shmem_term(int *err);

FSP_END_DECLS

#endif
