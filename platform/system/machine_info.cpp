// Machine information gathered once per thread from the kernel's identity.
#include "platform/system/machine_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/errors/errors.h"
#include "platform/internal/module_init.h"

namespace
{

// The {0, nullptr} row marks the end, since er__register is passed no row count.
const er_table_row kErrorTable[] = {MI_ERRORS(ER_TABLE_ROW){0, nullptr}};

// mi__get_info returns pointers into these arrays, so the text a caller holds lasts no longer than
// this state.
struct State {
    int gathered = 0;
    char host_name[128] = {};
    char host_id[1] = {};
    char os_release[32] = {};
    char os_type[65] = {};
    char processor[65] = {};
};

using MiModule = kd::Module<State, TLS_CONSUMER_MI, MI_VERSION>;

State *state()
{
    return MiModule::state();
}

// A source that fails leaves its field empty, and gathered is set even then, so later calls do not
// try again.
void gather(State *st)
{
    struct utsname u;
    // The result of uname is not checked; after a failure the zeroed fields read as empty strings.
    memset(&u, 0, sizeof(u));
    uname(&u);
    if (gethostname(st->host_name, sizeof(st->host_name) - 1) != 0) st->host_name[0] = '\0';
    // gethostname may leave a truncated name without a terminator.
    st->host_name[sizeof(st->host_name) - 1] = '\0';
    st->host_id[0] = '\0';
    int major = 0, minor = 0;
    // Keeps the first two numbers: "6.8.0-45-generic" gives "6.8".
    if (sscanf(u.release, "%d.%d", &major, &minor) == 2)
        snprintf(st->os_release, sizeof(st->os_release), "%d.%d", major, minor);
    else
        st->os_release[0] = '\0';
    // The kernel names the system type and the processor architecture.
    snprintf(st->os_type, sizeof(st->os_type), "%s", u.sysname);
    snprintf(st->processor, sizeof(st->processor), "%s", u.machine);
    st->gathered = 1;
}

} // namespace

int mi__init(void)
{
    return MiModule::init([](State &) {
        er__init();
        er__register("zid.mi", "ZID machine info manager", kErrorTable);
    });
}

void mi__term(void)
{
    MiModule::term([](State &) { er__term(); });
}

const char *mi__get_info(int selector, int *err)
{
    if (err) *err = 0;
    State *st = state();
    const char *value = nullptr;
    // MI_UNAVAILABLE (3) passes this range check and reaches the default case, so it reports
    // MI_ERR_NOT_AVAILABLE instead.
    if (selector < 0 || selector > MI_HOST_ID) {
        if (err) *err = MI_ERR_UNKNOWN_REQUEST;
        return "[unknown req]";
    }
    if (st) {
        if (!st->gathered) gather(st);
        switch (selector) {
        case MI_OS_TYPE:
            value = st->os_type;
            break;
        case MI_HOST_NAME:
            value = st->host_name;
            break;
        case MI_OS_RELEASE:
            value = st->os_release;
            break;
        case MI_PROCESSOR:
            value = st->processor;
            break;
        case MI_HOST_ID:
            value = st->host_id;
            break;
        default:
            break;
        }
    }
    // A null state also ends here, because value was never set.
    if (!value || !*value) {
        if (err) *err = MI_ERR_NOT_AVAILABLE;
        return "[??]";
    }
    return value;
}

int mi__archtype(void)
{
    return MI_ARCH_CODE;
}
