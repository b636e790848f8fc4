/* The other client requests of module 166: registering with this host's
 * service daemon, NDMP daemon tokens, stopping a process, index imports,
 * serial numbers and taking a device out of service. */
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include <cstdio>
#include <cstring>

#include "core/util/utilities.h"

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
    if (!qsd__connect(d, 0, &h, err)) return 0;
    fill(h->request_body);
    int ok = kd::qsd::exchange(h, message, length, reply_message, false, err);
    if (ok) take(cvd__reply_body(h->conn));
    int e = 0;
    if (!qsd__disconnect(h, &e) && ok) return fail(err, e);
    return ok;
}

} // namespace

int qsd__oos_notice(const char *job, int seconds, char lines[][QSD_OOS_LINE_SIZE])
{
    int n = 0;
    std::snprintf(lines[n++], QSD_OOS_LINE_SIZE, "%s encountered a problem while trying to run",
                  "Keldrin");
    std::snprintf(lines[n++], QSD_OOS_LINE_SIZE,
                  "job %s with this device.  Though the job is retryable", job);
    std::snprintf(lines[n++], QSD_OOS_LINE_SIZE,
                  "immediately, the device has been marked 'not in service'.  It will");
    if (seconds > 0) {
        char duration[40];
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
    cvd_bhandle *h = nullptr;
    if (!kd::qsd::shared_handle(&h, err)) return 0;
    unsigned char *b = h->request_body;
    std::memset(b, 0, QSD_OUT_OF_SERVICE_REQ_LEN - NS_HEADER_SIZE);
    kd::qsd::put_uuid(b + QSD_OOS_DEVICE_AT, device);
    std::strncpy(reinterpret_cast<char *>(b + QSD_OOS_JOB_AT), job, QSD_OOS_JOB_MAX);
    put32(b + QSD_OOS_SECONDS_AT, static_cast<uint32_t>(seconds));
    return kd::qsd::exchange(h, QSD__OUT_OF_SERVICE_REQ_MT, QSD_OUT_OF_SERVICE_REQ_LEN,
                             QSD_STATUS_ONLY, true, err);
}

int qsd__set_sn(const uu_uuid *device, const char *serial, int *err)
{
    *err = 0;
    if (std::strlen(serial) >= QSD_SERIAL_SIZE) return fail(err, QSD_ERR_BAD_SERIAL);
    cvd_bhandle *h = nullptr;
    if (!kd::qsd::shared_handle(&h, err)) return 0;
    unsigned char *b = h->request_body;
    std::memset(b, 0, QSD_SET_SN_REQ_LEN - NS_HEADER_SIZE);
    kd::qsd::put_uuid(b + QSD_SET_SN_DEVICE_AT, device);
    std::memcpy(b + QSD_SET_SN_SERIAL_AT, serial, std::strlen(serial));
    return kd::qsd::exchange(h, QSD__SET_SN_REQ_MT, QSD_SET_SN_REQ_LEN, QSD_STATUS_ONLY, true,
                             err);
}

int qsd__import_qix(cvd_bhandle *handle, const uu_uuid *host, int *err)
{
    std::memset(handle->request_body, 0, QSD_IMPORT_QIX_REQ_LEN - NS_HEADER_SIZE);
    kd::qsd::put_uuid(handle->request_body, host);
    return kd::qsd::exchange(handle, QSD__IMPORT_QIX_REQ_MT, QSD_IMPORT_QIX_REQ_LEN,
                             QSD_STATUS_ONLY, false, err);
}

int qsd__kill(const cvd_cdesc *d, int pid, int *err)
{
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
    if (token != nullptr) std::memcpy(token, cvd__reply_body(handle->conn), QSD_NDMP_TOKEN_SIZE);
    return 1;
}

int qsd__validate_ndmpd_auth_token(cvd_bhandle *handle, const unsigned char *token, int *err)
{
    std::memcpy(handle->request_body, token, QSD_NDMP_TOKEN_SIZE);
    return kd::qsd::exchange(handle, QSD__VAL_NDMPD_AUTH_REQ_MT, QSD_NDMP_TOKEN_LEN,
                             QSD_STATUS_ONLY, false, err);
}
