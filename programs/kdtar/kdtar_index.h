/* kdtar's catalog index writer: the index record stream of a backup image
 * (a local ascii index file on the administrative server, else the index
 * daemon kdixd), the VDW stream of a raw index, and the backup-dates
 * lookups. The record grammar is in programs/kdtar/README.md. */
#ifndef KD_PROGRAMS_KDTAR_INDEX_H
#define KD_PROGRAMS_KDTAR_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include "core/messaging/connection_manager.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/kdtar.h"

/* Longest text of one record before escaping. */
#define QTAR_INDEX_TEXT_MAX 1024
/* Bytes of one name block, and the free space below which the blocks go. */
#define QTAR_NAME_BLOCK 512
#define QTAR_NAME_BLOCK_LOW 260
/* Default index buffer file size in kilobytes, and its transfer chunk. */
#define QTAR_INDEX_BUFFER_KB 6144
#define QTAR_INDEX_CHUNK 524288
#define QTAR_VDW_BUFFER 8192

/* Index statuses. */
#define QTAR_STATUS_INDEX_MEMORY 6
#define QTAR_STATUS_INDEX_DAEMON 29
#define QTAR_STATUS_INDEX_CREATE 34

/* Index daemon component. */
#define QTAR_KDIXD_COMPONENT 22

/* Where and how an index is made. */
typedef struct qtar_index_setup {
    const uu_uuid *client;   /* the client host */
    const char *client_name; /* its name, for kdixd's "-a" argument */
    uint32_t backup_time;
    int raw;                /* a host of the product's own software: a VDW stream too */
    int max_buffer_kb;      /* the index policy's maxindexbuffer; negative: the default */
    const char *buffer_dir; /* the local policy's indexbufferdir; null or empty: temp dir */
    const cvd_cdesc *admin; /* the administrative server (null: cvd__admin_cdesc) */
} qtar_index_setup;

QTAR_BEGIN_DECLS

/* Opens the index: a local ascii index file when this host is the
 * administrative server (unless references are forced non-local), else a
 * remote index through kdixd. *local gets 1 for a local file; *path the
 * index file's name (heap). Returns 1; 0 when a local file could not be
 * made (the caller ends with QTAR_STATUS_INDEX_CREATE). Daemon failures end
 * the session with QTAR_STATUS_INDEX_DAEMON. */
QTAR_API int qtar__index_create(const qtar_index_setup *setup, int *local, char **path);
/* 1 while an index is open. */
QTAR_API int qtar__index_is_open(void);

/* One record: type and text (escaped; a text above 1024 characters is cut
 * for '#', '-' and '^' and ends the session with status 9 otherwise). */
QTAR_API void qtar__index_write(int type, const char *text);
QTAR_API void qtar__index_write_push(const char *name);
QTAR_API void qtar__index_write_pop(void);
QTAR_API void qtar__index_write_number(int type, int64_t number);
/* Already formatted whole records (strlen(data) must be below size). */
QTAR_API void qtar__index_write_buf(const char *data, int size);
/* Sends bytes to the target; returns the count written. */
QTAR_API int qtar__write_index_data(const char *data, int length);
/* Makes everything written so far reach the target. */
QTAR_API void qtar__index_flush(void);
/* qtar__index_write_pop_cwd and qtar__index_database (qtar_common.h) write
 * through this writer. */

/* Where the positions of an image read for its index come from: the
 * position query frequency in bytes (0: the index records no positions)
 * and the position base, the device position of the image's start without
 * its record number (empty until set). */
QTAR_API void qtar__index_set_query_frequency(int64_t bytes);
QTAR_API int64_t qtar__index_query_frequency(void);
QTAR_API void qtar__index_set_position_base(const char *text);
QTAR_API const char *qtar__index_position_base(void);

/* Completes the index (format stamp 2) and closes it. */
QTAR_API void qtar__index_stamp(void);
/* The raw index file this session stamped complete, a path on the
 * administrative server; empty when none was. */
QTAR_API const char *qtar__index_stamped_raw_path(void);
/* Closes the target and frees the buffers. */
QTAR_API void qtar__index_dump(void);
/* Records the restart uuid in the index. */
QTAR_API void qtar__index_set_restart_uuid(const uu_uuid *uuid);

/* The leading records of a tree: ':' client, 'd' device, 'c' working
 * directory (unless no_cwd or the path is absolute; also written to the
 * image as "###CWD" when cwd_entry), 'i' the path with '/' separators.
 * Returns 1, 0 when the working directory is not known. */
QTAR_API int qtar__index_tree_start(const char *client, const char *device, const char *path,
                                    int no_cwd, int cwd_entry);

/* Continues an index after a restart: the local file at path, or the
 * remote one through kdixd. Failures end the session with
 * QTAR_STATUS_INDEX_DAEMON. */
QTAR_API void qtar__index_reopen(const qtar_index_setup *setup, int local, const char *path);

/* The VDW lines of a tree from its section lists: volume ids and tags
 * (either may be null), start positions (hexadecimal texts) and cumulative
 * byte counts, two per section. Lists that disagree write nothing and
 * warn. Returns 1 when the lines were written. */
QTAR_API int qtar__vdw_tree_lines(const char *tree, const char *const *vids, int nvids,
                                  const char *const *tags, int ntags, const char *const *positions,
                                  int npositions, const uint64_t *bytes, int nbytes,
                                  int block_size);

/* 1 when the open index is a raw one (it has a VDW stream). */
QTAR_API int qtar__index_is_raw(void);
/* VDW records of a raw index. */
QTAR_API void qtar__vdw_write(int type, const char *text);
QTAR_API void qtar__flush_vdw_buf(void);

/* Index data of the data service, kept in order until flushed. */
QTAR_API void qtar__index_data_queue(const char *data, int length);
QTAR_API void qtar__index_data_flush(void);
QTAR_API void qtar__index_data_discard(void);

/* The index of this session: the client, backup time and raw flag of the
 * session and the index policy's buffer size and folder; the entry codec
 * learns that an index is open or closed. complete: stamp it first. */
QTAR_API int qtar__session_index_create(int *local, char **path);
QTAR_API void qtar__session_index_reopen(int local, const char *path);
QTAR_API void qtar__session_index_close(int complete);

/* Hands the session's options (verbosity, old format, display depth, the
 * stat option), the index state and the backup time to the entry codec;
 * session control calls it once the command line is read and again when
 * an index is opened or closed. */
QTAR_API void qtar__archive_settings(const qtar_options *options);

/* Backup dates: the time of the last backup of path below level (0 after a
 * warning) with the basis text the data service gave it into basis
 * (basis_size bytes; may be null), and the record of this one. */
QTAR_API int32_t qtar__backup_dates_lookup(const uu_uuid *host, const char *path, int level,
                                           char *basis, int basis_size);
QTAR_API void qtar__backup_dates_update(const uu_uuid *host, const char *path, int level,
                                        int32_t time, const char *basis);

QTAR_END_DECLS

#ifdef __cplusplus
namespace kd::qtar
{
/* The directory levels the index records enter and leave: whole records
 * as they go to the target, and a fresh start when an index is opened. */
void index_levels_note(const char *records, size_t length);
void index_levels_reset();
} // namespace kd::qtar
#endif

#endif
