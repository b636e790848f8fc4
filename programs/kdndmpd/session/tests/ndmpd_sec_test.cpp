// The SEC requests through the real server: TLS on the control connection
// with this host's identity wallet against a DMA that proves the same
// domain, the data-connection requests refused or forwarded by the state
// of their service, and the secrets (key, logon) that need the TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/testsupport/host_certificates.h"
#include "ndmp/client/np.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/testsupport/ndmpd_engine_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Dma;
using kd_test::LoopbackMover;

constexpr uint32_t kSetCredentials = 0x20C00300, kSetEncryptkey = 0x20C00301;
constexpr uint32_t kSslListen = 0x20C00200, kDataSslConnect = 0x20C00201,
                   kDataSslListen = 0x20C00202, kMoverSslConnect = 0x20C00203,
                   kMoverSslListen = 0x20C00204, kNoEncrypt = 0x20C00205;
constexpr uint32_t kGetExtList = 0x10A;

class NdmpdSec : public kd_test::NdmpdEngine
{
  protected:
    // The test engine shows the key record the data service kept.
    NdmpdSec() { program = KDNDMPD_TEST_ENGINE; }
    void SetUp() override
    {
        kd_test::NdmpdEngine::SetUp();
        zn__init();
    }
    void TearDown() override
    {
        zn__term();
        kd_test::NdmpdEngine::TearDown();
    }

    // This side's handshake as the DMA, proving the host of wallet.
    bool handshake(Dma &d, const std::string &wallet, int *err)
    {
        zn__set_identity_wallet_loc(wallet.c_str(), err);
        zn__set_crl_loc(nullptr, err);
        return zn__ssl_handshake(ndmpGetCxt(d.conn()), ZN_HS_WALLET, err) != 0;
    }

    // The header's error of a SEC reply, or its body's when the header
    // has none (2000: no body).
    uint32_t sec(Dma &d, uint32_t code)
    {
        void *reply = nullptr;
        const int header = d.request(code, nullptr, &reply);
        uint32_t error = reply != nullptr ? static_cast<ndmp_error_reply *>(reply)->error : 2000u;
        if (reply != nullptr) ndmpFreeMessage(d.conn());
        return header != 0 ? static_cast<uint32_t>(header) : error;
    }

    // Connect, open, TLS, login.
    void secure_login(Dma &d)
    {
        ASSERT_TRUE(d.connect(server.port()));
        ASSERT_EQ(d.open(4), 0u);
        ASSERT_EQ(sec(d, kSslListen), 0u);
        int err = 0;
        ASSERT_TRUE(handshake(d, wallet(), &err)) << std::hex << err << inst.log();
        ASSERT_EQ(d.text_auth("backup", "right-pw"), 0u) << inst.log();
    }

    bool logged(const std::string &text) const
    {
        return kd_test::within(std::chrono::seconds(10),
                               [&] { return inst.log().find(text) != std::string::npos; });
    }
};

// A server with this host's identity wallet offers TLS (the word 3) beside
// its two logins, before the login as after (without a wallet it offers
// none: kdndmpd_ndmpd_config_test); TLS started and left again before the
// extensions are negotiated leaves them negotiable.
TEST_F(NdmpdSec, TheServerOffersTlsWhichLeavesTheExtensionsNegotiable)
{
    auto types = [](Dma &d) {
        void *reply = nullptr;
        EXPECT_EQ(d.request(0x108, nullptr, &reply), 0);
        if (reply == nullptr) return std::vector<uint32_t>{};
        const auto *r = static_cast<ndmp_config_get_server_info_reply *>(reply);
        std::vector<uint32_t> t(r->auth_type_val, r->auth_type_val + r->auth_type_len);
        ndmpFreeMessage(d.conn());
        return t;
    };
    const std::vector<uint32_t> offered = {1, 0x7FFFFFFFu, 3};
    ASSERT_TRUE(dma.connect(server.port()));
    ASSERT_EQ(dma.open(4), 0u);
    EXPECT_EQ(types(dma), offered) << inst.log();
    ASSERT_EQ(sec(dma, kSslListen), 0u);
    int err = 0;
    ASSERT_TRUE(handshake(dma, wallet(), &err)) << std::hex << err << inst.log();
    ASSERT_EQ(dma.text_auth("backup", "right-pw"), 0u) << inst.log();
    EXPECT_EQ(types(dma), offered) << inst.log();
    ASSERT_EQ(sec(dma, kNoEncrypt), 0u);
    ASSERT_TRUE(zn__ssl_set_bypass_mode(ndmpGetCxt(dma.conn()), 1, &err)) << std::hex << err;
    void *reply = nullptr;
    ASSERT_EQ(dma.request(kGetExtList, nullptr, &reply), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(static_cast<ndmp_config_get_ext_list_reply *>(reply)->error, 0u);
    ndmpFreeMessage(dma.conn());
}

// SSL_LISTEN before the login turns the control connection to TLS: the
// login and what follows travel inside it; NOENCRYPT keeps the session but
// returns to plain records.
TEST_F(NdmpdSec, TheControlConnectionTurnsToTlsAndBackToPlainRecords)
{
    ASSERT_TRUE(dma.connect(server.port()));
    ASSERT_EQ(dma.open(4), 0u);
    EXPECT_EQ(sec(dma, kSslListen), 0u);
    int err = 0;
    ASSERT_TRUE(handshake(dma, wallet(), &err)) << std::hex << err << inst.log();
    EXPECT_TRUE(zn__ssl_cxt_running(ndmpGetCxt(dma.conn())));
    EXPECT_TRUE(logged("ndmpdSecSslListen: zn__ssl_handshake completed successfully"));
    ASSERT_EQ(dma.text_auth("backup", "right-pw"), 0u) << inst.log();
    EXPECT_EQ(sec(dma, kDataSslConnect), uint32_t{NDMP_ILLEGAL_STATE_ERR});

    EXPECT_EQ(sec(dma, kNoEncrypt), 0u);
    ASSERT_TRUE(zn__ssl_set_bypass_mode(ndmpGetCxt(dma.conn()), 1, &err)) << std::hex << err;
    EXPECT_TRUE(logged("ndmpdSecSslNoencrypt: zn__ssl_set_bypass_mode completed successfully"));
    // The server reads the plain record that follows.
    EXPECT_EQ(sec(dma, kMoverSslConnect), uint32_t{NDMP_ILLEGAL_STATE_ERR});
}

// A DMA whose certificate another domain signed is not taken: the server's
// handshake fails and the connection is given up.
TEST_F(NdmpdSec, APeerOfAnotherDomainIsRefused)
{
    kd_test::ScratchDir other_dir;
    kd_test::HostCertificates other;
    ASSERT_TRUE(other.make(other_dir.path()));
    ASSERT_TRUE(other.host(kd_test::kNdmpdHostUuid));
    ASSERT_TRUE(dma.connect(server.port()));
    ASSERT_EQ(dma.open(4), 0u);
    EXPECT_EQ(sec(dma, kSslListen), 0u);
    int err = 0;
    EXPECT_FALSE(handshake(dma, other.wallet_dir(kd_test::kNdmpdHostUuid), &err));
    EXPECT_TRUE(logged("ndmpdSecSslListen: failure to negotiate SSL connection"));
    EXPECT_NE(dma.text_auth("backup", "right-pw"), 0u);
}

// The data-connection requests need their service: without it 19; DATA_SSLLISTEN also needs the
// data service CONNECTED.
TEST_F(NdmpdSec, DataConnectionRequestsNeedTheirService)
{
    login(dma);
    for (uint32_t code : {kDataSslConnect, kDataSslListen, kMoverSslConnect, kMoverSslListen}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(sec(dma, code), uint32_t{NDMP_ILLEGAL_STATE_ERR});
    }
    EXPECT_TRUE(logged("ndmpdSecDataSsllisten: ds is not in connected state"));
    EXPECT_TRUE(logged("ndmpdSecMoverSsllisten: mover is not in active state"));
    // A connect that fails leaves the data service IDLE.
    ASSERT_NE(kd_test::connect_to_closed_port(dma), NDMP_NO_ERR);
    EXPECT_EQ(sec(dma, kDataSslListen), uint32_t{NDMP_ILLEGAL_STATE_ERR});
    // DATA_SSLCONNECT reaches the service, which has no connection to
    // secure.
    EXPECT_EQ(sec(dma, kDataSslConnect), 0x20C00201u) << data_log();
}

} // namespace

namespace
{

struct Key {
    uint32_t words[6];
    std::string hash, salt, material;
};

uint32_t set_key(Dma &d, Key k)
{
    ndmp_kdn_set_encryptkey_request q{};
    std::memcpy(q.value, k.words, sizeof q.value);
    q.hash_len = static_cast<uint32_t>(k.hash.size());
    q.hash = k.hash.data();
    q.salt_len = static_cast<uint32_t>(k.salt.size());
    q.salt = k.salt.data();
    q.material_len = static_cast<uint32_t>(k.material.size());
    q.material = k.material.data();
    return d.body_error(kSetEncryptkey, &q);
}

// The record as the data service keeps it, in hex: the words in host
// order, each field zero-filled to 20, 16 and 40 bytes.
std::string record_hex(const Key &k)
{
    std::string bytes(reinterpret_cast<const char *>(k.words), sizeof k.words);
    bytes += k.hash + std::string(20 - k.hash.size(), '\0');
    bytes += k.salt + std::string(16 - k.salt.size(), '\0');
    bytes += k.material + std::string(40 - k.material.size(), '\0');
    std::string hex;
    for (unsigned char c : bytes) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", c);
        hex += h;
    }
    return hex;
}

uint32_t credentials(Dma &d, std::vector<std::pair<std::string, std::string>> list)
{
    std::vector<ndmp_pval> v;
    for (auto &[name, value] : list)
        v.push_back(ndmp_pval{name.data(), value.data()});
    ndmp_kdn_pval_list q{static_cast<uint32_t>(v.size()), v.data()};
    return d.body_error(kSetCredentials, &q);
}

} // namespace

// Without TLS neither secret is taken; over TLS the key record reaches the
// engine byte for byte, zero bytes anywhere included, and a field longer
// than the record holds is refused with nothing kept.
TEST_F(NdmpdSec, TheKeyRecordArrivesWholeAndOnlyOverTls)
{
    {
        Dma plain;
        login(plain);
        LoopbackMover mover;
        ASSERT_EQ(connect(mover, &plain), NDMP_NO_ERR) << data_log();
        EXPECT_EQ(set_key(plain, {{1, 2, 3, 4, 5, 6}, "h", "s", "m"}), NDMP_NOT_AUTHORIZED_ERR);
        EXPECT_EQ(credentials(plain, {{"u", "g"}, {"*", "u"}, {"pw", "1"}}),
                  NDMP_NOT_AUTHORIZED_ERR);
        EXPECT_TRUE(posted(kLog, "can only be sent over an encrypted control connection", &plain));
    }
    secure_login(dma);
    const std::string h20 = "ABCDEFGHIJKLMNOPQRST";
    const Key too_long[] = {{{1}, h20 + "U", "s", "m"},
                            {{1}, "h", std::string(17, 's'), "m"},
                            {{1}, "h", "s", std::string(41, 'm')}};
    const Key keys[] = {
        // zeros first, in the middle, last (before the fill)
        {{2, 1, 1, 1700000000, 0, 2},
         std::string("\0hash", 5),
         std::string("sa\0lt", 5),
         std::string("material\0", 9)},
        {{7, 0, 0xFFFFFFFF, 1, 2, 3}, h20, "saltsaltsaltsalt", std::string(40, '\xA5')},
        {{0, 0, 0, 0, 0, 0}, "", "", ""},
    };
    {
        // Nothing of a refused key is kept.
        LoopbackMover mover;
        ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
        for (const Key &bad : too_long)
            EXPECT_EQ(set_key(dma, bad), NDMP_ILLEGAL_ARGS_ERR);
        const size_t from = dma.posts().size();
        ASSERT_EQ(begin(kStartBackup, tree("blocks=0")), NDMP_NO_ERR) << data_log();
        EXPECT_TRUE(halted(1, from)) << data_log();
        for (size_t i = from; i < dma.posts().size(); ++i)
            EXPECT_EQ(dma.posts()[i].text.find("test engine: key"), std::string::npos);
        stop();
    }
    for (const Key &k : keys) {
        SCOPED_TRACE(record_hex(k));
        LoopbackMover mover;
        ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
        EXPECT_EQ(set_key(dma, k), NDMP_NO_ERR) << data_log();
        const size_t from = dma.posts().size();
        ASSERT_EQ(begin(kStartBackup, tree("blocks=0")), NDMP_NO_ERR) << data_log();
        EXPECT_TRUE(posted(kLog, "test engine: key " + record_hex(k) + "\n")) << data_log();
        EXPECT_TRUE(halted(1, from)) << data_log();
        stop();
    }
    // No key byte reaches a log of the server.
    EXPECT_EQ(data_log().find(h20), std::string::npos);
    EXPECT_EQ(inst.log().find(h20), std::string::npos);
}

// Credential lists that name no logon: the DMA's first pair is the Unix
// name and group, the logons follow as pairs of pairs.
TEST_F(NdmpdSec, CredentialListsWithoutALogonAreRefused)
{
    secure_login(dma);
    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
    using List = std::vector<std::pair<std::string, std::string>>;
    const struct {
        List list;
        uint32_t error;
        const char *logged;
    } cases[] = {
        {{}, NP_ERR_ILLEGAL_ARGS, "no credentials list supplied"},
        {{{"u", "g"}, {"*", "nobody"}}, NP_ERR_ILLEGAL_ARGS, "malformed credentials list supplied"},
        {{{"u", "g"}}, CVD_ERR_NO_DOMAIN, "no Windows logon credentials supplied"},
        {{{"u", "g"}, {"elsewhere", "nobody"}, {"secret-pw", "1"}},
         0x20009936,
         "unable to determine logon credentials"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(credentials(dma, c.list), c.error) << data_log();
        EXPECT_TRUE(in_data_log(std::string("svc_datakdnsetcredentials: ") + c.logged));
    }
    EXPECT_EQ(data_log().find("secret-pw"), std::string::npos);
}

// A local account made for the test: a wrong password is refused, the
// right one makes the data service that account for good. Making the
// account and taking its identity need root.
TEST_F(NdmpdSec, TheRightPasswordMakesTheDataServiceTheAccount)
{
    if (geteuid() != 0) GTEST_SKIP() << "making an account and changing identity need root";
    const std::string name = "kdt" + std::to_string(getpid());
    ASSERT_EQ(std::system(("useradd -M -s /usr/sbin/nologin " + name + " && echo '" + name +
                           ":Right-pw-42' | chpasswd")
                              .c_str()),
              0);
    struct Remove {
        std::string name;
        ~Remove() { std::system(("userdel " + name + " >/dev/null 2>&1").c_str()); }
    } remove{name};
    secure_login(dma);
    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
    EXPECT_EQ(credentials(dma, {{name, name}, {"*", name}, {"Wrong-pw-7", "1"}}),
              static_cast<uint32_t>(NP_ERR_LOGIN))
        << data_log();
    EXPECT_TRUE(in_data_log("svc_datakdnsetcredentials: could not login as"));
    EXPECT_EQ(credentials(dma, {{name, name}, {"*", name}, {"Right-pw-42", "1"}}), 0u)
        << data_log();
    EXPECT_TRUE(in_data_log("svc_datakdnsetcredentials: successfully changed identity to"));
    // The data service runs as the account from now on.
    EXPECT_EQ(std::system(("pgrep -u " + name + " >/dev/null").c_str()), 0);
    for (const std::string &log : {data_log(), inst.log()}) {
        EXPECT_EQ(log.find("Right-pw-42"), std::string::npos);
        EXPECT_EQ(log.find("Wrong-pw-7"), std::string::npos);
    }
}

namespace
{

// The mover's end of a TLS data connection: the bytes as they cross the
// wire are kept, and a TLS server proving the host of wallet reads what
// they carry.
class TlsMover
{
  public:
    TlsMover(int wire, std::string wallet, size_t expected)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        relay_ = std::thread([this, wire, inner = pair[0]] { relay(wire, inner); });
        server_ = std::thread([this, tls = pair[1], wallet, expected] {
            zn__init();
            int err = 0;
            zn__set_identity_wallet_loc(wallet.c_str(), &err);
            zn__set_crl_loc(nullptr, &err);
            zn_cxt *cxt = nullptr;
            if (zn__create_cxt(tls, &cxt, &err) &&
                (handshake_ok = zn__ssl_handshake(cxt, ZN_HS_SERVER | ZN_HS_WALLET, &err) != 0)) {
                char buf[4096];
                while (plain.size() < expected) {
                    int n = 0, sock_err = 0;
                    if (!zn__readwrap(cxt, buf, sizeof buf, 20, &n, &sock_err, &err) || n == 0)
                        break;
                    plain.append(buf, static_cast<size_t>(n));
                }
            }
            if (cxt != nullptr) {
                if (zn__ssl_cxt_running(cxt)) zn__ssl_terminate(cxt, &err);
                zn__destroy_cxt(&cxt, &err);
            }
            ::close(tls);
            zn__term();
        });
    }
    ~TlsMover() { join(); }
    void join()
    {
        if (server_.joinable()) server_.join();
        stop_ = true;
        if (relay_.joinable()) relay_.join();
    }

    bool handshake_ok = false;
    std::string plain, wire_bytes; // read after join()

  private:
    void relay(int wire, int inner)
    {
        pollfd p[2] = {{wire, POLLIN, 0}, {inner, POLLIN, 0}};
        char buf[16384];
        while (!stop_) {
            if (poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    p[i].fd = -1;
                    continue;
                }
                if (i == 0) wire_bytes.append(buf, static_cast<size_t>(n));
                // Either side may have closed by now: no SIGPIPE for the test.
                if (::send(i == 0 ? inner : wire, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    p[i].fd = -1;
            }
        }
        ::close(inner);
    }

    std::thread relay_, server_;
    std::atomic<bool> stop_{false};
};

} // namespace

// DATA_SSLCONNECT secures the data connection with both hosts proven: a
// test-engine backup then puts none of its bytes in clear on the wire.
TEST_F(NdmpdSec, ABackupOverATlsDataConnectionShowsNothingInClear)
{
    login(dma);
    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
    constexpr size_t kBlocks = 4, kBlock = 2048;
    TlsMover tls(mover.fd(), wallet(), kBlocks * kBlock);
    EXPECT_EQ(sec(dma, kDataSslConnect), 0u) << data_log();
    EXPECT_TRUE(in_data_log("svc_datasslconnect:    SSL handshake completed successfully"));
    const size_t from = dma.posts().size();
    ASSERT_EQ(begin(kStartBackup, tree("blocks=4 seed=3")), NDMP_NO_ERR) << data_log();
    EXPECT_TRUE(halted(1, from)) << data_log();
    tls.join();
    EXPECT_TRUE(tls.handshake_ok);
    ASSERT_EQ(tls.plain.size(), kBlocks * kBlock) << data_log();
    // The test engine's pattern past each block's stamp.
    for (size_t i = 4; i < kBlock; ++i)
        ASSERT_EQ(static_cast<unsigned char>(tls.plain[kBlock + i]),
                  static_cast<unsigned char>((i * 131 + 3 + i / 977) % 251))
            << i;
    EXPECT_EQ(tls.wire_bytes.find(tls.plain.substr(kBlock + 100, 32)), std::string::npos);
    EXPECT_GT(tls.wire_bytes.size(), kBlocks * kBlock);
}
