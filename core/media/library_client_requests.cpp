/* The library client's request calls: each builds its fixed payload, sends
 * it and reads the reply it expects. */
#include "core/media/internal/library_client_internal.h"

#include "core/internal/big_endian.h"
#include "core/media/library_manager.h"
#include "platform/memory/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using kd::get_be32;
using kd::put_be32;
using kd::qlm::fail;

namespace
{

// Copies text into a field of width bytes, cut to fit with its NUL.
void put_text(unsigned char *field, int width, const char *text)
{
    // The width includes the NUL, so a field of 34 bytes carries at most 33 characters; a longer
    // text is cut without an error. Callers that must refuse a long text check its length first.
    // Null is sent as an empty text.
    std::snprintf(reinterpret_cast<char *>(field), size_t(width), "%s",
                  text != nullptr ? text : "");
}

// Reads 20 bytes at p: four big-endian counts, then four layout bytes that are copied as they
// stand. The handle keeps both, and out, when given, must have room for five words, the fifth
// holding the layout bytes in their wire order.
void take_counts(qlm_handle *h, const unsigned char *p, uint32_t *out)
{
    for (int t = 0; t < 4; ++t)
        h->counts[t] = get_be32(p + 4 * t);
    std::memcpy(h->layout, p + 16, 4);
    h->counts_valid = true;
    if (out != nullptr) {
        std::memcpy(out, h->counts, 16);
        std::memcpy(out + 4, h->layout, 4);
    }
}

// False also for an index without a handle, and the error is dropped. A caller that answers false
// with QLM_ERR_NOT_FOR_DEVICE must therefore look the handle up again to tell the two cases apart.
bool zantu(int index)
{
    int e = 0;
    qlm_handle *h = qlm__get_handle(index, &e);
    return h != nullptr && h->zantu;
}

} // namespace

int qlm__counts(int index, uint32_t *out, int *err)
{
    if (!qlm__sar(index, QLM__COUNTS_REQ_MT, nullptr, err)) return 0;
    qlm_handle *h = qlm__get_handle(index, err);
    // The data starts at byte 4 and take_counts reads 20 bytes, hence 24.
    if (kd::qlm::reply_length(h) < 24) return fail(err, QLM_ERR_SHORT_REPLY);
    take_counts(h, h->reply + 4, out);
    return 1;
}

int qlm__info(int index, void *out, int *err)
{
    if (!qlm__sar(index, QLM__INFO_REQ_MT, nullptr, err)) return 0;
    qlm_handle *h = qlm__get_handle(index, err);
    if (kd::qlm::reply_length(h) < 4 + LMP_INFO_SIZE) return fail(err, QLM_ERR_SHORT_REPLY);
    std::memcpy(h->info, h->reply + 4, LMP_INFO_SIZE);
    // The handle's own copy is converted in place before it is handed out, so the cached block and
    // the caller's have the same byte order.
    lmp__swap_info(h->info, 0);
    h->info_valid = true;
    if (out != nullptr) std::memcpy(out, h->info, LMP_INFO_SIZE);
    return 1;
}

// Collects an inventory that may span several replies. The first gives the total n, the number of
// records it carries and the counts; READ_INVENTORY is then repeated until n records are in. The
// results are set at the very end, so a failure leaves *states null and *count 0.
int qlm__inq_inventory(int index, lm_element_state **states, int *count, uint32_t *counts, int *err)
{
    *states = nullptr;
    *count = 0;
    if (!qlm__sar(index, QLM__INQ_INVENTORY_REQ_MT, nullptr, err)) return 0;
    qlm_handle *h = qlm__get_handle(index, err);
    // Checks the reply now in the handle's buffer and fetches its record count. It is used again
    // after each further request, because that request replaces the buffer's contents.
    auto records = [&](uint32_t *k) {
        int len = kd::qlm::reply_length(h);
        if (len < LMP_INVENTORY_HEAD) return false;
        *k = get_be32(h->reply + 8);
        // The product is taken in 64 bits: in 32 bits a huge count could wrap to a small size and
        // pass the check.
        return uint64_t(*k) * LMP_ELEMENT_STATE_SIZE <= uint64_t(len - LMP_INVENTORY_HEAD);
    };
    uint32_t k = 0;
    if (!records(&k)) return fail(err, QLM_ERR_SHORT_REPLY);
    uint32_t n = get_be32(h->reply + 4);
    // A count no reply could carry is refused before anything is allocated.
    if (n > 1u << 20) return fail(err, QLM_ERR_NO_INVENTORY_MEMORY);
    take_counts(h, h->reply + 12, counts);
    // An empty library still gets a block of one record, so success with a count of 0 returns a
    // pointer that isn't null, and null can be taken as lack of memory.
    auto *all = static_cast<lm_element_state *>(
        mm__calloc("QLMinv", int(std::max(n, 1u)), int(sizeof(lm_element_state))));
    if (all == nullptr) return fail(err, QLM_ERR_NO_INVENTORY_MEMORY);
    // The array has room for n records, so any a reply carries beyond that are ignored.
    uint32_t have = std::min(n, k);
    qlm__net_to_el_state(h->reply + LMP_INVENTORY_HEAD, all, int(have));
    while (have < n) {
        // A reply with no records would never bring have up to n, so it ends the loop as a
        // failure. In that case qlm__sar itself may have succeeded and left no code, which is why
        // QLM_ERR_SHORT_REPLY is filled in when *err is 0.
        if (!qlm__sar(index, QLM__READ_INVENTORY_REQ_MT, nullptr, err) || !records(&k) || k == 0) {
            if (*err == 0) *err = QLM_ERR_SHORT_REPLY;
            mm__free("QLMinv", all);
            return 0;
        }
        // With n = 250 and replies of 100 records, the passes take 100, 100 and then min(50, 100)
        // = 50.
        uint32_t take = std::min(n - have, k);
        qlm__net_to_el_state(h->reply + LMP_INVENTORY_HEAD, all + have, int(take));
        have += take;
    }
    *states = all;
    *count = int(n);
    return 1;
}

int qlm__read_and_rsv(int index, int rtype, uint32_t rnum, lm_element_state *state, int reltype,
                      uint32_t relnum, int *err)
{
    // Four words are filled, the element's type and number and then the related pair; the last 12
    // bytes go out as zeros.
    unsigned char p[28] = {};
    put_be32(p, uint32_t(rtype));
    put_be32(p + 4, rnum);
    put_be32(p + 8, uint32_t(reltype));
    put_be32(p + 12, relnum);
    if (!qlm__sar(index, QLM__READ_AND_RSV_REQ_MT, p, err)) return 0;
    qlm_handle *h = qlm__get_handle(index, err);
    // The length is checked even when state is null, so a short reply fails the call although
    // nothing would be read from it.
    if (kd::qlm::reply_length(h) < 104) return fail(err, QLM_ERR_SHORT_REPLY);
    if (state != nullptr) lmp__net_to_el_state(h->reply + 16, state);
    return 1;
}

int qlm__move(int index, int op, int source_kind, const char *source, int dest_kind,
              const char *dest, int *err)
{
    // The 71 bytes are the operation, the source kind and its 34-byte text from byte 2, then the
    // destination kind at 36 and its text from byte 37. The numbers and names are not checked
    // here.
    unsigned char p[71] = {};
    p[0] = uint8_t(op);
    p[1] = uint8_t(source_kind);
    put_text(p + 2, 34, source);
    p[36] = uint8_t(dest_kind);
    put_text(p + 37, 34, dest);
    return qlm__sar(index, QLM__MOVE_REQ_MT, p, err);
}

int qlm__set_vol(int index, int op, uint32_t arg, const char *element, int *err)
{
    // Bytes 1 to 3 and 42 to 43 are padding and stay zero; arg sits on the word boundary at byte
    // 4.
    unsigned char p[44] = {};
    p[0] = uint8_t(op);
    put_be32(p + 4, arg);
    put_text(p + 8, 34, element);
    return qlm__sar(index, QLM__AVAIL2_REQ_MT, p, err);
}

int qlm__ctl_door(int index, int key, int which, int *err)
{
    // On a ZANTU library nothing is sent and the call reports success, so a caller can't conclude
    // from it that a door was moved.
    if (zantu(index)) return *err = 0, 1;
    unsigned char p[2] = {uint8_t(key), uint8_t(which)};
    return qlm__sar(index, QLM__CTL_DOOR_REQ_MT, p, err);
}

int qlm__clean(int index, uint32_t se, int force, int *err)
{
    // As in qlm__ctl_door, a ZANTU library gets success without a request.
    if (zantu(index)) return *err = 0, 1;
    unsigned char p[8] = {};
    put_be32(p, se);
    p[4] = force != 0;
    return qlm__sar(index, QLM__CLEAN_REQ_MT, p, err);
}

int qlm__drive_info(int index, int *value, int *err)
{
    if (!qlm__sar(index, QLM__DRIVE_INFO_REQ_MT, nullptr, err)) return 0;
    qlm_handle *h = qlm__get_handle(index, err);
    // The value is the single byte 4, yet a reply below 8 bytes is refused.
    if (kd::qlm::reply_length(h) < 8) return fail(err, QLM_ERR_SHORT_REPLY);
    *value = h->reply[4];
    return 1;
}

int qlm__set_mode(int index, int mode, int value, int *err)
{
    if (mode == 3) {
        // Noisy is the client's own: the daemon never hears of it.
        qlm_handle *h = qlm__get_handle(index, err);
        if (h == nullptr) return 0;
        // Kept per handle, so it has to be set again after a new open.
        h->noisy = value != 0;
        return 1;
    }
    unsigned char p[8] = {};
    p[0] = uint8_t(mode);
    put_be32(p + 4, uint32_t(value));
    return qlm__sar(index, QLM__SET_MODE_REQ_MT, p, err);
}

int qlm__set_uselist(int index, int op, const char *text, int *err)
{
    // put_text would cut a longer list silently and the daemon would then work with other slots
    // than the caller named, so the length is refused beforehand.
    if (text != nullptr && std::strlen(text) >= LMP_USE_LIST_FIELD)
        return fail(err, LM_ERR_USE_LIST_TOO_LONG);
    unsigned char p[503] = {};
    p[0] = uint8_t(op);
    put_text(p + 1, LMP_USE_LIST_FIELD, text);
    return qlm__sar(index, QLM__SET_USELIST_REQ_MT, p, err);
}

int qlm__take_inventory(int index, int force, const char *range, int *err)
{
    // Refused for the same reason as in qlm__set_uselist, but with the client's own code. Null
    // passes and is sent as an empty range.
    if (range != nullptr && std::strlen(range) > LM_USE_LIST_TEXT_MAX)
        return fail(err, QLM_ERR_RANGE_TOO_LONG);
    unsigned char p[503] = {};
    p[0] = uint8_t(force);
    put_text(p + 1, LMP_USE_LIST_FIELD, range);
    return qlm__sar(index, QLM__TAKE_INVENTORY2_REQ_MT, p, err);
}

int qlm__time_used(int index, uint32_t seconds, int *err)
{
    unsigned char p[8] = {};
    put_be32(p, seconds);
    if (qlm__sar(index, QLM__TIME_USED_REQ_MT, p, err)) return 1;
    // The call still returns 0 here, so a caller has to look at *err to tell this warning from a
    // failure.
    if (*err == LM_ERR_NEEDS_CLEANING) *err = QLM_ERR_NEEDS_CLEANING;
    return 0;
}

int qlm__db(int index, int *err)
{
    return qlm__sar(index, QLM__DB_REQ_MT, nullptr, err);
}

int qlm__ping_device(int index, uint32_t device, int *err)
{
    if (!zantu(index)) {
        // Passes on the lookup's own error for an index without a handle; an open handle that gets
        // past this belongs to a library of another type.
        if (qlm__get_handle(index, err) == nullptr) return 0;
        return fail(err, QLM_ERR_NOT_FOR_DEVICE);
    }
    unsigned char p[4];
    put_be32(p, device);
    return qlm__sar(index, QLM__PING_DEVICE_REQ_MT, p, err);
}

int qlm__get_cap_size(int index, uint32_t port, uint32_t *size, int *err)
{
    if (!zantu(index)) {
        if (qlm__get_handle(index, err) == nullptr) return 0;
        return fail(err, QLM_ERR_NOT_FOR_DEVICE);
    }
    unsigned char p[4];
    put_be32(p, port);
    if (!qlm__sar(index, QLM__GET_CAP_SIZE_REQ_MT, p, err)) return 0;
    qlm_handle *h = qlm__get_handle(index, err);
    if (kd::qlm::reply_length(h) < 8) return fail(err, QLM_ERR_SHORT_REPLY);
    *size = get_be32(h->reply + 4);
    return 1;
}

// Packs an 80-byte payload: operation, kind, the volume id from byte 2, the source kind at 35, the
// element from 36, then value at 72 and value2 at 76. vid is both input and output, so its buffer
// needs 33 bytes however short the id sent is.
int qlm__manip_vid(int index, int operation, int kind, char *vid, int source_kind,
                   const char *element, int32_t value, int32_t value2, int *err)
{
    // A ZANTU library server keeps cleaning counts itself.
    if (kind == QLM_REF_CLEANING && zantu(index)) return *err = 0, 1;
    unsigned char p[80] = {};
    p[0] = uint8_t(operation);
    p[1] = uint8_t(kind);
    put_text(p + 2, 33, vid);
    p[35] = uint8_t(source_kind);
    put_text(p + 36, 34, element);
    // For a cleaning reference, value holds two 16-bit numbers and the low one goes first.
    // 0x00050003 is sent as 0003 then 0005, whereas put_be32 would send 0005 first.
    if (kind == QLM_REF_CLEANING) {
        kd::put_be16(p + 72, uint16_t(uint32_t(value) & 0xffff));
        kd::put_be16(p + 74, uint16_t(uint32_t(value) >> 16));
    } else {
        put_be32(p + 72, uint32_t(value));
    }
    put_be32(p + 76, uint32_t(value2));
    int ok = qlm__sar(index, QLM__MANIP_VID_REQ_MT, p, err);
    // The lookup below also writes to *err, so the request's code is saved here and put back
    // before returning.
    int code = *err;
    qlm_handle *h = qlm__get_handle(index, err);
    // With these two codes the reply still carries a volume id. LM_ERR_BARCODE_DIFFERS thus fills
    // vid even though the call returns 0; other failures empty it, so the id that was sent is
    // lost.
    bool replied = h != nullptr &&
                   (ok || code == LM_ERR_BARCODE_QUESTIONABLE || code == LM_ERR_BARCODE_DIFFERS);
    if (vid != nullptr) {
        // The precision of 32 stops the read at the end of the field, which need not hold a NUL. A
        // reply too short for it empties vid but doesn't change the result.
        if (replied && kd::qlm::reply_length(h) >= 40)
            std::snprintf(vid, 33, "%.32s", reinterpret_cast<const char *>(h->reply + 4));
        else
            vid[0] = 0;
    }
    *err = code;
    return ok || code == LM_ERR_BARCODE_QUESTIONABLE;
}

int qlm__inq_attr(int index, int code, int qualifier, char *name, void *value, int size, int *type,
                  int *err)
{
    unsigned char p[8] = {};
    put_be32(p, uint32_t(qualifier));
    p[4] = uint8_t(code);
    if (!qlm__sar(index, QLM__INQ_ATTR_REQ_MT, p, err)) return 0;
    qlm_handle *h = qlm__get_handle(index, err);
    // The reply holds the name in bytes 4 to 35, the value in 36 to 163 and the type at 164.
    if (kd::qlm::reply_length(h) < 168) return fail(err, QLM_ERR_SHORT_REPLY);
    const unsigned char *r = h->reply;
    int t = r[164];
    if (name != nullptr) std::snprintf(name, 32, "%.31s", reinterpret_cast<const char *>(r + 4));
    // Name and type are stored before the size is checked, so a caller refused with
    // QLM_ERR_TOO_LARGE knows the type and can come back with a buffer that fits.
    if (type != nullptr) *type = t;
    if (t == 1 || t == 4) {
        if (size < 4) return fail(err, QLM_ERR_TOO_LARGE);
        int32_t v = int32_t(get_be32(r + 36));
        std::memcpy(value, &v, 4);
    } else if (t == 2) {
        if (size < 8) return fail(err, QLM_ERR_TOO_LARGE);
        // Both words are converted separately, so the caller gets two host-order integers.
        int32_t v[2] = {int32_t(get_be32(r + 36)), int32_t(get_be32(r + 40))};
        std::memcpy(value, v, 8);
    } else if (size > 0) {
        // A text is cut to size with its NUL and no error, unlike the numbers above. With a size
        // of 0 or less, value is left untouched and the call succeeds.
        std::snprintf(static_cast<char *>(value), size_t(size), "%.127s",
                      reinterpret_cast<const char *>(r + 36));
    }
    return 1;
}

int qlm__set_drive(int index, const uu_uuid *drive, uint32_t cookie, int *err)
{
    qlm_handle *h = qlm__get_handle(index, err);
    if (h == nullptr) return 0;
    uu_uuid before = h->drive;
    uint32_t before_cookie = h->drive_cookie;
    // This has to come before the request, because the payload carries the cookie that it takes
    // from the caller or obtains by reserving the drive. Naming the drive the handle already has
    // changes nothing here, but the daemon is still told. With no drive, the nil uuid and cookie 0
    // are sent.
    if (!qlm__set_drive_int(h, drive, cookie, err)) return 0;
    unsigned char p[20] = {};
    uu_uuid net{};
    uu__to_network(&h->drive, &net);
    std::memcpy(p, &net, 16);
    put_be32(p + 16, h->drive_cookie);
    if (qlm__sar(index, QLM__SET_DRIVE_REQ_MT, p, err)) return 1;
    // The daemon kept the drive it had: so does the handle.
    int code = *err, e = 0;
    qlm__set_drive_int(h, &before, before_cookie, &e);
    *err = code;
    return 0;
}

int qlm__borrow(int index, const uu_uuid *drive, int operation, uint32_t *cookie, int *err)
{
    unsigned char p[20] = {};
    uu_uuid net{};
    uu__to_network(drive, &net);
    std::memcpy(p, &net, 16);
    p[16] = uint8_t(operation);
    if (!qlm__sar(index, QLM__BORROW_DRIVE_REQ_MT, p, err)) return 0;
    qlm_handle *h = qlm__get_handle(index, err);
    // A full reply is demanded for any operation, though its word is handed out for operation 2
    // alone; with other operations *cookie keeps its value.
    if (kd::qlm::reply_length(h) < 8) return fail(err, QLM_ERR_SHORT_REPLY);
    if (operation == 2 && cookie != nullptr) *cookie = get_be32(h->reply + 4);
    return 1;
}

int qlm__find_vid(int index, const char *text, int kind, uu_uuid *drive, int *type,
                  uint32_t *number, int *err)
{
    *drive = uu__nil;
    // The text takes 33 bytes with its NUL and the kind follows directly at byte 33.
    unsigned char p[34] = {};
    put_text(p, 33, text);
    p[33] = uint8_t(kind);
    if (!qlm__sar(index, QLM__FIND_VID_REQ_MT, p, err)) return 0;
    qlm_handle *h = qlm__get_handle(index, err);
    if (kd::qlm::reply_length(h) < 28) return fail(err, QLM_ERR_SHORT_REPLY);
    uu_uuid net{};
    std::memcpy(&net, h->reply + 4, 16);
    // The uuid arrives in network order and must be converted before it can be compared with those
    // of device objects. On failure *drive stays nil, while *type and *number are not written.
    uu__from_network(drive, &net);
    *type = int(get_be32(h->reply + 20));
    *number = get_be32(h->reply + 24);
    return 1;
}

// Asks once and then, while drives are still pending, sends the same payload again with the
// continuation bit set. If the first reply announces 5 drives and carries 3, pending drops to 2
// and a second reply with 2 ends the loop.
int qlm__find_vid2(int index, const char *text, int kind, int flags, int *in_drive,
                   uu_list **drives, int *type, uint32_t *number, int *err)
{
    *in_drive = 0;
    unsigned char p[35] = {};
    put_text(p, 33, text);
    p[33] = uint8_t(kind);
    p[34] = uint8_t(flags & 0x1);
    qlm_handle *h = nullptr;
    uint32_t pending = 0;
    bool first = true;
    do {
        if (!qlm__sar(index, QLM__FIND_VID2_REQ_MT, p, err)) return 0;
        h = qlm__get_handle(index, err);
        int len = kd::qlm::reply_length(h);
        if (len < LMP_FIND_VID2_HEAD) return fail(err, QLM_ERR_SHORT_REPLY);
        uint32_t j = get_be32(h->reply + 16);
        // Multiplied in 64 bits, so a large count can't wrap and let the copy below read past the
        // reply.
        if (uint64_t(j) * 16 > uint64_t(len - LMP_FIND_VID2_HEAD))
            return fail(err, QLM_ERR_SHORT_REPLY);
        // Type, number and the total are taken from the first reply; later ones serve for their
        // uuids alone.
        if (first) {
            *type = int(get_be32(h->reply + 4));
            *number = get_be32(h->reply + 8);
            *in_drive = *type == LM_DTE;
            pending = get_be32(h->reply + 12);
            // The volume isn't in a drive and the caller didn't ask for drives, so nothing is
            // added to *drives.
            if (!(flags & 0x1) && !*in_drive) return 1;
            first = false;
        }
        // A daemon that sends nothing more would keep this loop going.
        if (j == 0 || j > pending) return fail(err, QLM_ERR_SHORT_REPLY);
        for (uint32_t i = 0; i < j; ++i) {
            uu_uuid net{}, u{};
            std::memcpy(&net, h->reply + LMP_FIND_VID2_HEAD + 16 * i, 16);
            uu__from_network(&u, &net);
            // Uuids added before a failure remain in *drives, so the caller has a list to release
            // even when the call returns 0.
            if (!uu__add_to_uuid_list(drives, &u, 0, err)) return fail(err, QLM_ERR_NO_MEMORY);
        }
        // Can't wrap below zero, since j was checked against pending above.
        pending -= j;
        // Bit 0x2 asks for the rest of the previous answer instead of a new search; the caller's
        // 0x1 is kept beside it.
        p[34] = uint8_t(0x2 | (flags & 0x1));
    } while (pending > 0);
    *err = 0;
    return 1;
}

int qlm__select_volume(int index, const unsigned char *record, tx_text_list **log, uint32_t *se,
                       lm_element_state *state, int *err)
{
    *log = nullptr;
    *se = 0;
    int ok = qlm__sar(index, QLM__SELECT_VOL_REQ_MT, record, err);
    // Kept because the handle lookup writes to *err and the transfer of the trace lines comes
    // before the result is reported.
    int code = *err;
    qlm_handle *h = qlm__get_handle(index, err);
    // Without a connection there is no list to read. The request's own code is preferred, and the
    // lookup's is used when there is none.
    if (h == nullptr || !h->connected) return fail(err, code != 0 ? code : *err);
    if (ok) {
        if (kd::qlm::reply_length(h) < 8 + LMP_ELEMENT_STATE_SIZE)
            return fail(err, QLM_ERR_SHORT_REPLY);
        // The transfer below reuses the reply buffer.
        *se = get_be32(h->reply + 4);
        if (state != nullptr) lmp__net_to_el_state(h->reply + 8, state);
    }
    ns_header request{};
    unsigned char body[CVD_BUFFER_SIZE] = {};
    int length = 0, e = 0;
    // Runs after a refused selection too, since the trace lines follow in both cases. The length
    // comes first, then the lines, both through the handle's reply buffer.
    if (!cvd__get_tlist_len(h->connection, h->reply_header, h->reply, &request, body, &length,
                            &e) ||
        !cvd__read_tlist(h->connection, 0, 0, length, h->reply_header, h->reply, CVD_BUFFER_SIZE,
                         &request, body, log, &e)) {
        // Most failed transfers have closed the connection already; the
        // rest leave it out of step with the daemon, so it goes too. The
        // disconnect only looks the pointer up among the live connections.
        int ignored = 0;
        cvd__disconnect(h->connection, &ignored);
        h->connection = nullptr;
        h->connected = false;
        // Cleared with the connection, so that a later close doesn't try to send CLOSE over it.
        // The handle itself stays in its slot and must still be closed.
        h->session_open = false;
        // By now *se and *state are filled in, so they hold the selected element although the call
        // returns 0.
        if (ok) return fail(err, e);
    }
    if (!ok) return fail(err, code);
    *err = 0;
    return 1;
}

int qlm__notify(const qde_device *library, const qde_device *drive, const void *cookie,
                const char *text, int kind, int *err)
{
    // Without a session the open returns before it would attach or reserve the drive. The drive
    // then serves to find the library when library is null, and its cookie isn't used.
    int index = qlm__open_int(library, drive, cookie, QLM_OPEN_REUSE | QLM_OPEN_NO_SESSION, err);
    // Must be read before the request below, which overwrites *err. A handle found this way
    // belongs to other code of this thread and has to stay open.
    bool reused = index >= 0 && *err == QLM_ERR_ALREADY_OPEN;
    if (index < 0) return 0;
    unsigned char p[72] = {};
    p[4] = uint8_t(kind);
    put_text(p + 5, 65, text);
    int ok = qlm__sar(index, QLM__NOTIFY_REQ_MT, p, err);
    if (!reused) {
        int e = 0;
        // The error of closing goes to a separate variable, so the caller sees the outcome of the
        // notification itself.
        qlm__close(index, &e);
    }
    return ok;
}
