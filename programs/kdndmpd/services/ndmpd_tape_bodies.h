/* The TAPE request and answer bodies in the mover's service area (host
 * byte order); the README beside this header lists them. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_TAPE_BODIES_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_TAPE_BODIES_H

#include <stdint.h>

/* TAPE_OPEN: the device name, the NDMP mode, "disable async IO". */
typedef struct ndmpd_tape_open_body {
    char name[1024];
    uint32_t mode;
    uint32_t disable_async_io;
} ndmpd_tape_open_body;

/* TAPE_MTIO and its answer. */
typedef struct ndmpd_tape_mtio_body {
    uint32_t op;
    uint32_t count;
} ndmpd_tape_mtio_body;
typedef struct ndmpd_tape_mtio_answer {
    uint32_t error;
    uint32_t resid;
} ndmpd_tape_mtio_answer;

/* TAPE_WRITE: each message {total length, length in this message, data};
 * the answer {error, count written}. */
typedef struct ndmpd_tape_write_header {
    uint32_t total;
    uint32_t length;
} ndmpd_tape_write_header;
typedef struct ndmpd_tape_write_answer {
    uint32_t error;
    uint32_t count;
} ndmpd_tape_write_answer;

/* TAPE_READ: the count; each answer message {error, count read, length in
 * this message, data}. */
typedef struct ndmpd_tape_read_header {
    uint32_t error;
    uint32_t count;
    uint32_t length;
} ndmpd_tape_read_header;

/* TAPE_EXECUTE_CDB: each request message {flags, time-out, data-in length,
 * data-out total, data-out length in this message, CDB length, CDB (12),
 * data out}; each answer message {error, status, data-out done, data-in
 * total, data-in length in this message, sense length, sense (64), data
 * in}. */
typedef struct ndmpd_cdb_request_header {
    uint32_t flags;
    uint32_t timeout;
    uint32_t datain_len;
    uint32_t dataout_total;
    uint32_t length;
    uint32_t cdb_len;
    unsigned char cdb[12];
} ndmpd_cdb_request_header;
typedef struct ndmpd_cdb_answer_header {
    uint32_t error;
    uint32_t status;
    uint32_t dataout_done;
    uint32_t datain_total;
    uint32_t length;
    uint32_t sense_len;
    unsigned char sense[64];
} ndmpd_cdb_answer_header;

#endif
