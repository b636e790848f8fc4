/* The restore description file (RDF) in kdtar: qtar__read_rdf_file turns
 * the whole file, read a record at a time by the rdf library
 * (programs/rdf/rdf.h), into the session's name list. */
#ifndef KD_PROGRAMS_KDTAR_RDF_H
#define KD_PROGRAMS_KDTAR_RDF_H

#include <stdint.h>

#include "platform/errors/errors.h"
#include "programs/kdtar/kdtar.h"
#include "programs/rdf/rdf.h"

/* Exit statuses of the reader. */
#define QTAR_STATUS_RDF_VERSION 10

/* What a whole RDF gave the name list. */
typedef struct qtar_rdf_summary {
    int records;
    int positioned;   /* records with position bytes */
    int by_positions; /* every record had position bytes: restore entry by entry */
} qtar_rdf_summary;

QTAR_BEGIN_DECLS

/* Reads the RDF at path into opts' name list (mode: the session mode) and
 * fills *summary. When every record had position bytes the options'
 * position string is dropped. Returns 0, or the exit status after its
 * message: 1 (cannot open), 10 (another version), 9 (cannot read or close). */
QTAR_API int qtar__read_rdf_file(const char *path, qtar_options *opts, int mode,
                                 qtar_rdf_summary *summary);
/* The RDF named by -X rdf: builds its path (the per-job RDF name), reads it
 * and takes the early exit on failure. Returns the summary's by_positions. */
QTAR_API int qtar__read_rdf(qtar_options *opts, int mode);

/* Restoring by positions: locates the position of the first entry of the
 * session's name list that has position bytes and was not positioned yet,
 * marks it and sets *entry. Returns 1, or 0 (*entry null) when no such
 * entry is left. A position the drive cannot locate ends the session. */
QTAR_API int qtar__next_position(qtar_name **entry);

QTAR_END_DECLS

#endif
