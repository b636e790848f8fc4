// The utilities module's per-thread state, shared by its files.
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

} // namespace kd::cvu

#endif
