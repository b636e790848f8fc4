// kdname run as udev runs it, over a fake sysfs tree.
#include "driver/testsupport/fake_devices.h"
#include "testsupport/outside_program.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace
{

int kdname(const std::vector<std::string> &args)
{
    kd_test::OutsideProgram p;
    EXPECT_TRUE(p.start(KDNAME_PROGRAM, args));
    int status = -1;
    EXPECT_TRUE(p.wait_exit(&status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Kdname, AddBindRemove)
{
    kd_test::ScratchDir dir;
    kd_test::FakeHost host(dir.path());
    host.add({"2:0:1:0", 1, "sg4", "VNDR", "T1", "S9", "st"});
    host.add({"2:0:2:0", 8, "sg5", "VNDR", "L1", "C9"});
    host.key("2:0:2:0", "Service=kd\n"); // not its key: its key is its identity
    struct Case {
        std::vector<std::string> args;
        int status;
    } usage[] = {{{}, 2}, {{"add"}, 2}, {{"change", "2:0:1:0"}, 2}, {{"add", "2:0:1:0", "x"}, 2},
                 {{"add", "9:9:9:9"}, 1}, {{"add", "../2:0:1:0"}, 1}, {{"remove", "sg4/.."}, 1}};
    for (const Case &c : usage)
        EXPECT_EQ(kdname(c.args), c.status) << (c.args.empty() ? "" : c.args[0]);
    // st's drive stays st's; the changer has no service.
    EXPECT_EQ(kdname({"add", "2:0:1:0"}), 0);
    EXPECT_EQ(kdname({"add", "2:0:2:0"}), 0);
    EXPECT_EQ(host.link("kdt0"), "");
    EXPECT_EQ(host.link("kdl0"), "");
    // Given to kd: st lets go on the bind udev reports, and it is named.
    host.key("564e44525431533900", "Service=kd\n"); // "VNDRT1S9" and its NUL
    EXPECT_EQ(kdname({"bind", "2:0:1:0"}), 0);
    EXPECT_EQ(kd_test::read_file(host.sys() + "/bus/scsi/drivers/st/unbind"), "2:0:1:0");
    EXPECT_EQ(host.link("kdt0"), "/dev/sg4");
    EXPECT_EQ(kdname({"remove", "sg4"}), 0);
    EXPECT_EQ(host.link("kdt0"), "");
}

} // namespace
