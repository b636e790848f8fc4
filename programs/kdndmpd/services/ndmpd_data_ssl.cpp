// TLS on the data service's data connection: DATA_SSLCONNECT runs this
// side's handshake as the client at once; DATA_SSLLISTEN answers first and
// runs it as the server when the peer's first bytes arrive. Both sides
// prove their host with the identity wallet.
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_ssl_internal.h"

namespace
{

constexpr uint32_t kNoCredentials = 0x20C00200u; // the peer's credentials could not be had
constexpr uint32_t kNoContext = 0x20C00201u;     // no SSL context
constexpr uint32_t kHandshakeFailed = 0x20C00202u;

const char *text_of(int err)
{
    static char text[256];
    return kd::ndmpd::error_text(err, text, sizeof text);
}

void set_state(ndmpd_svc_context *cxt, uint32_t state)
{
    kd::ndmpd::set_field<uint32_t>(cxt->area, NDMPD_SA_DATA_STATE, state);
}

} // namespace

void acceptDataSsl(void *cookie, int sock, unsigned)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    set_state(cxt, NDMPD_DATA_CONNECTED);
    tio__printf(1, "acceptDataSsl:    remove accept file handler\n");
    ndmpdRemoveFileHandler(&cxt->data->handlers, sock, NDMPD_SELECT_READ);
    int err = 0;
    if (!zn__ssl_handshake(static_cast<zn_cxt *>(cxt->data->ssl),
                           ZN_HS_SERVER | ZN_HS_WALLET | ZN_HS_NONBLOCKING, &err)) {
        tio__printf(7, "acceptDataSsl:    failure to negotiate SSL connection - %s\n",
                    text_of(err));
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR, 1,
                    "NDMP_SEC_DATA_SSLLISTEN failed because the SSL handshake couldn't be "
                    "completed - %s\n",
                    text_of(err));
        svc_dataerror(cxt, NDMPD_DATA_HALT_INTERNAL_ERROR);
        return;
    }
    tio__printf(3, "acceptDataSsl:    zn__ssl_handshake completed successfully\n");
}

void svc_datasslconnect(ndmpd_svc_context *cxt)
{
    auto *ssl = static_cast<zn_cxt *>(cxt->data->ssl);
    if (ssl == nullptr) {
        tio__printf(9, "svc_datasslconnect:    zn_cxt not initialized\n");
        kd::ndmpd::data_answer_error(cxt, kNoContext);
        return;
    }
    int err = 0;
    if (!zn__ssl_handshake(ssl, ZN_HS_WALLET | ZN_HS_NONBLOCKING, &err)) {
        tio__printf(7, "svc_datasslconnect:    failure to negotiate SSL connection - %s\n",
                    text_of(err));
        kd::ndmpd::data_answer_error(cxt, err == ZN_ERR_PEER_CREDENTIALS ? kNoCredentials
                                                                          : kHandshakeFailed);
        return;
    }
    tio__printf(3, "svc_datasslconnect:    SSL handshake completed successfully\n");
    kd::ndmpd::data_answer_error(cxt, NDMP_NO_ERR);
}

void svc_datassllisten(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    if (d->ssl == nullptr) {
        tio__printf(9, "svc_datassllisten:    zn_cxt not created \n");
        kd::ndmpd::data_answer_error(cxt, kNoContext);
        return;
    }
    tio__printf(3, "svc_datassllisten:    zn__create_cxt completed successfully\n");
    set_state(cxt, NDMPD_DATA_SSL_WAIT);
    kd::ndmpd::data_answer_error(cxt, NDMP_NO_ERR);
    ndmpdRemoveFileHandler(&d->handlers, d->data_sock, NDMPD_SELECT_READ);
    if (ndmpdAddFileHandler(&d->handlers, cxt, d->data_sock, NDMPD_SELECT_READ, 0x4, acceptDataSsl,
                            "CVndmpd/acceptDataSslFileHandler") != 0) {
        tio__printf(7, "svc_datassllisten:    can't watch the data connection\n");
        kd::ndmpd::close_data_socket(cxt);
    }
}
