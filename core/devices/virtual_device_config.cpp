/* Making, checking and removing a virtual device's attach point: locally
 * through the back end, or on the device's media server through its
 * service daemon (module 139, message 1). */
#include "core/devices/internal/virtual_devices_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "core/devices/devices.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"

namespace
{

// Compares the attachment's host with this host's id, then either tests the path, the file system
// and a tape's library here before calling the back end, or sends the operation and the device's
// UUID to the other host. The serving side fetches the device by that UUID and enters
// rvd__configure again, which works locally when the hosts match. Functions that take err return 0
// on failure with the reason in it, and whoever fetches an object frees it.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// Only an absolute path other than "/" without a ".." component may be
// made or removed: the attach point comes from an object an administrator
// typed, and removal deletes a whole tree.
bool acceptable(const char *path)
{
    if (path[0] != '/' || path[1] == '\0') return false;
    for (const char *p = path; *p != '\0';) {
        while (*p == '/')
            ++p;
        // The last component has no slash after it and runs to the end of the string. In /a/..b
        // the second component has n = 3 and passes, while in /a/../b it has n = 2 and is refused.
        const char *end = std::strchr(p, '/');
        size_t n = end != nullptr ? size_t(end - p) : std::strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        p += n;
    }
    return true;
}

// Reads device->attachments without a test, so the caller must have ruled out null.
int remote(int op, const qde_device *device, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &device->attachments->host, &o, err)) return 0;
    cvd_cdesc d{};
    qho__mk_host_cdesc(&d, reinterpret_cast<qho_host *>(o));
    cvd_bhandle *h = nullptr;
    int ok = qsd__connect(&d, 0, &h, err);
    if (ok) {
        // The size in the header counts 16 bytes more than the body. The UUID goes to body offset
        // 4 in network order, where rvd__serve_configure reads it.
        unsigned char body[RVD_CONFIG_REQ_SIZE - 16] = {};
        body[0] = uint8_t(op);
        uu_uuid net;
        uu__to_network(&device->header.uuid, &net);
        std::memcpy(body + 4, &net, 16);
        ns_header header{RVD_MODULE, RVD_CONFIG_REQ_MT, 0, RVD_CONFIG_REQ_SIZE, 0, {}};
        ok = cvd__sar(h->conn, &header, body, err);
        int code = 0;
        if (ok && cvd__error_response(h->conn, &code)) ok = fail(err, code);
        if (ok) ok = cvd__right_type(h->conn, CVD_MODULE_GEN, GEN__STATUS_MT, err);
        int e = 0;
        // The disconnect runs even after a failed exchange, and its own error counts only if
        // nothing failed before, so the first cause is kept.
        if (!qsd__disconnect(h, &e) && ok) ok = fail(err, e);
    }
    qob__free(o);
    return ok;
}

} // namespace

int rvd__configure(int op, const qde_device *device, int *err)
{
    *err = 0;
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, err)) return 0;
    const qde_attachment *a = device->attachments;
    // A device without an attachment has nothing to configure and counts as success.
    if (a == nullptr) return 1;
    if (uu__compare(&a->host, &id->host) != 0) return remote(op, device, err);
    char path[QDE_RAW_NAME_MAX + 1];
    std::snprintf(path, sizeof path, "%s", a->raw_name);
    wst__unmap(path);
    if (!acceptable(path)) return fail(err, RVD_ERR_PATH_TOO_LONG);
    struct stat st;
    // lstat does not follow links, so even a dangling link counts as existing here, and the check
    // below refuses a link to a directory.
    if (op == RVD_CONFIG_CREATE && lstat(path, &st) == 0) return fail(err, RVD_ERR_EXISTS);
    if (op == RVD_CONFIG_CHECK) {
        if (lstat(path, &st) != 0) return fail(err, RVD_ERR_NOT_FOUND);
        if (!S_ISDIR(st.st_mode)) return fail(err, RVD_ERR_NOT_DIR);
    }
    // A tape device that names a library must share its host, whatever the operation.
    if ((device->flags & QDE_KIND_MASK) == QDE_KIND_TAPE && uu__compare(&device->library, &uu__nil) != 0) {
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &device->library, &o, err)) return 0;
        const auto *lib = reinterpret_cast<const qde_device *>(o);
        int ok = 1;
        if (lib->attachments == nullptr)
            ok = fail(err, RVD_ERR_LIBRARY_NO_ATTACH);
        else if (uu__compare(&lib->attachments->host, &a->host) != 0)
            ok = fail(err, RVD_ERR_NOT_COLOCATED);
        qob__free(o);
        if (!ok) return 0;
    }
    return rvl__configure(op, device, err);
}

int rvd__serve_configure(const unsigned char *body, int length, int *err)
{
    *err = 0;
    if (length < RVD_CONFIG_REQ_SIZE - 16) return fail(err, RVD_ERR_BAD_UUID);
    uu_uuid net, uuid;
    std::memcpy(&net, body + 4, 16);
    uu__from_network(&uuid, &net);
    // The nil UUID marks "no object" and is refused before the lookup.
    if (uu__compare(&uuid, &uu__nil) == 0) return fail(err, RVD_ERR_BAD_UUID);
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &uuid, &o, err)) return 0;
    const auto *d = reinterpret_cast<const qde_device *>(o);
    int ok = (d->flags & RVD_FLAG_VIRTUAL) ? rvd__configure(body[0], d, err)
                                           : fail(err, RVD_ERR_NOT_VIRTUAL);
    qob__free(o);
    return ok;
}
