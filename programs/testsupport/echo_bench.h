// The echo round-trip benchmark that the daemons share: a daemon of the
// caller's beside a minimal epoll echo server on the same framing, each in a
// process of its own (the program starts itself again for the reference):
// messages of 100 and 2,128 bytes over 1 and 64 connections. Each
// connection writes one echo request (module 22, message 3) and reads its
// reply; with 64 connections all 64 requests are written before the replies
// are read. Within a round the two sides take turns in first place; the ratio
// is the daemon's round trips per second over the reference's (goal: at least
// 0.8), medians over --rounds (default 5) of --trips (default 2000) round
// trips per connection set. Beside it, each server's processor time per round
// trip, which a busy machine disturbs far less.
//
//   int main(int argc, char **argv)
//   {
//       kd_test::EchoBench bench(argc, argv, {"frame", "BM_FrameDaemonEcho", "frame daemon"});
//       ... start the daemon ...
//       return bench.run(daemon.port(), daemon.pid());
//   }
#ifndef KD_PROGRAMS_TESTSUPPORT_ECHO_BENCH_H
#define KD_PROGRAMS_TESTSUPPORT_ECHO_BENCH_H

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace kd_test
{

// The reference: one thread, one epoll set, each framed message echoed as
// soon as it is whole. A benchmark of exchanges of its own starts one to
// show the loopback's floor beside them.
class EpollEcho
{
  public:
    EpollEcho() = default;
    EpollEcho(const EpollEcho &) = delete;
    EpollEcho &operator=(const EpollEcho &) = delete;
    ~EpollEcho();
    // Listens on a free loopback port and starts the thread.
    bool start();
    int port() const { return port_; }

  private:
    void run();
    void serve(int fd);
    int listen_fd_ = -1, ep_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::map<int, std::string> pending_;
};

// A helper process's body: serves an EpollEcho, says "port N" on its output
// and ends with the program that started it.
int serve_epoll_echo();

// How the daemon's side is named: the key of its rates, the benchmark name
// and the name in the closing report.
struct EchoBenchSide {
    const char *key;
    const char *bench_name;
    const char *shown;
};

class EchoBench
{
  public:
    // Takes --rounds and --trips, then the benchmark flags, from the command
    // line. In the reference's own process it serves and ends the program
    // there: the benchmark's main makes it first.
    EchoBench(int &argc, char **argv, const EchoBenchSide &side);
    // Starts the reference, runs every round against it and the daemon that
    // listens on daemon_port (its connections identify themselves first), and
    // prints the report, with each server's processor time per round trip
    // where daemon_pid is given; returns main's exit code.
    int run(int daemon_port, int daemon_pid = 0);

  private:
    EchoBenchSide side_;
    int rounds_;
};

} // namespace kd_test

#endif
