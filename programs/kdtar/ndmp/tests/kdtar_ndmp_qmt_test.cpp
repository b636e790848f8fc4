// kdtar as the DMA of a database backup piece through the real kdndmpd:
// the database's side is kdndmpd's QMT test client in a process of its
// own, and kdtar's session tells the mover the client's area, connects the
// data service LOCAL (both run in the mover's process), takes the QUIL
// flag from the data service's answer, and ends the image with a filemark
// and the piece's section id before DATA_STOP. The virtual tape holds the
// piece, read back through the device layer.
#include "programs/kdtar/ndmp/tests/kdndmpd_session_fixture.h"

#include <cstdlib>
#include <fcntl.h>

#include "core/devices/devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/tests/ndmp_host_record.h"

#include "programs/testsupport/qmt_test_client.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/tests/first_tape_file.h"
#include "programs/testsupport/this_host_installation.h"
#include "testsupport/helper_process.h"

namespace
{

constexpr uint32_t kRecord = 8192, kQmtBlock = 16 * 512;

// The database's side: area name, QUIL flag, piece name, blocks. Each block
// filled and offered as one comes back, the end of the piece, the end of
// the session once the data service has left (after DATA_STOP). Exit 0
// when every block came back.
KD_TEST_HELPER(qmt_piece_client)
{
    er__init();
    tio__init();
    kd_test::QmtClientLayout layout;
    layout.blocks = 3;
    layout.quil = static_cast<uint8_t>(std::atoi(argv[1]));
    layout.piece = argv[2];
    const uint32_t count = static_cast<uint32_t>(std::atoi(argv[3]));
    kd_test::QmtClient c;
    int err = 0;
    if (!c.create(argv[0], layout, &err)) return 2;
    c.set_ready();
    c.set_state(QMT_STATE_TRANSFER);
    const int ended = kd_test::qmt_send_piece(c, layout.blocks, count, [](uint32_t offered) {
        if (offered == 1) kd_test::helper_ready();
    });
    return ended == 0 ? 0 : 1;
}

class KdtarQmt : public kd_test::KdtarBehindKdndmpd
{
  protected:
    KdtarQmt() { program = KDNDMPD_PROGRAM; }
    void TearDown() override
    {
        qtarndmp_session *s = qtarndmp__session();
        int err = 0;
        if (s->device_handle >= 0) wst__close(s->device_handle, &err);
        s->device_handle = -1;
        if (s->device != nullptr) qob__free(const_cast<qob_object *>(&s->device->header));
        s->device = nullptr;
        kd::qtar::Session &ks = kd::qtar::session();
        ks.opts = nullptr;
        ks.shm = false;
        ks.sections.clear();
        KdtarBehindKdndmpd::TearDown();
    }
};

TEST_F(KdtarQmt, APieceGoesThroughALocalMoverToTapeWithAFilemarkAndItsSection)
{
    constexpr uint32_t kBlocks = 6;
    const std::string name = kd_test::qmt_area_name();
    kd_test::HelperProcess client;
    ASSERT_TRUE(
        client.start("qmt_piece_client", {name, "1", "db_piece_3", std::to_string(kBlocks)}));
    ASSERT_TRUE(client.wait_ready());
    kd_test::QmtClient view;
    int err = 0;
    ASSERT_TRUE(view.open(name, &err)) << err;

    // The archive device as kdtar opens it: the drive through the device
    // layer's NDMP access, in SCSI mode; its connection is the mover's, and
    // over LOCAL the data service's too.
    qho_host *host = create_object<qho_host>(
        QOB_TYPE_HOST, "ndmphost",
        [&](qho_host *r) {
            kd_test::fill_ndmp_host(r, QHO_ACCESS_KD, server.port(), "backup", "right-pw");
        },
        nullptr);
    ASSERT_NE(host, nullptr);
    ASSERT_NE(
        kd_test::attached_device(host->header.uuid, "tape1", QDE_KIND_TAPE, drive_dir, nullptr, 0),
        nullptr);
    qtarndmp_session *s = qtarndmp__session();
    s->device_handle = wst__open(nullptr, ("ndmphost:" + drive_dir).c_str(), O_RDWR, &err);
    ASSERT_GE(s->device_handle, 0) << std::hex << err << "\n" << inst.log();
    void *behind = nullptr;
    ASSERT_TRUE(wst__get_phantom_open_data(s->device_handle, &behind, &err)) << err;
    qob_object *device = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "tape1", &device, &err)) << err;
    s->device = reinterpret_cast<qde_device *>(device);
    s->attachment = s->device->attachments;
    qnp_connection *conn = static_cast<qnp_connection *>(behind);
    s->data = s->mover = conn;
    s->conn_type = QTARNDMP_CONN_LOCAL;
    s->block_size = kRecord;
    qtar_options opts{};
    opts.shm = name.c_str();
    kd::qtar::Session &ks = kd::qtar::session();
    ks.opts = &opts;
    ks.shm = true;
    ks.sections = {{3, 4711, 0}};

    ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_TAPE_WRITE), 0)
        << kd_test::kdtar_output() << mover_log();
    ASSERT_TRUE(np__mover_set_record_size(conn->np, kRecord, &err)) << std::hex << err;
    ASSERT_TRUE(np__mover_set_window(conn->np, 0, ~uint64_t{0}, &err)) << std::hex << err;
    np_addr *addr = nullptr;
    ASSERT_EQ(qtarndmp__mover_listen(nullptr, &addr), 0) << kd_test::kdtar_output() << mover_log();
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr->type, static_cast<uint32_t>(NP_ADDR_LOCAL));
    const bool connected = np__data_connect(conn->np, addr, &err) != 0;
    np__free_addr(&addr);
    ASSERT_TRUE(connected) << std::hex << err << mover_log();

    // The QUIL flag comes from the client's first block.
    np_env *options = nullptr;
    ASSERT_TRUE(np__add_env_dupok(&options, "KD_SHM", name.c_str()));
    ASSERT_TRUE(np__add_env_dupok(&options, "KD_BLOCKING_FACTOR", "16"));
    ASSERT_EQ(qtarndmp__send_kdn_args(conn, &options), 0) << kd_test::kdtar_output() << mover_log();
    EXPECT_EQ(s->quil, 1);

    np_env *env = nullptr;
    ASSERT_TRUE(np__add_env_dupok(&env, "DATA_BLOCK_SIZE", "8"));
    const bool started = np__data_start_backup(conn->np, "tar", env, nullptr, &err) != 0;
    np__free_env_list(&env);
    ASSERT_TRUE(started) << std::hex << err << mover_log();
    ASSERT_TRUE(qtarndmp__await_halt(NP_SERVICE_DATA, 60)) << mover_log();
    EXPECT_EQ(conn->data.reason, NP_REASON_SUCCESSFUL) << mover_log();
    ASSERT_TRUE(qtarndmp__await_halt(NP_SERVICE_MOVER, 60)) << mover_log();

    // The filemark and the section id, then DATA_STOP, which leaves the
    // area: the client ends.
    ASSERT_EQ(qtarndmp__stop_data(nullptr), 0) << kd_test::kdtar_output() << mover_log();
    int status = 0;
    ASSERT_TRUE(client.wait_exit(&status)) << mover_log();
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << client.output();
    uint32_t section = 0;
    std::memcpy(&section, view.area() + QMT_SECTION, 4);
    EXPECT_EQ(section, 4711u);
    EXPECT_EQ(view.area()[QMT_STATE], QMT_STATE_SERVICE_LEFT);
    EXPECT_TRUE(np__mover_stop(conn->np, &err)) << std::hex << err;
    wst__close(s->device_handle, &err);
    s->device_handle = -1;

    // The piece's header, its blocks, the block of zeros; the filemark
    // ends the file.
    const std::string image = kd_test::first_tape_file(drive_dir, kRecord);
    ASSERT_EQ(image.size(), (kBlocks + 2) * size_t{kQmtBlock}) << mover_log();
    EXPECT_EQ(std::string(image.c_str()), "db_piece_3");
    std::vector<unsigned char> want(kQmtBlock);
    for (uint32_t i = 0; i < kBlocks; ++i) {
        kd_test::qmt_fill_block(want.data(), i, kQmtBlock);
        EXPECT_EQ(std::memcmp(image.data() + (i + 1) * kQmtBlock, want.data(), kQmtBlock), 0)
            << "block " << i;
    }
    EXPECT_EQ(image.find_first_not_of('\0', (kBlocks + 1) * kQmtBlock), std::string::npos);
}

} // namespace
