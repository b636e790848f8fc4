// What the backup driver's files share: the state of the image being
// written, and the restart of a checkpointed backup.
#ifndef KD_PROGRAMS_KDTAR_BACKUP_STATE_H
#define KD_PROGRAMS_KDTAR_BACKUP_STATE_H
#ifndef KDTAR_BUILDING
#error "private header of kdtar: include programs/kdtar/kdtar_backup_driver.h instead"
#endif

#include <string>

#include "core/jobs/restart_manager.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"

namespace kd::qtar
{

struct BackupState {
    int dates_level = 0;
    int combined = -1;
    int32_t create_time = 0;
    // The index file's name as the index writer made it (mm__free).
    char *index_path = nullptr;
    int index_local = 0;
    char first_label[QVL_LABEL_SIZE] = {};
    bool first_label_set = false;
    rre_context context{}; // the job's restart context (restart only)
    std::string restart_position;
    qtarndmp_ckpt_driver checkpoint{};
};

BackupState &backup_state();

// The job's restart context, checked: a backup job with job data and a
// context it names. Ends the session with status 37 otherwise.
void read_restart_context(BackupState &b);
// Takes back what the checkpoint kept of the driver: the image's file
// number and time, its labels and history, the index, and each entry's
// status. Ends the session on failure.
void apply_checkpoint(BackupState &b);
// Installs the step that brings the driver's part of a checkpoint up to
// date before each checkpoint is written.
void install_checkpoint_hook();
// Frees what the driver's part of the checkpoint holds.
void free_checkpoint_data(BackupState &b);

} // namespace kd::qtar

#endif
