/* The restore description file (RDF): what a restore job restores and
 * under which names. The service daemon writes it while it dispatches a
 * restore; kdtar reads it. A binary file: a header of two 32-bit big-endian
 * words (version, fields per record), then records of length-prefixed
 * fields; its layout is in programs/kdtar/README.md. */
#ifndef KD_PROGRAMS_RDF_RDF_H
#define KD_PROGRAMS_RDF_RDF_H

#include <stdint.h>

#include "platform/errors/errors.h"

#define RDF_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define RDF_BEGIN_DECLS extern "C" {
#define RDF_END_DECLS }
#else
#define RDF_BEGIN_DECLS
#define RDF_END_DECLS
#endif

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

/* One record. Texts are NUL-terminated. */
typedef struct rdf_record {
    char name[RDF_NAME_MAX + 1];
    char restore_as[RDF_NAME_MAX + 1]; /* empty: restored in place */
    unsigned char position[RDF_POSITION_MAX];
    int position_len; /* 0: no position bytes */
    uint64_t inode;   /* 0: none */
} rdf_record;

typedef struct rdf_file rdf_file;

RDF_BEGIN_DECLS

/* Registers the module's error table on the calling thread (counted). */
RDF_API int rdf__init(void);
RDF_API void rdf__term(void);

/* Opens the RDF at path and reads its header: *version and the number of
 * fields per record *fields. Errors: RDF_ERR_PREMATURE_EOF (a header
 * shorter than 8 bytes), system errors of the open and read. */
RDF_API int rdf__open(const char *path, rdf_file **out, int *version, int *fields, int *err);
/* Reads the next record. Errors: RDF_ERR_EOF (the file ends where a record
 * would start: the normal end), RDF_ERR_PREMATURE_EOF (fewer bytes than a
 * length says, or a length missing or cut short after the record began),
 * RDF_ERR_TOO_LARGE (a length larger than the field's buffer), system read
 * errors. */
RDF_API int rdf__read_record(rdf_file *f, rdf_record *rec, int *err);
/* Closes and frees f (null does nothing); for a file being written, its
 * buffered fields go out first. Errors: system write and close errors. */
RDF_API int rdf__close(rdf_file *f, int *err);

/* Creates (or truncates) the RDF of job id in this host's temp directory,
 * mode 0600 and never through a link, and writes the header (version 1,
 * fields per record). A header that cannot be written leaves no file.
 * Errors: those of cvcf__build_name, system errors. */
RDF_API int rdf__create(const char *job_id, int fields, rdf_file **out, int *err);
/* Appends one field: its length, then its bytes. Errors: system errors. */
RDF_API int rdf__write_field(rdf_file *f, const void *data, uint32_t length, int *err);

RDF_END_DECLS

#endif
