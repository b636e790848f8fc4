// A database piece through kdndmpd's data service: the test is the QMT
// client (the database's side of the area) and the DMA, and a loopback
// socket is the mover. The piece's blocks come out as the archive stream
// after the piece's header, and the area's handshake runs to its end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

    // The header block of the stream's own size, then the blocks in order.
    const size_t header_block = 2048;
    ASSERT_EQ(stream.size(), header_block + kBlocks * block_size) << data_log();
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
