/* Event objects over eventfd. An object is signalled while its counter is
 * above zero. Automatic-reset objects are remembered process-wide, so that
 * the wait that reports one resets it; every other descriptor registered as
 * an event object behaves as a manual-reset one. */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "platform/errors/errors.h"
#include "platform/events/internal/event_manager_internal.h"

namespace
{

std::mutex g_lock;
std::unordered_set<int> &auto_reset_objects()
{
    static std::unordered_set<int> objects;
    return objects;
}

/* Empties the counter; false when it was already empty. */
bool drain(int handle, int *sys_error)
{
    uint64_t value;
    for (;;) {
        if (read(handle, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
        if (errno == EINTR) continue;
        *sys_error = errno == EAGAIN ? 0 : errno;
        return false;
    }
}

} // namespace

namespace kd::ev
{

bool consume_if_auto_reset(int handle, bool *signalled)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (auto_reset_objects().count(handle) == 0) return false;
    int sys_error = 0;
    *signalled = drain(handle, &sys_error);
    return true;
}

} // namespace kd::ev

extern "C" {

FSP_API int ev__create_event_object(int manual_reset, int initial_state, int *handle, int *err)
{
    *err = 0;
    int fd = eventfd(initial_state ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    if (!manual_reset) {
        std::lock_guard<std::mutex> guard(g_lock);
        auto_reset_objects().insert(fd);
    }
    *handle = fd;
    return 1;
}

FSP_API int ev__set_event_object(int handle, int *err)
{
    *err = 0;
    uint64_t one = 1;
    for (;;) {
        if (write(handle, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return 1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 1; // counter at its maximum: signalled already
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
}

FSP_API int ev__reset_event_object(int handle, int *err)
{
    *err = 0;
    int sys_error = 0;
    if (!drain(handle, &sys_error) && sys_error != 0) {
        *err = ER_SYSTEM_BASE + sys_error;
        return 0;
    }
    return 1;
}

FSP_API int ev__close_event_object(int handle, int *err)
{
    *err = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto_reset_objects().erase(handle);
    }
    if (close(handle) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    return 1;
}

} // extern "C"
