// kdproxyd: the local server of the database media-management module
// (README.md), on the domain daemons' frame.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/jobs/job_bin.h"
#include "core/media/device_manager.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/ipc_listener.h"
#include "core/messaging/qmt_proxy_client.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
#include "core/security/encryption_manager.h"
#include "core/tools/tools.h"
#include "platform/ipc/local_ipc.h"
#include "programs/kdproxyd/internal/proxy_internal.h"
#include "platform/common/version.h"

namespace
{

constexpr char kUsage[] = "usage: kdproxyd [-V] [-d] [-D] [-f] [-M] [-V]\n";
// Exit status of -c and -M.
constexpr int kExitUsage = 65;

// Ends with a null name. The console level has no row, so it has no name here.
const dmn_level_row kLevels[] = {
    {"debug2", kd::pxd::kDebug2}, {"debug1", kd::pxd::kDebug1},
    {"note", kd::pxd::kNote},     {"info", kd::pxd::kInfo},
    {"warn", kd::pxd::kWarn},     {"error", kd::pxd::kError},
    {"fatal", kd::pxd::kFatal},   {nullptr, 0},
};

void init_modules()
{
    ipc__init();
    qip__init();
    qsp__init();
    qob__init();
    qor__init();
    qcl__init();
    qde__init();
    qdv__init();
    qsd__init();
    qdb__init();
    qse__init();
    roc__init();
    rj__init();
    dvx__init();
}

// The proxy's own options; what the frame reads (-d, -V) is handed on.
// -1 to go on, else the status to end with.
int own_options(int argc, char **argv, std::vector<char *> &frame_args)
{
    kd::pxd::Proxy &p = kd::pxd::proxy();
    // The frame gets an argument list of its own, which starts with the program name like argv.
    frame_args.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--debugsharedconn") == 0) {
            p.debug_shared = true;
            continue;
        }
        // Refuses a word without a dash, a lone "-" and each "--" word other than the one handled
        // above.
        if (a[0] != '-' || a[1] == '\0' || a[1] == '-') {
            std::fputs(kUsage, stderr);
            return DMN_EXIT_FATAL;
        }
        // Letters may share a word: "-dD" sets debug, then fixed.
        for (const char *l = a + 1; *l != '\0'; ++l) {
            switch (*l) {
            case 'd':
                p.debug = true;
                frame_args.push_back(const_cast<char *>("-d"));
                break;
            case 'V':
                frame_args.push_back(const_cast<char *>("-V"));
                break;
            case 'D':
                p.fixed = true;
                break;
            // Accepted without effect, so a command line that carries it still starts.
            case 'f':
                break;
            case 'm':
                p.memory = true;
                // The frame receives -U in place of the proxy's -m.
                frame_args.push_back(const_cast<char *>("-U"));
                break;
            case 'u': {
                // The value is the rest of the word or the next argument: "-u5" and "-u 5" both
                // give 5. Taking the next argument advances i, so it is not read again as an
                // option. A final "-u" without a value ends with the usage text.
                const char *v = l[1] != '\0' ? l + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                if (v == nullptr) {
                    std::fputs(kUsage, stderr);
                    return DMN_EXIT_FATAL;
                }
                p.owner = std::atoi(v);
                // Points l at a single space, which the test below the switch takes as the end of
                // this word. Without it the 5 of "-u5" would be read as an option letter and
                // refused.
                l = " "; // the rest of the word was the value
                break;
            }
            case 'c':
            // These two letters end with status 65 instead of DMN_EXIT_FATAL.
            case 'M':
                std::fputs(kUsage, stderr);
                return kExitUsage;
            default:
                std::fputs(kUsage, stderr);
                return DMN_EXIT_FATAL;
            }
            if (*l == ' ') break;
        }
    }
    // The closing null mirrors argv. main leaves it out of the count: "kdproxyd -d -D" gives the
    // name, "-d" and null, so size 3 and count 2.
    frame_args.push_back(nullptr);
    return -1;
}

} // namespace

// Reads the options, initialises the modules, then describes the daemon to the frame as a table of
// settings and callbacks. Control passes to dmn__main, whose result is the exit status.
int main(int argc, char **argv)
{
    std::vector<char *> args;
    int status = own_options(argc, argv, args);
    // A usage error ends here, before a module has been initialised.
    if (status != -1) return status;
    init_modules();
    dmn_daemon d{};
    d.program = "kdproxyd";
    d.title = "KD proxy daemon";
    d.version = "kdproxyd " KD_VERSION;
    d.component = 83;
    d.usage = kUsage;
    d.rock_name = "kdproxyd.lck";
    d.log_name = "kdproxyd.log";
    d.level_table = kLevels;
    // Nine slots from eight levels: info fills two neighbouring ones.
    d.levels = dmn_levels{kd::pxd::kDebug2, kd::pxd::kDebug1, kd::pxd::kNote,
                          kd::pxd::kInfo,   kd::pxd::kInfo,   kd::pxd::kWarn,
                          kd::pxd::kError,  kd::pxd::kFatal,  kd::pxd::kConsole};
    d.default_level = kd::pxd::kNote;
    // Both limits equal the size of the body buffer in each Ctx, so they must change together with
    // it.
    d.body_size = kd::pxd::kBodySize;
    d.max_length = kd::pxd::kBodySize;
    d.object_flags = QTL_INIT_NO_SERVICE_CHECK;
    d.identity_required = 1;
    // The frame counts in milliseconds: 30 seconds become 30000.
    d.watchdog_ms = kd::pxd::kConnectWaitSeconds * 1000;
    d.option = kd::pxd::option;
    d.listen = kd::pxd::listen;
    d.start = kd::pxd::start;
    d.quiescent = kd::pxd::quiescent;
    d.tick = kd::pxd::tick;
    d.work = kd::pxd::work;
    // pxd__exit, pxd__fatal: the frame's dmn__exit and dmn__fatal end this
    // daemon like the others; stop is the only part of that end its own.
    d.stop = kd::pxd::stop;
    d.console_first = kd::pxd::console_first;
    d.show_state = kd::pxd::show_state;
    return dmn__main(&d, static_cast<int>(args.size()) - 1, args.data());
}
