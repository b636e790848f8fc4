// The mover's backup direction beside dd: a loopback peer streams --bytes
// (default 1 GiB) through MOVER_LISTEN to a blank virtual tape (records of
// 64 KiB, 256 KiB and 1 MiB), timed from the peer's connect to the halt
// and the TAPE_CLOSE whose file mark puts the tape on disk; beside it
// "dd bs=256k conv=fsync" of the same bytes from a pipe into a file in the
// tape's directory. The ratio is dd's time / the mover's (goal at 256 KiB:
// at least 0.9), medians over --rounds (default 1), the two sides taking
// turns in first place.
//
//   kdndmpd_ndmpd_mover_bench [--bytes=N] [--rounds=N] [--socket-buffer=N] [--discard=1]
//
// --socket-buffer is kdndmpd's -S (the data socket's buffer; default its
// own); --discard=1 gives it -T, so that the tape's share of the time shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/devices/virtual_devices.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "testsupport/bench_support.h"

namespace
{

constexpr uint64_t kAll = ~uint64_t{0};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t g_bytes = 0;
size_t g_socket_buffer = 0;
bool g_discard = false;

class Installation : public kd_test::NdmpdDevices
{
  public:
    void TestBody() override {}
    bool begin()
    {
        SetUp();
        if (HasFatalFailure()) return false;
        std::vector<std::string> words;
        if (g_socket_buffer > 0) words = {"-S", std::to_string(g_socket_buffer)};
        if (g_discard) words.push_back("-T");
        start(words);
        return !HasFatalFailure();
    }
    void end() { TearDown(); }
    bool blank_tape(const std::string &name)
    {
        int err = 0;
        unlink((lib_dir + "/dte1").c_str());
        const uint32_t megabytes = static_cast<uint32_t>(g_bytes >> 20) + 256;
        return rvt__make_tape((lib_dir + "/" + name).c_str(), megabytes, 0, &err) &&
               rvt__write_tape_name(lib_dir.c_str(), 1, name.c_str(), &err);
    }
    void drop_tape(const std::string &name)
    {
        int err = 0;
        rvt__rm_tape((lib_dir + "/" + name).c_str(), &err);
    }
    // Seconds of one backup of g_bytes in records of size, or -1.
    double backup(uint32_t size)
    {
        kd_test::Dma dma;
        if (!dma.connect(server.port()) || dma.open(4) != 0 ||
            dma.text_auth("backup", "right-pw") != 0)
            return -1;
        ndmp_tape_open_request open{const_cast<char *>(drive_dir.c_str()), 1};
        ndmp_mover_set_record_size_request rs{size};
        ndmp_mover_window_request window{{0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
        window.offset = {0, 0};
        if (dma.body_error(0x300, &open) != 0 || dma.body_error(0xA08, &rs) != 0 ||
            dma.body_error(0xA05, &window) != 0)
            return -1;
        ndmp_mover_listen_request listen{0, NDMP_ADDR_TCP};
        void *reply = nullptr;
        if (dma.request(0xA01, &listen, &reply) != 0 || reply == nullptr) return -1;
        auto *r = static_cast<ndmp_mover_listen_reply *>(reply);
        if (r->error != 0 || r->connect_addr.u.tcp.tcp_len == 0) return -1;
        const uint32_t ip = r->connect_addr.u.tcp.tcp_val[0].ip_addr;
        const uint16_t port = r->connect_addr.u.tcp.tcp_val[0].port;
        ndmpFreeMessage(dma.conn());
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 131 % 251);
        const double t0 = now();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(ip);
        in.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0) return -1;
        for (uint64_t sent = 0; sent < g_bytes;) {
            size_t n = std::min<uint64_t>(chunk.size(), g_bytes - sent);
            ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
            if (w <= 0) return -1;
            sent += static_cast<uint64_t>(w);
        }
        ::close(fd);
        for (bool halted = false; !halted;) {
            for (const kd_test::DmaPost &p : dma.posts())
                if (p.code == 0x503) halted = true;
            if (!halted && !dma.wait_posts(dma.posts().size() + 1) && now() - t0 > 600) return -1;
        }
        if (dma.body_error(0xA04, nullptr) != 0 || dma.body_error(0x301, nullptr) != 0) return -1;
        return now() - t0;
    }
    // Seconds of dd of the same bytes from a pipe into a file beside the tape.
    double dd()
    {
        const std::string file = lib_dir + "/dd.out";
        const std::string cmd = "dd bs=256k conv=fsync status=none of=" + file;
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 131 % 251);
        const double t0 = now();
        FILE *p = popen(cmd.c_str(), "w");
        if (p == nullptr) return -1;
        for (uint64_t sent = 0; sent < g_bytes;) {
            size_t n = std::min<uint64_t>(chunk.size(), g_bytes - sent);
            if (std::fwrite(chunk.data(), 1, n, p) != n) break;
            sent += n;
        }
        const int status = pclose(p);
        const double t = now() - t0;
        unlink(file.c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    g_bytes = kd_test::take_flag(argc, argv, "bytes", size_t(1) << 30);
    const int rounds = int(kd_test::take_flag(argc, argv, "rounds", 1));
    g_socket_buffer = kd_test::take_flag(argc, argv, "socket-buffer", 0);
    g_discard = kd_test::take_flag(argc, argv, "discard", 0) != 0;
    benchmark::Initialize(&argc, argv);
    int gargc = 1;
    testing::InitGoogleTest(&gargc, argv);
    Installation inst;
    if (!inst.begin()) {
        std::fprintf(stderr, "the installation could not be made\n");
        return 1;
    }
    std::map<uint32_t, std::vector<double>> mover;
    std::vector<double> reference;
    int tape = 0;
    for (int round = 0; round < rounds; ++round) {
        for (uint32_t size : {64u << 10, 256u << 10, 1u << 20}) {
            const std::string name = "B" + std::to_string(++tape);
            const bool ours_first = kd_test::ours_first(static_cast<size_t>(round));
            if (size == (256u << 10) && !ours_first) reference.push_back(inst.dd());
            if (!inst.blank_tape(name)) return 1;
            sync();
            mover[size].push_back(inst.backup(size));
            inst.drop_tape(name);
            if (size == (256u << 10) && ours_first) reference.push_back(inst.dd());
        }
    }
    const double ref = kd_test::median(reference);
    std::printf("dd bs=256k, fsync: %.3f s for %llu bytes\n", ref,
                static_cast<unsigned long long>(g_bytes));
    for (const auto &[size, times] : mover) {
        const double t = kd_test::median(times);
        std::printf("mover, records of %u KiB: %.3f s, dd / mover %.2f\n", size >> 10, t,
                    t > 0 ? ref / t : 0.0);
    }
    kd_test::print_load_average();
    inst.end();
    return 0;
}
