/* The tools' vaulting reports (qtl__): the pick report (what to take out of
 * a location) and the distribution report (what goes where) of a media
 * movement job, written as small tag-marked files on the administrative
 * server, with a customer file for an offsite storage vendor, and mailed as
 * a text table to the source location's recipients. The mark-up, the files
 * and the table are described in core/tools/README.md.
 *
 * Every operation returns 1 on success and 0 with the reason in *err (0 on
 * success). */
#ifndef KD_CORE_TOOLS_REPORTS_H
#define KD_CORE_TOOLS_REPORTS_H

#include "core/common/export.h"
#include "core/config/configuration.h"
#include "core/tools/tools.h"

/* The longest line of the mark-up, and a buffer that holds one. */
#define QTL_RXML_LINE_MAX 511
#define QTL_RXML_LINE_SIZE (QTL_RXML_LINE_MAX + 1)

/* Tags of the mark-up. */
#define QTL_RXML_REPORT 1
#define QTL_RXML_PRODUCT 2
#define QTL_RXML_TYPE 3
#define QTL_RXML_LOCATION 4
#define QTL_RXML_CUSTID 5
#define QTL_RXML_ROW 6
#define QTL_RXML_VOLUME 7
#define QTL_RXML_BAR 8
#define QTL_RXML_MOVEDATE 9
#define QTL_RXML_MISSINGDATE 10
#define QTL_RXML_NEXTLOC 11
#define QTL_RXML_EXPCTLOC 12
#define QTL_RXML_LASTLOCATION 13
#define QTL_RXML_STATUS 14
#define QTL_RXML_END_ROW 15
#define QTL_RXML_END_REPORT 16

/* The report kinds: the configuration name kinds of the report files. */
#define QTL_REPORT_PICK CVCF_NK_PICK_REPORT
#define QTL_REPORT_DIST CVCF_NK_DIST_REPORT

struct rj_job;
struct qdb_oid_list;

CV_BEGIN_DECLS

/* One line of the mark-up into line (size bytes): two blanks per level of
 * the tag, "<name>", and with a text the text and "</name>".
 *   tag   QTL_RXML_*
 *   text  the element's text, or null for a tag alone
 * Errors: QTL_ERR_BAD_XML_TAG (a tag outside 1 to 16), CVCF_ERR_LINE_TOO_LONG
 * (more than QTL_RXML_LINE_MAX characters, or more than line holds). */
CV_API int qtl__rxml_createtag(int tag, const char *text, char *line, int size, int *err);

/* Reads the next line of a report: the characters between its first "<"
 * and ">" without blanks and slashes into tag (so a closing tag reads with
 * its opening tag's name), those after the first ">" up to the next "<"
 * into text (both QTL_RXML_LINE_SIZE bytes). An empty line gives empty
 * texts. The end of the file returns 0 with *err 0. Errors:
 * CVCF_ERR_LINE_TOO_LONG (a line of more than QTL_RXML_LINE_MAX
 * characters, consumed). */
CV_API int qtl__rxml_nexttxt(cvcf_cached_file *file, char *tag, char *text, int *err);

/* Renders the report of kind (QTL_REPORT_PICK or QTL_REPORT_DIST) of job
 * jobid, fetched from the administrative server, as a text table into the
 * file at path (created mode 0600, or an existing file replaced; never
 * through a symbolic link). A volume id or barcode of more than 31
 * characters, or a move date of more than 11, is cut. Errors:
 * CVCF_ERR_UNSUPPORTED_KIND, RJ_ERR_NOT_JOBID (an id that does not decode),
 * the fetch's, those of qtl__rxml_nexttxt, system errors. */
CV_API int qtl__rxml_to_txt(const char *path, int kind, const char *jobid, int *err);

/* Writes the report of kind (QTL_REPORT_PICK or QTL_REPORT_DIST) of a media
 * movement job (its type data an rj_mm_data) on the administrative server:
 * a row for every volume of volumes, or of the job's own list when volumes
 * is null, that can be read (one that cannot is printed and left out); the
 * customer file when the source location is a vault (no device) with
 * notification 1 and a customer id; then the text table mailed to the
 * source location's recipients (best effort: failures are printed). The
 * report and customer file names come from the job id, which must decode.
 * Errors: CVCF_ERR_UNSUPPORTED_KIND, RJ_ERR_NOT_JOBID, RJ_ERR_NO_JOB_DATA
 * (no movement data), the location fetches', the catalog connect's, the
 * file creations' and write-backs', those of qtl__rxml_createtag. */
CV_API int qtl__vol_create_report(const struct rj_job *job, const struct qdb_oid_list *volumes,
                                  int kind, int *err);

CV_END_DECLS

#endif
