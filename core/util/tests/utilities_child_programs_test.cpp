// Child programs started by argument vector and temporary names.
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

namespace
{

// The program cvu__run starts: prints its arguments and exits with the
// first one.
KD_TEST_HELPER(exit_with)
{
    // The test compares this line byte for byte, and the brackets show where each argument begins
    // and ends.
    std::printf("args:");
    for (int i = 0; i < argc; ++i)
        std::printf(" [%s]", argv[i]);
    std::printf("\n");
    return argc > 0 ? std::atoi(argv[0]) : 0;
}

// Prints its arguments as exit_with does and ends by the signal the first
// one names.
KD_TEST_HELPER(killed_by)
{
    std::printf("args:");
    for (int i = 0; i < argc; ++i)
        std::printf(" [%s]", argv[i]);
    std::printf("\n");
    // A signal ends the process without flushing stdio, so without this the line would be lost
    // when the output goes to a file.
    std::fflush(stdout);
    // The return below is reached only when the signal does not end the process.
    raise(argc > 0 ? std::atoi(argv[0]) : SIGKILL);
    return 0;
}

// Each test gets its own scratch directory, registered as the place for output files and temporary
// names, so names left by one test cannot shift those of another.
class ChildPrograms : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(cvu__init(), CVU_VERSION);
        cvu__register_temp_dir(dir.path().c_str());
    }
    void TearDown() override { cvu__term(); }

    kd_test::ScratchDir dir;
};

TEST_F(ChildPrograms, RunKeepsTheOutputOfAFailedProgramOnly)
{
    // The status says how the program ended and the exit code holds either its exit value or the
    // signal number, so both are needed to tell the last two rows apart.
    struct Case {
        const char *helper, *code;
        int status, exit_code;
        bool kept;
    } cases[] = {
        {"exit_with", "3", CVU_ERR_PROGRAM_FAILED, 3, true},
        {"exit_with", "0", 0, 0, false},
        // An exit of 137 is an exit; a SIGKILL is a signal, told apart.
        {"exit_with", "137", CVU_ERR_PROGRAM_FAILED, 137, true},
        {"killed_by", "9", CVU_ERR_PROGRAM_SIGNALLED, SIGKILL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.helper) + " " + c.code);
        std::string command = kd_test::test_program_path() + " --kd-helper=" + c.helper + " " +
                              c.code + " \"two words\"";
        char *out = nullptr;
        int status = -1, exit_code = -1, err = 0;
        // The call succeeds even when the program fails, since it did run; the failure is told by
        // the status alone. After an exit of 0 the output file is dropped and out is null.
        ASSERT_TRUE(cvu__run(command.c_str(), CVU_RUN_DELETE_ON_SUCCESS, nullptr, &out, &status,
                             &exit_code, &err))
            << std::hex << err;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(exit_code, c.exit_code);
        EXPECT_EQ(out != nullptr, c.kept);
        if (out != nullptr) {
            // Quoted words stay one argument; no shell ever sees the line.
            EXPECT_EQ(kd_test::read_file(out), std::string("args: [") + c.code + "] [two words]\n");
            EXPECT_EQ(std::string(out).rfind(dir.path() + "/" CVU_RUN_PREFIX, 0), 0u) << out;
            // The caller owns a kept file. This call removes it and also resets the pointer.
            EXPECT_TRUE(cvu__delete_outfile(&out, &err));
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(cvu__test_child_finished(1), 1);
        EXPECT_EQ(cvu__test_child_finished(0), 0);
    }
}

TEST_F(ChildPrograms, ProgramsComeFromAPathOnly)
{
    int err = 0, pid = 0;
    struct Case {
        const char *command;
        int err;
    } cases[] = {
        {"   ", CVU_ERR_EMPTY_COMMAND},
        {"true", CVU_ERR_PROGRAM_NOT_FOUND}, // no search of PATH
        {"/no/such/program -x", CVU_ERR_PROGRAM_NOT_FOUND},
    };
    // Each command is refused before a child exists: blanks hold no program name, a bare name is
    // not looked up, and a missing path is reported as not found.
    for (const Case &c : cases) {
        EXPECT_FALSE(cvu__start_invoke(c.command, CVU_START_OWN_OUTPUT, nullptr, 0, nullptr,
                                       nullptr, &pid, &err));
        EXPECT_EQ(err, c.err) << c.command;
    }
    tx_text_list *args = nullptr;
    EXPECT_FALSE(cvu__parse_cmdline("  \t ", 0, &args, &err));
    EXPECT_EQ(err, CVU_ERR_EMPTY_COMMAND);
    // Single quotes group words and a # starts no comment, so the line gives three entries. The
    // null after them lets the entries serve as an argument vector.
    ASSERT_TRUE(cvu__parse_cmdline("prog 'a b' #c", 0, &args, &err));
    ASSERT_EQ(args->count, 3);
    EXPECT_STREQ(args->entries[1], "a b");
    EXPECT_STREQ(args->entries[2], "#c");
    EXPECT_EQ(args->entries[3], nullptr);
    tx__free_text_list(&args);
}

// A child the event manager cannot watch would run unseen and stay a
// zombie: the start fails, the child is ended and reaped, and the output
// file tells why.
TEST_F(ChildPrograms, AChildTheEventManagerCannotWatchIsEndedAndTheStartFails)
{
    int err = 0;
    // Fills the event manager's child table with this process's own pid until an entry is refused.
    // The bound of 64 keeps the loop from running on if no refusal comes, and the check after it
    // tells the two endings apart.
    for (int i = 0; i < 64 && ev__assoc_pid_handle(getpid(), -1, &err); ++i) {
    }
    ASSERT_EQ(err, EV_ERR_CHILD_TABLE_FULL);
    const std::string command = kd_test::test_program_path() + " --kd-helper=exit_with 0";
    char *out = nullptr;
    int pid = -1;
    EXPECT_FALSE(
        cvu__start_invoke(command.c_str(), 0, nullptr, 0, CVU_RUN_PREFIX, &out, &pid, &err));
    EXPECT_EQ(err, EV_ERR_CHILD_TABLE_FULL);
    // The failed start overwrites the -1, so a caller is never left with the pid of a child that
    // has already been reaped.
    EXPECT_EQ(pid, 0);
    errno = 0;
    // ECHILD means this process has no children at all, neither running nor waiting to be reaped.
    // A zombie would have returned its pid, and a running child 0.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The output file is handed over even though the start failed, so the caller has to delete it
    // in this case too.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(kd_test::read_file(out).rfind("cannot invoke " + kd_test::test_program_path(), 0), 0u)
        << kd_test::read_file(out);
    EXPECT_TRUE(cvu__delete_outfile(&out, &err));
}

TEST_F(ChildPrograms, TemporaryNamesCountInLettersAndSkipNamesThatExist)
{
    int err = 0;
    // The base is the directory, the prefix and the process id; the letters follow directly after
    // it.
    std::string base = dir.path() + "/tn" + std::to_string(getpid());
    std::vector<std::string> names;
    // No file is created for these names, yet each call moves on a letter, so the sequence is kept
    // by a counter and not only by what exists on disk.
    for (int i = 0; i < 3; ++i) {
        char *name = nullptr;
        ASSERT_TRUE(cvu__temp_name(nullptr, "tn", &name, &err));
        names.emplace_back(name);
        mm__free("CVcvu/temp name", name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{base + "a", base + "b", base + "c"}));
    // The next letter would be d. As that file now exists, the call passes over it and returns e.
    kd_test::write_file(base + "d", "");
    char *name = nullptr;
    ASSERT_TRUE(cvu__temp_name(nullptr, "tn", &name, &err));
    EXPECT_EQ(std::string(name), base + "e");
    mm__free("CVcvu/temp name", name);

    // The 27th name of a prefix takes two letters; an absolute prefix is the
    // whole base.
    std::string other = dir.path() + "/abs";
    // Indexes 0 to 25 use up a to z, so index 26 is the first with two letters. The directory
    // argument has no effect because the prefix is absolute.
    for (int i = 0; i < 27; ++i) {
        ASSERT_TRUE(cvu__temp_name("/elsewhere", other.c_str(), &name, &err));
        if (i == 25) {
            EXPECT_EQ(std::string(name), other + std::to_string(getpid()) + "z");
        }
        if (i == 26) {
            EXPECT_EQ(std::string(name), other + std::to_string(getpid()) + "aa");
        }
        mm__free("CVcvu/temp name", name);
    }

    // Without a registered directory a relative prefix has nowhere to go, and the call fails
    // instead of choosing a place itself.
    cvu__register_temp_dir(nullptr);
    EXPECT_FALSE(cvu__temp_name(nullptr, "tn", &name, &err));
    EXPECT_EQ(err, CVU_ERR_NO_TEMP_DIR);
}

TEST_F(ChildPrograms, PathsExpandEnvironmentReferences)
{
    setenv("KD_EXPAND_TEST", "/opt/kd", 1);
    unsetenv("KD_EXPAND_UNSET");
    // A reference needs a percent sign on both sides. An unset variable expands to nothing, while
    // a single percent sign is kept as text.
    struct Case {
        const char *path;
        const char *expanded;
    } cases[] = {
        {"%KD_EXPAND_TEST%/bin", "/opt/kd/bin"},
        {"a%KD_EXPAND_UNSET%b", "ab"},
        {"50%off", "50%off"},
        {"", ""},
    };
    char out[CVU_PATH_MAX];
    int err = 0;
    for (const Case &c : cases) {
        ASSERT_TRUE(cvu__expand_path(out, c.path, sizeof out, &err)) << c.path;
        EXPECT_STREQ(out, c.expanded);
    }
    // The expansion is /opt/kd/bin, 11 characters and a terminator, which does not fit in 5 bytes.
    // It is refused, not cut short.
    EXPECT_FALSE(cvu__expand_path(out, "%KD_EXPAND_TEST%/bin", 5, &err));
    EXPECT_EQ(err, CVU_ERR_PATH_TOO_LONG);
    // Holds only while the test program is not installed setuid.
    EXPECT_FALSE(cvu__set_proc_privs(0, 0, &err));
    EXPECT_EQ(err, CVU_ERR_NOT_SETUID);
}

} // namespace
