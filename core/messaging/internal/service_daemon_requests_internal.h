// What the service-daemon request files share: the thread's state, the
// request exchange and the wire helpers.
#ifndef KD_CORE_SERVICE_DAEMON_REQUESTS_INTERNAL_H
#define KD_CORE_SERVICE_DAEMON_REQUESTS_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/messaging/service_daemon_requests.h instead"
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

#include "core/messaging/internal/connection_manager_internal.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/internal/error_return.h"

namespace kd::qsd
{

// One reservation this process holds.
struct ClientEntry {
    int handle = -1; // bound device handle, -1 until registered
    int kind = 0;
    uu_uuid resource{};
    uint32_t cookie = 0;
};

// One listed drive.
struct UnloadEntry {
    uu_uuid drive{};
    int32_t listed = 0; // seconds since 1970 UTC
};

struct State {
    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State();
    void free_table();
    std::list<ClientEntry> client; // newest first
    qsd_local_res *table = nullptr; // newest first
    std::vector<UnloadEntry> unload; // oldest first
    bool armed = false;
    int32_t due = 0; // with armed, the timer registration
    bool unload_now = false;
    // NDMP daemon authorisation tokens issued and not yet used, with the
    // time each was issued (seconds since 1970 UTC).
    struct Token {
        std::array<unsigned char, QSD_NDMP_TOKEN_SIZE> bytes{};
        long long issued = 0;
    };
    std::vector<Token> tokens;
    // The NDMP daemon's next interface (GET_IFACEIXD with load balancing).
    int iface_index = 0;
    // When a full disk (0) and a fatal error (1) of an index import were
    // last logged.
    int32_t qix_logged[2] = {0, 0};
};

State *state();

// Current time in seconds since 1970 UTC.
int32_t now();

// Fills the handle's request header for message of length (header
// included), sends, and checks the reply: a STATUS with a code fails with
// it; else the reply must be reply_message of module 166 (GEN STATUS for 0).
// shared: a transport failure is reported as trouble of the shared
// connection.
int exchange(cvd_bhandle *h, int message, int length, int reply_message, bool shared, int *err);

// The shared connection; its errors.
int shared_handle(cvd_bhandle **h, int *err);

// Uuids in network form at a body offset.
using kd::cvd::get_uuid;
using kd::cvd::put_uuid;

// Big-endian fields: those of the connection manager.
using kd::cvd::get32;
using kd::cvd::put32;

// Unload-list part: frees its state at the last term (disarming).
void unload_term(State &s);
// Takes a drive off the unload list after a scheduler reservation.
void unload_taken(const uu_uuid *drive);

// The replies of the serving files: a status, or a QSD message with body.
inline int status(cvd_connection *c, int code, int *err)
{
    return cvd__send_status(c, code, nullptr, err);
}

inline int reply(cvd_connection *c, int message, const unsigned char *body, int body_len,
                 int *err)
{
    ns_header h{CVD_MODULE_QSD, static_cast<uint8_t>(message), 0,
                static_cast<uint32_t>(NS_HEADER_SIZE + body_len), 0, {}};
    return cvd__write(c, &h, body, err);
}

// Whether a text field of size bytes ends within it.
inline bool terminated(const unsigned char *at, int size)
{
    return std::memchr(at, '\0', static_cast<size_t>(size)) != nullptr;
}

// The requests of the host and the domain (service_daemon_requests_serving_domain.cpp):
// the total length each must have (kAnyLength: checked by its server, 0:
// not one of them), and their serving, as qsd__serve's.
constexpr int kAnyLength = -1;
int domain_length(int message);
int serve_domain(cvd_connection *c, const qsd_serving *sv, int message, const unsigned char *b,
                 int length, int *err);

using kd::fail;

} // namespace kd::qsd

#endif
