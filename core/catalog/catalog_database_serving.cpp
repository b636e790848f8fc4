/* Catalog database, serving side: one module-138 request of a connection,
 * checked for who sent it and for what its body holds before any table is
 * touched, then run through the local operations. */
#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"
#include "core/catalog/volume_label_check.h"

#include <cstring>
#include <vector>

#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"

using namespace kd::qdb;

namespace
{

/* Tables served are closed this many seconds after their last request. */
constexpr int kLinger = 120;

// The helpers below share this one view of the message. The body pointer refers to the
// connection's own buffer, not to a copy, and offsets passed to word() count from the first byte
// after the header.
struct Request {
    cvd_connection *c;
    const ns_header *h;
    const unsigned char *body;
    int len; /* body bytes */
};

// Reads four big-endian bytes as a signed number, so FF FF FF FF comes out as -1. Nothing is
// bounds checked here; the body length has to be tested before the call.
int word(const Request &r, int at)
{
    return int32_t(get_be32(r.body + at));
}

// Answers with a bare code. Deletes, updates and volume removals report success this way too, with
// a code still at 0.
int status(const Request &r, int code, int *err)
{
    return cvd__send_status(r.c, code, nullptr, err);
}

// The length field counts header and body together, while len is the body alone.
int reply(const Request &r, int message, const void *body, int len, int *err)
{
    ns_header h{CVD_MODULE_QDB, uint8_t(message), 0, uint32_t(NS_HEADER_SIZE + len), 0, {}};
    return cvd__write(r.c, &h, body, err);
}

bool served_type(int type)
{
    return type == QDB_VOLUME || type == QDB_QMTPIECE || type == QDB_ARCHIVE ||
           type == QDB_WORKLIST;
}

// Either right is enough: a domain host may change the catalog without any user right, and a user
// whose class holds the right may do so from another host.
bool may_change(const qdb_serving *s)
{
    return (s->peer_rights & (QDB_PEER_DOMAIN_HOST | QDB_PEER_MODCATALOG)) != 0;
}

/* Runs op on the open table of type, closing it with the linger after. */
template <typename Op> int with_table(int type, Op op, int *code)
{
    qdb_table *t = nullptr;
    // When the open fails, op does not run and there is nothing to close.
    if (!qdb__open(type, &t, code)) return 0;
    int ok = op(t);
    // The close reports into its own variable, so a failing close neither overwrites the code left
    // by op nor turns a finished operation into a failure.
    int e = 0;
    qdb__close(t, kLinger, &e);
    return ok;
}

int serve_find(const Request &r, int type, int *err)
{
    if (r.len < QDB_FIND_BODY_MIN) return status(r, CVD_ERR_MALFORMED, err);
    int item = word(r, 4), flags = word(r, 8);
    // The oid travels both ways: the value from the request is handed to the local find, and what
    // stands there afterwards goes into the reply.
    int32_t oid = word(r, 12);
    qdb_item_value value{};
    if (!qdb__ntoh_item(item, reinterpret_cast<const qdb_item_value *>(r.body + 16), &value))
        return status(r, CVD_ERR_MALFORMED, err);
    int created = 0, code = 0;
    if (!with_table(
            type,
            [&](qdb_table *t) {
                return qdb__local_find_object(t, item, &value, flags, &oid, &created, &code);
            },
            &code))
        return status(r, code, err);
    // Zero filled, so that the bytes after the created flag do not carry stack contents to the
    // peer.
    unsigned char out[QDB_FIND_RES_LEN - NS_HEADER_SIZE] = {};
    put_be32(out, uint32_t(oid));
    out[4] = created ? 1 : 0;
    return reply(r, QDB__FIND_OBJ_RES_MT, out, sizeof out, err);
}

int serve_delete(const Request &r, int type, int *err)
{
    if (r.len < 8) return status(r, CVD_ERR_MALFORMED, err);
    int code = 0;
    // The result can be dropped because the reply is built from code alone, which starts at 0 and
    // is given to both the open and the delete.
    with_table(
        type, [&](qdb_table *t) { return qdb__local_delete_object(t, word(r, 4), &code); }, &code);
    return status(r, code, err);
}

int serve_update(const Request &r, int type, int *err)
{
    if (r.len < QDB_UPDATE_BODY_MIN) return status(r, CVD_ERR_MALFORMED, err);
    int item = word(r, 8);
    qdb_item_value value{};
    // The value is converted according to its item before the table is opened, so an item and
    // value that do not fit together are answered as malformed.
    if (!qdb__ntoh_item(item, reinterpret_cast<const qdb_item_value *>(r.body + 16), &value))
        return status(r, CVD_ERR_MALFORMED, err);
    int code = 0;
    with_table(
        type,
        [&](qdb_table *t) { return qdb__local_update_object(t, word(r, 4), item, &value, &code); },
        &code);
    return status(r, code, err);
}

int serve_read(const Request &r, int type, int *err)
{
    if (r.len < 12) return status(r, CVD_ERR_MALFORMED, err);
    int want = word(r, 8);
    // Has to come before the cap below, which limits only large values and would let -1 through as
    // a length. A want of 0 is accepted.
    if (want < 0) return status(r, QDB_ERR_BAD_ARGUMENT, err);
    // No record is longer than the longest form; the reply is no larger.
    if (want > QDB_QMTPIECE_LEN) want = QDB_QMTPIECE_LEN;
    unsigned char record[QDB_QMTPIECE_LEN];
    int got = 0, code = 0;
    if (!with_table(
            type,
            [&](qdb_table *t) {
                return qdb__local_read_object(t, word(r, 4), record, want, &got, &code);
            },
            &code))
        return status(r, code, err);
    return reply(r, QDB__READ_OBJ_RES_MT, record, got, err);
}

int serve_write(const Request &r, int type, int *err)
{
    if (r.len < 8) return status(r, CVD_ERR_MALFORMED, err);
    int len = word(r, 4);
    // The sum is taken in 64 bits because a len of 2147483647 plus 24 would overflow an int.
    // Testing for equality refuses a len that is too small for the message as well as one that is
    // too large.
    if (len < 1 || int64_t(len) + 24 != int64_t(r.h->length))
        return status(r, CVD_ERR_MALFORMED, err);
    // The local write gets a modifiable copy, and the oid in the reply is taken from that copy
    // after the write.
    std::vector<unsigned char> record(r.body + 8, r.body + 8 + len);
    int code = 0;
    if (!with_table(
            type,
            [&](qdb_table *t) { return qdb__local_write_object(t, record.data(), len, &code); },
            &code)) {
        // A failed open raises the flag as well as a failed write; qdb__trace_trigger hands it out
        // later.
        if (State *s = state()) s->trace_trigger = true;
        return status(r, code, err);
    }
    unsigned char out[QDB_WRITE_RES_LEN - NS_HEADER_SIZE];
    std::memcpy(out, record.data(), 4); // the oid, stored order already
    return reply(r, QDB__WRITE_OBJ_RES_MT, out, sizeof out, err);
}

/* The data of a label event, checked by kind: 0 when it is not what the
 * kind carries. Kinds 1 and 7 come out in host order. */
int label_data(const Request &r, int kind, std::vector<unsigned char> *data)
{
    const unsigned char *p = r.body + 4;
    // Not negative, since serve_label has already required the four bytes of the kind.
    int n = r.len - 4;
    switch (kind) {
    case QDB_LEV_DEVICE_SPEC:
    case QDB_LEV_COMMIT_WRITE: {
        if (n == 0) return 1;
        int max = kind == QDB_LEV_DEVICE_SPEC ? QDB_LEV_DEVICE_MAX : QDB_LEV_NEXT_VOLUME_MAX;
        // The terminator must lie within both the body and the limit for the kind. Only then is
        // the strlen below bounded; bytes after the terminator are dropped.
        if (std::memchr(p, '\0', size_t(std::min(n, max))) == nullptr) return 0;
        data->assign(p, p + std::strlen(reinterpret_cast<const char *>(p)) + 1);
        return 1;
    }
    case QDB_LEV_SET_KB_REM:
    case QDB_LEV_SET_VOL_SIZE: {
        if (n != 8) return 0;
        // The words are decoded and then copied as native integers, so the local event receives
        // host order whatever the machine.
        uint32_t w[2] = {get_be32(p), get_be32(p + 4)};
        data->resize(8);
        std::memcpy(data->data(), w, 8);
        return 1;
    }
    case QDB_LEV_NOTICED:
    case QDB_LEV_READ:
    case QDB_LEV_WRITE:
        // Only this kind may come without a label; for a read or write an empty body goes to the
        // validation and is judged there.
        if (n == 0 && kind == QDB_LEV_NOTICED) return 1;
        if (!qtl__validate_volume_label(p, n)) return 0;
        // A shorter label of an older version reads as zeroes past its end.
        data->assign(size_t(std::max(n, QDB_LABEL_LEN)), 0);
        std::memcpy(data->data(), p, size_t(n));
        return 1;
    // Other kinds pass with no data taken from the body, which leaves the decision on them to the
    // local event.
    default:
        return 1;
    }
}

int serve_label(const Request &r, qdb_label_cxt **cxt, int *err)
{
    if (r.len < 4) return status(r, CVD_ERR_MALFORMED, err);
    int kind = word(r, 0);
    std::vector<unsigned char> data;
    if (!label_data(r, kind, &data)) return status(r, CVD_ERR_MALFORMED, err);
    int32_t volume = 0, image = 0;
    int code = 0;
    // An event without data is passed as a null pointer with size 0, not as a pointer to an empty
    // buffer.
    if (!qdb__local_label_event(cxt, kind, data.empty() ? nullptr : data.data(), int(data.size()),
                                &volume, &image, &code))
        return status(r, code, err);
    unsigned char out[QDB_LABEL_RES_LEN - NS_HEADER_SIZE] = {};
    put_be32(out, uint32_t(volume));
    put_be32(out + 4, uint32_t(image));
    return reply(r, QDB__LABEL_EV_RES_MT, out, sizeof out, err);
}

} // namespace

// Rights add up from two independent lookups, the certified host and the user's class. A lookup
// that fails grants nothing and is not reported, so an unknown peer ends with 0.
int qdb__local_peer_rights(cvd_connection *c, const uu_uuid *user)
{
    int rights = 0, e = 0;
    uu_uuid host{};
    qob_object *o = nullptr;
    if (c != nullptr && cvd__peer_cert_host(c, &host) &&
        qob__fetch_by_uuid(QOB_TYPE_HOST, &host, &o, &e)) {
        qob__free(o);
        rights |= QDB_PEER_DOMAIN_HOST;
        int trusted = 0;
        // Trust is asked only for a host that has a record, so the trusted flag never appears
        // without the domain host flag.
        if (qsd__local_trust(&host, &trusted, &e) && trusted) rights |= QDB_PEER_TRUSTED_HOST;
    }
    if (user == nullptr || uu__compare(user, &uu__nil) == 0 ||
        !qob__fetch_by_uuid(QOB_TYPE_USER, user, &o, &e))
        return rights;
    qob_object *cls = nullptr;
    if (qob__fetch_by_uuid(QOB_TYPE_CLASS, &reinterpret_cast<qus_user *>(o)->class_uuid, &cls,
                           &e)) {
        if (reinterpret_cast<const qcl_class *>(cls)->rights & QCL_RIGHT_MODCATALOG)
            rights |= QDB_PEER_MODCATALOG;
        qob__free(cls);
    }
    // Freed only now because the class lookup reads class_uuid from inside this object.
    qob__free(o);
    return rights;
}

int qdb__serve(cvd_connection *c, qdb_label_cxt **cxt, const qdb_serving *serving, int *err)
{
    *err = 0;
    Request r{c, cvd__reply_header(c), cvd__reply_body(c), 0};
    r.len = int(r.h->length) - NS_HEADER_SIZE;
    int message = r.h->message;
    bool event = message == QDB__LABEL_EV_REQ_MT || message == QDB__RMVOL_REQ_MT;
    bool object = message == QDB__FIND_OBJ_REQ_MT || message == QDB__DELETE_OBJ_REQ_MT ||
                  message == QDB__UPDATE_OBJ_REQ_MT || message == QDB__READ_OBJ_REQ_MT ||
                  message == QDB__WRITE_OBJ_REQ_MT;
    if (!event && !object) return status(r, CVD_ERR_UNKNOWN_MESSAGE, err);
    // Each accepted message begins with a word, and the type is read from it just below.
    if (r.len < 4) return status(r, CVD_ERR_MALFORMED, err);
    if (object) {
        int type = word(r, 0);
        if (!served_type(type)) return status(r, QDB_ERR_NOT_LOCAL, err);
        if (!serving->is_admin_server) return status(r, CVD_ERR_NOT_ADMIN_SERVER, err);
        // A find that may create a record changes the catalog as a write does.
        bool creating = message == QDB__FIND_OBJ_REQ_MT && r.len >= 12 &&
                        (word(r, 8) & (QDB_FIND_CREATE | QDB_FIND_NEW)) != 0;
        // Decided by exclusion, so an object message added later needs the change right unless it
        // is exempted here. A find too short to hold its flags counts as not creating and is left
        // to the length check in serve_find.
        bool change =
            creating || (message != QDB__FIND_OBJ_REQ_MT && message != QDB__READ_OBJ_REQ_MT);
        if (change && !may_change(serving)) return status(r, QOB_ERR_NO_RIGHTS, err);
        switch (message) {
        case QDB__FIND_OBJ_REQ_MT:
            return serve_find(r, type, err);
        case QDB__DELETE_OBJ_REQ_MT:
            return serve_delete(r, type, err);
        case QDB__UPDATE_OBJ_REQ_MT:
            return serve_update(r, type, err);
        case QDB__READ_OBJ_REQ_MT:
            return serve_read(r, type, err);
        default:
            return serve_write(r, type, err);
        }
    }
    if (!serving->is_admin_server) return status(r, CVD_ERR_NOT_ADMIN_SERVER, err);
    // Applies to label and removal events alone, and only where the server demands trusted hosts;
    // object requests have been answered above.
    if (serving->trusted_hosts && !(serving->peer_rights & QDB_PEER_TRUSTED_HOST))
        return status(r, CVD_ERR_UNTRUSTED_HOST, err);
    if (!may_change(serving)) return status(r, QOB_ERR_NO_RIGHTS, err);
    if (message == QDB__LABEL_EV_REQ_MT) return serve_label(r, cxt, err);
    if (r.len != 4) return status(r, CVD_ERR_MALFORMED, err);
    int code = 0;
    qdb__local_rmvol_event(cxt, word(r, 0), &code);
    return status(r, code, err);
}

// Returns the flag as it stood before any clearing. With clear set, a second call gives 0 until
// another write fails.
int qdb__trace_trigger(int clear)
{
    State *s = state();
    if (s == nullptr) return 0;
    int set = s->trace_trigger ? 1 : 0;
    if (clear) s->trace_trigger = false;
    return set;
}
