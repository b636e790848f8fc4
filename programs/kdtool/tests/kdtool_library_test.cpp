// The library commands, borrowing, the library and drive variables and the
// robot daemons' listing and control by the real kdtool against the real
// kdserviced, the kdrobotd it starts for the virtual library vl (drive vd1
// at dte 1) and the real kdtar; a helper process stands in for the job
// that lends its drive.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/tests/support/kdtool_helper_login.h"
#include "programs/kdtool/tests/support/kdtool_library_domain.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::has;

// A job that lends the drive argv[0] to the operator, as kdtar does in
// manual mode: logged in as admin, a library session that holds the drive
// and marks it borrowable. It holds it until the test ends it.
KD_TEST_HELPER(lend_drive)
{
    if (argc < 1) return 1;
    qho__init();
    qlm__init();
    qob_object *drive = nullptr;
    if (!kd_test::helper_login(argv[0], &drive)) return 2;
    int err = 0;
    const int index = qlm__open(nullptr, reinterpret_cast<qde_device *>(drive), nullptr, &err);
    if (index < 0 || !qlm__borrow(index, &drive->uuid, LM_BORROW_SET, nullptr, &err)) {
        std::printf("not lent: 0x%X\n", static_cast<unsigned>(err));
        return 3;
    }
    std::fflush(stdout);
    kd_test::helper_ready();
    for (;;)
        pause();
}

class LibraryCommands : public kd_test::LibraryDomain
{
  protected:
    void SetUp() override
    {
        LibraryDomain::SetUp();
        if (HasFatalFailure()) return;
        kd_test::ToolRun r =
            tool({"mkdev", "-t", "lib", "--virtual", "-a", me_name + ":" + vdir + "/vl", "vl"});
        ASSERT_EQ(r.status, 0) << r.output;
        r = tool({"mkdev", "-t", "tape", "--virtual", "-l", "vl", "-d", "1", "-a",
                  me_name + ":" + vdir + "/vd1", "vd1"});
        ASSERT_EQ(r.status, 0) << r.output;
        r = tool({"mkdev", "-t", "tape", "-a", me_name + ":" + vdir + "/nodrive", "sa"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    bool is_dir(const std::string &path)
    {
        struct stat st {
        };
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // One kdtool session running the ";"-separated words.
    kd_test::ToolRun chain(const std::vector<std::string> &words) { return tool(words); }
};

TEST_F(LibraryCommands, InsertLabelLoadMoveAndIdentify)
{
    kd_test::ToolRun r = tool({"insertvol", "-L", "vl", "-b", "VA0001", "1", ";",
                               "insertvol", "-L", "vl", "-b", "VA0002", "2", ";",
                               "insertvol", "-L", "vl", "-b", "VA0003", "3"});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char *tape : {"VA0001", "VA0002", "VA0003"})
        EXPECT_TRUE(is_dir(vdir + "/vl/" + tape)) << tape << r.output;

    r = tool({"labelvol", "-D", "vd1", "1-3"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Error: can't execute command")) << r.output;
    for (const char *tape : {"VA0001", "VA0002", "VA0003"})
        EXPECT_TRUE(has(r.output, std::string("set mh db volume id \"\" (retid \"") + tape))
            << r.output;

    r = tool({"loadvol", "-D", "vd1", "1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Error")) << r.output;
    r = tool({"unloadvol", "-D", "vd1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Error")) << r.output;

    // The drive names its library; the library variable serves movevol.
    r = tool({"movevol", "-D", "vd1", "1", "5"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Error")) << r.output;
    r = tool({"set", "library", "vl", ";", "movevol", "5", "6", ";", "inventory"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Error")) << r.output;

    // Slot 1 is vacant now: identifying 1-3 warns and goes on.
    r = tool({"identifyvol", "-D", "vd1", "1-3"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Warning  - some invalid elements were skipped")) << r.output;
}

TEST_F(LibraryCommands, TargetsAndWordsRefused)
{
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"loadvol", "1"}, 0, "Error: no tape drive was specified\n"},
        {{"movevol", "1", "2"}, 0, "Error: no library was specified\n"},
        {{"opendoor", "-D", "vd1"}, 0, "Error: a drive cannot be specified for this command\n"},
        {{"loadvol", "-L", "vl", "1"},
         0,
         "Error: a library cannot be specified for this command\n"},
        {{"movevol", "-L", "vl", "-L", "nosuch", "1", "2"}, 0, "Error: multiple library options\n"},
        {{"movevol", "-L"}, 0, "Error: missing library name\n"},
        {{"loadvol", "-D", "-f"}, 0, "Error: missing drive name\n"},
        {{"labelvol", "-D", "vd1", "-b"}, 0, "Error: missing barcode\n"},
        {{"labelvol", "-D", "vd1", "--kdtaropt"}, 0, "Error: missing kdtar option\n"},
        {{"labelvol", "-D", "vd1", "-o", std::string(60, 'x')},
         0,
         "Error: kdtar options too long\n"},
        {{"loadvol", "-D", "nosuch", "1"}, 1, "Error: can't fetch drive nosuch"},
        {{"loadvol", "-D", "vl", "1"}, 0, "Error: vl is not a tape drive\n"},
        {{"inventory", "-L", "vd1"}, 0, "Error: vd1 is not a library\n"},
        {{"inventory", "-L", "nosuch"}, 1, "Error: can't fetch library nosuch"},
        // Without --gui a cookie is one more word for the executor.
        {{"loadvol", "-D", "vd1", "--cookie", "0x5", "1"}, 0, "Error: can't execute command"},
        // A drive of no library: kdtar runs on it, no library is opened;
        // that it could not open the drive is the command's error.
        {{"labelvol", "-D", "sa"}, 0, "cannot open backup image file sa"},
        {{"labelvol", "-D", "sa", "--force"}, 0, "Error: from kdtar: tape drive does not exist\n"},
    };
    for (const Case &c : cases) {
        kd_test::ToolRun r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[0] << " " << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << c.message << " / " << r.output;
        EXPECT_FALSE(has(r.output, "unable to open qlm connection")) << r.output;
    }
}

TEST_F(LibraryCommands, BorrowingAndVariables)
{
    // No job lends vd1: the library manager refuses and nothing is kept.
    kd_test::ToolRun r = tool({"borrowdev", "vd1", ";", "borrowdev"});
    EXPECT_TRUE(has(r.output, "Error: unable to borrow drive vd1 - drive cannot be borrowed\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "borrowed drive(s):\n   [none]\n")) << r.output;

    // Under --gui (the password one line of input) nothing is borrowed is
    // no warning.
    r = tool({"-g", "returndev", "--all"}, "pw\n");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_FALSE(has(r.output, "no drives are borrowed")) << r.output;
    r = tool({"-g", "returndev", "vd1"}, "pw\n");
    EXPECT_FALSE(has(r.output, "not borrowed")) << r.output;

    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"borrowdev", ""}, 0, "Error: return drive(s) with the returndev command\n"},
        {{"borrowdev", "vl"}, 0, "Error: vl is not a tape device\n"},
        {{"returndev", "--all", "x"}, 0, "Error: specify either drive(s) or --all/-a\n"},
        {{"returndev", "--all"}, 1, "Warning: no drives are borrowed\n"},
        {{"returndev", "vd1"}, 0, "Error: drive vd1 is not borrowed\n"},
        {{"set", "drive", "vd1", ";", "show", "library"}, 0, "library        vl\n"},
        {{"set", "drive", "vd1", ";", "unset", "library", ";", "show", "drive", "library"},
         0,
         "drive          (not set)\nlibrary        (not set)\n"},
        {{"set", "library", "vd1"}, 0, "Error: vd1 is a drive, not a library.\n"},
        {{"set", "drive", "vl"}, 0, "Error: vl is a library, not a drive.\n"},
        {{"set", "library", std::string(128, 'n')}, 0, "Error: name too long.\n"},
        {{"set", "drv", "nosuch"}, 0, "Error: unable to fetch nosuch"},
    };
    for (const Case &c : cases) {
        r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[0] << " " << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << c.message << " / " << r.output;
    }
}

// A drive a job lends is borrowed: listed, not borrowed twice, its cookie
// printed under --gui and not remembered there; with the cookie a library
// command of the session uses the drive the job holds, which without it
// it cannot.
TEST_F(LibraryCommands, ADriveAJobLendsIsBorrowed)
{
    kd_test::ToolRun r = tool({"insertvol", "-L", "vl", "-b", "VA0001", "1"});
    ASSERT_EQ(r.status, 0) << r.output;
    kd_test::HelperProcess lender;
    kd_test::HelperOptions options;
    options.env = env;
    ASSERT_TRUE(lender.start("lend_drive", {"vd1"}, options));
    ASSERT_TRUE(lender.wait_ready(std::chrono::seconds(60))) << lender.output();

    r = tool({"borrowdev", "vd1", ";", "borrowdev", ";", "borrowdev", "vd1"});
    EXPECT_TRUE(has(r.output, "borrowed drive(s):\n   vd1\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Error: vd1 is already borrowed\n")) << r.output;
    EXPECT_FALSE(has(r.output, "unable to borrow")) << r.output;
    r = tool({"-g", "borrowdev", "vd1", ";", "borrowdev"}, "pw\n");
    EXPECT_TRUE(has(r.output, "\n0x")) << r.output;
    EXPECT_TRUE(has(r.output, "borrowed drive(s):\n   [none]\n")) << r.output;

    r = tool({"loadvol", "-D", "vd1", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "requested drive is in use")) << r.output;
    r = tool({"borrowdev", "vd1", ";", "loadvol", "-D", "vd1", "1", ";", "returndev", "vd1", ";",
              "borrowdev"});
    EXPECT_FALSE(has(r.output, "Error")) << r.output;
    EXPECT_TRUE(has(r.output, "borrowed drive(s):\n   [none]\n")) << r.output;
}

// Two libraries, each robot daemon held by a job's session: ctldaemon
// -c debugon -v kdrobotd reaches each (one line apiece), each logs it and
// lsdaemon lists both in their new state.
TEST_F(LibraryCommands, EveryRobotDaemonIsListedAndControlled)
{
    kd_test::ToolRun r =
        tool({"mkdev", "-t", "lib", "--virtual", "-a", me_name + ":" + vdir + "/vl2", "vl2"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = tool({"mkdev", "-t", "tape", "--virtual", "-l", "vl2", "-d", "1", "-a",
              me_name + ":" + vdir + "/vd2", "vd2"});
    ASSERT_EQ(r.status, 0) << r.output;
    kd_test::HelperProcess lenders[2];
    kd_test::HelperOptions options;
    options.env = env;
    const char *drives[] = {"vd1", "vd2"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(lenders[i].start("lend_drive", {drives[i]}, options));
        ASSERT_TRUE(lenders[i].wait_ready(std::chrono::seconds(60))) << lenders[i].output();
    }
    r = tool({"ctldaemon", "-c", "debugon", "-v", "kdrobotd"});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string info = "Info: connecting to kdrobotd on " + me_name + ".\n";
    EXPECT_EQ(r.output, info + info);
    r = tool({"lsdaemon", "--noheader", "kdrobotd"});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char *library : {"vl", "vl2"}) {
        const std::string log =
            kd_test::read_file(inst.admin + "/log/device/" + library + "/kdrobotd");
        EXPECT_TRUE(has(log, "CTL_DBMODE REQUEST -- log level set to DEBUG2")) << library << log;
        // The robot daemons' state is not asked: it shows as normal.
        char row[80];
        std::snprintf(row, sizeof row, "  %-12s %-18s", "kdrobotd", "normal");
        const size_t at = r.output.find(std::string("  ") + library + "\n");
        ASSERT_NE(at, std::string::npos) << library << "\n" << r.output;
        const size_t end = r.output.rfind('\n', at);
        const size_t start = end == std::string::npos ? 0 : end + 1;
        EXPECT_TRUE(has(r.output.substr(start, at - start), row)) << r.output;
    }
}

} // namespace
