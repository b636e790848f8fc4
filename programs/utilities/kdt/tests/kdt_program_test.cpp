// kdt run as an administrator runs it: the program by its command line, in
// an installation whose administrative server is the test service daemon
// (login, rights, reservations, objects), with a virtual library whose
// drive "vdrive1" holds a blank tape.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/objects/class_objects.h"
#include "programs/kdtar/tests/kdtar_installation.h"

namespace
{

int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Kdt : public kd_test::KdtarInstallation
{
  protected:
    void SetUp() override
    {
        KdtarInstallation::SetUp();
        if (HasFatalFailure()) return;
        write_drive_types(true);
        write_robot_types();
        library_with_drive();
        if (HasFatalFailure()) return;
        blank_tape_in_drive("T1", 64);
    }

    // The daemon, with the one who runs the test logged in with rights (no
    // login at all without login).
    void start(uint32_t rights = QCL_RIGHT_MANAGEDEVS, bool login = true)
    {
        if (login) log_in_operator("ops", rights, false);
        start_admin_daemon(admin_daemon_words());
    }

    struct Run {
        int status = -1;
        std::string output;
    };

    // kdt with args, input on its standard input, env entries added.
    Run kdt(const std::vector<std::string> &args, const std::string &input = "",
            const std::vector<std::string> &env = {})
    {
        kd_test::OutsideProgram p;
        Run r;
        if (!p.start(KDT_PROGRAM, args, env)) {
            ADD_FAILURE() << "kdt did not start";
            return r;
        }
        if (!input.empty()) p.write_input(input);
        p.close_input();
        int status = 0;
        EXPECT_TRUE(p.wait_exit(&status, std::chrono::seconds(120))) << p.output();
        r.status = exit_code(status);
        r.output = p.output();
        return r;
    }

    static bool has(const Run &r, const std::string &text)
    {
        return r.output.find(text) != std::string::npos;
    }
};

// The options are taken before any login: their errors end the program
// with their status whoever runs it.
TEST_F(Kdt, TheCommandLineIsCheckedFirst)
{
    const std::string usage = "Usage: kdt [-V] [-t <device_pathname>] [-db] [<cmd>]\n"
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
