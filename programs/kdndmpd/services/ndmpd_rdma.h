/* The RDMA buffer list of the mover and of the data service: registered
 * buffers in insertion order, each with its key and a key array of one
 * 8-byte key per unit. No RDMA transport exists on this platform; the
 * list is kept for the paths that register their buffers in it. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_RDMA_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_RDMA_H

#include <stdint.h>

#include "platform/common/export.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

/* The largest unit of a list. */
#define NDMPD_RDMA_MAX_UNIT 1048576u

typedef struct ndmpd_rdma_buf {
    struct ndmpd_rdma_buf *next;
    unsigned char *data;
    uint64_t key;
    uint64_t reserved[3];
    uint64_t *keys; /* unit count keys */
    uint8_t own_data; /* the list made data */
} ndmpd_rdma_buf;

typedef struct ndmpd_rdma_list {
    uint32_t unit_count;
    uint32_t unit_size;
    ndmpd_rdma_buf *head;
    ndmpd_rdma_buf *tail;
    uint64_t reserved[2];
} ndmpd_rdma_list;

FSP_BEGIN_DECLS

/* Clears list for buffers of size bytes (units of the smaller of size and
 * NDMPD_RDMA_MAX_UNIT) and, unless no_buffers, makes one buffer of size
 * bytes (two with two_buffers). Returns 1, or 0 with *err NDMP_NO_MEM_ERR
 * (nothing made is left). */
FSP_API int ndmpdRdmaBufInit(ndmpd_rdma_list *list, uint32_t size, int no_buffers,
                             int two_buffers, int *err);
/* Appends a buffer of data and key to the list of cxt (the data service's
 * list for a data service context, else the mover's). Returns 1, or 0 with
 * *err NDMP_NO_MEM_ERR or NDMP_PRECONDITION_ERR (no list). */
FSP_API int ndmpdInsertRdmaBuf(ndmpd_svc_context *cxt, unsigned char *data, uint64_t key,
                               int *err);
/* Removes the first buffer of key (its data too unless keep_data). A key
 * not in the list changes nothing. Returns 1, or 0 with *err
 * NDMP_PRECONDITION_ERR (no list). */
FSP_API int ndmpdRemoveRdmaBuf(ndmpd_svc_context *cxt, uint64_t key, int keep_data, int *err);
/* Frees every buffer of list. */
FSP_API void ndmpdRdmaBufFree(ndmpd_rdma_list *list);

FSP_END_DECLS

#endif
