// Unloading a drive: through its library when a session can be had, else
// through the drive alone, waiting for it to settle first.
#include "core/media/internal/library_client_internal.h"
#include "core/media/library_manager.h"

#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/device_objects.h"

#include <chrono>
#include <cstring>

namespace
{

// Takes the medium out of a drive by one of two routes and reports one result. Given a session
// index, or able to open a session itself, it asks the library to move the medium, closing the
// caller's drive handle first and reopening it afterwards. Otherwise it works on the drive
// directly: probe, wait until ready, unload, wait for offline. Sessions and handles opened here
// for the work are closed before returning, with close errors kept apart from the result.
constexpr int kUnload = 3, kUnloadAny = 8;
constexpr int kNormal = 2, kCurrent = 3;
constexpr int kReadyWindow = 300; // seconds, from the start of the call
constexpr int kOfflineWait = 240;

bool offline(int code)
{
    return code == WST_ERR_OFFLINE || code == WST_ERR_GOING_OFFLINE;
}

int unload_device(const qde_device *drive, int *handle, int mode, int *err)
{
    auto start = std::chrono::steady_clock::now();
    int h = *handle;
    qnp_device_ref ref{};
    bool opened = false;
    if (h < 0) {
        // The drive is only lent to ref, so the pointer is cleared before each
        // qnp__free_device_ref call.
        ref.device = const_cast<qde_device *>(drive);
        h = qnp__open(&ref, uint32_t(mode) & QNP_OPEN_DEVICE_FLAGS, err);
        if (h < 0) {
            ref.device = nullptr;
            qnp__free_device_ref(&ref);
            return 0;
        }
        opened = true;
    }
    wst_status st{};
    wst__exec(h, WST_OP_NOP, nullptr, 0, 0, &st);
    int code = st.code;
    // Ends when the drive is ready or offline, the error isn't worth retrying, or the window is
    // spent.
    while (code != 0 && !offline(code)) {
        auto spent = std::chrono::steady_clock::now() - start;
        // Time already used, opening included, counts against the window: after 100 seconds, 200
        // are left.
        int left =
            kReadyWindow - int(std::chrono::duration_cast<std::chrono::seconds>(spent).count());
        if (left < 1) break;
        wst_status w{};
        wst__wait(h, WST_WAIT_READY, left, 1, &w);
        code = w.code;
        if (code == 0 || offline(code) || wst__op_retryable(WST_OP_NOP, &w, 0) == WST_RETRY_NO)
            break;
    }
    int result = code;
    if (code == 0) {
        int state = 0, e = 0;
        // If the state can't be read or the drive isn't online, no unload is sent and the result
        // stays 0.
        if (wst__dev_state(h, &state, &e) && (state & WST_STATE_ONLINE)) {
            wst_status u{};
            wst__exec(h, WST_OP_UNLOAD, nullptr, 0, 0, &u);
            result = u.code;
            if (result == 0) {
                wst_status w{};
                // The outcome of this wait isn't examined; the unload command alone decides the
                // result.
                wst__wait(h, WST_WAIT_OFFLINE, kOfflineWait, 2, &w);
            }
        }
    }
    // A drive that is not ready or already offline counts as unloaded.
    if (result == WST_ERR_NOT_READY || result == WST_ERR_OFFLINE) result = 0;
    if (opened) {
        int e = 0;
        wst__close(h, &e);
        ref.device = nullptr;
        qnp__free_device_ref(&ref);
    }
    *err = result;
    return result == 0;
}

int unload_library(int index, int *handle, int mode, int any, int *err)
{
    char path[128] = {};
    bool reopen = false;
    if (*handle >= 0) {
        int e = 0;
        // The path must be fetched while the handle is open, as it is needed to reopen the drive.
        wst__get_devpath(*handle, path, &e);
        wst__close(*handle, &e);
        *handle = -1;
        reopen = path[0] != '\0';
    }
    int e = 0;
    bool ok = qlm__move(index, any ? kUnloadAny : kUnload, kNormal, "0", kCurrent, "", &e) != 0;
    // A medium that was unloaded elsewhere still leaves the drive empty, so this counts as
    // success.
    if (!ok && e == LM_ERR_UNLOADED_ELSEWHERE) ok = true, e = 0;
    if (reopen) {
        int oe = 0;
        *handle = wst__open(nullptr, path, mode, &oe);
        // A move error takes precedence, but a failed reopen after a good move still fails the
        // call.
        if (*handle < 0 && e == 0) e = oe;
    }
    *err = e;
    return e == 0;
}

} // namespace

int qlm__unload(const qde_device *drive, int index, int *handle, int mode, int any, int *err)
{
    *err = 0;
    int local = -1;
    // With no handle from the caller, both routes see -1, meaning nothing is open.
    if (handle == nullptr) handle = &local;
    int opened = -1;
    if (index < 0) {
        int e = 0;
        // A failed open isn't reported: index stays negative and the drive is unloaded directly.
        opened = qlm__open(nullptr, drive, nullptr, &e);
        index = opened;
    }
    int ok = index >= 0 ? unload_library(index, handle, mode, any, err)
                        : unload_device(drive, handle, mode, err);
    // A session passed in by the caller is left open.
    if (opened >= 0) {
        int e = 0;
        qlm__close(opened, &e);
    }
    if (local >= 0) {
        int e = 0;
        wst__close(local, &e);
    }
    return ok;
}
