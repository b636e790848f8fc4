/* The RRE requests (module 131): the client calls over the shared
 * connection to the administrative server, the protected-volume list, and
 * the serving of the requests. */
#include "core/jobs/restart_manager.h"

#include <cstring>
#include <ctime>
#include <string>

#include "core/internal/big_endian.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/internal/error_return.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"

using kd::fail;

namespace kd::rre
{
// Must hold before a context goes out: rre__set_context turns a false result into RRE_ERR_INVALID
// before touching the connection.
bool valid_for_store(const rre_context *c);
}

namespace
{

constexpr int kUuidBody = 16;
// Offsets inside the FIND reply body. The time fills bytes 0 to 3 and the list size bytes 8 to 11;
// bytes 4 to 7 are left zero by the server and not read by the client.
constexpr int kListTimeAt = 0;
constexpr int kListSizeAt = 8;
constexpr int kOutputLevel = 1;
constexpr int kWarningLevel = 6;
constexpr int kKdtarComponent = 1;

// One request on the shared connection; a failed exchange is the shared
// connection's trouble, an error reply the call's failure.
int exchange(int message, const unsigned char *body, int length, int reply, cvd_bhandle **out,
             int *err)
{
    cvd_bhandle *h = nullptr;
    if (!cvu__get_shared_conn(&h, err)) return 0;
    // The header's length counts itself and the body, so a GET sends NS_HEADER_SIZE + 16. The
    // receiver subtracts NS_HEADER_SIZE to get the body length back.
    h->request_header = ns_header{CVD_MODULE_RRE, static_cast<uint8_t>(message), 0,
                                  static_cast<uint32_t>(NS_HEADER_SIZE + length), 0, {}};
    // No bound is checked here. The largest body the callers pass is RRE_WIRE_LEN, 468 bytes; a
    // longer new message would have to fit request_body as well.
    std::memcpy(h->request_body, body, static_cast<size_t>(length));
    if (!cvd__sar(h->conn, &h->request_header, h->request_body, err)) {
        cvu__note_shared_conn_trouble(*err);
        return 0;
    }
    int code = 0;
    // The server did answer, so its error goes to the caller and no connection trouble is noted.
    // This test comes before the type check, which would otherwise report a STATUS as a wrong
    // message.
    if (cvd__error_response(h->conn, &code)) return fail(err, code);
    if (reply != 0 && !cvd__right_type(h->conn, CVD_MODULE_RRE, reply, err)) return 0;
    *out = h;
    // The handle belongs to the shared connection, so callers must take what they need from
    // reply_body before the next request reuses it.
    return 1;
}

// Converts into a local copy, which leaves the caller's uuid in host order, and writes kUuidBody
// bytes at b.
void uuid_body(const uu_uuid *u, unsigned char *b)
{
    uu_uuid net{};
    uu__to_network(u, &net);
    std::memcpy(b, &net, sizeof net);
}

// Inverse of uuid_body. Copying first means b needs no particular alignment within the message.
uu_uuid uuid_from(const unsigned char *b)
{
    uu_uuid u{};
    std::memcpy(&u, b, sizeof u);
    uu__from_network(&u, &u);
    return u;
}

int send_reply(cvd_connection *c, int message, const unsigned char *body, int length, int *err)
{
    ns_header h{CVD_MODULE_RRE, static_cast<uint8_t>(message), 0,
                static_cast<uint32_t>(NS_HEADER_SIZE + length), 0, {}};
    return cvd__write(c, &h, body, err);
}

} // namespace

int rre__set_context(rre_context *context, int *err)
{
    *err = 0;
    if (!kd::rre::valid_for_store(context)) return fail(err, RRE_ERR_INVALID);
    unsigned char wire[RRE_WIRE_LEN];
    rre__encode_context(context, wire);
    cvd_bhandle *h = nullptr;
    if (!exchange(RRE__SET_REQ_MT, wire, sizeof wire, RRE__SET_RES_MT, &h, err)) return 0;
    // Accepts a longer body and reads only its first 16 bytes, whereas rre__serve demands exact
    // request lengths.
    if (cvd__reply_header(h->conn)->length < NS_HEADER_SIZE + kUuidBody)
        return fail(err, CVD_ERR_MALFORMED);
    context->uuid = uuid_from(h->reply_body);
    return 1;
}

// Only the uuid is sent. The record is overwritten after the length check passes, so a failed call
// leaves it as it was.
int rre__get_context(rre_context *context, int *err)
{
    *err = 0;
    unsigned char body[kUuidBody];
    uuid_body(&context->uuid, body);
    cvd_bhandle *h = nullptr;
    if (!exchange(RRE__GET_REQ_MT, body, sizeof body, RRE__GET_RES_MT, &h, err)) return 0;
    if (cvd__reply_header(h->conn)->length < NS_HEADER_SIZE + RRE_WIRE_LEN)
        return fail(err, CVD_ERR_MALFORMED);
    rre__decode_context(h->reply_body, context);
    return 1;
}

int rre__delete_context(const uu_uuid *uuid, int *err)
{
    *err = 0;
    unsigned char body[kUuidBody];
    // A null uuid travels as the nil one, leaving the refusal to the server.
    uuid_body(uuid != nullptr ? uuid : &uu__nil, body);
    cvd_bhandle *h = nullptr;
    // Reply type 0 skips the type check, because the server answers a delete with a plain STATUS
    // whether it worked or not.
    return exchange(RRE__DELETE_REQ_MT, body, sizeof body, 0, &h, err);
}

int rre__find_context(const rre_context *filter, uu_list **uuids, int *err)
{
    *err = 0;
    *uuids = nullptr;
    unsigned char wire[RRE_WIRE_LEN];
    rre__encode_context(filter, wire);
    cvd_bhandle *h = nullptr;
    if (!exchange(RRE__FIND_REQ_MT, wire, sizeof wire, RRE__FIND_RES_MT, &h, err)) return 0;
    const unsigned char *b = h->reply_body;
    tx_text_list *texts = nullptr;
    // The FIND reply carries only the list's time and size; the uuid texts are fetched here. Both
    // numbers are extracted before the call, which is handed the same reply buffer to work in.
    if (!cvd__read_tlist(h->conn, static_cast<int>(kd::get_be32(b + kListTimeAt)), 0,
                         static_cast<int>(kd::get_be32(b + kListSizeAt)), h->reply_header,
                         h->reply_body, CVD_BUFFER_SIZE, &h->request_header, h->request_body,
                         &texts, err)) {
        cvu__note_shared_conn_trouble(*err);
        return 0;
    }
    bool ok = true;
    for (int i = 0; ok && texts != nullptr && i < texts->count; ++i) {
        uu_uuid u{};
        int e = 0;
        // A text that is no uuid is skipped, with its error kept in e. Only a failed add ends the
        // loop and discards the partial result.
        if (uu__from_string(&u, texts->entries[i], &e)) ok = uu__add_to_uuid_list(uuids, &u, 0, err) != 0;
    }
    tx__free_text_list(&texts);
    if (!ok) uu__free_uuid_list(uuids);
    return ok ? 1 : 0;
}

int rre__find_protected_volumes(tx_text_list **vids, tx_text_list **job_ids, int *err)
{
    *err = 0;
    rre_context filter{};
    uu_list *found = nullptr;
    if (!rre__find_context(&filter, &found, err)) return 0;
    int component = 0, ignored = 0;
    pr__component(&component, &ignored);
    const char *who = component == kKdtarComponent ? "    RFPV:" : "(fpv) ";
    for (int i = 0; found != nullptr && i < found->count; ++i) {
        rre_context c{};
        c.uuid = found->uuids[i];
        // Each context costs its own GET. Its error stays apart from *err, so one deleted since
        // the FIND gives a warning and the rest are still listed.
        int e = 0;
        if (!rre__get_context(&c, &e)) {
            tio__printf(kWarningLevel, "Warning: can't read restart context - %s\n", er__get_error(e));
            continue;
        }
        tio__printf(kOutputLevel, "%s volume %s is protected for use only with restartable job %s\n",
                    who, c.vid, c.job_id);
        // On failure, pairs added earlier stay in the caller's lists, and vids may hold one entry
        // more than job_ids.
        if (!tx__add_to_text_list(vids, c.vid, 0, err) || !tx__add_to_text_list(job_ids, c.job_id, 0, err)) {
            tio__printf(kWarningLevel, "Warning: can't add to text list - %s\n", er__get_error(*err));
            uu__free_uuid_list(&found);
            return 0;
        }
    }
    uu__free_uuid_list(&found);
    return 1;
}

int rre__serve(cvd_connection *c, rre_conn_cxt *cxt, const rre_serving *sv, int *err)
{
    *err = 0;
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *b = cvd__reply_body(c);
    const uint32_t body = h->length - NS_HEADER_SIZE;
    if (sv == nullptr || !sv->is_admin_server) return cvd__send_status(c, CVD_ERR_NOT_ADMIN_SERVER, nullptr, err);
    // Contexts name hosts, volumes and positions of the domain's backups:
    // only its proven hosts and logged-in users may read or change them.
    if (sv->allowed == nullptr || !sv->allowed(c)) return cvd__send_status(c, CVD_ERR_UNTRUSTED_HOST, nullptr, err);
    // Holds the operation's error, which is sent to the peer. *err is left for a failure to send,
    // so a refused request that was answered still counts as served.
    int code = 0;
    switch (h->message) {
    case RRE__SET_REQ_MT: {
        if (body != RRE_WIRE_LEN) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
        rre_context ctx{};
        rre__decode_context(b, &ctx);
        if (!rre__local_set_context(&ctx, &code)) return cvd__send_status(c, code, nullptr, err);
        unsigned char out[kUuidBody];
        uuid_body(&ctx.uuid, out);
        return send_reply(c, RRE__SET_RES_MT, out, sizeof out, err);
    }
    case RRE__GET_REQ_MT: {
        if (body != kUuidBody) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
        rre_context ctx{};
        ctx.uuid = uuid_from(b);
        if (!rre__local_get_context(&ctx, &code)) return cvd__send_status(c, code, nullptr, err);
        unsigned char out[RRE_WIRE_LEN];
        rre__encode_context(&ctx, out);
        return send_reply(c, RRE__GET_RES_MT, out, sizeof out, err);
    }
    case RRE__DELETE_REQ_MT: {
        if (body != kUuidBody) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
        uu_uuid u = uuid_from(b);
        // The result needs no test: code stays 0 on success, and the one STATUS reports either
        // outcome.
        rre__local_delete_context(&u, &code);
        return cvd__send_status(c, code, nullptr, err);
    }
    case RRE__FIND_REQ_MT: {
        if (body != RRE_WIRE_LEN) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
        rre_context filter{};
        rre__decode_context(b, &filter);
        uu_list *found = nullptr;
        if (!rre__local_find_context(&filter, &found, &code)) return cvd__send_status(c, code, nullptr, err);
        tx_text_list *texts = nullptr;
        bool ok = true;
        for (int i = 0; ok && found != nullptr && i < found->count; ++i) {
            char t[UU_STRING_SIZE];
            uu__to_string(&found->uuids[i], t);
            ok = tx__add_to_text_list(&texts, t, 0, &code) != 0;
        }
        uu__free_uuid_list(&found);
        if (!ok) {
            tx__free_text_list(&texts);
            return cvd__send_status(c, code, nullptr, err);
        }
        // The earlier FIND's list is released only once the new one is complete, so a failed FIND
        // leaves it in place. The connection then owns texts until the next FIND or rre__end_conn.
        tx__free_text_list(&cxt->tlist);
        cxt->tlist = texts;
        unsigned char out[RRE_FIND_RES_LEN - NS_HEADER_SIZE] = {};
        kd::put_be32(out + kListTimeAt, static_cast<uint32_t>(std::time(nullptr)));
        kd::put_be32(out + kListSizeAt, static_cast<uint32_t>(tx__bytes_in_text_list(texts)));
        return send_reply(c, RRE__FIND_RES_MT, out, sizeof out, err);
    }
    default:
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    }
}

void rre__end_conn(rre_conn_cxt *cxt)
{
    if (cxt != nullptr) tx__free_text_list(&cxt->tlist);
}
