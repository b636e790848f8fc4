// The mover's record and its state machine: initial values, clean-up and
// halt, the data connection's set-up (listen and accept, connect) and the
// MOVER requests the mover service serves.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/diagnostics/measurement_timers.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/streams/network_streams.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_rds_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_shm_internal.h"
#include "programs/kdndmpd/services/ndmpd_device.h"
#include "programs/kdndmpd/services/ndmpd_mover_bodies.h"

namespace
{

using kd::ndmpd::mover_answer;
using kd::ndmpd::mover_state;
using kd::ndmpd::set_mover_state;
using kd::ndmpd::tape_of;

constexpr const char kBufferTag[] = "CVndmpd/mover data buffer";
constexpr const char kReadHandlerTag[] = "CVndmpd/dataReadFileHandler";
constexpr int kListenTimer = 3, kActiveTimer = 4, kPausedTimer = 5;
// All ones stands for a window or read length without an end.
constexpr uint64_t kUnbounded = ~uint64_t{0};

const char *text_of(int code)
{
    // One buffer per thread: the text holds until the next call on the same thread, so a log call
    // can use this only once.
    static thread_local char buf[256];
    return er__text(code, buf, sizeof buf);
}

uint64_t u64(ndmpd_u64 v)
{
    // The high half is widened before the shift, as a 32-bit value can't be shifted by 32. High 1
    // and low 2 give 4294967298.
    return (uint64_t{v.high} << 32) | v.low;
}

ndmpd_u64 words(uint64_t v)
{
    // The low half comes first in the structure. This is the inverse of u64.
    return {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

// Gives the first message of a request, or null if it can't be taken. The callers copy the body
// out with memcpy, so they need no particular alignment of the slot.
const unsigned char *request(ndmpd_svc_context *cxt)
{
    const unsigned char *slot = nullptr;
    if (!ndmpdSvcTakeRequest(cxt, &slot, 1)) return nullptr;
    return slot;
}

uint32_t ipv4_of(const ndaddr *a)
{
    uint32_t net = 0;
    std::memcpy(&net, a->addr, 4);
    return ntohl(net);
}

int port_of(const ndaddr *a)
{
    int port = 0, err = 0;
    nd__get_port_number(a, &port, &err);
    return port;
}

// A mapped address has the IPv6 family but counts as IPv4 here.
bool is_v6(const ndaddr *a)
{
    return a->family == ND_FAMILY_INET6 && !nd__is_v4mapped(a);
}

// A mapped IPv4 peer of an IPv6 socket reads as IPv4.
ndaddr plain(const unsigned char *stored)
{
    ndaddr a;
    std::memcpy(&a, stored, sizeof a);
    ndaddr v4{};
    int err = 0;
    // If the conversion fails, the address is returned in its mapped form, which is_v6 then still
    // refuses to call IPv6.
    if (a.family == ND_FAMILY_INET6 && nd__is_v4mapped(&a) && nd__v4mapped_to_v4(&a, &v4, &err))
        return v4;
    return a;
}

// Fills the answer from the record, except for the state, which is read once from the shared area
// so that the state reported and the address chosen for it agree.
void fill_state(ndmpd_svc_context *cxt, ndmpd_mover_state_answer *r)
{
    ndmpd_mover_record *m = cxt->mover;
    const uint32_t state = mover_state(cxt);
    r->error = NDMP_NO_ERR;
    r->state = state;
    r->pause_reason = m->pause_reason;
    r->halt_reason = m->halt_reason;
    r->record_size = m->record_size;
    r->record_num = m->record_num;
    r->seek_position = words(m->seek_position);
    r->bytes_left_to_read = words(m->bytes_left_to_read);
    r->window_offset = words(m->window_offset);
    r->window_length = words(m->window_length);
    r->mode = m->mode;
    r->bytes_moved = words(m->bytes_moved);
    const unsigned char *stored = nullptr;
    // The listen address is given only below version 4, and the peer's address while active or
    // paused. In other states, or without the socket, no address is filled in and those fields
    // keep the zeros get_state gave them.
    if (state == NDMPD_MOVER_LISTEN && m->listen_sock >= 0 && kd::ndmpd::svc_version(cxt) < 4)
        stored = m->listen_addr;
    else if ((state == NDMPD_MOVER_ACTIVE || state == NDMPD_MOVER_PAUSED) && m->data_sock >= 0)
        stored = m->peer_addr;
    if (stored == nullptr) return;
    ndaddr a = plain(stored);
    if (is_v6(&a)) {
        r->addr_type = NDMP_ADDR_TCP6;
        std::memcpy(r->ipv6, a.addr, 16);
        r->port6 = static_cast<uint32_t>(port_of(&a));
    } else if (a.family == ND_FAMILY_INET) {
        r->addr_type = NDMP_ADDR_TCP;
        r->ipv4 = ipv4_of(&a);
        r->port = static_cast<uint32_t>(port_of(&a));
    }
}

// A state request may be the first the mover gets, so the record is set up here and the answer
// shows an idle mover, not unset fields.
void get_state(ndmpd_svc_context *cxt)
{
    if (!cxt->mover->initialised) init_mover(cxt);
    ndmpd_mover_state_answer r{};
    fill_state(cxt, &r);
    ndmpdSvcReply(cxt, &r, sizeof r);
}

// Makes the data socket the mover's: non-blocking, its SSL context, its
// buffer, its read handler. False with the halt reason to give (or the
// answer to give while connecting) in *why.
bool adopt_data_socket(ndmpd_svc_context *cxt, int sock, const char *who)
{
    ndmpd_mover_record *m = cxt->mover;
    int err = 0;
    // Stored before anything can fail, because svc_movercleanup closes the socket it finds here.
    // On false the caller therefore has to run the clean-up, directly or through svc_movererror,
    // and not close the socket itself.
    m->data_sock = sock;
    setup_peer_addr(cxt);
    if (!fs__set_blocking_io(sock, FS_NONBLOCKING, &err)) {
        tio__printf(7, "%s:    inability to set blocking I/O produces mover halt - %s\n", who,
                    text_of(err));
        return false;
    }
    zn_cxt *ssl = nullptr;
    if (!zn__create_cxt(sock, &ssl, &err)) {
        tio__printf(7, "%s:    zn__create_cxt failed - %s.\n", who, text_of(err));
        return false;
    }
    m->ssl = ssl;
    // Read mode takes data from the connection, so the receive buffer matters; otherwise the send
    // buffer does. A size that can't be set is logged and the connection is kept.
    if (!set_tcpip_buffer_size(sock, m->mode == NDMPD_MOVER_MODE_READ ? SO_RCVBUF : SO_SNDBUF,
                               kd::ndmpd::mover_socket_buffer(), &err))
        tio__printf(6, "%s:     error while setting TCP/IP buffer size - %s\n", who, text_of(err));
    // In read mode incoming data goes to dataRead. In the other modes the same interest goes to
    // check_socket_closure, and the write handler is added later, by svc_moverread or
    // svc_movercontinue.
    return kd::ndmpd::add_data_handler(
        cxt, NDMPD_SELECT_READ, m->mode == NDMPD_MOVER_MODE_READ ? dataRead : check_socket_closure,
        kReadHandlerTag);
}

void close_listen(ndmpd_mover_record *m)
{
    if (m->listen_sock < 0) return;
    // The handler goes before the descriptor is closed. The other way round it would stay
    // registered for a number the system can give to another socket.
    ndmpdRemoveFileHandler(&m->handlers, m->listen_sock,
                           NDMPD_SELECT_READ | NDMPD_SELECT_EXCEPTION);
    ::close(m->listen_sock);
    m->listen_sock = -1;
}

// The interfaces a version-4 TCP listen answers: the listen address alone,
// or every interface that is up with the listen port.
std::vector<ndaddr> listen_addresses(ndmpd_svc_context *cxt, int index)
{
    ndmpd_mover_record *m = cxt->mover;
    ndaddr own;
    std::memcpy(&own, m->listen_addr, sizeof own);
    auto *list = static_cast<nd_iface_list *>(cxt->iface_list);
    int up = 0;
    for (int i = 0; list != nullptr && i < list->count; ++i)
        if (list->entries[i].up) ++up;
    // Moves another interface to the front so that successive listens can offer different ones
    // first. With index 5 and 3 interfaces up, 5 % 3 = 2 and entries 0 and 2 change places. An
    // index of 0 or -1, or a multiple of the number up, changes nothing.
    if (list != nullptr && index > 0 && up > 0) {
        const int other = index % up;
        if (other < list->count) std::swap(list->entries[0], list->entries[other]);
    }
    // The own address is also the answer when no interface list could be had, since up is then 0.
    if (up == 0 || !m->all_interfaces) return {own};
    std::vector<ndaddr> out;
    const int port = port_of(&own);
    for (int i = 0; i < list->count; ++i) {
        if (!list->entries[i].up) continue;
        ndaddr a = list->entries[i].address;
        int err = 0;
        // The one listen socket takes connections on each interface, so all addresses share its
        // port.
        nd__set_port_number(&a, port, &err);
        out.push_back(a);
    }
    return out;
}

// A version-4 list answer over as many messages as it needs.
void answer_list(ndmpd_svc_context *cxt, uint32_t type, const std::vector<ndaddr> &addresses)
{
    const bool v6 = type == NDMP_ADDR_TCP6;
    const uint32_t entry = v6 ? NDMPD_ADDR_ENTRY_TCP6 : NDMPD_ADDR_ENTRY_TCP;
    const uint32_t slot = ndmpdSvcSlotSize(cxt);
    // The slot has to hold the header and at least one entry: with a capacity of 0 the loop below
    // would make no progress.
    const uint32_t capacity = (slot - NDMPD_ADDR_LIST_HEADER) / entry;
    std::vector<unsigned char> msg(slot);
    const uint32_t total = static_cast<uint32_t>(addresses.size());
    uint32_t sent = 0;
    // The first pass runs even for an empty list, so an answer is sent in any case. With room for
    // 10 entries, 23 addresses go out as 10, 10 and 3.
    for (bool first = true; first || sent < total; first = false) {
        const uint32_t here = total - sent < capacity ? total - sent : capacity;
        // Each message repeats the full total next to its own count, which tells the receiver how
        // many entries are still to come.
        ndmpd_addr_list_header h{NDMP_NO_ERR, type, total, here};
        std::memcpy(msg.data(), &h, sizeof h);
        for (uint32_t i = 0; i < here; ++i) {
            const ndaddr &a = addresses[sent + i];
            unsigned char *at = msg.data() + sizeof h + i * entry;
            if (v6) {
                ndmpd_tcp6_entry e{};
                std::memcpy(e.ipv6, a.addr, 16);
                e.port = static_cast<uint32_t>(port_of(&a));
                std::memcpy(at, &e, sizeof e);
            } else {
                ndmpd_tcp_entry e{ipv4_of(&a), static_cast<uint32_t>(port_of(&a)), 0};
                std::memcpy(at, &e, sizeof e);
            }
        }
        const size_t size = sizeof h + here * entry;
        // The first message answers the request and the others follow it as continuations. If one
        // of those can't be sent, the rest of the list is dropped.
        if (first)
            ndmpdSvcReply(cxt, msg.data(), size);
        else if (!ndmpdSvcReplyMore(cxt, msg.data(), size))
            return;
        sent += here;
    }
}

// Opens the window fully from offset 0. Only listens below version 4 use this; later versions keep
// the window set beforehand.
void reset_window(ndmpd_mover_record *m)
{
    m->window_offset = 0;
    m->window_length = kUnbounded;
    m->position = 0;
}

bool wraps(uint64_t offset, uint64_t length)
{
    // Unsigned addition wraps modulo 2^64, so an overflow shows as a sum below the offset. Offset
    // 0 with all ones doesn't wrap; offset 1 with all ones gives 0 and does.
    return offset + length < offset;
}

} // namespace

namespace kd::ndmpd
{

// The state lives in the area, not in the mover record, and is read anew at each call.
uint32_t mover_state(const ndmpd_svc_context *cxt)
{
    return field<uint32_t>(cxt->area, NDMPD_SA_MOVER_STATE);
}

// The fences on both sides keep the state change in order with the writes around it, so that a
// reader of the area who sees the new state also sees what was written before it.
void set_mover_state(ndmpd_svc_context *cxt, uint32_t state)
{
    fence();
    set_field<uint32_t>(cxt->area, NDMPD_SA_MOVER_STATE, state);
    fence();
}

// To be called with the state being entered. Active runs the active timer, paused the paused
// timer, and any other state stops both. The listen timer is switched off in every case.
void mover_timers(uint32_t state)
{
    int err = 0;
    tmr__set(kListenTimer, 0, &err);
    tmr__set(kActiveTimer, state == NDMPD_MOVER_ACTIVE ? 1 : 0, &err);
    tmr__set(kPausedTimer, state == NDMPD_MOVER_PAUSED ? 1 : 0, &err);
}

void mover_answer(ndmpd_svc_context *cxt, uint32_t error)
{
    ndmpdSvcReply(cxt, &error, sizeof error);
}

// The body is packed by hand as 4 bytes of reason and 8 of seek position. A structure with these
// two fields would normally have padding between them and not be 12 bytes long.
int post_paused(ndmpd_svc_context *cxt, uint32_t reason, uint64_t seek)
{
    unsigned char body[12];
    std::memcpy(body, &reason, 4);
    std::memcpy(body + 4, &seek, 8);
    return SvcndmpdPost(cxt, NDMPD_POST_MOVER_PAUSED, body, sizeof body);
}

int mover_socket_buffer()
{
    return static_cast<int>(program().options.tcp_buffer);
}

// Watches the present data socket, so data_sock has to be set first. False means that the handler
// wasn't added, and the callers then halt the mover or refuse the connection.
bool add_data_handler(ndmpd_svc_context *cxt, unsigned interest,
                      void (*proc)(void *, int, unsigned), const char *tag)
{
    ndmpd_mover_record *m = cxt->mover;
    return ndmpdAddFileHandler(&m->handlers, cxt, m->data_sock, interest, 0x2, proc, tag) == 0;
}

void remove_data_handler(ndmpd_svc_context *cxt, unsigned interest)
{
    ndmpd_mover_record *m = cxt->mover;
    // Does nothing without a data socket, so the clean-up can call it for interests that may not
    // be registered.
    if (m->data_sock >= 0) ndmpdRemoveFileHandler(&m->handlers, m->data_sock, interest);
}

uint32_t mover_record_limit(const ndmpd_svc_context *cxt)
{
    const ndmpd_tape_record *t = tape_of(cxt->area);
    // The drive's own limit counts only while a tape is open, and only if it is known and smaller
    // than NDMPD_XFER_LIMIT. Otherwise that constant is the limit.
    return t->handle >= 0 && t->max_xfer > 0 && t->max_xfer < NDMPD_XFER_LIMIT ? t->max_xfer
                                                                               : NDMPD_XFER_LIMIT;
}

} // namespace kd::ndmpd

extern "C" {

// Puts the record back to idle, both at first use and after a stop. It sets the sockets and the
// SSL pointer to empty values without releasing anything, so a mover that has been connected must
// go through svc_movercleanup first.
void init_mover(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    const uint32_t version = kd::ndmpd::svc_version(cxt);
    m->mode = NDMPD_MOVER_MODE_NOACTION;
    m->pause_reason = NDMPD_PAUSE_NA;
    m->halt_reason = NDMPD_HALT_NA;
    m->bytes_moved = m->seek_position = m->bytes_left_to_read = 0;
    m->window_offset = 0;
    // From version 4 on the window length isn't touched here. svc_moverlisten takes a length of 0
    // as a window that was not set.
    if (version < 4) m->window_length = kUnbounded;
    m->position = 0;
    m->record_num = 0;
    m->listen_sock = m->data_sock = -1;
    m->r_index = m->fill = 0;
    m->rdma = m->resume = m->window_reset_needed = m->all_interfaces = 0;
    m->ssl = nullptr;
    // Done once only, so a record size set by a client outlives a stop. Below version 4 there is a
    // default size and a buffer at once; from version 4 on both wait for svc_moversetrecordsize.
    if (!m->initialised) {
        m->initialised = 1;
        m->record_size = version < 4 ? NDMPD_MOVER_DEFAULT_RECORD : 0;
        m->buf = version < 4 ? static_cast<unsigned char *>(
                                   mm__malloc(kBufferTag, static_cast<int>(m->record_size)))
                             : nullptr;
    }
    kd::ndmpd::mover_timers(NDMPD_MOVER_IDLE);
    set_mover_state(cxt, NDMPD_MOVER_IDLE);
}

// Releases what a connection holds: listen socket, reader thread, handlers, SSL context, data
// socket and buffer, in that order. State and halt reason are left to the caller. A second call
// finds the sockets at -1 and has nothing more to close.
void svc_movercleanup(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (!m->initialised) {
        tio__printf(1, "svc_movercleanup:    suppressed (mover not initialized)\n");
        return;
    }
    close_listen(m);
    // The reader thread reads the data socket: it ends first.
    kd::ndmpd::reader_end(cxt);
    // Without a data socket the rest is skipped, so the record buffer stays allocated for the next
    // listen.
    if (m->data_sock < 0) return;
    kd::ndmpd::remove_data_handler(cxt, NDMPD_SELECT_READ);
    kd::ndmpd::remove_data_handler(cxt, NDMPD_SELECT_WRITE);
    int err = 0;
    auto *ssl = static_cast<zn_cxt *>(m->ssl);
    // A running SSL session is ended while its socket is still open; only after that are the
    // context and then the descriptor given up.
    if (ssl != nullptr) {
        if (zn__ssl_cxt_running(ssl)) zn__ssl_terminate(ssl, &err);
        zn__destroy_cxt(&ssl, &err);
    }
    m->ssl = nullptr;
    ::close(m->data_sock);
    m->data_sock = -1;
    // The buffer goes with the connection but record_size stays, and svc_moverlisten uses it to
    // allocate the buffer again.
    mm__free(kBufferTag, m->buf);
    m->buf = nullptr;
    m->fill = m->r_index = 0;
}

void svc_movererror(ndmpd_svc_context *cxt, uint32_t reason)
{
    const uint32_t state = mover_state(cxt);
    // A mover that is idle or already halted posts nothing, so when several steps fail one after
    // another, only the first sends the notice and gives the reason.
    if (state == NDMPD_MOVER_HALTED || state == NDMPD_MOVER_IDLE) return;
    set_mover_state(cxt, NDMPD_MOVER_HALTED);
    // Posted before the clean-up. If the notice can't be sent, that is logged and the mover is
    // halted all the same.
    if (!SvcndmpdPost(cxt, NDMPD_POST_MOVER_HALTED, &reason, sizeof reason))
        tio__printf(7, "svc_movererror:    error sending notify_mover_halted request\n");
    else
        tio__printf(3, "svc_movererror:    sent notify_mover_halted request\n");
    svc_movercleanup(cxt);
    cxt->mover->halt_reason = reason;
    kd::ndmpd::mover_timers(NDMPD_MOVER_HALTED);
}

void setup_peer_addr(ndmpd_svc_context *cxt)
{
    // The address is kept as raw bytes in the record; fill_state turns it back into an address
    // through plain.
    ndaddr peer{};
    int err = 0;
    if (!ns__get_peer_address(cxt->mover->data_sock, &peer, &err)) {
        tio__printf(1, "setup_peer_addr:    unable to get peer address for mover socket - %s\n",
                    text_of(err));
        return;
    }
    std::memcpy(cxt->mover->peer_addr, &peer, sizeof peer);
}

// The handler of the listen socket. It accepts one connection, signals the change of state, closes
// the listen socket and hands the new socket to adopt_data_socket. Errors after the signal end in
// svc_movererror, as there is no request open that could be answered.
void acceptConnection(void *cookie, int sock, unsigned)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    ndmpd_mover_record *m = cxt->mover;
    // Close-on-exec keeps the data connection from being inherited by programs this process
    // starts.
    const int s = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken at once, since the calls before the message is printed may change errno.
    const int accept_errno = errno;
    set_mover_state(cxt, NDMPD_MOVER_ACTIVE);
    int err = 0;
    // A time-out of the post is tolerated. On any other failure the accepted socket is closed
    // here, because the record doesn't know it yet and the clean-up wouldn't find it.
    if (!ndmpdsvcpwpost(&cxt->pw, cxt->area, NDMPD_AREA_SERVICE, &err) && err != PW_ERR_TIMED_OUT) {
        if (s >= 0) ::close(s);
        return;
    }
    // One connection is all a listen serves, so the listen socket is closed whether the accept
    // worked or not.
    close_listen(m);
    if (s < 0) {
        tio__printf(7, "acceptConnection:    accept error produces mover halt - %s\n",
                    std::strerror(accept_errno));
        svc_movererror(cxt, NDMPD_HALT_CONNECT_ERROR);
        return;
    }
    if (!adopt_data_socket(cxt, s, "acceptConnection")) {
        svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
        return;
    }
    kd::ndmpd::mover_timers(NDMPD_MOVER_ACTIVE);
}

} // extern "C"

// The three versions share one body; fill_state makes the one difference between them, the listen
// address below version 4.
void svc_movergetstatev2(ndmpd_svc_context *cxt)
{
    get_state(cxt);
}

void svc_movergetstatev3(ndmpd_svc_context *cxt)
{
    get_state(cxt);
}

void svc_movergetstate(ndmpd_svc_context *cxt)
{
    get_state(cxt);
}

// Tests the request in a fixed order, namely existing connection, mode, buffer, tape and then the
// version 4 preconditions, and sends one error answer at the first that fails. After that the
// address type decides how the listen is set up and answered.
void svc_moverlisten(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    const unsigned char *slot = request(cxt);
    if (slot == nullptr) return mover_answer(cxt, NDMPD_UNDEFINED_ERROR);
    ndmpd_mover_listen_body body;
    std::memcpy(&body, slot, sizeof body);
    const uint32_t version = kd::ndmpd::svc_version(cxt);
    *kd::ndmpd::byte_at(cxt->area, NDMPD_SA_RDS_CLOSED) = 0;
    if (!m->initialised) init_mover(cxt);
    if (m->listen_sock >= 0 || m->data_sock >= 0) {
        // A second connection would leave the first one's socket behind.
        tio__printf(7, "svc_moverlisten:    failed (a data connection exists)\n");
        return mover_answer(cxt, NDMP_ILLEGAL_STATE_ERR);
    }
    if (body.mode > NDMPD_MOVER_MODE_WRITE) return mover_answer(cxt, NDMP_ILLEGAL_ARGS_ERR);
    // The clean-up of an earlier connection frees the buffer but keeps the record size, so it is
    // allocated again here.
    if (m->record_size != 0 && m->buf == nullptr) {
        m->buf =
            static_cast<unsigned char *>(mm__malloc(kBufferTag, static_cast<int>(m->record_size)));
        if (m->buf == nullptr) return mover_answer(cxt, NDMP_NO_MEM_ERR);
        tio__printf(1, "svc_moverlisten:    reallocated the mover buffer of size %d.\n",
                    static_cast<int>(m->record_size));
    }
    const ndmpd_tape_record *tape = tape_of(cxt->area);
    // A listen needs an open tape unless no_tape is set in the record.
    if (tape->handle < 0 && !m->no_tape) {
        tio__printf(1, "svc_moverlisten:    failed (device not open)\n");
        return mover_answer(cxt, NDMP_DEV_NOT_OPEN_ERR);
    }
    // In read mode the mover reads from the connection and writes to the tape, which a tape opened
    // for reading only can't take.
    if (body.mode == NDMPD_MOVER_MODE_READ && tape->handle >= 0 &&
        tape->open_mode == NDMPD_TAPE_READ) {
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                    "NDMP_MOVER_LISTEN failed because tape mode not correct for mover read "
                    "mode.\n");
        return mover_answer(cxt, NDMP_PERMISSION_ERR);
    }
    m->mode = body.mode;
    if (version >= 4) {
        const char *why = nullptr;
        // The record size is tested first because the last test divides by it. In read mode a
        // bounded window has to hold whole records: with records of 10240 bytes a window of 25600
        // leaves 5120 and is refused, while 30720 passes.
        if (m->record_size == 0)
            why = "NDMP_MOVER_LISTEN failed with precondition error because no record size was "
                  "set.\n";
        else if (m->window_length == 0)
            why = "NDMP_MOVER_LISTEN failed with precondition error because no window was set.\n";
        else if (m->mode == NDMPD_MOVER_MODE_READ && m->window_length != kUnbounded &&
                 m->window_length % m->record_size != 0)
            why = "NDMP_MOVER_LISTEN failed with precondition error because window length is "
                  "invalid.\n";
        if (why != nullptr) {
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "%s", why);
            return mover_answer(cxt, NDMPD_PRECONDITION_ERR);
        }
    }
    int err = 0;
    switch (body.addr_type) {
    case NDMP_ADDR_TCP:
    case NDMP_ADDR_TCP6: {
        const int family = body.addr_type == NDMP_ADDR_TCP ? ND_FAMILY_INET : ND_FAMILY_INET6;
        if (ndmpdcreatelistensock(cxt, acceptConnection, 1, family, &err) != 0) {
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                        "NDMP_MOVER_LISTEN failed because a listen socket couldn't be created.\n");
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "The error reported was \"%s\".\n", text_of(err));
            return mover_answer(cxt, NDMP_IO_ERR);
        }
        // Set before the answer goes out, so a state request that follows the answer finds the
        // mover listening.
        set_mover_state(cxt, NDMPD_MOVER_LISTEN);
        // Below version 4 the answer has room for a single address, and the listen opens the
        // window anew. From version 4 on the client set the window before, and resetting it would
        // undo the values just tested.
        if (version < 4) {
            reset_window(m);
            ndaddr own;
            std::memcpy(&own, m->listen_addr, sizeof own);
            ndmpd_mover_listen_answer_v3 a{NDMP_NO_ERR, NDMP_ADDR_TCP, 0, ipv4_of(&own),
                                           static_cast<uint32_t>(port_of(&own))};
            ndmpdSvcReply(cxt, &a, sizeof a);
            return;
        }
        // Only this answer orders the interfaces: the daemon's turn is asked
        // here alone, a connection of its own that a local job's listen
        // should not wait for (nor move the turn on).
        int index = -1, ignored = 0;
        ndmpdgetifaceindex(&index, &ignored);
        answer_list(cxt, body.addr_type, listen_addresses(cxt, index));
        return;
    }
    // No socket is made for this type: the state changes and the answer is a header with no
    // entries.
    case NDMP_ADDR_IPC: {
        set_mover_state(cxt, NDMPD_MOVER_LISTEN);
        if (version < 4) reset_window(m);
        ndmpd_addr_list_header h{NDMP_NO_ERR, NDMP_ADDR_IPC, 0, 0};
        ndmpdSvcReply(cxt, &h, sizeof h);
        return;
    }
    // These two types exist from version 4 on and are handed over whole, answer included.
    case NDMP_ADDR_RDS:
    case NDMP_ADDR_RDMA:
        if (version >= 4) return svc_moverlisten_rds(cxt, body.addr_type);
        tio__printf(7, "svc_moverlisten:    address type %u is not served\n", body.addr_type);
        return mover_answer(cxt, NDMP_NOT_SUPPORTED_ERR);
    case NDMP_ADDR_LOCAL:
        return svc_moverlisten_local(cxt);
    default:
        return mover_answer(cxt, NDMP_ILLEGAL_ARGS_ERR);
    }
}

// Reads the address list, which may span several messages, and tries the addresses in turn until
// one connects. The state turns active only after the socket has been adopted, so a failure before
// that leaves the mover idle and is told in the answer, without a halt notice.
void svc_moverconnect(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (!m->initialised) init_mover(cxt);
    const unsigned char *slot = request(cxt);
    if (slot == nullptr) return mover_answer(cxt, NDMPD_UNDEFINED_ERROR);
    ndmpd_addr_list_header h;
    std::memcpy(&h, slot, sizeof h);
    const bool v6 = h.addr_type == NDMP_ADDR_TCP6;
    // In a request the first word of the header carries the mover mode; in an answer the same
    // place holds the error.
    if ((h.addr_type != NDMP_ADDR_TCP && !v6) || h.error_or_mode > NDMPD_MOVER_MODE_WRITE ||
        h.total == 0 || h.total > NDMPD_ADDR_LIST_MAX)
        return mover_answer(cxt, NDMP_ILLEGAL_ARGS_ERR);
    if (mover_state(cxt) != NDMPD_MOVER_IDLE || m->listen_sock >= 0 || m->data_sock >= 0)
        return mover_answer(cxt, NDMP_ILLEGAL_STATE_ERR);
    const uint32_t entry = v6 ? NDMPD_ADDR_ENTRY_TCP6 : NDMPD_ADDR_ENTRY_TCP;
    const uint32_t capacity = (ndmpdSvcSlotSize(cxt) - NDMPD_ADDR_LIST_HEADER) / entry;
    std::vector<ndaddr> addresses;
    for (bool first = true; addresses.size() < h.total; first = false) {
        if (!first) {
            // The last argument is 0 for the messages after the first, where request passes 1.
            if (!ndmpdSvcTakeRequest(cxt, &slot, 0)) {
                SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                            "NDMP_MOVER_CONNECT failed: couldn't read from shared memory.\n");
                return mover_answer(cxt, 0x20C00300u);
            }
            std::memcpy(&h, slot, sizeof h);
        }
        // A count of 0 would keep the loop from ending, one above the capacity would read past the
        // slot, and one above the remainder would give more addresses than announced.
        if (h.count == 0 || h.count > capacity || h.count > h.total - addresses.size())
            return mover_answer(cxt, NDMP_ILLEGAL_ARGS_ERR);
        for (uint32_t i = 0; i < h.count; ++i) {
            const unsigned char *at = slot + sizeof h + i * entry;
            ndaddr a{};
            int err = 0;
            if (v6) {
                ndmpd_tcp6_entry e;
                std::memcpy(&e, at, sizeof e);
                a.family = ND_FAMILY_INET6;
                a.length = 16;
                std::memcpy(a.addr, e.ipv6, 16);
                nd__set_port_number(&a, static_cast<int>(e.port & 0xFFFF), &err);
            } else {
                ndmpd_tcp_entry e;
                std::memcpy(&e, at, sizeof e);
                a.family = ND_FAMILY_INET;
                a.length = 4;
                // Back to network order, the inverse of ipv4_of.
                const uint32_t net = htonl(e.ipv4);
                std::memcpy(a.addr, &net, 4);
                // The port travels as a 32-bit word of which only the low 16 bits are used.
                nd__set_port_number(&a, static_cast<int>(e.port & 0xFFFF), &err);
            }
            addresses.push_back(a);
        }
    }
    // Set before the socket is adopted, because adopt_data_socket chooses the buffer and the
    // handler by the mode.
    m->mode = h.error_or_mode;
    int sock = -1, err = 0;
    for (const ndaddr &a : addresses) {
        // Each address gets a new socket, as one whose connect failed is closed. Failing to create
        // a socket ends the request at once, whereas a failed connect moves on to the next
        // address.
        if (!ns__socket(v6 ? ND_FAMILY_INET6 : ND_FAMILY_INET, SOCK_STREAM, 1, &sock, &err)) {
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                        "NDMP_MOVER_CONNECT failed: couldn't create a socket.\n");
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "The error reported was \"%s\".\n", text_of(err));
            return mover_answer(cxt, NDMP_IO_ERR);
        }
        sockaddr_storage ss{};
        nd__ndaddr_to_sockaddr(&a, &ss, &err);
        const socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (connect(sock, reinterpret_cast<sockaddr *>(&ss), len) == 0) break;
        // errno is taken before close can change it. If no address works, the error of the last
        // one is logged.
        err = static_cast<int>(ER_SYSTEM_BASE) + errno;
        ::close(sock);
        sock = -1;
    }
    if (sock < 0) {
        tio__printf(7, "svc_moverconnect:    mover can't connect to remote data server - %s\n",
                    text_of(err));
        return mover_answer(cxt, NDMPD_CONNECT_ERR);
    }
    if (!adopt_data_socket(cxt, sock, "svc_moverconnect")) {
        // The clean-up is called directly: the state is still idle, and svc_movererror would
        // return without closing anything.
        svc_movercleanup(cxt);
        return mover_answer(cxt, NDMPD_CONNECT_ERR);
    }
    tio__printf(1, "svc_moverconnect:     successful connection to remote data server\n");
    set_mover_state(cxt, NDMPD_MOVER_ACTIVE);
    kd::ndmpd::mover_timers(NDMPD_MOVER_ACTIVE);
    mover_answer(cxt, NDMP_NO_ERR);
}

// Takes a paused mover back to active. What has to be restarted depends on the pause reason, so
// that field is cleared only after the branches have used it.
void svc_movercontinue(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (!m->initialised) init_mover(cxt);
    if (mover_state(cxt) != NDMPD_MOVER_PAUSED) return mover_answer(cxt, NDMP_ILLEGAL_STATE_ERR);
    // svc_moversetwindow clears this flag, so the client has to set a new window before the mover
    // goes on.
    if (m->window_reset_needed) {
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                    "NDMP_MOVER_CONTINUE failed: precondition error because mover window was not "
                    "reset.\n");
        return mover_answer(cxt, NDMPD_PRECONDITION_ERR);
    }
    set_mover_state(cxt, NDMPD_MOVER_ACTIVE);
    kd::ndmpd::mover_timers(NDMPD_MOVER_ACTIVE);
    m->resume = 0;
    const bool reader = kd::ndmpd::reader_running(cxt);
    // Without a reader thread the read handler has to be added again after a pause at the end of
    // the window. With one, reader_continue below takes that part.
    if (m->pause_reason == NDMPD_PAUSE_EOW && m->data_sock >= 0 && !reader) {
        if (!kd::ndmpd::add_data_handler(cxt, NDMPD_SELECT_READ, dataRead, kReadHandlerTag)) {
            tio__printf(7, "svc_movercontinue:    ndmpdAddFileHandler error produces mover halt\n");
            // The request itself is answered without error, and the failure then reaches the
            // client as a halt notice.
            mover_answer(cxt, NDMP_NO_ERR);
            return svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
        }
        m->resume = 1;
    } else if (m->pause_reason == NDMPD_PAUSE_SEEK) {
        const int r = mover_seek_int(cxt, 1);
        // 1 means that the seek led to another pause. The pause reason is kept and no write
        // handler is added, so the next continue comes through this branch again.
        if (r == 1) {
            tio__printf(1, "svc_movercontinue:    reentered pause/seek state\n");
            return;
        }
        if (r < 0) {
            m->pause_reason = NDMPD_PAUSE_NA;
            mover_answer(cxt, NDMP_NO_ERR);
            return svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
        }
        // With the tape in position, dataWrite is called when the connection can take data.
        if (m->data_sock >= 0 && !kd::ndmpd::add_data_handler(cxt, NDMPD_SELECT_WRITE, dataWrite,
                                                              "CVndmpd/dataWriteFileHandler1")) {
            mover_answer(cxt, NDMP_NO_ERR);
            return svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
        }
    }
    m->pause_reason = NDMPD_PAUSE_NA;
    mover_answer(cxt, NDMP_NO_ERR);
    // The transfer starts only after the answer, so the client has it before any notice the
    // transfer may cause.
    if (reader) kd::ndmpd::reader_continue(cxt);
    // Called directly instead of waiting for the socket to turn readable, which might not happen
    // soon if the peer has already sent what it had.
    if (m->resume) dataRead(cxt, m->data_sock, NDMPD_SELECT_READ);
}

void svc_moverabort(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (!m->initialised) init_mover(cxt);
    tio__printf(3, "svc_moverabort:  bytes moved so far %llu\n",
                static_cast<unsigned long long>(m->bytes_moved));
    // Answered before the halt, so the reply comes ahead of the halted notice. On an idle or
    // halted mover that notice is left out and the reply is all there is.
    mover_answer(cxt, NDMP_NO_ERR);
    m->ended = 1;
    svc_movererror(cxt, NDMPD_HALT_ABORTED);
}

// Ends in the idle state, not the halted one, and posts no halt notice.
void svc_moverstop(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (!m->initialised) init_mover(cxt);
    tio__printf(1, "svc_moverstop:  bytes moved %llu\n",
                static_cast<unsigned long long>(m->bytes_moved));
    kd::ndmpd::mover_qmt_end(cxt, true);
    mover_answer(cxt, NDMP_NO_ERR);
    m->ended = 1;
    // The order matters: init_mover sets both sockets to -1, and after that the clean-up could no
    // longer find and close them.
    svc_movercleanup(cxt);
    init_mover(cxt);
}

void svc_moverclose(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (!m->initialised) init_mover(cxt);
    // In read mode the last record may be only partly filled, so it is flushed to tape before the
    // halt frees the buffer. The reader is settled first, so that the flush sees what it has
    // received.
    if (m->mode == NDMPD_MOVER_MODE_READ) {
        kd::ndmpd::reader_settle(cxt);
        const int flushed = tapeFlush(cxt);
        // Only a flush that wrote something counts as a record and adds to the bytes moved; zero
        // or a negative result changes neither counter.
        if (flushed > 0) {
            m->bytes_moved += static_cast<uint64_t>(flushed);
            ++m->record_num;
            tio__printf(1, "svc_moverclose:    flush %6d bytes to tape\n", flushed);
        }
    }
    mover_answer(cxt, NDMP_NO_ERR);
    m->ended = 1;
    svc_movererror(cxt, NDMPD_HALT_CONNECT_CLOSED);
}

void svc_moversetrecordsize(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (!m->initialised) init_mover(cxt);
    const unsigned char *slot = request(cxt);
    if (slot == nullptr) return mover_answer(cxt, NDMPD_UNDEFINED_ERROR);
    uint32_t size = 0;
    std::memcpy(&size, slot, 4);
    // The buffer is replaced below, which can't be done while a transfer may be using it.
    if (mover_state(cxt) != NDMPD_MOVER_IDLE) {
        tio__printf(7, "svc_moversetrecordsize:    failed (illegal state: not idle)\n");
        return mover_answer(cxt, NDMP_ILLEGAL_STATE_ERR);
    }
    // A zero size would divide the seek by zero, a huge one allocate what
    // the DMA asks.
    if (size == 0 || size > kd::ndmpd::mover_record_limit(cxt))
        return mover_answer(cxt, NDMP_ILLEGAL_ARGS_ERR);
    const uint32_t version = kd::ndmpd::svc_version(cxt);
    if (version >= 4 || size != NDMPD_MOVER_DEFAULT_RECORD || m->buf == nullptr) {
        auto *buf = static_cast<unsigned char *>(mm__malloc(kBufferTag, static_cast<int>(size)));
        // The new buffer is obtained before the old one is freed, so when memory runs out the old
        // buffer and its size stay in use.
        if (buf == nullptr) return mover_answer(cxt, NDMP_NO_MEM_ERR);
        mm__free(kBufferTag, m->buf);
        m->buf = buf;
        m->record_size = size;
        m->fill = m->r_index = 0;
    }
    tio__printf(1, "svc_moversetrecsize:    record size %d\n", static_cast<int>(size));
    mover_answer(cxt, NDMP_NO_ERR);
}

// Checks the whole window before changing the record, so a refused request leaves the old window
// in force. A version 4 client also gets the reason of the refusal in its log.
void svc_moversetwindow(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (!m->initialised) init_mover(cxt);
    const unsigned char *slot = request(cxt);
    if (slot == nullptr) return mover_answer(cxt, NDMPD_UNDEFINED_ERROR);
    ndmpd_mover_window_body body;
    std::memcpy(&body, slot, sizeof body);
    const uint64_t offset = u64(body.offset), length = u64(body.length);
    const uint32_t version = kd::ndmpd::svc_version(cxt);
    const uint32_t state = mover_state(cxt);
    // A mover paused in read mode is in the middle of a backup stream. It keeps its record count,
    // and from version 4 on the new window has to hold whole records.
    const bool paused_read = state == NDMPD_MOVER_PAUSED && m->mode == NDMPD_MOVER_MODE_READ;
    if (version >= 4) {
        uint32_t error = NDMP_NO_ERR;
        const char *why = nullptr;
        // Tested first because the alignment tests and the record number below divide by the
        // record size.
        if (m->record_size == 0) {
            error = NDMPD_PRECONDITION_ERR;
            why = "NDMP_MOVER_SET_WINDOW failed: mover record size is not set.\n";
        } else if (length == 0) {
            error = NDMP_ILLEGAL_ARGS_ERR;
            why = "NDMP_MOVER_SET_WINDOW failed: window length is zero.\n";
        } else if (wraps(offset, length)) {
            error = NDMP_ILLEGAL_ARGS_ERR;
            why = "NDMP_MOVER_SET_WINDOW failed: window offset + length overflow.\n";
        } else if (offset % m->record_size != 0) {
            error = NDMP_ILLEGAL_ARGS_ERR;
            why = "NDMP_MOVER_SET_WINDOW failed: window offset is unaligned with record size.\n";
        } else if (paused_read && length != kUnbounded && length % m->record_size != 0) {
            error = NDMP_ILLEGAL_ARGS_ERR;
            why = "NDMP_MOVER_SET_WINDOW failed: window length is unaligned with record size.\n";
        }
        if (why != nullptr) {
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1, "%s", why);
            return mover_answer(cxt, error);
        }
    } else if (wraps(offset, length)) {
        // A wrapped window would make every later seek test wrong.
        return mover_answer(cxt, NDMP_ILLEGAL_ARGS_ERR);
    }
    m->window_offset = offset;
    m->window_length = length;
    m->position = offset;
    m->r_index = 0;
    m->window_reset_needed = 0;
    // At a pause at the end of the window the buffer may hold bytes already taken from the
    // connection. They belong to the next window, and clearing fill would lose them. In all other
    // cases the buffer starts empty.
    if (!(paused_read && m->pause_reason == NDMPD_PAUSE_EOW)) m->fill = 0;
    if (version >= 4) {
        if (!paused_read) {
            // The record number follows from the offset: 102400 with records of 10240 gives record
            // 10.
            m->record_num = static_cast<uint32_t>(offset / m->record_size);
            tio__printf(1, "svc_moversetwindow:    set mover window sets record num to %d\n",
                        static_cast<int>(m->record_num));
        }
        // A window beyond the record numbers is as good as unbounded.
        const uint64_t end = length / m->record_size + m->record_num;
        // The end is the number of the first record after the window: 30720 bytes in records of
        // 10240 from record 10 on give 3 + 10 = 13. A value of 0 means no end.
        m->window_end_record =
            length == kUnbounded || end > UINT32_MAX ? 0 : static_cast<uint32_t>(end);
    }
    // Comes after all window fields are set, as the reader is to go by the new values.
    kd::ndmpd::reader_window(cxt);
    mover_answer(cxt, NDMP_NO_ERR);
}

// Starts sending a range of the tape to the connection. The request is checked and answered, the
// tape positioned by svc_moverseek, and the data then sent by dataWrite as the socket takes it.
void svc_moverread(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (!m->initialised) init_mover(cxt);
    const unsigned char *slot = request(cxt);
    if (slot == nullptr) return mover_answer(cxt, NDMPD_UNDEFINED_ERROR);
    ndmpd_mover_window_body body;
    std::memcpy(&body, slot, sizeof body);
    const uint64_t offset = u64(body.offset), length = u64(body.length);
    const uint32_t version = kd::ndmpd::svc_version(cxt);
    if (mover_state(cxt) != NDMPD_MOVER_ACTIVE || m->mode != NDMPD_MOVER_MODE_WRITE) {
        tio__printf(1, "svc_moverread:    failed (not active | not recovery)\n");
        return mover_answer(cxt, NDMP_ILLEGAL_STATE_ERR);
    }
    // Bytes still left mean that an earlier read is running; only one can be served at a time.
    if (m->bytes_left_to_read != 0)
        return mover_answer(cxt,
                            version >= 4 ? NDMPD_READ_IN_PROGRESS_ERR : NDMP_ILLEGAL_STATE_ERR);
    if (version >= 4 && length == 0) return mover_answer(cxt, NDMP_ILLEGAL_STATE_ERR);
    if (wraps(offset, length)) {
        if (version >= 4)
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                        "NDMP_MOVER_READ failed: offset + length overflow.\n");
        return mover_answer(cxt, NDMP_ILLEGAL_ARGS_ERR);
    }
    if (tape_of(cxt->area)->handle < 0) return mover_answer(cxt, NDMP_DEV_NOT_OPEN_ERR);
    // Both are needed further on: dataWrite works with the buffer, and the seek divides by the
    // record size.
    if (m->buf == nullptr || m->record_size == 0) return mover_answer(cxt, NDMP_ILLEGAL_STATE_ERR);
    // Answered before the seek, so an error from here on can be told only by halting the mover.
    mover_answer(cxt, NDMP_NO_ERR);
    // Only requests below version 4 get here with a length of 0; they succeed without moving the
    // tape.
    if (length == 0) return;
    const int r = svc_moverseek(cxt, offset, length);
    if (r < 0) {
        tio__printf(7, "svc_moverread:    seek error produces mover halt\n");
        return svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
    }
    // The seek paused the mover. The write handler is added by svc_movercontinue once the client
    // has dealt with the pause.
    if (r == 1) return;
    if (!kd::ndmpd::add_data_handler(cxt, NDMPD_SELECT_WRITE, dataWrite,
                                     "CVndmpd/dataWriteFileHandler2"))
        svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
}
