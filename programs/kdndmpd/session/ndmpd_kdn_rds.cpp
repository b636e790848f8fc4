// KDN RDSSOCK_CLOSED and MOVER_SETCONN of the session: forwarded to the
// mover service like the MOVER requests.
#include <cstring>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

void reply_error(ndmp_connection *conn, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpdSendReply(conn, &r);
}

// Sends one request to the mover service and turns its answer into the DMA's reply. Each path
// through here sends one reply, so callers must not send their own.
void forward(ndmp_connection *conn, uint32_t code, const void *body, size_t size, const char *who)
{
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    // The null tests come first because the started flag lives inside the mover's area.
    if (s == nullptr || s->mover_area == nullptr ||
        *kd::ndmpd::byte_at(s->mover_area, NDMPD_SA_STARTED) == 0) {
        tio__printf(1, "%s:    no mover service\n", who);
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    int err = 0;
    std::vector<unsigned char> a;
    // Each step runs only if the one before succeeded: send, wait, then take the answer into a.
    if (!kd::ndmpd::send_request(&s->mover_pw, s->mover_area, code, body, size) ||
        !ndmpdWaitReply(s, s->mover_area, &s->mover_pw, &err) ||
        !kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, true, &a, &err)) {
        reply_error(conn, NDMPD_UNDEFINED_ERR);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s:   trouble waiting for reply from service\n",
                    who);
        return;
    }
    uint32_t error = 0;
    std::memcpy(&error, a.data(), 4);
    reply_error(conn, error);
}

} // namespace

extern "C" {

void ndmpdKdnRdssockClosed(ndmp_connection *conn, void *)
{
    forward(conn, 0x20C00306u, nullptr, 0, "ndmpdKdnRdssockClosed");
}

void ndmpdKdnMoverSetconn(ndmp_connection *conn, void *body)
{
    auto *req = static_cast<ndmp_kdn_addr_body *>(body);
    // The service takes an IPv4 address, a port and one word.
    uint32_t words[3] = {0, 0, 0};
    // These three address types are read through the same tcp member. For another type, or an
    // empty address list, all three words go out as 0.
    if ((req->address.addr_type == NDMP_ADDR_RDS || req->address.addr_type == NDMP_ADDR_RDMA ||
         req->address.addr_type == NDMP_ADDR_TCP) &&
        req->address.u.tcp.tcp_len > 0) {
        // Only the first address of the list is used. With port 10000 the words are the address,
        // 10000 and 0; the third is never set.
        words[0] = req->address.u.tcp.tcp_val[0].ip_addr;
        words[1] = req->address.u.tcp.tcp_val[0].port;
    }
    forward(conn, 0x20C00307u, words, sizeof words, "ndmpdKdnMoverSetconn");
}

} // extern "C"
