// A request that the streams read while the server waited for something
// else is handed out by the next cvd__read, not dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "platform/events/event_manager.h"
#include "testsupport/helper_process.h"
#include "testsupport/loopback_listener.h"

namespace
{

// Connects to port argv[0], sends one framed message (module 200, message
// 1, body "ping") and waits up to 20 seconds for any reply before hanging
// up.
KD_TEST_HELPER(read_ahead_client)
{
    const int s = kd_test::connect_to_loopback(std::atoi(argv[0]));
    if (s < 0) return 2;
    unsigned char msg[20] = {200, 1, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
    if (send(s, msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) return 3;
    pollfd p{s, POLLIN, 0};
    poll(&p, 1, 20000);
    close(s);
    return 0;
}

TEST(ConnectionManagerReadAhead, MessageReadWhileIdleIsNotLost)
{
    ASSERT_EQ(cvd__init(), CVD_VERSION);
    ndaddr a{};
    nd__init_loopback(&a, ND_FAMILY_INET);
    int listener = -1, err = 0, port = 0;
    ASSERT_TRUE(ns__listen(1, &a, &listener, 0, &err));
    nd__get_port_number(&a, &port, &err);
    kd_test::HelperProcess client;
    ASSERT_TRUE(client.start("read_ahead_client", {std::to_string(port)}));
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    cvd_connection *c = nullptr;
    ASSERT_TRUE(cvd__accept(listener, CVD_SERVER_MAX_BODY, &c, &err));
    // The event loop serves the connection while nobody reads it.
    for (int round = 0; round < 20 && c->rcxt.state != NS_STATE_COMPLETE; ++round)
        ev__check(&err);
    ASSERT_EQ(c->rcxt.state, NS_STATE_COMPLETE);
    ASSERT_TRUE(cvd__read(c, &err)) << std::hex << err;
    EXPECT_EQ(cvd__reply_header(c)->module, 200);
    EXPECT_EQ(cvd__reply_header(c)->message, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cvd__reply_body(c)), 4), "ping");
    cvd__disconnect(c, &err);
    close(listener);
    cvd__term();
}

} // namespace
