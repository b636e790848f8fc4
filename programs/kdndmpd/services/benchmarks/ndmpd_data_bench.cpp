// The data service's TCP data connection beside raw TCP: the test engine
// writes --bytes (default 1 GiB) in blocks of 256 KiB through
// DATA_START_BACKUP to the mover of a second session started with -T
// (it discards what it would write to tape), timed from the START_BACKUP
// to NOTIFY_DATA_HALTED, and the same backup through the local data path
// (MOVER_LISTEN and DATA_CONNECT LOCAL in one session); beside them a raw
// TCP copy of the same bytes in the same block size over loopback to a
// reader that discards them. The ratio is raw's time / the data
// service's (goal: at least 0.8), medians over
// --rounds (default 3), the two sides taking turns in first place.
//
//   kdndmpd_ndmpd_data_bench [--bytes=N] [--rounds=N] [--socket-buffer=N]
//
// --socket-buffer is kdndmpd's -S (the data sockets' buffers; default its
// own).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "testsupport/bench_support.h"

namespace
{

// The mover's record size and the size of a raw send. DATA_BLOCK_SIZE below gives the same size in
// KiB as text, so a change here needs "256" changed in both backups.
constexpr uint32_t kBlock = 256u << 10;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set from the flags before the first run. The backups ask for whole blocks only, so a multiple of
// 262144 keeps the sides equal: the default of 1 GiB becomes "blocks=4096".
uint64_t g_bytes = 0;
// 0 leaves -S off the servers' command line.
size_t g_socket_buffer = 0;

// A test fixture driven by hand instead of by the test runner: begin() and end() stand in for the
// runner's calls, and the empty TestBody() is there only so that the class can be instantiated.
// begin() must succeed before data_service() or local() is called; raw() needs no installation.
class Installation : public kd_test::NdmpdDevices
{
  public:
    void TestBody() override {}
    bool begin()
    {
        program = KDNDMPD_TEST_ENGINE;
        two_servers = true;
        SetUp();
        // A fatal assertion merely returns from the function it is in, so failure has to be asked
        // for after each step.
        if (HasFatalFailure()) return false;
        std::vector<std::string> words = {"-T"};
        if (g_socket_buffer > 0) words = {"-T", "-S", std::to_string(g_socket_buffer)};
        start(words);
        return !HasFatalFailure();
    }
    void end() { TearDown(); }

    // Seconds of one backup of g_bytes through the data service, or -1.
    double data_service()
    {
        // Two sessions on two servers: the data side talks to the first, the mover to the second,
        // so the blocks cross a TCP connection between them.
        kd_test::Dma data, mover;
        if (!data.connect(server.port()) || data.open(4) != 0 ||
            data.text_auth("backup", "right-pw") != 0 || !mover.connect(second_server.port()) ||
            mover.open(4) != 0 || mover.text_auth("backup", "right-pw") != 0)
            return -1;
        ndmp_tape_open_request open{const_cast<char *>(drive_dir.c_str()), 1};
        ndmp_mover_set_record_size_request rs{kBlock};
        // Offset 0 and the largest length the two words can hold, so that the window does not cut
        // the backup short.
        ndmp_mover_window_request window{{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
        if (mover.body_error(0x300, &open) != 0 || mover.body_error(0xA08, &rs) != 0 ||
            mover.body_error(0xA05, &window) != 0)
            return -1;
        ndmp_mover_listen_request listen{0, NDMP_ADDR_TCP};
        void *reply = nullptr;
        if (mover.request(0xA01, &listen, &reply) != 0 || reply == nullptr) return -1;
        auto *r = static_cast<ndmp_mover_listen_reply *>(reply);
        if (r->error != 0 || r->connect_addr.u.tcp.tcp_len == 0) return -1;
        // The address is copied out because the reply is freed before the connect request uses it.
        // Its environment pointer would still lead into the freed reply, so it is cleared.
        ndmp_tcp_addr address = r->connect_addr.u.tcp.tcp_val[0];
        address.addr_env_len = 0;
        address.addr_env_val = nullptr;
        ndmpFreeMessage(mover.conn());
        ndmp_data_connect_request connect{};
        connect.addr.addr_type = NDMP_ADDR_TCP;
        connect.addr.u.tcp.tcp_len = 1;
        connect.addr.u.tcp.tcp_val = &address;
        if (data.body_error(0x40A, &connect) != 0) return -1;
        std::string name = "blocks=" + std::to_string(g_bytes / kBlock);
        ndmp_pval env[] = {{const_cast<char *>("BEGINTREE"), const_cast<char *>("")},
                           {const_cast<char *>("NAME"), name.data()},
                           {const_cast<char *>("DATA_BLOCK_SIZE"), const_cast<char *>("256")}};
        ndmp_data_start_backup_request start{const_cast<char *>("tar"), 3, env};
        // Logins, tape open and connection are done by now and stay out of the time.
        const double t0 = now();
        if (data.body_error(0x401, &start) != 0) return -1;
        uint32_t reason = 0;
        // Each pass scans the whole list of posts again, then waits for one more than it holds. A
        // wait that brings nothing is repeated until 600 seconds have passed since the start.
        for (bool halted = false; !halted;) {
            for (const kd_test::DmaPost &p : data.posts())
                if (p.code == 0x501) halted = true, reason = p.reason;
            if (!halted && !data.wait_posts(data.posts().size() + 1) && now() - t0 > 600) return -1;
        }
        // A halt for a reason other than 1 yields -1 in place of a time. The time is taken before
        // the clean-up requests below, whose errors are ignored.
        const double t = reason == 1 ? now() - t0 : -1;
        data.body_error(0x407, nullptr);
        // The mover's halt was not waited for, so it is aborted before it is stopped; local()
        // waits for that halt and sends only the stop.
        mover.body_error(0xA03, nullptr);
        mover.body_error(0xA04, nullptr);
        mover.body_error(0x301, nullptr);
        return t;
    }

    // Seconds of the same backup through the local data path: data service
    // and mover of one session, the blocks in the mover's data-path area.
    double local()
    {
        kd_test::Dma dma;
        if (!dma.connect(server.port()) || dma.open(4) != 0 ||
            dma.text_auth("backup", "right-pw") != 0)
            return -1;
        ndmp_tape_open_request open{const_cast<char *>(drive_dir.c_str()), 1};
        ndmp_mover_set_record_size_request rs{kBlock};
        ndmp_mover_window_request window{{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
        if (dma.body_error(0x300, &open) != 0 || dma.body_error(0xA08, &rs) != 0 ||
            dma.body_error(0xA05, &window) != 0)
            return -1;
        ndmp_mover_listen_request listen{0, NDMP_ADDR_LOCAL};
        void *reply = nullptr;
        if (dma.request(0xA01, &listen, &reply) != 0 || reply == nullptr) return -1;
        // Read out before the message that holds it is freed.
        const uint32_t listened = static_cast<ndmp_mover_listen_reply *>(reply)->error;
        ndmpFreeMessage(dma.conn());
        ndmp_data_connect_request connect{};
        connect.addr.addr_type = NDMP_ADDR_LOCAL;
        if (listened != 0 || dma.body_error(0x40A, &connect) != 0) return -1;
        std::string name = "blocks=" + std::to_string(g_bytes / kBlock);
        ndmp_pval env[] = {{const_cast<char *>("BEGINTREE"), const_cast<char *>("")},
                           {const_cast<char *>("NAME"), name.data()},
                           {const_cast<char *>("DATA_BLOCK_SIZE"), const_cast<char *>("256")}};
        ndmp_data_start_backup_request start{const_cast<char *>("tar"), 3, env};
        const double t0 = now();
        if (dma.body_error(0x401, &start) != 0) return -1;
        uint32_t reason = 0;
        double t = -1;
        // One session receives both halts, and they may come in either order. The time stops at
        // the data halt, as in data_service(), while the loop goes on until the mover has halted
        // too, so that it can be stopped. The check of data keeps a later scan of the same post
        // from moving the time.
        for (bool data = false, mover = false; !data || !mover;) {
            for (const kd_test::DmaPost &p : dma.posts()) {
                if (p.code == 0x501 && !data) {
                    data = true, reason = p.reason;
                    t = now() - t0;
                }
                if (p.code == 0x503) mover = true;
            }
            if ((!data || !mover) && !dma.wait_posts(dma.posts().size() + 1) && now() - t0 > 600)
                return -1;
        }
        dma.body_error(0x407, nullptr);
        dma.body_error(0xA04, nullptr);
        dma.body_error(0x301, nullptr);
        return reason == 1 ? t : -1;
    }

    // Seconds of the same bytes in the same blocks over raw loopback TCP.
    static double raw()
    {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof in;
        if (bind(listener, reinterpret_cast<sockaddr *>(&in), len) != 0 || ::listen(listener, 1) != 0)
            return -1;
        // The port was left 0 for the kernel to choose; this reads the chosen one back for the
        // connect below.
        getsockname(listener, reinterpret_cast<sockaddr *>(&in), &len);
        std::vector<char> block(kBlock);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 % 251);
        // Unlike the backups, this time includes making the connection.
        const double t0 = now();
        std::thread reader([listener] {
            int fd = accept(listener, nullptr, nullptr);
            std::vector<char> buf(kBlock);
            while (recv(fd, buf.data(), buf.size(), 0) > 0) {
            }
            ::close(fd);
        });
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&in), len) == 0)
            for (uint64_t sent = 0; sent < g_bytes;) {
                // A send may take only part of the block, so what was really taken is counted.
                // Each send offers a full block, so the total can pass g_bytes. MSG_NOSIGNAL turns
                // a lost reader into an error instead of a signal that ends the process.
                ssize_t w = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += static_cast<uint64_t>(w);
            }
        ::close(fd);
        // The sender's close above ends the reader's loop, so it has to come before the join.
        // Joining ahead of the final clock reading counts the bytes until they are received, not
        // just handed to the kernel.
        reader.join();
        ::close(listener);
        return now() - t0;
    }
};

} // namespace

int main(int argc, char **argv)
{
    // The same binary also serves as its own helper process; a result of 0 or more is that
    // helper's exit status.
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    g_bytes = kd_test::take_flag(argc, argv, "bytes", size_t(1) << 30);
    const int rounds = int(kd_test::take_flag(argc, argv, "rounds", 3));
    g_socket_buffer = kd_test::take_flag(argc, argv, "socket-buffer", 0);
    benchmark::Initialize(&argc, argv);
    // A count of 1 shows GoogleTest the program name alone. It is initialised because the fixture
    // relies on its assertions.
    int gargc = 1;
    testing::InitGoogleTest(&gargc, argv);
    Installation inst;
    if (!inst.begin()) {
        std::fprintf(stderr, "the installation could not be made\n");
        return 1;
    }
    std::vector<double> ours, reference, local;
    for (int round = 0; round < rounds; ++round) {
        // Raw TCP goes before or after the pair of backups by turns, so that neither side always
        // gains from a warmed-up machine.
        const bool ours_first = kd_test::ours_first(static_cast<size_t>(round));
        if (!ours_first) reference.push_back(Installation::raw());
        ours.push_back(inst.data_service());
        local.push_back(inst.local());
        if (ours_first) reference.push_back(Installation::raw());
    }
    const double ref = kd_test::median(reference), t = kd_test::median(ours),
                 l = kd_test::median(local);
    std::printf("raw TCP, blocks of 256 KiB: %.3f s for %llu bytes\n", ref,
                static_cast<unsigned long long>(g_bytes));
    // Raw 0.500 s against 0.625 s prints 0.80. A median that is not positive, as failed runs give,
    // prints 0.00 instead of a ratio.
    std::printf("data service over TCP to a mover with -T: %.3f s, raw / data service %.2f\n", t,
                t > 0 ? ref / t : 0.0);
    std::printf("data service through the local data path: %.3f s, raw / local path %.2f\n", l,
                l > 0 ? ref / l : 0.0);
    kd_test::print_load_average();
    inst.end();
    return 0;
}
