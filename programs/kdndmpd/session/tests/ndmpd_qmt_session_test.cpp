// A database piece through kdndmpd's data service: the test is the QMT
// client (the database's side of the area) and the DMA, and a loopback
// socket is the mover. The piece's blocks come out as the archive stream
// after the piece's header, and the area's handshake runs to its end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <string>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/kdndmpd/session/tests/support/ndmpd_engine_fixture.h"
#include "programs/kdndmpd/tests/support/qmt_test_client.h"
#include "programs/kdtar/archive/archive.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::EnvPair;
using kd_test::LoopbackMover;
using kd_test::QmtClient;
using kd_test::QmtClientLayout;

constexpr uint32_t kArgs = 0x20C00302, kSectionOid = 0x20C00304;
constexpr unsigned kWaitUsec = 100000;

struct ArgsAnswer {
    uint32_t error = 1000, value = 1000;
};

ArgsAnswer args(kd_test::Dma &dma, std::vector<EnvPair> options)
{
    std::vector<ndmp_pval> v;
    for (EnvPair &p : options) v.push_back(ndmp_pval{p.name.data(), p.value.data()});
    ndmp_kdn_pval_list req{static_cast<uint32_t>(v.size()), v.data()};
    ArgsAnswer a;
    void *reply = nullptr;
    if (dma.request(kArgs, &req, &reply) != 0 || reply == nullptr) return a;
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

    const ArgsAnswer a = args(dma, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}});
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
    EXPECT_EQ(dma.body_error(kSectionOid, &so), NDMP_NO_ERR);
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
        const ArgsAnswer a = args(session, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}});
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
            continue;
        }
        stop(&session);
        int status = 0;
        ASSERT_TRUE(client.wait_exit(&status));
        EXPECT_TRUE(kd_test::exited_with(status, 0)) << client.output();
        EXPECT_EQ(area[QMT_ERROR_FLAGS], QMT_FLAG_END_OF_DATA);
        EXPECT_EQ(area[QMT_STATE], QMT_STATE_SERVICE_LEFT);
    }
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
    ASSERT_EQ(args(dma, {{"KD_SHM", name}, {"KD_BLOCKING_FACTOR", "16"}}).error, NDMP_NO_ERR)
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
