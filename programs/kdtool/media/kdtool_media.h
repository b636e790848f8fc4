/* kdtool (cvt__): The policies a volume lives by: locations, media families, rotation and
 * duplication policies. */
#ifndef KD_PROGRAMS_KDTOOL_MEDIA_KDTOOL_MEDIA_H
#define KD_PROGRAMS_KDTOOL_MEDIA_KDTOOL_MEDIA_H

#include "programs/kdtool/shell/kdtool_common.h"

KDTOOL_BEGIN_DECLS

/* ---- Location commands ---- */

/* Codes of the location option tables. */
#define CVT_LOPT_COMMENT 1
#define CVT_LOPT_INPUTCOMMENT 2
#define CVT_LOPT_CUSTOMERID 3
#define CVT_LOPT_NOTIFICATION 4
#define CVT_LOPT_RECALLTIME 5
#define CVT_LOPT_MAILTO 6
#define CVT_LOPT_ADDMAILTO 7
#define CVT_LOPT_RMMAILTO 8
#define CVT_LOPT_NOQUERY 9
#define CVT_LOPT_LONG 10
#define CVT_LOPT_SHORT 11

/* The location flag of a location the system made for a device. */
#define CVT_LOCATION_GENERATED 0x1

/* The options of a location command, parsed (free with
 * cvt__free_location_options). A comment of one empty line removes it. */
typedef struct cvt_location_options {
    int long_form, short_form;
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    struct tx_text_list *comment;
    int comment_given;
    struct tx_text_list *mailto, *add_mailto, *rm_mailto;
    int mailto_given;
    char customer_id[32];
    int customer_id_given;
    int notification, notification_given;
    int recall_count, recall_unit, recall_given;
    struct tx_text_list *names;
} cvt_location_options;

/* The option tables of mkloc, chloc, lsloc, and of rmloc and renloc. */
KDTOOL_API extern const struct go__option cvt__mkloc_options[];
KDTOOL_API extern const struct go__option cvt__chloc_options[];
KDTOOL_API extern const struct go__option cvt__lsloc_options[];
KDTOOL_API extern const struct go__option cvt__rmloc_options[];
/* Parses a location command's words (word 0 the command) against table
 * under the option parser's flags: 1, or 0 after the first error's message
 * (or an interrupt) with *out freed. */
KDTOOL_API int cvt__parse_location_options(int argc, char **argv, int flags,
                                           const struct go__option *table,
                                           cvt_location_options *out);
KDTOOL_API void cvt__free_location_options(cvt_location_options *options);
/* Each recipient that is neither an address (with "@") nor a uuid text
 * becomes the uuid text of the user of that name: 1, or 0 after a message
 * when a name matches no user. A null list passes. */
KDTOOL_API int cvt__resolve_mail_recipients(struct tx_text_list *list);
/* The handlers of the table: 0 success, 1 failure. A success of mkloc,
 * chloc, renloc or rmloc has the scheduler reread its configuration. */
KDTOOL_API int cvt__mkloc(int argc, char **argv);
KDTOOL_API int cvt__chloc(int argc, char **argv);
KDTOOL_API int cvt__lsloc(int argc, char **argv);
KDTOOL_API int cvt__renloc(int argc, char **argv);
KDTOOL_API int cvt__rmloc(int argc, char **argv);
/* The kind word of a device: "cap", "library", "drive" or "device". */
KDTOOL_API const char *cvt__device_kind_word(const struct qob_object *device);
/* 1 when nothing refers to location (a location object): no rotation
 * policy rule, no schedule, no volume of the catalog. device_mode 0 also
 * refuses a location tied to a device or made by the system. Each refusal
 * is reported (noun "device" in device mode, else "location"). */
KDTOOL_API int cvt__check_location_removal(const struct qob_object *location, int device_mode);
/* *names: the names of the schedules whose selection names location; 0
 * after a message when they cannot be enumerated. */
KDTOOL_API int cvt__location_schedules(const struct qob_object *location,
                                       struct tx_text_list **names);

/* ---- Media family commands ---- */

/* Codes of the media family option tables. */
#define CVT_MOPT_APPEND 1
#define CVT_MOPT_NOAPPEND 2
#define CVT_MOPT_COMMENT 3
#define CVT_MOPT_VIDDEFAULT 4
#define CVT_MOPT_DUPPOLICY 5
#define CVT_MOPT_VIDFAMILY 6
#define CVT_MOPT_VIDFILE 7
#define CVT_MOPT_INPUTCOMMENT 8
#define CVT_MOPT_RETAIN 9
#define CVT_MOPT_ROTPOLICY 10
#define CVT_MOPT_SCRATCHID 11
#define CVT_MOPT_VIDUNIQUE 12
#define CVT_MOPT_WRITEWINDOW 13
#define CVT_MOPT_CONTENTMANAGED 14
#define CVT_MOPT_LONG 15
#define CVT_MOPT_SHORT 16
#define CVT_MOPT_NOQUERY 17

/* The longest media family name and volume-id file name. */
#define CVT_MF_NAME_MAX 24
#define CVT_MF_VIDFILE_MAX 1023

/* The options of a media family command, parsed (free with
 * cvt__free_mf_options). */
typedef struct cvt_mf_options {
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char long_form, short_form;
    unsigned char window_given, retain_given;
    unsigned char vid_default, vid_unique;
    unsigned char append, no_append, content_managed;
    unsigned char rotation_given, duplication_given, scratch_given;
    unsigned char comment_given;
    struct tx_text_list *comments;
    int window_count, window_unit;
    int retain_count, retain_unit;
    char *vid_family; /* or null */
    char *vid_file;   /* or null */
    uu_uuid rotation, duplication;
    int32_t scratch_pool;
    struct tx_text_list *names;
} cvt_mf_options;

/* The option tables of mkmf, chmf, lsmf, and of rmmf and renmf. */
KDTOOL_API extern const struct go__option cvt__mkmf_options[];
KDTOOL_API extern const struct go__option cvt__chmf_options[];
KDTOOL_API extern const struct go__option cvt__lsmf_options[];
KDTOOL_API extern const struct go__option cvt__rmmf_options[];
/* Parses a media family command's words (word 0 the command): 1, or 0
 * after the first error's message (or an interrupt) with *out freed. */
KDTOOL_API int cvt__parse_mf_options(int argc, char **argv, int flags,
                                     const struct go__option *table, cvt_mf_options *out);
KDTOOL_API void cvt__free_mf_options(cvt_mf_options *options);
/* Prints the family of that name in the form the options ask for; 0 after
 * a message when it cannot be read. */
KDTOOL_API int cvt__print_mf(const cvt_mf_options *options, const char *name);
/* 1 when no duplication policy names the family; else 0 after the names
 * (or after a failed enumeration). */
KDTOOL_API int cvt__mf_in_use(const char *name);
/* 1 when the family's duplication policy (if any) copies to a family
 * managed the same way (by time or by content). */
KDTOOL_API int cvt__check_mf_dup_policy(const struct qob_object *family);
/* The change callbacks of the reserved families: they drop the options
 * the family must not take (object: the cvt_mf_options). Return 0. */
KDTOOL_API int cvt__quil_default_change(const char *name, int operation, void *object, int extra);
KDTOOL_API int cvt__catalog_mf_change(const char *name, int operation, void *object, int extra);
/* The reserved family rows (ended by a row with a null name). */
KDTOOL_API extern const cvt_reserved_name cvt__reserved_families[];
/* The handlers of the table: 0 success, 1 failure. */
KDTOOL_API int cvt__mkmf(int argc, char **argv);
KDTOOL_API int cvt__chmf(int argc, char **argv);
KDTOOL_API int cvt__lsmf(int argc, char **argv);
KDTOOL_API int cvt__rmmf(int argc, char **argv);
KDTOOL_API int cvt__renmf(int argc, char **argv);

/* ---- Rotation policy commands ---- */

/* Codes of the rotation option tables. */
#define CVT_ROPT_COMMENT 1
#define CVT_ROPT_INPUTCOMMENT 2
#define CVT_ROPT_RULE 3
#define CVT_ROPT_ADDRULE 4
#define CVT_ROPT_RMRULE 5
#define CVT_ROPT_CHRULE 6
#define CVT_ROPT_POSITION 7
#define CVT_ROPT_LONG 8
#define CVT_ROPT_SHORT 9
#define CVT_ROPT_NOQUERY 10

struct qrp_rule;
struct qrp_policy;

/* A chain of rotation rules (the records of the policy type), head and
 * tail. */
typedef struct cvt_rule_list {
    struct qrp_rule *head, *tail;
} cvt_rule_list;

/* The options of a rotation command, parsed (free with
 * cvt__free_rot_options). */
typedef struct cvt_rot_options {
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char long_form, short_form;
    unsigned char rule_given, add_given, rm_given, ch_given, position_given, comment_given;
    uint32_t position;
    struct tx_text_list *comments;
    cvt_rule_list rules, add, rm, ch;
    struct tx_text_list *names;
} cvt_rot_options;

KDTOOL_API extern const struct go__option cvt__mkrot_options[];
KDTOOL_API extern const struct go__option cvt__chrot_options[];
KDTOOL_API extern const struct go__option cvt__lsrot_options[];
KDTOOL_API extern const struct go__option cvt__rmrot_options[];
/* Parses a rotation command's words (word 0 the command): 1, or 0 after
 * the first error's message with *out freed. */
KDTOOL_API int cvt__parse_rot_options(int argc, char **argv, const struct go__option *table,
                                      cvt_rot_options *out);
KDTOOL_API void cvt__free_rot_options(cvt_rot_options *options);
struct cvt_rule_kind;
/* The rule kit's row of rotation rules. */
KDTOOL_API extern const struct cvt_rule_kind cvt__rotation_rule_kind;
/* Appends the rules of text ("location[:event[:duration]]", commas or
 * blanks between them) to *list: 1, or 0 after a message. */
KDTOOL_API int cvt__parse_rotation_rules(const char *text, cvt_rule_list *list);
/* Frees every rule of *list and empties it. */
KDTOOL_API void cvt__free_rule_list(cvt_rule_list *list);
/* Appends a copy of every rule of from to *to: 1, or 0 after a message. */
KDTOOL_API int cvt__copy_rules(const struct qrp_rule *from, cvt_rule_list *to);
/* 1 when the policy's rule list is sound (locations, events, durations);
 * else 0 after the first fault's message. */
KDTOOL_API int cvt__check_rotation_rules(const struct qrp_policy *policy);
/* Applies --rule, --addrule or --rmrule (with the position) to the
 * policy's rules: 1, or 0 after a message. */
KDTOOL_API int cvt__edit_rotation_rules(struct qrp_policy *policy, const cvt_rot_options *options);
/* Applies --chrule: 1, or 0 after a message. */
KDTOOL_API int cvt__change_rotation_rules(struct qrp_policy *policy,
                                          const cvt_rot_options *options);
/* 1 when every volume of the policy standing somewhere still has a rule
 * there in the changed policy; else 0 after a message. */
KDTOOL_API int cvt__check_rotation_volumes(const struct qrp_policy *policy);
/* 1 when no media family and no volume uses the policy; else 0 after the
 * names. */
KDTOOL_API int cvt__rot_in_use(const struct qrp_policy *policy);
/* The handlers of the table: 0 success, 1 failure. */
KDTOOL_API int cvt__mkrot(int argc, char **argv);
KDTOOL_API int cvt__chrot(int argc, char **argv);
KDTOOL_API int cvt__lsrot(int argc, char **argv);
KDTOOL_API int cvt__renrot(int argc, char **argv);
KDTOOL_API int cvt__rmrot(int argc, char **argv);

/* ---- Duplication policy commands ---- */

/* Codes of the duplication option tables. */
#define CVT_DOPT_COMMENT 1
#define CVT_DOPT_INPUTCOMMENT 2
#define CVT_DOPT_TRIGGER 3
#define CVT_DOPT_RESTRICT 4
#define CVT_DOPT_MIGRATE 5
#define CVT_DOPT_RULE 6
#define CVT_DOPT_CHRULE 7
#define CVT_DOPT_ADDRESTRICT 8
#define CVT_DOPT_RMRESTRICT 9
#define CVT_DOPT_ADDRULE 10
#define CVT_DOPT_RMRULE 11
#define CVT_DOPT_LONG 12
#define CVT_DOPT_SHORT 13
#define CVT_DOPT_NOQUERY 14

struct qdp_rule;
struct qdp_policy;

/* A chain of duplication rules (the records of the policy type). */
typedef struct cvt_dup_rules {
    struct qdp_rule *head, *tail;
} cvt_dup_rules;

/* The trigger of a duplication policy. */
typedef struct cvt_dup_trigger {
    int event, count, unit;
} cvt_dup_trigger;

/* The options of a duplication command, parsed (free with
 * cvt__free_dup_options). */
typedef struct cvt_dup_options {
    int long_count, short_count;
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char migrate_yes, migrate_no, restrict_cleared, trigger_given, comment_given;
    unsigned char rule_given, add_given, rm_given, ch_given;
    struct tx_text_list *comments;
    cvt_dup_trigger trigger;
    struct tx_text_list *restrict_texts, *add_restrict_texts, *rm_restrict_texts;
    uu_list *restricts, *add_restricts, *rm_restricts; /* (host, device) pairs */
    cvt_dup_rules rules, add, rm, ch;
    struct tx_text_list *names;
} cvt_dup_options;

KDTOOL_API extern const struct go__option cvt__mkdup_options[];
KDTOOL_API extern const struct go__option cvt__chdup_options[];
KDTOOL_API extern const struct go__option cvt__lsdup_options[];
KDTOOL_API extern const struct go__option cvt__rmdup_options[];
/* Parses a duplication command's words (word 0 the command): 1, or 0
 * after the first error's message with *out freed. */
KDTOOL_API int cvt__parse_dup_options(int argc, char **argv, int flags,
                                      const struct go__option *table, cvt_dup_options *out);
KDTOOL_API void cvt__free_dup_options(cvt_dup_options *options);
/* "device", "device@host" or "@host" items (or "*" alone: *any) into
 * texts and (host, device) pairs: 1, or 0 after a message. */
KDTOOL_API int cvt__parse_dup_restrictions(int kind, struct tx_text_list **texts, uu_list **pairs,
                                           const char *text, int *any);
/* "event:duration" (one item): 1, or 0 after a message. */
KDTOOL_API int cvt__parse_dup_trigger(const char *text, cvt_dup_trigger *trigger);
/* The rule kit's row of duplication rules. */
KDTOOL_API extern const struct cvt_rule_kind cvt__dup_rule_kind;
/* "family:number" items appended to *rules: 1, or 0 after a message. */
KDTOOL_API int cvt__parse_dup_rules(const char *text, cvt_dup_rules *rules);
KDTOOL_API void cvt__free_dup_rules(cvt_dup_rules *rules);
/* 1 when the policy's rules suit its migration flag, agree in how their
 * families are managed and suit its restrictions; else 0 after a message. */
KDTOOL_API int cvt__check_dup_rules(const struct qdp_policy *policy);
/* 1 when no volume of the policy is being duplicated. */
KDTOOL_API int cvt__dup_has_active_volumes(const struct qdp_policy *policy);
/* 1 when no media family and no not yet duplicated volume uses it. */
KDTOOL_API int cvt__dup_in_use(const struct qdp_policy *policy);
/* The handlers of the table: 0 success, 1 failure. */
KDTOOL_API int cvt__mkdup(int argc, char **argv);
KDTOOL_API int cvt__chdup(int argc, char **argv);
KDTOOL_API int cvt__lsdup(int argc, char **argv);
KDTOOL_API int cvt__rendup(int argc, char **argv);
KDTOOL_API int cvt__rmdup(int argc, char **argv);

KDTOOL_END_DECLS

#endif
