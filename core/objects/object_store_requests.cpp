/* The client half of the object request protocol: every program in remote
 * mode reaches the administrative server's objects through these. */
#include "core/objects/internal/object_store_internal.h"
#include "core/objects/object_store.h"

#include "core/messaging/internal/connection_manager_internal.h"

#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::qob::fail;

using kd::cvd::get32;
using kd::cvd::put32;

// Converts into a local first, because the place in the message body need not be aligned for a
// uu_uuid.
void put_uuid(unsigned char *at, const uu_uuid *u)
{
    uu_uuid net;
    uu__to_network(u, &net);
    std::memcpy(at, &net, sizeof net);
}

// The length is that of the whole message, header included. The version picks the form in which
// the server reads the body: qob__serve refuses a fetch or a change whose version it does not
// know.
void set_header(cvd_bhandle *h, int message, int length, int version)
{
    h->request_header = ns_header{CVD_MODULE_QOB, static_cast<uint8_t>(message), 0,
                                  static_cast<uint32_t>(length), static_cast<uint8_t>(version), {}};
}

// One request on the shared connection and its reply; an error status is
// returned as the failure.
int exchange(cvd_bhandle *h, int *err)
{
    // After success the reply stands in h->reply_header and h->reply_body, and the callers must
    // take what they need before the next exchange.
    if (!cvd__sar(h->conn, &h->request_header, h->request_body, err)) {
        // Only a failure of the exchange itself is noted against the shared connection; an error
        // status from the server is an ordinary answer.
        cvu__note_shared_conn_trouble(*err);
        return 0;
    }
    int code = 0;
    if (cvd__error_response(h->conn, &code)) return fail(err, code);
    return 1;
}

// Also clears *err, which the list, supplement and text name calls below rely on, as they do not
// do it themselves.
int shared(cvd_bhandle **h, int *err)
{
    *err = 0;
    return cvu__get_shared_conn(h, err);
}

// Asks for a text list (ENUM or FETCH_SUPP already in the request) and
// reads it.
int read_list(cvd_bhandle *h, int reply, tx_text_list **list, int *err)
{
    // The message type is checked before the body is read, since the offsets below hold only for
    // the expected reply.
    if (!exchange(h, err) || !cvd__right_type(h->conn, CVD_MODULE_QOB, reply, err)) return 0;
    const unsigned char *b = h->reply_body;
    // The reply carries just a time and the size in bytes; the lines themselves are read by
    // cvd__read_tlist, which reuses the handle's request and reply buffers.
    return cvd__read_tlist(h->conn, static_cast<int>(get32(b + QOB_TLIST_TIME_AT)), 0,
                           static_cast<int>(get32(b + QOB_TLIST_SIZE_AT)), h->reply_header,
                           h->reply_body, CVD_BUFFER_SIZE, &h->request_header, h->request_body,
                           list, err);
}

// Sends one FETCH, gathers the BULK_RES replies in the bulk buffer of the shared state, asking for
// each further part with a BULK_REQ, and unpacks the whole at the end. The caller owns *result.
int rpc_fetch(cvd_bhandle *h, const qob_object *request, qob_object **result, int *err)
{
    kd::qob::Registration *r = kd::qob::find_registration(request->type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    std::vector<unsigned char> &bulk = kd::qob::state()->bulk;
    unsigned char *b = h->request_body;
    std::memset(b, 0, QOB_FETCH_BODY);
    b[QOB_FETCH_TYPE_AT] = static_cast<unsigned char>(request->type);
    b[QOB_FETCH_PACKING_AT] = QOB_PACKING_VERSION;
    b[QOB_FETCH_FORMAT_AT] = static_cast<unsigned char>(r->format_version);
    // UUID and name both travel, but serve_fetch looks at the name only when the UUID is nil.
    put_uuid(b + QOB_FETCH_UUID_AT, &request->uuid);
    // The body was zeroed, so stopping one byte early keeps a NUL at the end of the field, without
    // which the server calls the request malformed. A longer name is cut.
    if (request->name != nullptr)
        std::strncpy(reinterpret_cast<char *>(b + QOB_FETCH_NAME_AT), request->name,
                     QOB_FETCH_NAME_LEN - 1);
    set_header(h, QOB__FETCH_REQ_MT, QOB_FETCH_REQ_LEN, QOB_CHUNKED_VERSION);
    if (!exchange(h, err)) return 0;
    size_t total = 0, got = 0;
    for (bool first = true;; first = false) {
        if (!cvd__right_type(h->conn, CVD_MODULE_QOB, QOB__BULK_RES_MT, err)) return 0;
        const unsigned char *rb = h->reply_body;
        uint32_t length = get32(rb + QOB_BULK_RES_LENGTH_AT);
        uint32_t room = h->reply_header->length - NS_HEADER_SIZE - QOB_BULK_RES_DATA_AT;
        length = std::min(length, room);
        // The first reply fixes the total: 1000 bytes here with 500 left make 1500, and the parts
        // together must come to exactly that.
        if (first) {
            total = length + get32(rb + QOB_BULK_RES_LEFT_AT);
            bulk.resize(total);
        }
        // A part that would run past the total is not copied, and got does not move.
        if (got + length <= total) {
            std::memcpy(bulk.data() + got, rb + QOB_BULK_RES_DATA_AT, length);
            got += length;
        }
        if (rb[QOB_BULK_RES_LAST_AT] != 0) {
            // Ending with fewer bytes than announced is a failure, so a partly filled buffer is
            // never unpacked.
            if (got != total) return fail(err, QOB_ERR_BULK_SYNC);
            break;
        }
        // The transfer number goes back as it came; serve_bulk finds its place by the offset
        // alone.
        uint32_t transfer = get32(rb + QOB_BULK_TRANSFER_AT);
        uint32_t next = get32(rb + QOB_BULK_RES_NEXT_AT);
        put32(h->request_body + QOB_BULK_TRANSFER_AT, transfer);
        put32(h->request_body + QOB_BULK_OFFSET_AT, next);
        set_header(h, QOB__BULK_REQ_MT, QOB_BULK_REQ_LEN, QOB_BULK_REQ_VERSION);
        if (!exchange(h, err)) return 0;
    }
    int pv = 0, fv = 0;
    return qob__unpack(result, bulk.data(), static_cast<int>(total), &pv, &fv, err);
}

// Indexed directly by the operation code, so the order here must follow the QOB_OP_ values from
// QOB_OP_CREATE on. A fetch has no entry, as qob__rpc_exec sends it elsewhere.
const int kChangeMessages[] = {QOB__CREATE_REQ_MT, QOB__DELETE_REQ_MT, QOB__RENAME_REQ_MT,
                               QOB__UPDATE_REQ_MT};

// Packs the whole object first and then sends it in chunks, each answered by a status of its own;
// the first error status ends the loop.
int rpc_change(cvd_bhandle *h, const qob_object *request, int op, char *error_path, int *err)
{
    std::vector<unsigned char> &bulk = kd::qob::state()->bulk;
    int size = 0;
    if (!qob__get_size(request, &size, QOB_VERSION_ANY, QOB_VERSION_ANY, err)) return 0;
    // The type could not tell its size, so the buffer gets the connection's largest receive length
    // and qob__pack fails if that is too small.
    if (size == 0) size = cvd__max_receive_len(h->conn);
    bulk.resize(static_cast<size_t>(size));
    int used = 0;
    bool ok = qob__pack(request, bulk.data(), size, &used, QOB_VERSION_ANY, QOB_VERSION_ANY, err);
    for (int at = 0; ok && at < used;) {
        // If the largest chunk were 4000, an object of 10000 bytes would go as 4000, 4000 and
        // 2000, with the first flag on the first and the last flag on the third. An object that
        // fits one chunk carries both flags.
        int n = std::min(QOB_CHUNK_MAX, used - at);
        unsigned char *b = h->request_body;
        std::memset(b, 0, QOB_CHUNK_DATA_AT);
        put32(b + QOB_CHUNK_TOTAL_AT, static_cast<uint32_t>(used));
        b[QOB_CHUNK_FIRST_AT] = at == 0 ? 1 : 0;
        b[QOB_CHUNK_LAST_AT] = at + n == used ? 1 : 0;
        std::memcpy(b + QOB_CHUNK_DATA_AT, bulk.data() + at, static_cast<size_t>(n));
        set_header(h, kChangeMessages[op], QOB_CHUNK_REQ_HEADER + n, QOB_CHUNKED_VERSION);
        ok = exchange(h, err);
        at += n;
    }
    // The server sends a path as the status context of a rename. It is copied with a bound of
    // 1024, so error_path must have room for that many bytes.
    if (!ok && error_path != nullptr && op == QOB_OP_RENAME) {
        char *text = nullptr;
        if (cvd__get_cxt_string(h->conn, &text)) {
            std::snprintf(error_path, 1024, "%s", text);
            mm__free("CVcvd/context string", text);
        }
    }
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity
    // in the shared state.
    std::vector<unsigned char>().swap(bulk);
    return ok ? 1 : 0;
}

} // namespace

int qob__rpc_exec(const qob_object *request, qob_object **result, int op, char *error_path,
                  int *err)
{
    *err = 0;
    if (result != nullptr) *result = nullptr;
    if (error_path != nullptr) *error_path = '\0';
    // This range check also guards the index into kChangeMessages.
    if (op < QOB_OP_CREATE || op > QOB_OP_FETCH) return fail(err, QOB_ERR_BAD_OP);
    cvd_bhandle *h = nullptr;
    if (!shared(&h, err)) return 0;
    if (op == QOB_OP_FETCH) {
        qob_object *o = nullptr;
        if (!rpc_fetch(h, request, &o, err)) return 0;
        // Without a place for the result the fetch still tells whether the object exists, and the
        // copy is freed.
        if (result != nullptr)
            *result = o;
        else
            qob__free(o);
        return 1;
    }
    if (!rpc_change(h, request, op, error_path, err)) return 0;
    // A chunked change is answered with a status only, so a caller who wants the resulting object
    // costs a second request. After a delete there is nothing to fetch.
    if (result == nullptr || op == QOB_OP_DELETE) return 1;
    qob_object *shell = nullptr;
    // A UUID, when given, identifies the object by itself; otherwise the read-back goes by the
    // request's name.
    bool by_uuid = uu__compare(&request->uuid, &uu__nil) != 0;
    if (!qob__make_shell(request->type, by_uuid ? nullptr : request->name, &shell, err)) return 0;
    shell->uuid = request->uuid;
    // A failure here concerns only the read-back: the change has already been made on the server.
    int ok = rpc_fetch(h, shell, result, err);
    qob__free(shell);
    return ok;
}

int qob__rpc_enum(int type, const char *selection, tx_text_list **text, int *err)
{
    *text = nullptr;
    cvd_bhandle *h = nullptr;
    if (!shared(&h, err)) return 0;
    size_t n = selection != nullptr ? std::strlen(selection) : 0;
    // The extra byte is the selection's NUL, which the server insists on.
    if (n + 1 > QOB_MESSAGE_MAX - QOB_ENUM_REQ_LEN) return fail(err, QOB_ERR_RPC_BUFFER_TOO_SMALL);
    unsigned char *b = h->request_body;
    std::memset(b, 0, QOB_ENUM_SELECTION_AT);
    b[QOB_ENUM_TYPE_AT] = static_cast<unsigned char>(type);
    int length = QOB_ENUM_REQ_LEN;
    // A null and an empty selection both end the message at its fixed part, which serve_enum takes
    // as no selection.
    if (n > 0) {
        std::memcpy(b + QOB_ENUM_SELECTION_AT, selection, n + 1);
        length += static_cast<int>(n) + 1;
    }
    set_header(h, QOB__ENUM_REQ_MT, length, 0);
    return read_list(h, QOB__ENUM_RES_MT, text, err);
}

int qob__rpc_fetch_supp(int type, const uu_uuid *uuid, int param, tx_text_list **values, int *err)
{
    *values = nullptr;
    cvd_bhandle *h = nullptr;
    if (!shared(&h, err)) return 0;
    unsigned char *b = h->request_body;
    std::memset(b, 0, QOB_FETCH_SUPP_REQ_LEN - NS_HEADER_SIZE);
    b[QOB_SUPP_TYPE_AT] = static_cast<unsigned char>(type);
    // High byte first: 0x0102 goes out as 1, 2. Only the low 16 bits travel.
    b[QOB_SUPP_PARAM_AT] = static_cast<unsigned char>(param >> 8);
    b[QOB_SUPP_PARAM_AT + 1] = static_cast<unsigned char>(param);
    put_uuid(b + QOB_SUPP_UUID_AT, uuid);
    set_header(h, QOB__FETCH_SUPP_REQ_MT, QOB_FETCH_SUPP_REQ_LEN, 0);
    return read_list(h, QOB__FETCH_SUPP_RES_MT, values, err);
}

// Joins the lines, each with its NUL, into one string and cuts that into chunks without regard to
// where lines end; the server splits it only once all is gathered.
int qob__rpc_set_supp(int type, const uu_uuid *uuid, int param, const tx_text_list *values,
                      int *err)
{
    cvd_bhandle *h = nullptr;
    if (!shared(&h, err)) return 0;
    std::string all;
    for (int i = 0; values != nullptr && i < values->count; i++)
        all.append(values->entries[i], std::strlen(values->entries[i]) + 1);
    const int room = QOB_MESSAGE_MAX - QOB_SET_SUPP_REQ_HEADER;
    size_t at = 0;
    // The test comes last so that an empty list still sends one message, first and last at once
    // with a total of 0.
    do {
        int n = static_cast<int>(std::min(all.size() - at, static_cast<size_t>(room)));
        unsigned char *b = h->request_body;
        std::memset(b, 0, QOB_SET_SUPP_DATA_AT);
        put32(b + QOB_SET_SUPP_TOTAL_AT, static_cast<uint32_t>(all.size()));
        b[QOB_SET_SUPP_FIRST_AT] = at == 0 ? 1 : 0;
        b[QOB_SET_SUPP_LAST_AT] = at + static_cast<size_t>(n) == all.size() ? 1 : 0;
        b[QOB_SET_SUPP_TYPE_AT] = static_cast<unsigned char>(type);
        b[QOB_SET_SUPP_PARAM_AT] = static_cast<unsigned char>(param >> 8);
        b[QOB_SET_SUPP_PARAM_AT + 1] = static_cast<unsigned char>(param);
        put_uuid(b + QOB_SET_SUPP_UUID_AT, uuid);
        std::memcpy(b + QOB_SET_SUPP_DATA_AT, all.data() + at, static_cast<size_t>(n));
        // The length counts two bytes past the chunk: they are sent, as zeros.
        std::memset(b + QOB_SET_SUPP_DATA_AT + n, 0, 2);
        set_header(h, QOB__SET_SUPP_REQ_MT, QOB_SET_SUPP_REQ_HEADER + n, QOB_SET_SUPP_VERSION);
        if (!exchange(h, err)) return 0;
        at += static_cast<size_t>(n);
    } while (at < all.size());
    return 1;
}

// The caller's buf must hold QOB_TEXT_NAME_SIZE bytes.
int qob__rpc_text_name(int type, const uu_uuid *uuid, char *buf, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!shared(&h, err)) return 0;
    int version = 0;
    cvd__server_cv_version(h->conn, &version);
    // For a server too old for this message, fails with the code that qob__serve gives for an
    // unknown message, without sending anything.
    if (version <= QOB_NO_TEXT_NAME_VERSION) return fail(err, CVD_ERR_UNKNOWN_MESSAGE);
    unsigned char *b = h->request_body;
    std::memset(b, 0, QOB_TEXT_NAME_REQ_LEN - NS_HEADER_SIZE);
    b[QOB_TEXT_NAME_TYPE_AT] = static_cast<unsigned char>(type);
    put_uuid(b + QOB_TEXT_NAME_UUID_AT, uuid);
    set_header(h, QOB__TEXT_NAME_REQ_MT, QOB_TEXT_NAME_REQ_LEN, 0);
    if (!exchange(h, err) || !cvd__right_type(h->conn, CVD_MODULE_QOB, QOB__TEXT_NAME_RES_MT, err))
        return 0;
    int n = static_cast<int>(h->reply_header->length) - NS_HEADER_SIZE;
    // Keeps the copy between 0 and one less than the buffer size, leaving a byte for the NUL.
    n = std::max(0, std::min(n, QOB_TEXT_NAME_SIZE - 1));
    std::memcpy(buf, h->reply_body, static_cast<size_t>(n));
    buf[n] = '\0';
    return 1;
}
