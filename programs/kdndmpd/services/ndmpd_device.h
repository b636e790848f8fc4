/* The devices of the NDMP server: opening a tape drive or a SCSI device
 * through the device layer for TAPE_OPEN and SCSI_OPEN, running a command
 * block for the EXECUTE_CDB requests, and the tape operations the tape
 * service and the mover use. Every routine answers an NDMP error. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_DEVICE_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_DEVICE_H

#include <stdint.h>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/common/export.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

/* NDMP errors the common header leaves unnamed. */
#define NDMPD_NO_TAPE_LOADED_ERR 10u
#define NDMPD_WRITE_PROTECT_ERR 11u
#define NDMPD_EOF_ERR 12u
#define NDMPD_EOM_ERR 13u
#define NDMPD_NO_DEVICE_ERR 16u
#define NDMPD_UNDEFINED_ERROR 20u

/* NDMP tape open modes. */
#define NDMPD_TAPE_READ 0u
#define NDMPD_TAPE_RDWR 1u
#define NDMPD_TAPE_RAW 2u
#define NDMPD_TAPE_RAW_V2 0x7FFFFFFFu

/* Device-layer open modes of common_device_open. */
#define NDMPD_OPEN_SCSI 1
#define NDMPD_OPEN_READ 2
#define NDMPD_OPEN_RDWR 3
#define NDMPD_OPEN_RAW 4

/* NDMP TAPE_MTIO operations. */
#define NDMPD_MTIO_FSF 0u
#define NDMPD_MTIO_BSF 1u
#define NDMPD_MTIO_FSR 2u
#define NDMPD_MTIO_BSR 3u
#define NDMPD_MTIO_REW 4u
#define NDMPD_MTIO_EOF 5u
#define NDMPD_MTIO_OFF 6u
#define NDMPD_MTIO_TUR 7u
#define NDMPD_MTIO_DEBUG 128u

/* Flags of an execute-CDB request, and what common_execute_cdb made. */
#define NDMPD_CDB_DATA_IN 1u
#define NDMPD_CDB_DATA_OUT 2u
#define NDMPD_CDB_MADE_SENSE 0x1
#define NDMPD_CDB_MADE_DATA_IN 0x2
/* The longest command block. */
#define NDMPD_CDB_MAX 12u
/* The sense buffer. */
#define NDMPD_SENSE_SIZE 64
/* The largest transfer of a request when no device says otherwise. */
#define NDMPD_XFER_LIMIT (16u * 1024u * 1024u)

/* Arguments of common_device_open. */
typedef struct ndmpd_open_args {
    const char *name;
    int mode; /* NDMPD_OPEN_* */
    int disable_async_io;
} ndmpd_open_args;

FSP_BEGIN_DECLS

/* Opens args->name for a SCSI record (mode NDMPD_OPEN_SCSI) or a tape
 * record; a record given that is open already answers
 * NDMP_DEVICE_OPENED_ERR. Only a device the device layer reaches as a
 * device (a pass-through, phantom or virtual one) is opened: any other
 * name answers NDMPD_NO_DEVICE_ERR. Waits up to 300 s for a device that
 * is coming ready. *error is the NDMP error; text (size bytes) the text
 * for the DMA, empty when there is none. Returns 1 opened, else 0. */
FSP_API int common_device_open(ndmpd_scsi_record *scsi, ndmpd_tape_record *tape,
                               const ndmpd_open_args *args, uint32_t *error, char *text, int size);
/* Runs the request's command block on handle. reply gets the error, SCSI
 * status, the data moved and the sense; *made tells which of its buffers
 * (NDMPD_CDB_MADE_*) the caller frees with common_free_cdb. A data-in
 * length above max_xfer answers NDMP_ILLEGAL_ARGS_ERR before anything is
 * allocated. text (200 bytes) gets a text for the DMA. Returns 1. */
FSP_API int common_execute_cdb(int handle, uint32_t max_xfer, char *text, int *made,
                               const ndmp_execute_cdb_request *request,
                               ndmp_execute_cdb_reply *reply);
FSP_API void common_free_cdb(int made, ndmp_execute_cdb_reply *reply);

/* Tape operations on a tape record (the errors are NDMP errors). */
FSP_API uint32_t cook_checks(ndmpd_tape_record *tape);
FSP_API uint32_t tape_read_int(ndmpd_tape_record *tape, void *buf, uint32_t length, uint32_t *count,
                               int *code);
FSP_API uint32_t tape_write_int(ndmpd_tape_record *tape, const void *buf, uint32_t length,
                                uint32_t *count, int *code);
FSP_API uint32_t tape_write_finish_int(ndmpd_tape_record *tape, int all, int *code);
FSP_API uint32_t tape_op_int(ndmpd_tape_record *tape, uint32_t op, uint32_t count, uint32_t *resid);
FSP_API uint32_t tape_write_filemark_int(ndmpd_tape_record *tape);
/* 0 done, 2 retry, 3 give up (coming ready without a delay), else the
 * device layer's answer. */
FSP_API int tape_retry_int(int op, const void *status, int delay);
FSP_API uint32_t tape_map_error_int(int code);

FSP_END_DECLS

#endif
