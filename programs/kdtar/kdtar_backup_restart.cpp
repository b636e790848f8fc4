// The backup driver's side of a restartable backup: the job's restart
// context a restarted session resumes from, what each checkpoint keeps of
// the image being written, and how a restarted session takes it back.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/jobs/job_manager.h"
#include "core/messaging/message_output.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/internal/kdtar_backup_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_backup_driver.h"
#include "programs/kdtar/kdtar_backup_entries.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_volume.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"

namespace
{

using namespace kd::qtar;

// Ends a session whose job, restart context or checkpoint data can't be used to resume.
constexpr int kStatusRestart = 37;
constexpr char kHistoryTag[] = "DVdvtar/ckpt history";
constexpr char kEntriesTag[] = "DVdvtar/ckpt entries";
constexpr char kEntryViTag[] = "DVdvtar/ckpt bdesc vi";
constexpr char kSectionsTag[] = "DVdvtar/ckpt sections";

// A history entry is kept without its link.
constexpr size_t kHistoryFrom = offsetof(qtar_history_entry, volume_id);
// Counted from volume_id to the end of the structure, so the saved bytes depend on its layout:
// moving a field changes what an existing checkpoint means.
constexpr size_t kHistoryBytes = sizeof(qtar_history_entry) - kHistoryFrom;
// Records have a fixed size, and both refresh and apply_checkpoint copy kHistoryBytes from or to
// one; a larger entry would run into the next record.
static_assert(kHistoryBytes <= QTARNDMP_CKPT_HISTORY, "a history entry must fit its record");

const char *job_name()
{
    const Session &s = session();
    if (!s.job_id.empty()) return s.job_id.c_str();
    return s.job != nullptr && s.job->id != nullptr ? s.job->id : "(no job)";
}

// The volume texts go first, while the array that holds their pointers still exists. Pointers and
// counts are reset together, so that refresh starts from empty lists and a second call walks no
// entries.
void free_lists(qtarndmp_ckpt_driver &d)
{
    for (int i = 0; i < d.entry_count; ++i)
        mm__free(kEntryViTag, d.entries[i].volume_info);
    mm__free(kEntriesTag, d.entries);
    mm__free(kHistoryTag, d.history);
    mm__free(kSectionsTag, d.sections);
    d.sections = nullptr;
    d.section_count = 0;
    d.entries = nullptr;
    d.entry_count = 0;
    d.history = nullptr;
    d.history_count = 0;
}

// Brings the driver's part of the checkpoint up to date: it is written as
// the backup stands at the end of the window.
void refresh(BackupState &b)
{
    // The lists are rebuilt from the session at each checkpoint rather than added to, so nothing
    // of the previous checkpoint's lists stays.
    const Session &s = session();
    qtarndmp_ckpt_driver &d = b.checkpoint;
    free_lists(d);
    d.file_number = qtar__label_session()->file_number;
    d.create_time = b.create_time;
    d.comp_time = 0;
    std::memcpy(d.first_label, b.first_label, QTARNDMP_CKPT_LABEL);
    if (const char *current = qtar__current_label())
        std::memcpy(d.current_label, current, QTARNDMP_CKPT_LABEL);
    // The slots are fixed by position: apply_checkpoint reads the dates level back from 0 and the
    // combined status from 1.
    d.values[0] = b.dates_level;
    // The entries done so far give the exit value the loop has reached.
    int combined = -1;
    if (const qtar_bdf *bdf = qtar__session_bdf())
        for (const qtar_bdf_entry *e = bdf->entries; e != nullptr; e = e->next)
            if ((e->completion & QTAR_PATH_COMPLETED) != 0)
                qtar__combine_status(&combined, e->status);
    // With no entry completed yet, the value the driver started from is kept. Otherwise completed
    // entries with 0 and 2 give 100, the same as in the loop; entries completed before a restart
    // count too, as their flags and statuses were taken back.
    d.values[1] = combined != -1 ? combined : b.combined;
    d.values[2] = 0;
    std::memset(d.stats, 0, sizeof d.stats);
    // The smaller of the two sizes bounds the copy, and apply_checkpoint bounds its own the same
    // way. The clearing above leaves zeros in whatever part of stats the counters don't fill.
    std::memcpy(d.stats, s.counters,
                sizeof s.counters < sizeof d.stats ? sizeof s.counters : sizeof d.stats);
    // An empty path tells apply_checkpoint that there is no local index to reopen.
    std::snprintf(d.ascii_index, sizeof d.ascii_index, "%s",
                  b.index_local && b.index_path != nullptr ? b.index_path : "");
    d.index_state = qtar__index_is_open() ? 1 : 0;
    std::snprintf(d.volume_id, sizeof d.volume_id, "%s", qtar__volume_id());
    int count = 0;
    // The list is walked twice, once to size the array and once to fill it, so it must not change
    // in between.
    for (const qtar_history_entry *h = qtar__history_list(); h != nullptr; h = h->next)
        ++count;
    if (count > 0) {
        d.history =
            static_cast<unsigned char *>(mm__calloc(kHistoryTag, count, QTARNDMP_CKPT_HISTORY));
        // The count is set only once the array exists, so a reader that goes by the count never
        // follows a null pointer. The sections and entries below keep the same rule.
        if (d.history != nullptr) {
            d.history_count = count;
            unsigned char *at = d.history;
            for (const qtar_history_entry *h = qtar__history_list(); h != nullptr; h = h->next) {
                std::memcpy(at, reinterpret_cast<const unsigned char *>(h) + kHistoryFrom,
                            kHistoryBytes);
                // The step is the record size, not kHistoryBytes; calloc has zeroed the bytes
                // between the two.
                at += QTARNDMP_CKPT_HISTORY;
            }
        }
    }
    // The sections whose end the session has seen, each with the image's
    // size there: the current one is sized at its own end.
    const size_t ended = std::min(s.section_kb.size(), s.sections.size());
    // With three sections listed and two sizes known, two are kept: the third is still being
    // written.
    if (ended > 0) {
        d.sections = static_cast<qtarndmp_ckpt_section *>(
            mm__calloc(kSectionsTag, static_cast<int>(ended), sizeof(qtarndmp_ckpt_section)));
        if (d.sections != nullptr) {
            d.section_count = static_cast<int>(ended);
            for (size_t i = 0; i < ended; ++i)
                d.sections[i] = {s.sections[i].volume_oid, s.sections[i].section_oid,
                                 s.section_kb[i]};
        }
    }
    const qtar_bdf *bdf = qtar__session_bdf();
    // The entry list was emptied at the start, so leaving here saves a checkpoint without entries.
    if (bdf == nullptr || bdf->count <= 0) return;
    d.entries = static_cast<qtarndmp_ckpt_entry *>(
        mm__calloc(kEntriesTag, bdf->count, sizeof(qtarndmp_ckpt_entry)));
    if (d.entries == nullptr) return;
    d.entry_count = bdf->count;
    int i = 0;
    // Entries carry no name, only their position, so a restarted session must have the
    // description's entries in the same order.
    for (const qtar_bdf_entry *e = bdf->entries; e != nullptr && i < d.entry_count; e = e->next) {
        qtarndmp_ckpt_entry &c = d.entries[i++];
        // Only the low 16 bits are kept, with their sign: 65535 is saved as -1, while statuses
        // such as 112 stay as they are.
        c.status = int32_t(int16_t(e->status));
        c.started = (e->completion & QTAR_PATH_STARTED) != 0;
        c.completed = (e->completion & QTAR_PATH_COMPLETED) != 0;
        char *flat = nullptr;
        int err = 0;
        // The flattened text is copied into memory under the entry tag, which is how free_lists
        // gives it back. An entry without volumes keeps the null pointer from calloc.
        if (e->volumes != nullptr && tx__text_list_to_string(e->volumes, &flat, &err)) {
            const size_t n = std::strlen(flat) + 1;
            c.volume_info = static_cast<char *>(mm__malloc(kEntryViTag, int(n)));
            if (c.volume_info != nullptr) std::memcpy(c.volume_info, flat, n);
            mm__free("FSPtx/flattened text list", flat);
        }
    }
}

// The driver's record is refreshed first because the checkpoint is taken from it through the
// driver pointer that install_checkpoint_hook sets.
int checkpoint_step(const np_mover_state *state)
{
    refresh(backup_state());
    return qtarndmp__take_checkpoint(state);
}

// The buffer holds 79 characters and the terminator, enough for the widest number given below, 64.
std::string field(const char *label, int at, int width)
{
    char out[80] = "";
    qvl__label_text(label, at, width, out, sizeof out);
    return out;
}

// strncpy fills the rest of the field with zeros but doesn't terminate a text that is too long;
// the last byte does that, cutting the text.
void copy(char *to, size_t size, const std::string &from)
{
    std::strncpy(to, from.c_str(), size - 1);
    to[size - 1] = 0;
}

// The labels of the image continue from the first one.
void source_from(const char *first)
{
    qtar_label_source *src = qtar__label_source();
    copy(src->volume_id, sizeof src->volume_id, field(first, QVL_LB_VOLUME_ID, QVL_LW_TEXT));
    copy(src->owner, sizeof src->owner, field(first, QVL_LB_OWNER, QVL_LW_TEXT));
    copy(src->client, sizeof src->client, field(first, QVL_LB_CLIENT, QVL_LW_TEXT));
    src->level = int(qvl__label_number(first, QVL_LB_LEVEL, 4));
    src->create_time = qvl__label_number(first, QVL_LB_CREATE, QVL_LW_NUMBER);
    src->sequence = int(qvl__label_number(first, QVL_LB_SEQUENCE, QVL_LW_NUMBER));
    copy(src->image_uuid, sizeof src->image_uuid, field(first, QVL_LB_IMAGE_UUID, QVL_LW_UUID));
    copy(src->section_uuid, sizeof src->section_uuid,
         field(first, QVL_LB_SECTION_UUID, QVL_LW_UUID));
    copy(src->client_uuid, sizeof src->client_uuid, field(first, QVL_LB_CLIENT_UUID, QVL_LW_UUID));
    copy(src->owner_uuid, sizeof src->owner_uuid, field(first, QVL_LB_OWNER_UUID, QVL_LW_UUID));
    copy(src->class_uuid, sizeof src->class_uuid, field(first, QVL_LB_CLASS_UUID, QVL_LW_UUID));
    // A single character, taken straight from the label rather than read as a text.
    src->enc_state = first[QVL_LB_ENC_STATE];
    copy(src->enc_algorithm, sizeof src->enc_algorithm, field(first, QVL_LB_ENC_ALGORITHM, 11));
    copy(src->enc_hash, sizeof src->enc_hash, field(first, QVL_LB_ENC_HASH, 41));
    copy(src->enc_salt, sizeof src->enc_salt, field(first, QVL_LB_ENC_SALT, 33));
    const std::string type = field(first, QVL_LB_NDMP_TYPE, 16);
    // An NDMP type on the label is what marks the image as an NDMP one. Without it the source's
    // NDMP fields are left as they were.
    if (!type.empty()) {
        src->ndmp = 1;
        copy(src->ndmp_type, sizeof src->ndmp_type, type);
        copy(src->edcf_uuid, sizeof src->edcf_uuid, field(first, QVL_LB_EDCF_UUID, 50));
        copy(src->ndmp_os, sizeof src->ndmp_os, field(first, QVL_LB_NDMP_OS, 64));
    }
}

} // namespace

namespace kd::qtar
{

// Finds the restart context through the job: the job's data names its uuid, and the uuid finds the
// context. Each check ends the session when it fails, so the lines after it can rely on it. It has
// to run before the checkpoint is read, because it points the NDMP side at the record that
// apply_checkpoint later uses.
void read_restart_context(BackupState &b)
{
    Session &s = session();
    if (s.job == nullptr)
        qtar__fatal(kStatusRestart, "restart is not possible without job data.\n");
    if (s.job->job_type != RJ_TYPE_BACKUP)
        qtar__fatal(kStatusRestart, "%s is not a backup job.\n", job_name());
    // The cast holds only because the job type was checked above.
    const auto *data = static_cast<const rj_bu_data *>(s.job->type_data);
    if (data == nullptr || uu__compare(&data->restart_uuid, &uu__nil) == 0)
        qtar__fatal(kStatusRestart, "job %s does not reference a restart context.\n", job_name());
    // The uuid is the key of the lookup; everything else starts at zero.
    b.context = rre_context{};
    b.context.uuid = data->restart_uuid;
    int err = 0;
    if (!rre__get_context(&b.context, &err))
        qtar__fatal(kStatusRestart, "can't read restart context for job %s - %s\n", job_name(),
                    er__get_error(err));
    cvdebugnt("    CREA: restart context is valid\n");
    // Terminated before the position is used as a text, whatever the stored context held.
    b.context.pos[sizeof b.context.pos - 1] = 0;
    b.restart_position = b.context.pos;
    // The checkpoint's part of the driver comes back into the driver's own
    // record.
    qtarndmp__backup()->driver = &b.checkpoint;
}

// The reverse of refresh: puts the driver's record back into the session. The order matters. The
// labels come first, since the label event needs the current one; the earlier sections come before
// the current one, to keep the section list in the order of the size list; the entries come last.
void apply_checkpoint(BackupState &b)
{
    Session &s = session();
    qtarndmp_ckpt_driver &d = b.checkpoint;
    qtar__label_session()->file_number = d.file_number;
    b.create_time = d.create_time;
    b.dates_level = d.values[0];
    b.combined = d.values[1];
    std::memcpy(s.counters, d.stats,
                sizeof s.counters < sizeof d.stats ? sizeof s.counters : sizeof d.stats);
    std::memcpy(b.first_label, d.first_label, QVL_LABEL_SIZE);
    b.first_label_set = true;
    source_from(b.first_label);
    LabelState &ls = label_state();
    // A label buffer that already exists is used again; its content is replaced either way.
    if (ls.current == nullptr)
        ls.current =
            static_cast<char *>(mm__malloc("DVdvtar/restored volume label", QVL_LABEL_SIZE));
    if (ls.current == nullptr)
        qtar__fatal(QTAR_STATUS_NO_MEMORY, "can't allocate restored volume label\n");
    std::memcpy(ls.current, d.current_label, QVL_LABEL_SIZE);
    ls.made_or_read = true;
    // The saved volume id is terminated before it is handed on as a text.
    d.volume_id[sizeof d.volume_id - 1] = 0;
    qtar__set_volume_id(d.volume_id);
    note_label_volume(ls.current);
    int err = 0;
    // The image's sections on the earlier volumes are this session's to
    // close and size as well: with their sizes, the size list goes on
    // where the failed session's stood.
    for (int i = 0; i < d.section_count; ++i) {
        const qtarndmp_ckpt_section &k = d.sections[i];
        qtar_section_oid *entry = nullptr;
        int created = 0;
        if (!section_oid_list_add(k.volume_oid, k.section_oid, &entry, &created, &err))
            qtar__fatal(QTAR_STATUS_NO_MEMORY, "can't add backup section oid to list - %s\n",
                        er__get_error(err));
        // A section already listed must not add a size: refresh pairs sections and sizes by index,
        // and an extra size would shift every later pair.
        if (!created) continue;
        try {
            s.section_kb.push_back(k.kb);
        } catch (const std::bad_alloc &) {
            qtar__fatal(QTAR_STATUS_NO_MEMORY, "can't add backup section size to list\n");
        }
        // The section just added came with its size, so none is waiting for one.
        s.section_size_pending = false;
    }
    int32_t volume_oid = 0, section_oid = 0;
    // The image's label was written by the session that failed, which never
    // committed it: written again here, it is the catalog's pending image
    // that the end of this session commits. Its section is this session's
    // too: the exit marks it the last and records its size, as for a
    // section this session labelled.
    if (!record_label_event(QDB_LEV_WRITE, ls.current, &volume_oid, &section_oid, &err))
        qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n", er__get_error(err));
    // Taken after the earlier sections, so the current one stands last and has no size yet, as
    // refresh expects of a section still being written.
    take_section_oid(volume_oid, section_oid,
                     int(qvl__label_number(ls.current, QVL_LB_SECTION, QVL_LW_NUMBER)));
    // The index goes on in the same file. Setting index_local makes the next refresh save the path
    // again, so that a second restart finds it too.
    if (d.ascii_index[0] != 0) {
        qtar__session_index_reopen(1, d.ascii_index);
        if (s.opts != nullptr) s.opts->index = 1;
        b.index_local = 1;
    }
    for (int i = 0; i < d.history_count; ++i) {
        // Zeroed first, because the record doesn't hold the link and the bytes before volume_id
        // would otherwise be undefined.
        qtar_history_entry h{};
        std::memcpy(reinterpret_cast<unsigned char *>(&h) + kHistoryFrom,
                    d.history + size_t(i) * QTARNDMP_CKPT_HISTORY, kHistoryBytes);
        // Every text ends within its field, whatever the file held.
        unsigned char *bytes = reinterpret_cast<unsigned char *>(&h);
        // The last byte of the structure covers a text that runs to its very end; the lines below
        // close each text field by itself.
        bytes[sizeof h - 1] = 0;
        h.volume_id[sizeof h.volume_id - 1] = h.owner[sizeof h.owner - 1] = 0;
        h.device[sizeof h.device - 1] = h.client[sizeof h.client - 1] = 0;
        h.index_path[sizeof h.index_path - 1] = h.description[sizeof h.description - 1] = 0;
        h.sequence[sizeof h.sequence - 1] = h.file_number[sizeof h.file_number - 1] = 0;
        h.create_time[sizeof h.create_time - 1] = h.level[sizeof h.level - 1] = 0;
        h.tag[sizeof h.tag - 1] = h.image_uuid[sizeof h.image_uuid - 1] = 0;
        h.section_uuid[sizeof h.section_uuid - 1] = h.owner_uuid[sizeof h.owner_uuid - 1] = 0;
        h.class_uuid[sizeof h.class_uuid - 1] = h.db_piece[sizeof h.db_piece - 1] = 0;
        h.db_name[sizeof h.db_name - 1] = h.db_id[sizeof h.db_id - 1] = 0;
        h.enc_state[sizeof h.enc_state - 1] = h.enc_algorithm[sizeof h.enc_algorithm - 1] = 0;
        h.enc_hash[sizeof h.enc_hash - 1] = h.enc_salt[sizeof h.enc_salt - 1] = 0;
        if (!qtar__history_add(&h, "CVcr/create_archive/history_list", &err))
            qtar__fatal(QTAR_STATUS_NO_MEMORY, "can't add history entry - %s\n",
                        er__get_error(err));
    }
    qtar_bdf *bdf = qtar__session_bdf();
    int i = 0;
    // Entries and records are matched by position and the shorter list ends the loop; description
    // entries beyond the checkpoint stay untouched.
    for (qtar_bdf_entry *e = bdf != nullptr ? bdf->entries : nullptr;
         e != nullptr && i < d.entry_count; e = e->next, ++i) {
        const qtarndmp_ckpt_entry &c = d.entries[i];
        e->status = c.status;
        // Both flags are cleared first so that the checkpoint alone decides them; the found and
        // last flags keep their state.
        e->completion &= ~(QTAR_PATH_STARTED | QTAR_PATH_COMPLETED);
        if (c.started) e->completion |= QTAR_PATH_STARTED;
        if (c.completed) e->completion |= QTAR_PATH_COMPLETED;
        // The old list is released first, so the saved volumes replace it instead of joining it.
        tx__free_text_list(&e->volumes);
        if (c.volume_info != nullptr && !tx__string_to_text_list(c.volume_info, &e->volumes, &err))
            qtar__fatal(kStatusRestart, "can't read kdtar checkpoint bdesc vi data - %s\n",
                        er__get_error(err));
    }
}

// Connects the NDMP side to the driver: it gets the record to save and the step that refreshes it.
// Both are needed, as checkpoint_step fills backup_state's record and leaves the writing to
// qtarndmp__take_checkpoint.
void install_checkpoint_hook()
{
    qtarndmp_backup *nb = qtarndmp__backup();
    nb->driver = &backup_state().checkpoint;
    nb->take_checkpoint = checkpoint_step;
}

// Has to run before b goes away, since the NDMP side may still point into it. Each pointer is
// reset only while it is still the one set here, so another driver record or hook put in its place
// stays.
void free_checkpoint_data(BackupState &b)
{
    free_lists(b.checkpoint);
    qtarndmp_backup *nb = qtarndmp__backup();
    if (nb->driver == &b.checkpoint) nb->driver = nullptr;
    if (nb->take_checkpoint == checkpoint_step) nb->take_checkpoint = nullptr;
}

} // namespace kd::qtar
