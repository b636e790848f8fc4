// The data connection's listen socket: the order of the ports tried, the
// address chosen for the host, a busy range, and the socket buffers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"

namespace
{

std::string g_lines_listen;

int capture_listen(int, const char *, const char *text)
{
    g_lines_listen += text;
    return 1;
}

const tio__callbacks kListenCapture{capture_listen, nullptr};

class NdmpdListen : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        er__init();
        mm__init();
        tio__init();
        nd__init();
        previous_ = tio__set_callback(&kListenCapture);
    }
    void TearDown() override
    {
        tio__set_callback(previous_);
        nd__term();
        tio__term();
        mm__term();
        er__term();
    }
    const tio__callbacks *previous_ = nullptr;
};

ndaddr parse(const char *text)
{
    ndaddr a{};
    int err = 0;
    EXPECT_TRUE(nd__parse_inet_address(text, 0, &a, &err)) << text;
    return a;
}

// A loopback socket bound to a port the kernel chose, listening.
int busy_socket(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(s, reinterpret_cast<sockaddr *>(&in), sizeof in);
    listen(s, 1);
    socklen_t len = sizeof in;
    getsockname(s, reinterpret_cast<sockaddr *>(&in), &len);
    *port = ntohs(in.sin_port);
    return s;
}

TEST_F(NdmpdListen, PortsStartAtTheRandomPortAndWrapToTheLowEnd)
{
    struct Case {
        int low, high, random;
        std::vector<int> ports;
    } cases[] = {
        {6000, 6009, 9, {6009, 6000, 6001, 6002, 6003, 6004, 6005, 6006, 6007, 6008}},
        {6000, 6009, 23, {6003, 6004, 6005, 6006, 6007, 6008, 6009, 6000, 6001, 6002}},
        {7000, 7000, 12345, {7000}},
        {0, 0, 77, {0}}, // no range configured: the kernel's choice
        {7001, 7000, 0, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kd::ndmpd::listen_ports(c.low, c.high, c.random), c.ports)
            << c.low << "-" << c.high << " random " << c.random;
}

TEST_F(NdmpdListen, TheHostAddressOfTheFamily)
{
    ndaddr v4 = parse("192.0.2.7"), mapped = parse("::ffff:192.0.2.8"), v6 = parse("2001:db8::9");
    ndaddr out{};
    {
        ndaddr *only_mapped[] = {&v4, &mapped, nullptr};
        ASSERT_TRUE(kd::ndmpd::pick_listen_address(only_mapped, ND_FAMILY_INET6, &out));
        EXPECT_TRUE(nd__addr_eq(&out, &mapped, nullptr, ND_EQ_ADDRESS));
        ASSERT_TRUE(kd::ndmpd::pick_listen_address(only_mapped, ND_FAMILY_INET, &out));
        EXPECT_TRUE(nd__addr_eq(&out, &v4, nullptr, ND_EQ_ADDRESS));
    }
    {
        // A native address after the mapped one wins.
        ndaddr *both[] = {&mapped, &v6, nullptr};
        ASSERT_TRUE(kd::ndmpd::pick_listen_address(both, ND_FAMILY_INET6, &out));
        EXPECT_TRUE(nd__addr_eq(&out, &v6, nullptr, ND_EQ_ADDRESS));
        EXPECT_FALSE(kd::ndmpd::pick_listen_address(both, ND_FAMILY_INET, &out));
    }
    {
        // A link-local or multicast address means nothing to a peer; the
        // loopback address serves a host that is the whole domain.
        ndaddr link_local = parse("fe80::1"), multicast = parse("ff02::1"),
               loopback = parse("::1");
        ndaddr *first_unusable[] = {&link_local, &multicast, &v6, nullptr};
        ASSERT_TRUE(kd::ndmpd::pick_listen_address(first_unusable, ND_FAMILY_INET6, &out));
        EXPECT_TRUE(nd__addr_eq(&out, &v6, nullptr, ND_EQ_ADDRESS));
        ndaddr *local_only[] = {&link_local, &loopback, nullptr};
        ASSERT_TRUE(kd::ndmpd::pick_listen_address(local_only, ND_FAMILY_INET6, &out));
        EXPECT_TRUE(nd__addr_eq(&out, &loopback, nullptr, ND_EQ_ADDRESS));
        ndaddr *link_local_only[] = {&link_local, &mapped, nullptr};
        ASSERT_TRUE(kd::ndmpd::pick_listen_address(link_local_only, ND_FAMILY_INET6, &out));
        EXPECT_TRUE(nd__addr_eq(&out, &mapped, nullptr, ND_EQ_ADDRESS));
    }
}

TEST_F(NdmpdListen, ARangeWhosePortsAreTakenFails)
{
    int port = 0;
    const int taken = busy_socket(&port);
    int sock = -1, err = 0;
    EXPECT_FALSE(kd::ndmpd::listen_on_ports(ND_FAMILY_INET, port, port, {port}, &sock, &err));
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(err, static_cast<int>(ER_SYSTEM_BASE) + EADDRINUSE);
    EXPECT_NE(g_lines_listen.find("the port [" + std::to_string(port) + "] is already in use"),
              std::string::npos)
        << g_lines_listen;
    EXPECT_NE(g_lines_listen.find("can't listen for connections on explicit port " +
                                  std::to_string(port) + "\n"),
              std::string::npos)
        << g_lines_listen;

    // A free port after the busy one is taken.
    g_lines_listen.clear();
    int other = 0;
    const int probe = busy_socket(&other);
    ::close(probe);
    ASSERT_TRUE(
        kd::ndmpd::listen_on_ports(ND_FAMILY_INET, port, other, {port, other}, &sock, &err));
    EXPECT_GE(sock, 0);
    ::close(sock);
    ::close(taken);
}

TEST_F(NdmpdListen, SocketBuffers)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int before = 0, after = 0;
    socklen_t len = sizeof before;
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &before, &len);
    int err = 0;
    EXPECT_EQ(set_tcpip_buffer_size(s, SO_RCVBUF, 0, &err), 1);
    EXPECT_EQ(err, 0);
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &after, &len);
    EXPECT_EQ(after, before) << "size 0 changes nothing";

    EXPECT_EQ(set_tcpip_buffer_size(s, SO_SNDBUF, 100000, &err), 1);
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &after, &len);
    EXPECT_GE(after, 100000);
    EXPECT_NE(g_lines_listen.find("set TCP/IP send buffer size to 100000 bytes"), std::string::npos)
        << g_lines_listen;
    ::close(s);
    EXPECT_EQ(set_tcpip_buffer_size(s, SO_RCVBUF, 4096, &err), 0);
    EXPECT_EQ(err, static_cast<int>(ER_SYSTEM_BASE) + EBADF);
}

} // namespace
