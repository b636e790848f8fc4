/* Location objects (qlo__, object type 12): a place where volumes can be,
 * a library's reach or a storage place such as an off-site vault. Volumes
 * and devices name locations by uuid. The module registers the location
 * type with the object store, fully (local setup, with an object cache) or
 * with the wire callbacks only (remote setup). */
#ifndef KD_CORE_LOCATION_OBJECTS_H
#define KD_CORE_LOCATION_OBJECTS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qlo__init. */
#define QLO_VERSION 10000

/* The module's error codes (module 161, "qlo"). */
#define QLO_ERRORS(X)                                                                              \
    X(QLO_ERR_INVALID_NAME, 0x2000a101, "invalid name")                                            \
    X(QLO_ERR_NO_MEMORY, 0x2000a102, "out of memory")                                              \
    X(QLO_ERR_BAD_SELECTION, 0x2000a103, "bad selection expression")
enum { QLO_ERRORS(ER_CODE_CONSTANT) };

/* The version of the packed location fields and their fixed part. */
#define QLO_FORMAT_VERSION 1
#define QLO_PACKED_FIXED 80
/* Size of the customer id field, its NUL included. */
#define QLO_CUSTOMER_ID_SIZE 32

/* A location object. */
typedef struct qlo_location {
    qob_object header;
    uint8_t notification; /* flag mask */
    uint8_t flags;        /* flag mask */
    uint32_t recall_unit; /* CVU_UNIT_* */
    uint32_t recall_count;
    tx_text_list *comments;   /* or null */
    tx_text_list *recipients; /* or null; no two equal */
    uu_uuid device;           /* the library tied to the location; nil when none */
    char customer_id[QLO_CUSTOMER_ID_SIZE];
} qlo_location;

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits qob, qor and cvu and registers
 * QLO_ERRORS ("qlo", "KD configuration object manager"). Returns
 * QLO_VERSION. */
CV_API int qlo__init(void);
/* Ends one qlo__init; the last tears down a setup still in force. */
CV_API void qlo__term(void);

/* Registers the location type with its cache and every callback
 * (counted). Errors: QOB_ERR_ALREADY_REGISTERED (a remote setup is in
 * force), QOB_ERR_NO_MEMORY, QOB_ERR_NOT_REGISTERED (before qlo__init). */
CV_API int qlo__local_setup(int *err);
/* Ends one local setup; the last flushes the cache and unregisters the
 * type. More teardowns than setups do nothing. Returns 1. */
CV_API int qlo__local_teardown(int *err);
/* Registers the location type with the wire callbacks only (counted). */
CV_API int qlo__rpc_setup(int *err);
/* Ends one remote setup; the last unregisters the type. Returns 1. */
CV_API int qlo__rpc_teardown(int *err);

CV_END_DECLS

#endif
