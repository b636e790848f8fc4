/* Event manager: the per-thread event context, its init and term, and the
 * module's error table. */
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/errors/errors.h"
#include "platform/events/internal/event_manager_internal.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "platform/logs/terminal_output.h"
#include "platform/time/time_calendar.h"

namespace
{

const er_table_row kErrorTable[] = {
    {0x20001501, "no events to wait for"},
    {0x20001502, "event not found"},
    {0x20001503, "duplicate event"},
    {0x20001504, "out of memory"},
    {0x20001505, "bad event type value"},
    {0x20001506, "no status for given pid"},
    {0x20001507, "child process stack overflow"},
    {0x20001508, "internal error"},
    {0x20001509, "timed out waiting for helper thread"},
    {0x2000150a, "no such process registered"},
    {0x2000150b, "reached maximum Windows event limit"},
    {0x2000150c, "reached maximum Windows helper thread limit"},
    {0x2000150d, "could not create a new thread"},
    {0x2000150e, "internal evx error"},
    {0, nullptr},
};

void term_dependencies()
{
    mm__term();
    tio__term();
    ti__term();
    er__term();
}

/* Undoes a first init that could not complete. */
int fail_init(kd_ev::Block *block, kd_ev::State *s, int code, const char *what)
{
    er__printf(code, "%s", what);
    if (s->timer_fd >= 0) close(s->timer_fd);
    delete s;
    term_dependencies();
    block->refcount = 0;
    block->state = nullptr;
    tls__free_module_context(TLS_CONSUMER_EV);
    return code;
}

} // namespace

namespace kd_ev
{

State *state()
{
    auto *block = static_cast<Block *>(tls__get_module_context(TLS_CONSUMER_EV));
    return block != nullptr && block->refcount > 0 ? block->state : nullptr;
}

} // namespace kd_ev

extern "C" {

FSP_API int ev__init(void)
{
    using namespace kd_ev;
    auto *block = static_cast<Block *>(tls__alloc_module_context(TLS_CONSUMER_EV, sizeof(Block)));
    if (block == nullptr) return EV_ERR_NO_MEMORY;
    int count = block->refcount;
    block->refcount = count + 1;
    if (count != 0) return EV_VERSION;

    er__init();
    ti__init();
    tio__init();
    mm__init();
    er__register("zid.ev", "ZID event manager", kErrorTable);

    State *s = new (std::nothrow) State;
    if (s == nullptr) {
        block->refcount = 0;
        term_dependencies();
        tls__free_module_context(TLS_CONSUMER_EV);
        return EV_ERR_NO_MEMORY;
    }
    for (auto &slot : s->children)
        slot = ChildSlot{0, kNoHandle};

    /* A thread that cannot have its timer gets an error, not an ended process:
     * the caller decides what a missing event loop means for it. */
    s->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (s->timer_fd < 0)
        return fail_init(block, s, ER_SYSTEM_BASE + errno, "ev__init) failed to create timer");
    int err = 0;
    if (!backend_start(s->backend, &err))
        return fail_init(block, s, err, "ev__init) failed to start the wait back end");
    block->state = s;
    return EV_VERSION;
}

FSP_API void ev__term(void)
{
    using namespace kd_ev;
    auto *block = static_cast<Block *>(tls__get_module_context(TLS_CONSUMER_EV));
    if (block == nullptr || block->refcount <= 0) return;
    if (--block->refcount > 0) return;
    State *s = block->state;
    if (s != nullptr) {
        backend_stop(s->backend);
        if (s->timer_fd >= 0) close(s->timer_fd);
        close_children(*s);
        if (s->list != nullptr) mm__free("FSPev/list", s->list);
        delete s;
    }
    block->state = nullptr;
    term_dependencies();
    tls__free_module_context(TLS_CONSUMER_EV);
}

} // extern "C"
