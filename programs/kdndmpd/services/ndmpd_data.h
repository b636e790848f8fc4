/* The data service of the NDMP server: the data side of NDMP in a service
 * process of its own (-c 1). The session forwards the DATA requests into
 * the data service area; the service keeps the data state, connects to
 * the mover, runs the archive engine (ndmpd_data_engine.h) for a backup
 * or recover and halts with NOTIFY_DATA_HALTED and the statistics post.
 * The bodies below travel in the area's message slots, host order. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_DATA_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_DATA_H

#include <stdarg.h>
#include <stdint.h>

#include "platform/common/export.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

/* Request codes of the data service area. */
#define NDMPD_DATA_GET_STATE 0x400u
#define NDMPD_DATA_START_BACKUP 0x401u
#define NDMPD_DATA_START_RECOVER 0x402u
#define NDMPD_DATA_ABORT 0x403u
#define NDMPD_DATA_STOP 0x407u
#define NDMPD_DATA_CONNECT 0x40Au
#define NDMPD_KDN_SET_CREDENTIALS 0x20C00300u
#define NDMPD_KDN_ARGS 0x20C00302u
#define NDMPD_KDN_SET_SECTIONOID 0x20C00304u

/* Data states (the area's data state word). */
#define NDMPD_DATA_IDLE 0u
#define NDMPD_DATA_ACTIVE 1u
#define NDMPD_DATA_HALTED 2u
#define NDMPD_DATA_LISTEN 3u
#define NDMPD_DATA_CONNECTED 4u
#define NDMPD_DATA_SSL_WAIT 6u

/* Operations and halt reasons. */
#define NDMPD_DATA_OP_NOOP 0u
#define NDMPD_DATA_OP_BACKUP 1u
#define NDMPD_DATA_OP_RECOVER 2u
#define NDMPD_DATA_HALT_NA 0u
#define NDMPD_DATA_HALT_SUCCESSFUL 1u
#define NDMPD_DATA_HALT_ABORTED 2u
#define NDMPD_DATA_HALT_INTERNAL_ERROR 3u
#define NDMPD_DATA_HALT_CONNECT_ERROR 4u
/* An engine exit status n halts with this or-ed in. */
#define NDMPD_DATA_HALT_ENGINE 0x1000u

/* NDMP_CONNECT_ERR, which the common header leaves unnamed. */
#define NDMPD_CONNECT_ERR 23u
/* The answer error of a connect whose address list could not be read. */
#define NDMPD_DATA_ERR_LIST_READ 0x20c00300u

/* The block size of a request without DATA_BLOCK_SIZE. */
#define NDMPD_DATA_DEFAULT_BLOCK 10240u
/* Largest piece of one socket write. */
#define NDMPD_DATA_WRITE_PIECE 0x100000u

/* Body headers of the requests (followed by their entries). */
typedef struct ndmpd_data_list_header { /* DATA_CONNECT, version 4 */
    uint32_t addr_type;
    uint32_t total;
    uint32_t count;
} ndmpd_data_list_header;
typedef struct ndmpd_data_connect_v3 {
    uint32_t addr_type;
    uint32_t zero;
    uint32_t ipv4; /* host order */
    uint32_t port;
} ndmpd_data_connect_v3;
typedef struct ndmpd_data_addr_entry { /* TCP, RDS, RDMA */
    uint32_t ipv4;                     /* host order */
    uint32_t port;
    uint32_t zero;
} ndmpd_data_addr_entry;
typedef struct ndmpd_data_addr6_entry {
    unsigned char ipv6[16];
    uint32_t port;
    uint32_t zero;
} ndmpd_data_addr6_entry;

/* The get-state answer (every version; quads high word first). */
typedef struct ndmpd_data_state_answer {
    uint32_t error;
    uint32_t operation;
    uint32_t state;
    uint32_t halt_reason;
    uint32_t bytes_processed[2];
    uint32_t est_bytes_remaining[2];
    uint32_t est_time_remaining;
    uint32_t read_offset[2];
    uint32_t read_length[2];
    uint32_t addr_type;
    uint32_t ipv4; /* host order */
    uint32_t port;
    uint32_t zero;
    unsigned char ipv6[16];
    uint32_t port6;
} ndmpd_data_state_answer;

FSP_BEGIN_DECLS

/* The halt of the operation with reason: the data state HALTED,
 * NOTIFY_DATA_HALTED and the statistics post for the DMA, the data
 * connection closed. Once: nothing while HALTED or not initialised. */
FSP_API void svc_dataerror(ndmpd_svc_context *cxt, uint32_t reason);
/* Closes the data connection and ends a local data path. */
FSP_API void svc_datacleanup(ndmpd_svc_context *cxt);
/* The record and the area back to IDLE; returns the old init-done byte. */
FSP_API int svc_datareset(ndmpd_svc_context *cxt);
/* The data service's terminal output: a LOG of type level | 0x40. */
FSP_API void svc_dataoutput(int level, const char *format, va_list args);
/* Installs the data service's handlers in cxt's dispatch table, its exit
 * of status 93 and its output. */
FSP_API void ndmpdDataServiceInit(ndmpd_svc_context *cxt);

FSP_END_DECLS

#endif
