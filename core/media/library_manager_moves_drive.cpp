/* The three drive operations of a move: is a tape in the drive, wait for a
 * just-moved tape, and rewind and eject so that the transport can take it. */
#include "core/media/internal/library_manager_internal.h"

#include "core/devices/devices.h"
#include "core/media/device_manager.h"

#include <chrono>
#include <thread>

namespace kd::lm
{

void nap(int seconds)
{
    State *s = state();
    int ms = s != nullptr ? s->wait_ms : 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds) * ms));
}

int wait_limit(int seconds)
{
    State *s = state();
    int ms = s != nullptr ? s->wait_ms : 1000;
    int64_t scaled = int64_t(seconds) * ms / 1000;
    return scaled < 1 ? 1 : int(scaled);
}

namespace
{

// A drive that answers "retry" for ever (one that keeps a cleaning cartridge
// loaded, say) must not hold the library: rewinds and unloads give up after
// this many tries, as the device manager's retries do.
constexpr int kRetryLimit = 300;

// The drive opened for one operation; closed again when it was opened here.
struct DriveOpen {
    int dev = -1;
    lm_handle *h = nullptr;
    bool opened_here = false;
    ~DriveOpen()
    {
        int e = 0;
        if (opened_here && h != nullptr) close_device(h, &e);
    }
};

int open_drive(int handle, const uu_uuid *drive, int flags, DriveOpen *d, int *err)
{
    if (flags & 0x10) {
        int e = 0;
        wst__set_mode(-1, WST_MODE_DEBUG, 0x80f, &e);
    }
    if (handle >= 0) {
        d->dev = handle;
        return 1;
    }
    if (!lm__get_handle(drive, LM_WHICH_DRIVE, LM_ANY, &d->h, err)) return 0;
    bool was_open = d->h->device_open;
    if (!open_device(d->h, err)) return 0;
    d->opened_here = !was_open;
    d->dev = d->h->dev;
    return 1;
}

void drive_dump_log(int dev)
{
    int e = 0, len = 0;
    wst__dump_log(dev, WST_DUMP_DEFAULT, nullptr, 0, &len, &e);
}

// A drive whose mount is forgotten shows no volume to the device manager.
void forget_mount(const uu_uuid *drive)
{
    qdv_mount_info info{};
    int e = 0;
    if (qdv__read_mount_db(drive, &info, &e) && info.rw_mode != 0) {
        info.rw_mode = 0;
        qdv__write_mount_db(drive, &info, &e);
    }
}

bool needs_cleaning(int dev)
{
    int st = 0, e = 0;
    return wst__dev_state(dev, &st, &e) && (st & WST_STATE_CLEANING_REQUIRED);
}

// The answers of a drive that is still busy with something: a preload
// asks again after a pause.
bool still_busy(const wst_status &st)
{
    int c = st.code;
    return (st.checks & WST_CHK_ATTENTION) || c == 0x2000810b || c == 0x2000810c ||
           c == 0x2000810f || c == 0x2000811d || c == 0x20008155 || c == 0x20008179;
}

// An empty drive that answers at once after its unload as an empty drive
// does has nothing left to settle; one that is still busy gets its second.
bool settled(int dev)
{
    wst_status st{};
    wst__exec(dev, WST_OP_NOP, nullptr, 0, 0, &st);
    return !still_busy(st);
}

// Waits for the tape to stand at its beginning; the code of a failure.
int wait_bot(int dev, int seconds)
{
    wst_status st{};
    if (wst__wait(dev, WST_WAIT_BOT, seconds == 0 ? 0 : wait_limit(seconds), wait_limit(5), &st))
        return 0;
    return st.code != 0 ? st.code : WST_ERR_WAIT_BOT;
}

} // namespace

} // namespace kd::lm

int lm__preload(int handle, const uu_uuid *drive, int flags, int *err)
{
    using namespace kd::lm;
    *err = 0;
    DriveOpen d;
    if (!open_drive(handle, drive, flags, &d, err)) return 0;
    for (int tries = 0; tries < 100; ++tries) {
        wst_status st{};
        wst__exec(d.dev, WST_OP_NOP, nullptr, 0, 0, &st);
        int c = st.code;
        bool again = still_busy(st);
        if (!again && c == WST_ERR_OFFLINE) {
            int raw = 0;
            wst__get_raw_code(d.dev, &raw);
            if (raw == WST_ERR_OFFLINE) break;
            again = true;
        }
        if (again) {
            nap(3);
            continue;
        }
        if (flags & 0x40) {
            wst_status rw{};
            if (wst__exec(d.dev, WST_OP_REWIND, nullptr, 0, 0, &rw) >= 0) wait_bot(d.dev, 0);
        }
        return fail(err, LM_ERR_TAPE_IN_DRIVE);
    }
    if (flags & 0x1) return fail(err, LM_ERR_TAPE_OFFLINE);
    if (!(flags & 0x20)) {
        wst_status st{};
        wst__exec(d.dev, WST_OP_UNLOAD, nullptr, 0, 0, &st);
        if (!settled(d.dev)) nap(1);
    }
    if (needs_cleaning(d.dev)) return fail(err, LM_ERR_NEEDS_CLEANING);
    return 1;
}

int lm__load(int handle, const uu_uuid *drive, int flags, int *mediainfo, int load, int *err)
{
    using namespace kd::lm;
    *err = 0;
    if (mediainfo != nullptr) *mediainfo = 0;
    DriveOpen d;
    if (!open_drive(handle, drive, flags, &d, err)) return 0;
    forget_mount(drive);
    if (load) {
        wst_status st{};
        if (wst__exec(d.dev, WST_OP_LOAD, nullptr, 0, 0, &st) < 0) return fail(err, st.code);
    }
    int c = wait_bot(d.dev, 180);
    if (c != 0) {
        if (c != 0x20008158) drive_dump_log(d.dev);
        if (c == WST_ERR_OFFLINE || c == 0x2000810f || c == 0x2000813c)
            c = LM_ERR_DRIVE_NOT_ONLINE;
        else if (c == 0x2000813d)
            c = LM_ERR_BOT_TIMEOUT;
        return fail(err, c);
    }
    int tape = 0, can = 0, e = 0;
    if (mediainfo != nullptr && wst__tape_hwencryptable(d.dev, &tape, &can, &e) && can)
        *mediainfo = tape ? 4 : 2;
    return 1;
}

int lm__unload(int handle, const uu_uuid *drive, int flags, int *err)
{
    using namespace kd::lm;
    *err = 0;
    DriveOpen d;
    if (!open_drive(handle, drive, flags, &d, err)) return 0;
    int final_code = 0;
    if (flags & 0x20) {
        int st = 0, e = 0;
        bool got = wst__dev_state(d.dev, &st, &e);
        if (e == 0x2000813b)
            final_code = LM_ERR_CLEANING_FAILED;
        else if (e == 0x2000813a)
            final_code = LM_ERR_BAD_CLEANING_TAPE;
        else if (e == 0x20008135)
            final_code = LM_ERR_CLEANING_TAPE_USED_UP;
        if (final_code == 0) {
            if (got && (st & WST_STATE_HAS_CLEANING) && (st & WST_STATE_CLEANING_REQUIRED) &&
                !(flags & 0x80)) {
                for (int waited = 0; waited < 120 && (st & WST_STATE_CLEANING_REQUIRED);
                     waited += 5) {
                    nap(5);
                    if (!wst__dev_state(d.dev, &st, &e)) break;
                }
                nap(10);
                if (st & WST_STATE_CLEANING_REQUIRED) final_code = LM_ERR_CLEANING_TIMEOUT;
            } else {
                nap(120);
            }
            wst_status us{};
            wst__exec(d.dev, WST_OP_UNLOAD, nullptr, 0, 0, &us);
            return final_code == 0 ? 1 : fail(err, final_code);
        }
    } else {
        for (int tries = 1;; ++tries) {
            wst_status st{};
            wst__exec(d.dev, WST_OP_REWIND, nullptr, 0, 0, &st);
            int c = st.code;
            bool again = tries < kRetryLimit;
            if (c != 0 && again && wst__op_retryable(WST_OP_REWIND, &st, 0) != WST_RETRY_NO)
                continue;
            if (c == WST_ERR_OFFLINE || c == 0x20008139) break;
            if (again && (c == 0x2000810c || c == 0x2000810f)) {
                nap(1);
                continue;
            }
            int w = 0;
            if (c == 0) {
                int state = 0, e = 0;
                if (wst__dev_state(d.dev, &state, &e) && (state & WST_STATE_ONLINE))
                    w = wait_bot(d.dev, 300);
            } else if (c == 0x2000811d || c == 0x20008179) {
                w = wait_bot(d.dev, 300);
            } else {
                w = c;
            }
            if (w != 0) {
                drive_dump_log(d.dev);
                return fail(err, w);
            }
            break;
        }
        forget_mount(drive);
    }
    for (int tries = 1;; ++tries) {
        wst_status st{};
        wst__exec(d.dev, WST_OP_UNLOAD, nullptr, 0, 0, &st);
        int c = st.code;
        if (c != 0 && c != WST_ERR_OFFLINE && c != 0x20008139 && tries < kRetryLimit &&
            wst__op_retryable(WST_OP_UNLOAD, &st, 0) != WST_RETRY_NO)
            continue;
        if (c != 0 && c != WST_ERR_OFFLINE && c != 0x20008139) {
            drive_dump_log(d.dev);
            return fail(err, c);
        }
        break;
    }
    if (flags & 0x8) {
        wst_status st{};
        wst__wait(d.dev, WST_WAIT_OFFLINE, wait_limit(240), wait_limit(5), &st);
    }
    if (needs_cleaning(d.dev)) return fail(err, LM_ERR_NEEDS_CLEANING);
    return final_code == 0 ? 1 : fail(err, final_code);
}
