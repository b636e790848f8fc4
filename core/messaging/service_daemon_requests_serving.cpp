/* The serving half of module 166: what a service daemon does with a request
 * it read, up to the reply. The requester is who the connection proves, and
 * every mutating request needs a proven administrative or media-server host
 * or a login with the modconfig right. */
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "platform/crypto/random_values.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"

using kd::qsd::get32;
using kd::qsd::put32;
using kd::qsd::reply;
using kd::qsd::status;
using kd::qsd::terminated;

namespace
{

constexpr char kPendingTag[] = "CVqsd/encoded reservation list";

bool one_of(int message, std::initializer_list<int> set)
{
    return std::find(set.begin(), set.end(), message) != set.end();
}

// Refused on a host that is not the administrative server, whoever asks. This comes on top of the
// rights check: IMPORT_QIX, for instance, is also in mutating(), so it needs both the right host
// to serve it and the right peer to send it.
bool admin_only(int m)
{
    return one_of(m, {QSD__IMPORT_QIX_REQ_MT, QSD__SET_QIX_STATE_REQ_MT, QSD__SET_SN_REQ_MT,
                      QSD__SET_CERTIFIED_REQ_MT, QSD__TRUST_REQ_MT, QSD__OUT_OF_SERVICE_REQ_MT,
                      QSD__LOOKUP_BDFILE_REQ_MT, QSD__UPDT_BDFILE_REQ_MT,
                      QSD__DEL_BDFILE_REQ_MT});
}

// Requests that qsd__serve turns away unless may_change() holds. A new request that changes
// something has to be listed here or check its peer in its own handler, as serve_release and
// serve_val_ndmpd do; otherwise nothing asks for rights before it runs.
bool mutating(int m)
{
    return one_of(m, {QSD__KILL_REQ_MT, QSD__SET_HOST_ID_REQ_MT, QSD__RELOAD_HOST_OBJ_REQ_MT,
                      QSD__MAIL_REQ_MT, QSD__IMPORT_QIX_REQ_MT, QSD__SET_QIX_STATE_REQ_MT,
                      QSD__SET_SN_REQ_MT, QSD__INQ_NDMPD_REQ_MT, QSD__OUT_OF_SERVICE_REQ_MT,
                      QSD__UPDT_BDFILE_REQ_MT, QSD__DEL_BDFILE_REQ_MT});
}

// The extra demand of the trusted_hosts setting. It is stricter than may_change(): a SET_SN from a
// modconfig login on an unproven host passes while the setting is off and is refused while it is
// on, because only trusted_host() counts here.
bool trusted_when_asked(int m)
{
    return one_of(m, {QSD__SET_SN_REQ_MT, QSD__INQ_NDMPD_REQ_MT, QSD__OUT_OF_SERVICE_REQ_MT,
                      QSD__LOOKUP_BDFILE_REQ_MT, QSD__UPDT_BDFILE_REQ_MT,
                      QSD__DEL_BDFILE_REQ_MT});
}

bool trusted_host(const qsd_serving *sv)
{
    // Both bits are needed. The trusted mark says nothing about a peer whose host was merely named
    // in the handshake and not proven.
    return (sv->peer_rights & QSD_PEER_PROVEN_HOST) && (sv->peer_rights & QSD_PEER_TRUSTED_HOST);
}

bool may_change(const qsd_serving *sv)
{
    // The modconfig right is enough by itself, even when no certificate proves the peer's host.
    return trusted_host(sv) || (sv->peer_rights & QSD_PEER_MODCONFIG);
}

// SET_HOST_ID decides for itself who may send it: anyone while this host
// has no identity (it cannot prove anything to anyone yet), else only the
// administrative server its identity names, proven by that server's
// certificate. The trust the gate would ask of the administrative server
// is not asked for it: a host whose object was made again under another
// uuid is a stranger to that server, which refuses its questions, and is
// just the host the server has to send its new identity to.
bool judges_itself(int m)
{
    return m == QSD__SET_HOST_ID_REQ_MT;
}

// The requester: the proven host when there is one, else the host the
// handshake named; the handshake's process and component.
struct Requester {
    int component = 0;
    int pid = 0;
    uu_uuid host{};
};

Requester requester(cvd_connection *c, const qsd_serving *sv)
{
    Requester r;
    cvd__peer_identity(c, &r.component, &r.pid, &r.host);
    // Only the host is replaced by the proven one. The component and process id stay as the
    // handshake gave them, with or without a certificate.
    if (sv->peer_rights & QSD_PEER_PROVEN_HOST) r.host = sv->peer_host;
    return r;
}

// Returns the context to the state "no list". It may be called when there is no list, and a
// send_holders() after it answers with zero records and no more to come.
void drop_pending(qsd_conn_cxt *cxt)
{
    mm__free(kPendingTag, cxt->pending);
    cxt->pending = nullptr;
    cxt->pending_count = 0;
    cxt->pending_sent = 0;
}

// Sends the next records of the pending list; the list goes once all are
// sent.
int send_holders(cvd_connection *c, qsd_conn_cxt *cxt, int message, int in_use, uint32_t cookie,
                 int *err)
{
    // The position in the list lives in the connection's context, so each call continues where the
    // last one stopped. If QSD_HOLDERS_PER_REPLY were 10, a list of 25 would go out as 10, 10 and
    // 5 records, with the "more" byte 1, 1 and 0 and the total 25 each time.
    int left = cxt->pending_count - cxt->pending_sent;
    int n = std::min(left, QSD_HOLDERS_PER_REPLY);
    bool more = left > n;
    bool reserve = message == QSD__RESERVE_RES_RES_MT;
    // The lengths of the protocol count the message header, but body starts behind it. So head is
    // both the size of the fixed fields and the offset of the first holder record.
    int head = (reserve ? QSD_RESERVE_RES_LEN : QSD_LIST_RES_LEN) - NS_HEADER_SIZE;
    unsigned char body[CVD_BUFFER_SIZE] = {};
    if (reserve) {
        body[QSD_RESERVE_RES_IN_USE_AT] = static_cast<unsigned char>(in_use);
        body[QSD_RESERVE_RES_MORE_AT] = more ? 1 : 0;
        put32(body + QSD_RESERVE_RES_COOKIE_AT, cookie);
        put32(body + QSD_RESERVE_RES_TOTAL_AT, static_cast<uint32_t>(cxt->pending_count));
        put32(body + QSD_RESERVE_RES_COUNT_AT, static_cast<uint32_t>(n));
    } else {
        body[QSD_LIST_RES_MORE_AT] = more ? 1 : 0;
        put32(body + QSD_LIST_RES_TOTAL_AT, static_cast<uint32_t>(cxt->pending_count));
        put32(body + QSD_LIST_RES_COUNT_AT, static_cast<uint32_t>(n));
    }
    // An empty list may have a null pending pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0)
        std::memcpy(body + head, cxt->pending + cxt->pending_sent * QSD_HOLDER_LEN,
                    static_cast<size_t>(n) * QSD_HOLDER_LEN);
    cxt->pending_sent += n;
    // This has to come after the total and the records were copied into body, since it frees the
    // records and zeroes the counts.
    if (!more) drop_pending(cxt);
    return reply(c, message, body, head + n * QSD_HOLDER_LEN, err);
}

int encode_pending(qsd_conn_cxt *cxt, int kind, const uu_uuid *resource, int *code)
{
    // A list left half sent by an earlier request goes first: the encoder overwrites the pointer,
    // which would leak the old block, and pending_sent must start at 0 for the new records.
    drop_pending(cxt);
    return qsd__local_encode_reserved(kind, resource, &cxt->pending_count, &cxt->pending, code);
}

// Component numbers of the library daemons, whose reservation of their
// library other programs join with its cookie.
constexpr int kRobotDaemon = 20;
constexpr int kZanDaemon = 88;

// Puts the cookies of the library daemons' holds into the pending holder
// records (in table order, as encoded) when the peer's certificate proves
// that it runs on the daemon's own host. Nobody else learns them: a
// cookie lets its bearer act in the library session the daemon serves.
void share_daemon_cookies(qsd_conn_cxt *cxt, const qsd_serving *sv, int kind,
                          const uu_uuid *resource)
{
    if (!(sv->peer_rights & QSD_PEER_PROVEN_HOST) || kind != QSD_RES_DEVICE) return;
    // The nil uuid stands for every resource of the kind, so the resource comparison below is
    // skipped for it.
    bool any_resource = uu__compare(resource, &uu__nil) == 0;
    // Index of the holder record that belongs to r. It moves only for reservations that pass the
    // kind and resource filter, so that filter and the table order must match what the encoder
    // used. With matching A, other B and matching C, A is record 0 and C is record 1; counting B
    // as well would put C's cookie in the wrong place.
    int at = 0;
    for (const qsd_local_res *r = qsd__get_first_res(); r != nullptr && at < cxt->pending_count;
         r = r->next) {
        if (r->kind != kind || (!any_resource && uu__compare(&r->resource, resource) != 0))
            continue;
        // The hold must belong to a library daemon and its host must be the proven peer host.
        // Other records are left as encoded but still counted.
        if ((r->component == kRobotDaemon || r->component == kZanDaemon) &&
            uu__compare(&r->host, &sv->peer_host) == 0)
            put32(cxt->pending + at * QSD_HOLDER_LEN + QSD_HOLDER_COOKIE_AT, r->cookie);
        ++at;
    }
}

int serve_reserve(cvd_connection *c, qsd_conn_cxt *cxt, const qsd_serving *sv,
                  const unsigned char *b, int *err)
{
    int kind = b[QSD_RESERVE_KIND_AT];
    // The kind comes straight from the body, so values outside the range from QSD_RES_DEVICE to
    // QSD_RES_AUTOMOUNT are refused before the reservation table is touched.
    if (kind < QSD_RES_DEVICE || kind > QSD_RES_AUTOMOUNT) return status(c, CVD_ERR_MALFORMED, err);
    uu_uuid resource{};
    kd::qsd::get_uuid(b + QSD_RESERVE_RESOURCE_AT, &resource);
    // Passed by address to the reservation call: it goes in as the peer's cookie, and whatever it
    // holds afterwards is sent back on success.
    uint32_t cookie = get32(b + QSD_RESERVE_COOKIE_AT);
    // The body's component, host and process are the peer's claims: the
    // connection says who holds the reservation.
    Requester who = requester(c, sv);
    // Without this, the success reply below would send records of an older list, since
    // send_holders() reads whatever is pending.
    drop_pending(cxt);
    int code = 0;
    if (qsd__local_reserve(kind, &resource, &who.host, who.pid, who.component, &cookie, cxt,
                           &code))
        return send_holders(c, cxt, QSD__RESERVE_RES_RES_MT, 0, cookie, err);
    // Only a conflict is answered with a holder list. Every other failure is a plain status.
    if (code != QSD_ERR_IN_USE) return status(c, code, err);
    if (!encode_pending(cxt, kind, &resource, &code)) return status(c, code, err);
    // Must follow the encoding, as it writes into the encoded records, and precede the sending,
    // which may free them. The reply then has in_use 1 and cookie 0; cookies of library daemons
    // appear only inside the records.
    share_daemon_cookies(cxt, sv, kind, &resource);
    return send_holders(c, cxt, QSD__RESERVE_RES_RES_MT, 1, 0, err);
}

int serve_release(cvd_connection *c, qsd_conn_cxt *cxt, const qsd_serving *sv,
                  const unsigned char *b, int *err)
{
    int kind = b[QSD_RELEASE_KIND_AT];
    uu_uuid resource{};
    kd::qsd::get_uuid(b + QSD_RELEASE_RESOURCE_AT, &resource);
    int code = 0;
    bool ok;
    if (b[QSD_RELEASE_BY_RESOURCE_AT] != 0) {
        // A release by resource presents neither cookie nor connection, so nothing ties the peer
        // to the hold. It therefore needs the right to make changes, which the gate does not ask
        // for RELEASE_RES in general.
        if (!may_change(sv)) return status(c, CVD_ERR_UNTRUSTED_HOST, err);
        ok = qsd__local_release(kind, &resource, 0, nullptr, &code);
    } else {
        ok = qsd__local_release(kind, &resource, get32(b + QSD_RELEASE_COOKIE_AT), cxt, &code);
    }
    return status(c, ok ? 0 : code, err);
}

int bdfile_name(const qsd_serving *sv, const uu_uuid *host, char *buf, int size, int *code)
{
    // A daemon may supply its own naming through the hook. Otherwise the name is built from the
    // host's object path, with CVCF_CREATE given to the name builder.
    if (sv->bdfile_name != nullptr) return sv->bdfile_name(host, buf, size, code);
    char rel[UU_STRING_SIZE + 1];
    cvcf__make_obj_rel_path(host, nullptr, rel);
    return cvcf__build_name(CVCF_NK_BACKUP_DATES, rel, buf, size, CVCF_CREATE, code);
}

int serve_bdfile(cvd_connection *c, const qsd_serving *sv, int message, const unsigned char *b,
                 int *err)
{
    // One handler for three requests. Lookup has its own field offsets; update and delete share
    // the update layout, but only update carries a token, so only its token is checked.
    bool lookup = message == QSD__LOOKUP_BDFILE_REQ_MT;
    int level = static_cast<int>(get32(b + (lookup ? QSD_LOOKUP_LEVEL_AT : QSD_UPDT_LEVEL_AT)));
    const unsigned char *path = b + (lookup ? QSD_LOOKUP_PATH_AT : QSD_UPDT_PATH_AT);
    // Path and token are handed on as C strings, so each must have its terminating zero inside its
    // fixed field, or the callee would read past it.
    if (!terminated(path, QSD_BDFILE_PATH_SIZE) ||
        (message == QSD__UPDT_BDFILE_REQ_MT && !terminated(b + QSD_UPDT_TOKEN_AT,
                                                           QSD_BDFILE_TOKEN_SIZE)))
        return status(c, CVD_ERR_MALFORMED, err);
    uu_uuid host{};
    // The host whose file is meant is taken from the body. It is the subject of the request, not
    // its sender, whose rights qsd__serve has checked already.
    kd::qsd::get_uuid(b + (lookup ? QSD_LOOKUP_HOST_AT : QSD_UPDT_HOST_AT), &host);
    char file[1024];
    int code = 0;
    if (!bdfile_name(sv, &host, file, sizeof file, &code)) return status(c, code, err);
    const char *p = reinterpret_cast<const char *>(path);
    if (lookup) {
        unsigned char body[QSD_LOOKUP_BDFILE_RES_LEN - NS_HEADER_SIZE] = {};
        int32_t time = 0;
        char token[QSD_BDFILE_TOKEN_SIZE];
        if (!qsd__local_lookup_bdfile(file, level, p, &time, token, sizeof token, &code))
            return status(c, code, err);
        put32(body + QSD_LOOKUP_RES_TIME_AT, static_cast<uint32_t>(time));
        // Copies the token with its terminator. The rest of the field stays zero from the
        // initializer, so no leftover stack bytes are sent.
        std::memcpy(body + QSD_LOOKUP_RES_TOKEN_AT, token, std::strlen(token) + 1);
        return reply(c, QSD__LOOKUP_BDFILE_RES_MT, body, sizeof body, err);
    }
    int32_t time = static_cast<int32_t>(get32(b + QSD_UPDT_TIME_AT));
    // The two calls take their arguments in different orders: update wants the level before the
    // path, delete the path before the level.
    int ok = message == QSD__UPDT_BDFILE_REQ_MT
                 ? qsd__local_update_bdfile(file, level, p, time,
                                            reinterpret_cast<const char *>(b + QSD_UPDT_TOKEN_AT),
                                            &code)
                 : qsd__local_delete_from_bdfile(file, p, level, time, &code);
    return status(c, ok ? 0 : code, err);
}

int serve_kill(cvd_connection *c, const qsd_serving *sv, const unsigned char *b, int *err)
{
    int pid = static_cast<int>(get32(b));
    // Zero and negative numbers are turned away first, because to a POSIX kill they mean process
    // groups or all processes: a body of 0xFFFFFFFF becomes -1. After that only a process that the
    // is_child hook recognizes is signalled, and without the hook none is.
    if (pid < 1 || sv->is_child == nullptr || !sv->is_child(pid))
        return status(c, QSD_ERR_BAD_PID, err);
    int code = 0;
    pr__kill(pid, SIGTERM, 0, &code);
    return status(c, code, err);
}

int serve_register(cvd_connection *c, const qsd_serving *sv, int *err)
{
    Requester who = requester(c, sv);
    qsd_register_info info{};
    // An unknown process is no error: it gets a normal reply with the unknown-process mark in the
    // OS field. The record is cleared again because the hook may have filled part of it before
    // failing.
    if (sv->process_info == nullptr || !sv->process_info(who.pid, &info)) {
        info = qsd_register_info{};
        info.os = QSD_OS_UNKNOWN_PROCESS;
    }
    unsigned char body[QSD_REGISTER_RES_LEN - NS_HEADER_SIZE] = {};
    body[QSD_REGISTER_KDSD_AT] = static_cast<unsigned char>(info.kdsd != 0);
    body[QSD_REGISTER_IS_JOB_AT] = static_cast<unsigned char>(info.is_job != 0);
    body[QSD_REGISTER_IS_PRIV_AT] = static_cast<unsigned char>(info.is_priv != 0);
    body[QSD_REGISTER_OS_AT] = static_cast<unsigned char>(info.os);
    kd::qsd::put_uuid(body + QSD_REGISTER_USER_AT, &info.user);
    return reply(c, QSD__REGISTER_RES_MT, body, sizeof body, err);
}

int serve_inq_ndmpd(cvd_connection *c, const qsd_serving *sv, int *err)
{
    if (!sv->ndmp_available) return status(c, QSD_ERR_NOT_AVAILABLE, err);
    unsigned char token[QSD_NDMP_TOKEN_SIZE] = {};
    int code = 0;
    if (!qsd__local_issue_ndmpd_token(static_cast<long long>(time(nullptr)), token, &code))
        return status(c, code, err);
    return reply(c, QSD__INQ_NDMPD_RES_MT, token, QSD_NDMP_TOKEN_LEN - NS_HEADER_SIZE, err);
}

int serve_val_ndmpd(cvd_connection *c, const qsd_serving *sv, const unsigned char *b, int *err)
{
    // Only the NDMP daemon of this host asks: a certificate must name it.
    const cvu_host_id *id = nullptr;
    int code = 0;
    // The gate lists this request nowhere, so the check is made here. It also fails when this host
    // has no identity to compare with.
    if (!(sv->peer_rights & QSD_PEER_PROVEN_HOST) || !cvu__get_host_id(&id, &code) ||
        uu__compare(&id->host, &sv->peer_host) != 0)
        return status(c, CVD_ERR_UNTRUSTED_HOST, err);
    // The outcome travels in code alone: it stays 0 unless the call sets an error.
    qsd__local_take_ndmpd_token(b, &code);
    return status(c, code, err);
}

// This host's identity as registered: a host without one answers zeros.
int serve_get_host_id(cvd_connection *c, int *err)
{
    unsigned char body[CVD_BUFFER_SIZE] = {};
    const cvu_host_id *id = nullptr;
    int code = 0;
    std::string addresses;
    // A failure to get the identity is not reported. The body keeps its zeros and an empty address
    // text, which tells the peer that the host has none.
    if (cvu__get_host_id(&id, &code)) {
        kd::qsd::put_uuid(body + QSD_HOST_ID_HOST_AT, &id->host);
        kd::qsd::put_uuid(body + QSD_HOST_ID_ADMIN_AT, &id->admin);
        char *joined = nullptr;
        if (id->admin_ips != nullptr && !tx__text_list_to_string(id->admin_ips, &joined, &code))
            return status(c, code, err);
        // Copied before the joined text is freed on the next line. A null result leaves the
        // addresses empty.
        if (joined != nullptr) addresses = joined;
        mm__free("CVqsd/addresses text", joined);
        // Bounds the text that goes behind the fixed fields. The reply's length grows with it, so
        // it is cut before both the copy and the length are worked out.
        if (addresses.size() > QSD_ADDRESSES_MAX) addresses.resize(QSD_ADDRESSES_MAX);
    }
    std::memcpy(body + QSD_GET_HOST_ID_ADDRESSES_AT, addresses.c_str(), addresses.size() + 1);
    return reply(c, QSD__GET_HOST_ID_RES_MT, body,
                 QSD_GET_HOST_ID_RES_LEN - NS_HEADER_SIZE + static_cast<int>(addresses.size()), err);
}

// The daemons this host's service daemon knows, itself first, as a text
// list the connection then reads with READ_TLIST.
int serve_inq_daemons(cvd_connection *c, const qsd_serving *sv, int *err)
{
    kd::cvd::State *cs = kd::cvd::state();
    // The list is left in the connection's cvd context for later reads, so without that context
    // the request cannot be served.
    if (sv->cvd == nullptr || cs == nullptr) return status(c, CVD_ERR_UNKNOWN_MESSAGE, err);
    std::vector<std::string> lines;
    char line[CVD_QUALIFIER_MAX * 2 + 64];
    // Each line has four fields: component, process id, qualifier and port. An empty qualifier is
    // written as a pair of quotes so that the port stays the fourth field.
    std::snprintf(line, sizeof line, "%d %d \"\" %d", QSD_COMPONENT_SERVICE_DAEMON, pr__getpid(),
                  CVD_SERVICE_DAEMON_PORT);
    lines.emplace_back(line);
    for (const kd::cvd::LocalDaemonPort &d : cs->registry) {
        const char *name = d.qualifier.empty() ? "\"\"" : tx__tokenize(d.qualifier.c_str());
        std::snprintf(line, sizeof line, "%d %d %s %d", d.component, d.pid, name, d.port);
        lines.emplace_back(line);
    }
    // The new list replaces whatever the connection had not read yet, and the read position goes
    // back to the start with it. A stale position would make the next read skip lines.
    tx__free_text_list(&sv->cvd->tlist);
    sv->cvd->tlist_sent = 0;
    int bytes = 0, code = 0;
    for (const std::string &l : lines) {
        if (!tx__add_to_text_list(&sv->cvd->tlist, l.c_str(), 0, &code)) {
            // A partly built list is not left behind, or the peer could read it after having been
            // told of the error.
            tx__free_text_list(&sv->cvd->tlist);
            return status(c, code, err);
        }
        // One byte more than the text for each line: a line of 10 characters adds 11 to the total
        // announced in the reply.
        bytes += static_cast<int>(l.size()) + 1;
    }
    unsigned char body[QSD_INQ_DAEMONS_RES_LEN - NS_HEADER_SIZE] = {};
    put32(body + QSD_INQ_DAEMONS_TIME_AT, static_cast<uint32_t>(kd::qsd::now()));
    put32(body + QSD_INQ_DAEMONS_BYTES_AT, static_cast<uint32_t>(bytes));
    return reply(c, QSD__INQ_DAEMONS_RES_MT, body, sizeof body, err);
}

int serve_change_mask(cvd_connection *c, const qsd_serving *sv, int *err)
{
    if (sv->change_mask == nullptr) return status(c, CVD_ERR_UNKNOWN_MESSAGE, err);
    unsigned char body[QSD_WORD_RES_LEN - NS_HEADER_SIZE] = {};
    // Reading the mask also clears it, so the value is put into the reply first. Asking again at
    // once yields 0 unless new bits were set in between.
    put32(body, static_cast<uint32_t>(*sv->change_mask));
    *sv->change_mask = 0;
    return reply(c, QSD__GET_CHANGE_MASK_RES_MT, body, sizeof body, err);
}

// The total length each served request must have (0: not served here).
int expected_length(int m)
{
    // Lengths include the message header and are compared with the header's length field. A
    // request missing here and in domain_length() is answered as unknown before the dispatch, so a
    // new case in qsd__serve needs an entry in this table too.
    switch (m) {
    case QSD__RESERVE_RES_REQ_MT: return QSD_RESERVE_REQ_LEN;
    case QSD__RELEASE_RES_REQ_MT: return QSD_RELEASE_REQ_LEN;
    case QSD__ENUM_RESERVE_REQ_MT: return QSD_ENUM_REQ_LEN;
    case QSD__INQ_RESERVED_REQ_MT: return QSD_INQ_RESERVED_REQ_LEN;
    case QSD__LOOKUP_BDFILE_REQ_MT: return QSD_LOOKUP_BDFILE_REQ_LEN;
    case QSD__UPDT_BDFILE_REQ_MT: return QSD_UPDT_BDFILE_REQ_LEN;
    case QSD__DEL_BDFILE_REQ_MT: return QSD_DEL_BDFILE_REQ_LEN;
    case QSD__KILL_REQ_MT: return QSD_KILL_REQ_LEN;
    case QSD__REGISTER_REQ_MT:
    case QSD__GET_HOST_ID_REQ_MT:
    case QSD__INQ_DAEMONS_REQ_MT:
    case QSD__GET_CHANGE_MASK_REQ_MT:
    case QSD__INQ_NDMPD_REQ_MT: return QSD_EMPTY_REQ_LEN;
    case QSD__VAL_NDMPD_AUTH_REQ_MT: return QSD_NDMP_TOKEN_LEN;
    default: return 0;
    }
}

} // namespace

int qsd__serve(cvd_connection *c, qsd_conn_cxt *cxt, const qsd_serving *sv, int *err)
{
    *err = 0;
    // Despite the names of these calls, this is the request the daemon has just read on the
    // connection.
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *b = cvd__reply_body(c);
    int m = h->message;
    // Message numbers mean something only within their module, so this comes before anything looks
    // at m.
    if (h->module != CVD_MODULE_QSD) return status(c, CVD_ERR_UNKNOWN_MESSAGE, err);
    if (admin_only(m) && !sv->is_admin_server) return status(c, CVD_ERR_NOT_ADMIN_SERVER, err);
    // Changes need a proven trusted host (or modconfig) whatever the
    // "trusted hosts" setting says; it only adds the reading requests.
    if ((mutating(m) && !may_change(sv) && !judges_itself(m)) ||
        (sv->trusted_hosts && trusted_when_asked(m) && !trusted_host(sv)))
        return status(c, CVD_ERR_UNTRUSTED_HOST, err);
    // The handlers read fixed offsets in the body without checking bounds, so the exact length is
    // settled before any of them runs. Requests of kAnyLength skip the comparison, and their
    // handlers in serve_domain check the length themselves.
    int length = expected_length(m);
    if (length == 0) length = kd::qsd::domain_length(m);
    if (length == 0) return status(c, CVD_ERR_UNKNOWN_MESSAGE, err);
    if (length != kd::qsd::kAnyLength && static_cast<int>(h->length) != length)
        return status(c, CVD_ERR_MALFORMED, err);
    int code = 0;
    switch (m) {
    case QSD__RESERVE_RES_REQ_MT: return serve_reserve(c, cxt, sv, b, err);
    case QSD__RELEASE_RES_REQ_MT: return serve_release(c, cxt, sv, b, err);
    case QSD__ENUM_RESERVE_REQ_MT:
        // Only QSD_ENUM_START takes a new snapshot, here of all kinds and resources. Other values
        // send the next part of the pending list, also one begun by INQ_RESERVED or by a refused
        // reservation, since all share the context. Once the list is gone, the answer is an empty
        // one.
        if (b[QSD_ENUM_CONTINUE_AT] == QSD_ENUM_START && !encode_pending(cxt, 0, nullptr, &code))
            return status(c, code, err);
        return send_holders(c, cxt, QSD__ENUM_RESERVE_RES_MT, 0, 0, err);
    case QSD__INQ_RESERVED_REQ_MT: {
        uu_uuid resource{};
        kd::qsd::get_uuid(b + QSD_INQ_RESOURCE_AT, &resource);
        if (!encode_pending(cxt, b[QSD_INQ_KIND_AT], &resource, &code)) return status(c, code, err);
        return send_holders(c, cxt, QSD__INQ_RESERVED_RES_MT, 0, 0, err);
    }
    case QSD__LOOKUP_BDFILE_REQ_MT:
    case QSD__UPDT_BDFILE_REQ_MT:
    case QSD__DEL_BDFILE_REQ_MT: return serve_bdfile(c, sv, m, b, err);
    case QSD__KILL_REQ_MT: return serve_kill(c, sv, b, err);
    case QSD__REGISTER_REQ_MT: return serve_register(c, sv, err);
    case QSD__GET_HOST_ID_REQ_MT: return serve_get_host_id(c, err);
    case QSD__INQ_DAEMONS_REQ_MT: return serve_inq_daemons(c, sv, err);
    case QSD__GET_CHANGE_MASK_REQ_MT: return serve_change_mask(c, sv, err);
    case QSD__INQ_NDMPD_REQ_MT: return serve_inq_ndmpd(c, sv, err);
    case QSD__VAL_NDMPD_AUTH_REQ_MT: return serve_val_ndmpd(c, sv, b, err);
    // Reached only by messages for which domain_length() gave a length; others were refused above.
    default: return kd::qsd::serve_domain(c, sv, m, b, static_cast<int>(h->length), err);
    }
}

void qsd__end_conn(qsd_conn_cxt *cxt)
{
    int e = 0;
    // Names no kind, resource or cookie, only the connection's context. There is no peer left to
    // answer, so the result is ignored.
    qsd__local_release(QSD_RES_NONE, nullptr, 0, cxt, &e);
    // Frees the holder records when the connection ends before it has read its whole list.
    drop_pending(cxt);
}
