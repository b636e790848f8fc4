// The device of a job: an attachment selection in the job's local data
// names the media server that reaches the device.
#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "programs/kdtar/internal/kdtar_internal.h"

namespace kd::qtar
{

namespace
{

bool is_nil(const uu_uuid &u)
{
    static const uu_uuid nil{};
    return uu__compare(&u, &nil) == 0;
}

// Names longer than this are cut, as the device name's buffer is.
constexpr size_t kDeviceNameMax = 255;

} // namespace

bool select_attachment_host(const rj_rsrc *resources, const qde_device *device, uu_uuid *host)
{
    for (const rj_rsrc *r = resources; r; r = r->next) {
        if (r->type != RJ_RSRC_DEVICE) continue;
        if (is_nil(r->first) && !is_nil(r->second)) {
            for (const qde_attachment *a = device->attachments; a; a = a->next)
                if (uu__compare(&a->host, &r->second) == 0) {
                    *host = r->second;
                    return true;
                }
        } else if (uu__compare(&r->first, &device->header.uuid) == 0 && !is_nil(r->second)) {
            *host = r->second;
            return true;
        }
    }
    return false;
}

std::string device_for_job(const rj_job *job, const char *device)
{
    int err = 0;
    std::string name = device;
    qob_object *object = nullptr;
    if (job->resources && qob__fetch_by_name(QOB_TYPE_DEVICE, device, &object, &err)) {
        uu_uuid host{};
        qob_object *host_object = nullptr;
        if (select_attachment_host(job->resources, reinterpret_cast<qde_device *>(object), &host) &&
            qob__fetch_by_uuid(QOB_TYPE_HOST, &host, &host_object, &err) && host_object->name) {
            name = (std::string(device) + "@" + host_object->name).substr(0, kDeviceNameMax);
        }
        qob__free(host_object);
        qob__free(object);
    }
    return name;
}

} // namespace kd::qtar
