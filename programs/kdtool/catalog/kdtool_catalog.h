/* kdtool (cvt__): The file browser over the catalog and live hosts: browse context,
 * modes, cd, pwd, ls and lsbu. */
#ifndef KD_PROGRAMS_KDTOOL_CATALOG_KDTOOL_CATALOG_H
#define KD_PROGRAMS_KDTOOL_CATALOG_KDTOOL_CATALOG_H

#include "programs/kdtool/shell/kdtool_common.h"

KDTOOL_BEGIN_DECLS

/* ---- The file browser: browse context, modes, cd, pwd, ls, lsbu ---- */

/* Browse modes and view modes. */
#define CVT_BROWSE_NONE 0
#define CVT_BROWSE_LIVE 1
#define CVT_BROWSE_SNAPSHOT 2
#define CVT_BROWSE_CATALOG 3
#define CVT_VIEW_EXACT 1
#define CVT_VIEW_INCLUSIVE 2
/* Texts of browse options and paths hold at most this many characters. */
#define CVT_BROWSE_TEXT_MAX 1023
#define CVT_BROWSE_PATH_SIZE 1024

/* Backup selector kinds. */
#define CVT_SEL_ALL 1
#define CVT_SEL_EARLIEST 2
#define CVT_SEL_LATEST 3
#define CVT_SEL_RANGE 4
#define CVT_SEL_BACKUP 5
#define CVT_SEL_EXACT 6
#define CVT_SEL_DATE 7

/* One backup selector of a list (tag "CVcvtool/bu selector"). */
typedef struct cvt_selector {
    struct cvt_selector *next;
    int kind;
    int64_t first, second; /* seconds since 1970 UTC: a range or a date's period */
    int number;            /* backup id of CVT_SEL_BACKUP and CVT_SEL_EXACT */
} cvt_selector;

/* ls flag word. */
#define CVT_LS_ONEPERLINE 0x1
#define CVT_LS_DIRECTORY 0x2
#define CVT_LS_LONG 0x4
#define CVT_LS_BACKUP 0x8
#define CVT_LS_MAX_GIVEN 0x10
#define CVT_LS_STARTAT_GIVEN 0x20
#define CVT_LS_NOTYPE 0x40
#define CVT_LS_LABEL 0x80
#define CVT_LS_NOHEADER 0x100
#define CVT_LS_POSITION 0x200
#define CVT_LS_INODE 0x400
#define CVT_LS_NOBACKUPID 0x800
#define CVT_LS_NOERRORS 0x1000
#define CVT_LS_NOSORT 0x2000
#define CVT_LS_NOESCAPE 0x4000
#define CVT_LS_SHORT 0x8000
#define CVT_LS_REVERSE 0x10000

/* Display times. */
#define CVT_TIME_NONE 0
#define CVT_TIME_MTIME 1
#define CVT_TIME_CTIME 2
#define CVT_TIME_UTIME 3

/* What a mode's ls operation is asked to list. */
typedef struct cvt_ls_args {
    uint32_t flags; /* CVT_LS_* */
    int32_t max, startat;
    int view;
    int number_format;
    int display_time;
    const cvt_selector *selectors;
    const struct tx_text_list *paths;
} cvt_ls_args;

typedef struct cvt_browse_context cvt_browse_context;

/* The browse context: which host is browsed, in which mode, where, and the
 * mode's operations. cd works on a copy and installs it on success. */
struct cvt_browse_context {
    int mode; /* CVT_BROWSE_* */
    int view; /* CVT_VIEW_* */
    struct qho_host *host;
    char *browse_path;   /* the "cd" variable's value, or null */
    char *absolute_path; /* the "canonical_cd" variable's value, or null */
    cvt_selector *selectors;
    int (*close)(cvt_browse_context *c, int full);
    /* fs is a CVT_BROWSE_PATH_SIZE buffer the commit may rewrite. */
    int (*cd_commit)(cvt_browse_context *c, char *fs, const char *snapshot, char *browse_path,
                     char *absolute_path);
    int (*cd_resolve)(cvt_browse_context *c, const char *fs, const char *snapshot,
                      const char *path, char *browse_path, int browse_size, char *absolute_path,
                      int absolute_size);
    int (*ls)(cvt_browse_context *c, const cvt_ls_args *args);
};

/* The session's browse context. */
KDTOOL_API cvt_browse_context *cvt__browse_session(void);
/* Mode and view words: 1 with the number, else 0 after "Error: bad value
 * for <what>, "<word>"." */
KDTOOL_API int cvt__browse_mode_word(const char *what, const char *word, int *mode);
KDTOOL_API int cvt__view_mode_word(const char *what, const char *word, int *view);
/* Names of a mode and a view: "" for 0, "UNKNOWN" for another number. */
KDTOOL_API const char *cvt__browse_mode_name(int mode);
KDTOOL_API const char *cvt__view_mode_name(int view);
/* Installs mode's operations (resetting the context when the mode
 * changes) and records view. Returns 1. */
KDTOOL_API int cvt__browse_set_mode(cvt_browse_context *c, int mode, int view);
/* Closes the mode fully, drops the selectors and the operations. 0 when the
 * close refused (nothing changed). */
KDTOOL_API int cvt__browse_reset(cvt_browse_context *c);
/* Closes the mode (not fully) and drops the host; paths and mode stay. */
KDTOOL_API int cvt__browse_close(cvt_browse_context *c);
/* Reset, paths freed, close. */
KDTOOL_API void cvt__browse_free(cvt_browse_context *c);
/* A copy of c with its own host object (fetched again by uuid), paths and
 * selectors. 0 after its message. */
KDTOOL_API int cvt__browse_copy(const cvt_browse_context *c, cvt_browse_context *copy);
/* Frees a copy's host, paths and selectors; the mode stays. */
KDTOOL_API void cvt__fbs_free(cvt_browse_context *c);
/* The session's end: the context freed and the catalog closed fully. */
KDTOOL_API void cvt__browse_end(void);

/* Browse option record of cd, pwd and ls. */
typedef struct cvt_browse_options {
    int long_count, short_count, oneperline, backup, directory, notype, label, noheader,
        position, inode, nobackupid, noerrors, nosort, noescape, reverse;
    int display_time; /* CVT_TIME_* */
    int32_t max, startat;
    int max_given, startat_given;
    int number_format;
    int mode, view; /* 0 when not given */
    char *host, *snapshot, *fs;
    int snapshot_given, fs_given;
    cvt_selector *selectors;
    int selectors_given;
    struct tx_text_list *paths;
} cvt_browse_options;

KDTOOL_API extern const struct go__option cvt__cd_options[];
KDTOOL_API extern const struct go__option cvt__pwd_options[];
KDTOOL_API extern const struct go__option cvt__ls_options[];
KDTOOL_API extern const struct go__option cvt__lsbu_options[];
/* Parses argv (argv[0] the command word) against table into *out. 0 after
 * the message (or when interrupted), with *out freed. */
KDTOOL_API int cvt__parse_browse_options(int argc, char **argv, int flags, const struct go__option *table,
                                         cvt_browse_options *out);
KDTOOL_API void cvt__free_browse_options(cvt_browse_options *o);

/* Selectors: one text, or a list (commas or blanks between). 0 after the
 * message. */
KDTOOL_API int cvt__parse_selector(const char *text, cvt_selector **out);
KDTOOL_API int cvt__parse_selector_list(const char *text, cvt_selector **list);
KDTOOL_API void cvt__free_selectors(cvt_selector **list);
/* The list's text ("latest" when empty) into a new block (mm__free with
 * tag "CVcvtool/selector text"); null when out of memory. */
KDTOOL_API char *cvt__selector_text(const cvt_selector *list);
/* Duplicates a selector list; 0 when out of memory. */
KDTOOL_API int cvt__copy_selectors(const cvt_selector *list, cvt_selector **out);

/* Variable setters of the browse variables. */
KDTOOL_API int cvt__set_browse_readonly_var(int operation, int variable, char *value);
KDTOOL_API int cvt__set_viewmode_var(int operation, int variable, char *value);
KDTOOL_API int cvt__set_browse_debug_var(int operation, int variable, char *value);
/* The session's browse-debug flag. */
KDTOOL_API int cvt__browse_debug(void);

/* Live and snapshot modes (NDMP hosts). */
KDTOOL_API int cvt__live_cd_resolve(cvt_browse_context *c, const char *fs, const char *snapshot,
                                    const char *path, char *browse_path, int browse_size,
                                    char *absolute_path, int absolute_size);
KDTOOL_API int cvt__ndmp_cd_resolve(cvt_browse_context *c, const char *fs, const char *snapshot,
                                    const char *path, char *browse_path, int browse_size,
                                    char *absolute_path, int absolute_size);
KDTOOL_API int cvt__live_cd_commit(cvt_browse_context *c, char *fs, const char *snapshot,
                                   char *browse_path, char *absolute_path);
KDTOOL_API int cvt__snapshot_cd_commit(cvt_browse_context *c, char *fs, const char *snapshot,
                                       char *browse_path, char *absolute_path);
/* Lists the context's directory on the NDMP server (also in snapshot
 * mode). */
KDTOOL_API int cvt__live_ls(cvt_browse_context *c, const cvt_ls_args *args);

/* Catalog mode (the client's backup catalog through kdixd). Each request
 * to the index daemon waits for its whole reply as long as the setting
 * KDTOOLINDEXTIMEOUT (environment, seconds) says, else the default; a
 * daemon that leaves a reply short cannot hold the tool for good. */
#define CVT_INDEX_TIMEOUT_SETTING "KDTOOLINDEXTIMEOUT"
#define CVT_INDEX_TIMEOUT_DEFAULT 60
KDTOOL_API int cvt__catalog_browse_close(cvt_browse_context *c, int full);
KDTOOL_API int cvt__catalog_cd_resolve(cvt_browse_context *c, const char *fs,
                                       const char *snapshot, const char *path, char *browse_path,
                                       int browse_size, char *absolute_path, int absolute_size);
KDTOOL_API int cvt__catalog_cd_commit(cvt_browse_context *c, char *fs, const char *snapshot,
                                      char *browse_path, char *absolute_path);
KDTOOL_API int cvt__catalog_ls(cvt_browse_context *c, const cvt_ls_args *args);
/* The ten-character mode text of mode into out (11 bytes). */
KDTOOL_API char *cvt__mode_text(unsigned int mode, char *out);

/* cd, pwd, ls and lsbu. */
KDTOOL_API int cvt__cd(int argc, char **argv);
KDTOOL_API int cvt__pwd(int argc, char **argv);
KDTOOL_API int cvt__ls(int argc, char **argv);
KDTOOL_API int cvt__lsbu(int argc, char **argv);

KDTOOL_END_DECLS

#endif
