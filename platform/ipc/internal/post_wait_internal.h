// The lock of a post/wait shared context, for the module and its tests.
#ifndef KD_PLATFORM_POST_WAIT_INTERNAL_H
#define KD_PLATFORM_POST_WAIT_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include platform/ipc/post_wait.h instead"
#endif

#include <pthread.h>

#include "platform/ipc/post_wait.h"

namespace kd::pw
{

// The robust process-shared mutex in the context's lock area.
pthread_mutex_t *lock_of(pw_shared_context *shared);
// Takes it (recovering it from a holder that died); false on failure.
bool enter(pw_shared_context *shared);
void leave(pw_shared_context *shared);

} // namespace kd::pw

#endif
