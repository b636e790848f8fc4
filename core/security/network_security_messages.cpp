/* The requests of module 170: the bulk transfer both ways, the password
 * encipherment of other hosts, and the administrative server's serving of
 * certification, revocation-list, revocation and encipherment requests. */
#include "core/security/network_security.h"
#include "core/security/internal/network_security_internal.h"

#include "core/internal/big_endian.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "core/util/internal/utilities_internal.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

#include <cstring>
#include <vector>

namespace
{

// Level of the daemon's log lines.
constexpr int kLogLevel = 6;
const char kBulkTag[] = "QZN/bulk";

// Sends one message of module CVD_MODULE_QZN. The length in the header counts the header too, so a
// body of 10 bytes is announced as NS_HEADER_SIZE + 10.
bool write_message(cvd_connection *c, int message, const unsigned char *body, size_t length,
                   int *err)
{
    ns_header h{CVD_MODULE_QZN,
                static_cast<uint8_t>(message),
                0,
                static_cast<uint32_t>(NS_HEADER_SIZE + length),
                0,
                {}};
    return cvd__write(c, &h, body, err) != 0;
}

// A null pointer with length 0 means that no transfer is pending, which serve_bulk_request tests.
// Calling this twice is harmless, because the pointer is cleared after the free.
void drop_bulk(qzn_conn_cxt *cxt)
{
    if (cxt->bulk != nullptr) mm__free(kBulkTag, cxt->bulk);
    cxt->bulk = nullptr;
    cxt->bulk_length = 0;
}

// The chunk of the transfer at offset; the last one ends the transfer.
bool send_chunk(cvd_connection *c, qzn_conn_cxt *cxt, int offset, int *err)
{
    // The room for data is what the peer can receive less everything that precedes the data. It is
    // kept at one byte or more, so that a transfer always moves forward.
    int room = cvd__max_receive_len(c) - QZN_BULK_RES_HEADER;
    if (room < 1) room = 1;
    // With 10000 bytes and room for 4000, offset 0 gives a chunk of 4000, remaining 6000 and next
    // 4000. Offset 8000 gives a chunk of 2000, remaining 0, next 0 and the last mark.
    int chunk = cxt->bulk_length - offset < room ? cxt->bulk_length - offset : room;
    int remaining = cxt->bulk_length - offset - chunk;
    bool last = remaining == 0;
    std::vector<unsigned char> body(QZN_BULK_DATA_AT + static_cast<size_t>(chunk), 0);
    kd::put_be32(body.data() + QZN_BULK_LENGTH_AT, static_cast<uint32_t>(chunk));
    kd::put_be32(body.data() + QZN_BULK_REMAINING_AT, static_cast<uint32_t>(remaining));
    kd::put_be32(body.data() + QZN_BULK_NEXT_AT, last ? 0 : static_cast<uint32_t>(offset + chunk));
    body[QZN_BULK_LAST_AT] = last ? 1 : 0;
    std::memcpy(body.data() + QZN_BULK_DATA_AT, cxt->bulk + offset, static_cast<size_t>(chunk));
    // The chunk is already copied into body, so the buffer can go before the write. From here on
    // the peer can't ask for any part of this transfer again, whereas earlier chunks can be
    // repeated while it is pending.
    if (last) drop_bulk(cxt);
    return write_message(c, QZN__BULK_RES_MT, body.data(), body.size(), err);
}

std::string host_text(const uu_uuid *host)
{
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(QOB_TYPE_HOST, host, buf);
}

// The host a certificate proves for the connection, or false.
bool proven_host(cvd_connection *c, uu_uuid *host)
{
    // The name comes from the peer's certificate, not from the identity the connection states. The
    // detailed error is dropped, since check_peer answers with one code for every failure here.
    char name[256];
    int err = 0;
    return cvd__peer_cert_dist_name(c, name, sizeof name, &err) &&
           qzn__get_uuid_from_dist_name(name, host, &err);
}

// A trusted host: the administrative or a media server of the domain.
bool trusted(const uu_uuid *host)
{
    qob_object *o = nullptr;
    int err = 0;
    // A host that can't be fetched from the object store counts as not trusted, whatever the
    // reason.
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, host, &o, &err)) return false;
    // The roles are read before the object is freed. The cast relies on the fetch having asked for
    // QOB_TYPE_HOST.
    bool ok =
        (reinterpret_cast<qho_host *>(o)->roles & (QHO_ROLE_ADMIN | QHO_ROLE_MEDIASERVER)) != 0;
    qob__free(o);
    return ok;
}

// Checks shared by the requests that need a proven peer: SSL with a peer
// certificate, and a trusted host when the policy asks for one. 0 or the
// answer's code.
int check_peer(cvd_connection *c, const qzn_serving *sv, uu_uuid *host)
{
    // A certificate is needed even when trusted_hosts is off; that setting only adds the role
    // check.
    if (!proven_host(c, host)) return QZN_ERR_NEEDS_SECURE_CONNECTION;
    if (sv->trusted_hosts && !trusted(host)) return CVD_ERR_UNTRUSTED_HOST;
    return 0;
}

// Issues a certificate to a host that the object store knows and that isn't certified yet. The
// result tells how sending the answer went, so a refusal that reaches the peer isn't a failure
// here.
int serve_cert_request(cvd_connection *c, qzn_conn_cxt *cxt, const qzn_serving *sv, int *err)
{
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *b = cvd__reply_body(c);
    // The length is tested first, so that the word is there to be read. The word must then match
    // the bytes after it exactly: a request text of 900 bytes needs a message of QZN_WORD_REQ_LEN
    // + 900. An empty text is refused.
    if (h->length < QZN_WORD_REQ_LEN + 1 || kd::get_be32(b) != h->length - QZN_WORD_REQ_LEN)
        return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    if (!sv->is_admin_server) return cvd__send_status(c, CVD_ERR_NOT_ADMIN_SERVER, nullptr, err);
    uu_uuid host{};
    cvd__peer_identity(c, nullptr, nullptr, &host);
    std::string text = kd::qzn::uuid_text(&host);
    qob_object *o = nullptr;
    int e = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &host, &o, &e)) {
        tio__printf(kLogLevel, "certificate request from unknown host %s\n", text.c_str());
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    }
    bool certified = (reinterpret_cast<qho_host *>(o)->flags & QHO_FLAG_CERTIFIED) != 0;
    qob__free(o);
    // An unknown host and an already certified one get the same status, so the difference shows up
    // in the log alone.
    if (certified) {
        tio__printf(kLogLevel, "unexpected certificate request from host %s\n", text.c_str());
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    }
    char *pair = nullptr;
    int pair_length = 0;
    if (!qzn__create_signed_certificate(&host, static_cast<int>(kd::get_be32(b)),
                                        reinterpret_cast<const char *>(b + 4), &pair_length, &pair,
                                        &e)) {
        tio__printf(kLogLevel, "failed to create signed certificate for host %s\n", text.c_str());
        return cvd__send_status(c, e, nullptr, err);
    }
    // The certificate is created before this choice. With autocertissue off it isn't sent, and the
    // requester is told that provisioning is manual.
    int ok = sv->autocertissue ? kd::qzn::send_bulk(c, cxt, pair, pair_length, err)
                               : cvd__send_status(c, QSD_ERR_MANUAL_PROVISIONING, nullptr, err);
    mm__free("QZN/CA cert and ID cert", pair);
    return ok;
}

// Starts a bulk transfer of the master list. The first chunk is the answer to this request, and
// the peer fetches the others through serve_bulk_request.
int serve_crl_request(cvd_connection *c, qzn_conn_cxt *cxt, const qzn_serving *sv, int *err)
{
    if (cvd__reply_header(c)->length < QZN_WORD_REQ_LEN)
        return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    if (!sv->is_admin_server) return cvd__send_status(c, CVD_ERR_NOT_ADMIN_SERVER, nullptr, err);
    char *list = nullptr;
    int length = 0, e = 0;
    if (!qzn__read_master_crl(&length, &list, &e)) {
        tio__printf(kLogLevel, "unable to retrieve master CRL\n");
        return cvd__send_status(c, e, nullptr, err);
    }
    // send_bulk keeps its own copy in the connection's context, so the list can be freed at once
    // even if chunks are still to come.
    int ok = kd::qzn::send_bulk(c, cxt, list, length, err);
    mm__free("QZN/master CRL", list);
    return ok;
}

int serve_bulk_request(cvd_connection *c, qzn_conn_cxt *cxt, int *err)
{
    const ns_header *h = cvd__reply_header(c);
    if (h->length < QZN_BULK_REQ_LEN) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    // The offset follows the transfer word, which isn't looked at: a connection's context holds
    // one transfer at a time.
    uint32_t offset = kd::get_be32(cvd__reply_body(c) + 4);
    // The comparison is unsigned, so a huge offset is refused here before it is cast to int. An
    // offset equal to the length is refused as well, since no byte is left there.
    if (cxt->bulk == nullptr || offset >= static_cast<uint32_t>(cxt->bulk_length))
        return cvd__send_status(c, QZN_ERR_BULK_OFFSET, nullptr, err);
    return send_chunk(c, cxt, static_cast<int>(offset), err);
}

// Works in a fixed order: check the peer and the right, fetch the host object, put the certificate
// on the list, clear the certified flag, answer, then call the daemon's hook. A refusal in the
// first steps leaves the list and the object unchanged.
int serve_revocation(cvd_connection *c, const qzn_serving *sv, int *err)
{
    const ns_header *h = cvd__reply_header(c);
    if (h->length < QZN_REVOKE_REQ_LEN) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    if (!sv->is_admin_server) return cvd__send_status(c, CVD_ERR_NOT_ADMIN_SERVER, nullptr, err);
    uu_uuid peer{}, host{}, net{};
    int e = check_peer(c, sv, &peer);
    // Only a logged-in user whose class holds modconfig revokes; a daemon
    // without a login check refuses every revocation.
    if (e == 0 && (sv->modconfig == nullptr || !sv->modconfig(c))) e = QOB_ERR_NO_RIGHTS;
    if (e != 0) return cvd__send_status(c, e, nullptr, err);
    std::memcpy(&net, cvd__reply_body(c), sizeof net);
    uu__from_network(&host, &net);
    std::string name = host_text(&host);
    qob_object *o = nullptr;
    // The host object is fetched before the list is touched, so a uuid without an object is
    // refused with nothing revoked.
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &host, &o, &e)) {
        tio__printf(kLogLevel, "can't fetch host object %s\n", name.c_str());
        return cvd__send_status(c, e, nullptr, err);
    }
    if (!qzn__revoke_host_certification(&host, &e)) {
        qob__free(o);
        tio__printf(kLogLevel, "can't revoke certification of host %s\n", name.c_str());
        return cvd__send_status(c, e, nullptr, err);
    }
    tio__printf(kLogLevel, "revoked certification of host %s\n", name.c_str());
    // This clears the flag in the fetched copy; the update below stores it. If the update fails,
    // that is logged and the requester still gets status 0, because the list already holds the
    // revocation.
    reinterpret_cast<qho_host *>(o)->flags &= ~static_cast<uint32_t>(QHO_FLAG_CERTIFIED);
    if (qob__exec(o, nullptr, QOB_OP_UPDATE, nullptr, &e))
        tio__printf(kLogLevel, "cleared certified flag for host %s\n", name.c_str());
    else
        tio__printf(kLogLevel, "can't update flags for host %s\n", name.c_str());
    qob__free(o);
    // The answer goes first: the requester may be one of the connections
    // the daemon is about to close.
    int ok = cvd__send_status(c, 0, nullptr, err);
    // The hook runs even if the answer couldn't be sent, since the revocation stands either way.
    // It gets a pointer to a local uuid, so it must copy the value to keep it.
    if (sv->revoked != nullptr) sv->revoked(&host, sv->arg);
    return ok;
}

// Serves both directions of the password cipher, which differ in the routine called and the type
// of the reply. The text is worked on in place and keeps its length, as remote_cipher expects.
int serve_cipher(cvd_connection *c, const qzn_serving *sv, int *err)
{
    const ns_header *h = cvd__reply_header(c);
    // The const is cast away so that the password can be wiped inside the received message.
    auto *b = const_cast<unsigned char *>(cvd__reply_body(c));
    bool encipher = h->message == QZN__ENCRYPT_RCVPWD_REQ_MT;
    // This match also bounds the length word by the message, which the copy and the wipe further
    // down depend on.
    if (h->length < QZN_WORD_REQ_LEN + 1 || kd::get_be32(b) != h->length - QZN_WORD_REQ_LEN)
        return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    if (!sv->is_admin_server) return cvd__send_status(c, CVD_ERR_NOT_ADMIN_SERVER, nullptr, err);
    uu_uuid peer{};
    int e = check_peer(c, sv, &peer);
    int length = static_cast<int>(kd::get_be32(b));
    if (e == 0 && length > QZN_RCVPWD_MAX) e = QZN_ERR_PASSWORD_TOO_LONG;
    std::vector<unsigned char> work;
    // The copy takes the length word along with the text, so work already has the layout of the
    // reply. It must be made before the wipe below.
    if (e == 0) work.assign(b, b + 4 + length);
    // The request's copy of a password goes at once, served or refused.
    explicit_bzero(b + 4, static_cast<size_t>(length));
    if (e == 0)
        encipher ? qzn__e(work.data() + 4, length, &e) : qzn__d(work.data() + 4, length, &e);
    int component = 0;
    cvd__peer_identity(c, &component, nullptr, nullptr);
    const char *who = cvu__component_name(component);
    std::string where = host_text(&peer);
    const char *what = encipher ? "encryption" : "decryption";
    int ok;
    if (e == 0) {
        // The connection is marked before the write, because the reply may carry a password in
        // clear.
        cvd__mark_secret(c);
        ok = write_message(c, encipher ? QZN__ENCRYPT_RCVPWD_RES_MT : QZN__DECRYPT_RCVPWD_RES_MT,
                           work.data(), work.size(), err);
        tio__printf(kLogLevel, "processed password %s request from %s on host %s\n", what,
                    who != nullptr ? who : "?", where.c_str());
    } else {
        ok = cvd__send_status(c, e, nullptr, err);
        tio__printf(kLogLevel, "failure to process password %s request from %s on host %s\n", what,
                    who != nullptr ? who : "?", where.c_str());
    }
    // After a decryption this buffer holds the clear password, so it is wiped once the reply is
    // written. It is empty when the request was refused before the copy.
    if (!work.empty()) explicit_bzero(work.data(), work.size());
    return ok;
}

} // namespace

// Checks that the reply on the connection is the expected message of this module. The caller
// chooses in wrong the code for another message.
bool kd::qzn::check_reply(cvd_connection *c, int message, int wrong, int *err)
{
    int code = 0;
    // The peer's own error comes first; otherwise a refusal would be reported as a wrong message
    // and its code lost.
    if (cvd__error_response(c, &code)) return kd::qzn::fail(err, code);
    const ns_header *h = cvd__reply_header(c);
    if (h->module != CVD_MODULE_QZN || h->message != message) return kd::qzn::fail(err, wrong);
    return true;
}

// Expects the first chunk to be on the connection already, as the reply to the caller's request.
// It then asks for the next chunk until one carries the last mark. On failure, data may hold a
// partial result.
bool kd::qzn::receive_bulk(cvd_connection *c, std::string &data, int *err)
{
    data.clear();
    uint32_t offset = 0, total = 0;
    for (bool first = true;; first = false) {
        if (!check_reply(c, QZN__BULK_RES_MT, CVD_ERR_WRONG_MESSAGE, err)) return false;
        const ns_header *h = cvd__reply_header(c);
        const unsigned char *b = cvd__reply_body(c);
        if (h->length < QZN_BULK_RES_HEADER) return kd::qzn::fail(err, QZN_ERR_BULK_SYNC);
        uint32_t chunk = kd::get_be32(b + QZN_BULK_LENGTH_AT);
        // The chunk must lie within the bytes received. The subtraction can't wrap, because the
        // line before has refused shorter messages.
        if (chunk > h->length - QZN_BULK_RES_HEADER) return kd::qzn::fail(err, QZN_ERR_BULK_SYNC);
        if (first) {
            // The first message fixes the total: a chunk of 4000 with 6000 remaining gives 10000,
            // and data is sized once. If the sum wraps, total ends up smaller than chunk and the
            // check after this block refuses it.
            total = chunk + kd::get_be32(b + QZN_BULK_REMAINING_AT);
            try {
                data.resize(total);
            } catch (const std::exception &) {
                return kd::qzn::fail(err, QZN_ERR_NO_MEMORY);
            }
        }
        // Later messages are held to the total of the first one, so a chunk can't be written past
        // the end of data.
        if (offset > total || chunk > total - offset) return kd::qzn::fail(err, QZN_ERR_BULK_SYNC);
        std::memcpy(data.data() + offset, b + QZN_BULK_DATA_AT, chunk);
        offset += chunk;
        if (b[QZN_BULK_LAST_AT] != 0) {
            // A last mark that comes before all the announced bytes is an error, not a short
            // result.
            if (offset != total) return kd::qzn::fail(err, QZN_ERR_BULK_SYNC);
            return true;
        }
        uint32_t next = kd::get_be32(b + QZN_BULK_NEXT_AT);
        // The peer's next offset must equal the bytes received so far, so chunks can neither leave
        // a gap nor overlap.
        if (next != offset) return kd::qzn::fail(err, QZN_ERR_BULK_SYNC);
        unsigned char body[QZN_BULK_REQ_LEN - NS_HEADER_SIZE];
        // The transfer word is handed back as it came. It is read before cvd__sar, which brings a
        // new reply; h and b are fetched afresh at the top of the loop.
        kd::put_be32(body, kd::get_be32(b + QZN_BULK_TRANSFER_AT));
        kd::put_be32(body + 4, next);
        ns_header hd{CVD_MODULE_QZN, QZN__BULK_REQ_MT, 0, QZN_BULK_REQ_LEN, 0, {}};
        if (!cvd__sar(c, &hd, body, err)) return false;
    }
}

// Replaces a pending transfer with a copy of data and sends the first chunk, so the caller may
// free data on return. If memory runs out, the peer gets a status and the result tells how sending
// that went.
bool kd::qzn::send_bulk(cvd_connection *c, qzn_conn_cxt *cxt, const void *data, int length,
                        int *err)
{
    drop_bulk(cxt);
    // At least one byte is allocated, so that a null pointer always means a lack of memory. An
    // empty transfer goes out as one chunk of 0 bytes with the last mark.
    cxt->bulk = static_cast<unsigned char *>(mm__malloc(kBulkTag, length > 0 ? length : 1));
    if (cxt->bulk == nullptr) return cvd__send_status(c, QZN_ERR_NO_MEMORY, nullptr, err);
    std::memcpy(cxt->bulk, data, static_cast<size_t>(length));
    cxt->bulk_length = length;
    return send_chunk(c, cxt, 0, err);
}

// Has the administrative server encipher or decipher buf in place. buf is changed only when the
// reply is complete and has the same length.
bool kd::qzn::remote_cipher(bool encipher, void *buf, int length, int *err)
{
    kd::cvu::AdminConnection admin;
    if (!admin.open(false, err)) return false;
    cvd_connection *c = admin.handle()->conn;
    std::vector<unsigned char> body(4 + static_cast<size_t>(length));
    kd::put_be32(body.data(), static_cast<uint32_t>(length));
    std::memcpy(body.data() + 4, buf, static_cast<size_t>(length));
    ns_header hd{
        CVD_MODULE_QZN,
        static_cast<uint8_t>(encipher ? QZN__ENCRYPT_RCVPWD_REQ_MT : QZN__DECRYPT_RCVPWD_REQ_MT),
        0,
        static_cast<uint32_t>(NS_HEADER_SIZE + body.size()),
        0,
        {}};
    // Marked before sending, because the request carries the password when enciphering and the
    // reply carries it when deciphering.
    cvd__mark_secret(c);
    bool sent = cvd__sar(c, &hd, body.data(), err) != 0;
    bool ok =
        sent && check_reply(c, encipher ? QZN__ENCRYPT_RCVPWD_RES_MT : QZN__DECRYPT_RCVPWD_RES_MT,
                            QZN_ERR_BAD_RESPONSE, err);
    // The request's copy is wiped whether or not the exchange succeeded.
    explicit_bzero(body.data(), body.size());
    if (ok) {
        const ns_header *h = cvd__reply_header(c);
        const unsigned char *b = cvd__reply_body(c);
        // The result replaces the whole buffer or nothing: a shorter one
        // would leave the caller's clear text behind it.
        uint32_t n = h->length >= QZN_WORD_REQ_LEN ? kd::get_be32(b) : 0xffffffffu;
        // A reply too short for the length word gives 0xffffffff, which the first test refuses.
        // The subtraction in the second test is then reached only when it can't wrap.
        if (n != static_cast<uint32_t>(length) || n > h->length - QZN_WORD_REQ_LEN)
            ok = kd::qzn::fail(err, QZN_ERR_BAD_BLOCK_LENGTH);
        else
            std::memcpy(buf, b + 4, n);
    }
    // The connection is closed after the result is copied, as b points into its reply. A bad reply
    // still counts as sent, and its error stays in err.
    admin.close(sent, sent ? 0 : *err);
    return ok;
}

// Dispatches on the message type of the request held by the connection. The result tells whether
// an answer went out, not whether the request was granted. The context goes to the handlers that
// start or continue a bulk transfer.
int qzn__serve(cvd_connection *c, qzn_conn_cxt *cxt, const qzn_serving *sv, int *err)
{
    *err = 0;
    switch (cvd__reply_header(c)->message) {
    case QZN__RPC_CERT_REQ_MT:
        return serve_cert_request(c, cxt, sv, err);
    case QZN__RPC_CRL_REQ_MT:
        return serve_crl_request(c, cxt, sv, err);
    case QZN__BULK_REQ_MT:
        return serve_bulk_request(c, cxt, err);
    case QZN__RPC_REVOKE_REQ_MT:
        return serve_revocation(c, sv, err);
    case QZN__ENCRYPT_RCVPWD_REQ_MT:
    case QZN__DECRYPT_RCVPWD_REQ_MT:
        return serve_cipher(c, sv, err);
    default:
        // An unknown message is answered too, so the peer isn't left waiting.
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    }
}

// Frees a transfer that the peer never finished. The context itself stays with the caller, and
// null is accepted.
void qzn__end_conn(qzn_conn_cxt *cxt)
{
    if (cxt != nullptr) drop_bulk(cxt);
}
