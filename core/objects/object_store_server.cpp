/* The request server of the object request protocol: the administrative
 * server's service daemon answers each QOB request with the local
 * operations. */
#include "core/objects/internal/object_store_internal.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"

#include "core/messaging/internal/connection_manager_internal.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

// The same tag is given when the buffer is allocated and when it is freed.
const char kBulkTag[] = "QOB/bulk data";

using kd::cvd::get32;
using kd::cvd::put32;

// Copies the bytes out before converting, as their place in the message need not be aligned.
uu_uuid get_uuid(const unsigned char *at)
{
    uu_uuid net, host;
    std::memcpy(&net, at, sizeof net);
    uu__from_network(&host, &net);
    return host;
}

// A connection has one bulk buffer for both directions: the packed object that a fetch is sending
// and the one that a change is gathering. Starting either therefore discards whatever was
// unfinished. A null bulk means that nothing is under way.
void drop_bulk(qob_conn_cxt *cxt)
{
    if (cxt->bulk != nullptr) mm__free(kBulkTag, cxt->bulk);
    cxt->bulk = nullptr;
    cxt->bulk_len = 0;
    cxt->received = 0;
}

// What each handler needs of the message being served. The pointers are borrowed from the
// connection, so nothing here is freed.
struct Request {
    cvd_connection *c;
    qob_conn_cxt *cxt;
    const ns_header *h;
    const unsigned char *b;
    int body; // bytes of the body
};

// Code 0 is the answer for success. The outcome of the request travels in code, while the return
// value is that of the sending.
int status(const Request &r, int code, const char *context, int *err)
{
    return cvd__send_status(r.c, code, context, err);
}

// The length given is that of the body alone; the header's size is added here.
int reply(const Request &r, int message, const unsigned char *body, int length, int *err)
{
    ns_header h{CVD_MODULE_QOB, static_cast<uint8_t>(message), 0,
                static_cast<uint32_t>(NS_HEADER_SIZE + length), 0, {}};
    return cvd__write(r.c, &h, body, err);
}

// The default is right only because just the four changes and SET_SUPP reach the two callers,
// allowed and refuse_anonymous. A further kind of change needs its own case or it is logged under
// the wrong name.
const char *message_name(int message)
{
    switch (message) {
    case QOB__CREATE_REQ_MT: return "QOB__CREATE_REQ_MT";
    case QOB__DELETE_REQ_MT: return "QOB__DELETE_REQ_MT";
    case QOB__RENAME_REQ_MT: return "QOB__RENAME_REQ_MT";
    case QOB__UPDATE_REQ_MT: return "QOB__UPDATE_REQ_MT";
    default: return "QOB__SET_SUPP_REQ_MT";
    }
}

// The operating-system names compare in their first 31 characters.
bool same_name(const char *a, const char *b)
{
    return std::strncmp(a, b, QUS_UNIX_NAME_SIZE - 1) == 0;
}

bool same_preauth(const qus_preauth *a, const qus_preauth *b)
{
    return uu__compare(&a->host, &b->host) == 0 &&
           std::strncmp(a->user, b->user, QUS_PREAUTH_USER_SIZE - 1) == 0 &&
           std::strncmp(a->domain, b->domain, QUS_PREAUTH_USER_SIZE - 1) == 0 &&
           a->attributes == b->attributes;
}

// The first protected field of a user object that the change touches, or
// null: a user without the right to change the configuration may change
// the rest of their own object (their given name, their password).
const char *protected_change(const qus_user *changed, const qus_user *stored)
{
    // The password flag is masked out on both sides, as users may change their own password.
    if ((changed->flags & ~QUS_FLAG_PASSWORD) != (stored->flags & ~QUS_FLAG_PASSWORD))
        return "flags";
    if (uu__compare(&changed->class_uuid, &stored->class_uuid) != 0) return "class";
    if (!tx__equiv_text_list(changed->domains, stored->domains)) return "domains";
    if (!same_name(changed->unix_name, stored->unix_name)) return "user name";
    if (!same_name(changed->unix_group, stored->unix_group)) return "group name";
    // The first test settles a null against a non-null address, so strcmp runs only when both are
    // set.
    if ((changed->email == nullptr) != (stored->email == nullptr) ||
        (changed->email != nullptr && std::strcmp(changed->email, stored->email) != 0))
        return "e-mail";
    // The order of the entries does not matter: each changed entry must occur among the stored
    // ones, and then the counts must agree. Stored A, B against changed B, A passes; against A
    // alone every entry is found, but 1 is not 2.
    int counted = 0, kept = 0;
    for (const qus_preauth *p = changed->preauth; p != nullptr; p = p->next) {
        ++counted;
        bool found = false;
        for (const qus_preauth *q = stored->preauth; q != nullptr && !found; q = q->next)
            found = same_preauth(p, q);
        if (!found) return "pre-auth map";
    }
    for (const qus_preauth *q = stored->preauth; q != nullptr; q = q->next)
        ++kept;
    return counted == kept ? nullptr : "pre-auth map";
}

// Whether the connection's user may make this change (request, onto the
// stored object or null): a class with the right to change the
// configuration may do anything; without it a user may update only their
// own user object, and not its protected fields. Without a logged-in user
// (a LOGIN on this connection) nothing is allowed.
bool allowed(const Request &r, int type, const char *object_name, const qob_object *request,
             const qob_object *stored)
{
    kd::qob::State *s = kd::qob::state();
    std::string user_name = "(none)";
    if (r.cxt->logged_in) {
        // The user object is looked up anew for each request, so a change of the user's class or
        // rights takes effect on a connection already logged in.
        const qob_object *user = qob__local_find_uuid(QOB_TYPE_USER, &r.cxt->user);
        uu_uuid class_uuid;
        if (user != nullptr && user->name != nullptr) user_name = user->name;
        if (user != nullptr && s->user_class != nullptr && s->user_class(user, &class_uuid)) {
            const auto *cls = reinterpret_cast<const qcl_class *>(
                qob__local_find_uuid(QOB_TYPE_CLASS, &class_uuid));
            if (cls != nullptr && (cls->rights & QCL_RIGHT_MODCONFIG) != 0) return true;
        }
        // Ownership is judged by the stored object's UUID, not by what the request claims. As only
        // UPDATE qualifies, a create, delete, rename or SET_SUPP needs the configuration right
        // even on the user's own object.
        if (user != nullptr && type == QOB_TYPE_USER && r.h->message == QOB__UPDATE_REQ_MT &&
            stored != nullptr && request != nullptr &&
            uu__compare(&stored->uuid, &r.cxt->user) == 0) {
            const char *field = protected_change(reinterpret_cast<const qus_user *>(request),
                                                 reinterpret_cast<const qus_user *>(stored));
            if (field == nullptr) return true;
            // Tells the log which field was at fault; the general rejection below is logged as
            // well.
            cvwarnnt("user %s is attempting illegal modifications to their user object (%s "
                     "field)\n",
                     user_name.c_str(), field);
        }
    }
    // Every refusal ends here, so each is logged with the component at the other end.
    int component = 0, pid = 0;
    uu_uuid host;
    cvd__peer_identity(r.c, &component, &pid, &host);
    const char *component_name = cvu__component_name(component);
    char type_name[32];
    cvwarnnt("%s for %s %s from user %s component %s rejected\n", message_name(r.h->message),
             qor__otype_to_text(type, type_name), object_name != nullptr ? object_name : "",
             user_name.c_str(), component_name != nullptr ? component_name : "(unknown)");
    return false;
}

// Refuses a change that would have to be gathered over several chunks
// from a connection nobody logged in on, before anything is kept.
int refuse_anonymous(const Request &r, int *err)
{
    // Also discards an unfinished fetch or gathering, so the refused connection holds no buffer.
    drop_bulk(r.cxt);
    int component = 0, pid = 0;
    uu_uuid host;
    cvd__peer_identity(r.c, &component, &pid, &host);
    const char *component_name = cvu__component_name(component);
    cvwarnnt("%s from user (none) component %s rejected\n", message_name(r.h->message),
             component_name != nullptr ? component_name : "(unknown)");
    return status(r, QOB_ERR_NO_RIGHTS, nullptr, err);
}

// Sends the part of cxt->bulk that starts at offset. The caller makes sure that the buffer exists
// and that offset lies inside it: serve_fetch starts at 0, serve_bulk checks what the client asks
// for.
int send_bulk(const Request &r, uint32_t offset, int *err)
{
    qob_conn_cxt *cxt = r.cxt;
    int room = std::min(cvd__max_receive_len(r.c), QOB_MESSAGE_MAX) - QOB_BULK_RES_HEADER;
    // With 10000 bytes and room for 4000, the offsets 0, 4000 and 8000 send 4000, 4000 and 2000
    // bytes and leave 6000, 2000 and 0.
    int n = std::min(room, cxt->bulk_len - static_cast<int>(offset));
    int left = cxt->bulk_len - static_cast<int>(offset) - n;
    unsigned char body[QOB_MESSAGE_MAX];
    std::memset(body, 0, QOB_BULK_RES_DATA_AT);
    put32(body + QOB_BULK_TRANSFER_AT, cxt->transfer);
    put32(body + QOB_BULK_RES_LENGTH_AT, static_cast<uint32_t>(n));
    put32(body + QOB_BULK_RES_LEFT_AT, static_cast<uint32_t>(left));
    // The client sends this offset back in its next BULK_REQ; the last part carries 0.
    put32(body + QOB_BULK_RES_NEXT_AT, left > 0 ? offset + static_cast<uint32_t>(n) : 0);
    body[QOB_BULK_RES_LAST_AT] = left == 0 ? 1 : 0;
    std::memcpy(body + QOB_BULK_RES_DATA_AT, cxt->bulk + offset, static_cast<size_t>(n));
    // Must follow the copy into body. Once the last part is taken the buffer is gone, so asking
    // for it again is answered with QOB_ERR_BAD_BULK_OFFSET.
    if (left == 0) drop_bulk(cxt);
    return reply(r, QOB__BULK_RES_MT, body, QOB_BULK_RES_DATA_AT + n, err);
}

// Declared ahead because serve_fetch hands fetches of header version 0 to it.
int serve_change(const Request &r, int *err);

// QOB_ERR_NOT_LOADED for a type whose cache could not be loaded, else 0:
// such a type is answered with that, never as if its objects were not
// there (a scheduler that finds no schedule would move on and lose its
// jobs), and not changed (a name in use could not be told).
int unloaded(int type)
{
    int code = 0;
    // Any other failure to load counts as 0 here and is left to the lookup that follows.
    return !qob__local_loaded(type, &code) && code == QOB_ERR_NOT_LOADED ? code : 0;
}

int serve_fetch(const Request &r, int *err)
{
    // In this form the fetch carries a packed object as its key, and serve_change already knows
    // how to unpack one.
    if (r.h->version == 0) return serve_change(r, err);
    // The name is used in place as a C string, so a NUL must stand within its fixed field.
    if (r.h->version != QOB_CHUNKED_VERSION || r.body < QOB_FETCH_BODY ||
        std::memchr(r.b + QOB_FETCH_NAME_AT, '\0', QOB_FETCH_NAME_LEN) == nullptr)
        return status(r, CVD_ERR_MALFORMED, nullptr, err);
    int type = r.b[QOB_FETCH_TYPE_AT];
    if (int code = unloaded(type); code != 0) return status(r, code, nullptr, err);
    uu_uuid uuid = get_uuid(r.b + QOB_FETCH_UUID_AT);
    // A UUID that is not nil decides the lookup, and the name is then ignored. The same choice
    // settles which of the two not-found codes is sent.
    bool by_uuid = uu__compare(&uuid, &uu__nil) != 0;
    const qob_object *o =
        by_uuid ? qob__local_find_uuid(type, &uuid)
                : qob__local_find_name(type, reinterpret_cast<const char *>(r.b + QOB_FETCH_NAME_AT));
    if (o == nullptr)
        return status(r, by_uuid ? QOB_ERR_UUID_NOT_FOUND : QOB_ERR_NAME_NOT_FOUND, nullptr, err);
    int packing = r.b[QOB_FETCH_PACKING_AT], format = r.b[QOB_FETCH_FORMAT_AT];
    int size = 0, code = 0;
    if (!qob__get_size(o, &size, packing, format, &code)) return status(r, code, nullptr, err);
    // The type cannot tell its packed size; qob__pack reports an error if this guess does not hold
    // the object.
    if (size == 0) size = cvd__max_receive_len(r.c);
    // A new fetch ends whatever transfer this connection had not finished.
    drop_bulk(r.cxt);
    r.cxt->bulk = static_cast<unsigned char *>(mm__malloc(kBulkTag, size));
    if (r.cxt->bulk == nullptr) return status(r, QOB_ERR_NO_MEMORY, nullptr, err);
    // Sets bulk_len to the bytes really used, which may be fewer than were allocated; send_bulk
    // counts by it.
    if (!qob__pack(o, r.cxt->bulk, size, &r.cxt->bulk_len, packing, format, &code)) {
        drop_bulk(r.cxt);
        return status(r, code, nullptr, err);
    }
    // Numbers each fetch of the connection; send_bulk puts the number into every part.
    r.cxt->transfer++;
    return send_bulk(r, 0, err);
}

int serve_bulk(const Request &r, int *err)
{
    if (r.body < QOB_BULK_REQ_LEN - NS_HEADER_SIZE) return status(r, CVD_ERR_MALFORMED, nullptr, err);
    uint32_t offset = get32(r.b + QOB_BULK_OFFSET_AT);
    // A null buffer means that no fetch was started or that its last part has gone out. The offset
    // is held below bulk_len so that send_bulk has at least one byte to send.
    if (r.cxt->bulk == nullptr || offset >= static_cast<uint32_t>(r.cxt->bulk_len))
        return status(r, QOB_ERR_BAD_BULK_OFFSET, nullptr, err);
    return send_bulk(r, offset, err);
}

// Gathers a chunk of an incoming object; 1 when it was the last and the
// object is whole in cxt->bulk, 0 with *code 0 after a chunk in between,
// 0 with *code set on a failure (the buffer dropped).
int gather(const Request &r, uint32_t total, bool first, bool last, const unsigned char *chunk,
           int n, int *code)
{
    *code = 0;
    qob_conn_cxt *cxt = r.cxt;
    if (first) {
        // A first chunk starts over, whatever an earlier sequence had left.
        drop_bulk(cxt);
        // The total is the peer's word: the largest object is the most
        // this connection may make the daemon hold.
        if (total > QOB_PACKED_MAX) return *code = QOB_ERR_TOO_MANY_BYTES, 0;
        // An object in one chunk must match its announced total, and this is found out before
        // anything is allocated.
        if (last && static_cast<uint32_t>(n) != total) return *code = QOB_ERR_LENGTH_SKEWED, 0;
        // At least one byte is asked for, so that a total of 0 still gets a buffer: a null one
        // would read as no gathering under way.
        cxt->bulk = static_cast<unsigned char *>(mm__malloc(kBulkTag, std::max<int>(1, total)));
        if (cxt->bulk == nullptr) return *code = QOB_ERR_NO_MEMORY, 0;
        cxt->bulk_len = static_cast<int>(total);
    }
    // A null buffer here means a chunk that no first chunk came before. No chunk may pass the
    // total, and the last must land on it: for a total of 10, 6 then 4 passes, while 6 then 3
    // marked last is refused.
    if (cxt->bulk == nullptr || n < 0 || cxt->received + n > cxt->bulk_len ||
        (last && cxt->received + n != cxt->bulk_len)) {
        drop_bulk(cxt);
        return *code = QOB_ERR_LENGTH_SKEWED, 0;
    }
    std::memcpy(cxt->bulk + cxt->received, chunk, static_cast<size_t>(n));
    cxt->received += n;
    // After a chunk in between, the buffer and the count stay on the connection for the next
    // request.
    return last ? 1 : 0;
}

// The answer to a request of header version 0: the resulting object
// packed with the versions the request carried, in one GEN_RES.
int answer_whole(const Request &r, const qob_object *o, int pv, int fv, int *err)
{
    unsigned char body[QOB_MESSAGE_MAX];
    // The object has to fit one message, because this form has no further parts to ask for; if it
    // does not, the client gets the error from qob__pack.
    int room = std::min(QOB_MESSAGE_MAX - NS_HEADER_SIZE, cvd__max_receive_len(r.c) - NS_HEADER_SIZE);
    int used = 0, code = 0;
    if (!qob__pack(o, body, room, &used, pv, fv, &code)) return status(r, code, nullptr, err);
    return reply(r, QOB__GEN_RES_MT, body, used, err);
}

// Gathers the packed object, unpacks it, checks that its type is loaded, finds the stored object,
// judges the rights and only then makes the change. A refusal at any step is answered at once and
// leaves the stored objects alone. It also serves the fetch of header version 0, which needs no
// rights.
int serve_change(const Request &r, int *err)
{
    // Header version 0 carries the whole object from offset 0.
    bool whole = r.h->version == 0;
    if ((!whole && r.h->version != QOB_CHUNKED_VERSION) || (!whole && r.body < QOB_CHUNK_DATA_AT))
        return status(r, CVD_ERR_MALFORMED, nullptr, err);
    int code = 0;
    // A chunked change announces its total in its first chunk, and the
    // rights are judged only once the object is whole: a peer nobody logged
    // in could otherwise make the daemon hold any size it names. An object
    // in one chunk is whole at once and judged (and logged) by its name.
    bool one_chunk = !whole && r.b[QOB_CHUNK_FIRST_AT] != 0 && r.b[QOB_CHUNK_LAST_AT] != 0;
    if (!whole && !one_chunk && r.h->message != QOB__FETCH_REQ_MT && !r.cxt->logged_in)
        return refuse_anonymous(r, err);
    if (whole) {
        drop_bulk(r.cxt);
        // The whole form passes through gather as a single chunk, so it meets the same size limit
        // and is unpacked from the same buffer.
        if (!gather(r, static_cast<uint32_t>(r.body), true, true, r.b, r.body, &code))
            return status(r, code, nullptr, err);
    } else if (!gather(r, get32(r.b + QOB_CHUNK_TOTAL_AT), r.b[QOB_CHUNK_FIRST_AT] != 0,
                       r.b[QOB_CHUNK_LAST_AT] != 0, r.b + QOB_CHUNK_DATA_AT,
                       r.body - QOB_CHUNK_DATA_AT, &code)) {
        // Also the normal answer to a chunk in between: the code is then 0, and this success
        // status is what lets the client send the next chunk.
        return status(r, code, nullptr, err);
    }
    qob_object *request = nullptr;
    int pv = 0, fv = 0;
    int ok = qob__unpack(&request, r.cxt->bulk, r.cxt->bulk_len, &pv, &fv, &code);
    // Dropped before the result is looked at, so neither a good nor a failed unpacking leaves the
    // bytes on the connection.
    drop_bulk(r.cxt);
    if (!ok) return status(r, code, nullptr, err);
    // Frees the unpacked request on each of the returns below.
    std::unique_ptr<qob_object, void (*)(qob_object *)> owned(request, qob__free);
    int type = request->type;
    if ((code = unloaded(type)) != 0) return status(r, code, nullptr, err);
    bool by_uuid = uu__compare(&request->uuid, &uu__nil) != 0;
    if (r.h->message == QOB__FETCH_REQ_MT) {
        const qob_object *found = by_uuid ? qob__local_find_uuid(type, &request->uuid)
                                          : qob__local_find_name(type, request->name);
        if (found == nullptr)
            return status(r, by_uuid ? QOB_ERR_UUID_NOT_FOUND : QOB_ERR_NAME_NOT_FOUND, nullptr,
                          err);
        return answer_whole(r, found, pv, fv, err);
    }
    if (r.h->message == QOB__CREATE_REQ_MT) {
        // There is no stored object yet, so only the right to change the configuration allows a
        // create.
        if (!allowed(r, type, request->name, request, nullptr))
            return status(r, QOB_ERR_NO_RIGHTS, nullptr, err);
        qob_object *made = nullptr;
        // A failed create and a successful chunked one both end in a status, with code 0 for the
        // latter; only the whole form gets the new object back.
        if (!qob__local_create(request, &made, &code) || !whole)
            return status(r, code, nullptr, err);
        return answer_whole(r, made, pv, fv, err);
    }
    // This is the local store's own object, not a copy: the operations below work on it directly,
    // and it is not freed here.
    qob_object *cached = by_uuid ? qob__local_find_uuid(type, &request->uuid)
                                 : qob__local_find_name(type, request->name);
    if (cached == nullptr)
        return status(r, by_uuid ? QOB_ERR_UUID_NOT_FOUND : QOB_ERR_NAME_NOT_FOUND, nullptr, err);
    // The refusal is logged under the stored name, as the request may carry a different one or
    // none.
    if (!allowed(r, type, cached->name, request, cached))
        return status(r, QOB_ERR_NO_RIGHTS, nullptr, err);
    // Takes the path that a rename may report; it goes out as the status context, which the client
    // copies to its error_path.
    char at[QOR_PATH_MAX] = "";
    switch (r.h->message) {
    case QOB__DELETE_REQ_MT: {
        // Copied beforehand, because cached must not be read once the object is deleted.
        uu_uuid uuid = cached->uuid;
        // A deleted drive no longer waits to be unloaded.
        if (qob__local_delete(type, cached, &code) && type == QOB_TYPE_DEVICE) {
            // The delete has already succeeded, so the outcome of this step does not change the
            // answer.
            int ignored = 0;
            qsd__del_from_unloading_list(&uuid, QSD_UNLOAD_TAKEN, &ignored);
        }
        break;
    }
    case QOB__RENAME_REQ_MT:
        if (qob__local_rename(type, cached, request->name, at, &code) &&
            qob__local_find_uuid(type, &request->uuid) == nullptr)
            code = QOB_ERR_UUID_NOT_FOUND;
        break;
    default:
        // The second call runs only if the first succeeded; a failure of either leaves its code
        // for the status below.
        if (qob__local_up_data(cached, request, &code)) qob__local_update(type, cached, nullptr, &code);
        break;
    }
    // A successful whole rename or update is answered with the object as it now stands, found
    // again by UUID or else by name. Everything else gets a bare status.
    if (code == 0 && whole && r.h->message != QOB__DELETE_REQ_MT) {
        const qob_object *result = qob__local_find_uuid(type, &request->uuid);
        if (result == nullptr) result = qob__local_find_name(type, request->name);
        if (result != nullptr) return answer_whole(r, result, pv, fv, err);
    }
    return status(r, code, at[0] != '\0' ? at : nullptr, err);
}

// Takes over the list: it stays on the connection until the next list replaces it or qob__end_conn
// frees it. The reply announces only the time and the size, and the client then reads the lines
// through cvd__read_tlist.
int serve_list(const Request &r, tx_text_list *list, int message, int *err)
{
    tx__free_text_list(&r.cxt->tlist);
    r.cxt->tlist = list;
    unsigned char body[QOB_TLIST_RES_LEN - NS_HEADER_SIZE] = {};
    put32(body + QOB_TLIST_TIME_AT, static_cast<uint32_t>(std::time(nullptr)));
    put32(body + QOB_TLIST_SIZE_AT, static_cast<uint32_t>(tx__bytes_in_text_list(list)));
    return reply(r, message, body, sizeof body, err);
}

int serve_enum(const Request &r, int *err)
{
    // A body that is just the fixed part is valid and means no selection. Anything longer must
    // hold a NUL, since the selection is used in place as a C string.
    if (r.body < QOB_ENUM_SELECTION_AT ||
        (r.body > QOB_ENUM_SELECTION_AT &&
         std::memchr(r.b + QOB_ENUM_SELECTION_AT, '\0',
                     static_cast<size_t>(r.body - QOB_ENUM_SELECTION_AT)) == nullptr))
        return status(r, CVD_ERR_MALFORMED, nullptr, err);
    const char *selection = r.body > QOB_ENUM_SELECTION_AT
                                ? reinterpret_cast<const char *>(r.b + QOB_ENUM_SELECTION_AT)
                                : nullptr;
    tx_text_list *list = nullptr;
    int code = 0;
    if (!qob__local_enum(r.b[QOB_ENUM_TYPE_AT], selection, &list, &code))
        return status(r, code, nullptr, err);
    return serve_list(r, list, QOB__ENUM_RES_MT, err);
}

int serve_fetch_supp(const Request &r, int *err)
{
    if (r.body < QOB_FETCH_SUPP_REQ_LEN - NS_HEADER_SIZE)
        return status(r, CVD_ERR_MALFORMED, nullptr, err);
    if (int code = unloaded(r.b[QOB_SUPP_TYPE_AT]); code != 0) return status(r, code, nullptr, err);
    uu_uuid uuid = get_uuid(r.b + QOB_SUPP_UUID_AT);
    const qob_object *o = qob__local_find_uuid(r.b[QOB_SUPP_TYPE_AT], &uuid);
    if (o == nullptr) return status(r, QOB_ERR_UUID_NOT_FOUND, nullptr, err);
    // Two bytes, high one first: 1, 2 gives 258.
    int param = (r.b[QOB_SUPP_PARAM_AT] << 8) | r.b[QOB_SUPP_PARAM_AT + 1];
    tx_text_list *list = nullptr;
    int code = 0;
    if (!qob__local_fetch_supp(o, param, &list, &code)) return status(r, code, nullptr, err);
    return serve_list(r, list, QOB__FETCH_SUPP_RES_MT, err);
}

// Sets the lines (each with its NUL) of the object of (type, uuid) once the
// connection's user may change it.
int set_supp_lines(const Request &r, int type, int param, const uu_uuid &uuid,
                   const std::string &values, int *err)
{
    if (int code = unloaded(type); code != 0) return status(r, code, nullptr, err);
    qob_object *o = qob__local_find_uuid(type, &uuid);
    if (o == nullptr) return status(r, QOB_ERR_UUID_NOT_FOUND, nullptr, err);
    // The object stands for both the request and the stored state, as there are no changed fields
    // to compare. With a SET_SUPP message only the configuration right can allow this.
    if (!allowed(r, type, o->name, o, o)) return status(r, QOB_ERR_NO_RIGHTS, nullptr, err);
    tx_text_list *list = nullptr;
    int code = 0;
    for (size_t at = 0; at < values.size();) {
        // Cuts at each NUL: "a", NUL, "bc", NUL is 5 bytes and gives "a" at 0 and "bc" at 2, then
        // stops at 5. An empty line between two NULs is kept as a line of its own.
        size_t end = values.find('\0', at);
        // A last line without its NUL runs to the end of the values.
        if (end == std::string::npos) end = values.size();
        if (!tx__add_to_text_list(&list, values.substr(at, end - at).c_str(), 0, &code)) break;
        at = end + 1;
    }
    // Skipped when a line could not be added, so a shortened list never replaces the stored one.
    // With no values at all the list passed is null.
    if (code == 0) qob__local_set_supp(o, param, list, &code);
    // The list is still owned here, whether or not it was set.
    tx__free_text_list(&list);
    return status(r, code, nullptr, err);
}

int serve_set_supp(const Request &r, int *err)
{
    if (r.h->version == 0) {
        // The whole lines in one message, each ending inside it.
        if (r.body < QOB_SUPP_UUID_AT + 16 ||
            (r.body > QOB_SUPP_UUID_AT + 16 && r.b[r.body - 1] != '\0'))
            return status(r, CVD_ERR_MALFORMED, nullptr, err);
        int param = (r.b[QOB_SUPP_PARAM_AT] << 8) | r.b[QOB_SUPP_PARAM_AT + 1];
        // Everything after the UUID is lines; the check above allows none at all.
        std::string values(reinterpret_cast<const char *>(r.b) + QOB_SUPP_UUID_AT + 16,
                           static_cast<size_t>(r.body - QOB_SUPP_UUID_AT - 16));
        return set_supp_lines(r, r.b[QOB_SUPP_TYPE_AT], param, get_uuid(r.b + QOB_SUPP_UUID_AT),
                              values, err);
    }
    // The length field counts two bytes past the chunk.
    int n = static_cast<int>(r.h->length) - QOB_SET_SUPP_REQ_HEADER;
    // The chunk's length comes from the header's length field, not from the body's size, and must
    // be shown to lie inside the body before gather copies it.
    if (r.h->version != QOB_SET_SUPP_VERSION || r.body < QOB_SET_SUPP_DATA_AT || n < 0 ||
        QOB_SET_SUPP_DATA_AT + n > r.body)
        return status(r, CVD_ERR_MALFORMED, nullptr, err);
    // A single chunk is let through even without a login, since nothing is held for later and
    // allowed can then log the object's name with the refusal.
    if (!r.cxt->logged_in && !(r.b[QOB_SET_SUPP_FIRST_AT] != 0 && r.b[QOB_SET_SUPP_LAST_AT] != 0))
        return refuse_anonymous(r, err);
    int code = 0;
    // As in serve_change, a chunk in between also returns here, with code 0 as its
    // acknowledgement.
    if (!gather(r, get32(r.b + QOB_SET_SUPP_TOTAL_AT), r.b[QOB_SET_SUPP_FIRST_AT] != 0,
                r.b[QOB_SET_SUPP_LAST_AT] != 0, r.b + QOB_SET_SUPP_DATA_AT, n, &code))
        return status(r, code, nullptr, err);
    int type = r.b[QOB_SET_SUPP_TYPE_AT];
    int param = (r.b[QOB_SET_SUPP_PARAM_AT] << 8) | r.b[QOB_SET_SUPP_PARAM_AT + 1];
    uu_uuid uuid = get_uuid(r.b + QOB_SET_SUPP_UUID_AT);
    // Copied out so that the connection's buffer can be dropped before the rights are judged.
    std::string values(reinterpret_cast<char *>(r.cxt->bulk), static_cast<size_t>(r.cxt->bulk_len));
    drop_bulk(r.cxt);
    return set_supp_lines(r, type, param, uuid, values, err);
}

int serve_text_name(const Request &r, int *err)
{
    if (r.body < QOB_TEXT_NAME_REQ_LEN - NS_HEADER_SIZE)
        return status(r, CVD_ERR_MALFORMED, nullptr, err);
    uu_uuid uuid = get_uuid(r.b + QOB_TEXT_NAME_UUID_AT);
    char name[QOB_TEXT_NAME_SIZE];
    qob__local_text_name(r.b[QOB_TEXT_NAME_TYPE_AT], &uuid, name);
    // The NUL is sent along with the name.
    return reply(r, QOB__TEXT_NAME_RES_MT, reinterpret_cast<unsigned char *>(name),
                 static_cast<int>(std::strlen(name)) + 1, err);
}

} // namespace

// Serves one request from the message that the connection holds. Each handler sends its own reply
// or status, and what it keeps for later requests, a bulk buffer or a list, lives in cxt, so cxt
// must last as long as the connection.
int qob__serve(cvd_connection *c, qob_conn_cxt *cxt, int is_admin_server, int *err)
{
    *err = 0;
    Request r{c, cxt, cvd__reply_header(c), cvd__reply_body(c), 0};
    // Set after the rest because it needs the header; the header's length counts the header
    // itself.
    r.body = static_cast<int>(r.h->length) - NS_HEADER_SIZE;
    // Only the administrative server answers for the objects, so any other daemon refuses every
    // request, reads included.
    if (!is_admin_server) return status(r, CVD_ERR_NOT_ADMIN_SERVER, nullptr, err);
    // Forms of a request this server does not know (a header version other
    // than the message's own) are unsupported, as an unknown message is.
    int message = r.h->message, version = r.h->version;
    bool whole_or_chunked = version == 0 || version == QOB_CHUNKED_VERSION;
    bool changes = message == QOB__CREATE_REQ_MT || message == QOB__DELETE_REQ_MT ||
                   message == QOB__RENAME_REQ_MT || message == QOB__UPDATE_REQ_MT;
    // Sends the message to the default case below. The warning there still prints the number that
    // arrived, as it reads the header and not this variable.
    if (((message == QOB__FETCH_REQ_MT || changes) && !whole_or_chunked) ||
        (message == QOB__SET_SUPP_REQ_MT && version != 0 && version != QOB_SET_SUPP_VERSION))
        message = 0;
    switch (message) {
    case QOB__FETCH_REQ_MT: return serve_fetch(r, err);
    case QOB__BULK_REQ_MT: return serve_bulk(r, err);
    case QOB__CREATE_REQ_MT:
    case QOB__DELETE_REQ_MT:
    case QOB__RENAME_REQ_MT:
    case QOB__UPDATE_REQ_MT: return serve_change(r, err);
    case QOB__ENUM_REQ_MT: return serve_enum(r, err);
    case QOB__FETCH_SUPP_REQ_MT: return serve_fetch_supp(r, err);
    case QOB__SET_SUPP_REQ_MT: return serve_set_supp(r, err);
    case QOB__TEXT_NAME_REQ_MT: return serve_text_name(r, err);
    default:
        cvwarnnt("%3d: warning, unsupported message %X.%X received\n", c->sock, r.h->module,
                 r.h->message);
        return status(r, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    }
}

// To be called when the connection ends: a fetch broken off midway, a half-gathered object or the
// last list would otherwise stay allocated.
void qob__end_conn(qob_conn_cxt *cxt)
{
    drop_bulk(cxt);
    tx__free_text_list(&cxt->tlist);
}
