// The pieces every job program repeats: none of them depends on the job.
#include "core/jobs/job_program.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"

// Reads a start delay from text or the environment, and writes the lines a job program puts in its
// log and transcript. dvx__env_seconds hands a variable's value, or null when it is unset, to
// dvx__delay_seconds, which does the checking. dvx__log_bgio_failure builds a timed line and
// leaves the writing to dvx__log_line, whose result it returns.
extern "C" unsigned dvx__env_seconds(const char *name)
{
    return dvx__delay_seconds(name != nullptr ? std::getenv(name) : nullptr);
}

extern "C" unsigned dvx__delay_seconds(const char *text)
{
    // strtoul would skip leading blanks and accept a sign, turning "-5" into a huge number, so the
    // first character must be a digit. "30" gives 30, while "30s" and "0" give 0.
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0 || n == 0 || n > INT_MAX) return 0;
    return static_cast<unsigned>(n);
}

extern "C" int dvx__log_line(const char *dir, const char *log_name, const char *line)
{
    std::string path = dir != nullptr ? dir : "";
    if (path.empty() || path.back() != '/') path += '/';
    path += log_name;
    // O_NOFOLLOW makes the open fail when the log name itself is a symbolic link.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const size_t n = std::strlen(line);
    const bool ok = write(fd, line, n) == static_cast<ssize_t>(n);
    // close comes first in the condition so that the descriptor is released even after a short
    // write, which also returns 0.
    return close(fd) == 0 && ok ? 1 : 0;
}

extern "C" int dvx__log_bgio_failure(const char *log_name, const char *word, const char *job_id,
                                     int err)
{
    char dir[1024] = {};
    int derr = 0;
    if (!cvcf__local_tmp_dir(dir, sizeof dir, &derr) || dir[0] == '\0') std::strcpy(dir, "/");
    const time_t now = std::time(nullptr);
    struct tm tm {
    };
    localtime_r(&now, &tm);
    char line[1200];
    std::snprintf(line, sizeof line,
                  "%04d/%02d/%02d.%02d:%02d:%02d %s can't setup background I/O for job %s - %s\n",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  word, job_id != nullptr ? job_id : "0", er__get_error(err));
    return dvx__log_line(dir, log_name, line);
}

extern "C" void dvx__transcript_header(const char *job_id)
{
    const char *host = nullptr;
    int err = 0;
    if (!cvu__get_host_name(&host, &err) || host == nullptr) host = "?";
    cvprintf("%s\n\n", std::string(70, '_').c_str());
    cvprintf("        Transcript for job %s running on %s\n\n", job_id != nullptr ? job_id : "0",
             host);
}
