// KDN SET_ENCRYPTKEY and SET_CREDENTIALS of the session: the backup key and
// a login for the data service. Both carry secrets, so both are taken only
// over a control connection that TLS encrypts; the session keeps no copy of
// them once the data service has answered.
#include <cstring>
#include <strings.h>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/logs/terminal_output.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/ndmpd_data.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::field;

constexpr uint32_t kSetEncryptkey = 0x20C00301u;
// The encryption record as the data service takes it: six words, then the
// hash, salt and material, each zero-filled after its bytes.
constexpr size_t kRecordSize = 100, kHashAt = 24, kSaltAt = 44, kMaterialAt = 60;

void reply_error(ndmp_connection *conn, uint32_t error, const char *failure)
{
    ndmp_error_reply r{error};
    if (!ndmpdSendReply(conn, &r)) tio__printf(7, "%s", failure);
}

// Secrets go only where nobody on the path can read them.
bool encrypted(ndmp_connection *conn, ndmpd_session *s, const char *who, const char *what,
               const char *failure)
{
    const zn_cxt *c = ndmpGetCxt(conn);
    // A running TLS context is not enough: encryption can be bypassed on it, and then the request
    // is refused as if there were no TLS. A missing context is refused too.
    if (c != nullptr && zn__ssl_cxt_running(c) && !zn__ssl_encryption_bypassed(c)) return true;
    tio__printf(7, "%s:    %s refused: the control connection is not encrypted\n", who, what);
    reply_error(conn, NDMP_NOT_AUTHORIZED_ERR, failure);
    ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                "%s: the %s can only be sent over an encrypted control connection (SEC "
                "SSL_LISTEN); the request was refused\n",
                who, what);
    return false;
}

// True only for a started service in the connected state. The tests run from the session to its
// area to the fields, so a missing session or area gives false.
bool connected(ndmpd_session *s)
{
    return s != nullptr && s->data_area != nullptr &&
           *byte_at(s->data_area, NDMPD_SA_STARTED) != 0 &&
           field<uint32_t>(s->data_area, NDMPD_SA_DATA_STATE) == NDMPD_DATA_CONNECTED;
}

// Clears every message slot of the data area: what a request carried does
// not stay in shared memory once the service has answered.
void wipe_slots(ndmpd_area *area)
{
    ndmpd_ring r{};
    int err = 0;
    // The slots' addresses and sizes come from r, so if the ring check fails nothing is cleared.
    if (!ndmpdRingCheck(area, NDMPD_SA_MESSAGE_RING, &r, &err)) return;
    // Whole slots are cleared, not just the bytes in use. explicit_bzero is used because a plain
    // memset whose result is never read may be dropped by the compiler.
    for (uint32_t i = 0; i < r.count; ++i)
        explicit_bzero(kd::ndmpd::slot(area, r, i), r.slot_size);
}

// The service's error word; 20 after the LOG for the DMA.
uint32_t await(ndmpd_session *s, const char *who)
{
    int err = 0;
    std::vector<unsigned char> a;
    // Preset to the failure value; it is overwritten only when an answer of at least four bytes
    // was taken.
    uint32_t error = NDMPD_UNDEFINED_ERR;
    if (ndmpdWaitReply(s, s->data_area, s->data_pw, &err) &&
        kd::ndmpd::take_answer(s->data_pw, s->data_area, true, &a, &err) && a.size() >= 4)
        std::memcpy(&error, a.data(), 4);
    else
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                    "%s:    trouble waiting for reply from data service\n", who);
    // Runs on success and failure alike, and after take_answer, so the answer is already copied
    // into a when the slots are cleared.
    wipe_slots(s->data_area);
    return error;
}

void wipe(char *p, size_t n)
{
    if (p != nullptr) explicit_bzero(p, n);
}

} // namespace

extern "C" {

void ndmpdKdnSetEncryptkey(ndmp_connection *conn, void *body)
{
    constexpr const char *kFailure =
        "ndmpdKdnSetEncryptkey: error sending ndmp_kdn_set_encryptkey reply.\n";
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    auto *req = static_cast<ndmp_kdn_set_encryptkey_request *>(body);
    // The destructor runs at every return below, including the refusals, so the decoded key fields
    // are cleared however the request ends.
    struct Wipe {
        ndmp_kdn_set_encryptkey_request *q;
        ~Wipe()
        {
            wipe(q->hash, q->hash_len);
            wipe(q->salt, q->salt_len);
            wipe(q->material, q->material_len);
        }
    } wipe_request{req};
    if (!encrypted(conn, s, "ndmpdKdnSetEncryptkey", "encryption key", kFailure)) return;
    if (!connected(s)) {
        tio__printf(1, "(kdn set encryptkey)         failed (not connected state)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR, kFailure);
    }
    // The lengths come from the DMA and must be checked before the copies below. By the record's
    // offsets the hash has 20 bytes (24 to 43), the salt 16 (44 to 59) and the material 40 (60 to
    // 99).
    if (req->hash_len > NDMP_KDN_KEY_HASH_SIZE || req->salt_len > NDMP_KDN_KEY_SALT_SIZE ||
        req->material_len > NDMP_KDN_KEY_MATERIAL_SIZE) {
        tio__printf(7, "ndmpdKdnSetEncryptkey:    a key field is longer than the record holds\n");
        return reply_error(conn, NDMP_ILLEGAL_ARGS_ERR, kFailure);
    }
    // Zeroed first, so a field shorter than its room is followed by zeros.
    unsigned char record[kRecordSize] = {};
    std::memcpy(record, req->value, sizeof req->value);
    // An empty field is skipped, since its pointer may be null and memcpy must not be given one.
    if (req->hash_len > 0) std::memcpy(record + kHashAt, req->hash, req->hash_len);
    if (req->salt_len > 0) std::memcpy(record + kSaltAt, req->salt, req->salt_len);
    if (req->material_len > 0) std::memcpy(record + kMaterialAt, req->material, req->material_len);
    const bool sent =
        kd::ndmpd::send_request(s->data_pw, s->data_area, kSetEncryptkey, record, sizeof record);
    // Cleared before the result is looked at, so the stack copy goes on both paths.
    explicit_bzero(record, sizeof record);
    if (!sent) {
        // await is not reached on this path, so the slots are wiped here in case part of the
        // record was already written.
        wipe_slots(s->data_area);
        return reply_error(conn, NDMPD_UNDEFINED_ERR, kFailure);
    }
    // await is evaluated before reply_error is called, so the slots are wiped before the DMA gets
    // its reply.
    reply_error(conn, await(s, "ndmpdKdnSetEncryptKey"), kFailure);
}

void ndmpdKdnSetCredentials(ndmp_connection *conn, void *body)
{
    constexpr const char *kFailure =
        "ndmpdKdnSetCredentials: error sending ndmp_kdn_set_credentials reply.\n";
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    auto *req = static_cast<ndmp_kdn_pval_list *>(body);
    // Clears names as well as values when the handler returns. Each length is taken with strlen
    // just before its string is zeroed; afterwards the strings read as empty.
    struct Wipe {
        ndmp_kdn_pval_list *q;
        ~Wipe()
        {
            for (uint32_t i = 0; i < q->pvals_len; ++i) {
                ndmp_pval &p = q->pvals_val[i];
                if (p.name != nullptr) explicit_bzero(p.name, std::strlen(p.name));
                if (p.value != nullptr) explicit_bzero(p.value, std::strlen(p.value));
            }
        }
    } wipe_request{req};
    if (!encrypted(conn, s, "ndmpdKdnSetCredentials", "user credentials", kFailure)) return;
    if (!connected(s)) {
        tio__printf(1, "(kdn set credentials)         failed (not connected state)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR, kFailure);
    }
    int posted = 0;
    // The pairs go out the way ndmpdKdnArgs sends its own, under another request code.
    if (!ndmpdDataBeginRequest(s, NDMPD_KDN_SET_CREDENTIALS) ||
        !ndmpdDataSendEnv(s, nullptr, req->pvals_len, req->pvals_val, &posted)) {
        // Some pairs may already be in the slots when sending fails, so they are cleared before
        // the reply.
        wipe_slots(s->data_area);
        reply_error(conn, NDMPD_UNDEFINED_ERR, kFailure);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                    "ndmpdKdnArgs:    trouble user info to data service\n");
        return;
    }
    reply_error(conn, await(s, "ndmpdKdnSetCredentials"), kFailure);
}

} // extern "C"
