// Opening a tape drive or SCSI device for TAPE_OPEN and SCSI_OPEN.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "core/devices/devices.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "platform/text/uuid.h"
#include "programs/kdndmpd/services/internal/ndmpd_device_internal.h"
#include "programs/kdndmpd/services/ndmpd_device.h"

namespace
{

// The limit serves two waits in common_device_open: seconds on the clock while the open is
// retried, then a count of one-second polls once a handle exists.
constexpr int kReadyWaitSeconds = 300;

std::time_t real_now()
{
    return std::time(nullptr);
}

constexpr kd::ndmpd::ReadyClock kRealClock{real_now, pr__sleep};
// Each thread has its own pointer, so a replaced clock affects only the thread that set it. The
// clock is borrowed, not copied, and must outlive its use.
thread_local const kd::ndmpd::ReadyClock *ready_clock = &kRealClock;

bool coming_ready(int code)
{
    return code == WST_ERR_COMING_READY || code == WST_ERR_IMMEDIATE_IN_PROGRESS;
}

// What the open failed of: the NDMP error by the kind of failure.
enum class Why { none, no_tape, no_device, write_protected, busy, other };

uint32_t ndmp_error(Why why)
{
    switch (why) {
    case Why::no_tape:
        return NDMPD_NO_TAPE_LOADED_ERR;
    case Why::no_device:
        return NDMPD_NO_DEVICE_ERR;
    case Why::write_protected:
        return NDMPD_WRITE_PROTECT_ERR;
    case Why::busy:
        return NDMP_DEVICE_BUSY_ERR;
    default:
        return NDMP_IO_ERR;
    }
}

} // namespace

void kd::ndmpd::set_ready_clock(const ReadyClock *clock)
{
    ready_clock = clock != nullptr ? clock : &kRealClock;
}

extern "C" {

// Returns 1 with the open handle stored in one of the two records, or 0 with *error set. Failures
// after the name check set why and meet at the end, where a handle that was obtained is closed.
// text is filled only for Why::other and is left empty for the rest.
int common_device_open(ndmpd_scsi_record *scsi, ndmpd_tape_record *tape,
                       const ndmpd_open_args *args, uint32_t *error, char *text, int size)
{
    *error = NDMP_NO_ERR;
    if (size > 0) text[0] = '\0';
    if ((tape != nullptr && tape->handle >= 0) || (scsi != nullptr && scsi->handle >= 0)) {
        *error = NDMP_DEVICE_OPENED_ERR;
        return 0;
    }
    const char *name = args->name != nullptr ? args->name : "";
    char etext[256];
    // The layer opens any other name as a file of this host: a DMA that
    // logged in could then overwrite any file the server may write.
    wst_config where{};
    int err = 0;
    if (!wst__get_config(name, &where, &err)) {
        tio__printf(6, "common_device_open: %s is not a device of this host\n", name);
        *error = NDMPD_NO_DEVICE_ERR;
        return 0;
    }
    // Only NDMPD_OPEN_READ asks for read-only access; the SCSI mode opens read/write too.
    const int flags = args->mode == NDMPD_OPEN_READ ? O_RDONLY : O_RDWR;
    const std::time_t first = ready_clock->now();
    int handle = -1;
    for (;;) {
        err = 0;
        handle = wst__open(&uu__nil, name, flags, &err);
        // The open is tried at least once. With first = 1000, a device still coming ready is given
        // up once the clock reads 1300; any other error ends the loop at once.
        if (handle >= 0 || !coming_ready(err) || ready_clock->now() - first >= kReadyWaitSeconds)
            break;
        ready_clock->sleep(1);
    }
    // Cleared before the outcome is looked at, so a failed open doesn't leave the address of an
    // earlier device in the record.
    if (scsi != nullptr) scsi->controller = scsi->target = scsi->lun = 0;
    Why why = Why::none;
    unsigned char info[WST_INFO_SIZE] = {};
    if (handle < 0) {
        why = err == WST_ERR_NOT_PRESENT ? Why::no_device
              : err == WST_ERR_BUSY      ? Why::busy
                                         : Why::other;
    } else {
        int e = 0;
        if (tape != nullptr) {
            // The call hands back the earlier setting, which is recorded as 0 or 1 while
            // rewind-on-close is turned off. A failure here is only logged and the open goes on.
            int previous = wst__set_mode(handle, WST_MODE_REWIND_ON_CLOSE, 0, &e);
            if (e != 0)
                tio__printf(7, "can't set rewind-on-close mode - %s\n",
                            er__text(e, etext, sizeof etext));
            else
                tape->rewind_on_close = previous != 0 ? 1 : 0;
        }
        if (scsi != nullptr && scsi->driver_debug != 0) {
            e = 0;
            wst__set_mode(handle, WST_MODE_DEBUG, scsi->driver_debug, &e);
            if (e != 0)
                tio__printf(7, "common_device_open: can't set driver debug level - %s\n",
                            er__text(e, etext, sizeof etext));
        }
        if (!wst__info(handle, WST_INFO_SIZE, info, &e)) {
            err = e;
            why = Why::other;
        }
        if (why == Why::none) {
            uint32_t max = 0;
            std::memcpy(&max, info + WST_INFO_DMA_MAX, 4);
            if (tape != nullptr) tape->max_xfer = max;
            wst__set_asyncio_policy(handle, args->disable_async_io == 0 ? 1 : 0);
            wst_status st{};
            // A handle can exist while the device is still coming ready, so a no-op is sent until
            // its status says otherwise. Running out of polls isn't a failure in itself; the
            // checks below decide.
            for (int i = 0; i < kReadyWaitSeconds; ++i) {
                wst__exec(handle, WST_OP_NOP, nullptr, 0, 0, &st);
                if (!coming_ready(st.code)) break;
                ready_clock->sleep(1);
            }
            const uint8_t f2 = info[WST_INFO_FLAGS2];
            // The SCSI flag is needed in every mode, the tape flag in every mode but
            // NDMPD_OPEN_SCSI.
            if ((f2 & WST_F2_SCSI) == 0 ||
                (args->mode != NDMPD_OPEN_SCSI && (f2 & WST_F2_TAPE) == 0)) {
                why = Why::no_device;
            } else if (args->mode == NDMPD_OPEN_READ || args->mode == NDMPD_OPEN_RDWR) {
                // Media is checked only for the read and read/write modes, where an offline drive
                // counts as no tape. For read/write the info is fetched again, because the first
                // copy was taken before the wait and its online and write-protect bits may be out
                // of date.
                int state = 0;
                e = 0;
                if (!wst__dev_state(handle, &state, &e) || (state & WST_STATE_ONLINE) == 0)
                    why = Why::no_tape;
                else if (args->mode == NDMPD_OPEN_RDWR &&
                         wst__info(handle, WST_INFO_SIZE, info, &e) &&
                         (info[WST_INFO_FLAGS2] & (WST_F2_ONLINE | WST_F2_WRITE_PROTECTED)) ==
                             (WST_F2_ONLINE | WST_F2_WRITE_PROTECTED))
                    why = Why::write_protected;
            }
            if (why == Why::none && args->mode == NDMPD_OPEN_SCSI && scsi != nullptr) {
                scsi->controller = where.controller;
                scsi->target = where.target;
                scsi->lun = where.lun;
            }
            if (why == Why::none) {
                e = 0;
                // Unlike the modes set earlier, this one is required: if it can't be set, the open
                // fails.
                wst__set_mode(handle, WST_MODE_REPORT_CHECK, 1, &e);
                if (e != 0) {
                    tio__printf(7, "can't set uncooked-checks mode - %s\n",
                                er__text(e, etext, sizeof etext));
                    err = e;
                    why = Why::other;
                }
            }
        }
    }
    if (why == Why::none) {
        if (args->mode == NDMPD_OPEN_SCSI && scsi != nullptr) {
            scsi->handle = handle;
        } else if (tape != nullptr) {
            tape->handle = handle;
            tape->cooked = 0;
        }
        return 1;
    }
    if (handle >= 0) {
        // A separate error variable keeps err intact, which the message below still needs.
        int e = 0;
        wst__close(handle, &e);
    }
    *error = ndmp_error(why);
    if (why == Why::other) {
        er__text(err, etext, sizeof etext);
        tio__printf(7, "opening device %s failed - %s\n", name, etext);
        if (size > 0)
            std::snprintf(text, static_cast<size_t>(size), "Opening device %s failed - %s\n", name,
                          etext);
    }
    return 0;
}

} // extern "C"
