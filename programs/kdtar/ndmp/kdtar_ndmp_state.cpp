// The NDMP session's state and the small queries around it: the temp
// directory, mover and tape state, the tracked-state test, the statistics
// an own data service sends, and the names a restore reports back.
#include <cstdio>
#include <cstring>

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

// Keeps the one NDMP session of the process and the operations that read or change it. Callers
// reach it through a pointer, and a reset releases what it owns before putting back the starting
// values. Mover and tape queries go through the session's mover connection, while the state test
// works on the state stored in a connection. Statistics messages update the counters and raise
// progress_due; qtarndmp__progress_update later clears that flag and passes the totals to the job.
qtarndmp_session fresh()
{
    qtarndmp_session s{};
    s.history_wanted = 1;
    s.current_section = s.previous_section = -1;
    s.device_handle = -1;
    return s;
}

qtarndmp_session g_session = fresh();
// Lives outside the session, so a reset does not bring the temp directory trace back.
bool g_temp_traced = false;

// Any value but the mover's reads as the data service; the caller has rejected other types before
// using it.
const char *service_name(int object)
{
    return object == NP_SERVICE_MOVER ? "mover" : "data service";
}

} // namespace

extern "C" qtarndmp_session *qtarndmp__session(void)
{
    // The address stays valid across a reset, which assigns new contents to the same object.
    return &g_session;
}

extern "C" void qtarndmp__reset_session(void)
{
    qtarndmp_session &s = g_session;
    // The releases must come before the assignment of fresh() at the end, which overwrites the
    // pointers they need.
    qtarndmp__drop_probe();
    np__free_host_info(&s.data_host_info);
    np__free_server_info(&s.data_server_info);
    np__free_butype_info(&s.butypes);
    qtarndmp__free_credentials();
    np__free_addr(&s.data_state.address);
    qtarndmp__fh_destroy(s.fh);
    for (FILE *f : {s.edcf, s.pos})
        if (f != nullptr) std::fclose(f);
    // explicit_bzero is not optimized away, as a plain memset could be when the whole structure is
    // overwritten soon after.
    explicit_bzero(s.hw_key, sizeof s.hw_key);
    qtarndmp__free_kept_device();
    s = fresh();
}

extern "C" void qtarndmp__keep_device(qde_device *device)
{
    qtarndmp_session &s = g_session;
    // Keeping the same device again must not free it. Otherwise the session takes ownership of the
    // new device and frees the one it held; passing null just frees.
    if (s.kept_device == device) return;
    qtarndmp__free_kept_device();
    s.kept_device = device;
}

extern "C" void qtarndmp__free_kept_device(void)
{
    qtarndmp_session &s = g_session;
    if (s.kept_device == nullptr) return;
    // device may be an alias of the kept device, so it is cleared together with attachment before
    // the free leaves it dangling. A different device is left alone.
    if (s.device == s.kept_device) {
        s.device = nullptr;
        s.attachment = nullptr;
    }
    qob__free(&s.kept_device->header);
    s.kept_device = nullptr;
}

extern "C" int qtarndmp__temp_dir(char *buf, int size)
{
    int err = 0;
    if (!cvcf__ndmp_temp_dir(buf, size, &err)) {
        cverror("can't determine name of NDMP temp directory - %s\n", er__get_error(err));
        return QTAR_STATUS_SYSTEM;
    }
    // Traced on the first success; later calls still fill buf.
    if (!g_temp_traced) cvdebugnt("    GNPT: using %s for NDMP-related temporary files\n", buf);
    g_temp_traced = true;
    return 0;
}

extern "C" int qtarndmp__mover_state(np_mover_state *st)
{
    int err = 0;
    qnp_connection *c = g_session.mover;
    // Without a mover connection the query is skipped and err stays 0; the message then shows "?"
    // as the host.
    if (c == nullptr || !np__mover_get_state(c->np, st, &err)) {
        cverror("can't get mover state for %s - %s\n",
                c != nullptr && c->host_info != nullptr ? c->host_info->host_name : "?",
                er__get_error(err));
        return 23;
    }
    return 0;
}

extern "C" int qtarndmp__tape_state(np_tape_state *st)
{
    int err = 0;
    qnp_connection *c = g_session.mover;
    // The tape is queried over the mover's connection, with the same handling of a missing one as
    // in qtarndmp__mover_state.
    if (c == nullptr || !np__tape_get_state(c->np, st, &err)) {
        cverror("can't get TAPE state for %s - %s\n",
                c != nullptr && c->host_info != nullptr ? c->host_info->host_name : "?",
                er__get_error(err));
        return 23;
    }
    return 0;
}

// Returns 1 if the state was the expected one and has been set to wanted, 0 if there is no
// connection or the state differs, and a negative status for an unknown object type. A caller must
// not treat 0 as an error that was reported.
extern "C" int qtarndmp__test_and_set_state(int object, int expected, int wanted)
{
    qnp_connection *c = object == NP_SERVICE_MOVER ? g_session.mover : g_session.data;
    if (object != NP_SERVICE_MOVER && object != NP_SERVICE_DATA) {
        cverror("bad object type %d passed to TSQS (internal error)\n", object);
        return -QTAR_STATUS_INTERNAL;
    }
    if (c == nullptr) return 0;
    qnp_service_state &t = object == NP_SERVICE_MOVER ? c->mover : c->data;
    // On a mismatch the stored state and reason stay as they are, so what a notification put there
    // is not overwritten.
    if (t.state == expected) {
        t.state = wanted;
        t.reason = 1;
        return 1;
    }
    char a[48], b[48], r[48];
    cvdebugnt("    TSQS: %s state just changed (via NOTIFY message) from %s to %s, reason %s\n",
              service_name(object), np__state_to_text(expected, a), np__state_to_text(t.state, b),
              np__reason_to_text(t.reason, r));
    return 0;
}

extern "C" void qtarndmp__kdn_stats_cb(qnp_connection *, np_stat_record stats)
{
    using namespace kd::qtar;
    qtarndmp_session &s = g_session;
    for (int i = 0; i < 13; i++)
        s.stats[i] = stats.counters[i];
    // The error count travels as two words, high first; the byte counts
    // come only with the second form of the message (0 otherwise).
    s.stats[QTARNDMP_ST_ERRORS] = (uint64_t{stats.values[0]} << 32) | stats.values[1];
    // Unlike the counters, these arrive in bytes; they are turned into kilobytes further down.
    s.stats[QTARNDMP_ST_BYTES_WRITTEN] = stats.extra[0];
    s.stats[QTARNDMP_ST_BYTES_READ] = stats.extra[1];
    static const struct {
        int from;
        Counter to;
    } kMap[] = {{QTARNDMP_ST_ENTRIES_SCANNED, kEntriesScanned},
                {QTARNDMP_ST_KBYTES_SCANNED, kKbytesScanned},
                {QTARNDMP_ST_ENTRIES_EXCLUDED, kEntriesExcluded},
                {QTARNDMP_ST_ENTRIES_SKIPPED, kEntriesSkipped},
                {QTARNDMP_ST_MOUNT_POINTS_SKIPPED, kMountPointsSkipped},
                {QTARNDMP_ST_FILES, kFiles},
                {QTARNDMP_ST_DIRECTORIES, kDirectories},
                {QTARNDMP_ST_HARDLINKS, kHardlinks},
                {QTARNDMP_ST_SYMLINKS, kSymlinks},
                {QTARNDMP_ST_SPARSE_FILES, kSparseFiles},
                {QTARNDMP_ST_FILESYS_ERRORS, kFilesysErrors},
                {QTARNDMP_ST_UNKNOWN_TYPE, kUnknownType},
                {QTARNDMP_ST_FILE_KBYTES, kFileKbytes}};
    // Values are assigned, not added, so a repeated message does not count twice.
    for (const auto &m : kMap)
        session().counters[m.to] = s.stats[m.from];
    // Already joined from its two words: 1 and 5 give 4294967301.
    session().data_service_errors = s.stats[QTARNDMP_ST_ERRORS];
    // A restore is measured by bytes read, other work by bytes written. The division rounds down,
    // so 1023 bytes count as 0.
    const uint64_t kbytes =
        (s.restore ? s.stats[QTARNDMP_ST_BYTES_READ] : s.stats[QTARNDMP_ST_BYTES_WRITTEN]) / 1024;
    // With no whole kilobyte and no file there is no progress to announce, though the counters
    // above have been stored.
    if (kbytes == 0 && s.stats[QTARNDMP_ST_FILES] == 0) return;
    cvdebugnt("    QTOS: received kdn_stats message for job %s, kbytes %d, nfiles %d\n", s.job_id,
              static_cast<int>(kbytes), static_cast<int>(s.stats[QTARNDMP_ST_FILES]));
    // The callback just raises the flag; the call to the scheduler is left to
    // qtarndmp__progress_update.
    if (s.job_id[0] != '\0') s.progress_due = 1;
}

extern "C" void qtarndmp__progress_update(void)
{
    qtarndmp_session &s = g_session;
    // Cleared before the attempt, so a failed update is not repeated until another statistics
    // message raises the flag.
    s.progress_due = 0;
    if (s.job_id[0] == '\0') return;
    const uint64_t kbytes =
        (s.restore ? s.stats[QTARNDMP_ST_BYTES_READ] : s.stats[QTARNDMP_ST_BYTES_WRITTEN]) / 1024;
    const uint64_t files = s.stats[QTARNDMP_ST_FILES];
    int err = 0;
    // A failure ends in a warning and is not returned, so the caller carries on.
    if (!rj__manage_job(kd::qtar::session().scheduler, s.job_id, RJ_MJ_PROGRESS, &kbytes, &files,
                        nullptr, nullptr, &err))
        cvwarn("can't manage job %s - %s\n", s.job_id, er__get_error(err));
}

extern "C" void qtarndmp__log_file(const char *name, int error, const char *const *sent,
                                   const char *const *users, int count, int by_user_name)
{
    const char *user = nullptr;
    // sent and users are parallel arrays: name is looked up in one of them, and the result is the
    // user's form from the same index. The first match ends the search.
    for (int i = 0; i < count && user == nullptr; i++)
        if (std::strcmp(by_user_name ? users[i] : sent[i], name) == 0) user = users[i];
    // A failed name that matches an entry earns a warning under the user's own spelling; one
    // without a match goes to the debug trace.
    if (error != 0 && user != nullptr) {
        cvwarn("couldn't restore %s - %s\n", user, er__get_error(error));
    } else if (error != 0) {
        cvdebugnt("    NPLF: log_file \"%s\" - %s\n", name, er__get_error(error));
    } else {
        cvdebugnt("    NPLF: log_file \"%s\" - ok (user name \"%s\")\n", name,
                  user != nullptr ? user : "NOT FOUND");
    }
}
