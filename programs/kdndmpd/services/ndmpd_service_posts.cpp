// What a service writes for the DMA into its post ring: LOG messages,
// path lists, notifications and statistics.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/devices/devices.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_engine.h"

namespace
{

using kd::ndmpd::fence;

// A snapshot, as get moves in the reader. put changes only in advance, so open_slot and advance
// agree on the slot.
ndmpd_ring post_ring(ndmpd_area *a)
{
    ndmpd_ring r{};
    std::memcpy(&r, a + NDMPD_SA_POST_RING, sizeof r);
    return r;
}

// Waits while the post ring is full. 1 when there is room, else 0 with err.
int wait_room(ndmpd_svc_context *cxt, int *err)
{
    *err = 0;
    // The ring is read afresh on each turn, since the reader frees slots meanwhile. A timeout is
    // no failure but may leave its code in err, so callers go by the return value.
    for (;;) {
        ndmpd_ring r{};
        if (!ndmpdRingCheck(cxt->area, NDMPD_SA_POST_RING, &r, err)) return 0;
        if ((r.put + 1) % r.count != r.get) return 1;
        if (!ndmpdsvcpwwait(&cxt->pw, cxt->session_pid, cxt->area, NDMPD_AREA_SERVICE, err) &&
            *err != PW_ERR_TIMED_OUT)
            return 0;
    }
}

// The slot at put, header zeroed and code written; its payload after it.
unsigned char *open_slot(ndmpd_svc_context *cxt, uint32_t code)
{
    ndmpd_ring r = post_ring(cxt->area);
    unsigned char *slot = kd::ndmpd::slot(cxt->area, r, r.put);
    // Clearing the whole slot removes the rest of an earlier, longer message. The slot is
    // overwritten without a check, so wait_room must have returned 1 first.
    std::memset(slot, 0, r.slot_size);
    std::memcpy(slot, &code, sizeof code);
    return slot;
}

// From here on the slot is the reader's and must not be touched. The fence before the store keeps
// the payload ahead of the new index.
void advance(ndmpd_svc_context *cxt)
{
    ndmpd_ring r = post_ring(cxt->area);
    fence();
    cxt->area[NDMPD_SA_POST_RING + offsetof(ndmpd_ring, put)] =
        static_cast<uint8_t>((r.put + 1) % r.count);
    fence();
    kd::ndmpd::wake_session_loop();
}

// The error is dropped: the message is already in the ring, whether or not this wake-up arrives.
void wake_session(ndmpd_svc_context *cxt)
{
    int err = 0;
    ndmpdsvcpwpost(&cxt->pw, cxt->area, NDMPD_AREA_SERVICE, &err);
}

// The verbatim flag and the "%s" keep a percent sign in the device's text from being read as a
// format.
void mover_output(const char *text)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(1);
    if (cxt == nullptr || text == nullptr) return;
    SvcndmpdLog(cxt, 1 | NDMPD_LOG_VERBATIM, 0, "%s", text);
}

} // namespace

extern "C" {

// Builds the message in a local buffer first: type at 0, associated number at 4, text from 8. Only
// then does it wait for a slot. After the engine has left, the message is dropped and the result
// is still 1; 0 means no context or no slot, and the latter also ends the service.
int SvcndmpdLog(ndmpd_svc_context *cxt, int log_type, int associated, const char *format, ...)
{
    if (cxt == nullptr) return 0;
    // What an engine that has left says while it returns is not the
    // operation's: the session hears nothing more of it.
    if (ndmpdDataEngineExitStatus() != 0) return 1;
    unsigned char payload[NDMPD_LOG_PAYLOAD] = {};
    // The verbatim flag only steers the formatting below, so it is taken out of the type the
    // reader sees.
    uint32_t type = static_cast<uint32_t>(log_type & ~NDMPD_LOG_VERBATIM);
    uint32_t assoc = static_cast<uint32_t>(associated);
    std::memcpy(payload, &type, 4);
    std::memcpy(payload + 4, &assoc, 4);
    char *text = reinterpret_cast<char *>(payload + 8);
    va_list ap;
    va_start(ap, format);
    if (log_type & NDMPD_LOG_VERBATIM) {
        // The text as it stands: the format's one argument when it is "%s".
        const char *verbatim = std::strcmp(format, "%s") == 0 ? va_arg(ap, const char *) : format;
        // Both branches keep at most 1999 characters and a null: a text of 2500 is cut to its
        // first 1999.
        std::snprintf(text, 2000, "%.1999s", verbatim != nullptr ? verbatim : "");
    } else {
        std::vsnprintf(text, 2000, format, ap);
    }
    va_end(ap);
    int err = 0;
    if (!wait_room(cxt, &err)) {
        char etext[256];
        tio__printf(7, "SvcndmpdLog: couldn't get a buffer to write into - %s\n",
                    er__text(err, etext, sizeof etext));
        ndmpdSvcExit(cxt, NDMPD_SVC_EXIT_STATUS);
        return 0;
    }
    unsigned char *slot = open_slot(cxt, NDMPD_POST_LOG);
    std::memcpy(slot + NDMPD_POST_SLOT_HEADER, payload, sizeof payload);
    advance(cxt);
    wake_session(cxt);
    return 1;
}

// Packs as many name and value pairs into a slot as fit: the number of pairs, then for each pair
// two 4-byte lengths and both strings with their nulls. A pair too big for an empty slot is
// reported and skipped, and the others still go out.
int SvcndmpdNotifyPath(const char *const *names, const char *const *values, int count)
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    if (cxt == nullptr) return 0;
    if (ndmpdDataEngineExitStatus() != 0) return 1;
    ndmpd_ring r = post_ring(cxt->area);
    const size_t room = r.slot_size - r.slot_header - 4;
    unsigned char *slot = nullptr;
    uint32_t in_slot = 0;
    size_t used = 0;
    // The number of pairs is known only now, so it is written just before the slot is handed over.
    // A null slot makes the next pair ask for a new one.
    auto close_slot = [&] {
        std::memcpy(slot + r.slot_header, &in_slot, 4);
        advance(cxt);
        wake_session(cxt);
        slot = nullptr;
    };
    for (int i = 0; i < count; ++i) {
        uint32_t name_len = static_cast<uint32_t>(std::strlen(names[i]) + 1);
        uint32_t value_len = static_cast<uint32_t>(std::strlen(values[i]) + 1);
        // The name "PATH" and the value "/a" need 8 + 5 + 3 = 16 bytes.
        size_t need = 8 + size_t(name_len) + value_len;
        if (need > room) {
            tio__printf(7, "SvcndmpdNotifyPath: path entry of %d bytes does not fit a post\n",
                        static_cast<int>(need));
            continue;
        }
        // With room for 100 bytes and 90 used, a pair of 16 closes this slot and starts the next
        // at 0.
        if (slot != nullptr && used + need > room) close_slot();
        if (slot == nullptr) {
            int err = 0;
            if (!wait_room(cxt, &err)) {
                char etext[256];
                tio__printf(7, "SvcndmpdNotifyPath: couldn't get a buffer to write into - %s\n",
                            er__text(err, etext, sizeof etext));
                ndmpdSvcExit(cxt, NDMPD_SVC_EXIT_STATUS);
                return 1;
            }
            slot = open_slot(cxt, NDMPD_POST_PATH_DATA);
            in_slot = 0;
            used = 0;
        }
        unsigned char *p = slot + r.slot_header + 4 + used;
        std::memcpy(p, &name_len, 4);
        std::memcpy(p + 4, &value_len, 4);
        std::memcpy(p + 8, names[i], name_len);
        std::memcpy(p + 8 + name_len, values[i], value_len);
        used += need;
        ++in_slot;
    }
    // Sends the last slot, full or not. With no pairs, or with all of them skipped, no slot was
    // opened and nothing is posted.
    if (slot != nullptr) close_slot();
    return 1;
}

// Posts a ready payload under the given code. Unlike SvcndmpdLog it returns 0 on failure without
// ending the service, and it wakes the session's loop but does not post the service's wake-up. The
// payload may be null when size is 0.
int SvcndmpdPost(ndmpd_svc_context *cxt, uint32_t code, const void *payload, size_t size)
{
    if (cxt == nullptr) return 0;
    int err = 0;
    if (!wait_room(cxt, &err)) {
        char etext[256];
        tio__printf(7, "unexpected error from ndmpdsvcpwwait - %s\n",
                    er__text(err, etext, sizeof etext));
        return 0;
    }
    ndmpd_ring r = post_ring(cxt->area);
    // Tested before the slot is opened, so a refused message leaves the ring as it was.
    if (size > r.slot_size - r.slot_header) {
        tio__printf(7, "notify message size size %d is greater than shmem blksize %d\n",
                    static_cast<int>(size), static_cast<int>(r.slot_size - r.slot_header));
        return 0;
    }
    unsigned char *slot = open_slot(cxt, code);
    if (size > 0) std::memcpy(slot + r.slot_header, payload, size);
    advance(cxt);
    return 1;
}

int SvcndmpdPostStats(const unsigned char stats[NDMPD_STATS_V2_SIZE])
{
    return SvcndmpdPost(ndmpdSvcGetCxt(0), NDMPD_POST_STAT_DATA_V2, stats, NDMPD_STATS_V2_SIZE);
}

// mover_output looks the mover context up at each call, so this may be called before the context
// exists; text that comes until then is dropped.
void ndmpdSvcRouteDeviceOutput(void)
{
    wst__set_db_output(mover_output);
}

} // extern "C"
