/* The other client requests of module 166: registering with this host's
 * service daemon, NDMP daemon tokens, stopping a process, index imports,
 * serial numbers and taking a device out of service. */
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

using kd::qsd::fail;
using kd::qsd::get32;
using kd::qsd::put32;

namespace
{

// Opens a connection of its own to the service daemon of d, runs one
// exchange and closes it; the exchange's error comes first.
template <typename Fill, typename Take>
int own_connection(const cvd_cdesc *d, int message, int length, int reply_message, Fill fill,
                   Take take, int *err)
{
    *err = 0;
    cvd_bhandle *h = nullptr;
    // Nothing needs closing when the connect fails. From here on every path goes through
    // qsd__disconnect.
    if (!qsd__connect(d, 0, &h, err)) return 0;
    fill(h->request_body);
    int ok = kd::qsd::exchange(h, message, length, reply_message, false, err);
    // The reply is read through the handle's connection, so take must copy what it wants before
    // the disconnect below.
    if (ok) take(cvd__reply_body(h->conn));
    // The disconnect gets its own error variable so that it cannot overwrite the error of a failed
    // exchange. After a good exchange its failure is returned, although the daemon has by then
    // answered the request.
    int e = 0;
    if (!qsd__disconnect(h, &e) && ok) return fail(err, e);
    return ok;
}

} // namespace

// Fills lines from index 0 and returns how many were used: five with a time limit, four without.
// The caller's array must hold five. A line longer than QSD_OOS_LINE_SIZE, for instance through a
// long job name, is cut by snprintf.
int qsd__oos_notice(const char *job, int seconds, char lines[][QSD_OOS_LINE_SIZE])
{
    int n = 0;
    std::snprintf(lines[n++], QSD_OOS_LINE_SIZE, "%s encountered a problem while trying to run",
                  "Keldrin");
    std::snprintf(lines[n++], QSD_OOS_LINE_SIZE,
                  "job %s with this device.  Though the job is retryable", job);
    std::snprintf(lines[n++], QSD_OOS_LINE_SIZE,
                  "immediately, the device has been marked 'not in service'.  It will");
    // Zero or a negative value means no automatic return to service, and the text then names only
    // the operator.
    if (seconds > 0) {
        char duration[40];
        // Whole minutes are shown as minutes and anything else as seconds: 60 gives "1 minute",
        // 120 gives "2 minutes" and 90 gives "90 seconds".
        if (seconds % 60 != 0)
            std::snprintf(duration, sizeof duration, "%d seconds", seconds);
        else
            std::snprintf(duration, sizeof duration, "%d minute%s", seconds / 60,
                          seconds == 60 ? "" : "s");
        std::snprintf(lines[n++], QSD_OOS_LINE_SIZE,
                      "remain so for %s or until the operator manually", duration);
        std::snprintf(lines[n++], QSD_OOS_LINE_SIZE, "places it in service.");
    } else {
        std::snprintf(lines[n++], QSD_OOS_LINE_SIZE,
                      "remain so until the operator manually places it in service.");
    }
    return n;
}

int qsd__out_of_service(const uu_uuid *device, const char *job, int seconds, int *err)
{
    *err = 0;
    // The administrative server's own daemon does the work directly instead of sending itself a
    // request.
    if (cvu__is_local_admin_qsd()) return qsd__local_out_of_service(device, job, seconds, err);
    cvd_bhandle *h = nullptr;
    if (!kd::qsd::shared_handle(&h, err)) return 0;
    unsigned char *b = h->request_body;
    // The body is reused between requests, so it is cleared to its full length, which is the
    // request length less the header. Unset bytes then go out as 0.
    std::memset(b, 0, QSD_OUT_OF_SERVICE_REQ_LEN - NS_HEADER_SIZE);
    kd::qsd::put_uuid(b + QSD_OOS_DEVICE_AT, device);
    // Copies at most QSD_OOS_JOB_MAX characters; a longer job name is cut, not refused.
    std::strncpy(reinterpret_cast<char *>(b + QSD_OOS_JOB_AT), job, QSD_OOS_JOB_MAX);
    put32(b + QSD_OOS_SECONDS_AT, static_cast<uint32_t>(seconds));
    return kd::qsd::exchange(h, QSD__OUT_OF_SERVICE_REQ_MT, QSD_OUT_OF_SERVICE_REQ_LEN,
                             QSD_STATUS_ONLY, true, err);
}

int qsd__set_sn(const uu_uuid *device, const char *serial, int *err)
{
    *err = 0;
    // Tested before the choice between local and remote, so both ways refuse the same serial
    // numbers.
    if (std::strlen(serial) >= QSD_SERIAL_SIZE) return fail(err, QSD_ERR_BAD_SERIAL);
    if (cvu__is_local_admin_qsd()) return qsd__local_set_sn(device, serial, err);
    cvd_bhandle *h = nullptr;
    if (!kd::qsd::shared_handle(&h, err)) return 0;
    unsigned char *b = h->request_body;
    std::memset(b, 0, QSD_SET_SN_REQ_LEN - NS_HEADER_SIZE);
    kd::qsd::put_uuid(b + QSD_SET_SN_DEVICE_AT, device);
    // Copied without its NUL; the cleared body supplies it.
    std::memcpy(b + QSD_SET_SN_SERIAL_AT, serial, std::strlen(serial));
    return kd::qsd::exchange(h, QSD__SET_SN_REQ_MT, QSD_SET_SN_REQ_LEN, QSD_STATUS_ONLY, true,
                             err);
}

int qsd__import_qix(cvd_bhandle *handle, const uu_uuid *host, int *err)
{
    // Runs on the caller's connection, which stays open afterwards. The host's identifier is
    // placed at the very start of the body.
    std::memset(handle->request_body, 0, QSD_IMPORT_QIX_REQ_LEN - NS_HEADER_SIZE);
    kd::qsd::put_uuid(handle->request_body, host);
    return kd::qsd::exchange(handle, QSD__IMPORT_QIX_REQ_MT, QSD_IMPORT_QIX_REQ_LEN,
                             QSD_STATUS_ONLY, false, err);
}

int qsd__kill(const cvd_cdesc *d, int pid, int *err)
{
    // The connection goes to the daemon described by d, so pid is a process number on that
    // daemon's host. The answer is a bare status, which is why the function that takes the reply
    // does nothing.
    return own_connection(
        d, QSD__KILL_REQ_MT, QSD_KILL_REQ_LEN, QSD_STATUS_ONLY,
        [&](unsigned char *b) {
            std::memset(b, 0, QSD_KILL_REQ_LEN - NS_HEADER_SIZE);
            put32(b, static_cast<uint32_t>(pid));
        },
        [](const unsigned char *) {}, err);
}

int qsd__register(qsd_register_info *info, int *err)
{
    *info = qsd_register_info{};
    // Goes to this host's own daemon through cvd__local_cdesc with an empty body. As info was
    // cleared beforehand, it stays all zero if the connect or the exchange fails.
    return own_connection(
        &cvd__local_cdesc, QSD__REGISTER_REQ_MT, QSD_EMPTY_REQ_LEN, QSD__REGISTER_RES_MT,
        [](unsigned char *) {},
        [&](const unsigned char *r) {
            info->kdsd = r[QSD_REGISTER_KDSD_AT];
            info->is_job = r[QSD_REGISTER_IS_JOB_AT];
            info->is_priv = r[QSD_REGISTER_IS_PRIV_AT];
            info->os = r[QSD_REGISTER_OS_AT];
            kd::qsd::get_uuid(r + QSD_REGISTER_USER_AT, &info->user);
        },
        err);
}

int qsd__inq_ndmpd(cvd_bhandle *handle, unsigned char *token, int *err)
{
    if (!kd::qsd::exchange(handle, QSD__INQ_NDMPD_REQ_MT, QSD_EMPTY_REQ_LEN,
                           QSD__INQ_NDMPD_RES_MT, false, err))
        return 0;
    // A null token lets a caller ask without keeping the answer. Otherwise the buffer must hold
    // QSD_NDMP_TOKEN_SIZE bytes; they are raw bytes without a terminator.
    if (token != nullptr) std::memcpy(token, cvd__reply_body(handle->conn), QSD_NDMP_TOKEN_SIZE);
    return 1;
}

int qsd__validate_ndmpd_auth_token(cvd_bhandle *handle, const unsigned char *token, int *err)
{
    // Reads exactly QSD_NDMP_TOKEN_SIZE bytes from token, zero bytes included, so it must not be a
    // shorter string. A return of 1 means that the daemon accepted it.
    std::memcpy(handle->request_body, token, QSD_NDMP_TOKEN_SIZE);
    return kd::qsd::exchange(handle, QSD__VAL_NDMPD_AUTH_REQ_MT, QSD_NDMP_TOKEN_LEN,
                             QSD_STATUS_ONLY, false, err);
}

namespace
{

// A request without a body answered by a STATUS or a one-word reply.
int no_body(cvd_bhandle *h, int message, int reply_message, int *word, int *err)
{
    if (!kd::qsd::exchange(h, message, QSD_EMPTY_REQ_LEN, reply_message, false, err)) return 0;
    // Pass null for word when the answer is a bare status. On failure word is left as it was, so a
    // caller that needs a default sets it beforehand.
    if (word != nullptr) *word = static_cast<int>(get32(cvd__reply_body(h->conn)));
    return 1;
}

} // namespace

int qsd__get_host_id(cvd_bhandle *handle, cvu_host_id *id, int *err)
{
    *id = cvu_host_id{};
    if (!kd::qsd::exchange(handle, QSD__GET_HOST_ID_REQ_MT, QSD_EMPTY_REQ_LEN,
                           QSD__GET_HOST_ID_RES_MT, false, err))
        return 0;
    const unsigned char *r = cvd__reply_body(handle->conn);
    // The bytes left for the address text: the length in the header covers header and body, so the
    // header and the fixed fields are taken off. A reply that ends 10 bytes after the fixed fields
    // gives 10.
    int room = static_cast<int>(cvd__reply_header(handle->conn)->length) - NS_HEADER_SIZE -
               QSD_GET_HOST_ID_ADDRESSES_AT;
    const char *text = reinterpret_cast<const char *>(r + QSD_GET_HOST_ID_ADDRESSES_AT);
    // The text must end inside the reply, or turning it into a list would read past the received
    // bytes. Even an empty list needs its NUL, so a room of 0 is refused.
    if (room < 1 || std::memchr(text, '\0', static_cast<size_t>(room)) == nullptr)
        return fail(err, CVD_ERR_BAD_RESPONSE);
    kd::qsd::get_uuid(r + QSD_HOST_ID_HOST_AT, &id->host);
    kd::qsd::get_uuid(r + QSD_HOST_ID_ADMIN_AT, &id->admin);
    return tx__string_to_text_list(text, &id->admin_ips, err);
}

int qsd__set_host_id(cvd_bhandle *handle, const cvu_host_id *id, int *err)
{
    *err = 0;
    char *joined = nullptr;
    if (id->admin_ips != nullptr && !tx__text_list_to_string(id->admin_ips, &joined, err)) return 0;
    // Copied so that the joined text can be freed at once and no later return has to do it.
    // Without a list of addresses the text is empty.
    std::string addresses = joined != nullptr ? joined : "";
    mm__free("CVqsd/addresses text", joined);
    // Both texts are cut to their limits instead of being refused.
    if (addresses.size() > QSD_ADDRESSES_MAX) addresses.resize(QSD_ADDRESSES_MAX);
    // strnlen stops at the end of the array, so a name that fills dist_name without a NUL is still
    // read correctly.
    std::string name(id->dist_name, strnlen(id->dist_name, sizeof id->dist_name));
    if (name.size() > QSD_DIST_NAME_MAX) name.resize(QSD_DIST_NAME_MAX);
    unsigned char *b = handle->request_body;
    kd::qsd::put_uuid(b + QSD_HOST_ID_HOST_AT, &id->host);
    kd::qsd::put_uuid(b + QSD_HOST_ID_ADMIN_AT, &id->admin);
    put32(b + QSD_SET_HOST_ID_KEY_SIZE_AT, static_cast<uint32_t>(id->cert_key_size));
    put32(b + QSD_SET_HOST_ID_ADDRESSES_LEN_AT, static_cast<uint32_t>(addresses.size()));
    put32(b + QSD_SET_HOST_ID_NAME_LEN_AT, static_cast<uint32_t>(name.size()));
    unsigned char *at = b + QSD_SET_HOST_ID_ADDRESSES_AT;
    // The two texts lie one after the other, each with its NUL. With 8 characters of addresses and
    // a name of 5, the addresses take bytes 0 to 8 and the name bytes 9 to 14. The length fields
    // carry 8 and 5, without the NULs.
    std::memcpy(at, addresses.c_str(), addresses.size() + 1);
    std::memcpy(at + addresses.size() + 1, name.c_str(), name.size() + 1);
    // Adds the text lengths alone, 13 in that example, to the fixed request length.
    int length = QSD_SET_HOST_ID_REQ_LEN + static_cast<int>(addresses.size() + name.size());
    return kd::qsd::exchange(handle, QSD__SET_HOST_ID_REQ_MT, length, QSD_STATUS_ONLY, false,
                             err);
}

int qsd__inq_daemons(cvd_bhandle *handle, tx_text_list **daemons, int *err)
{
    *daemons = nullptr;
    if (!kd::qsd::exchange(handle, QSD__INQ_DAEMONS_REQ_MT, QSD_EMPTY_REQ_LEN,
                           QSD__INQ_DAEMONS_RES_MT, false, err))
        return 0;
    const unsigned char *r = cvd__reply_body(handle->conn);
    // The reply only announces the list, which follows on the same connection. Both numbers are
    // taken out first because cvd__read_tlist is handed the handle's reply buffers to work in.
    int time = static_cast<int>(get32(r + QSD_INQ_DAEMONS_TIME_AT));
    int bytes = static_cast<int>(get32(r + QSD_INQ_DAEMONS_BYTES_AT));
    if (cvd__read_tlist(handle->conn, time, 0, bytes, handle->reply_header, handle->reply_body,
                        CVD_BUFFER_SIZE, &handle->request_header, handle->request_body, daemons,
                        err))
        return 1;
    handle->conn = nullptr; // a failed transfer closed the connection
    return 0;
}

int qsd__get_ifaceixd(cvd_bhandle *handle, int *index, int *err)
{
    *index = -1;
    // The index stays at the preset -1 when the exchange fails, so 0 can be a real answer.
    return no_body(handle, QSD__GET_IFACEIXD_REQ_MT, QSD__GET_IFACEIXD_RES_MT, index, err);
}

int qsd__reload_host_obj(cvd_bhandle *handle, int *err)
{
    return no_body(handle, QSD__RELOAD_HOST_OBJ_REQ_MT, QSD_STATUS_ONLY, nullptr, err);
}

int qsd__set_certified(cvd_bhandle *handle, int *err)
{
    return no_body(handle, QSD__SET_CERTIFIED_REQ_MT, QSD_STATUS_ONLY, nullptr, err);
}

int qsd__get_policy_change_mask(cvd_bhandle *handle, int *mask, int *err)
{
    // Unlike the interface index, mask has no preset value: on failure it keeps what the caller
    // had in it.
    return no_body(handle, QSD__GET_CHANGE_MASK_REQ_MT, QSD__GET_CHANGE_MASK_RES_MT, mask, err);
}

int qsd__set_qix_state(cvd_bhandle *handle, const uu_uuid *host, int state, int code,
                       int exit_value, int *err)
{
    unsigned char *b = handle->request_body;
    std::memset(b, 0, QSD_SET_QIX_STATE_REQ_LEN - NS_HEADER_SIZE);
    // The state travels as one byte, so values outside 0 to 255 lose their upper bits. The code
    // and exit value below travel as full 32-bit words, and negative ones come through the cast
    // unchanged in their bits.
    b[QSD_QIX_STATE_AT] = static_cast<unsigned char>(state);
    put32(b + QSD_QIX_ERROR_AT, static_cast<uint32_t>(code));
    put32(b + QSD_QIX_EXIT_AT, static_cast<uint32_t>(exit_value));
    kd::qsd::put_uuid(b + QSD_QIX_HOST_AT, host);
    return kd::qsd::exchange(handle, QSD__SET_QIX_STATE_REQ_MT, QSD_SET_QIX_STATE_REQ_LEN,
                             QSD_STATUS_ONLY, false, err);
}
