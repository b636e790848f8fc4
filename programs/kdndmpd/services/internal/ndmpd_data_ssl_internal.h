// The data service's SEC handlers: TLS on its data connection.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_DATA_SSL_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_DATA_SSL_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd"
#endif

#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"

// DATA_SSLCONNECT: this side's handshake as the client; 0x20C00201 without
// a connection, 0x20C00200 when the peer's credentials cannot be had,
// 0x20C00202 for another failure.
void svc_datasslconnect(ndmpd_svc_context *cxt);
// DATA_SSLLISTEN: answers, then waits for the peer's first bytes (data
// state 6) to run the handshake as the server (acceptDataSsl).
void svc_datassllisten(ndmpd_svc_context *cxt);
// The read handler of the data socket after DATA_SSLLISTEN; a failed
// handshake halts the data service INTERNAL_ERROR.
void acceptDataSsl(void *cookie, int sock, unsigned ready);

#endif
