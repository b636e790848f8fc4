// The session's side of a request to a service: the request messages into
// the area's message ring, the wait for the answer, the answer messages
// and the reply to the DMA.
#include <cstring>
#include <vector>

#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::fence;

// The fence before keeps message bytes written earlier ahead of the new index; the one after keeps
// the index ahead of what follows, such as the post.
void set_index(ndmpd_area *a, size_t member, uint8_t value)
{
    fence();
    *byte_at(a, NDMPD_SA_MESSAGE_RING + static_cast<int>(member)) = value;
    fence();
}

void reset_ring(ndmpd_area *a)
{
    if (a == nullptr) return;
    *byte_at(a, NDMPD_SA_REPLY_READY) = 0;
    set_index(a, offsetof(ndmpd_ring, put), 0);
    set_index(a, offsetof(ndmpd_ring, get), 0);
}

// Writes one message into the slot at put and advances put.
bool put_message(ndmpd_area *a, const void *body, size_t size)
{
    ndmpd_ring r{};
    int err = 0;
    // Room is not checked here: send_request empties the ring first and send_more waits for a free
    // slot.
    if (!ndmpdRingCheck(a, NDMPD_SA_MESSAGE_RING, &r, &err) || size > r.slot_size) return false;
    unsigned char *slot = kd::ndmpd::slot(a, r, r.put);
    // Clearing the whole slot keeps the tail of an earlier, longer message out of a shorter one.
    std::memset(slot, 0, r.slot_size);
    if (size > 0) std::memcpy(slot, body, size);
    // Advanced only once the slot is filled, and wrapped: with a count of 4, put goes from 3 to 0.
    set_index(a, offsetof(ndmpd_ring, put), static_cast<uint8_t>((r.put + 1) % r.count));
    return true;
}

} // namespace

namespace kd::ndmpd
{

uint32_t message_slot_size(const ndmpd_area *area)
{
    return field<uint32_t>(area, NDMPD_SA_MESSAGE_RING + offsetof(ndmpd_ring, slot_size));
}

bool send_request(ndmpd_pw_context *pw, ndmpd_area *area, uint32_t code, const void *body,
                  size_t size)
{
    // This also clears reply-ready, so that ndmpdWaitReply cannot take the previous answer's flag
    // for the new one.
    reset_ring(area);
    if (!put_message(area, body, size)) return false;
    // The message and its code are written before the pending byte, with a fence between, so that
    // a service which sees the byte finds both.
    set_field<uint32_t>(area, NDMPD_SA_REQUEST_CODE, code);
    fence();
    *byte_at(area, NDMPD_SA_REQUEST_PENDING) = 1;
    fence();
    ndmpdpwpost(pw, area, NDMPD_AREA_SERVICE);
    return true;
}

bool send_more(ndmpd_pw_context *pw, ndmpd_area *area, const void *body, size_t size, int *err)
{
    if (!ndmpdWaitRingRoom(pw, area, err)) return false;
    if (!put_message(area, body, size)) return false;
    ndmpdpwpost(pw, area, NDMPD_AREA_SERVICE);
    return true;
}

bool take_answer(ndmpd_pw_context *pw, ndmpd_area *area, bool first,
                 std::vector<unsigned char> *out, int *err)
{
    *err = 0;
    // The first message needs no wait, since ndmpdWaitReply has already seen reply-ready; later
    // ones may still be on their way.
    if (!first && !ndmpdWaitRingData(pw, area, err)) return false;
    ndmpd_ring r{};
    if (!ndmpdRingCheck(area, NDMPD_SA_MESSAGE_RING, &r, err)) return false;
    if (r.put == r.get) {
        // A reply-ready without a message: the service had nothing to say.
        out->assign(r.slot_size, 0);
        return true;
    }
    const unsigned char *slot = kd::ndmpd::slot(area, r, r.get);
    out->assign(slot, slot + r.slot_size);
    // The slot is copied out first, because advancing get gives it back to the service for another
    // message.
    set_index(area, offsetof(ndmpd_ring, get), static_cast<uint8_t>((r.get + 1) % r.count));
    ndmpdpwpost(pw, area, NDMPD_AREA_SERVICE);
    return true;
}

} // namespace kd::ndmpd

extern "C" {

int ndmpdWaitReply(ndmpd_session *session, ndmpd_area *area, ndmpd_pw_context *pw, int *err)
{
    *err = 0;
    while (*byte_at(area, NDMPD_SA_REPLY_READY) == 0) {
        if (ndmpdpwwait(pw, area, NDMPD_AREA_SERVICE, err) == 0) return 0;
        kd::ndmpd::forward_posts(session);
    }
    fence();
    return 1;
}

int ndmpdSendReply(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    if (s != nullptr) {
        reset_ring(s->mover_area);
        // Both pointers can name one area, which then needs one reset; reset_ring skips a null
        // area, so replies work before a service exists.
        if (s->data_area != s->mover_area) reset_ring(s->data_area);
    }
    if (ndmpSendReply(conn, NDMP_NO_ERR, body) < 0) {
        tio__printf(7, "kdndmpd send_reply failed.\n");
        return 0;
    }
    return 1;
}

} // extern "C"
