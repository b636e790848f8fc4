// TLS on the mover's data connection, the mirror of the data service's:
// MOVER_SSLCONNECT handshakes at once as the client; MOVER_SSLLISTEN
// answers first (the DMA must be free to start the peer's handshake) and
// runs the server's side when the peer's first bytes arrive.
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_link_ssl_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_ssl_internal.h"
#include "programs/kdndmpd/services/ndmpd_mover.h"

namespace
{

constexpr const char kAcceptTag[] = "CVndmpd/acceptMoverSslFileHandler";
constexpr const char kReadTag[] = "CVndmpd/dataReadFileHandler";

} // namespace

void acceptMoverSsl(void *cookie, int, unsigned)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    ndmpd_mover_record *m = cxt->mover;
    tio__printf(1, "acceptMoverSsl:    remove accept file handler\n");
    kd::ndmpd::remove_data_handler(cxt, NDMPD_SELECT_READ);
    if (kd::ndmpd::link_ssl_handshake(m->ssl, true, "acceptMoverSsl") != 0) {
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                    "NDMP_SEC_MOVER_SSLLISTEN failed because the SSL handshake couldn't be "
                    "completed\n");
        svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
        return;
    }
    // The transfer's own watch on the socket, as taking the connection set it.
    if (!kd::ndmpd::add_data_handler(
            cxt, NDMPD_SELECT_READ,
            m->mode == NDMPD_MOVER_MODE_READ ? dataRead : check_socket_closure, kReadTag))
        svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
}

void svc_moversslconnect(ndmpd_svc_context *cxt)
{
    // Plain data has come and is being read: too late for TLS.
    if (kd::ndmpd::reader_running(cxt)) return kd::ndmpd::mover_answer(cxt, NDMP_ILLEGAL_STATE_ERR);
    kd::ndmpd::mover_answer(
        cxt, kd::ndmpd::link_ssl_handshake(cxt->mover->ssl, false, "svc_moversslconnect"));
}

void svc_moverssllisten(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    if (m->ssl == nullptr || m->data_sock < 0) {
        tio__printf(9, "svc_moverssllisten:    zn_cxt not created \n");
        return kd::ndmpd::mover_answer(cxt, kd::ndmpd::kSslNoContext);
    }
    if (kd::ndmpd::reader_running(cxt)) return kd::ndmpd::mover_answer(cxt, NDMP_ILLEGAL_STATE_ERR);
    kd::ndmpd::mover_answer(cxt, NDMP_NO_ERR);
    kd::ndmpd::remove_data_handler(cxt, NDMPD_SELECT_READ);
    if (!kd::ndmpd::add_data_handler(cxt, NDMPD_SELECT_READ, acceptMoverSsl, kAcceptTag)) {
        tio__printf(7, "svc_moverssllisten:    can't watch the data connection\n");
        svc_movererror(cxt, NDMPD_HALT_INTERNAL_ERROR);
    }
}
