// A TCP relay on loopback in front of a daemon: a host whose daemon
// answers until the test stops the relay, after which it is unreachable
// (connections refused), as a host that leaves the network; or, after
// refuse_new, a daemon that keeps its open connections but takes no new
// one. Bytes go through as they come; the relay reads none of them.
#ifndef KD_PROGRAMS_TESTSUPPORT_TCP_RELAY_H
#define KD_PROGRAMS_TESTSUPPORT_TCP_RELAY_H

#include <arpa/inet.h>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testsupport/loopback_listener.h"

namespace kd_test
{

class TcpRelay
{
  public:
    ~TcpRelay() { stop(); }

    // Listens on an ephemeral loopback port and forwards to 127.0.0.1:to.
    bool start(int to)
    {
        to_ = to;
        listener_ = listen_on_loopback(16, &port_);
        if (listener_ < 0) return false;
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }
    int port() const { return port_; }

    // Takes no more connections (they are refused) and keeps relaying
    // those it has.
    void refuse_new()
    {
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
    }

    // Takes no more connections and cuts those it relays.
    void stop()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopped_) return;
            stopped_ = true;
            for (int fd : fds_)
                shutdown(fd, SHUT_RDWR);
        }
        refuse_new();
        for (std::thread &t : pumps_)
            if (t.joinable()) t.join();
        for (int fd : fds_)
            close(fd);
        fds_.clear();
    }

  private:
    void accept_loop()
    {
        for (;;) {
            int in = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) return;
            const int out = connect_to_loopback(to_);
            if (out < 0) {
                close(in);
                continue;
            }
            std::lock_guard<std::mutex> g(mu_);
            if (stopped_) {
                close(in);
                close(out);
                return;
            }
            fds_.push_back(in);
            fds_.push_back(out);
            pumps_.emplace_back([in, out] { copy(in, out); });
            pumps_.emplace_back([in, out] { copy(out, in); });
        }
    }
    static bool write_all(int fd, const unsigned char *p, size_t n)
    {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    static void copy(int from, int to)
    {
        unsigned char buf[16384];
        for (;;) {
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0 || !write_all(to, buf, static_cast<size_t>(n))) break;
        }
        shutdown(to, SHUT_WR);
    }
    int to_ = 0, port_ = 0, listener_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
    std::vector<int> fds_;
    std::mutex mu_;
    bool stopped_ = false;
};

} // namespace kd_test

#endif
