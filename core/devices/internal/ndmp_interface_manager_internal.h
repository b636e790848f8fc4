// What the files of the NDMP interface manager share.
#ifndef KD_CORE_DEVICES_NDMP_INTERFACE_MANAGER_INTERNAL_H
#define KD_CORE_DEVICES_NDMP_INTERFACE_MANAGER_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/devices/ndmp_interface_manager.h instead"
#endif

#include "core/devices/ndmp_interface_manager.h"

namespace kd::qnp
{

// A login token asked of a host's service daemon while its NDMP server
// starts, for the login of that connection alone.
struct EarlyToken {
    const qho_host *host = nullptr; // the host it was asked for
    int err = 0;                    // the ask's failure, else 0
    unsigned char token[16] = {};
};

// Per-thread module state.
struct State {
    qnp_connection *retained = nullptr; // at most one
    bool retain = false;
    bool keep_ssl = false;             // phantom opens keep the SSL of their login
    EarlyToken *early_token = nullptr; // the connect's under way, if asked
};
State *state();

inline int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// While it lives, the token of the connect under way is asked of host's
// service daemon at once (ndmp_interface_manager_authorize.cpp): a newly
// started server takes longer to say its status than the daemon to answer,
// and the login takes the answer instead of asking then. Left unused, the
// token is wiped (the daemon lets it expire).
class EarlyTokenAsk
{
  public:
    explicit EarlyTokenAsk(const qho_host *host);
    ~EarlyTokenAsk();
    EarlyTokenAsk(const EarlyTokenAsk &) = delete;
    EarlyTokenAsk &operator=(const EarlyTokenAsk &) = delete;

  private:
    EarlyToken token_;
    bool asked_ = false;
};

// The connection record behind a client connection (its client data).
qnp_connection *record_of(np_handle *np);

// Server identification and quirks (ndmp_interface_manager_quirks.cpp);
// id's quirk protocol version must be set.
void identify_server(const np_host_info *host, const np_server_info *server, qnp_server_id *id);

void free_texts(qnp_connection *c);

// The watchdog (ndmp_interface_manager_watchdog.cpp): connections are
// registered while they live; the thread starts with the first.
void wdog_register(ndmp_connection *conn);
void wdog_unregister(ndmp_connection *conn);
// Stops the thread when no connection of the process is watched.
void wdog_stop_if_idle();
// Tests shorten the period and the limit (milliseconds both); 0 restores
// the defaults of 15 s and 120 s.
void wdog_set_timing(int period_ms, int limit_ms);

// Frees what the record owns and the record (ndmp_interface_manager_connect.cpp).
void free_record(qnp_connection *c);

// The "$WWN"-resolved raw device of an attachment into buf.
int resolve_raw(const qde_device *device, const qde_attachment *a, char *buf, int size,
                const char **out, int *err);

} // namespace kd::qnp

#endif
