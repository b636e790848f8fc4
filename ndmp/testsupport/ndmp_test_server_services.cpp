// The NDMP test server's live data service and mover states and its backup
// type list (see ndmp_test_server_services.h).
#include "ndmp/testsupport/ndmp_test_server_services.h"
#include "ndmp/testsupport/ndmp_test_server_client.h"
#include "ndmp/testsupport/ndmp_test_server_data.h"
#include "ndmp/testsupport/ndmp_test_server_mover.h"
#include "ndmp/testsupport/ndmp_test_server_restore.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace kd_test
{

namespace
{

// Wire states and reasons of version 4.
constexpr uint32_t kIdle = 0, kDataActive = 1, kDataHalted = 2, kMoverPaused = 3, kMoverHalted = 4;
// kAborted serves as halt reason for both the mover and the data service, in their notifications
// and in their state replies.
constexpr uint32_t kAborted = 2, kEndOfMedium = 1, kBackup = 1;

// All ones means that no request has picked a start state yet; 0 cannot mark this because it is
// kIdle. The states belong to the process, not to a connection, so a later connection finds what
// the earlier one left.
uint32_t g_mover = ~0u, g_data = ~0u;
uint64_t g_mover_reads = 0;

void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

// A missing option leaves the request to the caller, while an empty list still gets a reply, with
// zero types.
bool butypes(ndmp_connection *c)
{
    const char *list = ndmp_test_server_value("butypes", nullptr);
    if (list == nullptr) return false;
    std::vector<std::string> names;
    std::stringstream in(list);
    for (std::string n; std::getline(in, n, ',');)
        if (!n.empty()) names.push_back(n);
    // All types share this one environment; a length of 1 hides BASE_DATE without a second array.
    char a[] = "A", one[] = "1", base[] = "BASE_DATE", zero[] = "0";
    ndmp_pval env[] = {{a, one}, {base, zero}};
    const uint32_t env_len = ndmp_test_server_option("base-date") ? 2 : 1;
    std::vector<ndmp_butype_info> infos;
    // The entries point into the strings of names, hence the loop by reference and a list that
    // must not change until the reply is sent.
    for (std::string &n : names)
        infos.push_back({n.data(), env_len, env, 9});
    ndmp_config_get_butype_info_reply r{0, static_cast<uint32_t>(infos.size()), infos.data()};
    ndmpSendReply(c, 0, &r);
    return true;
}

bool mover(ndmp_connection *c, uint32_t code)
{
    if (!ndmp_test_server_option("mover=paused") || ndmpGetVersion(c) < 4) return false;
    // The first request at version 4 or later sets the start state, whatever its code, even one
    // that is then left to others.
    if (g_mover == ~0u) g_mover = kMoverPaused;
    switch (code) {
    case 0xA00: {
        ndmp_mover_get_state_reply r{};
        r.mode = 0;
        r.state = g_mover;
        r.pause_reason = kEndOfMedium;
        r.halt_reason = g_mover == kMoverHalted ? kAborted : 0;
        r.record_size = 65536;
        // "mover-bytes=N": N bytes at the first read, one record more at
        // each later one (a mover whose first state alone is exact).
        if (const char *first = ndmp_test_server_value("mover-bytes", nullptr)) {
            // With N = 131072 the first read tells 131072 bytes and record 2, the second 196608
            // and record 3. Reads are counted just while the option is given.
            const uint64_t bytes = std::strtoull(first, nullptr, 10) + 65536 * g_mover_reads++;
            r.bytes_moved = {static_cast<uint32_t>(bytes >> 32), static_cast<uint32_t>(bytes)};
            r.record_num = static_cast<uint32_t>(bytes / 65536);
        }
        r.data_connection_addr.addr_type = NDMP_ADDR_LOCAL;
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0xA03: {
        g_mover = kMoverHalted;
        ndmp_notify_halted_post p{kAborted};
        // The notification goes out before the reply, so a client waiting for the answer to its
        // abort meets the notification first.
        ndmpSendRequest(c, 0x503, 0, &p, nullptr);
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0xA04:
        g_mover = kIdle;
        reply_error(c, NDMP_NO_ERR);
        return true;
    default:
        return false;
    }
}

bool data(ndmp_connection *c, uint32_t code)
{
    // A DATA_ABORT may come before any mover request; without this the mover would still be unset
    // there and would not halt along with the data service.
    if (g_mover == ~0u && ndmp_test_server_option("mover=paused")) g_mover = kMoverPaused;
    const bool active = ndmp_test_server_option("data=active"),
               halted = ndmp_test_server_option("data=halted");
    if ((!active && !halted) || ndmpGetVersion(c) < 4) return false;
    // When both options are given, active wins.
    if (g_data == ~0u) g_data = active ? kDataActive : kDataHalted;
    switch (code) {
    case 0x400: {
        ndmp_data_get_state_reply r{};
        r.operation = kBackup;
        r.state = g_data;
        r.halt_reason = g_data == kDataHalted ? kAborted : 0;
        r.bytes_processed = {0, 4096};
        r.data_connection_addr.addr_type = NDMP_ADDR_LOCAL;
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x403: {
        g_data = kDataHalted;
        ndmp_notify_halted_post p{kAborted};
        ndmpSendRequest(c, 0x501, 0, &p, nullptr);
        // The mover it fed loses its data connection.
        if (g_mover == kMoverPaused) {
            g_mover = kMoverHalted;
            ndmp_notify_halted_post m{1};
            ndmpSendRequest(c, 0x503, 0, &m, nullptr);
        }
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0x407:
        g_data = kIdle;
        reply_error(c, NDMP_NO_ERR);
        return true;
    default:
        return false;
    }
}

} // namespace

bool ndmp_test_server_services_request(ndmp_connection *c, uint32_t code, void *body)
{
    // The order matters: the restore, mover and data services see the request before the fixed
    // states below, which answer just what those leave.
    if (code == 0x104) return butypes(c);
    if (ndmp_test_server_restore_request(c, code, body)) return true;
    if (ndmp_test_server_mover_request(c, code, body)) return true;
    if (ndmp_test_server_data_request(c, code, body)) return true;
    return mover(c, code) || data(c, code);
}

} // namespace kd_test
