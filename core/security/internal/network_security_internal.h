// What the files of the network security manager share: the module state,
// opened wallets and the key wallet's place.
#ifndef KD_CORE_SECURITY_NETWORK_SECURITY_INTERNAL_H
#define KD_CORE_SECURITY_NETWORK_SECURITY_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/security/network_security.h instead"
#endif

#include "compat/seclib/seclib.h"
#include "platform/internal/error_return.h"

#include <string>

namespace kd::qzn
{

struct State {
    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() { sl_deinitialize(&library); }
    sl_context *library = nullptr; // null when the library failed to start
};

// Sets *err to code and answers 0, the failure of an operation.
using kd::fail;

// The calling thread's state (qzn__init has run).
State *state();

// A wallet opened for one operation, closed when it goes.
class Wallet
{
  public:
    Wallet() = default;
    Wallet(const Wallet &) = delete;
    Wallet &operator=(const Wallet &) = delete;
    ~Wallet() { close(); }
    void close()
    {
        if (w_ != nullptr) sl_close_wallet(state()->library, &w_);
    }
    sl_wallet *get() const { return w_; }
    sl_wallet **out()
    {
        close();
        return &w_;
    }

  private:
    sl_wallet *w_ = nullptr;
};

// The key wallet's directory, made (0700) when create is set. Returns false
// with *err.
bool key_wallet_dir(std::string &dir, bool create, int *err);
// This host's identity wallet directory, made (0700) when missing. Returns
// false with *err.
bool identity_wallet_dir(std::string &dir, int *err);
// Opens the wallet of dir: "wallet.p12" with a non-empty password, else the
// auto-login form. Returns false with QZN_ERR_WALLET_LOAD.
bool open_wallet(const std::string &dir, const char *password, Wallet &w, int *err);
// Writes "wallet.p12" under password, then "wallet.auto"; a failed step ends
// the store. Returns false with QZN_ERR_WALLET_STORE.
bool store_both_forms(const std::string &dir, const sl_wallet *w, const char *password, int *err);
// Sets alias's secret entry (secret, length bytes, stamped now) in w.
// Errors: QZN_ERR_KEY_EXISTS, QZN_ERR_OVERFLOW, QZN_ERR_SECRET_STORE.
bool put_secret(sl_wallet *w, const char *alias, const void *secret, int length, bool overwrite,
                int *err);

} // namespace kd::qzn

#endif
