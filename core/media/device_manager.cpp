// The device manager's module frame: init and term, the error table, the
// per-thread state and the small helpers its files share.
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/devices/changer_handler.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/media_movement.h"
#include "core/objects/object_repository.h"
#include "core/util/remote_mail.h"
#include "core/util/utilities.h"
#include "platform/files/file_io.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "platform/processes/program_manager.h"
#include "platform/time/time_calendar.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace
{

// The row with a null text ends the table.
const er_table_row qdv_error_table[] = {QDV_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QdvModule = kd::Module<kd::qdv::State, TLS_CONSUMER_QDV, QDV_VERSION>;

// Indexed directly by the QDV_LFMT_ code, so the order must follow those codes from QDV_LFMT_DUMMY
// to QDV_LFMT_UNLABELED.
const char *const kFormatWords[] = {"dummy",      "blank",        "tar",     "kdtar",
                                    "unreadable", "incompatible", "foreign", "unlabeled"};

} // namespace

kd::qdv::State *kd::qdv::state()
{
    return QdvModule::state();
}

// Starts the modules used here before registering the error table, which needs er__init to have
// run. A module added to this list needs its counterpart in qdv__term.
int qdv__init(void)
{
    return QdvModule::init([](kd::qdv::State &) {
        uu__init();
        tio__init();
        ti__init();
        tx__init();
        mm__init();
        er__init();
        fs__init();
        pr__init();
        qdb__init();
        qmf__init();
        qde__init();
        qnp__init();
        rma__init();
        qob__init();
        qor__init();
        cvcf__init();
        cvd__init();
        cvu__init();
        qsd__init();
        qmm__init();
        th__init();
        wst__init();
        er__register("DV.qdv", "KD device mgr", qdv_error_table);
    });
}

void qdv__term(void)
{
    QdvModule::term([](kd::qdv::State &s) {
        // I/O users still open are closed first, while the modules below are still up; the loop
        // relies on qdv__io_term lowering io_users.
        while (s.io_users > 0)
            qdv__io_term();
        qdb__term();
        qmf__term();
        qde__term();
        qnp__term();
        qob__term();
        rma__term();
        qor__term();
        cvcf__term();
        cvd__term();
        cvu__term();
        qsd__term();
        qmm__term();
        th__term();
        wst__term();
        fs__term();
        er__term();
        mm__term();
        pr__term();
        tx__term();
        ti__term();
        tio__term();
        uu__term();
    });
}

// buf must hold QDV_LFMT_TEXT_MAX bytes and is also the return value. A code outside the table is
// printed as a number, such as UNKNOWN(42).
char *qdv__lfmt_to_text(int lformat, char *buf)
{
    if (lformat >= QDV_LFMT_DUMMY && lformat <= QDV_LFMT_UNLABELED)
        std::snprintf(buf, QDV_LFMT_TEXT_MAX, "%s", kFormatWords[lformat]);
    else
        std::snprintf(buf, QDV_LFMT_TEXT_MAX, "UNKNOWN(%d)", lformat);
    return buf;
}

// The answer is in *code; the return value is always 0. Formats without a case, such as dummy and
// kdtar, get the unknown code.
int qdv__set_unusable_code(int lformat, int *code)
{
    switch (lformat) {
    case QDV_LFMT_BLANK: *code = QDV_ERR_UNUSABLE_BLANK; break;
    case QDV_LFMT_TAR: *code = QDV_ERR_UNUSABLE_TAR; break;
    case QDV_LFMT_UNREADABLE: *code = QDV_ERR_UNUSABLE_UNREADABLE; break;
    case QDV_LFMT_INCOMPATIBLE: *code = QDV_ERR_UNUSABLE_INCOMPATIBLE; break;
    case QDV_LFMT_FOREIGN: *code = QDV_ERR_UNUSABLE_FOREIGN; break;
    case QDV_LFMT_UNLABELED: *code = QDV_ERR_UNUSABLE_UNLABELED; break;
    default: *code = QDV_ERR_UNUSABLE_UNKNOWN; break;
    }
    return 0;
}

// Strips a leading "host:" and returns a pointer into path, not a copy. With host "alpha",
// "alpha:/dev/st0" gives "/dev/st0", but "alphabet:/dev/st0" stays whole because no colon follows
// the prefix.
const char *qdv__canon_devpath(const char *host, const char *path)
{
    if (host == nullptr || path == nullptr || host[0] == '\0') return path;
    size_t n = std::strlen(host);
    if (std::strncmp(path, host, n) == 0 && path[n] == ':') return path + n + 1;
    return path;
}

// Only the variable's presence counts, so even a value of "0" suppresses the check.
int qdv__suppress_wp_check(void)
{
    return std::getenv("CVNOWPCHECK") != nullptr;
}

// width may be at most 16, the size of the local field. A negative result becomes 0, so callers
// cannot tell it from a stored zero.
int32_t kd::qdv::label_octal(const unsigned char *label, int at, int width)
{
    // A field filled to its width without a NUL still decodes only within it.
    char field[16] = {};
    std::memcpy(field, label + at, size_t(width));
    int32_t v = cvu__from_oct_proc(width, field);
    return v < 0 ? 0 : v;
}

// Unlike label_octal, this passes a negative result on to the caller.
int kd::qdv::label_version(const unsigned char *label)
{
    char field[9] = {};
    std::memcpy(field, label + kLabelVersion, 8);
    return cvu__from_oct_proc(8, field);
}

// out needs width bytes, and width must be at least 1. The last byte is overwritten by the
// terminator, so an 8-byte field yields at most 7 characters.
void kd::qdv::label_text(const unsigned char *label, int at, int width, char *out)
{
    std::memcpy(out, label + at, size_t(width));
    out[width - 1] = '\0';
}

namespace
{
// Each thread has its own sink, so one set here does not catch another thread's traces.
thread_local kd::qdv::TraceSink trace_sink = nullptr;
}

// Does nothing unless flags holds QDV_TRACE. A line longer than 1023 characters is cut, and the
// finished text is printed through "%s" so that percent signs in it are not read as formats.
void kd::qdv::trace(int flags, const char *format, ...)
{
    if ((flags & QDV_TRACE) == 0) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (trace_sink != nullptr)
        trace_sink(line);
    else
        tio__printf(1, "%s", line);
}

// Returns the previous sink so that the caller can put it back; null sends traces to the terminal
// again.
kd::qdv::TraceSink kd::qdv::set_trace_sink(TraceSink sink)
{
    TraceSink before = trace_sink;
    trace_sink = sink;
    return before;
}

const char *kd::qdv::etext(int code)
{
    return er__get_error(code);
}

// The buffer is reused by the next call on the same thread, so copy the text before asking for
// another.
const char *kd::qdv::now_text()
{
    static thread_local char buf[40];
    time_t t = time(nullptr);
    struct tm tm {
    };
    localtime_r(&t, &tm);
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d.%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// "None" is a band around zero, with both limits included.
bool kd::qdv::time_is_none(int32_t t)
{
    return t >= -QDV_TIME_NONE_LIMIT && t <= QDV_TIME_NONE_LIMIT;
}

bool kd::qdv::time_is_never(int32_t t)
{
    return t >= QDV_TIME_NEVER;
}

// The order of the tests matters: a time of 0 is below any present time and would count as expired
// without the first one. An ordinary time expires at the very second it names, so t = 1000 is
// expired when now is 1000.
bool kd::qdv::time_expired(int32_t t, int32_t now)
{
    if (time_is_none(t)) return false;
    if (time_is_never(t)) return now >= QDV_TIME_NEVER;
    return t <= now;
}
