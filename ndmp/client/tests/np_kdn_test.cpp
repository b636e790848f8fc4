// The product's extension requests against the NDMP test server.
#include <cstring>
#include <string>

#include "core/testsupport/host_certificates.h"
#include "ndmp/client/tests/support/np_test_support.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/scratch_dir.h"

namespace
{

using np_test::NpSession;

// Exercises the kdn and sec calls against the test server: version gates, argument checks, binary
// key fields, the interface list, and SSL switched on and then bypassed on the control connection.
// Refusals are checked twice, by the error code and by the server's log, where a refused request
// must leave no line. The SSL test depends on its order: handshake, authentication, secrets,
// bypass, then the same secrets again, now refused. This helper does the plain substring search on
// the log.
bool kdn_has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

// Builds a list from null by adding the texts in order; the caller frees it with
// tx__free_text_list. EXPECT is used because the ASSERT macros need a function that returns void.
tx_text_list *texts(std::initializer_list<const char *> items)
{
    tx_text_list *l = nullptr;
    int err = 0;
    for (const char *t : items)
        EXPECT_EQ(tx__add_to_text_list(&l, t, 0, &err), 1);
    return l;
}

TEST_F(NpSession, ProductRequestsAndTheirVersionGates)
{
    start({"once"});
    open_session(3);
    int err = 0;
    // The start value 9 lets the later check for 0 prove that the refused call cleared the output.
    uint32_t limit = 9;
    np_iface_list *ifaces = nullptr;
    np_addr *local = nullptr;
    ASSERT_EQ(np__make_local_addr(&local, &err), 1);
    EXPECT_EQ(np__kdn_rdssock_closed(h_, &err), 0);
    EXPECT_EQ(err, NP_ERR_UNSUPPORTED_VERSION);
    EXPECT_EQ(np__kdn_mover_setconn(h_, local, &err), 0);
    EXPECT_EQ(err, NP_ERR_UNSUPPORTED_VERSION);
    EXPECT_EQ(np__kdn_get_device_xfer_limit(h_, &limit, &err), 0);
    EXPECT_EQ(err, NP_ERR_UNSUPPORTED_VERSION);
    EXPECT_EQ(limit, 0u);
    EXPECT_EQ(np__kdn_get_interface_list(h_, &ifaces, &err), 0);
    EXPECT_EQ(err, NP_ERR_UNSUPPORTED_VERSION);

    np_env *env = nullptr;
    ASSERT_EQ(np__add_env(&env, "LEVEL", "0"), 1);
    uint16_t value = 0;
    ASSERT_EQ(np__kdn_args(h_, env, &value, &err), 1) << err;
    EXPECT_EQ(value, 0x2345); // the reply's 0x12345 cut to 16 bits
    EXPECT_EQ(np__kdn_mover_args(h_, env, &err), 1) << err;
    EXPECT_EQ(np__kdn_set_sectionoid(h_, 4711, &err), 1) << err;
    np__free_env_list(&env);

    // Credentials: a first pair and whole triples only.
    tx_text_list *creds = texts({"a", "b", "c", "d", "e"});
    // Five entries are a pair and one triple, 2 + 3, and the server logs them as "a=b c=d e=1".
    ASSERT_EQ(np__kdn_set_credentials(h_, creds, &err), 1) << err;
    tx__free_text_list(&creds);
    // One entry is short of the pair, while three and four leave one or two entries over after it.
    // These lists, and the null list below, are refused with the same code.
    for (auto items :
         {std::initializer_list<const char *>{"a"}, {"a", "b", "c"}, {"a", "b", "c", "d"}}) {
        creds = texts(items);
        EXPECT_EQ(np__kdn_set_credentials(h_, creds, &err), 0);
        EXPECT_EQ(err, 22);
        tx__free_text_list(&creds);
    }
    EXPECT_EQ(np__kdn_set_credentials(h_, nullptr, &err), 0);
    EXPECT_EQ(err, 22);

    // Texts bounded by their buffers even when unterminated.
    const uint32_t values[6] = {1, 2, 3, 4, 5, 6};
    char t1[20], t2[16] = "two", t3[40] = "three";
    // All 20 bytes are filled, leaving no terminator, so the log must show exactly 20 letters and
    // nothing from the memory behind them.
    std::memset(t1, 'k', sizeof t1);
    ASSERT_EQ(np__kdn_set_encryptkey(h_, values, t1, t2, t3, &err), 1) << err;

    // The four calls refused at version 3 are open from here on; three of them are repeated below,
    // and the interface list has its own test.
    ASSERT_EQ(np__connect_open(h_, 4, &err), 1) << err;
    EXPECT_EQ(np__kdn_rdssock_closed(h_, &err), 1) << err;
    EXPECT_EQ(np__kdn_mover_setconn(h_, local, &err), 1) << err;
    EXPECT_EQ(np__kdn_get_device_xfer_limit(h_, &limit, &err), 1) << err;
    EXPECT_EQ(limit, 1u << 20);
    using Op = int (*)(np_handle *, int *);
    for (Op op : {np__sec_data_sslconnect, np__sec_data_ssllisten, np__sec_mover_sslconnect,
                  np__sec_mover_ssllisten})
        EXPECT_EQ(op(h_, &err), 1) << err;
    // Without SSL there is nothing to switch off, and nothing is sent.
    EXPECT_EQ(np__sec_ssl_noencrypt(h_, &err), 1);
    np__free_addr(&local);

    std::string log = server_output();
    EXPECT_TRUE(kdn_has(log, "credentials a=b c=d e=1\n")) << log;
    // First and last match being the same means at most one such line. With the check above it is
    // exactly one, so the refused lists never reached the server.
    EXPECT_EQ(log.find("credentials"), log.rfind("credentials")) << log;
    EXPECT_TRUE(kdn_has(log, "args LEVEL=0\n")) << log;
    EXPECT_TRUE(kdn_has(log, "mover args LEVEL=0\n")) << log;
    EXPECT_TRUE(kdn_has(log, "sectionoid 4711\n")) << log;
    EXPECT_TRUE(kdn_has(log, "encryptkey 1 2 3 4 5 6 " + std::string(20, 'k') + " two three\n"))
        << log;
    EXPECT_TRUE(kdn_has(log, "setconn type 0\n")) << log;
    // This is the code of the request that switches encryption off; the call above reported
    // success without sending it.
    EXPECT_FALSE(kdn_has(log, "request 0x20C00205 ")) << log;
}

// The key record's fields are binary: a zero byte anywhere in them (first,
// middle, last) travels with the bytes after it.
TEST_F(NpSession, AKeyGoesWholeWhateverZeroBytesItHolds)
{
    start({"once"});
    open_session(3);
    const uint32_t values[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        int field, at; // the zero byte's field (0 none) and place
    };
    // The first row has no zero byte added. The others put one at the start or end of a field or
    // inside it; for the third field, place 30 is the last but one of its 32 letters.
    const Case cases[] = {{0, 0}, {1, 0}, {1, 5}, {1, 19}, {2, 0}, {2, 15}, {3, 0}, {3, 30}};
    std::string expected;
    // Mirrors how the server prints a field: zeros at the end are dropped and one inside is
    // written as a backslash and 0. Row {1, 5} gives five h, the mark and 14 h; row {1, 19} gives
    // just 19 h; row {3, 30} gives 30 m, the mark and one more m.
    auto shown = [](const char *b, size_t n) {
        while (n > 0 && b[n - 1] == 0)
            --n;
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += b[i] == 0 ? std::string("\\0") : std::string(1, b[i]);
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.field) + " at " + std::to_string(c.at));
        char t1[20], t2[16], t3[40];
        std::memset(t1, 'h', sizeof t1);
        std::memset(t2, 's', sizeof t2);
        std::memset(t3, 0, sizeof t3);
        std::memset(t3, 'm', 32); // the material of a 256-bit key, zeros after it
        // The null at index 0 lets field numbers 1 to 3 index the array directly; the test for 0
        // on the next line keeps it from being written through.
        char *field[] = {nullptr, t1, t2, t3};
        if (c.field != 0) field[c.field][c.at] = 0;
        int err = 0;
        EXPECT_EQ(np__kdn_set_encryptkey(h_, values, t1, t2, t3, &err), 1) << err;
        expected += "encryptkey 1 2 3 4 5 6 " + shown(t1, 20) + " " + shown(t2, 16) + " " +
                    shown(t3, 40) + "\n";
    }
    echo("done");
    std::string log = server_output(), got;
    // Collects each key line up to and including its newline. Comparing the joined text checks the
    // number and order of the lines as well as their content.
    for (size_t at = log.find("encryptkey "); at != std::string::npos;
         at = log.find("encryptkey ", at + 1))
        got += log.substr(at, log.find('\n', at) + 1 - at);
    EXPECT_EQ(got, expected) << log;
}

TEST_F(NpSession, InterfaceList)
{
    start({"once"});
    open_session(4);
    int err = 0;
    np_iface_list *l = nullptr;
    ASSERT_EQ(np__kdn_get_interface_list(h_, &l, &err), 1) << err;
    ASSERT_EQ(l->count, 4u);
    // The references point into the list, so they may be used only until it is freed at the end.
    const np_iface &eth0 = l->entries[0];
    EXPECT_STREQ(eth0.name, "eth0");
    EXPECT_EQ(eth0.in_use, 1);
    EXPECT_EQ(eth0.type, static_cast<uint32_t>(NP_ADDR_TCP));
    EXPECT_EQ(eth0.address.family, 2);
    EXPECT_EQ(eth0.address.length, 4);
    EXPECT_EQ(eth0.address.addr[0], 127);
    EXPECT_EQ(eth0.address.addr[3], 1);
    const np_iface &v6 = l->entries[1];
    EXPECT_EQ(v6.type, static_cast<uint32_t>(NP_ADDR_TCP6));
    EXPECT_EQ(v6.address.family, 23);
    EXPECT_EQ(v6.address.length, 16);
    // The sixteen bytes must run from 0xF0 to 0xFF in order, which shows up a swapped, shifted or
    // sign-extended byte.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(v6.address.addr[i], 0xF0 + i);
    EXPECT_EQ(std::string(l->entries[2].name), std::string(39, 'x'));
    EXPECT_EQ(l->entries[2].type, static_cast<uint32_t>(NP_ADDR_LOCAL));
    EXPECT_EQ(l->entries[3].type, static_cast<uint32_t>(NP_ADDR_RDS));
    EXPECT_EQ(l->entries[3].address.family, 255);
    np__free_interface_list(&l);
    EXPECT_EQ(l, nullptr);
}

TEST_F(NpSession, SslOnTheControlConnectionAndItsBypass)
{
    kd_test::ScratchDir dir;
    kd_test::HostCertificates certs;
    ASSERT_TRUE(certs.make(dir.path()));
    ASSERT_TRUE(certs.host("ndmp-server"));
    ASSERT_TRUE(certs.host("ndmp-client"));
    // The variable is set only around the start, so it is there while the server is launched and
    // gone for later tests in this process.
    setenv("KD_NDMP_TEST_WALLET", certs.wallet_dir("ndmp-server").c_str(), 1);
    start({"once"});
    unsetenv("KD_NDMP_TEST_WALLET");
    open_session(4, false);
    int err = 0;
    ASSERT_EQ(zn__set_identity_wallet_loc(certs.wallet_dir("ndmp-client").c_str(), &err), 1);
    // Listen has to come before connect: the first readies the server's side, the second runs the
    // handshake against it.
    ASSERT_EQ(np__sec_ssl_listen(h_, &err), 1) << err;
    ASSERT_EQ(np__sec_sslconnect(h_, &err), 1) << std::hex << err << server_output();
    zn_cxt *cxt = ndmpGetCxt(h_->conn);
    EXPECT_EQ(zn__ssl_cxt_running(cxt), 1);
    np_auth_data a = np_test::text_auth("ndmp", "ndmp");
    // The session was opened without authentication, so the text password goes out only now, after
    // the handshake.
    ASSERT_EQ(np__connect_client_auth(h_, NP_AUTH_TEXT, &a, &err), 1) << err;
    // Secrets go while the session is encrypted.
    tx_text_list *creds = texts({"user", "secret"});
    EXPECT_EQ(np__kdn_set_credentials(h_, creds, &err), 1) << err;

    ASSERT_EQ(np__sec_ssl_noencrypt(h_, &err), 1) << err;
    // The same context is asked before and after: SSL was running, and now its encryption is
    // bypassed.
    EXPECT_EQ(zn__ssl_encryption_bypassed(cxt), 1);
    EXPECT_EQ(np__sec_ssl_noencrypt(h_, &err), 1); // already plain: nothing sent
    // ... and never once it is bypassed.
    EXPECT_EQ(np__kdn_set_credentials(h_, creds, &err), 0);
    EXPECT_EQ(err, NP_ERR_PRECONDITION);
    const uint32_t values[6] = {};
    EXPECT_EQ(np__kdn_set_encryptkey(h_, values, "k", "k", "k", &err), 0);
    EXPECT_EQ(err, NP_ERR_PRECONDITION);
    tx__free_text_list(&creds);
    // A round trip after the bypass shows that both sides changed over together and the connection
    // still works.
    echo("still talking");
    std::string log = server_output();
    EXPECT_TRUE(kdn_has(log, "ssl listen 1 0x0\n")) << log;
    EXPECT_TRUE(kdn_has(log, "ssl bypass 1\n")) << log;
    // Equal positions allow one match or none; the bypass line checked above rules out none, so
    // the second call sent nothing.
    EXPECT_EQ(log.find("request 0x20C00205 "), log.rfind("request 0x20C00205 ")) << log;
    EXPECT_EQ(log.find("credentials"), log.rfind("credentials")) << log;
    EXPECT_FALSE(kdn_has(log, "encryptkey")) << log;
}

} // namespace
