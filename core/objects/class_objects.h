/* Class objects (qcl__, object type 10): a class names a set of rights, a
 * browse level and two access levels; every user belongs to one class.
 * The module registers the class type with the object store, fully (local
 * setup, with an object cache) or with the wire callbacks only (remote
 * setup). */
#ifndef KD_CORE_CLASS_OBJECTS_H
#define KD_CORE_CLASS_OBJECTS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"

/* Version returned by qcl__init. */
#define QCL_VERSION 10000

/* The module's error codes (module 184, "qcl"). */
#define QCL_ERRORS(X)                                                                              \
    X(QCL_ERR_INVALID_NAME, 0x2000b801, "invalid name")                                            \
    X(QCL_ERR_NO_MEMORY, 0x2000b802, "ran out of memory updating class")                           \
    X(QCL_ERR_BAD_SELECTION, 0x2000b803, "bad selection expression")
enum { QCL_ERRORS(ER_CODE_CONSTANT) };

/* Rights bits of a class. */
#define QCL_RIGHT_LISTCONFIG 0x1
#define QCL_RIGHT_MODSELF 0x2
#define QCL_RIGHT_MODCONFIG 0x4 /* change the domain's configuration objects */
#define QCL_RIGHT_BACKUPSELF 0x8
#define QCL_RIGHT_BACKUPPRIV 0x10
#define QCL_RIGHT_LISTOWNJOBS 0x20
#define QCL_RIGHT_MODOWNJOBS 0x40
#define QCL_RIGHT_RESTSELF 0x80
#define QCL_RIGHT_RESTPRIV 0x100
#define QCL_RIGHT_UNNAMED 0x200
#define QCL_RIGHT_MAILINPUT 0x400 /* mailed operator input requests */
#define QCL_RIGHT_MAILERRORS 0x800 /* mailed internal errors */
#define QCL_RIGHT_MANAGEDEVS 0x1000
#define QCL_RIGHT_QUERYDEVS 0x2000
#define QCL_RIGHT_LISTANYJOB 0x4000
#define QCL_RIGHT_MODANYJOB 0x8000
#define QCL_RIGHT_TERVANEUSER 0x10000
#define QCL_RIGHT_MAILREKEY 0x20000 /* mailed key-expiry notices */
#define QCL_RIGHT_MODCATALOG 0x40000

/* Browse rights levels. */
#define QCL_BROWSE_NONE 0
#define QCL_BROWSE_NAMED 1
#define QCL_BROWSE_PERMITTED 2
#define QCL_BROWSE_NOTDENIED 3
#define QCL_BROWSE_PRIVILEGED 4

/* Access rights levels (tervane rights, file system rights). */
#define QCL_ACCESS_NONE 0
#define QCL_ACCESS_OWNER 1
#define QCL_ACCESS_CLASS 2
#define QCL_ACCESS_ALL 3

/* The version of the packed class fields, and their size. */
#define QCL_FORMAT_VERSION 2
#define QCL_PACKED_SIZE 16

/* Size of a buffer for a level word (or "UNKNOWN(%d)"). */
#define QCL_LEVEL_TEXT_SIZE 24

/* A class object. */
typedef struct qcl_class {
    qob_object header;
    uint32_t rights;      /* QCL_RIGHT_* */
    int32_t browse;       /* QCL_BROWSE_* */
    int32_t tervane;      /* QCL_ACCESS_* */
    int32_t file_system;  /* QCL_ACCESS_* */
} qcl_class;

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits qob and qor and registers
 * QCL_ERRORS ("qcl", "KD class manager"). Returns QCL_VERSION. */
CV_API int qcl__init(void);
/* Ends one qcl__init; the last tears down a setup still in force. */
CV_API void qcl__term(void);

/* Registers the class type with its cache and every callback (counted).
 * Errors: QOB_ERR_ALREADY_REGISTERED (a remote setup is in force),
 * QOB_ERR_NO_MEMORY. */
CV_API int qcl__local_setup(int *err);
/* Ends one local setup; the last flushes the cache and unregisters the
 * type. More teardowns than setups do nothing. Returns 1. */
CV_API int qcl__local_teardown(int *err);
/* Registers the class type with the wire callbacks only (counted). */
CV_API int qcl__rpc_setup(int *err);
/* Ends one remote setup; the last unregisters the type. Returns 1. */
CV_API int qcl__rpc_teardown(int *err);

/* The word of a browse level into buf (QCL_LEVEL_TEXT_SIZE), or
 * "UNKNOWN(<level>)"; returns buf. */
CV_API char *qcl__encode_browse_rights(int level, char *buf);
/* A browse level word or an abbreviation of it (case-sensitive; "none" and
 * "notdenied" need 3 characters, the others 2). 1 when it matched. */
CV_API int qcl__decode_browse_rights(const char *text, int *level);
/* The same for access levels (each word needs 3 characters). */
CV_API char *qcl__encode_access_rights(int level, char *buf);
CV_API int qcl__decode_access_rights(const char *text, int *level);

CV_END_DECLS

#endif
