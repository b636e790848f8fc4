// The session: one NDMP connection from its status notification to its end.
#include <algorithm>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <ctime>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "core/devices/devices.h"
#include "platform/logs/terminal_output.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"

namespace kd::ndmpd
{

ndmpd_session *session_of(ndmp_connection *conn)
{
    return conn != nullptr ? static_cast<ndmpd_session *>(ndmpGetClientData(conn)) : nullptr;
}

bool reply(ndmp_connection *conn, void *body, const char *failure_text)
{
    if (ndmpSendReply(conn, NDMP_NO_ERR, body) >= 0) return true;
    tio__printf(7, "%s", failure_text);
    return false;
}

} // namespace kd::ndmpd

namespace
{

constexpr const char kSessionTag[] = "CVndmpd/session";

// Ends the session of a connection that has not authenticated in time: a
// silent peer would hold the listener's later DMAs.
bool past_auth_deadline(const ndmpd_session *s)
{
    return !s->logged_in.load() && std::time(nullptr) - s->started >= NDMPD_AUTH_DEADLINE_SECONDS;
}

// A peer that sends part of a record and falls silent holds the session in
// the read of that record, where the loop's deadline check cannot run: a
// watch abandons the connection's input once the login is overdue.
class LoginWatch
{
  public:
    explicit LoginWatch(ndmpd_session *s)
        : thread_([this, s] {
              std::unique_lock<std::mutex> lock(mutex_);
              auto until = std::chrono::steady_clock::now() +
                           std::chrono::seconds(NDMPD_AUTH_DEADLINE_SECONDS);
              while (!stop_ && !s->logged_in.load())
                  if (done_.wait_until(lock, until) == std::cv_status::timeout) {
                      if (!s->logged_in.load()) {
                          fired_.store(true);
                          ndmpSetIoState(s->connection, NDMP_IO_ABANDON);
                      }
                      return;
                  }
          })
    {
    }
    ~LoginWatch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    bool fired() const { return fired_.load(); }

  private:
    std::atomic<bool> fired_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    bool stop_ = false;
    std::thread thread_;
};

void serve(ndmpd_session *s)
{
    ndmp_connection *conn = s->connection;
    ndmpSetVersion(conn, 4);
    ndmpSetClientData(conn, s);
    int err = 0;
    if (!ndmpdSetupExtensions(s, &err)) {
        char text[256];
        tio__printf(7, "ndmpdConnectionHandler: error setting up extensions - %s\n",
                    er__text(err, text, sizeof text));
    }
    ndmp_notify_connection_status_post status{};
    status.reason = 0;
    status.protocol_version = ndmpGetVersion(conn);
    status.text_reason =
        const_cast<char *>(status.protocol_version < 4 ? "Connection successful" : "");
    if (ndmpSendRequest(conn, 0x502, 0, &status, nullptr) < 0) {
        tio__printf(6, "ndmpConnectionHandler: connection terminated.\n");
        return;
    }
    if (ndmpdAddFileHandler(&s->handlers, conn, ndmpGetFd(conn),
                            NDMPD_SELECT_READ | NDMPD_SELECT_EXCEPTION, NDMPD_CLASS_CONTROL,
                            ndmpdConnectionReadable, "CVndmpd/connectionFileHandler") != 0)
        return;
    LoginWatch watch(s);
    while (s->done == 0) {
        int r = ndmpdSelect(s, NDMPD_SELECT_POLL, NDMPD_CLASS_ALL);
        // overdue: seen by the loop, or by the watch of a blocked read
        if (r != -1 && (s->done == 0 ? past_auth_deadline(s) : watch.fired())) {
            tio__printf(6,
                        "ndmpdConnectionHandler: connection not authorized within %d seconds; "
                        "closing it\n",
                        NDMPD_AUTH_DEADLINE_SECONDS);
            r = -1;
        }
        if (r == -1 || s->done == 1) {
            kd::ndmpd::terminate_services(s);
            ndmpdStopServices(s);
            s->done = 1;
        }
    }
    ndmpdRemoveFileHandler(&s->handlers, ndmpGetFd(conn),
                           NDMPD_SELECT_READ | NDMPD_SELECT_EXCEPTION);
}

// Waits up to seconds for the process pid to end; true once it has. Its
// process descriptor turns readable when it ends, so a service that obeys
// its terminate byte at once is not waited for a whole slice (the next
// session's connection waits on this one's end). Without a descriptor the
// slice is slept whole. Given the service's area, the wait also ends once
// the service is up (its started byte set); the byte makes no event, so it
// is looked at again every few milliseconds.
bool ended_within(int pid, int seconds, ndmpd_area *coming_up = nullptr)
{
    int fd = -1, open_err = 0;
    if (pid > 0) pr__open_pid_handle(pid, &fd, &open_err);
    if (fd < 0 && open_err == ER_SYSTEM_BASE + ESRCH) return true;
    if (fd < 0 && coming_up == nullptr) {
        pr__sleep(seconds);
        return false;
    }
    constexpr long long kLookEveryMs = 10;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto up = [&] {
        return coming_up != nullptr && *kd::ndmpd::byte_at(coming_up, NDMPD_SA_STARTED) != 0;
    };
    bool ended = false;
    while (!ended && !up()) {
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             end - std::chrono::steady_clock::now())
                             .count();
        if (left <= 0) break;
        if (coming_up != nullptr) left = std::min(left, kLookEveryMs);
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(left));
        if (r < 0 && errno != EINTR) break;
        ended = r > 0;
    }
    if (fd >= 0) close(fd);
    return ended;
}

// Waits for a started service to end, then drops its area.
void stop_service(ndmpd_pw_context *pw, ndmpd_area **area)
{
    ndmpd_area *a = *area;
    if (a == nullptr) return;
    const int pid = kd::ndmpd::field<int>(a, NDMPD_SA_SERVICE_PID);
    if (*kd::ndmpd::byte_at(a, NDMPD_SA_STARTED) == 0 && pid > 0) {
        // Told to terminate just before, a service clears the byte as its
        // last step but one and may still be on its way out; one still
        // coming up is waited for until it is up. Either way a server that
        // exits after its session must leave no service behind.
        ended_within(pid, 10, a);
    }
    if (*kd::ndmpd::byte_at(a, NDMPD_SA_STARTED) != 0) {
        // The terminate's post is dropped for a service not yet up then,
        // and one that came up since may wait for a post before it looks at
        // its terminate byte: it is posted again, so that it leaves at once.
        if (pw->initialised) ndmpdpwpost(pw, a, NDMPD_AREA_SERVICE);
        for (int delay = 1;; delay = delay < 8 ? delay * 2 : 10) {
            int err = 0;
            if (!pr__alive(pid, &err) && err == ESRCH) break;
            if (ended_within(pid, delay)) break;
            if (*kd::ndmpd::byte_at(a, NDMPD_SA_STARTED) == 0) {
                // Leaving, it is given a while for its last steps, so that
                // a server that exits after its session leaves no service
                // behind it.
                ended_within(pid, 10);
                break;
            }
        }
    }
    if (pw->initialised) ndmpdpwterm(pw, a, a[NDMPD_SA_FLAGS]);
    int err = 0;
    ndmpdshmdestroy(area, a[NDMPD_SA_FLAGS], &err);
}

// The session's services end by themselves; it never waits for them, so
// they are not kept as zombies (a zombie would read as alive). Set before
// the first service starts; a service gets SIGCHLD back at its default,
// so that the data service can wait for the programs it runs.
void no_zombies()
{
    struct sigaction sa {
    };
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa, nullptr);
}

} // namespace

namespace kd::ndmpd
{

void terminate_services(ndmpd_session *s)
{
    // Woken, a service sees the byte at once instead of after its wait.
    // The byte is set before the post looks whether the service is up: a
    // service that comes up later then finds it.
    if (s->mover_area != nullptr) {
        *byte_at(s->mover_area, NDMPD_SA_TERMINATE) = 1;
        fence();
        if (s->mover_pw.initialised) ndmpdpwpost(&s->mover_pw, s->mover_area, NDMPD_AREA_SERVICE);
    }
    if (s->data_area != nullptr && s->data_area != s->mover_area) {
        *byte_at(s->data_area, NDMPD_SA_TERMINATE) = 1;
        fence();
        if (s->data_pw != nullptr && s->data_pw->initialised)
            ndmpdpwpost(s->data_pw, s->data_area, NDMPD_AREA_SERVICE);
    }
    if (s->spare_area != nullptr) {
        *byte_at(s->spare_area, NDMPD_SA_TERMINATE) = 1;
        fence();
        if (s->spare_pw != nullptr && s->spare_pw->initialised)
            ndmpdpwpost(s->spare_pw, s->spare_area, NDMPD_AREA_SERVICE);
    }
}

} // namespace kd::ndmpd

extern "C" {

void ndmpdConnectionHandler(ndmp_connection *conn)
{
    void *block = mm__calloc(kSessionTag, 1, static_cast<int>(sizeof(ndmpd_session)));
    if (block == nullptr) {
        tio__printf(7, "ndmpdConnectionHandler: out of memory\n");
        return;
    }
    ndmpd_session *s = new (block) ndmpd_session{};
    s->connection = conn;
    s->driver_debug = kd::ndmpd::program().options.driver_debug;
    s->started = std::time(nullptr);
    s->mover_pw.key_pattern = "KDNDMPDMS";
    no_zombies();
    serve(s);
    kd::ndmpd::close_wakeups(s);
    // The data service's wake-ups were made by its first DATA_CONNECT,
    // unless the data requests went to a QMT mover.
    if (s->data_pw != &s->mover_pw) mm__free("CVndmpd/dspwctx", s->data_pw);
    s->data_pw = nullptr;
    if (s->scsi.handle >= 0) {
        // A DMA that goes without SCSI_CLOSE leaves the device to the next.
        int err = 0;
        wst__close(s->scsi.handle, &err);
        s->scsi.handle = -1;
    }
    while (s->handlers != nullptr)
        ndmpdRemoveFileHandler(&s->handlers, s->handlers->sock, s->handlers->interest);
    ndmpdFreeExtensions(s);
    kd::ndmpd::release_objects(s);
    ndmpSetClientData(conn, nullptr);
    s->~ndmpd_session();
    mm__free(kSessionTag, block);
}

void ndmpdConnectionReadable(void *cookie, int, unsigned)
{
    auto *conn = static_cast<ndmp_connection *>(cookie);
    if (ndmpProcessRequests(conn) < 0) {
        ndmpd_session *s = kd::ndmpd::session_of(conn);
        if (s != nullptr) s->done = 1;
    }
}

void ndmpdStopServices(ndmpd_session *s)
{
    if (s->mover_area != nullptr && s->mover_area == s->data_area) s->data_area = nullptr;
    stop_service(&s->mover_pw, &s->mover_area);
    if (s->data_area != nullptr && s->data_pw != nullptr) stop_service(s->data_pw, &s->data_area);
    if (s->spare_area != nullptr && s->spare_pw != nullptr) {
        // Up only now, it may wait for a post before it looks at its byte.
        kd::ndmpd::settle_spare(s);
        if (s->spare_pw->initialised) ndmpdpwpost(s->spare_pw, s->spare_area, NDMPD_AREA_SERVICE);
        stop_service(s->spare_pw, &s->spare_area);
    }
    kd::ndmpd::free_spare(s);
}

ndmp_connection *ndmpdSessionConnection(const ndmpd_session *session)
{
    return session != nullptr ? session->connection : nullptr;
}

uint64_t ndmpdMakeU64(uint32_t high, uint32_t low)
{
    return (static_cast<uint64_t>(high) << 32) | low;
}

} // extern "C"
