/* kdtool (cvt__): The domain's settings and job policies: the policy tree (cdp, pwdp, lsp,
 * setp, addp, rmp, resetp), the backup and duplication windows (lsbw ...
 * chkbw, lsdw ... chkdw), the dataset files (cdds ... rmds), the schedules
 * and the storage selectors. */
#ifndef KD_PROGRAMS_KDTOOL_POLICIES_KDTOOL_POLICIES_H
#define KD_PROGRAMS_KDTOOL_POLICIES_KDTOOL_POLICIES_H

#include "programs/kdtool/shell/kdtool_common.h"

KDTOOL_BEGIN_DECLS

struct cvcf_cached_file;
struct qsk_bw_list;
struct cvu_num_list;

/* ---- Policy tree ---- */

/* Style word of a policy row: display variant, validation kind, and the
 * daemons that must reread the configuration after a change. */
#define CVT_DP_VARIANT(style) ((style)&0xff)
#define CVT_DP_KIND(style) (((style) >> 8) & 0xf)
#define CVT_DP_NOTIFY_MASK 0xf0000

/* One row of a class's policy list; a row with parameter 0 ends it. */
typedef struct cvt_dp_row {
    uint32_t param;
    uint32_t style;
    const char *name;
} cvt_dp_row;

/* One class of the policy table; a class id of 0 ends the table. */
typedef struct cvt_dp_class {
    int class_id;
    const cvt_dp_row *rows;
} cvt_dp_class;

/* The options of the policy commands (cvt__parse_policy_options). */
typedef struct cvt_dp_options {
    unsigned char no_query; /* CVT_CONFIRM_ALL with --nq */
    int long_form, short_form, dir, fullname, novalue, nodefault, defaultvalue;
    unsigned char type, webpass;
    struct tx_text_list *names; /* the names and values in order */
} cvt_dp_options;

/* Operations of cvt__set_policy_value. */
#define CVT_DP_SET 0
#define CVT_DP_RESET 1
#define CVT_DP_ADD 2
#define CVT_DP_REMOVE 3

/* Which value cvt__format_dp_value shows. */
#define CVT_DP_CURRENT 0
#define CVT_DP_DEFAULT 4

/* lsp display flags. */
#define CVT_LSP_SELF 0x1
#define CVT_LSP_LEAF 0x2
#define CVT_LSP_CLASS_HELP 0x4
#define CVT_LSP_HELP 0x8
#define CVT_LSP_VALUE 0x10
#define CVT_LSP_DEFAULT 0x20
#define CVT_LSP_TYPE 0x40
#define CVT_LSP_DEFAULT_VALUE 0x80
#define CVT_LSP_WEBPASS 0x100

/* The option tables of lsp, resetp and the other policy commands. */
KDTOOL_API extern const struct go__option cvt__lsp_options[];
KDTOOL_API extern const struct go__option cvt__resetp_options[];
KDTOOL_API extern const struct go__option cvt__no_options[];

/* The policy table (built once; 122 rows in 15 classes). */
KDTOOL_API const cvt_dp_class *cvt__load_dp_table(void);
/* The rows of class_id, or null. */
KDTOOL_API const cvt_dp_row *cvt__dp_class_rows(int class_id);
/* The row of param and its class, or null. */
KDTOOL_API const cvt_dp_row *cvt__dp_find_row(uint32_t param, int *class_id);
/* Frees what the table and the value formatter keep. */
KDTOOL_API void cvt__free_dp_entries(void);
KDTOOL_API void cvt__free_dup_entries(void);
/* Resolves path (joined with the current directory already; size bytes)
 * in place to "", "class" or "class/policy": 1 with *class_id (0 for the
 * root) and *param (0 for a class or the root); 0 after a message. */
KDTOOL_API int cvt__find_policy(char *path, int size, int *class_id, uint32_t *param);
/* Parses a policy command's words (parser flags: 0 for setp and addp,
 * GO_OPTIONS_AFTER_NAMES for the others): 1, or 0 after the message with
 * *out freed. */
KDTOOL_API int cvt__parse_policy_options(int argc, char **argv, int flags,
                                         const struct go__option *table, cvt_dp_options *out);
KDTOOL_API void cvt__free_policy_options(cvt_dp_options *options);
/* Validates, stores and writes back (CVT_DP_* operation; the name list
 * holds the policy name, then its values): 1, with *style the row's style
 * word; 0 after a message. */
KDTOOL_API int cvt__set_policy_value(int operation, uint32_t param, cvt_dp_options *options,
                                     uint32_t *style);
/* The display text of param's current or default value: one text in buf
 * (size bytes) and *single, or lines in *list (kept until the next call);
 * *explicit_flag tells whether the class file sets it; decrypt shows a
 * password in clear. 1, or 0 after a message. */
KDTOOL_API int cvt__format_dp_value(uint32_t param, int which, char *buf, int size,
                                    const char **single, const struct tx_text_list **list,
                                    unsigned char *explicit_flag, int decrypt);
/* Prints one tree entry (class 0: the root; param 0: a class) and, unless
 * CVT_LSP_SELF, its contents. 1, or 0 when a value could not be shown. */
KDTOOL_API int cvt__dp_ls_1(int flags, int class_id, uint32_t param);
/* Resets one policy, a class's policies, or (class 0) every class's but
 * local's; the notification bits go into *notify. 1 when every reset
 * succeeded. */
KDTOOL_API int cvt__reset_policies(cvt_dp_options *options, int class_id, uint32_t param,
                                   int *notify);
KDTOOL_API int cvt__cdp(int argc, char **argv);
KDTOOL_API int cvt__pwdp(int argc, char **argv);
KDTOOL_API int cvt__lsp(int argc, char **argv);
KDTOOL_API int cvt__setp(int argc, char **argv);
KDTOOL_API int cvt__addp(int argc, char **argv);
KDTOOL_API int cvt__rmp(int argc, char **argv);
KDTOOL_API int cvt__resetp(int argc, char **argv);

/* ---- Backup and duplication windows ---- */

/* The two window families. */
#define CVT_WINDOWS_BACKUP 0
#define CVT_WINDOWS_DUPLICATION 1

/* The options of the window commands (cvt__parse_window_options). */
typedef struct cvt_window_options {
    unsigned char short_form;
    unsigned char times_given;
    unsigned char times_none;    /* "--times none": these days have no window */
    struct cvu_num_list *ranges; /* start/end pairs, seconds after midnight */
    struct tx_text_list *names;  /* the day specifiers */
} cvt_window_options;

KDTOOL_API extern const struct go__option cvt__lsbw_options[];
KDTOOL_API extern const struct go__option cvt__chbw_options[];

/* Parses a window command's words (family CVT_WINDOWS_*): 1, or 0 after the
 * message with *out freed. */
KDTOOL_API int cvt__parse_window_options(int family, int argc, char **argv, int flags,
                                         const struct go__option *table, cvt_window_options *out);
KDTOOL_API void cvt__free_window_options(cvt_window_options *options);
/* The current windows of a family into *list: 1, or 0 after the message. */
KDTOOL_API int cvt__read_backup_windows(struct qsk_bw_list *list);
KDTOOL_API int cvt__read_duplication_windows(struct qsk_bw_list *list);
/* Writes the list back (nothing under --dryrun) and marks the scheduler to
 * reread: 1, or 0 after the message. */
KDTOOL_API int cvt__write_backup_windows(const struct qsk_bw_list *list);
KDTOOL_API int cvt__write_duplication_windows(const struct qsk_bw_list *list);
/* The day specifiers as window entries without time ranges: 1, or 0
 * after the message with *list freed. */
KDTOOL_API int cvt__parse_day_specs(int family, const struct tx_text_list *names,
                                    struct qsk_bw_list *list);
KDTOOL_API int cvt__lsbw(int argc, char **argv);
KDTOOL_API int cvt__setbw(int argc, char **argv);
KDTOOL_API int cvt__addbw(int argc, char **argv);
KDTOOL_API int cvt__rmbw(int argc, char **argv);
KDTOOL_API int cvt__lsdw(int argc, char **argv);
KDTOOL_API int cvt__setdw(int argc, char **argv);
KDTOOL_API int cvt__adddw(int argc, char **argv);
KDTOOL_API int cvt__rmdw(int argc, char **argv);
KDTOOL_API int cvt__chkdw(int argc, char **argv);

/* chkbw: the note when no backup window is configured; always 0. */
KDTOOL_API int cvt__chkbw(int argc, char **argv);

/* ---- Dataset files ---- */

/* The options of the dataset commands (cvt__parse_ds_options). */
typedef struct cvt_ds_options {
    unsigned char no_query; /* CVT_CONFIRM_ALL with --nq */
    int long_form, short_form;
    unsigned char nocheck, noedit, dir, input, recursive, nowarn;
    struct tx_text_list *names;
} cvt_ds_options;

/* Modes of cvt__edit_dataset. */
#define CVT_DS_EDIT 0
#define CVT_DS_CREATE 1

/* Longest dataset name as typed, and longest resolved path. */
#define CVT_DS_NAME_MAX 127
#define CVT_DS_PATH_MAX 1024

/* The reserved dataset rows: the catalog's own dataset is neither removed
 * nor renamed. */
KDTOOL_API extern const cvt_reserved_name cvt__reserved_datasets[];
KDTOOL_API extern const struct go__option cvt__chkds_options[];
KDTOOL_API extern const struct go__option cvt__edds_options[];
KDTOOL_API extern const struct go__option cvt__lsds_options[];
KDTOOL_API extern const struct go__option cvt__mkds_options[];
KDTOOL_API extern const struct go__option cvt__query_options[];

/* Parses a dataset command's words: 1, or 0 after the message with *out
 * freed. */
KDTOOL_API int cvt__parse_ds_options(int argc, char **argv, int flags,
                                     const struct go__option *table, cvt_ds_options *out);
KDTOOL_API void cvt__free_name_options(cvt_ds_options *options);
/* A name joined with the current dataset directory into path
 * (CVT_DS_PATH_MAX bytes): 1, or 0 after the message. */
KDTOOL_API int cvt__resolve_ds_path(const char *name, char *path);
/* Lists one dataset directory (its path, the length of the listed path's
 * prefix, the depth): 1, or 0 after a message. */
KDTOOL_API int cvt__list_ds_dir(const cvt_ds_options *options, const char *path, int start,
                                int depth);
/* The problem reporter handed to the dataset language (data: a state byte,
 * set once the heading is printed). */
KDTOOL_API void cvt__dataset_problem(void *state, const char *dataset, int line, const char *text,
                                     int code, const char *token);
/* Parses and validates a dataset held as a cached file (warn: report empty
 * datasets): 1 when valid, else 0 with *err. */
KDTOOL_API int cvt__check_dataset(const char *name, struct cvcf_cached_file *file, int warn,
                                  int *err);
/* The create-and-edit procedure of mkds and edds: 1 on success. */
KDTOOL_API int cvt__edit_dataset(int mode, cvt_ds_options *options, const char *name);
KDTOOL_API int cvt__cdds(int argc, char **argv);
KDTOOL_API int cvt__pwdds(int argc, char **argv);
KDTOOL_API int cvt__lsds(int argc, char **argv);
KDTOOL_API int cvt__catds(int argc, char **argv);
KDTOOL_API int cvt__mkds(int argc, char **argv);
KDTOOL_API int cvt__edds(int argc, char **argv);
KDTOOL_API int cvt__chkds(int argc, char **argv);
KDTOOL_API int cvt__rends(int argc, char **argv);
KDTOOL_API int cvt__rmds(int argc, char **argv);
/* ---- Schedule commands ---- */

/* Codes of the schedule option tables. */
#define CVT_SOPT_TYPE 1
#define CVT_SOPT_COMMENT 2
#define CVT_SOPT_INPUTCOMMENT 3
#define CVT_SOPT_DATASET 4
#define CVT_SOPT_ADDDATASET 5
#define CVT_SOPT_RMDATASET 6
#define CVT_SOPT_DAY 7
#define CVT_SOPT_TIME 8
#define CVT_SOPT_LEVEL 9
#define CVT_SOPT_FAMILY 10
#define CVT_SOPT_EXPIRES 11
#define CVT_SOPT_ADDTRIGGER 12
#define CVT_SOPT_CHTRIGGER 13
#define CVT_SOPT_RMTRIGGER 14
#define CVT_SOPT_RESTRICT 15
#define CVT_SOPT_ADDRESTRICT 16
#define CVT_SOPT_RMRESTRICT 17
#define CVT_SOPT_LOCATION 18
#define CVT_SOPT_ADDLOCATION 19
#define CVT_SOPT_RMLOCATION 20
#define CVT_SOPT_SELECT 21
#define CVT_SOPT_ADDSELECT 22
#define CVT_SOPT_RMSELECT 23
#define CVT_SOPT_PRIORITY 24
#define CVT_SOPT_ENCRYPTION 25
#define CVT_SOPT_ENABLED 26
#define CVT_SOPT_DISABLED 27
#define CVT_SOPT_LONG 28
#define CVT_SOPT_SHORT 29
#define CVT_SOPT_CALENDAR 30
#define CVT_SOPT_TRIGGER 31
#define CVT_SOPT_NOQUERY 32

/* Schedule type masks (option values and filters). */
#define CVT_SCHED_MASK_BACKUP 1
#define CVT_SCHED_MASK_DUPLICATION 2
#define CVT_SCHED_MASK_VAULTING 4

/* Parse modes of cvt__parse_sched_options. */
#define CVT_SCHED_PARSE_MAKE 0
#define CVT_SCHED_PARSE_CHANGE 1

struct qsk_item;
struct qsk_schedule;
struct cvu_num_list;
struct cvu_ptr_list;

/* The options of a schedule command, parsed (free with
 * cvt__free_sched_options). Restriction lists hold uuid pairs. */
typedef struct cvt_sched_options {
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char long_form, short_form, add_trigger, priority_given, restrict_given;
    unsigned char add_restrict_given, clear_restricts, calendar_given, trigger_given;
    unsigned char ch_trigger, rm_trigger, encryption_given, select_given, add_select_given;
    unsigned char clear_selects, state_given, trigger_data, disabled, comment_given;
    unsigned char restrict_taken; /* an option of the three restriction options was taken */
    uint8_t type_mask;
    uint32_t n_level, n_family, n_expires, n_time, n_day;
    uint32_t priority, cal_month, cal_year, encryption;
    struct tx_text_list *restrict_texts, *add_restrict_texts, *rm_restrict_texts;
    struct tx_text_list *comments;
    struct tx_text_list *datasets, *add_datasets, *rm_datasets;
    struct tx_text_list *families;
    struct tx_text_list *locations, *add_locations, *rm_locations;
    struct tx_text_list *names;
    uu_list *restricts, *add_restricts, *rm_restricts;
    uu_list *selects, *add_selects, *rm_selects;
    struct cvu_num_list *triggers, *rm_triggers, *ch_triggers;
    struct cvu_num_list *times, *levels, *expires; /* expires: (count, unit) pairs */
    struct qsk_item *items, *items_tail;
} cvt_sched_options;

KDTOOL_API extern const struct go__option cvt__mksched_options[];
KDTOOL_API extern const struct go__option cvt__chsched_options[];
KDTOOL_API extern const struct go__option cvt__lssched_options[];
KDTOOL_API extern const struct go__option cvt__rmsched_options[];
/* Type mask 1, 2, 4 to type 0, 1, 2; -1 for any other mask. */
KDTOOL_API int cvt__sched_type_from_mask(int mask);
/* Type 0, 1, 2 to mask 1, 2, 4; 0 for any other type. */
KDTOOL_API int cvt__sched_mask_from_type(int type);
/* Parses a schedule command's words (word 0 the command) against table in
 * mode CVT_SCHED_PARSE_*, then checks the trigger data and deals it to the
 * --day triggers: 1, or 0 after the first error's message (or an
 * interrupt) with *out freed. */
KDTOOL_API int cvt__parse_sched_options(int argc, char **argv, const struct go__option *table,
                                        int mode, cvt_sched_options *out);
KDTOOL_API void cvt__free_sched_options(cvt_sched_options *options);
/* The restriction texts parsed in the form of the type mask into the set,
 * add and remove pairs: 1, or 0 after the messages (every entry tried). */
KDTOOL_API int cvt__parse_sched_restricts(cvt_sched_options *options, int mask);
/* Each entry of list that is not a uuid text becomes the uuid text of the
 * location of that name: 1, or 0 after the messages (every entry tried).
 * A null list passes. */
KDTOOL_API int cvt__resolve_location_names(struct tx_text_list *list);
/* Each location uuid text of locations appended to *pairs as (nil CAP,
 * location) unless there already: 1, or 0 after a message. */
KDTOOL_API int cvt__vault_location_restricts(const struct tx_text_list *locations, uu_list **pairs);
/* 1 when the two triggers are equal as the duplicate check counts them:
 * day part, time, level; the expiry when a has one; the family when both
 * have one. */
KDTOOL_API int cvt__triggers_equal(const struct qsk_item *a, const struct qsk_item *b);
/* 1 when a trigger of a equals one of b, or (b null) two triggers of a
 * are equal. */
KDTOOL_API int cvt__find_duplicate_trigger(const struct qsk_item *a, const struct qsk_item *b);
/* Appends a copy of every trigger of from to the list (*head, *tail): 1, or
 * 0 after "Error: can't allocate schedule item". */
KDTOOL_API int cvt__copy_trigger_list(const struct qsk_item *from, struct qsk_item **head,
                                      struct qsk_item **tail);
/* Edits a pair list as cvt__edit_uuid_list edits a uuid list, a pair at a
 * time: set replaces (one (nil, nil) pair empties), add appends pairs not
 * there, remove deletes those there. */
KDTOOL_API int cvt__edit_restrict_pairs(uu_list **list, const uu_list *set, const uu_list *add,
                                        const uu_list *remove, int *err);
/* Appends object to *list unless an object with its uuid is there: 1 added,
 * 2 already there (the caller keeps it), 0 with *err. */
KDTOOL_API int cvt__add_unique_object(struct cvu_ptr_list **list, struct qob_object *object,
                                      int *err);
/* 1 when the schedule's settings suit its type, its locations exist (no
 * storage location for duplication) and its families' origin locations
 * suit its restrictions; else 0 after the message. */
KDTOOL_API int cvt__check_sched(const struct qsk_schedule *schedule);
/* Whether device restrictions (host, device pairs) fit the location the
 * media family is kept at: 1, or 0 after the message. */
KDTOOL_API int cvt__check_family_restrictions(const char *family, const struct uu_list *restrictions);
/* The change check of the catalog schedule (object: the options): 1
 * refuses a dataset option, a first level other than full or encryption. */
KDTOOL_API int cvt__check_catalog_sched(const char *name, int operation, void *object, int extra);
/* The reserved schedule rows (ended by a row with a null name). */
KDTOOL_API extern const cvt_reserved_name cvt__reserved_schedules[];
/* The days of the calendar month of options on which a trigger (of those
 * --trigger lists) applies, " %d" each, into buf; "none" for none. */
KDTOOL_API char *cvt__sched_calendar(const struct qsk_schedule *schedule,
                                     const cvt_sched_options *options, char *buf, int size);
/* Shows the schedule named name as the options ask: 1 shown or skipped by
 * the type filter, 0 after "Error: cannot read schedule '%s'". */
KDTOOL_API int cvt__show_sched(const cvt_sched_options *options, const char *name);
/* The handlers of the table: 0 success, 1 failure. A success of mksched,
 * chsched, rensched or rmsched has the scheduler read the schedules. */
KDTOOL_API int cvt__mksched(int argc, char **argv);
KDTOOL_API int cvt__chsched(int argc, char **argv);
KDTOOL_API int cvt__lssched(int argc, char **argv);
KDTOOL_API int cvt__rensched(int argc, char **argv);
KDTOOL_API int cvt__rmsched(int argc, char **argv);

/* ---- Storage selector commands ---- */

/* Codes of the storage selector option tables. */
#define CVT_SSOPT_CONTENT 1
#define CVT_SSOPT_ADDCONTENT 2
#define CVT_SSOPT_RMCONTENT 3
#define CVT_SSOPT_DBNAME 4
#define CVT_SSOPT_ADDDBNAME 5
#define CVT_SSOPT_RMDBNAME 6
#define CVT_SSOPT_DBID 7
#define CVT_SSOPT_ADDDBID 8
#define CVT_SSOPT_RMDBID 9
#define CVT_SSOPT_HOST 10
#define CVT_SSOPT_ADDHOST 11
#define CVT_SSOPT_RMHOST 12
#define CVT_SSOPT_RESTRICTION 13
#define CVT_SSOPT_ADDRESTRICTION 14
#define CVT_SSOPT_RMRESTRICTION 15
#define CVT_SSOPT_COPYNUMBER 16
#define CVT_SSOPT_FAMILY 17
#define CVT_SSOPT_ENCRYPTION 18
#define CVT_SSOPT_WAITTIME 19
#define CVT_SSOPT_LONG 20
#define CVT_SSOPT_SHORT 21
#define CVT_SSOPT_NOQUERY 22

/* Bits of the "*" words. */
#define CVT_SSEL_ALL_NAMES 1
#define CVT_SSEL_ALL_IDS 2
#define CVT_SSEL_ALL_HOSTS 4

/* The set, add or remove part of the storage selector options. */
typedef struct cvt_ssel_part {
    uint8_t all;     /* CVT_SSEL_ALL_* given as "*" */
    uint8_t content; /* content bits */
    struct tx_text_list *db_names, *db_ids, *host_names, *restrict_texts;
    uu_list *hosts;        /* the uuids of host_names */
    uu_list *restrictions; /* (host, device) pairs */
} cvt_ssel_part;

/* The options of a storage selector command, parsed (free with
 * cvt__free_ssel_options). */
typedef struct cvt_ssel_options {
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char long_form, short_form, wait_given, copy_given, family_given;
    unsigned char clear_restrictions, encryption_given;
    int wait_unit, wait_count;
    int copy_number;
    char family[25];
    uint8_t encryption;
    cvt_ssel_part set, add, rm;
    struct tx_text_list *names;
} cvt_ssel_options;

KDTOOL_API extern const struct go__option cvt__mkssel_options[];
KDTOOL_API extern const struct go__option cvt__chssel_options[];
KDTOOL_API extern const struct go__option cvt__lsssel_options[];
KDTOOL_API extern const struct go__option cvt__rmssel_options[];
/* Parses a storage selector command's words (word 0 the command) and runs
 * the cross-checks: 1, or 0 after the messages with *out freed. */
KDTOOL_API int cvt__parse_ssel_options(int argc, char **argv, const struct go__option *table,
                                       cvt_ssel_options *out);
KDTOOL_API void cvt__free_ssel_options(cvt_ssel_options *options);
/* Content words into *mask: 1, or 0 after a message. */
KDTOOL_API int cvt__parse_ssel_content(const char *text, uint8_t *mask);
/* One encryption word (empty: the default) into *setting: 1, or 0 after
 * a message. */
KDTOOL_API int cvt__parse_ssel_encryption(const char *text, uint8_t *setting);
/* Host names ("*" alone: CVT_SSEL_ALL_HOSTS in *all) into part: 1, or 0
 * after a message. */
KDTOOL_API int cvt__parse_ssel_objects(const char *text, cvt_ssel_part *part);
/* 1 when no entry of add is in remove; else 0 after the first one's
 * message. */
KDTOOL_API int cvt__check_add_remove_overlap(const struct tx_text_list *add,
                                             const struct tx_text_list *remove);
/* 1 when the selector is complete, suits its family's origin location and
 * overlaps no other selector; else 0 after the message. */
KDTOOL_API int cvt__check_ssel(const struct qob_object *selector);
/* 1 when the two selectors cover some backup alike: databases, hosts,
 * content and copy number. */
KDTOOL_API int cvt__ssel_overlap(const struct qob_object *a, const struct qob_object *b);
/* Edits the selector's name (bit CVT_SSEL_ALL_NAMES) or id list by the
 * options: 1, or 0 after a message. */
KDTOOL_API int cvt__edit_ssel_db_list(struct qob_object *selector, int bit,
                                      const cvt_ssel_options *options);
/* Edits the selector's host and restriction lists: 1, or 0 after a
 * message. */
KDTOOL_API int cvt__edit_ssel_uuid_list(struct qob_object *selector,
                                        const cvt_ssel_options *options);
/* Appends the selection words of the filters to *text (at most max
 * characters): 1, or 0 after "Error: enum expression too long.". */
KDTOOL_API int cvt__add_content_filter(const cvt_ssel_options *options, char *text, int max);
/* The handlers of the table: 0 success, 1 failure. No daemon is told. */
KDTOOL_API int cvt__mkssel(int argc, char **argv);
KDTOOL_API int cvt__chssel(int argc, char **argv);
KDTOOL_API int cvt__lsssel(int argc, char **argv);
KDTOOL_API int cvt__renssel(int argc, char **argv);
KDTOOL_API int cvt__rmssel(int argc, char **argv);

KDTOOL_END_DECLS

#endif
