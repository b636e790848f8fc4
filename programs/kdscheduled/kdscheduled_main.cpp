// kdscheduled: the scheduling daemon of the domain (README.md), on the
// domain daemons' frame.
#include <algorithm>
#include <cstdlib>

#include "core/devices/devices.h"
#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/media/device_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/security/encryption_manager.h"
#include "core/util/event_reporting.h"
#include "core/util/remote_mail.h"
#include "core/tools/tools.h"
#include "programs/kdscheduled/internal/sched_internal.h"
#include "platform/common/version.h"

namespace
{

const dmn_level_row kLevels[] = {
    {"debug2", SCH_DEBUG2}, {"debug1", SCH_DEBUG1}, {"note", SCH_NOTE},
    {"info", SCH_INFO},     {"xcr", SCH_XCR},       {"warn", SCH_WARN},
    {"error", SCH_ERROR},   {"fatal", SCH_FATAL},   {nullptr, 0},
};

// -s: each raises the score display level of the device choice.
int option(int letter, const char *)
{
    if (letter != 's') return 0;
    ++kd::sch::sched().score_level;
    return 1;
}

// KDSCHEDULED_WATCHDOG_MS: the watchdog's interval instead of a minute, so
// that tests of its duties (schedule poll, job prune) on a clock they move
// need not wait a minute for each tick.
int watchdog_ms()
{
    const char *v = std::getenv("KDSCHEDULED_WATCHDOG_MS");
    int ms = v != nullptr ? std::atoi(v) : 0;
    return ms > 0 ? std::min(ms, 60000) : 0;
}

// The core managers the scheduler drives beside the frame's own.
void init_modules()
{
    qsk__init();
    qsm__init();
    qdv__init();
    qds__init();
    qsd__init();
    qor__init();
    qob__init();
    qlo__init();
    rma__init();
    qse__init();
    qer__init();
    rj__init();
    wst__init();
    dvx__init();
}

} // namespace

int main(int argc, char **argv)
{
    init_modules();
    dmn_daemon d{};
    d.program = "kdscheduled";
    d.title = "KD scheduling daemon";
    d.version = "kdscheduled " KD_VERSION;
    d.component = 15;
    d.usage = "usage: kdscheduled [-V] [-d] [-M] [<port>]\n";
    d.rock_name = "kdscheduled.lck";
    d.level_table = kLevels;
    d.levels = dmn_levels{SCH_DEBUG2, SCH_DEBUG1, SCH_NOTE,  SCH_INFO,   SCH_XCR,
                          SCH_WARN,   SCH_ERROR,  SCH_FATAL, SCH_CONSOLE};
    d.default_level = SCH_NOTE;
    d.watchdog_ms = watchdog_ms();
    d.serves_test = 1;
    d.serves_dbmode = 1;
    d.object_flags = QTL_INIT_NO_SERVICE_CHECK;
    d.option = option;
    d.start = kd::sch::start;
    d.dispatch = kd::sch::dispatch;
    d.quiescent = kd::sch::quiescent;
    d.tick = sch__tick;
    d.show_state = kd::sch::show_state;
    d.console_first = kd::sch::console_first;
    d.dump = kd::sch::dump;
    d.admit = kd::sch::admit;
    d.accepted = kd::sch::accepted;
    d.conn_gone = kd::sch::conn_gone;
    d.open_log = kd::sch::open_log;
    d.close_log = kd::sch::close_log;
    d.work = sch__work;
    return dmn__main(&d, argc, argv);
}
