// Where processed index files go: deleted, or saved under a counted name in
// the ascii index repository, on the same file system or another one. The
// files are abandoned ones a scan finds, with the real kdixd.
#include <sys/time.h>
#include <unistd.h>

#include "programs/kdixd/tests/support_kdixd.h"

namespace
{

using kd_test::FrameDaemon;

// One policy case: the settings laid down before the daemon starts, and the two lists the test
// checks after it has exited.
struct Saving {
    const char *name;
    bool save;
    const char *repository; // "shm" for a directory on another file system
    const char *save_raw;   // CVSAVERAW, null when unset
    // Where each abandoned file of the day ends, relative to the client
    // directory or to the repository on the other file system.
    std::vector<std::string> saved, deleted;
};

// GoogleTest picks this up by argument lookup and prints the case by name, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const Saving &s, std::ostream *os)
{
    *os << s.name;
}

class KdixdDispose : public kd_test::KdixdTest, public ::testing::WithParamInterface<Saving>
{
  public:
    void TearDown() override
    {
        // GoogleTest runs this even after a failed assertion in the test body. shm stays empty
        // unless the test made its directory, so the other cases remove nothing here.
        if (!shm.empty()) std::system(("rm -rf '" + shm + "'").c_str());
        KdixdTest::TearDown();
    }
    // Writes a one-line index file and sets its access and modification times back 400 seconds, so
    // that the scan finds it old instead of still being written.
    void abandoned(const std::string &leaf)
    {
        std::string path = in_client(leaf);
        std::ofstream(path) << "D /data 0 0\n";
        struct timeval tv[2];
        gettimeofday(&tv[0], nullptr);
        tv[0].tv_sec -= 400;
        tv[1] = tv[0];
        // A failed ASSERT leaves only this helper, so the test must look at HasFatalFailure after
        // its calls.
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }
    std::string shm;
};

TEST_P(KdixdDispose, AbandonedFilesAreSavedOrDeleted)
{
    const Saving &s = GetParam();
    std::string repository = s.repository;
    if (repository == "shm") {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array. shm is set only once the directory exists.
        char tmpl[] = "/dev/shm/kdixd-repo-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        shm = repository = tmpl;
    }
    char line[512];
    // Each key is padded to 28 columns; "save ascii index files:" has 23 characters, so six spaces
    // come before its value.
    std::snprintf(line, sizeof line, "%-28s %s\n%-28s %s\n", "save ascii index files:",
                  s.save ? "on" : "off", "ascii index repository:", repository.c_str());
    // The temporary stream closes at the end of the statement, so the settings are on disk before
    // start runs the daemon.
    std::ofstream(inst.admin + "/config/default/index") << line;
    make_db("indices.cur");
    for (const char *leaf : {"13.06.06.4", "13.06.06.5", "13.06.06.$raw.6", "13.06.06.$vdw.6"})
        abandoned(leaf);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> env;
    if (s.save_raw != nullptr) env.push_back(std::string("CVSAVERAW=") + s.save_raw);
    start(FrameDaemon::kTerminal, {"-d", "-d"}, env);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    // The scan has to be seen at work before Q is typed, or the daemon could be told to quit
    // first.
    ASSERT_TRUE(log_shows("(sda) moving/deleting " + in_client("13.06.06.5"))) << log();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
    // In the "saved" cases the leaf itself begins with "saved/", so the client directory is the
    // base for them.
    std::string base = shm.empty() ? client_dir + "/" : shm + "/";
    struct stat st {
    };
    for (const std::string &leaf : s.saved) {
        std::string at = base + leaf;
        EXPECT_EQ(lstat(at.c_str(), &st), 0) << at << "\n" << log();
        EXPECT_TRUE(log_shows("moved to " + at, 0)) << log();
    }
    // A repository the daemon made can be entered.
    if (s.save && repository == "saved") {
        ASSERT_EQ(stat(in_client("saved").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    for (const std::string &leaf : s.deleted) {
        const char *kind = leaf.find("$raw") != std::string::npos   ? "raw index"
                           : leaf.find("$vdw") != std::string::npos ? "volume data"
                                                                    : "ascii index";
        EXPECT_TRUE(log_shows(std::string(kind) + " file " + in_client(leaf) + " deleted", 0))
            << log();
    }
    // Saved or deleted, no file may keep its original name.
    for (const char *leaf : {"13.06.06.4", "13.06.06.5", "13.06.06.$raw.6", "13.06.06.$vdw.6"})
        EXPECT_FALSE(exists(leaf)) << leaf;
}

const std::string kHost = kd_test::kClient;

INSTANTIATE_TEST_SUITE_P(
    Policies, KdixdDispose,
    ::testing::Values(
        Saving{"Off", false, "saved", nullptr, {},
               {"13.06.06.4", "13.06.06.5", "13.06.06.$raw.6", "13.06.06.$vdw.6"}},
        Saving{"SavedBelowTheClient",
               true,
               "saved",
               nullptr,
               {"saved/13.06.06." + kHost + ".0.saved", "saved/13.06.06." + kHost + ".1.saved"},
               {"13.06.06.$raw.6", "13.06.06.$vdw.6"}},
        Saving{"RawToo",
               true,
               "saved",
               "1",
               {"saved/13.06.06." + kHost + ".0.saved", "saved/13.06.06." + kHost + ".1.saved",
                "saved/13.06.06.$raw." + kHost + ".0.saved",
                "saved/13.06.06.$vdw." + kHost + ".0.saved"},
               {}},
        Saving{"OnAnotherFileSystem",
               true,
               "shm",
               nullptr,
               {"13.06.06." + kHost + ".0.saved", "13.06.06." + kHost + ".1.saved"},
               {"13.06.06.$raw.6", "13.06.06.$vdw.6"}}),
    [](const ::testing::TestParamInfo<Saving> &i) { return std::string(i.param.name); });

} // namespace
