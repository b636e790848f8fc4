/* Event manager: the per-thread event context, its init and term, and the
 * module's error table. */
#include <sys/timerfd.h>

#include <cerrno>

#include "platform/errors/errors.h"
#include "platform/events/internal/event_manager_internal.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

namespace
{

const er_table_row kErrorTable[] = {EV_ERRORS(ER_TABLE_ROW){0, nullptr}};

void init_dependencies()
{
    er__init();
    ti__init();
    tio__init();
    mm__init();
    er__register("zid.ev", "ZID event manager", kErrorTable);
}

/* Releases what needs the memory module before terminating the modules the
 * first init initialised; the rest of the state releases itself. */
void term_dependencies(kd::ev::State &s)
{
    s.list.reset();
    mm__term();
    tio__term();
    ti__term();
    er__term();
}

/* The context's own descriptors; 0 with *err when one cannot be made. */
int open_context(kd::ev::State &s, int *err, const char **what)
{
    /* A thread that cannot have its timer gets an error, not an ended process:
     * the caller decides what a missing event loop means for it. */
    s.timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (s.timer.get() < 0) {
        *err = ER_SYSTEM_BASE + errno;
        *what = "ev__init) failed to create timer";
        return 0;
    }
    if (!kd::ev::backend_start(s, err)) {
        *what = "ev__init) failed to start the wait back end";
        return 0;
    }
    return 1;
}

} // namespace

extern "C" {

FSP_API int ev__init(void)
{
    using kd::ev::Module;
    int err = 0;
    const char *what = nullptr;
    Module::init([&](kd::ev::State &s) {
        init_dependencies();
        open_context(s, &err, &what);
    });
    if (Module::state() == nullptr) return EV_ERR_NO_MEMORY;
    if (err != 0) {
        er__printf(err, "%s", what);
        Module::term(term_dependencies);
        return err;
    }
    return EV_VERSION;
}

FSP_API void ev__term(void)
{
    kd::ev::Module::term(term_dependencies);
}

} // extern "C"
