// Checkpoints of a restartable NDMP backup: binding the data service's
// restart context to the job, the checkpoint data file written at an end of
// window and read back by a restarted job, the NODE record at which the
// backup resumes, and what the exit deletes.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/message_output.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_edcf.h"

namespace
{

// Status 9 is returned when a file cannot be written or closed, and 37 when restart state cannot
// be read back or applied. Failures while a checkpoint is being taken mostly return neither: they
// warn, call no_restart() and let the backup go on.
constexpr int kStatusSystem = 9, kStatusRestart = 37;
// Each block is freed under the tag it was allocated with, so the tags are shared between the
// allocating and the freeing code in qtarndmp__read_checkpoint.
constexpr char kEntryViTag[] = "DVdvtar/ckpt bdesc vi";
constexpr char kSectionsTag[] = "DVdvtar/ckpt sections";
// Sections go to the file as raw array memory and are read back the same way. A change of size
// would shift every section after the first.
static_assert(sizeof(qtarndmp_ckpt_section) == 16, "a section is kept as 16 bytes");
constexpr char kHistoryTag[] = "DVdvtar/ckpt history";
// The tag under which tx__text_list_to_string allocates its text.
constexpr char kFlatTag[] = "FSPtx/flattened text list";

qtarndmp_session &S()
{
    return *qtarndmp__session();
}

qtarndmp_backup &B()
{
    return *qtarndmp__backup();
}

// Copies byte by byte through memcpy, so the offset needs no alignment. The value keeps the
// machine's own byte order, so block and slots can be read only by a program with the same byte
// order and field widths.
template <typename T> void put(unsigned char *block, size_t at, T v)
{
    std::memcpy(block + at, &v, sizeof v);
}

// The reverse of put(): T must be the type that was stored at this offset, since the block carries
// no type information.
template <typename T> T get(const unsigned char *block, size_t at)
{
    T v;
    std::memcpy(&v, block + at, sizeof v);
    return v;
}

// Two upper-case digits per byte without separators: the bytes 10 and 255 give "0AFF".
std::string hex_pairs(const unsigned char *bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

std::string hex(uint64_t v)
{
    char buf[24];
    // The text is copied into the returned string before buf goes out of scope.
    return qtarndmp__u64_text(v, buf);
}

// Cut to the field's size, as the record keeps it.
void copy_text(char *to, size_t size, const char *from)
{
    // size must be at least 1, as one byte is kept for the terminator. With size 4, "ABCDE"
    // becomes "ABC".
    const size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = 0;
}

// Gives up restartability without failing the backup. With the flag clear,
// qtarndmp__restart_cleanup deletes the job's restart context and checkpoint files at exit,
// whatever the status.
void no_restart()
{
    B().restart_usable = 0;
}

// Writes count elements; a short write ends the session.
int write_all(FILE *f, const void *data, size_t size, size_t count, const char *name)
{
    // Callers pass null data with a count of 0 for absent texts, so this return must come before
    // fwrite sees the pointer.
    if (count == 0) return 0;
    const size_t wrote = std::fwrite(data, size, count, f);
    if (wrote == count) return 0;
    // Saved at once, because the calls made while printing may change errno.
    const int e = errno;
    cverror("attempted to write %d elements of %d bytes each to %s; wrote %d - %s\n",
            static_cast<int>(count), static_cast<int>(size), name, static_cast<int>(wrote),
            std::strerror(e));
    cverror("       fileno is %d, ftell position is %s, feof is %s\n", fileno(f),
            std::to_string(std::ftell(f)).c_str(), std::feof(f) ? "true" : "false");
    return kStatusSystem;
}

// All or nothing: a short read is false, and the caller tells end of file from an error with feof.
// Size 0 succeeds without touching the file.
bool read_all(FILE *f, void *data, size_t size)
{
    return size == 0 || std::fread(data, 1, size, f) == size;
}

// Returns 0, -1 when the copy could not be made (the caller then only loses the restart), or 9
// when closing the copy fails, which ends the session.
int copy_file(FILE *from, const char *to_name)
{
    // The source is a working file still in use, so its position is restored after the copy;
    // otherwise later writes would land wherever the copying stopped.
    const long keep = std::ftell(from);
    FILE *to = std::fopen(to_name, "w+b");
    if (to == nullptr) {
        cverror("can't open checkpoint file %s - %s\n", to_name, std::strerror(errno));
        return -1;
    }
    std::rewind(from);
    char buf[8192];
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buf, 1, sizeof buf, from)) > 0)
        ok = std::fwrite(buf, 1, n, to) == n;
    // The copy counts as made only once it has been flushed and synced, because a checkpoint that
    // names it must find it on disk.
    ok = ok && !std::ferror(from) && std::fflush(to) == 0 && fsync(fileno(to)) == 0;
    const int e = errno;
    std::fseek(from, keep, SEEK_SET);
    if (!ok) cverror("can't copy file to %s - %s\n", to_name, std::strerror(e));
    if (std::fclose(to) != 0) {
        cverror("fclose of checkpointed file copy failed - %s\n", std::strerror(errno));
        return kStatusSystem;
    }
    return ok ? 0 : -1;
}

} // namespace

extern "C" int qtarndmp__checkpoint_name(int kind, char *out, size_t size)
{
    qtarndmp_session &s = S();
    // A restarted session reads its checkpoint before the file history
    // has named the directory; the name is never relative to wherever the
    // program happens to run.
    if (s.temp_dir[0] == 0)
        if (int rc = qtarndmp__temp_dir(s.temp_dir, sizeof s.temp_dir); rc != 0) return rc;
    // The name depends on s.restart_uuid, so that must be set first: by
    // qtarndmp__establish_restart_context in a new backup, by qtarndmp__read_checkpoint in a
    // restarted one.
    return qtarndmp__perm_name(s.temp_dir, kind, s.restart_uuid, out, size);
}

// Finds the data service's context whose handle equals b.context, stores it in the job's restart
// context as pending, and tells the job manager. Each failure is only a warning and the result is
// 0 in every case: the backup then runs without becoming restartable here.
extern "C" int qtarndmp__establish_restart_context(void)
{
    qtarndmp_session &s = S();
    qtarndmp_backup &b = B();
    if (s.data == nullptr || b.context == nullptr) return 0;
    np_bre_context *list = nullptr;
    int err = 0;
    if (!np__bre_get_context_list(s.data->np, &list, &err)) return 0;
    const kd::qtar::Session &ks = kd::qtar::session();
    for (const np_bre_context *c = list; c != nullptr; c = c->next) {
        // Handles are opaque bytes, so the lengths are compared before the contents; memcmp over
        // unequal lengths would read past the shorter one.
        if (c->cxth == nullptr || c->cxth->length != b.context->length ||
            std::memcmp(c->cxth->bytes, b.context->bytes, b.context->length) != 0)
            continue;
        const std::string handle = hex_pairs(c->cxth->bytes, c->cxth->length);
        cvdebugnt("    ERCX: found context %s in list, timestamp %d\n", handle.c_str(),
                  static_cast<int>(c->time_stamp));
        rre_context &r = b.job_context;
        // A job that already has a restart context, as after qtarndmp__read_checkpoint, keeps its
        // record and uuid and only gets a new pending handle. Otherwise the record is built from
        // nothing for this client, job and drive.
        if (!b.has_restart_uuid) {
            r = rre_context{};
            r.client = ks.client_uuid;
            r.type = 1;
            std::snprintf(r.job_id, sizeof r.job_id, "%s", ks.job_id.c_str());
            if (s.device != nullptr) r.drive = s.device->header.uuid;
        }
        // The handle is cut to what the record can hold, and pending_length is the cut length. It
        // stays pending until a checkpoint has been written; only then does
        // qtarndmp__take_checkpoint make it the current one.
        const size_t n = std::min<size_t>(c->cxth->length, RRE_HANDLE_MAX);
        std::memcpy(r.pending_handle, c->cxth->bytes, n);
        r.pending_length = static_cast<int32_t>(n);
        r.pending_created = static_cast<int32_t>(c->time_stamp);
        if (!rre__set_context(&r, &err)) {
            cvwarn("can't set restart context - %s\n", er__get_error(err));
            continue;
        }
        char uuid[40];
        // Read after rre__set_context, since a record built afresh above goes into that call with
        // an empty uuid.
        uu__to_string(&r.uuid, uuid);
        cvdebugnt("    ERCX: established restart context %s for this backup\n", uuid);
        if (rj__manage_job(ks.scheduler, ks.job_id.c_str(), RJ_MJ_RESTART_CXT, &r.uuid, nullptr,
                           nullptr, nullptr, &err)) {
            // The job's own data names the context too, for the scheduler
            // that restarts it.
            if (rj_job *job = kd::qtar::session().job;
                job != nullptr && job->job_type == RJ_TYPE_BACKUP && job->type_data != nullptr) {
                static_cast<rj_bu_data *>(job->type_data)->restart_uuid = r.uuid;
                char path[1024];
                if (!dvx__write_job_bin(job, path, sizeof path, &err))
                    cvwarn("can't write local job %s data - %s\n", ks.job_id.c_str(),
                           er__get_error(err));
            }
            // Set only after the job manager has accepted the context. From here
            // qtarndmp__checkpoint_name can form names, as s.restart_uuid is filled in two lines
            // below.
            b.restart_usable = 1;
            b.has_restart_uuid = 1;
            std::snprintf(s.restart_uuid, sizeof s.restart_uuid, "%s", uuid);
            cvdebugnt("    ERCX: restart data are now usable\n");
            qtar__index_set_restart_uuid(&r.uuid);
        } else {
            cvwarn("can't manage job %s - %s\n", ks.job_id.c_str(), er__get_error(err));
        }
        cvdebugnt("    ERCX: cleaning up stale restart contexts\n");
        // Runs after the new context has been stored, and even when the job manager refused it. A
        // failure here leaves restart_usable as it is.
        if (!qtl__cleanup_restart_contexts(0, &ks.client_uuid, s.data->np, ks.scheduler, &err))
            cvwarn("restart context cleanup failed - %s\n", er__get_error(err));
    }
    np__bre_free_context_list(&list);
    return 0;
}

// Fills the slot of kind: a used flag at 0, the size at 8, the write position at 16 and the path
// at 24. Returns 1 when recorded, 0 when restart was given up or the arguments name no file, and
// -9 when the copy could not be closed. The sign lets the caller tell a fatal status from the
// plain 0.
extern "C" int qtarndmp__checkpoint_file(int kind, FILE *file)
{
    qtarndmp_backup &b = B();
    if (file == nullptr || kind < 1 || kind > 7) return 0;
    struct stat st {
    };
    // Flushing comes before fstat, since bytes still in the stdio buffer would be missing from
    // st_size. The sync puts the data on disk before a checkpoint refers to it.
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        cvwarn("can't fsync stdio file - %s\n", std::strerror(errno));
        no_restart();
        return 0;
    }
    if (fstat(fileno(file), &st) != 0) {
        cvwarn("can't fstat stdio file - %s\n", std::strerror(errno));
        no_restart();
        return 0;
    }
    unsigned char *slot = b.slots[kind];
    std::memset(slot, 0, QTARNDMP_CKPT_SLOT);
    // The used flag. A slot left at zero tells qtarndmp__open_bulk_file_for_restart that there was
    // no such file at the checkpoint.
    put<uint32_t>(slot, 0, 1);
    put<uint64_t>(slot, 8, static_cast<uint64_t>(st.st_size));
    // qtarndmp__open_bulk_file_for_restart later truncates the file to this position.
    put<uint64_t>(slot, 16, static_cast<uint64_t>(std::ftell(file)));
    char name[1024] = "";
    qtarndmp_session &s = S();
    // These two are copied under the checkpoint's own name and the slot records the copy; the
    // other kinds are recorded under the name of the working file itself.
    if (kind == QTARNDMP_FILE_EDCF || kind == QTARNDMP_FILE_POS) {
        if (qtarndmp__checkpoint_name(kind, name, sizeof name) != 0) {
            no_restart();
            return 0;
        }
        const int rc = copy_file(file, name);
        if (rc == kStatusSystem) return -kStatusSystem;
        if (rc != 0) {
            no_restart();
            return 0;
        }
    } else if (s.fh != nullptr) {
        std::snprintf(name, sizeof name, "%s", qtarndmp__fh_file_name(s.fh, kind));
    }
    // The name buffer holds 1024 bytes and the slot has 1048 - 24 = 1024 left after the offset, so
    // the longest name still fits with its terminator.
    std::memcpy(slot + 24, name, std::strlen(name) + 1);
    if (s.debug >= 2)
        cvdebugnt("    TKCS: %8u size, %8u cursor, %s\n", static_cast<unsigned>(st.st_size),
                  static_cast<unsigned>(std::ftell(file)), name);
    return 1;
}

// Records the working files, writes the checkpoint data file, then updates the job's restart
// context to point at it. That order matters: the context is stored only after the file has been
// synced and closed. Returns 0 also when the checkpoint was given up, and 9 when a file could not
// be written or closed.
extern "C" int qtarndmp__take_checkpoint(const np_mover_state *state)
{
    qtarndmp_session &s = S();
    qtarndmp_backup &b = B();
    // Buffered index data goes out first, before any file's size and position are recorded below.
    qtar__index_data_flush();
    s.keep_files = 1;
    // Clears what an earlier checkpoint recorded, so a file that is not open now does not keep its
    // old slot.
    std::memset(b.slots, 0, sizeof b.slots);
    // Working files in their order; the first that cannot be recorded
    // ends the checkpoint.
    struct {
        int kind;
        FILE *file;
        bool needed;
    } files[] = {
        {QTARNDMP_FILE_DIR, s.fh ? qtarndmp__fh_file(s.fh, QTARNDMP_FILE_DIR) : nullptr, true},
        {QTARNDMP_FILE_BULKT, s.fh ? qtarndmp__fh_file(s.fh, QTARNDMP_FILE_BULKT) : nullptr, true},
        {QTARNDMP_FILE_NODE, s.fh ? qtarndmp__fh_file(s.fh, QTARNDMP_FILE_NODE) : nullptr, true},
        {QTARNDMP_FILE_UNPBULKT, s.fh ? qtarndmp__fh_file(s.fh, QTARNDMP_FILE_UNPBULKT) : nullptr,
         false},
        {QTARNDMP_FILE_EDCF, s.edcf, false},
        {QTARNDMP_FILE_POS, s.pos, false},
    };
    for (const auto &f : files) {
        // A file that is not open is passed over and its slot stays zero; this does not end the
        // checkpoint.
        if (f.file == nullptr) continue;
        const int rc = qtarndmp__checkpoint_file(f.kind, f.file);
        // Turns -9 back into the exit status 9. A 0 on the next line leaves the data file and the
        // restart context untouched.
        if (rc < 0) return -rc;
        if (rc == 0) return 0;
    }
    // The block starts as zeros, so fields skipped below, such as the file-history state without
    // s.fh, read back as 0.
    std::vector<unsigned char> block(QTARNDMP_CKPT_BLOCK, 0);
    unsigned char *k = block.data();
    // Stands in when no driver state was set, so the same layout is written with zero counts and
    // null pointers.
    const qtarndmp_ckpt_driver empty{};
    const qtarndmp_ckpt_driver &d = b.driver != nullptr ? *b.driver : empty;
    put<int32_t>(k, 0, d.file_number);
    put<int32_t>(k, 4, d.create_time);
    put<int32_t>(k, 8, d.comp_time);
    std::memcpy(k + 12, d.first_label, QTARNDMP_CKPT_LABEL);
    std::memcpy(k + 1504, d.current_label, QTARNDMP_CKPT_LABEL);
    std::memcpy(k + 2996, d.values, 12);
    put<int32_t>(k, 3008, d.create_time);
    // Eight slots of 1048 bytes take 8384, so they end at 3016 + 8384 = 11400, where the
    // statistics start. These offsets are repeated in qtarndmp__read_checkpoint, and both
    // functions must change together.
    std::memcpy(k + 3016, b.slots, sizeof b.slots);
    std::memcpy(k + 11400, d.stats, sizeof d.stats);
    std::memcpy(k + 11552, d.ascii_index, sizeof d.ascii_index);
    put<int32_t>(k, 12576, d.history_count);
    put<int32_t>(k, 12580, d.entry_count);
    put<uint32_t>(k, 12584, b.first_block);
    put<uint32_t>(k, 12588, b.current_block);
    put<int32_t>(k, 12592, b.s_first_section);
    put<int32_t>(k, 12596, b.s_last_section);
    char *vids = nullptr;
    int err = 0;
    if (b.s_vids != nullptr && !tx__text_list_to_string(b.s_vids, &vids, &err)) {
        cvwarn("can't convert s_vids text list to string - %s\n", er__get_error(err));
        no_restart();
        return 0;
    }
    // Counts the terminator, so an empty text is written as length 1 and 0 means there was no
    // list.
    const int32_t vids_len = vids != nullptr ? static_cast<int32_t>(std::strlen(vids) + 1) : 0;
    put<int32_t>(k, 12600, vids_len);
    // These fields lie in bytes 12604 to 12627, which the reader copies whole into b.fh_state. The
    // two bytes set just after this block fall in the same range and are written even without file
    // history.
    if (s.fh != nullptr) {
        qtarndmp_fh_restart r{};
        qtarndmp__fh_get_restart(s.fh, &r);
        k[12604] = r.dir_started;
        k[12605] = r.node_started;
        k[12606] = r.wide_inodes;
        put<uint32_t>(k, 12612, r.entries);
        put<uint32_t>(k, 12616, r.bulkt_pending);
        put<uint32_t>(k, 12620, r.dir_records);
        put<uint32_t>(k, 12624, r.entries);
    }
    k[12607] = static_cast<unsigned char>(s.history_wanted);
    k[12608] = d.index_state;
    uu_uuid id{};
    // A name that does not parse as a uuid leaves its 16 bytes zero. The second field ends at
    // 12644 + 16 = 12660, where the volume id takes the last 36 bytes of the 12696.
    if (uu__from_string(&id, s.edcf_name, &err)) std::memcpy(k + 12628, &id, 16);
    if (uu__from_string(&id, s.pos_name, &err)) std::memcpy(k + 12644, &id, 16);
    std::memcpy(k + 12660, d.volume_id, sizeof d.volume_id);

    char name[1024];
    if (qtarndmp__checkpoint_name(QTARNDMP_FILE_CKPT, name, sizeof name) != 0) {
        mm__free(kFlatTag, vids);
        no_restart();
        return 0;
    }
    FILE *f = std::fopen(name, "w+b");
    if (f == nullptr) {
        cvwarn("can't open kdtar checkpoint data file %s - %s\n", name, std::strerror(errno));
        mm__free(kFlatTag, vids);
        vids = nullptr;
        no_restart();
        return 0;
    }
    // The parts of variable length follow the block in a fixed order: volume ids, history records,
    // entries, sections. Nothing marks where one begins, so the reader depends on this order and
    // on the lengths stored in the block. After a failed write the later parts are skipped.
    int rc = write_all(f, k, 1, QTARNDMP_CKPT_BLOCK, name);
    if (rc == 0) rc = write_all(f, vids, 1, static_cast<size_t>(vids_len), name);
    mm__free(kFlatTag, vids);
    vids = nullptr;
    if (rc == 0 && d.history != nullptr)
        rc = write_all(f, d.history, QTARNDMP_CKPT_HISTORY, static_cast<size_t>(d.history_count),
                       name);
    for (int i = 0; rc == 0 && i < d.entry_count; i++) {
        const qtarndmp_ckpt_entry &e = d.entries[i];
        const int32_t vi_len =
            e.volume_info != nullptr ? static_cast<int32_t>(std::strlen(e.volume_info) + 1) : 0;
        // Each entry is 16 bytes followed by its volume text. A text of 9 characters gives vi_len
        // 10, so that entry takes 26 bytes.
        const int32_t rec[4] = {e.status, vi_len, e.started, e.completed};
        rc = write_all(f, rec, sizeof rec, 1, name);
        if (rc == 0) rc = write_all(f, e.volume_info, 1, static_cast<size_t>(vi_len), name);
    }
    // The sections on the earlier volumes come last: a file without them
    // (an image on one volume, or an older program's) ends before.
    if (rc == 0 && d.section_count > 0) {
        // The count is written only when there are sections: two of them add 4 + 2 * 16 = 36
        // bytes, none adds nothing.
        const int32_t count = d.section_count;
        rc = write_all(f, &count, sizeof count, 1, name);
        if (rc == 0)
            rc = write_all(f, d.sections, sizeof(qtarndmp_ckpt_section), static_cast<size_t>(count),
                           name);
    }
    // The data must be on disk before the restart context below is changed to describe this
    // checkpoint.
    if (rc == 0 && (std::fflush(f) != 0 || fsync(fileno(f)) != 0)) rc = kStatusSystem;
    if (std::fclose(f) != 0 || rc == kStatusSystem) {
        if (rc == 0) cverror("fclose of checkpoint file failed - %s\n", std::strerror(errno));
        return kStatusSystem;
    }
    b.checkpoints = b.checkpoints;
    rre_context &r = b.job_context;
    if (b.has_restart_uuid) {
        // The stored context is fetched afresh and changed from there, so that fields altered
        // since this process last read it are not written back with old values. A failed fetch
        // leaves r as it was.
        rre_context now = r;
        if (!rre__get_context(&now, &err)) {
            cvwarn("can't get restart context - %s\n", er__get_error(err));
            no_restart();
            return 0;
        }
        r = now;
    }
    char pos[64] = "";
    if (b.volume.position != nullptr) b.volume.position(pos, sizeof pos);
    cvdebugnt("    TKCP: tape position at checkpoint %d is %s\n", b.checkpoints, pos);
    copy_text(r.pos, sizeof r.pos, pos);
    // The mover's counters at the checkpoint. On a restart qtarndmp__read_checkpoint takes them
    // back as restart_offset and restart_records.
    r.bytes_moved = state->bytes_moved;
    r.record_num = state->record_number;
    r.name_index = b.entry_number;
    qtarndmp_label_info label{};
    if (b.volume.label != nullptr) b.volume.label(&label);
    copy_text(r.vid, sizeof r.vid, label.volume_id);
    copy_text(r.tag, sizeof r.tag, label.volume_tag);
    r.restartable = 1;
    // The data service's handle becomes current only now that the matching data file exists. Until
    // this point the stored context still pairs the previous handle with the previous position.
    // Clearing the pending length keeps the next checkpoint from repeating the move.
    if (r.pending_length != 0) {
        std::memcpy(r.current_handle, r.pending_handle, sizeof r.current_handle);
        r.current_length = r.pending_length;
        r.current_created = r.pending_created;
        r.pending_length = r.pending_created = 0;
        std::memset(r.pending_handle, 0, sizeof r.pending_handle);
        cvdebugnt("    TKCP: made pending checkpoint data current\n");
    }
    // Stores position, counters, label and handle in one call. If it fails the backup continues,
    // but is no longer restartable.
    if (!rre__set_context(&r, &err)) {
        cvwarn("can't set restart context - %s\n", er__get_error(err));
        no_restart();
    }
    return 0;
}

// Rebuilds the backup's state from the job's context and the checkpoint data file, reading the
// parts in the order qtarndmp__take_checkpoint wrote them. Returns 37 for a file that is absent,
// short or does not match, and 9 if closing fails. restart_usable is set here only at the very
// end.
extern "C" int qtarndmp__read_checkpoint(const rre_context *context, int entry_count)
{
    qtarndmp_session &s = S();
    qtarndmp_backup &b = B();
    b.job_context = *context;
    b.has_restart_uuid = 1;
    // Must come before the checkpoint's name is formed, as the name contains this uuid.
    uu__to_string(&context->uuid, s.restart_uuid);
    b.restart_offset = context->bytes_moved;
    b.restart_records = static_cast<uint32_t>(context->record_num);
    char name[1024];
    if (qtarndmp__checkpoint_name(QTARNDMP_FILE_CKPT, name, sizeof name) != 0) {
        cverror("can't create kdtar checkpoint pathname\n");
        return kStatusRestart;
    }
    FILE *f = std::fopen(name, "rb");
    if (f == nullptr) {
        cverror("can't open kdtar checkpoint data file %s - %s\n", name, std::strerror(errno));
        return kStatusRestart;
    }
    // Prints the message with its cause, closes the file and yields 37, so each failing step is a
    // single return. Every text passed must hold exactly one %s.
    auto fail = [&](const char *what) {
        cverror(what, std::feof(f) ? "unexpected end of file" : std::strerror(errno));
        std::fclose(f);
        return kStatusRestart;
    };
    std::vector<unsigned char> block(QTARNDMP_CKPT_BLOCK);
    const unsigned char *k = block.data();
    if (!read_all(f, block.data(), block.size()))
        return fail("can't read kdtar checkpoint data - %s\n");
    // Used when the driver has supplied no state of its own. Being static, it outlives this call
    // and b.driver can keep pointing at it; what an earlier call left in it is freed first.
    static qtarndmp_ckpt_driver restored;
    for (int i = 0; i < restored.entry_count; i++)
        mm__free(kEntryViTag, restored.entries[i].volume_info);
    mm__free("DVdvtar/ckpt entries", restored.entries);
    mm__free(kHistoryTag, restored.history);
    mm__free(kSectionsTag, restored.sections);
    restored = qtarndmp_ckpt_driver{};
    qtarndmp_ckpt_driver &d = b.driver != nullptr ? *b.driver : restored;
    if (b.driver == nullptr) b.driver = &restored;
    d.file_number = get<int32_t>(k, 0);
    d.create_time = get<int32_t>(k, 4);
    d.comp_time = get<int32_t>(k, 8);
    std::memcpy(d.first_label, k + 12, QTARNDMP_CKPT_LABEL);
    std::memcpy(d.current_label, k + 1504, QTARNDMP_CKPT_LABEL);
    std::memcpy(d.values, k + 2996, 12);
    std::memcpy(b.slots, k + 3016, sizeof b.slots);
    std::memcpy(d.stats, k + 11400, sizeof d.stats);
    std::memcpy(d.ascii_index, k + 11552, sizeof d.ascii_index);
    // The text comes from a file, so its terminator is forced rather than assumed; volume_id gets
    // the same below.
    d.ascii_index[sizeof d.ascii_index - 1] = 0;
    const int32_t history = get<int32_t>(k, 12576), entries = get<int32_t>(k, 12580);
    b.first_block = get<uint32_t>(k, 12584);
    b.current_block = get<uint32_t>(k, 12588);
    b.s_first_section = get<int32_t>(k, 12592);
    b.s_last_section = get<int32_t>(k, 12596);
    const int32_t vids_len = get<int32_t>(k, 12600);
    // Takes all 24 bytes from 12604 on, which include the history flag at 12607 and the index
    // state at 12608.
    std::memcpy(b.fh_state, k + 12604, sizeof b.fh_state);
    d.index_state = k[12608];
    std::memcpy(d.edcf_uuid, k + 12628, 16);
    std::memcpy(d.pos_uuid, k + 12644, 16);
    std::memcpy(d.volume_id, k + 12660, sizeof d.volume_id);
    d.volume_id[sizeof d.volume_id - 1] = 0;
    // The checkpoint copy's uuid becomes the session's EDCF name again, reversing the conversion
    // made when the block was written.
    uu__to_string(reinterpret_cast<const uu_uuid *>(d.edcf_uuid), s.edcf_name);
    // Counts from the file are checked against what the file can hold
    // before anything is allocated.
    struct stat st {
    };
    // The bytes after the fixed block, or 0 if fstat fails, so that any positive count is then
    // refused. In a file of 12800 bytes rest is 104, and a history count of 1 is rejected because
    // it needs 1180.
    const long rest =
        fstat(fileno(f), &st) == 0 ? static_cast<long>(st.st_size) - QTARNDMP_CKPT_BLOCK : 0;
    if (vids_len < 0 || vids_len > rest) return fail("can't read kdtar checkpoint s_vids - %s\n");
    if (vids_len > 0) {
        std::string text(static_cast<size_t>(vids_len), '\0');
        if (!read_all(f, text.data(), text.size()))
            return fail("can't read kdtar checkpoint s_vids - %s\n");
        // The stored length includes the terminator; setting it again guarantees that the text
        // ends inside the buffer.
        text.back() = 0;
        int err = 0;
        // Releases any list already held before the restored one takes its place.
        tx__free_text_list(&b.s_vids);
        if (!tx__string_to_text_list(text.c_str(), &b.s_vids, &err))
            return fail("can't read kdtar checkpoint s_vids - %s\n");
    }
    if (history < 0 || static_cast<long>(history) * QTARNDMP_CKPT_HISTORY > rest)
        return fail("can't read kdtar checkpoint history data - %s\n");
    if (history > 0) {
        d.history =
            static_cast<unsigned char *>(mm__malloc(kHistoryTag, history * QTARNDMP_CKPT_HISTORY));
        d.history_count = history;
        if (d.history == nullptr ||
            !read_all(f, d.history, static_cast<size_t>(history) * QTARNDMP_CKPT_HISTORY))
            return fail("can't read kdtar checkpoint history data - %s\n");
    }
    // Saved entries carry no path and are matched to the current list by position alone, so a list
    // of another length cannot be used.
    if (entries != entry_count) {
        cverror("saved state contains %d bdesc ents, current list has %d.\n", entries, entry_count);
        std::fclose(f);
        return kStatusRestart;
    }
    if (entries > 0) {
        d.entries = static_cast<qtarndmp_ckpt_entry *>(
            mm__calloc("DVdvtar/ckpt entries", entries, sizeof(qtarndmp_ckpt_entry)));
        if (d.entries == nullptr) return fail("can't read kdtar checkpoint bdesc data - %s\n");
        // Set only once the array exists, since the release loop at the start of the next call
        // runs up to this count. The array is zeroed, so entries not reached by a failed read keep
        // a null volume_info.
        d.entry_count = entries;
    }
    for (int i = 0; i < entries; i++) {
        int32_t rec[4];
        if (!read_all(f, rec, sizeof rec))
            return fail("can't read kdtar checkpoint bdesc data - %s\n");
        qtarndmp_ckpt_entry &e = d.entries[i];
        e.status = rec[0];
        e.started = rec[2];
        e.completed = rec[3];
        // The length comes from the file, so it is checked before allocating. Zero leaves
        // volume_info null, which is how an entry without a text was written.
        if (rec[1] < 0 || rec[1] > rest)
            return fail("can't read kdtar checkpoint bdesc vi data - %s\n");
        if (rec[1] > 0) {
            e.volume_info = static_cast<char *>(mm__malloc(kEntryViTag, rec[1]));
            if (e.volume_info == nullptr ||
                !read_all(f, e.volume_info, static_cast<size_t>(rec[1])))
                return fail("can't read kdtar checkpoint bdesc vi data - %s\n");
            e.volume_info[rec[1] - 1] = 0;
        }
    }
    int32_t sections = 0;
    // This part is optional: when the file ends here the image has no earlier sections and the
    // read still succeeds. Only a read that fails without reaching the end is an error.
    if (read_all(f, &sections, sizeof sections)) {
        if (sections < 0 ||
            static_cast<long>(sections) * static_cast<long>(sizeof(qtarndmp_ckpt_section)) > rest)
            return fail("can't read kdtar checkpoint section data - %s\n");
        if (sections > 0) {
            d.sections = static_cast<qtarndmp_ckpt_section *>(
                mm__calloc(kSectionsTag, sections, sizeof(qtarndmp_ckpt_section)));
            if (d.sections == nullptr ||
                !read_all(f, d.sections,
                          static_cast<size_t>(sections) * sizeof(qtarndmp_ckpt_section)))
                return fail("can't read kdtar checkpoint section data - %s\n");
            // Set after the array has been read in full, so the count never covers sections that
            // were not loaded.
            d.section_count = sections;
        }
    } else if (!std::feof(f)) {
        return fail("can't read kdtar checkpoint section data - %s\n");
    }
    if (std::fclose(f) != 0) {
        cverror("fclose of checkpoint file failed - %s\n", std::strerror(errno));
        return kStatusSystem;
    }
    // Reached only when every part was read. A later failure of this job may then use the same
    // context again.
    b.restart_usable = 1;
    b.fh_position_seen = 1;
    return 0;
}

// Reopens a working file as it stood at the checkpoint, positioned for appending. Returns 0 with
// *file null when the slot was not in use, so the caller must test the pointer as well as the
// status.
extern "C" int qtarndmp__open_bulk_file_for_restart(int kind, FILE **file)
{
    qtarndmp_backup &b = B();
    // Only kinds with a word here can be reopened; 3, 4 and 5 are refused, as is anything outside
    // 1 to 7.
    static const char *const words[8] = {nullptr, "bulk",  "anf",   nullptr,
                                         nullptr, nullptr, "bulkt", "unpbulkt"};
    if (kind < 1 || kind > 7 || words[kind] == nullptr) {
        cverror("(obffr) bad file switch %d passed\n", kind);
        return kStatusRestart;
    }
    *file = nullptr;
    unsigned char *slot = b.slots[kind];
    if (get<uint32_t>(slot, 0) == 0) {
        if (kind != QTARNDMP_FILE_UNPBULKT)
            cvwarn("   OBFFR: %s file not opened after restart\n", words[kind]);
        return 0;
    }
    // One byte longer than the stored field, so a path that fills all 1024 bytes still ends in a
    // terminator.
    char name[1025];
    std::memcpy(name, slot + 24, 1024);
    name[1024] = 0;
    const uint64_t cursor = get<uint64_t>(slot, 16);
    // Opened for update without creating or emptying it: the contents up to the checkpoint are
    // needed, and a missing file must be an error.
    FILE *f = std::fopen(name, "r+b");
    if (f == nullptr) {
        cverror("(obffr) can't open %s for restart - %s\n", name, std::strerror(errno));
        return kStatusRestart;
    }
    // Drops what was written after the checkpoint, since the resumed backup goes on from there and
    // would add it again. A file that had grown to 5000 bytes with a recorded position of 4800
    // loses its last 200.
    if (ftruncate(fileno(f), static_cast<off_t>(cursor)) != 0) {
        cverror("(obffr) can't truncate in %s - %s\n", name, std::strerror(errno));
        std::fclose(f);
        return kStatusRestart;
    }
    put<uint64_t>(slot, 16, 0);
    if (std::fseek(f, 0, SEEK_END) != 0) {
        cverror("(obffr) can't set cursor in %s - %s\n", name, std::strerror(errno));
        std::fclose(f);
        return kStatusRestart;
    }
    *file = f;
    return 0;
}

// Picks the record with the highest file-history position below offset, copies it to record and
// cuts the file after it. With offset 1000 and positions 0, 400, 900 and 1200, three lie below,
// 900 is chosen at byte 144, and the file is cut to 216 bytes. The file must be open for reading
// and writing.
extern "C" int qtarndmp__find_restart_node(FILE *node_file, uint64_t offset,
                                           unsigned char record[72], uint64_t *node_count)
{
    std::rewind(node_file);
    unsigned char r[72];
    // Starts at -1 because 0 is a valid place: the first record may be the one chosen.
    long chosen_at = -1;
    uint64_t chosen = 0, below = 0;
    for (;;) {
        const long at = std::ftell(node_file);
        const size_t n = std::fread(r, 1, sizeof r, node_file);
        // A partial record at the end is treated like the end of the file and is not considered.
        if (n != sizeof r) {
            if (std::ferror(node_file)) {
                cverror("can't read NODE file during checkpoint - %s\n", std::strerror(errno));
                return kStatusRestart;
            }
            break;
        }
        const uint64_t fh = get<uint64_t>(r, 8);
        // The whole file is scanned, so the records need not be in order of position. One exactly
        // at offset is excluded too.
        if (fh >= offset) continue;
        below++;
        // Position 0 is counted in below but cannot be a restart point. Of several records with
        // the same position, the first is kept.
        if (fh != 0 && fh > chosen) {
            chosen = fh;
            chosen_at = at;
        }
    }
    if (chosen_at < 0) {
        cverror("could not find a file at which to restart @ %s.\n", hex(offset).c_str());
        return kStatusRestart;
    }
    if (std::fseek(node_file, chosen_at, SEEK_SET) != 0) {
        cverror("can't seek in the NODE (an) file - %s\n", std::strerror(errno));
        return kStatusRestart;
    }
    if (std::fread(record, 1, 72, node_file) != 72) {
        cverror("can't read NODE file during checkpoint - %s\n", std::strerror(errno));
        return kStatusRestart;
    }
    cvdebugnt("    FRP:  restart at offset %s: inode %s, fh_info %s, size %s\n",
              hex(offset).c_str(), hex(get<uint64_t>(record, 0)).c_str(),
              hex(get<uint64_t>(record, 8)).c_str(), hex(get<uint64_t>(record, 56)).c_str());
    // The caller's count is brought into line with the records below offset; a null pointer skips
    // this.
    if (node_count != nullptr && *node_count != below) {
        cvdebugnt("    FRP:  NODE count reset from %d to %d\n", static_cast<int>(*node_count),
                  static_cast<int>(below));
        *node_count = below;
    }
    // The stream is flushed before the file is shortened through its descriptor, so that no
    // buffered bytes are written beyond the new end afterwards.
    std::fflush(node_file);
    const long end = chosen_at + 72;
    if (ftruncate(fileno(node_file), end) != 0) {
        cverror("    FRP: can't truncate NODE file at %s - %s\n", std::to_string(end).c_str(),
                std::strerror(errno));
        return kStatusRestart;
    }
    // The stream moves to the new end, so that records added by the resumed backup follow the
    // chosen one.
    if (std::fseek(node_file, 0, SEEK_END) != 0) {
        cverror("FRP: can't seek to EOF in NODE file\n");
        return kStatusRestart;
    }
    return 0;
}

// Keeps the restart state only for a status from 1 to 99 with restart_usable still set. Status 23
// with the flag set keeps it; 0, 150, or 23 after no_restart() deletes it.
extern "C" void qtarndmp__restart_cleanup(int status)
{
    qtarndmp_backup &b = B();
    if (status == 0 || status > 99) b.restart_usable = 0;
    // Without a restart uuid no context was set up for this job, so there is nothing to delete.
    if (b.restart_usable || !b.has_restart_uuid) return;
    int err = 0;
    // The context and the files are deleted independently: a failure of the first does not stop
    // the second, and neither changes the exit status.
    if (rre__delete_context(&b.job_context.uuid, &err))
        cvdebugnt("    SDNP: deleted restart context\n");
    if (rre__delete_ckpt_files(&b.job_context.uuid, &err))
        cvdebugnt("    SDNP: deleted restart ckpt files\n");
}
