// Init, term and logging of the NDMP libraries. The library context (saved
// file and line, debug level) is per thread.
#include <cstdarg>
#include <string>

#include "ndmp/common/connection/internal/ndmp_connection_internal.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

namespace
{

// The file name is held as an owned string, so the pointer given to ndmp__LogSaveFileAndLine need
// not outlive that call.
struct NdmpState {
    std::string file;
    int line = 0;
    uint32_t debug_level = 0;
};
using NdmpModule = kd::Module<NdmpState, TLS_CONSUMER_NDMP, NDMP_VERSION>;

struct ErrorType {
    const char *name;
    int level;
};
// Indexed by the type passed to ndmp__LogError, 0 for EMERGENCY up to 7 for DEBUG, so the order of
// the rows is part of the interface. The number beside a name is the output level of the prefix.
constexpr ErrorType kErrorTypes[] = {{"EMERGENCY", 9}, {"ALERT", 8},   {"CRITICAL", 7},
                                     {"ERROR", 7},     {"WARNING", 6}, {"NOTICE", 4},
                                     {"INFO", 3},      {"DEBUG", 1}};

void prefix(int level, const char *name)
{
    NdmpState *s = NdmpModule::state();
    const char *file = s != nullptr ? s->file.c_str() : "";
    unsigned line = s != nullptr ? static_cast<unsigned>(s->line) : 0;
    if (name != nullptr)
        tio__printf(level, "%s: %s:%u ", name, file, line);
    else
        tio__printf(level, "DEBUG: %s:%u ", file, line);
}

} // namespace

namespace kd::ndmp
{

void trace(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    tio__vprintf(level, format, ap);
    va_end(ap);
}

} // namespace kd::ndmp

extern "C" {

int ndmp__init(void)
{
    // The term callback is not the exact reverse of this list: zn and nd, started last, end first,
    // and the others end in the order they were started.
    NdmpModule::init([](NdmpState &) {
        pr__init();
        ti__init();
        fs__init();
        er__init();
        ev__init();
        tx__init();
        tio__init();
        mm__init();
        nd__init();
        zn__init();
    });
    return NDMP_VERSION;
}

void ndmp__term(void)
{
    NdmpModule::term([](NdmpState &) {
        zn__term();
        nd__term();
        pr__term();
        ti__term();
        fs__term();
        er__term();
        ev__term();
        tx__term();
        tio__term();
        mm__term();
    });
}

void ndmp__Log(const char *format, ...)
{
    if (format == nullptr || *format == '\0') return;
    va_list ap;
    va_start(ap, format);
    tio__vprintf(3, format, ap);
    va_end(ap);
}

void ndmp__LogSaveFileAndLine(const char *file, int line)
{
    if (NdmpState *s = NdmpModule::state()) {
        s->file = file != nullptr ? file : "";
        s->line = line;
    }
}

// The upper 28 bits of mask select categories and the low 4 bits give a detail level. Text is
// printed when a category bit is shared with the debug level and the detail is not above its low 4
// bits. With debug level 0x13, mask 0x12 prints, 0x14 is too detailed, 0x22 shares no category,
// and 0x02 names none.
void ndmp__LogDebug(uint32_t mask, const char *format, ...)
{
    uint32_t level = ndmp__GetDebugLevel();
    if (format == nullptr || *format == '\0' || (mask & level & 0xFFFFFFF0u) == 0 ||
        (mask & 0xFu) > (level & 0xFu))
        return;
    prefix(0, nullptr);
    va_list ap;
    va_start(ap, format);
    tio__vprintf(0, format, ap);
    va_end(ap);
}

void ndmp__LogError(int type, const char *format, ...)
{
    // A type outside the table is logged as DEBUG, which also keeps the index in range.
    if (type < 0 || type > 7) type = 7;
    prefix(kErrorTypes[type].level, kErrorTypes[type].name);
    va_list ap;
    va_start(ap, format);
    tio__vprintf(7, format, ap);
    va_end(ap);
}

uint32_t ndmp__SetDebugLevel(uint32_t level)
{
    NdmpState *s = NdmpModule::state();
    // A return of 0 means either that the previous level was 0 or that this thread has no state
    // and nothing was stored.
    if (s == nullptr) return 0;
    uint32_t previous = s->debug_level;
    s->debug_level = level;
    return previous;
}

uint32_t ndmp__GetDebugLevel(void)
{
    NdmpState *s = NdmpModule::state();
    return s != nullptr ? s->debug_level : 0;
}

} // extern "C"
