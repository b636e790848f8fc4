/* Opening a referenced device through the device layer, failing over across
 * the in-service hosts it is attached to. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/devices/devices_serial_check.h"
#include "core/messaging/message_output.h"
#include "core/util/utilities.h"

namespace
{

using kd::qnp::fail;

// Opens the device of a reference through wst__open and gives back its handle, or -1 with the
// reason in *err. qnp__open validates the reference and then follows one of three paths: the
// attachment given, the first attachment on the host given, or a search over the hosts beginning
// with this one. Each try goes through open_at, which forms the device name, opens it and may
// close it again after a failed serial number check. A successful search stores the host and
// attachment in the reference, which then holds the fetched host.
bool this_host(const uu_uuid *uuid)
{
    const cvu_host_id *id = nullptr;
    int ignored = 0;
    return cvu__get_host_id(&id, &ignored) && id != nullptr && uu__compare(&id->host, uuid) == 0;
}

// Opens device d at attachment a of host h.
int open_at(qde_device *d, qho_host *h, qde_attachment *a, uint32_t flags, int *err)
{
    char buf[QDE_RESOLVED_NAME_SIZE];
    const char *raw = nullptr;
    if (!kd::qnp::resolve_raw(d, a, buf, sizeof buf, &raw, err)) return -1;
    // A device on this host is opened by its raw name; elsewhere the host name goes in front, so
    // host "h1" and raw name "tape0" give "h1:tape0", the form the phantom provider takes.
    std::string name =
        this_host(&h->header.uuid) ? std::string(raw) : std::string(h->header.name) + ":" + raw;
    // Only the bits in QNP_OPEN_DEVICE_FLAGS are passed down; the others steer this layer.
    int handle = wst__open(&d->header.uuid, name.c_str(),
                           static_cast<int>(flags & QNP_OPEN_DEVICE_FLAGS), err);
    if (handle < 0) return -1;
    *err = 0;
    if (d->flags & 0x80) {
        // Debug mode is optional: its error goes to merr and is printed, so the open still
        // succeeds with *err at 0.
        int merr = 0;
        if (!wst__set_mode(handle, WST_MODE_DEBUG, 15, &merr))
            cvprintf("setting debug mode for %s: %s\n", name.c_str(), er__text_from_code(merr));
    }
    if (flags & QNP_OPEN_NO_SN_CHECK) return handle;
    void *rec = nullptr;
    // A policy that cannot be read does not fail the open, hence the separate error variable; the
    // handle is returned without the serial number check.
    int perr = 0;
    if (!cvcf__get_class(CVCF_CLASS_DEVICES, 0, &rec, &perr)) {
        cvprintf("reading dev policies for %s: %s\n", name.c_str(), er__text_from_code(perr));
        return handle;
    }
    if (static_cast<const cvcf_devices_record *>(rec)->check_serial_numbers != 0 &&
        !qtl__check_sn(handle, &d->header.uuid, d, err)) {
        // The close reports into ignored so that the error from qtl__check_sn stays in *err.
        int ignored = 0;
        wst__close(handle, &ignored);
        return -1;
    }
    return handle;
}

} // namespace

int qnp__open(qnp_device_ref *ref, uint32_t flags, int *err)
{
    *err = 0;
    if (ref == nullptr || ref->device == nullptr) {
        fail(err, QNP_ERR_REF_NO_DEVICE);
        return -1;
    }
    qde_device *d = ref->device;
    // QNP_OPEN_ANY_SERVICE waives this test for the device only; the host tests further down do
    // not look at it.
    if (d->in_service == 0 && !(flags & QNP_OPEN_ANY_SERVICE)) {
        fail(err, QNP_ERR_DEVICE_OUT_OF_SERVICE);
        return -1;
    }
    if (d->attachments == nullptr) {
        fail(err, QNP_ERR_NO_ATTACHMENT);
        return -1;
    }
    // A given attachment is binding: there is no failover, and the host's in_service is not
    // consulted.
    if (ref->attachment != nullptr) {
        if (ref->host == nullptr) {
            fail(err, QNP_ERR_REF_NO_HOST);
            return -1;
        }
        if (uu__compare(&ref->host->header.uuid, &ref->attachment->host) != 0) {
            fail(err, QNP_ERR_REF_HOST_MISMATCH);
            return -1;
        }
        return open_at(d, ref->host, ref->attachment, flags, err);
    }
    if (ref->host != nullptr) {
        if (ref->host->in_service == 0) {
            fail(err, QNP_ERR_HOST_OUT_OF_SERVICE);
            return -1;
        }
        for (qde_attachment *a = d->attachments; a != nullptr; a = a->next) {
            if (uu__compare(&a->host, &ref->host->header.uuid) != 0) continue;
            // Only the first attachment on the given host is tried, and its result is final. The
            // reference changes only on success, so a failed call leaves it as it was.
            int handle = open_at(d, ref->host, a, flags, err);
            if (handle >= 0) ref->attachment = a;
            return handle;
        }
        fail(err, QNP_ERR_NO_ATTACHMENT);
        return -1;
    }
    // Neither: this host's attachment first, then the others in order, each
    // host fetched once.
    std::vector<qde_attachment *> order;
    // Two passes put local attachments first and keep the list order within each group: hosts B,
    // A, C, with A being this host, are tried as A, B, C.
    for (qde_attachment *a = d->attachments; a != nullptr; a = a->next)
        if (this_host(&a->host)) order.push_back(a);
    for (qde_attachment *a = d->attachments; a != nullptr; a = a->next)
        if (!this_host(&a->host)) order.push_back(a);
    std::vector<uu_uuid> fetched;
    // An open error outranks a fetch error whichever came last: an open failing with 7 and a later
    // fetch failing with 9 give 7.
    int last_open = 0, last_fetch = 0;
    bool any_in_service = false;
    for (qde_attachment *a : order) {
        bool seen = false;
        for (const uu_uuid &u : fetched)
            if (uu__compare(&u, &a->host) == 0) seen = true;
        if (seen) continue;
        // Noted before the fetch, so a host that cannot be fetched or is out of service is not
        // asked again, and just its first attachment is tried.
        fetched.push_back(a->host);
        qob_object *o = nullptr;
        int ferr = 0;
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &a->host, &o, &ferr)) {
            last_fetch = ferr;
            continue;
        }
        auto *h = reinterpret_cast<qho_host *>(o);
        if (h->in_service == 0) {
            qob__free(o);
            // This counts attachments, not hosts; a sole attachment gets the precise error instead
            // of the one for all hosts.
            if (order.size() == 1) {
                fail(err, QNP_ERR_HOST_OUT_OF_SERVICE);
                return -1;
            }
            continue;
        }
        any_in_service = true;
        int oerr = 0;
        int handle = open_at(d, h, a, flags, &oerr);
        if (handle >= 0) {
            // The host is not freed on this path because the reference now points to it.
            ref->host = h;
            ref->attachment = a;
            return handle;
        }
        last_open = oerr;
        qob__free(o);
    }
    *err = last_open != 0    ? last_open
           : last_fetch != 0 ? last_fetch
           : any_in_service  ? QNP_ERR_CANNOT_OPEN
                             : QNP_ERR_ALL_HOSTS_OUT_OF_SERVICE;
    return -1;
}
