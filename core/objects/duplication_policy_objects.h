/* Duplication policy objects (qdp__, object type 14): when volumes of
 * given media families are duplicated (a volume event and a delay after
 * it), how many duplicates each family gets, to which devices the
 * duplication jobs are held, and whether the policy migrates instead. The
 * module registers the type with the object store, fully (local setup,
 * with an object cache) or with the wire callbacks only (remote setup). */
#ifndef KD_CORE_DUPLICATION_POLICY_OBJECTS_H
#define KD_CORE_DUPLICATION_POLICY_OBJECTS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qdp__init. */
#define QDP_VERSION 10000

/* The module's error codes (module 181, "QDP"). QDP_ERR_RULE_NOT_FOUND is
 * for the tools that change rules. */
#define QDP_ERRORS(X)                                                                              \
    X(QDP_ERR_INVALID_NAME, 0x2000b501, "invalid name")                                            \
    X(QDP_ERR_NO_MEMORY, 0x2000b502, "out of memory")                                              \
    X(QDP_ERR_BAD_SELECTION, 0x2000b503, "bad selection expression")                               \
    X(QDP_ERR_RULE_NOT_FOUND, 0x2000b504, "duplication rule not found")
enum { QDP_ERRORS(ER_CODE_CONSTANT) };

/* The version of the packed policy fields and their fixed head. */
#define QDP_FORMAT_VERSION 1
#define QDP_PACKED_HEAD 36

/* Policy flags. */
#define QDP_FLAG_MIGRATE 0x01 /* migrates rather than duplicates */

/* Trigger events. */
#define QDP_EVENT_NONE 0
#define QDP_EVENT_FIRSTWRITE 1
#define QDP_EVENT_LASTWRITE 2
#define QDP_EVENT_WINDOWCLOSED 3
#define QDP_EVENT_NONWRITABLE 4
#define QDP_EVENT_FIRSTMOVE 5

/* Size of a buffer for an event word (or "UNKNOWN(%d)"). */
#define QDP_EVENT_TEXT_SIZE 24

/* A rule: the number of duplicates of a media family's volumes (tag
 * "QDP/duplication rule"). */
typedef struct qdp_rule {
    struct qdp_rule *next;
    uu_uuid family; /* a media family (type 15) */
    uint32_t duplicates;
} qdp_rule;

/* A duplication policy object. */
typedef struct qdp_policy {
    qob_object header;
    uint8_t flags;          /* QDP_FLAG_* */
    tx_text_list *comments; /* or null; no two equal */
    uint32_t trigger_event; /* QDP_EVENT_* */
    uint32_t delay_count;   /* the delay after the event */
    uint32_t delay_unit;    /* CVU_UNIT_* */
    uu_list *restrictions;  /* pairs: media server host, device (either may be nil) */
    qdp_rule *rules;        /* in the order added */
    qdp_rule *rules_tail;
} qdp_policy;

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the memory, error, object
 * store, repository and utilities modules and registers QDP_ERRORS
 * ("QDP", "KD configuration object manager"). Returns QDP_VERSION. */
CV_API int qdp__init(void);
/* Ends one qdp__init; the last tears down a setup still in force. */
CV_API void qdp__term(void);

/* Registers the policy type with its cache and every callback (counted).
 * Errors: QOB_ERR_ALREADY_REGISTERED (a remote setup is in force),
 * QOB_ERR_NO_MEMORY, QOB_ERR_NOT_REGISTERED (before qdp__init). */
CV_API int qdp__local_setup(int *err);
/* Ends one local setup; the last flushes the cache and unregisters the
 * type. More teardowns than setups do nothing. Returns 1. */
CV_API int qdp__local_teardown(int *err);
/* Registers the policy type with the wire callbacks only (counted). */
CV_API int qdp__rpc_setup(int *err);
/* Ends one remote setup; the last unregisters the type. Returns 1. */
CV_API int qdp__rpc_teardown(int *err);

/* The word of event into buf (QDP_EVENT_TEXT_SIZE bytes): "none",
 * "firstwrite", "lastwrite", "windowclosed", "nonwritable", "firstmove",
 * or "UNKNOWN(<event>)". Returns buf. */
CV_API char *qdp__encode_event(int event, char *buf);
/* An event word or an abbreviation of at least two of its letters
 * (case-sensitive); the words are tried in event order, so "fi" is
 * firstwrite and "no" none. 1 with *event, else 0. */
CV_API int qdp__decode_event(const char *text, int *event);

CV_END_DECLS

#endif
