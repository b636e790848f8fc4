// The checkpoint commands and the media-movement reports: what the
// administrative server keeps for restartable backups and for volume
// movements, listed (and for checkpoints removed) by kdtool.
#ifndef KD_PROGRAMS_KDTOOL_VOLUMES_INTERNAL_KDTOOL_REPORTS_INTERNAL_H
#define KD_PROGRAMS_KDTOOL_VOLUMES_INTERNAL_KDTOOL_REPORTS_INTERNAL_H

#ifndef KDTOOL_BUILDING
#error "private header of kdtool: include programs/kdtool/volumes/kdtool_volumes.h"
#endif

#include <stdint.h>

#include "platform/processes/option_parsing.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/shell/kdtool_common.h"

/* Report type bits of catrpt and lsrpt. */
#define CVT_RPT_PICK 0x01
#define CVT_RPT_DIST 0x02
#define CVT_RPT_LOCATION 0x04
#define CVT_RPT_SCHEDULE 0x08
#define CVT_RPT_EXCEPTION 0x10
#define CVT_RPT_MISSING 0x20

/* One catrpt or lsrpt run's options (zeroed by the parser). */
typedef struct cvt_report_options {
    int long_count, short_count, type_given, location_given, from_given, to_given, intransit;
    unsigned types; /* CVT_RPT_* */
    struct tx_text_list *job_ids;
    int16_t from[3], to[3]; /* year, month, day */
    uu_uuid location;
} cvt_report_options;

KDTOOL_BEGIN_DECLS

/* Parses the words after argv[0] against table into *out: 1, or 0 after
 * the message with *out released. */
KDTOOL_API int cvt__parse_report_options(int argc, char **argv, int flags, const go__option *table,
                                         cvt_report_options *out);
KDTOOL_API void cvt__free_report_options(cvt_report_options *o);
/* -1, 0 or 1 by year, then month, then day. */
KDTOOL_API int cvt__compare_dates(const int16_t a[3], const int16_t b[3]);
/* The per-location reports: 1 to go on with the next location, 0 to stop
 * (after the message). */
KDTOOL_API int cvt__location_report(const cvt_report_options *o, const uu_uuid *location);
KDTOOL_API int cvt__exception_report(const cvt_report_options *o, const uu_uuid *location);
KDTOOL_API int cvt__missing_report(const cvt_report_options *o, const uu_uuid *location);

/* The report type words of text (comma or blank separated, any case) ORed
 * into *bits: 1, or 0 after "Error: unknown report type, %s." or a word
 * over 128 characters. */
KDTOOL_API int cvt__parse_report_types(const char *text, unsigned *bits);

/* The commands: status 0 or 1. */
KDTOOL_API int cvt__lscheckpoint(int argc, char **argv);
KDTOOL_API int cvt__rmcheckpoint(int argc, char **argv);
KDTOOL_API int cvt__catrpt(int argc, char **argv);
KDTOOL_API int cvt__lsrpt(int argc, char **argv);

KDTOOL_END_DECLS

#endif
