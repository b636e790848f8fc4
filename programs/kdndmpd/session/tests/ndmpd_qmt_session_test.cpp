// A database piece through kdndmpd's data service: the test is the QMT
// client (the database's side of the area) and the DMA, and a loopback
// socket is the mover. The piece's blocks come out as the archive stream
// after the piece's header, and the area's handshake runs to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/testsupport/ndmpd_engine_fixture.h"
#include "programs/testsupport/qmt_test_client.h"
#include "programs/archive/format/archive.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::EnvPair;
using kd_test::LoopbackMover;
using kd_test::QmtClient;
using kd_test::QmtClientLayout;

constexpr uint32_t kQmtSessionArgs = 0x20C00302, kQmtSessionSectionOid = 0x20C00304;
constexpr unsigned kWaitUsec = 100000;

struct QmtSessionArgsAnswer {
    uint32_t error = 1000, value = 1000;
};

QmtSessionArgsAnswer args_qmt_session(kd_test::Dma &dma, std::vector<EnvPair> options)
{
    std::vector<ndmp_pval> v;
    for (EnvPair &p : options) v.push_back(ndmp_pval{p.name.data(), p.value.data()});
    ndmp_kdn_pval_list req{static_cast<uint32_t>(v.size()), v.data()};
    QmtSessionArgsAnswer a;
    void *reply = nullptr;
    if (dma.request(kQmtSessionArgs, &req, &reply) != 0 || reply == nullptr) return a;
    a.error = static_cast<ndmp_kdn_args_reply *>(reply)->error;
    a.value = static_cast<ndmp_kdn_args_reply *>(reply)->value;
    ndmpFreeMessage(dma.conn());
    return a;
}

// Block i of the piece: its index in every byte after the first word.
void fill(unsigned char *block, uint32_t size, uint32_t i)
{
    std::memset(block, static_cast<int>('A' + i % 26), size);
    std::memcpy(block, &i, sizeof i);
}

// The client's part of a backup of count blocks: each block filled and
// offered, returned blocks used again, the end of the piece, and the end
// of the session once the data service has seen it. The blocks handed
// back.
int client_backup(QmtClient &c, uint32_t blocks, uint32_t count)
{
    int returned = 0;
    std::vector<unsigned> free_blocks;
    for (unsigned i = 0; i < blocks; ++i) free_blocks.push_back(i);
    for (uint32_t next = 0; next < count;) {
        if (free_blocks.empty()) {
            int r;
            while ((r = c.take_returned()) < 0) c.wait(kWaitUsec);
            ++returned;
            free_blocks.push_back(static_cast<unsigned>(r));
            continue;
        }
        const unsigned b = free_blocks.back();
        free_blocks.pop_back();
        fill(c.block(b), c.block_size(), next++);
        c.offer(b);
        // The first block settles the QUIL flag of KDN ARGS.
        if (next == 1) kd_test::helper_ready();
    }
    // The last blocks may still be offered: the data service takes them
    // before it ends the piece.
    c.set_state(QMT_STATE_FILE_CLOSE);
    while (c.state() != QMT_STATE_SERVICE_DONE && c.state() != QMT_STATE_SERVICE_LEFT)
        c.wait(kWaitUsec);
    while (c.take_returned() >= 0) ++returned;
    if (c.state() == QMT_STATE_SERVICE_DONE) c.set_state(QMT_STATE_CLIENT_ENDED);
    // Until the data service has left: the test reads the area after.
    while (c.state() != QMT_STATE_SERVICE_LEFT) c.wait(kWaitUsec);
    return returned;
}

// The database's side of a backup in a process of its own: area name,
// blocks, QUIL flag, piece name, blocks to send. Exit 0 when every block
// came back.
KD_TEST_HELPER(qmt_backup_client)
{
    er__init();
    tio__init();
    QmtClientLayout layout;
    layout.blocks = static_cast<uint32_t>(std::atoi(argv[1]));
    layout.quil = static_cast<uint8_t>(std::atoi(argv[2]));
    layout.piece = argv[3];
    const uint32_t count = static_cast<uint32_t>(std::atoi(argv[4]));
    QmtClient c;
    int err = 0;
    if (!c.create(argv[0], layout, &err)) return 2;
    c.set_ready();
    c.set_state(QMT_STATE_TRANSFER);
    const int returned = client_backup(c, layout.blocks, count);
    std::printf("returned %d\n", returned);
    return returned == static_cast<int>(count) ? 0 : 1;
}

// The database's side of a restore in a process of its own: area name,
// blocks, piece name, blocks expected. Every block offered empty; each
// filled block must hold the next block of the piece. Exit 0 when all
// came in order and the data service gave the end of data.
KD_TEST_HELPER(qmt_restore_client)
{
    er__init();
    tio__init();
    QmtClientLayout layout;
    layout.blocks = static_cast<uint32_t>(std::atoi(argv[1]));
    layout.piece = argv[2];
    layout.operation = QMT_OP_RESTORE;
    const uint32_t count = static_cast<uint32_t>(std::atoi(argv[3]));
    QmtClient c;
    int err = 0;
    if (!c.create(argv[0], layout, &err)) return 2;
    c.set_ready();
    c.set_state(QMT_STATE_TRANSFER);
    for (unsigned i = 0; i < layout.blocks; ++i) c.offer(i);
    kd_test::helper_ready();
    std::vector<unsigned char> want(c.block_size());
    uint32_t got = 0;
    bool in_order = true;
    while (got < count) {
        const int r = c.take_returned();
        if (r < 0) {
            if (c.state() == QMT_STATE_SERVICE_LEFT) break;
            c.wait(kWaitUsec);
            continue;
        }
        fill(want.data(), c.block_size(), got++);
        in_order = in_order && std::memcmp(c.block(static_cast<unsigned>(r)), want.data(),
                                           c.block_size()) == 0;
        c.offer(static_cast<unsigned>(r));
    }
    // The data service's end of data, then the close of the piece.
    while ((c.area()[QMT_ERROR_FLAGS] & QMT_FLAG_END_OF_DATA) == 0 &&
           c.state() != QMT_STATE_SERVICE_LEFT)
        c.wait(kWaitUsec);
    if (c.state() != QMT_STATE_SERVICE_LEFT) c.set_state(QMT_STATE_FILE_CLOSE);
    while (c.state() == QMT_STATE_FILE_CLOSE) c.wait(kWaitUsec);
    if (c.state() == QMT_STATE_SERVICE_DONE) c.set_state(QMT_STATE_CLIENT_ENDED);
    while (c.state() != QMT_STATE_SERVICE_LEFT) c.wait(kWaitUsec);
    std::printf("got %u in order %d\n", got, in_order);
    return got == count && in_order ? 0 : 1;
}

// The archive stream of a piece as a backup writes it: the header block
// (2 KiB) of the piece, its blocks, the block of zeros that ends it.
std::string piece_stream(const char *piece, uint32_t block_size, uint32_t count)
{
    std::string stream(2048, '\0');
    qtar_entry entry{};
    std::snprintf(entry.path, sizeof entry.path, "%s", piece);
    entry.mode = 0777;
    entry.size = static_cast<int32_t>(block_size) - 512;
    char *record = stream.data();
    qtar__start_header(&entry, entry.path, record);
    record[QTAR_OFF_TYPEFLAG] = LF_TRVQMT_V2;
    qtar__set_checksum(record);
    std::vector<unsigned char> block(block_size);
    for (uint32_t i = 0; i < count; ++i) {
        fill(block.data(), block_size, i);
        stream.append(reinterpret_cast<char *>(block.data()), block_size);
    }
    return stream + std::string(2048, '\0');
}

class NdmpdQmtSession : public kd_test::NdmpdEngine
{
  protected:
    void SetUp() override
    {
        er__init();
        tio__init();
        kd_test::NdmpdEngine::SetUp();
    }
    void TearDown() override
    {
        kd_test::NdmpdEngine::TearDown();
        tio__term();
        er__term();
    }
};

TEST_F(NdmpdQmtSession, ABackupPieceBecomesTheStreamAfterItsHeader)
{
    login(dma);
    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();

    const std::string name = kd_test::qmt_area_name();
    constexpr uint32_t kBlocks = 10;
    kd_test::HelperProcess client;
    ASSERT_TRUE(client.start("qmt_backup_client",
                             {name, "3", "1", "db1_piece_7", std::to_string(kBlocks)}));
    ASSERT_TRUE(client.wait_ready());
    QmtClient view;
    int err = 0;
    ASSERT_TRUE(view.open(name, &err)) << err;

    const QmtSessionArgsAnswer a =
        args_qmt_session(dma, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}});
    ASSERT_EQ(a.error, NDMP_NO_ERR) << data_log();
    EXPECT_EQ(a.value, 1u) << "the QUIL flag of the first offered block";
    const unsigned char *area = view.area();
    uint32_t block_size = 0, header_bytes = 1;
    std::memcpy(&block_size, area + QMT_BLOCK_SIZE, 4);
    std::memcpy(&header_bytes, area + QMT_HEADER_BYTES, 4);
    EXPECT_EQ(block_size, 16u * 512);
    EXPECT_EQ(header_bytes, 0u);

    // Not BEGINTREE first: accepted in a QMT session.
    const uint32_t started = begin(kStartBackup, {{"DATA_BLOCK_SIZE", "2"},
                                                  {"DATA_ARCH_UUID",
                                                   "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}});
    EXPECT_EQ(started, NDMP_NO_ERR) << data_log();
    const std::string stream = mover.drain();
    EXPECT_TRUE(halted(1, 0)) << data_log();
    ndmp_kdn_set_sectionoid_request so{4242};
    EXPECT_EQ(dma.body_error(kQmtSessionSectionOid, &so), NDMP_NO_ERR);
    stop();
    int status = 0;
    ASSERT_TRUE(client.wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << client.output();

    // The header block of the stream's own size, the blocks in order, a
    // block of zeros.
    const size_t header_block = 2048;
    ASSERT_EQ(stream.size(), header_block + kBlocks * block_size + header_block) << data_log();
    EXPECT_EQ(stream.substr(stream.size() - header_block), std::string(header_block, '\0'));
    EXPECT_EQ(std::string(stream.c_str()), "db1_piece_7");
    EXPECT_EQ(stream[QTAR_OFF_TYPEFLAG], '[');
    for (uint32_t i = 0; i < kBlocks; ++i) {
        std::vector<unsigned char> want(block_size);
        fill(want.data(), block_size, i);
        EXPECT_EQ(std::memcmp(stream.data() + header_block + i * block_size, want.data(),
                              block_size),
                  0)
            << "block " << i;
    }
    // The ids of the piece, and the end of the handshake.
    uint32_t section = 0;
    std::memcpy(&section, area + QMT_SECTION, 4);
    EXPECT_EQ(section, 4242u);
    EXPECT_NE(std::memcmp(area + QMT_UUID, std::string(16, '\0').data(), 16), 0);
    EXPECT_EQ(area[QMT_STATE], QMT_STATE_SERVICE_LEFT);
    EXPECT_EQ(area[QMT_ERROR_FLAGS], 0);
}

} // namespace

// The restore needs the engine's own read loop: kdndmpd as installed.
class NdmpdQmtRestore : public NdmpdQmtSession
{
  protected:
    void SetUp() override
    {
        program = KDNDMPD_PROGRAM;
        NdmpdQmtSession::SetUp();
    }
};

TEST_F(NdmpdQmtRestore, ThePieceFillsTheClientsBlocksInOrderOrAnotherPieceIsRefused)
{
    struct Case {
        const char *on_tape;
        uint32_t halt;
        const char *text; // in the area's error text
    } cases[] = {
        {"db1_piece_9", 1, ""},
        {"db1_piece_8", 3, "Piece on tape 'db1_piece_8' does not match requested piece "
                           "'db1_piece_9'."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.on_tape);
        kd_test::Dma session;
        login(session);
        LoopbackMover mover;
        ASSERT_EQ(connect(mover, &session), NDMP_NO_ERR) << data_log();
        const std::string name = kd_test::qmt_area_name();
        constexpr uint32_t kBlocks = 7;
        kd_test::HelperProcess client;
        ASSERT_TRUE(client.start("qmt_restore_client",
                                 {name, "3", "db1_piece_9", std::to_string(kBlocks)}));
        ASSERT_TRUE(client.wait_ready());
        QmtClient view;
        int err = 0;
        ASSERT_TRUE(view.open(name, &err)) << err;
        const QmtSessionArgsAnswer a =
            args_qmt_session(session, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}});
        ASSERT_EQ(a.error, NDMP_NO_ERR) << data_log();
        EXPECT_EQ(a.value, 0u);
        const size_t from = session.posts().size();
        ASSERT_EQ(begin(kStartRecover, {{"DATA_BLOCK_SIZE", "2"}}, &session), NDMP_NO_ERR)
            << data_log();
        ASSERT_TRUE(mover.send(piece_stream(c.on_tape, 16 * 512, kBlocks)));
        ::shutdown(mover.fd(), SHUT_WR);
        EXPECT_TRUE(halted(c.halt, from, &session)) << data_log();
        const unsigned char *area = view.area();
        EXPECT_STREQ(reinterpret_cast<const char *>(area + QMT_ERROR_TEXT), c.text);
        if (c.halt != 1) {
            EXPECT_EQ(area[QMT_ERROR_FLAGS], QMT_FLAG_SERVICE_ERROR);
        }
        // DATA_STOP leaves the area; the client ends (without its blocks
        // when the piece was refused) and its area goes with it.
        stop(&session);
        int status = 0;
        ASSERT_TRUE(client.wait_exit(&status));
        EXPECT_TRUE(kd_test::exited_with(status, c.halt == 1 ? 0 : 1)) << client.output();
        if (c.halt != 1) continue;
        EXPECT_EQ(area[QMT_ERROR_FLAGS], QMT_FLAG_END_OF_DATA);
        EXPECT_EQ(area[QMT_STATE], QMT_STATE_SERVICE_LEFT);
    }
}

// kdndmpd as installed, whose engine writes a file tree.
class NdmpdQmtInstalled : public NdmpdQmtSession
{
  protected:
    void SetUp() override
    {
        program = KDNDMPD_PROGRAM;
        NdmpdQmtSession::SetUp();
    }
};

// The data service's QMT session ends at DATA_STOP: the next backup of the
// same session and data service is a file tree's, in blocks the engine
// renews as it fills them.
TEST_F(NdmpdQmtInstalled, AFileTreeBackupFollowsAPieceInTheSameDataService)
{
    kd_test::ScratchDir dir;
    const std::string root = dir / "tree";
    const std::string marker = "a file after the piece\n";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    kd_test::write_file(root + "/a", marker);
    kd_test::write_file(root + "/b", std::string(20000, 'b'));

    login(dma);
    LoopbackMover piece_mover;
    ASSERT_EQ(connect(piece_mover), NDMP_NO_ERR) << data_log();
    const std::string name = kd_test::qmt_area_name();
    kd_test::HelperProcess client;
    ASSERT_TRUE(client.start("qmt_backup_client", {name, "3", "1", "db1_piece_7", "4"}));
    ASSERT_TRUE(client.wait_ready());
    ASSERT_EQ(args_qmt_session(dma, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}}).error,
              NDMP_NO_ERR)
        << data_log();
    ASSERT_EQ(begin(kStartBackup, {{"DATA_BLOCK_SIZE", "2"}}), NDMP_NO_ERR) << data_log();
    EXPECT_FALSE(piece_mover.drain().empty());
    EXPECT_TRUE(halted(1, 0)) << data_log();
    stop();
    int status = 0;
    ASSERT_TRUE(client.wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << client.output();

    const size_t from = dma.posts().size();
    LoopbackMover files;
    ASSERT_EQ(connect(files), NDMP_NO_ERR) << data_log();
    ASSERT_EQ(begin(kStartBackup, tree(root)), NDMP_NO_ERR) << data_log();
    const std::string image = files.drain();
    EXPECT_TRUE(halted(1, from)) << data_log();
    EXPECT_EQ(image.size() % 2048, 0u);
    EXPECT_NE(image.find(marker), std::string::npos) << data_log();
    EXPECT_NE(image.find(std::string(20000, 'b')), std::string::npos);
    stop();
}

// A client that offers one block and then nothing: the piece is under
// way until the DMA aborts it. Exit 0 once the data service has left.
KD_TEST_HELPER(qmt_stalled_client)
{
    er__init();
    tio__init();
    QmtClient c;
    int err = 0;
    if (!c.create(argv[0], {}, &err)) return 2;
    c.set_ready();
    c.set_state(QMT_STATE_TRANSFER);
    fill(c.block(0), c.block_size(), 0);
    c.offer(0);
    kd_test::helper_ready();
    while (c.state() != QMT_STATE_SERVICE_LEFT) c.wait(kWaitUsec);
    return 0;
}

TEST_F(NdmpdQmtSession, AnAbortDuringAPieceLeavesTheArea)
{
    login(dma);
    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
    const std::string name = kd_test::qmt_area_name();
    kd_test::HelperProcess client;
    ASSERT_TRUE(client.start("qmt_stalled_client", {name}));
    ASSERT_TRUE(client.wait_ready());
    QmtClient view;
    int err = 0;
    ASSERT_TRUE(view.open(name, &err)) << err;
    ASSERT_EQ(args_qmt_session(dma, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}}).error,
              NDMP_NO_ERR)
        << data_log();
    ASSERT_EQ(begin(kStartBackup, {{"DATA_BLOCK_SIZE", "2"}}), NDMP_NO_ERR) << data_log();
    // The data service holds the piece, waiting for the next block.
    EXPECT_EQ(dma.body_error(0x403, nullptr), NDMP_NO_ERR) << data_log();
    EXPECT_TRUE(halted(2, 0)) << data_log();
    int status = 0;
    ASSERT_TRUE(client.wait_exit(&status)) << data_log();
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << client.output();
    EXPECT_EQ(view.area()[QMT_STATE], QMT_STATE_SERVICE_LEFT);
}

namespace
{

constexpr uint32_t kQmtSessionTapeOpen = 0x300, kQmtSessionTapeClose = 0x301,
                   kQmtSessionTapeMtio = 0x303, kQmtSessionTapeRead = 0x305;
constexpr uint32_t kQmtSessionMoverState = 0xA00, kQmtSessionMoverListen = 0xA01,
                   kQmtSessionMoverAbort = 0xA03, kQmtSessionMoverStop = 0xA04,
                   kQmtSessionSetWindow = 0xA05, kQmtSessionMoverRead = 0xA06,
                   kQmtSessionRecordSize = 0xA08, kMoverArgs = 0x20C00303;
constexpr uint32_t kQmtSessionMoverHalted = 0x503, kQmtSessionConnectClosed = 1;
constexpr uint32_t kMoverReadMode = 0, kMoverWriteMode = 1;
constexpr uint32_t kQmtSessionConnectErr = 23;
// Records smaller than the client's blocks, which start half a record in
// after the piece's header: blocks are written from the area and gathered
// across records alike.
constexpr uint32_t kQmtSessionRecord = 4096, kQmtBlock = 16 * 512, kPieceBlocks = 10;

// A piece through a real mover onto the virtual tape and back: the mover
// a session of its own behind a TCP connection, or the data service's own
// session's mover over LOCAL, where both sides run in the mover's process.
class NdmpdQmtTape : public NdmpdQmtSession
{
  protected:
    void SetUp() override
    {
        program = KDNDMPD_PROGRAM;
        two_servers = true;
        NdmpdQmtSession::SetUp();
    }

    std::string logs() const { return "data service:\n" + data_log() + "\nmover:\n" + mover_log(); }

    // The drive opened for the mover's mode and rewound, records of
    // kRecord, an unbounded window, a LOCAL mover told the client's area,
    // the listen; *to the address a TCP mover listens on.
    bool listen_on(kd_test::Dma &m, uint32_t type, uint32_t mode, const std::string &area,
                   ndmp_tcp_addr *to);

    static uint32_t connect_data(kd_test::Dma &d, uint32_t type, ndmp_tcp_addr *to)
    {
        ndmp_data_connect_request req{};
        req.addr.addr_type = type;
        if (type == NDMP_ADDR_TCP) {
            req.addr.u.tcp.tcp_len = 1;
            req.addr.u.tcp.tcp_val = to;
        }
        return d.body_error(0x40A, &req);
    }
    static bool mover_halted(kd_test::Dma &m, uint32_t reason, size_t from)
    {
        return kd_test::within(std::chrono::seconds(20), [&] {
            for (size_t i = from; i < m.posts().size(); ++i)
                if (m.posts()[i].code == kQmtSessionMoverHalted)
                    return m.posts()[i].reason == reason;
            m.wait_posts(m.posts().size() + 1);
            return false;
        });
    }
    static uint64_t bytes_moved(kd_test::Dma &m)
    {
        void *reply = nullptr;
        if (m.request(kQmtSessionMoverState, nullptr, &reply) != 0 || reply == nullptr)
            return ~0ull;
        auto *r = static_cast<ndmp_mover_get_state_reply *>(reply);
        const uint64_t bytes = (uint64_t{r->bytes_moved.high} << 32) | r->bytes_moved.low;
        ndmpFreeMessage(m.conn());
        return bytes;
    }
    static uint64_t data_bytes(kd_test::Dma &d)
    {
        void *reply = nullptr;
        if (d.request(0x400, nullptr, &reply) != 0 || reply == nullptr) return ~0ull;
        auto *r = static_cast<ndmp_data_get_state_reply *>(reply);
        const uint64_t bytes = (uint64_t{r->bytes_processed.high} << 32) | r->bytes_processed.low;
        ndmpFreeMessage(d.conn());
        return bytes;
    }
    // The tape from its start: count records of kRecord.
    static std::string read_tape(kd_test::Dma &m, uint32_t count)
    {
        ndmp_tape_mtio_request rewind{4, 1};
        EXPECT_EQ(m.body_error(kQmtSessionTapeMtio, &rewind), NDMP_NO_ERR);
        std::string tape;
        for (uint32_t i = 0; i < count; ++i) {
            ndmp_tape_read_request req{kQmtSessionRecord};
            void *reply = nullptr;
            if (m.request(kQmtSessionTapeRead, &req, &reply) != 0 || reply == nullptr) break;
            auto *r = static_cast<ndmp_tape_read_reply *>(reply);
            if (r->error == NDMP_NO_ERR) tape.append(r->data_in_val, r->data_in_len);
            ndmpFreeMessage(m.conn());
        }
        return tape;
    }
};

bool NdmpdQmtTape::listen_on(kd_test::Dma &m, uint32_t type, uint32_t mode, const std::string &area,
                             ndmp_tcp_addr *to)
{
    ndmp_tape_open_request open{const_cast<char *>(drive_dir.c_str()),
                                mode == kMoverReadMode ? 1u : 0u};
    ndmp_tape_mtio_request rewind{4, 1};
    ndmp_mover_set_record_size_request rs{kQmtSessionRecord};
    ndmp_mover_window_request window{{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    if (m.body_error(kQmtSessionTapeOpen, &open) != NDMP_NO_ERR ||
        m.body_error(kQmtSessionTapeMtio, &rewind) != NDMP_NO_ERR ||
        m.body_error(kQmtSessionRecordSize, &rs) != NDMP_NO_ERR ||
        m.body_error(kQmtSessionSetWindow, &window) != NDMP_NO_ERR)
        return false;
    if (type == NDMP_ADDR_LOCAL) {
        std::string value = area;
        ndmp_pval shm{const_cast<char *>("SHMID"), value.data()};
        ndmp_kdn_pval_list args{1, &shm};
        if (m.body_error(kMoverArgs, &args) != NDMP_NO_ERR) return false;
    }
    ndmp_mover_listen_request req{mode, type};
    void *reply = nullptr;
    if (m.request(kQmtSessionMoverListen, &req, &reply) != 0 || reply == nullptr) return false;
    auto *r = static_cast<ndmp_mover_listen_reply *>(reply);
    bool ok = r->error == NDMP_NO_ERR && r->connect_addr.addr_type == type;
    if (ok && type == NDMP_ADDR_TCP) {
        ok = r->connect_addr.u.tcp.tcp_len > 0;
        if (ok) {
            *to = r->connect_addr.u.tcp.tcp_val[0];
            to->addr_env_len = 0;
            to->addr_env_val = nullptr;
        }
    }
    ndmpFreeMessage(m.conn());
    return ok;
}

} // namespace

TEST_F(NdmpdQmtTape, APieceGoesToTapeAndBackOverTcpOrALocalMover)
{
    struct Case {
        const char *what;
        uint32_t type;
    } cases[] = {{"TCP", NDMP_ADDR_TCP}, {"LOCAL", NDMP_ADDR_LOCAL}};
    // The piece's header block, its blocks, the block of zeros: whole
    // records.
    const uint32_t stream_bytes = 2048 + kPieceBlocks * kQmtBlock + 2048;
    const std::string want = piece_stream("db1_piece_7", kQmtBlock, kPieceBlocks);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool local = c.type == NDMP_ADDR_LOCAL;
        kd_test::Dma data, tcp_mover;
        login(data);
        if (!local) login(tcp_mover, 4, true);
        kd_test::Dma &mover = local ? data : tcp_mover;

        // The backup.
        std::string name = kd_test::qmt_area_name();
        kd_test::HelperProcess client;
        ASSERT_TRUE(client.start("qmt_backup_client",
                                 {name, "3", "1", "db1_piece_7", std::to_string(kPieceBlocks)}));
        ASSERT_TRUE(client.wait_ready());
        QmtClient view;
        int err = 0;
        ASSERT_TRUE(view.open(name, &err)) << err;
        ndmp_tcp_addr to{};
        ASSERT_TRUE(listen_on(mover, c.type, kMoverReadMode, name, &to)) << logs();
        ASSERT_EQ(connect_data(data, c.type, &to), NDMP_NO_ERR) << logs();
        const QmtSessionArgsAnswer a =
            args_qmt_session(data, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}});
        ASSERT_EQ(a.error, NDMP_NO_ERR) << logs();
        EXPECT_EQ(a.value, 1u);
        ASSERT_EQ(begin(kStartBackup,
                        {{"DATA_BLOCK_SIZE", "2"},
                         {"DATA_ARCH_UUID", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}},
                        &data),
                  NDMP_NO_ERR)
            << logs();
        EXPECT_TRUE(halted(1, 0, &data)) << logs();
        EXPECT_TRUE(mover_halted(mover, kQmtSessionConnectClosed, 0)) << logs();
        EXPECT_EQ(bytes_moved(mover), stream_bytes);
        EXPECT_EQ(data_bytes(data), stream_bytes);
        ndmp_kdn_set_sectionoid_request so{4242};
        EXPECT_EQ(data.body_error(kQmtSessionSectionOid, &so), NDMP_NO_ERR);
        stop(&data);
        int status = 0;
        ASSERT_TRUE(client.wait_exit(&status));
        EXPECT_TRUE(kd_test::exited_with(status, 0)) << client.output();
        uint32_t section = 0;
        std::memcpy(&section, view.area() + QMT_SECTION, 4);
        EXPECT_EQ(section, 4242u);
        EXPECT_EQ(view.area()[QMT_STATE], QMT_STATE_SERVICE_LEFT);
        EXPECT_EQ(view.area()[QMT_ERROR_FLAGS], 0);

        // The tape holds the stream (the header's time aside), then a
        // file mark.
        ASSERT_EQ(mover.body_error(kQmtSessionMoverStop, nullptr), NDMP_NO_ERR);
        const std::string tape = read_tape(mover, stream_bytes / kQmtSessionRecord);
        ASSERT_EQ(tape.size(), want.size()) << logs();
        EXPECT_EQ(std::string(tape.c_str()), "db1_piece_7");
        EXPECT_EQ(tape[QTAR_OFF_TYPEFLAG], want[QTAR_OFF_TYPEFLAG]);
        EXPECT_TRUE(tape.compare(512, std::string::npos, want, 512) == 0);
        ndmp_tape_mtio_request mark{5, 1};
        ASSERT_EQ(mover.body_error(kQmtSessionTapeMtio, &mark), NDMP_NO_ERR);
        ASSERT_EQ(mover.body_error(kQmtSessionTapeClose, nullptr), NDMP_NO_ERR);

        // The restore into a new client's blocks.
        name = kd_test::qmt_area_name();
        kd_test::HelperProcess reader;
        ASSERT_TRUE(reader.start("qmt_restore_client",
                                 {name, "3", "db1_piece_7", std::to_string(kPieceBlocks)}));
        ASSERT_TRUE(reader.wait_ready());
        QmtClient restored;
        ASSERT_TRUE(restored.open(name, &err)) << err;
        const size_t from = data.posts().size(), mover_from = mover.posts().size();
        ASSERT_TRUE(listen_on(mover, c.type, kMoverWriteMode, name, &to)) << logs();
        ASSERT_EQ(connect_data(data, c.type, &to), NDMP_NO_ERR) << logs();
        ASSERT_EQ(args_qmt_session(data, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}}).error,
                  NDMP_NO_ERR)
            << logs();
        ASSERT_EQ(begin(kStartRecover, {{"DATA_BLOCK_SIZE", "2"}}, &data), NDMP_NO_ERR) << logs();
        if (!local) {
            ndmp_mover_window_request read{{0, 0}, {0, stream_bytes}};
            ASSERT_EQ(mover.body_error(kQmtSessionMoverRead, &read), NDMP_NO_ERR) << logs();
        }
        EXPECT_TRUE(halted(1, from, &data)) << logs();
        if (local) {
            EXPECT_TRUE(mover_halted(mover, kQmtSessionConnectClosed, mover_from)) << logs();
        }
        EXPECT_EQ(data_bytes(data), stream_bytes);
        stop(&data);
        ASSERT_TRUE(reader.wait_exit(&status));
        EXPECT_TRUE(kd_test::exited_with(status, 0)) << reader.output();
        EXPECT_EQ(restored.area()[QMT_ERROR_FLAGS], QMT_FLAG_END_OF_DATA);
        EXPECT_EQ(restored.area()[QMT_STATE], QMT_STATE_SERVICE_LEFT);
        mover.body_error(kQmtSessionMoverAbort, nullptr);
        EXPECT_EQ(mover.body_error(kQmtSessionMoverStop, nullptr), NDMP_NO_ERR);
        EXPECT_EQ(mover.body_error(kQmtSessionTapeClose, nullptr), NDMP_NO_ERR);
    }
}

// An abort of either side during a piece over LOCAL ends both at once,
// though the client offers nothing more: the mover halts, and the data
// service halts and leaves the client's area.
TEST_F(NdmpdQmtTape, AnAbortOfEitherSideEndsALocalPiece)
{
    struct Case {
        const char *what;
        uint32_t code, data_halt, mover_halt;
    } cases[] = {{"DATA_ABORT", 0x403, 2, kQmtSessionConnectClosed},
                 {"MOVER_ABORT", kQmtSessionMoverAbort, 3, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::Dma dma;
        login(dma);
        const std::string name = kd_test::qmt_area_name();
        kd_test::HelperProcess client;
        ASSERT_TRUE(client.start("qmt_stalled_client", {name}));
        ASSERT_TRUE(client.wait_ready());
        QmtClient view;
        int err = 0;
        ASSERT_TRUE(view.open(name, &err)) << err;
        ndmp_tcp_addr none{};
        ASSERT_TRUE(listen_on(dma, NDMP_ADDR_LOCAL, kMoverReadMode, name, &none)) << logs();
        ASSERT_EQ(connect_data(dma, NDMP_ADDR_LOCAL, &none), NDMP_NO_ERR) << logs();
        ASSERT_EQ(args_qmt_session(dma, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}}).error,
                  NDMP_NO_ERR)
            << logs();
        ASSERT_EQ(begin(kStartBackup, {{"DATA_BLOCK_SIZE", "2"}}, &dma), NDMP_NO_ERR) << logs();
        // The piece's first block reaches the tape; the next never comes.
        ASSERT_TRUE(kd_test::within(std::chrono::seconds(20), [&] { return bytes_moved(dma) > 0; }))
            << logs();
        EXPECT_EQ(dma.body_error(c.code, nullptr), NDMP_NO_ERR) << logs();
        EXPECT_TRUE(halted(c.data_halt, 0, &dma)) << logs();
        EXPECT_TRUE(mover_halted(dma, c.mover_halt, 0)) << logs();
        // A failed piece leaves the area at DATA_STOP.
        EXPECT_EQ(dma.body_error(0x407, nullptr), NDMP_NO_ERR) << logs();
        int status = 0;
        ASSERT_TRUE(client.wait_exit(&status)) << logs();
        EXPECT_TRUE(kd_test::exited_with(status, 0)) << client.output();
        EXPECT_EQ(view.area()[QMT_STATE], QMT_STATE_SERVICE_LEFT);
        EXPECT_EQ(dma.body_error(kQmtSessionMoverStop, nullptr), NDMP_NO_ERR) << logs();
        EXPECT_EQ(dma.body_error(kQmtSessionTapeClose, nullptr), NDMP_NO_ERR) << logs();
    }
}

// DATA_CONNECT LOCAL goes to a QMT mover's process only when that mover
// listens for it, and never past a data service the session already runs
// apart (its process and area would be left behind); once connected, an
// operation needs the client's area (KDN ARGS), since nothing else could
// carry its blocks.
TEST_F(NdmpdQmtTape, ALocalConnectionToAQmtMoverNeedsItsListenNoOtherDataServiceAndTheArea)
{
    struct Case {
        const char *what;
        bool data_service_first, listen;
        uint32_t connect_error, start_error;
    } cases[] = {
        {"no listen", false, false, kQmtSessionConnectErr, 0},
        {"a data service apart", true, true, NDMP_ILLEGAL_STATE_ERR, 0},
        {"no KDN ARGS", false, true, NDMP_NO_ERR, NDMP_ILLEGAL_STATE_ERR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::Dma dma;
        login(dma);
        if (c.data_service_first) {
            ASSERT_NE(kd_test::connect_to_closed_port(dma), NDMP_NO_ERR);
        }
        const std::string name = kd_test::qmt_area_name();
        ndmp_tcp_addr none{};
        if (c.listen) {
            ASSERT_TRUE(listen_on(dma, NDMP_ADDR_LOCAL, kMoverReadMode, name, &none)) << logs();
        } else {
            ndmp_tape_open_request open{const_cast<char *>(drive_dir.c_str()), 1};
            ASSERT_EQ(dma.body_error(kQmtSessionTapeOpen, &open), NDMP_NO_ERR) << logs();
            std::string value = name;
            ndmp_pval shm{const_cast<char *>("SHMID"), value.data()};
            ndmp_kdn_pval_list args{1, &shm};
            ASSERT_EQ(dma.body_error(kMoverArgs, &args), NDMP_NO_ERR) << logs();
        }
        EXPECT_EQ(connect_data(dma, NDMP_ADDR_LOCAL, &none), c.connect_error) << logs();
        if (c.connect_error == NDMP_NO_ERR) {
            EXPECT_EQ(begin(kStartBackup, {{"DATA_BLOCK_SIZE", "2"}}, &dma), c.start_error)
                << logs();
            // Still CONNECTED: aborted, then stopped.
            EXPECT_EQ(dma.body_error(0x403, nullptr), NDMP_NO_ERR) << logs();
            EXPECT_EQ(dma.body_error(0x407, nullptr), NDMP_NO_ERR) << logs();
        }
        // A listening mover is ended first.
        dma.body_error(kQmtSessionMoverAbort, nullptr);
        dma.body_error(kQmtSessionMoverStop, nullptr);
        EXPECT_EQ(dma.body_error(kQmtSessionTapeClose, nullptr), NDMP_NO_ERR);
    }
}

// The QMT session ends with the piece's MOVER_STOP and DATA_STOP, in
// either order: a later LOCAL backup of the same session, with no
// MOVER_ARGS, has a data service of its own that writes a file tree
// through the mover's data-path area, and the tape holds the piece, a file
// mark, then that image.
TEST_F(NdmpdQmtTape, AnOrdinaryLocalBackupFollowsAQmtPieceInTheSameSession)
{
    kd_test::ScratchDir dir;
    const std::string root = dir / "tree";
    const std::string marker = "ordinary file after the piece\n";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    kd_test::write_file(root + "/a", marker);
    std::vector<EnvPair> ordinary = tree(root);
    // One data block in each slot of a record.
    ordinary[2].value = std::to_string(kQmtSessionRecord / 1024);
    ndmp_tape_mtio_request mark{5, 1}, rewind{4, 1}, next_file{0, 1};

    for (const bool mover_first : {false, true}) {
        SCOPED_TRACE(mover_first ? "MOVER_STOP first" : "DATA_STOP first");
        kd_test::Dma session;
        login(session);
        const std::string name = kd_test::qmt_area_name();
        kd_test::HelperProcess client;
        ASSERT_TRUE(client.start("qmt_backup_client",
                                 {name, "3", "1", "db1_piece_7", std::to_string(kPieceBlocks)}));
        ASSERT_TRUE(client.wait_ready());
        ndmp_tcp_addr none{};
        ASSERT_TRUE(listen_on(session, NDMP_ADDR_LOCAL, kMoverReadMode, name, &none)) << logs();
        ASSERT_EQ(connect_data(session, NDMP_ADDR_LOCAL, &none), NDMP_NO_ERR) << logs();
        ASSERT_EQ(args_qmt_session(session, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}}).error,
                  NDMP_NO_ERR)
            << logs();
        ASSERT_EQ(begin(kStartBackup, {{"DATA_BLOCK_SIZE", "2"}}, &session), NDMP_NO_ERR) << logs();
        EXPECT_TRUE(halted(1, 0, &session)) << logs();
        EXPECT_TRUE(mover_halted(session, kQmtSessionConnectClosed, 0)) << logs();
        if (mover_first) {
            ASSERT_EQ(session.body_error(kQmtSessionMoverStop, nullptr), NDMP_NO_ERR) << logs();
        }
        stop(&session);
        int status = 0;
        ASSERT_TRUE(client.wait_exit(&status));
        EXPECT_TRUE(kd_test::exited_with(status, 0)) << client.output();
        if (!mover_first) {
            ASSERT_EQ(session.body_error(kQmtSessionMoverStop, nullptr), NDMP_NO_ERR) << logs();
        }
        ASSERT_EQ(session.body_error(kQmtSessionTapeMtio, &mark), NDMP_NO_ERR) << logs();

        const size_t from = session.posts().size();
        ndmp_mover_listen_request listen{kMoverReadMode, NDMP_ADDR_LOCAL};
        ASSERT_EQ(session.body_error(kQmtSessionMoverListen, &listen), NDMP_NO_ERR) << logs();
        ASSERT_EQ(connect_data(session, NDMP_ADDR_LOCAL, &none), NDMP_NO_ERR) << logs();
        ASSERT_EQ(begin(kStartBackup, ordinary, &session), NDMP_NO_ERR) << logs();
        EXPECT_TRUE(halted(1, from, &session)) << logs();
        EXPECT_TRUE(mover_halted(session, kQmtSessionConnectClosed, from)) << logs();
        stop(&session);
        ASSERT_EQ(session.body_error(kQmtSessionMoverStop, nullptr), NDMP_NO_ERR) << logs();
        EXPECT_NE(data_log(), "") << "the backup ran in a data service process";
        ASSERT_EQ(session.body_error(kQmtSessionTapeMtio, &mark), NDMP_NO_ERR) << logs();

        // The second tape file.
        ASSERT_EQ(session.body_error(kQmtSessionTapeMtio, &rewind), NDMP_NO_ERR);
        ASSERT_EQ(session.body_error(kQmtSessionTapeMtio, &next_file), NDMP_NO_ERR);
        std::string image;
        for (bool more = true; more;) {
            ndmp_tape_read_request req{kQmtSessionRecord};
            void *reply = nullptr;
            if (session.request(kQmtSessionTapeRead, &req, &reply) != 0 || reply == nullptr) break;
            auto *r = static_cast<ndmp_tape_read_reply *>(reply);
            more = r->error == NDMP_NO_ERR;
            if (more) image.append(r->data_in_val, r->data_in_len);
            ndmpFreeMessage(session.conn());
        }
        EXPECT_NE(image.find(marker), std::string::npos) << logs();
        EXPECT_EQ(image.find("db1_piece_7"), std::string::npos);
        EXPECT_EQ(session.body_error(kQmtSessionTapeClose, nullptr), NDMP_NO_ERR);
    }
}
