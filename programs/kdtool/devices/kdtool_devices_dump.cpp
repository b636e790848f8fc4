// dumpdev: the hardware error log the device layer keeps for a device on
// the administrative server (or a log file named directly), shown and
// cleared. The device layer of every host sends its entries there; the
// tool reads and deletes them through that server's service daemon, so it
// may run on any host of the domain.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "platform/errors/errors.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

constexpr unsigned kValue = GO_TAKES_VALUE;

constexpr go__option kDumpdevOptions[] = {
    {'-', "nq", 2, CVT_DEVOPT_NQ},
    {'-', "noquery", 7, CVT_DEVOPT_NQ},
    {'-', "nd", 2, CVT_DEVOPT_NODISPLAY},
    {'-', "nodisplay", 9, CVT_DEVOPT_NODISPLAY},
    {'c', "clear", 3, CVT_DEVOPT_CLEAR},
    {'f', "dumpfile", 5, CVT_DEVOPT_DUMPFILE},
    {'s', "since", 5, kValue | CVT_DEVOPT_SINCE},
    {0, nullptr, 0, 0},
};

// The formatted log, read back from a scratch file and printed; false
// after the message.
bool show(int fd, const char *name, int64_t earliest)
{
    FILE *scratch = std::tmpfile();
    if (scratch == nullptr) {
        cvt__error(ER_SYSTEM_BASE + errno, "Error: dumping log \"%s\"\n", name);
        return false;
    }
    int done = 0, err = 0;
    const bool ok = wst__format_log(fd, nullptr, 0, fileno(scratch), &done, earliest, nullptr,
                                    &err) != 0;
    std::rewind(scratch);
    cvt__print("\n");
    char line[1024];
    while (std::fgets(line, sizeof line, scratch) != nullptr)
        cvt__print("%s", line);
    std::fclose(scratch);
    if (!ok) cvt__error(err, "Error: dumping log \"%s\"\n", name);
    return ok;
}

// The device's uuid text (its log's name on the administrative server).
bool log_name(const char *name, std::string *uuid_text)
{
    qnp_device_ref ref{};
    char resolved[QDE_RESOLVED_NAME_SIZE + 128];
    int err = 0;
    if (!qnp__resolve_device(QNP_RESOLVE_PREFER_THIS_HOST, name, &ref, resolved, &err) ||
        ref.device == nullptr) {
        cvt__error(err, "Error: unable to resolve device \"%s\"\n", name);
        qnp__free_device_ref(&ref);
        return false;
    }
    char uuid[UU_STRING_SIZE];
    uu__to_string(&ref.device->header.uuid, uuid);
    qnp__free_device_ref(&ref);
    *uuid_text = uuid;
    return true;
}

// The device's log copied from the administrative server into a scratch
// file, rewound; -1 with *err when it could not be read (a missing log:
// a system error ENOENT).
int fetch_log(const std::string &uuid, int *err)
{
    cvcf_open_file of{};
    if (!cvcf__open_file(&cvd__admin_cdesc, CVCF_NK_HARDWARE_ERRORS, uuid.c_str(), &of, err))
        return -1;
    FILE *scratch = std::tmpfile();
    if (scratch == nullptr) {
        *err = ER_SYSTEM_BASE + errno;
        int ignored = 0;
        cvcf__close_file(&of, &ignored);
        return -1;
    }
    char piece[CVCF_OFILE_CHUNK];
    int count = 0;
    bool ok = true;
    while (cvcf__read_file(&of, piece, sizeof piece, &count, err))
        if (std::fwrite(piece, 1, static_cast<size_t>(count), scratch) !=
            static_cast<size_t>(count)) {
            *err = ER_SYSTEM_BASE + EIO;
            ok = false;
            break;
        }
    if (ok && *err != CVCF_ERR_EOF) ok = false;
    int ignored = 0;
    cvcf__close_file(&of, &ignored);
    if (ok && std::fflush(scratch) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        ok = false;
    }
    if (!ok) {
        std::fclose(scratch);
        return -1;
    }
    *err = 0;
    // The descriptor outlives the stream: a duplicate, read from the start.
    const int fd = fcntl(fileno(scratch), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) *err = ER_SYSTEM_BASE + errno;
    std::fclose(scratch);
    if (fd >= 0) lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace

extern "C" {

int cvt__dumpdev(int argc, char **argv)
{
    cvt_device_options o{};
    if (!cvt__parse_device_options(argc, argv, kDumpdevOptions, &o)) return 1;
    const int names = o.names != nullptr ? o.names->count : 0;
    if (names == 0) {
        cvt__error(0, "Error: at least one device name is required\n");
        cvt__free_device_options(&o);
        return 1;
    }
    unsigned char answers = o.noquery ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK;
    int status = 0;
    for (int i = 0; i < names && answers != CVT_CONFIRM_QUIT; ++i) {
        const char *name = o.names->entries[i];
        std::string uuid;
        if (!o.dumpfile && !log_name(name, &uuid)) {
            status = 1;
            continue;
        }
        bool shown = true;
        if (!o.nodisplay) {
            int fd = -1, e = 0;
            if (o.dumpfile) {
                fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd < 0) e = ER_SYSTEM_BASE + errno;
            } else {
                fd = fetch_log(uuid, &e);
            }
            if (fd < 0) {
                if (e == ER_SYSTEM_BASE + ENOENT)
                    cvt__print(o.dumpfile ? "Log file \"%s\" is empty.\n"
                                          : "No errors have been logged for \"%s\".\n",
                               name);
                else
                    cvt__error(e,
                               o.dumpfile ? "Error: unable to open \"%s\"\n"
                                          : "Error: unable to open log file for \"%s\"\n",
                               name);
                shown = false;
            } else {
                shown = show(fd, name, o.since_seen ? o.since : 0);
                ::close(fd);
            }
            if (!shown) status = 1;
        }
        // A log is cleared only once its own display succeeded.
        if (o.clear && shown &&
            cvt__confirm(CVT_DEFAULT_YES, &answers, "delete", "error log", "error logs", name)) {
            int e = 0;
            bool gone = true;
            if (o.dumpfile) {
                if (::unlink(name) != 0 && errno != ENOENT) {
                    e = ER_SYSTEM_BASE + errno;
                    gone = false;
                }
            } else if (!cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_DELETE,
                                     CVCF_NK_HARDWARE_ERRORS, uuid.c_str(), 0, &e) &&
                       e != ER_SYSTEM_BASE + ENOENT) {
                gone = false;
            }
            if (!gone) {
                cvt__error(e,
                           o.dumpfile ? "Error: unable to delete \"%s\"\n"
                                      : "Error: unable to delete log file for \"%s\"\n",
                           name);
                status = 1;
            }
        }
    }
    cvt__free_device_options(&o);
    return status;
}

} // extern "C"
