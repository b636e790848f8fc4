// The data service's privileges: on Windows backup, restore and traversal
// privileges of its token; here the capabilities that read and restore
// every file whatever its owner and mode.
#include <cerrno>
#include <cstdio>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"

namespace
{

struct Privilege {
    const char *name;
    int capability;
};

constexpr Privilege kPrivileges[] = {
    {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH},
    {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
    {"CAP_FOWNER", CAP_FOWNER},
    {"CAP_CHOWN", CAP_CHOWN},
};

} // namespace

extern "C" {

int ndmpdEnablePrivileges(int *err)
{
    *err = 0;
    for (const Privilege &p : kPrivileges) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        const char *step = "capget (%s)";
        bool ok = syscall(SYS_capget, &header, data) == 0;
        if (ok) {
            step = "capset (%s)";
            data[0].effective |= 1u << p.capability;
            ok = syscall(SYS_capset, &header, data) == 0;
        }
        if (!ok) {
            *err = ER_SYSTEM_BASE + errno;
            char what[64], text[256];
            std::snprintf(what, sizeof what, step, p.name);
            tio__printf(7, "%s failed - %s\n", what, er__text(*err, text, sizeof text));
            return 0;
        }
    }
    return 1;
}

} // extern "C"
