/* An NDMP backup of one backup-description entry: the state it keeps while
 * the data service and the mover run, the notification loop that answers
 * their pauses and halts, and the checkpoints of a restartable backup.
 *
 * Operations return 0, or the exit status after printing their message;
 * nothing here exits the process. */
#ifndef KD_PROGRAMS_KDTAR_NDMP_BACKUP_H
#define KD_PROGRAMS_KDTAR_NDMP_BACKUP_H

#include <stdint.h>

#include "core/jobs/restart_manager.h"
#include "core/catalog/volume_label.h"
#include "core/objects/host_objects.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

/* All ones: no checkpoints, an infinite window. */
#define QTARNDMP_NO_CHECKPOINTS UINT64_MAX
/* Volume ends one entry's data may cross. */
#define QTARNDMP_EOV_MAX 256

/* What the volume layer says of the volume in the drive. */
typedef struct qtarndmp_label_info {
    int current; /* a volume label is current */
    char volume_id[40], volume_tag[40];
    int section;
} qtarndmp_label_info;

/* The volume layer under an NDMP backup; set by the driver (a null
 * operation fails the step that needs it with status 9). */
typedef struct qtarndmp_volume_ops {
    /* The current label. */
    void (*label)(qtarndmp_label_info *out);
    /* The tape position text of the drive (position and record count). */
    int (*position)(char *text, int size);
    /* At end of medium: the continuation label written and the next
     * volume in place and labelled. 0 or the exit status. */
    int (*end_of_volume)(void);
    /* Device layer: back over one filemark. 0 or the exit status. */
    int (*backspace_filemark)(void);
    /* Restore: reads the label after a tape file into out; 1 read, 0 none. */
    int (*read_label)(qtarndmp_label_info *out);
    /* Device layer: back over one record. 0 or the exit status. */
    int (*backspace_record)(void);
} qtarndmp_volume_ops;

/* The checkpoint data file's fixed block and its size. */
#define QTARNDMP_CKPT_BLOCK 12696
#define QTARNDMP_CKPT_LABEL QVL_LABEL_SIZE
#define QTARNDMP_CKPT_HISTORY 1180
#define QTARNDMP_CKPT_SLOT 1048

/* One backup-description entry's state in a checkpoint. */
typedef struct qtarndmp_ckpt_entry {
    int32_t status;
    int32_t started, completed;
    char *volume_info; /* text-list string form; null: none (tag of the list) */
} qtarndmp_ckpt_entry;

/* A section of the image on an earlier volume: its catalog record and the
 * image's size in KB at its end (as the session's section size list). */
typedef struct qtarndmp_ckpt_section {
    int32_t volume_oid, section_oid;
    uint64_t kb;
} qtarndmp_ckpt_section;

/* What the backup driver keeps in a checkpoint; filled by the driver before
 * each one, and back from the file on a restart. */
typedef struct qtarndmp_ckpt_driver {
    int32_t file_number, create_time, comp_time;
    unsigned char first_label[QTARNDMP_CKPT_LABEL], current_label[QTARNDMP_CKPT_LABEL];
    int32_t values[3]; /* level for the backup dates, exit value, comparison time */
    unsigned char stats[152];
    char ascii_index[1024];
    unsigned char index_state;
    char volume_id[36];
    int history_count;      /* records of QTARNDMP_CKPT_HISTORY bytes */
    unsigned char *history; /* the driver's (mm tag "DVdvtar/ckpt history") */
    int entry_count;
    qtarndmp_ckpt_entry *entries;
    int section_count;               /* the sections before the current one */
    qtarndmp_ckpt_section *sections; /* mm tag "DVdvtar/ckpt sections" */
    /* Set by the file: restored EDCF and position uuids (network form). */
    unsigned char edcf_uuid[16], pos_uuid[16];
} qtarndmp_ckpt_driver;

/* Per-entry and per-session state of NDMP backups. */
typedef struct qtarndmp_backup {
    qtarndmp_volume_ops volume;
    uint64_t checkpoint_frequency;
    uint32_t basis_records; /* added to every mover state read */
    uint64_t basis_bytes;
    /* Flags of the entry. */
    int context_created, restart_usable, establish_due, fh_position_seen;
    int window_set_once, captured, restart_indicated;
    uint64_t first_fh_position;    /* the first non-zero one seen */
    np_mover_state captured_state; /* the first read with capture (address null) */
    int checkpoints;               /* taken in this backup */
    int entry_number;              /* of the entry in progress, from 0 */
    uint32_t first_block, current_block;
    int32_t s_first_section, s_last_section;
    tx_text_list *s_vids, *s_vtags, *s_vol_start_pos;
    /* Per volume end: cumulative bytes and the mover's record number. */
    uint64_t eov_bytes[QTARNDMP_EOV_MAX];
    uint32_t eov_records[QTARNDMP_EOV_MAX];
    int eov_count;
    int index_pending; /* buffered index data waits */
    /* A restore: the mover closed after the data's end, and the volume on
     * which the data started (the restore sets it before the loop). */
    int mover_closed;
    char saved_vid[40];
    /* The work a pause needs, for tests; null: the real step. */
    int (*take_checkpoint)(const np_mover_state *state);
    int (*establish_context)(void);
    /* Restart: the data service's context handle, the job's context and
     * the checkpoint's file slots and file-history state. */
    np_bre_cxth *context;
    rre_context job_context;
    int has_restart_uuid;
    qtarndmp_ckpt_driver *driver;
    unsigned char slots[8][QTARNDMP_CKPT_SLOT];
    unsigned char fh_state[24]; /* offsets 12604 to 12627 of the block */
    uint64_t restart_offset;    /* bytes moved at the checkpoint */
    uint32_t restart_records;
} qtarndmp_backup;

/* One backup-description entry as an NDMP backup sees it. */
typedef struct qtarndmp_backup_entry {
    const char *path;
    int level;
    char base_date[64];              /* in, and DUMP_DATE out; empty: none */
    const qtarndmp_tree_entry *tree; /* an own data service's group; null: none */
    int status;                      /* out: 0 or the kdtar status */
} qtarndmp_backup_entry;

/* Where the mover and the data service run, for the address order. */
typedef struct qtarndmp_hosts {
    const qho_host *tape_server, *client;
} qtarndmp_hosts;

QTAR_BEGIN_DECLS

/* The checkpoint frequency in bytes from the policy text of a full or an
 * incremental backup; QTARNDMP_NO_CHECKPOINTS for an own data service or a
 * text without its unit (warned unless the client runs this system). */
QTAR_API uint64_t qtarndmp__checkpoint_frequency(const char *text, int full, int record_size,
                                                 int own_data_service, int native_client);
/* The environment of another maker's data service for entry (replacing
 * adds), without the host's and policy's pairs. Returns 1, 0 without memory. */
QTAR_API int qtarndmp__backup_env(const qtarndmp_backup_entry *entry, np_env **env);
/* The environment of an own data service (appending adds): the entry's
 * BEGINTREE group, DATA_PDATE per earlier date, DATA_BLOCK_SIZE, and
 * DATA_ENCRYPT. Returns 1, 0 without memory. */
QTAR_API int qtarndmp__kdn_env(const qtarndmp_backup_entry *entry, const int64_t *dates,
                               int last_date, np_env **env);
/* Backs up one entry (null: a database job's one stream); the status is
 * also in entry->status. dates: previous backup dates (seconds), indexes
 * 0 to last_date. */
QTAR_API int qtarndmp__backup_path(qtarndmp_backup_entry *entry, const qtarndmp_hosts *hosts,
                                   const int64_t *dates, int last_date);
/* Tells the mover to listen (with an own mover's arguments first); the
 * address goes to *addr (the caller's). 0 or 23. */
QTAR_API int qtarndmp__mover_listen(const qtarndmp_hosts *hosts, np_addr **addr);
/* Puts the preferred interface's address of the mover first. */
QTAR_API void qtarndmp__apply_pni(const qtarndmp_hosts *hosts, np_addr *addr);
QTAR_API void qtarndmp__default_pni(const qtarndmp_hosts *hosts, np_addr *addr);
/* The backup window; 0 or 41. */
QTAR_API int qtarndmp__set_backup_window(int restartable);
/* The mover must be idle (and, for a restore, take the record size);
 * 0, 23 or 41. */
QTAR_API int qtarndmp__check_mover_idle(void);

/* Checkpoints and restart. */
QTAR_API int qtarndmp__establish_restart_context(void);
QTAR_API int qtarndmp__take_checkpoint(const np_mover_state *state);
/* Records an open file of kind in its slot (flushed, synced; the EDCF and
 * position file copied aside); 0 when it cannot be recorded. */
QTAR_API int qtarndmp__checkpoint_file(int kind, FILE *file);
/* Reads the checkpoint of the job's context back; entry_count: entries of
 * the current backup description. 0, 9, 37 or 38. */
QTAR_API int qtarndmp__read_checkpoint(const rre_context *context, int entry_count);
QTAR_API int qtarndmp__open_bulk_file_for_restart(int kind, FILE **file);
/* The NODE record at which a backup restarts before offset. 0 or 37. */
QTAR_API int qtarndmp__find_restart_node(FILE *node_file, uint64_t offset, unsigned char record[72],
                                         uint64_t *node_count);
/* At exit: the job's restart state goes unless a failure may still use it. */
QTAR_API void qtarndmp__restart_cleanup(int status);
/* The name of the checkpoint copy of kind into out; 0 or 9. */
QTAR_API int qtarndmp__checkpoint_name(int kind, char *out, size_t size);

QTAR_API qtarndmp_backup *qtarndmp__backup(void);
/* Frees the entry's lists and clears the per-entry state (the volume
 * operations, the checkpoint count and the hooks stay). */
QTAR_API void qtarndmp__reset_backup(void);

/* Waits for notifications until a condition of which holds (1 mover not
 * active, 2 mover halted, 4 data not active, 8 data halted) or limit
 * seconds pass (negative: no limit). 0 or 9. */
QTAR_API int await_ndmp_event(int which, int limit);
/* Answers the services until both are idle; the operation's status (0 or
 * the data service's extended status on success). env receives the data
 * service's environment, final the mover's state when stopped. */
QTAR_API int qtarndmp__monitor(np_env **env, np_mover_state *final);
/* The operation's status from the final reasons (both services idle);
 * media_error: a tape write failure was logged. Prints the messages. */
QTAR_API int qtarndmp__monitor_result(int media_error, int data_reason, int mover_reason,
                                      int success);
/* Adds the basis of a restarted backup to a mover state just read; with
 * capture the first such state of a backup is kept as the captured one. */
QTAR_API void qtarndmp__take_mover_state(np_mover_state *state, int capture);
/* Reads the mover's state with capture (0 or 23 after the message). */
QTAR_API int qtarndmp__capture_mover_state(void);
/* The mover state the final counters come from: the captured one for a
 * mover whose first state alone is exact, when one was captured, else
 * final. */
QTAR_API const np_mover_state *qtarndmp__counted_mover_state(const np_mover_state *final);
/* Records a volume end: the mover's bytes must be its record size times
 * its record number (else 95 after the messages). 0, 6 or 95. */
QTAR_API int qtarndmp__note_volume_end(const np_mover_state *state);
/* Appends where the image's section on the current volume starts (the
 * tape position text less its last four characters) to b's s_vol_start_pos;
 * nothing without a position. trace: the tag of a trace line for what was
 * added, or null. 0, or 6 after "can't add volume start position to text
 * list". */
QTAR_API int qtarndmp__add_volume_start(qtarndmp_backup *b, const char *trace);
/* With a volume label current: its section becomes b's last section (with
 * first, its first too) and its volume id and tag are appended to s_vids
 * and s_vtags. 0, or 6 after "can't add volume id (tag) to text list". */
QTAR_API int qtarndmp__add_volume_label(qtarndmp_backup *b, int first, const char *trace);
/* Whether an end of window allows a checkpoint; env is the data service's
 * environment (ACL_START). Traces why not. */
QTAR_API int qtarndmp__checkpoint_allowed(uint64_t bytes_moved, const np_env *env);

QTAR_END_DECLS

#endif
