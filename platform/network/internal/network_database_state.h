// Per-thread state of the network database module, shared by its addresses,
// host cache, interface lists and local-host parts.
#ifndef KD_PLATFORM_NETWORK_DATABASE_STATE_H
#define KD_PLATFORM_NETWORK_DATABASE_STATE_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include "platform/network/network_database.h"

struct nd_hostent;
struct nd_interface_list;

struct nd_state {
    int refcount; // must stay first: the module-context protocol counts here
    nd_hostent **cache;
    int cache_capacity;
    int cache_count;
    int resolved_own_address;
    nd_hostent *own_host;
    char *own_host_name;
    char *spare_fqdn; // stays empty: nothing in the system sets it
    char *hosts_line;
    int hosts_line_size;
    char *default_domain; // stays empty: nothing in the system sets it
    nd_interface_list *interfaces;
    void *ip_helper; // no helper library to load on this platform
    char preferred_name[256];
    int ipv6_supported;
    int mapped_supported;
};

// The calling thread's state, or null before nd__init.
nd_state *nd_current_state();

#endif
