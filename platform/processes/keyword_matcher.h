/* Keyword matcher (cl__): claims keywords and their arguments from a command
 * line and complains about the keywords nobody claimed. Its state is one per
 * process (not per thread), guarded by a lock; the module keeps no error
 * codes. */
#ifndef KD_PLATFORM_KEYWORD_MATCHER_H
#define KD_PLATFORM_KEYWORD_MATCHER_H

#include "platform/common/export.h"

/* cl__set_options values. */
#define CL_DASH_STOPS 1    /* cl__get_arg skips dash words when starting, stops at them after */
#define CL_DASH_ORDINARY 2 /* dash words are ordinary arguments for cl__get_arg (the default) */

/* The longest pattern cl__match accepts, in characters. */
#define CL_PATTERN_MAX 35

FSP_BEGIN_DECLS

/* Remembers the argument vector (kept by reference: it must outlive its use),
 * marks every argument unclaimed and starts cl__get_arg at index 1. The
 * claimed marks take a block tagged "FSPcl/flags"; when it cannot be had the
 * matcher holds no arguments. argc 0 or a null argv forget the vector. Needs
 * mm__init on the calling thread. */
FSP_API void cl__init(int argc, char *const argv[]);

/* Matches word against pattern, in which an optional tail is written in
 * brackets ("-verb[ose]" matches "-verb" and "-verbose", nothing between).
 * A pattern without '[' must equal the word. Returns 1 on a match, 0
 * otherwise, and 0 for a null argument or a pattern longer than
 * CL_PATTERN_MAX. */
FSP_API int cl__match(const char *pattern, const char *word);

/* Claims the first unclaimed argument that matches pattern (cl__match) and
 * stores in *count (may be null) the number of unclaimed arguments that
 * follow it up to the next one beginning with '-'. Returns 1 when an
 * argument was claimed, else 0 with *count 0. */
FSP_API int cl__get_flag(const char *pattern, int *count);

/* Claims the next unclaimed argument and copies it into buf (size bytes, cut
 * and terminated; buf may be null). next 0 starts again from index 1, any
 * other value continues after the last argument taken. With CL_DASH_STOPS an
 * argument beginning with '-' is skipped when starting and ends the search
 * when continuing. Returns 1 when an argument was taken, 0 at the end. */
FSP_API int cl__get_arg(int next, char *buf, int size);

/* Sets (CL_DASH_STOPS) or clears (CL_DASH_ORDINARY) the option that makes
 * cl__get_arg stop at arguments beginning with '-'; other values change
 * nothing. */
FSP_API void cl__set_options(int options);

/* Prints "unrecognized or redundant keyword, \"%s\"\n" for the first
 * unclaimed argument that begins with '-' and "also \"%s\"\n" for each further
 * one on standard error, then ends the process with exit code 1. Returns when
 * there was none. */
FSP_API void cl__check_unclaimed(void);

FSP_END_DECLS

#endif
