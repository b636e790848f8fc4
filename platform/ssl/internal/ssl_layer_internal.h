// What the SSL layer's files share, and the two things the network streams
// of the same library need from it.
#ifndef KD_PLATFORM_SSL_LAYER_INTERNAL_H
#define KD_PLATFORM_SSL_LAYER_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include platform/ssl/ssl_layer.h instead"
#endif

#include <string>

#include "compat/seclib/seclib.h"
#include "platform/ssl/ssl_layer.h"

// Socket error numbers that callers compare and that travel between hosts.
#define ZN_SOCK_INTERRUPTED 10004
#define ZN_SOCK_WOULD_BLOCK 10035
#define ZN_SOCK_ADDRESS_IN_USE 10048
#define ZN_SOCK_NET_UNREACHABLE 10051
#define ZN_SOCK_RESET 10054
#define ZN_SOCK_TIMED_OUT 10060
#define ZN_SOCK_REFUSED 10061

struct zn_cxt {
    sl_context *lib;     // this connection's initialisation of the library
    sl_config *config;   // its settings
    sl_session *session; // the session, while one exists
    int suite;           // negotiated suite, 0 before a handshake
    const char *suite_name;
    int read_timeout; // seconds, 0 = none
    int running;      // handshake done and not terminated
    int nonblocking;
    int bypass;
    int credentials; // carries logins or passwords: bypass refused
    int failed;      // a handshake failed: the socket is shut down
    int stepping;    // a handshake run by zn__ssl_handshake_step is under way
    int sock;
    int sock_err; // last socket error of the raw I/O
};

namespace kd::zn
{

struct State {
    std::string wallet_loc; // empty = none
    std::string crl_loc;
    sl_context *lib = nullptr;
    sl_wallet *wallet = nullptr;
};

State *state();

// The socket error number callers compare for a system error number.
int socket_error(int sys_errno);

// Decrypted bytes the session holds that no socket event will announce.
int pending(const zn_cxt *cxt);

// True when writes of the context go to the socket in plain.
bool writes_plain(const zn_cxt *cxt);

// One send of the two pieces together on a context that writes in plain (a
// header and a body go out without being copied into one buffer first); as
// zn__writewrap otherwise. b may be null.
int write_plain(zn_cxt *cxt, const void *a, int alen, const void *b, int blen, int *count,
                int *sock_err, int *err);

} // namespace kd::zn

#endif
