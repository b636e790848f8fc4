/* QMT proxy client (qsp__): the requests of message group 128 that the
 * media-management module of database servers and the tools send to the
 * proxy daemon over the local endpoint QSP_ENDPOINT, through the buffered
 * connections of ipc_connection_manager.h.
 *
 * Every request is answered by its 128 reply or by a GEN STATUS. Bodies are
 * in host order (both ends run on one host); texts are NUL-terminated inside
 * their fields. The layouts are in core/messaging/README.md. Error codes are
 * those of module 128 ("qsp"); most come back from the proxy in STATUS
 * replies; errors of the connection are those of the IPC connection manager
 * and the pipe module. */
#ifndef KD_CORE_QMT_PROXY_CLIENT_H
#define KD_CORE_QMT_PROXY_CLIENT_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/messaging/ipc_connection_manager.h"
#include "platform/errors/errors.h"

/* Version returned by qsp__init. */
#define QSP_VERSION 10000

/* The module's error codes (module 128, "qsp"). */
#define QSP_ERRORS(X)                                                                              \
    X(QSP_ERR_NO_MEMORY, 0x20008001, "out of memory")                                              \
    X(QSP_ERR_NOT_INSTALLED, 0x20008002, "proxy component not installed")                          \
    X(QSP_ERR_CONNECT_FAILED, 0x20008003, "connect to proxy process failed")                       \
    X(QSP_ERR_NO_SERVICE_DAEMON, 0x20008004, "not connected to service daemon")                    \
    X(QSP_ERR_NO_SCHEDULER, 0x20008005, "not connected to scheduler")                              \
    X(QSP_ERR_PRIVILEGES, 0x20008006, "insufficient privileges to perform requested action")       \
    X(QSP_ERR_DEVICES_OFFLINE, 0x20008007, "insufficient number of devices online")                \
    X(QSP_ERR_SECTION_ORDER, 0x20008008, "piece section query should follow a piece query")        \
    X(QSP_ERR_BAD_PORT, 0x20008009, "bad port name specified")                                     \
    X(QSP_ERR_NO_FAMILY, 0x20008010, "media family not found")                                     \
    X(QSP_ERR_NO_DEVICE, 0x20008011, "device not found")                                           \
    X(QSP_ERR_NO_RESTORE_RIGHT, 0x20008012, "user lacks rights to restore the backup")             \
    X(QSP_ERR_BAD_SECTION, 0x20008013, "bad piece section number")                                 \
    X(QSP_ERR_PIECE_MISSING, 0x20008014, "piece missing from backup")                              \
    X(QSP_ERR_NO_ATTACHPOINT, 0x20008015, "device attachpoint not found")                          \
    X(QSP_ERR_NOT_TAPE, 0x20008016, "device is of invalid type, tape drive permitted")
enum { QSP_ERRORS(ER_CODE_CONSTANT) };

/* The proxy's endpoint. */
#define QSP_ENDPOINT "KDN-QMT-PROXY"
/* qsp__connect_to_proxy: attempts, and the pause after a failed one. */
#define QSP_CONNECT_ATTEMPTS 6
#define QSP_CONNECT_PAUSE_MS 1000

/* Messages of group 128. */
#define QSP_CREATE_BACKUP_JOB_MT 1
#define QSP_CREATE_BACKUP_JOB_RES_MT 2
#define QSP_CREATE_RESTORE_JOB_MT 3
#define QSP_CREATE_RESTORE_JOB_RES_MT 4
#define QSP_GET_JOB_STATE_MT 5
#define QSP_GET_JOB_STATE_RES_MT 6
#define QSP_END_JOB_MT 7
#define QSP_INSERT_PIECE_MT 8
#define QSP_REMOVE_PIECE_MT 9
#define QSP_QUERY_PIECE_MT 10
#define QSP_QUERY_PIECE_RES_MT 11
#define QSP_GET_SECTION_MT 12
#define QSP_GET_SECTION_RES_MT 13
#define QSP_TIME_MT 32
#define QSP_TIME_RES_MT 33

/* Message lengths, header included. */
#define QSP_CREATE_BACKUP_JOB_LEN 1880
#define QSP_CREATE_BACKUP_JOB_RES_LEN 189
#define QSP_CREATE_RESTORE_JOB_LEN 1692
#define QSP_GET_JOB_STATE_LEN 189
#define QSP_GET_JOB_STATE_RES_LEN 232
#define QSP_END_JOB_LEN 204
#define QSP_INSERT_PIECE_LEN 552
#define QSP_REMOVE_PIECE_LEN 529
#define QSP_QUERY_PIECE_LEN 540
#define QSP_QUERY_PIECE_RES_LEN 84
#define QSP_GET_SECTION_LEN 536
#define QSP_GET_SECTION_RES_LEN 128

/* Field widths, NUL included. */
#define QSP_PIECE_NAME_SIZE 513
#define QSP_DATABASE_NAME_SIZE 9
#define QSP_JOB_ID_SIZE 173
#define QSP_FAMILY_SIZE 25
#define QSP_DEVICE_SIZE 128
#define QSP_JOB_TEXT_SIZE 1027
#define QSP_FAILURE_TEXT_SIZE 204
#define QSP_SECTION_TEXT_SIZE 32
#define QSP_EXTENDED_TEXT_SIZE 200

/* The caller's description of one backup piece. */
typedef struct qsp_piece {
    int32_t piece_id;
    char piece_name[QSP_PIECE_NAME_SIZE];
    unsigned char flag_a; /* the proxy wants at least this many online tape devices */
    char database_name[QSP_DATABASE_NAME_SIZE];
    unsigned char flag_b;
    int32_t database_id;
    unsigned char identifier[16];
    unsigned char archive_uuid[16]; /* network form */
    int32_t first_section_oid;
} qsp_piece;

/* One section of a piece, as the proxy describes it (tag
 * "QSP/piece sect data"), in a singly linked list. */
typedef struct qsp_section {
    struct qsp_section *next;
    int32_t words[8];
    char text1[QSP_SECTION_TEXT_SIZE];
    char text2[QSP_SECTION_TEXT_SIZE];
    int16_t value16;
    int32_t values[3];
} qsp_section;

/* A time span: an amount of units (time_calendar.h); unit 0: none. */
typedef struct qsp_time_span {
    int amount;
    int unit;
} qsp_time_span;

CV_BEGIN_DECLS

/* Counted init and term. The first init initialises the memory, error,
 * pipe, program, time, uuid and IPC connection manager modules and
 * registers the error table. Returns QSP_VERSION. */
CV_API int qsp__init(void);
CV_API void qsp__term(void);

/* Opens a buffered connection to the proxy: up to QSP_CONNECT_ATTEMPTS
 * attempts, QSP_CONNECT_PAUSE_MS apart; *second is set to 0. Errors: the
 * error of the last attempt (qld__connect_buffered). */
CV_API int qsp__connect_to_proxy(qld_handle **handle, int *second, int *err);
/* qld__disconnect_buffered. */
CV_API int qsp__disconnect_from_proxy(qld_handle **handle, int *err);

/* Message 1: a backup job for the piece; empty or null texts go empty.
 * job_id receives the job id (QSP_JOB_ID_SIZE bytes). */
CV_API int qsp__create_backup_job(qld_handle *h, const qsp_piece *piece, int argument,
                                  const char *media_family, const char *device,
                                  const char *attach_point, const char *job_text,
                                  qsp_time_span span, int encryption_given, int encryption,
                                  int force_encryption, char *job_id, int *err);
/* Message 3: a restore job for the piece (device null: the proxy chooses).
 * job_id receives the job id (QSP_JOB_ID_SIZE bytes). */
CV_API int qsp__create_restore_job(qld_handle *h, const qsp_piece *piece, const char *job_text,
                                   const char *device, qsp_time_span span, char *job_id, int *err);
/* Message 5: the job's state, a further word, its failure code and the
 * failure text (QSP_FAILURE_TEXT_SIZE bytes). */
CV_API int qsp__get_job_state(qld_handle *h, const char *job_id, int *state, int *word,
                              int *failure, char *text, int *err);
/* Message 7: ends the job; only a STATUS of code 0 is success. */
CV_API int qsp__end_job(qld_handle *h, const char *job_id, int value1, int value2, int value3,
                        int *err);
/* Messages 8 and 9: records or removes the piece. */
CV_API int qsp__insert_piece(qld_handle *h, const qsp_piece *piece, int *err);
CV_API int qsp__remove_piece(qld_handle *h, const qsp_piece *piece, int *err);
/* Message 10 for the piece named in *piece, whose other fields are filled
 * from the reply; with sections not null, message 12 for each of its
 * sections, whose list goes to *sections. A failure leaves *sections null
 * and frees what was collected. Errors: QSP_ERR_NO_MEMORY,
 * QLD_ERR_WRONG_MESSAGE, codes of STATUS replies, connection errors. */
CV_API int qsp__query_catalog(qld_handle *h, qsp_piece *piece, qsp_section **sections, int recall,
                              int *err);
/* Frees every section of *list and clears it. */
CV_API void qsp__free_piece_section_data(qsp_section **list);
/* After a request answered by a STATUS: at most QSP_EXTENDED_TEXT_SIZE bytes
 * of its error text to error_text and of its context text to context_text
 * (either may be null). Errors: QLD_ERR_WRONG_MESSAGE when the last reply
 * is no STATUS. */
CV_API int qsp__get_extended_status(qld_handle *h, char *error_text, char *context_text, int *err);

CV_END_DECLS

#endif
