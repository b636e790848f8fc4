// Log handles: the thread's table of eight logs, their records and options.
#include "platform/logs/log_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/internal/error_return.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "platform/logs/internal/log_files_internal.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"
#include "platform/processes/program_manager.h"
#include "platform/logs/terminal_output.h"
#include "platform/time/time_calendar.h"

namespace kd::log
{
namespace
{

constexpr char kRecordTag[] = "LOG/open/handle";

const er_table_row kLogErrors[] = {LOG_ERRORS(ER_TABLE_ROW){0, nullptr}};

// The thread's table of logs; records that are never closed stay allocated,
// as open logs outlive the module's last term.
struct LogState {
    LogRecord *slots[kSlots] = {};
};

using LogModule = kd::Module<LogState, TLS_CONSUMER_LOG, LOG_VERSION>;

} // namespace

LogRecord *find(int handle, int *err)
{
    if (handle < 0 || handle >= kSlots) {
        set_err(err, LOG_ERR_BAD_HANDLE);
        return nullptr;
    }
    LogState *st = LogModule::state();
    if (st == nullptr || st->slots[handle] == nullptr) {
        set_err(err, LOG_ERR_NOT_OPEN);
        return nullptr;
    }
    set_err(err, 0);
    return st->slots[handle];
}

FILE *open_locked(const char *path, const char *mode, int *err)
{
    // Close-on-exec: a child started while the log is open would otherwise
    // keep the lock (it belongs to the open file) for as long as it runs.
    char cloexec_mode[8];
    snprintf(cloexec_mode, sizeof cloexec_mode, "%se", mode);
    FILE *f = fs__fopen64(path, cloexec_mode);
    if (f == nullptr) {
        *err = errno != 0 ? errno : ENOENT;
        return nullptr;
    }
    // Others may read the log while we have it, but not write it: every
    // writer and the pruner take this lock, so none of them runs over another.
    struct flock lk {
    };
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fileno(f), F_OFD_SETLK, &lk) != 0) {
        *err = errno;
        fclose(f);
        return nullptr;
    }
    *err = 0;
    return f;
}

void close_file(LogRecord *log)
{
    if (log->file != nullptr) {
        fclose(log->file);
        log->file = nullptr;
    }
}

} // namespace kd::log

using namespace kd::log;
using kd::set_err;

int log__init(void)
{
    return LogModule::init([](LogState &) {
        mm__init();
        fs__init();
        pr__init();
        er__init();
        ti__init();
        er__register("zid.log", "ZID log file manager", kLogErrors);
        int err = 0;
        if (!fs__check_huge_files(&err))
            tio__printf(6, "can't determine whether this machine supports huge files - %s\n",
                        er__get_error(err));
    });
}

void log__term(void)
{
    LogModule::term([](LogState &) {
        ti__term();
        er__term();
        pr__term();
        fs__term();
        mm__term();
    });
}

int log__open(const char *path, int *handle, int *err)
{
    if (handle != nullptr) *handle = -1;
    LogState *st = LogModule::state();
    if (st == nullptr) return set_err(err, LOG_ERR_NOT_INITIALIZED);
    if (handle == nullptr) return set_err(err, LOG_ERR_BAD_PARAM);
    if (path == nullptr) path = "";
    // The record keeps the whole path; a cut one would name another file.
    if (strlen(path) >= static_cast<size_t>(kPathSize)) return set_err(err, LOG_ERR_BAD_PARAM);
    int slot = 0;
    while (slot < kSlots && st->slots[slot] != nullptr)
        ++slot;
    if (slot == kSlots) return set_err(err, LOG_ERR_TOO_MANY);
    auto *log = static_cast<LogRecord *>(mm__malloc(kRecordTag, sizeof(LogRecord)));
    if (log == nullptr) return set_err(err, LOG_ERR_NO_MEMORY);
    memset(log, 0, sizeof *log);
    log->threshold = 0;
    log->mask = -1;
    log->first_line = 1;
    memcpy(log->path, path, strlen(path) + 1);
    st->slots[slot] = log;
    *handle = slot;
    return set_err(err, 0);
}

int log__close(int handle, int *err)
{
    LogRecord *log = find(handle, err);
    if (log == nullptr) return 0;
    close_file(log);
    mm__free(kRecordTag, log);
    LogModule::state()->slots[handle] = nullptr;
    return 1;
}

int log__set_default_options(int handle, unsigned int options, int *err)
{
    LogRecord *log = find(handle, err);
    if (log == nullptr) return 0;
    log->options = options & ~static_cast<unsigned int>(LOG_OPT_CONTINUATION);
    return 1;
}

int log__get_default_options(int handle, unsigned int *options, int *err)
{
    LogRecord *log = find(handle, err);
    if (log == nullptr) return 0;
    if (options != nullptr) *options = log->options;
    return 1;
}

int log__set_callback(int handle, log__callback routine, void *arg, int *err)
{
    LogRecord *log = find(handle, err);
    if (log == nullptr) return 0;
    log->callback = routine;
    log->arg = arg;
    return 1;
}

int log__get_context(int handle, void **arg, int *err)
{
    LogRecord *log = find(handle, err);
    if (log == nullptr) return 0;
    if (arg != nullptr) *arg = log->arg;
    return 1;
}

int log__set_subprocess_id(int handle, int id, int *err)
{
    LogRecord *log = find(handle, err);
    if (log == nullptr) return 0;
    log->subprocess_id = id;
    return 1;
}

int log__get_last_error(int handle, int *code, int *err)
{
    LogRecord *log = find(handle, err);
    if (log == nullptr) return 0;
    if (code != nullptr) *code = log->last_error;
    return 1;
}
