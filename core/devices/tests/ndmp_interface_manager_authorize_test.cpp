// Authorizing NDMP connections: the type chosen from what the server offers
// and the host wants, the MD5 digest, stored passwords, refusals, the
// token of a host with a service daemon.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include <sys/socket.h>
#include <thread>

#include "core/security/network_security.h"
#include "core/testsupport/host_certificates.h"
#include "core/testsupport/service_daemon.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Owned;

class QnpAuthorize : public kd_test::NdmpInterface
{
  protected:
    int connect_with(const std::function<void(qho_host *)> &fill, int *err)
    {
        Owned<qho_host> host{ndmp_host("host-" + std::to_string(++made), fill)};
        return qnp__connect(host.get(), 0, &conn, err);
    }
    int made = 0;
};

TEST_F(QnpAuthorize, TextByDefaultAndAWrongPasswordNamed)
{
    start({});
    int err = 0;
    ASSERT_TRUE(connect_with(nullptr, &err)) << std::hex << err;
    EXPECT_TRUE(printed("auth type 1"));
    ASSERT_TRUE(qnp__disconnect(&conn, 0, &err));

    auto wrong = [](qho_host *h) {
        mm__free("test", h->ndmp_password);
        h->ndmp_password = dup("wrong");
    };
    EXPECT_FALSE(connect_with(wrong, &err));
    EXPECT_EQ(err, QNP_ERR_AUTH_FAILED) << std::hex << err;
    EXPECT_EQ(conn, nullptr);
}

TEST_F(QnpAuthorize, Md5UsesTheFirst32CharactersOfAPassword)
{
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    // The server's digest (of its own making) is over the first 32.
    start({"offer=text,md5", "password=" + forty.substr(0, 32)});
    int err = 0;
    ASSERT_TRUE(connect_with(
        [&](qho_host *h) {
            mm__free("test", h->ndmp_password);
            h->ndmp_password = dup(forty.c_str());
        },
        &err))
        << std::hex << err;
    EXPECT_TRUE(printed("request 0x103")); // the challenge
    EXPECT_FALSE(printed("auth type 1"));
}

TEST_F(QnpAuthorize, WantedTypesMustBeOffered)
{
    start({"offer=text"});
    int err = 0;
    EXPECT_FALSE(connect_with([](qho_host *h) { h->ndmp_auth = QHO_AUTH_MD5; }, &err));
    EXPECT_EQ(err, QNP_ERR_FORCED_AUTH) << std::hex << err;
    EXPECT_FALSE(printed("request 0x901"));
}

TEST_F(QnpAuthorize, AHostReachedOnlyThroughNdmpPassesOverTheOfferedToken)
{
    // Such a host has no service daemon to hand out a token: the account
    // logs in instead, and a host that wants only what is left is refused.
    start({"offer=token,text"});
    int err = 0;
    ASSERT_TRUE(connect_with(nullptr, &err)) << std::hex << err;
    EXPECT_TRUE(printed("auth type 1"));
    ASSERT_TRUE(qnp__disconnect(&conn, 0, &err));
    EXPECT_FALSE(connect_with([](qho_host *h) { h->ndmp_auth = QHO_AUTH_MD5; }, &err));
    EXPECT_EQ(err, QNP_ERR_FORCED_AUTH) << std::hex << err;
}

TEST_F(QnpAuthorize, NoneWhenThatIsAllTheServerOffers)
{
    start({"offer=none"});
    int err = 0;
    ASSERT_TRUE(connect_with(nullptr, &err)) << std::hex << err;
    EXPECT_TRUE(printed("auth type 0"));
}

TEST_F(QnpAuthorize, SslComesFirstAndNothingGoesOutWithoutIt)
{
    // No wallets here: the handshake fails, and the password must not then
    // travel in the clear.
    start({"offer=text,ssl"});
    int err = 0;
    EXPECT_FALSE(connect_with(nullptr, &err));
    EXPECT_NE(err, 0);
    EXPECT_TRUE(printed("request 0x20C00200")); // SEC_SSL_LISTEN
    EXPECT_FALSE(printed("request 0x901"));

    // With "securecomms" off the offer of SSL is passed over.
    write_admin(class_file("security"), "securecomms:                0\n");
    cvcf__free_all_class_data();
    ASSERT_TRUE(connect_with(nullptr, &err)) << std::hex << err;
    EXPECT_EQ(count("request 0x20C00200"), 1);
    EXPECT_TRUE(printed("auth type 1"));
}

TEST_F(QnpAuthorize, SslGoesPlainOnlyAfterTheSecretsCrossed)
{
    kd_test::ScratchDir dir;
    kd_test::HostCertificates certs;
    ASSERT_TRUE(certs.make(dir.path()));
    ASSERT_TRUE(certs.host("ndmp-server"));
    ASSERT_TRUE(certs.host("ndmp-client"));
    setenv("KD_NDMP_TEST_WALLET", certs.wallet_dir("ndmp-server").c_str(), 1);
    start({"offer=text,ssl"});
    unsetenv("KD_NDMP_TEST_WALLET");
    int err = 0;
    ASSERT_TRUE(zn__set_identity_wallet_loc(certs.wallet_dir("ndmp-client").c_str(), &err));
    // This test domain keeps no revocation list.
    zn__set_crl_loc(nullptr, &err);
    ASSERT_TRUE(connect_with(nullptr, &err)) << std::hex << err << server.output();
    std::string log = server.output();
    size_t listen = log.find("request 0x20C00200"), auth = log.find("request 0x901"),
           plain = log.find("request 0x20C00205");
    ASSERT_NE(plain, std::string::npos) << log;
    EXPECT_LT(listen, auth);
    EXPECT_LT(auth, plain);
    EXPECT_TRUE(printed("ssl listen 1 0x0"));
}

TEST_F(QnpAuthorize, OnlyAStoredPasswordIsDeciphered)
{
    // 32 hexadecimal digits are the stored form: deciphering needs the key
    // wallet of the administrative server, which this domain lacks, so the
    // failure shows the password went there and was never sent.
    const std::string hex32 = "00112233445566778899aabbccddeeff";
    start({"password=" + hex32.substr(0, 31)});
    int err = 0;
    EXPECT_FALSE(connect_with(
        [&](qho_host *h) {
            mm__free("test", h->ndmp_password);
            h->ndmp_password = dup(hex32.c_str());
        },
        &err));
    EXPECT_NE(err, 0);
    EXPECT_NE(err, QNP_ERR_AUTH_FAILED) << std::hex << err;
    EXPECT_FALSE(printed("auth type"));

    // 31 and 33 digits are sent as they are.
    for (size_t n : {size_t(31), size_t(33)}) {
        std::string pw = (hex32 + "0").substr(0, n);
        kd_test::HelperProcess s;
        ASSERT_TRUE(s.start(kd_test::kNdmpTestServer, {"password=" + pw}));
        ASSERT_TRUE(s.wait_ready());
        port = kd_test::ndmp_test_server_port(s);
        ASSERT_TRUE(connect_with(
            [&](qho_host *h) {
                mm__free("test", h->ndmp_password);
                h->ndmp_password = dup(pw.c_str());
            },
            &err))
            << n << std::hex << " " << err;
        ASSERT_TRUE(qnp__disconnect(&conn, 0, &err));
    }
}

} // namespace

// A host with a service daemon: its token is asked while the newly started
// NDMP server has not yet said its status, not after its login questions.
// The server here accepts and says nothing until the daemon has handed out
// a token; asked only after the status, no token ever comes.
TEST_F(QnpAuthorize, AServicedHostsTokenIsAskedWhileItsServerStarts)
{
    kd_test::HelperProcess daemon;
    ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon, {"qsd", "rights=3", "print"}));
    ASSERT_TRUE(daemon.wait_ready());
    const int daemon_port = kd_test::service_daemon_port(daemon);
    ASSERT_GT(daemon_port, 0);
    // A connection to a service daemon presents this host's names.
    int err = 0;
    ASSERT_TRUE(cvu__register_host_data("me", nullptr, "me", nullptr, &err)) << std::hex << err;
    const char *route = "TBR_MAP_127_0_0_1_400";
    setenv(route, ("127_0_0_1_" + std::to_string(daemon_port)).c_str(), 1);

    const int listener = kd_test::listen_on_loopback(1, &port);
    ASSERT_GE(listener, 0);

    bool asked_while_silent = false;
    std::thread silent_server([&] {
        const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        asked_while_silent = daemon.until_output(
            [&] { return daemon.output().find("INQ_NDMPD") != std::string::npos; },
            std::chrono::seconds(20));
        close(c);
    });
    EXPECT_FALSE(connect_with([](qho_host *h) { h->access_mode = QHO_ACCESS_KD; }, &err));
    silent_server.join();
    close(listener);
    unsetenv(route);
    EXPECT_TRUE(asked_while_silent) << daemon.output();
}
