// The utilities module's per-thread state, shared by its files, and the
// administrative connection of the library's requests that need SSL.
#ifndef KD_CORE_UTILITIES_INTERNAL_H
#define KD_CORE_UTILITIES_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/util/utilities.h instead"
#endif

#include <string>
#include <utility>
#include <vector>

#include "core/util/utilities.h"

namespace kd::cvu
{

struct State {
    std::string domain_name; // empty until first asked
    tx_text_list *host_ips = nullptr;
    tx_text_list *admin_ips = nullptr;
    std::string host_name;
    std::string admin_name;
    cvu_host_id host_id{};
    bool host_id_registered = false;
    int registrations = 0;
    cvd_bhandle *shared_conn = nullptr;
    cvu_get_shared_conn_cb get_shared_conn = nullptr;
    cvu_shared_conn_trouble_cb shared_conn_trouble = nullptr;
    uu_uuid user{};
    bool admin_qsd = false;
    // Child programs and temporary names.
    std::vector<std::pair<std::string, int>> temp_prefixes; // prefix, next counter
    std::string temp_dir;
    bool child_finished = false;
};

State *state();

// Releases the host names, address lists and host identity.
void clear_host_facts(State &s);

// The connection of one request to the administrative server's service
// daemon that needs SSL: the shared connection when it runs SSL, since that
// is where the program logged in and the server's rights checks read the
// login of the connection that carries the request; else a new SSL
// connection of its own, on which nobody is logged in.
class AdminConnection
{
  public:
    AdminConnection() = default;
    AdminConnection(const AdminConnection &) = delete;
    AdminConnection &operator=(const AdminConnection &) = delete;
    ~AdminConnection();

    // shared_only: the shared connection whatever it runs, never a new one
    // (CVU_ERR_NO_SHARED_CONN or the getter's error without one). Other
    // errors: those of qsd__connect.
    bool open(bool shared_only, int *err);
    cvd_bhandle *handle() const { return handle_; }
    // Ends the exchange: closes a connection of its own (whose close error
    // becomes the result when code is 0), or reports a request that could
    // not be sent on the shared one. Returns the result.
    int close(bool sent, int code);

  private:
    cvd_bhandle *handle_ = nullptr;
    bool own_ = false;
};

} // namespace kd::cvu

#endif
