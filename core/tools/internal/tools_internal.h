// The tools module's per-thread state, shared by its files.
#ifndef KD_CORE_TOOLS_INTERNAL_H
#define KD_CORE_TOOLS_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/tools/tools.h instead"
#endif

#include <string>
#include <vector>

#include "core/tools/tools.h"
#include "core/objects/host_objects.h"
#include "ndmp/client/np.h"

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
    // The text qtl__decode_zandte returns.
    char text[QTL_ZAN_TEXT_SIZE] = {};
    // Device discovery: the NDMP connection to the host, and the phase (1
    // while media changers are discovered, 0 for tape drives).
    ::qnp_connection *ndmp = nullptr;
    int discovery_phase = 0;
    // The length in milliseconds of the one-second waits for the volume-id
    // file's reservation; tests shorten it.
    int wait_ms = 1000;
};

State *state();

// What the choice of a data connection's type reads of an NDMP
// connection: its client handle, the server kind (QNP_SERVER_*) and the
// NP_CONN_TYPE_BIT set of the connection types the server supports.
struct NdmpPeer {
    np_handle *handle = nullptr;
    int kind = 0;
    uint32_t types = 0;
};

// The connection type for the data connection between the data service of
// data and the mover of mover (QTL_SCT_* flags).
int select_conn_type(const qho_host *media_server, const qho_host *client, const NdmpPeer &mover,
                     const NdmpPeer &data, int flags);

// How the domain-wide cleanup reaches an NDMP-accessed host: connect
// (negotiating the restartable-backup class), the server kind and client
// handle of the connection, disconnect.
struct NdmpReach {
    void *arg = nullptr;
    int (*connect)(void *arg, qho_host *host, void **conn, int *err) = nullptr;
    int (*kind)(void *arg, void *conn) = nullptr;
    np_handle *(*handle)(void *arg, void *conn) = nullptr;
    int (*disconnect)(void *arg, void **conn, int *err) = nullptr;
};

// The domain-wide cleanup of restart contexts (QTL_RCX_* flags), reaching
// the NDMP-accessed hosts through reach.
int cleanup_domain(int flags, cvd_bhandle *jm, const NdmpReach &reach, int *err);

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
