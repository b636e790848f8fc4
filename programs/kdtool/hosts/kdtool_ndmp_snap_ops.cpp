// mksnap, rmsnap and rensnap, and the state of the asynchronous make or
// remove last started on the session's NDMP connection.
#include <cstring>
#include <string>

#include "core/objects/object_store.h"
#include "ndmp/client/np.h"
#include "platform/events/event_manager.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/internal/kdtool_ndmp_internal.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace kd::cvt
{
// Defined in kdtool_ndmp_snap.cpp and declared here by hand, so a change to its parameters has to
// be made in both places.
bool snap_defaults(cvt_snap_options &o, bool need_fs);
}

namespace
{

// Two error lines: first as given, the second the error's text.
void error2(int err, const std::string &first)
{
    // first has to end in a newline, as the label of the second line comes right after it.
    cvt__error(0, "%s%-6s %s\n", first.c_str(), kd::cvt::ndmp_second_label(), er__get_error(err));
}

// Parses and checks what mksnap, rmsnap and rensnap share: one host and
// the file system default. false after the message.
bool prepare(int argc, char **argv, const go__option *table, cvt_snap_options &o)
{
    // A false return may leave lists in o, so the callers free the options on that path too.
    cvt__register_host_data();
    if (!cvt__parse_snap_options(argc, argv, GO_OPTIONS_AFTER_NAMES, table, &o)) return false;
    if (!kd::cvt::snap_defaults(o, true)) return false;
    // Tested after the defaults are filled in, so that a host taken from the variable counts like
    // one from --host.
    if (o.hosts->count != 1) {
        cvt__error(0, "Error: only one host name is permitted.\n");
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// Returns 1 with no flags set when no operation was started on the connection, so callers have to
// test CVT_SNAPOP_VALID before reading the rest. It returns 0 only when the server could not be
// asked, with the reason in *err.
KDTOOL_API int cvt__snap_op_state(cvt_snap_op_state *out, int *err)
{
    *out = cvt_snap_op_state{};
    *err = 0;
    qnp_connection *c = kd::cvt::ndmp_connection();
    if (c == nullptr || c->np == nullptr || c->np->last_snap_op == 0) return 1;
    np_handle *np = c->np;
    const int kind = np->last_snap_op;
    np_snap_progress p{};
    if (!np__snap_get_cdr_op_state(np, kind, &p, err)) {
        cvt__ndmp_check_broken();
        return 0;
    }
    // The server_ fields hold the server's answer, while state and result below come from what the
    // client keeps for the connection.
    out->flags = CVT_SNAPOP_VALID | CVT_SNAPOP_FROM_SERVER;
    out->kind = kind;
    out->server_state = p.state;
    out->server_values[0] = p.value1;
    out->server_values[1] = p.value2;
    out->server_values[2] = p.value3;
    out->server_value4 = p.value4;
    // Any kind other than make or remove is read as a recover, here and in the state below.
    const qnp_snap_state *done = kind == CVT_SNAPOP_MAKE     ? &c->snap_create
                                 : kind == CVT_SNAPOP_REMOVE ? &c->snap_delete
                                                             : &c->snap_recover;
    out->state = kind == CVT_SNAPOP_MAKE     ? np->snap_create_state
                 : kind == CVT_SNAPOP_REMOVE ? np->snap_delete_state
                                             : np->snap_recover_state;
    // The result is given only once the operation has ended. Until then it stays 0, which looks
    // like success, so the CVT_SNAPOP_RESULT flag has to be tested with it.
    if (out->state == CVT_SNAPOP_ENDED) {
        out->flags |= CVT_SNAPOP_RESULT;
        out->result = done->error;
        if (kind == CVT_SNAPOP_MAKE && np->snap_info_valid) {
            out->flags |= CVT_SNAPOP_DETAILS;
            // The length is that of the destination, so np->snap_info must be at least as large.
            std::memcpy(out->details, np->snap_info, sizeof out->details);
        }
    }
    return 1;
}

// Returns 1 when the waiting is over, not when the operation succeeded; its error is in *result.
// After an interrupt that can mean 1 with a result of 0 while the operation is still running.
KDTOOL_API int cvt__snap_wait(int *result)
{
    *result = 0;
    cvt_snap_op_state st{};
    int err = 0;
    if (!cvt__snap_op_state(&st, &err)) {
        cvt__error(err, "Error: can't get snapshot operation state\n");
        return 0;
    }
    while ((st.flags & CVT_SNAPOP_VALID) && st.state == CVT_SNAPOP_RUNNING &&
           !kd::cvt::interrupted) {
        // Rounds of at most a second, so that an interrupt is seen even
        // when the wait itself does not end for it.
        if (!ev__check(&err) && err != EV_ERR_NO_EVENTS && !kd::cvt::interrupted) {
            cvt__error(err, "Error: event wait failed\n");
            return 0;
        }
        // Leaves before the server is asked again.
        if (kd::cvt::interrupted) break;
        if (!cvt__snap_op_state(&st, &err)) {
            cvt__error(err, "Error: can't get snapshot operation state\n");
            return 0;
        }
    }
    if (st.flags & CVT_SNAPOP_RESULT) *result = st.result;
    return 1;
}

KDTOOL_API int cvt__mksnap(int argc, char **argv)
{
    // An operation left running by --nowait blocks the next one. If the state cannot be read, the
    // command goes on.
    cvt_snap_op_state st{};
    int err = 0;
    if (cvt__snap_op_state(&st, &err) && (st.flags & CVT_SNAPOP_VALID) &&
        st.state == CVT_SNAPOP_RUNNING) {
        cvt__error(0, "Error: the previous snapshot operation is incomplete; can't start another "
                      "yet.\n");
        return 1;
    }
    // The same function makes and removes: the first letter of the command's name decides, m for
    // make and r for remove.
    const bool make = argv[0][0] == 'm';
    if (!make && argv[0][0] != 'r') {
        cvt__error(0, "Error: can't decipher op \"%s\".\n", argv[0]);
        return 1;
    }
    cvt_snap_options o{};
    if (!prepare(argc, argv, cvt__mksnap_options, o)) {
        cvt__free_snap_options(&o);
        return 1;
    }
    int status = 0;
    if (o.fs->count != 1) {
        cvt__error(0, "Error: only one file system name is permitted.\n");
        status = 1;
    } else if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "Error: at least one snapshot name is required.\n");
        status = 1;
    } else if (o.nowait && o.names->count > 1) {
        // Without a wait the second operation would be started while the first is still running.
        cvt__error(0, "Error: --nowait is not permitted when multiple names are used.\n");
        status = 1;
    }
    qho_host *h = status == 0 ? kd::cvt::ndmp_fetch_host(o.hosts->entries[0]) : nullptr;
    char fs_path[CVT_NDMP_PATH_MAX];
    // Read before status is looked at, and so relies on prepare having filled the list.
    const char *fs = o.fs->entries[0];
    // fs_path has no contents until this call succeeds, and the loop runs only in that case.
    // Making a snapshot needs it; removing one takes just the snapshot's own path.
    if (status == 0 && (h == nullptr || !cvt__ndmp_fs_path(h, fs, nullptr, fs_path))) status = 1;
    if (status == 0) {
        const char *verb = make ? "make" : "remove";
        for (int i = 0; i < o.names->count && !kd::cvt::interrupted; ++i) {
            const char *name = o.names->entries[i];
            char snap[CVT_NDMP_PATH_MAX];
            if (!cvt__ndmp_snapshot_path(h, fs, name, snap)) {
                status = 1;
                continue;
            }
            // Asked for on each pass, since cvt__ndmp_check_broken may have acted on the
            // connection after an earlier failure.
            np_handle *np = kd::cvt::ndmp_connection()->np;
            // Messages the server posts about the operation are not the user's.
            np->log_mode = NP_LOG_NONE;
            int ok =
                make ? np__snap_create(np, fs_path, snap, &err) : np__snap_delete(np, snap, &err);
            // Used both when the request is refused and when the operation ends in an error.
            const std::string first = std::string("Error: can't ") + verb + " snapshot " + name +
                                      " for file system " + fs + " -\n";
            if (!ok) {
                error2(err, first);
                cvt__ndmp_check_broken();
                status = 1;
                continue;
            }
            if (o.nowait) continue;
            int result = 0;
            // A failed wait has printed its own message, so only the status is set.
            if (!cvt__snap_wait(&result)) {
                status = 1;
            } else if (result != 0) {
                error2(result, first);
                status = 1;
            }
        }
    }
    if (h != nullptr) qob__free(&h->header);
    cvt__free_snap_options(&o);
    return status;
}

KDTOOL_API int cvt__rensnap(int argc, char **argv)
{
    cvt_snap_options o{};
    if (!prepare(argc, argv, cvt__rensnap_options, o)) {
        cvt__free_snap_options(&o);
        return 1;
    }
    const int n = o.names != nullptr ? o.names->count : 0;
    // Names are taken two at a time: a b c d renames a to b and then c to d. An odd count would
    // leave an old name without a new one.
    if (n == 0 || n % 2 != 0) {
        cvt__error(0, "Error: old/new name pairs are required.\n");
        cvt__free_snap_options(&o);
        return 1;
    }
    int status = 0;
    qho_host *h = kd::cvt::ndmp_fetch_host(o.hosts->entries[0]);
    // Connected before the loops, because the rename uses the session's connection directly.
    if (h == nullptr || !cvt__ndmp_connect(h, nullptr)) status = 1;
    // After a failure the remaining pairs of the same file system are still tried, but the status
    // then ends this loop before the next file system.
    for (int f = 0; status == 0 && f < o.fs->count && !kd::cvt::interrupted; ++f) {
        const char *fs = o.fs->entries[f];
        for (int i = 0; i + 1 < n && !kd::cvt::interrupted; i += 2) {
            const char *from = o.names->entries[i], *to = o.names->entries[i + 1];
            char old_path[CVT_NDMP_PATH_MAX], new_path[CVT_NDMP_PATH_MAX];
            // Both paths are worked out before the question, so the user is not asked about a
            // rename that cannot be attempted.
            if (!cvt__ndmp_snapshot_path(h, fs, from, old_path) ||
                !cvt__ndmp_snapshot_path(h, fs, to, new_path)) {
                status = 1;
                continue;
            }
            // Declining skips the pair without counting as a failure. The same no_query is passed
            // for each question, across all file systems.
            if (!cvt__confirm(CVT_DEFAULT_YES, &o.no_query, "rename", "snapshot", "snapshots",
                              from))
                continue;
            int err = 0;
            if (!np__snap_rename(kd::cvt::ndmp_connection()->np, old_path, new_path, &err)) {
                error2(err, std::string("Error: can't rename file system ") + fs + "'s snapshot " +
                                from + " -\n");
                cvt__ndmp_check_broken();
                status = 1;
            }
        }
    }
    if (h != nullptr) qob__free(&h->header);
    cvt__free_snap_options(&o);
    return status;
}

} // extern "C"
