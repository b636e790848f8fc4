// The monitor of an NDMP copy against two NDMP test servers standing for
// the source and the destination mover: a source pause for a seek inside
// its window is continued, one outside fails the copy; movers that never
// notify are asked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/messaging/message_output.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/memory/memory.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "platform/events/event_manager.h"
#include "programs/utilities/kddupvol/kddupvol.h"

namespace
{

std::string &said()
{
    static std::string text;
    return text;
}

void capture(int, const char *format, va_list args)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    said() += buf;
}

const np_callbacks kNotify = {qnp__nfy_cb, qnp__nfy_dr_cb, nullptr, nullptr, nullptr,
                              nullptr,     nullptr,        nullptr, nullptr};

struct Seek {
    const char *name;
    uint64_t window_length; // the source's window from 0
    const char *posts;      // the source server's notification
    const char *line;       // what the monitor says
    bool continued;         // MOVER_CONTINUE reached the source
};

class KddupvolMonitor : public ::testing::TestWithParam<Seek>
{
  protected:
    void SetUp() override
    {
        np__init();
        ev__init();
        cvtermio_set_vprintf_func(capture);
        said().clear();
        for (Side *s : {&src, &dst}) {
            ASSERT_TRUE(s->server.start(kd_test::kNdmpTestServer, {"once"}));
            ASSERT_TRUE(s->server.wait_ready());
            const int port = kd_test::ndmp_test_server_port(s->server);
            int err = 0, version = 0, reason = 0;
            ASSERT_EQ(np__connect("127.0.0.1", port, &kNotify, nullptr, &s->conn.np, &err), 1)
                << err;
            np__set_client_data(s->conn.np, &s->conn);
            ASSERT_EQ(np__await_connection_status(s->conn.np, 5000, &version, &reason, &err), 1);
            ASSERT_EQ(np__connect_open(s->conn.np, 4, &err), 1) << err;
            np_auth_data a{};
            std::snprintf(a.u.text.user, sizeof a.u.text.user, "ndmp");
            std::snprintf(a.u.text.password, sizeof a.u.text.password, "ndmp");
            ASSERT_EQ(np__connect_client_auth(s->conn.np, NP_AUTH_TEXT, &a, &err), 1) << err;
            s->conn.version = 4;
            s->conn.mover = {NP_STATE_ACTIVE, NP_REASON_NOT_IN_PROGRESS};
        }
        run.in.session = &src.conn;
        run.out.session = &dst.conn;
        run.in.handle = run.out.handle = -1;
        run.debug = 1;
    }
    void TearDown() override
    {
        cvtermio_set_vprintf_func(nullptr);
        int err = 0;
        for (Side *s : {&src, &dst}) {
            if (s->conn.np != nullptr) np__disconnect(s->conn.np, &err);
            free_texts(&s->conn);
        }
        ev__term();
        np__term();
    }
    // TEST_ECHO asking the side's server for the posts of words first.
    static void post(qnp_connection &c, const std::string &words)
    {
        std::string text = "posts " + words;
        ndmp_test_echo_request_v1 q{text.data()};
        void *reply = nullptr;
        ASSERT_EQ(ndmpSendRequest(c.np->conn, 0x7FF00000, 0, &q, &reply), 0);
        ndmpFreeMessage(c.np->conn);
    }
    static void free_texts(qnp_connection *c)
    {
        for (char **t : {&c->conn_text, &c->mover_text, &c->data_text}) {
            mm__free("test", *t);
            *t = nullptr;
        }
    }

    struct Side {
        kd_test::HelperProcess server;
        qnp_connection conn{};
    } src, dst;
    dupvol_run run{};
};

TEST_P(KddupvolMonitor, ASeekPauseOfTheSourceIsContinuedOnlyInsideItsWindow)
{
    const Seek &c = GetParam();
    src.conn.np->window_offset = 0;
    src.conn.np->window_length = c.window_length;
    post(src.conn, c.posts);
    // The destination then ends on its own, which ends the watch.
    post(dst.conn, "mh:1");
    ASSERT_EQ(src.conn.mover.state, NP_STATE_PAUSED);
    EXPECT_EQ(dupvol__monitor_copy(&run), DUPVOL_DEVICE) << said();
    EXPECT_NE(said().find(c.line), std::string::npos) << said();
    EXPECT_EQ(said().find("telling source mover to continue") != std::string::npos, c.continued)
        << said();
    // The continue reached the source's server as a request.
    int err = 0;
    np_mover_state st{};
    ASSERT_EQ(np__mover_get_state(src.conn.np, &st, &err), 1) << err;
    np__free_addr(&st.address);
    EXPECT_EQ(src.server.output().find("request 0xA02 ") != std::string::npos, c.continued)
        << src.server.output();
}

// Neither server tells a thing while the copy runs, as when a notification
// is lost: the movers are asked for their state in time, and the source's
// pause (the server's canned state, paused at the end of its window) ends
// the watch instead of an endless wait.
using KddupvolMonitorSilent = KddupvolMonitor;
TEST_F(KddupvolMonitorSilent, MoversThatNeverNotifyAreAskedForTheirState)
{
    EXPECT_EQ(dupvol__monitor_copy(&run), DUPVOL_DEVICE) << said();
    EXPECT_NE(said().find("MNPC: unexpected source mover pause reason"), std::string::npos)
        << said();
    for (Side *s : {&src, &dst}) {
        const std::string out = s->server.output();
        EXPECT_NE(out.find("request 0xA00 "), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KddupvolMonitor,
    ::testing::Values(Seek{"Inside", UINT64_MAX, "mp:3:4096",
                           "    MNPC: spurious source mover seek to 0x1000 (window already set)\n",
                           true},
                      Seek{"Outside", 4096, "mp:3:8192",
                           "    MNPC: unexpected source mover seek notification\n", false}),
    [](const ::testing::TestParamInfo<Seek> &i) { return std::string(i.param.name); });

} // namespace
