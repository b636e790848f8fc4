// The import cycle of a running kdixd: permission, the updater launched on
// the selected batch, its check-out, the copy made current and the
// imported files gone; and the runs that fail.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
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
    ASSERT_TRUE(daemon.type("url"));
    EXPECT_TRUE(daemon.shows("List is empty.")) << daemon.seen();
    // The file goes just after its line is logged, in the same check-out;
    // the console's answer comes after the whole check-out.
    EXPECT_FALSE(exists("13.06.06.2"));
    EXPECT_FALSE(exists("indices.upd"));
    EXPECT_TRUE(exists("indices.cur"));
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
        EXPECT_EQ(c.noupdate ? appears("NOUPDATE") : exists("NOUPDATE"), c.noupdate);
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
    EXPECT_TRUE(appears("NOUPDATE"));
    EXPECT_TRUE(exists("13.06.06.2"));
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// A raw index file is converted, and the import the updater queues for
// the ascii file it yields runs in the same run, answered without a
// request of the daemon's own to discard.
TEST_F(KdixdCycle, ARawFileIsConvertedAndImportedInOneRun)
{
    make_db("indices.cur");
    index_file("13.06.06.$raw.3", {"F2", "Z/d", "f1", "i/d", "+/", "+d", "Y0", " a", "-"});
    index_file("13.06.06.$vdw.3", {"Z/d", "@V1", "B512", "W0,8"});
    start(FrameDaemon::kTerminal, {"-d"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("enbu"));
    ASSERT_TRUE(log_shows("checked out (no general errors)")) << log();
    EXPECT_TRUE(log_shows(in_client("13.06.06.$raw.3") + " converted")) << log();
    EXPECT_TRUE(log_shows(in_client("13.06.06.0") + " imported")) << log();
    EXPECT_EQ(log().find("can't find a request to discard"), std::string::npos) << log();
    ASSERT_TRUE(daemon.type("url"));
    EXPECT_TRUE(daemon.shows("List is empty.")) << daemon.seen();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
    for (const char *gone : {"13.06.06.$raw.3", "13.06.06.$vdw.3", "13.06.06.0", "indices.upd"})
        EXPECT_FALSE(exists(gone)) << gone;
}

// A raw pair whose backup wrote nothing (an empty volume data file) can
// never be converted: it is set aside under a name no scan takes, logged and
// told to the operators, and the host's later raw file is imported in the
// same run; updates stay on.
TEST_F(KdixdCycle, AnUnconvertibleRawFileIsSetAsideAndLaterOnesImported)
{
    make_db("indices.cur");
    index_file("13.06.06.$raw.1", {"F2", "Z/d", "f1", "i/missing", "-"});
    index_file("13.06.06.$vdw.1", {});
    index_file("13.06.06.$raw.3", {"F2", "Z/d", "f1", "i/d", "+/", "+d", "Y0", " a", "-"});
    index_file("13.06.06.$vdw.3", {"Z/d", "@V1", "B512", "W0,8"});
    start(FrameDaemon::kTerminal, {"-d"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("enbu"));
    ASSERT_TRUE(log_shows("checked out (no general errors)")) << log();
    const std::string bad = in_client("13.06.06.$raw.1");
    EXPECT_TRUE(log_shows("raw index file " + bad + " can't be converted; set aside as " + bad +
                          ".unconvertible"))
        << log();
    EXPECT_TRUE(log_shows("unable to read volume data from $vdw file")) << log();
    EXPECT_TRUE(log_shows(in_client("13.06.06.0") + " imported")) << log();
    ASSERT_TRUE(daemon.type("url"));
    EXPECT_TRUE(daemon.shows("List is empty.")) << daemon.seen();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_FALSE(exists("NOUPDATE"));
    for (const char *kept : {"13.06.06.$raw.1.unconvertible", "13.06.06.$vdw.1.unconvertible"})
        EXPECT_TRUE(exists(kept)) << kept;
    for (const char *gone : {"13.06.06.$raw.1", "13.06.06.$vdw.1", "13.06.06.$raw.3"})
        EXPECT_FALSE(exists(gone)) << gone;
}

// A file set aside before keeps its name: the next unconvertible file of
// that name is set aside under the next free one.
TEST_F(KdixdCycle, AFileSetAsideBeforeKeepsItsName)
{
    make_db("indices.cur");
    index_file("13.06.06.$raw.1", {"F2", "Z/d", "f1", "i/missing", "-"});
    index_file("13.06.06.$vdw.1", {});
    index_file("13.06.06.$raw.1.unconvertible", {"earlier"});
    start(FrameDaemon::kTerminal, {"-d"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("enbu"));
    ASSERT_TRUE(log_shows("checked out (no general errors)")) << log();
    const std::string bad = in_client("13.06.06.$raw.1");
    EXPECT_TRUE(log_shows("raw index file " + bad + " can't be converted; set aside as " + bad +
                          ".unconvertible.1 - "))
        << log();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(kd_test::read_file(in_client("13.06.06.$raw.1.unconvertible")), "earlier\n");
    for (const char *kept : {"13.06.06.$raw.1.unconvertible.1", "13.06.06.$vdw.1.unconvertible"})
        EXPECT_TRUE(exists(kept)) << kept;
    for (const char *gone : {"13.06.06.$raw.1", "13.06.06.$vdw.1"})
        EXPECT_FALSE(exists(gone)) << gone;
}

// A browser attached before an import stays on the database it opened,
// now no longer current, kept as indices.0 until it leaves; a browser that
// comes later sees the imported paths.
TEST_F(KdixdCycle, ABrowserStaysOnTheDatabaseItOpened)
{
    make_db("indices.cur");
    index_file("13.06.06.2", {"F2", "V1.0", "N1", "@VOL002", "f1", "t1700000100", ":client1",
                              "d/dev/nst0", "i/other", "a0", "+/", "+other",
                              "s0,0,100,100644,1700000000", " x", "-", "-"});
    start(FrameDaemon::kTerminal);
    ASSERT_FALSE(HasFatalFailure());
    struct Browser {
        qix__r_handle *h = nullptr;
        ~Browser()
        {
            int err = 0;
            if (h != nullptr) qix__r_disconnect(h, &err);
        }
        // 1: found and current; 0: found, not current; -1: not found.
        int look(const char *where)
        {
            char path[256];
            std::snprintf(path, sizeof path, "%s", where);
            int current = -1, err = 0;
            if (!qix__r_set_dir(h, path, sizeof path, 0, 1, &current, &err)) return -1;
            return current != 0 ? 1 : 0;
        }
    } before, after;
    int err = 0;
    ASSERT_TRUE(qix__r_connect(&cvd__local_cdesc, kd_test::kClient, &before.h, &err)) << std::hex << err;
    ASSERT_TRUE(qix__r_open(before.h, &err)) << std::hex << err << log();
    EXPECT_EQ(before.look("/data"), 1);
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("enbu"));
    ASSERT_TRUE(log_shows(in_client("13.06.06.2") + " imported")) << log();
    EXPECT_TRUE(exists("indices.0"));
    EXPECT_EQ(before.look("/data"), 0) << "the old database, no longer current";
    EXPECT_EQ(before.look("/other"), -1);
    ASSERT_TRUE(qix__r_connect(&cvd__local_cdesc, kd_test::kClient, &after.h, &err)) << std::hex << err;
    ASSERT_TRUE(qix__r_open(after.h, &err)) << std::hex << err << log();
    EXPECT_EQ(after.look("/other"), 1);
    EXPECT_EQ(after.look("/data"), 1);
    // The old database goes when its last browser leaves.
    ASSERT_TRUE(qix__r_disconnect(before.h, &err));
    before.h = nullptr;
    ASSERT_TRUE(kd_test::until_files_change({client_dir}, [&] { return !exists("indices.0"); },
                                            std::chrono::seconds(20)))
        << log();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// disu while an updater runs: the run ends, but its copy waits to be
// checked out until imports are permitted again.
TEST_F(KdixdCycle, AnUpdaterEndedUnderDisuIsCheckedOutAfterEnbu)
{
    make_db("indices.cur");
    index_file("13.06.06.2", kd_test::example_lines());
    start(FrameDaemon::kTerminal, {"-z", "1"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("enbu"));
    ASSERT_TRUE(log_shows("updater running in pid ")) << log();
    std::string l = log();
    int pid = std::atoi(l.c_str() + l.find("updater running in pid ") + 23);
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(daemon.type("disu"));
    // The daemon reaps its updater: then the pid is gone.
    for (int waited = 0; kill(pid, 0) == 0; waited += 20) {
        ASSERT_LT(waited, 20000) << "the updater did not end";
        struct timespec ts {
            0, 20 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
    EXPECT_EQ(log().find("checked out"), std::string::npos) << log();
    EXPECT_TRUE(exists("13.06.06.2"));
    ASSERT_TRUE(daemon.type("enbu"));
    EXPECT_TRUE(log_shows("checked out (no general errors)")) << log();
    EXPECT_TRUE(log_shows(in_client("13.06.06.2") + " imported")) << log();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// The client's directory on a small file system of its own, filled up
// until the copy of the current database lacks one block: the launch is
// refused, no updater runs and the file waits. (Mounting needs root.)
class KdixdFullDisk : public KdixdCycle
{
  public:
    void TearDown() override
    {
        if (mounted) umount2(client_dir.c_str(), MNT_DETACH);
        KdixdCycle::TearDown();
    }
    bool mounted = false;
};

TEST_F(KdixdFullDisk, OneBlockShortNoUpdaterRuns)
{
    if (mount("tmpfs", client_dir.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs of the test's own: " << std::strerror(errno);
    mounted = true;
    make_db("indices.cur");
    index_file("13.06.06.2", kd_test::example_lines());
    struct stat st {
    };
    struct statvfs fs {
    };
    ASSERT_EQ(stat(in_client("indices.cur").c_str(), &st), 0);
    ASSERT_EQ(statvfs(client_dir.c_str(), &fs), 0);
    const uint64_t needed = (static_cast<uint64_t>(st.st_size) + fs.f_frsize - 1) / fs.f_frsize;
    ASSERT_GT(fs.f_bavail, needed);
    {
        std::ofstream filler(in_client("filler"), std::ios::binary);
        const std::string block(fs.f_frsize, 'x');
        for (uint64_t n = fs.f_bavail - (needed - 1); n > 0; --n) filler << block;
    }
    ASSERT_EQ(statvfs(client_dir.c_str(), &fs), 0);
    ASSERT_EQ(fs.f_bavail, needed - 1);
    start(FrameDaemon::kTerminal);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("enbu"));
    EXPECT_TRUE(log_shows("filesystem too full for import; " + std::to_string(needed - 1) +
                          " blocks available, at least " + std::to_string(needed) + " needed"))
        << log();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(log().find("updater running"), std::string::npos) << log();
    EXPECT_TRUE(exists("13.06.06.2"));
    EXPECT_FALSE(exists("indices.upd"));
}

} // namespace
