// The kernel's table of this machine's TCP sockets, for tests that wait on
// a server's listening socket or count its sessions.
#ifndef KD_TESTSUPPORT_TCP_TABLE_H
#define KD_TESTSUPPORT_TCP_TABLE_H

#include <string>
#include <vector>

namespace kd_test
{

struct TcpSocket {
    int local_port = 0;
    std::string state; // as the kernel writes it: "01" established, "0A" listening
    std::string inode;
};

// The rows of /proc/net/tcp and /proc/net/tcp6.
std::vector<TcpSocket> tcp_sockets();

} // namespace kd_test

#endif
