// The service's loop: waiting for the session, running the handler of a
// pending request, and the handler's side of the message ring.
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/diagnostics/measurement_timers.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/session/ndmpd_session.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::fence;

constexpr int kSelectTimer = 2;
constexpr int kLookEveryMs = 10;

ndmpd_ring message_ring(ndmpd_area *a)
{
    ndmpd_ring r{};
    std::memcpy(&r, a + NDMPD_SA_MESSAGE_RING, sizeof r);
    return r;
}

void set_index(ndmpd_area *a, size_t member, uint8_t value)
{
    fence();
    *byte_at(a, NDMPD_SA_MESSAGE_RING + static_cast<int>(member)) = value;
    fence();
}

// The session has gone or ordered the end: the work stops.
void session_lost(ndmpd_svc_context *cxt)
{
    *byte_at(cxt->area, NDMPD_SA_TERMINATE) = 1;
    tio__printf(6, "ndmpdsvc_run: session process %d is gone or ended the service\n",
                cxt->session_pid);
}

// Runs the handler of the pending request, or answers that there is none.
void dispatch(ndmpd_svc_context *cxt)
{
    uint32_t code = kd::ndmpd::field<uint32_t>(cxt->area, NDMPD_SA_REQUEST_CODE);
    const ndmpd_svc_row *row = ndmpdSvcFindHandler(cxt, code);
    *byte_at(cxt->area, NDMPD_SA_REQUEST_PENDING) = 0;
    if (row == nullptr) {
        // A zeroed answer would read as success: say that nothing serves it.
        tio__printf(7, "ndmpdsvc_run: no handler found for message %d\n", static_cast<int>(code));
        uint32_t answer = NDMP_NOT_SUPPORTED_ERR;
        ndmpdSvcReply(cxt, &answer, sizeof answer);
        return;
    }
    row->handler(cxt);
}

// One pass over the service's sockets. -1 when the wait failed, 2 when
// the session has ended (its process descriptor is in the set, so that a
// service serving sockets does not outlive it). A callback may remove or
// add handlers of the list (a halt closes the data socket), so each ready
// handler is looked up again before it is called.
int poll_handlers(ndmpd_file_handler **list)
{
    std::vector<pollfd> fds;
    int counts[3] = {0, 0, 0};
    const short kinds[3] = {POLLIN, POLLOUT, POLLPRI};
    for (ndmpd_file_handler *h = *list; h != nullptr; h = h->next)
        for (int k = 0; k < 3; ++k)
            if ((h->interest & (1u << k)) != 0 && counts[k] < NDMPD_SELECT_MAX) {
                fds.push_back(pollfd{h->sock, kinds[k], 0});
                ++counts[k];
            }
    const size_t watched = fds.size();
    // A service handed its request event sleeps until a socket, a request
    // or the end of its session wakes it; one without looks for requests
    // every few milliseconds.
    const int request = kd::ndmpd::program().request_event;
    if (request >= 0) fds.push_back(pollfd{request, POLLIN, 0});
    const int session_end = kd::ndmpd::session_end_fd();
    if (session_end >= 0) fds.push_back(pollfd{session_end, POLLIN, 0});
    int err = 0;
    tmr__set(kSelectTimer, 1, &err);
    int n = poll(fds.data(), fds.size(), request >= 0 ? -1 : kLookEveryMs);
    int poll_errno = errno;
    tmr__set(kSelectTimer, 0, &err);
    if (n < 0) {
        if (poll_errno == EINTR) return 0;
        tio__printf(7, "ndmpdsvc_run: select error - %s\n", std::strerror(poll_errno));
        return -1;
    }
    if (session_end >= 0 && fds.back().revents != 0) return 2;
    if (request >= 0 && fds[watched].revents != 0) {
        eventfd_t count = 0;
        eventfd_read(request, &count);
    }
    fds.resize(watched);
    struct Ready {
        ndmpd_file_handler *h;
        int sock;
        unsigned interest;
        unsigned bits;
    };
    std::vector<Ready> ready;
    for (ndmpd_file_handler *h = *list; h != nullptr; h = h->next) {
        unsigned bits = 0;
        for (int k = 0; k < 3; ++k)
            for (const pollfd &p : fds)
                if (p.fd == h->sock && p.events == kinds[k] &&
                    (p.revents & (kinds[k] | POLLHUP | POLLERR)) != 0 &&
                    (h->interest & (1u << k)) != 0)
                    bits |= 1u << k;
        if (bits != 0) ready.push_back({h, h->sock, h->interest, bits});
    }
    for (const Ready &r : ready) {
        ndmpd_file_handler *h = *list;
        while (h != nullptr && !(h == r.h && h->sock == r.sock && h->interest == r.interest))
            h = h->next;
        if (h != nullptr) h->proc(h->cookie, h->sock, r.bits);
    }
    return 1;
}

// The list of the context the handlers head, so that a callback's changes
// are seen.
ndmpd_file_handler **list_of(ndmpd_svc_context *cxt, ndmpd_file_handler **handlers)
{
    if (cxt->mover != nullptr && cxt->mover->handlers == *handlers) return &cxt->mover->handlers;
    if (cxt->data != nullptr && cxt->data->handlers == *handlers) return &cxt->data->handlers;
    return handlers;
}

} // namespace

bool kd::ndmpd::request_pending(const ndmpd_svc_context *cxt)
{
    return *byte_at(cxt->area, NDMPD_SA_REQUEST_PENDING) != 0;
}

extern "C" {

int ndmpdsvc_run(ndmpd_svc_context *cxt, ndmpd_file_handler *handlers)
{
    ndmpd_area *a = cxt->area;
    int err = 0;
    if (handlers != nullptr) {
        const int polled = poll_handlers(list_of(cxt, &handlers));
        if (polled < 0) return -1;
        if (polled == 2) {
            session_lost(cxt);
            return 0;
        }
        if (!kd::ndmpd::request_pending(cxt)) return 1;
        dispatch(cxt);
    } else {
        if (!kd::ndmpd::request_pending(cxt)) {
            if (ndmpdsvcpwwait(&cxt->pw, cxt->session_pid, a, NDMPD_AREA_SERVICE, &err) ||
                err == PW_ERR_TIMED_OUT)
                return 1;
            session_lost(cxt);
            // The services' halt notices come with their request handlers.
            return 0;
        }
        dispatch(cxt);
    }
    if (!ndmpdsvcpwpost(&cxt->pw, a, NDMPD_AREA_SERVICE, &err) && err != PW_ERR_TIMED_OUT) return 0;
    return 1;
}

uint32_t ndmpdSvcSlotSize(const ndmpd_svc_context *cxt)
{
    return message_ring(cxt->area).slot_size;
}

int ndmpdSvcReply(ndmpd_svc_context *cxt, const void *body, size_t size)
{
    ndmpd_area *a = cxt->area;
    ndmpd_ring r = message_ring(a);
    set_index(a, offsetof(ndmpd_ring, put), 0);
    set_index(a, offsetof(ndmpd_ring, get), 0);
    unsigned char *slot = kd::ndmpd::slot(a, r, 0);
    std::memset(slot, 0, r.slot_size);
    if (size > 0) std::memcpy(slot, body, size < r.slot_size ? size : r.slot_size);
    set_index(a, offsetof(ndmpd_ring, put), 1);
    *byte_at(a, NDMPD_SA_REPLY_READY) = 1;
    fence();
    return 1;
}

int ndmpdSvcReplyMore(ndmpd_svc_context *cxt, const void *body, size_t size)
{
    ndmpd_area *a = cxt->area;
    int err = 0;
    if (!ndmpdSvcWaitRingRoom(&cxt->pw, cxt->session_pid, a, &err)) return 0;
    ndmpd_ring r = message_ring(a);
    unsigned char *slot = kd::ndmpd::slot(a, r, r.put);
    std::memset(slot, 0, r.slot_size);
    if (size > 0) std::memcpy(slot, body, size < r.slot_size ? size : r.slot_size);
    set_index(a, offsetof(ndmpd_ring, put), static_cast<uint8_t>((r.put + 1) % r.count));
    ndmpdsvcpwpost(&cxt->pw, a, NDMPD_AREA_SERVICE, &err);
    return 1;
}

int ndmpdSvcTakeRequest(ndmpd_svc_context *cxt, const unsigned char **slot, int first)
{
    ndmpd_area *a = cxt->area;
    int err = 0;
    ndmpd_ring r{};
    if (!first) {
        if (!ndmpdSvcWaitRingData(&cxt->pw, cxt->session_pid, a, &err)) return 0;
    }
    if (!ndmpdRingCheck(a, NDMPD_SA_MESSAGE_RING, &r, &err)) return 0;
    if (r.put == r.get) return 0;
    *slot = kd::ndmpd::slot(a, r, r.get);
    set_index(a, offsetof(ndmpd_ring, get), static_cast<uint8_t>((r.get + 1) % r.count));
    return 1;
}

void ndmpdSvcSetExitHook(ndmpd_svc_exit_hook hook)
{
    kd::ndmpd::service_globals().exit_hook = hook;
}

void ndmpdSvcExit(ndmpd_svc_context *cxt, int status)
{
    ndmpd_svc_exit_hook hook = kd::ndmpd::service_globals().exit_hook;
    if (hook != nullptr) {
        hook(cxt, status);
        return;
    }
    // Without archive work to end, the service itself ends.
    tio__printf(7, "ndmpdSvcExit: ending the service (status %d)\n", status);
    if (cxt != nullptr && cxt->area != nullptr) *byte_at(cxt->area, NDMPD_SA_TERMINATE) = 1;
}

} // extern "C"
