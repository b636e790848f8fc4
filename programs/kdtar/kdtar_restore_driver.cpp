// The driver of the sessions that read an image: extract, list, label
// display, index and the EDCF listing. It reads the image's label, checks
// it, and hands the data to the NDMP restore.
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_restore.h"

namespace
{

using kd::qtar::session;

bool ndmp_image(const char *label)
{
    if (label == nullptr || qtar__label_version(label) < 6) return false;
    char type[17];
    qtar__label_text(label, QTAR_LB_NDMP_TYPE, 16, type, sizeof type);
    return type[0] != 0;
}

// An image that is not NDMP data must be met at its first section and on
// the volume asked for.
void check_match(const char *label, const char *given, bool reading)
{
    char wanted[QTAR_LABEL_SIZE];
    std::memcpy(wanted, label, sizeof wanted);
    qtar__label_set_number(wanted, QTAR_LB_SECTION, QTAR_LW_NUMBER, 1);
    qtar__label_set_number(wanted, QTAR_LB_SEQUENCE, QTAR_LW_NUMBER, 1);
    if (given != nullptr) qtar__label_set_text(wanted, QTAR_LB_VOLUME_ID, QTAR_LW_TEXT, given);
    if (!volume_label_check_match(label, wanted, 1) && reading)
        qtar__abort_and_exit(QTAR_STATUS_NOT_FIRST_SECTION);
    char id[QTAR_LW_TEXT + 1];
    qtar__label_text(label, QTAR_LB_VOLUME_ID, QTAR_LW_TEXT, id, sizeof id);
    qtar__set_volume_id(id);
}

} // namespace

extern "C" int qtar__restore_driver(int mode)
{
    kd::qtar::Session &s = session();
    qtar_options *o = s.opts;
    const bool index = o->index != 0;
    const bool reading = mode == QTAR_MODE_EXTRACT || mode == QTAR_MODE_LIST;
    open_archive(s.file_number, 0);
    if (o->position && index)
        qtar__fatal(QTAR_STATUS_CLI, "cannot generate index file when position data specified\n");

    char *label = volume_label_read();
    if (int st = qtar__restore_label_check(label, o->count['z'], index, o->volume_id != nullptr))
        qtar__abort_and_exit(st);
    const bool ndmp = ndmp_image(label);
    if (label != nullptr) {
        if (!o->position || ndmp) volume_label_show(label, 0);
        if (o->volume_id) qtar__set_volume_id(o->volume_id);
        if (!ndmp) check_match(label, o->volume_id, reading);
    }
    if (!reading && mode != QTAR_MODE_INDEX_VOLUME) {
        qtar__close_archive();
        return 0;
    }
    if (o->position && !ndmp) {
        qtar__goto_position(o->position, 1);
        s.position_state = 0;
    }
    if (ndmp && s.native)
        qtar__fatal(QTAR_STATUS_CLI, "the data you are restoring were backed up via NDMP; you may\n"
                                     "restore them only to a host running NDMP\n");
    // A listing shows another owner's file names, so every session that
    // reads a labelled image is checked, not only an extract.
    if (label != nullptr)
        if (int st = qtar__check_image_access(label, s.session_user)) qtar__abort_and_exit(st);
    if (ndmp && mode != QTAR_MODE_EXTRACT)
        qtar__fatal(QTAR_STATUS_CLI,
                    "this backup image contains NDMP \"dump\" backup data.  The only operations\n"
                    "permitted on its contents are 'backup' (kdtar -c or -g) and 'extract' (kdtar "
                    "-x).\n");
    cverror("the restore transfer is not part of this build\n");
    qtar__abort_and_exit(QTAR_STATUS_CLI);
}
