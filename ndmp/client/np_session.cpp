// Sessions: connect, the connection status wait, CONNECT_OPEN, both
// directions of authentication, CONNECT_CLOSE and disconnect.
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/select.h>

#include "ndmp/client/internal/np_internal.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/network/address_mapping.h"
#include "platform/processes/program_manager.h"
#include "platform/text/bounded_strings.h"
#include "platform/time/time_calendar.h"

namespace
{

// Runs a session from socket to teardown. np__connect creates the connection, the handle and the
// read event; np__await_connection_status waits for the server's status post and adopts its
// version; opening, authenticating and closing are exchanges of one request and one reply;
// np__disconnect releases what np__connect built. Requests go through exchange and release, which
// respect reply_held: while the caller holds a reply, nothing new is sent or read, so it is not
// freed under the caller. Posts come in through np__handle_read_event, run by the event manager or
// directly by the wait.
const char kHandleTag[] = "NDMPnp/connection handle";
const char kReadEvent[] = "NDMPnp/read event";

// The wire auth type of a client auth bit; false for any other value.
bool wire_auth(int bits, uint32_t *wire)
{
    switch (bits) {
    case NP_AUTH_NONE:
        *wire = NDMP_AUTH_NONE;
        return true;
    case NP_AUTH_TEXT:
        *wire = NDMP_AUTH_TEXT;
        return true;
    case NP_AUTH_MD5:
        *wire = NDMP_AUTH_MD5;
        return true;
    case NP_AUTH_TOKEN:
        *wire = NDMP_AUTH_TOKEN;
        return true;
    default:
        return false;
    }
}

int lookup_failure()
{
    // A resolver failure leaves its number where the platform keeps socket
    // errors; on Linux the name service reports none, which is a name not
    // found.
    switch (errno) {
    case 0:
    case NDMP_SOCKET_ERRNO(11001):
        return NP_ERR_HOST_NOT_FOUND;
    case NDMP_SOCKET_ERRNO(11002):
        return NP_ERR_HOST_TRY_AGAIN;
    case NDMP_SOCKET_ERRNO(11003):
        return NP_ERR_HOST_NO_RECOVERY;
    case NDMP_SOCKET_ERRNO(11004):
        return NP_ERR_HOST_NO_ADDRESS;
    default:
        return NP_ERR_HOST_LOOKUP;
    }
}

int64_t now_usec()
{
    // The seconds are widened before the multiplication; in a 32-bit int the product would
    // overflow from 2148 seconds on.
    int s = 0, us = 0;
    ti__now_usec(&s, &us);
    return static_cast<int64_t>(s) * 1000000 + us;
}

} // namespace

namespace kd::np
{

// Blocks a new request while the caller still holds the previous reply. *err is set only in that
// case and otherwise left alone.
bool held(np_handle *h, int *err)
{
    if (h->reply_held == 0) return false;
    *err = NP_ERR_FREE_MESSAGE;
    return true;
}

// Does nothing while a reply is held. Callers can therefore release after each exchange, even one
// that was refused, without freeing the reply the caller is reading.
void release(np_handle *h)
{
    if (h->reply_held == 0) ndmpFreeMessage(h->conn);
}

// The reply stays with the connection: the caller reads it and then calls release. error_at is the
// byte offset of the error word, 0 when the reply starts with it. np__send_ok combines that word
// with the send result into the return value and *err.
int exchange(np_handle *h, uint32_t code, void *body, void **reply, size_t error_at, int *err)
{
    *reply = nullptr;
    if (held(h, err)) return 0;
    int rc = ndmpSendRequest(h->conn, code, 0, body, reply);
    // Stays 0 when sending failed or no reply came, so a missing reply is not read.
    uint32_t body_error = 0;
    if (rc == 0 && *reply != nullptr)
        std::memcpy(&body_error, static_cast<char *>(*reply) + error_at, sizeof body_error);
    return np__send_ok(rc, body_error, err);
}

} // namespace kd::np

extern "C" {

// Serves the event manager and np__await_connection_status alike. A lost connection is noted in
// connection_lost and not in *err, so a direct caller has to look at the flag as well.
FSP_API void np__handle_read_event(int kind, int value, void *handle, int *err)
{
    *err = 0;
    auto *h = static_cast<np_handle *>(handle);
    if (ev__this_is_a_connect_event(kind, value, handle) != 0) return;
    // Reading would free the reply the caller still reads from.
    if (h->reply_held != 0) return;
    // The dispatcher already running reads what is waiting.
    if (ndmpInPM() != 0) return;
    if (ndmpProcessRequests(h->conn) < 0) {
        h->connection_lost = 1;
        // A socket the peer closed stays readable for good: left in the
        // wait, it would wake every wait of the thread and starve the rest.
        int ignored = 0;
        np__delete_event(h, &ignored);
    }
}

// A failed call leaves *out null. Until the handle owns the connection, the failing paths destroy
// the connection themselves; after that np__disconnect does it.
FSP_API int np__connect(const char *host, int port, const np_callbacks *callbacks,
                        const char *local, np_handle **out, int *err)
{
    *out = nullptr;
    *err = 0;
    if (pr__was_interrupted() != 0) {
        *err = NP_ERR_INTERRUPTED;
        return 0;
    }
    size_t table_size = 0;
    const ndmp_msg_row *table = kd::np::client_table(&table_size);
    ndmp_connection *conn = ndmpCreateConnection(table, table_size);
    if (conn == nullptr) {
        *err = errno;
        return 0;
    }
    if (port == 0) port = NDMP_DEFAULT_PORT;
    // ts__fake_address_txt writes the address to use into this buffer and gets the port by
    // pointer. The buffer is longer than the text, so c_str() is passed on below and the
    // terminator marks the end.
    std::string target(std::strlen(host) + TS_TEXT_MAX + 1, '\0');
    int target_port = port;
    if (ts__fake_address_txt(host, port, target.data(), &target_port, err) == 0) {
        ndmpDestroyConnection(conn);
        return 0;
    }
    // Without this, an errno left by earlier calls could be taken for the cause of a failed
    // connect.
    errno = 0;
    int rc = ndmpConnect(conn, target.c_str(), target_port, local);
    if (rc != 0) {
        int e = errno;
        // An interrupt is reported ahead of the other causes, because it may itself be what made
        // the connect fail.
        if (pr__was_interrupted() != 0)
            *err = NP_ERR_INTERRUPTED;
        else if (rc == -2)
            *err = lookup_failure();
        else if (e == 10061 || e == NDMP_SOCKET_ERRNO(10061))
            *err = NP_ERR_NOT_RUNNING;
        else
            *err = e != 0 ? e : NP_ERR_HOST_LOOKUP;
        ndmpDestroyConnection(conn);
        return 0;
    }
    auto *h = static_cast<np_handle *>(mm__malloc(kHandleTag, sizeof(np_handle)));
    if (h == nullptr) {
        ndmpDestroyConnection(conn);
        *err = NP_ERR_NO_MEM_SERVER;
        return 0;
    }
    // The other calls rely on these zeros: no reply held, no status received, no read event
    // registered, and empty log and path lists.
    std::memset(h, 0, sizeof *h);
    h->conn = conn;
    h->mover_state = h->data_state = NP_STATE_IDLE;
    h->snap_create_state = h->snap_recover_state = h->snap_delete_state = NP_STATE_IDLE;
    // The window starts at offset 0 with the largest length and keeps it until
    // np__mover_set_window or np__mover_get_state stores another.
    h->window_length = UINT64_MAX;
    h->log_mode = 1;
    if (callbacks != nullptr) {
        // Copied by value, so the caller's struct need not outlive this call. Without callbacks
        // the pointers stay null, which the handlers test before calling.
        h->routines = *callbacks;
        // Nothing fills the SnapVault slot: those posts are traced only.
        h->routines.sv_notify = nullptr;
    }
    // Done before the event is added, so the first event already finds the handle tied to its
    // connection.
    ndmpSetClientData(conn, h);
    if (ev__add(EV_SOCK_READ, ndmpGetFd(conn), h, np__handle_read_event, kReadEvent, err) == 0) {
        // The separate variable keeps the error ev__add reported in *err. np__disconnect skips the
        // event here, as read_event_registered is still 0, and frees the rest.
        int ignored = 0;
        np__disconnect(h, &ignored);
        return 0;
    }
    h->read_event_registered = 1;
    *out = h;
    return 1;
}

// Returns 1 at once when no event is registered. That matters because np__handle_read_event may
// already have removed it before np__disconnect asks. If ev__delete fails, the flag stays set and
// the call can be repeated.
FSP_API int np__delete_event(np_handle *h, int *err)
{
    *err = 0;
    if (h->read_event_registered == 0) return 1;
    if (ev__delete(EV_SOCK_READ, ndmpGetFd(h->conn), h, err) == 0) return 0;
    h->read_event_registered = 0;
    return 1;
}

// A null handle counts as done. If the read event cannot be removed, 0 is returned with the handle
// still whole, because an event left behind would later run on freed memory.
FSP_API int np__disconnect(np_handle *h, int *err)
{
    *err = 0;
    if (h == nullptr) return 1;
    if (np__delete_event(h, err) == 0) return 0;
    // A held reply is freed while its connection still exists, then the connection goes, and the
    // handle last, since the steps before still read it.
    if (h->reply_held != 0) ndmpFreeMessage(h->conn);
    ndmpClose(h->conn);
    ndmpDestroyConnection(h->conn);
    kd::np::free_log_state(h);
    // A backup's path list the controller did not take goes with the handle.
    np__free_env_list(&h->path_list);
    mm__free(kHandleTag, h);
    return 1;
}

// A timeout of 0 checks without waiting, a positive one sets a limit, and a negative one waits
// without limit because limit stays null. If a status has already arrived, the loop is skipped. A
// result of 1 does not mean the server accepted: a refusal also returns 1, so the caller has to
// check *reason.
FSP_API int np__await_connection_status(np_handle *h, int timeout_ms, int *version, int *reason,
                                        int *err)
{
    *version = 0;
    *reason = 0;
    *err = 0;
    if (pr__was_interrupted() != 0) {
        *err = NP_ERR_INTERRUPTED;
        return 0;
    }
    // A fixed end point keeps interrupted waits and unrelated messages from stretching the total
    // time.
    int64_t deadline = timeout_ms > 0 ? now_usec() + static_cast<int64_t>(timeout_ms) * 1000 : 0;
    while (h->status_count == 0) {
        if (pr__was_interrupted() != 0) {
            *err = NP_ERR_INTERRUPTED;
            return 0;
        }
        // A closed connection can bring no status any more, so waiting on is pointless; it is
        // reported with the same code as a timeout.
        if (ndmpIsClosed(h->conn) != 0) {
            *err = NP_ERR_STATUS_TIMEOUT;
            return 0;
        }
        int fd = ndmpGetFd(h->conn);
        fd_set fds;
        // select changes the set it is given, so the set is built anew on each pass.
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        timeval tv{}, *limit = nullptr;
        if (timeout_ms == 0) {
            limit = &tv;
        } else if (timeout_ms > 0) {
            int64_t left = deadline - now_usec();
            if (left <= 0) {
                *err = NP_ERR_STATUS_TIMEOUT;
                return 0;
            }
            // With 2,500,000 microseconds left this gives 2 seconds and 500,000 microseconds; the
            // second part has to stay below a million.
            tv.tv_sec = static_cast<time_t>(left / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
            limit = &tv;
        }
        int n = select(fd + 1, &fds, nullptr, nullptr, limit);
        if (n < 0) {
            // Going round again checks for an interrupt and works out the remaining time afresh.
            if (errno == EINTR) continue;
            *err = errno;
            return 0;
        }
        if (n == 0) {
            *err = NP_ERR_STATUS_TIMEOUT;
            return 0;
        }
        np__handle_read_event(EV_SOCK_READ, fd, h, err);
        if (*err != 0) return 0;
        // A status that came in before the peer closed still counts; a loss ends the wait only
        // when there was none.
        if (h->connection_lost != 0 && h->status_count == 0) {
            *err = NP_ERR_STATUS_TIMEOUT;
            return 0;
        }
    }
    *version = static_cast<int>(h->server_version);
    *reason = h->status_reason;
    // *version and *reason are filled by now, so the caller can read them even if setting the
    // version fails.
    if (ndmpSetVersionConditionally(h->conn, static_cast<uint16_t>(h->server_version)) == 0) {
        *err = NP_ERR_VERSION_SET;
        return 0;
    }
    return 1;
}

// The connection switches version only after the server agreed, because other calls choose their
// body layouts by it.
FSP_API int np__connect_open(np_handle *h, int version, int *err)
{
    *err = 0;
    ndmp_connect_open_request q{static_cast<uint16_t>(version)};
    void *reply = nullptr;
    int ok = kd::np::exchange(h, 0x900, &q, &reply, 0, err);
    kd::np::release(h);
    if (ok) ndmpSetVersion(h->conn, static_cast<uint16_t>(version));
    return ok;
}

// Ends the session by message only; the socket, the read event and the handle remain until
// np__disconnect.
FSP_API int np__connect_close(np_handle *h, int *err)
{
    *err = 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, 0x902, nullptr, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

// data is not read for NP_AUTH_NONE. For NP_AUTH_MD5 the caller supplies the finished 16-byte
// digest, as nothing is hashed here. The connection is marked authorized only on success.
FSP_API int np__connect_client_auth(np_handle *h, int auth_type, const np_auth_data *data, int *err)
{
    *err = 0;
    ndmp_connect_client_auth_request q{};
    if (!wire_auth(auth_type, &q.auth_data.auth_type)) {
        *err = NP_ERR_BAD_AUTH_TYPE;
        return 0;
    }
    // The caller's fields need not be terminated at their full length.
    char user[NP_AUTH_USER_SIZE + 1] = {}, password[NP_AUTH_PASSWORD_SIZE + 1] = {};
    switch (auth_type) {
    case NP_AUTH_TEXT:
        // The buffers start zeroed and are one byte longer than the fields, so a completely filled
        // field still ends in a terminator. q points into them, so they have to live until the
        // exchange returns.
        std::memcpy(user, data->u.text.user, NP_AUTH_USER_SIZE);
        std::memcpy(password, data->u.text.password, NP_AUTH_PASSWORD_SIZE);
        q.auth_data.u.auth_text.name = user;
        q.auth_data.u.auth_text.value = password;
        break;
    case NP_AUTH_MD5:
        std::memcpy(user, data->u.md5.user, NP_AUTH_USER_SIZE);
        q.auth_data.u.auth_md5.auth_id = user;
        std::memcpy(q.auth_data.u.auth_md5.auth_digest, data->u.md5.digest, 16);
        break;
    case NP_AUTH_TOKEN:
        std::memcpy(q.auth_data.u.token, data->u.token, 16);
        break;
    default:
        break;
    }
    void *reply = nullptr;
    int ok = kd::np::exchange(h, 0x901, &q, &reply, 0, err);
    kd::np::release(h);
    std::memset(password, 0, sizeof password);
    if (ok) ndmpSetAuthorized(h->conn, 1);
    return ok;
}

// The type handed back comes from the reply, not from auth_type, so a caller that needs the two to
// agree has to compare them. *server_type stays 0 unless the result was accepted and copied.
FSP_API int np__connect_server_auth(np_handle *h, int auth_type, const unsigned char *challenge,
                                    int *server_type, np_auth_data *server_data, int *err)
{
    *err = 0;
    *server_type = 0;
    ndmp_connect_server_auth_request q{};
    if (!wire_auth(auth_type, &q.client_attr.auth_type)) {
        *err = NP_ERR_BAD_AUTH_TYPE;
        return 0;
    }
    // The challenge must be 64 bytes long and is read only for NP_AUTH_MD5.
    if (auth_type == NP_AUTH_MD5 && challenge != nullptr)
        std::memcpy(q.client_attr.u.challenge, challenge, 64);
    void *reply = nullptr;
    int ok = kd::np::exchange(h, 0x903, &q, &reply, 0, err);
    if (ok) {
        // r refers into the reply, so the release has to wait until the switch has copied out what
        // it needs.
        const ndmp_auth_data &r =
            static_cast<ndmp_connect_server_auth_reply *>(reply)->server_result;
        switch (r.auth_type) {
        case NDMP_AUTH_NONE:
            *server_type = NP_AUTH_NONE;
            break;
        case NDMP_AUTH_TEXT:
            // A name or password that does not fit the caller's record is
            // refused rather than cut.
            if (sncopystr(server_data->u.text.user, r.u.auth_text.name ? r.u.auth_text.name : "",
                          NP_AUTH_USER_SIZE) == 0 ||
                sncopystr(server_data->u.text.password,
                          r.u.auth_text.value ? r.u.auth_text.value : "",
                          NP_AUTH_PASSWORD_SIZE) == 0) {
                // The user may already be in place when the password turns out too long, so the
                // whole record is cleared and no half result remains.
                std::memset(server_data, 0, sizeof *server_data);
                *err = NP_ERR_BAD_VALUE;
                ok = 0;
                break;
            }
            *server_type = NP_AUTH_TEXT;
            break;
        case NDMP_AUTH_MD5:
            if (sncopystr(server_data->u.md5.user, r.u.auth_md5.auth_id ? r.u.auth_md5.auth_id : "",
                          NP_AUTH_USER_SIZE) == 0) {
                std::memset(server_data, 0, sizeof *server_data);
                *err = NP_ERR_BAD_VALUE;
                ok = 0;
                break;
            }
            std::memcpy(server_data->u.md5.digest, r.u.auth_md5.auth_digest, 16);
            *server_type = NP_AUTH_MD5;
            break;
        case NDMP_AUTH_TOKEN:
            std::memcpy(server_data->u.token, r.u.token, 16);
            *server_type = NP_AUTH_TOKEN;
            break;
        default:
            *err = NP_ERR_BAD_VALUE;
            ok = 0;
            break;
        }
    }
    kd::np::release(h);
    return ok;
}

FSP_API int np__ndmp_in_pm(void)
{
    return ndmpInPM();
}

FSP_API int np__ndmp_in_sar(void)
{
    return ndmpInSAR();
}

} // extern "C"
