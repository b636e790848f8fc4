// The automount state: what a library search for a usable volume has
// already looked at in a drive, kept in the drive's "automount" file on
// the administrative server so that a search interrupted between jobs goes
// on where it stopped. Format: the automount state section of
// core/media/README.md.
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace
{

constexpr const char *kTag = "CVqdv/mh automount state";
// Bounds a line both ways: written lines are cut at 511 characters, and the read buffers have one
// byte more. Token buffers are as large as the line buffer, so one token can fill a whole line.
constexpr int kLineMax = 512;
constexpr int kGrowth = 10;

// Overwrites the file and items pointers without releasing them. A state that owns either must go
// through qdv__free_automh_state first.
void clear(qdv_amh_state *state)
{
    std::memset(state, 0, sizeof *state);
    state->rls_eltype = QDV_AMH_ELTYPE_NONE;
}

// The token buffer is the caller's scratch space. *value is written only after a full decode, so a
// bad number leaves the field as it was.
bool decimal(tx_token_state *s, char *token, int32_t *value)
{
    int v = 0;
    if (!tx__next_token(s, token) || !cvu__decode_dec(token, &v)) return false;
    *value = v;
    return true;
}

// One line of the file; lines that do not read are ignored, so that a file
// another version wrote still gives what it can.
bool parse_line(int flags, const char *line, qdv_amh_state *state, int *err)
{
    tx_token_state s{};
    s.cursor = line;
    char keyword[kLineMax + 1];
    char token[kLineMax + 1];
    if (!tx__next_token(&s, keyword)) return true;
    struct Value {
        const char *word;
        int32_t *field;
        const char *trace;
    };
    const Value values[] = {
        {"pass", &state->pass, "(amh)  state.pass = %d\n"},
        {"last_se_checked", &state->last_se_checked, "(amh)  state.last_se_checked = %d\n"},
        {"mediainfo_pass", &state->mediainfo_pass, "(amh)  state.mediainfo_pass = %d\n"},
        {"mediainfo_loops", &state->mediainfo_loops, "(amh)  state.mediainfo_loops = %d\n"},
        {"rls_elnum", &state->rls_elnum, "(amh)  state.rls_elnum = %d\n"}};
    for (const Value &v : values) {
        if (std::strcmp(keyword, v.word) != 0) continue;
        if (decimal(&s, token, v.field)) kd::qdv::trace(flags, v.trace, int(*v.field));
        return true;
    }
    if (std::strcmp(keyword, "job") == 0) {
        // A name too long for the field is dropped whole, since a shortened one would not match
        // its job in own_automount_state.
        if (tx__next_token(&s, token) && std::strlen(token) < sizeof state->job)
            std::snprintf(state->job, sizeof state->job, "%s", token);
        return true;
    }
    if (std::strcmp(keyword, "rls_eltype") == 0) {
        if (tx__next_token(&s, token) && std::strcmp(token, "se") == 0) {
            state->rls_eltype = QDV_AMH_ELTYPE_SE;
            kd::qdv::trace(flags, "(amh)  state.rls_eltype = se\n");
        }
        return true;
    }
    int kind = std::strcmp(keyword, "oid") == 0  ? QDV_AMH_ITEM_OID
               : std::strcmp(keyword, "se") == 0 ? QDV_AMH_ITEM_SE
                                                 : -1;
    int32_t value = 0, count = 0;
    if (kind < 0 || !decimal(&s, token, &value) || !decimal(&s, token, &count)) return true;
    // Repeated lines for one item add up: "se 12 1" and "se 12 2" give element 12 a count of 3.
    return qdv__add_item_to_state(state, kind, value, count, err) != 0;
}

void device_name(const uu_uuid *device, char *name)
{
    uu__to_string(device, name);
}

// The drive's state file, made empty when it does not exist yet.
bool open_file(const uu_uuid *device, cvcf_cached_file **file, int *err)
{
    char name[UU_STRING_SIZE];
    device_name(device, name);
    if (cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_AUTOMOUNT, name, file, err)) return true;
    if (*err != int(ER_SYSTEM_BASE + ENOENT)) return false;
    // "Already exists" is accepted because another process may create the file between the failed
    // lookup and this call. The second lookup then opens whichever file is there.
    if (!cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_CREATE, CVCF_NK_AUTOMOUNT, name, 0, err) &&
        *err != int(ER_SYSTEM_BASE + EEXIST))
        return false;
    return cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_AUTOMOUNT, name, file, err) != 0;
}

// The attribute lets the compiler check the arguments against the format string.
bool insert(cvcf_cached_file *file, int *err, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool insert(cvcf_cached_file *file, int *err, const char *format, ...)
{
    char line[kLineMax];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    return cvcf__insert_line(file, line, err) != 0;
}

bool insert_lines(cvcf_cached_file *file, const qdv_amh_state *state, int *err)
{
    // The pass is written even when it is zero. The later fields are left out at their cleared
    // values, because reading starts from a cleared state and arrives at the same result.
    if (!insert(file, err, "pass %d", int(state->pass))) return false;
    // Readers that know no "job" line skip it.
    if (state->job[0] != '\0' && !insert(file, err, "job %s", state->job)) return false;
    const std::pair<const char *, int32_t> values[] = {{"last_se_checked", state->last_se_checked},
                                                       {"mediainfo_pass", state->mediainfo_pass},
                                                       {"mediainfo_loops", state->mediainfo_loops}};
    for (const auto &[word, value] : values)
        if (value != 0 && !insert(file, err, "%s %d", word, int(value))) return false;
    if (state->rls_eltype == QDV_AMH_ELTYPE_SE && !insert(file, err, "rls_eltype se")) return false;
    if (state->rls_elnum != 0 && !insert(file, err, "rls_elnum %d", int(state->rls_elnum)))
        return false;
    // Writes all oid items before all se items, so the order in memory can differ after a round
    // trip. Lookups go by kind and value and do not depend on it.
    for (int kind : {QDV_AMH_ITEM_OID, QDV_AMH_ITEM_SE})
        for (int32_t i = 0; i < state->item_count; ++i) {
            const qdv_amh_item &it = state->items[i];
            if (it.kind == kind &&
                !insert(file, err, "%s %d %d", kind == QDV_AMH_ITEM_OID ? "oid" : "se",
                        int(it.value), int(it.count)))
                return false;
        }
    return true;
}

} // namespace

// Fills the state from the drive's file, or with keep at zero deletes the file and returns an
// empty state. The state is cleared without being released, so it must not own anything on entry.
// After a successful read it may hold the file and items, which the caller gives back through
// qdv__write_automh_state or qdv__free_automh_state.
int qdv__read_automh_state(int flags, int keep, const uu_uuid *device, qdv_amh_state *state,
                           int *err)
{
    *err = 0;
    clear(state);
    char name[UU_STRING_SIZE];
    device_name(device, name);
    if (!keep) {
        // A file already gone is what the caller wants.
        if (!cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_DELETE, CVCF_NK_AUTOMOUNT, name, 0, err) &&
            *err != int(ER_SYSTEM_BASE + ENOENT))
            return 0;
        *err = 0;
        return 1;
    }
    // No file yet is an empty state: the first write creates it.
    if (!cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_AUTOMOUNT, name, &state->file, err)) {
        if (*err != int(ER_SYSTEM_BASE + ENOENT)) return 0;
        *err = 0;
        return 1;
    }
    if (state->file->refs > 1)
        kd::qdv::trace(flags, "(amh)  reference count on .amh file is %d\n",
                       int(state->file->refs));
    cvcf__rewind(state->file);
    char line[kLineMax + 1];
    for (;;) {
        if (!cvcf__next_line(state->file, line, sizeof line, err)) {
            // End of file is the normal way out of the loop, and its code is cleared below. Other
            // errors release what was read so far.
            if (*err == CVCF_ERR_EOF) break;
            qdv__free_automh_state(state);
            return 0;
        }
        if (!parse_line(flags, line, state, err)) {
            qdv__free_automh_state(state);
            return 0;
        }
    }
    *err = 0;
    return 1;
}

// Replaces the file's whole content with the state, using the file the read left open or opening
// one. The state's file and items are released on success and failure alike, so the caller must
// not use them afterwards.
int qdv__write_automh_state(const uu_uuid *device, qdv_amh_state *state, int *err)
{
    *err = 0;
    if (state->file == nullptr && !open_file(device, &state->file, err)) {
        qdv__free_automh_state(state);
        return 0;
    }
    cvcf__inv_file_data(state->file);
    int e = 0;
    bool ok = insert_lines(state->file, state, &e);
    if (!ok) *err = e;
    // Whatever was inserted is written back, so the file never keeps a
    // state older than the caller's; a failure still reports false.
    if (!cvcf__update(state->file, &e)) {
        // An insertion error came first and is kept; the update's error is reported only if the
        // insertions worked.
        if (ok) *err = e;
        ok = false;
    }
    qdv__free_automh_state(state);
    return ok;
}

// Kind and value together identify an item, so oid 5 and se 5 are separate entries. A match has
// count added to it instead of getting a second entry.
int qdv__add_item_to_state(qdv_amh_state *state, int kind, int32_t value, int32_t count, int *err)
{
    *err = 0;
    if (qdv_amh_item *found = qdv__find_item_in_state(state, kind, value)) {
        found->count += count;
        return 1;
    }
    if (state->item_count >= state->item_capacity) {
        // Room grows in steps of 10: the first item allocates 10 places and the eleventh raises
        // that to 20. Growing can move the array, so pointers from qdv__find_item_in_state do not
        // outlast an addition.
        int32_t capacity = state->item_capacity + kGrowth;
        auto *grown = static_cast<qdv_amh_item *>(
            mm__realloc(kTag, state->items, int(capacity * sizeof(qdv_amh_item))));
        if (grown == nullptr) {
            *err = QDV_ERR_NO_MEMORY;
            return 0;
        }
        // The state takes the new array only after the null check, so its old pointer and capacity
        // stand if memory runs out.
        state->items = grown;
        state->item_capacity = capacity;
    }
    state->items[state->item_count++] = {kind, value, count};
    return 1;
}

qdv_amh_item *qdv__find_item_in_state(qdv_amh_state *state, int kind, int32_t value)
{
    for (int32_t i = 0; i < state->item_count; ++i)
        if (state->items[i].kind == kind && state->items[i].value == value) return &state->items[i];
    return nullptr;
}

// Leaves pass, job and the other plain fields as they are. Pointers are nulled as they are
// released, so a second call finds nothing to do.
void qdv__free_automh_state(qdv_amh_state *state)
{
    int err = 0;
    if (state->file != nullptr) cvcf__free_cached_file(state->file, 0, &err);
    state->file = nullptr;
    if (state->items != nullptr) mm__free(kTag, state->items);
    state->items = nullptr;
    state->item_capacity = 0;
    state->item_count = 0;
}

// Null or an empty name removes the job. The checks come before the assignment, so a refused name
// leaves the earlier one in force.
int qdv__set_automount_job(const char *job, int *err)
{
    *err = 0;
    kd::qdv::State *s = kd::qdv::state();
    const size_t length = job != nullptr ? std::strlen(job) : 0;
    if (s == nullptr || length >= QDV_AMH_JOB_SIZE) {
        *err = QDV_ERR_BAD_USAGE;
        return 0;
    }
    // A name with a blank would not read back as one token.
    if (job != nullptr && std::strpbrk(job, " \t\r\n") != nullptr) {
        *err = QDV_ERR_BAD_USAGE;
        return 0;
    }
    s->automount_job.assign(job != nullptr ? job : "");
    return 1;
}

// Makes a state that was read belong to the current job. With job B set, a state marked A is
// emptied, while one marked B or carrying no name keeps its progress. If no job is set, the
// progress is kept but the name is blanked, so the next write has no job line.
void kd::qdv::own_automount_state(int flags, qdv_amh_state *state)
{
    const State *s = kd::qdv::state();
    const std::string job = s != nullptr ? s->automount_job : std::string();
    if (!job.empty() && state->job[0] != '\0' && job != state->job) {
        // Traced before the clearing below, which wipes the old job name.
        trace(flags, "(amh)  state of job %s is not this job's (%s): starting afresh\n",
              state->job, job.c_str());
        // The file is detached so that releasing the state does not close it, then put back so
        // that the next write reuses it.
        cvcf_cached_file *file = state->file;
        state->file = nullptr;
        qdv__free_automh_state(state);
        clear(state);
        state->file = file;
    }
    std::snprintf(state->job, sizeof state->job, "%s", job.c_str());
}

// Forgets the drive's search, then starts a new one if the mount database names a volume: that
// volume is entered as looked at once, in pass 1. With no volume, or a database that cannot be
// read, it succeeds without writing a file.
int qdv__reset_mh_state(const uu_uuid *device, int *err)
{
    *err = 0;
    qdv_amh_state state;
    if (!qdv__read_automh_state(0, 0, device, &state, err))
        *err = 0; // a failed delete is no matter
    qdv_mount_info info{};
    // Uses its own error variable so that a failed read of the mount database does not reach the
    // caller, who is told of success.
    int e = 0;
    if (!qdv__read_mount_db(device, &info, &e) || info.vol_oid == 0) return 1;
    clear(&state);
    kd::qdv::own_automount_state(0, &state);
    if (!qdv__add_item_to_state(&state, QDV_AMH_ITEM_OID, info.vol_oid, 1, err)) return 0;
    state.pass = 1;
    return qdv__write_automh_state(device, &state, err);
}
