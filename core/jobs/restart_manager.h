/* The restart manager (rre__): restart contexts of restartable NDMP backups
 * and restores, kept by the administrative server one directory per context
 * (state/restart/<uuid>/description) and offered to every host over the
 * RRE requests (module 131). The wire form and the description file are in
 * core/jobs/README.md. State is per thread; call rre__init first. */
#ifndef KD_CORE_JOBS_RESTART_MANAGER_H
#define KD_CORE_JOBS_RESTART_MANAGER_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/messaging/connection_manager.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by rre__init. */
#define RRE_VERSION 10000

/* The module's error codes (module 131, "DV.rre", "KD restart mgr"). */
#define RRE_ERRORS(X)                                                                              \
    X(RRE_ERR_NOT_FOUND, 0x20008301, "restart context not found")                                  \
    X(RRE_ERR_INVALID, 0x20008302, "invalid restart context")
enum { RRE_ERRORS(ER_CODE_CONSTANT) };

/* Restart types. */
#define RRE_TYPE_BACKUP 1
#define RRE_TYPE_RESTORE 2

/* Sizes of the context's fields. */
#define RRE_HANDLE_MAX 48
#define RRE_JOB_ID_SIZE 173
#define RRE_VID_SIZE 32
#define RRE_TAG_SIZE 32
#define RRE_POS_SIZE 44

/* The wire form of a context, and the messages of module 131. */
#define RRE_WIRE_LEN 468
#define RRE__SET_REQ_MT 1
#define RRE__SET_RES_MT 2
#define RRE__GET_REQ_MT 3
#define RRE__GET_RES_MT 4
#define RRE__DELETE_REQ_MT 5
#define RRE__FIND_REQ_MT 6
#define RRE__FIND_RES_MT 7
#define RRE_FIND_RES_LEN 28

/* The age after which a context directory without a description is
 * removed by the fetch that finds it. */
#define RRE_ABANDONED_AGE 1800

/* A restart context. */
typedef struct rre_context {
    uu_uuid uuid;   /* nil until first stored */
    uu_uuid client; /* the host whose data is backed up */
    int32_t type;   /* RRE_TYPE_*, 0 not set */
    unsigned char current_handle[RRE_HANDLE_MAX];
    int32_t current_length; /* valid from 1 to RRE_HANDLE_MAX */
    int32_t current_created;
    unsigned char pending_handle[RRE_HANDLE_MAX];
    int32_t pending_length;
    int32_t pending_created;
    char job_id[RRE_JOB_ID_SIZE];
    uint8_t restartable;
    uint8_t complete;
    uu_uuid drive;
    uint64_t bytes_moved;
    uint64_t record_num;
    char vid[RRE_VID_SIZE];
    char tag[RRE_TAG_SIZE];
    char pos[RRE_POS_SIZE];
    int32_t name_index;
} rre_context;

/* What the serving daemon tells rre__serve: whether it is the
 * administrative server's, and who may use the contexts. */
typedef struct rre_serving {
    int is_admin_server;
    /* 1 when the peer of c may read and change restart contexts (a host of
     * the domain proven by its certificate, or a logged-in user); null
     * refuses every peer. */
    int (*allowed)(cvd_connection *c);
} rre_serving;

/* What one served connection keeps: the list a FIND prepared, which the
 * daemon serves to READ_TLIST. Zero-initialise it. */
typedef struct rre_conn_cxt {
    tx_text_list *tlist;
} rre_conn_cxt;

CV_BEGIN_DECLS

/* Counted per-thread init of the module and those it uses; registers
 * RRE_ERRORS. Returns RRE_VERSION. */
CV_API int rre__init(void);
CV_API void rre__term(void);

/* The wire form of a context (RRE_WIRE_LEN bytes); handles travel only
 * with a length from 1 to RRE_HANDLE_MAX. */
CV_API void rre__encode_context(const rre_context *context, unsigned char *wire);
CV_API void rre__decode_context(const unsigned char *wire, rre_context *context);

/* ---- Requests to the administrative server (shared connection) ----
 * A failed exchange is reported to the shared connection's trouble
 * routine. */

/* Stores the context; a nil uuid gets the one the server assigns. Errors:
 * RRE_ERR_INVALID (a handle longer than RRE_HANDLE_MAX, or a job id, vid,
 * tag or pos holding a control character: nothing is sent), the server's
 * STATUS, CVD_ERR_WRONG_MESSAGE, transport errors. */
CV_API int rre__set_context(rre_context *context, int *err);
/* Reads the context named by context->uuid into the whole record. Errors:
 * RRE_ERR_NOT_FOUND, as above. */
CV_API int rre__get_context(rre_context *context, int *err);
/* Deletes a context. Errors: RRE_ERR_NOT_FOUND (a nil uuid), as above. */
CV_API int rre__delete_context(const uu_uuid *uuid, int *err);
/* The uuids of the contexts filter matches (uu__free_uuid_list; null when
 * none). Errors: as above, text list errors. */
CV_API int rre__find_context(const rre_context *filter, uu_list **uuids, int *err);
/* The volumes held for restartable jobs: each context's vid and job id
 * appended to the lists, one line printed for each (level 1). Errors: those
 * of rre__find_context, of the lists. */
CV_API int rre__find_protected_volumes(tx_text_list **vids, tx_text_list **job_ids, int *err);
/* Removes the checkpoint files "dvndmpckpt.<anything>.<uuid>" (and
 * "dvndmpckpt.<uuid>") of a context from the NDMP temporary directory.
 * Errors: those of naming or listing the directory. */
CV_API int rre__delete_ckpt_files(const uu_uuid *uuid, int *err);

/* ---- The administrative server's twins ---- */

CV_API int rre__local_set_context(rre_context *context, int *err);
CV_API int rre__local_get_context(rre_context *context, int *err);
CV_API int rre__local_delete_context(const uu_uuid *uuid, int *err);
CV_API int rre__local_find_context(const rre_context *filter, uu_list **uuids, int *err);

/* Serves the module-131 request just read on c and answers it (a STATUS of
 * the error for a failure). A daemon that is not the administrative
 * server's answers CVD_ERR_NOT_ADMIN_SERVER; a peer sv->allowed refuses,
 * CVD_ERR_UNTRUSTED_HOST; a body of the wrong length, CVD_ERR_MALFORMED.
 * Returns 0 only when no answer could be sent. */
CV_API int rre__serve(cvd_connection *c, rre_conn_cxt *cxt, const rre_serving *sv, int *err);
/* Releases what a connection kept. */
CV_API void rre__end_conn(rre_conn_cxt *cxt);

CV_END_DECLS

#endif
