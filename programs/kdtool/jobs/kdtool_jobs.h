/* kdtool (cvt__): The job summaries (the job commands, transcripts and reports declare
 * their parts in jobs/internal/). */
#ifndef KD_PROGRAMS_KDTOOL_JOBS_KDTOOL_JOBS_H
#define KD_PROGRAMS_KDTOOL_JOBS_KDTOOL_JOBS_H

#include "programs/kdtool/shell/kdtool_common.h"

KDTOOL_BEGIN_DECLS

/* ---- Job summary commands ---- */

/* Codes of the summary option tables. */
#define CVT_JOPT_DAYS 1
#define CVT_JOPT_REPORTTIME 2
#define CVT_JOPT_COVERS 3
#define CVT_JOPT_SINCE 4
#define CVT_JOPT_MAILTO 5
#define CVT_JOPT_ADDMAILTO 6
#define CVT_JOPT_RMMAILTO 7
#define CVT_JOPT_HOST 8
#define CVT_JOPT_ADDHOST 9
#define CVT_JOPT_RMHOST 10
#define CVT_JOPT_COMMENT 11
#define CVT_JOPT_INPUTCOMMENT 12
#define CVT_JOPT_LONG 13
#define CVT_JOPT_SHORT 14
#define CVT_JOPT_NOQUERY 15
/* The job kind options: CVT_JOPT_KIND + index in cvt__sum_kinds. */
#define CVT_JOPT_KIND 32

/* The job kinds of a summary, in option order. */
#define CVT_SUM_KINDS 11
typedef struct cvt_sum_kind {
    const char *word;  /* the option's name */
    const char *label; /* its line in lssum -l */
    uint32_t flag;     /* QSM_FLAG_* */
    int by_default;    /* set by mksum when not given */
} cvt_sum_kind;
/* In option order, which is also the order of lssum -l. */
KDTOOL_API extern const cvt_sum_kind cvt__sum_kinds[CVT_SUM_KINDS];

/* The options of a summary command, parsed (free with
 * cvt__free_sum_options). */
typedef struct cvt_sum_options {
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char long_form, short_form, time_given, days_given, covers_given, since_given;
    unsigned char comment_given;
    unsigned char kinds[CVT_SUM_KINDS]; /* 0, CVT_YES, CVT_NO */
    struct tx_text_list *comments;
    struct tx_text_list *mailto, *add_mailto, *rm_mailto;
    struct tx_text_list *hosts, *add_hosts, *rm_hosts;
    uint32_t days;
    int32_t time;
    int32_t span_mode, span_value, span_unit;
    struct tx_text_list *names;
} cvt_sum_options;

KDTOOL_API extern const struct go__option cvt__mksum_options[];
KDTOOL_API extern const struct go__option cvt__chsum_options[];
KDTOOL_API extern const struct go__option cvt__lssum_options[];
KDTOOL_API extern const struct go__option cvt__rmsum_options[];
/* Parses a summary command's words (word 0 the command): 1, or 0 after the
 * first error's message (or an interrupt) with *out freed. */
KDTOOL_API int cvt__parse_sum_options(int argc, char **argv, const struct go__option *table,
                                      cvt_sum_options *out);
KDTOOL_API void cvt__free_sum_options(cvt_sum_options *options);
/* Each entry of list without "@" that is not a uuid text becomes the uuid
 * text of the user of that name: 1, or 0 after the messages (every entry
 * tried). A null list passes. */
KDTOOL_API int cvt__resolve_mail_users(struct tx_text_list *list);
/* Each entry of list that is not a uuid text becomes the host's uuid
 * text: 1, or 0 after the messages. */
KDTOOL_API int cvt__resolve_host_names(struct tx_text_list *list);
/* 1 when a summary of flags selects some jobs; else 0 after the message
 * naming the summary. */
KDTOOL_API int cvt__check_sum_selection(const char *name, uint32_t flags);
/* The change check of the catalog summary (object: the options): 1
 * refuses --catalog no or --subjobs no. */
KDTOOL_API int cvt__check_catalog_sum(const char *name, int operation, void *object, int extra);
/* The reserved summary rows (ended by a row with a null name). */
KDTOOL_API extern const cvt_reserved_name cvt__reserved_summaries[];
/* Shows the summary named name as the options ask: 1, or 0 after
 * "Error: cannot read summary '%s'". */
KDTOOL_API int cvt__show_sum(const cvt_sum_options *options, const char *name);
/* The handlers of the table: 0 success, 1 failure. A success of mksum,
 * chsum, rensum or rmsum has the scheduler reread its configuration. */
KDTOOL_API int cvt__mksum(int argc, char **argv);
KDTOOL_API int cvt__chsum(int argc, char **argv);
KDTOOL_API int cvt__lssum(int argc, char **argv);
KDTOOL_API int cvt__rensum(int argc, char **argv);
KDTOOL_API int cvt__rmsum(int argc, char **argv);

KDTOOL_END_DECLS

#endif
