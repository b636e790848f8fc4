/* The restore description file (RDF) reader of kdtar.
 *
 * An RDF names what a restore job restores: a binary file of records, one
 * per name, whose layout is in programs/kdtar/README.md. The reader hands
 * back one record at a time; qtar__read_rdf_file turns the whole file into
 * the session's name list. */
#ifndef KD_PROGRAMS_KDTAR_RDF_H
#define KD_PROGRAMS_KDTAR_RDF_H

#include <stdint.h>

#include "platform/errors/errors.h"
#include "programs/kdtar/kdtar.h"

/* The RDF version this reader understands. */
#define RDF_VERSION 1
/* Field buffers: names and restore-as paths, position bytes, and the fields
 * beyond the fourth, which are read and dropped. */
#define RDF_NAME_MAX 1023
#define RDF_POSITION_MAX 20
#define RDF_EXTRA_MAX 2048
/* The length of an inode field that carries an inode. */
#define RDF_INODE_LEN 8

#define RDF_ERRORS(X)                                                                              \
    X(RDF_ERR_PREMATURE_EOF, 0x2000bc01, "premature EOF in RDF")                                   \
    X(RDF_ERR_EOF, 0x2000bc02, "EOF in RDF")                                                       \
    X(RDF_ERR_TOO_LARGE, 0x2000bc03, "RDF item too large to fit in buffer")
enum { RDF_ERRORS(ER_CODE_CONSTANT) };

/* Exit statuses of the reader. */
#define QTAR_STATUS_RDF_VERSION 10

/* One record. Texts are NUL-terminated. */
typedef struct rdf_record {
    char name[RDF_NAME_MAX + 1];
    char restore_as[RDF_NAME_MAX + 1]; /* empty: restored in place */
    unsigned char position[RDF_POSITION_MAX];
    int position_len; /* 0: no position bytes */
    uint64_t inode;   /* 0: none */
} rdf_record;

typedef struct rdf_file rdf_file;

/* What a whole RDF gave the name list. */
typedef struct qtar_rdf_summary {
    int records;
    int positioned;   /* records with position bytes */
    int by_positions; /* every record had position bytes: restore entry by entry */
} qtar_rdf_summary;

QTAR_BEGIN_DECLS

/* Registers the module's error table on the calling thread (counted). */
QTAR_API int rdf__init(void);
QTAR_API void rdf__term(void);

/* Opens the RDF at path and reads its header: *version and the number of
 * fields per record *fields. Errors: RDF_ERR_PREMATURE_EOF (a header
 * shorter than 8 bytes), system errors of the open and read. */
QTAR_API int rdf__open(const char *path, rdf_file **out, int *version, int *fields, int *err);
/* Reads the next record. Errors: RDF_ERR_EOF (the file ends where a record
 * would start: the normal end), RDF_ERR_PREMATURE_EOF (fewer bytes than a
 * length says, or a length missing or cut short after the record began),
 * RDF_ERR_TOO_LARGE (a length larger than the field's buffer), system read
 * errors. */
QTAR_API int rdf__read_record(rdf_file *f, rdf_record *rec, int *err);
/* Closes and frees f (null does nothing). Errors: system close errors. */
QTAR_API int rdf__close(rdf_file *f, int *err);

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
