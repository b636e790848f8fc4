/* Shared by the log module's own files; not part of its interface. */
#ifndef KD_PLATFORM_LOG_FILES_PRIVATE_H
#define KD_PLATFORM_LOG_FILES_PRIVATE_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <cstdint>
#include <cstdio>

#include "platform/logs/log_files.h"

namespace kd::log
{

constexpr int kSlots = 8;
constexpr int kPathSize = 260;

// Local broken-down time of the last line that carried a time.
struct LineTime {
    int sec, min, hour, mday, mon, year, wday, yday, isdst;
};

struct LogRecord {
    uint32_t threshold;
    int32_t mask;
    int last_error;
    log__callback callback;
    void *arg;
    unsigned int options;
    int subprocess_id;
    FILE *file;
    int first_line;
    LineTime time;
    uint16_t msec;
    int kind;
    char path[kPathSize];
};

// The record of an open handle of this thread, or null with err set.
LogRecord *find(int handle, int *err);


// Opens the log's file (fopen mode, close-on-exec added) for this process
// alone to write while it is open; null with err (errno) on failure.
FILE *open_locked(const char *path, const char *mode, int *err);
void close_file(LogRecord *log);

} // namespace kd::log

#endif
