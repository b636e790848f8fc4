// np__init and np__term, the error tables and the trace switches.
#include <cstdio>
#include <cstdlib>

#include "ndmp/client/internal/np_internal.h"
#include "platform/events/event_manager.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/address_mapping.h"
#include "platform/processes/program_manager.h"
#include "platform/time/time_calendar.h"

namespace
{

// The error macro expands to one row per code, and the closing row with 0 and null marks the end
// of the table.
const er_table_row kNpTable[] = {NP_ERRORS(ER_TABLE_ROW){0, nullptr}};
const er_table_row kNp2Table[] = {NP2_ERRORS(ER_TABLE_ROW){0, nullptr}};

// One switch: its level and whether it was settled on this thread.
struct Switch {
    uint8_t level = 0;
    uint8_t read = 0;
};

struct NpState {
    Switch fh, file, nfy;
};
using NpModule = kd::Module<NpState, TLS_CONSUMER_NP, NP_VERSION>;

// Sets a switch from an explicit level or, for -1, from the environment. The switch's own variable
// wins over NP__VERBOSE, even when its text turns out not to be a number.
void settle(Switch &s, int level, const char *own)
{
    // Marked as settled even if no variable is found, so verbose does not search the environment
    // again on each call.
    s.read = 1;
    if (level != -1) {
        s.level = static_cast<uint8_t>(level);
        return;
    }
    const char *v = std::getenv(own);
    if (v == nullptr) v = std::getenv("NP__VERBOSE");
    int n = 0;
    char rest = 0;
    // One decimal number and nothing else; anything else leaves it as it was.
    if (v != nullptr && std::sscanf(v, "%d%c", &n, &rest) == 1) s.level = static_cast<uint8_t>(n);
}

// Reads the environment on first use rather than at start. Without module state the answer is
// false and nothing is settled.
bool verbose(Switch NpState::*which, const char *own)
{
    NpState *s = NpModule::state();
    if (s == nullptr) return false;
    Switch &sw = s->*which;
    if (sw.read == 0) settle(sw, -1, own);
    return sw.level != 0;
}

// Does nothing when there is no module state. A level of -1 reads the environment again, replacing
// the present level only if a valid number is found.
void set_mode(Switch NpState::*which, int level, const char *own)
{
    NpState *s = NpModule::state();
    if (s != nullptr) settle(s->*which, level, own);
}

} // namespace

namespace kd::np
{

bool nfy_verbose()
{
    return verbose(&NpState::nfy, "NP__VERBOSE_NFY");
}
bool fh_verbose()
{
    return verbose(&NpState::fh, "NP__VERBOSE_FH");
}
bool file_verbose()
{
    return verbose(&NpState::file, "NP__VERBOSE_FILE");
}

} // namespace kd::np

extern "C" {

FSP_API int np__init(void)
{
    // The tables are registered last because er__register needs the error module that er__init has
    // just started.
    return NpModule::init([](NpState &) {
        ndmp__init();
        pr__init();
        ti__init();
        er__init();
        ev__init();
        mm__init();
        nd__init();
        ts__init();
        tio__init();
        er__register("ndmp.np", "NDMP client", kNpTable);
        er__register("ndmp.np2", "NDMP client", kNp2Table);
    });
}

FSP_API void np__term(void)
{
    // Stops the modules in the order they were started, except for the NDMP layer, which started
    // first and is stopped last.
    NpModule::term([](NpState &) {
        pr__term();
        ti__term();
        er__term();
        ev__term();
        mm__term();
        nd__term();
        ts__term();
        tio__term();
        ndmp__term();
    });
}

FSP_API void np__file_set_verbose_mode(int level)
{
    set_mode(&NpState::file, level, "NP__VERBOSE_FILE");
}
FSP_API void np__fh_set_verbose_mode(int level)
{
    set_mode(&NpState::fh, level, "NP__VERBOSE_FH");
}
FSP_API void np__nfy_set_verbose_mode(int level)
{
    set_mode(&NpState::nfy, level, "NP__VERBOSE_NFY");
}

} // extern "C"
