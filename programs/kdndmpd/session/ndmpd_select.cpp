// The session's loop: file handlers, one pass of waiting on their sockets,
// and the LOG messages the handlers send the DMA.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <vector>

#include "platform/diagnostics/measurement_timers.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"

namespace
{

constexpr const char kHandlerTag[] = "CVndmpd/file handler";
constexpr int kBlockingTimer = 1;
constexpr int kPollingTimer = 2;

// One shared bit is enough; a handler whose class_mask is 0 is never waited for.
bool meets(const ndmpd_file_handler *h, unsigned class_mask)
{
    return (h->class_mask & class_mask) != 0;
}

// The poll entries of the handlers that meet class_mask: each socket once,
// at most NDMPD_SELECT_MAX sockets for each kind of interest. Returns the
// number of handlers that met the mask.
int build(ndmpd_file_handler *list, unsigned class_mask, std::vector<pollfd> *fds)
{
    // kinds follows the bits of interest: bit 0 is POLLIN, bit 1 POLLOUT, bit 2 POLLPRI. Handlers
    // on the same socket share an entry and their events are merged, so a kind already asked for
    // is not counted again. A handler left out by the limit still counts as met.
    int met = 0, counts[3] = {0, 0, 0};
    const short kinds[3] = {POLLIN, POLLOUT, POLLPRI};
    for (ndmpd_file_handler *h = list; h != nullptr; h = h->next) {
        if (!meets(h, class_mask)) continue;
        ++met;
        pollfd *entry = nullptr;
        for (pollfd &p : *fds)
            if (p.fd == h->sock) entry = &p;
        for (int k = 0; k < 3; ++k) {
            if ((h->interest & (1u << k)) == 0) continue;
            if (entry != nullptr && (entry->events & kinds[k]) != 0) continue;
            if (counts[k] == NDMPD_SELECT_MAX) continue;
            if (entry == nullptr) {
                fds->push_back(pollfd{h->sock, 0, 0});
                entry = &fds->back();
            }
            entry->events = static_cast<short>(entry->events | kinds[k]);
            ++counts[k];
        }
    }
    return met;
}

// Turns the poll result for the handler's socket into NDMPD_SELECT bits. The final mask matters
// when two handlers share a socket: a reader is not woken by the writer's POLLOUT. A socket
// without an entry gives 0.
unsigned ready_bits(const std::vector<pollfd> &fds, const ndmpd_file_handler *h)
{
    for (const pollfd &p : fds) {
        if (p.fd != h->sock) continue;
        unsigned bits = 0;
        // A hang-up or an error is news for a reader: its read fails.
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (p.events & POLLIN) != 0)
            bits |= NDMPD_SELECT_READ;
        if ((p.revents & (POLLOUT | POLLERR)) != 0 && (p.events & POLLOUT) != 0)
            bits |= NDMPD_SELECT_WRITE;
        if ((p.revents & POLLPRI) != 0 && (p.events & POLLPRI) != 0) bits |= NDMPD_SELECT_EXCEPTION;
        return bits & h->interest;
    }
    return 0;
}

} // namespace

extern "C" {

int ndmpdAddFileHandler(ndmpd_file_handler **list, void *cookie, int sock, unsigned interest,
                        unsigned class_mask, ndmpd_file_proc proc, const char *tag)
{
    auto *h = static_cast<ndmpd_file_handler *>(mm__calloc(
        tag != nullptr ? tag : kHandlerTag, 1, static_cast<int>(sizeof(ndmpd_file_handler))));
    if (h == nullptr) {
        tio__printf(7, "ndmpdAddFileHandler: out of memory\n");
        return -1;
    }
    h->sock = sock;
    h->interest = interest;
    h->class_mask = class_mask;
    h->cookie = cookie;
    h->proc = proc;
    h->tag = tag != nullptr ? tag : kHandlerTag;
    // New handlers go to the head, so the latest one is served and found first.
    h->next = *list;
    *list = h;
    return 0;
}

// Both sock and interest must match exactly: a handler added for reading and writing is not found
// by asking for reading alone. Removes the first match and returns its proc, or null when there is
// none.
ndmpd_file_proc ndmpdRemoveFileHandler(ndmpd_file_handler **list, int sock, unsigned interest)
{
    for (ndmpd_file_handler **p = list; *p != nullptr; p = &(*p)->next) {
        ndmpd_file_handler *h = *p;
        if (h->sock != sock || h->interest != interest) continue;
        *p = h->next;
        // Saved because the handler is freed before the return.
        ndmpd_file_proc proc = h->proc;
        mm__free(h->tag, h);
        return proc;
    }
    return nullptr;
}

// Makes one pass: wait, forward what the services queued, then call the ready handlers. Returns 1
// when poll reported something, 0 when there was nothing to do (no handlers, a timeout, an
// interrupted wait) and -1 when the session must end.
int ndmpdSelect(ndmpd_session *session, int mode, unsigned class_mask)
{
    if (session->handlers == nullptr) return 0;
    std::vector<pollfd> fds;
    int met = build(session->handlers, class_mask, &fds);
    // Tested before the wake-ups are added, as they alone do not count as something to wait for. A
    // blocking poll with no socket could wait forever, so the process ends instead. Handlers that
    // met the mask but have no interest bits also lead here.
    if (fds.empty()) {
        int all = 0;
        for (ndmpd_file_handler *h = session->handlers; h != nullptr; h = h->next)
            ++all;
        tio__printf(7, "ndmpdSelect: fatal error: nothing to wait for;\n");
        tio__printf(7, "             %d handlers, %d with non-zero classMasks\n", all, met);
        ndmpdExitCleanup();
        std::exit(1);
    }
    // The services' wake-ups end the wait as a socket does: what they queue
    // is forwarded as soon as it is there, without a pass every millisecond.
    kd::ndmpd::add_wakeups(session, &fds);
    int timer = mode == NDMPD_SELECT_BLOCK ? kBlockingTimer : kPollingTimer;
    int err = 0;
    tmr__set(timer, 1, &err);
    int n = poll(fds.data(), fds.size(),
                 mode == NDMPD_SELECT_BLOCK ? -1 : kd::ndmpd::wait_limit(session));
    // Taken at once, because the timer call and the forwarding below may change errno.
    int poll_errno = errno;
    tmr__set(timer, 0, &err);
    if (n > 0) kd::ndmpd::take_wakeups(session, fds);
    // Done whatever poll returned, so posts also go out after a timeout or a signal, and ahead of
    // the handlers' own replies.
    if (!kd::ndmpd::forward_posts(session)) return -1;
    if (n < 0) {
        if (poll_errno == EINTR) return 0;
        tio__printf(7, "ndmpdSelect: select error - %s\n", std::strerror(poll_errno));
        return -1;
    }
    if (n == 0) return 0;
    for (ndmpd_file_handler *h = session->handlers; h != nullptr; h = h->next)
        h->ready = meets(h, class_mask) ? ready_bits(fds, h) : 0;
    // The search restarts at the head after every call because a proc may add or remove handlers,
    // which would leave a saved next pointer dangling. Clearing ready before the call keeps a
    // handler from running twice for one event and lets the loop end.
    for (;;) {
        ndmpd_file_handler *h = session->handlers;
        while (h != nullptr && h->ready == 0)
            h = h->next;
        if (h == nullptr) break;
        unsigned ready = h->ready;
        h->ready = 0;
        h->proc(h->cookie, h->sock, ready);
    }
    return 1;
}

// Formats a message and sends it in the body of the connection's protocol version. Returns 0 when
// it was sent and -1 without a session or on a failed send; text too long for the buffer is cut.
int ndmpdApiLog(ndmpd_session *session, int verbatim, int log_type, int associated,
                const char *format, ...)
{
    if (session == nullptr) return -1;
    char text[NDMPD_LOG_TEXT_MAX];
    // Only the low byte of verbatim counts. When it is set, format is taken as plain text and the
    // further arguments are ignored.
    if ((verbatim & 0xFF) != 0) {
        std::snprintf(text, NDMPD_LOG_TEXT_MAX - 1, "%s", format);
    } else {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
    }
    ndmp_connection *conn = session->connection;
    int version = ndmpGetVersion(conn);
    int r;
    const char *failure;
    // The version 2 body has room for the text alone, so log_type is lost there. Version 3 adds
    // the type, and associated takes effect only in the last branch.
    if (version == 2) {
        ndmp_log_log_request body{text};
        r = ndmpSendRequest(conn, 0x600, 0, &body, nullptr);
        failure = "ndmpdApiLog: error sending log_log request\n";
    } else if (version == 3) {
        ndmp_log_message_request_v3 body{static_cast<uint32_t>(log_type), 0, text};
        r = ndmpSendRequest(conn, 0x603, 0, &body, nullptr);
        failure = "ndmpdApiLog: error sending log_message request\n";
    } else {
        ndmp_log_message_post body{static_cast<uint32_t>(log_type), 0, text, 0, 0};
        // The sequence is filled in together with its valid flag; otherwise both stay 0.
        if (associated) {
            body.associated_message_valid = 1;
            body.associated_message_sequence = ndmpGetAssocSequence(conn);
        }
        r = ndmpSendRequest(conn, 0x603, 0, &body, nullptr);
        failure = "ndmpdApiLog: error sending log_message post\n";
    }
    if (r < 0) {
        tio__printf(7, "%s", failure);
        return -1;
    }
    return 0;
}

} // extern "C"
