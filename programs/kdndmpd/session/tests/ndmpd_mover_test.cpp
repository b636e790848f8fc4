// MOVER requests through kdndmpd's mover service on a virtual tape of this
// host: the DMA is the test's NDMP connection, the data side a plain
// socket of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/devices/virtual_devices.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "testsupport/file_watch.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/text_split.h"

namespace
{

using kd_test::Dma;

constexpr uint32_t kMoverTapeOpen = 0x300, kMoverTapeClose = 0x301, kMoverTapeMtio = 0x303,
                   kMoverTapeRead = 0x305, kTapeWrite = 0x304;
constexpr uint32_t kState = 0xA00, kListen = 0xA01, kContinue = 0xA02, kAbort = 0xA03,
                   kStop = 0xA04, kMoverSetWindow = 0xA05, kRead = 0xA06, kClose = 0xA07,
                   kMoverRecordSize = 0xA08, kConnect = 0xA09;
constexpr uint32_t kModeRead = 0, kModeWrite = 1;
constexpr uint32_t kMoverStateIdle = 0, kListening = 1, kMoverStateActive = 2, kPaused = 3,
                   kMoverStateHalted = 4;
constexpr uint32_t kHaltedPost = 0x503, kPausedPost = 0x504;
constexpr uint32_t kMoverConnectClosed = 1, kMoverInternalError = 3, kMediaError = 5;
constexpr uint32_t kPauseEom = 1, kPauseSeek = 3, kPauseEow = 5;
constexpr uint64_t kAll = ~uint64_t{0};
// A window that does not end, from an offset other than 0.
constexpr uint64_t kLong = uint64_t{1} << 40;
constexpr uint32_t kMoverRecord = 65536;

ndmp_u_quad quad(uint64_t v)
{
    return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

uint64_t u64(ndmp_u_quad q)
{
    return (uint64_t{q.high} << 32) | q.low;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed + i / 977) % 251);
    return s;
}

// The data side: a plain socket to the mover's address.
class Peer
{
  public:
    ~Peer() { close(); }
    bool connect(uint32_t ip, uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(ip);
        in.sin_port = htons(port);
        return ::connect(fd_, reinterpret_cast<sockaddr *>(&in), sizeof in) == 0;
    }
    void adopt(int fd) { fd_ = fd; }
    bool send(const std::string &data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads n bytes within 10 s.
    bool receive(size_t n, std::string *out)
    {
        out->clear();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out->size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[65536];
                ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
                if (got <= 0) return false;
                out->append(buf, static_cast<size_t>(got));
            }
            if (std::chrono::steady_clock::now() > until) return false;
        }
        return true;
    }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends a send in progress on another thread.
    void shutdown()
    {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

  private:
    int fd_ = -1;
};

struct MoverState {
    uint32_t error = 1000, mode = 0, state = 0, pause_reason = 0, halt_reason = 0, record_size = 0,
             record_num = 0;
    uint64_t bytes_moved = 0, window_offset = 0, window_length = 0, bytes_left = 0;
};

class NdmpdMover : public kd_test::NdmpdDevices
{
  protected:
    static uint32_t tape_open(Dma &dma, const std::string &device, uint32_t mode)
    {
        ndmp_tape_open_request req{const_cast<char *>(device.c_str()), mode};
        return dma.body_error(kMoverTapeOpen, &req);
    }
    static uint32_t mtio(Dma &dma, uint32_t op, uint32_t count)
    {
        ndmp_tape_mtio_request req{op, count};
        return dma.body_error(kMoverTapeMtio, &req);
    }
    static uint32_t tape_read(Dma &dma, uint32_t count, std::string *data)
    {
        ndmp_tape_read_request req{count};
        void *reply = nullptr;
        if (dma.request(kMoverTapeRead, &req, &reply) != 0 || reply == nullptr) return 1000;
        auto *r = static_cast<ndmp_tape_read_reply *>(reply);
        data->assign(r->data_in_val != nullptr ? r->data_in_val : "", r->data_in_len);
        uint32_t error = r->error;
        ndmpFreeMessage(dma.conn());
        return error;
    }
    static uint32_t tape_write(Dma &dma, const std::string &data)
    {
        ndmp_tape_write_request req{static_cast<uint32_t>(data.size()),
                                    const_cast<char *>(data.data())};
        void *reply = nullptr;
        if (dma.request(kTapeWrite, &req, &reply) != 0 || reply == nullptr) return 1000;
        uint32_t error = static_cast<ndmp_tape_write_reply *>(reply)->error;
        ndmpFreeMessage(dma.conn());
        return error;
    }
    static uint32_t record_size(Dma &dma, uint32_t n)
    {
        ndmp_mover_set_record_size_request req{n};
        return dma.body_error(kMoverRecordSize, &req);
    }
    static uint32_t window(Dma &dma, uint64_t offset, uint64_t length)
    {
        ndmp_mover_window_request req{quad(offset), quad(length)};
        return dma.body_error(kMoverSetWindow, &req);
    }
    static uint32_t mover_read(Dma &dma, uint64_t offset, uint64_t length)
    {
        ndmp_mover_window_request req{quad(offset), quad(length)};
        return dma.body_error(kRead, &req);
    }
    // A version-4 listen; *addresses gets the TCP addresses answered.
    static uint32_t listen(Dma &dma, uint32_t mode, uint32_t type,
                           std::vector<ndmp_tcp_addr> *addresses = nullptr)
    {
        ndmp_mover_listen_request req{mode, type};
        void *reply = nullptr;
        if (dma.request(kListen, &req, &reply) != 0 || reply == nullptr) return 1000;
        auto *r = static_cast<ndmp_mover_listen_reply *>(reply);
        if (addresses != nullptr && r->connect_addr.addr_type == NDMP_ADDR_TCP)
            addresses->assign(r->connect_addr.u.tcp.tcp_val,
                              r->connect_addr.u.tcp.tcp_val + r->connect_addr.u.tcp.tcp_len);
        uint32_t error = r->error;
        ndmpFreeMessage(dma.conn());
        return error;
    }
    static MoverState state(Dma &dma)
    {
        MoverState s;
        void *reply = nullptr;
        if (dma.request(kState, nullptr, &reply) != 0 || reply == nullptr) return s;
        auto *r = static_cast<ndmp_mover_get_state_reply *>(reply);
        s = {r->error,
             r->mode,
             r->state,
             r->pause_reason,
             r->halt_reason,
             r->record_size,
             r->record_num,
             u64(r->bytes_moved),
             u64(r->window_offset),
             u64(r->window_length),
             u64(r->bytes_left_to_read)};
        ndmpFreeMessage(dma.conn());
        return s;
    }
    // Waits (10 s) for a post of code and reason after the first `from`.
    static bool wait_post(Dma &dma, uint32_t code, uint32_t reason, size_t from = 0)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (size_t i = from; i < dma.posts().size(); ++i)
                if (dma.posts()[i].code == code && dma.posts()[i].reason == reason) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            dma.wait_posts(dma.posts().size() + 1);
        }
    }
    static int count_posts(const Dma &dma, uint32_t code)
    {
        int n = 0;
        for (const kd_test::DmaPost &p : dma.posts())
            if (p.code == code) ++n;
        return n;
    }
    // Whether a LOG holding text arrived, waiting for it (10 s): a service's
    // LOG follows the reply it belongs to.
    static bool logged(Dma &dma, const std::string &text)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (const kd_test::DmaPost &p : dma.posts())
                if (p.text.find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            dma.wait_posts(dma.posts().size() + 1);
        }
    }

    // Logs in at version 4, opens the drive read-write and prepares a
    // backup of 64 KiB records into a window of length; the peer connects.
    void backup(Dma &dma, Peer &peer, uint64_t length = kAll, int port = 0)
    {
        if (port == 0) {
            login(dma);
        } else {
            ASSERT_TRUE(dma.connect(port));
            ASSERT_EQ(dma.open(4), 0u);
            ASSERT_EQ(dma.text_auth("backup", "right-pw"), 0u);
        }
        ASSERT_EQ(tape_open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
        ASSERT_EQ(record_size(dma, kMoverRecord), NDMP_NO_ERR);
        ASSERT_EQ(window(dma, 0, length), NDMP_NO_ERR);
        std::vector<ndmp_tcp_addr> addresses;
        ASSERT_EQ(listen(dma, kModeRead, NDMP_ADDR_TCP, &addresses), NDMP_NO_ERR) << mover_log();
        ASSERT_FALSE(addresses.empty());
        EXPECT_EQ(state(dma).state, kListening);
        ASSERT_TRUE(peer.connect(addresses[0].ip_addr, addresses[0].port));
    }
    // The tape's records from its start up to the file mark.
    std::vector<std::string> tape_records(Dma &dma, uint32_t size)
    {
        std::vector<std::string> out;
        EXPECT_EQ(dma.body_error(kMoverTapeClose, nullptr), NDMP_NO_ERR);
        EXPECT_EQ(tape_open(dma, drive_dir, 0), NDMP_NO_ERR);
        EXPECT_EQ(mtio(dma, 4, 1), NDMP_NO_ERR);
        for (int i = 0; i < 100; ++i) {
            std::string r;
            if (tape_read(dma, size, &r) != NDMP_NO_ERR) break;
            out.push_back(r);
        }
        return out;
    }
};

// A DMA may size the mover's records before it opens the tape (the mover is
// IDLE): the request starts the mover service, and the size holds for the
// tape opened after it.
TEST_F(NdmpdMover, ARecordSizeBeforeTheTapeIsOpenedStartsTheMover)
{
    start();
    Dma dma;
    login(dma);
    EXPECT_EQ(record_size(dma, 0), NDMP_ILLEGAL_ARGS_ERR) << mover_log();
    ASSERT_EQ(record_size(dma, kMoverRecord), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(tape_open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    const MoverState s = state(dma);
    EXPECT_EQ(s.state, kMoverStateIdle);
    EXPECT_EQ(s.record_size, kMoverRecord);
    ASSERT_EQ(window(dma, 0, kAll), NDMP_NO_ERR);
    EXPECT_EQ(listen(dma, kModeWrite, NDMP_ADDR_TCP), NDMP_NO_ERR);
}

TEST_F(NdmpdMover, RequestsBeforeAndAroundTheService)
{
    start();
    Dma dma;
    login(dma);
    MoverState s = state(dma);
    EXPECT_EQ(s.error, NDMP_NO_ERR);
    EXPECT_EQ(s.state, kMoverStateIdle);
    EXPECT_EQ(s.mode, 2u);
    EXPECT_EQ(s.record_size + s.record_num + s.bytes_moved + s.window_length, 0u);
    // Without the service: nothing to ask.
    EXPECT_EQ(listen(dma, kModeRead, NDMP_ADDR_TCP), NDMP_ILLEGAL_STATE_ERR);

    ASSERT_EQ(tape_open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    EXPECT_EQ(state(dma).state, kMoverStateIdle);
    // A size of 0 or beyond what the tape takes allocates nothing.
    EXPECT_EQ(record_size(dma, 0), NDMP_ILLEGAL_ARGS_ERR);
    EXPECT_EQ(record_size(dma, 64u << 20), NDMP_ILLEGAL_ARGS_ERR);
    EXPECT_EQ(window(dma, 0, kAll), 26u) << "no record size yet";
    ASSERT_EQ(record_size(dma, kMoverRecord), NDMP_NO_ERR);
    EXPECT_EQ(listen(dma, kModeRead, NDMP_ADDR_TCP), 26u) << "no window yet";
    EXPECT_TRUE(logged(dma, "because no window was set."));
    struct {
        uint64_t offset, length;
        uint32_t error;
    } windows[] = {
        {512, kAll, NDMP_ILLEGAL_ARGS_ERR},         // wraps
        {512, kMoverRecord, NDMP_ILLEGAL_ARGS_ERR}, // unaligned
        {kMoverRecord, 0, NDMP_ILLEGAL_ARGS_ERR},   // empty
        {kAll - kMoverRecord + 1, 2 * kMoverRecord, NDMP_ILLEGAL_ARGS_ERR},
        {0, kAll, NDMP_NO_ERR},
    };
    for (const auto &w : windows)
        EXPECT_EQ(window(dma, w.offset, w.length), w.error) << w.offset << "+" << w.length;
    EXPECT_EQ(dma.body_error(kContinue, nullptr), NDMP_ILLEGAL_STATE_ERR);
    EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_ILLEGAL_STATE_ERR);
    EXPECT_EQ(dma.body_error(kClose, nullptr), NDMP_ILLEGAL_STATE_ERR);
    EXPECT_EQ(mover_read(dma, 0, 10), NDMP_ILLEGAL_STATE_ERR);
    EXPECT_EQ(listen(dma, 7, NDMP_ADDR_TCP), NDMP_ILLEGAL_ARGS_ERR);
    EXPECT_EQ(listen(dma, kModeRead, 42), NDMP_ILLEGAL_ARGS_ERR);
    s = state(dma);
    EXPECT_EQ(s.state, kMoverStateIdle);
    EXPECT_EQ(s.record_size, kMoverRecord);
    EXPECT_EQ(s.window_length, kAll);

    // A listen aborted before any connection: halted once, and no
    // notification for the abort of a halted mover.
    ASSERT_EQ(listen(dma, kModeRead, NDMP_ADDR_TCP), NDMP_NO_ERR);
    EXPECT_EQ(listen(dma, kModeRead, NDMP_ADDR_TCP), NDMP_ILLEGAL_STATE_ERR) << "not idle";
    // While the mover listens the tape is its own: the DMA's reads and
    // writes wait for it to halt.
    std::string got;
    EXPECT_EQ(tape_read(dma, kMoverRecord, &got), NDMP_DEVICE_BUSY_ERR);
    EXPECT_EQ(tape_write(dma, pattern(512, 1)), NDMP_DEVICE_BUSY_ERR);
    EXPECT_EQ(dma.body_error(kAbort, nullptr), NDMP_NO_ERR);
    ASSERT_TRUE(wait_post(dma, kHaltedPost, 2));
    EXPECT_EQ(dma.body_error(kAbort, nullptr), NDMP_NO_ERR);
    EXPECT_EQ(state(dma).state, kMoverStateHalted);
    EXPECT_EQ(count_posts(dma, kHaltedPost), 1);
    EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
    EXPECT_EQ(state(dma).state, kMoverStateIdle);
}

// A host with more interfaces than one message slot of the service area
// carries (169 TCP entries in the smallest slot): the version-4 listen
// answers every one that is up in one reply, each with the listen port.
TEST_F(NdmpdMover, AListenAnswersMoreInterfacesThanOneSlotHolds)
{
    constexpr int kInterfaces = 400;
    program = KDNDMPD_TEST_ENGINE;
    start({}, {"KDNDMPDTESTINTERFACES=" + std::to_string(kInterfaces)});
    Dma dma;
    login(dma);
    ASSERT_EQ(tape_open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(record_size(dma, kMoverRecord), NDMP_NO_ERR);
    ASSERT_EQ(window(dma, 0, kAll), NDMP_NO_ERR);
    std::vector<ndmp_tcp_addr> addresses;
    ASSERT_EQ(listen(dma, kModeRead, NDMP_ADDR_TCP, &addresses), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(addresses.size(), size_t(kInterfaces));
    // Each interface once (load balancing may have swapped the first with
    // another), all on one port.
    std::vector<bool> seen(kInterfaces);
    for (const ndmp_tcp_addr &a : addresses) {
        const uint32_t n = (a.ip_addr & 0xFFFF) - 1;
        ASSERT_EQ(a.ip_addr >> 16, 0x0A01u) << std::hex << a.ip_addr;
        ASSERT_LT(n, uint32_t(kInterfaces));
        EXPECT_FALSE(seen[n]) << n;
        seen[n] = true;
        EXPECT_EQ(a.port, addresses[0].port);
    }
    EXPECT_GT(addresses[0].port, 0u);
    EXPECT_EQ(dma.body_error(kAbort, nullptr), NDMP_NO_ERR);
}

// A listen answers only addresses another host can connect to: an
// interface's link-local, multicast, loopback or unspecified IPv6 address
// is left out, and with none left the host's own address stands in.
TEST_F(NdmpdMover, AListenOffersNoAddressAPeerCannotReach)
{
    struct Case {
        const char *interfaces;
        std::vector<std::string> answered; // empty: the host's own address alone
    } cases[] = {
        {"02-00-00-00-00-01,fe80::1,02-00-00-00-00-02,2001:db8::5,02-00-00-00-00-03,ff02::1,"
         "02-00-00-00-00-04,::,02-00-00-00-00-05,::1",
         {"2001:db8::5"}},
        {"02-00-00-00-00-01,fe80::1", {}},
    };
    program = KDNDMPD_TEST_ENGINE;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.interfaces);
        start({}, {std::string("KDNDMPDTESTIFACELIST=") + c.interfaces});
        Dma dma;
        login(dma);
        ASSERT_EQ(tape_open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
        ASSERT_EQ(record_size(dma, kMoverRecord), NDMP_NO_ERR);
        ASSERT_EQ(window(dma, 0, kAll), NDMP_NO_ERR);
        ndmp_mover_listen_request req{kModeRead, NDMP_ADDR_TCP6};
        void *reply = nullptr;
        ASSERT_EQ(dma.request(kListen, &req, &reply), 0);
        ASSERT_NE(reply, nullptr);
        auto *r = static_cast<ndmp_mover_listen_reply *>(reply);
        ASSERT_EQ(r->error, NDMP_NO_ERR) << mover_log();
        ASSERT_EQ(r->connect_addr.addr_type, NDMP_ADDR_TCP6);
        std::vector<std::string> answered;
        for (uint32_t i = 0; i < r->connect_addr.u.tcp6.tcp6_len; ++i) {
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(AF_INET6, r->connect_addr.u.tcp6.tcp6_val[i].ip6_addr, text, sizeof text);
            answered.push_back(text);
        }
        ndmpFreeMessage(dma.conn());
        if (!c.answered.empty()) {
            EXPECT_EQ(answered, c.answered);
        } else {
            ASSERT_EQ(answered.size(), 1u);
            ndaddr a{};
            int err = 0;
            ASSERT_TRUE(nd__parse_inet_address(answered[0].c_str(), 0, &a, &err)) << answered[0];
            const bool link_local = a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80;
            EXPECT_FALSE(link_local || a.addr[0] == 0xff || nd__is_any(&a)) << answered[0];
        }
        EXPECT_EQ(dma.body_error(kAbort, nullptr), NDMP_NO_ERR);
    }
}

TEST_F(NdmpdMover, OlderVersionsAndTheReadOnlyTape)
{
    start();
    Dma dma;
    login(dma, 3);
    // Refused in the session: the service is not even running.
    ndmp_mover_listen_request rds{kModeRead, NDMP_ADDR_RDS};
    EXPECT_EQ(dma.body_error(kListen, &rds), NDMP_ILLEGAL_ARGS_ERR);
    ASSERT_TRUE(dma.wait_posts(2));
    EXPECT_TRUE(logged(dma, "NDMP_MOVER_LISTEN failed with illegal args because the address "
                            "type is invalid."));
    ASSERT_EQ(tape_open(dma, drive_dir, 0), NDMP_NO_ERR) << mover_log();

    // A read-only tape takes no backup, and the service is not asked.
    int data_port = 0;
    const int data = kd_test::listen_on_loopback(1, &data_port);
    ASSERT_GE(data, 0);
    ndmp_mover_connect_request_v3 req{};
    req.mode = kModeRead;
    req.addr.addr_type = NDMP_ADDR_TCP;
    req.addr.u.tcp.ip_addr = INADDR_LOOPBACK;
    req.addr.u.tcp.port = static_cast<uint16_t>(data_port);
    EXPECT_EQ(dma.body_error(kConnect, &req), NDMP_PERMISSION_ERR);
    pollfd p{data, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the mover connected";

    // Mode WRITE connects; at version 3 the record size is 128 KiB.
    req.mode = kModeWrite;
    EXPECT_EQ(dma.body_error(kConnect, &req), NDMP_NO_ERR) << mover_log();
    void *reply = nullptr;
    ASSERT_EQ(dma.request(kState, nullptr, &reply), 0);
    auto *r = static_cast<ndmp_mover_get_state_reply_v3 *>(reply);
    EXPECT_EQ(r->state, kMoverStateActive);
    EXPECT_EQ(r->record_size, 131072u);
    EXPECT_EQ(r->data_connection_addr.addr_type, NDMP_ADDR_TCP);
    EXPECT_EQ(r->data_connection_addr.u.tcp.ip_addr, static_cast<uint32_t>(INADDR_LOOPBACK));
    ndmpFreeMessage(dma.conn());
    // A wrapping read is refused at version 3 as at 4.
    EXPECT_EQ(mover_read(dma, 512, kAll), NDMP_ILLEGAL_ARGS_ERR);
    int accepted = accept(data, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    EXPECT_TRUE(wait_post(dma, kHaltedPost, kMoverConnectClosed));
    ::close(data);
}

TEST_F(NdmpdMover, ABackupLandsAsWholeRecords)
{
    start({"-S", "200000"});
    Dma dma;
    Peer peer;
    backup(dma, peer);
    const std::string stream = pattern(3 * kMoverRecord + 3392, 1);
    ASSERT_TRUE(peer.send(stream));
    peer.close();
    ASSERT_TRUE(wait_post(dma, kHaltedPost, kMoverConnectClosed)) << mover_log();
    MoverState s = state(dma);
    EXPECT_EQ(s.state, kMoverStateHalted);
    EXPECT_EQ(s.halt_reason, kMoverConnectClosed);
    EXPECT_EQ(s.record_num, 4u);
    EXPECT_EQ(s.bytes_moved, 4u * kMoverRecord);
    EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
    EXPECT_EQ(state(dma).state, kMoverStateIdle);
    EXPECT_NE(mover_log().find("set TCP/IP receive buffer size to 200000 bytes"), std::string::npos)
        << mover_log();

    std::vector<std::string> records = tape_records(dma, kMoverRecord);
    ASSERT_EQ(records.size(), 4u);
    std::string expected = stream + std::string(4 * kMoverRecord - stream.size(), '\0');
    EXPECT_TRUE(records[0] + records[1] + records[2] + records[3] == expected);
}

// The mover's notices in tshark's lines of ndmp.msg, ndmp.mover.pause and
// ndmp.halt, one "<message> <reason>" each, in order; other messages of a
// segment are left out.
std::vector<std::string> mover_notices(const std::string &lines)
{
    using kd_test::split;
    std::vector<std::string> notices;
    for (const std::string &line : split(lines, '\n')) {
        std::vector<std::string> f = split(line, '\t');
        if (f.size() < 3) continue;
        std::vector<std::string> pauses = split(f[1], ','), halts = split(f[2], ',');
        size_t pause = 0, halt = 0;
        for (const std::string &msg : split(f[0], ',')) {
            if (msg == "0x00000504")
                notices.push_back("504 " + (pause < pauses.size() ? pauses[pause++] : ""));
            else if (msg == "0x00000503")
                notices.push_back("503 " + (halt < halts.size() ? halts[halt++] : ""));
        }
    }
    return notices;
}

TEST_F(NdmpdMover, TheWindowPausesTheBackupAndKeepsTheByteBeyondIt)
{
    start();
    kd_test::NdmpRelay relay(server.port());
    {
        Dma dma;
        Peer peer;
        backup(dma, peer, 2 * kMoverRecord, relay.port());
        const std::string stream = pattern(3 * kMoverRecord + 50, 2);
        ASSERT_TRUE(peer.send(stream.substr(0, 2 * kMoverRecord + 10)));
        ASSERT_TRUE(wait_post(dma, kPausedPost, kPauseEow)) << mover_log();
        MoverState s = state(dma);
        EXPECT_EQ(s.state, kPaused);
        EXPECT_EQ(s.record_num, 2u);
        EXPECT_EQ(dma.body_error(kContinue, nullptr), 26u) << "the window was not moved";
        ASSERT_EQ(window(dma, 2 * kMoverRecord, kMoverRecord), NDMP_NO_ERR);
        ASSERT_EQ(dma.body_error(kContinue, nullptr), NDMP_NO_ERR);
        const size_t paused = dma.posts().size();
        ASSERT_TRUE(peer.send(stream.substr(2 * kMoverRecord + 10)));
        ASSERT_TRUE(wait_post(dma, kPausedPost, kPauseEow, paused)) << mover_log();
        // The close writes what the buffer holds, padded.
        ASSERT_EQ(dma.body_error(kClose, nullptr), NDMP_NO_ERR);
        ASSERT_TRUE(wait_post(dma, kHaltedPost, kMoverConnectClosed)) << mover_log();
        EXPECT_EQ(state(dma).record_num, 4u);
        EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
        std::vector<std::string> records = tape_records(dma, kMoverRecord);
        ASSERT_EQ(records.size(), 4u);
        const std::string expected = stream + std::string(kMoverRecord - 50, '\0');
        EXPECT_TRUE(records[0] + records[1] + records[2] + records[3] == expected);
    }

    // On the wire: the two pauses and the halt with their reasons.
    relay.finish();
    if (!kd_test::dissector_missing().empty()) return;
    bool ok = false;
    const std::string dump = relay.text2pcap_dump();
    const std::string notes =
        kd_test::dissect(dump, 40002, "ndmp.msg == 0x504 || ndmp.msg == 0x503",
                         {"ndmp.msg", "ndmp.mover.pause", "ndmp.halt"}, &ok);
    ASSERT_TRUE(ok);
    // A line is a segment: a notice may share one with a reply or with the
    // other notice, and tshark then joins their fields with commas.
    EXPECT_EQ(mover_notices(notes), (std::vector<std::string>{"504 5", "504 5", "503 1"})) << notes;
    EXPECT_EQ(kd_test::dissect(dump, 40002, "_ws.malformed || _ws.expert.severity==error", {}, &ok),
              "");
}

TEST_F(NdmpdMover, EarlyWarningPausesForASecondTape)
{
    ASSERT_NO_FATAL_FAILURE(load_blank_tape("T2", 1));
    start();
    Dma dma;
    Peer peer;
    backup(dma, peer);
    const std::string stream = pattern(40 * kMoverRecord, 3);
    std::thread sender([&] { peer.send(stream); });
    ASSERT_TRUE(wait_post(dma, kPausedPost, kPauseEom)) << mover_log();
    const MoverState at_eom = state(dma);
    EXPECT_EQ(at_eom.state, kPaused);
    // The first tape ends with what was written; the same drive takes the
    // second (the tape file stays, the library's slot is another's).
    ASSERT_EQ(dma.body_error(kMoverTapeClose, nullptr), NDMP_NO_ERR);
    ASSERT_NO_FATAL_FAILURE(load_blank_tape("T3", 64));
    ASSERT_EQ(tape_open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    EXPECT_EQ(dma.body_error(kContinue, nullptr), 26u);
    ASSERT_EQ(window(dma, at_eom.record_num * uint64_t{kMoverRecord}, kLong), NDMP_NO_ERR);
    ASSERT_EQ(dma.body_error(kContinue, nullptr), NDMP_NO_ERR);
    sender.join();
    peer.close();
    ASSERT_TRUE(wait_post(dma, kHaltedPost, kMoverConnectClosed)) << mover_log();
    EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
    std::vector<std::string> second = tape_records(dma, kMoverRecord);
    ASSERT_FALSE(second.empty());
    // The second tape starts with the record the first could not take.
    const size_t on_first = at_eom.record_num;
    ASSERT_EQ(second.size(), 40u - on_first);
    EXPECT_TRUE(second[0] == stream.substr(on_first * kMoverRecord, kMoverRecord));
    EXPECT_TRUE(second.back() == stream.substr(39 * size_t{kMoverRecord}));
}

// A peer far ahead of the tape: the records it sent beyond the window's end
// wait for the next window, and the tape gets every record once, in order,
// with the last one padded after the peer's close.
TEST_F(NdmpdMover, AStreamAheadOfTheTapeStopsAtTheWindowsEnd)
{
    struct Case {
        uint32_t window, records, tail;
    } cases[] = {
        {3, 40, 0},   // the end in the middle of what the peer had sent
        {1, 12, 777}, // one record, then the rest with a partial last one
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        // A blank tape for each.
        const std::string name = "W" + std::to_string(c.window);
        int err = 0;
        ASSERT_TRUE(rvt__make_tape((lib_dir + "/" + name).c_str(), 64, 0, &err)) << err;
        unlink((lib_dir + "/dte1").c_str());
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, name.c_str(), &err)) << err;
        Dma dma;
        Peer peer;
        backup(dma, peer, uint64_t{c.window} * kMoverRecord, server.port());
        const std::string stream = pattern(size_t{c.records} * kMoverRecord + c.tail, c.window);
        std::thread sender([&] {
            peer.send(stream);
            peer.close();
        });
        const bool paused = wait_post(dma, kPausedPost, kPauseEow);
        const MoverState at_end = state(dma);
        if (paused) {
            EXPECT_EQ(window(dma, uint64_t{c.window} * kMoverRecord, kLong), NDMP_NO_ERR);
            EXPECT_EQ(dma.body_error(kContinue, nullptr), NDMP_NO_ERR);
        } else {
            dma.body_error(kAbort, nullptr);
        }
        sender.join();
        ASSERT_TRUE(paused) << mover_log();
        EXPECT_EQ(at_end.state, kPaused);
        EXPECT_EQ(at_end.record_num, c.window);
        EXPECT_EQ(at_end.bytes_moved, uint64_t{c.window} * kMoverRecord);
        ASSERT_TRUE(wait_post(dma, kHaltedPost, kMoverConnectClosed)) << mover_log();
        EXPECT_EQ(count_posts(dma, kPausedPost), 1);
        const uint32_t written = c.records + (c.tail > 0 ? 1 : 0);
        EXPECT_EQ(state(dma).record_num, written);
        EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
        std::vector<std::string> records = tape_records(dma, kMoverRecord);
        ASSERT_EQ(records.size(), written);
        std::string all;
        for (const std::string &r : records)
            all += r;
        EXPECT_TRUE(all == stream + std::string(all.size() - stream.size(), '\0'));
        EXPECT_EQ(dma.body_error(kMoverTapeClose, nullptr), NDMP_NO_ERR);
    }
}

// The tape waits for a change while the peer streams on: what the mover
// read ahead fills up and the peer is held, yet the abort is answered at
// once and the peer's connection closes.
TEST_F(NdmpdMover, AnAbortWhileThePeerIsHeldBackIsNotDelayed)
{
    ASSERT_NO_FATAL_FAILURE(load_blank_tape("T2", 1));
    start();
    Dma dma;
    Peer peer;
    backup(dma, peer);
    // Far more than the tape, the records read ahead and the sockets hold.
    const std::string stream = pattern(600 * kMoverRecord, 8);
    std::atomic<size_t> sent{0};
    std::atomic<bool> refused{false};
    std::thread sender([&] {
        for (size_t at = 0; at < stream.size(); at += kMoverRecord) {
            if (!peer.send(stream.substr(at, kMoverRecord))) {
                refused = true;
                return;
            }
            sent += kMoverRecord;
        }
    });
    const bool paused = wait_post(dma, kPausedPost, kPauseEom);
    const MoverState at_eom = state(dma);
    // The tape's records, the one waiting for the tape and 8 MiB read ahead.
    const size_t ahead = (at_eom.record_num + 1 + 128) * size_t{kMoverRecord};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (paused && sent < ahead && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(dma.body_error(kAbort, nullptr), NDMP_NO_ERR);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    sender.join();
    ASSERT_TRUE(paused) << mover_log();
    EXPECT_GE(sent.load(), ahead);
    EXPECT_TRUE(refused) << "the peer's connection stays open";
    ASSERT_TRUE(wait_post(dma, kHaltedPost, 2));
    const MoverState s = state(dma);
    EXPECT_EQ(s.state, kMoverStateHalted);
    EXPECT_EQ(s.record_num, at_eom.record_num);
    EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
    EXPECT_EQ(state(dma).state, kMoverStateIdle);
}

// A DMA that goes away mid-backup (its process killed) ends its session,
// and the session ends the mover: the peer's connection closes and the
// tape keeps what it took before, as a writer killed there leaves it,
// with nothing of what was read ahead after it. The next DMA is served.
TEST_F(NdmpdMover, ADmaThatGoesAwayEndsItsMoverWithWhatTheTapeTook)
{
    start();
    std::optional<Dma> gone(std::in_place);
    Peer peer;
    backup(*gone, peer, 3 * uint64_t{kMoverRecord}, server.port());
    // More than the records read ahead and the sockets hold: the sender is
    // held until the mover's end closes the connection.
    const std::string stream = pattern(200 * kMoverRecord, 9);
    std::promise<bool> sent;
    std::future<bool> refused = sent.get_future();
    std::thread sender([&] { sent.set_value(!peer.send(stream)); });
    const bool paused = wait_post(*gone, kPausedPost, kPauseEow);
    gone.reset();
    const bool ended =
        refused.wait_for(std::chrono::seconds(30)) == std::future_status::ready && refused.get();
    // A mover left running would hold the sender for ever.
    if (!ended) peer.shutdown();
    sender.join();
    ASSERT_TRUE(paused) << mover_log();
    ASSERT_TRUE(ended) << "the mover outlived its session\n" << mover_log();
    Dma next;
    ASSERT_TRUE(next.connect(server.port()));
    ASSERT_EQ(next.open(4), 0u);
    ASSERT_EQ(next.text_auth("backup", "right-pw"), 0u);
    ASSERT_EQ(tape_open(next, drive_dir, 0), NDMP_NO_ERR) << mover_log();
    const std::vector<std::string> records = tape_records(next, kMoverRecord);
    ASSERT_EQ(records.size(), 3u) << mover_log();
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_TRUE(records[i] == stream.substr(i * kMoverRecord, kMoverRecord)) << i;
}

// A bad spot on the tape while the peer still streams: the mover halts
// MEDIA_ERROR at the record that failed; what it took off the connection
// after that was never written and none of it counts; the tape holds the
// records before the bad spot.
TEST_F(NdmpdMover, AFailedTapeWriteHaltsTheMoverWithWhatTheTapeTook)
{
    mkdir(drive_dir.c_str(), 0700); // the attach point need not exist yet
    kd_test::write_file(drive_dir + "/write-fault", "5\n");
    start();
    Dma dma;
    Peer peer;
    backup(dma, peer);
    const std::string stream = pattern(40 * kMoverRecord, 7);
    std::thread sender([&] { peer.send(stream); });
    const bool halted = wait_post(dma, kHaltedPost, kMediaError);
    const MoverState s = state(dma);
    if (!halted) dma.body_error(kAbort, nullptr);
    // The stop closes the data connection: the sender's writes end.
    EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
    sender.join();
    ASSERT_TRUE(halted) << mover_log();
    EXPECT_EQ(s.state, kMoverStateHalted);
    EXPECT_EQ(s.halt_reason, kMediaError);
    EXPECT_EQ(s.record_num, 5u);
    EXPECT_EQ(s.bytes_moved, 5u * kMoverRecord);
    EXPECT_TRUE(logged(dma, "tape write failed due to media error"));
    EXPECT_FALSE(kd_test::exists(drive_dir + "/write-fault")) << "the drive never met it";
    std::vector<std::string> records = tape_records(dma, kMoverRecord);
    ASSERT_EQ(records.size(), 5u);
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_TRUE(records[i] == stream.substr(i * kMoverRecord, kMoverRecord)) << i;
}

// A full disk under the virtual tape: the write fails as any failure of the
// device does (an internal error halt, a media error in the log), and the
// client is told first what the drive said. The tape's
// directory is a small file system of this test's own mount namespace,
// which the server started after it shares.
TEST_F(NdmpdMover, AFullDiskUnderTheTapeIsNamedToTheClient)
{
    const std::string tape = lib_dir + "/T1";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto &e : std::filesystem::directory_iterator(tape))
        files.push_back({e.path().filename().string(), kd_test::read_file(e.path().string())});
    ASSERT_EQ(mount("tapefs", tape.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    for (const auto &[name, bytes] : files)
        kd_test::write_file(tape + "/" + name, bytes);
    start();
    Dma dma;
    Peer peer;
    backup(dma, peer);
    const std::string stream = pattern(40 * kMoverRecord, 3);
    std::thread sender([&] { peer.send(stream); });
    const bool halted = wait_post(dma, kHaltedPost, kMoverInternalError);
    if (!halted) dma.body_error(kAbort, nullptr);
    EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
    sender.join();
    ASSERT_TRUE(halted) << mover_log();
    EXPECT_TRUE(logged(dma, "tape write failed - the disk holding the virtual tape is full"))
        << mover_log();
    EXPECT_TRUE(logged(dma, "tape write failed due to media error"));
}

TEST_F(NdmpdMover, DiscardedWritesReachNoTape)
{
    start({"-T"});
    Dma dma;
    Peer peer;
    backup(dma, peer);
    ASSERT_TRUE(peer.send(pattern(5 * kMoverRecord, 4)));
    peer.close();
    ASSERT_TRUE(wait_post(dma, kHaltedPost, kMoverConnectClosed)) << mover_log();
    EXPECT_EQ(state(dma).bytes_moved, 5u * kMoverRecord);
    EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
    EXPECT_TRUE(tape_records(dma, kMoverRecord).empty());
}

TEST_F(NdmpdMover, ARestoreReadsWhatTheBackupWrote)
{
    start();
    Dma dma;
    Peer peer;
    backup(dma, peer);
    // Four records, a file mark, one more record.
    const std::string stream = pattern(4 * kMoverRecord, 5);
    ASSERT_TRUE(peer.send(stream));
    peer.close();
    ASSERT_TRUE(wait_post(dma, kHaltedPost, kMoverConnectClosed)) << mover_log();
    ASSERT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
    ASSERT_EQ(mtio(dma, 5, 1), NDMP_NO_ERR);
    ASSERT_EQ(dma.body_error(kMoverTapeClose, nullptr), NDMP_NO_ERR);
    ASSERT_EQ(tape_open(dma, drive_dir, 0), NDMP_NO_ERR);
    ASSERT_EQ(mtio(dma, 4, 1), NDMP_NO_ERR);

    ASSERT_EQ(window(dma, 0, 3 * kMoverRecord), NDMP_NO_ERR);
    std::vector<ndmp_tcp_addr> addresses;
    ASSERT_EQ(listen(dma, kModeWrite, NDMP_ADDR_TCP, &addresses), NDMP_NO_ERR) << mover_log();
    Peer reader;
    ASSERT_TRUE(reader.connect(addresses[0].ip_addr, addresses[0].port));
    // Reads are taken once the mover has accepted the connection (a read
    // while it still listens is refused with the state error).
    ASSERT_TRUE(kd_test::within(std::chrono::seconds(10), [&] {
        return state(dma).state == kMoverStateActive;
    })) << mover_log();
    struct Read {
        uint64_t offset, length;
    } reads[] = {
        {100, 1000},                 // in the first record
        {2000, 500},                 // in the buffered record: no tape motion
        {2 * kMoverRecord + 7, 300}, // two records on
        {kMoverRecord + 5, 70000},   // back a record, across a record boundary
    };
    for (const Read &r : reads) {
        ASSERT_EQ(mover_read(dma, r.offset, r.length), NDMP_NO_ERR);
        std::string got;
        ASSERT_TRUE(reader.receive(r.length, &got)) << r.offset << "\n" << mover_log();
        EXPECT_TRUE(got == stream.substr(r.offset, r.length)) << r.offset;
    }
    // Beyond the window: a seek pause at the position asked for.
    const size_t before = dma.posts().size();
    ASSERT_EQ(mover_read(dma, 3 * kMoverRecord + 10, 10), NDMP_NO_ERR);
    ASSERT_TRUE(wait_post(dma, kPausedPost, kPauseSeek, before));
    EXPECT_EQ(dma.posts().back().seek, 3u * kMoverRecord + 10);
    EXPECT_EQ(state(dma).state, kPaused);
    ASSERT_EQ(window(dma, 3 * kMoverRecord, kLong), NDMP_NO_ERR);
    ASSERT_EQ(dma.body_error(kContinue, nullptr), NDMP_NO_ERR);
    std::string got;
    ASSERT_TRUE(reader.receive(10, &got)) << mover_log();
    EXPECT_TRUE(got == stream.substr(3 * kMoverRecord + 10, 10));

    // A seek across the file mark: answered, then the mover halts.
    const size_t at = dma.posts().size();
    EXPECT_EQ(mover_read(dma, 6 * uint64_t{kMoverRecord}, 10), NDMP_NO_ERR);
    ASSERT_TRUE(wait_post(dma, kHaltedPost, kMoverInternalError, at)) << mover_log();
    EXPECT_TRUE(logged(dma, "The mover found an unexpected file boundary while seeking"));
    EXPECT_TRUE(logged(dma, "residue was"));
}

TEST_F(NdmpdMover, APeerThatStallsDoesNotDelayTheAbort)
{
    start();
    Dma dma;
    Peer peer;
    backup(dma, peer);
    ASSERT_TRUE(peer.send(pattern(kMoverRecord + 5, 6)));
    // The peer keeps its connection open and sends nothing more.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state(dma).record_num < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_EQ(state(dma).record_num, 1u) << mover_log();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(dma.body_error(kAbort, nullptr), NDMP_NO_ERR);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_TRUE(wait_post(dma, kHaltedPost, 2));
}

TEST_F(NdmpdMover, AMoverWhoseServiceDiedIsHaltedOnceAndStops)
{
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(tape_open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(record_size(dma, kMoverRecord), NDMP_NO_ERR);
    ASSERT_EQ(window(dma, 0, kAll), NDMP_NO_ERR);
    ASSERT_EQ(listen(dma, kModeRead, NDMP_ADDR_TCP), NDMP_NO_ERR);
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/task/" +
                     std::to_string(server.pid()) + "/children");
    int mover = 0;
    ASSERT_TRUE(in >> mover);
    ASSERT_EQ(kill(mover, SIGKILL), 0);
    // Each request that waits in vain halts the mover; the DMA hears it once.
    EXPECT_EQ(mover_read(dma, 0, 10), 20u);
    // The wait for the answer ended with the mover's process, not after a
    // slice of waiting in vain.
    const std::string told = "ndmpdpwwait: service with pid " + std::to_string(mover);
    EXPECT_NE(inst.log().find(told + " has ended"), std::string::npos) << inst.log();
    EXPECT_EQ(inst.log().find(" is not alive"), std::string::npos) << inst.log();
    EXPECT_EQ(mover_read(dma, 0, 10), 20u);
    EXPECT_TRUE(wait_post(dma, kHaltedPost, kMoverInternalError));
    EXPECT_EQ(count_posts(dma, kHaltedPost), 1);
    EXPECT_EQ(dma.body_error(kStop, nullptr), NDMP_NO_ERR);
    EXPECT_EQ(count_posts(dma, kHaltedPost), 1);
    // Nothing is left to stop: a new listen is forwarded and fails.
    EXPECT_EQ(listen(dma, kModeRead, NDMP_ADDR_TCP), 20u);
}

// The syscall the process's main thread is blocked in and its arguments,
// as the kernel shows them ("running" while it runs).
std::vector<std::string> blocked_in(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// A listening mover has nothing to do until its peer connects or the DMA
// asks: it sleeps in its wait without a time-out, and a request or the
// connection still wakes it.
TEST_F(NdmpdMover, AListeningMoverSleepsUntilAskedOrConnected)
{
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(tape_open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(record_size(dma, kMoverRecord), NDMP_NO_ERR);
    ASSERT_EQ(window(dma, 0, kAll), NDMP_NO_ERR);
    std::vector<ndmp_tcp_addr> addresses;
    ASSERT_EQ(listen(dma, kModeRead, NDMP_ADDR_TCP, &addresses), NDMP_NO_ERR);
    ASSERT_FALSE(addresses.empty());
    int mover = 0;
    {
        std::ifstream in("/proc/" + std::to_string(server.pid()) + "/task/" +
                         std::to_string(server.pid()) + "/children");
        for (int child; in >> child;)
            if (kd_test::read_file("/proc/" + std::to_string(child) + "/cmdline")
                    .find(std::string("-c\0"
                                      "2",
                                      4)) != std::string::npos)
                mover = child;
    }
    ASSERT_GT(mover, 0);
    // poll with no time-out (-1), or ppoll with none (a null pointer).
    auto asleep = [](const std::vector<std::string> &w) {
        return w.size() > 3 &&
               ((w[0] == "7" && (w[3] == "0xffffffff" || w[3] == "0xffffffffffffffff")) ||
                (w[0] == "271" && w[3] == "0x0"));
    };
    std::vector<std::string> seen;
    EXPECT_TRUE(kd_test::within(std::chrono::seconds(10),
                                [&] {
                                    seen = blocked_in(mover);
                                    return asleep(seen);
                                }))
        << (seen.empty() ? std::string("nothing")
                         : seen[0] + " " + (seen.size() > 3 ? seen[3] : ""));
    EXPECT_EQ(state(dma).state, kListening);
    Peer peer;
    ASSERT_TRUE(peer.connect(addresses[0].ip_addr, addresses[0].port));
    EXPECT_TRUE(kd_test::within(std::chrono::seconds(10), [&] {
        return state(dma).state == kMoverStateActive;
    })) << mover_log();
}

// A service that ends while the session waits for its answer ends the
// wait with it: the DMA is answered at once, not after the wait's slice.
TEST_F(NdmpdMover, AServiceKilledWhileTheSessionWaitsForItEndsTheWait)
{
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(tape_open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(record_size(dma, kMoverRecord), NDMP_NO_ERR);
    ASSERT_EQ(window(dma, 0, kAll), NDMP_NO_ERR);
    ASSERT_EQ(listen(dma, kModeRead, NDMP_ADDR_TCP), NDMP_NO_ERR);
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/task/" +
                     std::to_string(server.pid()) + "/children");
    int mover = 0;
    ASSERT_TRUE(in >> mover);
    // Stopped, the mover cannot answer: the session waits on its slot (a
    // futex wait with a bit set, as a semaphore's timed wait makes it).
    ASSERT_EQ(kill(mover, SIGSTOP), 0);
    uint32_t answered = 0;
    std::thread asking([&] { answered = mover_read(dma, 0, 10); });
    std::vector<std::string> seen;
    const bool waiting = kd_test::within(std::chrono::seconds(10), [&] {
        seen = blocked_in(server.pid());
        return seen.size() > 2 && seen[0] == "202" && seen[2] == "0x9";
    });
    EXPECT_TRUE(waiting) << (seen.empty() ? std::string("nothing") : seen[0]);
    ASSERT_EQ(kill(mover, SIGKILL), 0);
    asking.join();
    EXPECT_EQ(answered, 20u);
    const std::string told = "ndmpdpwwait: service with pid " + std::to_string(mover);
    EXPECT_NE(inst.log().find(told + " has ended"), std::string::npos) << inst.log();
    EXPECT_EQ(inst.log().find(" is not alive"), std::string::npos) << inst.log();
    EXPECT_TRUE(wait_post(dma, kHaltedPost, kMoverInternalError));
}

// Where a session leaves its services when it is killed: the tape open
// (the mover and the data service beside it idle), the mover listening for
// its data connection, or the mover in a record a peer stalls in.
enum class Left { kTapeOpen, kListening, kInARecord };

class NdmpdKilledSession : public NdmpdMover, public ::testing::WithParamInterface<Left>
{
  protected:
    // The process descriptors of the session's services.
    std::vector<int> services() const
    {
        std::ifstream in("/proc/" + std::to_string(server.pid()) + "/task/" +
                         std::to_string(server.pid()) + "/children");
        std::vector<int> out;
        for (int child; in >> child;) {
            const int fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
            if (fd >= 0) out.push_back(fd);
        }
        return out;
    }
    // The shared memory of the session's areas and wake-ups, by name.
    std::set<std::string> session_names() const
    {
        const std::string pid = std::to_string(server.pid());
        std::set<std::string> names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("kdndmpd_" + pid + "_", 0) == 0 ||
                name.rfind("sem.SPW_" + pid + "_", 0) == 0)
                names.insert(name);
        }
        return names;
    }
    // Brings the session where the parameter leaves it.
    void leave(Dma &dma, Peer &peer)
    {
        if (GetParam() == Left::kTapeOpen) {
            login(dma);
            ASSERT_EQ(tape_open(dma, drive_dir, 1), NDMP_NO_ERR) << mover_log();
        } else {
            backup(dma, peer);
        }
        if (GetParam() == Left::kInARecord) {
            ASSERT_TRUE(peer.send(pattern(kMoverRecord + 5, 6)));
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (state(dma).record_num < 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            ASSERT_EQ(state(dma).record_num, 1u) << mover_log();
        }
    }
};

TEST_P(NdmpdKilledSession, TakesItsServicesAndTheirSharedMemoryAlong)
{
    start();
    // A server killed earlier may have had this pid: what it left is not
    // this session's.
    const std::set<std::string> stale = session_names();
    Dma dma;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(leave(dma, peer));
    const std::vector<int> ends = services();
    ASSERT_FALSE(ends.empty());
    ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
    for (int fd : ends) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 30000), 1) << "a service outlived its session\n" << mover_log();
        close(fd);
    }
    // A service's end is seen by its pidfd; a name it leaves is removed by
    // whichever of the session's processes notices last, so the names are
    // waited for, not looked at once.
    std::set<std::string> left;
    const bool gone = kd_test::until_files_change({"/dev/shm"}, [&] {
        left.clear();
        for (const std::string &name : session_names())
            if (stale.count(name) == 0) left.insert(name);
        return left.empty();
    });
    EXPECT_TRUE(gone) << *left.begin();
}

// Asked to stop (SIGTERM), the listening server ends the session as at any
// other end: its services have ended and their shared memory is gone by
// the time the server exits, with status 0.
TEST_P(NdmpdKilledSession, ATermSignalEndsItsServicesFirstAndTheServerExitsZero)
{
    start();
    const std::set<std::string> stale = session_names();
    Dma dma;
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(leave(dma, peer));
    const std::vector<int> ends = services();
    ASSERT_FALSE(ends.empty());
    const int status = server.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << inst.log();
    // Looked at once: the server waited for them before it exited.
    for (int fd : ends) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 1) << "a service outlived the server\n" << mover_log();
        close(fd);
    }
    std::set<std::string> left;
    for (const std::string &name : session_names())
        if (stale.count(name) == 0) left.insert(name);
    EXPECT_TRUE(left.empty()) << *left.begin();
    EXPECT_NE(inst.log().find("asked to stop; ending the session"), std::string::npos)
        << inst.log();
}

INSTANTIATE_TEST_SUITE_P(Left, NdmpdKilledSession,
                         ::testing::Values(Left::kTapeOpen, Left::kListening, Left::kInARecord));

// Another maker's DMA tests the mover its own way, and the wire between
// them holds no frame the dissector finds malformed or in error.
TEST_F(NdmpdMover, AnotherDmasMoverTestRunsToItsEnd)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    start();
    kd_test::NdmpRelay relay(server.port());
    const std::string root_dir = kd_test::ndmjob_root();
    kd_test::ProgramResult r = kd_test::run_program(
        "/usr/bin/env",
        {"LD_LIBRARY_PATH=" + root_dir + "/usr/lib/x86_64-linux-gnu/amanda",
         root_dir + "/usr/lib/amanda/ndmjob", "-o", "test-mover", "-o", "no-time-stamps", "-v",
         "-T", "127.0.0.1:" + std::to_string(relay.port()) + "/4t,backup,right-pw", "-f",
         drive_dir});
    ASSERT_TRUE(r.finished) << r.output;
    // It stops at the first answer its own server would not give: an
    // abort of an idle mover is answered without error here.
    EXPECT_NE(r.output.find("Test M-IDLE -- Mover IDLE State Series"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("M-IDLE #3 -- Failed NDMP4_MOVER_ABORT"), std::string::npos)
        << r.output;
    relay.finish();
    if (!kd_test::dissector_missing().empty()) return;
    bool ok = false;
    const std::string bad = kd_test::dissect(
        relay.text2pcap_dump(), 40002, "_ws.malformed || _ws.expert.severity==error", {}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(bad, "") << bad;
}

} // namespace
