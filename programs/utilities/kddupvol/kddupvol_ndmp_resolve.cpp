// Finding an NDMP host that reaches both drives of the job, so that the
// image data can go from one drive's mover to the other's.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"

namespace
{

// A nil uuid stands for a device that was not given.
bool known(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) != 0;
}

bool this_host(const uu_uuid &uuid)
{
    const cvu_host_id *id = nullptr;
    int ignored = 0;
    // If this host's id can't be read the answer is false, so ndmp_host then takes every host for
    // another one and accepts it.
    return cvu__get_host_id(&id, &ignored) && id != nullptr && uu__compare(&id->host, &uuid) == 0;
}

// A host whose devices are reached through its NDMP server: a host of
// NDMP access, or another host of the domain (this host's devices are
// reached directly).
bool ndmp_host(const qho_host *h)
{
    return h->access_mode == QHO_ACCESS_NDMP || !this_host(h->header.uuid);
}

// The caller owns the host returned and gives it back with qob__free, unless it is kept in a
// device's ref. Null means failure, with the code in *err.
qho_host *fetch_host(const uu_uuid &uuid, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &uuid, &o, err)) return nullptr;
    return reinterpret_cast<qho_host *>(o);
}

// Ownership is as for fetch_host: the device is freed by the caller or kept in a device's ref.
qde_device *fetch_device(const uu_uuid &uuid, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &uuid, &o, err)) return nullptr;
    return reinterpret_cast<qde_device *>(o);
}

// dev addressed as "host:raw device" through the attachment.
void address(dupvol_device *dev, qho_host *host, qde_device *device, qde_attachment *a)
{
    // raw may come to point into this buffer, so it must be used up before the function returns;
    // the path built below is a copy.
    char buf[QDE_RESOLVED_NAME_SIZE];
    const char *raw = a->raw_name;
    int err = 0;
    // Only names holding "$WWN" need resolving. If that fails, raw is set back to the attachment's
    // own name, as the call was given its address and may have changed it.
    if (std::strstr(raw, "$WWN") != nullptr &&
        !qde__resolve_wwn(device, a->raw_name, &raw, buf, sizeof buf, &err))
        raw = a->raw_name;
    std::free(dev->path);
    dev->path = strdup((std::string(host->header.name) + ":" + raw).c_str());
    std::free(dev->name);
    dev->name = strdup(device->header.name);
    dev->uuid = device->header.uuid;
    // The run keeps these pointers without copying the objects, so after this call the caller must
    // not free the host or the device.
    dev->ref.host = host;
    dev->ref.device = device;
    dev->ref.attachment = a;
}

} // namespace

// Walks the input device's attachments and takes the first in-service NDMP host that the output
// device is attached to as well. Returns 1 with both devices addressed through that host and
// run->ndmp set, else 0 with the fetched objects freed; duplicate() then resolves each device by
// itself.
extern "C" int dupvol__resolve_ndmp_devices(dupvol_run *run)
{
    // Devices given only by name have no uuids yet, so they skip this search.
    if (!known(run->in.uuid) || !known(run->out.uuid)) return 0;
    int err = 0;
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_DUPLICATION, 0, &record, &err)) {
        cvwarn("unable to read duplication policy - %s\n", er__get_error(err));
        return 0;
    }
    qde_device *in = fetch_device(run->in.uuid, &err);
    if (in == nullptr) {
        cvwarn("unable to read input device object - %s\n", er__get_error(err));
        return 0;
    }
    qde_device *out = fetch_device(run->out.uuid, &err);
    if (out == nullptr) {
        cvwarn("unable to read output device object - %s\n", er__get_error(err));
        qob__free(&in->header);
        return 0;
    }
    for (qde_attachment *a = in->attachments; a != nullptr; a = a->next) {
        qho_host *host = fetch_host(a->host, &err);
        // A host that can't be read is passed over, and the next attachment may still serve.
        if (host == nullptr) continue;
        if (!ndmp_host(host)) {
            if (run->debug)
                cvprintf("    RDNC: ignoring non-NDMP media server %s\n", host->header.name);
            qob__free(&host->header);
            continue;
        }
        if (!host->in_service) {
            if (run->debug)
                cvprintf("    RDNC: ignoring not-in-service media server %s\n", host->header.name);
            qob__free(&host->header);
            continue;
        }
        // The same host uuid must appear among the output's attachments; the path there can have a
        // different raw name, which is why b is kept apart from a.
        qde_attachment *b = out->attachments;
        while (b != nullptr && uu__compare(&b->host, &a->host) != 0)
            b = b->next;
        if (b == nullptr) {
            qob__free(&host->header);
            continue;
        }
        // The same host is fetched a second time so that each device's ref holds a host object of
        // its own.
        qho_host *out_host = fetch_host(b->host, &err);
        if (out_host == nullptr) {
            qob__free(&host->header);
            // Leaves the loop for the common end, where both devices are freed.
            break;
        }
        address(&run->in, host, in, a);
        address(&run->out, out_host, out, b);
        run->ndmp = 1;
        return 1;
    }
    qob__free(&in->header);
    qob__free(&out->header);
    return 0;
}
