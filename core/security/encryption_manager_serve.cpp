/* The administrative server's side of the keystore requests (module 133):
 * who may send what, the bodies checked before anything is opened, the
 * local operation run and its answer. */
#include "core/security/encryption_manager.h"
#include "core/security/internal/encryption_manager_internal.h"

#include "core/internal/big_endian.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"

#include <cstring>

namespace
{

// Level of the daemon's log lines.
constexpr int kLogLevel = 6;

struct Rule {
    int message;
    uint32_t length;
    bool secure;  // only over SSL
    bool trusted; // only from a trusted host while "trusted hosts" is on
};

const Rule kRules[] = {
    {QSE__KEYSTORE_CREATE_REQ_MT, QSE_KEYSTORE_REQ_LEN, false, true},
    {QSE__CREATEKEY_REQ_MT, QSE_CREATEKEY_REQ_LEN, false, true},
    {QSE__GETKEY_REQ_MT, QSE_GETKEY_REQ_LEN, true, true},
    {QSE__GETKEYINFO_REQ_MT, QSE_GETKEY_REQ_LEN, false, false},
    {QSE__UPDATEKEY_REQ_MT, QSE_UPDATEKEY_REQ_LEN, false, true},
    {QSE__KEYSTORE_DESTROY_REQ_MT, QSE_KEYSTORE_REQ_LEN, true, true},
};

uu_uuid host_at(const unsigned char *b)
{
    uu_uuid net{}, host{};
    std::memcpy(&net, b, sizeof net);
    uu__from_network(&host, &net);
    return host;
}

// A trusted host proven by the connection's certificate.
bool trusted_peer(cvd_connection *c)
{
    uu_uuid peer{};
    int trusted = 0, e = 0;
    return cvd__peer_cert_host(c, &peer) && qsd__trust(&peer, &trusted, &e) && trusted;
}

// A shred erases a key for good: the server's own programs (its own
// certificate) or a user holding modconfig on this connection.
bool may_shred(cvd_connection *c, const qse_serving *sv)
{
    uu_uuid peer{};
    const cvu_host_id *id = nullptr;
    int e = 0;
    if (cvd__peer_cert_host(c, &peer) && cvu__get_host_id(&id, &e) && id != nullptr &&
        uu__compare(&peer, &id->host) == 0)
        return true;
    return sv->modconfig != nullptr && sv->modconfig(c);
}

int send_key(cvd_connection *c, int message, qse_key *k, bool with_material, int *err)
{
    if (!with_material) explicit_bzero(k->material, sizeof k->material);
    unsigned char block[QSE_KEY_BLOCK_SIZE] = {};
    qse_key net{};
    qse__hton_key(k, &net);
    std::memcpy(block, &net, sizeof net);
    ns_header h{CVD_MODULE_QSE, static_cast<uint8_t>(message), 0, QSE_KEY_RES_LEN, 0, {}};
    int ok = cvd__write(c, &h, block, err);
    // After sending a key the daemon keeps no copy of it.
    explicit_bzero(block, sizeof block);
    explicit_bzero(&net, sizeof net);
    explicit_bzero(k, sizeof *k);
    return ok;
}

// Runs the request whose body b passed its checks; 0 or the answer's code,
// with a reply of its own already sent when *replied.
int run(cvd_connection *c, int message, unsigned char *b, const qse_serving *sv, bool *replied,
        int *err)
{
    uu_uuid host = host_at(b);
    int e = 0;
    switch (message) {
    case QSE__KEYSTORE_CREATE_REQ_MT:
        qse__local_create_keystore(&host, static_cast<int>(kd::get_be32(b + 16)), &e);
        return e;
    case QSE__KEYSTORE_DESTROY_REQ_MT:
        qse__local_destroy_keystore(&host, &e);
        return e;
    case QSE__CREATEKEY_REQ_MT: {
        int type = static_cast<int>(kd::get_be32(b + 16));
        const char *pass = reinterpret_cast<const char *>(b + 28);
        qse__local_create_key(&host, nullptr, type, static_cast<int>(kd::get_be32(b + 20)),
                              type == QSE_KEY_PASSPHRASE ? pass : nullptr,
                              static_cast<int>(kd::get_be32(b + 24)), nullptr, &e);
        return e;
    }
    case QSE__GETKEY_REQ_MT:
    case QSE__GETKEYINFO_REQ_MT: {
        bool info = message == QSE__GETKEYINFO_REQ_MT;
        int flags = static_cast<int>(kd::get_be32(b + 20));
        qse_key k{};
        qse__local_get_key(&host, static_cast<int>(kd::get_be32(b + 16)), b + (info ? 40 : 24),
                           flags, &k, &e);
        if (e != 0) return e;
        *replied = true;
        send_key(c, info ? QSE__GETKEYINFO_RES_MT : QSE__GETKEY_RES_MT, &k, !info, err);
        return 0;
    }
    case QSE__UPDATEKEY_REQ_MT: {
        int flags = static_cast<int>(kd::get_be32(b + 112));
        if ((flags & QSE_UPDATE_SHRED) && !may_shred(c, sv)) return QOB_ERR_NO_RIGHTS;
        qse_key net{}, k{};
        std::memcpy(&net, b + 16, sizeof net);
        qse__ntoh_key(&net, &k);
        qse__local_update_key(&host, &k, b + 116, flags, &e);
        if (e != 0) return e;
        *replied = true;
        send_key(c, QSE__UPDATEKEY_RES_MT, &k, false, err);
        return 0;
    }
    default:
        return CVD_ERR_UNKNOWN_MESSAGE;
    }
}

} // namespace

int qse__serve(cvd_connection *c, const qse_serving *sv, int *err)
{
    *err = 0;
    const ns_header *h = cvd__reply_header(c);
    const int message = h->message;
    const uint32_t length = h->length;
    auto *b = const_cast<unsigned char *>(cvd__reply_body(c));
    const Rule *rule = nullptr;
    for (const Rule &r : kRules)
        if (r.message == message) rule = &r;
    if (rule == nullptr) return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    int e = length == rule->length ? 0 : CVD_ERR_MALFORMED;
    bool passphrase =
        e == 0 && message == QSE__CREATEKEY_REQ_MT && kd::get_be32(b + 16) == QSE_KEY_PASSPHRASE;
    // A passphrase must end within its field.
    if (passphrase && std::memchr(b + 28, '\0', QSE_PASSPHRASE_SIZE) == nullptr)
        e = CVD_ERR_MALFORMED;
    if (e == 0 && !sv->is_admin_server) e = CVD_ERR_NOT_ADMIN_SERVER;
    if (e == 0 && (rule->secure || passphrase) && !cvd__is_connection_secure(c))
        e = QSE_ERR_NEEDS_SECURE_CONNECTION;
    if (e == 0 && rule->trusted && sv->trusted_hosts && !trusted_peer(c))
        e = CVD_ERR_UNTRUSTED_HOST;
    bool replied = false;
    if (e == 0) e = run(c, message, b, sv, &replied, err);
    int ok = replied ? *err == 0 : cvd__send_status(c, e, nullptr, err);
    if (e != 0)
        tio__printf(kLogLevel, "keystore request %d refused: 0x%x\n", message,
                    static_cast<unsigned>(e));
    // The request's copy of a passphrase or key goes once it is served.
    if (length > NS_HEADER_SIZE && length - NS_HEADER_SIZE <= CVD_SERVER_MAX_BODY)
        explicit_bzero(b, length - NS_HEADER_SIZE);
    return ok;
}
