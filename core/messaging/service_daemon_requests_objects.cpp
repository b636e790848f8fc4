/* The requests that change or read host and device objects at the
 * administrative server: taking a device out of service after a failed job,
 * a drive's serial number, whether a host is trusted, and a host's
 * certified mark. Inside the administrative server's service daemon they
 * run here; elsewhere they travel over the shared connection. */
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include <cstring>

#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"

using kd::qsd::fail;

namespace
{

// The object of type with uuid, freed on leaving.
struct Fetched {
    qob_object *object = nullptr;
    Fetched() = default;
    Fetched(const Fetched &) = delete;
    Fetched &operator=(const Fetched &) = delete;
    ~Fetched() { qob__free(object); }
    int fetch(int type, const uu_uuid *uuid, int *err)
    {
        return qob__fetch_by_uuid(type, uuid, &object, err);
    }
};

int update(const qob_object *object, int *err)
{
    return qob__exec(object, nullptr, QOB_OP_UPDATE, nullptr, err);
}

} // namespace

int qsd__local_out_of_service(const uu_uuid *device, const char *job, int seconds, int *err)
{
    *err = 0;
    if (!cvu__is_admin_host()) return fail(err, QSD_ERR_NOT_ADMIN_HOST);
    Fetched f;
    if (!f.fetch(QOB_TYPE_DEVICE, device, err)) return 0;
    char lines[QSD_OOS_NOTICE_LINES][QSD_OOS_LINE_SIZE];
    int n = qsd__oos_notice(job, seconds, lines);
    auto *d = reinterpret_cast<qde_device *>(f.object);
    // A device out of service already keeps its notice and return time.
    if (!d->in_service) return 1;
    d->flags |= QSD_DEVICE_OUT_OF_SERVICE_FLAG;
    d->in_service = 0;
    d->rts_interval = static_cast<uint32_t>(seconds);
    if (seconds > 0) d->rts_time = static_cast<uint32_t>(kd::qsd::now() + seconds);
    if (!update(f.object, err)) return 0;
    tx_text_list *notice = nullptr;
    for (int i = 0; i < n; ++i)
        if (lines[i][0] != '\0' && !tx__add_to_text_list(&notice, lines[i], 0, err)) {
            tx__free_text_list(&notice);
            return 0;
        }
    int ok = qob__set_supp(QOB_TYPE_DEVICE, device, QSD_OOS_REASON_TAG, notice, err);
    tx__free_text_list(&notice);
    return ok;
}

int qsd__local_set_sn(const uu_uuid *device, const char *serial, int *err)
{
    *err = 0;
    if (!cvu__is_admin_host()) return fail(err, QSD_ERR_NOT_ADMIN_HOST);
    Fetched f;
    if (!f.fetch(QOB_TYPE_DEVICE, device, err)) return 0;
    auto *d = reinterpret_cast<qde_device *>(f.object);
    std::memset(d->serial, 0, sizeof d->serial);
    std::strncpy(d->serial, serial, QDE_SERIAL_MAX);
    return update(f.object, err);
}

int qsd__local_trust(const uu_uuid *host, int *trusted, int *err)
{
    *err = 0;
    *trusted = 0;
    if (!cvu__is_admin_host()) return fail(err, QSD_ERR_NOT_ADMIN_HOST);
    Fetched f;
    if (!f.fetch(QOB_TYPE_HOST, host, err)) return 0;
    const auto *h = reinterpret_cast<const qho_host *>(f.object);
    *trusted = (h->roles & (QHO_ROLE_ADMIN | QHO_ROLE_MEDIASERVER)) != 0 ? 1 : 0;
    return 1;
}

int qsd__local_set_certified(const uu_uuid *host, int *err)
{
    *err = 0;
    if (!cvu__is_admin_host()) return fail(err, QSD_ERR_NOT_ADMIN_HOST);
    Fetched f;
    if (!f.fetch(QOB_TYPE_HOST, host, err)) return 0;
    auto *h = reinterpret_cast<qho_host *>(f.object);
    if (h->flags & QHO_FLAG_CERTIFIED) return 1;
    h->flags |= QHO_FLAG_CERTIFIED;
    return update(f.object, err);
}

int qsd__trust(const uu_uuid *host, int *trusted, int *err)
{
    *err = 0;
    *trusted = 0;
    if (cvu__is_admin_host()) return qsd__local_trust(host, trusted, err);
    cvd_bhandle *h = nullptr;
    if (!kd::qsd::shared_handle(&h, err)) return 0;
    std::memset(h->request_body, 0, QSD_TRUST_REQ_LEN - NS_HEADER_SIZE);
    kd::qsd::put_uuid(h->request_body + QSD_TRUST_HOST_AT, host);
    if (!kd::qsd::exchange(h, QSD__TRUST_REQ_MT, QSD_TRUST_REQ_LEN, QSD__TRUST_RES_MT, true, err))
        return 0;
    *trusted = cvd__reply_body(h->conn)[QSD_TRUST_RES_TRUSTED_AT] != 0 ? 1 : 0;
    return 1;
}
