/* Sessions and the devices an operation needs: opening them with patience
 * while they are busy, and ending an operation. */
#include "core/media/internal/library_manager_internal.h"

#include "core/devices/devices.h"
#include "core/devices/devices_serial_check.h"
#include "platform/memory/memory.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace kd::lm
{

namespace
{

// Decides whether out_of_patience tries again; any other code ends the attempts at once.
bool busy(int code)
{
    return code == 16 || code == ER_SYSTEM_BASE + EBUSY || code == WST_ERR_BUSY ||
           code == TH_ERR_BUSY;
}

// One open attempt of the device.
int open_once(lm_handle *h, int *err)
{
    lm_handle *lib = library();
    if (h->which == LM_WHICH_DRIVE) {
        // The device number goes into the handle only when the open succeeded, so a failed attempt
        // leaves the handle unchanged.
        int dev = wst__open(&h->uuid, h->rawname.c_str(), O_RDWR, err);
        if (dev < 0) return 0;
        *err = 0;
        h->dev = dev;
        return 1;
    }
    th_open_request req{};
    req.name = h->rawname.c_str();
    req.dev_handle = -1;
    req.uuid = h->uuid;
    if (h->zantu) req.flags |= TH_OPEN_LIBRARY_SERVER;
    // The mode is chosen only for a library that reports barcodes by object; for others neither
    // flag is set.
    if (h->barcodes_by_object) req.flags |= h->read_barcodes ? TH_OPEN_MODE4 : TH_OPEN_MODE3;
    if (h->debug) req.flags |= TH_OPEN_TRACE | TH_OPEN_REPORT_ERRORS;
    int o1 = 0, o2 = 0, o3 = 0;
    int dev = th__open(&req, &o1, &o2, &o3, lib != nullptr ? lib->zan_setup : 0, err);
    if (dev < 0) return 0;
    h->dev = dev;
    return 1;
}

// Opens, retrying every 3 seconds while the device is busy and the
// handle's patience lasts.
int out_of_patience(lm_handle *h, int *err)
{
    for (;;) {
        // Returns 1 once the device is open. With a patience of 10 there are at most five attempts
        // with 12 seconds of waiting (10, 7, 4, 1, -2); with 0 there is a single attempt.
        if (open_once(h, err)) return 1;
        if (!busy(*err)) return 0;
        *err = h->which == LM_WHICH_LIBRARY ? LM_ERR_HANDLER_IN_USE : LM_ERR_DRIVE_IN_USE;
        if (h->patience <= 0) return 0;
        sleep(3);
        // The waiting is charged to the handle itself, so patience has to be set anew before each
        // open, as initialize does.
        h->patience -= 3;
    }
}

} // namespace

// Opens a handle's device, or does nothing if it is open already. On failure the device is closed
// again and err keeps the first reason.
int open_device(lm_handle *h, int *err)
{
    *err = 0;
    if (h->device_open) return 1;
    lm_handle *lib = library();
    bool debug = lib != nullptr && lib->debug && std::getenv("KD_DDB") == nullptr;
    int e = 0;
    if (debug) wst__set_mode(-1, WST_MODE_DEBUG, 0x80f, &e);
    // The lookup is made for its effect on this handle: names_resolved is tested again below, and
    // the returned pointer and error are not used.
    if (!h->names_resolved) {
        lm_handle *again = nullptr;
        lm__get_handle(&h->uuid, h->which, LM_ANY, &again, &e);
    }
    int rc = 0;
    if (!h->names_resolved) {
        *err = LM_ERR_NO_ATTACH_POINT;
    } else if (out_of_patience(h, err)) {
        rc = 1;
        // Set before the serial number check, because the cleanup at the end closes the device
        // only if this is set.
        h->device_open = true;
        if (debug) wst__set_mode(-1, WST_MODE_DEBUG, WST_DBG_DEFAULT, &e);
        if (h->which == LM_WHICH_DRIVE) {
            if (debug) wst__set_mode(h->dev, WST_MODE_DEBUG, 15, &e);
            if (lib != nullptr) h->virtual_lib = lib->virtual_lib;
        }
        State *s = state();
        if (s->check_sn) {
            // The check needs a plain device handle. A drive has it in dev, while a library must
            // be asked for the one beneath its own handle.
            int dev = h->which == LM_WHICH_DRIVE
                          ? h->dev
                          : th__set_mode(h->dev, TH_MODE_DEVICE_HANDLE, 0, &e);
            if (!qtl__check_sn(dev, &h->uuid, nullptr, err)) rc = 0;
        }
    }
    if (!rc) {
        if (debug) {
            wt(7, "(open_device) %s open failed: %s\n",
               h->which == LM_WHICH_LIBRARY ? "library" : "drive", err_text(*err));
            wst__set_mode(-1, WST_MODE_DEBUG, WST_DBG_DEFAULT, &e);
        }
        // Closes into e, so that the reason for the failed open is not overwritten.
        if (h->device_open) close_device(h, &e);
    }
    return rc;
}

int close_device(lm_handle *h, int *err)
{
    *err = 0;
    if (!h->device_open) return fail(err, LM_ERR_DEVICE_NOT_OPEN);
    int ok = h->which == LM_WHICH_LIBRARY ? th__close(h->dev, err) : wst__close(h->dev, err);
    if (ok) {
        // The handle is marked closed only if the close worked; after a failure it keeps its
        // device number and still counts as open.
        h->device_open = false;
        h->dev = -1;
    }
    return ok;
}

// Compares pointers with the registered handles without looking into h. Slot 0 is not searched, as
// drive handles start at 1.
bool check_drive_handle(const lm_handle *h)
{
    State *s = state();
    if (s == nullptr || h == nullptr) return false;
    for (size_t i = 1; i < s->handles.size(); ++i)
        if (s->handles[i] == h) return true;
    return false;
}

// Returns the session's drive only if it is a drive handle and is still in the handle array;
// otherwise null with err set.
lm_handle *get_drive(lm_session *session, int *err)
{
    *err = 0;
    lm_handle *d = session != nullptr ? session->drive : nullptr;
    if (d == nullptr) {
        fail(err, LM_ERR_NO_SESSION_DRIVE);
        return nullptr;
    }
    if (d->which != LM_WHICH_DRIVE) {
        wt(1, "    LMgetd: session=%p, handle.which = %d, devname=%s\n",
           static_cast<void *>(session), d->which, d->devname.c_str());
        fail(err, LM_ERR_WRONG_HANDLE);
        return nullptr;
    }
    if (!check_drive_handle(d)) {
        wt(7,
           "    LMdval: drive handle %p (dte 0x%x) unexpectedly not found in drive handle array\n",
           static_cast<void *>(d), d->dte);
        fail(err, LM_ERR_NO_SESSION_DRIVE);
        return nullptr;
    }
    return d;
}

int get_drive_by_index(int index, lm_handle **h, int *err)
{
    *err = 0;
    State *s = state();
    // Callers count drives from 0 but the array keeps them from slot 1. With 3 slots, indexes 0
    // and 1 are valid and 2 is refused. A slot may also be empty.
    if (s == nullptr || index < 0 || size_t(index) + 1 >= s->handles.size() ||
        s->handles[size_t(index) + 1] == nullptr)
        return fail(err, LM_ERR_NO_DRIVE_HANDLE);
    *h = s->handles[size_t(index) + 1];
    return 1;
}

// Opens what an operation needs as told by flags, the drive first. An operation that succeeded
// here is ended with terminate.
int initialize(lm_session *session, int flags, int patience, int *err)
{
    *err = 0;
    if (flags & kInitDrive) {
        lm_handle *d = get_drive(session, err);
        if (d == nullptr) return 0;
        // A drive gets one retry after 3 seconds whatever the caller's patience, which applies to
        // the library alone.
        d->patience = 3;
        if (!open_device(d, err)) return 0;
    }
    if (flags & kInitLibrary) {
        lm_handle *lib = library();
        if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
        lib->patience = patience;
        if (!open_device(lib, err)) {
            int e = 0;
            // Closes a drive opened just above, unless the session holds its devices. The separate
            // error variable keeps the reason the library did not open.
            terminate(session, &e);
            return 0;
        }
        int e = 0;
        if (lib->zantu && session != nullptr)
            lib->zan_session = th__set_zanhandle(lib->dev, session->zan_handle, &e);
        if (!lib->display_refreshed) refresh_mh_display();
    }
    return 1;
}

int terminate(lm_session *session, int *err)
{
    *err = 0;
    // A session that holds its devices runs several operations on one open; nothing is flushed or
    // closed until the flag is cleared.
    if (session != nullptr && session->hold_devices) return 1;
    State *s = state();
    if (s == nullptr) return fail(err, LM_ERR_NOT_INITIALIZED);
    if (trace_level() != 0) wt(1, "    LMti: terminate, terminate_mh=%d\n", 0);
    // Flushed before the devices are closed, and the result of this call is the result of
    // terminate; errors in closing are dropped.
    int rc = lm__flush(0, err);
    lm_handle *lib = library();
    int e = 0;
    if (lib != nullptr && lib->zantu && lib->device_open)
        th__set_zanhandle(lib->dev, session != nullptr ? session->zan_handle : lib->zan_setup, &e);
    // Closes each open device from slot 1 on, not just the drive of this session.
    for (size_t i = 1; i < s->handles.size(); ++i) {
        lm_handle *h = s->handles[i];
        if (h != nullptr && h->device_open) close_device(h, &e);
    }
    return rc;
}

} // namespace kd::lm

int lm__open_session(const uu_uuid *library_uuid, const uu_uuid *drive, uint32_t cookie,
                     int zan_handle, lm_session **session, int *err)
{
    using namespace kd::lm;
    *err = 0;
    *session = nullptr;
    lm_handle *lib = nullptr;
    if (!lm__get_handle(library_uuid, LM_WHICH_LIBRARY, 0, &lib, err)) return 0;
    auto *s = static_cast<lm_session *>(mm__calloc("LM/open", 1, int(sizeof(lm_session))));
    if (s == nullptr) return fail(err, LM_ERR_NO_MEMORY);
    // The nil uuid means the same as no drive: the session opens without one, and get_drive will
    // then refuse it.
    if (drive != nullptr && uu__compare(drive, &uu__nil) != 0 &&
        !lm__set_drive(s, drive, cookie, err)) {
        mm__free("LM/cl", s);
        return 0;
    }
    // Counted only after the last step that can fail, so a refused session leaves both counters
    // alone.
    s->number = ++state()->session_counter;
    ++state()->open_sessions;
    s->zan_handle = zan_handle;
    if (lib->inventory_invalid) {
        int e = 0;
        // A failed inventory does not stop the session from opening. The flag stays set, and the
        // next session to open tries again.
        if (lm__take_inventory(s, 0, nullptr, &e)) lib->inventory_invalid = false;
    }
    *session = s;
    return 1;
}

int lm__close_session(lm_session *session, int *err)
{
    using namespace kd::lm;
    *err = 0;
    if (session == nullptr) return 1;
    int e = 0;
    // This and the drive's release both need the session, so they come before it is freed. Their
    // errors do not keep the session from being closed.
    lm__read_and_rsv(session, LM_NO_TYPE, 0, nullptr, LM_NO_TYPE, LM_ANY, &e);
    if (!lm__release_drive(session, &e)) wt(1, "    LMcl: release failed - %s\n", err_text(e));
    mm__free("LM/cl", session);
    // The catalog is let go when the last session closes. The count is put back to 0 in case it
    // fell below.
    if (State *s = state(); s != nullptr && --s->open_sessions <= 0) {
        s->open_sessions = 0;
        catalog_release();
    }
    return 1;
}
