// Session steps that read the configuration objects, over an
// administrative server's objects kept locally: the user of a job the
// service daemon started, the device's blocking factor, and the job's
// encryption state.
#include <gtest/gtest.h>

#include <string>

#include "core/objects/device_objects.h"
#include "core/tools/tests/login_fixture.h"
#include "programs/kdtar/internal/kdtar_internal.h"

// Named, so that the library's names stay out of the test files built together
// with this one.
namespace kdtar_session_steps_test
{
using namespace kd::qtar;

namespace
{

class SessionSteps : public kd_test::Login
{
  protected:
    void SetUp() override
    {
        Login::SetUp();
        int err = 0;
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&err)) << std::hex << err;
    }
    void TearDown() override
    {
        int err = 0;
        release_daemon_user(session());
        qde__local_teardown(&err);
        qde__term();
        Login::TearDown();
    }
};

TEST_F(SessionSteps, AJobOfTheServiceDaemonRunsWithItsUsersRights)
{
    const uint32_t restore_self = 1u << 7;
    qob_object *cls = create_class("restorers", restore_self);
    qus_user *runner = create_user("runner", cls);
    create_user("owner", plain);

    qsd_register_info info{};
    info.kdsd = 1;
    info.user = runner->header.uuid;
    qtar_options o{};
    o.job = "owner/17";
    establish_daemon_user(&o, info);
    EXPECT_TRUE(qtl__user_has(7));
    EXPECT_FALSE(qtl__user_has(3));
    Session &s = session();
    EXPECT_EQ(s.job_id, "owner/17");
    ASSERT_NE(s.session_user, nullptr);
    EXPECT_STREQ(s.session_user->name, "owner");
    qob__free(s.session_user);
    s.session_user = nullptr;

    // Without a job the backup owner is the session user; the privileged
    // user keeps the rights it was given.
    int err = 0;
    qtl__set_rights(0x7FDFF, 4, &err);
    info.is_priv = 1;
    o = qtar_options{};
    o.backup_owner = "runner";
    establish_daemon_user(&o, info);
    EXPECT_TRUE(qtl__user_has(3));
    ASSERT_NE(s.session_user, nullptr);
    EXPECT_STREQ(s.session_user->name, "runner");
}

TEST_F(SessionSteps, TheDeviceObjectsBlockingFactorComesFirst)
{
    for (const auto &[name, blocking] : {std::pair{"fast", 256u}, std::pair{"plain", 0u}})
        create_object<qde_device>(
            QOB_TYPE_DEVICE, name, [&](qde_device *d) { d->blocking = blocking; }, nullptr);
    const struct {
        const char *device;
        int factor;
    } cases[] = {
        {"fast", 256}, {"fast@media-1", 256}, // named with its media server
        {"plain", 64}, {"/tmp/image-file", 64}, {nullptr, 64},
    };
    for (const auto &c : cases)
        EXPECT_EQ(blocking_factor_of(c.device, 64), c.factor) << (c.device ? c.device : "none");
}

TEST(SessionEncryption, TheJobsSettingByItsType)
{
    const struct {
        int type, setting;
        bool extract;
        bool on;
    } cases[] = {
        {RJ_TYPE_BACKUP, 1, false, true},  {RJ_TYPE_BACKUP, 2, false, true},
        {RJ_TYPE_BACKUP, 4, false, false}, {RJ_TYPE_DB_BACKUP, 2, false, true},
        {RJ_TYPE_RESTORE, 4, true, true},  {RJ_TYPE_DB_RESTORE, 7, true, true},
        {RJ_TYPE_RESTORE, 3, true, false}, {RJ_TYPE_DATASET, 1, false, false},
    };
    for (const auto &c : cases) {
        Session s;
        s.extract = c.extract;
        rj_job job{};
        job.job_type = c.type;
        job.encryption = c.setting;
        set_encryption(s, &job);
        EXPECT_EQ(s.encrypt, c.on) << c.type << " " << c.setting;
        EXPECT_EQ(s.encryption_state, c.on ? c.setting : 0);
    }
    // Without job data only an extraction asks the volume for its data.
    Session extract;
    extract.extract = true;
    set_encryption(extract, nullptr);
    EXPECT_TRUE(extract.encrypt);
    EXPECT_EQ(extract.encryption_state, 4);
    Session list;
    set_encryption(list, nullptr);
    EXPECT_FALSE(list.encrypt);
}

} // namespace
} // namespace kdtar_session_steps_test
