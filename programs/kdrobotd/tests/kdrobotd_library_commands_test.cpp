// The library commands' inventory listing against the robot daemon
// kdserviced starts for the session: the drive's use list marked, the
// vacant slots shown only in the long form, an empty library's warning;
// names a barcode reader reads refused.
#include <gtest/gtest.h>

#include <string>

#include "core/media/internal/library_client_internal.h"
#include "core/media/library_commands.h"
#include "core/media/library_manager.h"
#include "core/objects/class_objects.h"
#include "core/testsupport/terminal_capture.h"
#include "core/util/tools.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

class KdrobotdLibraryCommands : public kd_test::RobotFixture
{
  protected:
    void SetUp() override
    {
        RobotFixture::SetUp();
        if (HasFatalFailure()) return;
        before_domain();
        start_domain();
        if (HasFatalFailure()) return;
        ASSERT_EQ(rlm__init(), RLM_VERSION);
        rlm = true;
        int err = 0;
        // A user who manages devices.
        ASSERT_TRUE(qtl__set_rights(QCL_RIGHT_MANAGEDEVS, 0, &err)) << err;
        static const tio__callbacks terminal{kd_test::capture_terminal_line, nullptr};
        kd_test::captured_terminal().clear();
        tio__set_callback(&terminal);
    }
    void TearDown() override
    {
        tio__set_callback(nullptr);
        int err = 0;
        if (qlm_started)
            for (int i = 0; i < QLM_HANDLES; ++i)
                if (kd::qlm::state()->slots[i] != nullptr) qlm__close(i, &err);
        if (rlm) rlm__term(&err);
        RobotFixture::TearDown();
    }
    virtual void before_domain() {}
    static std::string terminal() { return kd_test::captured_terminal(); }
    bool rlm = false;
};

// Eight slots, the tapes in the first four.
class KdrobotdEightSlotCommands : public KdrobotdLibraryCommands
{
  protected:
    KdrobotdEightSlotCommands() { slots = 8; }
    // Whether the library's state file has a cartridge in slot.
    bool slot_full(int slot) const
    {
        char path[1100];
        char uuid[UU_STRING_SIZE] = "";
        uu__to_string(&library->header.uuid, uuid);
        int err = 0;
        cvcf__build_name(CVCF_NK_VDB, uuid, path, sizeof path, 0, &err);
        const std::string text = "\n" + kd_test::read_file(path),
                          element = "\nin se" + std::to_string(slot - 1) + ":";
        return text.find(element) != std::string::npos &&
               text.find(element + " vacant") == std::string::npos;
    }
};

TEST_F(KdrobotdEightSlotCommands, TheListingMarksTheDrivesUseList)
{
    int err = 0;
    int drv = qlm__open(nullptr, drives[0], nullptr, &err);
    ASSERT_EQ(drv, 0) << std::hex << err << "\n" << robot_log();
    ASSERT_TRUE(rlm__command(drv, "lsvol", &err)) << std::hex << err;
    std::string out = terminal();
    EXPECT_EQ(out.find("4:Inventory of library vlib:\n4:  * in    1:             barcode VT0001"),
              0u)
        << out;
    EXPECT_NE(out.find("\n4:  * in    4:             barcode VT0004"), std::string::npos) << out;
    EXPECT_EQ(out.find("in    5:"), std::string::npos) << out;
    EXPECT_NE(out.find("4:\n  *: in use list\n"), std::string::npos) << out;
    kd_test::captured_terminal().clear();
    ASSERT_TRUE(rlm__command(drv, "lsvol --long", &err)) << std::hex << err;
    EXPECT_NE(terminal().find("in    5:             vacant\n"), std::string::npos) << terminal();
    EXPECT_NE(terminal().find("in    dte1:          vacant\n"), std::string::npos) << terminal();
}

// With a barcode reader (a virtual library treated as a real one), the
// operator may not name what the reader reads.
TEST_F(KdrobotdEightSlotCommands, ABarcodeReaderTakesTheNamesItReads)
{
    int err = 0;
    int lib = open_library(&err);
    ASSERT_EQ(lib, 0) << std::hex << err << "\n" << robot_log();
    ASSERT_TRUE(qlm__info(lib, nullptr, &err)) << std::hex << err;
    qlm_handle *h = qlm__get_handle(lib, &err);
    reinterpret_cast<lm_info_block *>(h->info)->barcode_state = 2;
    h->treat_virtual_as_real = true;
    EXPECT_FALSE(rlm__command(lib, "insertvol -b A1 5", &err));
    EXPECT_EQ(err, LM_ERR_MALFORMED_COMMAND);
    EXPECT_NE(terminal().find("7:Error: this option is invalid when a barcode reader is present\n"),
              std::string::npos)
        << terminal();
    EXPECT_FALSE(slot_full(5));
    // Unlabeled cartridges are still the operator's to tell of.
    EXPECT_TRUE(rlm__command(lib, "insertvol unlabeled 5", &err)) << std::hex << err << robot_log();
    EXPECT_TRUE(slot_full(5));
}

// No cartridge in any slot.
class KdrobotdEmptyLibrary : public KdrobotdLibraryCommands
{
  protected:
    void before_domain() override
    {
        char path[1100];
        char uuid[UU_STRING_SIZE] = "";
        uu__to_string(&library->header.uuid, uuid);
        int err = 0;
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, uuid, path, sizeof path, 1, &err));
        kd_test::write_file(path, "");
    }
};

TEST_F(KdrobotdEmptyLibrary, AnEmptyLibraryListsNothing)
{
    int err = 0;
    int lib = open_library(&err);
    ASSERT_EQ(lib, 0) << std::hex << err << "\n" << robot_log();
    ASSERT_TRUE(rlm__command(lib, "lsvol", &err)) << std::hex << err;
    EXPECT_EQ(terminal(), "4:Warning: All library elements are empty.\n");
}

} // namespace
