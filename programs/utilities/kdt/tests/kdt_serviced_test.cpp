// kdt's login and rights against the real kdserviced as the administrative
// server of a domain of its own (reached over SSL with this host's
// certificate), which is also this host's service daemon: a user whose
// class may manage devices, one whose class may not, and no login at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/objects/class_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/tools/tests/login_fixture.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

const char kThisHost[] = "11111111-1111-1111-1111-111111111111";
const char kAdminIp[] = "127.0.0.2";
const char *const kMaps[] = {"TBR_MAP_127_0_0_2_400", "TBR_MAP_127_0_0_1_400",
                             "TBR_MAP_0_0_0_0_0_0_0_1_400"};

class KdtServiced : public kd_test::Login
{
  protected:
    kd_test::CatalogServiceDaemon daemon;

    void SetUp() override
    {
        Login::SetUp();
        create_object<qho_host>(
            QOB_TYPE_HOST, "me",
            [&](qho_host *h) {
                int e = 0;
                uu__from_string(&h->header.uuid, kThisHost, &e);
                h->in_service = 1;
                h->access_mode = QHO_ACCESS_KD;
                h->preferred_index = QHO_PNI_NONE;
                h->roles = QHO_ROLE_ADMIN;
                tx__add_to_text_list(&h->ip_names, kAdminIp, 0, &e);
            },
            nullptr);
    }
    void TearDown() override
    {
        for (const char *v : kMaps)
            unsetenv(v);
        daemon.stop();
        Login::TearDown();
    }

    // The daemon over the objects made so far, this host's own service
    // daemon too.
    void start()
    {
        daemon.start(root, false);
        if (HasFatalFailure()) return;
        cvu_host_id id{};
        int err = 0;
        uu__from_string(&id.host, kThisHost, &err);
        id.admin = id.host;
        tx__add_to_text_list(&id.admin_ips, kAdminIp, 0, &err);
        const bool written = cvcf__local_write_host_id(&id, &err) != 0;
        tx__free_text_list(&id.admin_ips);
        ASSERT_TRUE(written) << std::hex << err;
        const std::string to = "127_0_0_1_" + std::to_string(daemon.port());
        for (const char *v : kMaps)
            setenv(v, to.c_str(), 1);
    }

    // The one who runs the test logged in as a user of a class with rights.
    void logged_in_user(uint32_t rights)
    {
        qob_object *cls = create_class("kdt-users", rights);
        qus_user *u = create_user("operator", cls);
        const std::string me = getpwuid(geteuid())->pw_name;
        write_admin(token_path("me." + me + ".u"), token_line(-60, u->header.uuid));
    }

    // kdt on a plain file without objects, one command: its status and a
    // text of its output.
    void expect_run(int status, const std::string &text)
    {
        const std::string image = dir / "image";
        kd_test::write_file(image, "");
        const kd_test::ProgramResult r =
            kd_test::run_program(KDT_PROGRAM, {"-O", "-t", image, "q"});
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == status)
            << r.output << "\ndaemon:\n"
            << daemon.log();
        EXPECT_NE(r.output.find(text), std::string::npos) << r.output;
    }
};

TEST_F(KdtServiced, AUserWhoMayManageDevicesStarts)
{
    logged_in_user(QCL_RIGHT_MANAGEDEVS);
    start();
    if (HasFatalFailure()) return;
    expect_run(0, "Keldrin will provide no protection");
}

TEST_F(KdtServiced, AUserWithoutTheRightEndsWithTwo)
{
    logged_in_user(QCL_RIGHT_MODCONFIG);
    start();
    if (HasFatalFailure()) return;
    expect_run(2, "no right to perform operation");
}

TEST_F(KdtServiced, WithoutALoginTheProgramEndsWithOne)
{
    start();
    if (HasFatalFailure()) return;
    expect_run(1, "Error: user login failed");
}

} // namespace
