// Private operations shared by the host cache, resolution and module files.
#ifndef KD_PLATFORM_NETWORK_HOST_INTERNAL_H
#define KD_PLATFORM_NETWORK_HOST_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include "platform/network/network_database.h"
#include "platform/network/internal/network_database_state.h"

#include <string>
#include <vector>

bool nd_build_entry_data(nd_hostent *e, const std::string *name,
                         const std::vector<std::string> &aliases,
                         const std::vector<ndaddr> &addresses);
void nd_release_entry_data(nd_hostent *e);
void nd_free_host_cache(nd_state *st);
void nd_free_interface_cache(nd_state *st);
void nd_free_local_host(nd_state *st);

// A name-service failure as an error code: the resolver's codes become the
// socket library's host-lookup numbers, a system failure its errno.
int nd_resolver_error(int eai_code);

#endif
