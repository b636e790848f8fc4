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

#include "core/security/network_security.h"

namespace kd::qzn
{

struct State {
    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() { sl_deinitialize(&library); }
    sl_context *library = nullptr; // null until first used, or when it failed to start
};

// The security library of the thread, set up at its first use; null when
// it failed to start.
sl_context *library();

// Sets *err to code and answers 0, the failure of an operation.
using kd::fail;

// A string's length as the int the library takes.
inline int length_of(const std::string &s)
{
    return static_cast<int>(s.size());
}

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
        if (w_ != nullptr) sl_close_wallet(library(), &w_);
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

// Modes of the files: wallets, requests and certificates are the owner's;
// revocation lists are read by every SSL layer.
constexpr unsigned kPrivateFileMode = 0600;
constexpr unsigned kPublicFileMode = 0644;

// The path of a name kind (name: the object-relative name of a host for the
// kinds of a host's directory, else empty); directories made with create.
bool path_of(int kind, const char *name, bool create, std::string &path, int *err);
// The kinds of a host's directory on the administrative server.
bool host_path_of(int kind, const uu_uuid *host, std::string &path, int *err);
// A whole file; errors are 0x10000000 + errno.
bool read_file(const std::string &path, std::string &data, int *err);
// Writes a file whole (a new file renamed over the old one) with mode.
bool write_file(const std::string &path, const void *data, size_t length, unsigned mode, int *err);
// This host's uuid and its text (the identity wallet's password).
bool own_uuid(uu_uuid &uuid, std::string &text, int *err);
// The distinguished name of a host.
std::string dist_name_of(const uu_uuid *host);
std::string uuid_text(const uu_uuid *u);
// The validity end of the wallet's own certificate, 0 when it has none.
long long certificate_end(const sl_wallet *w);

// Receives a bulk transfer on c whose first chunk is the reply just read.
bool receive_bulk(cvd_connection *c, std::string &data, int *err);
// Sends data as a bulk transfer, keeping it in cxt for the later chunks.
bool send_bulk(cvd_connection *c, qzn_conn_cxt *cxt, const void *data, int length, int *err);
// Enciphers or deciphers through the administrative server (messages 6, 8).
bool remote_cipher(bool encipher, void *buf, int length, int *err);
// Fails with the error of a STATUS reply, or with wrong when the reply is
// not (CVD_MODULE_QZN, message).
bool check_reply(cvd_connection *c, int message, int wrong, int *err);

} // namespace kd::qzn

#endif
