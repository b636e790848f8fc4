// TLS on the data service's data connection: DATA_SSLCONNECT runs this
// side's handshake as the client at once; DATA_SSLLISTEN answers first and
// runs it as the server when the peer's first bytes arrive. Both sides
// prove their host with the identity wallet.
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_ssl_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_link_ssl_internal.h"

namespace
{

void set_state(ndmpd_svc_context *cxt, uint32_t state)
{
    kd::ndmpd::set_field<uint32_t>(cxt->area, NDMPD_SA_DATA_STATE, state);
}

} // namespace

// Runs on the first readable event after svc_datassllisten. The reply has already gone out by
// then, so a failed handshake is reported through the log and svc_dataerror.
void acceptDataSsl(void *cookie, int sock, unsigned)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    set_state(cxt, NDMPD_DATA_CONNECTED);
    tio__printf(1, "acceptDataSsl:    remove accept file handler\n");
    // The handler takes itself off before the handshake reads from the socket, so later bytes do
    // not start a second handshake.
    ndmpdRemoveFileHandler(&cxt->data->handlers, sock, NDMPD_SELECT_READ);
    if (kd::ndmpd::link_ssl_handshake(cxt->data->ssl, true, "acceptDataSsl") != 0) {
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                    "NDMP_SEC_DATA_SSLLISTEN failed because the SSL handshake couldn't be "
                    "completed\n");
        svc_dataerror(cxt, NDMPD_DATA_HALT_INTERNAL_ERROR);
    }
}

// The handshake's result is itself the reply's error code, so the answer waits until the handshake
// has ended.
void svc_datasslconnect(ndmpd_svc_context *cxt)
{
    kd::ndmpd::data_answer_error(
        cxt, kd::ndmpd::link_ssl_handshake(cxt->data->ssl, false, "svc_datasslconnect"));
}

void svc_datassllisten(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    // Without the context that data_connect_tcp makes there is nothing to shake hands with, so the
    // request is refused before the state changes.
    if (d->ssl == nullptr) {
        tio__printf(9, "svc_datassllisten:    zn_cxt not created \n");
        kd::ndmpd::data_answer_error(cxt, kd::ndmpd::kSslNoContext);
        return;
    }
    tio__printf(3, "svc_datassllisten:    zn__create_cxt completed successfully\n");
    set_state(cxt, NDMPD_DATA_SSL_WAIT);
    // The answer goes out before the handshake, which only starts once the peer sends its first
    // bytes.
    kd::ndmpd::data_answer_error(cxt, NDMP_NO_ERR);
    // An earlier read handler on this socket is dropped first, so that the peer's first bytes
    // reach acceptDataSsl.
    ndmpdRemoveFileHandler(&d->handlers, d->data_sock, NDMPD_SELECT_READ);
    if (ndmpdAddFileHandler(&d->handlers, cxt, d->data_sock, NDMPD_SELECT_READ, 0x4, acceptDataSsl,
                            "CVndmpd/acceptDataSslFileHandler") != 0) {
        // Success has already been answered here, so the failure can no longer go into the reply;
        // the connection is closed instead.
        tio__printf(7, "svc_datassllisten:    can't watch the data connection\n");
        kd::ndmpd::close_data_socket(cxt);
    }
}
