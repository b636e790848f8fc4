/* The service areas of the NDMP server: the named shared memory a session
 * shares with each of its service processes (request and reply, a message
 * ring, a ring of posts for the DMA and, for the data service, a ring of
 * file-history blocks), the data-path area a mover shares with a data
 * service, and the post/wait wake-ups between the two sides. Integers are
 * in host byte order; the README beside this header gives the layouts.
 *
 * Where a field held a buffer address on Windows it holds the buffer's
 * offset from the start of the area here, which each side adds to its own
 * mapping. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_AREA_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_AREA_H

#include <stdint.h>

#include "platform/common/export.h"
#include "platform/ipc/post_wait.h"

/* Service area header. */
#define NDMPD_SA_FLAGS 0
#define NDMPD_SA_STARTED 1
#define NDMPD_SA_TERMINATE 2
#define NDMPD_SA_QMT_SESSION 3
#define NDMPD_SA_SHM_DATA_PATH 4
#define NDMPD_SA_RDS_CLOSED 5
#define NDMPD_SA_MINUS_ONE 8
#define NDMPD_SA_VERSION 12
#define NDMPD_SA_PW_VALUE 16
#define NDMPD_SA_MOVER_STATE 24
#define NDMPD_SA_DATA_STATE 28
#define NDMPD_SA_TAPE_DEVICE 32
#define NDMPD_SA_DATA_PATH_NAME 68
#define NDMPD_SA_PNI 1092
#define NDMPD_SA_REQUEST_PENDING 1348
#define NDMPD_SA_REQUEST_CODE 1352
#define NDMPD_SA_MESSAGE_RING 1356
#define NDMPD_SA_REPLY_READY 1380
#define NDMPD_SA_MOVER_ERROR 1384
#define NDMPD_SA_POST_RING 1388
#define NDMPD_SA_HISTORY_RING 1412
#define NDMPD_SA_SESSION_PID 1436
#define NDMPD_SA_SERVICE_PID 1440
#define NDMPD_SA_PW_TABLE 1444
#define NDMPD_SA_SESSION_WID 1620
#define NDMPD_SA_SERVICE_WID 1628
#define NDMPD_SA_SESSION_WAITING 1636
#define NDMPD_SA_SERVICE_WAITING 1637
/* Bits of the service waiting byte: it waits on its wake-up slot, and (the
 * mover) it waits there for its local path's data service, so that the
 * session wakes it once the data service has answered. */
#define NDMPD_SA_WAITING 0x1
#define NDMPD_SA_WAITING_PATH 0x2
#define NDMPD_SA_HANDLE 1640
#define NDMPD_SA_HEADER_SIZE 1644

/* Data-path area header. */
#define NDMPD_DP_FLAGS 0
#define NDMPD_DP_CREATED 1
#define NDMPD_DP_CREATOR_PID 4
#define NDMPD_DP_ATTACHED_PID 8
#define NDMPD_DP_RING 12
#define NDMPD_DP_PW_TABLE 36
#define NDMPD_DP_CREATOR_WID 212
#define NDMPD_DP_ATTACHED_WID 220
#define NDMPD_DP_CREATOR_WAITING 228
#define NDMPD_DP_ATTACHED_WAITING 229
#define NDMPD_DP_HANDLE 232
#define NDMPD_DP_HEADER_SIZE 236
/* The data-path area's post/wait context value. */
#define NDMPD_DP_PW_VALUE 7

/* Area flags (the first byte). */
#define NDMPD_AREA_SERVICE 0x1
#define NDMPD_AREA_DATA_PATH 0x2

/* ndmpdshmcreate flags and service modes. */
#define NDMPD_SHM_SIZED 0      /* a data-path area of the given size */
#define NDMPD_SHM_SERVICE 1    /* a service area */
#define NDMPD_SHM_RECORDS 2    /* a data-path area of record size x data buffer size */
#define NDMPD_SHM_MODE_DATA 1  /* data service: with a history ring */
#define NDMPD_SHM_MODE_MOVER 2 /* mover service */

/* Sizes. */
#define NDMPD_SHM_MIN_BUFFER 32768
#define NDMPD_SHM_DEFAULT_SLOT 8192
#define NDMPD_SHM_MIN_MESSAGE_SLOT 2048
#define NDMPD_SHM_MIN_HISTORY_SLOT 1536
#define NDMPD_SHM_MAX_SLOTS 255
#define NDMPD_POST_RING_BYTES 8192
#define NDMPD_POST_SLOT_SIZE 2048
#define NDMPD_POST_SLOT_HEADER 8
#define NDMPD_POST_SLOTS 4
/* Bytes an area has besides its buffer: header, alignment and post ring. */
#define NDMPD_SHM_EXTRA 9836
/* The longest area name, terminator included. */
#define NDMPD_SHM_NAME_SIZE 256

/* The wait slice of the pw waits, in microseconds. */
#define NDMPD_PW_WAIT_USEC 5000000u

/* A ring descriptor (24 bytes). */
typedef struct ndmpd_ring {
    uint32_t bytes;
    uint32_t slot_size;
    uint32_t slot_header;
    uint8_t count;
    uint8_t put;
    uint8_t get;
    uint8_t pad;
    uint32_t session_buffer; /* offset of the buffer in the area */
    uint32_t service_buffer; /* the same: both sides map the whole area */
} ndmpd_ring;

/* An area: the first byte of its mapping. */
typedef unsigned char ndmpd_area;

/* The session's post/wait context of one area. */
typedef struct ndmpd_pw_context {
    uint8_t initialised;
    const char *key_pattern; /* "KDNDMPDDS", "KDNDMPDMS", "MS" */
    pw_local_context platform;
    char key[256];
    uint32_t key_length;
    uint32_t value;
} ndmpd_pw_context;

/* Errors of the areas (module 0x15). */
#define NDMPD_AREA_ERRORS(X)                                                                       \
    X(NDMPD_ERR_AREA_EXISTS, 0x20001501, "shared memory area already exists")                      \
    X(NDMPD_ERR_NO_AREA, 0x20001502, "shared memory area doesn't exist")                           \
    X(NDMPD_ERR_PW_NOT_INITIALISED, 0x20001503, "pw context has not been initialized")             \
    X(NDMPD_ERR_RING_INDEX, 0x20001504, "ring index outside the ring")                             \
    X(NDMPD_ERR_BAD_SIZE, 0x20001505, "shared memory area size is invalid")                        \
    X(NDMPD_ERR_PEER_GONE, 0x2000150a, "service process is not alive")
enum { NDMPD_AREA_ERRORS(ER_CODE_CONSTANT) };

FSP_BEGIN_DECLS

/* Creates an area (flags NDMPD_SHM_*; mode NDMPD_SHM_MODE_* for a service
 * area; record_size for NDMPD_SHM_RECORDS) named "kdndmpd_<pid>_<tid>_<time>"
 * (written to name, NDMPD_SHM_NAME_SIZE bytes), mode 0600, zeroed, its
 * header filled with this process as the session (creator). cookie is
 * unused. NDMPD_SHM_RECORDS holds record_size times this host object's data
 * buffer size, else the operations policy's (at most NDMPD_SHM_MAX_SLOTS
 * records). Returns 1, or 0 with *err: NDMPD_ERR_AREA_EXISTS (a service area
 * in *area already), NDMPD_ERR_BAD_SIZE, the configuration's and the object
 * store's errors (the policy or this host's object could not be read), the
 * shared memory's errors. */
FSP_API int ndmpdshmcreate(int size, void *cookie, ndmpd_area **area, int flags, int record_size,
                           int mode, char *name, int *err);
/* Keeps the area's section to its owner (0600). Returns 1, or 0 with *err. */
FSP_API int ndmpdshmprotect(int descriptor, int *err);
/* Detaches an area this process created; *area is cleared in every case.
 * Returns 1, or 0 with *err NDMPD_ERR_NO_AREA or the detach's error. */
FSP_API int ndmpdshmdestroy(ndmpd_area **area, int flags, int *err);
/* Attaches the area of name as its service (the session made it).
 * Returns 1, or 0 with *err: NDMPD_ERR_NO_AREA (a name that is no area's),
 * NDMPD_ERR_BAD_SIZE (smaller than a header), the shared memory's errors. */
FSP_API int ndmpdshmattach(const char *name, ndmpd_area **area, int *err);
/* Detaches an attached area; *area is cleared. */
FSP_API int ndmpdshmdetach(ndmpd_area **area, int *err);
/* Bytes of an area this process created or attached, 0 for another. */
FSP_API int ndmpdshmsize(const ndmpd_area *area);

/* The session's side of an area's wake-ups (flags: the area's flags byte). */
FSP_API int ndmpdpwinit(ndmpd_pw_context *pw, ndmpd_area *area, int flags, uint32_t value);
FSP_API int ndmpdpwterm(ndmpd_pw_context *pw, ndmpd_area *area, int flags);
/* 1 posted or skipped (service not started; with flag NDMPD_AREA_DATA_PATH
 * the other side not waiting), 0 failed, -1 the platform timed out. */
FSP_API int ndmpdpwpost(ndmpd_pw_context *pw, ndmpd_area *area, int flags);
/* 1 woken, -1 timed out (5 s), 0 failed: *err NDMPD_ERR_PEER_GONE when the
 * other process is gone. */
FSP_API int ndmpdpwwait(ndmpd_pw_context *pw, ndmpd_area *area, int flags, int *err);
/* The service's side: its platform context, the session's pid. */
FSP_API int ndmpdsvcpwpost(pw_local_context *pw, ndmpd_area *area, int flags, int *err);
FSP_API int ndmpdsvcpwwait(pw_local_context *pw, int session_pid, ndmpd_area *area, int flags,
                           int *err);
/* Post the other side, then wait until the message ring holds data or has
 * room. 1 when it does, 0 when a wait failed (*err). */
FSP_API int ndmpdWaitRingData(ndmpd_pw_context *pw, ndmpd_area *area, int *err);
FSP_API int ndmpdWaitRingRoom(ndmpd_pw_context *pw, ndmpd_area *area, int *err);
FSP_API int ndmpdSvcWaitRingData(pw_local_context *pw, int session_pid, ndmpd_area *area, int *err);
FSP_API int ndmpdSvcWaitRingRoom(pw_local_context *pw, int session_pid, ndmpd_area *area, int *err);

/* The ring descriptor at offset of a service area, and a check that its
 * indexes and buffer lie inside the area: 1, or 0 with *err
 * NDMPD_ERR_RING_INDEX. */
FSP_API int ndmpdRingCheck(const ndmpd_area *area, int offset, ndmpd_ring *ring, int *err);

FSP_END_DECLS

#endif
