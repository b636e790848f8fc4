// The robot daemon's half of the library protocol: the per-connection
// state, the checks every request passes and the call of the library
// manager each request maps to.
#include "core/media/internal/library_manager_internal.h"
#include "core/media/library_client.h"
#include "core/media/library_protocol.h"

#include "core/internal/big_endian.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <utility>
#include <string>
#include <vector>

// Answers library protocol requests for a robot daemon, one call per request, by turning wire
// payloads into library manager calls and results back into wire replies. lmp__serve checks that
// the request is served, then the reservation, the session, the length and the text terminators,
// and passes the request on to a serve_ function, most of them through serve_session. A connection
// must first have a SEND_COOKIE accepted and then OPEN a session before other work is done for it.
// Results too large for one reply, such as inventories and drive uuid lists, wait in the
// connection and go out in parts over later requests. Log lines of a volume selection also wait
// there until they are read.
struct lmp_connection {
    int number = 0;
    // Owned by the connection: set by OPEN, null again after CLOSE, and closed by
    // lmp__connection_free if the peer leaves without closing it.
    lm_session *session = nullptr;
    // Set once a SEND_COOKIE of this connection matched (or made) the
    // daemon's reservation: another connection's cookie proves nothing here.
    bool cookie_accepted = false;
    std::string label = "[no drive]";
    // The part of the last inventory not yet sent.
    std::vector<lm_element_state> inventory;
    // Index of the first state still to send. It goes back to 0 whenever the list is cleared, so
    // "sent >= size" means that nothing is pending.
    size_t inventory_sent = 0;
    // The drive uuids of the last FIND_VID2 not yet sent.
    std::vector<uu_uuid> uuids;
    // Index of the first uuid still to send, kept in the same way as inventory_sent.
    size_t uuids_sent = 0;
    // Type and number of the last search, kept because every part of a split FIND_VID2 answer
    // repeats them.
    uint32_t found_type = 0, found_number = 0;
    // Log lines of the last SELECT_VOL, until read.
    std::deque<std::pair<int, std::string>> log;
    // Holds the text last handed out by lmp__next_log_entry, so that the pointer the caller got
    // outlives the removal of the line from the queue.
    std::string log_current;
};

namespace
{

using kd::get_be32;
using kd::put_be32;

// A text field of the payload: (offset, width).
struct Field {
    // The width counts the terminating zero, so a field of width 34 carries at most 33 characters.
    int offset, width;
};

// The text fields a request carries, each of which must end within its
// width; SET_ATTR's value area is a text only for some value types and is
// checked where it is read.
std::vector<Field> text_fields(int id)
{
    switch (id) {
    case QLM__AVAIL2_REQ_MT:
        return {{8, 34}};
    case QLM__MANIP_VID_REQ_MT:
        return {{2, 33}, {36, 34}};
    case QLM__MOVE_REQ_MT:
        // The first text fills bytes 2 to 35 and the second bytes 37 to 70; the byte at 36 between
        // them is a separate argument that serve_session reads as p[36].
        return {{2, 34}, {37, 34}};
    case QLM__SET_USELIST_REQ_MT:
        return {{1, LMP_USE_LIST_FIELD}};
    case QLM__FIND_VID_REQ_MT:
        return {{0, 33}};
    case QLM__NOTIFY_REQ_MT:
        return {{5, 65}};
    case QLM__TAKE_INVENTORY2_REQ_MT:
        return {{1, LMP_USE_LIST_FIELD}};
    case QLM__FIND_VID2_REQ_MT:
        return {{0, 33}};
    case QLM__SELECT_VOL_REQ_MT:
        return {{24, 32}, {60, 25}};
    default:
        // No texts to check: the request carries numbers and uuids alone, or its id has no case
        // here.
        return {};
    }
}

// Reads up to width bytes, so the caller must already know that the payload reaches the end of the
// field.
bool has_nul(const unsigned char *p, int width)
{
    return std::memchr(p, 0, size_t(width)) != nullptr;
}

// Gives a pointer into the payload without a copy. The result is a proper C string because
// lmp__serve has refused payloads whose listed text fields lack a terminator; a new text field
// must be added to text_fields before it is read this way.
const char *text_at(const unsigned char *p, int offset)
{
    return reinterpret_cast<const char *>(p + offset);
}

// The requests of the module that only the ZANTU library daemon serves,
// and those no daemon serves any more.
bool served(int id)
{
    switch (id) {
    case QLM__SET_EL_STATE_REQ_MT:
    case QLM__AVAIL_REQ_MT:
    case QLM__NOTIFY_REQ_MT:
    case QLM__GET_CAP_SIZE_REQ_MT:
    case QLM__EXPORT_CAP_REQ_MT:
        return false;
    default:
        return true;
    }
}

// Returns 0 so that a handler can set the code and leave in one statement; the code becomes the
// generic status message.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// One request in the serving.
struct Request {
    // Bundles the arguments of lmp__serve for the handlers. The payload, the reply buffer and
    // reply_length belong to the caller and are valid for this one call.
    lmp_daemon *d;
    lmp_connection *c;
    int id;
    const unsigned char *p;
    int length;
    // The size as the peer gave it. It is not limited here, so code that fills a reply by it must
    // first cap it at LMP_BUFFER_MAX, as inventory_room and serve_find_vid2 do.
    int buffer;
    unsigned char *reply;
    int *reply_length;
};

// Builds the shortest success reply, a zero status word of 4 bytes. It also clears *err, which
// drops a code left by a call whose result the handler chose to ignore, as CLOSE does.
int status_only(Request &r, int *err)
{
    *err = 0;
    std::memset(r.reply, 0, 4);
    *r.reply_length = 4;
    return 1;
}

// Used for a payload that is too short or has an unterminated text. The peer gets the same code as
// for an unknown message; only the log tells the two apart.
int warn_malformed(Request &r, int *err)
{
    const char *name = lmp__message_name(r.id);
    if (name != nullptr)
        cvwarnnt("%3d: warning, malformed message %s received\n", r.c->number, name);
    else
        cvwarnnt("%3d: warning, malformed message %X.%X received\n", r.c->number, LMP_MODULE,
                 unsigned(r.id));
    return fail(err, CVD_ERR_UNKNOWN_MESSAGE);
}

// For a text that is properly terminated but longer than the library manager's id buffer. It gets
// a code of its own, unlike a malformed message.
int warn_truncated(Request &r, int *err)
{
    cvwarnnt("%3d: warning, truncation while processing message %s\n", r.c->number,
             lmp__message_name(r.id));
    return fail(err, CVD_ERR_PROTOCOL_MISMATCH);
}

int warn_unsupported(Request &r, int *err)
{
    // Module and id are printed in hexadecimal: request 55 of module 156 shows as "9C.37".
    cvwarnnt("%3d: warning, unsupported message %X.%X received\n", r.c->number, LMP_MODULE,
             unsigned(r.id));
    return fail(err, CVD_ERR_UNKNOWN_MESSAGE);
}

// The name of holder's host for the log, "??" when it cannot be had.
std::string host_name(const uu_uuid *host)
{
    qob_object *o = nullptr;
    int e = 0;
    std::string name = "??";
    if (qob__fetch_by_uuid(QOB_TYPE_HOST, host, &o, &e) && o->name != nullptr) name = o->name;
    qob__free(o);
    return name;
}

// Logs the holders of a reservation that refused a cookie.
void log_holders(const lmp_daemon *d, const qsd_res *holders)
{
    cvinfo("%s is in use by...\n", d->library_name);
    for (const qsd_res *h = holders; h != nullptr; h = h->next) {
        const char *comp = cvu__component_name(h->component);
        cvinfo("   component %s, pid %d on %s\n", comp != nullptr ? comp : "??", h->pid,
               host_name(&h->host).c_str());
    }
}

// A zero cookie names no reservation a client holds: reserving with it
// would hand the library to whoever spoke first. The holders are still
// looked up, so that the answer tells a client whether someone else has it.
int refuse_zero_cookie(Request &r, int *err)
{
    cvinfo("library reservation failed w/cookie 0x0\n");
    qsd_res *holders = nullptr;
    int e = 0;
    int code = QLM_ERR_BAD_COOKIE;
    // A failed inquiry is treated like an empty one: the answer stays QLM_ERR_BAD_COOKIE. Only
    // holders actually found turn it into QLM_ERR_HANDLER_RESERVED.
    if (qsd__inq_reserved(LMP_RESERVE_KIND, &r.d->library, &holders, &e) && holders != nullptr) {
        log_holders(r.d, holders);
        code = QLM_ERR_HANDLER_RESERVED;
    }
    qsd__free_res(&holders);
    return fail(err, code);
}

// Shared by the first SEND_COOKIE and by a daemon that reserves on its own. It reserves at the
// service daemon, records the cookie and then attaches the library manager, in that order.
int reserve_library(lmp_daemon *d, uint32_t cookie, int *err)
{
    qsd_res *holders = nullptr;
    // Goes in as the cookie offered and comes out as the cookie of the reservation joined, which
    // differs when 0 was passed to ask for a new one.
    uint32_t joined = cookie;
    if (!qsd__reserve(LMP_RESERVE_KIND, &d->library, &joined, &holders, err)) {
        cvinfo("library reservation failed w/cookie 0x%x\n", cookie);
        int code = *err;
        // The service daemon's two expected refusals become codes of this protocol; any other
        // error passes through unchanged.
        if (code == QSD_ERR_IN_USE) {
            log_holders(d, holders);
            code = QLM_ERR_HANDLER_RESERVED;
        } else if (code == QSD_ERR_BAD_COOKIE) {
            code = QLM_ERR_BAD_COOKIE;
        }
        qsd__free_res(&holders);
        return fail(err, code);
    }
    qsd__free_res(&holders);
    // Set before the library manager is attached and left set if that fails. From here on
    // serve_send_cookie compares cookies instead of reserving again, so a failed lm__setup is not
    // repeated by a later SEND_COOKIE.
    d->cookie = joined;
    cvinfo("%s reserved ok, cookie = 0x%x\n", d->library_name, joined);
    int e = 0;
    if (lm__setup(&d->library, 0, 1, &e)) {
        cvinfo("lm setup completed\n");
    } else {
        cvinfo("lm setup failed\n");
        // The failure goes to the daemon through this hook alone. The function still returns 1,
        // because the reservation itself succeeded.
        if (d->setup_failed != nullptr) d->setup_failed(e);
    }
    *err = 0;
    return 1;
}

// Has two phases. While the daemon has no cookie, the first nonzero one is used to reserve the
// library; afterwards a cookie must equal the one recorded. In both cases acceptance is noted for
// this connection alone.
int serve_send_cookie(Request &r, int *err)
{
    uint32_t cookie = get_be32(r.p);
    if (r.d->cookie != 0) {
        // A wrong cookie gives this connection nothing, and takes back
        // nothing it already had.
        if (cookie != r.d->cookie) return fail(err, QLM_ERR_BAD_COOKIE);
        r.c->cookie_accepted = true;
        return status_only(r, err);
    }
    // Must come before reserve_library, where a zero cookie would ask the service daemon to make
    // up a new reservation.
    if (cookie == 0) return refuse_zero_cookie(r, err);
    if (!reserve_library(r.d, cookie, err)) return 0;
    r.c->cookie_accepted = true;
    return status_only(r, err);
}

// A wire uuid into host form; false when it does not decode.
bool wire_uuid(const unsigned char *p, uu_uuid *u)
{
    // Copied into a local first, since the payload bytes need not be aligned for a uuid.
    uu_uuid net;
    std::memcpy(&net, p, sizeof net);
    return uu__from_network(u, &net) != 0;
}

// The payload is the drive uuid in 16 bytes, then a cookie word for the session. Everything that
// can be refused is tried before the connection is changed, so a refused OPEN can simply be sent
// again.
int serve_open(Request &r, int *err)
{
    if (r.c->session != nullptr) return fail(err, QLM_ERR_ALREADY_OPEN);
    uu_uuid drive{};
    if (!wire_uuid(r.p, &drive)) return fail(err, LM_ERR_BAD_DRIVE_UUID);
    uint32_t cookie = get_be32(r.p + 16);
    // A nil uuid asks for a session without a drive; the library manager is then given a null
    // pointer rather than the nil value.
    bool has_drive = uu__compare(&drive, &uu__nil) != 0;
    std::string label = "[no drive]";
    if (has_drive) {
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &drive, &o, err)) return 0;
        // The name is cut to 127 characters. A device object without a name gives an empty label,
        // which differs from "[no drive]".
        label = o->name != nullptr ? std::string(o->name).substr(0, 127) : std::string();
        qob__free(o);
    }
    lm_session *s = nullptr;
    if (!lm__open_session(&r.d->library, has_drive ? &drive : nullptr, cookie, 0, &s, err))
        return 0;
    r.c->session = s;
    r.c->label = label;
    return status_only(r, err);
}

// The reply holds the status at 0, the attribute's name in 32 bytes at 4, the value in 128 bytes
// at 36 and the value's type at 164, 168 bytes in all.
int serve_inq_attr(Request &r, int *err)
{
    int qualifier = int(get_be32(r.p));
    int code = r.p[4];
    const char *name = nullptr;
    unsigned char value[128] = {};
    int type = 0;
    // One byte less than the buffer is offered, so the last byte stays zero and a text value is
    // terminated whatever its length.
    if (!lm__inq_attr(r.c->session, code, qualifier, &name, value, int(sizeof value) - 1, &type,
                      err))
        return 0;
    std::memset(r.reply, 0, 168);
    if (name != nullptr) std::snprintf(reinterpret_cast<char *>(r.reply + 4), 32, "%s", name);
    unsigned char *v = r.reply + 36;
    // Numbers must be put into network order, so the value's type decides the form: one word for
    // types 1 and 4, two words for a usage. Other types are copied as bytes.
    if (type == 1 || type == 4) {
        int32_t x;
        std::memcpy(&x, value, 4);
        put_be32(v, uint32_t(x));
    } else if (type == 2) {
        lm_usage u;
        std::memcpy(&u, value, sizeof u);
        put_be32(v, uint32_t(u.count));
        put_be32(v + 4, uint32_t(u.unit));
    } else {
        std::memcpy(v, value, 127);
    }
    r.reply[164] = static_cast<unsigned char>(type);
    *r.reply_length = 168;
    return 1;
}

int serve_set_attr(Request &r, int *err)
{
    // The value area takes the first 128 bytes of the payload; attribute code, value type and
    // reference kind follow it.
    int code = r.p[128], type = r.p[129], kind = r.p[130];
    const unsigned char *v = r.p;
    if (type == 5 || type == LM_VT_ELEMENT) {
        // This text check cannot sit in text_fields, which knows the request id but not the value
        // type. For a number, an area without a zero byte is legitimate.
        if (!has_nul(v, 128)) return warn_malformed(r, err);
        // The reference kind counts for an element value alone; a plain text goes in as
        // LM_REF_NORMAL whatever the peer sent.
        if (!lm__set_attr(r.c->session, code, type, v, type == LM_VT_ELEMENT ? kind : LM_REF_NORMAL,
                          err))
            return 0;
    } else if (type == 2) {
        lm_usage u{int32_t(get_be32(v)), int32_t(get_be32(v + 4))};
        if (!lm__set_attr(r.c->session, code, type, &u, LM_REF_NORMAL, err)) return 0;
    } else {
        int32_t x = int32_t(get_be32(v));
        if (!lm__set_attr(r.c->session, code, type, &x, LM_REF_NORMAL, err)) return 0;
    }
    return status_only(r, err);
}

int serve_set_drive(Request &r, int *err)
{
    uu_uuid drive{};
    if (!wire_uuid(r.p, &drive)) return fail(err, LM_ERR_BAD_DRIVE_UUID);
    bool has_drive = uu__compare(&drive, &uu__nil) != 0;
    if (!lm__set_drive(r.c->session, has_drive ? &drive : nullptr, get_be32(r.p + 16), err))
        return 0;
    lm_handle *lib = kd::lm::library();
    // Setting a drive is also the moment when an inventory marked invalid is taken anew. The mark
    // is cleared only after success, so after a failure the next SET_DRIVE tries again, although
    // the drive has already been set.
    if (lib != nullptr && lib->inventory_invalid) {
        if (!lm__take_inventory(r.c->session, 0, nullptr, err)) return 0;
        lib->inventory_invalid = false;
    }
    return status_only(r, err);
}

int serve_read_and_rsv(Request &r, int *err)
{
    lm_element_state s{};
    int rtype = int(get_be32(r.p));
    // With LM_NO_TYPE no element state is asked for; s then stays zeroed and the reply still
    // carries a full record made from it.
    if (!lm__read_and_rsv(r.c->session, rtype, get_be32(r.p + 4),
                          rtype == LM_NO_TYPE ? nullptr : &s, int(get_be32(r.p + 8)),
                          get_be32(r.p + 12), err))
        return 0;
    // Bytes 4 to 15 stay zero; the 88 byte element state starts at 16 and ends the 104 byte reply.
    std::memset(r.reply, 0, 104);
    lmp__el_state_to_net(&s, r.reply + 16);
    *r.reply_length = 104;
    return 1;
}

// Number of element states that fit after the head. With 5120 bytes, (5120 - 32) / 88 gives 57
// whole records. A buffer smaller than the head gives 0 instead of a negative number.
int inventory_room(const Request &r)
{
    int b = std::min(r.buffer, LMP_BUFFER_MAX);
    return std::max(0, (b - LMP_INVENTORY_HEAD) / LMP_ELEMENT_STATE_SIZE);
}

// Sends the next part of the stored inventory; also called by serve_inq_inventory for the first
// part. With 130 states and the largest buffer, three replies carry 57, 57 and 16 records and give
// 130, 73 and 16 as pending.
int serve_read_inventory(Request &r, int *err)
{
    lmp_connection *c = r.c;
    // Once the last part is out the list is empty, so one READ_INVENTORY too many ends here
    // instead of getting an empty reply.
    if (c->inventory_sent >= c->inventory.size()) return fail(err, LM_ERR_UNEXPECTED_INVENTORY);
    size_t pending = c->inventory.size() - c->inventory_sent;
    // May be 0 for a peer with a very small buffer. The reply then names what is pending but
    // carries no record, and the position does not move.
    size_t k = std::min(pending, size_t(inventory_room(r)));
    std::memset(r.reply, 0, LMP_INVENTORY_HEAD);
    put_be32(r.reply + 4, uint32_t(pending));
    put_be32(r.reply + 8, uint32_t(k));
    for (size_t i = 0; i < k; ++i)
        lmp__el_state_to_net(&c->inventory[c->inventory_sent + i],
                             r.reply + LMP_INVENTORY_HEAD + i * LMP_ELEMENT_STATE_SIZE);
    c->inventory_sent += k;
    // The storage is given back as soon as the last part is in the reply, since a connection may
    // stay open long after an inventory.
    if (c->inventory_sent >= c->inventory.size()) {
        c->inventory.clear();
        c->inventory.shrink_to_fit();
        c->inventory_sent = 0;
    }
    *r.reply_length = LMP_INVENTORY_HEAD + int(k) * LMP_ELEMENT_STATE_SIZE;
    return 1;
}

// Writes 20 bytes: four counts in network order, then four single bytes. At offset 12 of an
// inventory reply they end exactly at the 32 byte head.
void put_counts(unsigned char *p, const lm_counts &k)
{
    for (int t = 0; t < 4; ++t)
        put_be32(p + 4 * t, k.counts[t]);
    p[16] = k.row_size;
    p[17] = k.exb120;
    p[18] = k.fake_mte;
    p[19] = k.fake_iee;
}

int serve_counts(Request &r, int *err)
{
    lm_counts k{};
    if (!lm__counts(nullptr, &k, err)) return 0;
    std::memset(r.reply, 0, 24);
    put_counts(r.reply + 4, k);
    *r.reply_length = 24;
    return 1;
}

int serve_info(Request &r, int *err)
{
    lm_info_block info{};
    if (!lm__info(r.c->session, &info, err)) return 0;
    // The block is copied whole and converted in place, which holds only while the structure has
    // exactly the size of its wire form.
    static_assert(sizeof info == LMP_INFO_SIZE);
    std::memset(r.reply, 0, 4);
    std::memcpy(r.reply + 4, &info, LMP_INFO_SIZE);
    lmp__swap_info(r.reply + 4, 1);
    *r.reply_length = 4 + LMP_INFO_SIZE;
    return 1;
}

int serve_inq_inventory(Request &r, int *err)
{
    lmp_connection *c = r.c;
    // A new inventory drops whatever an earlier one left unsent.
    c->inventory.clear();
    c->inventory_sent = 0;
    lm_element_state *states = nullptr;
    int count = 0;
    lm_counts k{};
    if (!lm__inq_inventory(c->session, &states, &count, &k, err)) return 0;
    try {
        // A negative count is taken as none.
        c->inventory.assign(states, states + std::max(count, 0));
    } catch (...) {
        // The states belong to this function, so they are freed before the exception goes on to
        // lmp__serve, which answers it with QLM_ERR_NO_MEMORY.
        mm__free("LMII", states);
        throw;
    }
    mm__free("LMII", states);
    // An empty library is a valid answer and is built here, because serve_read_inventory would
    // report an empty list as an error.
    if (c->inventory.empty()) {
        std::memset(r.reply, 0, LMP_INVENTORY_HEAD);
        put_counts(r.reply + 12, k);
        *r.reply_length = LMP_INVENTORY_HEAD;
        return 1;
    }
    uint32_t total = uint32_t(c->inventory.size());
    if (!serve_read_inventory(r, err)) return 0;
    put_be32(r.reply + 4, total);
    // Added after the call, because serve_read_inventory clears the head. Later parts therefore
    // carry zeros where this first one has the counts.
    put_counts(r.reply + 12, k);
    return 1;
}

// The id is copied into a larger local buffer because the library manager may write the barcode it
// read back into it.
int serve_manip_vid(Request &r, int *err)
{
    const unsigned char *p = r.p;
    int op = p[0];
    std::memset(r.reply, 0, 40);
    *r.reply_length = 40;
    // Scratch pool ids are kept by the library server of a ZANTU library
    // alone; here the request changes nothing.
    if (op == 9) return 1;
    char vid[LM_ID_MAX + 3] = {};
    if (std::strlen(text_at(p, 2)) > LM_ID_MAX) return warn_truncated(r, err);
    std::strcpy(vid, text_at(p, 2));
    int kind = p[1];
    int32_t value = int32_t(get_be32(p + 72));
    // For kind 9 the word is two u16 counts, each in network order, with the first in the low
    // half. Bytes 00 03 00 05 give 0x00050003, where a plain 32 bit read would give 0x00030005.
    if (kind == 9)
        value = int32_t(uint32_t(kd::get_be16(p + 72)) | uint32_t(kd::get_be16(p + 74)) << 16);
    int32_t value2 = int32_t(get_be32(p + 76));
    int e = 0;
    int ok = lm__manip_vid(r.c->session, op, kind, vid, p[35], text_at(p, 36), value, value2, &e);
    // LM_ERR_BARCODE_DIFFERS counts as an answer rather than a failure, because the generic status
    // message has no room for the barcode. This reply can thus have a nonzero status word.
    if (!ok && e != LM_ERR_BARCODE_DIFFERS) return fail(err, e);
    // The barcode read and the questionable-barcode warning reach the
    // client in the reply itself, with the code as its status.
    vid[LM_ID_MAX + 1] = 0;
    std::memcpy(r.reply + 4, vid, std::strlen(vid));
    put_be32(r.reply, uint32_t(e));
    *err = 0;
    return 1;
}

int serve_find_vid(Request &r, int *err)
{
    uu_uuid drive = uu__nil;
    int type = 0;
    uint32_t number = 0;
    if (!lm__find_vid(r.c->session, text_at(r.p, 0), r.p[33], &drive, &type, &number, err))
        return 0;
    // Status, the drive uuid at 4, the type at 20 and the number at 24 make up the 28 bytes.
    std::memset(r.reply, 0, 28);
    uu_uuid net{};
    uu__to_network(&drive, &net);
    std::memcpy(r.reply + 4, &net, 16);
    put_be32(r.reply + 20, uint32_t(type));
    put_be32(r.reply + 24, number);
    *r.reply_length = 28;
    return 1;
}

// Answers both a new search and the request for its next part; bit 0x2 of the flag byte at 34
// tells them apart. The largest buffer holds (5120 - 20) / 16 = 318 uuids, so 400 go out as 318
// and then 82.
int serve_find_vid2(Request &r, int *err)
{
    lmp_connection *c = r.c;
    std::memset(r.reply, 0, LMP_FIND_VID2_HEAD);
    if (!(r.p[34] & 0x2)) {
        // Dropped before the search, so a failed search leaves no uuids of an earlier volume to be
        // fetched as its own.
        c->uuids.clear();
        c->uuids_sent = 0;
        uu_list *list = nullptr;
        int count = 0, type = 0;
        uint32_t number = 0;
        int e = 0;
        if (!lm__find_vid2(c->session, text_at(r.p, 0), r.p[33], nullptr, &list, &count, &type,
                           &number, &e)) {
            cvinfo("find_vid had trouble finding volume or drive\n");
            uu__free_uuid_list(&list);
            return fail(err, e);
        }
        if (list != nullptr) c->uuids.assign(list->uuids, list->uuids + list->count);
        uu__free_uuid_list(&list);
        c->found_type = uint32_t(type);
        c->found_number = number;
    }
    // A request for more when nothing is left is not an error here, unlike READ_INVENTORY: it gets
    // a reply with both counts 0.
    size_t pending = c->uuids.size() - c->uuids_sent;
    int b = std::min(r.buffer, LMP_BUFFER_MAX);
    size_t j = std::min(pending, size_t(std::max(0, (b - LMP_FIND_VID2_HEAD) / 16)));
    put_be32(r.reply + 4, c->found_type);
    put_be32(r.reply + 8, c->found_number);
    put_be32(r.reply + 12, uint32_t(pending));
    put_be32(r.reply + 16, uint32_t(j));
    for (size_t i = 0; i < j; ++i) {
        uu_uuid net{};
        uu__to_network(&c->uuids[c->uuids_sent + i], &net);
        std::memcpy(r.reply + LMP_FIND_VID2_HEAD + 16 * i, &net, 16);
    }
    c->uuids_sent += j;
    if (c->uuids_sent >= c->uuids.size()) {
        c->uuids.clear();
        c->uuids_sent = 0;
    }
    *r.reply_length = LMP_FIND_VID2_HEAD + int(j) * 16;
    return 1;
}

// Called by the library manager during lm__select_volume, with the connection as arg. The text is
// copied, so it need not last beyond the call.
void keep_log_line(void *arg, int level, const char *text)
{
    auto *c = static_cast<lmp_connection *>(arg);
    try {
        c->log.emplace_back(level, text != nullptr ? text : "");
    } catch (const std::bad_alloc &) {
        // A lost trace line must not fail the selection it describes.
    }
}

int serve_select_vol(Request &r, int *err)
{
    lmp_connection *c = r.c;
    // Cleared at the start and not on failure, so the lines of a failed selection can still be
    // read afterwards.
    c->log.clear();
    unsigned char record[LM_VOLREQ_LEN] = {};
    // A payload shorter than the record is padded with zeros by the initialiser, and a longer one
    // is cut.
    std::memcpy(record, r.p, std::min<size_t>(LM_VOLREQ_LEN, size_t(r.length)));
    uint32_t se = 0;
    lm_element_state s{};
    // The lines are the client's, so they go to this connection only for
    // the length of the call.
    lm__set_ulog_cb(c, keep_log_line);
    int ok = lm__select_volume(c->session, record, &se, &s, err);
    // Detached before the result is looked at, so that neither outcome leaves the library manager
    // with a pointer to this connection.
    lm__set_ulog_cb(nullptr, nullptr);
    if (!ok) return 0;
    std::memset(r.reply, 0, 8 + LMP_ELEMENT_STATE_SIZE);
    put_be32(r.reply + 4, se);
    lmp__el_state_to_net(&s, r.reply + 8);
    *r.reply_length = 8 + LMP_ELEMENT_STATE_SIZE;
    return 1;
}

int serve_borrow(Request &r, int *err)
{
    uu_uuid drive{};
    if (!wire_uuid(r.p, &drive)) return fail(err, LM_ERR_BAD_DRIVE_UUID);
    uint32_t value = 0;
    if (!lm__borrow(nullptr, &drive, r.p[16], &value, err)) return 0;
    std::memset(r.reply, 0, 8);
    put_be32(r.reply + 4, value);
    *r.reply_length = 8;
    return 1;
}

// Expects what lmp__serve has checked: an open session, a payload of at least the fixed length and
// terminated texts. Requests with a plain status answer are handled in place; those that build a
// reply have their own function.
int serve_session(Request &r, int *err)
{
    lm_session *s = r.c->session;
    const unsigned char *p = r.p;
    switch (r.id) {
    case QLM__CLOSE_REQ_MT:
        // The result is ignored and the session forgotten in any case, so CLOSE always answers
        // with success and the peer can OPEN again.
        lm__close_session(s, err);
        r.c->session = nullptr;
        r.c->label = "[no drive]";
        return status_only(r, err);
    case QLM__AVAIL2_REQ_MT:
        if (!lm__set_vol(s, p[0], get_be32(p + 4), text_at(p, 8), err)) return 0;
        return status_only(r, err);
    case QLM__INQ_ATTR_REQ_MT:
        return serve_inq_attr(r, err);
    case QLM__INQ_EL_STATE_REQ_MT:
        return fail(err, QLM_ERR_NOT_IMPLEMENTED);
    case QLM__CTL_DOOR_REQ_MT:
        if (!lm__ctl_door(s, p[0], p[1], err)) return 0;
        return status_only(r, err);
    case QLM__DRIVE_INFO_REQ_MT: {
        unsigned char out[4] = {};
        if (!lm__drive_info(s, out, err)) return 0;
        std::memset(r.reply, 0, 8);
        std::memcpy(r.reply + 4, out, 4);
        *r.reply_length = 8;
        return 1;
    }
    case QLM__INFO_REQ_MT:
        return serve_info(r, err);
    case QLM__COUNTS_REQ_MT:
        return serve_counts(r, err);
    case QLM__INQ_INVENTORY_REQ_MT:
        return serve_inq_inventory(r, err);
    case QLM__MANIP_VID_REQ_MT:
        return serve_manip_vid(r, err);
    case QLM__FIND_VID_REQ_MT:
        return serve_find_vid(r, err);
    case QLM__FIND_VID2_REQ_MT:
        return serve_find_vid2(r, err);
    case QLM__BORROW_DRIVE_REQ_MT:
        return serve_borrow(r, err);
    case QLM__READ_INVENTORY_REQ_MT:
        return serve_read_inventory(r, err);
    case QLM__SET_ATTR_REQ_MT: {
        int code = r.p[128];
        if (!serve_set_attr(r, err)) return 0;
        // The daemon's own debug setting follows the library's.
        if (code == LM_ATTR_DBHANDLER || code == LM_ATTR_DEBUG) (void)lm__check_debug();
        return 1;
    }
    case QLM__SET_MODE_REQ_MT:
        if (!lm__set_mode(s, p[0], int(get_be32(p + 4)), err)) return 0;
        return status_only(r, err);
    case QLM__SET_USELIST_REQ_MT:
        if (!lm__set_uselist(s, p[0], text_at(p, 1), err)) return 0;
        return status_only(r, err);
    case QLM__TAKE_INVENTORY_REQ_MT:
        if (!lm__take_inventory(s, p[0], nullptr, err)) return 0;
        return status_only(r, err);
    case QLM__TAKE_INVENTORY2_REQ_MT:
        // An empty text means no use list and goes in as null, which is what the older
        // TAKE_INVENTORY request passes.
        if (!lm__take_inventory(s, p[0], p[1] != 0 ? text_at(p, 1) : nullptr, err)) return 0;
        return status_only(r, err);
    case QLM__TIME_USED_REQ_MT:
        if (!lm__time_used(s, get_be32(p), err)) return 0;
        return status_only(r, err);
    case QLM__MOVE_REQ_MT:
        if (!lm__move(s, p[0], p[1], text_at(p, 2), p[36], text_at(p, 37), err)) return 0;
        return status_only(r, err);
    case QLM__CLEAN_REQ_MT:
        // Any nonzero flag byte becomes option 2 of lm__clean; the word at 0 is its value.
        if (!lm__clean(s, p[4] != 0 ? 2 : 0, get_be32(p), err)) return 0;
        return status_only(r, err);
    case QLM__READ_AND_RSV_REQ_MT:
        return serve_read_and_rsv(r, err);
    case QLM__SET_DRIVE_REQ_MT:
        return serve_set_drive(r, err);
    case QLM__PING_DEVICE_REQ_MT:
        return fail(err, QLM_ERR_NOT_FOR_DEVICE);
    case QLM__SELECT_VOL_REQ_MT:
        return serve_select_vol(r, err);
    default:
        return warn_unsupported(r, err);
    }
}

} // namespace

lmp_connection *lmp__connection_new(int number)
{
    // Gives null when memory runs out, so that no exception reaches the caller of this C
    // interface.
    auto *c = new (std::nothrow) lmp_connection();
    if (c != nullptr) c->number = number;
    return c;
}

void lmp__connection_free(lmp_connection *c)
{
    if (c == nullptr) return;
    if (c->session != nullptr) {
        int e = 0;
        // The error has nobody left to go to and is dropped; the connection is deleted either way.
        lm__close_session(c->session, &e);
    }
    delete c;
}

int lmp__connection_open(const lmp_connection *c)
{
    return c != nullptr && c->session != nullptr;
}

const char *lmp__connection_label(const lmp_connection *c)
{
    return c->label.c_str();
}

const char *lmp__next_log_line(lmp_connection *c)
{
    return lmp__next_log_entry(c, nullptr);
}

// Hands out the oldest line first. The returned text stays valid until the next call for the same
// connection or until the connection is freed.
const char *lmp__next_log_entry(lmp_connection *c, int *level)
{
    if (c->log.empty()) return nullptr;
    if (level != nullptr) *level = c->log.front().first;
    c->log_current = std::move(c->log.front().second);
    c->log.pop_front();
    return c->log_current.c_str();
}

// Marks no connection as accepted: after a daemon has reserved its library this way, each client
// must still send the matching cookie.
int lmp__reserve_library(lmp_daemon *d, uint32_t cookie, int *err)
{
    return reserve_library(d, cookie, err);
}

int lmp__serve(lmp_daemon *d, lmp_connection *c, int id, const void *payload, int length,
               int buffer, unsigned char *reply, int *reply_length, int *err)
{
    *err = 0;
    *reply_length = 0;
    // An inconsistent payload is treated as empty, so a request that needs data fails the length
    // check below before r.p is read.
    if (length < 0 || (length > 0 && payload == nullptr)) length = 0;
    Request r{d,      c,      id,    static_cast<const unsigned char *>(payload),
              length, buffer, reply, reply_length};
    int fixed = lmp__request_length(id);
    // Answered ahead of every check, with or without a reservation or session; the payload is not
    // looked at.
    if (id == QLM__DB_REQ_MT) return status_only(r, err);
    // What this daemon never serves is said so whatever the connection's
    // state: the notices of the library client come without a session, and
    // "handle not open" would send it looking for one that cannot help.
    if (fixed < 0 || !served(id)) return warn_unsupported(r, err);
    // Only a connection that proved it shares the library's reservation
    // may open a session or use one: the daemon's cookie alone would let any
    // peer that reached the port drive the library.
    if (id != QLM__SEND_COOKIE_REQ_MT && (d->cookie == 0 || !c->cookie_accepted))
        return fail(err, QLM_ERR_NOT_RESERVED);
    if (id != QLM__SEND_COOKIE_REQ_MT && id != QLM__OPEN_REQ_MT && c->session == nullptr)
        return fail(err, QLM_ERR_NOT_OPEN);
    // Must precede the text check, which reads at fixed offsets. A longer payload is accepted, and
    // the surplus is ignored except by SELECT_VOL, which uses the real length.
    if (length < fixed) return warn_malformed(r, err);
    for (const Field &f : text_fields(id))
        if (!has_nul(r.p + f.offset, f.width)) return warn_malformed(r, err);
    try {
        switch (id) {
        case QLM__SEND_COOKIE_REQ_MT:
            return serve_send_cookie(r, err);
        case QLM__OPEN_REQ_MT:
            return serve_open(r, err);
        default:
            return serve_session(r, err);
        }
    } catch (const std::bad_alloc &) {
        // The handlers use strings and vectors that may throw; this turns running out of memory
        // into a code, since callers expect a return value.
        return fail(err, QLM_ERR_NO_MEMORY);
    }
}
