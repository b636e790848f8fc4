// A relay on 127.0.0.1 in front of a daemon's port, for replies changed or
// held back on their way to kdtool. Requests pass as they are; the daemon's
// reply bytes gather in a pending buffer, and pass(n, pending) takes from it
// what goes on to the client of the n-th connection (from 1) now, changed
// or not. Connections are relayed one after the other, each until one side
// closes it, until the relay is destroyed. A changed length leaves kdtool
// waiting until its reply deadline (CVT_INDEX_TIMEOUT_SETTING in front of
// an index daemon), so the tests set a short one. Replies changed on their
// way reach kdtool only on plain connections (securecomms off).
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_MUTATING_RELAY_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_MUTATING_RELAY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

class Relay
{
  public:
    using Pass = std::function<std::string(int connection, std::string &pending)>;
    Relay(int target, Pass pass) : target_(target), pass_(std::move(pass))
    {
        listen_ = listen_on_loopback(4, &port_);
        if (listen_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~Relay()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;
    int port() const { return port_; }
    long relayed() const { return relayed_; }
    // kdtool's environment with the daemon's port on each address (in the
    // map's form, "127_0_0_1") mapped to the relay.
    std::vector<std::string> mapped(std::vector<std::string> env,
                                    const std::vector<std::string> &addresses = {
                                        "127_0_0_1", "0_0_0_0_0_0_0_1"}) const
    {
        for (const std::string &address : addresses)
            env.push_back("TBR_MAP_" + address + "_" + std::to_string(target_) + "=" +
                          "127_0_0_1_" + std::to_string(port_));
        return env;
    }

  private:
    void run()
    {
        for (int connection = 1; !stop_;) {
            pollfd l{listen_, POLLIN, 0};
            if (poll(&l, 1, 50) != 1) continue;
            const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = connect_to_loopback(target_);
            if (server >= 0) {
                pump(connection++, client, server);
                close(server);
            }
            close(client);
        }
    }
    static bool send_all(int fd, const char *p, size_t n)
    {
        while (n > 0) {
            const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    void pump(int connection, int client, int server)
    {
        std::string pending;
        char buf[65536];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) < 0) return;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = recv(client, buf, sizeof buf, 0);
                if (got <= 0 || !send_all(server, buf, static_cast<size_t>(got))) return;
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = recv(server, buf, sizeof buf, 0);
                if (got <= 0) return;
                pending.append(buf, static_cast<size_t>(got));
                const std::string out = pass_(connection, pending);
                relayed_ += static_cast<long>(out.size());
                if (!send_all(client, out.data(), out.size())) return;
            }
        }
    }
    int target_;
    Pass pass_;
    int listen_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> relayed_{0};
    std::thread thread_;
};

// Changes the daemon's replies: after the first skip bytes of a connection,
// each byte with a chance of 1 in rate is replaced by one drawn from the
// seeded generator (lengths in headers too).
inline Relay::Pass mutating(unsigned seed, long skip, int rate)
{
    auto rng = std::make_shared<std::mt19937>(seed);
    auto seen = std::make_shared<std::pair<int, long>>(0, 0); // connection, its bytes
    return [=](int connection, std::string &pending) {
        if (seen->first != connection) *seen = {connection, 0};
        for (char &c : pending)
            if (seen->second++ >= skip && (*rng)() % static_cast<unsigned>(rate) == 0)
                c = static_cast<char>((*rng)());
        return std::exchange(pending, std::string());
    };
}

// The port the index daemon of a test domain listens on, from its log in
// the domain's temp directory; 0 when not found.
inline int index_daemon_port(const std::string &temp)
{
    const std::string log = read_file(temp + "/kdixd.log");
    const std::string mark = "listening for requests on port ";
    const size_t at = log.rfind(mark);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + mark.size());
}

} // namespace kd_test

#endif
