// A program's start-up in the domain against the real service daemon, run
// over this installation as its administrative server (a domain of its own
// requiring certificates), serving the host objects the test makes.
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "core/objects/user_objects.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/testsupport/terminal_capture.h"
#include "core/jobs/restart_manager.h"
#include "core/tools/tools.h"
#include "platform/memory/module_context.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace
{

const char kThisHost[] = "11111111-1111-1111-1111-111111111111";
const char kOtherAdmin[] = "11111111-1111-1111-1111-111111111112";

class Startup : public kd_test::Objects
{
  protected:
    kd_test::CatalogServiceDaemon daemon;

    void SetUp() override
    {
        Objects::SetUp();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        int err = 0;
        ASSERT_TRUE(pr__register_arg0("/opt/kd/bin/kdtool", &err));
        ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTOOL, &err));
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", daemon.log().c_str());
        int err = 0;
        qtl__term_objects(QTL_INIT_QUIET, &err);
        kd_test::stop_terminal_capture();
        unsetenv("TBR_MAP_127_0_0_1_400");
        daemon.stop();
        qtl__term();
        Objects::TearDown();
    }

    // This host's identity file.
    static void identity(const char *host, const char *admin, bool with_ips = true)
    {
        cvu_host_id id{};
        int err = 0;
        uu__from_string(&id.host, host, &err);
        uu__from_string(&id.admin, admin, &err);
        if (with_ips) tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
        ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
        tx__free_text_list(&id.admin_ips);
    }

    // Host objects kept in this installation, then the daemon that serves
    // them; this process then works remotely, its shared connection over
    // SSL proven by the host's certificate. With admin, this host's identity
    // names that host as the administrative server (the daemon, started as
    // the domain's, stays it).
    void start_daemon(bool in_service = true, const char *admin = nullptr)
    {
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err));
        for (const char *u : {kThisHost, admin}) {
            if (u == nullptr) continue;
            create_object<qho_host>(
                QOB_TYPE_HOST, u == kThisHost ? "me" : "boss",
                [&](qho_host *h) {
                    int e = 0;
                    uu__from_string(&h->header.uuid, u, &e);
                    h->in_service = u == kThisHost ? (in_service ? 1 : 0) : 1;
                    h->preferred_index = QHO_PNI_NONE;
                    if (u == kThisHost) h->roles = QHO_ROLE_ADMIN;
                    tx__add_to_text_list(&h->ip_names, "127.0.0.1", 0, &e);
                },
                nullptr);
        }
        ASSERT_TRUE(qho__local_teardown(&err));
        ASSERT_TRUE(qcl__local_teardown(&err));
        qob__local_set_cvserviced(QOB_MODE_REMOTE);
        daemon.start(root, false);
        if (HasFatalFailure()) return;
        identity(kThisHost, admin != nullptr ? admin : kThisHost);
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(daemon.port())).c_str(), 1);
    }
};

TEST_F(Startup, TheIdentityIsCheckedBeforeAnythingElse)
{
    int err = 0;
    // kdserviced never starts this way, and is told before any file is read.
    ASSERT_TRUE(pr__register_component(10, &err));
    EXPECT_FALSE(qtl__init_objects(0, &err));
    EXPECT_EQ(err, QTL_ERR_SERVICED_INIT_OBJECTS);
    ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTOOL, &err));

    kd_test::captured_terminal().clear();
    EXPECT_FALSE(qtl__init_objects(0, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    EXPECT_EQ(kd_test::captured_terminal(),
              "7:kdtool: Error: this host's identity and membership within a Keldrin\n"
              "7:kdtool:        administrative domain have not yet been established\n");

    struct Case {
        const char *host, *admin;
        bool ips;
        int code;
    } cases[] = {
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000", false,
         CVU_ERR_NOT_MEMBER},
        {kThisHost, "00000000-0000-0000-0000-000000000000", false, CVU_ERR_NO_ADMIN_ID},
        {kThisHost, kThisHost, false, CVU_ERR_NO_ADMIN_CONTACT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        identity(c.host, c.admin, c.ips);
        EXPECT_FALSE(qtl__init_objects(QTL_INIT_QUIET, &err));
        EXPECT_EQ(err, c.code);
    }

    // The identity alone, twice, with no connection.
    identity(kThisHost, kThisHost);
    EXPECT_TRUE(qtl__init_objects(QTL_INIT_IDENTITY_ONLY, &err)) << std::hex << err;
    EXPECT_TRUE(qtl__init_objects(QTL_INIT_IDENTITY_ONLY, &err));
    EXPECT_EQ(cvu__get_shared_conn_int(), nullptr);
    EXPECT_FALSE(qtl__term_objects(QTL_INIT_QUIET, &err));
    EXPECT_EQ(err, QTL_ERR_OBJECTS_NOT_INITIALIZED);
}

TEST_F(Startup, TheConnectionIsSharedOnce)
{
    identity(kThisHost, kThisHost);
    start_daemon();
    int err = 0;
    EXPECT_FALSE(qtl__unshare_admin_qsd_conn(&err));
    EXPECT_EQ(err, CVU_ERR_NO_SHARED_CONN);
    ASSERT_TRUE(qtl__init_objects(QTL_INIT_CONNECTION_ONLY, &err)) << std::hex << err;
    EXPECT_NE(cvu__get_shared_conn_int(), nullptr);
    EXPECT_FALSE(qtl__init_objects(QTL_INIT_CONNECTION_ONLY, &err));
    EXPECT_EQ(err, QTL_ERR_OBJECTS_INITIALIZED);
    EXPECT_FALSE(qtl__share_admin_qsd_conn(&err));
    EXPECT_EQ(err, QTL_ERR_CONN_SHARED);
    ASSERT_TRUE(qtl__term_objects(0, &err)) << std::hex << err;
    EXPECT_EQ(cvu__get_shared_conn_int(), nullptr);
}

TEST_F(Startup, OnTheAdministrativeServerTheHostIsBothNames)
{
    identity(kThisHost, kThisHost);
    start_daemon();
    int err = 0;
    ASSERT_TRUE(qtl__init_objects(0, &err)) << std::hex << err << kd_test::captured_terminal();
    const char *host = nullptr, *admin = nullptr;
    ASSERT_TRUE(cvu__get_host_name(&host, &err));
    ASSERT_TRUE(cvu__get_admin_name(&admin, &err));
    EXPECT_STREQ(host, "me");
    EXPECT_STREQ(admin, "me");
    qob_object *o = nullptr;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_SCHEDULE, nullptr, &o, &err)); // set up remotely
    qob__free(o);
    ASSERT_TRUE(qtl__term_objects(0, &err));
    EXPECT_FALSE(qob__make_shell(QOB_TYPE_HOST, nullptr, &o, &err));
    EXPECT_FALSE(cvu__get_host_id(nullptr, &err));
}

TEST_F(Startup, FailuresUndoWhatWasSetUp)
{
    identity(kThisHost, kOtherAdmin);
    start_daemon(false, kOtherAdmin);
    int err = 0;
    // This host out of service: said even when quiet.
    kd_test::captured_terminal().clear();
    EXPECT_FALSE(qtl__init_objects(QTL_INIT_QUIET, &err));
    EXPECT_EQ(err, CVU_ERR_HOST_NOT_IN_SERVICE);
    EXPECT_EQ(kd_test::captured_terminal(), "7:kdtool: Error: this host, me, is not in service to Keldrin.\n");
    EXPECT_EQ(cvu__get_shared_conn_int(), nullptr);
    EXPECT_FALSE(cvu__get_host_id(nullptr, &err));

    // The user type (row 3) cannot be set up: rows 2, 1, 0 go again.
    ASSERT_TRUE(qus__local_setup(&err));
    kd_test::captured_terminal().clear();
    EXPECT_FALSE(qtl__init_objects(0, &err));
    EXPECT_EQ(err, QOB_ERR_ALREADY_REGISTERED);
    EXPECT_NE(kd_test::captured_terminal().find("7:kdtool: Error: can't setup qus object RPC - "),
              std::string::npos)
        << kd_test::captured_terminal();
    qob_object *o = nullptr;
    EXPECT_FALSE(qob__make_shell(QOB_TYPE_CLASS, nullptr, &o, &err));
    EXPECT_FALSE(cvu__get_host_id(nullptr, &err));
    ASSERT_TRUE(qus__local_teardown(&err));

    // A retry on the same thread can succeed once the cause is gone.
    EXPECT_TRUE(qtl__init_objects(QTL_INIT_NO_SERVICE_CHECK, &err)) << std::hex << err;
    const char *admin = nullptr;
    ASSERT_TRUE(cvu__get_admin_name(&admin, &err));
    EXPECT_STREQ(admin, "boss");
}

// A program that asked to end when the administrative server's daemon goes.
KD_TEST_HELPER(startup_then_lose_connection)
{
    int err = 0;
    qtl__init();
    pr__register_arg0("/opt/kd/bin/kdtar", &err);
    pr__register_component(1, &err);
    if (!qtl__init_objects(QTL_INIT_EXIT_ON_CLOSE | QTL_INIT_NO_SERVICE_CHECK, &err)) return 3;
    kd_test::helper_ready();
    for (;;) {
        qob_object *o = nullptr;
        uu_uuid u{};
        uu__from_string(&u, kThisHost, &err);
        qob__fetch_by_uuid(QOB_TYPE_HOST, &u, &o, &err);
        qob__free(o);
        sleep(1);
    }
}

TEST_F(Startup, ALostConnectionEndsAProgramThatAskedSo)
{
    identity(kThisHost, kThisHost);
    start_daemon();
    kd_test::HelperProcess child;
    ASSERT_TRUE(child.start("startup_then_lose_connection"));
    ASSERT_TRUE(child.wait_ready());
    daemon.kill_hard();
    int status = 0;
    ASSERT_TRUE(child.wait_exit(&status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 25);
    EXPECT_NE(child.output().find("Fatal: the admin kdserviced connection has been terminated remotely."),
              std::string::npos)
        << child.output();
}

} // namespace

namespace
{

// Every module a program may touch comes up and goes down with the tools;
// nested, and leaving nothing behind (the sanitizer build checks leaks).
TEST(ToolsModules, InitAndTermNest)
{
    EXPECT_EQ(qtl__init(), QTL_VERSION);
    EXPECT_EQ(qtl__init(), QTL_VERSION);
    EXPECT_STREQ(er__text_from_code(QTL_ERR_OBJECTS_INITIALIZED), "object interface already initialized");
    EXPECT_STREQ(er__text_from_code(RRE_ERR_NOT_FOUND), "restart context not found");
    qtl__term();
    EXPECT_STREQ(er__text_from_code(QTL_ERR_CONN_SHARED), "connection handle already shared");
    qtl__term();
    qtl__term(); // a term too many does nothing
    EXPECT_EQ(tls__get_module_context(TLS_CONSUMER_QTL), nullptr);
}

} // namespace
