// Private to the mail manager: the mail job that the queuing thread hands to
// its worker.
#ifndef KD_PLATFORM_MAIL_MANAGER_INTERNAL_H
#define KD_PLATFORM_MAIL_MANAGER_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include platform/mail/mail_manager.h instead"
#endif

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kd::ma
{

// One mail. The worker gets copies of everything it needs (server, port,
// HELO name) so it never reads the queuing thread's module state; the two
// threads share only the completion flag and the stop descriptor.
struct Job {
    std::string body_path;
    bool delete_body = false;
    std::string subject;
    std::string sender;
    std::string from_header;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string server;
    int port = 25;
    std::string helo;

    std::thread worker;
    // The process that queued the mail: a forked child has a copy of the
    // job but no worker.
    pid_t owner = 0;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int result = 0;
    // Set by the first reaper, which alone joins or detaches the worker;
    // detached once that reaper gave up waiting.
    bool taken = false;
    bool detached = false;
    // eventfd the reaper signals to make a late worker give up at its next
    // wait; closed with the job, which the last of the two threads drops.
    int stop_fd = -1;

    Job() = default;
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;
    ~Job()
    {
        if (stop_fd >= 0) close(stop_fd);
    }
};

// The worker's body: the whole SMTP exchange of one job, then the removal of
// a temporary body file. Returns 0 or the error code that ended it.
int deliver(Job &job);

} // namespace kd::ma

#endif
