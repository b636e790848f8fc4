// The TCP socket table (see tcp_table.h).
#include "testsupport/tcp_table.h"

#include <fstream>
#include <sstream>

namespace kd_test
{

// Reads both tables afresh on each call, so a waiting caller must call again; a table that cannot
// be opened adds no rows.
std::vector<TcpSocket> tcp_sockets()
{
    std::vector<TcpSocket> out;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Skips the column headings.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            // The port is the hexadecimal text after the colon: "0100007F:1F90" gives 8080.
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            out.push_back({std::stoi(local.substr(colon + 1), nullptr, 16), state, inode});
        }
    }
    return out;
}

} // namespace kd_test
