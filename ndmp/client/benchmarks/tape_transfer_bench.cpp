// np__tape_write and np__tape_read against the NDMP test server over
// loopback (writes dropped, reads served from memory) beside a raw TCP copy
// of the same bytes in the same record sizes, in one run: 1 GiB (or
// KD_BENCH_BYTES) per pass in records of 64 KiB, 256 KiB and 2 MiB. The
// closing table gives each ratio (raw time / NDMP time, 1.0 is parity).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ndmp/client/np.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "testsupport/helper_process.h"

namespace
{

uint64_t total_bytes()
{
    const char *v = std::getenv("KD_BENCH_BYTES");
    return v != nullptr ? std::strtoull(v, nullptr, 0) : uint64_t{1} << 30;
}

std::map<std::string, double> g_seconds;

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

void record(const std::string &name, benchmark::State &state, double seconds)
{
    g_seconds[name + "/" + std::to_string(state.range(0) >> 10)] = seconds;
    state.SetBytesProcessed(static_cast<int64_t>(total_bytes()));
}

void BM_NdmpWrite(benchmark::State &state)
{
    Session &s = session();
    std::vector<char> data(static_cast<size_t>(state.range(0)), 'x');
    np_tape_buffer buf{static_cast<uint32_t>(data.size()), data.data()};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t done = 0; done < total_bytes(); done += data.size()) {
            uint32_t written = 0;
            int err = 0;
            if (np__tape_write(s.h, &buf, &written, &err) == 0) state.SkipWithError("write");
        }
        record("ndmp write", state,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

void BM_NdmpRead(benchmark::State &state)
{
    Session &s = session();
    uint32_t size = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t done = 0; done < total_bytes(); done += size) {
            np_tape_buffer buf{};
            int err = 0;
            if (np__tape_read(s.h, size, &buf, &err) == 0) state.SkipWithError("read");
            benchmark::DoNotOptimize(buf.data);
            np__free_message(s.h, &err);
        }
        record("ndmp read", state,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

void BM_RawWrite(benchmark::State &state)
{
    std::vector<char> data(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        RawPair pair(false, 0);
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t done = 0; done < total_bytes(); done += data.size())
            for (size_t off = 0; off < data.size();) {
                ssize_t n = write(pair.client, data.data() + off, data.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        record("raw write", state,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

void BM_RawRead(benchmark::State &state)
{
    std::vector<char> data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        RawPair pair(true, total_bytes());
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t done = 0; done < total_bytes(); done += data.size())
            for (size_t off = 0; off < data.size();) {
                ssize_t n = read(pair.client, data.data() + off, data.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        record("raw read", state,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

#define KD_SIZES Arg(64 << 10)->Arg(256 << 10)->Arg(2 << 20)->Iterations(1)->UseRealTime()
BENCHMARK(BM_RawWrite)->KD_SIZES;
BENCHMARK(BM_NdmpWrite)->KD_SIZES;
BENCHMARK(BM_RawRead)->KD_SIZES;
BENCHMARK(BM_NdmpRead)->KD_SIZES;

} // namespace

int main(int argc, char **argv)
{
    int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_session.reset();
    std::printf("\n%-6s %8s %10s\n", "dir", "record", "raw/ndmp");
    for (const char *dir : {"write", "read"})
        for (int kib : {64, 256, 2048}) {
            std::string k = "/" + std::to_string(kib);
            double raw = g_seconds["raw " + std::string(dir) + k];
            double ndmp = g_seconds["ndmp " + std::string(dir) + k];
            std::printf("%-6s %6d K %10.2f\n", dir, kib, ndmp > 0 ? raw / ndmp : 0.0);
        }
    benchmark::Shutdown();
    return 0;
}
