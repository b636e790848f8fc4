// Private helpers of the network database's addresses part (the lowest
// part: it calls no other).
#ifndef KD_PLATFORM_NETWORK_ADDRESS_INTERNAL_H
#define KD_PLATFORM_NETWORK_ADDRESS_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include "platform/network/network_database.h"
#include <string_view>

namespace kd::nd
{

// What the sockets of this machine can do, probed once per thread at the
// module's first init.
struct Sockets {
    bool ipv6 = false;   // IPv6 stream sockets exist
    bool mapped = false; // and carry IPv4 peers as v4-mapped addresses
};

// Opens and closes one IPv6 socket to fill s.
void probe_sockets(Sockets &s);

// Family 255 shares the IPv4 layout for text, ports and socket addresses.
inline bool is_v4_layout(int family)
{
    return family == ND_FAMILY_INET || family == ND_FAMILY_INET_OTHER;
}

inline int port_offset(const ndaddr *a)
{
    return a->family == ND_FAMILY_INET6 ? 16 : 4;
}

inline int port_of(const ndaddr *a)
{
    int off = port_offset(a);
    return a->addr[off] << 8 | a->addr[off + 1];
}

// Stores a port and marks it present (length 6 or 18).
inline void put_port(ndaddr *a, int port)
{
    int off = port_offset(a);
    a->addr[off] = (unsigned char)((port >> 8) & 0xff);
    a->addr[off + 1] = (unsigned char)(port & 0xff);
    a->length = (int16_t)(off + 2);
}

bool parse_v4(std::string_view s, unsigned char out[4]);
bool parse_v6(std::string_view s, unsigned char out[16]);

} // namespace kd::nd

#endif
