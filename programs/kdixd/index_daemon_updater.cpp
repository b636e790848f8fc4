// The updater: a second kdixd process that copies the current database,
// applies the selected requests to the copy and answers through the update
// status file. It keeps no log of its own; what it would log travels as
// message records for the daemon to write.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/catalog/deleted_archives.h"
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/security/network_security.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/files/rock_files.h"
#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/processes/program_manager.h"
#include "platform/streams/network_streams.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

struct Updater {
    int fd = -1;       // the status file
    qix__fh *copy = nullptr;
    int level = IXD_NOTE; // messages below it are not sent
};

// One state for the process, because message is also called from the engine's trace callback,
// which passes nothing of use to find it by.
Updater &updater()
{
    static Updater u;
    return u;
}

// Sends one line of text to the daemon as a status record. Until the status file is open there is
// nowhere to send it, and the text is dropped. Trailing newlines are cut, and a text of newlines
// alone sends nothing.
void message(int level, const char *text)
{
    auto &u = updater();
    if (u.fd < 0 || level < u.level || text[0] == '\0') return;
    ixd_update_request r{};
    r.type = IXD_EV_MESSAGE;
    r.value = static_cast<uint32_t>(level);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty()) return;
    // The text travels in the path field. It points into the local string, so the request is good
    // only for the write below.
    r.path = line.data();
    int err = 0;
    ixd__write_status_record(u.fd, &r, &err);
}

void say(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 1023 characters is cut. The format attribute on the declaration above has the
// compiler check the arguments against the format.
void say(int level, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    message(level, text);
}

void engine_trace(int level, void *, const char *text)
{
    message(level, text);
}

// The way out once the status file is open. The copy is closed before the result is written, so
// that a failed close turns a success into its error: result 0 with a close error is reported as
// that error. An earlier error is kept.
[[noreturn]] void finish(int result)
{
    auto &u = updater();
    int err = 0;
    if (u.copy != nullptr && !qix__close(u.copy, &err) && result == 0) result = err;
    if (u.fd >= 0) {
        ixd__write_status_result(u.fd, result, &err);
        close(u.fd);
    }
    // The exit status tells just success or failure; the full code is in the status file. _Exit
    // runs no exit handlers or static destructors.
    std::_Exit(result != 0 ? 1 : 0);
}

// For failures before the status file is ready, when stderr is the one channel left. The format
// must hold exactly one %s, which is why callers with nothing to insert pass an empty string.
[[noreturn]] void fatal(const char *format, const char *arg)
{
    std::fprintf(stderr, format, arg);
    std::fputc('\n', stderr);
    std::_Exit(1);
}

// Errors that spoil the copy and end the run; the rest fail one request.
bool ends_run(int e)
{
    if (e == 28) return true;
    // The mask drops the last byte, so whole blocks of 256 codes are tested. Every code from
    // 0x20009f00 to 0x20009fff ends the run. In the 0x20009d00 block all do but the four named
    // below: 0x20009d10 ends it, 0x20009d4e does not.
    if ((e & 0xffffff00) == 0x20009f00) return true;
    if ((e & 0xffffff00) != 0x20009d00) return false;
    return e != 0x20009d1c && e != 0x20009d4e && e != 0x20009d4f && e != 0x20009d58;
}

// A raw pair that fails its conversion for what it holds fails every later
// run the same way; set aside, it no longer stands in front of the host's
// later backups. Space, memory and input errors may pass and end the run.
bool unconvertible(int e)
{
    // A code not listed here leaves the request without the set-aside mark, and ends_run then
    // decides whether the run goes on.
    switch (e) {
    case QIX_ERR_NAME_NOT_FOUND:
    case QIX_ERR_NO_VOLUME_DATA_FILE:
    case QIX_ERR_IMPORT_STRUCTURE:
    case QIX_ERR_VDW_READ:
    case QIX_ERR_BAD_POSITION_DATA:
    case QIX_ERR_INCOMPLETE:
    case QIX_ERR_FORMAT_TOO_NEW:
    case ER_SYSTEM_BASE + ENOENT:
        return true;
    default:
        return false;
    }
}

// Runs after the requests have been read and before the callbacks are registered and the first
// database is opened.
void init_modules()
{
    er__init();
    ev__init();
    fs__init();
    mm__init();
    nd__init();
    ns__init();
    rk__init();
    ti__init();
    tx__init();
    log__init();
    uu__init();
    tio__init();
    cvu__init();
    cvd__init();
    cvcf__init();
    qtl__init();
    qzn__init();
    qix__init();
    qda__init();
}

} // namespace

FSP_BEGIN_DECLS

int ixd__updater_main(const char *arg0, int parent_port, const char *status_path, int fork_sleep)
{
    auto &u = updater();
    auto &d = kd::ixd::daemon();
    if (fork_sleep > 0) sleep(static_cast<unsigned>(fork_sleep));
    // open returns the lowest free descriptor, so this fills any gap among 0, 1 and 2 and closes
    // the first one beyond. With 0 and 2 closed, the first two calls take them and the third is
    // closed again. Otherwise the status file could become descriptor 2 and receive the text
    // written to stderr.
    for (int i = 0; i < 4; i++) {
        int fd = open("/dev/null", O_RDWR);
        if (fd > 2) {
            close(fd);
            break;
        }
    }
    if (d.settings.client[0] == '\0') fatal("Fatal: no client host name supplied.%s", "");
    if (status_path == nullptr) fatal("Fatal: no update status file supplied.%s", "");
    // O_NOFOLLOW refuses a status path that is itself a symbolic link, and O_CLOEXEC keeps the
    // descriptor from programs this process may start.
    int fd = open(status_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fatal("Fatal: can't open update status file %s", status_path);
    // Records begin at offset 4; the four bytes before them are left as the parent wrote them.
    if (lseek(fd, 4, SEEK_SET) != 4) fatal("Fatal: can't seek in update status file %s", status_path);
    u.fd = fd;
    ixd_update_request *list = nullptr;
    int err = 0;
    if (!ixd__read_status_records(fd, &list, &err)) {
        std::fprintf(stderr, "Fatal: trouble reading update file %s\n", status_path);
        finish(err);
    }
    // The requests are now in memory, so they are cut from the file and the answers take their
    // place. The seek is needed as well: reading left the offset further on, and a write there
    // would leave a gap of zeros.
    if (ftruncate(fd, 4) != 0 || lseek(fd, 4, SEEK_SET) != 4) {
        err = ER_SYSTEM_BASE + errno;
        std::fprintf(stderr, "Fatal: can't truncate or seek in %s\n", status_path);
        finish(err);
    }
    // A debug count of 0 sends notes and above, 1 adds the first debug level, and 2 or more adds
    // the second.
    u.level = d.settings.debug_count >= 2 ? IXD_DEBUG2
              : d.settings.debug_count == 1 ? IXD_DEBUG1
                                            : IXD_NOTE;
    init_modules();
    d.updater_say = message;
    // A uuid in text form is the client's uuid itself; a host name is
    // looked up when an event needs the uuid.
    if (int e = 0; uu__from_string(&d.client_uuid, d.settings.client, &e)) d.has_client_uuid = true;
    cvcf__set_u2n_cb(kd::ixd::client_name, nullptr);
    qix__set_wt_callback(u.level, nullptr, engine_trace);
    say(IXD_DEBUG2, "updater initializing in pid %d", static_cast<int>(getpid()));
    pr__register_arg0(arg0, &err);
    pr__register_component(QIX_COMPONENT, &err);
    // The identity only, as the daemon's own: the updater finds the
    // client's directory by name and needs no host objects.
    if (!qtl__init_objects(QTL_INIT_IDENTITY_ONLY | QTL_INIT_QUIET, &err)) {
        say(IXD_ERROR, "object manager init failed");
        finish(err);
    }
    kd::ixd::read_policies();

    // The parent sees a connection for as long as its updater lives.
    int parent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(parent_port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The range is tested on the int, since the cast above has already cut it to 16 bits: 65536
    // would have become port 0.
    if (parent_port <= 0 || parent_port > 65535 || parent < 0) {
        say(IXD_ERROR, "can't set port number");
        std::fputs("Fatal: can't set port number\n", stderr);
        finish(IXD_ERR_SUBPROCESS_EXITED);
    }
    // Nothing is sent over this connection. It is left open on purpose and closes with the
    // process, however that ends.
    if (connect(parent, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        say(IXD_ERROR, "can't connect to parent kdixd");
        std::fputs("Fatal: can't connect to parent kdixd\n", stderr);
        finish(ER_SYSTEM_BASE + errno);
    }

    char root[1024] = "";
    if (!cvcf__build_name(CVCF_NK_HISTORY, "host", root, sizeof root, 1, &err)) {
        say(IXD_ERROR, "can't make index directory pathname");
        finish(err);
    }
    std::string dir = std::string(root) + "/" + d.settings.client;
    std::string cur_path = dir + "/indices.cur", upd_path = dir + "/indices.upd";
    // Functions shared with the daemon, ixd__client_dir among them, take the directory from this
    // field, so it is set before any request runs.
    std::snprintf(d.client_dir, sizeof d.client_dir, "%s", dir.c_str());
    qix__fh *cur = nullptr;
    // The current database is opened for reading alone and all changes go to the copy, so a run
    // that fails leaves indices.cur as it was.
    if (!qix__open(cur_path.c_str(), QIX_O_READ, 0, &cur, &err)) {
        say(IXD_ERROR, "can't open %s", cur_path.c_str());
        finish(err);
    }
    // Makes the run fail with a chosen code, given in hexadecimal, before any copy is made: "1c"
    // ends it with result 28. Zero or text that is not a number has no effect.
    if (const char *v = std::getenv("CVSIMUPDATEERR")) {
        unsigned sim = 0;
        if (std::sscanf(v, "%x", &sim) == 1 && sim != 0) {
            qix__close(cur, &err);
            finish(static_cast<int>(sim));
        }
    }
    // From here on u.copy is set, and finish closes it on every way out.
    if (!qix__copy_file(cur, upd_path.c_str(), &u.copy, &err)) {
        say(IXD_ERROR, "can't copy QIX file to %s", upd_path.c_str());
        qix__close(cur, &err);
        finish(err);
    }
    if (!qix__close(cur, &err)) {
        say(IXD_ERROR, "can't close original QIX file");
        finish(err);
    }

    say(IXD_DEBUG2, "performing caller-supplied update requests");
    for (ixd_update_request *r = list; r != nullptr; r = r->next) {
        // Requests not marked for execution, or already marked as done, are passed over and get no
        // answer record.
        if (!(r->flags & IXD_RQ_EX) || (r->flags & IXD_RQ_OK)) continue;
        // Drops marks such as IXD_RQ_SET_ASIDE that an earlier run may have left, so that the
        // flags written back describe this attempt.
        r->flags &= IXD_RQ_EX | IXD_RQ_UPDATER;
        r->result = 0;
        int e = 0;
        bool ok = false;
        switch (r->type) {
        case IXD_EV_CONVERT: {
            if (r->path == nullptr) {
                e = IXD_ERR_UNKNOWN_EVENT;
                break;
            }
            say(IXD_DEBUG1, "converting %s", r->path);
            char *made = nullptr;
            ok = qix__convert_raw(u.copy, r->path, &made, &e) != 0;
            if (ok && made != nullptr) {
                // The raw file is disposed of only after its conversion has succeeded; a failed
                // one is still there for another attempt.
                ixd__dispose_index_file(r->path, IXD_FILE_RAW);
                std::string vdw = r->path;
                // The companion file differs in this part of the name alone: "a.$raw.1" goes with
                // "a.$vdw.1". Searching from the end leaves a like part earlier in the path
                // untouched.
                if (size_t at = vdw.rfind(".$raw."); at != std::string::npos) {
                    vdw.replace(at, 6, ".$vdw.");
                    ixd__dispose_index_file(vdw.c_str(), IXD_FILE_VDW);
                }
                say(IXD_DEBUG1, "creating import request for %s", made);
                auto *imp = new (std::nothrow) ixd_update_request{};
                if (imp != nullptr && (imp->path = strdup(made)) != nullptr) {
                    imp->type = IXD_EV_IMPORT;
                    imp->flags = IXD_RQ_EX | IXD_RQ_UPDATER;
                    // Linked in right after the conversion, the import is the next request the
                    // loop meets, ahead of the host's later ones. The list now owns it and frees
                    // it with the rest.
                    imp->next = r->next;
                    r->next = imp;
                } else {
                    delete imp;
                }
            }
            // The engine's name is its own allocation.
            if (made != nullptr) mm__free("CVqix/index pathname", made);
            // The mark goes back to the daemon in the status record, and below it keeps this
            // failure from ending the run.
            if (!ok && unconvertible(e)) r->flags |= IXD_RQ_SET_ASIDE;
            break;
        }
        case IXD_EV_IMPORT:
            if (r->path == nullptr) {
                e = IXD_ERR_UNKNOWN_EVENT;
                break;
            }
            say(IXD_DEBUG1, "importing %s", r->path);
            ok = qix__import(u.copy, r->path, &e) != 0;
            break;
        case IXD_EV_FREE_DELETIONS:
            say(IXD_DEBUG1, "freeing deleted data");
            ok = qix__free_deleted_data(u.copy, 0, &e) != 0;
            break;
        case IXD_EV_COLLAPSE:
            say(IXD_DEBUG1, "reclaiming free space");
            ok = qix__collapse(u.copy, &e) != 0;
            break;
        case IXD_EV_APPLY_QDA:
            say(IXD_DEBUG1, "applying deleted backup image marks");
            ok = kd::ixd::client_uuid_known() && ixd__apply_deletions(u.copy, &e) != 0;
            // When the client's uuid is unknown the deletions are not tried and no error has been
            // set, so one is supplied here; otherwise the failure would be recorded with result 0.
            if (!ok && e == 0) e = IXD_ERR_NO_CLIENT_SPEC;
            break;
        default:
            say(IXD_DEBUG1, "unknown event 0x%X", static_cast<unsigned>(r->type));
            e = IXD_ERR_UNKNOWN_EVENT;
            break;
        }
        if (ok) {
            r->flags |= IXD_RQ_OK;
            e = 0;
        }
        r->result = e;
        // Each answer is written as soon as its request is done, so the daemon can read the
        // outcome of the earlier ones even if the run breaks off later.
        if (!ixd__write_status_record(fd, r, &err)) finish(err);
        // A failure that doesn't spoil the copy is left in its record and the next request goes
        // on; one that does makes further work on the copy pointless.
        if (e != 0 && !(r->flags & IXD_RQ_SET_ASIDE) && ends_run(e)) {
            ixd__free_request_list(list);
            finish(e);
        }
    }
    ixd__free_request_list(list);
    // Failed single requests don't change this result; it becomes an error only if closing the
    // copy fails.
    finish(0);
}

FSP_END_DECLS
