// The library protocol's tables and the conversions of its two structured
// records between host and network order.
#include "core/media/library_protocol.h"

#include "core/internal/big_endian.h"

#include <cstring>

namespace
{

// The lengths here are in bytes of payload. A reply of 0 tells the caller that the length isn't
// fixed, not that the reply is empty.
struct Message {
    const char *name;
    int request; // fixed payload length
    int reply;   // 0 computed per reply, -1 none
};

// Indexed by (id - 1) / 2.
constexpr Message kMessages[LMP_REQUESTS] = {
    {"QLM__OPEN_REQ_MT", 20, 4},           {"QLM__CLOSE_REQ_MT", 0, 4},
    {"QLM__AVAIL2_REQ_MT", 44, 4},         {"QLM__CTL_DOOR_REQ_MT", 2, 4},
    {"QLM__DRIVE_INFO_REQ_MT", 0, 8},      {"QLM__INFO_REQ_MT", 0, 608},
    {"QLM__INQ_ATTR_REQ_MT", 8, 168},      {"QLM__INQ_EL_STATE_REQ_MT", 21, 92},
    {"QLM__INQ_INVENTORY_REQ_MT", 0, 0},   {"QLM__READ_INVENTORY_REQ_MT", 0, 0},
    {"QLM__MANIP_VID_REQ_MT", 80, 40},     {"QLM__MOVE_REQ_MT", 71, 4},
    {"QLM__SET_ATTR_REQ_MT", 132, 4},      {"QLM__SET_EL_STATE_REQ_MT", 88, 4},
    {"QLM__SET_MODE_REQ_MT", 8, 4},        {"QLM__SET_USELIST_REQ_MT", 503, 4},
    {"QLM__TAKE_INVENTORY_REQ_MT", 1, 4},  {"QLM__COUNTS_REQ_MT", 0, 24},
    {"QLM__AVAIL_REQ_MT", 0, -1},          {"QLM__DB_REQ_MT", 0, 4},
    {"QLM__CLEAN_REQ_MT", 8, 4},           {"QLM__TIME_USED_REQ_MT", 8, 4},
    {"QLM__READ_AND_RSV_REQ_MT", 28, 104}, {"QLM__SEND_COOKIE_REQ_MT", 8, 4},
    {"QLM__SET_DRIVE_REQ_MT", 20, 4},      {"QLM__BORROW_DRIVE_REQ_MT", 20, 8},
    {"QLM__FIND_VID_REQ_MT", 34, 28},      {"QLM__NOTIFY_REQ_MT", 72, 4},
    {"QLM__GET_CAP_SIZE_REQ_MT", 4, 8},    {"QLM__EXPORT_CAP_REQ_MT", 12, 4},
    {"QLM__PING_DEVICE_REQ_MT", 4, 4},     {"QLM__TAKE_INVENTORY2_REQ_MT", 503, 4},
    {"QLM__FIND_VID2_REQ_MT", 35, 0},      {"QLM__SELECT_VOL_REQ_MT", 112, 96},
};

const Message *message(int id)
{
    // Requests have the odd ids, so id 1 is entry 0 and id 5 is entry 2. Even ids and those
    // outside the table give null, which the lookups below turn into -1 or a null name.
    if (id < 1 || id > 2 * LMP_REQUESTS - 1 || id % 2 == 0) return nullptr;
    return &kMessages[(id - 1) / 2];
}

// The info block's converted words: (offset, width).
constexpr int kInfoWords[][2] = {{0, 2},  {2, 2},  {4, 4},  {8, 4}, {12, 4},
                                 {16, 4}, {20, 4}, {88, 4}, {92, 4}};

} // namespace

int lmp__request_length(int id)
{
    const Message *m = message(id);
    return m != nullptr ? m->request : -1;
}

// -1 has two meanings here: an id that isn't a request, or a request that has no reply.
int lmp__reply_length(int id)
{
    const Message *m = message(id);
    return m != nullptr ? m->reply : -1;
}

const char *lmp__message_name(int id)
{
    const Message *m = message(id);
    return m != nullptr ? m->name : nullptr;
}

// Copies the record whole, which carries the text fields over as they are, and then overwrites the
// numbers in network order. This ties the wire form to the struct's layout: flags at 0, lastse at
// 4, the union at 8, scratch_pool at 80 and mediainfo at 84.
void lmp__el_state_to_net(const lm_element_state *s, unsigned char *w)
{
    std::memcpy(w, s, LMP_ELEMENT_STATE_SIZE);
    kd::put_be16(w, s->flags);
    kd::put_be32(w + 4, s->lastse);
    // The union is converted as two 16-bit counts or as one 32-bit oid. Swapping the wrong width
    // would exchange the counts on a little-endian host, so both sides must choose by the same
    // flag.
    if (s->flags & LM_ES_CLEANING) {
        kd::put_be16(w + 8, static_cast<uint16_t>(s->u.clean.uses));
        kd::put_be16(w + 10, static_cast<uint16_t>(s->u.clean.max_uses));
    } else {
        kd::put_be32(w + 8, s->u.oid);
    }
    kd::put_be32(w + 80, s->scratch_pool);
    kd::put_be32(w + 84, s->mediainfo);
}

// The reverse of lmp__el_state_to_net, with the same offsets. The copy leaves the numbers in
// network order until they are replaced one by one from w.
void lmp__net_to_el_state(const unsigned char *w, lm_element_state *s)
{
    std::memcpy(s, w, LMP_ELEMENT_STATE_SIZE);
    s->flags = kd::get_be16(w);
    s->lastse = kd::get_be32(w + 4);
    // The cleaning bit is tested on the flags once they are in host order.
    if (s->flags & LM_ES_CLEANING) {
        s->u.clean.uses = static_cast<int16_t>(kd::get_be16(w + 8));
        s->u.clean.max_uses = static_cast<int16_t>(kd::get_be16(w + 10));
    } else {
        s->u.oid = kd::get_be32(w + 8);
    }
    s->scratch_pool = kd::get_be32(w + 80);
    s->mediainfo = kd::get_be32(w + 84);
    // A peer's texts are trusted no further than their fields.
    s->volume_id[sizeof s->volume_id - 1] = 0;
    s->barcode[sizeof s->barcode - 1] = 0;
}

// Converts the listed words of the info block in place and leaves its other bytes alone. The block
// doesn't record its byte order, so the caller must convert it exactly once in each direction.
void lmp__swap_info(unsigned char block[LMP_INFO_SIZE], int to_network)
{
    for (const auto &f : kInfoWords) {
        unsigned char *p = block + f[0];
        if (f[1] == 2) {
            uint16_t v;
            if (to_network) {
                // memcpy is used because the block is a plain byte array that needn't be aligned
                // for 16-bit or 32-bit access. Holding the value in v also allows the result to go
                // back over the same bytes.
                std::memcpy(&v, p, 2);
                kd::put_be16(p, v);
            } else {
                v = kd::get_be16(p);
                std::memcpy(p, &v, 2);
            }
        } else {
            uint32_t v;
            if (to_network) {
                std::memcpy(&v, p, 4);
                kd::put_be32(p, v);
            } else {
                v = kd::get_be32(p);
                std::memcpy(p, &v, 4);
            }
        }
    }
}
