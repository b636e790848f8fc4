// Session control: who runs the session and with which rights, the
// registration with the local service daemon, the policy defaults, the
// cancel directory, signals and the dispatch to the drivers.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/job_bin.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/diagnostics/measurement_timers.h"
#include "platform/events/event_manager.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_create_archive.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_restore.h"
#include "platform/common/version.h"

namespace kd::qtar
{

// Dispatch calls the drivers through this table and tests the entry for null just before each
// call, so a null entry ends the session with a message and QTAR_STATUS_CLI instead of a jump
// through a null pointer.
Drivers drivers = {create_archive, qtar__restore_driver, qtar__unlabel_archive};

// The session is a function-local static: it is built on the first call, and later calls return
// the same object. The callbacks depend on this, since the event loop hands them no session
// pointer.
Session &session()
{
    static Session s;
    return s;
}

namespace
{
// The client release the login sends the administrative server.
constexpr const char *kRelease = "1.0";
} // namespace

// The date and time are those of this source's own compilation, so a build that changes other
// sources and reuses this object keeps the earlier stamp.
std::string banner()
{
    return std::string("kdtar version ") + KD_VERSION + " (built " + __DATE__ + " " + __TIME__ +
           ")";
}

namespace
{

constexpr int kSchedulerComponent = 15;

// Callback given to cvd__set_db_flags when the cvddb option is set; the integer argument is
// ignored and the line goes to the debug output with a prefix.
void cvddb_line(int, const char *line)
{
    cvdebugnt("    CVDI: %s", line);
}

// The id does double duty: it selects the class to fetch and is the subscript of the 16-slot
// records array in qtar__session, so an id must stay within 0 to 15. The name appears just in the
// message for a failed fetch.
struct ClassRow {
    int id;
    const char *name;
};
const ClassRow kClasses[] = {
    {CVCF_CLASS_DAEMONS, "daemons"},
    {CVCF_CLASS_INDEX, "index"},
    {CVCF_CLASS_LOGS, "logs"},
    {CVCF_CLASS_MEDIA, "media"},
    {CVCF_CLASS_NDMP, "ndmp"},
    {CVCF_CLASS_DEVICES, "devices"},
    {CVCF_CLASS_OPERATIONS, "operations"},
    {CVCF_CLASS_LOCAL, "local"},
    {CVCF_CLASS_TESTING, "testing"},
    {CVCF_CLASS_BACKUPENCRYPTION, "backupencryption"},
};

// Turns a list of words separated by blanks or tabs into a bit mask. Words add their bits, so
// "backup.bdf restore" gives 0x0001 | 0xFF00 = 0xFF01. A null list gives 0, and an unknown word is
// warned about and skipped without spoiling the rest.
int event_mask(const char *words)
{
    int mask = 0;
    if (!words) return 0;
    std::string list = words;
    size_t at = 0;
    while (at < list.size()) {
        // Skipping leading separators first means runs of blanks yield no empty words; when
        // nothing but separators is left, the loop ends here.
        size_t b = list.find_first_not_of(" \t", at);
        if (b == std::string::npos) break;
        size_t e = list.find_first_of(" \t", b);
        std::string w = list.substr(b, e == std::string::npos ? std::string::npos : e - b);
        // The last word has no separator after it, so the position moves to the end of the list
        // and the loop stops.
        at = e == std::string::npos ? list.size() : e;
        if (w == "backup.bdf")
            mask |= 0x0001;
        else if (w == "backup.cmdline" || w == "backup.commandline")
            mask |= 0x0002;
        else if (w == "backup.scheduler")
            mask |= 0x0004;
        else if (w == "backup")
            mask |= 0x00FF;
        else if (w == "restore")
            mask |= 0xFF00;
        else if (w == "all")
            mask = 0xFFFF;
        else
            cvwarn("invalid client/admin log event flag, %s\n", w.c_str());
    }
    return mask;
}

// Signals arrive through a descriptor in the event loop, so the way to
// cvexit runs outside any signal handler.
void on_signal(int, int fd, void *, int *)
{
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so with no signal pending the read fails and the handler
    // returns. That is what lets serve_signal_event call it at any moment.
    if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    Session &s = session();
    // Cleared before cvexit is called, so whatever runs on the way out already finds index import
    // disallowed.
    s.index_import_allowed = false;
    if (info.ssi_signo == SIGTERM) {
        cverrornt("[%d] %s\n", static_cast<int>(getpid()), "killed");
        cvexit(QTAR_STATUS_KILLED);
    }
    if (info.ssi_signo == SIGINT) {
        cverrornt("[%d] %s\n", static_cast<int>(getpid()), "Operation aborted by user interrupt.");
        cvexit(QTAR_STATUS_INTERRUPTED);
    }
    // The descriptor's set holds just SIGTERM and SIGINT, both handled above. This branch matters
    // when a signal is added to the set in catch_signals without a case here.
    cverrornt("[%d] %s\n", static_cast<int>(getpid()), "signal not handled");
    cvexit(QTAR_STATUS_INTERNAL);
}

// Needs ev__init to have run, because the descriptor is registered with the event loop. A failure
// is not reported, and signal_fd is stored only once the registration has succeeded.
void catch_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The signals must be blocked before they can be read from the descriptor; left unblocked,
    // their default action would end the process without passing through cvexit.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return;
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return;
    int err = 0;
    if (!ev__add(EV_READ, fd, nullptr, on_signal, "signal event", &err)) {
        close(fd);
        return;
    }
    session().signal_fd = fd;
}

} // namespace

// Gives the wording for the rights that right_needed can return. Any other number gives null, and
// require_right then leaves out its second message.
const char *right_name(int right)
{
    switch (right) {
    case 3:
        return "perform file system backups as self";
    case 4:
        return "perform file system backups as privileged user";
    case 7:
        return "perform file system restores as self";
    case 8:
        return "perform file system restores as privileged user";
    case 12:
        return "manage devices and change device state";
    }
    return nullptr;
}

// Creating and appending need 3 or 4, the label operations need 12 whether privileged or not, and
// the remaining modes, such as extract and list, need 7 or 8. A privileged extract therefore asks
// for 8.
int right_needed(int mode, bool privileged)
{
    if (mode == QTAR_MODE_CREATE || mode == QTAR_MODE_APPEND) return privileged ? 4 : 3;
    if (mode == QTAR_MODE_LABEL || mode == QTAR_MODE_REUSE || mode == QTAR_MODE_UNLABEL) return 12;
    return privileged ? 8 : 7;
}

// Returns only when the logged-in user holds the right, so the login must come first. Otherwise it
// names the missing right and ends the session with QTAR_STATUS_LOGIN.
void require_right(int mode, bool privileged, const char *user)
{
    int right = right_needed(mode, privileged);
    if (qtl__user_has(right)) return;
    cverror("user %s has insufficient privileges to perform this operation.\n", user);
    if (const char *name = right_name(right)) cverror("the right needed is \"%s\".\n", name);
    cvexit(QTAR_STATUS_LOGIN);
}

// Looks up the host by name and derives from it where the data lives and which kind of client it
// is. Returns 0 with the reason in err when the lookup fails, and the session is then unchanged.
int set_client(const char *name, int *err)
{
    qob_object *object = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, name, &object, err)) return 0;
    auto *h = reinterpret_cast<qho_host *>(object);
    Session &s = session();
    const cvu_host_id *id = nullptr;
    int e = 0;
    // A failure to get this machine's id counts as "not this host". It goes into a separate error
    // variable, so a call that succeeds leaves the caller's err alone.
    bool this_host = cvu__get_host_id(&id, &e) && uu__compare(&id->host, &h->header.uuid) == 0;
    s.client = name;
    s.client_uuid = h->header.uuid;
    s.client_known = true;
    s.native = h->access_mode == QHO_ACCESS_KD;
    s.ndmp_client = !s.native;
    // The data side is local for this host, for a client without native access, and when the
    // local_client option asks for it. A remote NDMP client thus has native false, ndmp_client
    // true and data_local true.
    s.data_local = this_host || !s.native || (s.opts && s.opts->local_client);
    qob__free(object);
    return 1;
}

// Merges the command line with the policy for backups driven by a description file. Returns 0, or
// QTAR_STATUS_CLI when history or a level was given without such a file; the caller turns that
// into the exit status.
int policy_defaults(qtar_options *o, int label_if_bdf, int index_if_bdf, int history_if_bdf)
{
    Session &s = session();
    if (o->bdf) {
        // An explicit negation beats the job system, the client type and the policy. When none of
        // these conditions holds, the label option keeps the value it came in with.
        if (o->negate & QTAR_NEGATE_LABEL)
            o->label = 0;
        else if (s.job_system || s.ndmp_client || label_if_bdf)
            o->label = 1;
        if (!(o->negate & QTAR_NEGATE_INDEX)) o->index = index_if_bdf;
        if (!(o->negate & QTAR_NEGATE_HISTORY)) o->history = history_if_bdf;
    } else if (o->history || o->level_given) {
        cverror("History update and backup level may be used only when a backup\n"
                "description file is specified.\n");
        return QTAR_STATUS_CLI;
    }
    // Must follow the policy step above, which may just have set history to 1; an offsite backup
    // ends with history 0 in either case.
    if (o->level == QTAR_LEVEL_OFFSITE) o->history = 0;
    return 0;
}

void on_cancel(int, int fd, void *, int *)
{
    char buf[4096];
    // Empties the queue of change events so that the descriptor does not stay readable. Their
    // contents are ignored because cancel_requested inspects the directory itself; the
    // non-blocking read ends the loop once nothing is left.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    if (cancel_requested()) cvexit(QTAR_STATUS_KILLED);
}

// Only a "cancel" owned by this user or root counts: anyone who can write
// the directory could otherwise end the job.
bool cancel_requested()
{
    Session &s = session();
    // A cancel is remembered: once its path is recorded the answer stays true, even if the file is
    // removed afterwards.
    if (!s.cancel_path.empty()) return true;
    // The name stays empty until make_temp_dir has both the directory and its watch, so a session
    // without them is never cancelled by file.
    if (s.temp_dir.empty()) return false;
    std::string path = s.temp_dir + "/cancel";
    if (path.size() > 1024) return false;
    struct stat st {
    };
    // Using lstat keeps a symbolic link from being followed: the link itself is not a regular
    // file, so it does not count, whatever it points to.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != getuid() && st.st_uid != 0) return false;
    s.cancel_path = path;
    return true;
}

// Runs the cancel handler directly instead of waiting for the event loop to call it. With nothing
// pending the non-blocking read returns at once, but a cancel file found in the directory still
// ends the session.
void serve_cancel_event()
{
    const Session &s = session();
    if (s.notify_fd >= 0) on_cancel(EV_READ, s.notify_fd, nullptr, nullptr);
}

// The same direct call for signals: a pending SIGTERM or SIGINT is acted on here, and without one
// the call does nothing.
void serve_signal_event()
{
    const Session &s = session();
    if (s.signal_fd >= 0) on_signal(EV_READ, s.signal_fd, nullptr, nullptr);
}

// Creates the per-process directory and watches it for a cancel file. Every failure just warns and
// returns with temp_dir unset, so the session carries on without cancelling by file.
void make_temp_dir()
{
    Session &s = session();
    char tmp[1024];
    int err = 0;
    if (!cvcf__local_tmp_dir(tmp, sizeof tmp, &err)) {
        cverror("unable to build the temporary dir name - %s\n", er__get_error(err));
        return;
    }
    std::string dir = std::string(tmp) + "/kdtar_" + std::to_string(getpid());
    // A directory that is already there may belong to someone else.
    if (mkdir(dir.c_str(), 0700) != 0) {
        cvwarn("unable to create the temporary job status dir - %s\n", std::strerror(errno));
        return;
    }
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch covers a file created in place, one renamed into the directory and one closed
    // after writing. If any step fails, the descriptor is closed and the still empty directory
    // removed.
    if (fd < 0 ||
        inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0 ||
        !ev__add(EV_READ, fd, nullptr, on_cancel, "canceljob event", &err)) {
        cvwarn("unable to create file change event - %s\n", std::strerror(errno));
        if (fd >= 0) close(fd);
        rmdir(dir.c_str());
        return;
    }
    s.temp_dir = dir;
    s.notify_fd = fd;
}

} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

// Checks the options and fills the session from them. The order matters: the mode flags and the
// job come before set_encryption, which reads both, and the device is stored before
// add_session_archives, which walks the device list.
void qtar__setup_options(int mode, qtar_options *o)
{
    Session &s = session();
    s.create = mode == QTAR_MODE_CREATE;
    s.extract = mode == QTAR_MODE_EXTRACT;
    s.listing = mode == QTAR_MODE_LIST;
    // Only a factor given on the command line is checked: 3 is too small, 5 is odd, 4 passes.
    // Without one, qtar__session picks the factor later from the device or the media policy.
    if (o->count['b']) {
        if (o->blocking_factor < 4)
            qtar__fatal(QTAR_STATUS_CLI, "blocking factor must be at least %d\n", 4);
        if (o->blocking_factor % 2)
            qtar__fatal(QTAR_STATUS_CLI, "blocking factor must be an even number.\n");
    }
    s.reserve_drive = o->reserve_drive;
    if (o->job) {
        int err = 0;
        // The job bin module brings up the job manager, whose per-thread
        // type operations decode a job's type data; it stays up for the
        // session.
        dvx__init();
        if (!dvx__read_job_bin(o->job, 0, &s.job, &err)) {
            cvwarn("can't read local data for job %s - %s\n", o->job, er__get_error(err));
            // An unreadable job is not fatal. The session goes on as if it had no job, which also
            // decides the result of set_encryption below.
            s.job = nullptr;
        }
    }
    if (o->client) {
        int err = 0;
        if (!set_client(o->client, &err))
            qtar__fatal(QTAR_STATUS_CLIENT, "can't resolve client host %s - %s\n", o->client,
                        er__get_error(err));
    }
    const char *device = o->device;
    if (!device) device = std::getenv("TAPE");
    // Tests the option rather than the resolved name, so a device taken from TAPE does not satisfy
    // a reservation cookie.
    if (o->rescookie_given && !o->device)
        qtar__fatal(QTAR_STATUS_CLI, "reservation cookie may not be specified without a device.\n");
    if (!device)
        qtar__fatal(QTAR_STATUS_CLI, "no backup image device or file name was specified or found "
                                     "in the TAPE environment variable\n");
    Device d;
    // The name is mapped for the job only when it came from the option; one from TAPE is used as
    // it stands.
    d.name = s.job && o->device ? device_for_job(s.job, device) : device;
    struct stat st {
    };
    // A path that stat cannot find counts as not a plain file, and add_session_archives then adds
    // it as a device.
    d.plain_file = stat(device, &st) == 0 && S_ISREG(st.st_mode);
    s.devices.push_back(d);
    if (o->rescookie_given && d.plain_file)
        qtar__fatal(QTAR_STATUS_CLI, "reservation cookie may be specified only for tape device.\n");
    add_session_archives();
    set_encryption(s, s.job);
    if (o->index && o->count['O'])
        qtar__fatal(QTAR_STATUS_CLI, "-O option does not apply when creating an archive index\n");
    // The count of z tells the two uses apart: given once it asks for an index along with a
    // backup, given twice or more it indexes or imports a volume and so excludes c, x and t.
    if (o->count['z'] >= 2 && (o->count['c'] || o->count['x'] || o->count['t']))
        qtar__fatal(QTAR_STATUS_CLI,
                    "cannot index/import volume when any of 'ctx' options supplied\n");
    if (o->count['z'] < 2 && !o->edcf && o->file_number == QTAR_FILE_ALL)
        qtar__fatal(QTAR_STATUS_CLI,
                    "-F all invalid except when indexing/importing volume set or EDCF\n");
    if (mode == QTAR_MODE_CREATE && (o->index || o->volume_id)) o->label = 1;
    // Copied here because policy_defaults, which runs later from send_policy, reads it to decide
    // on labeling.
    s.job_system = o->job_system;
    s.shm = o->shm != nullptr;
}

// Settles whose rights the session uses. When the daemon started the session, its registration
// data supplies the user; otherwise the user logs in and must hold the right for the mode. It
// reads ndmp_client, so the client must have been resolved beforehand.
void establish_user(int mode, qtar_options *o, const qsd_register_info &info)
{
    int err = 0;
    if (info.kdsd && info.is_priv) {
        cvd__op_group();
        if (!qtl__set_rights(0x7FDFF, 4, &err))
            qtar__fatal(QTAR_STATUS_SYSTEM, "can't set priv user rights - %s\n",
                        er__get_error(err));
    }
    if (info.kdsd) {
        // The service daemon vouches for the job's user.
        establish_daemon_user(o, info);
        return;
    }
    // The user who logged in is the session's user, freed at exit.
    qob_object *&user = session().session_user;
    if (!qtl__user_validate_and_login(kRelease, 1, nullptr, nullptr, &user, &err))
        qtar__fatal(QTAR_STATUS_LOGIN, "user login failed - %s\n", er__get_error(err));
    const char *who = user ? user->name : nullptr;
    // An NDMP client or the R option makes the request privileged: creating then needs right 4
    // instead of 3. The group switch below waits until this check has passed.
    require_right(mode, session().ndmp_client || o->count['R'], who ? who : "?");
    if (o->count['R']) cvd__op_group();
}

// Resolves the policy first, because label, index and history are final only afterwards, and then
// sends the resulting settings as options. A conflict in the options ends the session here.
void send_policy(qtar_options *o, const cvcf_operations_record *ops, const cvcf_index_record *index)
{
    if (int status = policy_defaults(o, ops->label_tape_if_bdf, index->generate_index_if_bdf,
                                     ops->update_backup_dates_if_bdf))
        cvexit(status);
    if (o->index) qtar__send_option(14, "1");
    if (o->history) qtar__send_option(41, "1");
    if (o->label) qtar__send_option(51, "1");
    // The policy for skipping these files applies only when the command line did not state the
    // choice itself; the same holds for locked files below.
    if (!o->skipcdfs_given && ops->windows_skip_cdfs) qtar__send_option(57, "1");
    if (!o->skiplocked_given && ops->windows_skip_locked_files) qtar__send_option(78, "1");
    if (o->device) qtar__send_option(GO_TAKES_VALUE | 11, o->device);
}

// Hands over to the driver for the mode and turns its status into the exit status. The cases have
// no break and rely on cvexit not returning; a mode without a case reaches the usage message at
// the end.
void dispatch(int mode, qtar_options *o)
{
    int status = 0;
    auto missing = [](const char *driver) {
        cverror("the %s driver is not part of this build\n", driver);
        cvexit(QTAR_STATUS_CLI);
    };
    switch (mode) {
    case QTAR_MODE_CREATE:
        if (o->position)
            qtar__fatal(QTAR_STATUS_CLI,
                        "Block position may be specified only with -x or -t options\n");
        qtar__media_family_setup(0);
        if (!drivers.create_archive) missing("create");
        status = drivers.create_archive(2);
        cvexit(status);
    case QTAR_MODE_EXTRACT:
    case QTAR_MODE_LIST:
    case QTAR_MODE_SHOW_LABEL:
    case QTAR_MODE_INDEX_VOLUME:
    case QTAR_MODE_EDCF:
        if (!drivers.restore_driver) missing("restore and list");
        status = drivers.restore_driver(mode);
        usleep(500000);
        cvexit(status);
    case QTAR_MODE_APPEND:
        cvprintf("appending to a backup image is not implemented\n");
        usleep(500000);
        cvexit(0);
    case QTAR_MODE_LABEL:
    case QTAR_MODE_REUSE:
        if (o->names || o->bdf)
            qtar__fatal(QTAR_STATUS_CLI,
                        "Label/reuse operation requires that you specify no names or BDFs.\n");
        if (o->file_number != QTAR_FILE_NONE)
            qtar__fatal(QTAR_STATUS_CLI,
                        "Label/reuse operation applies to volume; -F specification invalid.\n");
        if (o->position)
            qtar__fatal(QTAR_STATUS_CLI,
                        "Block position may be specified only with -x or -t options\n");
        if (o->volume_id || o->volume_id_file)
            qtar__fatal(QTAR_STATUS_CLI,
                        "Volume ID is disallowed when labeling/reusing (tag is permitted)\n");
        qtar__media_family_setup(1);
        o->volume_id_file = nullptr;
        // Overwriting while labeling removes the old label first. The driver's result is not
        // looked at here, and labeling follows; the argument 0 sets this call apart from the
        // stand-alone unlabel operation, which passes 1.
        if (mode == QTAR_MODE_LABEL && o->overwrite) {
            if (!drivers.unlabel_archive) missing("unlabel");
            drivers.unlabel_archive(0);
        }
        if (!drivers.create_archive) missing("label");
        cvexit(drivers.create_archive(1));
    case QTAR_MODE_UNLABEL:
        if (!drivers.unlabel_archive) missing("unlabel");
        drivers.unlabel_archive(1);
        cvexit(0);
    }
    qtar__fatal(QTAR_STATUS_CLI,
                "you must specify one of the g, c, t, x, z, -Xlabel, -Xreuse, or\n"
                "      -Xunlabel options.  For a complete list of options, type %s -?\n",
                session().program.c_str());
}

} // namespace

// Records the running total at the end of a section, not the section's own size. With 10240 bytes
// already counted and 1536 more, the entry is 11776 / 1024 = 11, the fraction being dropped.
// running_bytes itself is not advanced here.
extern "C" int qtar__add_section_kb(uint64_t bytes)
{
    Session &s = session();
    // The function has C linkage, so running out of memory is reported as 0 instead of letting the
    // exception cross into C callers. The pending flag is then still set, as it is cleared only
    // after the entry is stored.
    try {
        s.section_kb.push_back((s.running_bytes + bytes) / 1024);
        s.section_size_pending = false;
    } catch (const std::bad_alloc &) {
        cvwarn("can't update per-section kb used count - %s\n", "out of memory");
        return 0;
    }
    return 1;
}

// Runs a whole session: start the modules, cache the policy, check the options, register with the
// daemon, establish the user, merge the policy, dispatch. Later steps read what earlier ones left
// in the shared session object, so moving one means checking its inputs.
extern "C" int qtar__session(int mode, qtar_options *o)
{
    Session &s = session();
    s.mode = mode;
    s.opts = o;
    s.start_time = s.backup_time = s.dev_start = s.dev_end = std::time(nullptr);
    // The version and usage requests return before any module is started, so they work without a
    // configuration or a running daemon.
    if (o->stop_parsing == 'V') {
        cvprintf("%s\n", banner().c_str());
        cvprintf("                   Keldrin backup engine\n");
        return 0;
    }
    if (o->stop_parsing == '?') {
        int n = 0;
        const char *const *lines = qtar__usage_lines(&n);
        for (int i = 0; i < n; ++i)
            cvprintf("%s\n", lines[i]);
        return 0;
    }
    ev__init();
    cvu__init();
    cvcf__init();
    cvd__init();
    qsd__init();
    qtl__init();
    qnp__init();
    catch_signals();

    // Indexed by class id rather than by position in kClasses; the typed pointers further down
    // pick their records out by the same ids.
    void *records[16] = {};
    for (const ClassRow &c : kClasses) {
        int err = 0;
        if (!cvcf__get_class(c.id, 0, &records[c.id], &err))
            qtar__fatal(QTAR_STATUS_SYSTEM, "can't cache %s default/policy data - %s\n", c.name,
                        er__get_error(err));
    }
    const cvu_host_id *id = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&id, &err))
        qtar__fatal(QTAR_STATUS_SYSTEM, "can't get host id - %s\n", er__get_error(err));
    qob_object *self = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &id->host, &self, &err))
        qtar__fatal(QTAR_STATUS_SYSTEM, "can't read host data for this machine - %s\n",
                    er__get_error(err));
    if (self->name) s.this_host = self->name;
    qob__free(self);
    // When this machine is the administrative server, the fetch above has already covered it.
    // Otherwise the object is freed unused: the point is to stop early if it cannot be read.
    if (uu__compare(&id->host, &id->admin) != 0) {
        qob_object *admin = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &id->admin, &admin, &err))
            qtar__fatal(QTAR_STATUS_SYSTEM, "can't read host data for administrative server - %s\n",
                        er__get_error(err));
        qob__free(admin);
    }
    if (!qnp__dev_retain_connection(1, &err)) {
        cverror("can't configure remote devices - %s\n", er__get_error(err));
        std::exit(QTAR_STATUS_CLI);
    }
    if (o->timers) {
        tmr__init();
        tmr__set_name(0, "process totals", &err);
        tmr__set_name(3, "sar reply (wait in read)", &err);
        tmr__set_name(1, "sar send  (wait in write)", &err);
        tmr__set_name(2, "bulk send (wait in writev)", &err);
        tmr__set(0, 1, &err);
        s.timers = true;
    }
    // Runs before the registration and the login because establish_user needs the client type,
    // which is resolved in here.
    qtar__setup_options(mode, o);
    qtar__archive_settings(o);
    qsd_register_info info{};
    if (!qsd__register(&info, &err))
        qtar__fatal(QTAR_STATUS_SERVICE, "can't contact local kdserviced - %s\n",
                    er__get_error(err));
    establish_user(mode, o, info);
    // The key and a job user's logon reach this system's data service only
    // over TLS; on the drive's own host the data service shares the
    // drive's connection, which then keeps the TLS of its login.
    const bool job_logon =
        s.job != nullptr && s.session_user != nullptr &&
        (s.job->job_type == RJ_TYPE_BACKUP || s.job->job_type == RJ_TYPE_RESTORE);
    qnp__dev_keep_ssl(s.encrypt || job_logon ? 1 : 0);
    if (o->cvddb) cvd__set_db_flags(o->cvddb, cvddb_line, &err);
    char admin_dir[1024];
    if (!cvcf__inq_dir(&cvd__admin_cdesc, CVCF_DIR_ADMIN, admin_dir, sizeof admin_dir, &err))
        qtar__fatal(QTAR_STATUS_ADMIN_DIR, "can't find admin directory on %s - %s\n",
                    "the administrative server", er__get_error(err));
    if (o->nice_given && setpriority(PRIO_PROCESS, 0, o->nice) != 0)
        cvwarn("unable to set priority: %s -- -Xnice ignored\n", std::strerror(errno));
    make_temp_dir();
    if (o->bdf) qtar__read_bdf(o->bdf, o->name_type ? o->name_type : QTAR_NAMETYPE_UNIX, 0);
    if (s.client.empty()) {
        // The client is this host.
        s.data_local = s.native = true;
        s.ndmp_client = false;
        // Only a backup takes this host's name and id as its client. In the other modes the client
        // stays empty and unknown, which the index setup expresses with a nil id.
        if (mode == QTAR_MODE_CREATE) {
            s.client = s.this_host;
            s.client_uuid = id->host;
            s.client_known = true;
        }
    }
    if (!s.native) np__free_env_list(qtar__option_env());
    if (!s.client.empty() && mode == QTAR_MODE_CREATE && s.native)
        qtar__send_option(GO_TAKES_VALUE | 16, s.client.c_str());
    // The directory applies only where this process reads or writes the client's files itself; a
    // failure leaves the current directory in place with a warning.
    if (s.data_local && s.native && o->home && chdir(o->home) != 0)
        cvwarn("unable to chdir to %s -- %s\n", o->home, std::strerror(errno));
    // Progress goes to the scheduler when it can be reached; a session runs
    // without it.
    if (!cvd__connect_buffered(&cvd__admin_cdesc, kSchedulerComponent, nullptr, 0, &s.scheduler,
                               &err))
        cvwarn("can't connect to schedule daemon - %s\n", er__get_error(err));
    auto *ops = static_cast<const cvcf_operations_record *>(records[CVCF_CLASS_OPERATIONS]);
    auto *index = static_cast<const cvcf_index_record *>(records[CVCF_CLASS_INDEX]);
    auto *media = static_cast<const cvcf_media_record *>(records[CVCF_CLASS_MEDIA]);
    auto *logs = static_cast<const cvcf_logs_record *>(records[CVCF_CLASS_LOGS]);
    auto *local = static_cast<const cvcf_local_record *>(records[CVCF_CLASS_LOCAL]);
    s.index_buffer_kb = index->max_index_buffer;
    if (local->index_buffer_dir) s.index_buffer_dir = local->index_buffer_dir;
    send_policy(o, ops, index);
    // Without a factor on the command line, the device's own blocking wins over the media policy.
    // The choice is also sent as an option, so the other side works with the same number.
    if (!o->count['b']) {
        o->blocking_factor = blocking_factor_of(
            s.devices.empty() ? nullptr : s.devices.front().name.c_str(), media->blocking_factor);
        char text[16];
        std::snprintf(text, sizeof text, "%d", o->blocking_factor);
        qtar__send_option(GO_TAKES_VALUE | 3, text);
    }
    // The factor counts 512-byte records: a factor of 20 gives blocks of 10240 bytes.
    s.block_size = o->blocking_factor * 512;
    // The policy value is in kilobytes and counts only if set explicitly: an explicit 100 becomes
    // 102400 bytes, while a default or a value of 0 or less gives 0.
    s.position_query_bytes = position_query_bytes(ops->position_query_frequency);
    // The command line names the client log first; the policy's Windows log file is the fallback,
    // and only for a native client.
    if (o->client_log)
        s.client_log = o->client_log;
    else if (s.native && logs->windows_client_log_file)
        s.client_log = logs->windows_client_log_file;
    s.client_log_mask = event_mask(logs->client_log_events);
    s.admin_log_mask = event_mask(logs->admin_log_events);
    if (o->verify) {
        qtar__set_verify_level(o->verify);
    } else {
        const char *level = ops->archive_recheck_level;
        qtar__set_verify_level(level);
        // The level is sent only when it came from the policy, and a null or empty one goes out as
        // "no".
        qtar__send_option(117, level && *level ? level : "no");
    }
    // Read back from the setter rather than compared as text, so both sources of the level pass
    // through the same interpretation.
    s.verify = qtar__verify_level() == QTAR_VERIFY_BLOCK;
    s.verify_set = true;
    if (o->tag && mode != QTAR_MODE_CREATE && mode != QTAR_MODE_LABEL)
        qtar__fatal(QTAR_STATUS_CLI,
                    "a volume tag is disallowed except for -g, -c, or -Xlabel operations.\n");
    dispatch(mode, o);
    return 0;
}
