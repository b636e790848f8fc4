/* Event reporting (qer__): the reporting-rule language of schedules and the
 * domain. A rule names scheduler events by word or group, a mechanism (write
 * or append a line to a file, mail, system log) with its argument, and an
 * optional message with variables:
 *
 *   [domain] report[:] EVENTS MECHANISM [ARGUMENT] ["MESSAGE"]
 *
 * EVENTS is a comma-separated list of event words ("scheduler.bu-end",
 * "*"); MECHANISM is ">>FILE", ">FILE", "mailto:ADDR", "mailto ADDR",
 * "mail ADDR" or "syslog WHAT". A message refers to variables as $name or
 * ${name}, with modifiers after a colon: a width ("$oid:8"), "-" for left
 * justification ("$dsname:-20"), a time format ("$starttime:YYYY-MM-DD"),
 * "e" or "x" for an error code.
 *
 * State is per thread; call qer__init first. */
#ifndef KD_CORE_EVENT_REPORTING_H
#define KD_CORE_EVENT_REPORTING_H

#include "core/common/export.h"
#include "core/config/configuration.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qer__init. */
#define QER_VERSION 10000

/* The module's error codes (module 172, "DV.qer"), rows in table order. */
#define QER_ERRORS(X)                                                                              \
    X(QER_ERR_NO_MEMORY, 0x2000ac01, "out of memory")                                              \
    X(QER_ERR_BAD_SCOPE, 0x2000ac02, "unrecognized reporting scope")                               \
    X(QER_ERR_BAD_MECHANISM, 0x2000ac05, "unrecognized reporting mechanism")                       \
    X(QER_ERR_BAD_EVENT, 0x2000ac04, "unrecognized event")                                         \
    X(QER_ERR_SCOPE_NOT_PERMITTED, 0x2000ac03, "known scope, but it's not permitted here")         \
    X(QER_ERR_NO_RULE, 0x2000ac06, "string does not contain report rule")                          \
    X(QER_ERR_INCOMPLETE, 0x2000ac07, "string contains incomplete report rule")                    \
    X(QER_ERR_TOO_MANY_ARGS, 0x2000ac08, "too many arguments appear in report rule")
enum { QER_ERRORS(ER_CODE_CONSTANT) };

/* Scopes of rules. */
#define QER_SCOPE_SCHEDULE 1
#define QER_SCOPE_DOMAIN 3

/* Mechanism codes. */
#define QER_MECH_WRITE 1  /* ">": write the file anew with the line */
#define QER_MECH_APPEND 2 /* ">>": append the line to the file */
#define QER_MECH_MAIL 3   /* "mailto:", "mailto", "mail": parsed, not carried out */
#define QER_MECH_SYSLOG 4 /* "syslog": parsed, not carried out */

/* Event codes. QER_EV_BU_EXPIRED is in no event word: no rule names it. */
#define QER_EV_BU_BECAME_READY 1
#define QER_EV_BU_DISPATCHED 2
#define QER_EV_BU_CANCELLED 3
#define QER_EV_BU_SUCCEEDED 4
#define QER_EV_BU_FAILED_RETRY 5
#define QER_EV_BU_FAILED 6
#define QER_EV_BU_ABORTED 7
#define QER_EV_BU_FINISHED 8
#define QER_EV_BU_BECAME_RETRYABLE 9
#define QER_EV_BU_EXPIRED 10
#define QER_EV_DS_READ_FAILED 11
#define QER_EV_DS_PARSE_FAILED 12
#define QER_EV_DS_WRITE_FAILED 13
#define QER_EV_DS_EXPANDED 14

/* Variable types of qer__expand_var. */
#define QER_VAR_NUMBER 1
#define QER_VAR_TEXT 2
#define QER_VAR_TIME 3
#define QER_VAR_ERROR_CODE 4

/* One rule item of a rule list (tag "CVqer/item"); the argument and the
 * message are stored inside the block. */
typedef struct qer_item {
    struct qer_item *next;
    int scope;
    int event;
    int mechanism;
    char *message;  /* the message in its quoted token form, or null */
    char *argument; /* points into text */
    char text[];
} qer_item;

/* What the scheduler knows of an event (times in seconds since 1970). */
typedef struct qer_event_record {
    int oid;
    int level;
    const char *dsname; /* null: empty */
    uu_uuid devhost;    /* nil: empty */
    uu_uuid device;     /* nil: empty */
    const char *family; /* null: empty */
    int failcode;
    int failexitcode;
    int unused;
    int retrytime;
    int scheddate;
    int schedtime;
    int starttime;
    int endtime;
} qer_event_record;

CV_BEGIN_DECLS

/* Module init, counted per thread. The first init initialises the
 * configuration manager, the utilities and the uuid, time, text, memory and
 * error modules and registers the error table. Returns QER_VERSION. */
CV_API int qer__init(void);
/* The last term frees the variable-value buffer and ends those modules. */
CV_API void qer__term(void);

/* Parses one rule of scope (QER_SCOPE_SCHEDULE or QER_SCOPE_DOMAIN). With a
 * list, adds an item per event the rule names, unless an item of the same
 * event, mechanism and argument is there (a rule with a message replaces
 * such an item without one). bad_token (null, or room for the rule's
 * length + 1) receives the offending token on failure. Errors:
 * QER_ERR_NO_RULE (empty, or no "report" keyword), QER_ERR_SCOPE_NOT_PERMITTED
 * ("domain" outside scope 3, or its absence in scope 3), QER_ERR_INCOMPLETE,
 * QER_ERR_BAD_MECHANISM, QER_ERR_TOO_MANY_ARGS, QER_ERR_BAD_EVENT (naming
 * the event word), QER_ERR_NO_MEMORY. */
CV_API int qer__parse(int scope, const char *rule, qer_item **list, char *bad_token, int *err);
/* qer__parse of every line of rules in order into list; stops at the first
 * invalid line with its error. A null text list succeeds. */
CV_API int qer__parse_list(int scope, const tx_text_list *rules, qer_item **list, int *err);
/* Frees every item and sets *list to null. */
CV_API void qer__free_list(qer_item **list);
/* Frees *valid and sets it to the valid rule lines of file, read from its
 * start; a line ending in a backslash is joined with the next (the
 * backslash becomes a blank). Invalid rules are skipped. Errors: the read
 * errors of cvcf__next_line other than its end of file, those of
 * tx__add_to_text_list. */
CV_API int qer__cache_report_rules(int scope, cvcf_cached_file *file, tx_text_list **valid,
                                   int *err);
/* Carries out the rules of list for event with the data of record: a rule's
 * message (or the event's default message) is expanded and written as one
 * line by QER_MECH_WRITE or QER_MECH_APPEND to its file. The file's path is
 * taken below the reports area of the name builder (CVCF_NK_REPORT_DIR): a
 * relative path, or an absolute one inside that area; a path with a ".."
 * component or one that passes through a symbolic link writes nothing.
 * Failures are ignored. */
CV_API void qer__act(int event, const qer_event_record *record, const qer_item *list);
/* Expands one variable reference (the name and its modifiers, without "$"
 * and braces) against variables ("name=value" entries). An unknown name
 * gives "$name-NOTDEFINED"; a bad modifier appends "-BADMODIFIER". The text
 * lives in a per-thread buffer until the next call on the thread ("NO
 * MEMORY" when it cannot grow). err is set to 0. */
CV_API const char *qer__expand_var(const tx_text_list *variables, const char *reference, int *err);

CV_END_DECLS

#endif
