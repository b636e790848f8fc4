// What a failed backup leaves for the catalog: the host's later backups
// still reach it (cd, ls and lsbu show them), and what the index daemon
// could not take is set aside where the operators are told of it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mail/tests/support/smtp_sink.h"
#include "programs/kdtool/tests/support/kdtool_live_backups.h"

KD_TEST_HELPER(live_index_smtp_sink)
{
    return kd_test::run_smtp_sink("ok", argv[0]);
}

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class LiveIndex : public kd_test::LiveBackups
{
  protected:
    // The client's index directory on the administrative server.
    std::string index_dir() const { return inst.admin + "/history/host/" + host_name; }

    // The names in the index directory that end with suffix.
    std::vector<std::string> index_files(const std::string &suffix) const
    {
        std::vector<std::string> out;
        if (DIR *d = opendir(index_dir().c_str())) {
            while (dirent *e = readdir(d)) {
                const std::string n = e->d_name;
                if (n.size() >= suffix.size() &&
                    n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                    out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }

    std::string ixd_log() const
    {
        const std::string path = inst.temp + "/kdixd.log";
        return kd_test::exists(path) ? kd_test::read_file(path) : std::string();
    }

    // A backup of a dataset over a path that does not exist; its end state.
    std::string missing_backup(std::string *ran)
    {
        ToolRun ds = admin({"mkds", "--nq", "--input", "gone"},
                           "dataset gone {\n  include host " + host_name + " {\n    include path " +
                               tree() + "-not-there\n  }\n}\n.\n");
        EXPECT_EQ(ds.status, 0) << ds.output;
        ToolRun r = admin({"backup", "-D", "gone", "--family", kFamily, "--level", "full",
                           "--restrict", kDriveOnMover, "--go"});
        const std::vector<std::string> ids = submitted(r.output);
        EXPECT_EQ(ids.size(), 1u) << r.output << logs();
        if (ids.size() != 1u) return "not submitted";
        std::string state;
        EXPECT_TRUE(wait_job_end(ids[0], &state, ran)) << logs();
        return state;
    }

    // cd and ls of the tree in the catalog.
    std::string browse()
    {
        return admin({}, "cd -h " + host_name + " " + tree() + "\nls -1\n").output;
    }
};

// A backup of a path that is gone fails and leaves no index the catalog
// would stumble on. What an earlier build left after such a backup (a raw
// index stamped complete over an empty volume data file, first in scan
// order, and NOUPDATE) keeps imports off until NOUPDATE is removed; then
// the file is set aside, logged and mailed to the operators, and both good
// backups reach the catalog: lsbu lists them, cd and ls show their files.
TEST_F(LiveIndex, AFailedBackupKeepsNoLaterBackupOutOfTheCatalog)
{
    kd_test::ScratchDir sink_dir;
    kd_test::HelperProcess sink;
    ASSERT_TRUE(sink.start("live_index_smtp_sink", {sink_dir.path()}));
    ASSERT_TRUE(sink.wait_ready());
    ToolRun setup = admin({"setp", "operations/mailserver", "127.0.0.1", ";", "setp",
                           "operations/mailport", kd_test::read_file(sink_dir.path() + "/port"),
                           ";", "mkclass", "--mailerrors", "yes", "ops", ";", "mkuser", "-p", "pw",
                           "-c", "ops", "--email", "olga@example.org", "olga"});
    ASSERT_EQ(setup.status, 0) << setup.output;

    std::string failed;
    EXPECT_EQ(missing_backup(&failed), "failed") << job_transcript(failed);
    const std::string transcript = job_transcript(failed);
    EXPECT_TRUE(has(transcript, "-not-there: No such file or directory")) << transcript;

    // An earlier build's leavings, dated before every other index file.
    const std::string bad = index_dir() + "/70.01.01.$raw.1";
    kd_test::write_file(bad, "F2\n:" + host_name + "\ni" + tree() + "-not-there\n");
    kd_test::write_file(index_dir() + "/70.01.01.$vdw.1", "");
    kd_test::write_file(index_dir() + "/NOUPDATE", "");
    backup("full");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(kd_test::until_files_change({inst.temp}, [&] {
        return has(ixd_log(), "updates are disabled for " + host_name);
    })) << ixd_log();
    ASSERT_EQ(std::remove((index_dir() + "/NOUPDATE").c_str()), 0);
    kd_test::write_file(tree() + "/added", "after the first good backup");
    backup("full");
    ASSERT_FALSE(HasFatalFailure());

    std::string listed;
    EXPECT_EQ(images(2, &listed).size(), 2u) << listed << ixd_log();
    const std::string seen = browse();
    EXPECT_TRUE(has(seen, "kd> ls -1\nadded\n")) << seen << ixd_log();
    EXPECT_TRUE(has(seen, "\none\n")) << seen;
    const std::string log = ixd_log();
    EXPECT_TRUE(has(log, "raw index file " + bad + " can't be converted; set aside as " + bad +
                             ".unconvertible - unable to read volume data from $vdw file"))
        << log;
    EXPECT_TRUE(kd_test::exists(bad + ".unconvertible"));
    // The failed backup's own index was never stamped: disposed of, not
    // set aside.
    EXPECT_EQ(index_files(".unconvertible").size(), 2u);
    EXPECT_TRUE(index_files("$raw.0").empty());
    auto record = [&] {
        const std::string path = sink_dir.path() + "/record";
        return kd_test::exists(path) ? kd_test::read_file(path) : std::string();
    };
    EXPECT_TRUE(kd_test::until_files_change({sink_dir.path()}, [&] {
        return has(record(), bad + " can't be converted:\nunable to read volume data from $vdw "
                                   "file (KD index db mgr)\nset aside as " + bad +
                                   ".unconvertible\n");
    })) << record() << log;
    EXPECT_TRUE(has(record(), "olga@example.org")) << record();
}

// A backup whose raw index the index daemon sets aside is not in the
// catalog, so its job does not end a clean success: its completion waits
// for the import, and ends succeeded_warnings with the index's error in
// its transcript. The backup whose index was taken in the same import
// stays succeeded.
TEST_F(LiveIndex, ABackupWhoseIndexIsSetAsideEndsWithWarnings)
{
    // No index daemon can start until the damage is done.
    const std::string kdixd = inst.root + "/bin/kdixd";
    ASSERT_EQ(std::remove(kdixd.c_str()), 0);
    ToolRun r = admin({"backup", "-D", "ds", "--family", kFamily, "--level", "full", "--restrict",
                       kDriveOnMover, "--go"});
    const std::vector<std::string> ids = submitted(r.output);
    ASSERT_EQ(ids.size(), 1u) << r.output << logs();

    // The backup's raw index once kdtar stamped it complete, and its
    // volume data file, emptied as a damaged disk would leave it.
    std::string raw;
    ASSERT_TRUE(kd_test::until_files_change(
        {inst.admin + "/history/host", index_dir()},
        [&] {
            for (const std::string &name : index_files("")) {
                if (name.find(".$raw.") == std::string::npos) continue;
                const std::string text = kd_test::read_file(index_dir() + "/" + name);
                if (text.compare(0, 3, "F2\n") == 0) raw = index_dir() + "/" + name;
            }
            return !raw.empty();
        },
        std::chrono::seconds(300)))
        << logs();
    std::string vdw = raw;
    vdw.replace(vdw.rfind(".$raw."), 6, ".$vdw.");
    ASSERT_TRUE(kd_test::exists(vdw));
    kd_test::write_file(vdw, "");

    // A second backup of another dataset asks for the import that takes
    // both indexes.
    ASSERT_EQ(symlink(KDIXD_PROGRAM, kdixd.c_str()), 0);
    ToolRun on = admin({"mkds", "--nq", "--input", "part"},
                       "dataset part {\n  include host " + host_name + " {\n    include path " +
                           tree() + "/nested\n  }\n}\n.\n");
    ASSERT_EQ(on.status, 0) << on.output;
    ToolRun second = admin({"backup", "-D", "part", "--family", kFamily, "--level", "full",
                            "--restrict", kDriveOnMover, "--go"});
    const std::vector<std::string> later = submitted(second.output);
    ASSERT_EQ(later.size(), 1u) << second.output << logs();
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(later[0], &state, &ran)) << logs();
    EXPECT_EQ(state, "succeeded") << job_transcript(ran) << ixd_log() << logs();

    ASSERT_TRUE(wait_job_end(ids[0], &state, &ran)) << logs();
    EXPECT_EQ(state, "succeeded_warnings") << job_transcript(ran) << ixd_log() << logs();
    // The job's log, where the service daemon's lines of the run are.
    const std::string said = admin({"lsjob", "--log", ran}).output;
    EXPECT_TRUE(has(said, "Warning: index file " + raw +
                              " of this backup can't be converted; set aside as " + raw +
                              ".unconvertible - unable to read volume data from $vdw file"))
        << said << ixd_log();
    EXPECT_TRUE(kd_test::exists(raw + ".unconvertible"));
}

} // namespace
