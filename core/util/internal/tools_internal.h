// The tools module's per-thread state, shared by its files.
#ifndef KD_CORE_TOOLS_INTERNAL_H
#define KD_CORE_TOOLS_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/util/tools.h instead"
#endif

#include <string>
#include <vector>

#include "core/util/tools.h"

struct qnp_connection;

namespace kd::qtl
{

struct State {
    // The cached rights of the current user's class (login): rights mask,
    // browse rights, access rights to database backups.
    uint32_t rights = 0;
    uint32_t browse_rights = 0;
    uint32_t orights = 0;
    // qtl__init_objects succeeded (and qtl__term_objects has not yet
    // undone it), with these start-up flags.
    bool objects_initialized = false;
    int start_flags = 0;
    // Device discovery: the NDMP connection to the host, and the phase (1
    // while media changers are discovered, 0 for tape drives).
    ::qnp_connection *ndmp = nullptr;
    int discovery_phase = 0;
};

State *state();

// Access mode of a host reached directly (others are NDMP-accessed).
constexpr int kAccessDirect = 1;

// What the domain shutdown needs of a host object.
struct ShutdownHost {
    std::string name;
    uu_uuid uuid{};
    int fetch_error = 0; // the host object could not be fetched
    int access_mode = kAccessDirect;
    bool in_service = true;
    cvd_cdesc cdesc{}; // reaches the host's service daemon
};

// The domain shutdown over the listed hosts (QTL_SHUTDOWN_* flags): every
// host but this one, then this one, the administrative server.
int shutdown_hosts(const std::vector<ShutdownHost> &hosts, int flags, int *err);

} // namespace kd::qtl

#endif
