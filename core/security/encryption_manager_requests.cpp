/* The client side of the keystore requests (module 133): each call builds
 * its body, sends it to the administrative server's service daemon and
 * takes the answer. Inside that daemon itself the local operation runs. */
#include "core/security/encryption_manager.h"
#include "core/security/internal/encryption_manager_internal.h"

#include "core/internal/big_endian.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"

#include <cstring>

namespace
{

using kd::qse::fail;

// Turns a keystore operation into one request and one answer, or into a direct call when the
// process is the administrative server's own daemon. The public functions check their arguments,
// then lay out a zeroed body in network byte order and hand it to exchange(), which borrows or
// opens a connection, sends, and judges the reply. Replies are a bare status or a key block that
// take_key() turns back into host order. Body offsets and SSL choices have to agree with what the
// serving side checks, since it compares the message length exactly. Buffers that held key
// material are wiped before they go out of scope.
bool nil(const uu_uuid *u)
{
    return u == nullptr || uu__compare(u, &uu__nil) == 0;
}

// The connection of one request: the shared one when it will do, else a
// new one of the request's own.
class Link
{
  public:
    Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link() { close(0); }

    // secure: the request carries a key or passphrase and needs SSL.
    bool open(bool secure, int *err)
    {
        cvd_bhandle *shared = nullptr;
        int e = 0;
        // An error from the lookup stays in e and is dropped: without a usable shared connection
        // the request opens its own, and that attempt's error is what the caller sees.
        cvu__get_shared_conn(&shared, &e);
        if (shared != nullptr && shared->conn != nullptr &&
            (!secure || cvd__is_connection_secure(shared->conn))) {
            h_ = shared;
            return true;
        }
        if (!qsd__connect(&cvd__admin_cdesc, secure ? CVD_CONNECT_SSL : 0, &h_, err)) return false;
        // Set after the connect has succeeded, so close() disconnects what this object opened and
        // leaves the shared connection standing for its other users.
        own_ = true;
        return true;
    }
    cvd_connection *conn() const { return h_->conn; }
    bool shared() const { return h_ != nullptr && !own_; }
    // Closes a connection of its own; its close error becomes the result
    // when code is 0.
    int close(int code)
    {
        // Running this twice is harmless: the first run clears own_ and h_, so the destructor
        // finds nothing left to disconnect after an explicit close.
        if (own_) {
            int e = 0;
            qsd__disconnect(h_, &e);
            if (code == 0) code = e;
        }
        h_ = nullptr;
        own_ = false;
        return code;
    }

  private:
    cvd_bhandle *h_ = nullptr;
    bool own_ = false;
};

// Sends one request and takes its answer: a STATUS (reply 0), or reply.
// On success with a reply, its 96-byte key block is copied to block.
bool exchange(bool secure, int message, unsigned char *body, size_t length, int reply,
              unsigned char *block, int *err)
{
    Link link;
    if (!link.open(secure, err)) return false;
    // The length counts the header too. The server holds it against a fixed length per message, so
    // a body array of any other size is answered as malformed.
    ns_header hd{CVD_MODULE_QSE,
                 static_cast<uint8_t>(message),
                 0,
                 static_cast<uint32_t>(NS_HEADER_SIZE + length),
                 0,
                 {}};
    bool sent = cvd__sar(link.conn(), &hd, body, err) != 0;
    bool ok = sent;
    if (ok) {
        int code = 0;
        const ns_header *h = cvd__reply_header(link.conn());
        // The refusal is tested first because it can come in place of either kind of answer. The
        // server's own code then reaches the caller instead of a wrong-message error.
        if (cvd__error_response(link.conn(), &code))
            ok = fail(err, code);
        else if (reply == 0)
            ok = cvd__right_type(link.conn(), CVD_MODULE_GEN, GEN__STATUS_MT, err) != 0;
        else if (h->module != CVD_MODULE_QSE || h->message != reply || h->length != QSE_KEY_RES_LEN)
            ok = fail(err, CVD_ERR_WRONG_MESSAGE);
        else
            std::memcpy(block, cvd__reply_body(link.conn()), QSE_KEY_BLOCK_SIZE);
        // The reply's copy of a key goes with the exchange.
        if (reply != 0 && h->length >= QSE_KEY_RES_LEN)
            explicit_bzero(const_cast<unsigned char *>(cvd__reply_body(link.conn())),
                           QSE_KEY_BLOCK_SIZE);
    }
    // Trouble is noted for a failed send and receive, not for a refusal, which arrives over a
    // working connection. It must come before close(), which clears h_ and would make shared()
    // answer false.
    if (!sent && link.shared()) cvu__note_shared_conn_trouble(*err);
    // A failed exchange passes its own error in, so a disconnect that also fails cannot replace
    // the first cause. After a success 0 goes in, and a close error turns the whole request into a
    // failure.
    int code = link.close(ok ? 0 : *err);
    if (ok && code != 0) ok = fail(err, code);
    return ok;
}

void put_uuid(unsigned char *at, const uu_uuid *u)
{
    uu_uuid net{};
    uu__to_network(u, &net);
    std::memcpy(at, &net, sizeof net);
}

// The block is copied into a qse_key before conversion because a byte buffer need not be aligned
// for the struct.
void take_key(const unsigned char *block, qse_key *out)
{
    qse_key net{};
    std::memcpy(&net, block, sizeof net);
    qse__ntoh_key(&net, out);
    explicit_bzero(&net, sizeof net);
}

bool local()
{
    return cvu__is_local_admin_qsd() != 0;
}

// Serves both get calls. info picks the message pair, the place of the hash in the body, whether
// SSL is required, and whether the material is blanked. On failure out is left untouched.
int get(bool info, const uu_uuid *host, int algorithm, const unsigned char *hash, int get_flags,
        qse_key *out, int *err)
{
    *err = 0;
    if (nil(host)) return fail(err, QSE_ERR_BAD_HOST);
    // A key is named either by its hash or as the current one, so a null hash is accepted just
    // with QSE_GET_CURRENT.
    if (hash == nullptr && !(get_flags & QSE_GET_CURRENT)) return fail(err, QSE_ERR_BAD_PARAMETER);
    qse_key k{};
    bool ok;
    if (local()) {
        qse__local_get_key(host, algorithm, hash, get_flags, &k, err);
        ok = *err == 0;
    } else {
        // Layout: host at 0, algorithm at 16, flags at 20, then the hash at 24, or at 40 for key
        // info. Zeroing keeps the hash field and the gaps defined when nothing is written there,
        // as with QSE_GET_CURRENT.
        unsigned char body[QSE_GETKEY_REQ_LEN - NS_HEADER_SIZE] = {};
        put_uuid(body, host);
        kd::put_be32(body + 16, static_cast<uint32_t>(algorithm));
        kd::put_be32(body + 20, static_cast<uint32_t>(get_flags));
        if (hash != nullptr && !(get_flags & QSE_GET_CURRENT))
            std::memcpy(body + (info ? 40 : 24), hash, QSE_HASH_SIZE);
        unsigned char block[QSE_KEY_BLOCK_SIZE];
        // Fetching a key brings its material back, so it goes over SSL, and the server refuses it
        // otherwise. Key info comes back without material and may use a plain connection.
        ok = exchange(!info, info ? QSE__GETKEYINFO_REQ_MT : QSE__GETKEY_REQ_MT, body, sizeof body,
                      info ? QSE__GETKEYINFO_RES_MT : QSE__GETKEY_RES_MT, block, err);
        if (ok) take_key(block, &k);
        explicit_bzero(block, sizeof block);
    }
    // The local read fills in the material even for an info call. Blanking it here gives the
    // daemon's own callers the same result as remote ones.
    if (ok && info) explicit_bzero(k.material, sizeof k.material);
    // out may be null, and the call then just tells whether the key can be had.
    if (ok && out != nullptr) *out = k;
    explicit_bzero(&k, sizeof k);
    return ok ? 1 : 0;
}

} // namespace

int qse__create_keystore(const uu_uuid *host, int keystore_flags, int *err)
{
    *err = 0;
    if (nil(host)) return fail(err, QSE_ERR_BAD_HOST);
    if (local()) return qse__local_create_keystore(host, keystore_flags, err);
    unsigned char body[QSE_KEYSTORE_REQ_LEN - NS_HEADER_SIZE] = {};
    put_uuid(body, host);
    kd::put_be32(body + 16, static_cast<uint32_t>(keystore_flags));
    return exchange(false, QSE__KEYSTORE_CREATE_REQ_MT, body, sizeof body, 0, nullptr, err);
}

int qse__destroy_keystore(const uu_uuid *host, int *err)
{
    *err = 0;
    if (nil(host)) return fail(err, QSE_ERR_BAD_HOST);
    if (local()) return qse__local_destroy_keystore(host, err);
    // Shares the create request's layout. The flags word at 16 stays zero and the server does not
    // read it for this message.
    unsigned char body[QSE_KEYSTORE_REQ_LEN - NS_HEADER_SIZE] = {};
    put_uuid(body, host);
    // Destroying asks for SSL although the body holds no key, because the server's rule for this
    // message demands it.
    return exchange(true, QSE__KEYSTORE_DESTROY_REQ_MT, body, sizeof body, 0, nullptr, err);
}

int qse__create_key(const uu_uuid *host, int key_type, int algorithm, const char *passphrase,
                    int create_flags, int *err)
{
    *err = 0;
    if (nil(host)) return fail(err, QSE_ERR_BAD_HOST);
    // The longest passphrase is QSE_PASSPHRASE_SIZE - 1 characters. One more would leave no room
    // for the ending zero that the server looks for within the field.
    if (passphrase != nullptr && std::strlen(passphrase) >= QSE_PASSPHRASE_SIZE)
        return fail(err, QSE_ERR_BAD_PARAMETER);
    if (local())
        return qse__local_create_key(host, nullptr, key_type, algorithm, passphrase, create_flags,
                                     nullptr, err);
    unsigned char body[QSE_CREATEKEY_REQ_LEN - NS_HEADER_SIZE] = {};
    put_uuid(body, host);
    kd::put_be32(body + 16, static_cast<uint32_t>(key_type));
    kd::put_be32(body + 20, static_cast<uint32_t>(algorithm));
    kd::put_be32(body + 24, static_cast<uint32_t>(create_flags));
    // The terminator is not copied: the zeroed body already supplies it.
    if (passphrase != nullptr) std::memcpy(body + 28, passphrase, std::strlen(passphrase));
    bool ok = exchange(key_type == QSE_KEY_PASSPHRASE, QSE__CREATEKEY_REQ_MT, body, sizeof body, 0,
                       nullptr, err);
    explicit_bzero(body, sizeof body);
    return ok ? 1 : 0;
}

int qse__get_key(const uu_uuid *host, int algorithm, const unsigned char *hash, int get_flags,
                 qse_key *out, int *err)
{
    return get(false, host, algorithm, hash, get_flags, out, err);
}

int qse__get_keyinfo(const uu_uuid *host, int algorithm, const unsigned char *hash, int get_flags,
                     qse_key *out, int *err)
{
    return get(true, host, algorithm, hash, get_flags, out, err);
}

// key is both input and output. It names the key to change, and after a successful salting without
// a shred it receives the updated key, with blank material.
int qse__update_key(const uu_uuid *host, qse_key *key, const unsigned char *salt, int update_flags,
                    int *err)
{
    *err = 0;
    if (nil(host)) return fail(err, QSE_ERR_BAD_HOST);
    if (key == nullptr) return fail(err, QSE_ERR_BAD_KEY);
    bool salting = (update_flags & (QSE_UPDATE_SALT_HASH | QSE_UPDATE_SALT_STORE)) != 0;
    if (salting && salt == nullptr) return fail(err, QSE_ERR_BAD_PARAMETER);
    // The work is done on a copy, so the caller's key stays as it was when the update fails.
    qse_key k = *key;
    bool ok;
    if (local()) {
        ok = qse__local_update_key(host, &k, salt, update_flags, err) != 0;
        // A remote update answers without material, so the local result is stripped to match.
        explicit_bzero(k.material, sizeof k.material);
    } else {
        unsigned char body[QSE_UPDATEKEY_REQ_LEN - NS_HEADER_SIZE] = {};
        put_uuid(body, host);
        qse_key net{};
        // The server finds the key by algorithm and hash; its material
        // does not travel.
        qse_key sent = *key;
        explicit_bzero(sent.material, sizeof sent.material);
        qse__hton_key(&sent, &net);
        // The 96-byte key block fills 16 to 111, which puts the flags at 112 and the salt at 116.
        std::memcpy(body + 16, &net, sizeof net);
        kd::put_be32(body + 112, static_cast<uint32_t>(update_flags));
        if (salting) std::memcpy(body + 116, salt, QSE_SALT_SIZE);
        unsigned char block[QSE_KEY_BLOCK_SIZE];
        ok = exchange(false, QSE__UPDATEKEY_REQ_MT, body, sizeof body, QSE__UPDATEKEY_RES_MT, block,
                      err);
        if (ok) take_key(block, &k);
    }
    // Without salting, or after a shred, the caller's key is left alone, its material included.
    if (ok && salting && !(update_flags & QSE_UPDATE_SHRED)) *key = k;
    explicit_bzero(&k, sizeof k);
    return ok ? 1 : 0;
}
