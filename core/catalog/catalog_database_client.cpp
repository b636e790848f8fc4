/* Catalog database, client side: the thread's shared remote handles and the
 * calls that send the module-138 requests. */
#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/messaging/connection_idle.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

using namespace kd::qdb;

namespace
{

// The same tag goes to mm__malloc in qdb__connect_db_host and to mm__free in free_handle, so the
// two calls must keep sharing it.
const char kHandleTag[] = "CVqdb/remote handle";

// Stores the code and yields 0, the failure result of the calls below, so an error exit is a
// single "return fail(...)".
int fail(int code, int *err)
{
    *err = code;
    return 0;
}

// Maps a type to its bit in a handle's type_mask: type 3 gives 8. A type outside 0 to 30 gives 0,
// which matches no mask, and bit 31 is left out because the shift is done in a signed int.
int type_bit(int type)
{
    return type >= 0 && type < 31 ? 1 << type : 0;
}

// A shared handle whose connection is closed or out of step serves its
// holders' calls (which fail) but is not handed to a new caller.
bool idle_and_open(const qdb_rhandle *h)
{
    return h->conn != nullptr && cvd__idle_and_open(h->conn) != 0;
}

// Releases what the handle owns, then the handle. A disconnect error is dropped here, so a caller
// that wants it must disconnect first and clear conn. The handle must already be off the state's
// list, or the list would keep a dangling pointer.
void free_handle(qdb_rhandle *h)
{
    int e = 0;
    if (h->conn != nullptr) cvd__disconnect(h->conn, &e);
    cvd__free_copied_cdesc(&h->cdesc);
    mm__free(kHandleTag, h);
}

// Walks the links rather than the nodes, so removing the head needs no special case: p then points
// at s.handles itself. The handle is not freed.
bool unlink(State &s, qdb_rhandle *h)
{
    for (qdb_rhandle **p = &s.handles; *p != nullptr; p = &(*p)->next)
        if (*p == h) {
            *p = h->next;
            return true;
        }
    return false;
}

/* Puts the common leading words of an object request. */
unsigned char *words(qdb_rhandle *h, std::initializer_list<int32_t> values)
{
    // Writing starts at the front of the body, so a new request overwrites the previous one. The
    // result points just past the last word, where the variable part goes: three values end at
    // byte 12.
    unsigned char *p = h->body;
    for (int32_t v : values) {
        put_be32(p, uint32_t(v));
        p += 4;
    }
    return p;
}

/* Converts a host-form item value into the area of the request. */
int put_item(int item, const qdb_item_value *value, unsigned char *area, int *err)
{
    // A null value is converted as an all-zero one, so callers may leave it out for an item that
    // needs none.
    qdb_item_value in{};
    if (value != nullptr) in = *value;
    auto *out = reinterpret_cast<qdb_item_value *>(area);
    qdb_item_value stored{};
    // The conversion goes to a local, so an item that cannot be converted leaves the request area
    // as it was.
    if (!qdb__hton_item(item, &in, &stored)) return fail(QDB_ERR_BAD_ITEM, err);
    std::memcpy(out, &stored, QDB_ITEM_AREA_LEN);
    return 1;
}

} // namespace

// Frees the handles whatever their reference counts, so pointers still held by callers are dead
// afterwards. The head moves on before the free because next lives in the freed block.
void kd::qdb::drop_handles(State &s)
{
    while (s.handles != nullptr) {
        qdb_rhandle *h = s.handles;
        s.handles = h->next;
        free_handle(h);
    }
}

// One request and its reply. len counts the body alone, the header size being added for the length
// field, so an 8-byte body is announced as NS_HEADER_SIZE + 8. An expected type of 0 means that a
// plain status message is the answer. On success the reply stays in the connection, where the
// caller reads it before the next exchange.
int kd::qdb::exchange(qdb_rhandle *h, int message, int len, int expected, int *err)
{
    h->request =
        ns_header{CVD_MODULE_QDB, uint8_t(message), 0, uint32_t(NS_HEADER_SIZE + len), 0, {}};
    if (!cvd__sar(h->conn, &h->request, h->body, err)) return 0;
    // An error response has to be looked for before the type check, which would otherwise report
    // it as a wrong message instead of passing on the server's code.
    int code = 0;
    if (cvd__error_response(h->conn, &code)) return fail(code, err);
    if (expected == 0) return cvd__right_type(h->conn, CVD_MODULE_GEN, GEN__STATUS_MT, err);
    return cvd__right_type(h->conn, CVD_MODULE_QDB, expected, err);
}

// Hands out an existing handle when descriptor, owner key and type match and its connection is
// usable, counting one more reference; otherwise it connects and links a new one. Each success
// must be paired with one qdb__disconnect_db_host.
int qdb__connect_db_host(const cvd_cdesc *d, int type, const void *owner_key, qdb_rhandle **handle,
                         int *err)
{
    *err = 0;
    *handle = nullptr;
    State *s = state();
    if (s == nullptr) return fail(QDB_ERR_NOT_OPEN, err);
    for (qdb_rhandle *h = s->handles; h != nullptr; h = h->next)
        if (cvd__equiv_cdesc(h->cdesc, d) && h->owner_key == owner_key &&
            (h->type_mask & type_bit(type)) != 0 && idle_and_open(h)) {
            ++h->refs;
            *handle = h;
            return 1;
        }
    auto *h = static_cast<qdb_rhandle *>(mm__malloc(kHandleTag, sizeof(qdb_rhandle)));
    if (h == nullptr) return fail(QDB_ERR_NO_MEMORY, err);
    // The failure path below passes a half-built handle to free_handle, which depends on unset
    // members being zero.
    std::memset(static_cast<void *>(h), 0, sizeof *h);
    if (!cvd__copy_cdesc(d, &h->cdesc, err) ||
        !cvd__connect_component_qual(d, CVU_COMPONENT_KDSERVICED, nullptr, 0, QDB_BODY_MAX,
                                     &h->conn, &h->reply_header, &h->reply_body, err)) {
        // No connection was made, so conn is cleared to keep free_handle from disconnecting it.
        h->conn = nullptr;
        free_handle(h);
        return 0;
    }
    h->type_mask = QDB_HANDLE_TYPES;
    h->refs = 1;
    h->owner_key = owner_key;
    // The handle joins the list after the connection succeeds, so later searches do not meet a
    // half-built one.
    h->next = s->handles;
    s->handles = h;
    *handle = h;
    return 1;
}

// Drops one reference and closes the connection with the last: of three holders, the first two
// calls just count down to 1. After the last call the handle is gone even if the disconnect
// reports an error.
int qdb__disconnect_db_host(qdb_rhandle *handle, int *err)
{
    *err = 0;
    if (handle == nullptr) return fail(QDB_ERR_NOT_CONNECTED, err);
    State *s = state();
    bool known = false;
    // The pointer is compared with the listed handles before it is dereferenced, so one that is no
    // longer listed gives QDB_ERR_BAD_HANDLE.
    for (qdb_rhandle *h = s != nullptr ? s->handles : nullptr; h != nullptr; h = h->next)
        known = known || h == handle;
    if (!known) return fail(QDB_ERR_BAD_HANDLE, err);
    if (--handle->refs > 0) return 1;
    unlink(*s, handle);
    // The connection is taken out of the handle and closed here so that its error reaches the
    // caller and free_handle does not close it again.
    cvd_connection *c = handle->conn;
    handle->conn = nullptr;
    int ok = cvd__disconnect(c, err);
    free_handle(handle);
    return ok;
}

// oid goes both ways: its value is sent with the request and replaced by the oid found. A caller
// stepping through matches passes the last result back, so it must be set even for a first search.
int qdb__find_object(qdb_rhandle *h, int type, int item, const qdb_item_value *value, int flags,
                     int32_t *oid, int *created, int *err)
{
    *err = 0;
    if (h == nullptr) return fail(QDB_ERR_NOT_CONNECTED, err);
    unsigned char *area = words(h, {type, item, flags, *oid});
    std::memset(area, 0, QDB_ITEM_AREA_LEN);
    // A scan has no key, so its item area stays zero and value is not looked at.
    if (!(flags & QDB_FIND_SCAN) && !put_item(item, value, area, err)) return 0;
    if (!exchange(h, QDB__FIND_OBJ_REQ_MT, QDB_FIND_REQ_LEN - NS_HEADER_SIZE, QDB__FIND_OBJ_RES_MT,
                  err))
        return 0;
    const ns_header *r = cvd__reply_header(h->conn);
    if (r->length < QDB_FIND_RES_LEN) return fail(CVD_ERR_MALFORMED, err);
    const unsigned char *b = cvd__reply_body(h->conn);
    *oid = int32_t(get_be32(b));
    // The created byte follows the four-byte oid in the reply.
    if (created != nullptr) *created = b[4];
    return 1;
}

int qdb__read_object(qdb_rhandle *h, int type, int32_t oid, void *buffer, int buffer_len, int *len,
                     int *err)
{
    *err = 0;
    if (h == nullptr) return fail(QDB_ERR_NOT_CONNECTED, err);
    if (buffer == nullptr || buffer_len < 0) return fail(QDB_ERR_BAD_ARGUMENT, err);
    words(h, {type, oid, buffer_len});
    if (!exchange(h, QDB__READ_OBJ_REQ_MT, QDB_READ_REQ_LEN - NS_HEADER_SIZE, QDB__READ_OBJ_RES_MT,
                  err))
        return 0;
    // The length in the header includes the header, so the record's size is what remains after
    // taking it off.
    int got = int(cvd__reply_header(h->conn)->length) - NS_HEADER_SIZE;
    // The server copies at most what was asked; a peer that sends more is
    // not believed past the buffer.
    if (got < 0 || got > buffer_len) return fail(CVD_ERR_MALFORMED, err);
    std::memcpy(buffer, cvd__reply_body(h->conn), size_t(got));
    // The record is put into host order in place; callers can then read its words directly.
    qdb__ntoh_obj(type, buffer, got);
    if (len != nullptr) *len = got;
    return 1;
}

// The record starts with its four-byte oid, hence the lower limit of 4. The upper limit leaves
// room for the type and length words, 8 bytes, ahead of it in the body.
int qdb__write_object(qdb_rhandle *h, int type, void *record, int len, int *err)
{
    *err = 0;
    if (h == nullptr) return fail(QDB_ERR_NOT_CONNECTED, err);
    if (record == nullptr || len < 4 || len > QDB_BODY_MAX - 8)
        return fail(QDB_ERR_BAD_ARGUMENT, err);
    unsigned char *p = words(h, {type, len});
    std::memcpy(p, record, size_t(len));
    // The copy in the body is converted, not the caller's record, which stays in host order.
    qdb__hton_obj(type, p, len);
    if (!exchange(h, QDB__WRITE_OBJ_REQ_MT, 8 + len, QDB__WRITE_OBJ_RES_MT, err)) return 0;
    if (cvd__reply_header(h->conn)->length < QDB_WRITE_RES_LEN) return fail(CVD_ERR_MALFORMED, err);
    int32_t oid = int32_t(get_be32(cvd__reply_body(h->conn)));
    // The oid the server answers with replaces the first word of the caller's record, which is how
    // the writer of a new record learns it.
    std::memcpy(record, &oid, sizeof oid);
    return 1;
}

// Sends the oid, the item and its new value; the server answers with a status, so nothing is read
// back.
int qdb__update_object(qdb_rhandle *h, int type, int32_t oid, int item, const qdb_item_value *value,
                       int ignored, int *err)
{
    *err = 0;
    if (h == nullptr) return fail(QDB_ERR_NOT_CONNECTED, err);
    unsigned char *area = words(h, {type, oid, item, ignored});
    if (!put_item(item, value, area, err)) return 0;
    return exchange(h, QDB__UPDATE_OBJ_REQ_MT, QDB_UPDATE_REQ_LEN - NS_HEADER_SIZE, 0, err);
}

int qdb__delete_object(qdb_rhandle *h, int type, int32_t oid, int *err)
{
    *err = 0;
    if (h == nullptr) return fail(QDB_ERR_NOT_CONNECTED, err);
    words(h, {type, oid});
    return exchange(h, QDB__DELETE_OBJ_REQ_MT, QDB_DELETE_REQ_LEN - NS_HEADER_SIZE, 0, err);
}

// The body is the kind word plus data that depends on the kind; a kind without data sends just
// those 4 bytes. Either oid pointer may be null when the caller does not want that result.
int qdb__label_event(qdb_rhandle *h, int kind, const void *data, int32_t *volume_oid,
                     int32_t *image_oid, int *err)
{
    *err = 0;
    if (h == nullptr) return fail(QDB_ERR_NOT_CONNECTED, err);
    unsigned char *p = words(h, {kind});
    int len = 0;
    switch (kind) {
    case QDB_LEV_DEVICE_SPEC:
    case QDB_LEV_COMMIT_WRITE: {
        if (data == nullptr) break;
        size_t max = kind == QDB_LEV_DEVICE_SPEC ? QDB_LEV_DEVICE_MAX : QDB_LEV_NEXT_VOLUME_MAX;
        // No terminator within max bytes means the text is too long. Otherwise the terminator is
        // sent too: "tape" takes 5 bytes, making a body of 9.
        size_t n = strnlen(static_cast<const char *>(data), max);
        if (n >= max) return fail(QDB_ERR_BAD_ARGUMENT, err);
        std::memcpy(p, data, n + 1);
        len = int(n) + 1;
        break;
    }
    case QDB_LEV_SET_KB_REM:
    case QDB_LEV_SET_VOL_SIZE: {
        // The two counter words are required here, while the other kinds accept null data as
        // "none".
        if (data == nullptr) return fail(QDB_ERR_BAD_ARGUMENT, err);
        uint32_t w[2];
        std::memcpy(w, data, sizeof w);
        put_be32(p, w[0]);
        put_be32(p + 4, w[1]);
        len = 8;
        break;
    }
    case QDB_LEV_NOTICED:
    case QDB_LEV_READ:
    case QDB_LEV_WRITE:
        if (data == nullptr) break;
        // The full label length is copied, so the caller's buffer must hold QDB_LABEL_LEN bytes
        // even for a shorter label.
        std::memcpy(p, data, QDB_LABEL_LEN);
        len = QDB_LABEL_LEN;
        break;
    default:
        break;
    }
    if (!exchange(h, QDB__LABEL_EV_REQ_MT, 4 + len, QDB__LABEL_EV_RES_MT, err)) return 0;
    if (cvd__reply_header(h->conn)->length < QDB_LABEL_RES_LEN) return fail(CVD_ERR_MALFORMED, err);
    const unsigned char *b = cvd__reply_body(h->conn);
    if (volume_oid != nullptr) *volume_oid = int32_t(get_be32(b));
    if (image_oid != nullptr) *image_oid = int32_t(get_be32(b + 4));
    return 1;
}

int qdb__rmvol_event(qdb_rhandle *h, int32_t volume_oid, int *err)
{
    *err = 0;
    if (h == nullptr) return fail(QDB_ERR_NOT_CONNECTED, err);
    words(h, {volume_oid});
    return exchange(h, QDB__RMVOL_REQ_MT, QDB_RMVOL_REQ_LEN - NS_HEADER_SIZE, 0, err);
}

// Sets by how many entries the object id lists grow at a time. Zero or a negative number selects
// 10, and without a state the call has no effect.
void qdb__set_alloc_gran(int granule)
{
    State *s = state();
    if (s != nullptr) s->oid_list_granule = granule > 0 ? granule : 10;
}
