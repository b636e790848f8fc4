/* The archive engine as the data service sees it: one table of entries
 * that the engine fills when it is linked in. The data service calls the
 * engine only through this table, so the service runs (and its tests run
 * with an engine of their own) before the engine is wired. An entry left
 * null is reported when a backup or recover needs it: the operation is
 * answered, then halted INTERNAL_ERROR with a log line naming the entry.
 *
 * The engine leaves from any depth through its cvexit entry when it has
 * one (the exchange's status-93 exit takes it too), else through
 * ndmpdDataEngineExit: either way the status is recorded for the
 * operation, the exit returns, and the engine returns through its callers
 * (nothing more of it goes to the image or the session once it has left)
 * to the start handler, which halts with the status. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_DATA_ENGINE_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_DATA_ENGINE_H

#include "platform/common/export.h"

struct bt_tree;
struct qtar_entry;

/* An entry routine of the read loop: (entry context, result out). */
typedef int (*ndmpd_entry_routine)(void *entry, int *result);

typedef struct ndmpd_engine {
    /* Backup: the directory sorter's set-up, then one tree (the starting
     * exit value -1); returns the exit value. */
    void (*qtar__init_dir_sort)(void);
    int (*create_archive)(struct bt_tree *tree, int exit_value);
    /* Recover: the read loop with its entry routine; returns the trees not
     * found. The time set-up runs before an extraction. */
    int (*dsread_and)(ndmpd_entry_routine routine, int *exit_value);
    ndmpd_entry_routine extract_archive;
    ndmpd_entry_routine qtar__index_archive_entry;
    ndmpd_entry_routine qtar__list_archive_entry;
    void (*qtar__mark_start_time)(void);
    /* The block buffer: the first block (flag as SvcndmpdGetBuf), the
     * records used of the current block, zeroing its rest and passing it
     * on (size: one block in bytes). */
    int (*qtar__get_block_buffer)(int flag);
    int (*qtar__records_used)(void);
    void (*qtar__clear_block_rest)(void);
    int (*qtar__next_block)(int size);
    /* The header codec over the engine's block: the current record (record
     * null) made into a header for the entry, and the header finished
     * (checksum, record taken). A backup of the last image ends with its
     * end-of-backup record through these. */
    char *(*qtar__start_header)(struct qtar_entry *entry, const char *name, char *record);
    void (*qtar__finish_header)(struct qtar_entry *entry, char *record);
    /* The request's KD_EXTR and KD_INDEX options (1 on). */
    int (*kd_extr)(void);
    int (*kd_index)(void);
    /* The index output's reset, once the exit is armed and before
     * the first block is taken. */
    int (*dsinit_index)(void);
    /* The engine's exit: its own steps, then ndmpdDataEngineExit; returns
     * while an operation runs. */
    void (*cvexit)(int status);
} ndmpd_engine;

FSP_BEGIN_DECLS

/* Makes engine (copied) the data service's engine; null empties it. */
FSP_API void ndmpdSetEngine(const ndmpd_engine *engine);
/* The engine in use (never null; its entries may be). */
FSP_API const ndmpd_engine *ndmpdGetEngine(void);
/* Records the engine's exit with status (0 becomes 93) for the operation
 * that runs: the first exit's status is kept, and the engine is to return
 * through its callers. Without an operation the status-93 exit of the
 * service is taken. Returns either way. */
FSP_API void ndmpdDataEngineExit(int status);
/* The status the engine left the running operation with; 0 while it runs
 * on or when no operation runs. */
FSP_API int ndmpdDataEngineExitStatus(void);

FSP_END_DECLS

#endif
