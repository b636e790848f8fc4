// The data service's connection to the mover and the blocks that travel
// on it: the outbound TCP connection, the block write and read hooks of the
// block exchange with their socket handlers, and the liveness check every
// wait of a transfer makes.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/crypto/random_values.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "platform/processes/program_manager.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_shm_internal.h"
#include "programs/kdndmpd/services/ndmpd_mover.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::data_globals;

constexpr const char kDataBufferTag[] = "KDndmpd/ds data buffer";
// A connect list longer than this is refused before anything is made for it.
constexpr uint32_t kMaxAddresses = 1024;
// How long one connect to the mover may take.
constexpr int kConnectMillis = 30000;

// The SSL layer's socket error for a socket without room or data.
constexpr int kWouldBlock = 10035;

// Moves an errno value into the range of codes that er__get_error turns into text, so socket
// errors and library errors can share one *err.
int system_error(int e)
{
    return static_cast<int>(ER_SYSTEM_BASE) + e;
}

uint32_t data_state(ndmpd_svc_context *cxt)
{
    return kd::ndmpd::field<uint32_t>(cxt->area, NDMPD_SA_DATA_STATE);
}

// Returns the length that bind and connect need for the family. The address bytes are already in
// network order and are copied as they are, while the port is in host order and is converted.
socklen_t fill_sockaddr(const kd::ndmpd::MoverAddress &m, sockaddr_storage *ss)
{
    std::memset(ss, 0, sizeof *ss);
    if (m.family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, m.addr, 16);
        in6->sin6_port = htons(m.port);
        return sizeof(sockaddr_in6);
    }
    auto *in = reinterpret_cast<sockaddr_in *>(ss);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, m.addr, 4);
    in->sin_port = htons(m.port);
    return sizeof(sockaddr_in);
}

// A connected socket to the mover, or -1 with *err.
int connect_from(int family, const sockaddr_storage &to, socklen_t len, int port, bool bind_port,
                 int *err, bool *in_use)
{
    // A socket that fails at any later step is closed here before -1 is returned, so the caller
    // owns a descriptor only on success.
    int sock = -1;
    *in_use = false;
    if (!ns__socket(family == AF_INET6 ? ND_FAMILY_INET6 : ND_FAMILY_INET, SOCK_STREAM, 0, &sock,
                    err)) {
        tio__printf(7, "svc_datacreateconn: can't create local socket - %s\n", er__get_error(*err));
        return -1;
    }
    // Only the port is fixed. The local address stays all zero, the wildcard, so the system still
    // picks the interface from the route to the mover.
    if (bind_port) {
        sockaddr_storage local{};
        local.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port =
                htons(static_cast<uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in *>(&local)->sin_port = htons(static_cast<uint16_t>(port));
        tio__printf(1, "svc_datacreateconn: considering port %d\n", port);
        // *in_use is set for a busy port alone. It tells data_connect_in_range to go on to the
        // next port, while other bind errors and a failed connect end its search.
        if (bind(sock, reinterpret_cast<sockaddr *>(&local), len) != 0) {
            *err = system_error(errno);
            *in_use = errno == EADDRINUSE;
            if (*in_use)
                tio__printf(6, "svc_datacreateconn: port %d in use, try another port - %s\n", port,
                            er__get_error(*err));
            else
                tio__printf(7, "svc_datacreateconn: bind failed for port %d - %s\n", port,
                            er__get_error(*err));
            ::close(sock);
            return -1;
        }
        tio__printf(3, "svc_datacreateconn: bind worked for port %d\n", port);
    }
    if (::connect(sock, reinterpret_cast<const sockaddr *>(&to), len) != 0) {
        int e = errno;
        if (e == EINPROGRESS) {
            // The socket does not block: the connect ends when it is writable.
            pollfd p{sock, POLLOUT, 0};
            // SO_ERROR replaces e with the outcome of the connect, because a socket also becomes
            // writable when the connect has failed. If poll runs out of time, e is still
            // EINPROGRESS and becomes ETIMEDOUT below.
            socklen_t elen = sizeof e;
            if (poll(&p, 1, kConnectMillis) == 1 &&
                getsockopt(sock, SOL_SOCKET, SO_ERROR, &e, &elen) == 0 && e == 0)
                goto connected;
            if (e == EINPROGRESS) e = ETIMEDOUT;
        }
        *err = system_error(e);
        tio__printf(6, "svc_datacreateconn: connect failed - %s\n", er__get_error(*err));
        ::close(sock);
        return -1;
    }
connected:
    // dataRead has to get a would-block error rather than sleep in the read, so that it can return
    // to the service's loop; dataWrite likewise uses it to look at the session while the mover is
    // slow.
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    int one = 1;
    // Switches off the delay that gathers small writes, so the tail of a block is sent without
    // waiting for earlier data to be acknowledged.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
}

// Every state other than ACTIVE ends a transfer, not just HALTED. The state is read anew from the
// shared area on each call.
bool stopped(ndmpd_svc_context *cxt)
{
    return data_state(cxt) != NDMPD_DATA_ACTIVE;
}

} // namespace

namespace kd::ndmpd
{

// Returns 1 on success and 0 when the block buffer cannot be allocated. It may be called again for
// a new size, as the old buffer is freed first.
int set_datablocksize(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    tio__printf(1, "set_datablocksize:    entered\n");
    const bt_settings *s = ndmpdDataSettings();
    // A request without a size gets the archive's customary block.
    d->block_size = s->block_size_given ? s->block_size : NDMPD_DATA_DEFAULT_BLOCK;
    tio__printf(0, "set_datablocksize:    blocksize is %d\n", static_cast<int>(d->block_size));
    // Counts in records of 512 bytes: a block of 10240 bytes holds 20.
    d->records_per_block = d->block_size / 512;
    if (d->data_buffer != nullptr) mm__free(kDataBufferTag, d->data_buffer);
    d->data_buffer = nullptr;
    // The buffer is made only when none of the shared memory path, RDMA or a QMT session is in
    // use. In those cases data_buffer stays null and the call still succeeds.
    if (*byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) == 0 && !d->rdma &&
        *byte_at(cxt->area, NDMPD_SA_QMT_SESSION) == 0) {
        d->data_buffer = static_cast<unsigned char *>(
            mm__calloc(kDataBufferTag, 1, static_cast<int>(d->block_size)));
        if (d->data_buffer == nullptr) return 0;
    }
    tio__printf(1, "set_datablocksize:    exited\n");
    return 1;
}

int svc_datacreateconn(ndmpd_svc_context *cxt, const MoverAddress &mover, int *err)
{
    ndmpd_data_record *d = cxt->data;
    d->data_sock = -1;
    int index = -1, ignored = 0;
    ndmpdgetifaceindex(&index, &ignored);
    // With no interface index the system chooses the local port. Otherwise the connection has to
    // leave from a port in the configured daemon range.
    if (index < 0) {
        sockaddr_storage to{};
        const socklen_t len = fill_sockaddr(mover, &to);
        bool in_use = false;
        d->data_sock = connect_from(mover.family, to, len, 0, false, err, &in_use);
        return d->data_sock >= 0 ? 1 : 0;
    }
    uint16_t low = 0, high = 0;
    cvd__daemon_port_range(0, &low, &high);
    d->data_sock = data_connect_in_range(mover, low, high, ran__rand(), err);
    return d->data_sock >= 0 ? 1 : 0;
}

int data_connect_in_range(const MoverAddress &mover, int low, int high, int random, int *err)
{
    // An inverted range is refused before the port list is built, because front() below needs at
    // least one entry.
    if (high < low) {
        tio__printf(7,
                    "svc__datacreateconn: invalid port range configuration, low_port %d, "
                    "high_port %d\n",
                    low, high);
        *err = NDMPD_CONNECT_ERR;
        return -1;
    }
    sockaddr_storage to{};
    const socklen_t len = fill_sockaddr(mover, &to);
    // The listen socket's order (from the random port, wrapping to the low
    // end, so that every try stays inside the range), and the first port
    // once more: one that was busy may have come free meanwhile.
    std::vector<int> ports = listen_ports(low, high, random);
    // For the range 5000 to 5002 and a start at 5001, the tries are 5001, 5002, 5000 and 5001
    // again.
    ports.push_back(ports.front());
    bool in_use = false;
    for (int port : ports) {
        const int sock = connect_from(mover.family, to, len, port, true, err, &in_use);
        // Trying another port only helps when the port was busy. Any other failure, such as a
        // mover that refuses the connection, would repeat on each port and is returned at once. If
        // all ports are busy, *err keeps the last bind error.
        if (sock >= 0 || !in_use) return sock;
    }
    return -1;
}

// Records the mover's address after a connect. A failure is only logged and the connection stays
// in use, with peer_addr left as it was.
void data_setup_peer_addr(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(d->data_sock, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        tio__printf(7, "setup_peer_addr:    unable to get peer address for mover socket - %s\n",
                    er__get_error(system_error(errno)));
        return;
    }
    std::memcpy(d->peer_addr, &ss, sizeof d->peer_addr);
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, text, sizeof text);
    tio__printf(1, "setup_peer_addr:    socket fd = %d, peer address %s\n", d->data_sock, text);
}

uint32_t data_connect_tcp(ndmpd_svc_context *cxt, const std::vector<MoverAddress> &addresses)
{
    int err = 0;
    // The addresses are tried in the order of the list and the first that connects is taken. When
    // none does, err holds the error of the last try, which is the one logged below.
    for (const MoverAddress &m : addresses)
        if (svc_datacreateconn(cxt, m, &err)) {
            data_setup_peer_addr(cxt);
            tio__printf(3, "svc_dataconnect:     successful connection to remote mover\n");
            // The connection's SSL context, for a DATA_SSLCONNECT or
            // DATA_SSLLISTEN that may follow.
            zn_cxt *ssl = nullptr;
            // Failing to make the context ends the request with the socket closed, and the
            // remaining addresses are not tried.
            if (!zn__create_cxt(cxt->data->data_sock, &ssl, &err)) {
                tio__printf(7, "svc_dataconnect:    failed to init SSL cxt - %s.\n",
                            er__get_error(err));
                ::close(cxt->data->data_sock);
                cxt->data->data_sock = -1;
                return NDMPD_CONNECT_ERR;
            }
            cxt->data->ssl = ssl;
            return NDMP_NO_ERR;
        }
    tio__printf(7, "svc_dataconnect:    can't connect to remote mover - %s\n", er__get_error(err));
    SvcndmpdLog(cxt, NDMPD_LOG_ERROR | NDMPD_LOG_VERBATIM, 1,
                "NDMP_DATA_CONNECT failed: couldn't connect to mover.\n");
    SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "The error reported was \"%s\".\n", er__get_error(err));
    return NDMPD_CONNECT_ERR;
}

// Undoes data_connect_tcp and frees the block buffer. The order matters: handlers go first, then
// TLS, which may still use the socket, and the descriptor last.
void close_data_socket(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    // Both handlers are removed while the descriptor is still open. The system may give its number
    // to the next file or socket opened, and a handler left behind would then fire for that one.
    ndmpdRemoveFileHandler(&d->handlers, d->data_sock, NDMPD_SELECT_READ);
    ndmpdRemoveFileHandler(&d->handlers, d->data_sock, NDMPD_SELECT_WRITE);
    if (auto *ssl = static_cast<zn_cxt *>(d->ssl); ssl != nullptr) {
        int err = 0;
        // TLS is ended only if it is running; a context that never got through a handshake is just
        // destroyed.
        if (zn__ssl_cxt_running(ssl)) zn__ssl_terminate(ssl, &err);
        zn__destroy_cxt(&ssl, &err);
        d->ssl = nullptr;
    }
    ::close(d->data_sock);
    mm__free(kDataBufferTag, d->data_buffer);
    d->data_buffer = nullptr;
    tio__printf(1, "svc_datacleanup:    ds buffer free was successful\n");
    // The -1 is what transfer_block tests before it calls a handler directly.
    d->data_sock = -1;
    tio__printf(1, "svc_datacleanup:    closed bulk data socket\n");
}

// Returns 1 to carry on and 0 to stop the transfer. It also serves requests that arrive during a
// block, so the data state can change inside this call.
int svc_datashmchk(void)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    if (cxt == nullptr) return 0;
    tio__printf(0, "svc_datashmchk:    entered\n");
    // Taken before a pending request runs, because that request may be the one that halts the
    // operation. Only a change to HALTED during this call is reported below; a state that was
    // already HALTED is not.
    const uint32_t before = data_state(cxt);
    // Called from inside dataWrite and dataRead, so it passes no handler list, unlike the loop in
    // transfer_block.
    if (kd::ndmpd::request_pending(cxt)) ndmpdsvc_run(cxt, nullptr);
    // The check runs after every piece of a block: the processes (a
    // signal and a look into /proc each) are asked at most every 20 ms.
    static std::chrono::steady_clock::time_point next_look;
    const auto now = std::chrono::steady_clock::now();
    // next_look starts at the clock's epoch, so the first call looks. After a look at 100 ms,
    // calls at 105 and 119 ms skip it and one at 120 ms looks again.
    const bool look = now >= next_look;
    if (look) next_look = now + std::chrono::milliseconds(20);
    if (look && kd::ndmpd::session_gone(cxt->session_pid)) {
        tio__printf(7, "svc_datashmchk:    kdndmpd (pid %d) terminated\n", cxt->session_pid);
        return 0;
    }
    // A plain read of shared memory, cheap enough to make on every call, unlike the look at the
    // processes.
    if (*byte_at(cxt->area, NDMPD_SA_TERMINATE) == 1) {
        tio__printf(7, "svc_datashmchk:    directed by kdndmpd to terminate\n");
        return 0;
    }
    if (before != NDMPD_DATA_HALTED && data_state(cxt) == NDMPD_DATA_HALTED) {
        tio__printf(3, "svc_datashmchk:    halted by the DMA\n");
        return 0;
    }
    if (const char *gone = data_shm_peer_gone(cxt, look)) {
        // The log level hangs on the message text: one containing "ended" is logged at 3, the rest
        // at 7. Rewording the messages of data_shm_peer_gone can change their level.
        tio__printf(std::strstr(gone, "ended") != nullptr ? 3 : 7, "%s", gone);
        return 0;
    }
    tio__printf(0, "svc_datashmchk:    exited\n");
    return 1;
}

namespace
{

// One block through the data connection: the service's loop runs the
// socket handler (dataWrite or dataRead) until the block is whole, the
// connection closed or the operation stopped.
int transfer_block(unsigned char *block, uint32_t size, const char *who,
                   void (*handler)(void *, int, unsigned))
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    // The handlers get only the context and the socket, so the block and its progress pass through
    // these globals. result is 0 while the block is under way, 1 when it is whole and -1 when it
    // failed. Only one block can be in transfer at a time.
    DataGlobals &g = data_globals();
    g.block = block;
    g.block_size = size;
    g.block_done = 0;
    g.result = 0;
    // The socket is seldom without room or data between two blocks: the
    // handler tries first, and the loop waits only for what is left.
    if (cxt->data->data_sock >= 0 && !stopped(cxt)) handler(cxt, cxt->data->data_sock, 0);
    while (g.result == 0) {
        // The state is tested even after a successful run, since a request served in the loop may
        // have stopped the operation without the handler setting result.
        if (ndmpdsvc_run(cxt, cxt->data->handlers) == -1 || stopped(cxt)) {
            tio__printf(7, "%s:    ndmpdsvc_run error or op aborted(state %d)\n", who,
                        static_cast<int>(data_state(cxt)));
            // A null block turns later handler calls into no-ops, so they cannot touch a buffer
            // that the caller may since have reused or freed.
            g.block = nullptr;
            return 0;
        }
    }
    g.block = nullptr;
    if (g.result < 0) {
        tio__printf(3, "%s: mover connection closed\n", who);
        return 0;
    }
    tio__printf(1, "%s:    exited\n", who);
    return 1;
}

} // namespace

int svc_datawrite(unsigned char *block, uint32_t size)
{
    return transfer_block(block, size, "svc_datawrite", dataWrite);
}

int svc_dataread(unsigned char *block, uint32_t size)
{
    return transfer_block(block, size, "svc_dataread", dataRead);
}

void dataWrite(void *cookie, int sock, unsigned)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    DataGlobals &g = data_globals();
    // The loop can call the handler when no block is set or the current one is already decided;
    // neither call may send anything.
    if (g.block == nullptr || g.result != 0) return;
    while (g.block_done < g.block_size) {
        // Sending in bounded pieces lets svc_datashmchk run in between, so a halt is noticed
        // before a large block is through.
        const uint32_t piece = std::min(g.block_size - g.block_done, NDMPD_DATA_WRITE_PIECE);
        // Through TLS once DATA_SSLCONNECT or DATA_SSLLISTEN secured the
        // connection, straight to the socket before.
        int n = 0, sock_err = 0, err = 0;
        if (!zn__writewrap(static_cast<zn_cxt *>(cxt->data->ssl), g.block + g.block_done,
                           static_cast<int>(piece), &n, &sock_err, &err)) {
            if (sock_err == kWouldBlock || sock_err == EINTR) {
                // The mover is behind: wait for room a little, and hear the
                // session meanwhile.
                pollfd p{sock, POLLOUT, 0};
                // Waits at most 100 ms for room, then checks the session and tries the same piece
                // again. Unlike dataRead, this handler stays in its own loop until the block is
                // sent or fails.
                poll(&p, 1, 100);
                if (!svc_datashmchk()) break;
                continue;
            }
            // The system's error says more than the layer's general code and replaces it, except
            // when the layer reports that the peer closed the connection.
            if (sock_err != 0 && err != ZN_ERR_WRITE_EOF) err = system_error(sock_err);
            tio__printf(7, "dataWrite:    service data write failed - %s\n", er__get_error(err));
            tio__printf(7, "data.buf = 0x%lX, len = %d\n",
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(g.block)),
                        static_cast<int>(g.block_size));
            svc_dataerror(cxt, NDMPD_DATA_HALT_CONNECT_ERROR);
            g.result = -1;
            return;
        }
        // A write may take less than the piece. With 10240 bytes to send and 4000 taken, the next
        // pass starts at offset 4000 with 6240 left.
        g.block_done += static_cast<uint32_t>(n);
        cxt->data->bytes_processed += static_cast<uint64_t>(n);
        if (!svc_datashmchk()) break;
    }
    // Reached with bytes left only when svc_datashmchk said stop. If it says so after the last
    // byte, the block still counts as sent.
    if (g.block_done < g.block_size) {
        tio__printf(7, "dataWrite:    data service halted by DMA\n");
        svc_dataerror(cxt, NDMPD_DATA_HALT_INTERNAL_ERROR);
        g.result = -1;
        return;
    }
    tio__printf(0, "dataWrite:    sent (0x%X bytes)\n", g.block_size);
    g.result = 1;
}

void dataRead(void *cookie, int, unsigned)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    DataGlobals &g = data_globals();
    if (g.block == nullptr || g.result != 0) return;
    while (g.block_done < g.block_size) {
        int n = 0, sock_err = 0, err = 0;
        // Asks for no more than the rest of this block, so bytes of the next one stay in the
        // connection for the next call.
        const bool ok =
            zn__readwrap(static_cast<zn_cxt *>(cxt->data->ssl), g.block + g.block_done,
                         static_cast<int>(g.block_size - g.block_done), 0, &n, &sock_err, &err);
        // An end of file is let through here and handled as a closed connection by the test for n
        // == 0.
        if (!ok && err != ZN_ERR_READ_EOF) {
            // Returns with result still 0 and block_done kept, so the loop in transfer_block calls
            // again when the socket is readable and the block goes on where it stopped.
            if (sock_err == kWouldBlock || sock_err == EINTR) return;
            if (sock_err != 0) err = system_error(sock_err);
            tio__printf(7, "dataRead:    service data read failed - %s\n", er__get_error(err));
            svc_dataerror(cxt, NDMPD_DATA_HALT_CONNECT_ERROR);
            g.result = -1;
            return;
        }
        // The mover closed before the block was whole. Bytes already received do not make a short
        // block: the result is -1 and the operation is halted with a connection error.
        if (n == 0) {
            tio__printf(7, "dataRead:    mover connection closed - %s\n", er__get_error(0));
            g.result = -1;
            svc_dataerror(cxt, NDMPD_DATA_HALT_CONNECT_ERROR);
            return;
        }
        tio__printf(0, "dataRead:    received (0x%X bytes)\n", static_cast<unsigned>(n));
        g.block_done += static_cast<uint32_t>(n);
        cxt->data->bytes_processed += static_cast<uint64_t>(n);
        // Checked after each read, the last one included, so a stop fails the block here even when
        // all its bytes have arrived.
        if (!svc_datashmchk()) {
            tio__printf(7, "dataRead:    data service halted by DMA\n");
            g.result = -1;
            svc_dataerror(cxt, NDMPD_DATA_HALT_INTERNAL_ERROR);
            return;
        }
    }
    g.result = 1;
}

} // namespace kd::ndmpd

// Reads the addresses of a version-4 list body, slot after slot.
namespace
{

uint32_t read_list(ndmpd_svc_context *cxt, const unsigned char *slot, uint32_t *type,
                   std::vector<kd::ndmpd::MoverAddress> *out)
{
    ndmpd_data_list_header h;
    // Copied instead of cast, since nothing here ensures that the slot is aligned for the
    // structure.
    std::memcpy(&h, slot, sizeof h);
    *type = h.addr_type;
    // A local connection carries no addresses, so the list stays empty and the type alone steers
    // svc_dataconnect.
    if (h.addr_type == NDMP_ADDR_LOCAL) return NDMP_NO_ERR;
    const bool six = h.addr_type == NDMP_ADDR_TCP6;
    const size_t entry = six ? sizeof(ndmpd_data_addr6_entry) : sizeof(ndmpd_data_addr_entry);
    // The most entries that one slot can hold after its header. The count in each header is held
    // against it, so the copies below stay inside the slot.
    const size_t fits = (ndmpdSvcSlotSize(cxt) - sizeof h) / entry;
    // The total comes from the request and is bounded before it sizes the reservation.
    if (h.total > kMaxAddresses) return NDMP_ILLEGAL_ARGS_ERR;
    out->reserve(h.total);
    // Counts down over the slots: a total of 50 sent as 20, 20 and 10 leaves 30, 10 and then 0. A
    // total of 0 takes no entries and gives an empty list without an error.
    uint32_t left = h.total;
    for (bool first = true; left > 0; first = false) {
        if (!first) {
            if (!kd::ndmpd::data_take_slot(cxt, &slot, false)) {
                SvcndmpdLog(cxt, NDMPD_LOG_ERROR | NDMPD_LOG_VERBATIM, 1,
                            "NDMP_DATA_CONNECT failed: couldn't read from shared memory.\n");
                return NDMPD_DATA_ERR_LIST_READ;
            }
            // Only the count of a later header is used. The total and the entry size stay those of
            // the first slot.
            std::memcpy(&h, slot, sizeof h);
        }
        // A count of zero is refused because left would never shrink and the loop would go on
        // taking slots. A count above left would deliver more addresses than announced.
        if (h.count > left || h.count > fits || h.count == 0) return NDMP_ILLEGAL_ARGS_ERR;
        for (uint32_t i = 0; i < h.count; ++i) {
            kd::ndmpd::MoverAddress m{};
            const unsigned char *at = slot + sizeof h + i * entry;
            if (six) {
                ndmpd_data_addr6_entry e;
                std::memcpy(&e, at, sizeof e);
                m.family = AF_INET6;
                std::memcpy(m.addr, e.ipv6, 16);
                m.port = static_cast<uint16_t>(e.port);
            } else {
                ndmpd_data_addr_entry e;
                std::memcpy(&e, at, sizeof e);
                m.family = AF_INET;
                // The IPv4 address arrives in host order and is turned round, because
                // fill_sockaddr copies the bytes unchanged. The IPv6 bytes above need no change.
                const uint32_t net = htonl(e.ipv4);
                std::memcpy(m.addr, &net, 4);
                m.port = static_cast<uint16_t>(e.port);
            }
            out->push_back(m);
        }
        left -= h.count;
    }
    return NDMP_NO_ERR;
}

} // namespace

void svc_dataconnect(ndmpd_svc_context *cxt)
{
    // Clears what an earlier connection left before the new request sets the data path and the
    // state.
    svc_datareset(cxt);
    // In a QMT mover's process the byte is the mover's LOCAL listen.
    const bool listened_local = *byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) != 0;
    *byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) = 0;
    const unsigned char *slot = nullptr;
    if (!kd::ndmpd::data_take_slot(cxt, &slot, true))
        return kd::ndmpd::data_answer_error(cxt, NDMPD_DATA_ERR_LIST_READ);
    std::vector<kd::ndmpd::MoverAddress> addresses;
    uint32_t type = 0;
    uint32_t error = NDMP_NO_ERR;
    // Up to version 3 the body holds a single address in one slot; later versions send a list that
    // may span several. Both end in the same vector, so the connect below does not depend on the
    // version.
    if (kd::ndmpd::svc_version(cxt) <= 3) {
        ndmpd_data_connect_v3 b;
        std::memcpy(&b, slot, sizeof b);
        type = b.addr_type;
        if (type == NDMP_ADDR_TCP) {
            kd::ndmpd::MoverAddress m{};
            m.family = AF_INET;
            const uint32_t net = htonl(b.ipv4);
            std::memcpy(m.addr, &net, 4);
            m.port = static_cast<uint16_t>(b.port);
            addresses.push_back(m);
        }
    } else {
        error = read_list(cxt, slot, &type, &addresses);
    }
    // An error from reading the list skips every connect attempt and goes straight to the reply.
    if (error == NDMP_NO_ERR) {
        if (type == NDMP_ADDR_TCP || type == NDMP_ADDR_TCP6) {
            error = kd::ndmpd::data_connect_tcp(cxt, addresses);
        } else if (type == NDMP_ADDR_RDS || type == NDMP_ADDR_RDMA) {
            // No RDS or RDMA transport on this platform: its socket cannot be made.
            tio__printf(7, "svc_dataconnect:    can't create RDS/RDMA socket - %s\n",
                        "not supported");
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR | NDMPD_LOG_VERBATIM, 1,
                        "NDMP_DATA_CONNECT failed because a socket couldn't be created.\n");
            error = NDMPD_CONNECT_ERR;
        } else if (kd::ndmpd::mover_qmt_local(cxt)) {
            error = kd::ndmpd::mover_qmt_connect(cxt, listened_local);
        } else if (*byte_at(cxt->area, NDMPD_SA_QMT_SESSION) != 0) {
            // A QMT session's local connection is the mover's process's.
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR | NDMPD_LOG_VERBATIM, 1,
                        "NDMP_DATA_CONNECT failed: a local data connection is not available.\n");
            error = NDMP_NOT_SUPPORTED_ERR;
        } else {
            *byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) = 1;
            // The path byte is set before the attach and taken back if that fails. Left at 1, it
            // would make set_datablocksize skip the buffer for a later connection.
            if (!kd::ndmpd::set_datasma(cxt)) {
                *byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) = 0;
                SvcndmpdLog(
                    cxt, NDMPD_LOG_ERROR | NDMPD_LOG_VERBATIM, 1,
                    "NDMP_DATA_CONNECT failed: couldn't attach to the mover's data path.\n");
                error = NDMPD_CONNECT_ERR;
            }
        }
    }
    if (error == NDMP_NO_ERR) {
        // The fence makes everything set up above visible to the other process before it can see
        // CONNECTED. After an error this state is not set.
        kd::ndmpd::fence();
        kd::ndmpd::set_field<uint32_t>(cxt->area, NDMPD_SA_DATA_STATE, NDMPD_DATA_CONNECTED);
    }
    tio__printf(1, "svc_dataconnect:    reply error - %d\n", static_cast<int>(error));
    // The reply comes last, so whoever receives a success finds the connection made and the state
    // already stored.
    kd::ndmpd::data_answer_error(cxt, error);
}
