// Whether a run host or DMA host answers: its service daemon must take a
// connection and answer an IDENT within SCH_CONNECT_LIMIT_MS, or the host
// counts as unreachable (one silent host must not hold every other job's
// dispatch for as long as the network waits). The exchange is then taken
// to its end as the daemon expects it, so the look leaves no failed
// handshake in the host's log.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "core/objects/host_objects.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/streams/network_streams.h"
#include "programs/kdscheduled/internal/sched_internal.h"
#include "programs/kdscheduled/internal/sched_rsrc.h"

namespace kd::sch
{
namespace
{

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void put_word(unsigned char *at, uint32_t v)
{
    at[0] = static_cast<unsigned char>(v >> 24);
    at[1] = static_cast<unsigned char>(v >> 16);
    at[2] = static_cast<unsigned char>(v >> 8);
    at[3] = static_cast<unsigned char>(v);
}

// The wait for the socket's readiness until the deadline: false when it
// passed.
bool wait_socket(int sock, short events, long long deadline)
{
    for (;;) {
        pollfd p{sock, events, 0};
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool send_all(int sock, const unsigned char *m, size_t size, long long deadline)
{
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(sock, m + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (!wait_socket(sock, POLLOUT, deadline)) return false;
    }
    return true;
}

// Reads up to size bytes of the socket, until its end or the deadline:
// how many came.
size_t recv_all(int sock, unsigned char *m, size_t size, long long deadline)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = recv(sock, m + got, size - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
        if (!wait_socket(sock, POLLIN, deadline)) break;
    }
    return got;
}

uint32_t get_word(const unsigned char *at)
{
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// The socket error of a session read or write that would wait.
constexpr int kWouldBlock = 10035;

struct ZnFree {
    void operator()(zn_cxt *c) const
    {
        int err = 0;
        if (zn__ssl_cxt_running(c)) zn__ssl_terminate(c, &err);
        zn__destroy_cxt(&c, &err);
    }
};

// The SSL handshake and SET_USER a service daemon that asked for SSL in its
// IDENT answer expects next, as the connection layer runs them, then the
// session's closing alert: the daemon sees a peer that came and went, not
// one that failed its handshake. False when the deadline passed first.
bool finish_handshake(int sock, int own, long long deadline)
{
    zn_cxt *raw = nullptr;
    int err = 0;
    if (!zn__create_cxt(sock, &raw, &err)) return false;
    std::unique_ptr<zn_cxt, ZnFree> cxt(raw);
    const int hs = ZN_HS_MESSAGE_LAYER | ZN_HS_CREDENTIALS | ZN_HS_NONBLOCKING |
                   ((own & CVD_IDENT_ANON_SSL) ? 0 : ZN_HS_WALLET);
    for (int done = 0; !done;) {
        if (!zn__ssl_handshake_step(cxt.get(), hs, &done, &err)) return false;
        if (!done && !wait_socket(sock, POLLIN, deadline)) return false;
    }
    unsigned char m[CVD_SET_USER_REQ_LEN] = {};
    m[0] = CVD_MODULE_GEN;
    m[1] = GEN__SET_USER_REQ_MT;
    m[3] = 2; // sequence
    put_word(m + 4, CVD_SET_USER_REQ_LEN);
    m[8] = CVD_SET_USER_REQ_VERSION;
    std::memcpy(m + NS_HEADER_SIZE + CVD_SET_USER_NAME_AT, "root", 4);
    for (int sent = 0; sent < static_cast<int>(sizeof m);) {
        int n = 0, sock_err = 0;
        if (zn__writewrap(cxt.get(), m + sent, static_cast<int>(sizeof m) - sent, &n, &sock_err,
                          &err)) {
            sent += n;
            continue;
        }
        if (sock_err != kWouldBlock || !wait_socket(sock, POLLOUT, deadline)) return false;
    }
    // The answer is read whole (a refusal's status too): bytes left unread
    // at the close would reset the connection under the daemon.
    unsigned char reply[NS_HEADER_SIZE + 256] = {};
    int want = NS_HEADER_SIZE;
    for (int got = 0; got < want;) {
        int n = 0, sock_err = 0;
        if (zn__readwrap(cxt.get(), reply + got, want - got, 0, &n, &sock_err, &err)) {
            got += n;
            if (got == NS_HEADER_SIZE) {
                const uint32_t length = get_word(reply + 4);
                if (length < NS_HEADER_SIZE || length > sizeof reply) return false;
                want = static_cast<int>(length);
            }
            continue;
        }
        if (sock_err != kWouldBlock || !wait_socket(sock, POLLIN, deadline)) return false;
    }
    return true;
}

// Whether the peer answers an IDENT before the deadline: a host whose
// kernel accepts connections while its service daemon is stuck counts as
// unreachable too. The exchange is taken to its end, so the daemon logs no
// failed handshake for the look.
bool answers_ident(int sock, long long deadline)
{
    unsigned char m[CVD_IDENT_REQ_LEN] = {};
    m[0] = CVD_MODULE_GEN;
    m[1] = GEN__IDENT_REQ_MT;
    m[3] = 1; // sequence
    put_word(m + 4, CVD_IDENT_REQ_LEN);
    m[8] = CVD_IDENT_REQ_VERSION;
    unsigned char *b = m + NS_HEADER_SIZE;
    put_word(b + CVD_IDENT_REQ_VERSION_AT, CVD_SOFTWARE_VERSION);
    put_word(b + CVD_IDENT_REQ_OS_AT, CVD_OS_CODE);
    put_word(b + CVD_IDENT_REQ_BUFSIZE_AT, CVD_SERVER_MAX_BODY);
    put_word(b + CVD_IDENT_REQ_COMPONENT_AT, CVU_COMPONENT_KDSCHEDULED);
    uu_uuid me = my_host(), net{};
    uu__to_network(&me, &net);
    std::memcpy(b + CVD_IDENT_REQ_HOST_AT, &net, sizeof net);
    put_word(b + CVD_IDENT_REQ_PID_AT, static_cast<uint32_t>(getpid()));
    const int own = cvd__get_ident_flags();
    put_word(b + CVD_IDENT_REQ_FLAGS_AT, static_cast<uint32_t>(own));
    if (!send_all(sock, m, sizeof m, deadline)) return false;
    unsigned char reply[CVD_IDENT_RES_LEN] = {};
    const size_t got = recv_all(sock, reply, NS_HEADER_SIZE, deadline);
    if (got == 0) return false;
    // The daemon answers: it runs. What follows only ends the exchange
    // cleanly; an answer other than IDENT's (a refusal) is read whole.
    const uint32_t length = got == NS_HEADER_SIZE ? get_word(reply + 4) : 0;
    if (length < NS_HEADER_SIZE || length > sizeof reply ||
        recv_all(sock, reply + NS_HEADER_SIZE, length - NS_HEADER_SIZE, deadline) !=
            length - NS_HEADER_SIZE)
        return true;
    if (reply[0] != CVD_MODULE_GEN || reply[1] != GEN__IDENT_RES_MT ||
        length < NS_HEADER_SIZE + CVD_IDENT_RES_BODY)
        return true;
    const int peer = reply[8] >= 5
                         ? static_cast<int>(get_word(reply + NS_HEADER_SIZE + CVD_IDENT_RES_FLAGS_AT))
                         : 0;
    if ((own | peer) & CVD_IDENT_SSL) finish_handshake(sock, own, deadline);
    return true;
}

bool probe_address(const ndaddr *a, int port, long long deadline)
{
    ndaddr to = *a;
    int err = 0, sock = -1;
    long long left = deadline - now_ms();
    if (left <= 0 || !nd__set_port_number(&to, port, &err)) return false;
    if (!ns__connect(&to, static_cast<int>(left), &sock, &err)) return false;
    bool ok = answers_ident(sock, deadline);
    ns__close(sock, &err);
    return ok;
}

bool probe_name(const char *name, int port, long long deadline)
{
    nd_hostent *he = nullptr;
    int err = 0;
    if (!nd__resolve_host(name, &he, &err) || he == nullptr) return false;
    bool ok = false;
    for (ndaddr **a = he->addresses; !ok && a != nullptr && *a != nullptr; ++a)
        ok = probe_address(*a, port, deadline);
    nd__free_hostent(he, &err);
    return ok;
}

} // namespace
} // namespace kd::sch

int sch__host_reachable(qho_host *host)
{
    int port = CVD_SERVICE_DAEMON_PORT, err = 0;
    cvd_cdesc d{};
    qho__mk_host_cdesc(&d, host);
    int recorded = 0;
    if (cvd__inq_port(&d, CVU_COMPONENT_KDSERVICED, nullptr, &recorded, &err) && recorded > 0)
        port = recorded;
    // One limit for the host, whatever number of addresses it has.
    const long long deadline = kd::sch::now_ms() + SCH_CONNECT_LIMIT_MS;
    for (int i = 0; host->ip_names != nullptr && i < host->ip_names->count; ++i)
        if (kd::sch::probe_name(host->ip_names->entries[i], port, deadline)) return 1;
    return host->header.name != nullptr && kd::sch::probe_name(host->header.name, port, deadline)
               ? 1
               : 0;
}
