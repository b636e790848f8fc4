// Log handles: the thread's table of eight logs, their records and options.
#include "platform/logs/log_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/internal/error_return.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "platform/logs/internal/log_files_internal.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "platform/processes/program_manager.h"
#include "platform/logs/terminal_output.h"
#include "platform/time/time_calendar.h"

namespace kdlog
{
namespace
{

constexpr int kConsumer = TLS_CONSUMER_LOG;
constexpr int kVersion = 1;
constexpr char kRecordTag[] = "LOG/open/handle";

const er_table_row kLogErrors[] = {
    {LOG_E_BAD_HANDLE, "invalid log handle"},
    {LOG_E_NOT_OPEN, "log file not open"},
    {LOG_E_TOO_MANY, "too many log files open"},
    {LOG_E_NOMEM, "no memory for new log handle"},
    {LOG_E_UNKNOWN, "a mysterious unknown error occurred"},
    {LOG_E_NOT_INITIALIZED, "logging not initialized"},
    {LOG_E_BAD_PARAM, "a bad parameter was passed to a func"},
    {LOG_E_INTERNAL, "an internal error occurred"},
    {LOG_E_CANT_OPEN, "cannot open the log file"},
    {LOG_E_CANT_SEEK, "cannot seek in the log file"},
    {LOG_E_BAD_UNIT, "bad timeunits passed to pruner"},
    {LOG_E_LINE_TOO_LONG, "line too long"},
    {LOG_E_IN_USE, "log file is in use"},
    {LOG_E_NOT_ACTIVE, "logging is not active"},
    {LOG_E_BELOW_THRESHOLD, "message priority below threshhold"},
    {LOG_E_NOT_SELECTED, "message type not in selection mask"},
    {0, nullptr},
};

struct LogState {
    int refcount;
    LogRecord *slots[kSlots];
};

LogState *state()
{
    return static_cast<LogState *>(tls__get_module_context(kConsumer));
}

using kd::set_err;

} // namespace

LogRecord *find(int handle, int *err)
{
    if (handle < 0 || handle >= kSlots) {
        set_err(err, LOG_E_BAD_HANDLE);
        return nullptr;
    }
    LogState *st = state();
    if (st == nullptr || st->slots[handle] == nullptr) {
        set_err(err, LOG_E_NOT_OPEN);
        return nullptr;
    }
    set_err(err, 0);
    return st->slots[handle];
}

FILE *open_locked(const char *path, const char *mode, int *err)
{
    FILE *f = fs__fopen64(path, mode);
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

} // namespace kdlog

using namespace kdlog;

int log__init(void)
{
    auto *st = static_cast<LogState *>(tls__alloc_module_context(kConsumer, sizeof(LogState)));
    if (st == nullptr) return 0;
    if (st->refcount++ != 0) return kVersion;
    mm__init();
    fs__init();
    pr__init();
    er__init();
    ti__init();
    er__register("zid.log", "ZID log file manager", kLogErrors);
    for (auto &slot : st->slots)
        slot = nullptr;
    int err = 0;
    if (!fs__check_huge_files(&err))
        tio__printf(6, "can't determine whether this machine supports huge files - %s\n",
                    er__get_error(err));
    return kVersion;
}

void log__term(void)
{
    LogState *st = state();
    if (st == nullptr || st->refcount <= 0) return;
    if (--st->refcount > 0) return;
    ti__term();
    er__term();
    pr__term();
    fs__term();
    mm__term();
    tls__free_module_context(kConsumer);
}

int log__open(const char *path, int *handle, int *err)
{
    if (handle != nullptr) *handle = -1;
    LogState *st = state();
    if (st == nullptr) return set_err(err, LOG_E_NOT_INITIALIZED);
    if (handle == nullptr) return set_err(err, LOG_E_BAD_PARAM);
    if (path == nullptr) path = "";
    // The record keeps the whole path; a cut one would name another file.
    if (strlen(path) >= static_cast<size_t>(kPathSize)) return set_err(err, LOG_E_BAD_PARAM);
    int slot = 0;
    while (slot < kSlots && st->slots[slot] != nullptr)
        ++slot;
    if (slot == kSlots) return set_err(err, LOG_E_TOO_MANY);
    auto *log = static_cast<LogRecord *>(mm__malloc(kRecordTag, sizeof(LogRecord)));
    if (log == nullptr) return set_err(err, LOG_E_NOMEM);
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
    state()->slots[handle] = nullptr;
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
