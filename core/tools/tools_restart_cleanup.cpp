/* Removing the restart state that no live job can use any more: own
 * restart contexts, the contexts a NetApp server keeps, and checkpoint
 * files in the NDMP temporary directory. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"

#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/internal/restart_checkpoints.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "platform/logs/terminal_output.h"

namespace
{

// A job that still runs as a backup: pending or active.
constexpr int kJobEnded = 60;

// The deleters here let early returns and exceptions release the C lists and objects. unique_ptr
// does not call a deleter for a null pointer, so a null result needs no special case.
struct UuidsFree {
    void operator()(uu_list *l) const { uu__free_uuid_list(&l); }
};
using Uuids = std::unique_ptr<uu_list, UuidsFree>;
struct ServerContextsFree {
    void operator()(np_bre_context *l) const { np__bre_free_context_list(&l); }
};
using ServerContexts = std::unique_ptr<np_bre_context, ServerContextsFree>;
struct JobFree {
    void operator()(rj_job *j) const { rj__free(&j); }
};
using Job = std::unique_ptr<rj_job, JobFree>;
struct ObjectListFree {
    void operator()(qob_object_list *l) const { qob__free_object_list(l); }
};
using ObjectList = std::unique_ptr<qob_object_list, ObjectListFree>;
struct ObjectFree {
    void operator()(qob_object *o) const { qob__free(o); }
};
using Object = std::unique_ptr<qob_object, ObjectFree>;

std::string text_of(const uu_uuid &u)
{
    char buf[UU_STRING_SIZE];
    uu__to_string(&u, buf);
    return buf;
}

const char *reason(int error)
{
    return er__get_error(error);
}

// One of a context's handles, as far as its length is one a handle can have.
struct Handle {
    const unsigned char *bytes;
    uint32_t length; // 0: none
    uint32_t created;
};

// A length outside 1 to RRE_HANDLE_MAX becomes 0, which same_bytes never matches; a stored length
// of -1 thus cannot turn into a huge unsigned one. The bytes are borrowed from the context, which
// must outlive the Handle.
Handle handle_of(const unsigned char *bytes, int32_t length, int32_t created)
{
    const bool usable = length > 0 && length <= RRE_HANDLE_MAX;
    return {bytes, usable ? static_cast<uint32_t>(length) : 0u, static_cast<uint32_t>(created)};
}

// The lengths are compared first, so memcmp stays within both handles.
bool same_bytes(const Handle &h, const np_bre_context &s)
{
    return h.length != 0 && s.cxth != nullptr && s.cxth->length == h.length &&
           std::memcmp(s.cxth->bytes, h.bytes, h.length) == 0;
}

// One match is enough, with either the current or the pending handle. The creation time plays no
// part here, unlike in claimed.
bool listed_by_server(const rre_context &c, const np_bre_context *server)
{
    const Handle current = handle_of(c.current_handle, c.current_length, c.current_created),
                 pending = handle_of(c.pending_handle, c.pending_length, c.pending_created);
    for (const np_bre_context *s = server; s != nullptr; s = s->next)
        if (same_bytes(current, *s) || same_bytes(pending, *s)) return true;
    return false;
}

// Stricter than listed_by_server: the creation time must equal the server's time stamp as well as
// the bytes. A server context with the same bytes but another time stamp is not claimed.
bool claimed(const np_bre_context &s, const std::vector<rre_context> &kept)
{
    for (const rre_context &c : kept)
        for (const Handle &h : {handle_of(c.current_handle, c.current_length, c.current_created),
                                handle_of(c.pending_handle, c.pending_length, c.pending_created)})
            if (h.created == s.time_stamp && same_bytes(h, s)) return true;
    return false;
}

std::string hex_of(const np_bre_context &s)
{
    std::string text;
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; s.cxth != nullptr && i < s.cxth->length; ++i) {
        // Stops at whole bytes, so the text never ends in half of one. A byte 0x3f adds "3" and
        // then "f".
        if (text.size() + 2 > QTL_CXT_HEX_MAX) break;
        text += digits[s.cxth->bytes[i] >> 4];
        text += digits[s.cxth->bytes[i] & 0xf];
    }
    return text;
}

// Whether the own context c may stay; when not, the reason is traced.
bool still_used(const rre_context &c, const np_bre_context *server, cvd_bhandle *jm, bool trace)
{
    const std::string uuid = text_of(c.uuid);
    const char *id = c.job_id;
    // Returns false so that each failed test can trace its reason and leave in one statement.
    auto stale = [&](const char *why) {
        if (trace)
            tio__printf(1, "Debug1: delete KD cxt %s because job %s %s\n", uuid.c_str(), id, why);
        return false;
    };
    if (id[0] == '\0') return stale("doesn't qualify");
    rj_job *found = nullptr;
    int e = 0;
    // A job that cannot be read does not keep its context. The error itself is traced on a second
    // line.
    if (!rj__inq_job(jm, id, &found, &e)) {
        stale("unreadable");
        if (trace) tio__printf(1, "Debug1: the error is %s\n", reason(e));
        return false;
    }
    // Takes ownership at once, so the returns below release the job.
    Job job(found);
    // These tests come before the cast: the type data is an rj_bu_data only for a backup job, and
    // it may be null. A state of 60 or above counts as ended.
    if (job->job_state >= kJobEnded || job->job_type != RJ_TYPE_BACKUP || job->type_data == nullptr)
        return stale("doesn't qualify");
    const auto *bu = static_cast<const rj_bu_data *>(job->type_data);
    // The job must name this very context; one that names another does not keep this one.
    if (uu__compare(&bu->restart_uuid, &c.uuid) != 0) return stale("has wrong restart UUID");
    if (!listed_by_server(c, server)) return stale("has no NDMP restart context");
    return true;
}

// Works in two passes: first the own contexts of the host are sorted into kept and stale, then the
// server's contexts that no kept one claims are deleted. Returns 1 even if single deletions
// failed, as those are just traced.
int cleanup_host(int flags, const uu_uuid *host, np_handle *ndmp, cvd_bhandle *jm, int *err)
{
    // Without the job manager no job can say that it still needs its
    // context: every context would look stale and go, those of jobs that
    // may yet restart among them.
    if (jm == nullptr) {
        *err = RJ_ERR_NO_ADMIN;
        return 0;
    }
    const bool trace = (flags & QTL_RCX_TRACE) != 0, dry = (flags & QTL_RCX_DRY_RUN) != 0;
    // The query carries the client alone, so that the contexts of this host are looked for.
    rre_context query{};
    query.client = *host;
    uu_list *found = nullptr;
    if (!rre__find_context(&query, &found, err)) {
        if (trace) tio__printf(7, "Error: rre__find_context() failed - %s\n", reason(*err));
        return 0;
    }
    Uuids own(found);
    np_bre_context *listed = nullptr;
    // Fetched before anything is deleted, so a failure here leaves both sides as they were. A
    // server without restartable backups also ends here, with NP_ERR_NOT_SUPPORTED, which
    // cleanup_hosts forgives.
    if (!np__bre_get_context_list(ndmp, &listed, err)) {
        if (trace && *err == NP_ERR_NOT_SUPPORTED)
            tio__printf(6, "Warning: host does not support restartable backups\n");
        else if (trace)
            tio__printf(7, "Error: np__bre_get_context_list() failed - %s\n", reason(*err));
        return 0;
    }
    ServerContexts server(listed);

    // uu__delete_from_list: the stale uuids are never dropped from the
    // list in place; the contexts that stay are copied out instead, so
    // that drop cannot fail halfway through the list.
    std::vector<rre_context> kept;
    for (int i = 0; own != nullptr && i < own->count; ++i) {
        rre_context c{};
        c.uuid = own->uuids[i];
        int e = 0;
        if (!rre__get_context(&c, &e)) {
            if (trace)
                tio__printf(6, "Warning: rre__get_context (%s) failed - %s\n",
                            text_of(c.uuid).c_str(), reason(e));
            continue;
        }
        // The id is used as a C string from here on, in the job query and the traces, so its end
        // is forced whatever was stored.
        c.job_id[sizeof c.job_id - 1] = '\0';
        if (still_used(c, server.get(), jm, trace)) {
            // Stale contexts stay out of kept in a dry run too, so the second pass traces the same
            // server contexts that a real run would try to delete.
            kept.push_back(c);
        } else if (!dry && !rre__delete_context(&c.uuid, &e) && trace) {
            tio__printf(6, "Warning: rre__delete_context (%s) failed - %s\n",
                        text_of(c.uuid).c_str(), reason(e));
        }
    }

    // Needs the complete kept list, so it must follow the loop above. Contexts with time stamp 0
    // or the keep flag are left alone even when unclaimed.
    for (const np_bre_context *s = server.get(); s != nullptr; s = s->next) {
        if (s->time_stamp == 0 || (s->flags & QTL_CXT_KEEP_FLAG) != 0 || claimed(*s, kept))
            continue;
        const std::string hex = hex_of(*s);
        if (trace)
            tio__printf(1, "Debug1: delete NDMP context %s; it's unknown to us\n", hex.c_str());
        int e = 0;
        // The order of the tests matters: dry prevents the call, whereas trace comes last and
        // silences the warning without preventing the deletion.
        if (!dry && s->cxth != nullptr && !np__bre_delete_context(ndmp, s->cxth, &e) && trace)
            tio__printf(7, "Warning: can't delete context %s - %s\n", hex.c_str(), reason(e));
    }
    return 1;
}

// The checkpoint files old enough to be left over, with the uuid texts
// their names end with.
struct Candidate {
    std::string path;
    std::string uuid;
};

bool old_checkpoints(std::vector<Candidate> &files, int *err)
{
    char dir[1024];
    if (!cvcf__ndmp_temp_dir(dir, sizeof dir, err)) return false;
    struct Walk {
        std::string dir;
        std::vector<Candidate> *files;
        // Files modified before this moment are collected; one modified exactly at it is still too
        // young.
        time_t before;
    } w{dir, &files, std::time(nullptr) - QTL_CKPT_MIN_AGE};
    // The lambda captures nothing so that it can be passed as a plain callback; its state travels
    // through arg. It returns 1 for skipped entries as well, and a file that stat cannot read is
    // just passed over.
    auto visit = [](const char *, struct dirent *entry, void *arg, int *e) {
        *e = 0;
        auto *wk = static_cast<Walk *>(arg);
        const std::string_view uuid = kd::rre::ckpt_uuid_text(entry->d_name);
        uu_uuid parsed{};
        int ignored = 0;
        // The ending of the name must parse as a uuid, which keeps foreign files in the directory
        // out of the list that gets unlinked.
        if (uuid.empty() || !uu__from_string(&parsed, std::string(uuid).c_str(), &ignored))
            return 1;
        const std::string path = wk->dir + "/" + entry->d_name;
        struct stat st {
        };
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < wk->before)
            wk->files->push_back({path, std::string(uuid)});
        return 1;
    };
    return fs__enumdir(dir, visit, &w, err) != 0;
}

// Compares uuids, not names. A null list contains no host.
bool is_listed(const qob_object_list *hosts, const uu_uuid &u)
{
    for (int i = 0; hosts != nullptr && i < hosts->count; ++i)
        if (uu__compare(&hosts->entries[i].uuid, &u) == 0) return true;
    return false;
}

// Trouble with one host stays in e and moves on to the next. An error left in *err by the cleanup
// itself ends the loop, after that host has been disconnected.
void cleanup_hosts(int flags, const qob_object_list *hosts, cvd_bhandle *jm,
                   const kd::qtl::NdmpReach &reach, int *err)
{
    const bool trace = (flags & QTL_RCX_TRACE) != 0;
    for (int i = 0; hosts != nullptr && i < hosts->count && *err == 0; ++i) {
        const char *name = hosts->entries[i].name != nullptr ? hosts->entries[i].name : "";
        qob_object *o = nullptr;
        int e = 0;
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &hosts->entries[i].uuid, &o, &e)) {
            if (trace) tio__printf(6, "Warning: can't fetch host %s - %s\n", name, reason(e));
            continue;
        }
        // Owns the object until the end of the turn; h and o point into it and are used up to the
        // cleanup call.
        Object host(o);
        auto *h = reinterpret_cast<qho_host *>(o);
        if (!h->in_service) {
            if (trace) tio__printf(1, "Debug1: ignore host %s - not in service\n", name);
            continue;
        }
        void *conn = nullptr;
        if (!reach.connect(reach.arg, h, &conn, &e)) {
            if (trace) tio__printf(1, "Debug1: can't connect to %s - %s\n", name, reason(e));
            continue;
        }
        if (reach.kind(reach.arg, conn) == QNP_SERVER_NETAPP) {
            if (trace) tio__printf(1, "Debug1: cleaning up host %s's restart contexts\n", name);
            // A server that cannot do restartable backups is no failure of the run, so the error
            // is cleared and the loop goes on. Other errors stay in *err.
            if (!qtl__cleanup_restart_contexts(flags, &o->uuid, reach.handle(reach.arg, conn), jm,
                                               err) &&
                *err == NP_ERR_NOT_SUPPORTED)
                *err = 0;
        } else if (trace) {
            tio__printf(1, "Debug1: ignore host %s - not a NetApp\n", name);
        }
        if (!reach.disconnect(reach.arg, &conn, &e) && trace)
            tio__printf(1, "Debug1: can't disconnect from %s - %s\n", name, reason(e));
    }
}

// The domain's NDMP-accessed hosts are reached through the interface
// manager, with the restartable-backup class negotiated.
int qnp_connect(void *, qho_host *host, void **conn, int *err)
{
    qnp_connection *c = nullptr;
    if (!qnp__connect(host, QNP_CONNECT_SELECT_EXT, &c, err)) return 0;
    *conn = c;
    return 1;
}
int qnp_kind(void *, void *conn)
{
    return static_cast<qnp_connection *>(conn)->id.server_type;
}
np_handle *qnp_handle(void *, void *conn)
{
    return static_cast<qnp_connection *>(conn)->np;
}
int qnp_disconnect(void *, void **conn, int *err)
{
    // The handle is cleared for the caller only after a successful disconnect.
    auto *c = static_cast<qnp_connection *>(*conn);
    if (!qnp__disconnect(&c, 0, err)) return 0;
    *conn = nullptr;
    return 1;
}

} // namespace

int qtl__cleanup_a_restart_contexts(int flags, cvd_bhandle *jm, int *err)
{
    qnp__init();
    kd::qtl::NdmpReach reach;
    reach.connect = qnp_connect;
    reach.kind = qnp_kind;
    reach.handle = qnp_handle;
    reach.disconnect = qnp_disconnect;
    // cleanup_domain turns exceptions into an error return, so qnp__term is reached on this path
    // too.
    const int ok = kd::qtl::cleanup_domain(flags, jm, reach, err);
    qnp__term();
    return ok;
}

int qtl__cleanup_restart_contexts(int flags, const uu_uuid *host, np_handle *ndmp, cvd_bhandle *jm,
                                  int *err)
{
    *err = 0;
    try {
        // Strings and vectors inside may throw; the exception is turned into an error code here so
        // that the caller sees a plain 0.
        return cleanup_host(flags, host, ndmp, jm, err);
    } catch (...) {
        *err = QTL_ERR_NO_DEVLIST_MEMORY;
        return 0;
    }
}

// Gathers the hosts, the own contexts and the old checkpoint files before removing anything, so a
// failure to list one of them leaves everything in place. Then come contexts of missing clients,
// the hosts one by one, and last the files that no context named.
int kd::qtl::cleanup_domain(int flags, cvd_bhandle *jm, const NdmpReach &reach, int *err)
{
    *err = 0;
    const bool trace = (flags & QTL_RCX_TRACE) != 0, dry = (flags & QTL_RCX_DRY_RUN) != 0;
    try {
        qob_object_list *l = nullptr;
        // The filter also decides which clients count as existing further down: a context whose
        // host is not in this list is deleted.
        if (!qob__enum(QOB_TYPE_HOST, "amode ndmp", 0, &l, err)) return 0;
        ObjectList hosts(l);
        rre_context all{};
        uu_list *found = nullptr;
        if (!rre__find_context(&all, &found, err)) return 0;
        Uuids contexts(found);
        std::vector<Candidate> files;
        if (!old_checkpoints(files, err)) return 0;

        for (int i = 0; contexts != nullptr && i < contexts->count; ++i) {
            rre_context c{};
            c.uuid = contexts->uuids[i];
            int e = 0;
            if (!rre__get_context(&c, &e)) continue;
            const std::string uuid = text_of(c.uuid);
            // This runs before the client test, so the file of a context deleted just below is
            // spared in this run and can go in a later one. The match is between texts, the end of
            // the file name against the printed uuid.
            std::erase_if(files, [&](const Candidate &f) { return f.uuid == uuid; });
            if (is_listed(hosts.get(), c.client)) continue;
            if (trace)
                tio__printf(1, "Debug1: deleting KD cxt %s - non-existent client\n", uuid.c_str());
            if (!dry && !rre__delete_context(&c.uuid, &e) && trace)
                tio__printf(1, "Debug1: can't delete KD cxt %s - %s\n", uuid.c_str(), reason(e));
        }

        // An error from here does not stop the file removal below; it shows in the return value at
        // the end.
        cleanup_hosts(flags, hosts.get(), jm, reach, err);

        if (!files.empty()) {
            tio__printf(0, "Debug2: unclaimed checkpoint files:\n");
            // The path is printed whether or not the unlink worked, since its result is not looked
            // at.
            for (const Candidate &f : files) {
                // A dry run only shows what it would remove.
                if (!dry) ::unlink(f.path.c_str());
                tio__printf(0, "Debug2:     %s\n", f.path.c_str());
            }
        }
        return *err == 0 ? 1 : 0;
    } catch (...) {
        *err = QTL_ERR_NO_DEVLIST_MEMORY;
        return 0;
    }
}
