// The real program against peers that do not play by the protocol: idle
// crowds, silent and half handshakes, a stalled SSL handshake, an
// unfinished message, a peer that never reads its replies, and random
// requests of every module in each connection state. Whatever they do, a
// good client is served at once, and the slow ones are dropped at their
// deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>

#include "core/config/configuration.h"
#include "core/messaging/background_io.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "core/security/encryption_manager.h"
#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "programs/kdserviced/tests/support/svcd_domain_fixture.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "programs/kdserviced/tests/support/svcd_objects_fixture.h"
#include "programs/testsupport/hostile_peers.h"
#include "core/testsupport/raw_peer.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Bytes;
using kd_test::kHostileDropWithinMs;
using kd_test::kHostileEcho;
using kd_test::RawMessage;
using kd_test::RawPeer;

class HostilePeer : public kd_test::ServicedFixture
{
  protected:
    // Requests of the daemon-control group that by design get no answer.
    static bool unanswered(int module, int message)
    {
        return module == CVD_MODULE_CVD &&
               (message == CVD__DYN_REQ_MT || message == CVD__DYN_ACK_RES_MT);
    }
    // A random stop request would end the daemon under test: its flags
    // keep to start-up and reread.
    static void tame(int module, int message, Bytes *body)
    {
        if (module == CVD_MODULE_CVD && message == CVD__SET_FLAGS_REQ_MT && body->size() >= 4)
            (*body)[0] = (*body)[1] = 0, (*body)[2] &= 0x01, (*body)[3] &= 0x40;
    }
    void SetUp() override
    {
        ServicedFixture::SetUp();
        start();
    }
    long long good_client() const { return kd_test::echo_client_ms(daemon.port()); }
};

// Neither a peer that sends nothing nor one that stops inside its IDENT
// keeps the daemon from the others; both are dropped at their deadline.
TEST_F(HostilePeer, StalledHandshakesKeepNobodyWaiting)
{
    RawPeer silent, half, late;
    ASSERT_TRUE(silent.connect(daemon.port()));
    ASSERT_TRUE(half.connect(daemon.port()));
    Bytes ident = RawPeer::frame(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, RawPeer::ident_body(), 5);
    ASSERT_TRUE(half.send_bytes(Bytes(ident.begin(), ident.begin() + 20)));
    // One that answers its IDENT reply with nothing.
    ASSERT_TRUE(late.connect(daemon.port()));
    ASSERT_TRUE(late.send_bytes(ident));
    RawMessage m;
    ASSERT_TRUE(late.read(&m));
    EXPECT_EQ(m.message, GEN__IDENT_RES_MT);

    long long took = good_client();
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
    for (RawPeer *p : {&silent, &half, &late})
        EXPECT_TRUE(p->closed_within(kHostileDropWithinMs));
    EXPECT_GE(good_client(), 0);
    EXPECT_TRUE(log_shows("handshake not done within 30 s (closing)"));
}

// The same for peers that ask for SSL in IDENT and then stall inside the SSL
// handshake: one sends nothing more, one the first part of a ClientHello.
TEST_F(HostilePeer, StalledSslHandshakesKeepNobodyWaiting)
{
    RawPeer silent, half;
    for (RawPeer *p : {&silent, &half})
        ASSERT_TRUE(kd_test::ident_asking_ssl(p, daemon.port()));
    ASSERT_TRUE(half.send_bytes(kd_test::partial_client_hello()));

    long long took = good_client();
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
    for (RawPeer *p : {&silent, &half})
        EXPECT_TRUE(p->closed_within(kHostileDropWithinMs));
    EXPECT_GE(good_client(), 0);
}

// A crowd of identified idle peers, an unfinished message and a peer that
// writes requests without ever reading the replies: a good client is
// answered within a second; the unfinished message and the non-reader are
// dropped at their deadlines.
TEST_F(HostilePeer, SlowAndIdlePeersHoldNobody)
{
    kd_test::raise_open_file_limit();
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(greet(idle.back().get())) << i;
    }
    RawPeer unfinished, reader_not;
    ASSERT_TRUE(greet(&unfinished));
    Bytes echo = RawPeer::frame(CVD_MODULE_NS, kHostileEcho, Bytes(200, 1));
    ASSERT_TRUE(unfinished.send_bytes(Bytes(echo.begin(), echo.begin() + 30)));
    ASSERT_TRUE(greet(&reader_not));
    // Requests until the daemon stops taking them (its replies fill both
    // socket buffers).
    EXPECT_LT(kd_test::fill_unread_replies(&reader_not), 4000);

    long long took = good_client();
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
    EXPECT_TRUE(unfinished.closed_within(kHostileDropWithinMs));
    EXPECT_TRUE(log_shows("message not whole within 30 s of its first byte (closing)"));
    EXPECT_TRUE(log_shows("left its replies unread", kHostileDropWithinMs));
    EXPECT_GE(good_client(), 0);
    // The idle crowd is still there.
    RawMessage m;
    EXPECT_EQ(idle.front()->status_of(CVD_MODULE_NS, kHostileEcho, Bytes(4, 4), 0, &m), 0);
    EXPECT_EQ(idle.back()->status_of(CVD_MODULE_NS, kHostileEcho, Bytes(4, 4), 0, &m), 0);
}

// Random requests of every module byte, GEN and the test module, in each
// connection state, with lying lengths now and then.
TEST_F(HostilePeer, RandomRequestsLeaveTheDaemonServing)
{
    kd_test::RandomRequestRules rules;
    rules.seed = 20261213;
    rules.choose_module = [](const std::function<int(int)> &pick) {
        return pick(4) == 0 ? int(CVD_MODULE_GEN) : pick(4) == 0 ? int(CVD_MODULE_NS) : pick(256);
    };
    rules.common_messages = 12;
    rules.unanswered = unanswered;
    rules.tame = tame;
    kd_test::RandomRequestResult r = kd_test::random_requests(daemon.port(), rules);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_GT(r.answered, 2000);
    EXPECT_GE(good_client(), 0) << log();
    int status = 0;
    EXPECT_FALSE(waitpid(daemon.pid(), &status, WNOHANG) == daemon.pid());
}

// Random requests of every group the library's serving sides know, whose
// texts name paths outside the installation ("..", an absolute path, a file
// in another directory): the daemon answers or drops them, writes nothing
// there and keeps serving.
TEST_F(HostilePeer, RandomRequestsWithHostileNamesTouchNothingOutside)
{
    kd_test::ScratchDir outside;
    const std::string canary = outside.path() + "/canary";
    kd_test::write_file(canary, "untouched\n");
    std::mt19937 rng(20261212);
    auto next = [](void *g) { return static_cast<uint32_t>((*static_cast<std::mt19937 *>(g))()); };
    const std::vector<std::string> texts = {"",     "a",       "..",      "/etc/passwd",
                                            canary, "../../x", "general", std::string(300, 'z')};
    RawPeer peer;
    auto reconnect = [&] { return greet(&peer); };
    ASSERT_TRUE(reconnect());
    constexpr int kRequests = 3000;
    int unanswered = 0, answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        kd_test::RandomRequest r = kd_test::random_request(next, &rng, texts);
        tame(r.module, r.message, &r.body);
        if (!peer.send(r.module, r.message, r.body, r.version)) {
            ASSERT_TRUE(reconnect()) << i;
            continue;
        }
        RawMessage m;
        if (peer.read(&m, 3000)) {
            ++answered;
        } else {
            // A prompt waits for its answer by design; the peer moves on.
            ++unanswered;
            ASSERT_TRUE(reconnect()) << i << " after " << r.module << "/" << r.message;
        }
    }
    EXPECT_GT(answered, kRequests / 2);
    EXPECT_LT(unanswered, kRequests / 4);
    EXPECT_GE(good_client(), 0) << log();
    EXPECT_EQ(kd_test::read_file(canary), "untouched\n");
    int status = 0;
    EXPECT_FALSE(waitpid(daemon.pid(), &status, WNOHANG) == daemon.pid());
}

// Random requests of the daemon-control and configuration file groups,
// bodies of every length around their fixed parts, with names that try to
// leave their directories: each is answered and the daemon keeps serving.
TEST_F(HostilePeer, RandomControlAndFileRequestsAreAnswered)
{
    std::mt19937 rng(20261214);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::vector<std::string> texts{"../../etc/passwd",    "..",          "/etc/shadow", "a/b",
                                         std::string(300, 'n'), "kdconfig.txt"};
    RawPeer peer;
    ASSERT_TRUE(greet(&peer));
    int answered = 0;
    for (int i = 0; i < 2000; ++i) {
        int module = pick(2) == 0 ? CVD_MODULE_CVD : CVD_MODULE_CVCF;
        int message = pick(8) == 0 ? pick(256) : 1 + pick(31);
        Bytes body(static_cast<size_t>(pick(4) == 0 ? pick(2100) : pick(300)));
        for (auto &b : body)
            b = static_cast<unsigned char>(pick(3) == 0 ? 0 : rng());
        if (!body.empty() && pick(2) == 0) {
            const std::string &t = texts[static_cast<size_t>(pick(static_cast<int>(texts.size())))];
            size_t at = static_cast<size_t>(pick(static_cast<int>(body.size())));
            for (size_t k = 0; k < t.size() && at + k < body.size(); ++k)
                body[at + k] = static_cast<unsigned char>(t[k]);
        }
        tame(module, message, &body);
        ASSERT_TRUE(peer.send(module, message, body)) << i;
        if (unanswered(module, message)) continue;
        RawMessage m;
        ASSERT_TRUE(peer.read(&m)) << i << " " << module << "." << message;
        ++answered;
    }
    EXPECT_GT(answered, 1500);
    EXPECT_GE(good_client(), 0) << log();
    int status = 0;
    EXPECT_FALSE(waitpid(daemon.pid(), &status, WNOHANG) == daemon.pid());
    EXPECT_FALSE(kd_test::exists(inst.root + "/etc"));
}

// Random service-daemon (166), tools (153) and background I/O (152)
// requests of every id around the served ones, bodies of every length: each
// is answered, nothing is killed, and the daemon keeps serving. A prompt
// waits for its answer by design and is left out.
TEST_F(HostilePeer, RandomServiceToolsAndBackgroundRequestsAreAnswered)
{
    std::mt19937 rng(20261215);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int modules[] = {CVD_MODULE_QSD, CVD_MODULE_QTL, CVD_MODULE_QBIO};
    RawPeer peer;
    ASSERT_TRUE(greet(&peer));
    for (int i = 0; i < 2000; ++i) {
        int module = modules[pick(3)];
        int message = pick(8) == 0 ? pick(256) : pick(60);
        if (module == CVD_MODULE_QBIO && message == QBIO__SOLICIT_MT) message = QBIO__INQ_PROMPT_MT;
        Bytes body(static_cast<size_t>(pick(4) == 0 ? pick(1200) : pick(300)));
        for (auto &b : body)
            b = static_cast<unsigned char>(pick(3) == 0 ? 0 : rng());
        ASSERT_TRUE(peer.send(module, message, body)) << i;
        RawMessage m;
        ASSERT_TRUE(peer.read(&m)) << i << " " << module << "." << message;
    }
    EXPECT_GE(good_client(), 0) << log();
    int status = 0;
    EXPECT_FALSE(waitpid(daemon.pid(), &status, WNOHANG) == daemon.pid());
}

// Random certificate (170) and key (133) requests to the administrative
// server of a domain, ids around the served ones, bodies of every length
// around their fixed parts (length words that agree with them now and
// then), from a plain peer that names no host, from one that names a
// member and over SSL: each is answered and the daemon keeps serving.
class HostileSecurityPeer : public kd_test::ServicedDomainFixture
{
};

TEST_F(HostileSecurityPeer, RandomCertificateAndKeyRequestsAreAnswered)
{
    make_member();
    plain_security();
    start();
    std::mt19937 rng(20261216);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int fixed[] = {QSE_KEYSTORE_REQ_LEN,
                         QSE_CREATEKEY_REQ_LEN,
                         QSE_GETKEY_REQ_LEN,
                         QSE_UPDATEKEY_REQ_LEN,
                         QZN_BULK_REQ_LEN,
                         32,
                         20};
    for (bool member : {false, true}) {
        RawPeer peer;
        if (member) {
            ASSERT_TRUE(peer.connect(daemon.port()));
            Bytes ident = RawPeer::ident_body();
            std::fill_n(ident.begin() + CVD_IDENT_REQ_HOST_AT, 16, 0x33);
            RawMessage m;
            ASSERT_TRUE(peer.send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, ident, 5) && peer.read(&m));
            ASSERT_TRUE(peer.send(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, Bytes(108, 0), 1) &&
                        peer.read(&m));
        } else {
            ASSERT_TRUE(greet(&peer));
        }
        for (int i = 0; i < 1500; ++i) {
            int module = pick(2) == 0 ? CVD_MODULE_QZN : CVD_MODULE_QSE;
            int message = pick(8) == 0 ? pick(256) : pick(12);
            size_t size = pick(3) == 0
                              ? static_cast<size_t>(pick(400))
                              : static_cast<size_t>(fixed[pick(7)] - NS_HEADER_SIZE + pick(5) - 2);
            Bytes body(size);
            for (auto &b : body)
                b = static_cast<unsigned char>(pick(3) == 0 ? 0 : rng());
            if (body.size() >= 4 && pick(2) == 0)
                kd_test::put_word(body, 0, static_cast<uint32_t>(body.size() - 4));
            if (body.size() >= 16 && pick(2) == 0) std::fill_n(body.begin(), 16, 0x33);
            ASSERT_TRUE(peer.send(module, message, body)) << i;
            RawMessage m;
            ASSERT_TRUE(peer.read(&m)) << i << " " << module << "." << message;
        }
    }
    RawPeer good;
    RawMessage m;
    ASSERT_TRUE(greet(&good));
    EXPECT_EQ(good.status_of(CVD_MODULE_NS, kHostileEcho, Bytes(8, 8), 0, &m), 0) << log();
    int status = 0;
    EXPECT_FALSE(waitpid(daemon.pid(), &status, WNOHANG) == daemon.pid());
}

// The same over SSL from a peer that the server's own certificate proves
// (this process, a program of the administrative server's host): every
// request is answered on the one connection.
TEST_F(HostileSecurityPeer, RandomCertificateAndKeyRequestsOverSslAreAnswered)
{
    make_member();
    plain_security();
    start();
    setenv("KDREGISTRY", registry(inst).c_str(), 1);
    daemon.map_service_port();
    ASSERT_EQ(cvcf__init(), CVCF_VERSION);
    qzn__init();
    int err = 0;
    cvd_bhandle *ssl = nullptr;
    ASSERT_TRUE(kd_test::connect_as_installation_host(&ssl, &err)) << std::hex << err << log();
    std::mt19937 rng(20261217);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int i = 0; i < 800; ++i) {
        int module = pick(2) == 0 ? CVD_MODULE_QZN : CVD_MODULE_QSE;
        int message = pick(8) == 0 ? 1 + pick(40) : 1 + pick(11);
        Bytes body(static_cast<size_t>(pick(300)));
        for (auto &b : body)
            b = static_cast<unsigned char>(pick(3) == 0 ? 0 : rng());
        if (body.size() >= 4 && pick(2) == 0)
            kd_test::put_word(body, 0, static_cast<uint32_t>(body.size() - 4));
        if (body.size() >= 16 && pick(2) == 0) std::fill_n(body.begin(), 16, 0x33);
        ns_header h{static_cast<uint8_t>(module),
                    static_cast<uint8_t>(message),
                    0,
                    static_cast<uint32_t>(NS_HEADER_SIZE + body.size()),
                    0,
                    {}};
        ASSERT_TRUE(cvd__sar(ssl->conn, &h, body.data(), &err))
            << i << " " << module << "." << message << " " << std::hex << err << log();
    }
    qsd__disconnect(ssl, &err);
    qzn__term();
    cvcf__term();
    RawPeer good;
    RawMessage m;
    ASSERT_TRUE(greet(&good));
    EXPECT_EQ(good.status_of(CVD_MODULE_NS, kHostileEcho, Bytes(8, 8), 0, &m), 0) << log();
}

// Index imports and kdixd's reports of every state, for a few hosts, with
// bodies around their fixed length, from the administrative server's own
// host over SSL and from a peer without certificate: each is answered, and
// the queue on disk keeps one request a host (no kdixd runs to take one).
TEST_F(HostileSecurityPeer, RandomIndexRequestsKeepTheQueueSound)
{
    plain_security();
    setenv("KDREGISTRY", registry(inst).c_str(), 1);
    ASSERT_EQ(cvcf__init(), CVCF_VERSION);
    qzn__init();
    int err = 0;
    // The administrative server's host is a trusted host of its domain.
    cvu_host_id id{};
    ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
    char text[UU_STRING_SIZE] = "";
    uu__to_string(&id.host, text);
    cvu__free_host_id_contents(&id);
    std::string error;
    ASSERT_TRUE(kd_test::add_host_object(registry(inst), text, "admin", "127.0.0.1",
                                         QHO_ROLE_ADMIN, &error))
        << error;
    start();
    daemon.map_service_port();
    cvd_bhandle *ssl = nullptr;
    ASSERT_TRUE(kd_test::connect_as_installation_host(&ssl, &err)) << std::hex << err << log();
    RawPeer raw;
    ASSERT_TRUE(greet(&raw));
    std::mt19937 rng(20261218);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int i = 0; i < 600; ++i) {
        bool import = pick(3) == 0;
        int message = import ? QSD__IMPORT_QIX_REQ_MT : QSD__SET_QIX_STATE_REQ_MT;
        int fixed = import ? QSD_IMPORT_QIX_REQ_LEN : QSD_SET_QIX_STATE_REQ_LEN;
        Bytes body(static_cast<size_t>(fixed - NS_HEADER_SIZE + (pick(4) == 0 ? pick(5) - 2 : 0)));
        for (auto &b : body)
            b = static_cast<unsigned char>(rng());
        // One of four hosts, every state.
        const size_t host_at = import ? 0 : QSD_QIX_HOST_AT;
        if (body.size() >= host_at + 16) std::fill_n(body.begin() + host_at, 16, 0x10 + pick(4));
        if (!import && !body.empty()) body[QSD_QIX_STATE_AT] = static_cast<unsigned char>(pick(256));
        if (pick(4) == 0) {
            ASSERT_TRUE(raw.send(CVD_MODULE_QSD, message, body)) << i;
            RawMessage m;
            ASSERT_TRUE(raw.read(&m)) << i;
            continue;
        }
        ns_header h{CVD_MODULE_QSD, static_cast<uint8_t>(message), 0,
                    static_cast<uint32_t>(NS_HEADER_SIZE + body.size()), 0, {}};
        ASSERT_TRUE(cvd__sar(ssl->conn, &h, body.data(), &err)) << i << std::hex << err << log();
    }
    qsd__disconnect(ssl, &err);
    qzn__term();
    cvcf__term();
    const std::string file = kd_test::read_file(inst.temp + "/kdserviced.qix");
    std::istringstream lines(file);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::map<std::string, int> per_host;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string f[7], extra;
        for (std::string &one : f)
            ASSERT_TRUE(fields >> one) << line;
        EXPECT_FALSE(fields >> extra) << line;
        EXPECT_EQ(f[0], "1") << line; // imports only
        EXPECT_EQ(++per_host[f[6]], 1) << file;
    }
    EXPECT_FALSE(per_host.empty()) << file << log();
    RawPeer good;
    RawMessage m;
    ASSERT_TRUE(greet(&good));
    EXPECT_EQ(good.status_of(CVD_MODULE_NS, kHostileEcho, Bytes(8, 8), 0, &m), 0) << log();
}

// The object, data object and catalog requests of the administrative
// server, sent at random by a peer that has not logged in, once as "root"
// and once claiming the name of the user with every right (a claim is no
// login): each is answered, bodies announcing huge transfers allocate
// nothing, nothing changes, and the daemon keeps serving its objects.
class HostileObjectPeer : public kd_test::ServicedObjects
{
  protected:
    void SetUp() override
    {
        ServicedObjects::SetUp();
        if (HasFatalFailure()) return;
        start();
    }
};

TEST_F(HostileObjectPeer, RandomObjectAndCatalogRequestsAreAnswered)
{
    std::mt19937 rng(20261216);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int modules[] = {CVD_MODULE_QOB, CVD_MODULE_QOR, CVD_MODULE_QDB};
    long long before = kd_test::resident_bytes(daemon.pid());
    for (const char *user : {"root", "boss"}) {
        RawPeer peer;
        ASSERT_TRUE(peer.connect(daemon.port()) && peer.handshake(user));
        for (int i = 0; i < 1500; ++i) {
            int module = modules[pick(3)];
            int message = pick(8) == 0 ? pick(256) : pick(16);
            int version = pick(4);
            Bytes body(static_cast<size_t>(pick(4) == 0 ? pick(2100) : pick(600)));
            for (auto &b : body)
                b = static_cast<unsigned char>(pick(3) == 0 ? 0 : rng());
            // Small types and databases, and now and then a transfer of
            // gigabytes announced.
            if (!body.empty()) body[0] = static_cast<unsigned char>(pick(20));
            if (body.size() >= 8 && pick(6) == 0) {
                kd_test::put_word(body, 0, 0x70000000u + static_cast<uint32_t>(pick(0x1000)));
                body[4] = 1;
            }
            ASSERT_TRUE(peer.send(module, message, body, version)) << i;
            RawMessage m;
            ASSERT_TRUE(peer.read(&m))
                << user << " " << i << " " << module << "." << message << " v" << version;
        }
    }
    EXPECT_LT(kd_test::resident_bytes(daemon.pid()) - before, 64LL << 20);
    RawPeer good;
    ASSERT_TRUE(greet(&good));
    Bytes fetch(QOB_FETCH_BODY, 0);
    fetch[QOB_FETCH_TYPE_AT] = QOB_TYPE_CLASS;
    fetch[QOB_FETCH_PACKING_AT] = QOB_VERSION_ANY;
    fetch[QOB_FETCH_FORMAT_AT] = QOB_VERSION_ANY;
    kd_test::put_text(fetch, QOB_FETCH_NAME_AT, "plain");
    RawMessage m;
    EXPECT_EQ(good.status_of(CVD_MODULE_QOB, QOB__FETCH_REQ_MT, fetch, QOB_CHUNKED_VERSION, &m), 0)
        << log();
    EXPECT_EQ(m.message, QOB__BULK_RES_MT);
    for (const char *kept : {"admins", "plain"})
        EXPECT_TRUE(kd_test::exists(inst.admin + "/config/class/" + kept)) << kept;
    EXPECT_TRUE(kd_test::exists(inst.admin + "/config/device/drive0"));
}

} // namespace
