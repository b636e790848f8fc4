// The certificate (QZN, module 170) and key (QSE, module 133) requests of
// the real program as the administrative server of a test domain, over
// plain connections: what a peer without certificate is refused, a
// certified host asking again, bulk offsets, key material kept from every
// peer that no certificate proves, and keys that outlive a SIGKILL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"

#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "programs/kdserviced/tests/support/svcd_domain_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

// The member's uuid in network form: every byte the same.
constexpr unsigned char kSecurityRequestsMemberByte = 0x33;
constexpr size_t kKeyMaterialAt = 56;
constexpr size_t kKeyHashAt = 20;
constexpr size_t kHashSize = 20;

class KdservicedSecurityRequests : public kd_test::ServicedDomainFixture
{
  protected:
    void SetUp() override
    {
        ServicedDomainFixture::SetUp();
        if (HasFatalFailure()) return;
        make_member();
    }
    // An identified plain peer whose IDENT names the member host.
    bool greet_as_member(RawPeer *p) const
    {
        if (!p->connect(daemon.port())) return false;
        Bytes ident = RawPeer::ident_body();
        std::fill_n(ident.begin() + CVD_IDENT_REQ_HOST_AT, 16, kSecurityRequestsMemberByte);
        RawMessage m;
        if (!p->send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, ident, 5) || !p->read(&m) ||
            m.message != GEN__IDENT_RES_MT)
            return false;
        Bytes su(108, 0);
        su[8] = 'u';
        return p->send(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, su, 1) && p->read(&m) &&
               m.message == GEN__SET_USER_RES_MT;
    }
    static Bytes sized(uint32_t n, unsigned char fill)
    {
        Bytes b(4 + n, fill);
        kd_test::put_word(b, 0, n);
        return b;
    }
    static Bytes member_body(size_t total)
    {
        Bytes b(total - NS_HEADER_SIZE, 0);
        std::fill_n(b.begin(), 16, kSecurityRequestsMemberByte);
        return b;
    }
    static Bytes create_key(uint32_t type, unsigned char pass_fill)
    {
        Bytes b = member_body(QSE_CREATEKEY_REQ_LEN);
        kd_test::put_word(b, 16, type);
        kd_test::put_word(b, 20, QSE_ALG_AES256);
        kd_test::put_word(b, 24, QSE_CREATE_CURRENT | QSE_CREATE_STORE);
        std::fill_n(b.begin() + 28, QSE_PASSPHRASE_SIZE, pass_fill);
        return b;
    }
    static Bytes get_current()
    {
        Bytes b = member_body(QSE_GETKEY_REQ_LEN);
        kd_test::put_word(b, 16, QSE_ALG_AES256);
        kd_test::put_word(b, 20, QSE_GET_CURRENT);
        return b;
    }
    // The member's current key block by GETKEYINFO; empty when refused.
    Bytes key_info(RawPeer *p) const
    {
        RawMessage m;
        if (p->status_of(CVD_MODULE_QSE, QSE__GETKEYINFO_REQ_MT, get_current(), 0, &m) != 0 ||
            m.message != QSE__GETKEYINFO_RES_MT)
            return {};
        return m.body;
    }
};

TEST_F(KdservicedSecurityRequests, CertificateRequestsOfAPeerWithoutCertificate)
{
    // The member's host object says it is certified already.
    const std::string object = inst.admin + "/config/host/" + kMemberName;
    std::string text = kd_test::read_file(object);
    size_t at = text.find("0x0\n", text.find("flags:"));
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 4, "0x1\n");
    kd_test::write_file(object, text);
    plain_security();
    start();
    RawPeer p;
    ASSERT_TRUE(greet_as_member(&p));
    EXPECT_EQ(p.status_of(CVD_MODULE_QZN, QZN__RPC_CERT_REQ_MT, sized(64, 'r')),
              CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_TRUE(log_shows(std::string("unexpected certificate request from host ") + kMember))
        << log();
    EXPECT_FALSE(kd_test::exists(inst.admin + "/state/host/" + kMemberName + "/certificate.txt"));

    // Recovery passwords and revocations need a proven host on SSL.
    EXPECT_EQ(p.status_of(CVD_MODULE_QZN, QZN__ENCRYPT_RCVPWD_REQ_MT, sized(16, 'p')),
              QZN_ERR_NEEDS_SECURE_CONNECTION);
    EXPECT_EQ(p.status_of(CVD_MODULE_QZN, QZN__DECRYPT_RCVPWD_REQ_MT, sized(16, 'p')),
              QZN_ERR_NEEDS_SECURE_CONNECTION);
    EXPECT_EQ(
        p.status_of(CVD_MODULE_QZN, QZN__RPC_REVOKE_REQ_MT, Bytes(16, kSecurityRequestsMemberByte)),
        QZN_ERR_NEEDS_SECURE_CONNECTION);
    EXPECT_EQ(p.status_of(CVD_MODULE_QZN, QZN__ENCRYPT_RCVPWD_REQ_MT, Bytes(10, 0)),
              CVD_ERR_MALFORMED);

    // The revocation list is public: fetched in chunks; an offset at or past
    // its end is refused.
    RawMessage m;
    ASSERT_EQ(p.status_of(CVD_MODULE_QZN, QZN__RPC_CRL_REQ_MT, Bytes(4, 0), 0, &m), 0);
    ASSERT_EQ(m.message, QZN__BULK_RES_MT);
    uint32_t total = kd_test::word_at(m.body, QZN_BULK_LENGTH_AT) +
                     kd_test::word_at(m.body, QZN_BULK_REMAINING_AT);
    EXPECT_EQ(total, kd_test::read_file(inst.admin + "/security/crl.txt").size());
    for (uint32_t offset : {total, total + 1, 0xffffffffu}) {
        Bytes bulk(8, 0);
        kd_test::put_word(bulk, 4, offset);
        EXPECT_EQ(p.status_of(CVD_MODULE_QZN, QZN__BULK_REQ_MT, bulk), QZN_ERR_BULK_OFFSET)
            << offset;
    }
}

TEST_F(KdservicedSecurityRequests, KeysStayWithTheServerAndOutliveAKill)
{
    plain_security();
    start();
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    Bytes keystore = member_body(QSE_KEYSTORE_REQ_LEN);
    ASSERT_EQ(p.status_of(CVD_MODULE_QSE, QSE__KEYSTORE_CREATE_REQ_MT, keystore), 0) << log();
    ASSERT_EQ(
        p.status_of(CVD_MODULE_QSE, QSE__CREATEKEY_REQ_MT, create_key(QSE_KEY_TRANSPARENT, 0)), 0)
        << log();
    // A passphrase must end within its 128 bytes; another key type does not
    // read the field.
    EXPECT_EQ(
        p.status_of(CVD_MODULE_QSE, QSE__CREATEKEY_REQ_MT, create_key(QSE_KEY_PASSPHRASE, 'x')),
        CVD_ERR_MALFORMED);
    Bytes info = key_info(&p);
    ASSERT_EQ(info.size(), static_cast<size_t>(QSE_KEY_RES_LEN - NS_HEADER_SIZE));
    EXPECT_EQ(std::count(info.begin() + kKeyMaterialAt, info.begin() + kKeyMaterialAt + 32, 0), 32);
    EXPECT_NE(std::count(info.begin() + kKeyHashAt, info.begin() + kKeyHashAt + kHashSize, 0),
              static_cast<long>(kHashSize));
    // The key itself goes to no peer that a certificate does not prove.
    EXPECT_EQ(p.status_of(CVD_MODULE_QSE, QSE__GETKEY_REQ_MT, get_current()),
              CVD_ERR_UNTRUSTED_HOST);

    // Acknowledged is kept: the keystore and its key are there after a kill.
    daemon.kill_hard();
    ASSERT_TRUE(daemon.restart()) << log();
    RawPeer q;
    ASSERT_TRUE(greet(&q));
    EXPECT_EQ(key_info(&q), info);
}

// The STATUS code of one request on c; -1 when the exchange failed.
int status_on(cvd_connection *c, int module, int message, const Bytes &body)
{
    ns_header h{static_cast<uint8_t>(module),
                static_cast<uint8_t>(message),
                0,
                static_cast<uint32_t>(NS_HEADER_SIZE + body.size()),
                0,
                {}};
    int err = 0, code = -1;
    if (cvd__sar(c, &h, body.data(), &err)) cvd__error_response(c, &code);
    return code;
}

// A peer on SSL that the server's own certificate proves: a recovery
// password longer than 128 bytes is refused, and so is a revocation without
// a user holding modconfig on the connection (the master list unchanged);
// a key is handed out to it.
TEST_F(KdservicedSecurityRequests, AProvenPeerIsStillHeldToLengthsAndRights)
{
    plain_security();
    start();

    // This process as a program of the administrative server's host.
    setenv("KDREGISTRY", registry(inst).c_str(), 1);
    daemon.map_service_port();
    ASSERT_EQ(cvcf__init(), CVCF_VERSION);
    qzn__init();
    int err = 0;
    cvd_bhandle *shared = nullptr;
    ASSERT_TRUE(kd_test::connect_as_installation_host(&shared, &err)) << std::hex << err << log();
    cvu__register_shared_conn(shared);

    EXPECT_EQ(status_on(shared->conn, CVD_MODULE_QZN, QZN__ENCRYPT_RCVPWD_REQ_MT, sized(129, 'p')),
              QZN_ERR_PASSWORD_TOO_LONG);
    std::string listed = kd_test::read_file(inst.admin + "/security/crl.txt");
    uu_uuid member_uuid{};
    uu__from_string(&member_uuid, kMember, &err);
    EXPECT_FALSE(qzn__request_revocation(&member_uuid, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    EXPECT_EQ(kd_test::read_file(inst.admin + "/security/crl.txt"), listed);
    EXPECT_EQ(count(log(), "revoked certification"), 0);

    // The key itself goes to the peer its certificate proves.
    ASSERT_EQ(status_on(shared->conn, CVD_MODULE_QSE, QSE__KEYSTORE_CREATE_REQ_MT,
                        member_body(QSE_KEYSTORE_REQ_LEN)),
              0);
    ASSERT_EQ(status_on(shared->conn, CVD_MODULE_QSE, QSE__CREATEKEY_REQ_MT,
                        create_key(QSE_KEY_TRANSPARENT, 0)),
              0);
    Bytes get = get_current();
    ns_header h{CVD_MODULE_QSE, QSE__GETKEY_REQ_MT, 0, QSE_GETKEY_REQ_LEN, 0, {}};
    ASSERT_TRUE(cvd__sar(shared->conn, &h, get.data(), &err)) << std::hex << err;
    const ns_header *reply = cvd__reply_header(shared->conn);
    ASSERT_EQ(reply->message, QSE__GETKEY_RES_MT);
    const unsigned char *key = cvd__reply_body(shared->conn) + kKeyMaterialAt;
    EXPECT_NE(std::count(key, key + 32, 0), 32);

    qsd__disconnect(shared, &err);
    cvu__register_shared_conn(nullptr);
    qzn__term();
    cvcf__term();
}

} // namespace
