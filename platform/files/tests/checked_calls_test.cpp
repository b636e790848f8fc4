/*
 * Checks how the cs__ calls store names below an administrative directory, and that the fs__ calls
 * agree with them. A capital is stored as a tilde and the small letter, a tilde as two, and a
 * final dot as a tilde and a comma. The fixture makes the directory and turns the mapping on; the
 * tests then act through the caller's names and look at the disk by the stored names, or the other
 * way round. The mapping also depends on the working directory, which is shared by the whole
 * process, so the order of directory changes matters.
 */
#include "platform/files/checked_calls.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

// Uses EXPECT_EQ because the ASSERT_ macros return without a value and cannot stand in a function
// that returns a string.
std::string mapped(const std::string &path)
{
    char out[CS_PATH_MAX];
    EXPECT_EQ(cs__map(out, path.c_str()), 0) << path;
    return out;
}

// A plain TEST, so the fixture's SetUp does not run and no directory has been set. The long path
// has CS_PATH_MAX characters and would need one more byte for its end, so it cannot fit.
TEST(CheckedCalls, NothingIsMappedWithoutAnAdministrativeDirectory)
{
    EXPECT_EQ(mapped("/x/MyHost."), "/x/MyHost.");
    char out[CS_PATH_MAX];
    std::string long_path(CS_PATH_MAX, 'a');
    errno = 0;
    EXPECT_EQ(cs__map(out, long_path.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

/* Each test runs in its own process, so the process-wide mapping state
   starts afresh. */
class Mapping : public ::testing::Test
{
  protected:
    // Moves to the root before setting the directory, so that the tests start with relative names
    // unmapped; setting it from inside would turn their mapping on.
    void SetUp() override
    {
        ASSERT_EQ(fs__init(), FS_VERSION);
        ASSERT_EQ(chdir("/"), 0);
        admin_ = dir_ / "admin";
        ASSERT_EQ(mkdir(admin_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((admin_ + "/hosts").c_str(), 0700), 0);
        ASSERT_EQ(cs__set_admin_dir(admin_.c_str()), 1);
    }
    void TearDown() override { fs__term(); }

    std::set<std::string> listing(const std::string &dir)
    {
        std::set<std::string> names;
        // Starts at -1 so that the check below proves the call itself wrote 0.
        int err = -1;
        EXPECT_EQ(fs__enumdir(
                      dir.c_str(),
                      [](const char *, struct dirent *e, void *arg, int *) {
                          // The routine captures nothing, so that it can be passed as a plain
                          // function pointer; the set reaches it through arg. A set also makes the
                          // comparison independent of the order in which the directory is read.
                          static_cast<std::set<std::string> *>(arg)->insert(e->d_name);
                          return 0;
                      },
                      &names, &err),
                  1);
        EXPECT_EQ(err, 0);
        return names;
    }

    kd_test::ScratchDir dir_;
    std::string admin_;
};

TEST_F(Mapping, NamesBelowTheDirectoryKeepTheirCase)
{
    // The dot is changed only at the end of a name: "x.y." keeps its first dot and becomes
    // "x.y~,". The names "." and ".." stay as they are, and the empty case is the directory
    // itself.
    struct {
        const char *rel;
        const char *expect;
    } cases[] = {
        {"/hosts/MyHost", "/hosts/~my~host"},
        {"/hosts/a~b", "/hosts/a~~b"},
        {"/hosts/name.", "/hosts/name~,"},
        {"/hosts/a.b", "/hosts/a.b"},
        {"/hosts/.", "/hosts/."},
        {"/hosts/..", "/hosts/.."},
        {"/Hosts/x.y.", "/~hosts/x.y~,"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mapped(admin_ + c.rel), admin_ + c.expect) << c.rel;
}

TEST_F(Mapping, OtherPathsPassUnchanged)
{
    EXPECT_EQ(mapped(dir_ / "other/MyHost~."), dir_ / "other/MyHost~.");
    // The path begins with the same text as the directory but goes on with "X" instead of a slash,
    // so comparing prefixes alone would map it wrongly.
    EXPECT_EQ(mapped(admin_ + "X/My"), admin_ + "X/My")
        << "a longer name is not below the directory";
    EXPECT_EQ(mapped(dir_ / "ADMIN/My"), dir_ / "ADMIN/My") << "case tells directories apart here";
    EXPECT_EQ(mapped("relative/My"), "relative/My") << "the working directory is outside";
}

TEST_F(Mapping, CreatedNamesAreStoredMappedAndListedBack)
{
    std::string host = admin_ + "/hosts/MyHost";
    int fd = cs__open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The helpers take names as they are on disk, so this pair shows both that the mapped name was
    // made and that the caller's spelling was not.
    EXPECT_TRUE(exists(admin_ + "/hosts/~my~host"));
    EXPECT_FALSE(exists(host));
    write_file(admin_ + "/hosts/~my~host", "x");

    std::string dotted = admin_ + "/hosts/ends.";
    int h = -1, err = 0;
    // The same mapping must apply when a file is created through the file module.
    ASSERT_EQ(fs__open64(dotted.c_str(), FS_O_WRITE | FS_O_CREATE, 0600, &h, &err), 1);
    fs__close64(h, &err);
    EXPECT_TRUE(exists(admin_ + "/hosts/ends~,"));

    std::set<std::string> names = listing(admin_ + "/hosts");
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "MyHost", "ends."}));

    struct stat st;
    EXPECT_EQ(cs__stat(host.c_str(), &st), 0);
    EXPECT_EQ(cs__access(host.c_str(), R_OK), 0);
    // Without capitals this name maps to itself, so it does not meet the stored "~my~host".
    EXPECT_EQ(cs__stat((admin_ + "/hosts/myhost").c_str(), &st), -1) << "a different name";
    FILE *f = cs__fopen(host.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The byte was written under the stored name and is read back under the caller's.
    EXPECT_EQ(std::fgetc(f), 'x');
    std::fclose(f);
    EXPECT_EQ(cs__chmod(host.c_str(), 0640), 0);
    EXPECT_EQ(cs__unlink(host.c_str()), 0);
    EXPECT_FALSE(exists(admin_ + "/hosts/~my~host"));

    ASSERT_EQ(cs__mkdir((admin_ + "/Dir").c_str(), 0700), 0);
    EXPECT_TRUE(exists(admin_ + "/~dir"));
    EXPECT_EQ(cs__rmdir((admin_ + "/Dir").c_str()), 0);
}

TEST_F(Mapping, OutsideNamesAreListedAsTheyAre)
{
    std::string other = dir_ / "other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    write_file(other + "/a~b", "");
    // This is how "X" would be stored inside the directory; mapped back by mistake, it would be
    // listed as "X".
    write_file(other + "/~x", "");
    EXPECT_EQ(listing(other), (std::set<std::string>{".", "..", "a~b", "~x"}));
}

TEST_F(Mapping, GrowingPastTheLimitFailsBeforeTheDisk)
{
    /* Short enough as given, too long once every letter takes two places. */
    std::string leaf(CS_PATH_MAX - admin_.size() - 10, 'A');
    // With the 7 characters of "/hosts/" the path is CS_PATH_MAX - 3 long and fits. Mapping adds
    // one character for each "A" and takes it over the limit.
    std::string path = admin_ + "/hosts/" + leaf;
    ASSERT_LT(path.size(), static_cast<size_t>(CS_PATH_MAX - 1));
    char out[CS_PATH_MAX];
    std::memset(out, 0, sizeof out);
    errno = 0;
    EXPECT_EQ(cs__map(out, path.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    errno = 0;
    EXPECT_EQ(cs__open(path.c_str(), O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    int h = -1, err = 0;
    // The file module reports the failure by its own code in err, where the cs__ calls set errno.
    EXPECT_EQ(fs__open64(path.c_str(), FS_O_WRITE | FS_O_CREATE, 0600, &h, &err), 0);
    EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG) << "too long once mapped is too long";
    EXPECT_EQ(cs__mkdir(path.c_str(), 0700), -1);
    EXPECT_EQ(cs__fopen(path.c_str(), "w"), nullptr);
    /* Nothing was made under any cut-down name. */
    std::set<std::string> names = listing(admin_ + "/hosts");
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
}

TEST_F(Mapping, RelativeNamesFromInsideAreMappedWhole)
{
    // Changing directory through cs__chdir lets the mapping know that relative names now lie
    // inside.
    ASSERT_EQ(cs__chdir((admin_ + "/hosts").c_str()), 0);
    EXPECT_EQ(mapped("New.Host"), "~new.~host");
    int fd = cs__open("Rel", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(admin_ + "/hosts/~rel"));
    /* Moving about inside keeps the mapping; ".." keeps its meaning. */
    ASSERT_EQ(cs__chdir(".."), 0);
    EXPECT_EQ(mapped("hosts/Rel"), "hosts/~rel");
    ASSERT_EQ(cs__chdir(dir_.path().c_str()), 0);
    // The path leads into the directory, yet stays unmapped: for a relative name it is the working
    // directory that decides, not where the name ends up.
    EXPECT_EQ(mapped("admin/hosts/Rel"), "admin/hosts/Rel") << "outside again";
}

TEST_F(Mapping, TheWorkingDirectoryIsHandedBackInTheCallersForm)
{
    std::string host = admin_ + "/hosts/MyHost";
    ASSERT_EQ(cs__mkdir(host.c_str(), 0700), 0);
    ASSERT_EQ(cs__chdir(host.c_str()), 0);
    char cwd[FS_PATH_MAX];
    int err = -1;
    // The directory is stored as "~my~host", so the name the system reports has to be mapped back
    // before it equals host.
    ASSERT_NE(fs__getwd(cwd, sizeof cwd, &err), nullptr);
    EXPECT_EQ(cwd, host);
    FILE *f = cs__fopen("Notes", "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs__dirent_result r;
    // The result is the length of the full path: host, a slash and the five letters of "Notes",
    // hence the 6.
    EXPECT_EQ(fs__readdirent(".", "Notes", &r, &err), static_cast<int>(host.size() + 6));
    EXPECT_EQ(std::string(r.path), host + "/Notes");
    struct stat st;
    EXPECT_EQ(cs__stat(cwd, &st), 0) << "the path handed back leads back here";
}

TEST_F(Mapping, SettingTheDirectoryFromInsideTurnsRelativeMappingOn)
{
    // The plain chdir bypasses cs__chdir, so the second cs__set_admin_dir has to find out by
    // itself that the working directory is inside.
    ASSERT_EQ(chdir(admin_.c_str()), 0);
    ASSERT_EQ(cs__set_admin_dir(admin_.c_str()), 1);
    EXPECT_EQ(mapped("Up"), "~up");
    std::string too_long(CS_PATH_MAX, 'd');
    errno = 0;
    // Failure is 0 here, since this call returns 1 on success; cs__chdir below fails with -1.
    EXPECT_EQ(cs__set_admin_dir(too_long.c_str()), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(cs__chdir(too_long.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Mapping, RenameNeverReplaces)
{
    std::string a = admin_ + "/A", b = admin_ + "/B";
    write_file(admin_ + "/~a", "a");
    write_file(admin_ + "/~b", "b");
    errno = 0;
    // The system's own rename would replace the target silently. Here it must fail and leave both
    // files, as the next checks and the second rename show.
    EXPECT_EQ(cs__rename(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(admin_ + "/~b"), "b");
    EXPECT_EQ(cs__rename(a.c_str(), (admin_ + "/C").c_str()), 0);
    EXPECT_EQ(read_file(admin_ + "/~c"), "a");
}

TEST_F(Mapping, MoveFileReplacesOnlyWhenAsked)
{
    std::string upd = admin_ + "/Conf.upd", conf = admin_ + "/Conf";
    write_file(admin_ + "/~conf.upd", "new");
    write_file(admin_ + "/~conf", "old");
    errno = 0;
    // This call returns 0 on failure and nonzero on success, the reverse of cs__rename.
    EXPECT_EQ(cs__movefileex(upd.c_str(), conf.c_str(), 0), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(admin_ + "/~conf"), "old");
    EXPECT_NE(cs__movefileex(upd.c_str(), conf.c_str(),
                             CS_MOVEFILE_REPLACE_EXISTING | CS_MOVEFILE_WRITE_THROUGH),
              0);
    EXPECT_EQ(read_file(admin_ + "/~conf"), "new");
    EXPECT_FALSE(exists(admin_ + "/~conf.upd"));
    /* A bit the call does not know, and no target. */
    constexpr int unknown_move_flag = 0x4;
    // The source still exists after the move above, so a missing file is not what makes this fail.
    EXPECT_EQ(cs__movefileex(conf.c_str(), nullptr, unknown_move_flag), 0);
}

TEST_F(Mapping, LstatSeesTheLinkItself)
{
    std::string target = dir_ / "t";
    write_file(target, "x");
    // The link is made under its stored name, and the calls below reach it as "L". Its target lies
    // outside the directory, so following it involves no further mapping.
    ASSERT_EQ(symlink(target.c_str(), (admin_ + "/~l").c_str()), 0);
    struct stat st;
    ASSERT_EQ(cs__lstat((admin_ + "/L").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(cs__stat((admin_ + "/L").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

} // namespace
