/* Media family objects (qmf__, object type 15): a family groups volumes
 * written alike (retention, write window, appending, the rotation and
 * duplication policies, a scratch pool) and names the file new volume ids
 * are drawn from. The module registers the family type with the object
 * store, fully (local setup, with an object cache) or with the wire
 * callbacks only (remote setup), and finds a family's volume-id file. */
#ifndef KD_CORE_MEDIA_FAMILY_OBJECTS_H
#define KD_CORE_MEDIA_FAMILY_OBJECTS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qmf__init. */
#define QMF_VERSION 20000

/* The module's error codes (module 155, "qmf"). */
#define QMF_ERRORS(X)                                                                              \
    X(QMF_ERR_NO_MEMORY, 0x20009b01, "out of memory")                                              \
    X(QMF_ERR_BAD_DESCRIPTION, 0x20009b02, "media family description is invalid")                  \
    X(QMF_ERR_DUPLICATE_VIDF, 0x20009b03, "duplicate volume id file spec")                         \
    X(QMF_ERR_TOKEN_MISSING, 0x20009b04, "a token is missing where one is required")               \
    X(QMF_ERR_BAD_RETAIN_TIME, 0x20009b05, "retain time specification is invalid")                 \
    X(QMF_ERR_DUPLICATE_RETAIN_TIME, 0x20009b06, "duplicate retain time specification")            \
    X(QMF_ERR_BAD_WRITE_WINDOW, 0x20009b07, "write window time is invalid")                        \
    X(QMF_ERR_DUPLICATE_WRITE_WINDOW, 0x20009b08, "duplicate write window time specification")     \
    X(QMF_ERR_UNRECOGNIZED_TAG, 0x20009b09, "unrecognized tag")                                    \
    X(QMF_ERR_INVALID_NAME, 0x20009b0a, "invalid name")                                            \
    X(QMF_ERR_BAD_BOOLEAN, 0x20009b0b, "bad or missing boolean value")                             \
    X(QMF_ERR_BAD_SCRATCH_POOL, 0x20009b0c, "scratch pool id is invalid")                          \
    X(QMF_ERR_BAD_SELECTION, 0x20009b0d, "bad selection expression")
enum { QMF_ERRORS(ER_CODE_CONSTANT) };

/* The version of the packed family fields and their fixed part (the
 * volume-id file specification's NUL comes after it). */
#define QMF_FORMAT_VERSION 1
#define QMF_PACKED_FIXED 72
/* A volume-id file specification is shorter than this. */
#define QMF_VIDF_SPEC_SIZE 1024

/* The specification that names the domain's general volume-id file, and
 * the word that, with a blank and a family name, shares that family's. */
#define QMF_VIDF_DEFAULT "-default"
#define QMF_VIDF_LINK "-link"

/* A media family object. */
typedef struct qmf_family {
    qob_object header;
    char *vidf;             /* volume-id file specification (tag "QMF/vidf"), or null */
    tx_text_list *comments; /* or null */
    tx_text_list *shares;   /* or null; no two equal */
    uint32_t retain_unit;   /* volume retain time: CVU_UNIT_* and count */
    uint32_t retain_count;
    uint32_t window_unit; /* write window time */
    uint32_t window_count;
    uint8_t append; /* the no-append flag: 1 when --noappend gave the family
                       volumes that take one backup each */
    uu_uuid rotation;    /* rotation policy (type 13); nil when none */
    uu_uuid duplication; /* duplication policy (type 14); nil when none */
    int32_t scratch_pool;
} qmf_family;

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the text, memory, error, file,
 * object store, repository, utilities, connection and configuration
 * modules and registers QMF_ERRORS ("qmf", "KD media family mgr").
 * Returns QMF_VERSION. */
CV_API int qmf__init(void);
/* Ends one qmf__init; the last tears down a setup still in force. */
CV_API void qmf__term(void);

/* Registers the family type with its cache and every callback (counted).
 * Errors: QOB_ERR_ALREADY_REGISTERED (a remote setup is in force),
 * QOB_ERR_NO_MEMORY, QOB_ERR_NOT_REGISTERED (before qmf__init). */
CV_API int qmf__local_setup(int *err);
/* Ends one local setup; the last flushes the cache and unregisters the
 * type. More teardowns than setups do nothing. Returns 1. */
CV_API int qmf__local_teardown(int *err);
/* Registers the family type with the wire callbacks only (counted). */
CV_API int qmf__rpc_setup(int *err);
/* Ends one remote setup; the last unregisters the type. Returns 1. */
CV_API int qmf__rpc_teardown(int *err);

/* Where the family's volume-id file is, as a name kind and a name for
 * cvcf__build_name:
 *   no or an empty specification   CVCF_NK_VOL_SEQUENCE, the family's name
 *   "-default"                     CVCF_NK_VOL_SEQUENCE, ""
 *   "-link <family>"               CVCF_NK_VOL_SEQUENCE, <family>
 *   a path                         CVCF_NK_PATH when absolute by the path
 *                                  rules of the administrative server's
 *                                  system (code 7: drive letters and
 *                                  backslashes), else CVCF_NK_ADMIN_FILE
 * *name points into family. Only a path asks the administrative server
 * (the shared connection): its errors (CVU_ERR_NO_SHARED_CONN, ...). */
CV_API int qmf__vidf_name(const qmf_family *family, int *kind, const char **name, int *err);
/* For a family whose specification is a path, checks that the file exists
 * on the administrative server (cvcf__fileop existence test on
 * cvd__admin_cdesc); other forms succeed without asking. Errors: those of
 * qmf__vidf_name and of the existence test. */
CV_API int qmf__validate_vidf_name(const qmf_family *family, int *err);

CV_END_DECLS

#endif
