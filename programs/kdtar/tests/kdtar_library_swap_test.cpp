// kdtar's drive in a virtual library served by the test robot daemon: the
// manual mode the operator drives through typed library commands.
#include "core/media/tests/library_commands_fixture.h"

#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"

namespace
{

// The robot daemon's trace lines "<request> <status>" for request id.
int served(const std::string &trace, const std::string &id)
{
    int n = 0;
    std::string line = "\n" + id + " 0x0\n";
    for (size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1))
        ++n;
    return n;
}

class LibrarySwap : public kd_test::LibraryCommands
{
  protected:
    std::string slots() const override { return cartridge(2, "VT0002"); }
    void SetUp() override
    {
        LibraryCommands::SetUp();
        if (HasFatalFailure()) return;
        kd::qtar::archive_state() = kd::qtar::ArchiveState{};
        kd::qtar::session().reserve_drive = false;
        ASSERT_EQ(qtar__add_archive("vdrive1", 1, 0), 1);
        kd::qtar::archive_state().entry().uuid = drive->header.uuid;
    }
    void TearDown() override
    {
        kd::qtar::session().library_index = -1;
        qtar__archive_list_reset();
        LibraryCommands::TearDown();
    }
};

TEST_F(LibrarySwap, ManualModeLendsTheDriveAndTakesGoOnlyWithATapeLoaded)
{
    int index = open_drive_session();
    ASSERT_GE(index, 0);
    kd::qtar::session().library_index = index;
    kd_test::typed_lines() = {"go\n", "loadvol 2\n", "go\n"};
    int err = 0;
    EXPECT_EQ(qtar__manual_mode(1, &err), 1) << std::hex << err;
    std::string said;
    for (const auto &line : kd_test::output())
        said += line.text;
    EXPECT_NE(said.find("There is no tape loaded.  Please load a tape or\n"
                        "enter \"quit\" to give up.\n"),
              std::string::npos)
        << said;
    EXPECT_FALSE(slot_full(index, 2)) << "the operator's load ran";

    // A library error ends manual mode with it: nothing more is typed.
    kd_test::typed_lines().clear();
    EXPECT_EQ(qtar__manual_mode(0, &err), 0);
    EXPECT_EQ(err, QLM_ERR_INPUT_READ) << std::hex << err;

    // Each time the drive was lent and taken back, and the session's
    // elements released; the daemon has traced them once it answers this.
    ASSERT_TRUE(qlm__info(index, nullptr, &err)) << std::hex << err;
    std::string trace = robot.output();
    EXPECT_EQ(served(trace, "51"), 4) << trace;
    EXPECT_GE(served(trace, "45"), 2) << trace;
}

} // namespace
