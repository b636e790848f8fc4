/* Init and term of the SSL layer, its locations, the cached wallet and the
 * connection contexts. */
#include "platform/ssl/ssl_layer.h"
#include "platform/ssl/internal/ssl_layer_internal.h"

#include <cerrno>
#include <cstring>

#include "platform/errors/errors.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

namespace
{

// Expands the same list as the enum in the header, so codes and messages cannot drift apart. The
// zero row ends the table.
const er_table_row zn_error_table[] = {ZN_ERRORS(ER_TABLE_ROW){0, nullptr}};

using ZnModule = kd::Module<kd::zn::State, TLS_CONSUMER_ZN, ZN_VERSION>;

const char kCxtTag[] = "ZID/ZN connection context";

// Serves both locations; the member pointer picks the string. As 0 is returned for a cleared
// location and for a failure alike, callers must look at *err to tell them apart.
int set_location(std::string kd::zn::State::*loc, const char *path, int *err)
{
    *err = 0;
    kd::zn::State *s = kd::zn::state();
    if (s == nullptr) {
        *err = ZN_ERR_NO_MEMORY;
        return 0;
    }
    if (path == nullptr || *path == '\0') {
        (s->*loc).clear();
        return 0;
    }
    (s->*loc) = path;
    return 1;
}

// The library is set up when a wallet is first opened rather than at
// init: most programs that init the layer never use it, and setting it up
// costs a tenth of such a program's start.
sl_context *library(kd::zn::State *s)
{
    if (s->lib == nullptr) {
        // A failure is only printed. The handle goes on to the caller as it stands, and
        // zn__cache_wallet reports whatever the wallet call then returns.
        int rc = sl_initialize(&s->lib);
        if (rc != 0) tio__printf(8, "zn_init: sl_initialize failure %d\n", rc);
    }
    return s->lib;
}

} // namespace

kd::zn::State *kd::zn::state()
{
    return ZnModule::state();
}

int kd::zn::socket_error(int sys_errno)
{
    // Numbers without a counterpart pass through unchanged. EPIPE joins ECONNRESET, so a write to
    // a closed connection also reads as 10054. EAGAIN covers EWOULDBLOCK, which has the same value
    // on Linux.
    switch (sys_errno) {
    case EINTR:
        return ZN_SOCK_INTERRUPTED;
    case EAGAIN:
        return ZN_SOCK_WOULD_BLOCK;
    case EADDRINUSE:
        return ZN_SOCK_ADDRESS_IN_USE;
    case ENETUNREACH:
        return ZN_SOCK_NET_UNREACHABLE;
    case ECONNRESET:
    case EPIPE:
        return ZN_SOCK_RESET;
    case ETIMEDOUT:
        return ZN_SOCK_TIMED_OUT;
    case ECONNREFUSED:
        return ZN_SOCK_REFUSED;
    default:
        return sys_errno;
    }
}

int zn__init(void)
{
    // The error module comes first because er__register needs it. Nothing is done to the state,
    // whose members start out empty; the library waits for the first wallet.
    return ZnModule::init([](kd::zn::State &) {
        er__init();
        mm__init();
        ti__init();
        tio__init();
        er__register("ZID.zn", "ZID Tervane network security functions", zn_error_table);
    });
}

void zn__term(void)
{
    ZnModule::term([](kd::zn::State &s) {
        // The wallet goes before the library because closing it needs s.lib. The modules then end
        // in the reverse of their init order.
        if (s.wallet != nullptr) sl_close_wallet(s.lib, &s.wallet);
        sl_deinitialize(&s.lib);
        tio__term();
        ti__term();
        mm__term();
        er__term();
    });
}

int zn__set_identity_wallet_loc(const char *path, int *err)
{
    // Changing the location leaves a cached wallet open, and zn__cache_wallet keeps returning that
    // one. Call zn__close_wallet first to switch wallets.
    return set_location(&kd::zn::State::wallet_loc, path, err);
}

int zn__set_crl_loc(const char *path, int *err)
{
    return set_location(&kd::zn::State::crl_loc, path, err);
}

int zn__cache_wallet(int *err)
{
    *err = 0;
    kd::zn::State *s = kd::zn::state();
    // A thread without state gets the same code as one whose location is empty.
    if (s == nullptr || s->wallet_loc.empty()) {
        *err = ZN_ERR_NO_WALLET_LOC;
        return 0;
    }
    if (s->wallet != nullptr) return 1;
    int rc = sl_session_open_wallet(library(s), s->wallet_loc.c_str(),
                                    static_cast<int>(s->wallet_loc.size()), nullptr, &s->wallet);
    if (rc == SL_ERR_NO_PERSONA)
        *err = ZN_ERR_NO_PERSONA;
    else if (rc != 0)
        *err = ZN_ERR_WALLET_OPEN;
    return *err == 0 ? 1 : 0;
}

int zn__close_wallet(int *err)
{
    *err = 0;
    kd::zn::State *s = kd::zn::state();
    if (s == nullptr || s->wallet == nullptr) return 1;
    int rc = sl_close_wallet(s->lib, &s->wallet);
    if (rc != 0) tio__printf(3, "zn__close_wallet: sl_close_wallet failure %d\n", rc);
    // The wallet is forgotten even if closing it failed, so the next zn__cache_wallet opens it
    // afresh instead of returning a doubtful handle.
    s->wallet = nullptr;
    return 1;
}

int zn__create_cxt(int sock, zn_cxt **out, int *err)
{
    *err = 0;
    *out = static_cast<zn_cxt *>(mm__calloc(kCxtTag, 1, sizeof(zn_cxt)));
    if (*out == nullptr) {
        *err = ZN_ERR_NO_MEMORY;
        return 0;
    }
    (*out)->sock = sock;
    // Only sock is filled in; the other fields rely on zeroed memory, where 0 means not running,
    // no timeout and no suite.
    return 1;
}

int zn__destroy_cxt(zn_cxt **cxt, int *err)
{
    *err = 0;
    if (cxt == nullptr || *cxt == nullptr) return 1;
    // The session goes first, then its settings, then the library handle that both were made
    // under. The socket is not closed here and stays with the caller.
    sl_destroy_ctx(&(*cxt)->session);
    sl_destroy_config(&(*cxt)->config);
    sl_deinitialize(&(*cxt)->lib);
    mm__free(kCxtTag, *cxt);
    *cxt = nullptr;
    return 1;
}

int zn__ssl_cxt_running(const zn_cxt *cxt)
{
    return cxt != nullptr && cxt->running ? 1 : 0;
}

int zn__ssl_encryption_bypassed(const zn_cxt *cxt)
{
    return cxt != nullptr && cxt->bypass ? 1 : 0;
}

int zn__ssl_set_bypass_mode(zn_cxt *cxt, int on, int *err)
{
    *err = 0;
    // The session check comes first, so even switching bypass off fails without a running session.
    // On a connection with credentials only switching on is refused. Any nonzero on is stored as
    // 1.
    if (cxt == nullptr || !cxt->running)
        *err = ZN_ERR_NOT_ACTIVE;
    else if (on && cxt->credentials)
        *err = ZN_ERR_BYPASS_REFUSED;
    else
        cxt->bypass = on ? 1 : 0;
    return *err == 0 ? 1 : 0;
}

const char *zn__get_cipher_suite_name(const zn_cxt *cxt)
{
    return cxt != nullptr ? cxt->suite_name : nullptr;
}

int zn__get_peer_dist_name(const zn_cxt *cxt, char *buf, int size, int *err)
{
    *err = 0;
    // Arguments are checked before the session: a size of 126 gives ZN_ERR_BAD_ARGUMENTS even on a
    // null context. A name too long for a permitted buffer gets that code too.
    if (buf == nullptr || size < ZN_DIST_NAME_MIN)
        *err = ZN_ERR_BAD_ARGUMENTS;
    else if (cxt == nullptr || !cxt->running)
        *err = ZN_ERR_NOT_ACTIVE;
    else {
        int rc = sl_get_peer_dist_name(cxt->session, buf, size);
        if (rc == SL_ERR_BUFFER_TOO_SMALL)
            *err = ZN_ERR_BAD_ARGUMENTS;
        else if (rc != 0)
            *err = ZN_ERR_NO_PEER_CREDENTIALS;
    }
    return *err == 0 ? 1 : 0;
}
