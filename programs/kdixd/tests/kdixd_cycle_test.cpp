// The import cycle of a running kdixd: permission, the updater launched on
// the selected batch, its check-out, the copy made current and the
// imported files gone; and the runs that fail.
#include <csignal>

#include "programs/kdixd/tests/support_kdixd.h"

namespace
{

using kd_test::FrameDaemon;

class KdixdCycle : public kd_test::KdixdTest
{
  public:
    void index_file(const std::string &leaf, const std::vector<std::string> &ls)
    {
        std::ofstream(in_client(leaf)) << kd_test::lines(ls);
    }
};

TEST_F(KdixdCycle, PermittedImportRunsTheUpdaterAndPromotesItsCopy)
{
    make_db("indices.cur");
    index_file("13.06.06.2", kd_test::example_lines());
    start(FrameDaemon::kTerminal, {"-d", "-d"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("enbu"));
    ASSERT_TRUE(log_shows("updater running in pid ")) << log();
    ASSERT_TRUE(log_shows(" updater (")) << log();
    EXPECT_TRUE(log_shows(std::string(kd_test::kClient) + " updater (")) << log();
    EXPECT_TRUE(log_shows("checked out (no general errors)")) << log();
    EXPECT_TRUE(log_shows(in_client("13.06.06.2") + " imported")) << log();
    EXPECT_FALSE(exists("13.06.06.2"));
    EXPECT_FALSE(exists("indices.upd"));
    EXPECT_TRUE(exists("indices.cur"));
    ASSERT_TRUE(daemon.type("url"));
    EXPECT_TRUE(daemon.shows("List is empty.")) << daemon.seen();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(KdixdCycle, FailedRunsStopUpdatesOrKeepTheQueue)
{
    struct Case {
        const char *name;
        std::vector<std::string> env;
        std::vector<std::string> lines;
        bool noupdate;
    } cases[] = {
        {"simulated update error", {"CVSIMUPDATEERR=20009d03"},
         {"catalog update process terminated with error", "indices.cur structure ok"}, true},
        {"simulated launch error", {"CVSIMLAUNCHERR=20009d10"}, {"couldn't launch updater"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(in_client("NOUPDATE").c_str());
        make_db("indices.cur");
        index_file("13.06.06.2", kd_test::example_lines());
        start(FrameDaemon::kTerminal, {}, c.env);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(daemon.type("ascscan"));
        ASSERT_TRUE(daemon.type("enbu"));
        for (const std::string &l : c.lines) EXPECT_TRUE(log_shows(l)) << log();
        EXPECT_EQ(exists("NOUPDATE"), c.noupdate);
        EXPECT_TRUE(exists("13.06.06.2")) << "a file not imported stays";
        ASSERT_TRUE(daemon.type("Q"));
        EXPECT_EQ(daemon.wait_exit(), 0);
        std::remove((inst.temp + "/kdixd.log").c_str());
    }
}

TEST_F(KdixdCycle, KilledUpdaterIsAFailedRun)
{
    make_db("indices.cur");
    index_file("13.06.06.2", kd_test::example_lines());
    // The updater waits long enough before it starts to be killed first.
    start(FrameDaemon::kTerminal, {"-z", "60"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("enbu"));
    ASSERT_TRUE(log_shows("updater running in pid ")) << log();
    std::string l = log();
    int pid = std::atoi(l.c_str() + l.find("updater running in pid ") + 23);
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(log_shows("catalog update process terminated with error - kdixd subprocess "
                          "exited prematurely"))
        << log();
    EXPECT_EQ(log().find("(no general errors)"), std::string::npos);
    EXPECT_TRUE(exists("NOUPDATE"));
    EXPECT_TRUE(exists("13.06.06.2"));
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

} // namespace
