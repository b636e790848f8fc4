// The data transfer of a restore or listing: the NDMP session set up for
// reading, then either one NDMP restore per EDCF tree of another maker's
// image, or the system's own data service over the whole request, once per
// position when the request names positions.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_rdf.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_restore.h"
#include "programs/kdtar/kdtar_volume_change.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_restore.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

using kd::qtar::session;

// A tape motion failure while reading an image.
constexpr int kStatusMedia = 43;

qho_host *host_by_uuid(const uu_uuid *uuid)
{
    qob_object *object = nullptr;
    int err = 0;
    if (uuid == nullptr || uu__compare(uuid, &uu__nil) == 0 ||
        !qob__fetch_by_uuid(QOB_TYPE_HOST, uuid, &object, &err))
        return nullptr;
    return reinterpret_cast<qho_host *>(object);
}

void free_host(qho_host *h)
{
    if (h != nullptr) qob__free(&h->header);
}

// The volume layer as the NDMP restore sees it: the label read last.
void current_label(qtarndmp_label_info *out)
{
    *out = qtarndmp_label_info{};
    const char *l = qtar__current_label();
    if (l == nullptr) return;
    out->current = 1;
    qvl__label_text(l, QVL_LB_VOLUME_ID, QVL_LW_TEXT, out->volume_id, sizeof out->volume_id);
    qvl__label_text(l, QVL_LB_TAG, QVL_LW_TEXT, out->volume_tag, sizeof out->volume_tag);
    out->section = qvl__label_number(l, QVL_LB_SECTION, QVL_LW_NUMBER);
}

// Set while the tape stands just past the label that follows a tape file,
// read to learn whether the image goes on on another volume.
bool g_label_looked_at = false;

// At the end of a tape file: the label that follows it, if any. It tells
// the end of the image's data (the trailer's label, of this volume) from
// the end of a volume (the end-of-volume label, naming the next one); the
// image's own label stays the current one.
int label_after_file(qtarndmp_label_info *out)
{
    *out = qtarndmp_label_info{};
    kd::qtar::LabelState &ls = kd::qtar::label_state();
    char kept[QVL_LABEL_SIZE] = {};
    const bool had = ls.current != nullptr;
    if (had) std::memcpy(kept, ls.current, sizeof kept);
    const std::string kept_id = ls.volume_id;
    const bool had_id = ls.has_volume_id;
    char *l = nullptr;
    const int read = qtar__read_label_here(0, &l);
    if (read == 1 && l != nullptr) current_label(out);
    if (had && ls.current != nullptr) std::memcpy(ls.current, kept, sizeof kept);
    qtar__set_volume_id(had_id ? kept_id.c_str() : nullptr);
    g_label_looked_at = read == 1 && l != nullptr;
    return g_label_looked_at ? 1 : 0;
}

// The label check of a new volume leaves the tape at its beginning, where
// the volume's label block stands; the mover reads the image's data that
// follow it.
int past_label()
{
    wst_status st{};
    return qtar__dev_op(WST_OP_SR, 1, &st) < 0 ? kStatusMedia : 0;
}

// The next volume of the image, its label read and checked. A label
// already looked at is read again from the start of its tape file. The
// mover's swap knows a volume follows, so a missing label asks nothing.
int next_volume()
{
    if (g_label_looked_at) {
        g_label_looked_at = false;
        qtar__reposition(0);
        qtar__empty_block();
    }
    return volume_end_of_volume(1) ? past_label() : QTAR_STATUS_SYSTEM;
}

// Stepping back from a label looked at leaves it unread.
int back_over_label_block()
{
    g_label_looked_at = false;
    wst_status st{};
    return qtar__do_op(WST_OP_BSR, 1, &st) < 0 ? kStatusMedia : 0;
}

// The mover seeks into a section on another volume: the current label
// with that volume's id and the section's number is the one wanted, the
// volume change brings it and its label is checked. The data go on on
// that volume, so a tape file's end is judged against it from now on.
int qtarndmp__change_volume(const char *volume_id, int file_number, int section_number)
{
    char wanted[QVL_LABEL_SIZE] = {};
    if (const char *current = qtar__current_label(); current != nullptr)
        std::memcpy(wanted, current, sizeof wanted);
    qvl__label_set_text(wanted, QVL_LB_VOLUME_ID, QVL_LW_TEXT, volume_id);
    if (file_number > 0)
        qvl__label_set_number(wanted, QVL_LB_FILE, QVL_LW_NUMBER, uint32_t(file_number));
    qvl__label_set_number(wanted, QVL_LB_SECTION, QVL_LW_NUMBER, uint32_t(section_number));
    cvdebugnt("    CVFN: starting NDMP volume change to %s, file %d, section %d\n", volume_id,
              int(qvl__label_number(wanted, QVL_LB_FILE, QVL_LW_NUMBER)), section_number);
    if (!volume_change(wanted, 2) || !volume_check_loaded(wanted, 2)) return QTAR_STATUS_SYSTEM;
    if (int st = past_label(); st != 0) return st;
    qtarndmp_backup *b = qtarndmp__backup();
    b->current_block = 1;
    std::snprintf(b->saved_vid, sizeof b->saved_vid, "%s", volume_id);
    return 0;
}

int back_over(int op)
{
    wst_status st{};
    return qtar__do_op(op, 1, &st) < 0 ? kStatusMedia : 0;
}

int back_over_filemark()
{
    return back_over(WST_OP_BSFM);
}

// The attachment through which the device layer opened the drive: the one
// of the raw name it was opened by ("host:raw" for a drive behind an NDMP
// server), else the device's only one.
const qde_attachment *opened_attachment(const kd::qtar::ArchiveEntry &e)
{
    if (e.object == nullptr) return nullptr;
    for (const qde_attachment *a = e.object->attachments; a; a = a->next) {
        const std::string raw = a->raw_name;
        if (e.raw == raw || (e.raw.size() > raw.size() &&
                             e.raw.compare(e.raw.size() - raw.size(), raw.size(), raw) == 0 &&
                             e.raw[e.raw.size() - raw.size() - 1] == ':'))
            return a;
    }
    const qde_attachment *a = e.object->attachments;
    return a != nullptr && a->next == nullptr ? a : nullptr;
}

} // namespace

extern "C" int qtar__restore_ndmp_setup(int index)
{
    kd::qtar::Session &s = session();
    const qtar_options *o = s.opts;
    qtarndmp_session *n = qtarndmp__session();
    n->restore = 1;
    n->index = index;
    if (o != nullptr) {
        n->debug = o->debug;
        n->driver_debug = o->driver_debug;
    }
    n->block_size = s.block_size > 0 ? s.block_size : qtar__blocking_factor() * QTAR_RECORD;
    if (n->device_handle < 0) n->device_handle = qtar__archive_handle();
    kd::qtar::ArchiveState &a = kd::qtar::archive_state();
    if (n->device == nullptr && !a.entries.empty() && a.entry().is_device) {
        n->device = a.entry().object;
        n->attachment = opened_attachment(a.entry());
    }
    if (!s.job_id.empty()) std::snprintf(n->job_id, sizeof n->job_id, "%s", s.job_id.c_str());
    // The volume layer the notification loop reads further volumes through.
    qtarndmp_volume_ops &v = qtarndmp__backup()->volume;
    v.label = current_label;
    v.position = qtar__position_text;
    v.read_label = label_after_file;
    v.end_of_volume = next_volume;
    v.backspace_filemark = back_over_filemark;
    v.backspace_record = back_over_label_block;
    n->volume_change = qtarndmp__change_volume;

    // A restore job writes its files as its user's local account: the
    // system's own data service takes the user's logon (sent to no other).
    if (s.job != nullptr && s.job->job_type == RJ_TYPE_RESTORE && s.session_user != nullptr) {
        int err = 0;
        if (!qtarndmp__user_info(reinterpret_cast<const qus_user *>(s.session_user), &err))
            qtar__fatal(QTAR_STATUS_LOGIN, "Unable to save info on user %s - %s\n",
                        s.session_user->name != nullptr ? s.session_user->name : "?",
                        er__get_error(err));
    }
    qho_host *media = host_by_uuid(n->attachment != nullptr ? &n->attachment->host : nullptr);
    qho_host *client = s.client_known ? host_by_uuid(&s.client_uuid) : nullptr;
    int st = qtarndmp__setup(n->mover, media, client);
    free_host(media);
    free_host(client);
    if (st == 0) st = qtarndmp__ssl_setup();
    return st;
}

extern "C" int qtar__load_edcf_trees(const char *label, qtarndmp_edcf_tree **trees, int *err)
{
    *trees = nullptr;
    *err = 0;
    char text[51];
    qvl__label_text(label, QVL_LB_EDCF_UUID, 50, text, sizeof text);
    uu_uuid id{};
    if (!uu__from_string(&id, text, err)) return 0;
    FILE *f = nullptr;
    if (!qor__fetch(QOB_TYPE_EDCF, &id, &f, QOR_MODE_READ, err)) return 0;
    const int st = qtarndmp__read_edcf(f, trees);
    std::fclose(f);
    if (st != 0) {
        qtarndmp__free_edcf(trees);
        *err = ER_SYSTEM_BASE + ENOMEM;
        return 0;
    }
    return 1;
}

extern "C" int qtar__ndmp_transfer(const qtarndmp_edcf_tree *trees)
{
    if (int st = qtar__restore_ndmp_setup(0)) return st;
    qtarndmp__set_record_size(qtar__blocking_factor() * QTAR_RECORD, session().block_size);
    qtarndmp_restore_state *r = qtarndmp__restore_state();
    // The label's block is the image's first; its data follow.
    if (r->current_block == 0) r->current_block = 1;
    return qtarndmp__restore(trees);
}

namespace
{

// The records of the image's own identity that open a listing's index.
void write_image_records(const char *label)
{
    const kd::qtar::Session &s = session();
    char text[QVL_LW_TEXT + 1];
    qtar__read_label_info();
    qtar__index_write('@', qtar__volume_id());
    if (label != nullptr && qvl__label_version(label) >= 2) {
        qvl__label_text(label, QVL_LB_TAG, QVL_LW_TEXT, text, sizeof text);
        if (text[0] != 0) qtar__index_write('X', text);
    }
    kd::qtar::ArchiveState &a = kd::qtar::archive_state();
    const bool plain = !a.entries.empty() && !a.entry().is_device;
    int file = label != nullptr ? qvl__label_number(label, QVL_LB_FILE, QVL_LW_NUMBER) : 1;
    qtar__index_write_number('f', plain ? 0 : file);
    qtar__index_write_number('l', label != nullptr ? qvl__label_number(label, QVL_LB_LEVEL, 4) : 0);
    qtar__index_write_number('t', s.backup_time);
    qtar__index_write_number(
        'T', label != nullptr ? qvl__label_number(label, QVL_LB_SET_CREATE, QVL_LW_NUMBER) : 0);
}

int count_names(const qtar_name *n)
{
    int count = 0;
    for (; n; n = n->next)
        count++;
    return count;
}

} // namespace

extern "C" int qtar__kdn_transfer(const char *label, int extract)
{
    kd::qtar::Session &s = session();
    const qtar_options *o = s.opts;
    qtar_name *names = o != nullptr ? o->names : nullptr;
    qtar_name *at = nullptr;
    if (s.position_state) qtar__next_position(&at);
    const int version = label != nullptr ? qvl__label_version(label) : 0;
    // Older images start their data in the label's own block.
    if (version >= 1 && version <= 9) {
        qtarndmp__set_skip_records(qtar__block_records_used());
        qtar__space_files(-1);
    }
    qtarndmp_restore_state *r = qtarndmp__restore_state();
    if (r->current_block == 0) r->current_block = 1;
    const int limit = count_names(names);
    int status = 0, passes = 0, good = 0;
    for (;;) {
        if (int st = qtar__restore_ndmp_setup(o != nullptr && o->index)) return st;
        qtarndmp__set_record_size(qtar__blocking_factor() * QTAR_RECORD, s.block_size);
        if (!extract) {
            if (qtar__index_is_open()) write_image_records(label);
            return qtarndmp__kdn_restore(names);
        }
        status = qtarndmp__kdn_restore(at != nullptr ? at : names);
        passes++;
        if (status == 0) good++;
        if (at == nullptr || passes >= limit) break;
        if (!qtar__next_position(&at)) break;
    }
    if (passes > 1)
        cvdebugnt("    RSTR: %d restore passes, %d of them without error\n", passes, good);
    return status;
}
