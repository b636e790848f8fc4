// Private helpers shared by the network database's source files.
#ifndef KD_PLATFORM_NETWORK_ADDRESS_INTERNAL_H
#define KD_PLATFORM_NETWORK_ADDRESS_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include "platform/network/network_database.h"
#include <string_view>

// Family 255 shares the IPv4 layout for text, ports and socket addresses.
inline bool nd_is_v4_layout(int family)
{
    return family == ND_FAMILY_INET || family == ND_FAMILY_INET_OTHER;
}

inline int nd_port_offset(const ndaddr *a)
{
    return a->family == ND_FAMILY_INET6 ? 16 : 4;
}

inline int nd_port_of(const ndaddr *a)
{
    int off = nd_port_offset(a);
    return a->addr[off] << 8 | a->addr[off + 1];
}

// Stores a port and marks it present (length 6 or 18).
inline void nd_put_port(ndaddr *a, int port)
{
    int off = nd_port_offset(a);
    a->addr[off] = (unsigned char)((port >> 8) & 0xff);
    a->addr[off + 1] = (unsigned char)(port & 0xff);
    a->length = (int16_t)(off + 2);
}

bool nd_parse_v4(std::string_view s, unsigned char out[4]);
bool nd_parse_v6(std::string_view s, unsigned char out[16]);

#endif
