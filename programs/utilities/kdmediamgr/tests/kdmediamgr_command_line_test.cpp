// kdmediamgr's command line: what it refuses before it reaches the domain,
// the sleep its environment asks for, the operator's keywords and the log
// it falls back on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/common/version.h"
#include "core/media/library_manager.h"
#include "programs/utilities/kdmediamgr/kdmediamgr.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome kdmediamgr(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    kd_test::OutsideProgram p;
    Outcome r;
    if (!p.start(KDMEDIAMGR_PROGRAM, args, env)) {
        ADD_FAILURE() << "kdmediamgr did not start";
        return r;
    }
    p.close_input();
    int status = 0;
    EXPECT_TRUE(p.wait_exit(&status, std::chrono::seconds(60))) << p.output();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.output = p.output();
    return r;
}

TEST(KdmediamgrCommandLine, MistakesEndWithTheirStatusBeforeAnyConnection)
{
    const std::string usage = "usage: kdmediamgr -a {<action>} [-d] -j {<job-id>} -l "
                              "{<location-uuid>} [-v {<volume-oid>}] [-M]\n"
                              "       kdmediamgr -V\n";
    const std::string no_action = "Error: -a <action> required\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text; // the whole output; empty: only the status counts
    } cases[] = {
        {{}, 65, no_action},
        {{"-j", "alice/1"}, 65, no_action},
        {{"-a", "scan", "-a", "scan", "-j", "alice/1"}, 65, usage},
        {{"-a", "vault", "-j", "alice/1"}, 65, usage},
        {{"-a", "scan", "-j", "alice/1", "-j", "alice/2"}, 65, usage},
        {{"-a", "scan", "-j", "0", "-j", "0"}, 65, usage},
        {{"-a", "move", "-j", "alice/1", "-l", "xyz"}, 65, usage},
        {{"-a", "move", "-j", "alice/1", "-v", "0"}, 65, usage},
        // A value that looks like an option is a parse error.
        {{"-a", "move", "-j", "alice/1", "-v", "-4"}, 1, ""},
        {{"-a", "move", "-j", "alice/1", "-v", "12x"}, 65, usage},
        {{"-a", "move", "-j", "alice/1", "-v", "99999999999"}, 65, usage},
        // An action needs a job: "0" is none.
        {{"-a", "scan"}, 65, ""},
        {{"-a", "move", "-j", "0"}, 65, ""},
        {{"-x"}, 1, ""},
        {{"-V"}, 0, "kdmediamgr version " KD_VERSION "\n"},
        // A host outside any domain: the objects cannot be set up.
        {{"-a", "scan", "-j", "alice/1"}, 66, ""},
    };
    kd_test::ScratchDir nowhere;
    for (const auto &c : cases) {
        std::string words;
        for (const auto &a : c.args)
            words += a + " ";
        const Outcome r = kdmediamgr(
            c.args, {"KdRoot=" + nowhere.path(), "KdConfig=" + nowhere.path() + "/none"});
        EXPECT_EQ(r.status, c.status) << words << "\n" << r.output;
        if (!c.text.empty()) {
            EXPECT_EQ(r.output, c.text) << words;
        }
    }
}

TEST(KdmediamgrCommandLine, OnlyAPositiveDecimalStartDelayIsTaken)
{
    const struct {
        const char *value;
        unsigned seconds;
    } cases[] = {{"3", 3}, {"0", 0},  {"-1", 0}, {"4294967295", 0},          {"2x", 0},
                 {"", 0},  {" 5", 0}, {"+5", 0}, {"99999999999999999999", 0}};
    for (const auto &c : cases) {
        setenv("KDMMSTARTDELAY", c.value, 1);
        EXPECT_EQ(mmgr__env_seconds("KDMMSTARTDELAY"), c.seconds) << c.value;
    }
    unsetenv("KDMMSTARTDELAY");
    EXPECT_EQ(mmgr__env_seconds("KDMMSTARTDELAY"), 0u);
}

// A step's error code leaves as its low byte, never as success or as a
// start-up status.
TEST(KdmediamgrCommandLine, AnErrorCodeExitsAsOneByte)
{
    const struct {
        int status, exit;
    } cases[] = {{0, 0},
                 {65, 65},
                 {68, 68},
                 {LM_ERR_QUIT, 0x11},
                 {0x20008400, 70},
                 {LM_ERR_CLEANING_TIMEOUT, 70},
                 {LM_ERR_ELEMENT_NOT_RESERVED, 70},
                 {LM_ERR_BAD_ELEMENT, 0x45},
                 {0x200084ff, 0xff}};
    for (const auto &c : cases)
        EXPECT_EQ(mmgr__exit_status(c.status), c.exit) << std::hex << c.status;
}

// Each mode's table: an exact name wins, an abbreviation needs the row's
// minimum, rows are tried in order, an empty word asks again.
TEST(KdmediamgrCommandLine, OperatorKeywords)
{
    const struct {
        int mode;
        const char *word;
        int code; // MMGR_CMD_NONE: refused
    } cases[] = {
        {MMGR_PROMPT_MANUAL, "g", MMGR_CMD_GO},
        {MMGR_PROMPT_MANUAL, "go", MMGR_CMD_GO},
        {MMGR_PROMPT_MANUAL, "goa", MMGR_CMD_GOALL},
        {MMGR_PROMPT_MANUAL, "goal", MMGR_CMD_GOALL},
        {MMGR_PROMPT_MANUAL, "goall", MMGR_CMD_GOALL},
        {MMGR_PROMPT_MANUAL, "goalls", MMGR_CMD_NONE},
        {MMGR_PROMPT_MANUAL, "q", MMGR_CMD_QUIT},
        {MMGR_PROMPT_MANUAL, "", MMGR_CMD_AGAIN},
        {MMGR_PROMPT_MANUAL, "x", MMGR_CMD_NONE},
        {MMGR_PROMPT_MANUAL, "skip", MMGR_CMD_NONE},
        {MMGR_PROMPT_PROCEED, "qu", MMGR_CMD_QUIT},
        {MMGR_PROMPT_PROCEED, "goall", MMGR_CMD_NONE},
        {MMGR_PROMPT_REMOVED, "g", MMGR_CMD_GO},
        {MMGR_PROMPT_REMOVED, "gof", MMGR_CMD_GOFORCE},
        {MMGR_PROMPT_REMOVED, "goforce", MMGR_CMD_GOFORCE},
        {MMGR_PROMPT_REMOVED, "s", MMGR_CMD_SKIP},
        {MMGR_PROMPT_REMOVED, "quit", MMGR_CMD_NONE},
        {MMGR_PROMPT_REMOVED, "GO", MMGR_CMD_NONE},
        {7, "go", MMGR_CMD_NONE},
    };
    for (const auto &c : cases) {
        int code = -1, err = 0;
        const int ok = mmgr__match_keyword(c.word, c.mode, &code, &err);
        if (c.code == MMGR_CMD_NONE) {
            EXPECT_EQ(ok, 0) << c.mode << " " << c.word;
            EXPECT_EQ(err, LM_ERR_BAD_COMMAND) << c.mode << " " << c.word;
        } else {
            EXPECT_EQ(ok, 1) << c.mode << " " << c.word;
            EXPECT_EQ(code, c.code) << c.mode << " " << c.word;
            EXPECT_EQ(err, 0);
        }
    }
}

// The log sits in a directory others may write to: a planted link is not
// followed, and the file is the owner's alone.
TEST(KdmediamgrCommandLine, TheFallbackLogIsAppendedAndNeverFollowsALink)
{
    kd_test::ScratchDir dir;
    const std::string log = dir.path() + "/kdmediamgr.log";
    ASSERT_EQ(mmgr__log_line(dir.path().c_str(), "one\n"), 1);
    ASSERT_EQ(mmgr__log_line(dir.path().c_str(), "two\n"), 1);
    struct stat st {
    };
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 8);

    kd_test::ScratchDir other;
    const std::string target = other.path() + "/target";
    ASSERT_EQ(symlink(target.c_str(), (other.path() + "/kdmediamgr.log").c_str()), 0);
    EXPECT_EQ(mmgr__log_line(other.path().c_str(), "x\n"), 0);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

} // namespace
