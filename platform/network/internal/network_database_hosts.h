// Private names of the network database's host cache and resolution parts.
// The host cache calls only the addresses part; resolution calls the host
// cache and the addresses part.
#ifndef KD_PLATFORM_NETWORK_HOST_INTERNAL_H
#define KD_PLATFORM_NETWORK_HOST_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include "platform/network/network_database.h"

#include <string>
#include <vector>

namespace kd::nd
{

// The host cache part's state: the entries it owns (each host is asked of
// the name service at most once per thread).
struct HostCache {
    nd_hostent **entries = nullptr;
    int capacity = 0;
    int count = 0;
    unsigned frees = 0; // entries freed so far: a kept entry pointer is stale once it moves
    void release();
    ~HostCache() { release(); }
};

// The number of entries freed on this thread so far: a part that keeps a
// pointer to an entry knows it is still good while this number stays.
unsigned host_cache_frees();

bool build_entry_data(nd_hostent *e, const std::string *name,
                      const std::vector<std::string> &aliases,
                      const std::vector<ndaddr> &addresses);
void release_entry_data(nd_hostent *e);

// The resolution part's state: the block that nd__hostline_to_uhe reuses.
struct HostsLine {
    char *block = nullptr;
    int size = 0;
    void release();
    ~HostsLine() { release(); }
};

// A name-service failure as an error code: the resolver's codes become the
// socket library's host-lookup numbers, a system failure its errno.
int resolver_error(int eai_code);

} // namespace kd::nd

#endif
