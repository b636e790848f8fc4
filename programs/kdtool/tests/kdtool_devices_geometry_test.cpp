// lsdev --geometry's printer in this process on a scripted changer: what
// a virtual library never does, a command that fails with its sense.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/devices/changer_handler.h"
#include "core/devices/devices.h"
#include "core/testsupport/catalog_installation.h"
#include "core/testsupport/scripted_device.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::scripted;

std::string *g_printed = nullptr;

int capture_output(int, const char *, const char *text)
{
    *g_printed += text;
    return static_cast<int>(std::strlen(text));
}
int no_input(int, char *buf, int)
{
    buf[0] = '\0';
    return 0;
}
const tio__callbacks kCapture = {capture_output, no_input};

class ChangerGeometry : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kd_test::make_catalog_installation(dir.path());
        kd_test::enter_admin_thread();
        ASSERT_TRUE(kd_test::use_scripted_drive(dir.path()));
        std::string robot = "\"scripted\" \"SCRIPTED\" \"CHANGER\"";
        for (int i = 0; i < 28; ++i)
            robot += i == 0 ? " 7" : i == 16 ? " 1" : " 0";
        kd_test::write_file(dir.path() + "/device/kd_robots", "version 10\n" + robot + "\n");
        scripted().peripheral_type = 8;
        scripted().product = "CHANGER";
        // Transport 1, storage 100-109, one port at 200, two drives at 300.
        scripted().mode_pages[0x1D] = {23, 0, 0,  0,   0x1D, 18, 0, 1, 0, 1, 0, 100,
                                       0,  10, 0, 200, 0,    1,  1, 44, 0, 2, 0, 0};
        scripted().mode_pages[0x1F] = {23, 0, 0, 0, 0x1F, 18, 0, 0, 0, 0x0E, 0x0E, 0x0E,
                                       0,  0, 0, 0, 0,    0,  0, 0, 0, 0,    0,    0};
        ASSERT_EQ(th__init(), TH_VERSION);
        tio__init();
        g_printed = &printed;
        tio__set_callback(&kCapture);
        kd::cvt::session() = kd::cvt::Session{};
    }
    void TearDown() override
    {
        tio__set_callback(nullptr);
        tio__term();
        th__term();
        wst__term();
        kd_test::leave_admin_thread();
    }
    kd_test::ScratchDir dir;
    std::string printed;
};

// A failing command prints its error and, below it, the changer's log entry
// of it.
TEST_F(ChangerGeometry, AFailureShowsTheLastErrorLogged)
{
    scripted().next[0xB8].push_back(kd_test::check_answer(4, 0x44, 0x00));
    const uu_uuid library{};
    cvt__print_geometry(0, &library, "scripted0");
    const size_t failed = printed.find("    Dte  1:  getting status for dte 1: ");
    ASSERT_NE(failed, std::string::npos) << printed;
    const std::string after = printed.substr(failed);
    const size_t logged = after.find("\n\nLast error logged:\n");
    ASSERT_NE(logged, std::string::npos) << printed;
    const std::string entry = after.substr(logged, after.find("    Dte  2:") - logged);
    EXPECT_NE(entry.find("read el stat dte, first=300, cnt=1\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("sk=hdwr err, asc=44, ascq=0\n"), std::string::npos) << entry;
    // The entry is shown once: dte 2's own failure logged nothing new.
    EXPECT_EQ(printed.find("Last error logged", failed + logged + 20), std::string::npos)
        << printed;
}

} // namespace
