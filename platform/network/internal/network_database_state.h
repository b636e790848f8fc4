// Per-thread state of the network database module: one member per part,
// each kept and released by its own part. The module file constructs it and
// calls the parts' set-up and release in order; a part touches only its own
// member.
#ifndef KD_PLATFORM_NETWORK_DATABASE_STATE_H
#define KD_PLATFORM_NETWORK_DATABASE_STATE_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include "platform/internal/module_init.h"
#include "platform/network/internal/network_database_addresses.h"
#include "platform/network/internal/network_database_hosts.h"
#include "platform/network/internal/network_database_local.h"
#include "platform/network/network_database.h"

namespace kd::nd
{

// Members in the order of the parts, lowest first, so that they are
// destroyed from the top down.
struct State {
    Sockets sockets;           // addresses
    HostCache hosts;           // host cache
    HostsLine hosts_line;      // resolution
    InterfaceCache interfaces; // interfaces
    LocalHost local;           // local host
};

using Module = kd::Module<State, TLS_CONSUMER_ND, ND_VERSION>;

} // namespace kd::nd

#endif
