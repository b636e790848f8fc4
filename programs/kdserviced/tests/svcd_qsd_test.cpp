// The service-daemon requests (module 166) of the real program: process
// registration and kills, reservations held by connections, the change
// mask, unknown ids and what a limited connection may ask.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/messaging/service_daemon_requests.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"
#include "programs/kdserviced/tests/support/svcd_shifted_clock.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

class KdservicedQsd : public kd_test::ServicedFixture
{
  protected:
    void SetUp() override
    {
        ServicedFixture::SetUp();
        start({"-d"});
        ASSERT_TRUE(greet(&peer));
    }
    static Bytes empty() { return Bytes(QSD_EMPTY_REQ_LEN - NS_HEADER_SIZE, 0); }
    // RESERVE_RES of a volume numbered n: the status, or 0 with the reply.
    static int reserve(RawPeer *p, int n, RawMessage *m)
    {
        Bytes b(QSD_RESERVE_REQ_LEN - NS_HEADER_SIZE, 0);
        b[QSD_RESERVE_KIND_AT] = QSD_RES_VOLUME;
        b[QSD_RESERVE_RESOURCE_AT + 15] = static_cast<unsigned char>(n);
        return p->status_of(CVD_MODULE_QSD, QSD__RESERVE_RES_REQ_MT, b, 0, m);
    }
    RawPeer peer;
};

TEST_F(KdservicedQsd, RegisterAndKill)
{
    RawMessage m;
    ASSERT_EQ(peer.status_of(CVD_MODULE_QSD, QSD__REGISTER_REQ_MT, empty(), 0, &m), 0);
    ASSERT_EQ(m.body.size(), static_cast<size_t>(QSD_REGISTER_RES_LEN - NS_HEADER_SIZE));
    EXPECT_EQ(m.body[QSD_REGISTER_KDSD_AT], 0);
    EXPECT_EQ(m.body[QSD_REGISTER_IS_JOB_AT], 0);
    EXPECT_EQ(m.body[QSD_REGISTER_IS_PRIV_AT], 1); // no user uuid
    EXPECT_EQ(m.body[QSD_REGISTER_OS_AT], QSD_OS_UNKNOWN_PROCESS);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m.body[QSD_REGISTER_USER_AT + i], 0);
    // Stopping a process takes a trusted host.
    Bytes k(QSD_KILL_REQ_LEN - NS_HEADER_SIZE, 0);
    kd_test::put_word(k, 0, static_cast<uint32_t>(daemon.pid()));
    EXPECT_EQ(peer.status_of(CVD_MODULE_QSD, QSD__KILL_REQ_MT, k), CVD_ERR_UNTRUSTED_HOST);
    EXPECT_EQ(peer.status_of(CVD_MODULE_QSD, QSD__GET_HOST_ID_REQ_MT, empty()), 0);
}

TEST_F(KdservicedQsd, ReservationsBelongToTheirConnection)
{
    RawPeer other;
    ASSERT_TRUE(greet(&other));
    RawMessage m;
    ASSERT_EQ(reserve(&peer, 1, &m), 0);
    EXPECT_EQ(m.body[QSD_RESERVE_RES_IN_USE_AT], 0);
    ASSERT_EQ(reserve(&other, 1, &m), 0);
    EXPECT_EQ(m.body[QSD_RESERVE_RES_IN_USE_AT], 1);
    EXPECT_EQ(kd_test::word_at(m.body, QSD_RESERVE_RES_COUNT_AT), 1u);
    // The holder's connection ends: its reservations go with it.
    peer.close();
    bool free = false;
    for (int i = 0; i < 250 && !free; ++i) {
        ASSERT_EQ(reserve(&other, 1, &m), 0);
        free = m.body[QSD_RESERVE_RES_IN_USE_AT] == 0;
        if (!free) wait_a_little();
    }
    EXPECT_TRUE(free);
    for (int n = 2; n <= 50; ++n)
        ASSERT_EQ(reserve(&other, n, &m), 0) << n;
    // 50 holders come as 44 and 6.
    Bytes e(QSD_ENUM_REQ_LEN - NS_HEADER_SIZE, 0);
    int counts[2] = {}, more[2] = {};
    for (int i = 0; i < 2; ++i) {
        e[QSD_ENUM_CONTINUE_AT] = i == 0 ? QSD_ENUM_START : QSD_ENUM_CONTINUE;
        ASSERT_EQ(other.status_of(CVD_MODULE_QSD, QSD__ENUM_RESERVE_REQ_MT, e, 0, &m), 0);
        counts[i] = static_cast<int>(kd_test::word_at(m.body, QSD_LIST_RES_COUNT_AT));
        more[i] = m.body[QSD_LIST_RES_MORE_AT];
        EXPECT_EQ(kd_test::word_at(m.body, QSD_LIST_RES_TOTAL_AT), 50u);
    }
    EXPECT_EQ(counts[0], 44);
    EXPECT_EQ(more[0], 1);
    EXPECT_EQ(counts[1], 6);
    EXPECT_EQ(more[1], 0);
}

TEST_F(KdservicedQsd, ChangeMaskAndUnknownIds)
{
    Bytes w(4, 0);
    kd_test::put_word(w, 0, 13);
    ASSERT_EQ(peer.status_of(CVD_MODULE_CVD, CVD__UPDATE_CHANGED_CLASS_REQ_MT, w), 0);
    RawMessage m;
    uint32_t masks[2] = {};
    for (uint32_t &mask : masks) {
        ASSERT_EQ(peer.status_of(CVD_MODULE_QSD, QSD__GET_CHANGE_MASK_REQ_MT, empty(), 0, &m), 0);
        mask = kd_test::word_at(m.body, 0);
    }
    EXPECT_EQ(masks[0], 0x2000u);
    EXPECT_EQ(masks[1], 0u);
    for (int id : {54, 56})
        EXPECT_EQ(peer.status_of(CVD_MODULE_QSD, id, empty()), CVD_ERR_UNKNOWN_MESSAGE) << id;
    // An index import takes a trusted host.
    Bytes host(QSD_IMPORT_QIX_REQ_LEN - NS_HEADER_SIZE, 0);
    EXPECT_NE(peer.status_of(CVD_MODULE_QSD, QSD__IMPORT_QIX_REQ_MT, host), 0);
}

// A peer without certificate learns the host's identity and registers
// nothing.
TEST_F(KdservicedQsd, ALimitedConnectionGetsTheHostIdentityOnly)
{
    daemon.map_service_port();
    cvd__init();
    cvd__cache_ident_flags(CVD_IDENT_SSL | CVD_IDENT_ANON_SSL);
    int err = 0, code = 0;
    cvd_connection *c = nullptr;
    ASSERT_TRUE(cvd__connect_component_qual(&cvd__local_cdesc, 10, nullptr, CVD_CONNECT_ACCEPT_ANON,
                                            CVD_BUFFER_SIZE, &c, nullptr, nullptr, &err))
        << std::hex << err;
    ns_header reg{CVD_MODULE_QSD, QSD__REGISTER_REQ_MT, 0, QSD_EMPTY_REQ_LEN, 0, {}};
    ASSERT_TRUE(cvd__sar(c, &reg, nullptr, &err)) << std::hex << err;
    EXPECT_TRUE(cvd__error_response(c, &code));
    EXPECT_EQ(code, CVD_ERR_UNKNOWN_MESSAGE);
    ns_header get{CVD_MODULE_QSD, QSD__GET_HOST_ID_REQ_MT, 0, QSD_EMPTY_REQ_LEN, 0, {}};
    ASSERT_TRUE(cvd__sar(c, &get, nullptr, &err)) << std::hex << err;
    EXPECT_FALSE(cvd__error_response(c, &code)) << std::hex << code;
    EXPECT_EQ(cvd__reply_header(c)->message, QSD__GET_HOST_ID_RES_MT);
    cvd__disconnect(c, &err);
    cvd__term();
}

// A hundred processes sharing one reservation by its cookie: the holder
// list comes as 44, 44 and 12, the first part answering INQ_RESERVED and the
// others ENUM_RESERVE; a newcomer without the cookie hears of all hundred.
TEST_F(KdservicedQsd, AHundredHoldersArriveInThreeReplies)
{
    std::vector<std::unique_ptr<RawPeer>> holders;
    Bytes b(QSD_RESERVE_REQ_LEN - NS_HEADER_SIZE, 0);
    b[QSD_RESERVE_KIND_AT] = QSD_RES_VOLUME;
    b[QSD_RESERVE_RESOURCE_AT + 15] = 77;
    RawMessage m;
    ASSERT_EQ(peer.status_of(CVD_MODULE_QSD, QSD__RESERVE_RES_REQ_MT, b, 0, &m), 0);
    ASSERT_EQ(m.body[QSD_RESERVE_RES_IN_USE_AT], 0);
    const uint32_t cookie = kd_test::word_at(m.body, QSD_RESERVE_RES_COOKIE_AT);
    ASSERT_NE(cookie, 0u);
    kd_test::put_word(b, QSD_RESERVE_COOKIE_AT, cookie);
    for (int i = 1; i < 100; ++i) {
        holders.push_back(std::make_unique<RawPeer>());
        // Each holder another process of this host.
        RawPeer *h = holders.back().get();
        ASSERT_TRUE(h->connect(daemon.port()) && h->handshake("root", 1000 + i)) << i;
        ASSERT_EQ(holders.back()->status_of(CVD_MODULE_QSD, QSD__RESERVE_RES_REQ_MT, b, 0, &m), 0)
            << i;
        ASSERT_EQ(m.body[QSD_RESERVE_RES_IN_USE_AT], 0) << i;
    }

    RawPeer asker;
    ASSERT_TRUE(greet(&asker));
    Bytes inq(QSD_INQ_RESERVED_REQ_LEN - NS_HEADER_SIZE, 0);
    inq[QSD_INQ_KIND_AT] = QSD_RES_VOLUME;
    inq[QSD_INQ_RESOURCE_AT + 15] = 77;
    ASSERT_EQ(asker.status_of(CVD_MODULE_QSD, QSD__INQ_RESERVED_REQ_MT, inq, 0, &m), 0);
    Bytes more(QSD_ENUM_REQ_LEN - NS_HEADER_SIZE, 0);
    more[QSD_ENUM_CONTINUE_AT] = QSD_ENUM_CONTINUE;
    int reply = QSD__INQ_RESERVED_RES_MT;
    for (int expected : {44, 44, 12}) {
        EXPECT_EQ(m.message, reply);
        reply = QSD__ENUM_RESERVE_RES_MT;
        EXPECT_EQ(kd_test::word_at(m.body, QSD_LIST_RES_TOTAL_AT), 100u);
        EXPECT_EQ(kd_test::word_at(m.body, QSD_LIST_RES_COUNT_AT), static_cast<uint32_t>(expected));
        EXPECT_EQ(m.body[QSD_LIST_RES_MORE_AT], expected == 12 ? 0 : 1);
        EXPECT_EQ(m.body.size(), static_cast<size_t>(QSD_LIST_RES_LEN - NS_HEADER_SIZE +
                                                     expected * QSD_HOLDER_LEN));
        for (int i = 0; i < expected; ++i)
            EXPECT_EQ(kd_test::word_at(m.body, QSD_LIST_RES_RECORDS_AT + i * QSD_HOLDER_LEN +
                                                   QSD_HOLDER_COOKIE_AT),
                      0u); // never shown to others
        if (expected == 12) break;
        ASSERT_EQ(asker.status_of(CVD_MODULE_QSD, QSD__ENUM_RESERVE_REQ_MT, more, 0, &m), 0);
    }

    kd_test::put_word(b, QSD_RESERVE_COOKIE_AT, 0);
    ASSERT_EQ(asker.status_of(CVD_MODULE_QSD, QSD__RESERVE_RES_REQ_MT, b, 0, &m), 0);
    EXPECT_EQ(m.body[QSD_RESERVE_RES_IN_USE_AT], 1);
    EXPECT_EQ(kd_test::word_at(m.body, QSD_RESERVE_RES_TOTAL_AT), 100u);
}

// The daemon on a clock the test moves; this process its host's program,
// proven by the host's certificate (index imports report from there).
class KdservicedQsdClock : public kd_test::ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        if (!kd_test::ShiftedClock::available()) GTEST_SKIP() << "no faketime library";
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        start_proven({"-d"}, clock.env());
    }
    // SET_QIX_STATE of state with an error code; the status.
    int qix_state(int state, int code)
    {
        int err = 0;
        qsd__set_qix_state(shared, &host, state, code, 1, &err);
        return err;
    }
    int stopped(const char *why) const
    {
        return count(log(), std::string("stopped (") + why + ")");
    }
    kd_test::ShiftedClock clock{dir.path()};
};

// A stopped index import is logged once an hour for each of its two
// states, however often it is reported; a report that finds no update of
// its host is refused and not logged.
TEST_F(KdservicedQsdClock, StoppedIndexImportsAreLoggedOnceAnHourPerState)
{
    int err = 0;
    ASSERT_TRUE(qsd__import_qix(shared, &host, &err)) << std::hex << err << log();
    // A full disk takes the host's first request, idle or not.
    EXPECT_EQ(qix_state(2, 28), 0);
    EXPECT_EQ(qix_state(2, 28), 0);
    EXPECT_EQ(qix_state(3, 5), QSD_ERR_NO_UPDATE);
    EXPECT_EQ(qix_state(1, 0), QSD_ERR_NO_UPDATE);
    EXPECT_EQ(stopped("disk full"), 1) << log();
    EXPECT_EQ(stopped("fatal error"), 0) << log();
    clock.set("+3600");
    EXPECT_EQ(qix_state(2, 28), 0);
    EXPECT_EQ(stopped("disk full"), 2) << log();
}

// Index imports and kdixd's reports on the administrative server: an
// import takes a trusted host, a report a host of the domain that its
// certificate proves; whatever a peer without one sends, with every state,
// leaves the queue and its file as they were.
class KdservicedQixRights : public kd_test::ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        // Plain connections, so that a raw peer is served unproven.
        plain_security();
        start_proven({"-d"});
    }
    std::string queue_file() const { return kd_test::read_file(inst.temp + "/kdserviced.qix"); }
};

TEST_F(KdservicedQixRights, OnlyAProvenHostReportsAnUpdate)
{
    int err = 0;
    ASSERT_TRUE(qsd__import_qix(shared, &host, &err)) << std::hex << err << log();
    const std::string kept = queue_file();
    ASSERT_NE(kept.find("\n1 1 0 0 0 0 "), std::string::npos) << kept;
    RawPeer raw;
    ASSERT_TRUE(greet(&raw));
    Bytes import(QSD_IMPORT_QIX_REQ_LEN - NS_HEADER_SIZE, 0x33);
    EXPECT_EQ(raw.status_of(CVD_MODULE_QSD, QSD__IMPORT_QIX_REQ_MT, import),
              CVD_ERR_UNTRUSTED_HOST);
    uu_uuid net{};
    uu__to_network(&host, &net);
    for (int state : {0, 1, 2, 3, 4, 5, 255}) {
        for (size_t size : {size_t{QSD_SET_QIX_STATE_REQ_LEN - NS_HEADER_SIZE}, size_t{0}, size_t{100}}) {
            Bytes b(size, 0);
            if (size > QSD_QIX_HOST_AT + sizeof net) {
                b[QSD_QIX_STATE_AT] = static_cast<unsigned char>(state);
                std::memcpy(b.data() + QSD_QIX_HOST_AT, &net, sizeof net);
            }
            EXPECT_EQ(raw.status_of(CVD_MODULE_QSD, QSD__SET_QIX_STATE_REQ_MT, b),
                      CVD_ERR_UNTRUSTED_HOST)
                << state << " " << size;
        }
    }
    EXPECT_EQ(queue_file(), kept);
    // The proven host's own report is taken, and on disk.
    EXPECT_TRUE(qsd__set_qix_state(shared, &host, 2, 28, 1, &err)) << std::hex << err;
    EXPECT_NE(queue_file().find("\n1 1 2 "), std::string::npos) << queue_file();
}

} // namespace
