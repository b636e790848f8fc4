// The shared echo benchmark: the epoll reference server and the round-trip
// harness.
#include "programs/testsupport/echo_bench.h"

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/testsupport/raw_peer.h"
#include "testsupport/bench_support.h"
#include "testsupport/helper_process.h"
#include "testsupport/loopback_listener.h"

namespace
{

constexpr int kEchoModule = 22;
constexpr int kEchoMessage = 3;
// The smallest length a frame may state. The message sizes of the benchmark include it: a 100-byte
// message has a body of 84.
constexpr size_t kHeader = 16;

} // namespace

namespace kd_test
{

// The socket listens and is in the epoll set before the thread starts, so a client may connect as
// soon as this returns: the kernel queues it until the thread accepts.
bool EpollEcho::start()
{
    listen_fd_ = listen_on_loopback(128, &port_);
    if (listen_fd_ < 0) return false;
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listen_fd_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &e);
    thread_ = std::thread([this] { run(); });
    return true;
}

// The order matters: the flag is set first, and the thread is joined before any descriptor is
// closed, since it may still be using them. After the join pending_ belongs to this thread alone,
// and its keys are the connections still open.
EpollEcho::~EpollEcho()
{
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
    close(ep_);
    for (auto &[fd, buf] : pending_)
        close(fd);
}

void EpollEcho::run()
{
    epoll_event events[64];
    while (!stop_) {
        // The timeout lets an idle thread see stop_ within 200 ms even when no event arrives. A
        // failed wait gives -1, which skips the loop below and tests the flag again.
        int n = epoll_wait(ep_, events, 64, 200);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listen_fd_) {
                // One connection is accepted per event. The set is level-triggered, so others
                // still queued are reported by the next wait.
                int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.fd = c;
                epoll_ctl(ep_, EPOLL_CTL_ADD, c, &e);
                // Makes the empty entry at once, so that the destructor also closes a connection
                // that never sent a byte.
                pending_[c];
                continue;
            }
            serve(fd);
        }
    }
}

// Takes one read's worth of bytes and echoes each frame that is now whole; the rest waits in
// pending_ for the next event. The sockets are blocking, so this is called only for a descriptor
// that epoll reported.
void EpollEcho::serve(int fd)
{
    std::string &buf = pending_[fd];
    char chunk[8192];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        // The entry goes with the descriptor: the kernel may give the same number to the next
        // connection, which must start with an empty buffer. buf dangles from here on.
        pending_.erase(fd);
        return;
    }
    buf.append(chunk, static_cast<size_t>(got));
    while (buf.size() >= kHeader) {
        uint32_t length = 0;
        std::memcpy(&length, buf.data() + 4, 4);
        length = ntohl(length);
        // The length at offset 4 covers the header too. With 250 bytes of 100-byte frames
        // buffered, two are echoed and 50 bytes stay. A length under 16 stops the loop; a 0 would
        // otherwise erase nothing and loop forever.
        if (length < kHeader || buf.size() < length) break;
        // write may take only part of the frame, so the rest is offered again from off.
        for (size_t off = 0; off < length;) {
            ssize_t w = write(fd, buf.data() + off, length - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        buf.erase(0, length);
    }
}

int serve_epoll_echo()
{
    // The kernel sends SIGTERM when the parent ends, which is what gets this process out of the
    // endless pause below.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    EpollEcho echo;
    if (!echo.start()) return 1;
    std::printf("port %d\n", echo.port());
    // Output to a pipe is held back until flushed, and the parent parses the port as soon as it
    // sees the ready signal: the flush has to come first.
    std::fflush(stdout);
    helper_ready();
    for (;;)
        pause();
}

} // namespace kd_test

// The reference in a process of its own, as the daemon is: its round trips
// then cross between two processes as the daemon's do, not between two
// threads of one.
KD_TEST_HELPER(epoll_echo_reference)
{
    return kd_test::serve_epoll_echo();
}

namespace
{

kd_test::EchoBenchSide g_side{};
int g_daemon_port = 0, g_daemon_pid = 0;
int g_reference_port = 0, g_reference_pid = 0;
size_t g_trips = 2000;
// Round trips per second, and the server's processor time per round trip in
// microseconds, by "<side> <size> <connections>" and round.
std::map<std::string, std::map<int, double>> g_rates, g_cpu;

// The processor time a process's threads have had, in nanoseconds (-1 when
// unknown): unlike the rates, it hardly moves with what else the machine
// runs. The reference serves in a thread of its own.
long long cpu_ns(int pid)
{
    // Without a daemon_pid the pid is 0; the -1 then keeps that side out of g_cpu, and the report
    // leaves out its processor lines.
    if (pid <= 0) return -1;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    long long total = 0;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
        long long ns = 0;
        FILE *f = std::fopen((task.path() / "schedstat").c_str(), "r");
        if (f == nullptr) continue; // a thread that just ended
        if (std::fscanf(f, "%lld", &ns) == 1) total += ns;
        std::fclose(f);
    }
    return ec ? -1 : total;
}

std::string load()
{
    double l[3] = {};
    if (getloadavg(l, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return text;
}

// The connections of one side: identified to the daemon, plain to the
// reference.
bool connect_all(bool serviced, size_t count, std::vector<std::unique_ptr<kd_test::RawPeer>> *peers)
{
    for (size_t i = 0; i < count; ++i) {
        auto p = std::make_unique<kd_test::RawPeer>();
        int port = serviced ? g_daemon_port : g_reference_port;
        if (!p->connect(port) || (serviced && !p->handshake())) return false;
        peers->push_back(std::move(p));
    }
    return true;
}

// One measurement: opens count connections to one side, times the exchanges and files the figures
// under side, size, connections and round. A failed connection, send or read skips the run and
// records nothing, so report() finds no pair for that round.
void echo(benchmark::State &state, bool serviced, size_t size, size_t count, int round)
{
    std::vector<std::unique_ptr<kd_test::RawPeer>> peers;
    if (!connect_all(serviced, count, &peers)) {
        state.SkipWithError("connect failed");
        return;
    }
    kd_test::Bytes framed =
        kd_test::RawPeer::frame(kEchoModule, kEchoMessage, kd_test::Bytes(size - kHeader, 7));
    // Whole passes over all connections: 2000 trips over 64 connections make 31 passes, or 1984
    // trips, and the rates below divide by that number. With more connections than trips, one pass
    // is still made.
    size_t rounds = std::max<size_t>(1, g_trips / count);
    const int pid = serviced ? g_daemon_pid : g_reference_pid;
    for (auto _ : state) {
        // Both readings of /proc lie outside the timed stretch, so their cost does not enter the
        // rate.
        const long long cpu = cpu_ns(pid);
        auto t = std::chrono::steady_clock::now();
        for (size_t r = 0; r < rounds; ++r) {
            // Every connection has its request under way before the first reply is read, so the
            // server faces count requests at once.
            for (auto &p : peers)
                if (!p->send_bytes(framed)) return state.SkipWithError("send failed");
            for (auto &p : peers) {
                kd_test::RawMessage m;
                if (!p->read(&m) || m.body.size() != size - kHeader)
                    return state.SkipWithError("no echo");
            }
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        const long long cpu_after = cpu_ns(pid);
        state.SetIterationTime(seconds);
        const std::string key = std::string(serviced ? g_side.key : "epoll") + " " +
                                std::to_string(size) + " " + std::to_string(count);
        g_rates[key][round] = double(rounds * count) / seconds;
        // The sum can fall between the readings when a thread ends and takes its time with it.
        // Such a pair is dropped, as is an unknown one.
        if (cpu >= 0 && cpu_after >= cpu)
            g_cpu[key][round] = double(cpu_after - cpu) / 1e3 / double(rounds * count);
    }
    state.SetItemsProcessed(int64_t(rounds * count));
}

void add(bool serviced, size_t size, size_t count, int round)
{
    std::string name = std::string(serviced ? g_side.bench_name : "BM_EpollEcho") + "/" +
                       std::to_string(size) + "/" + std::to_string(count);
    // The lambda copies its arguments because it runs only later, in RunSpecifiedBenchmarks. It
    // passes on its own round; Arg(round) just tells the rounds apart in the benchmark's name. One
    // iteration keeps it to one figure per round.
    benchmark::RegisterBenchmark(
        name.c_str(), [=](benchmark::State &s) { echo(s, serviced, size, count, round); })
        ->Arg(round)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void report()
{
    for (size_t size : {size_t(100), size_t(2128)})
        for (size_t count : {size_t(1), size_t(64)}) {
            std::string key = std::to_string(size) + " " + std::to_string(count);
            std::vector<double> ours, theirs, ratios;
            // Only rounds that both sides finished count. The ratio is taken within each round and
            // then its median, so that load which slows a whole round weighs on both sides of the
            // ratio.
            for (const auto &[round, rate] : g_rates[std::string(g_side.key) + " " + key]) {
                auto other = g_rates["epoll " + key].find(round);
                if (other == g_rates["epoll " + key].end()) continue;
                ours.push_back(rate);
                theirs.push_back(other->second);
                ratios.push_back(rate / other->second);
            }
            if (ratios.empty()) {
                std::printf("%4zu bytes, %2zu connections: no round on both sides\n", size, count);
                continue;
            }
            std::printf("%4zu bytes, %2zu connections: epoll %.0f/s, %s %.0f/s (medians of %zu), "
                        "median ratio %.3f (goal 0.8)\n",
                        size, count, kd_test::median(theirs), g_side.shown, kd_test::median(ours),
                        ratios.size(), kd_test::median(ratios));
        }
    // The servers' processor time per round trip, which a busy machine moves
    // far less than the rates: the reference's over the daemon's shows how
    // much the daemon's own work per request costs beside the bare exchange.
    std::printf("processor time of the server per round trip (medians):\n");
    for (size_t size : {size_t(100), size_t(2128)})
        for (size_t count : {size_t(1), size_t(64)}) {
            std::string key = std::to_string(size) + " " + std::to_string(count);
            std::vector<double> ours, theirs;
            for (const auto &[round, us] : g_cpu[std::string(g_side.key) + " " + key]) {
                auto other = g_cpu["epoll " + key].find(round);
                if (other == g_cpu["epoll " + key].end()) continue;
                ours.push_back(us);
                theirs.push_back(other->second);
            }
            if (ours.empty()) continue;
            // Here the quotient is of the two medians, not a median of quotients: 5 us for epoll
            // and 10 us for the daemon print 0.500, the daemon using twice the processor time.
            const double mine = kd_test::median(ours), reference = kd_test::median(theirs);
            std::printf("%4zu bytes, %2zu connections: epoll %.2f us, %s %.2f us, epoll's over "
                        "%s's %.3f\n",
                        size, count, reference, g_side.shown, mine, g_side.shown,
                        mine > 0 ? reference / mine : 0.0);
        }
}

} // namespace

namespace kd_test
{

EchoBench::EchoBench(int &argc, char **argv, const EchoBenchSide &side) : side_(side)
{
    // Started again as the reference's process: it serves and ends there.
    if (const int helper = run_helper_main(argc, argv); helper >= 0) std::exit(helper);
    // These flags are taken before benchmark::Initialize parses the command line.
    rounds_ = int(take_flag(argc, argv, "rounds", 5));
    g_trips = take_flag(argc, argv, "trips", 2000);
    benchmark::Initialize(&argc, argv);
    // GoogleTest is shown the program name alone, so it does not see the benchmark's arguments.
    int gargc = 1;
    testing::InitGoogleTest(&gargc, argv);
}

int EchoBench::run(int daemon_port, int daemon_pid)
{
    HelperProcess reference;
    // The output is parsed only after wait_ready, since the helper prints its port before it
    // reports ready.
    if (!reference.start("epoll_echo_reference") || !reference.wait_ready() ||
        std::sscanf(reference.output().c_str(), "port %d", &g_reference_port) != 1) {
        std::fprintf(stderr, "could not start the two servers\n");
        return 1;
    }
    // The globals are filled before add() and the benchmarks run: add() takes the name from
    // g_side, and echo() reads the ports and pids.
    g_side = side_;
    g_daemon_port = daemon_port;
    g_daemon_pid = daemon_pid;
    g_reference_pid = reference.pid();
    std::printf("load average before: %s\n", load().c_str());
    for (int round = 0; round < rounds_; ++round)
        for (size_t size : {size_t(100), size_t(2128)})
            for (size_t count : {size_t(1), size_t(64)}) {
                // Even rounds register the daemon first and odd rounds the reference, so a drift
                // in the machine's load does not favour one side.
                bool ours_first = round % 2 == 0;
                add(ours_first, size, count, round);
                add(!ours_first, size, count, round);
            }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("load average after: %s\n", load().c_str());
    report();
    return 0;
}

} // namespace kd_test
