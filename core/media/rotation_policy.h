/* Rotation policies (qrp__, object type 13): the ordered list of locations
 * a volume travels through during its life, each with the event after
 * which, plus a duration, the volume is due to leave that location for the
 * next one. Media families name their policy; the vaulting decisions read
 * its rules in order. The module registers the type with the object store,
 * fully (local setup, with an object cache) or with the wire callbacks only
 * (remote setup). The text and wire forms are described in
 * core/media/README.md. */
#ifndef KD_CORE_ROTATION_POLICY_H
#define KD_CORE_ROTATION_POLICY_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qrp__init. */
#define QRP_VERSION 10000

/* The module's error codes (module 0xa2, "qrp"). QRP_ERR_RULE_NOT_FOUND is
 * for the tools that change rules. */
#define QRP_ERRORS(X)                                                                              \
    X(QRP_ERR_INVALID_NAME, 0x2000a201, "invalid name")                                            \
    X(QRP_ERR_NO_MEMORY, 0x2000a202, "out of memory")                                              \
    X(QRP_ERR_BAD_SELECTION, 0x2000a203, "bad selection expression")                               \
    X(QRP_ERR_RULE_NOT_FOUND, 0x2000a204, "rotation rule not found")
enum { QRP_ERRORS(ER_CODE_CONSTANT) };

/* The version of the packed policy fields, their fixed head and the bytes
 * of one packed rule. */
#define QRP_FORMAT_VERSION 1
#define QRP_PACKED_HEAD 32
#define QRP_PACKED_RULE 28
/* The most comment lines the packed form counts (one byte). */
#define QRP_MAX_COMMENTS 255

/* Events after which a rule's duration runs. */
#define QRP_EVENT_NONE 0
#define QRP_EVENT_FIRSTWRITE 1
#define QRP_EVENT_LASTWRITE 2
#define QRP_EVENT_WINDOWCLOSED 3
#define QRP_EVENT_NONWRITABLE 4
#define QRP_EVENT_ARRIVAL 5
#define QRP_EVENT_EXPIRATION 6

/* Size of a buffer for an event word (or "UNKNOWN(%d)"). */
#define QRP_EVENT_TEXT_SIZE 24

/* Memory tag of a rule. */
#define QRP_RULE_TAG "QRP/rotation rule"

/* A rule: the location a volume stays at, until duration after event. */
typedef struct qrp_rule {
    struct qrp_rule *next;
    uu_uuid location; /* a location object (type 12); nil when none */
    uint32_t event;   /* QRP_EVENT_* */
    uint32_t amount;  /* count of units */
    uint32_t unit;    /* CVU_UNIT_* */
} qrp_rule;

/* A rotation policy object. */
typedef struct qrp_policy {
    qob_object header;
    uint8_t flags;          /* kept and shown whole; no bit has a meaning here */
    tx_text_list *comments; /* or null */
    qrp_rule *rules;        /* in travel order; never sorted */
    qrp_rule *rules_tail;
} qrp_policy;

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the memory, error, object
 * store, repository and utilities modules and registers QRP_ERRORS ("qrp",
 * "KD configuration object manager"). Returns QRP_VERSION. */
CV_API int qrp__init(void);
/* Ends one qrp__init; the last tears down a setup still in force. */
CV_API void qrp__term(void);

/* Registers the policy type with its cache and every callback (counted).
 * Errors: QOB_ERR_ALREADY_REGISTERED (a remote setup is in force),
 * QOB_ERR_NO_MEMORY, QOB_ERR_NOT_REGISTERED (before qrp__init). */
CV_API int qrp__local_setup(int *err);
/* Ends one local setup; the last flushes the cache and unregisters the
 * type. More teardowns than setups do nothing. Returns 1. */
CV_API int qrp__local_teardown(int *err);
/* Registers the policy type with the wire callbacks only (counted). */
CV_API int qrp__rpc_setup(int *err);
/* Ends one remote setup; the last unregisters the type. Returns 1. */
CV_API int qrp__rpc_teardown(int *err);

/* The word of event into buf (QRP_EVENT_TEXT_SIZE bytes): "none",
 * "firstwrite", "lastwrite", "windowclosed", "nonwritable", "arrival",
 * "expiration", or "UNKNOWN(<event>)". Returns buf. */
CV_API char *qrp__encode_event(int event, char *buf);
/* An event word or an abbreviation of at least two of its letters
 * (case-sensitive); the words are tried in event order, so "no" and "non"
 * are none and "nonw" nonwritable. 1 with *event, else 0. */
CV_API int qrp__decode_event(const char *text, int *event);

CV_END_DECLS

#endif
