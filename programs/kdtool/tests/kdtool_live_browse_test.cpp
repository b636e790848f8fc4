// The catalog browser over a backup made for real: kdtar backs the live
// domain's tree up through kdndmpd, the catalog takes its index in through
// kdixd, and cd, ls and lsbu show the tree as the file system holds it.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_live_backups.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class LiveBrowse : public kd_test::LiveBackups
{
  protected:
    // GNU ls -ld's mode text of path.
    static std::string gnu_mode(const std::string &path)
    {
        std::string out;
        if (FILE *p = popen(("ls -ld '" + path + "'").c_str(), "r")) {
            char buf[4096];
            if (std::fgets(buf, sizeof buf, p) != nullptr) out.assign(buf, 10);
            pclose(p);
        }
        return out;
    }
    // The ls -l line kdtool writes for the entry at path, named name, held
    // by backup 1: mode, owner.group with its dot at the ninth column,
    // size, local modification time to the minute, the name, and the
    // backup id at column 60 plus the default name width.
    static std::string long_line(const std::string &path, const std::string &name)
    {
        struct stat st {
        };
        if (lstat(path.c_str(), &st) != 0) return "no " + path;
        const passwd *pw = getpwuid(st.st_uid);
        const group *gr = getgrgid(st.st_gid);
        std::string owner = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
        const std::string ids =
            owner + "." + (gr != nullptr ? gr->gr_name : std::to_string(st.st_gid));
        struct tm tm {
        };
        const time_t mtime = st.st_mtime;
        localtime_r(&mtime, &tm);
        char head[128];
        std::snprintf(head, sizeof head, "%s %-17s %13lld %04d/%02d/%02d.%02d:%02d ",
                      gnu_mode(path).c_str(),
                      (std::string(owner.size() < 8 ? 8 - owner.size() : 0, ' ') + ids).c_str(),
                      static_cast<long long>(st.st_size), tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min);
        std::string line = head + name;
        line.resize(60 + 18, ' ');
        return line + " (1)\n";
    }
};

// A full backup of a tree with files (empty, one byte, 70,000 bytes,
// setuid, setuid without execute, two other accounts'), directories
// (setgid, sticky, nested) and a symbolic link.
TEST_F(LiveBrowse, CdLsAndLsbuOfARealBackupShowTheTreeAsOnDisk)
{
    const std::string t = tree();
    kd_test::write_file(t + "/suid", "abc");
    ASSERT_EQ(chmod((t + "/suid").c_str(), 04755), 0);
    kd_test::write_file(t + "/suidrw", "rw");
    ASSERT_EQ(chmod((t + "/suidrw").c_str(), 04644), 0);
    // ls -l names these from the backup's user map (they stay root's on a
    // system without the accounts).
    for (const auto &[file, account] :
         {std::pair{"daemons", "daemon"}, std::pair{"nobodys", "nobody"}}) {
        kd_test::write_file(t + "/" + file, account);
        if (const passwd *pw = getpwnam(account)) {
            ASSERT_EQ(chown((t + "/" + file).c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
    }
    for (const auto &[name, mode] : {std::pair{"sgid", 02755}, std::pair{"sticky", 01777}}) {
        ASSERT_EQ(mkdir((t + "/" + name).c_str(), 0700), 0);
        ASSERT_EQ(chmod((t + "/" + name).c_str(), static_cast<mode_t>(mode)), 0);
    }
    const std::string id = backup_go();
    ASSERT_FALSE(id.empty());
    std::string state;
    ASSERT_TRUE(wait_job_end(id, &state)) << logs();
    ASSERT_EQ(state, "succeeded") << logs();
    const std::string listed = lsbu_long();
    ASSERT_TRUE(has(listed, "Volume ID")) << listed << logs();

    ToolRun r = admin({}, "cd -h " + host_name + " " + t +
                              "\nls\nls -l\ncd nested\npwd\nls -l\ncd ..\nls -l link nested/text\n"
                              "lsbu -l\n");
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string entries[] = {"daemons", "empty", "link",   "nested", "nobodys",
                                   "one",     "sgid",  "sticky", "suid",   "suidrw"};
    std::string long_form;
    for (const std::string &e : entries) {
        const bool dir = e == "nested" || e == "sgid" || e == "sticky";
        long_form += long_line(t + "/" + e, dir ? e + "/" : e);
    }
    EXPECT_TRUE(has(r.output, "kd> ls\ndaemons  empty  link  nested/  nobodys  one  sgid/  "
                              "sticky/  suid  suidrw\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls -l\n" + long_form + "kd> cd nested\n")) << r.output;
    EXPECT_TRUE(has(r.output, "kd> pwd\n/nested on host " + host_name + ", file system " + t +
                                  " (browsing catalog data)\nkd> ls -l\n" +
                                  long_line(t + "/nested/text", "text") + "kd> cd ..\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls -l link nested/text\n" + long_line(t + "/link", "link") +
                                  long_line(t + "/nested/text", "nested/text") + "kd> lsbu -l\n"))
        << r.output;
    // The section as the catalog knows it: the first file of a family tape
    // written by vdrive1 for this host.
    const size_t at = r.output.find("kd> lsbu -l\n");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string sections = r.output.substr(at);
    for (const std::string &line :
         {std::string("Backup ID:          1\n"), std::string("    Volume ID:          LIVE-"),
          std::string("    Volume tag:         VT000"), std::string("    File number:        1\n"),
          std::string("    File section:       1\n"), std::string("    Requested level:    0\n"),
          "    Client:             " + host_name + "\n",
          std::string("    Device:             vdrive1\n"),
          std::string("    Encryption:         off\n")})
        EXPECT_TRUE(has(sections, line)) << line << sections;
}

// One backup of three paths, two below a common parent (x/m, then x/b,
// which sorts before it) and one deeper below another (y/z/c): each tree
// opens with cd, as do the directories inside them and the parents they
// share, which list only what the backup holds.
TEST_F(LiveBrowse, EveryPathOfOneBackupAndTheParentsTheyShareOpen)
{
    const std::string x = dir.path() + "/x", y = dir.path() + "/y";
    for (const std::string &d : {x, x + "/m", x + "/m/sub", x + "/b", x + "/b/in", x + "/b/in/most",
                                 y, y + "/z", y + "/z/c"})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    kd_test::write_file(x + "/m/fm", "m");
    kd_test::write_file(x + "/m/sub/deep", "deep");
    kd_test::write_file(x + "/b/fb", "b");
    kd_test::write_file(x + "/b/in/most/last", "last");
    kd_test::write_file(x + "/other", "not backed up");
    kd_test::write_file(y + "/z/c/fc", "c");
    ToolRun ds =
        admin({"mkds", "--nq", "--input", "three"},
              "dataset three {\n  include host " + host_name + " {\n    include path " + x +
                  "/m\n    include path " + x + "/b\n    include path " + y + "/z/c\n  }\n}\n.\n");
    ASSERT_EQ(ds.status, 0) << ds.output;
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(backup_go({}, "three"), &state, &ran)) << logs();
    ASSERT_EQ(state, "succeeded") << job_transcript(ran) << logs();

    // The job completes once the index daemon has taken the image's index.
    // A session's first cd names the file system it browses; a later one
    // reaches another tree by naming that tree's file system.
    const std::string cd = "cd -h " + host_name + " ";
    const struct {
        std::string script, listing;
    } cases[] = {
        {cd + x + "/m", "fm  sub/\n"},
        {cd + x + "/m/sub", "deep\n"},
        {cd + x + "/b", "fb  in/\n"},
        {cd + x + "/b/in/most", "last\n"},
        {cd + x, "b/  m/\n"},
        {cd + y + "/z/c", "fc\n"},
        {cd + y, "z/\n"},
        {cd + dir.path(), "x/  y/\n"},
        {cd + x + "/m\ncd sub\ncd -f " + x + "/b /in", "most/\n"},
    };
    for (const auto &c : cases) {
        const std::string out = admin({}, c.script + "\nls\n").output;
        EXPECT_TRUE(has(out, "kd> ls\n" + c.listing)) << c.script << "\n" << out;
        EXPECT_FALSE(has(out, "Error:")) << out;
    }
}

// The second backup's level: an incremental's section holds only what
// changed, yet the listing shows the same.
class LiveBrowseSecond : public LiveBrowse, public ::testing::WithParamInterface<const char *>
{
};

// A second backup of the family goes on the same tape as its second file
// (the family is appendable), after a file changed, one was added and x
// became a directory: the earliest backup shows the old size, the latest
// the new one, the added file and x a directory (after an incremental
// also the full's file, "x|"; the first backup, x the file, in inclusive
// view "x|"), and lsbu the two sections.
TEST_P(LiveBrowseSecond, ASecondBackupAppendsAndTheSelectorsChooseBetweenThem)
{
    const std::string t = tree();
    // The first backup's line of "one", with its time, before it changes.
    std::string earliest;
    kd_test::write_file(t + "/x", "a file first");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 2) {
            earliest = long_line(t + "/one", "one");
            kd_test::write_file(t + "/one", "12345");
            kd_test::write_file(t + "/added", "new file");
            ASSERT_EQ(unlink((t + "/x").c_str()), 0);
            ASSERT_EQ(mkdir((t + "/x").c_str(), 0755), 0);
        }
        backup(round == 1 ? "full" : GetParam());
        ASSERT_FALSE(HasFatalFailure());
    }
    // The second image reaches the catalog after its job's end: a row for
    // each section (date, id, volume id and tag, file, section, level).
    std::vector<std::vector<std::string>> rows;
    until_catalog_changes([&] {
        const std::string out = admin({"lsbu", "--host", host_name}).output;
        rows.clear();
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string x; words >> x;)
                w.push_back(x);
            if (w.size() == 7 && w[2].rfind("LIVE-", 0) == 0) rows.push_back(w);
        }
        return rows.size() >= 2;
    });
    ASSERT_EQ(rows.size(), 2u) << logs();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rows[i][1], std::to_string(i + 1));
        EXPECT_EQ(rows[i][2], rows[0][2]);
        EXPECT_EQ(rows[i][4], std::to_string(i + 1));
    }
    ToolRun r = admin({}, "cd -h " + host_name + " " + t +
                              "\nls -l -e e one\nls -l one\nls -1\nls -1 -e 1\n");
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string one = t + "/one";
    EXPECT_TRUE(has(r.output, "kd> ls -l -e e one\n" + earliest)) << r.output;
    std::string latest = long_line(one, "one");
    latest.replace(latest.rfind("(1)"), 3, "(2)");
    EXPECT_TRUE(has(r.output, "kd> ls -l one\n" + latest + "kd> ls -1\n")) << r.output;
    // After an incremental the latest view takes the full it builds on
    // with it, where x was a file: x shows both marks.
    const std::string x_latest = std::string(GetParam()) == "full" ? "x/" : "x|";
    EXPECT_TRUE(has(r.output, "kd> ls -1\nadded\nempty\nlink\nnested/\none\n" + x_latest +
                                  "\nkd> ls -1 -e 1\nempty\nlink\nnested/\none\nx|\n"))
        << r.output;
}

const auto level_name = [](const ::testing::TestParamInfo<const char *> &i) {
    return std::string(i.param);
};
INSTANTIATE_TEST_SUITE_P(Levels, LiveBrowseSecond, ::testing::Values("full", "incr"), level_name);

} // namespace
