// Per-thread context arrays over one pthread key. The key's destructor does
// the thread-detach work; the library constructor and destructor do the
// process attach and detach. A thread that started without an array (every
// thread but the loading one) gets it on first use.
#include "platform/memory/module_context.h"

#include "platform/internal/module_context_internal.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{

constexpr int kArrayWords = 256;
using kd::tls::kSharedWord;
using kd::tls::t_current_array;

std::atomic<bool> g_have_index{false};
pthread_key_t g_index;

// Failures are console lines; flushed at once so that they survive a crash
// and interleave sensibly with other output.
template <typename... Args> void say(const char *format, Args... args)
{
    std::printf(format, args...);
    std::fflush(stdout);
}

void say(const char *text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

int current_thread_id()
{
    return static_cast<int>(gettid());
}

using ContextArray = uintptr_t *;

void thread_detach(void *value);

bool allocate_index(int *error)
{
    int rc = pthread_key_create(&g_index, thread_detach);
    if (rc != 0) {
        *error = rc;
        return false;
    }
    g_have_index.store(true);
    return true;
}

ContextArray current_array()
{
    return t_current_array;
}

// Every change of the key's value goes through here, so that the copy the
// modules read stays the same.
int install(ContextArray array)
{
    int rc = pthread_setspecific(g_index, array);
    if (rc == 0) t_current_array = array;
    return rc;
}

void release_blocks(ContextArray array)
{
    for (int consumer = 1; consumer <= TLS_CONSUMER_MAX; ++consumer) {
        std::free(reinterpret_cast<void *>(array[consumer + 1]));
        array[consumer + 1] = 0;
    }
}

// Runs in an ending thread with the array that thread had installed (the
// key's value is already cleared by then).
void thread_detach(void *value)
{
    // The key's value is already cleared; destructors that run after this one
    // must not reach the array either.
    t_current_array = nullptr;
    auto array = static_cast<ContextArray>(value);
    if (array == nullptr) return;
    int current = current_thread_id();
    if (static_cast<int>(array[0]) != current) {
        say("tls: thread_detach attempting to free from wrong thread; owner %d, current %d!\n",
            static_cast<int>(array[0]), current);
        return;
    }
    release_blocks(array);
    std::free(array);
}

bool thread_attach()
{
    if (!g_have_index.load()) {
        say("tls: thread_attach called without TLS index allocated!\n");
        int error = 0;
        if (!allocate_index(&error)) {
            say("tls: thread_attach failed to allocate TLS index; error %d\n", error);
            return false;
        }
    }
    if (current_array() != nullptr) {
        say("tls: thread_attach found left-over context array\n");
        return true;
    }
    auto array = static_cast<ContextArray>(std::calloc(kArrayWords, sizeof(uintptr_t)));
    if (array == nullptr) {
        say("tls: thread_attach failed to allocate context array!\n");
        return false;
    }
    array[0] = static_cast<uintptr_t>(current_thread_id());
    int rc = install(array);
    if (rc != 0) {
        say("tls: thread_attach failed to set TLS value; error %d!\n", rc);
        std::free(array);
        return false;
    }
    return true;
}

// The array of the calling thread, made on first use.
ContextArray array_or_attach()
{
    ContextArray array = current_array();
    if (array != nullptr) return array;
    if (!thread_attach()) return nullptr;
    return current_array();
}

void mark_shared(ContextArray array)
{
    if (array != nullptr) __atomic_store_n(&array[kSharedWord], 1, __ATOMIC_RELAXED);
}

bool bad_consumer(int consumer)
{
    return consumer < TLS_CONSUMER_MIN || consumer > TLS_CONSUMER_MAX;
}

__attribute__((constructor(101))) void process_attach()
{
    if (g_have_index.load()) return;
    int error = 0;
    if (!allocate_index(&error)) {
        say("tls: process_attach failed to allocate TLS index; error %d!\n", error);
        return;
    }
    thread_attach();
}

// The calling thread's array and blocks stay: other libraries' destructors
// may still be running on them.
__attribute__((destructor(101))) void process_detach()
{
    if (!g_have_index.exchange(false)) return;
    pthread_key_delete(g_index);
    t_current_array = nullptr;
}

} // namespace

void *kd::tls::peek_module_context(int consumer)
{
    if (bad_consumer(consumer)) return nullptr;
    ContextArray array = current_array();
    return array == nullptr ? nullptr : reinterpret_cast<void *>(array[consumer + 1]);
}

__thread uintptr_t *kd::tls::t_current_array;

extern "C" {

void *tls__alloc_module_context(int consumer, int size)
{
    if (bad_consumer(consumer)) {
        say("tls: alloc_module_context called with bad consumer %d specified\n", consumer);
        return nullptr;
    }
    ContextArray array = array_or_attach();
    if (array == nullptr) {
        say("tls: alloc_module_context called with no context array!\n");
        return nullptr;
    }
    if (array[consumer + 1] != 0) return reinterpret_cast<void *>(array[consumer + 1]);
    void *block = size < 0 ? nullptr : std::calloc(1, size > 0 ? static_cast<size_t>(size) : 1);
    if (block == nullptr) {
        say("tls: alloc_module_context failed to allocate context array!\n");
        return nullptr;
    }
    array[consumer + 1] = reinterpret_cast<uintptr_t>(block);
    return block;
}

[[gnu::hot]] void *tls__get_module_context(int consumer)
{
    if (bad_consumer(consumer)) {
        say("tls: get_module_context called with bad consumer %d specified\n", consumer);
        return nullptr;
    }
    ContextArray array = current_array();
    if (array == nullptr) {
        say("tls: get_module_context called with no context array!\n");
        return nullptr;
    }
    void *block = reinterpret_cast<void *>(array[consumer + 1]);
    if (block == nullptr)
        say("tls: get_module_context called for consumer %d but no thread context!\n", consumer);
    return block;
}

void tls__free_module_context(int consumer)
{
    if (bad_consumer(consumer)) {
        say("tls: free_module_context called with bad consumer %d specified\n", consumer);
        return;
    }
    ContextArray array = current_array();
    if (array == nullptr) {
        say("tls: free_module_context called with no context array!\n");
        return;
    }
    int current = current_thread_id();
    if (static_cast<int>(array[0]) != current) {
        say("tls: free_module_context attempting to free from wrong thread;  owner %d, current "
            "%d!\n",
            static_cast<int>(array[0]), current);
        return;
    }
    std::free(reinterpret_cast<void *>(array[consumer + 1]));
    array[consumer + 1] = 0;
}

void *tls__get_context(void)
{
    ContextArray array = current_array();
    mark_shared(array);
    return array;
}

void *tls__set_context(void *array)
{
    ContextArray before = current_array();
    if (!g_have_index.load()) {
        say("tls: set_context failed to set TLS value; error %d!\n", EINVAL);
        return nullptr;
    }
    // Both arrays may now be used by two threads: the one installed here and
    // the one handed back to the caller.
    mark_shared(before);
    mark_shared(static_cast<ContextArray>(array));
    int rc = install(static_cast<ContextArray>(array));
    if (rc != 0) {
        say("tls: set_context failed to set TLS value; error %d!\n", rc);
        return nullptr;
    }
    return before;
}

} // extern "C"
