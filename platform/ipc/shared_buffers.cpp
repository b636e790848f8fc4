/* Shared buffers: the interface without a ring behind it. */
#include "platform/ipc/shared_buffers.h"

#include <unistd.h>

#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"

namespace
{

// Keeps the indexes and child id of a buffer ring in a control record, while the get, put and
// return calls all end in SV_NOT_AVAILABLE. Start frees the record it builds, so the other calls
// work only on a record the caller supplies.
const char kControlTag[] = "FSPsv/sv control data";

int not_available(int *err)
{
    *err = SV_NOT_AVAILABLE;
    return 0;
}

} // namespace

int sv__start(int count, int value1, int buffer_size, int value2, int value3, sv_control **handle,
              int *err)
{
    *handle = nullptr;
    auto *c = static_cast<sv_control *>(mm__calloc(kControlTag, 1, sizeof(sv_control)));
    if (c != nullptr) {
        c->count = count;
        c->values[0] = value1;
        c->values[1] = value2;
        c->values[2] = value3;
        // Rounds up to whole 4-byte units: 5 becomes 8, 8 stays 8, and zero or less becomes 4.
        c->buffer_size = buffer_size <= 0 ? 4 : (buffer_size + 3) / 4 * 4;
        c->child = -1;
        // The segment and semaphores the ring needs are not set up here.
        mm__free(kControlTag, c);
    }
    *err = SV_START_ERROR;
    return -1;
}

int sv__connect(sv_control *control, int *err)
{
    *err = 0;
    control->child = getpid();
    control->current = 0;
    control->last_returned = 0;
    return control->child;
}

int sv__getbuf(sv_control *control, int *err)
{
    // With 4 buffers, index 3 wraps to 0. The index moves even though the call fails.
    control->current = control->current + 1 >= control->count ? 0 : control->current + 1;
    return not_available(err);
}

int sv__putbuf(sv_control *, int *err)
{
    return not_available(err);
}

int sv__retbuf(sv_control *control, int *err)
{
    // Steps backwards: with 4 buffers, 0 wraps to 3.
    control->last_returned =
        control->last_returned - 1 < 0 ? control->count - 1 : control->last_returned - 1;
    return not_available(err);
}

int sv__stop(sv_control *control, void *, void *, int *err)
{
    *err = 0;
    if (control == nullptr || control->child < 0) return 1;
    // Read before the record is freed, as the test below still needs it.
    int child = control->child;
    mm__free(kControlTag, control);
    // sv__connect records the caller itself, which no wait would see end.
    int status = 0;
    if (child != getpid()) ev__waitpid(&status, 0);
    return 1;
}
