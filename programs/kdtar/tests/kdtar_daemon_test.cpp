// The kdtar program started by its real command line in an installation
// whose administrative server is the real kdserviced, run over it as the
// root of a domain of its own (reached over SSL with this host's
// certificate); the local service daemon is the same daemon, or none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <string>

#include "core/objects/host_objects.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/tools/tests/login_fixture.h"
#include "core/tools/tools.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

const char kThisHost[] = "11111111-1111-1111-1111-111111111111";
// The administrative server's address, which reaches the daemon; the local
// loopback address reaches it only when a test maps it.
const char kAdminIp[] = "127.0.0.2";

class KdtarDaemon : public kd_test::Login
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

    static constexpr const char *kMaps[] = {"TBR_MAP_127_0_0_2_400", "TBR_MAP_127_0_0_1_400",
                                            "TBR_MAP_0_0_0_0_0_0_0_1_400"};

    // Starts the daemon over the objects made so far; with local, it is
    // also this host's own service daemon. The programs find their identity
    // wallet and the domain's revocation list in the installation.
    void start(bool local)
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
        const int port = daemon.port();
        setenv(kMaps[0], ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
        if (!local) return;
        setenv(kMaps[1], ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
        setenv(kMaps[2], ("0_0_0_0_0_0_0_1_" + std::to_string(port)).c_str(), 1);
    }

    // A user of a class with rights (bits by right number), logged in on
    // this host for the one who runs the test.
    void logged_in_user(uint32_t rights)
    {
        qob_object *cls = create_class("kdtar-users", rights);
        qus_user *u = create_user("operator", cls);
        const std::string me = getpwuid(geteuid())->pw_name;
        write_admin(token_path("me." + me + ".u"), token_line(-60, u->header.uuid));
    }

    // Runs kdtar on an (empty) image file.
    kd_test::ProgramResult run(std::vector<std::string> args)
    {
        kd_test::write_file(dir / "image", "");
        args.insert(args.end(), {"-f", dir / "image", "-y", dir / "status"});
        return kd_test::run_program(KDTAR_PROGRAM, args);
    }
    std::string status_file() const { return kd_test::read_file(dir / "status"); }
};

TEST_F(KdtarDaemon, NoLocalServiceDaemonEndsWith91)
{
    start(false);
    kd_test::ProgramResult r = run({"-t"});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 91) << r.output << "\ndaemon:\n"
                                                                    << daemon.log();
    EXPECT_NE(r.output.find("can't contact local kdserviced - "), std::string::npos) << r.output;
    EXPECT_EQ(status_file().rfind("status 91\n", 0), 0u) << status_file();
}

// A session run by hand: registered with the local daemon, logged in by the
// user's token, held to the right of its mode, then the policy checks.
TEST_F(KdtarDaemon, HandRunSessionsNeedTheirRight)
{
    const uint32_t restore_self = 1u << 7, backup_self = 1u << 3;
    logged_in_user(restore_self | backup_self);
    start(true);
    const struct {
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        // Past the right, the restore driver opens the image file, and a
        // plain file is no device an NDMP data service can read.
        {{"-t"}, 1, "the device selected for this operation is not NDMP accessible."},
        {{"-x"}, 1, "the device selected for this operation is not NDMP accessible."},
        {{"-c", "-R", "/tmp"},
         36,
         "the right needed is \"perform file system backups as privileged user\"."},
        {{"-c", "-U", "/tmp"},
         1,
         "History update and backup level may be used only when a backup\n"
         "description file is specified."},
        {{"-X", "label"}, 36, "the right needed is \"manage devices and change device state\"."},
    };
    for (const auto &c : cases) {
        kd_test::ProgramResult r = run(c.args);
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.status)
            << c.args[0] << "\n"
            << r.output << "\ndaemon:\n"
            << daemon.log();
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
        EXPECT_EQ(status_file().rfind("status " + std::to_string(c.status) + "\n", 0), 0u);
    }
}

TEST_F(KdtarDaemon, AUserWithoutTheRestoreRight)
{
    logged_in_user(1u << 3);
    start(true);
    kd_test::ProgramResult r = run({"-t"});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 36) << r.output;
    EXPECT_NE(r.output.find("user operator has insufficient privileges to perform this operation."),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("the right needed is \"perform file system restores as self\"."),
              std::string::npos)
        << r.output;
}

TEST_F(KdtarDaemon, WithoutALoginTheSessionEnds)
{
    start(true);
    kd_test::ProgramResult r = run({"-t"});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 36) << r.output;
    EXPECT_NE(r.output.find("user login failed - "), std::string::npos) << r.output;
}

} // namespace
