// DATA requests through kdndmpd's data service, run with a test engine in
// its engine table. The mover is either a second session of the same
// server on a virtual tape, or a plain socket of the test where the test
// must hold the data connection still (a mover that does not read, one
// that closes).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/taken_ports.h"

namespace
{

using kd_test::Dma;

// Request codes that the tests pass to Dma::body_error when only the error of the reply matters,
// or to Dma::request when its body is read too.
constexpr uint32_t kDataDataState = 0x400, kDataStartBackup = 0x401, kDataStartRecover = 0x402,
                   kDataDataAbort = 0x403, kDataGetEnv = 0x404, kDataDataStop = 0x407,
                   kDataListen = 0x409, kDataDataConnect = 0x40A;
constexpr uint32_t kDataTapeOpen = 0x300, kDataTapeClose = 0x301, kDataTapeMtio = 0x303,
                   kTapeRead = 0x305;
constexpr uint32_t kDataMoverState = 0xA00, kDataMoverListen = 0xA01, kDataMoverStop = 0xA04,
                   kDataSetWindow = 0xA05, kMoverRead = 0xA06, kDataRecordSize = 0xA08;
// Codes of the posts the server sends unasked; wait_post and count_posts look for them among the
// messages the session has gathered.
constexpr uint32_t kDataDataHalted = 0x501, kDataMoverHalted = 0x503;
constexpr uint32_t kDataIdle = 0, kActive = 1, kHalted = 2, kDataConnected = 4;
constexpr uint32_t kDataSuccessful = 1, kDataAborted = 2, kDataInternalError = 3,
                   kDataConnectError = 4;
// Equals the 64 KiB that tree() asks for by default, so one block of the engine fills one tape
// record. The byte counts and the tape reads of the tests depend on the two staying equal.
constexpr uint32_t kDataBlock = 65536;
constexpr uint32_t kConnectErr = 23, kUndefinedErr = 20;

struct DataPair {
    std::string name, value;
};

// A copy of the DATA state reply that outlives the reply itself. error starts at 1000, so a
// request that got no reply cannot pass for NDMP_NO_ERR.
struct DataState {
    uint32_t error = 1000, state = 0, operation = 0, halt_reason = 0, addr_type = 0;
    uint64_t bytes = 0, read_length = 0;
    std::string address;
    uint16_t port = 0;
};

// A mover of the test: a listening socket on a loopback address.
class PlainMover
{
  public:
    // Closes whatever is still open; -1 marks a descriptor that is not held. A test can end the
    // scope of a mover to get the number of a port on which it no longer listens.
    ~PlainMover()
    {
        if (conn_ >= 0) ::close(conn_);
        if (listen_ >= 0) ::close(listen_);
    }
    bool listen(int family = AF_INET)
    {
        family_ = family;
        // A small receive buffer, so that a mover that does not read holds
        // the data service in its block write.
        int port = 0;
        listen_ = kd_test::listen_on_loopback({.family = family, .receive_buffer = 4096}, &port);
        port_ = static_cast<uint16_t>(port);
        return listen_ >= 0;
    }
    // In host byte order, as the NDMP address structures of these tests carry it; 0 until listen()
    // has run.
    uint16_t port() const { return port_; }
    bool accept()
    {
        pollfd p{listen_, POLLIN, 0};
        // The wait is bounded at 10 s, so a service that does not connect fails the test instead
        // of hanging it in accept.
        if (poll(&p, 1, 10000) != 1) return false;
        conn_ = ::accept(listen_, nullptr, nullptr);
        return conn_ >= 0;
    }
    // Reads until the peer closes (10 s at most); the byte count.
    size_t drain()
    {
        size_t total = 0;
        char buf[65536];
        for (;;) {
            pollfd p{conn_, POLLIN, 0};
            // The limit holds for each wait, not for the whole transfer, so a slow but steady
            // sender is read to its end. A timeout and a receive error also return the bytes so
            // far; callers that care compare the total.
            if (poll(&p, 1, 30000) != 1) return total;
            ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
            if (n <= 0) return total;
            total += static_cast<size_t>(n);
        }
    }
    void close_connection()
    {
        ::close(conn_);
        // Without the reset the destructor would close the same number again, which may belong to
        // another descriptor by then.
        conn_ = -1;
    }

  private:
    int family_ = AF_INET;
    int listen_ = -1, conn_ = -1;
    uint16_t port_ = 0;
};

// Fixture for the DATA requests. Its static helpers build a request on the stack, send it through
// a Dma session and return the reply's error, so a test reads as a list of requests and expected
// codes.
class NdmpdData : public kd_test::NdmpdDevices
{
  protected:
    void SetUp() override
    {
        // Chosen before the base class sets up, so the server that start() runs is the build with
        // the test engine. NdmpdDataNoEngine steps around this line.
        program = KDNDMPD_TEST_ENGINE;
        NdmpdDevices::SetUp();
    }

    std::string data_log() const
    {
        // An absent log gives an empty string, so the function can stand in any failure message,
        // even before a data service has written something.
        return kd_test::exists(temp + "/kdndmpdds.log") ? kd_test::read_file(temp + "/kdndmpdds.log")
                                                         : std::string();
    }

    static uint32_t connect_tcp(Dma &dma, const std::vector<ndmp_tcp_addr> &list)
    {
        // The request wants a pointer to non-const addresses, hence the copy. It lives until
        // body_error has returned, and the request only points into it.
        std::vector<ndmp_tcp_addr> v = list;
        ndmp_data_connect_request req{};
        req.addr.addr_type = NDMP_ADDR_TCP;
        req.addr.u.tcp.tcp_len = static_cast<uint32_t>(v.size());
        req.addr.u.tcp.tcp_val = v.data();
        return dma.body_error(kDataDataConnect, &req);
    }
    static uint32_t connect_port(Dma &dma, uint16_t port)
    {
        // The address stays in host byte order, as does the port; state() applies htonl when it
        // turns such an address back into text.
        return connect_tcp(dma, {ndmp_tcp_addr{INADDR_LOOPBACK, port, 0, nullptr}});
    }
    // The pairs returned point into the strings of env, so env must outlive them and stay
    // unchanged until the request is sent. Order and duplicates are kept, which the checks of the
    // environment depend on.
    static std::vector<ndmp_pval> pvals(std::vector<DataPair> &env)
    {
        std::vector<ndmp_pval> v;
        for (DataPair &p : env)
            v.push_back(ndmp_pval{p.name.data(), p.value.data()});
        return v;
    }
    // Takes the environment by value, which gives the pointers made by pvals() an owner for the
    // length of the call.
    static uint32_t start_backup(Dma &dma, std::vector<DataPair> env, const char *type = "tar")
    {
        std::vector<ndmp_pval> v = pvals(env);
        ndmp_data_start_backup_request req{const_cast<char *>(type),
                                           static_cast<uint32_t>(v.size()), v.data()};
        return dma.body_error(kDataStartBackup, &req);
    }
    static uint32_t start_recover(Dma &dma, std::vector<DataPair> env)
    {
        std::vector<ndmp_pval> v = pvals(env);
        // The zero and the null pointer are an empty name list: these restores are described by
        // the environment alone.
        ndmp_data_start_recover_request req{static_cast<uint32_t>(v.size()), v.data(), 0, nullptr,
                                            const_cast<char *>("tar")};
        return dma.body_error(kDataStartRecover, &req);
    }
    // The smallest environment that starts a backup here: BEGINTREE first, then the NAME of the
    // tree. The test engine takes its orders from that name, such as "blocks=4 seed=3". The size
    // is in KiB, so "64" makes blocks of 65536 bytes.
    static std::vector<DataPair> tree(const std::string &name, const std::string &kib = "64")
    {
        return {{"BEGINTREE", ""}, {"NAME", name}, {"DATA_BLOCK_SIZE", kib}};
    }
    // Copies what the tests need out of the reply and frees it last, because the address array
    // read on the way belongs to the reply.
    static DataState state(Dma &dma)
    {
        DataState s;
        void *reply = nullptr;
        if (dma.request(kDataDataState, nullptr, &reply) != 0 || reply == nullptr) return s;
        auto *r = static_cast<ndmp_data_get_state_reply *>(reply);
        s.error = r->error;
        s.state = r->state;
        s.operation = r->operation;
        s.halt_reason = r->halt_reason;
        // NDMP sends 64-bit numbers as two halves. A high half of 1 with a low half of 0 gives
        // 4294967296; the widening before the shift keeps the high half from being lost.
        s.bytes = (uint64_t{r->bytes_processed.high} << 32) | r->bytes_processed.low;
        s.read_length = (uint64_t{r->read_length.high} << 32) | r->read_length.low;
        s.addr_type = r->data_connection_addr.addr_type;
        char text[INET6_ADDRSTRLEN] = "";
        // Just one address is taken. With another count, or another address type, the text stays
        // empty and the port 0, so a comparison with an expected address fails.
        if (s.addr_type == NDMP_ADDR_TCP && r->data_connection_addr.u.tcp.tcp_len == 1) {
            // inet_ntop wants network byte order while the IPv4 address comes as a host number.
            // The IPv6 address below is a byte array already in network order and needs no swap.
            uint32_t net = htonl(r->data_connection_addr.u.tcp.tcp_val[0].ip_addr);
            inet_ntop(AF_INET, &net, text, sizeof text);
            s.port = r->data_connection_addr.u.tcp.tcp_val[0].port;
        } else if (s.addr_type == NDMP_ADDR_TCP6 && r->data_connection_addr.u.tcp6.tcp6_len == 1) {
            inet_ntop(AF_INET6, r->data_connection_addr.u.tcp6.tcp6_val[0].ip6_addr, text,
                      sizeof text);
            s.port = r->data_connection_addr.u.tcp6.tcp6_val[0].port;
        }
        s.address = text;
        ndmpFreeMessage(dma.conn());
        return s;
    }
    // Waits up to 20 s for a post with this code and reason. from skips older posts: a second
    // operation in one session passes the count taken before it began, or the first operation's
    // halt would satisfy the wait at once.
    static bool wait_post(Dma &dma, uint32_t code, uint32_t reason, size_t from = 0)
    {
        return kd_test::within(std::chrono::seconds(20), [&] {
            for (size_t i = from; i < dma.posts().size(); ++i)
                if (dma.posts()[i].code == code && dma.posts()[i].reason == reason) return true;
            // Asks for one post more than there are now, then lets the next round search the list
            // again.
            dma.wait_posts(dma.posts().size() + 1);
            return false;
        });
    }
    static int count_posts(const Dma &dma, uint32_t code)
    {
        int n = 0;
        for (const kd_test::DmaPost &p : dma.posts())
            n += p.code == code ? 1 : 0;
        return n;
    }
    // Searches the text of all posts since the login, so a message from an earlier step matches as
    // well. The text has to be one that only the step under test produces.
    static bool logged(Dma &dma, const std::string &text)
    {
        return kd_test::within(std::chrono::seconds(20), [&] {
            for (const kd_test::DmaPost &p : dma.posts())
                if (p.text.find(text) != std::string::npos) return true;
            dma.wait_posts(dma.posts().size() + 1);
            return false;
        });
    }

    // The mover session: the drive opened in mode, records of kBlock, an
    // unbounded window, a TCP listen of mover_mode; its addresses.
    std::vector<ndmp_tcp_addr> mover_listen(Dma &mover, uint32_t tape_mode, uint32_t mover_mode)
    {
        // The two modes run opposite to each other. A backup opens the tape with 1 and listens
        // with 0, as the mover reads the connection and writes the tape; a restore uses 0 and 1.
        ndmp_tape_open_request open{const_cast<char *>(drive_dir.c_str()), tape_mode};
        EXPECT_EQ(mover.body_error(kDataTapeOpen, &open), NDMP_NO_ERR) << mover_log();
        // The restore opens the tape after the backup has left it behind the last record, so it
        // has to go back to the first one.
        if (tape_mode == 0) {
            ndmp_tape_mtio_request rewind{4, 1};
            EXPECT_EQ(mover.body_error(kDataTapeMtio, &rewind), NDMP_NO_ERR);
        }
        // The record size and the window are set before the listen, so the mover is fully
        // configured when the data service connects.
        ndmp_mover_set_record_size_request rs{kDataBlock};
        EXPECT_EQ(mover.body_error(kDataRecordSize, &rs), NDMP_NO_ERR);
        ndmp_mover_window_request w{{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
        EXPECT_EQ(mover.body_error(kDataSetWindow, &w), NDMP_NO_ERR);
        ndmp_mover_listen_request req{mover_mode, NDMP_ADDR_TCP};
        void *reply = nullptr;
        std::vector<ndmp_tcp_addr> out;
        // A failed listen gives an empty list, which the callers assert against. A reply with an
        // error or another address type ends the same way.
        if (mover.request(kDataMoverListen, &req, &reply) != 0 || reply == nullptr) return out;
        auto *r = static_cast<ndmp_mover_listen_reply *>(reply);
        if (r->error == NDMP_NO_ERR && r->connect_addr.addr_type == NDMP_ADDR_TCP)
            out.assign(r->connect_addr.u.tcp.tcp_val,
                       r->connect_addr.u.tcp.tcp_val + r->connect_addr.u.tcp.tcp_len);
        // The copied structures still point to the environment inside the reply, which is freed
        // next. Clearing length and pointer lets the list be sent later without touching freed
        // memory.
        for (ndmp_tcp_addr &a : out)
            a.addr_env_len = 0, a.addr_env_val = nullptr;
        ndmpFreeMessage(mover.conn());
        return out;
    }
};

TEST_F(NdmpdData, RequestsBeforeTheServiceAndThoseNotServed)
{
    start();
    Dma dma;
    login(dma);
    // No data service runs yet, so this reply describes an idle session: a read length of all ones
    // and a local address.
    DataState s = state(dma);
    EXPECT_EQ(s.error, NDMP_NO_ERR);
    EXPECT_EQ(s.state, kDataIdle);
    EXPECT_EQ(s.read_length, ~uint64_t{0});
    EXPECT_EQ(s.addr_type, NDMP_ADDR_LOCAL);

    // Start, abort and stop are each refused by state while the session is idle, whereas listen
    // and get-env are refused as not supported.
    EXPECT_EQ(start_backup(dma, tree("blocks=1")), NDMP_ILLEGAL_STATE_ERR);
    EXPECT_EQ(dma.body_error(kDataDataAbort, nullptr), NDMP_ILLEGAL_STATE_ERR);
    EXPECT_EQ(dma.body_error(kDataDataStop, nullptr), NDMP_ILLEGAL_STATE_ERR);
    ndmp_data_listen_request listen{NDMP_ADDR_TCP};
    EXPECT_EQ(dma.body_error(kDataListen, &listen), NDMP_NOT_SUPPORTED_ERR);
    EXPECT_TRUE(logged(dma, "No DATA service is available."));
    EXPECT_EQ(dma.body_error(kDataGetEnv, nullptr), NDMP_NOT_SUPPORTED_ERR);

    ndmp_data_connect_request fc{};
    fc.addr.addr_type = NDMP_ADDR_IPC;
    // The address type is checked and answered as an illegal argument, apart from the connect
    // error that a TCP address nobody listens on gives below.
    EXPECT_EQ(dma.body_error(kDataDataConnect, &fc), NDMP_ILLEGAL_ARGS_ERR);
    EXPECT_TRUE(logged(dma, "because address type is incorrect"));
    // A connection to nothing: the service runs, the connect fails.
    uint16_t port = 0;
    {
        // The listener lives for this block only. Its port number is kept while the socket is
        // closed, so the connect that follows finds nothing there.
        PlainMover gone;
        ASSERT_TRUE(gone.listen());
        port = gone.port();
    }
    EXPECT_EQ(connect_port(dma, port), kConnectErr) << data_log();
    EXPECT_TRUE(logged(dma, "couldn't connect to mover"));
    // The failed connect leaves no half-open state behind: the session is idle again.
    EXPECT_EQ(state(dma).state, kDataIdle);
}

TEST_F(NdmpdData, TheVersionTwoBackupIsAnswered)
{
    start();
    Dma dma;
    // The session speaks protocol version 2, where the start of a backup carries the mover's
    // address itself instead of following a connect.
    login(dma, 2);
    ndmp_data_start_backup_request_v2 req{};
    req.mover.addr_type = NDMP_ADDR_LOCAL;
    req.bu_type = const_cast<char *>("tar");
    EXPECT_EQ(dma.body_error(kDataStartBackup, &req), NDMP_NOT_SUPPORTED_ERR);
}

TEST_F(NdmpdData, TheEnvironmentIsCheckedBeforeTheBackupStarts)
{
    start();
    Dma dma;
    login(dma);
    PlainMover mover;
    ASSERT_TRUE(mover.listen());
    // One connection serves all cases. The checks run in the CONNECTED state, since an idle
    // session would answer with a state error before the environment mattered.
    ASSERT_EQ(connect_port(dma, mover.port()), NDMP_NO_ERR) << data_log();
    ASSERT_TRUE(mover.accept());
    EXPECT_EQ(state(dma).state, kDataConnected);
    // One refused start: the environment and backup type to send, and the error expected. The
    // sizes tried lie outside the accepted range at both ends: 0, and 16385 KiB, which is 1 KiB
    // over 16 MiB.
    struct Case {
        const char *what;
        std::vector<DataPair> env;
        const char *type;
        uint32_t error;
    } cases[] = {
        {"not tar", tree("blocks=1"), "dump", NDMP_ILLEGAL_ARGS_ERR},
        {"no tree first", {{"DATA_BLOCK_SIZE", "64"}, {"BEGINTREE", ""}, {"NAME", "x"}}, "tar",
         0x20c00304u},
        {"empty", {}, "tar", 0x20c00304u},
        {"second tree without name",
         {{"BEGINTREE", ""}, {"NAME", "a"}, {"EXCNAM", "*.tmp"}, {"EXCFIL", ""}, {"BEGINTREE", ""},
          {"CD", "/"}},
         "tar",
         0x20c00303u},
        {"block size 0", tree("blocks=1", "0"), "tar", NDMP_ILLEGAL_ARGS_ERR},
        {"block size too large", tree("blocks=1", "16385"), "tar", NDMP_ILLEGAL_ARGS_ERR},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(start_backup(dma, c.env, c.type), c.error) << c.what << "\n" << data_log();
        // A refusal must leave the service connected; the next case starts from here without a new
        // connect.
        EXPECT_EQ(state(dma).state, kDataConnected) << c.what;
    }
}

TEST_F(NdmpdData, ABackupLandsOnTheMoversTapeAndTheRestoreReadsItBack)
{
    two_servers = true;
    start();
    Dma data, mover;
    login(data);
    login(mover, 4, true);
    std::vector<ndmp_tcp_addr> addresses = mover_listen(mover, 1, 0);
    ASSERT_FALSE(addresses.empty()) << mover_log();
    ASSERT_EQ(connect_tcp(data, addresses), NDMP_NO_ERR) << data_log();
    ASSERT_EQ(start_backup(data, tree("blocks=4 seed=3")), NDMP_NO_ERR) << data_log();
    ASSERT_TRUE(wait_post(data, kDataDataHalted, kDataSuccessful)) << data_log();
    // The statistics follow the halt.
    size_t halt = 0;
    // The loop needs no bound, because wait_post has just found a halt in the list.
    while (data.posts()[halt].code != kDataDataHalted)
        ++halt;
    // The statistics sit at index halt + 1, so the list must hold halt + 2 posts before that index
    // may be read.
    ASSERT_TRUE(data.wait_posts(halt + 2));
    EXPECT_EQ(data.posts()[halt + 1].code, 0x20C00361u);
    ASSERT_TRUE(wait_post(mover, kDataMoverHalted, 1)) << mover_log();
    DataState s = state(data);
    EXPECT_EQ(s.state, kHalted);
    EXPECT_EQ(s.operation, 1u);
    // 4 blocks of 65536 bytes are 262144. No IS_LAST was given, so nothing is added to the
    // engine's own blocks.
    EXPECT_EQ(s.bytes, 4u * kDataBlock);
    // A halted service must be stopped before the next connect.
    EXPECT_EQ(connect_tcp(data, addresses), NDMP_ILLEGAL_STATE_ERR);
    // An abort after the halt is accepted but does not free the session; the stop is what brings
    // it back to idle.
    EXPECT_EQ(data.body_error(kDataDataAbort, nullptr), NDMP_NO_ERR);
    EXPECT_EQ(data.body_error(kDataDataStop, nullptr), NDMP_NO_ERR);
    EXPECT_EQ(state(data).state, kDataIdle);

    // The tape's records are the engine's blocks.
    ASSERT_EQ(mover.body_error(kDataMoverStop, nullptr), NDMP_NO_ERR);
    // Writes a mark behind the image before the tape is closed. The mover is stopped first, so the
    // drive is no longer in its use.
    ndmp_tape_mtio_request mark{5, 1};
    ASSERT_EQ(mover.body_error(kDataTapeMtio, &mark), NDMP_NO_ERR);
    ASSERT_EQ(mover.body_error(kDataTapeClose, nullptr), NDMP_NO_ERR);
    addresses = mover_listen(mover, 0, 1);
    ASSERT_FALSE(addresses.empty()) << mover_log();
    ASSERT_EQ(connect_tcp(data, addresses), NDMP_NO_ERR) << data_log();
    // The list already holds a successful halt from the backup. The wait at the end starts from
    // this count, so it sees the restore's halt alone.
    const size_t before = data.posts().size();
    // Name and seed are those of the backup, which lets the engine compare what it reads with what
    // it wrote and log the number of blocks that match.
    ASSERT_EQ(start_recover(data, tree("blocks=4 seed=3")), NDMP_NO_ERR) << data_log();
    // The window covers the four blocks, offset 0 and length 262144. It is requested after the
    // restore has started, so a reader is waiting for the data.
    ndmp_mover_window_request read{{0, 0}, {0, 4 * kDataBlock}};
    ASSERT_EQ(mover.body_error(kMoverRead, &read), NDMP_NO_ERR);
    EXPECT_TRUE(logged(data, "test engine: read 4 blocks, 4 as written")) << data_log();
    EXPECT_TRUE(wait_post(data, kDataDataHalted, kDataSuccessful, before)) << data_log();
}

// The last image of a tape ends with the end-of-backup record in a block
// of its own, after the engine's blocks; an image that is not the last has
// none (the backup above: four blocks, four blocks' bytes).
TEST_F(NdmpdData, TheLastImageEndsWithTheEndOfBackupRecord)
{
    two_servers = true;
    start();
    Dma data, mover;
    login(data);
    login(mover, 4, true);
    std::vector<ndmp_tcp_addr> addresses = mover_listen(mover, 1, 0);
    ASSERT_FALSE(addresses.empty()) << mover_log();
    ASSERT_EQ(connect_tcp(data, addresses), NDMP_NO_ERR) << data_log();
    std::vector<DataPair> env = tree("blocks=2 seed=5");
    env.push_back({"IS_LAST", "1"});
    ASSERT_EQ(start_backup(data, env), NDMP_NO_ERR) << data_log();
    ASSERT_TRUE(wait_post(data, kDataDataHalted, kDataSuccessful)) << data_log();
    ASSERT_TRUE(wait_post(mover, kDataMoverHalted, 1)) << mover_log();
    // Two engine blocks and one for the end-of-backup record: 3 times 65536 is 196608 bytes.
    EXPECT_EQ(state(data).bytes, 3u * kDataBlock);

    ASSERT_EQ(mover.body_error(kDataMoverStop, nullptr), NDMP_NO_ERR);
    ndmp_tape_mtio_request rewind{4, 1};
    ASSERT_EQ(mover.body_error(kDataTapeMtio, &rewind), NDMP_NO_ERR);
    std::string record;
    for (uint32_t i = 0; i < 3; ++i) {
        ndmp_tape_read_request req{kDataBlock};
        void *reply = nullptr;
        ASSERT_EQ(mover.request(kTapeRead, &req, &reply), 0);
        ASSERT_NE(reply, nullptr);
        auto *r = static_cast<ndmp_tape_read_reply *>(reply);
        ASSERT_EQ(r->error, NDMP_NO_ERR) << i;
        // The data is copied before the reply is freed. Each round replaces the last, so after the
        // loop record holds the third block, the one checked below.
        record.assign(r->data_in_val, r->data_in_len);
        ndmpFreeMessage(mover.conn());
        ASSERT_EQ(record.size(), kDataBlock);
        // The engine's blocks begin with their own index, 0 and 1 here, which proves that they
        // came in order. The third record is not the engine's and has no such number.
        if (i < 2) {
            uint32_t number = 0;
            std::memcpy(&number, record.data(), sizeof number);
            EXPECT_EQ(number, i);
        }
    }
    // The end record is a tar header. The length 7 is given so that the zero byte after the text
    // is compared too.
    EXPECT_EQ(record.substr(0, 7), std::string("###EOB\0", 7));
    EXPECT_EQ(record[156], 'a');
    EXPECT_EQ(std::strtoul(record.substr(100, 8).c_str(), nullptr, 8), 0777u);
    // The header's size field, in octal, covers the rest of the block: 65536 less the header's 512
    // bytes is 65024.
    EXPECT_EQ(std::strtoul(record.substr(124, 12).c_str(), nullptr, 8), kDataBlock - 512);
    // The tar checksum is the sum of the 512 header bytes with its own field, bytes 148 to 155,
    // counted as eight spaces. It has to be computed that way, since the stored digits cannot be
    // part of their own sum.
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i)
        sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(record[i]);
    EXPECT_EQ(std::strtoul(record.substr(148, 8).c_str(), nullptr, 8), sum);
    EXPECT_EQ(record.find_first_not_of('\0', 512), std::string::npos);
}

// TLS on both ends of a data connection between the data service and the
// mover, each side in either role: the backup's blocks reach the tape and
// the restore reads them back through the handshaken connections.
TEST_F(NdmpdData, TheDataServiceAndTheMoverSpeakTlsBothWays)
{
    constexpr uint32_t kDataSslConnect = 0x20C00201, kDataSslListen = 0x20C00202,
                       kMoverSslConnect = 0x20C00203, kMoverSslListen = 0x20C00204;
    two_servers = true;
    start();
    Dma data, mover;
    login(data);
    login(mover, 4, true);
    std::vector<ndmp_tcp_addr> addresses = mover_listen(mover, 1, 0);
    ASSERT_FALSE(addresses.empty()) << mover_log();
    ASSERT_EQ(connect_tcp(data, addresses), NDMP_NO_ERR) << data_log();
    // The TLS requests come between the connect and the start of the data. The mover is the TLS
    // server in this half and the client in the next, though it is the listening side of the TCP
    // connection in both.
    ASSERT_EQ(mover.body_error(kMoverSslListen, nullptr), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(data.body_error(kDataSslConnect, nullptr), NDMP_NO_ERR) << data_log();
    ASSERT_EQ(start_backup(data, tree("blocks=4 seed=3")), NDMP_NO_ERR) << data_log();
    ASSERT_TRUE(wait_post(data, kDataDataHalted, kDataSuccessful)) << data_log();
    ASSERT_TRUE(wait_post(mover, kDataMoverHalted, 1)) << mover_log();
    // The replies to the TLS requests come before both ends can have finished a handshake, so the
    // log is what shows that one took place.
    EXPECT_NE(mover_log().find("acceptMoverSsl:    SSL handshake completed successfully"),
              std::string::npos)
        << mover_log();
    EXPECT_EQ(data.body_error(kDataDataStop, nullptr), NDMP_NO_ERR);

    ASSERT_EQ(mover.body_error(kDataMoverStop, nullptr), NDMP_NO_ERR);
    ndmp_tape_mtio_request mark{5, 1};
    ASSERT_EQ(mover.body_error(kDataTapeMtio, &mark), NDMP_NO_ERR);
    ASSERT_EQ(mover.body_error(kDataTapeClose, nullptr), NDMP_NO_ERR);
    addresses = mover_listen(mover, 0, 1);
    ASSERT_FALSE(addresses.empty()) << mover_log();
    ASSERT_EQ(connect_tcp(data, addresses), NDMP_NO_ERR) << data_log();
    // Roles reversed: the data service now accepts the handshake. The accepting side is asked
    // first in both halves.
    ASSERT_EQ(data.body_error(kDataSslListen, nullptr), NDMP_NO_ERR) << data_log();
    ASSERT_EQ(mover.body_error(kMoverSslConnect, nullptr), NDMP_NO_ERR) << mover_log();
    const size_t before = data.posts().size();
    ASSERT_EQ(start_recover(data, tree("blocks=4 seed=3")), NDMP_NO_ERR) << data_log();
    ndmp_mover_window_request read{{0, 0}, {0, 4 * kDataBlock}};
    ASSERT_EQ(mover.body_error(kMoverRead, &read), NDMP_NO_ERR);
    EXPECT_TRUE(logged(data, "test engine: read 4 blocks, 4 as written")) << data_log();
    EXPECT_TRUE(wait_post(data, kDataDataHalted, kDataSuccessful, before)) << data_log();
    EXPECT_NE(data_log().find("acceptDataSsl:    SSL handshake completed successfully"),
              std::string::npos)
        << data_log();
}

TEST_F(NdmpdData, AnEngineExitHaltsWithItsStatus)
{
    start();
    Dma dma;
    login(dma);
    PlainMover mover;
    ASSERT_TRUE(mover.listen());
    ASSERT_EQ(connect_port(dma, mover.port()), NDMP_NO_ERR);
    ASSERT_TRUE(mover.accept());
    // The engine writes both blocks and then exits with 5, so the data is complete although the
    // backup fails.
    ASSERT_EQ(start_backup(dma, tree("blocks=2 seed=1 exit=5")), NDMP_NO_ERR);
    // The mover has to read here: its small receive buffer would otherwise hold the service in a
    // write and the halt would not come. The total is 131072 bytes.
    EXPECT_EQ(mover.drain(), 2u * kDataBlock);
    // The halt reason carries the engine's status: exit 5 is reported as 0x1005.
    ASSERT_TRUE(wait_post(dma, kDataDataHalted, 0x1005)) << data_log();
    EXPECT_NE(data_log().find("backup for \"blocks=2 seed=1 exit=5\" failed, status 5"),
              std::string::npos)
        << data_log();
}

TEST_F(NdmpdData, AnEnvironmentOfManySlotsArrivesWholeInOrder)
{
    start();
    Dma dma;
    login(dma);
    PlainMover mover;
    ASSERT_TRUE(mover.listen());
    // 100 addresses, the first 99 refused: the list crosses slots in order.
    std::vector<ndmp_tcp_addr> list;
    // Declared outside the loop so that it outlives the connect; the ports it gave must still be
    // refused when the service tries them.
    kd_test::RefusedPorts refused;
    for (int i = 0; i < 99; ++i) {
        const uint16_t port = refused.take();
        ASSERT_NE(port, 0);
        list.push_back({INADDR_LOOPBACK, port, 0, nullptr});
    }
    // The one address that answers comes last, so the connect succeeds only if the whole list
    // arrived.
    list.push_back({INADDR_LOOPBACK, mover.port(), 0, nullptr});
    ASSERT_EQ(connect_tcp(dma, list), NDMP_NO_ERR) << data_log();
    ASSERT_TRUE(mover.accept());
    std::vector<DataPair> env = {{"BEGINTREE", ""}, {"NAME", "blocks=2"}};
    // The first 499 values are "111" padded with 100 spaces, which makes the environment large.
    // Had one of them won, two blocks would be 227328 bytes; the final "32" gives 65536.
    for (int i = 0; i < 500; ++i)
        env.push_back({"DATA_BLOCK_SIZE", i == 499 ? "32" : std::string(3, '1') + std::string(100, ' ')});
    ASSERT_EQ(start_backup(dma, env), NDMP_NO_ERR) << data_log();
    // The last pair of the 500 sets the size.
    EXPECT_EQ(mover.drain(), 2u * 32768);
    EXPECT_TRUE(wait_post(dma, kDataDataHalted, kDataSuccessful)) << data_log();
}

TEST_F(NdmpdData, AnAbortIsServedWhileABlockWaitsForTheMover)
{
    start();
    Dma dma;
    login(dma);
    PlainMover mover;
    ASSERT_TRUE(mover.listen(AF_INET6));
    ndmp_tcp6_addr six{};
    // The IPv6 address is copied as its 16 bytes in network order, while the port next to it is a
    // host number.
    std::memcpy(six.ip6_addr, &in6addr_loopback, 16);
    six.port = mover.port();
    ndmp_data_connect_request req{};
    req.addr.addr_type = NDMP_ADDR_TCP6;
    req.addr.u.tcp6.tcp6_len = 1;
    req.addr.u.tcp6.tcp6_val = &six;
    ASSERT_EQ(dma.body_error(kDataDataConnect, &req), NDMP_NO_ERR) << data_log();
    ASSERT_TRUE(mover.accept());
    // Blocks of 4 MiB to a mover that does not read.
    ASSERT_EQ(start_backup(dma, tree("blocks=1000", "4096")), NDMP_NO_ERR) << data_log();
    // 1000 blocks of 4 MiB cannot fit in the socket buffers, so the backup is surely still running
    // when the state is asked for. The reply also shows that the service answers while its write
    // is blocked.
    DataState s = state(dma);
    EXPECT_EQ(s.state, kActive);
    EXPECT_EQ(s.addr_type, NDMP_ADDR_TCP6);
    EXPECT_EQ(s.address, "::1");
    EXPECT_EQ(s.port, mover.port());
    EXPECT_EQ(dma.body_error(kDataDataAbort, nullptr), NDMP_NO_ERR);
    ASSERT_TRUE(wait_post(dma, kDataDataHalted, kDataAborted)) << data_log();
    EXPECT_EQ(state(dma).halt_reason, kDataAborted);
    EXPECT_EQ(dma.body_error(kDataDataStop, nullptr), NDMP_NO_ERR);
    s = state(dma);
    EXPECT_EQ(s.state, kDataIdle);
    // Neither the abort nor the stop may add a second halt to the one already posted.
    EXPECT_EQ(count_posts(dma, kDataDataHalted), 1);
    // The data socket is closed: the mover reads to its end.
    mover.drain();
}

// The data service tries each address of the request in turn: a
// link-local address without its interface, or one nothing listens on,
// does not fail the connection while a later one takes it.
TEST_F(NdmpdData, TheConnectTriesEachAddressInTurn)
{
    start();
    Dma dma;
    login(dma);
    PlainMover mover;
    ASSERT_TRUE(mover.listen(AF_INET6));
    // A port held without a listen: a connect to it is refused.
    const int held = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    socklen_t at_len = sizeof at;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&at), at_len), 0);
    // The bind asked for port 0, so the system chose a number; it is read back here and converted,
    // as the request takes ports in host order.
    getsockname(held, reinterpret_cast<sockaddr *>(&at), &at_len);
    const uint16_t closed_port = ntohs(at.sin6_port);
    std::vector<ndmp_tcp6_addr> list(3);
    inet_pton(AF_INET6, "fe80::1", list[0].ip6_addr);
    // The link-local entry carries the mover's real port, so it is the address and not the port
    // that makes it fail. The refused port follows, and the working address comes last.
    list[0].port = mover.port();
    std::memcpy(list[1].ip6_addr, &in6addr_loopback, 16);
    list[1].port = closed_port;
    std::memcpy(list[2].ip6_addr, &in6addr_loopback, 16);
    list[2].port = mover.port();
    ndmp_data_connect_request req{};
    req.addr.addr_type = NDMP_ADDR_TCP6;
    req.addr.u.tcp6.tcp6_len = static_cast<uint32_t>(list.size());
    req.addr.u.tcp6.tcp6_val = list.data();
    ASSERT_EQ(dma.body_error(kDataDataConnect, &req), NDMP_NO_ERR) << data_log();
    ASSERT_TRUE(mover.accept());
    EXPECT_EQ(state(dma).state, kDataConnected);
    ::close(held);
}

TEST_F(NdmpdData, AMoverThatClosesDuringARestoreIsAConnectError)
{
    start();
    Dma dma;
    login(dma);
    PlainMover mover;
    ASSERT_TRUE(mover.listen());
    ASSERT_EQ(connect_port(dma, mover.port()), NDMP_NO_ERR);
    ASSERT_TRUE(mover.accept());
    // The restore is started first and the connection closed afterwards, so the engine meets the
    // end of the data while it waits for its first block.
    ASSERT_EQ(start_recover(dma, tree("blocks=3")), NDMP_NO_ERR) << data_log();
    mover.close_connection();
    ASSERT_TRUE(wait_post(dma, kDataDataHalted, kDataConnectError)) << data_log();
    EXPECT_NE(data_log().find("dataRead:    mover connection closed"), std::string::npos);
}

// No RDS transport here: an RDS listen answers one address and leaves the
// mover ACTIVE without a connection, MOVER_SETCONN finds no RDS
// connection, and a closed RDS socket halts the mover.
// A data service that died is told to the DMA once as a halt; the DMA's
// STOP then still goes to the service, and the wait for the dead service
// answers it.
TEST_F(NdmpdData, AStopAfterTheDataServiceDiedIsStillForwarded)
{
    start();
    Dma dma;
    login(dma);
    PlainMover mover;
    ASSERT_TRUE(mover.listen());
    ASSERT_EQ(connect_port(dma, mover.port()), NDMP_NO_ERR) << data_log();
    ASSERT_TRUE(mover.accept());
    // This file of the proc filesystem lists the children of the server's main thread. The
    // completed connect ensures that the data service is already running when the first entry is
    // read.
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/task/" +
                     std::to_string(server.pid()) + "/children");
    int service = 0;
    ASSERT_TRUE(in >> service);
    // SIGKILL cannot be caught, so the service has no chance to report its own end; the halt must
    // come from the server noticing it.
    ASSERT_EQ(kill(service, SIGKILL), 0);
    ASSERT_TRUE(wait_post(dma, kDataDataHalted, kDataInternalError));
    EXPECT_EQ(dma.body_error(kDataDataAbort, nullptr), NDMP_NO_ERR);
    // The abort before this is answered without error, but the stop needs a reply from the dead
    // service and gets the undefined error instead.
    EXPECT_EQ(dma.body_error(kDataDataStop, nullptr), kUndefinedErr);
    EXPECT_TRUE(logged(dma, "ndmpdDataStop:    trouble waiting for reply from data service"));
    EXPECT_EQ(count_posts(dma, kDataDataHalted), 1);
}

TEST_F(NdmpdData, TheMoversRdsRequestsWithoutAnRdsConnection)
{
    start();
    Dma dma;
    login(dma);
    ndmp_tcp_addr rds{INADDR_LOOPBACK, 4000, 0, nullptr};
    ndmp_kdn_addr_body body{};
    body.address.addr_type = NDMP_ADDR_RDS;
    body.address.u.tcp.tcp_len = 1;
    body.address.u.tcp.tcp_val = &rds;
    // No mover is active yet, so the request fails on the state. The same body is sent again
    // below, once the listen has made the mover active, and then gives another error.
    EXPECT_EQ(dma.body_error(0x20C00307, &body), NDMP_ILLEGAL_STATE_ERR);
    ndmp_tape_open_request open{const_cast<char *>(drive_dir.c_str()), 1};
    // The same preparation as in mover_listen: tape, record size and window, then the listen, here
    // with the RDS address type.
    ASSERT_EQ(dma.body_error(kDataTapeOpen, &open), NDMP_NO_ERR) << mover_log();
    ndmp_mover_set_record_size_request rs{kDataBlock};
    ASSERT_EQ(dma.body_error(kDataRecordSize, &rs), NDMP_NO_ERR);
    ndmp_mover_window_request w{{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    ASSERT_EQ(dma.body_error(kDataSetWindow, &w), NDMP_NO_ERR);
    ndmp_mover_listen_request listen{0, NDMP_ADDR_RDS};
    void *reply = nullptr;
    ASSERT_EQ(dma.request(kDataMoverListen, &listen, &reply), 0);
    ASSERT_NE(reply, nullptr);
    auto *r = static_cast<ndmp_mover_listen_reply *>(reply);
    EXPECT_EQ(r->error, NDMP_NO_ERR) << mover_log();
    EXPECT_EQ(r->connect_addr.addr_type, NDMP_ADDR_RDS);
    EXPECT_EQ(r->connect_addr.u.tcp.tcp_len, 1u);
    ndmpFreeMessage(dma.conn());
    reply = nullptr;
    ASSERT_EQ(dma.request(kDataMoverState, nullptr, &reply), 0);
    EXPECT_EQ(static_cast<ndmp_mover_get_state_reply *>(reply)->state, 2u);
    ndmpFreeMessage(dma.conn());
    EXPECT_EQ(dma.body_error(0x20C00307, &body), 26u);
    // Sent without a body, this request ends the active mover, which the halt post below confirms.
    EXPECT_EQ(dma.body_error(0x20C00306, nullptr), NDMP_NO_ERR);
    EXPECT_TRUE(wait_post(dma, kDataMoverHalted, 1)) << mover_log();
}

class NdmpdDataNoEngine : public NdmpdData
{
  protected:
    // Calls the base set-up directly and passes over NdmpdData's, so program keeps its default and
    // the server runs with its own engine.
    void SetUp() override
    {
        NdmpdDevices::SetUp();
    }
};

// kdndmpd's engine fills every entry of the table: a recover whose mover
// closes before the first block halts on the closed connection, not on a
// missing entry.
TEST_F(NdmpdDataNoEngine, EveryEngineEntryIsFilled)
{
    start();
    Dma dma;
    login(dma);
    PlainMover mover;
    ASSERT_TRUE(mover.listen());
    ASSERT_EQ(connect_port(dma, mover.port()), NDMP_NO_ERR);
    ASSERT_TRUE(mover.accept());
    const size_t before = dma.posts().size();
    ASSERT_EQ(start_recover(dma, tree("blocks=1")), NDMP_NO_ERR);
    mover.close_connection();
    ASSERT_TRUE(wait_post(dma, kDataDataHalted, kDataConnectError, before)) << data_log();
    // A missing table entry would leave this text in the log. The halt reason alone would not tell
    // which engine function had been absent.
    EXPECT_EQ(data_log().find("the archive engine has no"), std::string::npos) << data_log();
    EXPECT_EQ(dma.body_error(kDataDataStop, nullptr), NDMP_NO_ERR);
}

} // namespace
