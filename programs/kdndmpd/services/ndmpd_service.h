/* The service processes of the NDMP server: the data service (-c 1) and
 * the mover service (-c 2), each a kdndmpd started by its session and
 * joined to it by a service area (ndmpd_area.h). This header gives the
 * service context the process builds around its area, the service
 * dispatch table and its run loop, the start of a service, and what a
 * service writes for the DMA (LOG, notifications, statistics, paths,
 * file history) and the block exchange of the data service.
 *
 * Results follow the server's convention: 1 success, 0 failure, -1 where
 * noted. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_SERVICE_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/common/export.h"
#include "platform/ipc/post_wait.h"
#include "programs/kdndmpd/services/ndmpd_area.h"

/* The buckets of the service dispatch hash. */
#define NDMPD_SVC_HASH_BUCKETS 33
/* Rows of the service dispatch table, its end row not counted. */
#define NDMPD_SVC_ROWS 39

/* Post codes a service writes into its post ring. */
#define NDMPD_POST_DATA_HALTED 0x501u
#define NDMPD_POST_MOVER_HALTED 0x503u
#define NDMPD_POST_MOVER_PAUSED 0x504u
#define NDMPD_POST_DATA_READ 0x505u
#define NDMPD_POST_LOG 0x603u
#define NDMPD_POST_STAT_DATA 0x20C00358u
#define NDMPD_POST_PATH_DATA 0x20C00359u
#define NDMPD_POST_STAT_DATA_V2 0x20C00361u
#define NDMPD_POST_CONN_DATA 0x20C00362u

/* The LOG payload: type, associated flag, the text. */
#define NDMPD_LOG_PAYLOAD 2008
/* Log type bit of SvcndmpdLog: the format is the text itself. */
#define NDMPD_LOG_VERBATIM 0x40
/* The statistics record of NOTIFY_STAT_DATA_V2: the backup counters, the
 * warning and error counts (u32 each) and the archive bytes sent and
 * received, each counter a u64. */
#define NDMPD_STATS_V2_SIZE 128
#define NDMPD_BACKUP_COUNTERS 13
/* Where each backup statistic sits among the record's counters. The DMA
 * reads them by these places (its status file names them), so the order is
 * the record's, not the order in which an engine keeps its own counters.
 * The kbytes ones count 512-byte blocks. */
#define NDMPD_STAT_ENTRIES_SCANNED 0
#define NDMPD_STAT_ENTRIES_EXCLUDED 1
#define NDMPD_STAT_ENTRIES_SKIPPED 2
#define NDMPD_STAT_FILES 3
#define NDMPD_STAT_DIRECTORIES 4
#define NDMPD_STAT_HARDLINKS 5
#define NDMPD_STAT_SYMLINKS 6
#define NDMPD_STAT_MOUNT_POINTS_SKIPPED 7
#define NDMPD_STAT_FILESYS_ERRORS 8
#define NDMPD_STAT_UNKNOWN_TYPE 9
#define NDMPD_STAT_SPARSE_FILES 10
#define NDMPD_STAT_KBYTES_SCANNED 11
#define NDMPD_STAT_FILE_KBYTES 12

/* The status the archive work ends with when a service cannot report. */
#define NDMPD_SVC_EXIT_STATUS 93

/* Halt reasons of the services' notifications. */
#define NDMPD_HALT_INTERNAL_ERROR 3

/* The tape device record (36 bytes at NDMPD_SA_TAPE_DEVICE of the mover
 * area; the session keeps one of the same layout). Only the mover service
 * writes the area's record. */
typedef struct ndmpd_tape_record {
    int32_t handle;       /* device-layer handle, -1 when no tape is open */
    int32_t record_count; /* tape records the mover read since open or change */
    uint32_t open_mode;   /* NDMP open mode */
    uint8_t eom;          /* a write met early warning */
    uint8_t written;      /* data written since the last file mark */
    uint8_t pad1[2];
    int32_t pending_writes;  /* posted writes not finished */
    uint8_t rewind_on_close; /* the device's own setting found at open */
    uint8_t cooked;          /* check reporting is cooked */
    uint8_t close_seen;      /* the last tape request was TAPE_CLOSE */
    uint8_t pad2;
    uint32_t file_num;
    uint32_t block_num; /* all ones when unknown */
    uint32_t max_xfer;  /* largest transfer of the device */
} ndmpd_tape_record;

/* The SCSI device record of a session. */
typedef struct ndmpd_scsi_record {
    int32_t handle; /* -1 when closed */
    int32_t controller;
    int32_t target;
    int32_t lun;
    int32_t driver_debug;
} ndmpd_scsi_record;

/* The data service record. Its behaviour comes with the data service;
 * the block exchange below uses the counters, block size and hooks. */
typedef struct ndmpd_data_record {
    uint8_t init_done;
    uint8_t index_active;
    uint32_t operation; /* 0 NOOP, 1 BACKUP, 2 RECOVER */
    uint32_t halt_reason;
    uint64_t bytes_processed;
    uint64_t est_bytes_remaining;
    uint32_t est_time_remaining;
    uint64_t read_offset, read_length;
    int listen_sock;
    unsigned char listen_addr[28];
    int data_sock;
    unsigned char peer_addr[28];
    void *ssl;
    uint32_t block_size;        /* bytes */
    uint32_t records_per_block; /* 512-byte records */
    unsigned char *data_buffer; /* one block */
    ndmpd_area *data_path;
    pw_local_context data_path_pw;
    struct ndmpd_file_handler *handlers;
    uint8_t end_of_backup;
    uint8_t restore_mode; /* 0 backup, 1 restore: the block exchange's direction */
    uint8_t rdma;
    void *rds;
    void *rdma_buffers;
    /* The record bytes (grown 512 at a time). */
    uint64_t record_bytes;
    /* The data path's block writer and reader (1 done, 0 failed) and the
     * shared-memory check; null until the data service sets them. */
    int (*block_write)(unsigned char *block, uint32_t size);
    int (*block_read)(unsigned char *block, uint32_t size);
    int (*shm_check)(void);
} ndmpd_data_record;

/* The mover record: the mover's state machine, window and data connection
 * (ndmpd_mover.h); the listen and peer addresses hold an ndaddr. The tape
 * service reads the -K value from it. */
typedef struct ndmpd_mover_record {
    uint32_t ended;
    uint32_t mode; /* 0 READ, 1 WRITE, 2 NOACTION */
    uint32_t pause_reason;
    uint32_t halt_reason;
    uint64_t bytes_moved;
    uint64_t seek_position;
    uint64_t bytes_left_to_read;
    uint64_t window_offset;
    uint64_t window_length;
    uint64_t position;
    uint32_t record_size;
    uint32_t record_num;
    uint32_t window_end_record;
    uint32_t driver_debug;
    int listen_sock;
    unsigned char listen_addr[28];
    int data_sock;
    unsigned char peer_addr[28];
    uint32_t r_index;
    uint32_t fill;
    uint8_t rdma;
    uint8_t initialised;
    uint8_t resume;
    uint8_t window_reset_needed;
    uint8_t all_interfaces;
    uint8_t no_tape;         /* -t count */
    uint8_t discard_writes;  /* -T count */
    uint8_t memory_tracking; /* -m */
    unsigned char *buf;
    ndmpd_area *data_path;
    pw_local_context data_path_pw;
    const char *key_pattern;
    void *ssl;
    struct ndmpd_file_handler *handlers;
    void *rds;
    void *rdma_buffers;
    void *reader; /* the backup's socket reader thread, while it runs */
} ndmpd_mover_record;

typedef struct ndmpd_svc_context ndmpd_svc_context;

/* A service handler: takes the request from the area, leaves its answer. */
typedef void (*ndmpd_svc_handler)(ndmpd_svc_context *cxt);

/* A row of the service dispatch table; link chains a hash bucket. */
typedef struct ndmpd_svc_row {
    uint32_t code;
    uint16_t lowest, highest; /* the session's protocol versions */
    ndmpd_svc_handler handler;
    struct ndmpd_svc_row *link;
} ndmpd_svc_row;

/* The service context (one per service process). */
struct ndmpd_svc_context {
    uint32_t objects_ready; /* mover: configuration objects initialised */
    int mode;               /* NDMPD_SHM_MODE_DATA or NDMPD_SHM_MODE_MOVER */
    ndmpd_area *area;
    ndmpd_svc_row *table; /* a copy of the dispatch table */
    ndmpd_svc_row **hash; /* NDMPD_SVC_HASH_BUCKETS buckets */
    ndmpd_data_record *data;
    ndmpd_mover_record *mover;
    int session_pid;
    pw_local_context pw;
    void *iface_list;
    /* Not on Windows's record: whether a history block is open, and the
     * intermediate archive buffer. */
    uint8_t history_open;
    unsigned char *intermediate;
};

/* What ends a service's work when it cannot report (status 93). */
typedef void (*ndmpd_svc_exit_hook)(ndmpd_svc_context *cxt, int status);

FSP_BEGIN_DECLS

/* ---- Session side ---- */

/* Starts the service process of an area the session made: "kdndmpd -i
 * "<area>" -c <mode> -S <size>" and, as words of their own, -t and -T
 * (mover) and -m when the session was given them; the program is
 * component 40 of the installation. Stores the child's pid and the
 * session's pid in the area. Returns 1, or 0 after its log line. */
FSP_API int SvcStart(void *session, const char *area_name, int mode, int version);

/* ---- Service side ---- */

/* Attaches the named area and builds the context of mode around it: the
 * process is the area's service, its buffers, data and mover records,
 * the dispatch hash of the area's version, the service's wake-ups (the
 * mover also the configuration objects). Sets the area's started byte.
 * Returns the context, or null after its log line. attached may name an
 * area already attached. */
FSP_API ndmpd_svc_context *ndmpdInitSvcCxt(const char *area_name, int mode, ndmpd_area *attached);
/* Undoes ndmpdInitSvcCxt and clears *cxt. Returns 1, or 0 when a wake-up
 * reset failed. */
FSP_API int SvcTermCxt(ndmpd_svc_context **cxt);
/* One pass of the service's loop: waits for the session (5-second slices)
 * and runs the handler of a pending request, then wakes the session. A
 * request without a row for the session's version is answered
 * NDMP_NOT_SUPPORTED_ERR. Returns 1 go on, 0 a wake-up failed (the
 * session is gone: the terminate byte is set), -1 select failed. */
FSP_API int ndmpdsvc_run(ndmpd_svc_context *cxt, struct ndmpd_file_handler *handlers);
/* The row of code for the area's version, or null. */
FSP_API const ndmpd_svc_row *ndmpdSvcFindHandler(const ndmpd_svc_context *cxt, uint32_t code);
/* The dispatch table (its end row included) and its row count. */
FSP_API const ndmpd_svc_row *ndmpdSvcTable(int *rows);
/* The process's data and mover contexts (mover: a true argument). */
FSP_API ndmpd_svc_context *ndmpdSvcGetCxt(int mover);
/* The mover context also serves as data context. */
FSP_API void ndmpdSvcUseMoverAsData(void);
/* The exit of status 93; null restores the default, which sets the area's
 * terminate byte. */
FSP_API void ndmpdSvcSetExitHook(ndmpd_svc_exit_hook hook);
FSP_API void ndmpdSvcExit(ndmpd_svc_context *cxt, int status);

/* Answers of a service handler: the first resets the message ring, then
 * each message goes into the next slot (after room was waited for) and
 * the first sets reply-ready. Returns 1, or 0 when the wait failed. */
FSP_API int ndmpdSvcReply(ndmpd_svc_context *cxt, const void *body, size_t size);
FSP_API int ndmpdSvcReplyMore(ndmpd_svc_context *cxt, const void *body, size_t size);
/* The next request message of the handler's request into *slot (its
 * slot, valid until the reply) waiting for it after the first. Returns 1,
 * or 0 when the wait failed. */
FSP_API int ndmpdSvcTakeRequest(ndmpd_svc_context *cxt, const unsigned char **slot, int first);
/* The message ring's slot size. */
FSP_API uint32_t ndmpdSvcSlotSize(const ndmpd_svc_context *cxt);

/* ---- Posts ---- */

/* A LOG of log_type (NDMPD_LOG_VERBATIM: format is the text, cut to 1999
 * characters; else formatted, at most 2000 with its end) for the DMA.
 * Returns 1; when the session is gone the status-93 exit is taken. */
FSP_API int SvcndmpdLog(ndmpd_svc_context *cxt, int log_type, int associated, const char *format,
                        ...) __attribute__((format(printf, 4, 5)));
/* NOTIFY_PATH_DATA posts of count name/value pairs, as many slots as
 * they need. Returns 1, or 0 without a data service context. */
FSP_API int SvcndmpdNotifyPath(const char *const *names, const char *const *values, int count);
/* A post of code with size bytes of payload. Returns 1 queued, 0 too large
 * or the session gone. Does not wake the session. */
FSP_API int SvcndmpdPost(ndmpd_svc_context *cxt, uint32_t code, const void *payload, size_t size);
/* NOTIFY_STAT_DATA_V2 of the 128-byte record. */
FSP_API int SvcndmpdPostStats(const unsigned char stats[NDMPD_STATS_V2_SIZE]);
/* Appends index text to the open history block (null text: closes a
 * non-empty block). A record never spans blocks; one longer than a block
 * takes the status-93 exit. Returns 1, or 0 without a history ring. */
FSP_API int SvcndmpdIndexSink(const char *text);
/* The data service's shared-memory check, 0 without a data service. */
FSP_API int SvcndmpdShmCheck(void);
/* The buffer of the next archive block (intermediate: the intermediate
 * buffer), or null. */
FSP_API unsigned char *SvcndmpdGetBuf(int intermediate);
/* Hands the current block on and makes the next one current. Returns 1,
 * or 0 (no next buffer, a size unlike the records per block x 512 or a
 * failed transfer: the last two take the status-93 exit). */
FSP_API int SvcndmpdNextBlock(unsigned char **current, uint32_t size, unsigned char **start,
                              unsigned char **end);
/* The entry a restore is reading now (null or empty: none). A read of its
 * data that fails (the mover halted on a medium error) is logged to the
 * DMA with the entry's name before the service ends. */
FSP_API void SvcndmpdSetEntry(const char *name);
/* Adds 512 x count to the record bytes. Returns 1, or 0 without a data
 * record. */
FSP_API int SvcndmpdCountRecords(uint32_t count);
/* The record bytes, 0 without a data record. */
FSP_API uint64_t SvcndmpdGetByteCount(void);
/* The mover's output routine becomes the device layer's debug output. */
FSP_API void ndmpdSvcRouteDeviceOutput(void);
/* The progress interval in seconds of the statistics posts (0: none). */
FSP_API void ndmpdSvcSetProgressInterval(int seconds);
/* Fills out (NDMPD_BACKUP_COUNTERS counters) with the backup statistics,
 * each at its NDMPD_STAT_* place. */
typedef void (*ndmpd_backup_stats_fn)(uint64_t *out);
/* The archive engine's backup statistics: the statistics posts ask fill
 * for them each time they are sent (null: zeros). */
FSP_API void ndmpdSetBackupStatistics(ndmpd_backup_stats_fn fill);

FSP_END_DECLS

#endif
