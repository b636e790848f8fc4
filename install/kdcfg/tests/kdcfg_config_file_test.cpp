// kdconfig.txt, the installation root, the registry stand-in and the texts
// of codes, on files in a scratch directory.
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kd_test::read_file;
using kd_test::write_file;
using namespace kd::cfg;

// Checks how the configuration file is written, parsed and updated, how the installation root is
// resolved, how registry values are kept in a text file, and how error codes become text. The
// fixture gives its tests a fresh scratch root with a db directory, and write() performs one
// complete save with a new CInstallConfig, so state passes between saves only through the disk.
// SetRoot and the registry test also set environment variables, which belong to the whole process
// and not to the scratch directory.
class KdcfgConfigFile : public ::testing::Test
{
  protected:
    // Declared before root, whose initializer calls dir.path(); members are initialized in
    // declaration order.
    kd_test::ScratchDir dir;
    std::string root = dir.path() + "/Keldrin";

    void SetUp() override
    {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/db").c_str(), 0755);
    }
    std::string file() const { return root + "/db/kdconfig.txt"; }

    // Hands back WriteConfigFile's result unchecked, so that a test can expect failure as well as
    // success.
    bool write(bool admin)
    {
        CInstallConfig c;
        c.admin_server = admin;
        c.SetRoot(root);
        return c.WriteConfigFile();
    }
};

TEST_F(KdcfgConfigFile, ExistingFileKeepsEveryLineAndChangesOnlyItsKeys)
{
    // The kd dir differs from the scratch root on purpose, to show which of the two wins. The
    // note, the line without a colon, the empty line and the oddly spaced last line must come back
    // byte for byte.
    const std::string before = "# the site's own notes\n"
                               "kd dir:   /srv/elsewhere\n"
                               "wins server:   10.0.0.9\n"
                               "no colon here\n"
                               "\n"
                               "admin dir: /srv/elsewhere/admin\n"
                               "version: 9.0\n"
                               "  ndmp temp dir :  /var/tmp/ndmp  \n";
    struct Case {
        bool admin;
        std::string after;
    } cases[] = {
        // A client loses its admin dir line.
        {false, "# the site's own notes\nkd dir:   /srv/elsewhere\nwins server:   10.0.0.9\nno "
                "colon here\n\n"
                "version: 10.4.0.3.0\n  ndmp temp dir :  /var/tmp/ndmp  \n"},
        {true, "# the site's own notes\nkd dir:   /srv/elsewhere\nwins server:   10.0.0.9\nno "
               "colon here\n\n"
               "admin dir: /srv/elsewhere/admin\nversion: 10.4.0.3.0\n  ndmp temp dir :  "
               "/var/tmp/ndmp  \n"},
    };
    for (const Case &c : cases) {
        // Written anew for both cases, because the client case removes the admin dir line that the
        // admin case expects to find.
        write_file(file(), before);
        CInstallConfig config;
        config.admin_server = c.admin;
        config.SetRoot(root);
        ASSERT_TRUE(config.WriteConfigFile());
        EXPECT_EQ(read_file(file()), c.after) << c.admin;
        // The file's kd dir is the installation from now on.
        EXPECT_EQ(config.root, "/srv/elsewhere");
        EXPECT_EQ(config.db_dir, "/srv/elsewhere/db");
        // As a client, the configuration moves root and db_dir to the file's kd dir, but admin_dir
        // keeps the value derived from the scratch root.
        EXPECT_EQ(config.admin_dir, c.admin ? "/srv/elsewhere/admin" : root + "/admin");
        // The .old and .new files exist at most during the save; neither may remain after a
        // success.
        EXPECT_FALSE(kd_test::exists(file() + ".old"));
        EXPECT_FALSE(kd_test::exists(file() + ".new"));
    }
}

TEST_F(KdcfgConfigFile, NewFileHoldsTheDirectoriesOfItsKind)
{
    ASSERT_TRUE(write(false));
    std::string text = read_file(file());
    // Compared in full, so this fixes the order of the lines and also shows that a client file
    // gets no admin dir.
    EXPECT_EQ(text, "kd dir: " + root + "\nlocal db dir: " + root + "/db\ntemp dir: " + root +
                        "/temp\nversion: 10.4.0.3.0\n");
    // Without the removal the second write would edit the client's file and not create a new one.
    unlink(file().c_str());
    ASSERT_TRUE(write(true));
    EXPECT_NE(read_file(file()).find("admin dir: " + root + "/admin\n"), std::string::npos);
}

TEST_F(KdcfgConfigFile, SaveFailuresAreReportedAndLeaveTheFile)
{
    write_file(file(), "kd dir: " + root + "\n");
    // A stale .old file from an earlier run is no obstacle.
    write_file(file() + ".old", "stale\n");
    ASSERT_TRUE(write(false));
    // An existing file gains the missing version line but not the local db dir and temp dir lines
    // that a new file receives.
    EXPECT_EQ(read_file(file()), "kd dir: " + root + "\nversion: 10.4.0.3.0\n");
    EXPECT_FALSE(kd_test::exists(file() + ".old"));

    // A .new file already there: nothing is changed.
    write_file(file() + ".new", "someone else's\n");
    EXPECT_FALSE(write(false));
    EXPECT_EQ(read_file(file() + ".new"), "someone else's\n");
    // Cleared away so that the next failure can come only from the directory standing at the
    // file's name.
    unlink((file() + ".new").c_str());

    // The new file cannot take the name (a directory holds it): failure,
    // and no file left behind.
    unlink(file().c_str());
    mkdir(file().c_str(), 0755);
    // The entry keeps the directory from being empty, so it can neither be removed with rmdir nor
    // replaced by a rename.
    write_file(file() + "/inside", "x");
    EXPECT_FALSE(write(false));
    EXPECT_FALSE(kd_test::exists(file() + ".new"));
}

TEST_F(KdcfgConfigFile, ParseLine)
{
    // key and value are compared only where setting is true; the empty strings in the other rows
    // are placeholders.
    struct Case {
        const char *line;
        bool setting;
        const char *key, *value;
    } cases[] = {
        {"kd dir: /opt/keldrin", true, "kd dir", "/opt/keldrin"},
        {"  temp dir\t:\t/tmp/x:y  ", true, "temp dir", "/tmp/x:y"},
        {"# kd dir: /x", false, "", ""},
        {"", false, "", ""},
        {"no colon", false, "", ""},
        {"empty:", true, "empty", ""},
    };
    // The first colon splits the line and blanks and tabs around both parts are dropped, so the
    // second row gives "temp dir" and "/tmp/x:y" with its own colon intact. A comment line is no
    // setting even with a colon in it, while "empty:" is one with an empty value.
    for (const Case &c : cases) {
        std::string key, value;
        EXPECT_EQ(CConfigTextFile::ParseLine(c.line, &key, &value), c.setting) << c.line;
        if (c.setting) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST_F(KdcfgConfigFile, RootIsTheOnDiskFormAndTheEnvironmentKeepsTheText)
{
    std::string link = dir.path() + "/via-link";
    ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);
    // The three spellings lead to one directory, so root must come out the same. The variables
    // keep the spelling: "R/" yields KdRoot "R/" and KdConfig "R//db/kdconfig.txt". The comparison
    // also needs a scratch path that contains no links itself.
    for (const std::string &text : {root + "/", link, link + "//"}) {
        CInstallConfig c;
        c.SetRoot(text);
        EXPECT_EQ(c.root, root) << text;
        EXPECT_EQ(c.db_dir, root + "/db");
        EXPECT_EQ(c.temp_dir, root + "/temp");
        EXPECT_STREQ(std::getenv("KdRoot"), text.c_str());
        EXPECT_EQ(std::string(std::getenv("KdConfig")), text + "/db/kdconfig.txt");
    }
    CInstallConfig missing;
    missing.SetRoot(dir.path() + "/nowhere");
    // A root that does not exist ends up empty and does not keep the given text.
    EXPECT_EQ(missing.root, "");
}

TEST_F(KdcfgConfigFile, RegistryValuesAndInstallOptions)
{
    std::string reg = dir.path() + "/registry";
    setenv("KDREGISTRY", reg.c_str(), 1);
    EXPECT_EQ(cfg__has_install_option("admin"), 0); // no file
    CRegistryKey key;
    EXPECT_FALSE(key.Open(""));
    EXPECT_EQ(key.error.code, ENOENT);
    EXPECT_EQ(key.error.text, "RegOpenKeyEx(,)");

    ASSERT_TRUE(key.Create(""));
    ASSERT_TRUE(key.SetString("InstallOptions", "client  MediaServer\tadmin"));
    ASSERT_TRUE(key.SetDword("Count", 7));
    ASSERT_TRUE(key.SetString("RootDir", "/opt/keldrin"));
    CRegistryKey sub;
    ASSERT_TRUE(sub.Create("10.1"));
    ASSERT_TRUE(sub.SetString("Name", "x"));
    // One name=value line per value in the order they were set, the number in decimal, and a
    // subkey's name put before its value with a backslash.
    EXPECT_EQ(
        read_file(reg),
        "InstallOptions=client  MediaServer\tadmin\nCount=7\nRootDir=/opt/keldrin\n10.1\\Name=x\n");
    EXPECT_FALSE(kd_test::exists(reg + ".upd"));

    // Options match as whole words without regard to case, separated by runs of blanks or tabs.
    // "media" and "server" are mere parts of MediaServer and the empty word matches nothing, so
    // these give 0.
    for (const char *w : {"mediaserver", "ADMIN", "client"})
        EXPECT_EQ(cfg__has_install_option(w), 1) << w;
    for (const char *w : {"media", "server", ""})
        EXPECT_EQ(cfg__has_install_option(w), 0) << w;

    std::string v;
    EXPECT_TRUE(sub.FindString("Name", &v));
    EXPECT_EQ(v, "x");
    EXPECT_FALSE(sub.FindString("Other", &v));
    EXPECT_EQ(sub.error.code, 0); // running out of values records nothing
    EXPECT_FALSE(key.QueryValue("Missing", &v));
    EXPECT_EQ(key.error.text, "RegQueryValue()");
    // A value cannot bring a line of its own.
    EXPECT_FALSE(key.SetString("RootDir", "/x\nInstallOptions=admin"));
    EXPECT_EQ(key.error.text, "RegSetValueEx(,RootDir,0,REG_SZ,/x\nInstallOptions=admin)");
}

TEST(KdcfgCodeTexts, SystemAndServiceCodes)
{
    char buf[256];
    cfg__system_error_text(ENOENT, buf, sizeof buf);
    EXPECT_STREQ(buf, "No such file or directory");
    cfg__system_error_text(CFG_SERVICE_DOES_NOT_EXIST, buf, sizeof buf);
    EXPECT_STREQ(buf, "The service is not installed.");
    // The full code appears in hexadecimal and its low 16 bits in decimal: 0x12345 & 0xffff is
    // 0x2345, which is 9029.
    cfg__system_error_text(0x12345, buf, sizeof buf);
    EXPECT_STREQ(buf, "Unknown error 0x12345 (9029)");

    cfg__record_failure("creating /x", EACCES, buf, sizeof buf);
    EXPECT_STREQ(buf, "creating /x failed, error 13: Permission denied\n");
    // A code without a text of its own is given in decimal and hexadecimal, 4000 being 0xfa0, in
    // place of the colon and message.
    cfg__record_failure("GetVolumeInformation", 4000, buf, sizeof buf);
    EXPECT_STREQ(buf, "GetVolumeInformation failed, error 4000 (0xfa0)\n");
    // Code 0 means there is no error to describe: the text is copied as it is, without the
    // "failed" part or a newline.
    cfg__record_failure("Warning: plain text", 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "Warning: plain text");
}

} // namespace
