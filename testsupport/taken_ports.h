/* Consecutive TCP ports held by the test, listening on the IPv6 wildcard
 * address (which takes IPv4 as well on a dual-stack host), so that code under
 * test finds them all in use; and ports that refuse connections. Released
 * when the object ends. Header only. */
#ifndef KD_TESTSUPPORT_TAKEN_PORTS_H
#define KD_TESTSUPPORT_TAKEN_PORTS_H

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kd_test
{

class TakenPorts
{
  public:
    TakenPorts() = default;
    TakenPorts(const TakenPorts &) = delete;
    TakenPorts &operator=(const TakenPorts &) = delete;
    ~TakenPorts()
    {
        for (int s : held_)
            close(s);
    }

    // Takes count consecutive ports and returns the first; 0 when no such
    // run was found.
    //
    // The run comes from below the range the kernel hands out for
    // connections and bind(0): a port taken there and released for a daemon
    // to listen on can meanwhile become the local end of any process's
    // outgoing connection, and the daemon then finds it in use. Only when no
    // such range is left does the kernel pick.
    int take(int count)
    {
        static uint32_t seed = static_cast<uint32_t>(getpid()) * 2654435761u;
        const int low = first_ephemeral_port();
        if (low - count > first_own_port) {
            const uint32_t span = static_cast<uint32_t>(low - count - first_own_port);
            for (int attempt = 0; attempt < 200; ++attempt) {
                seed = seed * 1103515245u + 12345u;
                const int first = first_own_port + static_cast<int>((seed >> 8) % span);
                int ignored = 0;
                const int s = occupy(first, &ignored);
                if (s >= 0 && hold_run(s, first, count)) return first;
            }
        }
        for (int attempt = 0; attempt < 50; ++attempt) {
            int first = 0;
            const int s = occupy(0, &first);
            if (s >= 0 && hold_run(s, first, count)) return first;
        }
        return 0;
    }

    // Frees the port taken last.
    void release_last()
    {
        if (held_.empty()) return;
        close(held_.back());
        held_.pop_back();
    }

  private:
    static constexpr int first_own_port = 20000;

    // The lowest port the kernel hands out by itself.
    static int first_ephemeral_port()
    {
        static const int low = [] {
            int first = 32768;
            if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
                if (std::fscanf(f, "%d", &first) != 1) first = 32768;
                std::fclose(f);
            }
            return first;
        }();
        return low;
    }

    // Holds the count ports from first, whose first socket s is open; false,
    // with every socket of the try closed, when one of them is taken.
    bool hold_run(int s, int first, int count)
    {
        std::vector<int> run{s};
        for (int i = 1; i < count && first + i <= 65535; ++i) {
            int ignored = 0;
            const int next = occupy(first + i, &ignored);
            if (next < 0) break;
            run.push_back(next);
        }
        if (static_cast<int>(run.size()) == count) {
            held_.insert(held_.end(), run.begin(), run.end());
            return true;
        }
        for (int fd : run)
            close(fd);
        return false;
    }

    // A socket listening on port (0: any), its port in *bound; -1 when the
    // port is taken.
    static int occupy(int port, int *bound)
    {
        int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A port whose only users are connections ended in TIME_WAIT is
        // free to listen on: without this, a busy machine's closed
        // connections leave too few runs of neighbouring ports to take.
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof a;
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
            close(s);
            return -1;
        }
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        *bound = ntohs(a.sin6_port);
        return s;
    }

    std::vector<int> held_;
};

// Loopback IPv4 ports that refuse connections: each stays bound, without
// listening, until the object ends. A port closed to make it refuse could
// become another test's listener, which would then take the connection.
class RefusedPorts
{
  public:
    RefusedPorts() = default;
    RefusedPorts(const RefusedPorts &) = delete;
    RefusedPorts &operator=(const RefusedPorts &) = delete;
    ~RefusedPorts()
    {
        for (int s : held_)
            close(s);
    }

    // A port that refuses connections; 0 when none could be bound.
    uint16_t take()
    {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            close(s);
            return 0;
        }
        held_.push_back(s);
        return ntohs(a.sin_port);
    }

  private:
    std::vector<int> held_;
};

} // namespace kd_test

#endif
