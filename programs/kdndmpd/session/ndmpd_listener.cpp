// The listening server (-p, or neither -p nor -s): it takes connections on
// its port and serves them one after another until SIGTERM or SIGINT. The
// signal only marks an event; the listener stops taking connections when
// it sees it, and a session in progress sees it in its loop and ends its
// services as at any other end, so that they and their areas are gone
// before the process exits. A second signal ends the process at once.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"

namespace
{

int g_stop_fd = -1;
volatile sig_atomic_t g_stop = 0;

void on_stop(int)
{
    const int saved = errno;
    g_stop = 1;
    const uint64_t one = 1;
    if (g_stop_fd >= 0) (void)!write(g_stop_fd, &one, sizeof one);
    errno = saved;
}

bool install_stop()
{
    g_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_stop_fd < 0) return false;
    struct sigaction sa {
    };
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0;
}

} // namespace

namespace kd::ndmpd
{

int stop_event()
{
    return g_stop_fd;
}

bool stop_requested()
{
    return g_stop != 0;
}

int serve_listening(int port, const ndmp_msg_row *table, size_t table_size)
{
    if (!install_stop())
        tio__printf(6, "kdndmpd: can't take SIGTERM - %s; it ends the process at once\n",
                    std::strerror(errno));
    // Non-blocking: a connection its peer dropped between the poll and the
    // accept leaves the accept nothing to take, and it must not wait.
    int listening[2] = {-1, -1}, count = 0;
    const int rc = ndmpListen(port, 1, listening, &count);
    if (rc != 0) return rc;
    const std::vector<int> socks(listening, listening + count);
    std::vector<pollfd> fds;
    while (!stop_requested()) {
        fds.clear();
        for (int s : socks)
            fds.push_back(pollfd{s, POLLIN, 0});
        if (g_stop_fd >= 0) fds.push_back(pollfd{g_stop_fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue; // EINTR: the flag says why
        for (size_t i = 0; i < socks.size() && !stop_requested(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            const int s = accept4(socks[i], nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) continue;
            // Served once, the socket is closed when its session ends.
            ndmpRun(-s, 0, table, table_size, ndmpdConnectionHandler);
        }
    }
    for (int s : socks)
        close(s);
    tio__printf(3, "kdndmpd: asked to stop; no more connections taken\n");
    return 0;
}

} // namespace kd::ndmpd
