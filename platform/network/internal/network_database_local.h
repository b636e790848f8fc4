// Private names of the network database's interfaces and local-host parts.
// The interfaces part calls only the addresses part; the local-host part
// calls every other part.
#ifndef KD_PLATFORM_NETWORK_LOCAL_INTERNAL_H
#define KD_PLATFORM_NETWORK_LOCAL_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include "platform/network/network_database.h"

namespace kd::nd
{

// The interfaces part's state: one enumerated list per family asked for.
struct InterfaceCache {
    struct Node {
        Node *next;
        int family;
        nd_iface_list *list;
    };
    Node *head = nullptr;
    void release();
    ~InterfaceCache() { release(); }
};

// The local-host part's state: this machine's name, read at the module's
// first init, and its host entry once resolved.
struct LocalHost {
    char *name = nullptr;
    const nd_hostent *entry = nullptr; // owned by the host cache
    unsigned frees_seen = 0;           // host_cache_frees() when entry was taken
    void release();
    ~LocalHost() { release(); }
};

// Reads the machine's name into s; a failure leaves it to the first
// nd__my_host_name.
void read_own_name(LocalHost &s);

} // namespace kd::nd

#endif
