// A write automount of a library drive through the robot daemon kdserviced
// starts for it: the four cartridges carry labels of volumes VOL001 to
// VOL004, the first write-protected; the search drops that one and mounts
// the next for overwriting, with the mount in the drive's mount database
// and kdserviced's catalog.
#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/devices/devices.h"
#include "core/media/device_manager.h"
#include "core/testsupport/terminal_capture.h"
#include "core/testsupport/volume_labels.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

class KdrobotdAutomount : public kd_test::RobotFixture
{
  protected:
    void SetUp() override
    {
        RobotFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        ASSERT_EQ(rvd__init(), RVD_VERSION);
        qdv = true;
        for (int i = 1; i <= 4; ++i)
            label_tape("VT000" + std::to_string(i), "VOL00" + std::to_string(i));
        if (HasFatalFailure()) return;
        // The first one's write-protect tab is set (byte 40 of its control
        // file).
        std::string ctl = lib_dir + "/VT0001/tape.ctl", b = kd_test::read_file(ctl);
        ASSERT_GT(b.size(), 40u);
        b[40] = 1;
        kd_test::write_file(ctl, b);
        start_domain();
        if (HasFatalFailure()) return;
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        if (HasFailure())
            std::fprintf(stderr, "trace:\n%s\nrobot:\n%s\n", kd_test::captured_terminal().c_str(),
                         robot_log().c_str());
        if (qdv) {
            rvd__term();
            qdv__term();
        }
        RobotFixture::TearDown();
    }

    // Writes the label of volume id on the cartridge barcode, through the
    // first drive, and takes it out again; the label expires in 30 days.
    void label_tape(const std::string &barcode, const std::string &id)
    {
        int err = 0;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, barcode.c_str(), &err)) << err;
        const std::string raw = inst.root + "/vdrive1";
        int h = wst__open(&drives[0]->header.uuid, raw.c_str(), O_RDWR, &err);
        ASSERT_GE(h, 0) << std::hex << err;
        kd_test::VolumeLabel l;
        l.version(10)
            .text(0, id)
            .octal(160, 12, 1)
            .octal(172, 12, 1)
            .octal(184, 12, 1)
            .octal(196, 12, 0x10000001)
            .octal(208, 12, 0x10000000 + 5000)
            .octal(268, 12, 0x10000000)
            .octal(408, 12, long(time(nullptr)) + 30 * 86400)
            .octal(452, 12, 0);
        std::vector<unsigned char> block = kd_test::label_tape_block(l);
        wst_status st{};
        wst__exec(h, WST_OP_WRITE, block.data(), int(block.size()), 0, &st);
        EXPECT_EQ(st.code, 0);
        wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st);
        EXPECT_EQ(st.code, 0);
        // A loaded tape is at its beginning.
        wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st);
        EXPECT_EQ(st.code, 0);
        wst__close(h, &err);
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << err;
    }
    bool traced(const std::string &text) const
    {
        return kd_test::captured_terminal().find(text) != std::string::npos;
    }
    bool qdv = false;
};

TEST_F(KdrobotdAutomount, AWriteMountsAUsableLabelledTape)
{
    qdv_mount_vopt write{};
    write.vtype = QDV_VT_OVERWRITE;
    qdv_mount_req req{1, &write};
    int err = 0;
    ASSERT_TRUE(qdv__automount_in_mh(QDV_AMH_ANY_DRIVE | QDV_TRACE, drives[0], nullptr, &req,
                                     nullptr, &err))
        << std::hex << err;
    EXPECT_TRUE(traced("(amh)    1 dropping this volume from uselist after unload\n"));
    qdv_mount_info m{};
    ASSERT_TRUE(qdv__read_mount_db(&drives[0]->header.uuid, &m, &err)) << std::hex << err;
    EXPECT_EQ(m.rw_mode, QDV_MODE_OVERWRITE);
    EXPECT_STREQ(m.volume_id, "VOL002");
    EXPECT_NE(m.vol_oid, 0);
    char loaded[32] = {};
    ASSERT_TRUE(rvt__read_tape_name(lib_dir.c_str(), 1, loaded, &err)) << err;
    EXPECT_STREQ(loaded, "VT0002");
    // The search let its session go.
    EXPECT_TRUE(within([&] { return !library_reserved(); }));
}

} // namespace
