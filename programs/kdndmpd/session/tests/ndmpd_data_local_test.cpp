// The local data path: data service and mover of one session exchange the
// blocks through the mover's data-path area (DATA_CONNECT LOCAL after a
// MOVER_LISTEN LOCAL), with kdndmpd's test engine in the data service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "platform/text/text.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Dma;

// Runs backups and restores in which one session's data service and mover pass 64 KiB blocks
// directly to each other, with no TCP connection between them. A job opens the tape, sets record
// size and window, listens, connects, starts, and then waits for a halted post from each side.
// Posts pile up in the Dma object, so a second job in the same session has to skip those of the
// first. The tests compare byte counters, halt reasons and service logs, also when a side is
// aborted or killed.
constexpr uint32_t kDataState = 0x400, kStartBackup = 0x401, kStartRecover = 0x402,
                   kDataAbort = 0x403, kDataStop = 0x407, kDataConnect = 0x40A;
constexpr uint32_t kDataLocalTapeOpen = 0x300, kTapeClose = 0x301, kTapeMtio = 0x303;
constexpr uint32_t kMoverState = 0xA00, kMoverListen = 0xA01, kMoverAbort = 0xA03,
                   kMoverStop = 0xA04, kSetWindow = 0xA05, kRecordSize = 0xA08;
constexpr uint32_t kDataHalted = 0x501, kMoverHalted = 0x503;
// Halt reasons mean something only together with the post's code: the value 1 is a success in a
// data halt but a closed connection in a mover halt.
constexpr uint32_t kDataLocalSuccessful = 1, kAborted = 2, kConnectError = 4, kConnectClosed = 1;
// The mover's record size, equal to the default "64" KiB that begin() asks for; the two must agree
// or the start is refused.
constexpr uint32_t kDataLocalBlock = 65536;

// Owns the strings that the ndmp_pval entries in begin() merely point into.
struct Pair {
    std::string name, value;
};

class NdmpdDataLocal : public kd_test::NdmpdDevices
{
  protected:
    void SetUp() override
    {
        program = KDNDMPD_TEST_ENGINE;
        NdmpdDevices::SetUp();
    }

    // Empty while the log does not exist, so it can be streamed into a failure message before any
    // data service has run.
    std::string data_log() const
    {
        return kd_test::exists(temp + "/kdndmpdds.log")
                   ? kd_test::read_file(temp + "/kdndmpdds.log")
                   : std::string();
    }
    std::string logs() const { return "data service:\n" + data_log() + "\nmover:\n" + mover_log(); }

    // The drive opened in tape_mode (rewound when read), records of kBlock,
    // an unbounded window; then a LOCAL listen.
    uint32_t listen_local(Dma &dma, uint32_t mover_mode, uint32_t tape_mode = 1)
    {
        ndmp_tape_open_request open{const_cast<char *>(drive_dir.c_str()), tape_mode};
        EXPECT_EQ(dma.body_error(kDataLocalTapeOpen, &open), NDMP_NO_ERR) << mover_log();
        // A restore has to begin at the first record the backup wrote, wherever the drive stood.
        if (tape_mode == 0) {
            ndmp_tape_mtio_request rewind{4, 1};
            EXPECT_EQ(dma.body_error(kTapeMtio, &rewind), NDMP_NO_ERR);
        }
        ndmp_mover_set_record_size_request rs{kDataLocalBlock};
        EXPECT_EQ(dma.body_error(kRecordSize, &rs), NDMP_NO_ERR);
        // Offset 0 and a length with both words all ones, so no window end interrupts a job,
        // whatever its size.
        ndmp_mover_window_request w{{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
        EXPECT_EQ(dma.body_error(kSetWindow, &w), NDMP_NO_ERR);
        // Mode 0 is used for backups, where the mover takes data from the connection, and mode 1
        // for restores, where it feeds the connection.
        ndmp_mover_listen_request req{mover_mode, NDMP_ADDR_LOCAL};
        void *reply = nullptr;
        // 1000 stands for a request without a usable reply; it differs from NDMP_NO_ERR, so the
        // callers' asserts fail on it.
        if (dma.request(kMoverListen, &req, &reply) != 0 || reply == nullptr) return 1000;
        auto *r = static_cast<ndmp_mover_listen_reply *>(reply);
        // Copied out first, because the reply must not be read after ndmpFreeMessage.
        const uint32_t error = r->error;
        EXPECT_EQ(r->connect_addr.addr_type, NDMP_ADDR_LOCAL);
        ndmpFreeMessage(dma.conn());
        return error;
    }
    static uint32_t connect_local(Dma &dma)
    {
        // A local address has no host or port to fill in; the rest of the request stays zero.
        ndmp_data_connect_request req{};
        req.addr.addr_type = NDMP_ADDR_LOCAL;
        return dma.body_error(kDataConnect, &req);
    }
    // Starts a backup or a restore, depending on code. The name carries the test engine's orders,
    // such as "blocks=20 seed=7", and kib goes out as DATA_BLOCK_SIZE. The return value tells only
    // whether the start was accepted; the outcome comes later as a halted post.
    static uint32_t begin(Dma &dma, uint32_t code, const std::string &name,
                          const std::string &kib = "64")
    {
        std::vector<Pair> env = {{"BEGINTREE", ""}, {"NAME", name}, {"DATA_BLOCK_SIZE", kib}};
        std::vector<ndmp_pval> v;
        // Taken by reference: the pointers must lead into env, which lives until the request has
        // been answered, and not into a loop copy that is gone after each turn.
        for (Pair &p : env)
            v.push_back(ndmp_pval{p.name.data(), p.value.data()});
        if (code == kStartBackup) {
            ndmp_data_start_backup_request req{const_cast<char *>("tar"),
                                               static_cast<uint32_t>(v.size()), v.data()};
            return dma.body_error(code, &req);
        }
        // A restore names no files: its name list has count 0 and a null pointer.
        ndmp_data_start_recover_request req{static_cast<uint32_t>(v.size()), v.data(), 0, nullptr,
                                            const_cast<char *>("tar")};
        return dma.body_error(code, &req);
    }
    // Looks for a post with this code and reason from index from onwards, for up to 30 seconds.
    // Pass the number of posts seen before a job to keep an earlier job's identical halt from
    // matching.
    static bool wait_post(Dma &dma, uint32_t code, uint32_t reason, size_t from = 0)
    {
        return kd_test::within(std::chrono::seconds(30), [&] {
            for (size_t i = from; i < dma.posts().size(); ++i)
                if (dma.posts()[i].code == code && dma.posts()[i].reason == reason) return true;
            // Asks for one post more than are held, so that the next round of the search has
            // something new to look at.
            dma.wait_posts(dma.posts().size() + 1);
            return false;
        });
    }
    // Searches all posts from the session's start, so the text must be one that no earlier job in
    // the session could have produced.
    static bool logged(Dma &dma, const std::string &text)
    {
        return kd_test::within(std::chrono::seconds(30), [&] {
            for (const kd_test::DmaPost &p : dma.posts())
                if (p.text.find(text) != std::string::npos) return true;
            dma.wait_posts(dma.posts().size() + 1);
            return false;
        });
    }
    static uint64_t data_bytes(Dma &dma)
    {
        void *reply = nullptr;
        if (dma.request(kDataState, nullptr, &reply) != 0 || reply == nullptr) return ~0ull;
        auto *r = static_cast<ndmp_data_get_state_reply *>(reply);
        // The protocol splits the 64-bit count into two words: high 1 and low 0 make 4294967296.
        // The widening before the shift keeps the high word from being lost.
        uint64_t bytes = (uint64_t{r->bytes_processed.high} << 32) | r->bytes_processed.low;
        EXPECT_EQ(r->data_connection_addr.addr_type, NDMP_ADDR_LOCAL);
        ndmpFreeMessage(dma.conn());
        return bytes;
    }
    static uint64_t mover_bytes(Dma &dma)
    {
        void *reply = nullptr;
        if (dma.request(kMoverState, nullptr, &reply) != 0 || reply == nullptr) return ~0ull;
        auto *r = static_cast<ndmp_mover_get_state_reply *>(reply);
        uint64_t bytes = (uint64_t{r->bytes_moved.high} << 32) | r->bytes_moved.low;
        ndmpFreeMessage(dma.conn());
        return bytes;
    }
    // The session's service process started with "-c <mode>".
    int service_pid(const std::string &mode) const
    {
        std::ifstream in("/proc/" + std::to_string(server.pid()) + "/task/" +
                         std::to_string(server.pid()) + "/children");
        int kid = 0;
        while (in >> kid) {
            std::string cmd = kd_test::read_file("/proc/" + std::to_string(kid) + "/cmdline");
            // Arguments in cmdline are separated by NUL bytes. The explicit length 3 keeps the NUL
            // after "-c", which a plain C string would drop, so mode "2" is looked for as the
            // argument right after it.
            if (cmd.find(std::string("-c\0", 3) + mode) != std::string::npos) return kid;
        }
        // Callers must rule out 0 before signalling, since kill() on pid 0 reaches the caller's
        // own process group.
        return 0;
    }
};

// A backup of 20 blocks through the ring lands whole on the tape (the
// slots still filled when the data service ends are written), and a
// restore reads the first 12 back.
TEST_F(NdmpdDataLocal, ABackupAndARestoreGoThroughTheRing)
{
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(listen_local(dma, 0), NDMP_NO_ERR) << logs();
    ASSERT_EQ(connect_local(dma), NDMP_NO_ERR) << logs();
    // Each block is built in a slot of one record.
    EXPECT_EQ(begin(dma, kStartBackup, "blocks=20 seed=7", "32"), NDMP_ILLEGAL_ARGS_ERR);
    // The refused start has not used up the connection: the same one now takes a start with
    // matching block size, without a new listen or connect.
    ASSERT_EQ(begin(dma, kStartBackup, "blocks=20 seed=7"), NDMP_NO_ERR) << logs();
    ASSERT_TRUE(wait_post(dma, kDataHalted, kDataLocalSuccessful)) << logs();
    ASSERT_TRUE(wait_post(dma, kMoverHalted, kConnectClosed)) << logs();
    // 20 blocks of 65536 bytes are 1310720 bytes, and both sides must have counted the same.
    EXPECT_EQ(data_bytes(dma), 20u * kDataLocalBlock);
    EXPECT_EQ(mover_bytes(dma), 20u * kDataLocalBlock);
    // The statistics that follow the halt count the archive bytes sent.
    uint64_t sent = 0;
    ASSERT_TRUE(kd_test::within(std::chrono::seconds(30), [&] {
        bool halted = false;
        for (const kd_test::DmaPost &p : dma.posts()) {
            // Posts are walked in order, so a statistics post that came before the halt is passed
            // over.
            halted = halted || p.code == kDataHalted;
            // The comma expression stores the count and then returns true, so the wait ends even
            // if the count is 0; the check below judges the value.
            if (halted && p.code == 0x20C00361u) return sent = p.bytes_written, true;
        }
        dma.wait_posts(dma.posts().size() + 1);
        return false;
    }));
    EXPECT_EQ(sent, 20u * kDataLocalBlock);
    // Both halves are stopped before the session sets up its second job.
    EXPECT_EQ(dma.body_error(kDataStop, nullptr), NDMP_NO_ERR);
    ASSERT_EQ(dma.body_error(kMoverStop, nullptr), NDMP_NO_ERR);
    ndmp_tape_mtio_request mark{5, 1};
    ASSERT_EQ(dma.body_error(kTapeMtio, &mark), NDMP_NO_ERR);
    ASSERT_EQ(dma.body_error(kTapeClose, nullptr), NDMP_NO_ERR);

    // The backup's halts carry the same codes and reasons as the restore's; without this index the
    // waits below would be met by them at once.
    const size_t before = dma.posts().size();
    ASSERT_EQ(listen_local(dma, 1, 0), NDMP_NO_ERR) << logs();
    ASSERT_EQ(connect_local(dma), NDMP_NO_ERR) << logs();
    // The seed must be the backup's, since the engine compares what it reads with the blocks that
    // seed yields.
    ASSERT_EQ(begin(dma, kStartRecover, "blocks=12 seed=7"), NDMP_NO_ERR) << logs();
    EXPECT_TRUE(logged(dma, "test engine: read 12 blocks, 12 as written")) << logs();
    EXPECT_TRUE(wait_post(dma, kDataHalted, kDataLocalSuccessful, before)) << logs();
    EXPECT_TRUE(wait_post(dma, kMoverHalted, kConnectClosed, before)) << logs();
    // 12 blocks are 786432 bytes: the counter starts afresh for the restore and does not add to
    // the backup's 20.
    EXPECT_EQ(data_bytes(dma), 12u * kDataLocalBlock);
}

// Only a TCP listen offers the host's interfaces: the service daemon's turn
// among them is asked for that listen alone. A local one asking too would
// cost each local job a connection to the daemon and, with load balancing,
// move the next TCP listen's turn on.
TEST_F(NdmpdDataLocal, OnlyATcpListenAsksTheServiceDaemonForAnInterface)
{
    // Has to be set before start(), which launches the daemon with these arguments.
    serviced_args = {"-M"}; // the daemon logs each message it receives
    start();
    // Counts the interface requests in the daemon's log, reading it anew on each call.
    const auto asked = [&] {
        const std::string log = kd_test::serviced_log(inst);
        size_t n = 0;
        for (size_t at = log.find("QSD__GET_IFACEIXD_REQ_MT"); at != std::string::npos;
             at = log.find("QSD__GET_IFACEIXD_REQ_MT", at + 1))
            ++n;
        return n;
    };
    Dma dma;
    login(dma);
    ASSERT_EQ(listen_local(dma, 0), NDMP_NO_ERR) << logs();
    ASSERT_EQ(connect_local(dma), NDMP_NO_ERR) << logs();
    ASSERT_EQ(begin(dma, kStartBackup, "blocks=2 seed=5"), NDMP_NO_ERR) << logs();
    ASSERT_TRUE(wait_post(dma, kDataHalted, kDataLocalSuccessful)) << logs();
    ASSERT_TRUE(wait_post(dma, kMoverHalted, kConnectClosed)) << logs();
    EXPECT_EQ(dma.body_error(kDataStop, nullptr), NDMP_NO_ERR);
    ASSERT_EQ(dma.body_error(kMoverStop, nullptr), NDMP_NO_ERR);

    // The daemon logs in the order it receives: once the TCP listen's
    // question is in the log, a local listen's would be there before it.
    ndmp_mover_window_request w{{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    ASSERT_EQ(dma.body_error(kSetWindow, &w), NDMP_NO_ERR);
    ndmp_mover_listen_request req{1, NDMP_ADDR_TCP};
    ASSERT_EQ(dma.body_error(kMoverListen, &req), NDMP_NO_ERR) << logs();
    // The log may lag behind the listen's reply, so the test first waits for a request to show up
    // and only then counts: a local listen that had asked too would make it 2.
    ASSERT_TRUE(kd_test::within(std::chrono::seconds(30), [&] { return asked() > 0; }))
        << kd_test::serviced_log(inst);
    EXPECT_EQ(asked(), 1u) << kd_test::serviced_log(inst);
    EXPECT_EQ(dma.body_error(kMoverAbort, nullptr), NDMP_NO_ERR);
}

// The ring holds as many records as this host's data buffer size asks,
// else the operations policy's; never more than its 255 slots. Each ring
// carries a whole backup.
TEST_F(NdmpdDataLocal, TheRingIsSizedByTheDataBufferSize)
{
    // A host value of 0 leaves the choice to the policy. The cases are: neither set, giving 6;
    // policy alone, giving 11; host 9 over policy 11, giving 9; and host 400, cut to 255.
    struct Case {
        uint32_t host;
        int policy; // -1: not set (6)
        unsigned slots;
    } cases[] = {{0, -1, 6}, {0, 11, 11}, {9, 11, 9}, {400, -1, 255}};
    int err = 0;
    void *record = nullptr;
    ASSERT_TRUE(cvcf__get_class(CVCF_CLASS_TESTING, 0, &record, &err)) << err;
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_KDNDMPD_DEBUG_LEVEL, 1, &err)) << err;
    // Set once for all four cases; the check at the end of each reads the slot count from the data
    // service's log.
    static_cast<cvcf_testing_record *>(record)->kdndmpd_debug_level =
        tx__malloc_and_copy("CVcvcf/parameter text", "debug1");
    cvcf__update_class(CVCF_CLASS_TESTING, &err); // no daemon to tell yet
    int tapes = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "host " << c.host << ", policy " << c.policy);
        ASSERT_TRUE(cvcf__get_class(CVCF_CLASS_OPERATIONS, 0, &record, &err)) << err;
        // With policy -1 the parameter is marked as not set, which in the last case undoes the 11
        // of the two before it.
        ASSERT_TRUE(cvcf__set_explicit(CVCF_P_DATA_BUFFER_SIZE, c.policy >= 0, &err)) << err;
        if (c.policy >= 0)
            static_cast<cvcf_operations_record *>(record)->data_buffer_size = c.policy;
        cvcf__update_class(CVCF_CLASS_OPERATIONS, &err);
        qob_object *o = nullptr;
        ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_HOST, &me, &o, &err)) << err;
        reinterpret_cast<qho_host *>(o)->data_buffer_size = c.host;
        // The result is kept so that the object is freed before the assert, which would leave the
        // test on failure.
        const bool updated = qob__local_update(QOB_TYPE_HOST, o, nullptr, &err);
        qob__free(o);
        ASSERT_TRUE(updated) << err;
        // A slot line left by an earlier case must not answer for this one.
        std::remove((temp + "/kdndmpdds.log").c_str());
        load_blank_tape(("B" + std::to_string(++tapes)).c_str(), 64);
        // Started only after both settings are stored, so that the services run under this case's
        // values.
        start();
        Dma dma;
        login(dma);
        ASSERT_EQ(listen_local(dma, 0), NDMP_NO_ERR) << logs();
        ASSERT_EQ(connect_local(dma), NDMP_NO_ERR) << logs();
        // 300 blocks are more than even the largest ring of 255 slots holds, so slots are reused
        // in every case.
        ASSERT_EQ(begin(dma, kStartBackup, "blocks=300 seed=3"), NDMP_NO_ERR) << logs();
        ASSERT_TRUE(wait_post(dma, kDataHalted, kDataLocalSuccessful)) << logs();
        ASSERT_TRUE(wait_post(dma, kMoverHalted, kConnectClosed)) << logs();
        EXPECT_EQ(mover_bytes(dma), 300u * kDataLocalBlock);
        // The leading space makes the number match whole: " 9 slots" is not found in "19 slots".
        const std::string want = " " + std::to_string(c.slots) + " slots of " +
                                 std::to_string(kDataLocalBlock) + " bytes";
        EXPECT_NE(data_log().find(want), std::string::npos) << want << "\n" << data_log();
    }
}

// Kills the mover in the middle of a backup. The data service gets no message from a process that
// died this way, so it must notice the loss itself and halt with a connect error.
TEST_F(NdmpdDataLocal, AMoverThatDiesStopsTheDataService)
{
    start({"-T"});
    Dma dma;
    login(dma);
    ASSERT_EQ(listen_local(dma, 0), NDMP_NO_ERR) << logs();
    ASSERT_EQ(connect_local(dma), NDMP_NO_ERR) << logs();
    // About 6.5 TB at 64 KiB a block, so the backup cannot finish before the kill.
    ASSERT_EQ(begin(dma, kStartBackup, "blocks=100000000"), NDMP_NO_ERR) << logs();
    const int mover = service_pid("2");
    ASSERT_GT(mover, 0);
    // Waits until blocks are being counted, so that the kill hits a running transfer and not its
    // setup.
    ASSERT_TRUE(kd_test::within(std::chrono::seconds(30), [&] { return data_bytes(dma) > 0; }));
    ASSERT_EQ(kill(mover, SIGKILL), 0);
    ASSERT_TRUE(wait_post(dma, kDataHalted, kConnectError)) << logs();
    EXPECT_NE(data_log().find("svc_datashmchk:    mover process has terminated"), std::string::npos)
        << data_log();
}

// Either side's ABORT is served between two slots; the other side ends
// its half of the path.
TEST_F(NdmpdDataLocal, AnAbortOfEitherSideEndsALocalBackup)
{
    // The side that is told to abort reports kAborted. The other side sees only its partner leave,
    // which the mover reports as a closed connection and the data service as a connect error.
    struct Case {
        uint32_t abort;
        uint32_t data_reason, mover_reason;
    } cases[] = {
        {kDataAbort, kAborted, kConnectClosed},
        {kMoverAbort, kConnectError, kAborted},
    };
    start({"-T"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.abort);
        // A new session for each case starts with no posts, so the waits below need no starting
        // index.
        Dma dma;
        login(dma);
        ASSERT_EQ(listen_local(dma, 0), NDMP_NO_ERR) << logs();
        ASSERT_EQ(connect_local(dma), NDMP_NO_ERR) << logs();
        ASSERT_EQ(begin(dma, kStartBackup, "blocks=100000000"), NDMP_NO_ERR) << logs();
        ASSERT_TRUE(kd_test::within(std::chrono::seconds(30), [&] { return data_bytes(dma) > 0; }));
        EXPECT_EQ(dma.body_error(c.abort, nullptr), NDMP_NO_ERR);
        EXPECT_TRUE(wait_post(dma, kDataHalted, c.data_reason)) << logs();
        EXPECT_TRUE(wait_post(dma, kMoverHalted, c.mover_reason)) << logs();
        // The data service must report its end once, not a second time for the partner's leaving.
        int halts = 0;
        for (const kd_test::DmaPost &p : dma.posts())
            halts += p.code == kDataHalted ? 1 : 0;
        EXPECT_EQ(halts, 1);
        EXPECT_EQ(dma.body_error(kDataStop, nullptr), NDMP_NO_ERR);
        EXPECT_EQ(dma.body_error(kMoverStop, nullptr), NDMP_NO_ERR);
        // Gives the drive back, as the next case opens the same one from another session.
        EXPECT_EQ(dma.body_error(kTapeClose, nullptr), NDMP_NO_ERR);
    }
}

// Aborts a data service that is connected but was never given a backup. The mover must not wait on
// for blocks, and the path it leaves behind must not hang a later backup.
TEST_F(NdmpdDataLocal, ADataServiceEndingBeforeItStartsLeavesTheMoverHaltedAndThePathEnded)
{
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(listen_local(dma, 0), NDMP_NO_ERR) << logs();
    ASSERT_EQ(connect_local(dma), NDMP_NO_ERR) << logs();
    EXPECT_EQ(dma.body_error(kDataAbort, nullptr), NDMP_NO_ERR);
    ASSERT_TRUE(wait_post(dma, kMoverHalted, kConnectClosed)) << logs();
    EXPECT_NE(mover_log().find("svc_movershmrun:    data service stopped prematurely."),
              std::string::npos)
        << mover_log();
    // The area is still there, but its mover no longer waits: a backup on
    // it halts at once rather than waiting for a mover that will not come.
    EXPECT_EQ(dma.body_error(kDataStop, nullptr), NDMP_NO_ERR);
    ASSERT_EQ(connect_local(dma), NDMP_NO_ERR) << logs();
    ASSERT_EQ(begin(dma, kStartBackup, "blocks=3"), NDMP_NO_ERR) << logs();
    // Waiting for kConnectError in particular keeps a halt posted for the earlier abort, with
    // another reason, from passing as this one.
    EXPECT_TRUE(wait_post(dma, kDataHalted, kConnectError)) << logs();
}

} // namespace
