// A QMT backup beside a plain shared-memory copy: a test QMT client (a
// thread of this program, as the database's module would be in its own
// process) fills with memcpy and offers --bytes (default 1 GiB) in blocks
// of 256 KiB through a QMT area to kdndmpd started with -T (its mover
// discards what it would write to tape); timed from DATA_START_BACKUP to
// NOTIFY_DATA_HALTED.
// The piece goes over a LOCAL data connection, where data service and
// mover share the mover's process and the blocks go from the area to the
// tape writes by a call, and, for comparison, over TCP from the data
// service of one session to the mover of another.
// Beside it two processes copy the same bytes through a shared-memory ring
// of 256 KiB slots with memcpy on each side and post/wait between them.
// The ratio is the ring's time / the LOCAL QMT backup's (goal: at least
// 0.8), medians over --rounds (default 3), the ring and the LOCAL backup
// taking turns in first place; the TCP backup and a raw loopback TCP copy
// of the same bytes show what a data connection over TCP allows.
//
//   kdndmpd_ndmpd_qmt_bench [--bytes=N] [--rounds=N] [--socket-buffer=N]
//
// --socket-buffer is kdndmpd's -S (the data sockets' buffers; default its
// own).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/errors/errors.h"
#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "programs/testsupport/qmt_test_client.h"
#include "testsupport/bench_support.h"
#include "testsupport/helper_process.h"

namespace
{

constexpr uint32_t kBlock = 256u << 10;
constexpr uint32_t kAreaBlocks = 8;
constexpr unsigned kWaitUsec = 100000;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t g_bytes = 0;
size_t g_socket_buffer = 0;

// The client's side of one piece: every block offered again as soon as it
// comes back, until count blocks went; then the end of the piece and of
// the session.
void client_piece(const std::string &name, uint64_t count, std::atomic<int> *ready)
{
    er__init();
    tio__init();
    {
        kd_test::QmtClient c;
        kd_test::QmtClientLayout layout;
        layout.blocks = kAreaBlocks;
        layout.blocking_factor = kBlock / 512;
        layout.quil = 1;
        layout.lowest_level = QMT_LEVEL_ERROR;
        int err = 0;
        if (!c.create(name, layout, &err)) {
            *ready = -1;
            return;
        }
        std::vector<unsigned char> source(kBlock);
        for (uint32_t k = 0; k < kBlock; ++k)
            source[k] = static_cast<unsigned char>(k * 131 % 251);
        for (unsigned i = 0; i < kAreaBlocks; ++i)
            std::memcpy(c.block(i), source.data(), kBlock);
        c.set_ready();
        c.set_state(QMT_STATE_TRANSFER);
        uint64_t offered = 0;
        for (unsigned i = 0; i < kAreaBlocks && offered < count; ++i, ++offered) c.offer(i);
        *ready = 1;
        while (offered < count) {
            const int r = c.take_returned();
            if (r < 0) {
                c.wait(kWaitUsec);
                continue;
            }
            // The database fills each block it offers, as the ring's
            // producer copies each slot.
            std::memcpy(c.block(static_cast<unsigned>(r)), source.data(), kBlock);
            c.offer(static_cast<unsigned>(r));
            ++offered;
        }
        c.set_state(QMT_STATE_FILE_CLOSE);
        for (int spins = 0; c.state() == QMT_STATE_FILE_CLOSE || c.state() == QMT_STATE_TRANSFER;
             ++spins)
            c.wait(kWaitUsec);
        if (c.state() == QMT_STATE_SERVICE_DONE) c.set_state(QMT_STATE_CLIENT_ENDED);
        while (c.state() != QMT_STATE_SERVICE_LEFT) c.wait(kWaitUsec);
    }
    tio__term();
    er__term();
}

// The reference's ring: a header of put and get indexes and the two
// sides' wait flags, the post/wait context, then the slots.
constexpr int kRingPut = 0, kRingGet = 4, kRingProducerWaits = 8, kRingConsumerWaits = 12;
constexpr int kRingPw = 64, kRingSlots = 4096;
constexpr uint32_t kRingCount = kAreaBlocks;

std::atomic<uint32_t> *ring_word(unsigned char *a, int offset)
{
    return reinterpret_cast<std::atomic<uint32_t> *>(a + offset);
}

// The consumer of the reference ring in a process of its own: area name,
// bytes. Copies every slot out and gives it back.
KD_TEST_HELPER(ring_consumer)
{
    er__init();
    tio__init();
    ssm__init();
    pw__init();
    ssm_handle *h = nullptr;
    int err = 0;
    if (!ssm__attach(argv[0], 0, nullptr, 0, &h, &err)) return 2;
    auto *a = static_cast<unsigned char *>(h->address);
    pw_local_context pw{};
    pw_wait_id wid{};
    if (!pw__ctxinit(&pw, reinterpret_cast<pw_shared_context *>(a + kRingPw), nullptr, &wid, 1, 0,
                     0, &err))
        return 3;
    const uint64_t bytes = std::strtoull(argv[1], nullptr, 10);
    std::vector<unsigned char> out(kBlock);
    const pw_wait_id producer{PW_WID_ATTACHED, 0};
    kd_test::helper_ready();
    for (uint64_t got = 0; got < bytes; got += kBlock) {
        uint32_t get = ring_word(a, kRingGet)->load();
        while (ring_word(a, kRingPut)->load() == get) {
            ring_word(a, kRingConsumerWaits)->store(1);
            if (ring_word(a, kRingPut)->load() == get) pw__wait(&pw, kWaitUsec, nullptr, &err);
            ring_word(a, kRingConsumerWaits)->store(0);
        }
        std::memcpy(out.data(), a + kRingSlots + size_t(get) * kBlock, kBlock);
        ring_word(a, kRingGet)->store((get + 1) % kRingCount);
        if (ring_word(a, kRingProducerWaits)->load() != 0) pw__post(&pw, &producer, nullptr, &err);
    }
    pw__ctxreset(&pw, nullptr, 0, &err);
    ssm__detach(h, &err);
    return out[0] == 0xff ? 0 : 0;
}

class Installation : public kd_test::NdmpdDevices
{
  public:
    void TestBody() override {}
    bool begin()
    {
        program = KDNDMPD_PROGRAM;
        two_servers = true;
        SetUp();
        if (HasFatalFailure()) return false;
        std::vector<std::string> words = {"-T"};
        if (g_socket_buffer > 0) words = {"-T", "-S", std::to_string(g_socket_buffer)};
        start(words);
        return !HasFatalFailure();
    }
    void end() { TearDown(); }

    static bool open_session(kd_test::Dma &d, uint16_t port)
    {
        return d.connect(port) && d.open(4) == 0 && d.text_auth("backup", "right-pw") == 0;
    }

    // The mover's tape, records of a block, an unbounded window.
    bool ready_mover(kd_test::Dma &mover)
    {
        ndmp_tape_open_request open{const_cast<char *>(drive_dir.c_str()), 1};
        ndmp_mover_set_record_size_request rs{kBlock};
        ndmp_mover_window_request window{{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
        return mover.body_error(0x300, &open) == 0 && mover.body_error(0xA08, &rs) == 0 &&
               mover.body_error(0xA05, &window) == 0;
    }

    // Seconds of one QMT backup of g_bytes over TCP, or -1.
    double qmt_tcp()
    {
        kd_test::Dma data, mover;
        if (!open_session(data, server.port()) || !open_session(mover, second_server.port()) ||
            !ready_mover(mover))
            return -1;
        ndmp_mover_listen_request listen{0, NDMP_ADDR_TCP};
        void *reply = nullptr;
        if (mover.request(0xA01, &listen, &reply) != 0 || reply == nullptr) return -1;
        auto *r = static_cast<ndmp_mover_listen_reply *>(reply);
        if (r->error != 0 || r->connect_addr.u.tcp.tcp_len == 0) return -1;
        ndmp_tcp_addr address = r->connect_addr.u.tcp.tcp_val[0];
        address.addr_env_len = 0;
        address.addr_env_val = nullptr;
        ndmpFreeMessage(mover.conn());
        ndmp_data_connect_request connect{};
        connect.addr.addr_type = NDMP_ADDR_TCP;
        connect.addr.u.tcp.tcp_len = 1;
        connect.addr.u.tcp.tcp_val = &address;
        if (data.body_error(0x40A, &connect) != 0) return -1;
        const double t = moved_all(mover, piece(data, kd_test::qmt_area_name()));
        end_mover(mover);
        return t;
    }

    // Seconds of one QMT backup of g_bytes over LOCAL, or -1: one session,
    // its mover told the client's area before it listens.
    double qmt_local()
    {
        kd_test::Dma dma;
        if (!open_session(dma, server.port()) || !ready_mover(dma)) return -1;
        const std::string name = kd_test::qmt_area_name();
        ndmp_pval shm{const_cast<char *>("SHMID"), const_cast<char *>(name.c_str())};
        ndmp_kdn_pval_list mover_args{1, &shm};
        if (dma.body_error(0x20C00303, &mover_args) != 0) return -1;
        ndmp_mover_listen_request listen{0, NDMP_ADDR_LOCAL};
        if (dma.body_error(0xA01, &listen) != 0) return -1;
        ndmp_data_connect_request connect{};
        connect.addr.addr_type = NDMP_ADDR_LOCAL;
        if (dma.body_error(0x40A, &connect) != 0) return -1;
        const double t = moved_all(dma, piece(dma, name));
        end_mover(dma);
        return t;
    }

    // A backup whose mover did not move every byte of the piece is no
    // measure.
    static double moved_all(kd_test::Dma &mover, double t)
    {
        void *reply = nullptr;
        if (t < 0 || mover.request(0xA00, nullptr, &reply) != 0 || reply == nullptr) return -1;
        auto *r = static_cast<ndmp_mover_get_state_reply *>(reply);
        const uint64_t bytes = (uint64_t{r->bytes_moved.high} << 32) | r->bytes_moved.low;
        ndmpFreeMessage(mover.conn());
        if (bytes >= g_bytes) return t;
        std::fprintf(stderr, "the mover moved %llu bytes of %llu\n",
                     static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(g_bytes));
        return -1;
    }

    static void end_mover(kd_test::Dma &mover)
    {
        mover.body_error(0xA03, nullptr);
        mover.body_error(0xA04, nullptr);
        mover.body_error(0x301, nullptr);
    }

    // The client's piece through the connected data service.
    static double piece(kd_test::Dma &data, const std::string &name)
    {
        std::atomic<int> ready{0};
        std::thread client(client_piece, name, g_bytes / kBlock, &ready);
        while (ready.load() == 0) std::this_thread::yield();
        double t = -1;
        if (ready.load() > 0) t = backup(data, name);
        client.join();
        return t;
    }

    static double backup(kd_test::Dma &data, const std::string &name)
    {
        std::string factor = std::to_string(kBlock / 512);
        ndmp_pval options[] = {{const_cast<char *>("KD_SHM"), const_cast<char *>(name.c_str())},
                               {const_cast<char *>("KD_BLOCKING_FACTOR"), factor.data()}};
        ndmp_kdn_pval_list args{2, options};
        void *reply = nullptr;
        if (data.request(0x20C00302, &args, &reply) != 0 || reply == nullptr) return -1;
        const uint32_t error = static_cast<ndmp_kdn_args_reply *>(reply)->error;
        ndmpFreeMessage(data.conn());
        if (error != 0) return -1;
        ndmp_pval env[] = {{const_cast<char *>("DATA_BLOCK_SIZE"), const_cast<char *>("256")}};
        ndmp_data_start_backup_request start{const_cast<char *>("tar"), 1, env};
        const double t0 = now();
        if (data.body_error(0x401, &start) != 0) return -1;
        uint32_t reason = 0;
        for (bool halted = false; !halted;) {
            for (const kd_test::DmaPost &p : data.posts())
                if (p.code == 0x501) halted = true, reason = p.reason;
            if (!halted && !data.wait_posts(data.posts().size() + 1) && now() - t0 > 600) return -1;
        }
        const double t = reason == 1 ? now() - t0 : -1;
        data.body_error(0x407, nullptr);
        return t;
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
        getsockname(listener, reinterpret_cast<sockaddr *>(&in), &len);
        std::vector<char> block(kBlock);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 % 251);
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
                ssize_t w = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += static_cast<uint64_t>(w);
            }
        ::close(fd);
        reader.join();
        ::close(listener);
        return now() - t0;
    }

    // Seconds of the same bytes through the reference ring, or -1.
    static double ring()
    {
        er__init();
        tio__init();
        ssm__init();
        pw__init();
        const std::string name = kd_test::qmt_area_name();
        ssm_handle *h = nullptr;
        int err = 0;
        if (!ssm__attach(name.c_str(), kRingSlots + int(kRingCount * kBlock), nullptr,
                         SSM_ATTACH_CREATE, &h, &err))
            return -1;
        auto *a = static_cast<unsigned char *>(h->address);
        pw_local_context pw{};
        pw_wait_id wid{};
        double t = -1;
        if (pw__ctxinit(&pw, reinterpret_cast<pw_shared_context *>(a + kRingPw), nullptr, &wid, 0,
                        2, PW_CTX_CREATE, &err)) {
            std::vector<unsigned char> block(kBlock);
            for (size_t k = 0; k < block.size(); ++k)
                block[k] = static_cast<unsigned char>(k * 131 % 251);
            kd_test::HelperProcess consumer;
            if (consumer.start("ring_consumer", {name, std::to_string(g_bytes)}) &&
                consumer.wait_ready()) {
                const pw_wait_id other{PW_WID_ATTACHED, 1};
                const double t0 = now();
                for (uint64_t sent = 0; sent < g_bytes; sent += kBlock) {
                    const uint32_t put = ring_word(a, kRingPut)->load();
                    const uint32_t next = (put + 1) % kRingCount;
                    while (ring_word(a, kRingGet)->load() == next) {
                        ring_word(a, kRingProducerWaits)->store(1);
                        if (ring_word(a, kRingGet)->load() == next)
                            pw__wait(&pw, kWaitUsec, nullptr, &err);
                        ring_word(a, kRingProducerWaits)->store(0);
                    }
                    std::memcpy(a + kRingSlots + size_t(put) * kBlock, block.data(), kBlock);
                    ring_word(a, kRingPut)->store(next);
                    if (ring_word(a, kRingConsumerWaits)->load() != 0)
                        pw__post(&pw, &other, nullptr, &err);
                }
                int status = 0;
                if (consumer.wait_exit(&status) && kd_test::exited_with(status, 0)) t = now() - t0;
            }
            pw__ctxreset(&pw, reinterpret_cast<pw_shared_context *>(a + kRingPw), PW_RESET_CLEAR,
                         &err);
        }
        ssm__detach(h, &err);
        pw__term();
        ssm__term();
        tio__term();
        er__term();
        return t;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    g_bytes = kd_test::take_flag(argc, argv, "bytes", size_t(1) << 30);
    const int rounds = int(kd_test::take_flag(argc, argv, "rounds", 3));
    g_socket_buffer = kd_test::take_flag(argc, argv, "socket-buffer", 0);
    benchmark::Initialize(&argc, argv);
    int gargc = 1;
    testing::InitGoogleTest(&gargc, argv);
    Installation inst;
    if (!inst.begin()) {
        std::fprintf(stderr, "the installation could not be made\n");
        return 1;
    }
    std::vector<double> ours, reference, qmt_tcp, tcp;
    for (int round = 0; round < rounds; ++round) {
        const bool ours_first = kd_test::ours_first(static_cast<size_t>(round));
        if (!ours_first) reference.push_back(Installation::ring());
        ours.push_back(inst.qmt_local());
        if (ours_first) reference.push_back(Installation::ring());
        qmt_tcp.push_back(inst.qmt_tcp());
        tcp.push_back(Installation::raw());
    }
    const double ref = kd_test::median(reference), t = kd_test::median(ours),
                 q = kd_test::median(qmt_tcp), r = kd_test::median(tcp);
    std::printf("shared-memory ring, memcpy and post/wait, slots of 256 KiB: %.3f s for %llu "
                "bytes\n",
                ref, static_cast<unsigned long long>(g_bytes));
    std::printf("QMT backup to a LOCAL mover with -T: %.3f s, ring / QMT %.2f (goal 0.8)\n", t,
                t > 0 ? ref / t : 0.0);
    // Over TCP the piece crosses loopback between two processes.
    std::printf("QMT backup over TCP to a mover with -T: %.3f s, ring / QMT %.2f\n", q,
                q > 0 ? ref / q : 0.0);
    std::printf("raw loopback TCP, blocks of 256 KiB: %.3f s, raw TCP / QMT over TCP %.2f\n", r,
                q > 0 ? r / q : 0.0);
    kd_test::print_load_average();
    inst.end();
    return 0;
}
