// The frame of kdt: options, login and rights, one-command runs, the drive
// named without objects or by TAPE.
#include "programs/utilities/kdt/tests/kdt_fixture.h"

namespace
{

using kd_test::Kdt;

// The options are taken before any login: their errors end the program
// with their status whoever runs it.
TEST_F(Kdt, TheCommandLineIsCheckedFirst)
{
    const std::string usage =
        "Usage: kdt [-V] [-t <device_pathname>] [-db] [<cmd>]\n"
        "       -db     turn on debug mode\n"
        "       -m      dump memory manager allocation table\n"
        "       -n      suppress auto retry on check condition from device\n"
        "       -O      suppress object I/O (only local devices may be used)\n"
        "       -R      suppress device reservation\n"
        "       -V      show version\n"
        "       cmd     cmd to exec; enters interactive mode if omitted\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{"-x"}, 1, "\"-x\" -- unrecognized option\n"},
        {{"-t", "a", "-t", "b"}, 1, "redundant -f or -t option\n"},
        {{"-t", "a", "-f", "b"}, 1, "redundant -f or -t option\n"},
        {{"-t", "-n"}, 1, "device pathname missing\n"},
        {{"-t"}, 1, "device pathname missing\n"},
        {{"-h"}, 0, usage},
        {{"?foo"}, 0, usage},
        {{"-?"}, 0, usage},
    };
    for (const auto &c : cases) {
        const Run r = kdt(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.output;
        EXPECT_EQ(r.output, c.text) << c.args[0];
    }
}

TEST_F(Kdt, TheUserNeedsALoginAndTheRightToManageDevices)
{
    start(QCL_RIGHT_MODCONFIG);
    Run r = kdt({"-t", "vdrive1", "rew"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(has(r, "no right to perform operation")) << r.output;
}

TEST_F(Kdt, WithoutALoginTheProgramEndsWithOne)
{
    start(0, false);
    Run r = kdt({"-t", "vdrive1", "rew"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r, "Error: user login failed")) << r.output;
}

// One command: the rewind waits for the beginning of the tape; an unknown
// command ends with 1.
TEST_F(Kdt, OneCommandEndsWithItsStatus)
{
    start();
    Run r = kdt({"-t", "vdrive1", "rew"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = kdt({"-t", "vdrive1", "frobnicate", "3"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r, "kdt: unknown command: frobnicate\n")) << r.output;
}

// Without objects the reference is the drive's path, and reservations go
// with them; TAPE names the drive when no option does.
TEST_F(Kdt, ObjectIoOffWarnsAndTapeNamesTheDrive)
{
    start();
    Run r = kdt({"-O", "-t", drive_dir, "rew"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "Warning: Disabling object I/O (-O) also disables device reservations "
                       "(-R).\n         Keldrin will provide no protection against device usage "
                       "conflicts.\n"))
        << r.output;
    r = kdt({}, "st\nq\n", {"TAPE=vdrive1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "KDN interactive test program\n(vdrive1 opened for read/write)\n"))
        << r.output;
    EXPECT_TRUE(has(r, "Device state:\n   online=1, bot=1")) << r.output;
}

} // namespace
