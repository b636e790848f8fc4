// Backups by the real program through the NDMP test servers: the tape file
// an image is reported at, a tag that another volume holds, an incremental
// backup after a full one, the index of a backup (each file under its own
// directory) handed on for import through the real daemons, and the job
// data a restart needs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/tests/backup_program_fixture.h"
#include "programs/kdtar/tests/job_bin_file.h"

namespace
{

using kd_test::KdtarBackup;

int exit_code(const kd_test::ProgramResult &r)
{
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// The status file and the printed statistics name the tape file each image
// starts at (the first image file 1, an appended one file 2) and the
// volume the tape's label names, once.
TEST_F(KdtarBackup, TheStatusNamesTheTapeFileOfTheImage)
{
    logged_in_user();
    start_filer();
    start_daemon();
    const struct {
        std::vector<std::string> args;
        const char *file;
    } runs[] = {
        {{}, "\nfile 1\n"},
        {{"-F", "end"}, "\nfile 2\n"},
    };
    for (const auto &run : runs) {
        std::vector<std::string> args = {"-SG", "-SU"};
        args.insert(args.end(), run.args.begin(), run.args.end());
        kd_test::ProgramResult r = backup(args);
        ASSERT_TRUE(r.finished) << r.output;
        const std::string status = kd_test::read_file(work.path() + "/status");
        EXPECT_EQ(status.rfind("status 0\n", 0), 0u) << r.output;
        EXPECT_NE(status.find(run.file), std::string::npos) << status;
        const std::string tape = first_tape_file(65536);
        ASSERT_GE(tape.size(), 512u + QVL_LABEL_SIZE);
        const char *label = tape.data() + 512;
        const std::string id(label + QVL_LB_VOLUME_ID, strnlen(label + QVL_LB_VOLUME_ID, 31));
        const std::string tag(label + QVL_LB_TAG, strnlen(label + QVL_LB_TAG, 31));
        ASSERT_FALSE(id.empty());
        const std::string volumes =
            "\nvolumes " + id + "\nvoltags " + (tag.empty() ? "(null)" : tag) + "\n";
        EXPECT_NE(status.find(volumes), std::string::npos) << volumes << status;
        const size_t statistics = r.output.find("\nBackup statistics:\n");
        ASSERT_NE(statistics, std::string::npos) << r.output;
        EXPECT_NE(r.output.find(run.file, statistics), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(volumes, statistics), std::string::npos) << r.output;
    }
}

// A tag given for a new volume that the catalog already has on another
// volume ends the backup with 53 before anything is written to the tape.
TEST_F(KdtarBackup, ATagOfAnotherVolumeIsRefused)
{
    logged_in_user();
    start_filer();
    start_daemon();
    kd_test::ProgramResult r = backup({"-SG", "-SU", "-Xtag:TAKEN"});
    ASSERT_TRUE(r.finished) << r.output;
    ASSERT_EQ(kd_test::read_file(work.path() + "/status").rfind("status 0\n", 0), 0u) << r.output;
    // A blank tape in the drive now.
    int err = 0;
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << err;
    ASSERT_TRUE(rvt__make_tape((lib_dir + "/T2").c_str(), 64, 0, &err)) << err;
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "T2", &err)) << err;
    r = backup({"-SG", "-SU", "-Xtag:TAKEN"});
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(exit_code(r), 53) << r.output;
    EXPECT_NE(r.output.find("the given tag, TAKEN, duplicates one already assigned to volume OID "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("please choose another tag."), std::string::npos) << r.output;
    // The new volume got no label.
    EXPECT_EQ(first_tape_file(65536), "");
}

// The environment a backup sent the filer: its "data env" lines from the
// output mark on.
std::string sent_env(const std::string &output, size_t from)
{
    std::string env;
    for (size_t at = output.find("data env ", from); at != std::string::npos;
         at = output.find("data env ", at + 1))
        env += output.substr(at + 9, output.find('\n', at) - at - 9) + "\n";
    return env;
}

// A full backup records the date the filer's data service reports for it;
// an incremental one after it sends that date as BASE_DATE, with its level.
// Without that record the incremental one goes back to a full backup.
TEST_F(KdtarBackup, AnIncrementalBackupSendsTheFullBackupsDate)
{
    logged_in_user();
    start_filer(false, {"butypes=dump", "base-date"});
    start_daemon();
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *note;
    } runs[] = {
        // An incremental backup before any full one: no history.
        {{"-L", "1"}, {"BASE_DATE=0", "LEVEL=0"}, "Reverting to full (level 0) backup."},
        {{"-L", "0", "-U"}, {"BASE_DATE=0", "LEVEL=0"}, nullptr},
        {{"-L", "1", "-U", "-F", "end"}, {"BASE_DATE=0x5f3e7a10", "LEVEL=1"}, nullptr},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.args[1]);
        std::vector<std::string> args = {"-SG", "-v"};
        args.insert(args.end(), run.args.begin(), run.args.end());
        const size_t mark = data_server.output().size();
        kd_test::ProgramResult r = backup(args);
        ASSERT_TRUE(r.finished) << r.output;
        EXPECT_EQ(kd_test::read_file(work.path() + "/status").rfind("status 0\n", 0), 0u)
            << r.output;
        const std::string env = "\n" + sent_env(data_server.output(), mark);
        for (const std::string &v : run.env)
            EXPECT_NE(env.find("\n" + v + "\n"), std::string::npos) << v << env;
        EXPECT_NE(env.find("\nREPLICATE=N\n"), std::string::npos) << env;
        if (run.note != nullptr)
            EXPECT_NE(r.output.find(run.note), std::string::npos) << r.output;
        else
            EXPECT_EQ(r.output.find("Reverting"), std::string::npos) << r.output;
    }
}

// A backup with its index: the index file holds the tree (each file under
// its own directory), and the administrative server's kdserviced, asked to
// import it, starts kdixd for the filer, whose updater takes the file up.
TEST_F(KdtarBackup, TheIndexOfABackupReachesTheCatalog)
{
    logged_in_user();
    // This host is its own administrative server, which takes an import
    // only from a host of that role.
    qho_host *self = reinterpret_cast<qho_host *>(qob__local_find_name(QOB_TYPE_HOST, "me"));
    ASSERT_NE(self, nullptr);
    self->roles |= QHO_ROLE_ADMIN;
    int err = 0;
    ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, &self->header, nullptr, &err)) << std::hex << err;
    // One level deeper than the fixture's tree.
    ASSERT_EQ(mkdir((tree + "/sub/deep").c_str(), 0700), 0);
    kd_test::write_file(tree + "/sub/deep/c.txt", "gamma\n");
    // A processed index file is kept, so that it can be read here whatever
    // its import gave.
    char policy[256];
    std::snprintf(policy, sizeof policy, "%-28s %s\n%-28s %s\n", "save ascii index files:", "on",
                  "ascii index repository:", "saved");
    kd_test::write_file(admin + "/config/default/index", policy);
    start_filer();
    ASSERT_EQ(mkdir((root + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(symlink(KDIXD_PROGRAM, (root + "/bin/kdixd").c_str()), 0);
    // The daemon's flags reach kdixd through kdnotify.
    ASSERT_EQ(symlink(KDNOTIFY_PROGRAM, (root + "/bin/kdnotify").c_str()), 0);
    // kdixd reaches the daemon as its host's service daemon.
    serviced.map_own_port({kAdminIp});
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::ProgramResult r = backup({"-v", "-SU"});
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(exit_code(r), 0) << r.output;
    EXPECT_EQ(kd_test::read_file(work.path() + "/status").rfind("status 0\n", 0), 0u) << r.output;
    // The import ran: kdixd's updater took the file up and was checked out.
    const std::string kdixd_log = temp + "/kdixd.log";
    bool checked_out = false;
    for (int waited = 0; !checked_out && waited < 60000; waited += 20) {
        checked_out = kd_test::read_file(kdixd_log).find("filer updater (") != std::string::npos;
        struct timespec ts {
            0, 20 * 1000 * 1000
        };
        if (!checked_out) nanosleep(&ts, nullptr);
    }
    ASSERT_TRUE(checked_out) << kd_test::read_file(kdixd_log) << serviced_log(installation());
    const std::string dir = admin + "/history/host/filer";
    EXPECT_NE(kd_test::read_file(kdixd_log).find("import ascii"), std::string::npos)
        << kd_test::read_file(kdixd_log);
    // The file is where the backup left it, or (once imported) saved: it
    // moves between the two while the import ends.
    std::string listing;
    for (int waited = 0; waited < 60000; waited += 20) {
        listing.clear();
        shell("cat " + dir + "/[0-9]* " + dir + "/saved/*.saved 2>/dev/null; true", &listing);
        if (listing.find("\n+tree\n") != std::string::npos) break;
        struct timespec ts {
            0, 20 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
    // The index the backup wrote for the filer names the tree's files ...
    for (const char *line : {"\n+tree\n", "\n a.txt\n", "\n b.bin\n", "\nSsub\n", "\nf1\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
    // ... each under its own directory: the entries after a 'D' record are
    // those of the directory whose inode it names, and the 's' record before
    // an entry carries the entry's inode last.
    std::map<std::string, std::string> dir_of, inode_of;
    std::string current, last_inode;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const std::string text = line.substr(1);
        if (line[0] == 's') last_inode = text.substr(text.rfind(',') + 1);
        if (line[0] == 'D') current = text;
        if (line[0] == '+' && text == "tree") inode_of["tree"] = last_inode;
        if (line[0] == ' ' || line[0] == 'S') {
            EXPECT_EQ(dir_of.count(text), 0u) << text << " twice\n" << listing;
            dir_of[text] = current;
            inode_of[text] = last_inode;
        }
    }
    EXPECT_EQ(current, "x0") << listing;
    const struct {
        const char *name, *parent, *path;
    } nested[] = {
        {"a.txt", "tree", "/a.txt"},          {"sub", "tree", "/sub"},
        {"b.bin", "sub", "/sub/b.bin"},       {"deep", "sub", "/sub/deep"},
        {"c.txt", "deep", "/sub/deep/c.txt"},
    };
    for (const auto &n : nested) {
        SCOPED_TRACE(n.name);
        struct stat st {
        };
        ASSERT_EQ(lstat((tree + n.path).c_str(), &st), 0);
        char inode[24];
        std::snprintf(inode, sizeof inode, "x%llx", static_cast<unsigned long long>(st.st_ino));
        EXPECT_EQ(inode_of[n.name], inode) << listing;
        EXPECT_FALSE(inode_of[n.parent].empty()) << listing;
        EXPECT_EQ(dir_of[n.name], inode_of[n.parent]) << listing;
    }
}

// A restart of a job that cannot be restarted ends with 37 before the drive
// is opened, whatever the job data lacks.
TEST_F(KdtarBackup, ARestartNeedsABackupJobWithItsRestartContext)
{
    ASSERT_EQ(dvx__init(), DVX_VERSION);
    logged_in_user();
    uu_uuid unknown{};
    int err = 0;
    ASSERT_TRUE(uu__create(&unknown, &err));
    kd_test::write_job_bin("operator/1", RJ_TYPE_RESTORE, nullptr);
    kd_test::write_job_bin("operator/2", RJ_TYPE_BACKUP, nullptr);
    kd_test::write_job_bin("operator/3", RJ_TYPE_BACKUP, &unknown);
    start_filer();
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char *job;
        const char *text;
    } cases[] = {
        {"operator/1", "operator/1 is not a backup job."},
        {"operator/2", "job operator/2 does not reference a restart context."},
        {"operator/3", "can't read restart context for job operator/3 - "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.job);
        kd_test::ProgramResult r =
            backup({"-SG", "-SU", "-X", "restart", "-X", std::string("job:") + c.job});
        ASSERT_TRUE(r.finished) << r.output;
        EXPECT_EQ(exit_code(r), 37) << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    }
    // None of them reached the tape service (the tape host starts it at the
    // first tape or mover request), and the tape is as it was.
    EXPECT_EQ(ndmpd.log().find("started mover service"), std::string::npos) << ndmpd.log();
    EXPECT_EQ(tape_files(), blank_tape);
    dvx__term();
}

} // namespace
