/*
 * Checks how a kind number and an object name become a path, which names are refused, and which
 * directories are made on the way. The tests go through NameBuilder::build, which turns the
 * outcome of cvcf__build_name into a string that can be compared. Kinds whose names begin with a
 * UUID also need the callbacks set by cvcf__set_u2n_cb, here two stubs with fixed answers. A
 * derived fixture registers the host as something other than the administrative server, to show
 * which kinds then stop working.
 */
#include "core/config/configuration.h"
#include "core/config/tests/installation_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

const char kDevice[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const char kHost[] = "11111111-2222-3333-4444-555555555555";

// Stub callback that gives every host the same name, so expected paths can contain "hosta"
// whatever the UUID. It returns 1 with err cleared to report success.
int host_name(const uu_uuid *, char *name, int *err)
{
    *err = 0;
    std::strcpy(name, "hosta");
    return 1;
}

int device_name(const uu_uuid *, char *name, int *err)
{
    *err = 0;
    std::strcpy(name, "drive1");
    return 1;
}

class NameBuilder : public kd_test::Installation
{
  protected:
    // Returns the path, or "error N" on failure, so that a failed comparison prints the error
    // code. err_out, when given, is set on success too.
    std::string build(int kind, const char *name, int create = CVCF_NO_CREATE,
                      int *err_out = nullptr)
    {
        char buf[CVCF_PATH_MAX];
        int err = 0;
        int ok = cvcf__build_name(kind, name, buf, sizeof buf, create, &err);
        if (err_out != nullptr) *err_out = err;
        return ok ? std::string(buf) : "error " + std::to_string(err);
    }
};

TEST_F(NameBuilder, PathsOfTheKinds)
{
    // Without these callbacks the rows that begin with a UUID would fail instead of giving a
    // directory such as hosta or drive1.
    cvcf__set_u2n_cb(host_name, device_name);
    std::string dev = std::string(kDevice), host = std::string(kHost);
    struct Case {
        int kind;
        // After a UUID, a blank introduces a further part: "3" turns lastmount into lastmount.3,
        // while "out.log" is a file name of its own. Restart paths keep the UUID itself and do not
        // ask the device callback.
        std::string name, path;
    } cases[] = {
        {CVCF_NK_JOB_FILE, "admin/7.1", temp + "/admin@7.1.kdjob"},
        {CVCF_NK_JOB_FILE, "plain", temp + "/plain.kdjob"},
        {CVCF_NK_BDF, "admin/7.1", temp + "/admin@7.1.kdbdf"},
        {CVCF_NK_TRANSCRIPT, "admin/12.1", db + "/xcr/admin@12.1"},
        {CVCF_NK_LASTMOUNT, dev, admin + "/log/device/drive1/lastmount"},
        {CVCF_NK_LASTMOUNT, dev + " 3", admin + "/log/device/drive1/lastmount.3"},
        {CVCF_NK_VOL_SEQUENCE, "", admin + "/state/general/vol-sequence"},
        {CVCF_NK_VOL_SEQUENCE, "fam", admin + "/state/family/fam/vol-sequence"},
        {CVCF_NK_PATH, "/any/where", "/any/where"},
        {CVCF_NK_DATASET, "weekly", admin + "/config/dataset/weekly"},
        {CVCF_NK_DATASET, "sub\\dir/ds", admin + "/config/dataset/sub/dir/ds"},
        {CVCF_NK_SCHEDULER_DATASET, "sub/ds", admin + "/state/scheduler/dataset/sub/ds"},
        {CVCF_NK_HOST_LOG, "", admin + "/log/host"},
        {CVCF_NK_HOST_LOG, host + " out.log", admin + "/log/host/hosta/out.log"},
        {CVCF_NK_POLICY_CLASS, "scheduler", admin + "/config/default/scheduler"},
        {CVCF_NK_HOST_HISTORY_DIR, "00000000-0000-0000-0000-000000000000", admin + "/history/host"},
        {CVCF_NK_DELETIONS, host + " 7", admin + "/history/host/hosta/.deletions.7"},
        {CVCF_NK_DEVICE_LOG_BY_NAME, "drive1 lastpos", admin + "/log/device/drive1/lastpos"},
        {CVCF_NK_RESTART, dev + " ckpt", admin + "/state/restart/" + dev + "/ckpt"},
        {CVCF_NK_HOST_ID_FILE, "", db + "/.hostid"},
        {CVCF_NK_WALLET_CRL, "", db + "/wallet/crl.txt"},
        {CVCF_NK_PICK_IMAGE, "admin/9.1-2", db + "/report/admin@9.1/admin@9.1-2_P.IM"},
        {CVCF_NK_DIST_REPORT, "admin/9.1", db + "/report/admin@9.1/admin@9.1-dist.xml"},
        {CVCF_NK_KEYS, "k1", admin + "/encryption/keys/k1"},
        {CVCF_NK_LIB_DIR, "", root + "/lib"},
        {CVCF_NK_CONFIG_FILE, "", db + "/kdconfig.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.name);
        EXPECT_EQ(build(c.kind, c.name.c_str()), c.path);
    }
}

// The table runs before any callback is set; one left over from another test would change the host
// log rows.
TEST_F(NameBuilder, RefusedNamesAndKinds)
{
    std::string dev = std::string(kDevice);
    // Each part of a name is checked: "..", empty parts as in "a//b", absolute paths and drive
    // letters are refused. A job name may have one slash, which becomes "@", but "admin/7/1" has
    // two. In "drive1 ../x" the part after the blank is checked as well.
    struct Case {
        int kind;
        const char *name;
        int err;
    } cases[] = {
        {61, "x", CVCF_ERR_UNSUPPORTED_KIND},
        {0, "x", CVCF_ERR_UNSUPPORTED_KIND},
        {-1, "x", CVCF_ERR_UNSUPPORTED_KIND},
        {99, "x", CVCF_ERR_UNSUPPORTED_KIND},
        {CVCF_NK_HOST_LOG, kHost, CVCF_ERR_NO_U2N_CALLBACK},
        {CVCF_NK_HOST_LOG, "short", CVCF_ERR_NO_U2N_CALLBACK},
        {CVCF_NK_USER, "../../etc", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_USER, "a/b", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_USER, "..", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_ADMIN_FILE, "/etc/passwd", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_DATASET, "c:\\x", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_DATASET, "sub/../../x", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_DATASET, "a//b", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_SCHEDULER_DATASET, "/abs", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_JOB_FILE, "admin/7/1", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_TRANSCRIPT, "..", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_DEVICE_LOG_BY_NAME, "noblank", CVCF_ERR_BAD_OBJ_REL_PATH},
        {CVCF_NK_DEVICE_LOG_BY_NAME, "drive1 ../x", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_PICK_IMAGE, "nodash", CVCF_ERR_BAD_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.name);
        int err = 0;
        // The returned string is dropped because only the error code matters here.
        build(c.kind, c.name, CVCF_NO_CREATE, &err);
        EXPECT_EQ(err, c.err);
    }
    // With the callbacks in place the names themselves are judged: "short", reported above as a
    // missing callback, is now a malformed object name.
    cvcf__set_u2n_cb(host_name, device_name);
    int err = 0;
    build(CVCF_NK_LASTMOUNT, (dev + " ../x").c_str(), CVCF_NO_CREATE, &err);
    EXPECT_EQ(err, CVCF_ERR_BAD_PARAM);
    build(CVCF_NK_HOST_LOG, "short", CVCF_NO_CREATE, &err);
    EXPECT_EQ(err, CVCF_ERR_BAD_OBJ_REL_PATH);
}

TEST_F(NameBuilder, CreatingMakesTheDirectoriesWithTheirModes)
{
    cvcf__set_u2n_cb(host_name, device_name);
    // The fixture has already made config/default, so nothing is missing. CVCF_CREATE makes
    // directories only, never the file the path names.
    std::string path = build(CVCF_NK_POLICY_CLASS, "scheduler", CVCF_CREATE);
    EXPECT_EQ(path, class_file("scheduler"));
    EXPECT_FALSE(kd_test::exists(path));
    // rmdir succeeds only on an empty directory, so this also confirms that nothing was left in
    // it.
    ASSERT_EQ(rmdir((admin + "/config/default").c_str()), 0);
    build(CVCF_NK_POLICY_CLASS, "scheduler", CVCF_CREATE);
    EXPECT_EQ(mode_of(admin + "/config/default"), 0700);

    // The mode depends on the kind. The fixture makes neither admin/state nor admin/log, so
    // missing parents have to be created too.
    struct Case {
        int kind;
        std::string name, dir;
        int mode;
    } cases[] = {
        {CVCF_NK_TRANSCRIPT, "admin/1.1", db + "/xcr", 0755},
        {CVCF_NK_BACKUP_DATES, kHost, admin + "/state/host/hosta", 0744},
        {CVCF_NK_LASTMOUNT, kDevice, admin + "/log/device/drive1", 0700},
        {CVCF_NK_JOB_REPORT_DIR, "admin/2.1", db + "/report/admin@2.1", 0755},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        // rfind with position 0 returns 0 only when the string starts with "error", the form build
        // gives a failure.
        EXPECT_NE(build(c.kind, c.name.c_str(), CVCF_CREATE).rfind("error", 0), 0u);
        EXPECT_EQ(mode_of(c.dir), c.mode);
    }
    // The parent of the job's directory was missing too and gets the same mode.
    EXPECT_EQ(mode_of(db + "/report"), 0755);
    EXPECT_FALSE(kd_test::exists(db + "/report/admin@2.1/admin@2.1-pick.xml"));
}

TEST_F(NameBuilder, TheAdministrativeDirectorysParentIsNeverMade)
{
    // This replaces the whole file, and has to happen before the first build looks up the
    // administrative directory.
    kd_test::write_file(db + "/kdconfig.txt", "admin dir: " + root + "/gone/admin\n");
    int err = 0;
    build(CVCF_NK_CONFIG, "x", CVCF_CREATE, &err);
    EXPECT_EQ(err, CVCF_ERR_NO_KD_DIR);
    EXPECT_FALSE(kd_test::exists(root + "/gone"));
}

TEST_F(NameBuilder, ObjectRelativeNames)
{
    uu_uuid id{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&id, kDevice, &err));
    // The 36 characters of the UUID, a blank, "leaf" and the terminator take 42 bytes.
    char buf[UU_STRING_SIZE + 16], leaf[16];
    cvcf__make_obj_rel_path(&id, "leaf", buf);
    EXPECT_EQ(std::string(buf), std::string(kDevice) + " leaf");
    uu_uuid back{};
    ASSERT_TRUE(cvcf__split_obj_rel_path(buf, &back, leaf, &err));
    EXPECT_EQ(uu__compare(&back, &id), 0);
    EXPECT_STREQ(leaf, "leaf");
    // "abc" is too short to hold a UUID, and there is no blank to split at.
    EXPECT_FALSE(cvcf__split_obj_rel_path("abc", &back, leaf, &err));
    EXPECT_EQ(err, CVCF_ERR_BAD_OBJ_REL_PATH);
}

// SetUp asks admin_server() when it registers the host, so this override makes the host's UUID and
// the administrative server's differ.
class NameBuilderOffAdmin : public NameBuilder
{
  protected:
    bool admin_server() const override { return false; }
};

TEST_F(NameBuilderOffAdmin, AdministrativeKindsNeedTheAdministrativeServer)
{
    int err = 0;
    build(CVCF_NK_CONFIG, "x", CVCF_NO_CREATE, &err);
    EXPECT_EQ(err, CVCF_ERR_NOT_ADMIN_SERVER);
    // Kinds that live below the database or temporary directory do not depend on the host's role.
    EXPECT_EQ(build(CVCF_NK_TRANSCRIPT, "admin/1.1"), db + "/xcr/admin@1.1");
    EXPECT_EQ(build(CVCF_NK_JOB_FILE, "admin/1.1"), temp + "/admin@1.1.kdjob");
    // A null name is accepted where the kind alone fixes the path.
    EXPECT_EQ(build(CVCF_NK_HOST_ID_FILE, nullptr), db + "/.hostid");
}

} // namespace
