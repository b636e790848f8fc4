/* The NDMP environment data container (EDCF) of an image made by another
 * maker's data service: the environment a restore hands back, with where
 * each path's data lie on tape. Its text form and on-tape entries are
 * described in programs/kdtar/README.md.
 *
 * Operations return 0, or the exit status after printing their message;
 * nothing here exits the process. */
#ifndef KD_PROGRAMS_KDTAR_NDMP_EDCF_H
#define KD_PROGRAMS_KDTAR_NDMP_EDCF_H

#include <stdint.h>
#include <stdio.h>

#include "platform/text/text.h"
#include "programs/kdtar/kdtar.h"

/* Lines longer than this are cut. */
#define QTARNDMP_EDCF_LINE_MAX 2047
/* Section indexes at or above this are ignored (mutated text). */
#define QTARNDMP_EDCF_SECTIONS_MAX 4096

/* One volume section of a path's data. */
typedef struct qtarndmp_edcf_section {
    struct qtarndmp_edcf_section *next;
    int32_t number;
    uint64_t cum_bytes_eos;  /* bytes from the path's start to this section's end */
    uint64_t cum_blocks_eos; /* mover record number at this section's end */
    char *volume_id;         /* null: none */
} qtarndmp_edcf_section;

/* One path group of the EDCF. */
typedef struct qtarndmp_edcf_tree {
    struct qtarndmp_edcf_tree *next;
    char *path;
    char *real_path;   /* REALPATH; null: none */
    char *backup_type; /* TYPE; null: none */
    tx_text_list *env; /* the data service's variables, name=value */
    int n_sections;
    qtarndmp_edcf_section *sections;
    uint64_t first_block;
    int32_t first_section, last_section;
} qtarndmp_edcf_tree;

QTAR_BEGIN_DECLS

/* "0x" or "0X" and hexadecimal digits, 3 to 18 characters: 1 with *value,
 * else 0. */
QTAR_API int qtarndmp__parse_hex64(const char *text, uint64_t *value);
/* Parses the whole file into *trees (the caller frees them). 0, or 9 when
 * memory runs out (the trees so far stay in *trees). */
QTAR_API int qtarndmp__read_edcf(FILE *file, qtarndmp_edcf_tree **trees);
QTAR_API void qtarndmp__free_edcf(qtarndmp_edcf_tree **trees);
/* Tape blocks of record_size the EDCF's entry of length bytes takes. */
QTAR_API int qtarndmp__edcf_blocks(int record_size, long length);
/* Writes the session's EDCF after the image's data through the mover's
 * tape device: its entry, then, past one block, the backpointer. 0 or 9. */
QTAR_API int qtarndmp__write_edcf(void);
/* The end of the NDMP part of a backup (backup 1) or restore: the EDCF
 * written and saved, the position file saved, the last filemark, SCSI
 * mode, the separate data connection closed. 0 or the exit status. */
QTAR_API int qtarndmp__finish(int backup);

QTAR_END_DECLS

#endif
