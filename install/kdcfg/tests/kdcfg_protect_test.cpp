// The installation's access lists on a scratch tree, read back with
// getfacl.
#include "install/kdcfg/kdcfg.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kd_test::exists;
using kd_test::write_file;

class KdcfgProtect : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    std::string root = dir.path() + "/kd";
    bool acls = true;

    void SetUp() override
    {
        for (const char *d : {"", "/admin", "/bin", "/bin/sub", "/db", "/temp", "/outside"})
            mkdir((root + d).c_str(), 0755);
        write_file(root + "/bin/kdtar", "x");
        chmod((root + "/bin/kdtar").c_str(), 0755);
        write_file(root + "/bin/notes.txt", "x");
        chmod((root + "/bin/notes.txt").c_str(), 0644);
        write_file(root + "/outside/secret", "x");
        chmod((root + "/outside/secret").c_str(), 0644);
        ASSERT_EQ(symlink("../outside/secret", (root + "/bin/link").c_str()), 0);
        mkdir((root + "/temp/area").c_str(), 0755);
        ASSERT_EQ(symlink("../../outside", (root + "/temp/area/trap").c_str()), 0);
        setenv("KDOPERATORGROUP", "backup", 1);
        int is_fat = 0, err = 0;
        ASSERT_TRUE(cfg__is_fat_volume(root.c_str(), &is_fat, &err)) << err;
        acls = is_fat == 0;
    }

    // getfacl's entries of path (no header), as one text.
    std::string facl(const std::string &rel) const
    {
        kd_test::ProgramResult r =
            kd_test::run_program("/usr/bin/getfacl", {"-c", "-n", "-p", root + rel});
        return r.output;
    }
};

const std::string kAdmins = "user::rwx\nuser:0:rwx\n";
std::string groups(const std::string &users)
{
    return "group::---\ngroup:0:rwx\ngroup:34:rwx\n" +
           (users.empty() ? "" : "group:100:" + users + "\n");
}

TEST_F(KdcfgProtect, EachPathGetsItsList)
{
    if (!acls) {
        // A file system without access lists: success, nothing made.
        char failure[CFG_TEXT_MAX];
        EXPECT_TRUE(cfg__protect_installation(root.c_str(), "nobody", failure));
        EXPECT_FALSE(exists(root + "/help"));
        GTEST_SKIP() << "the scratch file system keeps no access lists";
    }
    char failure[CFG_TEXT_MAX] = "x";
    ASSERT_TRUE(cfg__protect_installation(root.c_str(), "nobody", failure)) << failure;
    EXPECT_STREQ(failure, "");
    const std::string nobody = "user:65534:rwx\n";
    auto list = [&](const std::string &users, const std::string &inherited) {
        std::string access = kAdmins + nobody + groups(users) +
                             "mask::rwx\nother::" + (users.empty() ? "---" : users) + "\n";
        std::string def = kAdmins + nobody + groups(inherited) +
                          "mask::rwx\nother::" + (inherited.empty() ? "---" : inherited) + "\n";
        std::string out = access;
        size_t at = 0;
        std::string prefixed;
        while (at < def.size()) {
            size_t nl = def.find('\n', at);
            prefixed += "default:" + def.substr(at, nl - at + 1);
            at = nl + 1;
        }
        return out + prefixed + "\n";
    };
    // Files keep their mode: a program stays 0755, a text file gains no
    // execute bit. temp is every user's, sticky, and what is made there
    // is not theirs to write.
    const std::string program = "user::rwx\ngroup::r-x\nother::r-x\n\n";
    const std::string text = "user::rw-\ngroup::r--\nother::r--\n\n";
    // kdconfig.txt, made in db after db's list: db's default entries, less
    // the execute bits its 0644 leaves out.
    const std::string made_in_db = "user::rw-\nuser:0:rwx\t#effective:r--\n"
                                   "user:65534:rwx\t#effective:r--\ngroup::---\n"
                                   "group:0:rwx\t#effective:r--\ngroup:34:rwx\t#effective:r--\n"
                                   "group:100:r-x\t#effective:r--\nmask::r--\nother::r--\n\n";
    struct Case {
        std::string rel, acl;
        mode_t mode;
    } cases[] = {
        {"", list("r-x", "r-x"), 0775},        {"/admin", list("", ""), 0770},
        {"/bin", list("r-x", "r-x"), 0775},    {"/bin/sub", list("r-x", "r-x"), 0775},
        {"/bin/kdtar", program, 0755},         {"/bin/notes.txt", text, 0644},
        {"/db", list("r-x", "r-x"), 0775},     {"/db/kdconfig.txt", made_in_db, 0644},
        {"/device", list("r-x", "r-x"), 0775}, {"/help", list("r-x", "r-x"), 0775},
        {"/temp", list("rwx", "r-x"), 01777},  {"/temp/area", list("rwx", "r-x"), 01777},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(facl(c.rel), c.acl) << c.rel;
        struct stat st;
        ASSERT_EQ(lstat((root + c.rel).c_str(), &st), 0) << c.rel;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.rel;
    }
    // Missing folders that may be missing are not made; the root's own
    // other folders are not walked; a link is not followed.
    EXPECT_FALSE(exists(root + "/drv"));
    EXPECT_FALSE(exists(root + "/samples"));
    EXPECT_EQ(facl("/outside"), "user::rwx\ngroup::r-x\nother::r-x\n\n");
    EXPECT_EQ(facl("/outside/secret"), "user::rw-\ngroup::r--\nother::r--\n\n");
    struct stat st;
    ASSERT_EQ(lstat((root + "/temp/area/trap").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(KdcfgProtect, LocalSystemAndUnknownAccountsAreLeftOut)
{
    if (!acls) GTEST_SKIP() << "the scratch file system keeps no access lists";
    const std::string expected = kAdmins + groups("") + "mask::rwx\nother::---\n";
    for (const char *account : {"LocalSystem", "localsystem", "kd-no-such-user", ""}) {
        char failure[CFG_TEXT_MAX];
        ASSERT_TRUE(cfg__protect_installation(root.c_str(), account, failure)) << failure;
        std::string admin = facl("/admin");
        EXPECT_EQ(admin.substr(0, expected.size()), expected) << account;
    }
}

TEST_F(KdcfgProtect, FailuresAreReportedAndTheWalkGoesOn)
{
    if (!acls) GTEST_SKIP() << "the scratch file system keeps no access lists";
    // db is a file: its configuration file cannot be reached. The walk goes
    // on to /temp, whose result is the result; the text is the failure's.
    rmdir((root + "/db").c_str());
    write_file(root + "/db", "");
    char failure[CFG_TEXT_MAX];
    EXPECT_TRUE(cfg__protect_installation(root.c_str(), "nobody", failure));
    EXPECT_STREQ(failure, ("getting security info for " + root +
                           "/db/kdconfig.txt failed, error 20: Not a directory\n")
                              .c_str());
    EXPECT_NE(facl("/temp").find("group:100:rwx"), std::string::npos);
    int err = 0;
    EXPECT_FALSE(cfg__protect_path((root + "/none").c_str(), CFG_LIST_PROGRAMS, "nobody", 1, &err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(cfg__protect_installation("", "nobody", failure));
    EXPECT_STREQ(failure, "GetFullPathName failed, error 2: No such file or directory\n");
}

} // namespace

namespace
{

// procfs refuses access lists: the run counts that as done and changes
// nothing (nothing under /proc is written to).
TEST(KdcfgProtectSupport, AFileSystemWithoutAccessLists)
{
    int is_fat = 0, err = 0;
    ASSERT_TRUE(cfg__is_fat_volume("/proc", &is_fat, &err));
    EXPECT_EQ(is_fat, 1);
    char failure[CFG_TEXT_MAX] = "x";
    EXPECT_TRUE(cfg__protect_installation("/proc", "nobody", failure));
    EXPECT_STREQ(failure, "");

    kd_test::ScratchDir dir;
    EXPECT_FALSE(cfg__is_fat_volume((dir.path() + "/none").c_str(), &is_fat, &err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(cfg__protect_installation((dir.path() + "/none").c_str(), "nobody", failure));
    EXPECT_STREQ(failure, "GetVolumeInformation failed, error 2: No such file or directory\n");
}

} // namespace
