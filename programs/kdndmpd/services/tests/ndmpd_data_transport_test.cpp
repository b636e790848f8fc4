// The data service's connection to the mover from a port of the daemon
// port range: the ports tried, a busy one giving way, a range that cannot
// be.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/taken_ports.h"

namespace
{

std::string g_lines;

int capture(int, const char *, const char *text)
{
    g_lines += text;
    return 1;
}

const tio__callbacks kCapture{capture, nullptr};

class NdmpdDataTransport : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        er__init();
        mm__init();
        tio__init();
        nd__init();
        ns__init();
        previous_ = tio__set_callback(&kCapture);
        g_lines.clear();
    }
    void TearDown() override
    {
        tio__set_callback(previous_);
        ns__term();
        nd__term();
        tio__term();
        mm__term();
        er__term();
    }
    const tio__callbacks *previous_ = nullptr;
};

// The ports the connection was tried from, in order.
std::vector<int> ports_tried()
{
    std::vector<int> ports;
    std::istringstream in(g_lines);
    const std::string key = "svc_datacreateconn: considering port ";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) ports.push_back(std::stoi(line.substr(key.size())));
    return ports;
}

int local_port(int sock)
{
    sockaddr_in in{};
    socklen_t len = sizeof in;
    getsockname(sock, reinterpret_cast<sockaddr *>(&in), &len);
    return ntohs(in.sin_port);
}

TEST_F(NdmpdDataTransport, TheConnectionComesFromAPortOfTheRange)
{
    // The mover: a loopback socket that listens (the connection completes
    // in its backlog).
    int mover_port = 0;
    const int mover_sock = kd_test::listen_on_loopback(8, &mover_port);
    ASSERT_GE(mover_sock, 0);
    kd::ndmpd::MoverAddress mover{AF_INET, {127, 0, 0, 1}, static_cast<uint16_t>(mover_port)};

    kd_test::TakenPorts taken;
    const int busy = taken.take(2);
    if (busy == 0) GTEST_SKIP() << "no two neighbouring ports could be held on this machine";
    kd_test::TakenPorts one_free;
    const int free_port = one_free.take(1);
    if (free_port == 0) GTEST_SKIP() << "no port could be held on this machine";
    one_free.release_last();

    struct Case {
        const char *what;
        int low, high, random;
        std::vector<int> tried;
        bool connects;
    } cases[] = {
        // One port: every try is made from it, the last one again.
        {"one busy port", busy, busy, 7, {busy, busy}, false},
        {"one free port", free_port, free_port, 3, {free_port}, true},
        // From the random port upward, wrapping to the low end.
        {"two busy ports", busy, busy + 1, 1, {busy + 1, busy, busy + 1}, false},
        {"high below low", busy + 1, busy, 0, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_lines.clear();
        int err = 0;
        const int sock = kd::ndmpd::data_connect_in_range(mover, c.low, c.high, c.random, &err);
        EXPECT_EQ(ports_tried(), c.tried) << g_lines;
        EXPECT_EQ(sock >= 0, c.connects) << g_lines;
        if (sock >= 0) {
            EXPECT_EQ(local_port(sock), free_port);
            ::close(sock);
        } else if (c.high < c.low) {
            EXPECT_EQ(err, NDMPD_CONNECT_ERR);
            EXPECT_NE(g_lines.find("invalid port range configuration, low_port " +
                                   std::to_string(c.low) + ", high_port " +
                                   std::to_string(c.high)),
                      std::string::npos)
                << g_lines;
        } else {
            EXPECT_EQ(err, static_cast<int>(ER_SYSTEM_BASE) + EADDRINUSE);
        }
    }
    ::close(mover_sock);
}

} // namespace
