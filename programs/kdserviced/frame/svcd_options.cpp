// The command line: the option table, usage and the option values.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/svcd.h"
#include "platform/common/version.h"

namespace kd::svc
{

namespace
{

// The codes that go__next reports for the rows of kOptions. They share one word with the GO_
// flags, so each must be unique and fit within GO_CODE_MASK. Gaps in the numbers do no harm,
// because the codes are only compared in the switch of parse_options.
enum : unsigned {
    kOptBreak = 1,
    kOptTraceConn = 2,
    kOptDebug = 3,
    kOptDevRetries = 4,
    kOptForeground = 5,
    kOptNdmpPort = 8,
    kOptNoScheduler = 9,
    kOptNdmpOptional = 10,
    kOptPort = 11,
    kOptRetryTime = 12,
    kOptSilent = 13,
    kOptSkipPrivileges = 14,
    kOptVersion = 15,
    kOptQuestion = 16,
    kOptEnvFile = 17,
    kOptTraceMsg = 18,
    kOptTraceSsl = 19,
    kOptNoProxy = 20,
    kOptMemory = 21,
    kOptNoLibrary = 22,
    kOptEvxLog = 23,
    kOptEvxStress = 24,
    kOptDebugShared = 25,
    kOptTraceTrust = 27,
};

// Joined to the code of an option that is followed by a value; parse_options finds that value in
// item.text.
constexpr unsigned kText = GO_TAKES_VALUE | GO_KIND_TEXT;

// Ties each switch to its code. Rows with '-' are long options known by their name, the others are
// single letters. The row of zeros ends the table and has to stay last.
const go__option kOptions[] = {
    {'A', "", 0, kOptNoLibrary},
    {'b', "", 0, kOptBreak},
    {'c', "", 0, kOptTraceConn},
    {'d', "", 0, kOptDebug},
    {'D', "", 0, kText | kOptDevRetries},
    {'f', "", 0, kOptForeground},
    {'L', "", 0, kOptTraceSsl},
    {'m', "", 0, kText | kOptNdmpPort},
    {'M', "", 0, kOptTraceMsg},
    {'n', "", 0, kOptNoScheduler},
    {'N', "", 0, kOptNdmpOptional},
    {'p', "", 0, kText | kOptPort},
    {'P', "", 0, kOptNoProxy},
    {'r', "", 0, kText | kOptRetryTime},
    {'s', "", 0, kOptSilent},
    {'S', "", 0, kOptSkipPrivileges},
    {'T', "", 0, kOptTraceTrust},
    {'U', "", 0, kOptMemory},
    {'V', "", 0, kOptVersion},
    {'?', "", 0, kOptQuestion},
    {'-', "envvarfile", 0, kText | kOptEnvFile},
    {'-', "debugsharedconn", 0, kOptDebugShared},
    {'-', "evxthreadlog", 0, kOptEvxLog},
    {'-', "evxthreadstress", 0, kOptEvxStress},
    {0, nullptr, 0, 0},
};

// Never returns. parse_options relies on this: after a failed go__parse there is no result to
// read.
[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: %s [-V] [-c] [-d] [-D <dev-retries>] [-f] [-L] [-M] [-n] [-N] [-v]\n",
                 "kdserviced");
    std::fprintf(stderr,
                 "                  [-r <retrytime>] [-p <kdserviced port>] [-m <ndmp port>]\n");
    std::exit(SVCD_EXIT_FAILURE);
}

// A port number: decimal digits only.
bool port_number(const char *text, int *port)
{
    // On false *port is left alone, so the caller's preset port stays.
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    // The number must reach the end of the text: "400" passes, while "400x" stops at the x and is
    // refused.
    if (*end != '\0') return false;
    *port = static_cast<int>(v);
    return true;
}

} // namespace

// Stores the options in the Daemon object and returns -1 to go on with the start, or the exit
// status with which to end. It runs before the logger is started, so its messages go straight to
// stderr.
int parse_options(int argc, char **argv)
{
    Daemon &d = daemon();
    go__result *result = nullptr;
    // An option not in the table fails the parse (with its message).
    if (!go__parse(0, argc - 1, argv + 1, kOptions, &result, nullptr)) usage();
    go__item item{};
    int status = -1;
    // The first option that sets a status ends the loop, so options after -V or after a bad port
    // number are not looked at.
    while (status == -1 && go__next(result, &item)) {
        // A plain word that belongs to no option; the daemon takes none.
        if (item.code == GO_NAME) usage();
        // The mask removes the flags joined through kText, so that -p arrives as plain kOptPort.
        switch (item.code & GO_CODE_MASK) {
        case kOptBreak:
            break; // a debugger's break on Windows
        case kOptTraceConn:
            d.trace_conn = true;
            break;
        case kOptDebug:
            d.log_level = DMN_SVC_DEBUG2;
            break;
        case kOptDevRetries: {
            int v = 0;
            // A value that cannot be decoded leaves the preset number of retries and the start
            // goes on, unlike a bad port number, which ends it. The retry time of -r is handled in
            // the same way.
            if (item.text != nullptr && cvu__decode_dec(item.text, &v)) d.device_retries = v;
            break;
        }
        case kOptForeground:
            d.foreground = true;
            break;
        case kOptTraceSsl:
            d.trace_ssl = true;
            break;
        case kOptNdmpPort:
            if (!port_number(item.text, &d.ndmp_port)) {
                std::fprintf(stderr, "bad ndmp port number: \"%s\"\n", item.text);
                status = SVCD_EXIT_FAILURE;
            }
            break;
        case kOptTraceMsg:
            d.trace_msg = true;
            break;
        case kOptNoScheduler:
            d.no_scheduler = true;
            break;
        case kOptNdmpOptional:
            d.ndmp_optional = true;
            break;
        case kOptPort:
            if (!port_number(item.text, &d.port)) {
                std::fprintf(stderr, "bad kdserviced port number: \"%s\"\n", item.text);
                status = SVCD_EXIT_FAILURE;
            }
            break;
        case kOptNoProxy:
            d.no_proxy = true;
            break;
        case kOptNoLibrary:
            d.no_library = true;
            break;
        case kOptRetryTime: {
            int v = 0;
            if (item.text != nullptr && cvu__decode_dec(item.text, &v)) d.retry_time = v;
            break;
        }
        case kOptSilent:
            d.silent_second = true;
            break;
        case kOptSkipPrivileges:
            d.skip_privileges = true;
            break;
        case kOptTraceTrust:
            d.trace_trust = true;
            break;
        case kOptMemory:
            d.memory_tracking = true;
            // Takes effect at once, before init_platform runs mm__init, and not when all options
            // are read.
            mm__enable_tracking();
            break;
        case kOptVersion:
            pr__print_version("kdserviced (Keldrin services daemon) " KD_VERSION
                              " linux-x86_64, built " __DATE__);
            // The version is all that was asked for, so the process ends with success and no
            // daemon is started.
            status = SVCD_EXIT_OK;
            break;
        case kOptQuestion:
            break;
        case kOptEnvFile:
            d.env_file = item.text != nullptr ? item.text : "";
            break;
        case kOptDebugShared:
            d.debug_shared_conn = true;
            break;
        case kOptEvxLog:
        case kOptEvxStress:
            break; // taken before the options
        // Reached by a code that has a row in kOptions but no case here, so a new option needs
        // both.
        default:
            usage();
        }
    }
    // Reached also when a status ended the loop early; only the paths through usage leave without
    // it, and those end the process.
    go__free(&result);
    return status;
}

} // namespace kd::svc
