/* Device names: a phantom name "host:raw device", and the names users and
 * programs give ("host:raw", "device@host", a path on this host, a device
 * name) resolved into host, device and attachment objects. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/utilities.h"

namespace
{

using kd::qnp::fail;

// Longest host or device part accepted beside a separator, without the NUL.
constexpr size_t kNameMax = 127;

qho_host *as_host(qob_object *o)
{
    return reinterpret_cast<qho_host *>(o);
}
qde_device *as_device(qob_object *o)
{
    return reinterpret_cast<qde_device *>(o);
}

int fetch_host_by_name(const char *name, qho_host **host, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, name, &o, err)) return 0;
    *host = as_host(o);
    return 1;
}

int fetch_host_by_uuid(const uu_uuid *uuid, qho_host **host, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, uuid, &o, err)) return 0;
    *host = as_host(o);
    return 1;
}

// A failure to learn the own identity counts as another host, so the answer is then false.
bool this_host(const uu_uuid *uuid)
{
    const cvu_host_id *id = nullptr;
    int ignored = 0;
    return cvu__get_host_id(&id, &ignored) && id != nullptr && uu__compare(&id->host, uuid) == 0;
}

// The one device attached to host under raw, and that attachment.
int find_attached(const qho_host *host, const char *raw, qde_device **device,
                  qde_attachment **attachment, int *err)
{
    char uuid[UU_STRING_SIZE];
    uu__to_string(&host->header.uuid, uuid);
    std::string selection = std::string("attach.raw ") + raw + " attach.host " + uuid;
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), 0, &list, err)) return 0;
    int count = list != nullptr ? list->count : 0;
    // Exactly one match is required; with two devices under the same raw name there is no way to
    // tell which is meant.
    if (count != 1) {
        qob__free_object_list(list);
        return fail(err, count == 0 ? QNP_ERR_NOT_CONFIGURED : QNP_ERR_MULTIPLE_ATTACHMENTS);
    }
    qob_object *o = nullptr;
    int ok = qob__fetch_by_uuid(QOB_TYPE_DEVICE, &list->entries[0].uuid, &o, err);
    qob__free_object_list(list);
    if (!ok) return 0;
    qde_device *d = as_device(o);
    // The device may also be attached to other hosts, or to this one under several names, so the
    // host and the resolved name are both compared to find the very attachment.
    for (qde_attachment *a = d->attachments; a != nullptr; a = a->next) {
        if (uu__compare(&a->host, &host->header.uuid) != 0) continue;
        char buf[QDE_RESOLVED_NAME_SIZE];
        const char *resolved = nullptr;
        int werr = 0;
        // An attachment whose name cannot be resolved is skipped, and its error kept apart,
        // because a later one may still match.
        if (!kd::qnp::resolve_raw(d, a, buf, sizeof buf, &resolved, &werr)) continue;
        if (std::strcmp(resolved, raw) == 0) {
            *device = d;
            *attachment = a;
            return 1;
        }
    }
    qob__free(o);
    return fail(err, QNP_ERR_NO_RAW_NAME);
}

// Returns how many attachments the device has on the host and the first of them in list order, or
// null when there are none.
int attachments_on(const qde_device *d, const uu_uuid *host, qde_attachment **first)
{
    int n = 0;
    *first = nullptr;
    for (qde_attachment *a = d->attachments; a != nullptr; a = a->next) {
        if (uu__compare(&a->host, host) != 0) continue;
        if (n++ == 0) *first = a;
    }
    return n;
}

// Picks the host of a device named without one (step 5 of the rules).
int choose_host(int flags, const qde_device *d, qho_host **host, int *err)
{
    bool need_service = (flags & QNP_RESOLVE_HOST_IN_SERVICE) != 0;
    // Hosts already looked at. A device attached twice to the same host would otherwise have it
    // fetched and judged twice.
    std::vector<uu_uuid> tried;
    auto seen = [&](const uu_uuid &u) {
        for (const uu_uuid &t : tried)
            if (uu__compare(&t, &u) == 0) return true;
        return false;
    };
    const qde_attachment *only = d->attachments;
    bool one_host = true;
    for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next)
        if (uu__compare(&a->host, &only->host) != 0) one_host = false;
    if (only == nullptr) return 1; // left to the attachment rule
    // With a single host there is no choice to make. Whether it is in service is checked by
    // qnp__resolve_device afterwards.
    if (one_host) return fetch_host_by_uuid(&only->host, host, err);
    bool passed_over = false;
    // Returns 1 when the host is taken. With hosts A, A, B, where A is out of service and service
    // is required, A is fetched once and released, the second A is skipped and B is chosen.
    auto consider = [&](const uu_uuid &u) -> int {
        if (seen(u)) return 0;
        tried.push_back(u);
        qho_host *h = nullptr;
        int ferr = 0;
        if (!fetch_host_by_uuid(&u, &h, &ferr)) return 0;
        if (need_service && h->in_service == 0) {
            passed_over = true;
            qob__free(&h->header);
            return 0;
        }
        *host = h;
        return 1;
    };
    // This pass only changes the order. If this host is passed over, it is in the tried list and
    // the general pass goes on to the others.
    if (flags & QNP_RESOLVE_PREFER_THIS_HOST) {
        for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next)
            if (this_host(&a->host) && consider(a->host)) return 1;
    }
    for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next)
        if (consider(a->host)) return 1;
    // Reported only if at least one host was turned down for being out of service.
    if (passed_over) return fail(err, QNP_ERR_ALL_HOSTS_OUT_OF_SERVICE);
    return 1;
}

} // namespace

// On success the caller owns the host and the device; on failure all three outputs are null.
int qnp__fetch_host_and_device(const char *name, qho_host **host, qde_device **device,
                               qde_attachment **attachment, int *err)
{
    *err = 0;
    *host = nullptr;
    *device = nullptr;
    *attachment = nullptr;
    // The first colon divides the name, so "h:a:b" is host "h" and raw name "a:b".
    const char *colon = name != nullptr ? std::strchr(name, ':') : nullptr;
    if (colon == nullptr || colon == name) return fail(err, QNP_ERR_NO_HOST_DELIMITER);
    size_t host_len = static_cast<size_t>(colon - name);
    if (host_len > kNameMax) return fail(err, QNP_ERR_BAD_HOST_NAME);
    const char *raw = colon + 1;
    size_t raw_len = std::strlen(raw);
    if (raw_len == 0 || raw_len > kNameMax) return fail(err, QNP_ERR_BAD_DEVICE_NAME);
    std::string host_name(name, host_len);
    qho_host *h = nullptr;
    if (!fetch_host_by_name(host_name.c_str(), &h, err)) return 0;
    // The host is not yet handed out at this point, so it has to be released here.
    if (!find_attached(h, raw, device, attachment, err)) {
        qob__free(&h->header);
        return 0;
    }
    *host = h;
    return 1;
}

// Fills *ref with objects the caller releases through qnp__free_device_ref. When given, resolved
// needs QDE_RESOLVED_NAME_SIZE + 128 bytes: the extra 128 hold a host name of 127 characters and
// the colon.
int qnp__resolve_device(int flags, const char *name, qnp_device_ref *ref, char *resolved, int *err)
{
    *err = 0;
    *ref = qnp_device_ref{};
    if (resolved != nullptr) resolved[0] = '\0';
    if (name == nullptr) name = "";
    // The separator that comes first decides the form: "h:/dev/x" is a host and a raw name,
    // "/dev/x@y" is a path, and text without a separator is a device name.
    size_t at = std::strcspn(name, "/\\:@");
    char sep = name[at];
    bool path = sep == '/' || sep == '\\';
    if (sep == ':') {
        size_t rest = std::strlen(name + at + 1);
        if (at == 0 || at > kNameMax) return fail(err, QNP_ERR_BAD_HOST_NAME);
        if (rest == 0 || rest > kNameMax) return fail(err, QNP_ERR_BAD_DEVICE_NAME);
    } else if (sep == '@') {
        size_t rest = std::strlen(name + at + 1);
        if (at == 0 || at > kNameMax) return fail(err, QNP_ERR_BAD_DEVICE_NAME);
        // An empty host is allowed here: "drive@" is treated like "drive", and the host is chosen
        // below.
        if (rest > kNameMax) return fail(err, QNP_ERR_BAD_HOST_NAME);
    } else if (!path && name[0] == '\0' && !(flags & QNP_RESOLVE_NO_NAME)) {
        return fail(err, QNP_ERR_BAD_DEVICE_NAME);
    }
    // Without object lookups only a path can be answered, and it is returned as given with *ref
    // left empty.
    if (flags & QNP_RESOLVE_NO_OBJECTS) {
        if (!path) return fail(err, QNP_ERR_NEEDS_OBJECTS);
        if (resolved != nullptr) std::snprintf(resolved, QDE_RESOLVED_NAME_SIZE + 128, "%s", name);
        return 1;
    }

    // Releases whatever has been fetched so far. The code is passed by value since callers hand in
    // *err.
    auto failed = [&](int code) {
        qnp__free_device_ref(ref);
        *err = code;
        return 0;
    };
    if (sep == ':') {
        // No cleanup is needed, because that call leaves all its outputs null when it fails.
        if (!qnp__fetch_host_and_device(name, &ref->host, &ref->device, &ref->attachment, err))
            return 0;
    } else if (path) {
        const cvu_host_id *id = nullptr;
        if (!cvu__get_host_id(&id, err)) return 0;
        if (!fetch_host_by_uuid(&id->host, &ref->host, err)) return 0;
        // A path is looked up as a raw name on this very host, using the whole text.
        if (!find_attached(ref->host, name, &ref->device, &ref->attachment, err))
            return failed(*err);
    } else {
        qob_object *o = nullptr;
        std::string device_name = sep == '@' ? std::string(name, at) : std::string(name);
        if (!qob__fetch_by_name(QOB_TYPE_DEVICE, device_name.c_str(), &o, err)) return 0;
        ref->device = as_device(o);
        if (sep == '@' && name[at + 1] != '\0' &&
            !fetch_host_by_name(name + at + 1, &ref->host, err))
            return failed(*err);
    }
    qde_device *d = ref->device;
    if ((flags & QNP_RESOLVE_DEVICE_IN_SERVICE) && d->in_service == 0)
        return failed(QNP_ERR_DEVICE_OUT_OF_SERVICE);
    if (ref->host == nullptr) {
        if (!choose_host(flags, d, &ref->host, err)) return failed(*err);
    }
    // Checked for all forms, because a host that was named, or was the only one, has not passed
    // through the service test of choose_host.
    if (ref->host != nullptr && (flags & QNP_RESOLVE_HOST_IN_SERVICE) && ref->host->in_service == 0)
        return failed(QNP_ERR_HOST_OUT_OF_SERVICE);
    if (ref->host != nullptr && ref->attachment == nullptr) {
        qde_attachment *first = nullptr;
        int n = attachments_on(d, &ref->host->header.uuid, &first);
        if (n == 0) return failed(QNP_ERR_NO_ATTACHMENT);
        // With several attachments on the host the first one is taken, unless the caller asked to
        // leave the choice open; then the attachment stays null and resolved stays empty.
        if (n == 1 || !(flags & QNP_RESOLVE_LEAVE_ATTACHMENT)) ref->attachment = first;
    }
    if (resolved != nullptr && ref->attachment != nullptr) {
        char buf[QDE_RESOLVED_NAME_SIZE];
        const char *raw = nullptr;
        if (!kd::qnp::resolve_raw(d, ref->attachment, buf, sizeof buf, &raw, err))
            return failed(*err);
        // A device on another host always gets its host in front, since the raw name alone would
        // point at this one. For a local device the flag decides.
        bool prefix = ref->host != nullptr &&
                      ((flags & QNP_RESOLVE_PREFIX_HOST) || !this_host(&ref->host->header.uuid));
        if (prefix)
            std::snprintf(resolved, QDE_RESOLVED_NAME_SIZE + 128, "%s:%s", ref->host->header.name,
                          raw);
        else
            std::snprintf(resolved, QDE_RESOLVED_NAME_SIZE + 128, "%s", raw);
    }
    return 1;
}

// The attachment is part of the device and is not freed by itself. Clearing the reference makes a
// second call do nothing.
void qnp__free_device_ref(qnp_device_ref *ref)
{
    if (ref == nullptr) return;
    if (ref->host != nullptr) qob__free(&ref->host->header);
    if (ref->device != nullptr) qob__free(&ref->device->header);
    *ref = qnp_device_ref{};
}
