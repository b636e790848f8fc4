// The driver of the sessions that read an image: extract, list, label
// display, index and the EDCF listing. It reads the image's label, checks
// it, records it, and hands the data to the NDMP restore.
#include <cstring>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/media/device_manager.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_restore.h"
#include "programs/kdtar/kdtar_volume.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_edcf.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_restore.h"

namespace
{

using kd::qtar::session;

constexpr int kStatusNoEnvironment = 6;
constexpr int kKdClient = 16;
// A restore job's data: byte 0 says the tape's images carry no key
// information; this bit of byte 7 lets a key mismatch go on.
constexpr unsigned char kIgnoreMismatch = 0x20;

bool ndmp_image(const char *label)
{
    if (label == nullptr || qvl__label_version(label) < 6) return false;
    char type[17];
    qvl__label_text(label, QVL_LB_NDMP_TYPE, 16, type, sizeof type);
    return type[0] != 0;
}

// An image that is not NDMP data must be met at its first section and on
// the volume asked for.
void check_match(const char *label, const char *given, bool reading)
{
    char wanted[QVL_LABEL_SIZE];
    std::memcpy(wanted, label, sizeof wanted);
    qvl__label_set_number(wanted, QVL_LB_SECTION, QVL_LW_NUMBER, 1);
    qvl__label_set_number(wanted, QVL_LB_SEQUENCE, QVL_LW_NUMBER, 1);
    if (given != nullptr) qvl__label_set_text(wanted, QVL_LB_VOLUME_ID, QVL_LW_TEXT, given);
    if (!volume_label_check_match(label, wanted, 1) && reading)
        qtar__abort_and_exit(QTAR_STATUS_NOT_FIRST_SECTION);
    char id[QVL_LW_TEXT + 1];
    qvl__label_text(label, QVL_LB_VOLUME_ID, QVL_LW_TEXT, id, sizeof id);
    qtar__set_volume_id(id);
}

struct JobFlags {
    bool no_label_encryption = true;
    bool ignore_mismatch = false;
};

JobFlags job_flags()
{
    const kd::qtar::Session &s = session();
    JobFlags f;
    if (s.job == nullptr) return f;
    f.no_label_encryption = false;
    if (s.job->job_type != RJ_TYPE_RESTORE || s.job->type_data == nullptr) return f;
    const auto *re = static_cast<const rj_re_data *>(s.job->type_data);
    f.no_label_encryption = re->raw != 0;
    f.ignore_mismatch = (re->rflags & kIgnoreMismatch) != 0;
    return f;
}

// The label event of an image about to be read, and its section in the
// session's list. Returns the section's oid.
int32_t record_image(const char *label)
{
    char copy[QVL_LABEL_SIZE];
    std::memcpy(copy, label, sizeof copy);
    int32_t volume = 0, image = 0;
    int err = 0;
    if (!record_label_event(QDB_LEV_READ, copy, &volume, &image, &err))
        qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n", er__get_error(err));
    qtar_section_oid *entry = nullptr;
    int created = 0;
    if (image != 0 && !section_oid_list_add(volume, image, &entry, &created, &err))
        qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record archive oid during label event - %s\n",
                    er__get_error(err));
    return image;
}

// Opens the index of the host that provided the data and starts it.
void open_index(const char *label)
{
    kd::qtar::Session &s = session();
    if (label != nullptr) {
        char client[QVL_LW_TEXT + 1];
        qvl__label_text(label, QVL_LB_CLIENT, QVL_LW_TEXT, client, sizeof client);
        if (client[0] != 0) {
            qho_host *h = qtar__foreign_host(client);
            s.client = h->header.name != nullptr ? h->header.name : client;
            s.client_uuid = h->header.uuid;
            s.client_known = true;
            s.foreign_host = h->header.uuid;
            s.foreign_host_set = true;
            qob__free(&h->header);
        }
    }
    int local = 0;
    char *path = nullptr;
    if (!qtar__session_index_create(&local, &path))
        qtar__fatal(QTAR_STATUS_INDEX_CREATE, "can't create index file\n");
    if (path != nullptr) mm__free("CVqix/index pathname", path);
    qtar__index_write_number('F', 0);
    if (int st = qtar__send_option(kKdClient, s.client.c_str())) qtar__abort_and_exit(st);
}

// A library picks the next tape by what it handed out last; a session
// reading a given image starts that choice afresh unless told to keep it.
void reset_mh_state(const qtar_options *o)
{
    kd::qtar::ArchiveState &a = kd::qtar::archive_state();
    if (o->keep_mh_state || !a.library || a.entries.empty()) return;
    cvdebugnt("    ADMS: reset library tape selection state\n");
    int err = 0;
    if (qdv__reset_mh_state(&a.entry().uuid, &err))
        cvdebugnt("    ADMS: reset complete\n");
    else
        cvdebugnt("    ADMS: reset failed - %s\n", er__get_error(err));
}

// An indexed image's positions start where the image does: the device
// position there, without its record number.
void take_position_base()
{
    if (qtar__index_query_frequency() <= 0 || qtar__index_position_base()[0] != 0) return;
    char text[QTAR_POSITION_TEXT];
    if (qtar__position_string(text) == nullptr) return;
    const size_t n = std::strlen(text);
    text[n > 4 ? n - 4 : 0] = 0;
    qtar__index_set_position_base(text);
}

} // namespace

extern "C" int qtar__restore_driver(int mode)
{
    kd::qtar::Session &s = session();
    qtar_options *o = s.opts;
    const bool index = o->index != 0;
    const bool reading = mode == QTAR_MODE_EXTRACT || mode == QTAR_MODE_LIST;
    // The label is read as an indexed image's entries are; its positions
    // are taken as often as the session asks.
    if (index) {
        qtar__codec_settings()->index_open = 1;
        qtar__index_set_query_frequency(static_cast<int64_t>(s.position_query_bytes));
    }
    // A label display or a walk over the set asks what a tape holds:
    // whether it is labeled is for the tape to tell, and one without labels
    // is shown as such.
    if (mode == QTAR_MODE_SHOW_LABEL || mode == QTAR_MODE_INDEX_VOLUME)
        kd::qtar::archive_state().labeled = false;
    // The session's drive (or file) is the archive read.
    kd::qtar::add_session_archives();
    // The image -F names; without it the image at the tape's position.
    if (o->file_number > 0) s.file_number = o->file_number;
    open_archive(s.file_number, 0);
    if (o->position && index)
        qtar__fatal(QTAR_STATUS_CLI, "cannot generate index file when position data specified\n");
    if (index) take_position_base();
    reset_mh_state(o);
    const JobFlags flags = job_flags();

    char *label = volume_label_read();
    if (int st = qtar__restore_label_check(label, o->count['z'], index, o->volume_id != nullptr))
        qtar__abort_and_exit(st);
    const bool ndmp = ndmp_image(label);
    if (label != nullptr) {
        if (!o->position || ndmp) volume_label_show(label, 0);
        if (ndmp) {
            qtarndmp_session *n = qtarndmp__session();
            qvl__label_text(label, QVL_LB_NDMP_TYPE, 16, n->butype, sizeof n->butype);
        }
        if (o->volume_id) qtar__set_volume_id(o->volume_id);
        if (!ndmp) check_match(label, o->volume_id, reading);
        kd::qtar::note_label_volume(label);
    }
    if (index) qtar__codec_settings()->index_open = 0;
    if (flags.no_label_encryption && label == nullptr) s.encrypt = false;
    reset_mh_state(o);
    if (!reading && mode != QTAR_MODE_INDEX_VOLUME) {
        qtar__close_archive();
        return 0;
    }
    char piece[QVL_LW_TEXT + 1] = {};
    if (label != nullptr) qvl__label_text(label, QVL_LB_DB_PIECE, QVL_LW_TEXT, piece, sizeof piece);
    if (label != nullptr && o->label) {
        const int32_t image = record_image(label);
        if (piece[0] != 0 && mode == QTAR_MODE_LIST && index) {
            int err = 0;
            if (!qtar__update_piece_catalog(label, image, &err))
                qtar__fatal(QTAR_STATUS_INTERNAL, "can't update piece database - %s\n",
                            er__get_error(err));
            qtar__close_archive();
            return 0;
        }
    }
    if (o->position && !ndmp) {
        qtar__goto_position(o->position, 1);
        s.position_state = 0;
    }
    if (label != nullptr) {
        s.backup_time = qvl__label_number(label, QVL_LB_CREATE, QVL_LW_NUMBER);
    } else {
        qtar__set_volume_id("UNLABELED");
        if (s.file_number <= 0) s.file_number = 1;
    }
    if (ndmp && s.native)
        qtar__fatal(QTAR_STATUS_CLI, "the data you are restoring were backed up via NDMP; you may\n"
                                     "restore them only to a host running NDMP\n");
    qtarndmp_edcf_tree *trees = nullptr;
    if (ndmp) {
        int err = 0;
        if (!qtar__load_edcf_trees(label, &trees, &err) && mode == QTAR_MODE_EXTRACT)
            qtar__fatal(kStatusNoEnvironment, "couldn't fetch NDMP environment data - %s\n",
                        er__get_error(err));
    }
    if (index) {
        if (ndmp) {
            cvwarn("this backup image contains NDMP \"dump\" backup data; it is not indexable.\n");
        } else {
            open_index(label);
        }
    }
    // A listing shows another owner's file names, so every session that
    // reads a labelled image is checked, not only an extract.
    if (label != nullptr)
        if (int st = qtar__check_image_access(label, s.session_user)) qtar__abort_and_exit(st);
    if (mode == QTAR_MODE_EXTRACT && s.encrypt)
        if (int st = qtar__restore_key(label, flags.ignore_mismatch)) qtar__abort_and_exit(st);

    int status = 0;
    if (ndmp) {
        if (mode != QTAR_MODE_EXTRACT) {
            qtarndmp__free_edcf(&trees);
            qtar__fatal(QTAR_STATUS_CLI,
                        "this backup image contains NDMP \"dump\" backup data.  The only "
                        "operations\n"
                        "permitted on its contents are 'backup' (kdtar -c or -g) and 'extract' "
                        "(kdtar -x).\n");
        }
        status = qtar__ndmp_transfer(trees);
        qtarndmp__free_edcf(&trees);
    } else if (s.shm) {
        status = qtar__restore_ndmp_setup(index);
        if (status == 0) status = qtarndmp__kdn_restore(o->names);
    } else {
        status = qtar__kdn_transfer(label, mode == QTAR_MODE_EXTRACT);
    }
    // The key has done its work once the data are restored.
    qtarndmp__wipe_key();
    qtarndmp__wipe_drive_key();
    if (int st = qtarndmp__finish(0); st != 0 && status == 0) status = st;
    if (index && qtar__index_is_open()) {
        qtar__index_write_pop_cwd();
        qtar__session_index_close(status == 0);
    }
    qtar__close_archive();
    return status;
}
