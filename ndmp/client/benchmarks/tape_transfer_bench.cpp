// np__tape_write and np__tape_read against the NDMP test server over
// loopback (writes dropped, reads served from memory) beside a raw TCP copy
// of the same bytes in the same record sizes, in one run: 1 GiB (or
// KD_BENCH_BYTES) per pass in records of 64 KiB, 256 KiB and 2 MiB. After
// one Google Benchmark pass of each, the ratio run takes raw and NDMP passes
// in turn for --rounds=N rounds (default 5) and gives each ratio (raw time /
// NDMP time, 1.0 is parity) of the medians with the spread of the rounds. A
// quick run:
//   ndmp_client_tape_transfer_bench --rounds=3 --benchmark_filter=none
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ndmp/client/np.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "testsupport/bench_support.h"
#include "testsupport/helper_process.h"

namespace
{

uint64_t total_bytes()
{
    const char *v = std::getenv("KD_BENCH_BYTES");
    return v != nullptr ? std::strtoull(v, nullptr, 0) : uint64_t{1} << 30;
}

struct Session {
    kd_test::HelperProcess server;
    np_handle *h = nullptr;
    bool open()
    {
        if (!server.start(kd_test::kNdmpTestServer, {}) || !server.wait_ready()) return false;
        int err = 0, v = 0, reason = 0;
        np_callbacks none{};
        if (np__connect("127.0.0.1", kd_test::ndmp_test_server_port(server), &none, nullptr, &h,
                        &err) == 0)
            return false;
        np_auth_data a{};
        std::snprintf(a.u.text.user, sizeof a.u.text.user, "ndmp");
        std::snprintf(a.u.text.password, sizeof a.u.text.password, "ndmp");
        return np__await_connection_status(h, 10000, &v, &reason, &err) != 0 &&
               np__connect_open(h, 4, &err) != 0 &&
               np__connect_client_auth(h, NP_AUTH_TEXT, &a, &err) != 0 &&
               np__tape_open(h, "/dev/null", NP_TAPE_RDWR, &err) != 0;
    }
    ~Session()
    {
        int err = 0;
        if (h != nullptr) {
            np__connect_close(h, &err);
            np__disconnect(h, &err);
        }
    }
};

// Ended before main returns: the test server is a process of its own and
// would outlive a session left to the end of the program.
std::unique_ptr<Session> g_session;

Session &session()
{
    if (!g_session) {
        np__init();
        g_session = std::make_unique<Session>();
        if (!g_session->open()) std::fprintf(stderr, "no NDMP test server session\n");
    }
    return *g_session;
}

// A loopback pair: the peer thread drops what it reads, or writes count
// bytes from memory.
struct RawPair {
    int client = -1;
    std::thread peer;
    RawPair(bool send, uint64_t count)
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(l, reinterpret_cast<sockaddr *>(&a), len);
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr *>(&a), len);
        int s = accept(l, nullptr, nullptr);
        close(l);
        peer = std::thread([s, send, count] {
            std::vector<char> buf(1 << 20);
            if (send) {
                for (uint64_t left = count; left > 0;) {
                    ssize_t n = write(s, buf.data(), left < buf.size() ? left : buf.size());
                    if (n <= 0) break;
                    left -= static_cast<uint64_t>(n);
                }
            } else {
                while (read(s, buf.data(), buf.size()) > 0) {
                }
            }
            close(s);
        });
    }
    ~RawPair()
    {
        if (client >= 0) close(client);
        peer.join();
    }
};

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One pass of each kind: total_bytes() in records of size; the seconds it
// took, or -1 when a request failed.
double ndmp_write(size_t size)
{
    Session &s = session();
    std::vector<char> data(size, 'x');
    np_tape_buffer buf{static_cast<uint32_t>(data.size()), data.data()};
    auto t0 = Clock::now();
    for (uint64_t done = 0; done < total_bytes(); done += size) {
        uint32_t written = 0;
        int err = 0;
        if (np__tape_write(s.h, &buf, &written, &err) == 0) return -1;
    }
    return since(t0);
}

double ndmp_read(size_t size)
{
    Session &s = session();
    auto t0 = Clock::now();
    for (uint64_t done = 0; done < total_bytes(); done += size) {
        np_tape_buffer buf{};
        int err = 0;
        if (np__tape_read(s.h, static_cast<uint32_t>(size), &buf, &err) == 0) return -1;
        benchmark::DoNotOptimize(buf.data);
        np__free_message(s.h, &err);
    }
    return since(t0);
}

double raw_write(size_t size)
{
    std::vector<char> data(size, 'x');
    RawPair pair(false, 0);
    auto t0 = Clock::now();
    for (uint64_t done = 0; done < total_bytes(); done += size)
        for (size_t off = 0; off < size;) {
            ssize_t n = write(pair.client, data.data() + off, size - off);
            if (n <= 0) return -1;
            off += static_cast<size_t>(n);
        }
    return since(t0);
}

double raw_read(size_t size)
{
    std::vector<char> data(size);
    RawPair pair(true, total_bytes());
    auto t0 = Clock::now();
    for (uint64_t done = 0; done < total_bytes(); done += size)
        for (size_t off = 0; off < size;) {
            ssize_t n = read(pair.client, data.data() + off, size - off);
            if (n <= 0) return -1;
            off += static_cast<size_t>(n);
        }
    return since(t0);
}

void run(benchmark::State &state, double (*pass)(size_t))
{
    for (auto _ : state) {
        double seconds = pass(static_cast<size_t>(state.range(0)));
        if (seconds < 0) state.SkipWithError("transfer failed");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(total_bytes()));
}

void BM_RawWrite(benchmark::State &state)
{
    run(state, raw_write);
}
void BM_NdmpWrite(benchmark::State &state)
{
    run(state, ndmp_write);
}
void BM_RawRead(benchmark::State &state)
{
    run(state, raw_read);
}
void BM_NdmpRead(benchmark::State &state)
{
    run(state, ndmp_read);
}

#define KD_SIZES Arg(64 << 10)->Arg(256 << 10)->Arg(2 << 20)->Iterations(1)->UseManualTime()
BENCHMARK(BM_RawWrite)->KD_SIZES;
BENCHMARK(BM_NdmpWrite)->KD_SIZES;
BENCHMARK(BM_RawRead)->KD_SIZES;
BENCHMARK(BM_NdmpRead)->KD_SIZES;

// The ratio run: for each direction and record size, rounds of a raw pass
// and an NDMP pass taken in turn, so that load from other programs falls on
// both alike, the side that goes first changing from round to round. Prints the median times, raw / NDMP of the medians (1.0 is
// parity) and the lowest and highest ratio of single rounds.
void ratio_run(int rounds)
{
    struct Kind {
        const char *dir;
        double (*raw)(size_t);
        double (*ndmp)(size_t);
    } kinds[] = {{"write", raw_write, ndmp_write}, {"read", raw_read, ndmp_read}};
    std::printf("\n%d rounds of %llu MiB\n%-6s %8s %10s %10s %9s %6s %6s\n", rounds,
                static_cast<unsigned long long>(total_bytes() >> 20), "dir", "record", "raw ms",
                "ndmp ms", "raw/ndmp", "low", "high");
    for (const Kind &k : kinds)
        for (size_t kib : {64, 256, 2048}) {
            std::vector<double> raw, ndmp, ratios;
            for (int r = 0; r < rounds; ++r) {
                if (kd_test::ours_first(size_t(r))) {
                    ndmp.push_back(k.ndmp(kib << 10));
                    raw.push_back(k.raw(kib << 10));
                } else {
                    raw.push_back(k.raw(kib << 10));
                    ndmp.push_back(k.ndmp(kib << 10));
                }
                if (raw.back() < 0 || ndmp.back() < 0) {
                    std::printf("%-6s %6zu K transfer failed\n", k.dir, kib);
                    return;
                }
                ratios.push_back(raw.back() / ndmp.back());
            }
            auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
            std::printf("%-6s %6zu K %10.0f %10.0f %9.2f %6.2f %6.2f\n", k.dir, kib,
                        kd_test::median(raw) * 1e3, kd_test::median(ndmp) * 1e3,
                        kd_test::median(raw) / kd_test::median(ndmp), *low, *high);
        }
    kd_test::print_load_average();
}

} // namespace

int main(int argc, char **argv)
{
    int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    int rounds = static_cast<int>(kd_test::take_flag(argc, argv, "rounds", 5));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    ratio_run(rounds);
    g_session.reset();
    benchmark::Shutdown();
    return 0;
}
