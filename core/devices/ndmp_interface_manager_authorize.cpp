/* Authorizing an NDMP connection: the account of the host or the NDMP
 * policy, the types the server offers and the host wants, SSL first when
 * both sides have it, then one of vendor token, MD5, text or none. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include <cctype>
#include <cstring>
#include <string>

#include "core/messaging/service_daemon_requests.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/crypto/md5.h"

namespace
{

using kd::qnp::fail;

// Wipes a buffer in a way the compiler keeps.
void wipe(void *p, size_t n)
{
    // The volatile writes count as visible side effects, so they stay even though nobody reads the
    // buffer afterwards.
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    while (n-- > 0)
        *b++ = 0;
}

// Holds a password for one scope and wipes it on each way out, early returns included. Hand the
// text on by reference: a plain std::string copy would not be wiped.
struct Secret {
    std::string text;
    ~Secret()
    {
        if (!text.empty()) wipe(text.data(), text.size());
    }
};

// True for an empty string as well, which is why clear_password tests the length itself.
bool all_hex(const char *p)
{
    for (; *p != '\0'; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Expects a character all_hex has accepted. Case does not matter: 'b' and 'B' both give 11.
int hex_value(char ch)
{
    return std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
}

// The clear password: a stored one (a non-empty multiple of 32 hexadecimal
// digits) is deciphered first.
int clear_password(const char *stored, Secret &out, int *err)
{
    out.text.clear();
    if (stored == nullptr) return 1;
    size_t n = std::strlen(stored);
    // Anything else, such as 31 digits or 32 characters with a 'g' among them, is taken as clear
    // text.
    if (n == 0 || n % 32 != 0 || !all_hex(stored)) {
        out.text = stored;
        return 1;
    }
    std::string bytes(n / 2, '\0');
    // Two digits make one byte, high half first: "4f" gives 4 * 16 + 15 = 79, and 64 digits give
    // 32 bytes.
    for (size_t i = 0; i < n / 2; ++i)
        bytes[i] = static_cast<char>(hex_value(stored[2 * i]) * 16 + hex_value(stored[2 * i + 1]));
    // The result replaces the input in the same buffer, so bytes is wiped on both ways out.
    if (!qzn__d(bytes.data(), static_cast<int>(bytes.size()), err)) {
        wipe(bytes.data(), bytes.size());
        return 0;
    }
    // The password ends at the first NUL, or at the end of the buffer when there is none, so
    // padding never becomes part of it.
    out.text.assign(bytes.c_str(), strnlen(bytes.c_str(), bytes.size()));
    wipe(bytes.data(), bytes.size());
    return 1;
}

int ssl_start(np_handle *np, int *err)
{
    return np__sec_ssl_listen(np, err) && np__sec_sslconnect(np, err);
}

void copy_user(char *dst, const std::string &user)
{
    // The zero fill and the limit of one less than the field leave a closing NUL; a longer user
    // name is cut.
    std::memset(dst, 0, NP_AUTH_USER_SIZE);
    std::memcpy(dst, user.c_str(), std::min(user.size(), size_t(NP_AUTH_USER_SIZE - 1)));
}

// A new token from host's service daemon.
int ask_token(const qho_host *host, unsigned char *token, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!qho__connect_buffered(const_cast<qho_host *>(host), CVU_COMPONENT_KDSERVICED, nullptr, &h,
                               err))
        return 0;
    int ok = qsd__inq_ndmpd(h, token, err);
    // The disconnect reports into its own variable, so the inquiry's error survives.
    int ignored = 0;
    cvd__disconnect_buffered(h, &ignored);
    return ok;
}

int token_auth(np_handle *np, const qho_host *host, int *err)
{
    np_auth_data data{};
    kd::qnp::State *s = kd::qnp::state();
    kd::qnp::EarlyToken *early = s != nullptr ? s->early_token : nullptr;
    int ok = 0;
    // The host objects are compared by address. A token asked for another object, even one of the
    // same name, is left alone and a new one is requested.
    if (early != nullptr && early->host == host) {
        // Taken once: a second login of the connection asks anew.
        s->early_token = nullptr;
        ok = early->err == 0;
        *err = early->err;
        std::memcpy(data.u.token, early->token, sizeof data.u.token);
        wipe(early->token, sizeof early->token);
    } else {
        ok = ask_token(host, data.u.token, err);
    }
    if (ok) ok = np__connect_client_auth(np, NP_AUTH_TOKEN, &data, err);
    wipe(&data, sizeof data);
    return ok;
}

int md5_auth(np_handle *np, const std::string &user, const std::string &password, int *err)
{
    unsigned char challenge[64] = {};
    if (!np__config_get_auth_attr(np, NP_AUTH_MD5, challenge, err)) return 0;
    // At most 32 password bytes count. The 128 bytes are password, zeros, challenge, password:
    // with 8 password bytes they fill 0-7, 8-55, 56-119 and 120-127. The server builds the same
    // block, so a shifted offset makes the digests differ.
    size_t len = std::min(password.size(), size_t(32));
    unsigned char message[128] = {};
    std::memcpy(message, password.data(), len);
    std::memcpy(message + 64 - len, challenge, 64);
    std::memcpy(message + 128 - len, password.data(), len);
    np_auth_data data{};
    copy_user(data.u.md5.user, user);
    md5_context ctx;
    md5__start(&ctx);
    md5__append(&ctx, message, sizeof message);
    md5__finish(&ctx, data.u.md5.digest);
    wipe(message, sizeof message);
    int ok = np__connect_client_auth(np, NP_AUTH_MD5, &data, err);
    wipe(&data, sizeof data);
    return ok;
}

int text_auth(np_handle *np, const std::string &user, const std::string &password, int *err)
{
    np_auth_data data{};
    copy_user(data.u.text.user, user);
    // data starts zeroed, so stopping one byte short of the field keeps the text terminated.
    std::memcpy(data.u.text.password, password.data(),
                std::min(password.size(), size_t(NP_AUTH_PASSWORD_SIZE - 1)));
    int ok = np__connect_client_auth(np, NP_AUTH_TEXT, &data, err);
    wipe(&data, sizeof data);
    return ok;
}

} // namespace

namespace kd::qnp
{

// Publishes the answer in the shared state, where token_auth finds it. A failed request is
// published too, with its error, and then fails the login without a second request.
EarlyTokenAsk::EarlyTokenAsk(const qho_host *host)
{
    State *s = state();
    // Only a host with a service daemon hands out tokens.
    if (s == nullptr || host == nullptr || host->access_mode != QHO_ACCESS_KD) return;
    token_.host = host;
    ask_token(host, token_.token, &token_.err);
    s->early_token = &token_;
    asked_ = true;
}

EarlyTokenAsk::~EarlyTokenAsk()
{
    if (!asked_) return;
    State *s = state();
    // The state points into this object, so the pointer must go before the object does, unless
    // token_auth has taken it already.
    if (s != nullptr && s->early_token == &token_) s->early_token = nullptr;
    wipe(token_.token, sizeof token_.token);
}

} // namespace kd::qnp

int qnp__authorize(np_handle *np, const cvcf_ndmp_record *policy, const qho_host *host, int offered,
                   int keep_encryption, int *err)
{
    *err = 0;
    void *rec = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_SECURITY, 0, &rec, err)) return 0;
    const auto *security = static_cast<const cvcf_security_record *>(rec);
    bool securecomms = security->securecomms != 0;
    bool in_transit = security->encryptdataintransit != 0;

    // User and password fall back separately: a host with only a user set takes the password of
    // the policy. An empty string on the host is not null and therefore wins.
    const char *u = host->ndmp_user != nullptr ? host->ndmp_user : policy->ndmp_user;
    std::string user = u != nullptr ? u : "";
    Secret password;
    const char *stored =
        host->ndmp_password != nullptr ? host->ndmp_password : policy->ndmp_password;
    if (!clear_password(stored, password, err)) return 0;

    int wanted = host->ndmp_auth;
    if (wanted == QHO_AUTH_UNSET) {
        const char *type = policy->ndmp_authorization_type;
        if (!np__text_to_atype(type != nullptr ? type : "negotiated", &wanted, err)) return 0;
    }
    if (wanted == QHO_AUTH_UNKNOWN) wanted = NP_AUTH_NEGOTIATED;
    int usable = offered;
    // The token is asked of the host's service daemon: a host reached only
    // through NDMP has none to ask, so its server's offer of one is no use.
    if (host->access_mode != QHO_ACCESS_KD) usable &= ~NP_AUTH_TOKEN;
    if (wanted != NP_AUTH_NEGOTIATED) {
        // For a host set to text with secure communications on, an offer of text, MD5 and SSL
        // shrinks to text and SSL. The token bit survives the mask, so a token is used whenever it
        // is still on offer.
        if (securecomms) wanted |= NP_AUTH_SSL;
        usable &= wanted | NP_AUTH_TOKEN;
        if (usable == 0) return fail(err, QNP_ERR_FORCED_AUTH);
    } else if (!securecomms) {
        usable &= ~NP_AUTH_SSL;
    }
    bool ssl = (usable & NP_AUTH_SSL) != 0;

    int ok = 0;
    bool started = false;
    auto secure = [&]() {
        // SSL comes up before the first credential is sent; the && in each branch below stops the
        // login when it fails.
        if (!ssl || started) return 1;
        started = true;
        return ssl_start(np, err);
    };
    if (usable & NP_AUTH_TOKEN) {
        ok = secure() && token_auth(np, host, err);
    } else if (usable & NP_AUTH_MD5) {
        ok = secure() && md5_auth(np, user, password.text, err);
    } else if (usable & NP_AUTH_TEXT) {
        ok = secure() && text_auth(np, user, password.text, err);
    } else if (usable & NP_AUTH_NONE) {
        ok = secure() && np__connect_client_auth(np, NP_AUTH_NONE, nullptr, err);
    } else {
        // Reached when no login type is left, for instance when SSL is the only common bit.
        return fail(err, QNP_ERR_NO_AUTH_TYPE);
    }
    if (!ok) {
        if (*err == NP_ERR_NOT_AUTHORIZED) *err = QNP_ERR_AUTH_FAILED;
        return 0;
    }
    // Plain data only once the secrets have crossed encrypted.
    if (started && !in_transit && !keep_encryption && !np__sec_ssl_noencrypt(np, err)) return 0;
    return 1;
}
