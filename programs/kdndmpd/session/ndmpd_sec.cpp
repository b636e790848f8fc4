// SEC requests of the session: TLS on the control connection (SSL_LISTEN,
// NOENCRYPT), served here, and TLS on the data connections, forwarded to
// the data or mover service that owns the connection.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/ndmpd_data.h"
#include "programs/kdndmpd/services/ndmpd_mover.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::field;

// The answer of a service or a session without the SSL context it needs.
constexpr uint32_t kNoContext = 0x20C00201u;

// The error in the header and in the body, as the SEC replies carry it.
void reply_both(ndmp_connection *conn, uint32_t error, const char *failure)
{
    ndmp_error_reply r{error};
    if (ndmpSendReply(conn, error, &r) < 0) tio__printf(7, "%s", failure);
}

bool started(ndmpd_area *area)
{
    return area != nullptr && *byte_at(area, NDMPD_SA_STARTED) != 0;
}

struct Forward {
    uint32_t code;
    const char *who;
    const char *refusal; // logged when the service is not in the state needed
};

// Sends code to the service of area and answers the DMA with its error.
void forward(ndmp_connection *conn, ndmpd_session *s, ndmpd_area *area, ndmpd_pw_context *pw,
             const Forward &f)
{
    char failure[128];
    std::snprintf(failure, sizeof failure, "%s: error sending reply.\n", f.who);
    int err = 0;
    std::vector<unsigned char> a;
    if (!kd::ndmpd::send_request(pw, area, f.code, nullptr, 0) ||
        !ndmpdWaitReply(s, area, pw, &err) ||
        !kd::ndmpd::take_answer(pw, area, true, &a, &err) || a.size() < 4) {
        ndmp_error_reply r{err != 0 ? static_cast<uint32_t>(err) : NDMPD_UNDEFINED_ERR};
        if (!ndmpdSendReply(conn, &r)) tio__printf(7, "%s", failure);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s: trouble waiting for reply from service\n",
                    f.who);
        return;
    }
    ndmp_error_reply r{};
    std::memcpy(&r.error, a.data(), 4);
    if (!ndmpdSendReply(conn, &r)) tio__printf(7, "%s", failure);
}

void refuse(ndmp_connection *conn, const Forward &f)
{
    tio__printf(3, "%s", f.refusal);
    char failure[128];
    std::snprintf(failure, sizeof failure, "%s: error sending reply.\n", f.who);
    reply_both(conn, NDMP_ILLEGAL_STATE_ERR, failure);
}

} // namespace

extern "C" {

void ndmpdSecSslListen(ndmp_connection *conn, void *)
{
    constexpr const char *kFailure = "ndmpdSecSslListen: error sending ndmp_sec_ssl_listen reply.\n";
    zn_cxt *cxt = ndmpGetCxt(conn);
    if (cxt == nullptr) {
        tio__printf(9, "ndmpdSecSslListen: zn_cxt initialization failed\n");
        return reply_both(conn, kNoContext, kFailure);
    }
    tio__printf(3, "ndmpdSecSslListen: zn__create_cxt completed successfully\n");
    ndmp_error_reply r{NDMP_NO_ERR};
    if (ndmpSendReply(conn, NDMP_NO_ERR, &r) < 0) {
        tio__printf(7, "%s", kFailure);
        return;
    }
    // The peer starts its handshake once it has the reply: both sides prove
    // their host with the identity wallet.
    int err = 0;
    if (!zn__ssl_handshake(cxt, ZN_HS_SERVER | ZN_HS_WALLET, &err)) {
        char text[256];
        tio__printf(7, "ndmpdSecSslListen: failure to negotiate SSL connection %s\n",
                    er__text(err, text, sizeof text));
        return;
    }
    tio__printf(3, "ndmpdSecSslListen: zn__ssl_handshake completed successfully\n");
}

void ndmpdSecSslNoencrypt(ndmp_connection *conn, void *)
{
    constexpr const char *kFailure =
        "ndmpdSecSslNoencrypt: error sending ndmp_sec_ssl_noencrypt reply.\n";
    zn_cxt *cxt = ndmpGetCxt(conn);
    if (cxt == nullptr) {
        tio__printf(9, "ndmpdSecSslNoencrypt: zn_cxt initialization failed\n");
        return reply_both(conn, kNoContext, kFailure);
    }
    ndmp_error_reply r{NDMP_NO_ERR};
    if (ndmpSendReply(conn, NDMP_NO_ERR, &r) < 0) {
        tio__printf(7, "%s", kFailure);
        return;
    }
    int err = 0;
    if (!zn__ssl_set_bypass_mode(cxt, 1, &err)) {
        tio__printf(9, "ndmpdSecSslNoencrypt: SSL not active\n");
        return;
    }
    tio__printf(3, "ndmpdSecSslNoencrypt: zn__ssl_set_bypass_mode completed successfully\n");
}

void ndmpdSecDataSslconnect(ndmp_connection *conn, void *)
{
    const Forward f{0x20C00201u, "ndmpdSecDataSslconnect",
                    "ndmpdSecDataSslconnect: ds is not in connected state\n"};
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    if (s == nullptr || !started(s->data_area)) return refuse(conn, f);
    forward(conn, s, s->data_area, s->data_pw, f);
}

void ndmpdSecDataSsllisten(ndmp_connection *conn, void *)
{
    const Forward f{0x20C00202u, "ndmpdSecDataSsllisten",
                    "ndmpdSecDataSsllisten: ds is not in connected state\n"};
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    if (s == nullptr || !started(s->data_area) ||
        field<uint32_t>(s->data_area, NDMPD_SA_DATA_STATE) != NDMPD_DATA_CONNECTED)
        return refuse(conn, f);
    forward(conn, s, s->data_area, s->data_pw, f);
}

void ndmpdSecMoverSslconnect(ndmp_connection *conn, void *)
{
    const Forward f{0x20C00203u, "ndmpdSecMoverSslconnect",
                    "ndmpdSecMoverSslconnect: mover is not in active state\n"};
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    if (s == nullptr || !started(s->mover_area)) return refuse(conn, f);
    forward(conn, s, s->mover_area, &s->mover_pw, f);
}

void ndmpdSecMoverSsllisten(ndmp_connection *conn, void *)
{
    const Forward f{0x20C00204u, "ndmpdSecMoverSsllisten",
                    "ndmpdSecMoverSsllisten: mover is not in active state\n"};
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    if (s == nullptr || !started(s->mover_area)) return refuse(conn, f);
    // The handshake needs the DMA's data connection: a listening mover is
    // waited for until it accepted one (or left LISTEN otherwise). A LOCAL
    // listen waits for this session's own data service, so not for it.
    while (field<uint32_t>(s->mover_area, NDMPD_SA_MOVER_STATE) == NDMPD_MOVER_LISTEN &&
           field<uint8_t>(s->mover_area, NDMPD_SA_SHM_DATA_PATH) == 0) {
        int err = 0;
        if (ndmpdpwwait(&s->mover_pw, s->mover_area, NDMPD_AREA_SERVICE, &err) == 0) {
            char text[256];
            tio__printf(7, "ndmpdSecMoverSsllisten:    ndmpdpwwait failed with error %s\n",
                        er__text(err, text, sizeof text));
            ndmp_error_reply r{err != 0 ? static_cast<uint32_t>(err) : NDMPD_UNDEFINED_ERR};
            if (!ndmpdSendReply(conn, &r))
                tio__printf(7, "ndmpdSecMoverSsllisten: error sending reply.\n");
            ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                        "ndmpdSecMoverSsllisten: trouble waiting for reply from service\n");
            return;
        }
        kd::ndmpd::forward_posts(s);
    }
    forward(conn, s, s->mover_area, &s->mover_pw, f);
}

} // extern "C"
