/* kdtool's commands over the domain's settings: the policy tree (cdp, pwdp,
 * lsp, setp, addp, rmp, resetp), the dataset files (cdds, pwdds, lsds,
 * catds, mkds, edds, chkds, rends, rmds) and the backup and duplication
 * windows (lsbw ... chkbw, lsdw ... chkdw). C linkage, exported by name as
 * the rest of the tool (kdtool.h). */
#ifndef KD_PROGRAMS_KDTOOL_KDTOOL_SETTINGS_H
#define KD_PROGRAMS_KDTOOL_KDTOOL_SETTINGS_H

#include "programs/kdtool/kdtool.h"

struct tx_text_list;
struct cvcf_cached_file;
struct qsk_bw_list;
struct cvu_num_list;
struct go__option;

KDTOOL_BEGIN_DECLS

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
    unsigned char times_none;     /* "--times none": these days have no window */
    struct cvu_num_list *ranges;  /* start/end pairs, seconds after midnight */
    struct tx_text_list *names;   /* the day specifiers */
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

KDTOOL_END_DECLS

#endif
