/* The wildcard expander of backup paths: "*", "?" and bracket classes,
 * matched a character (not a byte) at a time, optionally ignoring letter
 * case, with the separator taken from the pattern. kdtar's BDF reader and
 * the data service's path expansion both call it. A byte of a name that is
 * not UTF-8 matches only itself and comes back unchanged. */
#ifndef KD_PROGRAMS_KDTAR_COMMON_QTAR_GLOB_H
#define KD_PROGRAMS_KDTAR_COMMON_QTAR_GLOB_H

#include "programs/archive/common/qtar_common.h"

QTAR_BEGIN_DECLS

#define GLOB_X_APPEND 0x001     /* add to the matches already in the result */
#define GLOB_X_DOOFFS 0x002     /* keep result->offs empty slots in front */
#define GLOB_X_MARK 0x010       /* a directory gets a trailing separator */
#define GLOB_X_NOCHECK 0x020    /* no match: the pattern itself */
#define GLOB_X_NOSORT 0x040     /* leave the matches in directory order */
#define GLOB_X_QUOTE 0x080      /* a backslash makes the next character literal */
#define GLOB_X_NOMAGIC 0x100    /* no match and no wildcard: the pattern itself */
#define GLOB_X_IGNORECASE 0x200 /* letters match either case */
#define GLOB_X_MAGIC 0x8000     /* set in result->flags: the pattern held a wildcard */

#define GLOB_X_MAX_PATTERN 259

typedef struct glob_result {
    int count; /* matches */
    int offs;  /* empty slots in front of them */
    int flags;
    int (*errfunc)(const char *path, int error); /* kept for the caller, not called */
    char **pathv; /* offs null slots, count paths, a null pointer; tag "CVgl/globextend/pathv" */
} glob_result;

/* 0, or -1 when memory runs out or the pattern is longer than
 * GLOB_X_MAX_PATTERN characters. No match is 0 with no new paths. */
QTAR_API int glob_expand(const char *pattern, int flags, int (*errfunc)(const char *, int),
                         glob_result *result);
/* Appends a copy of path ("CVgl/globextend/copy"); 0 or -1. */
QTAR_API int globextend(const char *path, glob_result *result);
QTAR_API void glob_free(glob_result *result);

QTAR_END_DECLS

#endif
