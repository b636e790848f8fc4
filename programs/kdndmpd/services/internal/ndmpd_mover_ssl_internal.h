// The mover's SEC handlers: TLS on its data connection.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_MOVER_SSL_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_MOVER_SSL_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd"
#endif

#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"

// MOVER_SSLCONNECT: this side's handshake as the client at once;
// 0x20C00201 without a data connection, 0x20C00200 when the peer's
// credentials cannot be had, 0x20C00202 for another failure.
void svc_moversslconnect(ndmpd_svc_context *cxt);
// MOVER_SSLLISTEN: answers, then runs the handshake as the server when the
// peer's first bytes arrive (acceptMoverSsl).
void svc_moverssllisten(ndmpd_svc_context *cxt);
// The read handler of the data socket after MOVER_SSLLISTEN; a failed
// handshake halts the mover INTERNAL_ERROR, a good one gives the socket
// back to the transfer's handler.
void acceptMoverSsl(void *cookie, int sock, unsigned ready);

#endif
