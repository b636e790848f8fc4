// The engine's way out from any depth, its fatal errors, its allocations
// and its session time.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "core/messaging/message_output.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/services/ndmpd_data_engine.h"

namespace
{

struct ExitState {
    int32_t start_time = 0;
    long allocations = 0;
    long long allocated = 0;
};

ExitState &state()
{
    static ExitState s;
    return s;
}

void mm_report(void *, const char *text)
{
    qtar__exit_mm_report(text);
}

void out_of_memory(const char *format, const char *what)
{
    if (qtar__exit_status() != 0) return;
    const ExitState &s = state();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    cverror(format, what);
#pragma GCC diagnostic pop
    qtar__fail(QTAR_EXIT_NO_MEMORY, "  failure after %d allocations totalling %d kb\n",
               static_cast<int>(s.allocations), static_cast<int>((s.allocated + 1023) / 1024));
}

void vfail(int status, const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    cvtagmsg(CV_LEVEL_ERROR, format, args);
    tio__vprintf_to_syslog(CV_LEVEL_ERROR, format, copy);
    va_end(copy);
    cvexit(status);
}

void count(size_t size)
{
    state().allocations++;
    state().allocated += static_cast<long long>(size);
}

} // namespace

extern "C" int qtar__fail(int status, const char *format, ...)
{
    if (qtar__exit_status() != 0) return 0;
    va_list args;
    va_start(args, format);
    vfail(status, format, args);
    va_end(args);
    return 0;
}

// The entry codec's routine for its reads' failures, which expect no
// return: only kdtar's label and tape-swap reads take it, never the
// engine, whose own failures return through qtar__fail. Should one be
// reached here all the same, the process ends rather than go on.
extern "C" void qtar__fatal(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfail(status, format, args);
    va_end(args);
    _exit(status != 0 ? status : QTAR_EXIT_INTERNAL);
}

extern "C" int qtar__exit_status(void)
{
    return ndmpdDataEngineExitStatus();
}

extern "C" void qtar__exit_mm_report(const char *text)
{
    cvdebug("    CVEX: %s", text);
}

extern "C" void cvexit(int status)
{
    if (qtar__exit_status() != 0) return;
    const qtar_engine_settings *s = qtar__engine_settings();
    if (s->debug) {
        cvdebugnt("    CVEX: exit status %d; checking allocs...\n", status);
        mm__set_cb(nullptr, mm_report);
        cvdebugnt("    CVEX: from mm__check_all: %d\n", mm__check_all("QTAR"));
        mm__set_cb(nullptr, nullptr);
    }
    if (status == 0) {
        cverror("cvexit entered with 0 status!\n");
        status = QTAR_EXIT_INTERNAL;
        if (s->debug) cvdebugnt("    CVEX: exit status changed to %d\n", status);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The data service goes on serving its session: what 0 to 2 led to is
    // closed, but the numbers stay taken (the null device), so that no
    // socket or file opened later gets a number stray output reaches.
    for (int fd = 0; fd < 3; fd++)
        close(fd);
    for (int fd = 0; fd < 3; fd++)
        if (open("/dev/null", O_RDWR) < 0) break;
    // The data service records the status while an operation runs, and
    // the engine returns to it; with none running the service is ended,
    // and then the process.
    ndmpdDataEngineExit(status);
    if (qtar__exit_status() != 0) return;
    _exit(status);
}

extern "C" void qtar__mark_start_time(void)
{
    state().start_time = static_cast<int32_t>(std::time(nullptr));
    qtar__engine_settings()->session_time = state().start_time;
    qtar__codec_settings()->create_time = state().start_time;
}

extern "C" int32_t qtar__start_time(void)
{
    return state().start_time;
}

extern "C" void *qtar__malloc(size_t size, const char *tag)
{
    void *p = size <= INT_MAX ? mm__malloc(tag, static_cast<int>(size)) : nullptr;
    if (p == nullptr) {
        out_of_memory("cannot allocate memory for %s\n", tag);
        return nullptr;
    }
    count(size);
    return p;
}

extern "C" void *qtar__realloc(void *block, size_t size, const char *tag)
{
    void *p = size <= INT_MAX ? mm__realloc(tag, block, static_cast<int>(size)) : nullptr;
    if (p == nullptr) {
        out_of_memory("cannot rallocate memory for %s\n", tag);
        return nullptr;
    }
    count(size);
    return p;
}

extern "C" char *qtar__strdup(const char *text, const char *tag)
{
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text) + 1;
    auto *p = static_cast<char *>(mm__malloc(tag, static_cast<int>(n)));
    if (p == nullptr) {
        out_of_memory("cannot allocate memory for string \"%s\"\n", text);
        return nullptr;
    }
    count(n);
    std::memcpy(p, text, n);
    return p;
}

extern "C" void qtar__free(void *block, const char *tag)
{
    if (block != nullptr) mm__free(tag, block);
}
