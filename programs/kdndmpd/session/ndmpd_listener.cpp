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
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/network/network_database.h"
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

// One listening socket of family on port; -1 socket, -2 bind, -3 listen.
int listen_on(int family, int port, bool dual_stack, int *out)
{
    // Non-blocking: a connection its peer dropped between the poll and the
    // accept leaves the accept nothing to take, and it must not wait.
    const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    int one = 1, zero = 0;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6 &&
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? &zero : &one, sizeof one) != 0) {
        close(s);
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(s);
        return -2;
    }
    if (listen(s, 5) != 0) {
        close(s);
        return -3;
    }
    *out = s;
    return 0;
}

// Both families on one socket where the host maps IPv4 into IPv6, else a
// socket each.
int listen_all(int port, std::vector<int> *socks)
{
    const auto add = [&](int family, bool dual) {
        int s = -1;
        const int rc = listen_on(family, port, dual, &s);
        if (rc == 0) socks->push_back(s);
        return rc;
    };
    int rc;
    if (nd__supports_ipv6() && nd__supports_mapped_addresses()) {
        rc = add(AF_INET6, true);
    } else if (nd__supports_ipv6()) {
        rc = add(AF_INET6, false);
        if (rc == 0) rc = add(AF_INET, false);
    } else {
        rc = add(AF_INET, false);
    }
    if (rc != 0) {
        for (int s : *socks)
            close(s);
        socks->clear();
    }
    return rc;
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
    if (port == 0) {
        int found = 0, err = 0;
        port = nd__get_service_port("ndmp", 6, &found, &err) ? found : NDMP_DEFAULT_PORT;
    }
    if (!install_stop())
        tio__printf(6, "kdndmpd: can't take SIGTERM - %s; it ends the process at once\n",
                    std::strerror(errno));
    std::vector<int> socks;
    const int rc = listen_all(port, &socks);
    if (rc != 0) return rc;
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
