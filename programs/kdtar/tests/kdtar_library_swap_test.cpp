// kdtar's drive in a virtual library served by the real kdrobotd that the
// real kdserviced starts for the session: the manual mode the operator
// drives through typed library commands (with the job's state told to the
// scheduler), and the library's swap at the end of a volume.
#include "programs/kdrobotd/tests/support/robot_commands_fixture.h"

#include "core/jobs/job_manager.h"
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

// How often what stands in text.
int occurrences(const std::string &log, const std::string &what)
{
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        ++n;
    return n;
}

// The tapes the library's state file names when the robot daemon starts;
// this process a kdtar session on vdrive1, its messages and terminal lines
// captured, the operator's lines typed in advance.
class LibrarySwap : public kd_test::KdrobotdLibraryCommands
{
  protected:
    virtual std::string slots() const { return "in se1: barcode VT0002\n"; }
    void before_domain() override { kd_test::write_file(state_file(), slots()); }
    void SetUp() override
    {
        KdrobotdLibraryCommands::SetUp();
        if (HasFatalFailure()) return;
        static const tio__callbacks terminal{kd_test::capture_terminal_line,
                                             kd_test::read_typed_line};
        kd_test::typed_lines().clear();
        tio__set_callback(&terminal);
        kd_test::output().clear();
        cvtermio_set_vprintf_func(kd_test::capture_output);
        kd::qtar::archive_state() = kd::qtar::ArchiveState{};
        // A new session's volume changes: none of an earlier test's swap
        // round or QTARNOUNLOAD.
        qtar__volume_change_reset();
        kd::qtar::session().reserve_drive = false;
        ASSERT_EQ(qtar__add_archive("vdrive1", 1, 0), 1);
        kd::qtar::archive_state().entry().uuid = drives[0]->header.uuid;
    }
    void TearDown() override
    {
        kd::qtar::session().library_index = -1;
        qtar__archive_list_reset();
        cvtermio_set_vprintf_func(nullptr);
        trace_keeper.close();
        KdrobotdLibraryCommands::TearDown();
    }
    int open_drive_session()
    {
        int err = 0;
        int index = qlm__open(nullptr, drives[0], nullptr, &err);
        EXPECT_GE(index, 0) << std::hex << err << "\n" << robot_log();
        return index;
    }
    // The robot daemon traces the requests of the sessions opened from now
    // on in its log.
    void trace_requests()
    {
        ASSERT_TRUE(trace_keeper.connect(kLibrary)) << robot_log();
        kd_test::Bytes debug(4, 0);
        debug[0] = 1;
        ASSERT_EQ(trace_keeper.request(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, debug), 0);
    }
    kd_test::RobotPeer trace_keeper;
};

TEST_F(LibrarySwap, ManualModeLendsTheDriveAndTakesGoOnlyWithATapeLoaded)
{
    trace_requests();
    if (HasFatalFailure()) return;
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
    EXPECT_FALSE(slot_full(2)) << "the operator's load ran";

    // A library error ends manual mode with it: nothing more is typed.
    kd_test::typed_lines().clear();
    EXPECT_EQ(qtar__manual_mode(0, &err), 0);
    EXPECT_EQ(err, QLM_ERR_INPUT_READ) << std::hex << err;

    // Each time the drive was lent and taken back, and the session's
    // elements released; the daemon has traced them once it answers this.
    ASSERT_TRUE(qlm__info(index, nullptr, &err)) << std::hex << err;
    std::string trace = robot_log();
    EXPECT_EQ(occurrences(trace, "borrow request "), 4) << trace;
    EXPECT_GE(occurrences(trace, "release "), 2) << trace;
}

// With a job, manual mode tells the scheduler that the job waits for the
// operator while a command is read, and that it runs again after each.
TEST_F(LibrarySwap, ManualModeTellsTheSchedulerWhileTheJobWaitsForTheOperator)
{
    kd_test::HelperProcess scheduler;
    ASSERT_TRUE(scheduler.start(kd_test::kServiceDaemon, {"jobs"}));
    ASSERT_TRUE(scheduler.wait_ready()) << scheduler.output();
    constexpr int kSchedulerComponent = 15;
    int err = 0;
    ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, kSchedulerComponent, nullptr,
                                   kd_test::service_daemon_port(scheduler), CVD_PORT_KEEP, &err))
        << std::hex << err;
    cvd_bhandle *h = nullptr;
    ASSERT_TRUE(cvd__connect_buffered(&cvd__admin_cdesc, kSchedulerComponent, nullptr, 0, &h, &err))
        << std::hex << err;
    kd::qtar::session().scheduler = h;
    kd::qtar::session().job_id = "J7";
    int index = open_drive_session();
    ASSERT_GE(index, 0);
    kd::qtar::session().library_index = index;
    kd_test::typed_lines() = {"lsvol\n", "go\n"};
    EXPECT_EQ(qtar__manual_mode(0, &err), 1) << std::hex << err;
    kd::qtar::session().scheduler = nullptr;
    kd::qtar::session().job_id.clear();
    cvd__disconnect_buffered(h, &err);
    // Two turns: each the waiting state, then the running one, for J7.
    std::vector<std::string> states;
    std::string out = scheduler.output();
    for (size_t at = out.find("MANAGE "); at != std::string::npos;
         at = out.find("MANAGE ", at + 1)) {
        std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_EQ(line.substr(line.size() - 3), " J7") << line;
        states.push_back(line);
    }
    ASSERT_EQ(states.size(), 4u) << out;
    // The operation and the state follow the length and the version.
    const std::string op = " " + std::to_string(RJ_MJ_USER_INPUT);
    for (size_t i = 0; i < states.size(); ++i)
        EXPECT_NE(states[i].find(op + (i % 2 == 0 ? " 42 " : " 41 ")), std::string::npos)
            << states[i];
}

// A library whose barcodes are not read: every volume it swaps in comes
// without one. Its only tape, from slot 1, is in the drive.
class BarcodelessLibrary : public LibrarySwap
{
  protected:
    std::string slots() const override { return "in se0: barcode VT0001\n"; }
    void before_domain() override
    {
        LibrarySwap::before_domain();
        if (!barcodes_read) library->barcodes = QDE_BARCODES_DISABLED;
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
        char label[QVL_LABEL_SIZE] = {};
        qvl__label_set_text(label, QVL_LB_VOLUME_ID, 32, "V2");
        qvl__label_set_text(label, QVL_LB_PREVIOUS, 32, "V1");
        std::exit(volume_change(label, 2) ? 0 : 100);
    }
    qtar_options opts{};
    // Whether the library reads barcodes after all (the operator's tests).
    bool barcodes_read = false;
};

// The barcode of the volume a swap loaded is asked of the library.
TEST_F(BarcodelessLibrary, AnExpectedBarcodeThatIsMissingEndsTheSession)
{
    qtar__expect_barcode(1);
    EXPECT_EXIT(change(), ::testing::ExitedWithCode(9), "expected barcode disappeared!");
}

std::string said()
{
    std::string text;
    for (const auto &line : kd_test::output())
        text += line.text;
    return text;
}

// Three volumes, none with a barcode the library reads.
class BarcodelessVolumes : public BarcodelessLibrary
{
  protected:
    std::string slots() const override
    {
        return "in se0: barcode VT0001\nin se1: barcode VT0002\nin se2: barcode VT0003\n";
    }
};

TEST_F(BarcodelessVolumes, TheSwapLoadsEachStorageElementOnceThenTheOperatorChooses)
{
    opts.debug = 1; // the automount traces each element it loads
    trace_requests();
    if (HasFatalFailure()) return;
    archive_open(0);
    kd::qtar::set_buffer_handle(qtar__archive_handle());
    *qtar__drive() = qtar_drive{};
    qtar__drive()->tape = qtar__drive()->extensions = 1;
    char label[QVL_LABEL_SIZE] = {};
    qvl__label_set_text(label, QVL_LB_VOLUME_ID, 32, "V2");
    qvl__label_set_text(label, QVL_LB_PREVIOUS, 32, "V1");
    // The operator takes the volume the last swap left in the drive.
    kd_test::typed_lines() = {"go\n"};
    ASSERT_EQ(volume_change(label, 2), 1) << said();
    std::string out = said(), trace = terminal();
    for (int slot = 1; slot <= 3; ++slot) {
        char loading[32];
        std::snprintf(loading, sizeof loading, "(amh)  %3d loading", slot);
        EXPECT_EQ(occurrences(trace, loading), 1) << loading << "\n" << trace;
    }
    EXPECT_EQ(occurrences(out, "Barcode missing; trying next storage element."), 2) << out;
    EXPECT_TRUE(kd_test::typed_lines().empty()) << "manual mode read the operator's go";
    int err = 0;
    ASSERT_TRUE(qlm__info(kd::qtar::session().library_index, nullptr, &err)) << std::hex << err;
    EXPECT_EQ(occurrences(robot_log(), "borrow request "), 2) << "the drive lent once, and taken back";
}

// After the operator loaded a volume for writing, the volume must be one
// the mount requirement allows: a write-protected one goes back and the
// operator is asked again.
class OperatorLoads : public BarcodelessLibrary
{
  protected:
    OperatorLoads() { barcodes_read = true; }
    std::string slots() const override
    {
        std::string text = "in se0: barcode VT0001\nin se1: barcode VT0002\nin se2: barcode VT0003\n";
        // Byte 40 of the tape's control file is its write protection.
        std::string ctl = lib_dir + "/VT0002/tape.ctl";
        FILE *f = std::fopen(ctl.c_str(), "r+b");
        EXPECT_NE(f, nullptr) << ctl;
        if (f != nullptr) {
            std::fseek(f, 40, SEEK_SET);
            std::fputc(1, f);
            std::fclose(f);
        }
        return text;
    }
};

TEST_F(OperatorLoads, AVolumeTheRequirementRefusesIsUnloadedAndTheOperatorAskedAgain)
{
    archive_open(0);
    kd::qtar::set_buffer_handle(qtar__archive_handle());
    *qtar__drive() = qtar_drive{};
    qtar__drive()->tape = qtar__drive()->extensions = 1;
    kd_test::typed_lines() = {"unload\n", "loadvol 2\n", "go\n", "loadvol 3\n", "go\n"};
    int status = -1;
    // Without a wanted volume the operator loads the tape.
    EXPECT_EQ(qtar__autoswap(nullptr, &status), 1) << said();
    EXPECT_EQ(status, 0);
    std::string out = said();
    EXPECT_NE(out.find("loaded volume is not usable - volume is write protected"),
              std::string::npos)
        << out;
    EXPECT_EQ(occurrences(out, "Unloading the volume\n"), 1) << out;
    EXPECT_TRUE(kd_test::typed_lines().empty());
    EXPECT_TRUE(slot_full(1));
    EXPECT_TRUE(slot_full(2)) << "the refused volume went back";
    EXPECT_FALSE(slot_full(3)) << "the accepted one is in the drive";
}

} // namespace
