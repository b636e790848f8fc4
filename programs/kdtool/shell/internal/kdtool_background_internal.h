// What the background server's parts share: the server's state and the
// byte order of message group 183.
#ifndef KD_PROGRAMS_KDTOOL_SHELL_INTERNAL_KDTOOL_BACKGROUND_INTERNAL_H
#define KD_PROGRAMS_KDTOOL_SHELL_INTERNAL_KDTOOL_BACKGROUND_INTERNAL_H

#ifndef KDTOOL_BUILDING
#error "private header of kdtool: include programs/kdtool/shell/kdtool_shell.h"
#endif

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/text/uuid.h"
#include "programs/kdtool/shell/kdtool_shell.h"

struct dmn_conn;
struct qtl_listen_handle;

namespace kd::cvt
{

inline uint32_t get32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Uuids travel in network order, 16 bytes.
static_assert(sizeof(uu_uuid) == 16);
inline uu_uuid get_uuid(const unsigned char *p)
{
    uu_uuid net{}, host{};
    std::memcpy(&net, p, sizeof net);
    uu__from_network(&host, &net);
    return host;
}
inline void put_uuid(unsigned char *p, const uu_uuid &host)
{
    uu_uuid net{};
    uu__to_network(&host, &net);
    std::memcpy(p, &net, sizeof net);
}

struct Background {
    bool interactive = false;
    std::string rock_path;
    int rock_fd = -1;
    struct qtl_listen_handle *listener = nullptr;
    bool serving = false; // the frame's connection layer is in use
    // The one client and the account that owns its socket; the account
    // whose clients are served (the one that named the session's user,
    // besides root).
    dmn_conn *client = nullptr;
    unsigned client_account = 0;
    bool account_known = false;
    unsigned account = 0;
    long long client_heard_ms = 0; // the client's last message
    // Idle limit (seconds) and the last activity.
    int idle_limit = 600;
    time_t last_activity = 0;
    int watchdog_ms = 0; // the running timer's interval, 0 for none
    // The session user.
    bool user_known = false, user_loaded = false;
    uu_uuid user{};
    // Work for the loop.
    bool mark_watchdog = false, mark_user = false, mark_command = false;
    bool busy = false; // a command accepted and not yet finished
    std::string command;
    // Output towards the client.
    int mode = CVT_BKGD_MODE_TERMINAL;
    std::string pending;
    bool may_send = false;
    bool have_input = false;
    std::string input;
    // Console (terminal only).
    int helper_event = -1, stdin_event = -1;
    bool first_prompt = true;
    char line[2050] = "";
};

Background &background();
long long steady_ms();

} // namespace kd::cvt

#endif
