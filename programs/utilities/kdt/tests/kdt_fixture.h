// kdt run as an administrator runs it: the program by its command line, in
// an installation whose administrative server is the test service daemon
// (login, rights, reservations, objects), with a virtual library "vlib"
// whose drive "vdrive1" holds a blank tape "T1".
#ifndef KD_PROGRAMS_UTILITIES_KDT_TESTS_KDT_FIXTURE_H
#define KD_PROGRAMS_UTILITIES_KDT_TESTS_KDT_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/objects/class_objects.h"
#include "programs/kdtar/tests/kdtar_installation.h"

namespace kd_test
{

inline int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Kdt : public KdtarInstallation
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

    // kdt with args, input on its standard input, env entries added; with
    // descriptors, at most that many open descriptors.
    Run kdt(const std::vector<std::string> &args, const std::string &input = "",
            const std::vector<std::string> &env = {}, int descriptors = 0)
    {
        OutsideProgram p;
        Run r;
        std::vector<std::string> words = args;
        std::string program = KDT_PROGRAM;
        if (descriptors > 0) {
            words.insert(words.begin(),
                         {"-c",
                          "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\" \"$@\"",
                          KDT_PROGRAM});
            program = "/bin/sh";
        }
        if (!p.start(program, words, env)) {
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

} // namespace kd_test

#endif
