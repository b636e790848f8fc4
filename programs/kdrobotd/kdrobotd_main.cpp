// kdrobotd: the robot daemon of one tape library (README.md). The command
// line is read here, before the frame's own options: the operand is the
// library, not a port.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/virtual_devices.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "programs/kdrobotd/internal/robot_daemon_internal.h"
#include "platform/common/version.h"

namespace
{

using kd::lmd::robot;

const dmn_level_row kLevels[] = {
    {"debug2", 0}, {"debug1", 2}, {"note", 4},   {"info", 6},  {"xcr", 8},
    {"warn", 10},  {"error", 12}, {"fatal", 14}, {nullptr, 0},
};

std::string program_name(const char *arg0)
{
    const char *slash = std::strrchr(arg0, '/');
    return slash != nullptr ? slash + 1 : arg0;
}

void usage(const std::string &name)
{
    std::fprintf(stderr, "usage: %s [-c] [-d] [-f] <libname>\n", name.c_str());
    std::fprintf(stderr, "       %s -V\n", name.c_str());
}

int option(int letter, const char *)
{
    return letter == 'f';
}

void serve_queues()
{
    auto &r = robot();
    lmd__process_requests();
    if (r.reread && r.changed_mask != 0) {
        lmd__cache_policies();
        r.reread = false;
        r.changed_mask = 0;
    }
}

// The frame's module set-up beside its own: the device, media and object
// modules the library manager uses.
void init_modules()
{
    wst__init();
    rvd__init();
    qsd__init();
    qnp__init();
    qde__init();
    qho__init();
    lm__init();
    qlm__init(); // the texts of the library protocol's codes
}

// KDROBOTD_WATCHDOG_MS: the watchdog's interval in milliseconds, for tests
// that wait for the idle limit.
int watchdog_ms()
{
    const char *v = std::getenv("KDROBOTD_WATCHDOG_MS");
    int ms = v != nullptr ? std::atoi(v) : 0;
    return ms > 0 ? ms : 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string name = program_name(argc > 0 ? argv[0] : "kdrobotd");
    // The operand names the library; what stays goes to the frame, whose
    // -c (the socket trace) this daemon does not take.
    std::vector<char *> rest{argv[0]};
    const char *library = nullptr;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] == '-' && a[1] != '\0') {
            if (std::strchr(a + 1, 'c') != nullptr) {
                usage(name);
                return DMN_EXIT_FATAL;
            }
            if (std::strchr(a + 1, 'V') != nullptr) version = true;
            rest.push_back(argv[i]);
            continue;
        }
        if (library != nullptr) {
            usage(name);
            return DMN_EXIT_FATAL;
        }
        library = a;
    }
    // The name becomes part of the rock file's path: no directory in it.
    if (!version && (library == nullptr || *library == '\0' ||
                     std::strlen(library) > LMD_LIBRARY_MAX || std::strchr(library, '/') != nullptr)) {
        usage(name);
        return DMN_EXIT_FATAL;
    }
    auto &r = robot();
    r.library_name = library != nullptr ? library : "";
    int two = 1, max = LMD_PROCESS_MAX_DEFAULT;
    lmd__queue_settings(std::getenv("KDROBOTD_1QUEUE"), std::getenv("KDROBOTD_PROCESS_REQ_MAX"),
                        &two, &max);
    r.two_queues = two != 0;
    r.process_max = max;
    init_modules();
    static std::string rock = "kdrobotd." + r.library_name + ".lck";
    static std::string usage_line =
        "usage: " + name + " [-c] [-d] [-f] <libname>\n       " + name + " -V\n";
    dmn_daemon d{};
    d.program = "kdrobotd";
    d.title = "KD robot daemon";
    d.version = "kdrobotd " KD_VERSION;
    d.component = 20;
    d.usage = usage_line.c_str();
    d.rock_name = rock.c_str();
    d.level_table = kLevels;
    d.levels = dmn_levels{0, 2, 4, 6, 8, 10, 12, 14, 16};
    d.default_level = kd::lmd::kNote;
    d.serves_test = 0;
    d.serves_dbmode = 0;
    d.max_length = LMD_BODY_SIZE;
    d.body_size = LMD_BODY_SIZE;
    d.object_flags = QTL_INIT_NO_SERVICE_CHECK;
    d.watchdog_ms = watchdog_ms();
    d.option = option;
    d.start = kd::lmd::start;
    d.dispatch = kd::lmd::dispatch;
    d.quiescent = kd::lmd::quiescent;
    d.tick = kd::lmd::tick;
    d.show_state = kd::lmd::show_state;
    d.console_first = kd::lmd::console_first;
    d.short_dump = 1;
    d.conn_device = kd::lmd::conn_device;
    d.enqueue = lmd__enqueue;
    d.dequeue = lmd__dequeue;
    d.serve_queues = serve_queues;
    d.admit = kd::lmd::admit;
    d.accepted = kd::lmd::accepted;
    d.conn_gone = kd::lmd::conn_gone;
    d.open_log = kd::lmd::open_log;
    d.close_log = kd::lmd::close_log;
    d.leaving = kd::lmd::leaving;
    return dmn__main(&d, static_cast<int>(rest.size()), rest.data());
}
