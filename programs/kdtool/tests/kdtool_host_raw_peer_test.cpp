// mkhost and updatehost against a raw peer standing as host B at
// 127.0.0.2, which answers GET_HOST_ID and SET_HOST_ID with broken bodies
// (fixed seed): each run ends with a message and status 1, and no host is
// left made. Connections are plain (securecomms off), so the peer needs no
// SSL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/testsupport/raw_peer.h"
#include "platform/streams/network_streams.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"
#include "testsupport/loopback_listener.h"

namespace
{

using kd_test::Bytes;
using kd_test::has;
using kd_test::ToolRun;

bool read_exact(int fd, unsigned char *to, size_t n)
{
    for (size_t got = 0; got < n;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        const ssize_t r = read(fd, to + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// One framed message: its message id, or -1 on a close or a bad length.
int read_message(int fd)
{
    unsigned char h[NS_HEADER_SIZE];
    if (!read_exact(fd, h, sizeof h)) return -1;
    const uint32_t length =
        (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7];
    if (length < NS_HEADER_SIZE || length > 8192) return -1;
    std::vector<unsigned char> body(length - NS_HEADER_SIZE);
    if (!read_exact(fd, body.data(), body.size())) return -1;
    return h[1];
}

Bytes ident_reply_host_raw_peer()
{
    Bytes body(CVD_IDENT_RES_BODY, 0);
    kd_test::put_word(body, CVD_IDENT_RES_VERSION_AT, CVD_SOFTWARE_VERSION);
    kd_test::put_word(body, CVD_IDENT_RES_ACCEPT_AT, 1);
    kd_test::put_word(body, CVD_IDENT_RES_OS_AT, CVD_OS_CODE);
    kd_test::put_word(body, CVD_IDENT_RES_MAX_BODY_AT, CVD_SERVER_MAX_BODY);
    return kd_test::RawPeer::frame(CVD_MODULE_GEN, GEN__IDENT_RES_MT, body, CVD_IDENT_RES_VERSION);
}

// Random bytes framed as message of module, stated length unlike the
// body's now and then.
Bytes broken(std::mt19937 &rng, int module, int message, size_t max)
{
    Bytes body(std::uniform_int_distribution<size_t>(0, max)(rng));
    for (unsigned char &b : body)
        b = static_cast<unsigned char>(rng());
    Bytes framed = kd_test::RawPeer::frame(module, message, body);
    if (rng() % 3 == 0)
        kd_test::put_word(framed, 4,
                          static_cast<uint32_t>(NS_HEADER_SIZE + body.size() + 1 + rng() % 64));
    return framed;
}

class RawHostB : public kd_test::ServedDomain
{
  protected:
    void prepare_domain() override { add_policy("security", "securecomms: off"); }

    void SetUp() override
    {
        ServedDomain::SetUp();
        if (HasFatalFailure()) return;
        int port = 0;
        listener_ = kd_test::listen_on_loopback(8, &port);
        ASSERT_GE(listener_, 0);
        env.push_back("TBR_MAP_127_0_0_2_" + std::to_string(CVD_SERVICE_DAEMON_PORT) +
                      "=127_0_0_1_" + std::to_string(port));
        // Nothing answers B's NDMP port.
        env.push_back("TBR_MAP_127_0_0_2_10000=127_0_0_1_1");
    }
    void TearDown() override
    {
        stop_ = true;
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (peer_.joinable()) peer_.join();
        if (listener_ >= 0) close(listener_);
        ServedDomain::TearDown();
    }

    // Serves connections until the test ends: GET_HOST_ID answered by
    // get(), SET_HOST_ID by set().
    void serve(std::function<Bytes()> get, std::function<Bytes()> set)
    {
        peer_ = std::thread([this, get, set] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const int c = accept(listener_, nullptr, nullptr);
                if (c < 0) return;
                for (int m; (m = read_message(c)) >= 0;) {
                    Bytes out;
                    if (m == GEN__IDENT_REQ_MT)
                        out = ident_reply_host_raw_peer();
                    else if (m == GEN__SET_USER_REQ_MT)
                        out = kd_test::RawPeer::frame(
                            CVD_MODULE_GEN, GEN__SET_USER_RES_MT,
                            Bytes(CVD_SET_USER_RES_LEN - NS_HEADER_SIZE, 0));
                    else if (m == QSD__GET_HOST_ID_REQ_MT)
                        out = get();
                    else if (m == QSD__SET_HOST_ID_REQ_MT)
                        out = set();
                    else
                        break;
                    if (out.empty() || write(c, out.data(), out.size()) < 0) break;
                    // After the answer the peer says no more, so that a
                    // stated length beyond the bytes ends the read.
                    if (m == QSD__GET_HOST_ID_REQ_MT || m == QSD__SET_HOST_ID_REQ_MT) break;
                }
                shutdown(c, SHUT_WR);
                while (read_message(c) >= 0) {
                }
                close(c);
            }
        });
    }

    bool host_made(const std::string &name)
    {
        return !has(admin({"lshost", name}).output, "Error: host " + name);
    }

    std::mt19937 rng{115};
    std::atomic<bool> stop_{false};
    int listener_ = -1;
    std::thread peer_;
};

TEST_F(RawHostB, BrokenIdentityAnswersMakeNoHost)
{
    std::mutex m;
    serve(
        [&] {
            std::lock_guard<std::mutex> l(m);
            return broken(rng, CVD_MODULE_QSD, QSD__GET_HOST_ID_RES_MT, 200);
        },
        [&] {
            std::lock_guard<std::mutex> l(m);
            return broken(rng, CVD_MODULE_GEN, GEN__STATUS_MT, 500);
        });
    for (int i = 0; i < 8; ++i) {
        ToolRun r = admin({"mkhost", "hostb", "--ip", "127.0.0.2"});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r.output, "Error: ")) << r.output;
        EXPECT_FALSE(has(r.output, "runtime error")) << r.output;
        EXPECT_FALSE(host_made("hostb")) << r.output;
    }
}

// A fresh host's identity read well, and SET_HOST_ID answered with broken
// status bodies: the made host is deleted again.
TEST_F(RawHostB, BrokenSetAnswersUndoTheHost)
{
    std::mutex m;
    serve(
        [] {
            return kd_test::RawPeer::frame(CVD_MODULE_QSD, QSD__GET_HOST_ID_RES_MT,
                                           Bytes(QSD_GET_HOST_ID_RES_LEN - NS_HEADER_SIZE, 0));
        },
        [&] {
            std::lock_guard<std::mutex> l(m);
            Bytes status = broken(rng, CVD_MODULE_GEN, GEN__STATUS_MT, CVD_STATUS_BODY);
            // A code other than 0, so that the answer is a refusal.
            if (status.size() >= NS_HEADER_SIZE + 4) status[NS_HEADER_SIZE] |= 0x20;
            return status;
        });
    for (int i = 0; i < 8; ++i) {
        ToolRun r = admin({"mkhost", "hostb", "--ip", "127.0.0.2"});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r.output, "Error: can't set host id data for hostb")) << r.output;
        EXPECT_FALSE(has(r.output, "runtime error")) << r.output;
        EXPECT_FALSE(host_made("hostb")) << r.output;
    }
}

// pinghost of B known without contact, whose daemon answers the identity
// request with broken bodies or closes in the middle of the exchange: a
// line per address, status 0, never a crash.
TEST_F(RawHostB, PingedThroughBrokenAnswers)
{
    std::mutex m;
    serve(
        [&]() -> Bytes {
            std::lock_guard<std::mutex> l(m);
            if (rng() % 4 == 0) return {}; // closes without an answer
            Bytes b = broken(rng, CVD_MODULE_QSD, QSD__GET_HOST_ID_RES_MT, 200);
            if (rng() % 3 == 0) b.resize(b.size() / 2); // cut mid-message
            return b;
        },
        [] { return Bytes{}; });
    ASSERT_EQ(admin({"mkhost", "--nocomm", "hostb", "--ip", "127.0.0.2"}).status, 0);

    // C, an NDMP host, where a peer sends garbage (now and then shaped like
    // a record mark) and closes, or closes at once; a listener on C's
    // service-daemon port, which pinghost must leave alone; B's NDMP port,
    // which it must try (B is a kd host).
    std::atomic<int> c_ndmp{0}, c_service{0}, b_ndmp{0};
    struct Listener {
        int fd = -1, port = 0;
        std::atomic<int> *count = nullptr;
        bool junk = false;
    };
    Listener listeners[] = {
        {-1, 0, &c_ndmp, true}, {-1, 0, &c_service, false}, {-1, 0, &b_ndmp, false}};
    for (Listener &l : listeners) {
        l.fd = kd_test::listen_on_loopback(8, &l.port);
        ASSERT_GE(l.fd, 0);
    }
    const std::string to = "=127_0_0_1_";
    env.push_back("TBR_MAP_127_0_0_3_10000" + to + std::to_string(listeners[0].port));
    env.push_back("TBR_MAP_127_0_0_3_" + std::to_string(CVD_SERVICE_DAEMON_PORT) + to +
                  std::to_string(listeners[1].port));
    for (std::string &e : env)
        if (e.rfind("TBR_MAP_127_0_0_2_10000=", 0) == 0)
            e = "TBR_MAP_127_0_0_2_10000" + to + std::to_string(listeners[2].port);
    std::thread peers([&] {
        std::mt19937 local(1160);
        while (!stop_) {
            pollfd p[3];
            for (int i = 0; i < 3; ++i)
                p[i] = {listeners[i].fd, POLLIN, 0};
            if (poll(p, 3, 100) <= 0) continue;
            for (int i = 0; i < 3; ++i) {
                if ((p[i].revents & POLLIN) == 0) continue;
                const int c = accept(listeners[i].fd, nullptr, nullptr);
                if (c < 0) return;
                ++*listeners[i].count;
                Bytes junk(listeners[i].junk ? local() % 300 : 0);
                for (unsigned char &b : junk)
                    b = static_cast<unsigned char>(local());
                if (junk.size() >= 4 && local() % 2) junk[0] |= 0x80; // last-fragment bit
                if (!junk.empty() && write(c, junk.data(), junk.size()) < 0) {
                }
                close(c);
            }
        }
    });
    EXPECT_EQ(
        admin({"mkhost", "--nocomm", "hostc", "--ip", "127.0.0.3", "--access", "ndmp"}).status, 0);
    for (int i = 0; i < 8; ++i) {
        ToolRun r = admin({"pinghost", "hostb", "hostc"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(has(r.output, "hostb (address 127.0.0.2): ")) << r.output;
        EXPECT_TRUE(has(r.output, "hostc (address 127.0.0.3): ")) << r.output;
        EXPECT_FALSE(has(r.output, "runtime error")) << r.output;
    }
    stop_ = true;
    peers.join();
    for (Listener &l : listeners)
        close(l.fd);
    EXPECT_GE(c_ndmp.load(), 8);
    EXPECT_EQ(c_service.load(), 0);
    EXPECT_GE(b_ndmp.load(), 8);
}

} // namespace
namespace
{
// A domain without automatic certification: the host is made, told its
// identity and left to the administrator's manual provisioning.
class ManualCertification : public RawHostB
{
  protected:
    void prepare_domain() override
    {
        RawHostB::prepare_domain();
        add_policy("security", "autocertissue: off");
    }
};

TEST_F(ManualCertification, TheHostIsToldItsIdentity)
{
    serve(
        [] {
            return kd_test::RawPeer::frame(CVD_MODULE_QSD, QSD__GET_HOST_ID_RES_MT,
                                           Bytes(QSD_GET_HOST_ID_RES_LEN - NS_HEADER_SIZE, 0));
        },
        [] {
            return kd_test::RawPeer::frame(CVD_MODULE_GEN, GEN__STATUS_MT,
                                           Bytes(CVD_STATUS_BODY, 0));
        });
    ToolRun r = admin({"mkhost", "hostb", "--ip", "127.0.0.2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Info: this domain is operating in manual certificate provisioning mode\n"
                        "       You now must manually load the new host's identity certificate\n");
    r = kd_test::run_kdtool({"--gui", "-u", "admin", "mkhost", "hostc", "--ip", "127.0.0.2"},
                            "pw\n", env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: this domain is operating in manual certificate provisioning "
                              "mode You now must manually load the new host's identity "
                              "certificate\n"))
        << r.output;
    r = admin({"lshost", "--long", "hostb"});
    EXPECT_TRUE(has(r.output, "    In service:             yes\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    Roles:                  client\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    Access mode:            KD\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    Trusted host:           no\n")) << r.output;
}
} // namespace
namespace
{
// A host that reports another domain's server is refused before anything
// is made.
TEST_F(RawHostB, AHostOfAnotherDomainIsRefused)
{
    serve(
        [] {
            Bytes body(QSD_GET_HOST_ID_RES_LEN - NS_HEADER_SIZE, 0);
            body[QSD_HOST_ID_HOST_AT] = 0x61;
            body[QSD_HOST_ID_ADMIN_AT] = 0x62;
            return kd_test::RawPeer::frame(CVD_MODULE_QSD, QSD__GET_HOST_ID_RES_MT, body);
        },
        [] { return Bytes(); });
    ToolRun r = admin({"mkhost", "hostb", "--ip", "127.0.0.2"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "Error: host hostb reports that it is already a member of another\n"
                        "       administrative domain.\n");
    EXPECT_FALSE(host_made("hostb"));
    // Under --dryrun nothing is made either, and nothing is sent.
    r = admin({"--dryrun", "mkhost", "hostc", "--nocomm"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(host_made("hostc"));
}
} // namespace
