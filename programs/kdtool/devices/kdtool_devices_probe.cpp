// The probe of a device: its stored description and, when asked, a fresh
// one read from the hardware under a reservation, with the tape state.
#include <cstdio>
#include <cstring>

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// These two values are passed to the WST_MODE_DEBUG calls that bracket a traced probe: the first
// before the open, the second on both paths after it, so debugging does not stay raised once the
// probe returns.
constexpr int kDebugUp = 2063, kDebugDown = 2048;

// Reads four bytes, lowest first, whatever the byte order of the host: 00 00 01 00 gives 65536.
// The result is signed, so a top byte of 80 hex or more comes out negative.
int32_t le32(const unsigned char *p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

// Relies on the caller having zeroed *st: a query that fails leaves its fields at 0. Only a failed
// wst__info call is reported and ends the work; the later queries put their errors in locals.
void read_state(int handle, cvt_hw_state *st, const char *name, int *err)
{
    unsigned char info[WST_INFO_SIZE] = {};
    if (!wst__info(handle, WST_INFO_SIZE, info, err)) {
        cvt__error(*err, "Error: getting dev info for %s\n", name);
        return;
    }
    const unsigned char f1 = info[WST_INFO_FLAGS1], f2 = info[WST_INFO_FLAGS2],
                        f3 = info[WST_INFO_FLAGS3];
    // A tape the device layer talks to: the state words mean something.
    st->hardware_info = (f2 & WST_F2_TAPE) != 0;
    if (st->hardware_info) {
        int state = 0, e = 0;
        // When the state query fails, state_known stays 0, which tells the reader that online and
        // at_bot carry no answer.
        if (wst__dev_state(handle, &state, &e)) {
            st->state_known = 1;
            st->online = (state & WST_STATE_ONLINE) != 0;
            st->at_bot = (state & WST_STATE_BOT) != 0;
        }
        st->write_protect1 = st->write_protect2 = (f2 & WST_F2_WRITE_PROTECTED) != 0;
        st->max_block_size = le32(info + WST_INFO_DMA_MAX);
        // The low half goes through uint32_t so that its sign does not spread into the high half.
        // Low bytes FF FF FF FF with a zero high half give 4294967295; without the cast the OR
        // would give -1.
        st->remaining = static_cast<int64_t>(static_cast<uint32_t>(le32(info + WST_INFO_REMAINING))) |
                        static_cast<int64_t>(le32(info + WST_INFO_REMAINING + 4)) << 32;
        st->compression_available = (f1 & WST_F1_COMPRESSION_CAPABLE) != 0;
        st->compression_on = (f1 & WST_F1_COMPRESSION_ON) != 0;
        st->encryption_available = (f3 & WST_F3_HW_ENCRYPT) != 0;
    }
    int type = 0, e = 0;
    if (wst__conn_type(handle, &type, &e)) st->connection_type = type;
}

} // namespace

extern "C" {

// Returns 1 when *info holds a usable description, with *cached telling a stored one from a fresh
// one. The stored description is tried first and serves as the fallback when the hardware can't be
// reserved, opened or read.
int cvt__probe_device(int flags, const qob_object *device, cvcf_device_info *info, int *cached,
                      cvt_hw_state *state, qob_object *host, void *attachment, int *err)
{
    *err = 0;
    *cached = 0;
    std::memset(info, 0, sizeof *info);
    if (state != nullptr) {
        std::memset(state, 0, sizeof *state);
        state->last_field = -1;
    }
    bool have = false;
    if (!(flags & CVT_PROBE_NO_CACHED)) {
        cvcf_device_info *stored = nullptr;
        int e = 0;
        if (cvcf__read_device_info(&cvd__admin_cdesc, &device->uuid, &stored, &e) &&
            stored != nullptr) {
            *info = *stored;
            *cached = 1;
            have = true;
        } else {
            *err = e;
        }
        cvcf__free_device_info(&stored);
    }
    if (!(flags & CVT_PROBE_OPEN)) return have ? 1 : 0;

    int already = 0, rerr = 0;
    // Flags of 0 keep the reservation silent and let a device that is not in service be probed. A
    // device this process already holds sets already, and then the probe must not release it.
    if (!cvt__reserve_device(0, nullptr, device, &already, nullptr, &rerr)) {
        if (!have) *err = rerr;
        return have ? 1 : 0;
    }
    // The device layer's calls want a writable object; the probe changes
    // nothing in it.
    qob_object *copy = nullptr;
    int e = 0;
    const char *name = device->name != nullptr ? device->name : "";
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &device->uuid, &copy, &e)) {
        *err = e;
        if (!already) cvt__unreserve_device(0, nullptr, device, &e);
        return have ? 1 : 0;
    }
    // Raised before the open so that the open itself is covered; no handle exists yet, hence the
    // -1.
    if (flags & CVT_PROBE_DEBUG) wst__set_mode(-1, WST_MODE_DEBUG, kDebugUp, &e);
    qnp_device_ref ref{reinterpret_cast<qho_host *>(host), reinterpret_cast<qde_device *>(copy),
                       static_cast<qde_attachment *>(attachment)};
    const uint32_t open_flags = (flags & CVT_PROBE_NO_CACHED) ? QNP_OPEN_NO_SN_CHECK : 0;
    int oerr = 0;
    const int handle = qnp__open(&ref, open_flags, &oerr);
    // An unknown drive type opens all the same.
    if (state != nullptr && oerr == WST_ERR_UNKNOWN_DEVICE) state->unrecognized = 1;
    // Starts from the stored result, so a failed open still returns 1 with *cached at 1 if a
    // description was found earlier.
    bool ok = have;
    if (handle >= 0) {
        unsigned char *record = nullptr;
        int merr = 0;
        if (wst__make_device_info(handle, &record, &merr)) {
            cvcf_device_info fresh{};
            // The record is copied byte for byte, so the struct and the device layer's record must
            // stay the same size.
            static_assert(sizeof fresh == WST_DEVICE_INFO_SIZE);
            std::memcpy(&fresh, record, WST_DEVICE_INFO_SIZE);
            mm__free("CVwst/device info", record);
            int werr = 0;
            // A failure to store the fresh description stays in werr: the caller still gets it and
            // the probe still succeeds.
            cvcf__write_device_info(&cvd__admin_cdesc, &device->uuid, &fresh, &werr);
            *info = fresh;
            *cached = 0;
            ok = true;
            *err = 0;
        } else {
            *err = merr;
        }
        if (state != nullptr && (flags & CVT_PROBE_STATE)) read_state(handle, state, name, err);
        if (flags & CVT_PROBE_DEBUG) wst__set_mode(-1, WST_MODE_DEBUG, kDebugDown, &e);
        wst__close(handle, &e);
    } else {
        if (flags & CVT_PROBE_DEBUG) wst__set_mode(-1, WST_MODE_DEBUG, kDebugDown, &e);
        if (!have) *err = oerr;
    }
    // With no host from the caller, a non-null ref.host can only have been filled in during the
    // open, and it is freed here. A host the caller passed remains the caller's.
    if (host == nullptr && ref.host != nullptr) qob__free(&ref.host->header);
    qob__free(copy);
    // Comes after the close, so the device is not open outside its reservation.
    if (!already) cvt__unreserve_device(0, nullptr, device, &e);
    // A caller that asked for the state gets 0 if an error is left, even with a description in
    // hand. With a stored description and a failed fresh read, the result is 1 without
    // CVT_PROBE_STATE and 0 with it.
    if (ok && *err != 0 && (flags & CVT_PROBE_STATE)) ok = false;
    return ok ? 1 : 0;
}

// The buffer must hold at least 70 bytes; longer text is cut to fit. An empty serial gives "no ID"
// whatever else is set, and an empty vendor drops the product too.
char *cvt__device_id_text(const cvcf_device_info *id, const char *source, char *buf)
{
    if (id->serial[0] == '\0')
        std::snprintf(buf, 70, "no ID");
    else if (id->vendor[0] == '\0')
        std::snprintf(buf, 70, "(from %s) sn %s", source, id->serial);
    else
        std::snprintf(buf, 70, "(from %s) %s %s %s", source, id->vendor, id->product, id->serial);
    return buf;
}

// Replaces each zero byte within length, not just those at the end, so the result has no
// terminator inside that range: "AB" in a zeroed field of 4 becomes "AB" and two blanks.
void cvt__blank_pad(char *buffer, int length)
{
    for (int i = 0; i < length; ++i)
        if (buffer[i] == '\0') buffer[i] = ' ';
}

} // extern "C"
