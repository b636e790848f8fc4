/*
 * Checks how the configuration library finds its way around an installation: the configuration
 * file, registry values, component paths, local files by kind, and the operator group. Each test
 * starts from the fixture's scratch tree, where SetUp has unset KDCONFIG and called cvcf__init,
 * and TearDown ends with cvcf__term. The tests then rewrite the registry, kdconfig.txt or the
 * environment and look at what the next lookup reports. Order matters within a test, because a
 * configuration file once found stays with the thread until cvcf__term.
 */
#include "core/config/configuration.h"
#include "core/config/tests/installation_fixture.h"

#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <grp.h>
#include <string>
#include <unistd.h>

namespace
{

using InstallationLookup = kd_test::Installation;

// The failing lookups come first: once one succeeds, its result is kept and later changes to
// KDCONFIG no longer show.
TEST_F(InstallationLookup, ConfigurationFileFromTheEnvironmentOrTheRegistry)
{
    char path[CVCF_PATH_MAX];
    int err = 0;
    // A KDCONFIG that names a missing file is an error; the lookup does not fall back to the file
    // below RootDir.
    setenv("KDCONFIG", (root + "/missing.txt").c_str(), 1);
    EXPECT_FALSE(cvcf__find_cvconfig_file(path, sizeof path, &err)); // RootDir is valid
    EXPECT_EQ(err, CVCF_ERR_NO_CONFIG_FILE);

    unsetenv("KDCONFIG");
    // Eight bytes cannot hold the path, since "/db/kdconfig.txt" alone has 16 characters. The
    // failure must not stop the next call, with a full-sized buffer, from succeeding.
    char small[8];
    EXPECT_FALSE(cvcf__find_cvconfig_file(small, sizeof small, &err));
    EXPECT_EQ(err, CVCF_ERR_PATH_TOO_LONG);
    ASSERT_TRUE(cvcf__find_cvconfig_file(path, sizeof path, &err));
    EXPECT_EQ(std::string(path), db + "/kdconfig.txt");

    // The thread keeps what it found.
    kd_test::write_file(root + "/other.txt", "temp dir: /elsewhere\n");
    setenv("KDCONFIG", (root + "/other.txt").c_str(), 1);
    ASSERT_TRUE(cvcf__find_cvconfig_file(path, sizeof path, &err));
    EXPECT_EQ(std::string(path), db + "/kdconfig.txt");
    // The value also comes from the file found first: other.txt would have given /elsewhere.
    ASSERT_TRUE(cvcf__local_tmp_dir(path, sizeof path, &err));
    EXPECT_EQ(std::string(path), temp);
}

TEST_F(InstallationLookup, KdconfigNamesTheFileWhenSet)
{
    // The file holds C:\Temp\kd; the directory comes back with forward slashes and its drive
    // letter kept.
    kd_test::write_file(root + "/other.txt", "temp dir: C:\\Temp\\kd\n");
    setenv("KDCONFIG", (root + "/other.txt").c_str(), 1);
    char path[CVCF_PATH_MAX];
    int err = 0;
    ASSERT_TRUE(cvcf__local_tmp_dir(path, sizeof path, &err));
    EXPECT_STREQ(path, "C:/Temp/kd");
    // other.txt has no database line, so a built-in default is returned. The fixture's
    // kdconfig.txt, which names another directory, is not consulted as well.
    ASSERT_TRUE(cvcf__local_db_dir(path, sizeof path, &err));
    EXPECT_STREQ(path, "/opt/keldrin/db");
}

TEST_F(InstallationLookup, RegistryValues)
{
    struct Case {
        const char *text; // null: no InstallType line
        // The expected return value, and what the call must leave in type and err.
        int ok, type, err;
    } cases[] = {{"SERVER", 1, CVCF_INSTALL_SERVER, 0},
                 {"client", 1, CVCF_INSTALL_CLIENT, 0},
                 {"7", 0, 0, CVCF_ERR_VALUE_INVALID},
                 {nullptr, 0, 0, CVCF_ERR_PARAM_NOT_FOUND}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
        std::string registry = "RootDir=" + root + "\n10.1\\Build=42\n";
        // The lower-case name and the CRLF ending are deliberate: the name must match in any case,
        // and the carriage return must not become part of the value.
        if (c.text != nullptr) registry += std::string("installtype=") + c.text + "\r\n";
        kd_test::write_file(root + "/registry", registry);
        // Starting at -1 shows that the call stores both results even when it fails, as the
        // expected zeros require.
        int type = -1, err = -1;
        EXPECT_EQ(cvcf__get_install_type(&type, &err), c.ok);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(err, c.err);
    }
    // The registry written by the last case is still in place. Build stands there under the 10.1
    // key, yet is asked for by its bare name.
    char *value = cvcf__ntreg_cvver("Build");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "42");
    // The returned value belongs to the caller, who frees it under this memory tag.
    mm__free("CVcvcf/ntr key value", value);
    value = cvcf__nt_rootdir();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), root);
    mm__free("CVcvcf/ntr key value", value);
    EXPECT_EQ(cvcf__ntreg_cv("Missing"), nullptr);
}

TEST_F(InstallationLookup, InstallationDirectoryAndComponents)
{
    int err = 0;
    // The fixture's root has only admin, db and temp, which do not make it an installation
    // directory; the four directories made below do.
    EXPECT_FALSE(cvcf__valid_cv_dir(root.c_str(), &err));
    EXPECT_EQ(err, CVCF_ERR_INVALID_KD_DIR);
    for (const char *d : {"bin", "etc", ".bin.10", ".etc.10"})
        ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0700), 0);
    EXPECT_TRUE(cvcf__valid_cv_dir(root.c_str(), &err));

    char path[CVCF_PATH_MAX];
    // Naming a component does not need its file: bin/kdtool is created only further down.
    ASSERT_TRUE(cvcf__local_component_name(CVU_COMPONENT_KDTOOL, path, sizeof path, &err));
    EXPECT_EQ(std::string(path), root + "/bin/kdtool");
    ASSERT_TRUE(cvcf__local_component_name(27, path, sizeof path, &err));
    EXPECT_EQ(std::string(path), root + "/device/kd_drives");
    // False with err 0 means that this number has no path here, which callers must tell apart from
    // a failure.
    EXPECT_FALSE(cvcf__local_component_name(3, path, sizeof path, &err));
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(cvcf__local_component_exists(CVU_COMPONENT_KDTOOL));
    kd_test::write_file(root + "/bin/kdtool", "");
    EXPECT_TRUE(cvcf__local_component_exists(CVU_COMPONENT_KDTOOL));
}

TEST_F(InstallationLookup, LocalFilesByKindRules)
{
    char path[CVCF_PATH_MAX];
    struct stat st;
    // fd starts at 0 so that the -1 expected for a directory is seen to come from the call.
    int fd = 0, err = 0;
    ASSERT_EQ(mkdir((admin + "/config/dataset").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((admin + "/config/dataset/weekly").c_str(), 0700), 0);
    EXPECT_TRUE(
        cvcf__find_local_file(CVCF_NK_DATASET, "weekly", path, sizeof path, &st, &fd, &err));
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(mkdir((admin + "/state").c_str(), 0700), 0);
    // A plain file stands where this kind requires a directory.
    kd_test::write_file(admin + "/state/temp", "a plain file");
    EXPECT_FALSE(
        cvcf__find_local_file(CVCF_NK_STATE_TEMP, nullptr, path, sizeof path, &st, &fd, &err));
    EXPECT_EQ(err, CVCF_ERR_NOT_A_DIRECTORY);
    // Without a name this kind leads to a directory, and it accepts only files.
    EXPECT_FALSE(
        cvcf__find_local_file(CVCF_NK_POLICY_CLASS, nullptr, path, sizeof path, &st, &fd, &err));
    EXPECT_EQ(err, CVCF_ERR_DIR_NOT_ALLOWED);
    EXPECT_FALSE(
        cvcf__find_local_file(CVCF_NK_POLICY_CLASS, "nope", path, sizeof path, &st, &fd, &err));
    // System errors are reported as errno added to ER_SYSTEM_BASE.
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    ASSERT_TRUE(
        cvcf__find_local_file(CVCF_NK_CONFIG_FILE, nullptr, path, sizeof path, &st, &fd, &err));
    EXPECT_GE(fd, 0);
    // A file, unlike a directory, is returned open, and closing it is up to the caller.
    close(fd);
}

} // namespace

namespace
{

TEST_F(InstallationLookup, OperatorGroups)
{
    std::string mine = getgrgid(getegid())->gr_name;
    // Membership in either group is enough. With neither, the answer still depends on who runs the
    // test, since root counts as an operator.
    struct Case {
        const char *what;
        std::string configured, backup_group;
        bool is_operator;
    } cases[] = {
        {"the configured group", mine, "no-such-group-kd", true},
        {"the backup operators", "no-such-group-kd", mine, true},
        {"neither", "no-such-group-kd", "no-such-group-kd", geteuid() == 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::write_file(db + "/kdconfig.txt", "operator group: " + c.configured + "\n");
        setenv("KDOPERATORGROUP", c.backup_group.c_str(), 1);
        cvcf__term(); // a fresh thread state reads the group again
        ASSERT_EQ(cvcf__init(), CVCF_VERSION);
        char group[CVCF_GROUP_NAME_MAX];
        int is_operator = -1, err = 0;
        ASSERT_TRUE(cvcf__op_group(group, &is_operator, &err));
        // The name reported is the configured group, even when the backup group is what makes the
        // user an operator.
        EXPECT_EQ(std::string(group), c.configured);
        EXPECT_EQ(is_operator, c.is_operator ? 1 : 0);
    }
}

} // namespace
