/* SSL layer (zn__): a TLS session on an already connected socket, and one
 * read and one write call that go through the session when one runs and
 * straight to the socket otherwise.
 *
 * A session is anonymous (encryption only: TLS 1.2 anonymous key exchange,
 * for a host that has no certificate yet) or authenticated with the host's
 * identity wallet, whose location the configuration layer sets per thread;
 * in that mode both sides present certificates and verify the peer's chain
 * against the certificates the wallet trusts, and against the revocation
 * list when its location is set. A handshake that fails shuts the socket
 * down: the connection is never used in plain text afterwards.
 *
 * State (locations, the cached wallet, the library handle) is per thread;
 * a context belongs to the thread that runs its connection. */
#ifndef KD_PLATFORM_SSL_LAYER_H
#define KD_PLATFORM_SSL_LAYER_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by zn__init. */
#define ZN_VERSION 20100

/* The module's error codes (module 52, "ZID.zn"). */
#define ZN_ERRORS(X)                                                                               \
    X(ZN_ERR_NO_MEMORY, 0x20003401, "out of memory")                                               \
    X(ZN_ERR_LIBRARY_INIT, 0x20003402, "error initializing SSL library")                           \
    X(ZN_ERR_NO_WALLET_LOC, 0x20003403, "single sign-on wallet location not specified")            \
    X(ZN_ERR_WALLET_OPEN, 0x20003404, "error opening single sign-on wallet")                       \
    X(ZN_ERR_NO_PERSONA, 0x20003405, "error retrieving persona from wallet")                       \
    X(ZN_ERR_HANDSHAKE, 0x20003406, "NZ error during SSL handshake")                               \
    X(ZN_ERR_NOT_ACTIVE, 0x20003407, "SSL not active on connection")                               \
    X(ZN_ERR_NO_SUITES, 0x20003408, "can't determine compatible cipher suites")                    \
    X(ZN_ERR_SET_SUITES, 0x20003409, "can't change default cipher suites")                         \
    X(ZN_ERR_PEER_CREDENTIALS, 0x2000340a, "can't get credentials of peer")                        \
    X(ZN_ERR_NAGLE, 0x2000340b, "can't disable Nagle algorithm on socket")                         \
    X(ZN_ERR_NO_PEER_CREDENTIALS, 0x2000340c, "no credentials for peer")                           \
    X(ZN_ERR_BAD_ARGUMENTS, 0x2000340d, "bad arguments to function")                               \
    X(ZN_ERR_READ, 0x20003410, "error detected on read")                                           \
    X(ZN_ERR_READ_EOF, 0x20003411, "EOF detected on read")                                         \
    X(ZN_ERR_WRITE, 0x20003412, "error detected on write")                                         \
    X(ZN_ERR_WRITE_EOF, 0x20003413, "EOF detected on write")                                       \
    X(ZN_ERR_CRL, 0x20003414, "error initializing certificate revocation list")                    \
    X(ZN_ERR_NO_CONTEXT, 0x20003415, "SSL context not available")                                  \
    X(ZN_ERR_BYPASS_REFUSED, 0x20003416,                                                           \
      "bypass mode refused on a connection that carries credentials")                              \
    X(ZN_ERR_PROTOCOL, 0x20003480, "protocol error")                                               \
    X(ZN_ERR_NEGOTIATION, 0x20003481, "negotiation error")                                         \
    X(ZN_ERR_CLOSED_BY_PEER, 0x20003482, "secure connection closed by peer")                       \
    X(ZN_ERR_CLOSED_ON_ERROR, 0x20003483, "secure connection closed by peer on error")             \
    X(ZN_ERR_CERT_EXPIRED, 0x20003484, "certificate expired")                                      \
    X(ZN_ERR_CERT_INVALID, 0x20003485, "failed to validate certificate")                           \
    X(ZN_ERR_FATAL_ALERT, 0x20003486, "SSL fatal alert during negotation")                         \
    X(ZN_ERR_NO_CIPHER, 0x20003487, "no matching cipher suites")
enum { ZN_ERRORS(ER_CODE_CONSTANT) };

/* Handshake flags (zn__ssl_handshake). */
#define ZN_HS_SERVER 0x01        /* this side accepted the connection */
#define ZN_HS_WALLET 0x02        /* authenticate with the identity wallet */
#define ZN_HS_MESSAGE_LAYER 0x04 /* set by the daemon message layer; ignored here */
#define ZN_HS_NONBLOCKING 0x10   /* the session's reads and writes never wait on the socket: \
                                  * they end with socket error 10035 instead */
#define ZN_HS_CREDENTIALS 0x20   /* the connection carries logins or passwords: no bypass */

/* Seconds the handshake waits for each step of the peer. */
#define ZN_HANDSHAKE_TIMEOUT 30

/* Smallest buffer zn__get_peer_dist_name takes. */
#define ZN_DIST_NAME_MIN 127

/* The SSL context of one connection (tag "ZID/ZN connection context"). */
typedef struct zn_cxt zn_cxt;

FSP_BEGIN_DECLS

/* Counted init and term of the thread's SSL state. The first init registers
 * the error table and initialises the security library (a failure is
 * printed at level 8; the init still succeeds). Returns ZN_VERSION. The last
 * term closes the cached wallet and frees both locations. */
FSP_API int zn__init(void);
FSP_API void zn__term(void);

/* Replace the thread's identity wallet location (a directory) or revocation
 * list location (a file) with a copy of path. A null or empty path clears it
 * and returns 0 with *err 0; returns 1 when set. Errors: ZN_ERR_NO_MEMORY. */
FSP_API int zn__set_identity_wallet_loc(const char *path, int *err);
FSP_API int zn__set_crl_loc(const char *path, int *err);

/* Opens the identity wallet now and keeps it for later handshakes of the
 * thread; an open wallet is kept. Errors: ZN_ERR_NO_WALLET_LOC,
 * ZN_ERR_WALLET_OPEN, ZN_ERR_NO_PERSONA. */
FSP_API int zn__cache_wallet(int *err);
/* Closes and forgets the cached wallet. Returns 1. */
FSP_API int zn__close_wallet(int *err);

/* A new context for sock, not running. Errors: ZN_ERR_NO_MEMORY. */
FSP_API int zn__create_cxt(int sock, zn_cxt **out, int *err);
/* Frees *cxt (ending nothing: terminate a running session first) and clears
 * the caller's pointer. Returns 1. */
FSP_API int zn__destroy_cxt(zn_cxt **cxt, int *err);

/* Runs the handshake with the flags ZN_HS_*: returns 1 with the session
 * running, 0 with an error: ZN_ERR_NO_CONTEXT, ZN_ERR_LIBRARY_INIT,
 * ZN_ERR_NO_WALLET_LOC, ZN_ERR_WALLET_OPEN, ZN_ERR_NO_PERSONA, ZN_ERR_CRL
 * (also for a revocation-list location that does not exist),
 * ZN_ERR_PEER_CREDENTIALS, ZN_ERR_HANDSHAKE, or one of 0x20003480 to
 * 0x20003487. A wallet-mode failure before the exchange (no location, no
 * wallet) sends nothing; any failure after it shuts the socket down, and
 * later reads and writes on the context fail with socket error 10054. */
FSP_API int zn__ssl_handshake(zn_cxt *cxt, int flags, int *err);
/* The same handshake a step at a time, for a daemon that must not wait on
 * one peer while others are to be served: the first call sets the session
 * up, each call goes as far as the bytes that have arrived allow and returns
 * at once, also on a blocking socket. Returns 1 with *done 1 once the session
 * runs, 1 with *done 0 while the peer has more to send (or the socket more
 * to take): call again when the socket is ready. Returns 0 with the errors
 * of zn__ssl_handshake, the context then as after its failure. The caller
 * keeps the deadline: a context dropped while a step waits is freed whole by
 * zn__destroy_cxt. */
FSP_API int zn__ssl_handshake_step(zn_cxt *cxt, int flags, int *done, int *err);
/* Ends a running session (closing alert sent). Errors: ZN_ERR_NOT_ACTIVE. */
FSP_API int zn__ssl_terminate(zn_cxt *cxt, int *err);

/* 1 when a session runs on the context; 1 when its bypass mode is on. */
FSP_API int zn__ssl_cxt_running(const zn_cxt *cxt);
FSP_API int zn__ssl_encryption_bypassed(const zn_cxt *cxt);
/* Switches bypass mode (data in plain while the session stays established)
 * on (1) or off (0). Errors: ZN_ERR_NOT_ACTIVE, ZN_ERR_BYPASS_REFUSED for a
 * session whose handshake was given ZN_HS_CREDENTIALS. */
FSP_API int zn__ssl_set_bypass_mode(zn_cxt *cxt, int on, int *err);

/* The negotiated cipher suite's name, or null before a handshake. */
FSP_API const char *zn__get_cipher_suite_name(const zn_cxt *cxt);
/* Copies the distinguished name of the peer's certificate into buf with its
 * NUL. Errors: ZN_ERR_BAD_ARGUMENTS (null buffer, size below
 * ZN_DIST_NAME_MIN, or a name that does not fit), ZN_ERR_NOT_ACTIVE,
 * ZN_ERR_NO_PEER_CREDENTIALS. */
FSP_API int zn__get_peer_dist_name(const zn_cxt *cxt, char *buf, int size, int *err);

/* One read of at most len bytes through the session, or one receive on the
 * socket when no session runs or bypass is on (first waiting at most timeout
 * seconds for data when timeout is nonzero). *count receives the bytes read;
 * *sock_err the last socket error number of the raw I/O (10054 reset, 10035
 * would block, 10060 timed out, else the system number), also on success.
 * Errors: ZN_ERR_READ (also when a session read would block: *sock_err is
 * then 10035), ZN_ERR_READ_EOF. */
FSP_API int zn__readwrap(zn_cxt *cxt, void *buf, int len, int timeout, int *count, int *sock_err,
                         int *err);
/* One write of at most len bytes, through the session or one send on the
 * socket. *count receives what was taken (possibly a part). Errors:
 * ZN_ERR_WRITE (with *sock_err 10035 when the socket is full),
 * ZN_ERR_WRITE_EOF. */
FSP_API int zn__writewrap(zn_cxt *cxt, const void *buf, int len, int *count, int *sock_err,
                          int *err);

FSP_END_DECLS

#endif
