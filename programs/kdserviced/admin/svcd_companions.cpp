// The companion programs of the administrative server: the web server of
// the administration web tool, kdproxyd for the database media-management
// module, and one library daemon for each ZANTU library this media server
// serves.
#include <cstdio>
#include <list>
#include <string>

#include "core/config/configuration.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// The longest web server argument text and library daemon command line.
constexpr size_t kWebArgsMax = 1039;
constexpr int kZanCommandMax = 1024;

// One launched library daemon. The command line doubles as its identity: is_zantu_daemon_running
// compares this text, while stop_zantu_daemon finds the entry by pid.
struct ZanDaemon {
    int pid = 0;
    std::string command_line;
};

// What has been launched and not yet recorded as ended. The flags stop a second launch while one
// is on record, so whatever ends a companion has to clear them, or it is not started again.
// proxy_pid is 0 exactly when proxy_started is false, so both change together.
struct Companions {
    bool web_started = false;
    bool proxy_started = false;
    int proxy_pid = 0;
    std::list<ZanDaemon> zantu; // in start order
};

Companions &companions()
{
    // A function-local static: every caller in the daemon shares this one record, built at the
    // first call.
    static Companions c;
    return c;
}

// Handed to start_daemon for the proxy and the library daemons as the callback that gets the
// outcome of the start. With err 0 there is nothing to do, because the starter recorded the pid
// itself after the launch. On an error the record is undone, so the next start_companions finds
// the companion missing and launches it again.
void started(int component, const std::string &, int pid, int err)
{
    if (err == 0) return;
    // A companion that never reported is started again at the next check.
    Companions &c = companions();
    log_msg(0, DMN_SVC_ERROR, err, "%s pid %d did not start properly",
            component == kCompProxy ? "kdproxyd" : "kdzanlibd", pid);
    // The pid must match: a late report about an earlier proxy must not wipe the record of the one
    // that replaced it.
    if (component == kCompProxy && c.proxy_pid == pid) {
        c.proxy_started = false;
        c.proxy_pid = 0;
    }
    // Passed as not yet ended, since a daemon that failed to report may still be running: it is
    // stopped as well as taken off the list.
    if (component == kCompLibrary) stop_zantu_daemon(pid, false);
}

} // namespace

void start_web_server()
{
    Daemon &d = daemon();
    Companions &c = companions();
    const auto *daemons = static_cast<const cvcf_daemons_record *>(d.policy[CVCF_CLASS_DAEMONS]);
    // A missing daemons policy counts as no autostart. web_started is set after a successful
    // launch, so a failed attempt is tried again at the next call.
    if (!d.admin_server || c.web_started || daemons == nullptr || !daemons->kdhttpd_autostart)
        return;
    char dir[CVCF_PATH_MAX] = "";
    int err = 0;
    if (!cvcf__build_name(CVCF_NK_WEB_DIR, "", dir, sizeof dir, CVCF_NO_CREATE, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "unable to find apache dir");
        return;
    }
    // The directory stands in quotes so that a path with spaces stays one argument.
    std::string args = std::string("-D FOREGROUND -D NOCONSOLECTRL -D SSL -d \"") + dir + "\"";
    // The limit covers the options and quotes as well as the path: a text of 1039 characters is
    // still used, one of 1040 is refused rather than cut.
    if (args.size() > kWebArgsMax) {
        log_msg(0, DMN_SVC_ERROR, 0, "unable to find apache dir");
        return;
    }
    int pid = 0;
    // No callback is given here, unlike for the other companions, so web_started says that the
    // launch worked and not that the server came up.
    if (!start_daemon(kCompWebServer, args.c_str(), nullptr, &pid, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "unable to start kdhttpd");
        return;
    }
    log_msg(0, DMN_SVC_INFO, 0, "kdhttpd started in pid %d", pid);
    c.web_started = true;
}

void start_proxy_daemon()
{
    Daemon &d = daemon();
    Companions &c = companions();
    // Checked at each start_companions call, so the proxy is started later once the host object
    // trouble is gone or the component is installed.
    if (d.no_proxy || c.proxy_started || (d.trouble & kTroubleHostObject) ||
        !cvcf__local_component_exists(kCompProxy))
        return;
    int pid = 0, err = 0;
    if (!start_daemon(kCompProxy, "-D", started, &pid, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "unable to start kdproxyd");
        return;
    }
    log_msg(0, DMN_SVC_INFO, 0, "kdproxyd started in pid %d", pid);
    c.proxy_started = true;
    c.proxy_pid = pid;
}

void stop_proxy_daemon()
{
    Companions &c = companions();
    if (!c.proxy_started) return;
    log_msg(0, DMN_SVC_INFO, 0, "terminating kdproxyd in pid %d", c.proxy_pid);
    stop_child(c.proxy_pid, "daemon", kCompProxy);
    c.proxy_started = false;
    c.proxy_pid = 0;
}

bool is_zantu_daemon_running(const std::string &command_line)
{
    // The whole text has to match. A device whose host, port, id or user changed gives a different
    // line and so counts as not running.
    for (const ZanDaemon &z : companions().zantu)
        if (z.command_line == command_line) return true;
    return false;
}

bool start_zantu_daemon(const std::string &command_line)
{
    int pid = 0, err = 0;
    if (!start_daemon(kCompLibrary, command_line.c_str(), started, &pid, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "unable to start kdzanlibd");
        return false;
    }
    log_msg(0, DMN_SVC_INFO, 0, "kdzanlibd started in pid %d", pid);
    // Recorded after the launch succeeded, so the list holds no entry without a process behind it.
    companions().zantu.push_back({pid, command_line});
    return true;
}

// Takes the daemon off the list, and stops the process first unless already_ended is set. With a
// process already gone no stop is attempted. A pid that is not listed changes nothing, and the
// result is true in that case too.
bool stop_zantu_daemon(int pid, bool already_ended)
{
    auto &list = companions().zantu;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->pid != pid) continue;
        if (!already_ended) {
            log_msg(0, DMN_SVC_INFO, 0, "terminating kdzanlibd with pid %d", pid);
            stop_child(pid, "daemon", kCompLibrary);
        }
        // The erase invalidates the iterator, so the loop must be left right after it.
        list.erase(it);
        break;
    }
    return true;
}

bool stop_all_zantu_daemons()
{
    auto &list = companions().zantu;
    // Each round removes the front entry, because its own pid is the one looked up, so the loop
    // ends.
    while (!list.empty())
        stop_zantu_daemon(list.front().pid, false);
    return true;
}

void companion_ended(int component, int pid)
{
    // For a child that is already gone: the library daemon is unlisted without a stop, and its
    // command line is free for the next check_zantu_libraries to launch again.
    Companions &c = companions();
    if (component == kCompLibrary) stop_zantu_daemon(pid, true);
    // A proxy that ended is started again by the next reading.
    if (component == kCompProxy && c.proxy_pid == pid) {
        c.proxy_started = false;
        c.proxy_pid = 0;
    }
}

void check_zantu_libraries()
{
    Daemon &d = daemon();
    // With trouble of whatever kind set the check is skipped, whereas the proxy is held back by
    // the host object trouble alone.
    if (d.no_library || d.trouble != 0) return;
    qob_object *object = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &d.host_uuid, &object, &err) || object == nullptr) {
        if (d.admin_server)
            log_msg(0, DMN_SVC_WARN, err, "can't fetch host object for ZANTU lib check");
        return;
    }
    // The role is read before the object is freed. The cast relies on the host record starting
    // with the common object header.
    bool media_server = (reinterpret_cast<qho_host *>(object)->roles & QHO_ROLE_MEDIASERVER) != 0;
    qob__free(object);
    if (!media_server) return;
    char host[UU_STRING_SIZE] = "";
    uu__to_string(&d.host_uuid, host);
    const std::string selection = std::string("type mc attr zan attr inservice attach.host ") + host;
    qob_object_list *devices = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), 0, &devices, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "unable to retrieve ZANTU device object(s)");
        return;
    }
    // No device at all comes back as no list.
    const int count = devices != nullptr ? devices->count : 0;
    // One device that cannot be read is logged and passed over, so the other libraries still get
    // their daemons.
    for (int i = 0; i < count; ++i) {
        const char *name = devices->entries[i].name;
        if (name == nullptr || *name == '\0') continue;
        qob_object *device = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &device, &err) || device == nullptr) {
            log_msg(0, DMN_SVC_ERROR, err, "Error: can't read ZANTU device object %s", name);
            continue;
        }
        const auto *library = reinterpret_cast<const qde_device *>(device);
        char line[kZanCommandMax] = "";
        qtl__build_kdzanlibd_commandline(line, sizeof line, library->zantu_host,
                                         library->zantu_port, library->zan_id,
                                         library->zantu_userid, name);
        qob__free(device);
        // Devices that produce the same line share one daemon: the first launch lists it, and the
        // next device with that line finds it running. The name in the line belongs to the device
        // list, which is therefore freed after the loop.
        if (!is_zantu_daemon_running(line)) start_zantu_daemon(line);
    }
    qob__free_object_list(devices);
}

void start_companions()
{
    start_proxy_daemon();
    check_zantu_libraries();
}

} // namespace kd::svc
