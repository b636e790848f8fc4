// The session's NDMP connection and the server paths of file systems and
// snapshots: one connection at a time, kept for its host across commands.
#include <cstdlib>
#include <cstring>

#include "core/objects/object_store.h"
#include "ndmp/client/np.h"
#include "ndmp/common/connection/ndmp_connection.h"
#include "platform/files/file_io.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/internal/kdtool_ndmp_internal.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// The host uuid has meaning only while the connection is non-null. Connecting sets the two
// together and disconnecting clears them together; code that changes one must change the other.
struct NdmpSession {
    qnp_connection *connection = nullptr;
    uu_uuid host{};
};

// The local static is built on the first call and lasts until the program exits, so every function
// here works on the same connection.
NdmpSession &ndmp()
{
    static NdmpSession s;
    return s;
}

// Appends leaf to path (CVT_NDMP_PATH_MAX bytes); false after the message.
bool append_leaf(char *path, const char *leaf)
{
    int err = 0;
    if (fs__append_leaf_com(path, CVT_NDMP_PATH_MAX, leaf, FS_SYNTAX_SLASH, &err)) return true;
    cvt__error(err, "Error: failed to append leafname \"%s\" to pathname \"%s\"\n", leaf, path);
    return false;
}

} // namespace

namespace kd::cvt
{

// Reads a number of whole seconds from the environment and returns milliseconds. "90" gives 90000,
// while "90s", "0", "-5" and "86401" leave the default in place.
int reply_deadline_ms(const char *setting, int default_seconds)
{
    const char *value = std::getenv(setting);
    long seconds = default_seconds;
    if (value != nullptr && *value != '\0') {
        char *end = nullptr;
        long v = std::strtol(value, &end, 10);
        // A word that is not a count of seconds keeps the default rather
        // than waiting for ever.
        if (end != nullptr && *end == '\0' && v > 0 && v <= 86400) seconds = v;
    }
    // The one-day ceiling caps a configured value at 86400000, which fits a 32-bit int. The
    // default is not checked against it, so callers must pass one that fits too.
    return static_cast<int>(seconds * 1000);
}

// The pointer is borrowed from the session: null when nothing is connected, and invalid after the
// next disconnect or a connect to another host.
qnp_connection *ndmp_connection()
{
    return ndmp().connection;
}

// Fills the %6s field that starts the second line of the message in cvt__ndmp_fs_info. "Error:" is
// exactly six characters, so the text after it lines up in both modes.
const char *ndmp_second_label()
{
    return session().gui ? "Error:" : "";
}

// Checks the words in order and stops at the first bad one. Words accepted before that stay in the
// caller's list, which the caller must free even after a false return.
bool ndmp_parse_names(const char *kind, const char *value, tx_text_list **list)
{
    tx_text_list *words = nullptr;
    int err = 0;
    if (!cvt__parse_list_dups(value, &words, &err)) {
        cvt__error(0, "Error: %s \"%s\" not valid\n", kind, value);
        return false;
    }
    const bool hosts = std::strcmp(kind, "hostname") == 0;
    bool ok = true;
    for (int i = 0; ok && words != nullptr && i < words->count; ++i) {
        const char *w = words->entries[i];
        // The limit is inclusive: 128 bytes pass and 129 are refused.
        if (std::strlen(w) > 128) {
            cvt__error(0, "Error: %s \"%s\" exceeds maximum length of %d characters.\n", kind, w,
                       128);
            ok = false;
        } else if (*w == '\0') {
            cvt__error(0, "Error: %s \"%s\" not valid\n", kind, w);
            ok = false;
        } else if (hosts) {
            // The object is fetched just to prove that the host exists, then released. This lookup
            // happens only when kind is exactly "hostname".
            qob_object *o = nullptr;
            if (!qob__fetch_by_name(QOB_TYPE_HOST, w, &o, &err)) {
                cvt__error(err, "Error: can't lookup host \"%s\"\n", w);
                ok = false;
            }
            qob__free(o);
        }
        // A repeated word makes the add fail with the duplicate code, which is accepted here, so
        // the words a, b, a leave a and b in the list.
        if (ok && !tx__add_to_text_list(list, w, TX_ADD_NO_DUPLICATE, &err) &&
            err != TX_ERR_DUPLICATE) {
            cvt__error(err, "Error: can't add text to list\n");
            ok = false;
        }
    }
    tx__free_text_list(&words);
    return ok;
}

// On success the caller owns the returned host and must free it. Each refusal prints its own
// message and returns null; h and o are the same object, so freeing o at the end releases a
// refused host.
qho_host *ndmp_fetch_host(const char *name)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, name, &o, &err)) {
        cvt__error(err, "Error: can't lookup host \"%s\"\n", name);
        return nullptr;
    }
    auto *h = reinterpret_cast<qho_host *>(o);
    if (h->access_mode != QHO_ACCESS_NDMP) {
        cvt__error(0,
                   "Error: this command applies only to NDMP accessed hosts and is unavailable\n"
                   "       for host \"%s\".\n",
                   name);
    } else if (!h->in_service) {
        cvt__error(0, "Error: host \"%s\" is not in service.\n", name);
    } else {
        return h;
    }
    qob__free(o);
    return nullptr;
}

} // namespace kd::cvt

extern "C" {

// Reuses the current connection when the host uuid matches, and otherwise replaces it. The session
// keeps ownership of what out receives, so callers must not close it themselves; out may be null
// when they need just the connection to exist.
KDTOOL_API int cvt__ndmp_connect(qho_host *host, qnp_connection **out)
{
    NdmpSession &s = ndmp();
    if (out != nullptr) *out = nullptr;
    if (s.connection != nullptr && uu__compare(&s.host, &host->header.uuid) == 0) {
        if (out != nullptr) *out = s.connection;
        return 1;
    }
    // The old connection goes before the new one is tried, so a failed connect leaves the session
    // with none.
    cvt__ndmp_disconnect();
    qnp_connection *c = nullptr;
    int err = 0;
    if (!qnp__connect(host, 0, &c, &err)) {
        cvt__error(err, "Error: can't connect to NDMP host \"%s\"\n",
                   host->header.name != nullptr ? host->header.name : "");
        return 0;
    }
    // Applies to replies after the connect call itself. The setting is read once per new
    // connection, so changing it has no effect while the current one is reused.
    np__set_reply_timeout(
        c->np, kd::cvt::reply_deadline_ms(CVT_NDMP_TIMEOUT_SETTING, CVT_NDMP_TIMEOUT_DEFAULT));
    s.connection = c;
    s.host = host->header.uuid;
    if (out != nullptr) *out = c;
    return 1;
}

// With nothing connected this merely resets the state, so cvt__ndmp_connect can call it
// unconditionally. Failures are printed as warnings and not returned.
KDTOOL_API void cvt__ndmp_disconnect(void)
{
    NdmpSession &s = ndmp();
    if (s.connection != nullptr) {
        // A connection the peer closed has nothing left to close politely.
        const bool closed = s.connection->np == nullptr || s.connection->np->connection_lost ||
                            ndmpIsClosed(s.connection->np->conn);
        int err = 0;
        // The pointer is passed by address so that the call can clear it; a value still left
        // afterwards is how the next test detects an unfinished close.
        if (!qnp__disconnect(&s.connection, closed ? QNP_DISC_ALL : 0, &err))
            cvt__error(err, "Warning: can't break NDMP connection.\n");
        if (s.connection != nullptr) {
            // The close stopped half-way: what is left is freed regardless.
            qnp__disconnect(&s.connection, QNP_DISC_ALL, &err);
        }
    }
    s.connection = nullptr;
    s.host = uu__nil;
}

// Meant to follow a failed request: a connection that is still up is kept for the next command,
// and a lost one is dropped so that the next command reconnects.
KDTOOL_API void cvt__ndmp_check_broken(void)
{
    qnp_connection *c = ndmp().connection;
    if (c == nullptr) return;
    if (c->np == nullptr || c->np->connection_lost || ndmpIsClosed(c->np->conn))
        cvt__ndmp_disconnect();
}

// Works in a local buffer and copies to out only on success, so out is untouched after a failure
// and must have room for CVT_NDMP_PATH_MAX bytes. On a NetApp server, "vol1" with leaf "data"
// starts from /vol and becomes /vol/vol1/data. Without fs and leaf it succeeds with an empty path.
KDTOOL_API int cvt__ndmp_fs_path(qho_host *host, const char *fs, const char *leaf, char *out)
{
    qnp_connection *c = nullptr;
    // Connecting comes first because the server type that decides the /vol prefix is read from the
    // connection.
    if (!cvt__ndmp_connect(host, &c)) return 0;
    char path[CVT_NDMP_PATH_MAX] = "";
    if (fs != nullptr && *fs != '\0') {
        // A bare volume name on a NetApp server lives under /vol.
        if (std::strchr(fs, '/') == nullptr && c->id.server_type == QNP_SERVER_NETAPP)
            std::strcpy(path, "/vol");
        if (!append_leaf(path, fs)) return 0;
    }
    if (leaf != nullptr && *leaf != '\0' && !append_leaf(path, leaf)) return 0;
    fs__trim_com(path, FS_SYNTAX_SLASH);
    std::memcpy(out, path, std::strlen(path) + 1);
    return 1;
}

KDTOOL_API int cvt__ndmp_snapshot_path(qho_host *host, const char *fs, const char *snap, char *out)
{
    char path[CVT_NDMP_PATH_MAX];
    if (!cvt__ndmp_fs_path(host, fs, nullptr, path)) return 0;
    // An empty path is acceptable to cvt__ndmp_fs_path but not here, since a snapshot directory
    // needs a file system above it.
    if (path[0] == '\0') {
        cvt__error(0, "Error: no file system specified.\n");
        return 0;
    }
    if (!append_leaf(path, ".snapshot")) return 0;
    // Without a snapshot name the result is the .snapshot directory itself; with "nightly" on
    // /vol/vol1 it is /vol/vol1/.snapshot/nightly.
    if (snap != nullptr && *snap != '\0' && !append_leaf(path, snap)) return 0;
    fs__trim_com(path, FS_SYNTAX_SLASH);
    std::memcpy(out, path, std::strlen(path) + 1);
    return 1;
}

KDTOOL_API int cvt__ndmp_fs_info(qho_host *host, np_fs **out)
{
    *out = nullptr;
    if (!cvt__ndmp_connect(host, nullptr)) return 0;
    int err = 0;
    // The connect above was given no out pointer, so the connection is taken from the session,
    // where it is non-null after a successful connect.
    if (!np__config_get_fs_info(kd::cvt::ndmp_connection()->np, out, &err)) {
        cvt__error(0, "Error: can't get file system information for host \"%s\" -\n%6s %s\n",
                   host->header.name, kd::cvt::ndmp_second_label(), er__get_error(err));
        // Runs after the message, so the request's own error is printed ahead of any warning from
        // the disconnect.
        cvt__ndmp_check_broken();
        return 0;
    }
    return 1;
}

} // extern "C"
