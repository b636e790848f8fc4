// The frame's connection layer inside a program's own loop, as the
// administration tool's background server runs it: what a connection hook
// learns of the other connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/tools/tools.h"
#include "platform/events/event_manager.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/frame/daemon_frame.h"
#include "testsupport/loopback_listener.h"

namespace
{

std::vector<dmn_conn *> open_conns;
// Each accept: the sockets the contexts accepted before it name then.
std::vector<std::vector<int>> seen_at_accept;

void accepted(dmn_conn *conn)
{
    std::vector<int> socks;
    for (dmn_conn *c : open_conns)
        socks.push_back(dmn__conn_socket(c));
    seen_at_accept.push_back(socks);
    open_conns.push_back(conn);
}

void gone(dmn_conn *conn)
{
    open_conns.erase(std::remove(open_conns.begin(), open_conns.end(), conn), open_conns.end());
}

int dispatch(dmn_conn *)
{
    return 0;
}

const dmn_level_row kLevels[] = {{"debug", 0}, {"error", 10}, {nullptr, 0}};

class DaemonFrameEmbed : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ev__init();
        cvd__init();
        qtl__init();
        int err = 0;
        ASSERT_TRUE(qtl__listen(QTL_LISTEN_OPEN, &listener, 0, 0, nullptr, -1, &err)) << err;
        ASSERT_TRUE(nd__get_port_number(&listener->entries[0].address, &port, &err));
        dmn_daemon d{};
        d.program = "embedtest";
        d.title = "embed test";
        d.version = "embedtest";
        d.level_table = kLevels;
        d.default_level = 10;
        d.dispatch = dispatch;
        d.accepted = accepted;
        d.conn_gone = gone;
        ASSERT_TRUE(dmn__embed_start(&d, listener, &err)) << err;
        started = true;
    }
    void TearDown() override
    {
        for (int fd : clients)
            close(fd);
        if (started) dmn__embed_end();
        int err = 0;
        if (listener != nullptr) qtl__listen(QTL_LISTEN_CLOSE, &listener, 0, 0, nullptr, -1, &err);
        qtl__term();
        cvd__term();
        ev__term();
    }

    // A plain client of the listener over IPv4 loopback.
    int connect_client()
    {
        const int fd = kd_test::connect_to_loopback(port);
        EXPECT_GE(fd, 0);
        clients.push_back(fd);
        return fd;
    }

    // Runs the events alone (no pass of the frame) until done() holds;
    // false when a minute passes first.
    template <typename Done> static bool events_until(Done done)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            int err = 0;
            ev__wait(&err);
        }
        return true;
    }

    qtl_listen_handle *listener = nullptr;
    int port = 0;
    bool started = false;
    std::vector<int> clients;
};

// A peer's end of stream closes its socket in the connection layer before
// the frame's next pass ends the context: a connection accepted meanwhile
// (which may get the same descriptor number) must not be taken for the
// closed one, so the closed one names no socket.
TEST_F(DaemonFrameEmbed, APeerThatLeftNamesNoSocketBeforeItsContextEnds)
{
    const int first = connect_client();
    ASSERT_TRUE(events_until([] { return open_conns.size() == 1; }));
    dmn_conn *const left = open_conns[0];
    ASSERT_GE(dmn__conn_socket(left), 0);
    close(first);
    clients.clear();
    ASSERT_TRUE(events_until([left] {
        const cvd_connection *c = dmn__conn_cvd(left);
        return c == nullptr || cvd__socket(c) < 0;
    }));
    connect_client();
    ASSERT_TRUE(events_until([] { return open_conns.size() == 2; }));
    ASSERT_EQ(seen_at_accept.size(), 2u);
    EXPECT_EQ(seen_at_accept[1], std::vector<int>{-1});
    EXPECT_EQ(dmn__conn_socket(left), -1);
    EXPECT_GE(dmn__conn_socket(open_conns[1]), 0);
    // The frame's pass then ends the closed context.
    while (dmn__embed_pass()) {
    }
    EXPECT_EQ(open_conns.size(), 1u);
}

} // namespace
