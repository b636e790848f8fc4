/*
 * Exercises the daemon logger against a real log file in a scratch directory and judges it by
 * reading that file back. Each test starts with the logger at level note, moves the level, and
 * looks for text that must or must not have arrived. Lines come in by direct calls or through the
 * logger's terminal output callbacks. The stop routine only records its status, so a fatal line
 * can be tried without ending the process.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"
#include "programs/daemon/logger/daemon_logger.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Stays -1 until the stop routine runs. The routine is a plain function pointer without context,
// so its status has to be kept here.
int stopped_with = -1;

void note_stop(int status)
{
    stopped_with = status;
}

class DaemonLogger : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        log__init();
        tio__init();
        int err = 0;
        // A failed open returns from SetUp here, so the logger is not started on a bad handle and
        // the test body is skipped.
        ASSERT_TRUE(log__open(path_.c_str(), &handle_, &err)) << std::hex << err;
        dmn__logger_start(handle_, LOG_OPT_FULL_DATE, DMN_SVC_NOTE, 0, note_stop);
    }
    void TearDown() override
    {
        int err = 0;
        log__close(handle_, &err);
        tio__term();
        log__term();
    }
    std::string text() const
    {
        // A file that does not exist yet reads as empty text.
        return kd_test::exists(path_) ? kd_test::read_file(path_) : std::string();
    }
    kd_test::ScratchDir dir_;
    // Built from dir_, which must therefore stay declared before it.
    std::string path_ = dir_ / "kdserviced.log";
    int handle_ = -1;
};

TEST_F(DaemonLogger, LinesBelowTheLevelAreDroppedUnlessFatal)
{
    dmn__log_line(0, DMN_SVC_DEBUG1, 0, "quiet %d", 1);
    dmn__log_line(0, DMN_SVC_NOTE, 0, "heard %d", 2);
    EXPECT_EQ(text().find("quiet 1"), std::string::npos);
    EXPECT_NE(text().find("heard 2"), std::string::npos);
    dmn__logger_set_level(DMN_SVC_DEBUG2);
    dmn__log_line(0, DMN_SVC_DEBUG1, 0, "now %d", 3);
    EXPECT_NE(text().find("now 3"), std::string::npos);
    dmn__logger_set_level(DMN_SVC_FATAL);
    EXPECT_EQ(stopped_with, -1);
    // The line's own level, error, is under the fatal threshold. The fatal flag alone carries it
    // into the log and calls the stop routine with 1.
    dmn__log_line(DMN_LOG_FATAL, DMN_SVC_ERROR, 0, "the end");
    EXPECT_NE(text().find("the end"), std::string::npos);
    EXPECT_EQ(stopped_with, 1);
}

TEST_F(DaemonLogger, TerminalOutputIsMappedAndGatheredIntoLines)
{
    dmn__logger_set_level(DMN_SVC_ERROR);
    const void *previous =
        tio__set_callback(static_cast<const tio__callbacks *>(dmn__tio_callbacks()));
    tio__printf(6, "a warning line\n"); // 8: below the level
    tio__printf(7, "an error ");        // 10, in pieces
    tio__printf(7, "in %d pieces", 3);
    EXPECT_EQ(text().find("an error"), std::string::npos); // held until its line feed
    tio__printf(7, "\n");
    tio__printf(9, "a fatal line\n"); // 12
    // The log is read only after the earlier callbacks are back, so nothing below depends on the
    // redirection.
    tio__set_callback(static_cast<const tio__callbacks *>(previous));
    std::string log = text();
    EXPECT_EQ(log.find("a warning line"), std::string::npos);
    EXPECT_NE(log.find("an error in 3 pieces\n"), std::string::npos) << log;
    EXPECT_NE(log.find("a fatal line"), std::string::npos);
    // Mapped levels as the log sees them: 7 is below 10 and 12 both pass.
    dmn__logger_set_level(DMN_SVC_FATAL);
    dmn__tio_callback(7, nullptr, "dropped at twelve\n");
    dmn__tio_callback(9, nullptr, "kept at twelve\n");
    log = text();
    EXPECT_EQ(log.find("dropped at twelve"), std::string::npos);
    EXPECT_NE(log.find("kept at twelve"), std::string::npos);
}

TEST_F(DaemonLogger, ShowLevelKnowsOnlyTheTable)
{
    for (int v : {1, 3, 5, 13, 14, -1})
        EXPECT_FALSE(dmn__show_level(v)) << v;
    EXPECT_EQ(text().find("log level is set"), std::string::npos);
    EXPECT_TRUE(dmn__show_level(DMN_SVC_WARN));
    EXPECT_NE(text().find("log level is set to warn"), std::string::npos);
    // Starts at a value the lookup is not expected to give, so the match below proves that it was
    // written.
    int value = -1;
    EXPECT_TRUE(dmn__svc_level_value("note", &value));
    EXPECT_EQ(value, DMN_SVC_NOTE);
    // Names are matched with their case: "note" is known, "Note" is not.
    EXPECT_FALSE(dmn__svc_level_value("Note", &value));
}

} // namespace
