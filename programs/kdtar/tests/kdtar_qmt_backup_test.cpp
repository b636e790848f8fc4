// A database backup piece by the real programs: kdtar -c names the QMT
// area of kdndmpd's QMT test client (the database's side, a process of its
// own) and the tape host "tapehost", whose kdndmpd runs the data service
// and the mover in one process over LOCAL, in front of the virtual drive;
// the real kdserviced is the administrative server with the catalog. The
// piece's Tervane-backup job names it; indexing the image enters it in the
// piece catalog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/jobs/job_bin.h"
#include "programs/testsupport/qmt_test_client.h"
#include "programs/kdtar/tests/first_tape_file.h"
#include "programs/kdtar/tests/job_bin_file.h"
#include "programs/kdtar/tests/kdtar_ndmp_installation.h"
#include "testsupport/helper_process.h"

namespace
{

constexpr uint32_t kQmtBlock = 128 * 512;

// The database's side: area name, piece name, blocks, the blocking factor
// of its blocks. Exit 0 when every block came back and the data service
// left the area; 3 when it left before.
KD_TEST_HELPER(qmt_job_client)
{
    er__init();
    tio__init();
    kd_test::QmtClientLayout layout;
    layout.blocks = 3;
    layout.piece = argv[1];
    const uint32_t count = static_cast<uint32_t>(std::atoi(argv[2]));
    layout.blocking_factor = static_cast<uint32_t>(std::atoi(argv[3]));
    kd_test::QmtClient c;
    int err = 0;
    if (!c.create(argv[0], layout, &err)) return 2;
    c.set_ready();
    kd_test::helper_ready();
    // The transfer starts once the data service has attached.
    c.set_state(QMT_STATE_TRANSFER);
    return kd_test::qmt_send_piece(c, layout.blocks, count);
}

class KdtarQmtBackup : public kd_test::KdtarNdmpInstallation
{
  protected:
    // The piece catalog's record of the piece named piece (empty when it
    // holds none).
    std::string piece_record(const char *piece)
    {
        EXPECT_EQ(qdb__init(), QDB_VERSION);
        qdb_rhandle *h = nullptr;
        int err = 0;
        std::string record;
        EXPECT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_QMTPIECE, nullptr, &h, &err))
            << std::hex << err;
        unsigned char r[QDB_QMTPIECE_LEN] = {};
        if (h != nullptr && qdb__find_qmt_piece(h, piece, r, &err))
            record.assign(reinterpret_cast<const char *>(r), sizeof r);
        if (h != nullptr) qdb__disconnect_db_host(h, &err);
        qdb__term();
        return record;
    }
};

// The label, the version stamp and the pad in kdtar's first block (the
// index names the image), then the data service's blocks: the piece's
// header, its blocks in order, a block of zeros; the file mark ends the
// image, the trailer follows. The piece's section reaches the client's
// area before the data service leaves it, and the piece ends without an
// error in kdndmpd's log. kdtar -t -G then enters the piece its job named
// in the piece catalog, under that section.
TEST_F(KdtarQmtBackup, APieceGoesToTapeAfterItsLabel)
{
    constexpr uint32_t kBlocks = 6;
    const kd_test::DatabasePiece piece{"db_piece_5", "orders", 4242, 2, 3};
    ASSERT_EQ(dvx__init(), DVX_VERSION);
    kd_test::write_database_job_bin("operator/1", piece);
    dvx__term();
    if (HasFatalFailure()) return;
    const std::string name = kd_test::qmt_area_name();
    kd_test::HelperProcess client;
    ASSERT_TRUE(client.start("qmt_job_client", {name, piece.piece, std::to_string(kBlocks),
                                                std::to_string(kQmtBlock / 512)}));
    ASSERT_TRUE(client.wait_ready());
    kd_test::QmtClient view;
    int err = 0;
    ASSERT_TRUE(view.open(name, &err)) << err;
    kd_test::ProgramResult b = kdtar({"-c", "-H", "tapehost", "-X", "shm:" + name, "-X",
                                      "job:operator/1", "-e", "QMT001", "-G", "-v", "-SU"});
    ASSERT_TRUE(b.finished) << b.output << servers();
    EXPECT_TRUE(kd_test::kdtar_ended_well(b)) << b.output << servers();
    // The image's index names its volume and file.
    const std::string tag = "IDXC: local index file is ";
    const size_t at = b.output.find(tag);
    ASSERT_NE(at, std::string::npos) << b.output;
    const std::string index = kd_test::read_file(
        b.output.substr(at + tag.size(), b.output.find('\n', at) - at - tag.size()));
    EXPECT_NE(index.find("\n@QMT001\nf1\n"), std::string::npos) << index;
    int status = 0;
    ASSERT_TRUE(client.wait_exit(&status)) << b.output << servers();
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << client.output();
    EXPECT_EQ(view.area()[QMT_STATE], QMT_STATE_SERVICE_LEFT);
    EXPECT_EQ(view.area()[QMT_ERROR_FLAGS], 0);
    int32_t section = 0;
    std::memcpy(&section, view.area() + QMT_SECTION, sizeof section);
    EXPECT_NE(b.output.find("last section flag for oid " + std::to_string(section) + "\n"),
              std::string::npos)
        << section << "\n"
        << b.output;
    EXPECT_GT(section, 0);

    const std::string image = kd_test::first_tape_file(drive_dir, kQmtBlock);
    ASSERT_EQ(image.size(), (kBlocks + 3) * size_t{kQmtBlock}) << b.output << servers();
    EXPECT_EQ(std::string(image.c_str()), "###LABEL");
    EXPECT_EQ(std::string(image.c_str() + kQmtBlock), "db_piece_5");
    std::vector<unsigned char> want(kQmtBlock);
    for (uint32_t i = 0; i < kBlocks; ++i) {
        kd_test::qmt_fill_block(want.data(), i, kQmtBlock);
        EXPECT_EQ(std::memcmp(image.data() + (i + 2) * kQmtBlock, want.data(), kQmtBlock), 0)
            << "block " << i;
    }
    EXPECT_EQ(image.find_first_not_of('\0', (kBlocks + 2) * kQmtBlock), std::string::npos);
    EXPECT_EQ(ndmpd.log().find("Error"), std::string::npos) << servers();

    EXPECT_EQ(piece_record(piece.piece), "");
    kd_test::ProgramResult t = kdtar({"-t", "-G", "-F", "1", "-H", "tapehost"});
    ASSERT_TRUE(kd_test::kdtar_ended_well(t)) << t.output << servers();
    const std::string r = piece_record(piece.piece);
    ASSERT_EQ(r.size(), size_t{QDB_QMTPIECE_LEN}) << t.output << servers();
    EXPECT_EQ(r.substr(QDB_QMT_PIECE_NAME, 11), std::string("db_piece_5\0", 11));
    EXPECT_EQ(r.substr(518, 7), std::string("orders\0", 7));
    EXPECT_EQ(r[517], 2);
    EXPECT_EQ(r[527], 3);
    int32_t id = 0, indexed_section = 0;
    std::memcpy(&id, r.data() + QDB_QMT_DB_ID, sizeof id);
    std::memcpy(&indexed_section, r.data() + 564, sizeof indexed_section);
    EXPECT_EQ(id, 4242);
    EXPECT_EQ(indexed_section, section);
}

// A client whose blocks are smaller than the data service's is refused
// at KDN ARGS: the area is marked and left, and kdtar ends the job with
// its error, its exit stopping the services on a drive object it still
// holds.
TEST_F(KdtarQmtBackup, AnAreaTheDataServiceRefusesEndsTheJobWithItsError)
{
    const std::string name = kd_test::qmt_area_name();
    kd_test::HelperProcess client;
    ASSERT_TRUE(client.start("qmt_job_client", {name, "db_piece_6", "6", "16"}));
    ASSERT_TRUE(client.wait_ready());
    kd_test::ProgramResult b =
        kdtar({"-c", "-H", "tapehost", "-X", "shm:" + name, "-e", "QMT001", "-v", "-SU"});
    ASSERT_TRUE(b.finished) << b.output << servers();
    EXPECT_TRUE(WIFEXITED(b.status) && WEXITSTATUS(b.status) != 0)
        << "wait status " << b.status << "\n"
        << b.output << servers();
    EXPECT_EQ(b.output.find("AddressSanitizer"), std::string::npos) << b.output;
    EXPECT_NE(b.output.find("can't pass command line options to data service"), std::string::npos)
        << b.output;
    EXPECT_NE(ndmpd.log().find("dsinit: shmem_init failed"), std::string::npos) << servers();
    int status = 0;
    ASSERT_TRUE(client.wait_exit(&status)) << b.output << servers();
    EXPECT_TRUE(kd_test::exited_with(status, 3)) << client.output();
}

} // namespace
