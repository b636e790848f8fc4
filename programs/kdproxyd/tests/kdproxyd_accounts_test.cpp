// kdproxyd's clients under real local accounts (made with useradd, members
// of the service group): the account is taken from the connection's
// credentials; a proxy started for one client serves only its own account,
// the fixed endpoint maps each account through its pre-authorisation.
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/jobs/job_manager.h"
#include "programs/kdproxyd/tests/support/proxy_fixture.h"
#include "testsupport/helper_process.h"

namespace
{

// A local account in the service group, removed at the end.
struct LocalAccount {
    std::string name;
    bool made = false;
    LocalAccount() : name("kdpx" + std::to_string(getpid() % 1000000))
    {
        made =
            std::system(("useradd -M -s /usr/sbin/nologin -G backup " + name + " >/dev/null 2>&1")
                            .c_str()) == 0;
    }
    ~LocalAccount()
    {
        if (made) std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
    }
};

class KdproxydAccounts : public kd_test::ProxyFixture
{
  protected:
    void SetUp() override
    {
        ProxyFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(account.made);
        // The account reaches the endpoints' directory.
        for (std::string dir = ipc_dir; dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
            struct stat st {
            };
            if (stat(dir.c_str(), &st) == 0) chmod(dir.c_str(), (st.st_mode & 07777) | 0011);
        }
    }
    // The client's first request, run under the account: its output line.
    std::string as_account(const std::string &endpoint)
    {
        kd_test::HelperResult r = kd_test::run_helper("qsp_client", {account.name, endpoint});
        EXPECT_TRUE(r.finished);
        EXPECT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
        return r.output;
    }
    LocalAccount account;
};

class KdproxydOneClient : public KdproxydAccounts
{
  protected:
    KdproxydOneClient() { served_proxy = false; }
};

TEST_F(KdproxydOneClient, AProxyForOneClientRefusesAnotherAccount)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    start_proxy({});
    ASSERT_FALSE(HasFatalFailure());
    std::string out = as_account("KDN-QMT-PROXY-" + std::to_string(proxyd.pid()));
    // IDENT is answered with the status (0x20008006, the account's name).
    char expected[32];
    std::snprintf(expected, sizeof expected, "connect %x", QLD_ERR_REMOTE_FAILED);
    EXPECT_NE(out.find(expected), std::string::npos) << out << proxy_log();
    EXPECT_TRUE(proxy_log_shows("refusing client of user '" + account.name + "'")) << proxy_log();
}

TEST_F(KdproxydAccounts, TheFixedEndpointNamesTheAccountFromItsCredentials)
{
    ASSERT_TRUE(make_objects([&] {
        uu_uuid cls{};
        return make_class("dba", QCL_RIGHT_TERVANEUSER, QCL_ACCESS_ALL, &cls) &&
               make_user("dbadmin", cls, account.name);
    }));
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    std::string out = as_account("KDN-QMT-PROXY");
    char expected[32];
    std::snprintf(expected, sizeof expected, "state %x", RJ_ERR_JOB_NOT_FOUND);
    EXPECT_NE(out.find(expected), std::string::npos) << out << proxy_log();
    EXPECT_TRUE(proxy_log_shows("validated user " + account.name + ": pre-auth KDN user 'dbadmin'"))
        << proxy_log();
}

} // namespace

// Runs as the account named by argv[0]: connects to endpoint argv[1] and
// asks for the state of an unknown job of dbadmin.
KD_TEST_HELPER(qsp_client)
{
    if (argc < 2) return 2;
    const passwd *pw = getpwnam(argv[0]);
    if (pw == nullptr || initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
        setuid(pw->pw_uid) != 0)
        return 3;
    qsp__init();
    qld_handle *h = nullptr;
    int err = 0;
    if (!qld__connect_buffered(argv[1], &h, &err)) {
        std::printf("connect %x\n", err);
        return 0;
    }
    int state = 0, word = 0, failure = 0;
    char text[QSP_FAILURE_TEXT_SIZE];
    qsp__get_job_state(h, "dbadmin/999", &state, &word, &failure, text, &err);
    std::printf("state %x\n", err);
    qld__disconnect_buffered(&h, &err);
    qsp__term();
    return 0;
}
