// The TLS handshake of a data connection, shared by the data service and
// the mover: both prove this host with the identity wallet and answer the
// same codes.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_LINK_SSL_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_LINK_SSL_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd"
#endif

#include <cstdint>

namespace kd::ndmpd
{

constexpr uint32_t kSslNoCredentials = 0x20C00200u; // the peer's credentials could not be had
constexpr uint32_t kSslNoContext = 0x20C00201u;     // no data connection, so no SSL context
constexpr uint32_t kSslHandshakeFailed = 0x20C00202u;

// Runs this side's handshake (as the server when server) on the data
// connection's context ssl. NDMP_NO_ERR (0) when done, else the answer to
// give; who names the caller in the trace.
uint32_t link_ssl_handshake(void *ssl, bool server, const char *who);

} // namespace kd::ndmpd

#endif
