// Text logins against the user objects of the domain, whose administrative
// server (and this host's service daemon) is the core tests' service
// daemon, reached over SSL with this host's certificate; and the query of
// another vendor's DMA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/objects/host_objects.h"
#include "core/objects/user_objects.h"
#include "core/testsupport/host_certificates.h"
#include "core/testsupport/service_daemon.h"
#include "core/tools/tests/login_fixture.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/testsupport/ndmpd_dma.h"
#include "programs/testsupport/kdndmpd_server.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Runs text logins end to end against a real kdndmpd. The fixture first puts a wallet, a host
// identity, a host object and four users into the database that Login provides. start() then
// brings up the service daemon and points kdndmpd at it through environment variables, so it
// relies on all that SetUp wrote. Each test calls start() itself, talks to the server's port as a
// DMA, and judges the answer codes, the server's log or the other program's output.
const char kAdminIp[] = "127.0.0.2";
// start() gives the first two names the daemon's IPv4 loopback address and the last its IPv6 one,
// each ending in the daemon's port, as in 127_0_0_1_<port>.
constexpr const char *kMaps[] = {"TBR_MAP_127_0_0_2_400", "TBR_MAP_127_0_0_1_400",
                                 "TBR_MAP_0_0_0_0_0_0_0_1_400"};

class NdmpdLogin : public kd_test::Login
{
  protected:
    kd_test::HelperProcess daemon;
    kd_test::ScratchDir certs_dir;
    kd_test::HostCertificates certs;
    kd_test::NdmpdServer server;
    kd_test::NdmpdInstallation inst;

    void SetUp() override
    {
        Login::SetUp();
        ASSERT_TRUE(certs.make(certs_dir.path()));
        ASSERT_TRUE(certs.host(kd_test::kNdmpdHostUuid));
        const std::string at = certs_dir.path();
        // Makes a revocation list with the test CA, then fills the database's wallet directory
        // with this host's certificate files and that list as crl.txt. The file names are
        // relative, hence the cd first. The steps are chained with &&, so a failure in one of them
        // gives a nonzero status and ends SetUp here.
        ASSERT_EQ(
            std::system(("cd '" + at +
                         "' && openssl ca -config ca.cnf -gencrl -cert root.pem -keyfile "
                         "root.key -out root.crl >/dev/null 2>&1 && mkdir -p '" +
                         db + "/wallet' && cp -r '" + certs.wallet_dir(kd_test::kNdmpdHostUuid) +
                         "'/. '" + db + "/wallet/' && cp root.crl '" + db + "/wallet/crl.txt'")
                            .c_str()),
            0);
        cvu_host_id id{};
        int err = 0;
        uu__from_string(&id.host, kd_test::kNdmpdHostUuid, &err);
        id.admin = id.host;
        tx__add_to_text_list(&id.admin_ips, kAdminIp, 0, &err);
        ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
        tx__free_text_list(&id.admin_ips);
        create_object<qho_host>(
            QOB_TYPE_HOST, "me",
            [&](qho_host *h) {
                int e = 0;
                uu__from_string(&h->header.uuid, kd_test::kNdmpdHostUuid, &e);
                h->in_service = 1;
                h->access_mode = QHO_ACCESS_KD;
                h->preferred_index = QHO_PNI_NONE;
                tx__add_to_text_list(&h->ip_names, kAdminIp, 0, &e);
            },
            nullptr);
        // The users differ in password and NDMP right, so that each refusal has one cause: "plain"
        // has the right password but no right, "nopass" has the right but no password. The
        // 127-letter name is the longest that a login below gets through with.
        qob_object *cls = create_class("ndmp-users", 0);
        user("backup", cls, "right-pw", true);
        user("nopass", cls, "", true);
        user("plain", cls, "right-pw", false);
        user(std::string(127, 'u'), cls, "", true);
        inst.root = root;
        inst.temp = temp;
        inst.env = {"KDREGISTRY=" + root + "/registry"};
    }

    void TearDown() override
    {
        server.stop();
        for (const char *v : kMaps)
            unsetenv(v);
        Login::TearDown();
    }

    // An empty password leaves QUS_FLAG_PASSWORD clear and stores no hash, which makes a user
    // without a password rather than one whose password is the empty string. The hash is computed
    // from u->salt, so the salt has to be set before it.
    static void user(const std::string &name, qob_object *cls, const std::string &password,
                     bool ndmp)
    {
        uu_uuid class_uuid = cls->uuid;
        create_object<qus_user>(
            QOB_TYPE_USER, name,
            [&](qus_user *u) {
                u->class_uuid = class_uuid;
                std::strcpy(u->salt, "0A1B2C3D");
                int err = 0;
                if (!password.empty()) {
                    u->flags |= QUS_FLAG_PASSWORD;
                    EXPECT_TRUE(qus__hash_password(password.c_str(), u->salt, u->hash, &err));
                }
                if (ndmp) u->flags |= QUS_FLAG_NDMP;
            },
            nullptr);
    }

    // The order is fixed by the port: the daemon must be ready before its port can be asked for,
    // and kdndmpd's environment can be built only once the port is known.
    void start()
    {
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon,
                                 {"admin", "login", "qsd", "rights=3",
                                  "wallet=" + certs.wallet_dir(kd_test::kNdmpdHostUuid)}));
        ASSERT_TRUE(daemon.wait_ready());
        const std::string p = std::to_string(kd_test::service_daemon_port(daemon));
        std::vector<std::string> env = {std::string(kMaps[0]) + "=127_0_0_1_" + p,
                                        std::string(kMaps[1]) + "=127_0_0_1_" + p,
                                        std::string(kMaps[2]) + "=0_0_0_0_0_0_0_1_" + p};
        ASSERT_TRUE(server.start(KDNDMPD_PROGRAM, inst, {}, env)) << server.output();
    }
};

TEST_F(NdmpdLogin, TextLoginsNeedTheRightAndThePassword)
{
    start();
    const std::string long_name(127, 'u'), too_long(128, 'u');
    // Answer 4 covers a wrong password, a missing right, an unknown user and an overlong name
    // alike, so the causes are told apart by the log afterwards. The order of the first two rows
    // matters: "backup" fails and then succeeds, which yields the "after earlier failure" line
    // although each case has a connection of its own.
    struct Case {
        std::string user, password;
        uint32_t answer;
    } cases[] = {
        {"backup", "wrong-pw", 4}, {"backup", "right-pw", 0}, {"backup", "", 4},
        {"nopass", "", 0},         {"nopass", "anything", 4}, {"plain", "right-pw", 4},
        {"nobody", "", 4},         {long_name, "", 0},        {too_long, "", 4},
    };
    for (const Case &c : cases) {
        kd_test::Dma dma;
        ASSERT_TRUE(dma.connect(server.port()));
        ASSERT_EQ(dma.open(4), 0u);
        EXPECT_EQ(dma.text_auth(c.user.c_str(), c.password.c_str()), c.answer)
            << c.user.substr(0, 10) << "/" << c.password << "\n"
            << inst.log();
    }
    {
        kd_test::Dma dma;
        ASSERT_TRUE(dma.connect(server.port()));
        ASSERT_EQ(dma.open(4), 0u);
        // An MD5 login is answered with 9 even for a user who may log in, not with the 4 of a
        // failed text login.
        ndmp_connect_client_auth_request md5{};
        md5.auth_data.auth_type = 2;
        md5.auth_data.u.auth_md5.auth_id = const_cast<char *>("backup");
        EXPECT_EQ(dma.body_error(0x901, &md5), 9u);
    }
    const std::string log = inst.log();
    EXPECT_NE(log.find("wrong password presented for user backup"), std::string::npos) << log;
    EXPECT_NE(log.find("user plain is not an authorized NDMP server user."), std::string::npos);
    EXPECT_NE(log.find("ndmpdConnectClientAuth: user name too long"), std::string::npos);
    EXPECT_NE(log.find("can't fetch presented user nobody"), std::string::npos);
    // The 128-letter name is turned away for its length before any lookup, so no fetch failure may
    // be logged for it.
    EXPECT_EQ(log.find("can't fetch presented user " + too_long), std::string::npos);
    EXPECT_NE(log.find("authorization succeeded by user backup after earlier failure."),
              std::string::npos);
    // No password may reach the log, whether it was accepted or refused.
    for (const char *secret : {"right-pw", "wrong-pw", "anything"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(NdmpdLogin, AnotherVendorsDmaQueriesTheServer)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    start();
    const std::string root = kd_test::ndmjob_root();
    // Runs ndmjob once and returns its output. The agent argument reads
    // host:port/flags,user,password, with 4t asking for protocol version 4 and a text login. The
    // exit status is collected but not compared, because the refused login comes through here as
    // well and both are judged by their output.
    auto query = [&](const std::string &password) {
        kd_test::OutsideProgram ndmjob;
        EXPECT_TRUE(ndmjob.start(
            root + "/usr/lib/amanda/ndmjob",
            {"-q", "-D", "127.0.0.1:" + std::to_string(server.port()) + "/4t,backup," + password},
            {"LD_LIBRARY_PATH=" + root + "/usr/lib/x86_64-linux-gnu/amanda"}));
        ndmjob.close_input();
        int status = 0;
        EXPECT_TRUE(ndmjob.wait_exit(&status));
        return ndmjob.output();
    };
    std::string out = query("right-pw");
    for (const char *text :
         {"Tervane", "Keldrin NDMP server", "10.4.0.3.0.", " (running Tervane's KD NDMP server)",
          "tar", "HISTORY", "DIRECT", "LEVEL"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_NE(query("wrong-pw").find("connect-auth-text-failed"), std::string::npos);
}

} // namespace
