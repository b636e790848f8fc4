/* Init and term of the library manager, its error table, its context and
 * its outputs: the trace, the user log and operator mail. */
#include "core/media/internal/library_manager_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/virtual_devices.h"
#include "core/media/device_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/util/remote_mail.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace
{

// The closing zero row marks the end of the table, since er__register is handed no row count.
const er_table_row lm_error_table[] = {LM_ERRORS(ER_TABLE_ROW){0, nullptr}};

using LmModule = kd::Module<kd::lm::State, TLS_CONSUMER_LM, LM_VERSION>;

using InitFn = int (*)(void);
using TermFn = void (*)(void);
// Run front to back by lm__init. er__init has to stay ahead of the er__register call that follows
// the loop.
const InitFn kInitOrder[] = {er__init,  mm__init,  pr__init,  ti__init,   tx__init,  uu__init,
                             tio__init, rma__init, qdb__init, qde__init,  qnp__init, qdv__init,
                             rvd__init, qob__init, qor__init, cvcf__init, cvd__init, cvu__init,
                             qsd__init, th__init,  wst__init};
// The exact reverse of kInitOrder, so each module ends before the ones started ahead of it. A
// module added to one list needs its mirrored place in the other.
const TermFn kTermOrder[] = {wst__term, th__term,  qsd__term, cvu__term, cvd__term, cvcf__term,
                             qor__term, qob__term, rvd__term, qdv__term, qnp__term, qde__term,
                             qdb__term, rma__term, tio__term, uu__term,  tx__term,  ti__term,
                             pr__term,  mm__term,  er__term};

} // namespace

namespace kd::lm
{

State *state()
{
    return LmModule::state();
}

// Entry 0 of handles is the library's own; the result is null both without a context and while no
// library is attached.
lm_handle *library()
{
    State *s = state();
    return s == nullptr ? nullptr : s->handles[0];
}

// Entry 0 is not a drive, hence the minus one: five entries give 4. This counts places, and a
// place may hold null, so callers must test each handle.
int drive_slots()
{
    State *s = state();
    return s == nullptr ? 0 : int(s->handles.size()) - 1;
}

int trace_level()
{
    State *s = state();
    if (s == nullptr) return 0;
    // The environment is read once per context; later changes to the variable are not seen while
    // that context lasts.
    if (!s->trace_read) {
        s->trace_read = true;
        const char *v = std::getenv("KDLMADB");
        if (v == nullptr) {
            s->trace_level = 0;
        } else {
            char *end = nullptr;
            long n = std::strtol(v, &end, 10);
            // Only a text that is a number to its last character counts, and just its low 8 bits
            // are kept: "5" gives 5, "300" gives 44. An empty text or "5x" gives 1.
            s->trace_level = (*v != '\0' && *end == '\0') ? int(uint8_t(n)) : 1;
        }
    }
    return s->trace_level;
}

void wt(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    tio__vprintf(level, format, ap);
    va_end(ap);
}

// Formats at most 2047 characters and adds them to whatever ulog_text already holds, so pending
// text goes out in front of this message. Without a callback the text is dropped.
void ulog(int level, const char *format, ...)
{
    State *s = state();
    if (s == nullptr) return;
    char text[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    s->ulog_text += text;
    if (s->ulog != nullptr) s->ulog(s->ulog_arg, level, s->ulog_text.c_str());
    // The callback's pointer leads into this buffer, so a callback that keeps the text must copy
    // it before returning.
    s->ulog_text.clear();
}

// Traces the message first, then mails it, so the trace has it even when mailing fails. A mail
// failure is only traced; the caller is not told. The body is cut at 511 characters.
void bawl(int level, const char *format, ...)
{
    char body[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(body, sizeof body, format, ap);
    va_end(ap);
    // The finished body goes through "%s" so that a percent sign in it is not taken as a format
    // again.
    tio__printf(level, "%s", body);
    const char *admin = nullptr;
    int err = 0;
    char subject[300];
    if (cvu__get_admin_name(&admin, &err) && admin != nullptr && *admin != '\0')
        std::snprintf(subject, sizeof subject, "%s (%s) library problem", "Keldrin", admin);
    else
        std::snprintf(subject, sizeof subject, "%s library problem", "Keldrin");
    if (!rma__mail("Keldrin", subject, nullptr, nullptr, body, RMA_TO_INPUT_REQUEST, &err))
        tio__printf(7, "Error: can't send email - %s\n", err_text(err));
}

// Gives local time, with 0 standing for now. Every call in a context writes the same buffer, so
// two results used in one print call would show the same time; copy the first.
const char *time_text(int64_t when)
{
    State *s = state();
    static thread_local char fallback[64];
    char *buf = s != nullptr ? s->time_text : fallback;
    time_t t = when != 0 ? time_t(when) : std::time(nullptr);
    struct tm tm {
    };
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01. The fixed 64
    // means State::time_text must hold at least that many bytes.
    std::snprintf(buf, 64, "%04d/%02d/%02d.%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

const char *err_text(int code)
{
    return er__get_error(code);
}

} // namespace kd::lm

int lm__init(void)
{
    return LmModule::init([](kd::lm::State &s) {
        for (InitFn init : kInitOrder)
            init();
        er__register("lm", "library manager", lm_error_table);
        s.display = th__display;
    });
}

void lm__term(void)
{
    LmModule::term([](kd::lm::State &s) {
        // The catalog connection and the handles go first, while the modules are still running;
        // the module terms come last. A disconnect error is ignored so that the shutdown carries
        // on.
        if (s.catalog != nullptr) {
            int e = 0;
            qdb__disconnect_db_host(s.catalog, &e);
            s.catalog = nullptr;
        }
        for (lm_handle *h : s.handles)
            if (h != nullptr) kd::lm::free_handle(h);
        // One null entry is left rather than none, because library() reads entry 0 unchecked and
        // drive_slots() subtracts one from the size.
        s.handles.assign(1, nullptr);
        for (TermFn term : kTermOrder)
            term();
    });
}

int lm__check_debug(void)
{
    lm_handle *lib = kd::lm::library();
    return lib != nullptr && lib->debug ? 1 : 0;
}

// Takes effect only after lm__init: without a context the callback is silently not stored. A null
// callback turns the user log off.
void lm__set_ulog_cb(void *arg, lm_ulog_cb callback)
{
    kd::lm::State *s = kd::lm::state();
    if (s == nullptr) return;
    s->ulog = callback;
    s->ulog_arg = arg;
}

// Like the callback, the setting lives in the context, so a call before lm__init is lost without
// notice.
void lm__set_sn(int check)
{
    kd::lm::State *s = kd::lm::state();
    if (s != nullptr) s->check_sn = check != 0;
}
