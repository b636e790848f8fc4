// The library commands' inventory listing against the robot daemon
// kdserviced starts for the session: the drive's use list marked, the
// vacant slots shown only in the long form, an empty library's warning;
// names a barcode reader reads refused.
#include <gtest/gtest.h>

#include <string>

#include "programs/kdrobotd/tests/support/robot_commands_fixture.h"

namespace
{

using kd_test::KdrobotdLibraryCommands;

// Eight slots, the tapes in the first four.
class KdrobotdEightSlotCommands : public KdrobotdLibraryCommands
{
  protected:
    KdrobotdEightSlotCommands() { slots = 8; }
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
        kd_test::write_file(state_file(), "");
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
