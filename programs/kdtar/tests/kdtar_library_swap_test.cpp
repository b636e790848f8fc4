// kdtar's drive in a virtual library served by the test robot daemon: the
// manual mode the operator drives through typed library commands, and the
// library's swap at the end of a volume.
#include "core/media/tests/library_commands_fixture.h"

#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "platform/events/event_manager.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_volume_change.h"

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

// A library whose barcodes are not read: every volume it swaps in comes
// without one. Its only tape, from slot 1, is in the drive.
class BarcodelessLibrary : public LibrarySwap
{
  protected:
    std::string slots() const override { return cartridge(1, "VT0001"); }
    void before_robot() override
    {
        library->barcodes = QDE_BARCODES_DISABLED;
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &library->header, nullptr, &err)) << err;
    }
    void SetUp() override
    {
        LibrarySwap::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(ev__init(), EV_VERSION);
        kd::qtar::session().opts = &opts;
        kd::qtar::session().block_size = QTAR_DEFAULT_FACTOR * QTAR_RECORD;
        qtar__label_reset();
        int index = open_drive_session();
        ASSERT_GE(index, 0);
        int err = 0;
        ASSERT_TRUE(rlm__command(index, "loadvol 1", &err)) << std::hex << err;
        ASSERT_TRUE(qlm__close(index, &err)) << std::hex << err;
    }
    void TearDown() override
    {
        qtar__expect_barcode(0);
        qtar__close_device();
        kd::qtar::session().opts = nullptr;
        qtar__label_reset();
        ev__term();
        LibrarySwap::TearDown();
    }
    // Opens the drive for writing and changes to the volume after V1.
    void change()
    {
        tio__set_callback(nullptr);
        cvtermio_set_vprintf_func(nullptr);
        dup2(2, 1);
        archive_open(0);
        kd::qtar::set_buffer_handle(qtar__archive_handle());
        *qtar__drive() = qtar_drive{};
        qtar__drive()->tape = qtar__drive()->extensions = 1;
        char label[QTAR_LABEL_SIZE] = {};
        qtar__label_set_text(label, QTAR_LB_VOLUME_ID, 32, "V2");
        qtar__label_set_text(label, QTAR_LB_PREVIOUS, 32, "V1");
        std::exit(volume_change(label, 2) ? 0 : 100);
    }
    qtar_options opts{};
};

// The barcode of the volume a swap loaded is asked of the library.
TEST_F(BarcodelessLibrary, AnExpectedBarcodeThatIsMissingEndsTheSession)
{
    qtar__expect_barcode(1);
    EXPECT_EXIT(change(), ::testing::ExitedWithCode(9), "expected barcode disappeared!");
}

} // namespace
