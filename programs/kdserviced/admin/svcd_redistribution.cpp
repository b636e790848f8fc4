// Once an installation: the records of deleted backups that no client
// claimed are moved to the deletion files of the clients whose history
// directory exists, and a marker file records that it was done.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/catalog/deleted_archives.h"
#include "core/config/configuration.h"
#include "platform/errors/errors.h"
#include "platform/files/checked_calls.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{
constexpr char kMarker[] = ".qdadistributed";
} // namespace

void redistribute_deletions()
{
    char dir[CVCF_PATH_MAX] = "";
    int err = 0;
    if (!cvcf__build_name(CVCF_NK_HOST_HISTORY_DIR, "", dir, sizeof dir, CVCF_NO_CREATE, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "can't build index dir name");
        return;
    }
    const std::string marker = std::string(dir) + "/" + kMarker;
    if (marker.size() >= CVCF_PATH_MAX) {
        log_msg(0, DMN_SVC_ERROR, 0, "can't append leafname \"%s\" to pathname \"%s\"", kMarker,
                dir);
        return;
    }
    if (cs__access(marker.c_str(), F_OK) == 0) return;
    // A fresh server has no history directory and so nothing unclaimed;
    // the pass runs at the first start that finds the directory.
    struct stat st;
    if (cs__stat(dir, &st) != 0 && errno == ENOENT) return;
    if (!qda__read(nullptr, QDA_READ_UPDATE, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "can't open/lock unclaimed .deletions files");
        return;
    }
    bool done = qda__redistribute(&err) != 0;
    if (!done) log_msg(0, DMN_SVC_ERROR, err, "can't redistribute .deletions data");
    qda__free();
    // A failed pass is tried again at the next start.
    if (!done) return;
    int fd = cs__open(marker.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0)
        log_msg(0, DMN_SVC_ERROR, ER_SYSTEM_BASE + errno, "can't create %s", marker.c_str());
    else
        close(fd);
}

} // namespace kd::svc
