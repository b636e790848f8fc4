// The daemon-control (CVD) and configuration file (CVCF) requests of the
// real program: the module table and its shared checks, who may send what,
// flags and stop requests, and the configuration file requests through the
// connection's own state.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>

#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

constexpr int kSetUserBody = 108;
constexpr int kRequestsScheduler = 15;
constexpr int kTool = 51;

class KdservicedRequests : public kd_test::ServicedFixture
{
  protected:
    // An identified peer that says it is component.
    bool greet_as(RawPeer *p, int component) const
    {
        if (!p->connect(daemon.port())) return false;
        Bytes ident = RawPeer::ident_body();
        kd_test::put_word(ident, CVD_IDENT_REQ_COMPONENT_AT, static_cast<uint32_t>(component));
        RawMessage m;
        if (!p->send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, ident, 5) || !p->read(&m) ||
            m.message != GEN__IDENT_RES_MT)
            return false;
        Bytes su(kSetUserBody, 0);
        su[8] = 'u';
        return p->send(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, su, 1) && p->read(&m) &&
               m.message == GEN__SET_USER_RES_MT;
    }
    static Bytes word_body(uint32_t v, size_t size = 4)
    {
        Bytes b(size, 0);
        kd_test::put_word(b, 0, v);
        return b;
    }
};

// Which ids of a served module are answered, and the common checks of
// their bodies.
TEST_F(KdservicedRequests, DaemonControlIdsAndBodies)
{
    start({"-d"});
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    RawMessage m;
    struct Case {
        int message;
        Bytes body;
        int code;
    } refused[] = {
        {CVD__TLIST_LEN_REQ_MT, {}, CVD_ERR_UNKNOWN_MESSAGE},
        {CVD__READ_TLIST_RES_MT, Bytes(12, 0), CVD_ERR_UNKNOWN_MESSAGE},
        {CVD__DYNREL_REQ_MT, {}, CVD_ERR_UNKNOWN_MESSAGE},
        {40, Bytes(4, 0), CVD_ERR_UNKNOWN_MESSAGE},
        {CVD__READ_TLIST_REQ_MT, Bytes(11, 0), CVD_ERR_MALFORMED},
        {CVD__INQ_PORT_REQ_MT, Bytes(131, 0), CVD_ERR_MALFORMED},
        {CVD__INQ_PORT_REQ_MT, Bytes(132, 'q'), CVD_ERR_MALFORMED},
        {CVD__NOTIFY_PROC_REQ_MT, Bytes(11, 0), CVD_ERR_MALFORMED},
        {CVD__INQ_PID_REQ_MT, Bytes(31, 0), CVD_ERR_MALFORMED},
        {CVD__INQ_PID_REQ_MT, word_body(0x7ffffff0, 32), CVD_ERR_NO_SUCH_PROCESS},
        {CVD__SET_FLAGS_REQ_MT, Bytes(3, 0), CVD_ERR_MALFORMED},
        // Only the listed components are started on request.
        {CVD__INQ_PORT_REQ_MT, inq_port(40, true), CVD_ERR_BAD_COMPONENT},
        {CVD__INQ_PORT_REQ_MT, inq_port(7, false, true), CVD_ERR_BAD_COMPONENT},
    };
    for (const Case &c : refused)
        EXPECT_EQ(p.status_of(CVD_MODULE_CVD, c.message, c.body), c.code) << c.message;
    // Without a start an unknown port is 0, not an error.
    ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__INQ_PORT_REQ_MT, inq_port(40, false), 0, &m), 0);
    EXPECT_EQ(m.message, CVD__INQ_PORT_RES_MT);
    EXPECT_EQ(kd_test::word_at(m.body, CVD_INQ_PORT_RES_PORT_AT), 0u);
    EXPECT_EQ(m.body[CVD_INQ_PORT_RES_STARTED_AT], 0);
    // A connection without a list reads nothing.
    ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__READ_TLIST_REQ_MT, word_body(0, 12), 0, &m), 0);
    EXPECT_EQ(m.message, CVD__READ_TLIST_RES_MT);
    EXPECT_EQ(m.body, Bytes(4, 0));
    // DYN is not answered: the next reply is the clock's.
    ASSERT_TRUE(p.send(CVD_MODULE_CVD, CVD__DYN_REQ_MT, Bytes(8, 1)));
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__TIME_REQ_MT, {}, 0, &m), 0);
    EXPECT_EQ(m.message, CVD__TIME_RES_MT);
    EXPECT_GE(kd_test::word_at(m.body, 0), before);
    EXPECT_LE(kd_test::word_at(m.body, 0), static_cast<uint32_t>(time(nullptr)));
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__NOTIFY_PROC_REQ_MT, Bytes(12, 0)), 0);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__UPDATE_CHANGED_CLASS_REQ_MT, word_body(13)), 0);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__POLICY_CHANGE_NOTIFY_REQ_MT, word_body(4)), 0);
    EXPECT_TRUE(log_shows("notification of change received on admin server"));
    // The domain hears of the changed class once changes settle (10 s);
    // this installation has no change notifier to start.
    EXPECT_TRUE(log_shows("Invoking kdcnotify -l -b", 20000));
    EXPECT_TRUE(log_shows("Error: can't launch change notifier"));
}

// The debug mode a client sets is the state GET_DSTATE reports.
TEST_F(KdservicedRequests, DebugModeAndDaemonState)
{
    start();
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    struct Step {
        unsigned char mode;
        uint32_t state;
    } steps[] = {{CVD_DBMODE_KEEP, 0},
                 {CVD_DBMODE_DEBUG_ON, CVD_DSTATE_MOST_DETAILED},
                 {CVD_DBMODE_KEEP, CVD_DSTATE_MOST_DETAILED},
                 {CVD_DBMODE_DEBUG_OFF, 0}};
    for (const Step &s : steps) {
        EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, Bytes{s.mode, 0, 0, 0}), 0);
        RawMessage m;
        ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__GET_DSTATE_REQ_MT, {}, 0, &m), 0);
        EXPECT_EQ(m.message, CVD__GET_DSTATE_RES_MT);
        EXPECT_EQ(kd_test::word_at(m.body, 0), s.state) << int(s.mode);
    }
    EXPECT_TRUE(log_shows("CTL_DBMODE REQUEST -- log level set to DEBUG2"));
    EXPECT_TRUE(log_shows("CTL_DBMODE REQUEST -- log level reset to default"));
}

// Starting a program is refused to a peer no certificate proved, before
// anything is looked up; a command line without its zero is malformed.
TEST_F(KdservicedRequests, ProgramStartsNeedATrustedPeer)
{
    start({"-d"});
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    Bytes inv(CVD_INV_CMD_AT, 0);
    inv[CVD_INV_COMPONENT_AT] = 1;
    inv[CVD_INV_USER_AT] = 0x42; // a user that does not exist
    Bytes unterminated = inv;
    unterminated.insert(unterminated.end(), 40, 'x');
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__INV_REQ_MT, unterminated, CVD_INV_REQ_VERSION),
              CVD_ERR_MALFORMED);
    Bytes host_unterminated = inv;
    std::fill(host_unterminated.begin() + CVD_INV_HOST_AT,
              host_unterminated.begin() + CVD_INV_CMD_AT, 'h');
    host_unterminated.push_back(0);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__INV_REQ_MT, host_unterminated, CVD_INV_REQ_VERSION),
              CVD_ERR_MALFORMED);
    Bytes command = inv;
    for (char ch : std::string("kdtar -V"))
        command.push_back(static_cast<unsigned char>(ch));
    command.push_back(0);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__INV_REQ_MT, command, CVD_INV_REQ_VERSION),
              CVD_ERR_UNTRUSTED_HOST);
    EXPECT_EQ(log().find("cvd__local_inv_component of"), std::string::npos);
}

// Modules of the administrative server are refused elsewhere whatever the
// message; so is starting its scheduler and index daemon.
TEST_F(KdservicedRequests, AdministrativeModulesOffTheAdministrativeServer)
{
    not_the_admin_server();
    start({"-d"});
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    for (int module : {int(CVD_MODULE_QOB), int(CVD_MODULE_QSE)})
        for (int message : {1, 7, 99})
            EXPECT_EQ(p.status_of(module, message, Bytes(40, 0)), CVD_ERR_NOT_ADMIN_SERVER)
                << module << "." << message;
    for (int component : {kRequestsScheduler, 22})
        EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__INQ_PORT_REQ_MT, inq_port(component, true)),
                  CVD_ERR_NOT_ADMIN_SERVER)
            << component;
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__POLICY_CHANGE_NOTIFY_REQ_MT, word_body(4)), 0);
    EXPECT_TRUE(log_shows("policy 0x4 changed"));
    // Elsewhere the notice goes on at once.
    EXPECT_TRUE(log_shows("Invoking kdcnotify -l "));
    EXPECT_EQ(log().find("Invoking kdcnotify -l -b"), std::string::npos);
}

// A peer without certificate may set the reread flag and nothing else.
TEST_F(KdservicedRequests, ALimitedConnectionMayOnlyAskForAReread)
{
    start({"-d"});
    daemon.map_service_port();
    cvd__init();
    cvd__cache_ident_flags(CVD_IDENT_SSL | CVD_IDENT_ANON_SSL);
    cvd_connection *c = nullptr;
    int err = 0;
    ASSERT_TRUE(cvd__connect_component_qual(&cvd__local_cdesc, 10, nullptr, CVD_CONNECT_ACCEPT_ANON,
                                            CVD_BUFFER_SIZE, &c, nullptr, nullptr, &err))
        << std::hex << err;
    struct Case {
        int message;
        uint32_t flags;
        int code;
    } cases[] = {
        {CVD__SET_FLAGS_REQ_MT, CVD_SF_STARTUP, CVD_ERR_WRONG_MESSAGE},
        {CVD__SET_FLAGS_REQ_MT, CVD_SF_REREAD | CVD_SF_EXIT_NOW, CVD_ERR_WRONG_MESSAGE},
        {CVD__SET_FLAGS_REQ_MT, CVD_SF_REREAD, 0},
        {CVD__TIME_REQ_MT, 0, CVD_ERR_UNKNOWN_MESSAGE},
        {CVD__INQ_PORT_REQ_MT, 0, CVD_ERR_UNKNOWN_MESSAGE},
    };
    for (const Case &k : cases) {
        unsigned char body[132] = {};
        uint32_t word = htonl(k.flags);
        std::memcpy(body, &word, sizeof word);
        ns_header h{CVD_MODULE_CVD,
                    static_cast<uint8_t>(k.message),
                    0,
                    NS_HEADER_SIZE + (k.message == CVD__INQ_PORT_REQ_MT ? 132u : 4u),
                    0,
                    {}};
        ASSERT_TRUE(cvd__sar(c, &h, body, &err)) << std::hex << err;
        int code = 0;
        cvd__error_response(c, &code);
        EXPECT_EQ(code, k.code) << k.message << " 0x" << std::hex << k.flags;
    }
    cvd__disconnect(c, &err);
    cvd__term();
    EXPECT_TRUE(log_shows("client requested that configuration be reread now"));
}

// Start-up cancels a stop; quit-when-idle is granted only to a lone
// client or to the scheduler and kdtool together, and then the daemon
// stops once they are gone.
TEST_F(KdservicedRequests, StopRequests)
{
    start({"-d"});
    RawPeer first, second;
    ASSERT_TRUE(greet_as(&first, kTool));
    EXPECT_EQ(first.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT,
                              word_body(CVD_SF_STARTUP | CVD_SF_EXIT_NOW)),
              0);
    EXPECT_TRUE(log_shows("innocuous startup request received"));
    RawMessage m;
    EXPECT_EQ(first.status_of(CVD_MODULE_CVD, CVD__TIME_REQ_MT, {}, 0, &m), 0);
    ASSERT_TRUE(greet_as(&second, kTool));
    EXPECT_EQ(first.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, word_body(CVD_SF_EXIT_IDLE)),
              CVD_ERR_TOO_MANY_ATTEMPTS);
    second.close();
    RawPeer scheduler;
    ASSERT_TRUE(greet_as(&scheduler, kRequestsScheduler));
    EXPECT_EQ(first.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, word_body(CVD_SF_EXIT_IDLE)),
              0);
    EXPECT_TRUE(log_shows("kdserviced will exit when idle at client request"));
    // Still serving while its clients stay.
    EXPECT_EQ(scheduler.status_of(CVD_MODULE_CVD, CVD__TIME_REQ_MT, {}, 0, &m), 0);
    first.close();
    scheduler.close();
    EXPECT_TRUE(log_shows("main thread returning", 20000));
}

// A directory found by name is read as its listing, in pieces, to its
// end; then the descriptor is gone.
TEST_F(KdservicedRequests, ConfigurationFilesThroughTheConnection)
{
    for (const char *name : {"alpha", "beta", "gamma"})
        kd_test::write_file(inst.admin + "/config/" + name, "x\n");
    start({"-d"});
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    Bytes find{CVCF_NK_ADMIN_FILE, 0, 0, 0};
    for (char ch : std::string("config"))
        find.push_back(static_cast<unsigned char>(ch));
    find.push_back(0);
    RawMessage m;
    ASSERT_EQ(p.status_of(CVD_MODULE_CVCF, CVCF__FIND_FILE_REQ_MT, find, 0, &m), 0);
    ASSERT_EQ(m.message, CVCF__FIND_FILE_RES_MT);
    EXPECT_EQ(m.body[1], 1); // a directory
    uint32_t handle = kd_test::word_at(m.body, 4), cookie = kd_test::word_at(m.body, 8);
    uint32_t size = kd_test::word_at(m.body, 12);
    ASSERT_GT(size, 0u);
    Bytes read(12, 0);
    kd_test::put_word(read, 0, handle);
    kd_test::put_word(read, 4, cookie);
    kd_test::put_word(read, 8, 5);
    std::string listing;
    for (int i = 0; i < 100; ++i) {
        int code = p.status_of(CVD_MODULE_CVCF, CVCF__READ_FILE_REQ_MT, read, 0, &m);
        if (code == CVCF_ERR_EOF) break;
        ASSERT_EQ(code, 0);
        uint32_t n = kd_test::word_at(m.body, 0);
        ASSERT_LE(n, 5u);
        listing.append(m.body.begin() + 4, m.body.begin() + 4 + n);
    }
    EXPECT_EQ(listing.size(), size);
    for (const char *name : {"alpha", "beta", "gamma"})
        EXPECT_NE(listing.find(name), std::string::npos) << name;
    EXPECT_EQ(p.status_of(CVD_MODULE_CVCF, CVCF__READ_FILE_REQ_MT, read), CVCF_ERR_BAD_COOKIE);
    // Each connection keeps its own: another's cookie is not this one's.
    RawPeer other;
    ASSERT_TRUE(greet(&other));
    EXPECT_EQ(other.status_of(CVD_MODULE_CVCF, CVCF__READ_FILE_REQ_MT, read), CVCF_ERR_BAD_COOKIE);
    // A later FIND_FILE replaces the open file: the earlier one's
    // descriptor and cookie read nothing, the later one's read it.
    Bytes reads[2];
    for (int i = 0; i < 2; ++i) {
        const std::string name = i == 0 ? "first" : "second";
        kd_test::write_file(inst.admin + "/" + name, "x\n");
        Bytes f{CVCF_NK_ADMIN_FILE, 0, 0, 0};
        f.insert(f.end(), name.begin(), name.end());
        f.push_back(0);
        ASSERT_EQ(p.status_of(CVD_MODULE_CVCF, CVCF__FIND_FILE_REQ_MT, f, 0, &m), 0) << name;
        ASSERT_EQ(m.message, CVCF__FIND_FILE_RES_MT);
        reads[i] = Bytes(12, 0);
        kd_test::put_word(reads[i], 0, kd_test::word_at(m.body, 4));
        kd_test::put_word(reads[i], 4, kd_test::word_at(m.body, 8));
        kd_test::put_word(reads[i], 8, 100);
    }
    ASSERT_EQ(p.status_of(CVD_MODULE_CVCF, CVCF__READ_FILE_REQ_MT, reads[1], 0, &m), 0);
    ASSERT_EQ(m.message, CVCF__READ_FILE_RES_MT);
    EXPECT_EQ(std::string(m.body.begin() + 4, m.body.end()), "x\n");
    EXPECT_EQ(p.status_of(CVD_MODULE_CVCF, CVCF__READ_FILE_REQ_MT, reads[0]), CVCF_ERR_BAD_COOKIE);
    // A write whose length is not its count's, an event without data.
    Bytes wr(12 + 5, 0);
    kd_test::put_word(wr, 8, 4);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVCF, CVCF__WR_FILE_REQ_MT, wr), CVD_ERR_MALFORMED);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVCF, CVCF__WSTLOG_REQ_MT, Bytes(16, 1)), CVCF_ERR_BAD_PARAM);
    // Changes need a trusted peer: nothing is written for this one.
    Bytes upd{CVCF_NK_CONFIG_FILE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(p.status_of(CVD_MODULE_CVCF, CVCF__UPD_FILE_REQ_MT, upd), CVD_ERR_UNTRUSTED_HOST);
    EXPECT_NE(kd_test::read_file(inst.db + "/kdconfig.txt"), "");
    EXPECT_EQ(p.status_of(CVD_MODULE_CVCF, CVCF__LIST_SW_REQ_MT, Bytes(8, 0)),
              CVD_ERR_UNKNOWN_MESSAGE);
}

} // namespace
