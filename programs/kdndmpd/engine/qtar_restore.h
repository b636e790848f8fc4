/* The restore side of the engine: the read loop over the archive blocks
 * (dsread_and) with its entry routines (extraction, listing, catalog), the
 * restore selection and replacement, the confinement of what a restore
 * writes to its destination, and the payload readers of the typed entries
 * (sparse maps, multi-section descriptors, compressed data).
 *
 * Main thread of the data service only; the read's state is process-wide
 * (a data service process serves one recover). */
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_RESTORE_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_RESTORE_H

#include <stdint.h>

#include "programs/kdndmpd/engine/qtar_engine.h"

struct nt_entry;

/* The entry status of a failed entry (merged into the exit value). */
#define QTAR_ENTRY_FAILED QTAR_EXIT_ALL_FAILED
/* The status of a directory whose final attributes could not be set. */
#define QTAR_ENTRY_DIR_ATTRS 63

/* The data sources whose sections a restore may decline. */
#define QTAR_SKIP_MSEX 0
#define QTAR_SKIP_EX2K 1
#define QTAR_SKIP_MSAD 2
#define QTAR_SKIP_MSCC 3
#define QTAR_SKIP_MSCS 4
#define QTAR_SKIP_MSSM 5
#define QTAR_SKIP_COUNT 6

/* Bytes of a sparse map's head; each pair is two 32-bit words. */
#define QTAR_SPARSE_HEAD 8
#define QTAR_SPARSE_PAIR 8

/* One archive entry as the read loop hands it to an entry routine. The
 * header record is used already: the entry's data starts at the current
 * record. */
typedef struct qtar_read_entry {
    qtar_entry q;             /* the name as read, size */
    char header[QTAR_RECORD]; /* a copy of the header record */
    char typeflag;
    const unsigned char *attributes; /* the ATTRIBUTES payload before it */
    int attributes_length;
    int section;    /* a section of the pending multi-section file */
    int64_t offset; /* its offset in that file */
} qtar_read_entry;

/* One pair of a sparse map: a run of data at its offset. */
typedef struct qtar_sparse_run {
    int64_t offset;
    int64_t length;
} qtar_sparse_run;

QTAR_BEGIN_DECLS

/* The read loop: entry routine (extract_archive, qtar__list_archive_entry,
 * qtar__index_archive_entry); *exit_value starts at -1 and ends at the
 * merged statuses (0 when nothing was merged). Returns the selection trees
 * not found (extract and list modes), else 0. */
QTAR_API int dsread_and(int (*routine)(void *entry, int *result), int *exit_value);

/* The entry routines; entry is a qtar_read_entry. */
QTAR_API int extract_archive(void *entry, int *result);
QTAR_API int qtar__list_archive_entry(void *entry, int *result);
QTAR_API int qtar__index_archive_entry(void *entry, int *result);
/* Applies the final attributes of the directories the restore made. */
QTAR_API void finish_dirs(void);

/* Selection and replacement over the recover's trees. */
QTAR_API int qtar__match_selection(const char *name);
/* Rewrites name (QTAR_ENTRY_PATH_MAX + 1 bytes) by the first replacement
 * record whose prefix it begins with; 1 when one applied. */
QTAR_API int qtar__apply_replacement(char *name);
/* Reports every tree not found; their count. */
QTAR_API int qtar__report_not_found(void);

/* n data bytes after a header into buffer (or a new block of n + 1 bytes,
 * tag "CVth/read_from_archive/name"), NUL ended; null at the end of the
 * archive (a block of its own is freed then). */
QTAR_API char *read_from_archive(int n, char *buffer);
/* Uses the records that hold bytes; 0 (after the line) when the archive
 * ends first. */
QTAR_API int skip_file(int64_t bytes);
/* Uses records up to and including the first whose first 48 bytes are
 * zero; 0 when the archive ends first. */
QTAR_API int skip_qmt_file(void);

/* Sets or clears a data source's section-skip flag (QTAR_SKIP_*). */
QTAR_API void qtar__set_section_skip(int source, int on);

/* The MULTIPART payload (payload bytes, of which the first 12 count: size high and low words in
 * network order, then the data-stream flag) read from the archive: *size, *flag. 0 when the archive
 * ends. */
QTAR_API int qtar__read_multipart(int32_t payload, int64_t *size, int *flag);
/* Converts a map that arrived in network order (SPARSENBO) in place:
 * the head's two words, then the pairs. length: the map's bytes. */
QTAR_API void qtar__ntoh_sparse_map(unsigned char *map, int length);
/* Reads and checks the map of a SPARSE or SPARSENBO entry of size bytes:
 * *runs (a block the caller frees with qtar__free, tag "QTAR/sparse map")
 * and *pairs, *rest the data bytes after the map's records. 1, or 0 when
 * the map does not hold (pairs beyond its payload, runs out of order or
 * overlapping, ends at 2^63 or above, data not matching the runs); the
 * map's records are used either way. */
QTAR_API int qtar__read_sparse_header(int typeflag, int64_t size, qtar_sparse_run **runs,
                                      int *pairs, int64_t *rest);

/* Expands a COMPRESSED entry's data (compressed bytes of the archive)
 * through the entry's write slot. 0 with "... not in compressed format"
 * for data without the magic bytes, and for a stream that breaks off or
 * holds a code the table cannot have. */
QTAR_API int qtar__expand_entry(struct nt_entry *entry, int64_t compressed);
/* Up to count of the entry's compressed bytes still to come into buffer
 * (deciphered a block at a time with backup encryption); bytes given, 0 at
 * the entry's end, -1 when the archive ends or the cipher fails. */
QTAR_API int qtar__read_compressed(unsigned char *buffer, int count);
/* Flags of qtar__compress. COMPATIBLE: a stream without block mode, as
 * the oldest readers take it: the first free code is 256, there is no
 * CLEAR, and a full table is kept to the end. */
#define QTAR_COMPRESS_COMPATIBLE 0x1

/* Compresses n bytes at maximum width bits (9..16) into *out (a block the
 * caller frees with qtar__free, tag "QTAR/compressed"), *out_length its
 * bytes; in block mode (a full table is cleared) unless flags hold
 * QTAR_COMPRESS_COMPATIBLE. 1, or 0 for a width out of range. */
QTAR_API int qtar__compress(const unsigned char *in, int64_t n, int bits, int flags,
                            unsigned char **out, int64_t *out_length);

QTAR_END_DECLS

#endif
