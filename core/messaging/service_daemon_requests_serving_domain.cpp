/* The serving half of the requests that concern the host and the domain:
 * host identity, the certified mark, trust, serial numbers, devices out of
 * service, index imports and their outcome, reloading the host object, the
 * NDMP daemon's interface index and mail to the operators. The requester is who the connection
 * proves; a body never names it. */
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/security/network_security.h"
#include "core/util/remote_mail.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/network/network_database.h"

using kd::qsd::get32;
using kd::qsd::put32;
using kd::qsd::reply;
using kd::qsd::status;
using kd::qsd::terminated;

namespace
{

constexpr int kWarningLevel = 6;
constexpr int32_t kQixLogInterval = 3600; // one line per state and hour
constexpr int kQixDiskFull = 2;
constexpr int kQixFatal = 3;
constexpr char kProduct[] = "Keldrin";

bool proven(const qsd_serving *sv)
{
    return (sv->peer_rights & QSD_PEER_PROVEN_HOST) != 0;
}

std::string uuid_text(const uu_uuid *u)
{
    char text[UU_STRING_SIZE] = {};
    uu__to_string(u, text);
    return text;
}

// This host takes a new identity, or leaves its domain when the record has
// neither uuid nor address, or names no administrative server. Only its
// administrative server may say so, or anyone while it has no identity.
int serve_set_host_id(cvd_connection *c, const qsd_serving *sv, const unsigned char *b, int length,
                      int *err)
{
    int a = static_cast<int>(get32(b + QSD_SET_HOST_ID_ADDRESSES_LEN_AT));
    int d = static_cast<int>(get32(b + QSD_SET_HOST_ID_NAME_LEN_AT));
    if (a < 0 || a > QSD_ADDRESSES_MAX || d < 0 || d > QSD_DIST_NAME_MAX ||
        length != QSD_SET_HOST_ID_REQ_LEN + a + d)
        return status(c, CVD_ERR_MALFORMED, err);
    const unsigned char *addresses = b + QSD_SET_HOST_ID_ADDRESSES_AT;
    const unsigned char *name = addresses + a + 1;
    // Each text ends exactly where its length says.
    if (strnlen(reinterpret_cast<const char *>(addresses), static_cast<size_t>(a) + 1) !=
            static_cast<size_t>(a) ||
        strnlen(reinterpret_cast<const char *>(name), static_cast<size_t>(d) + 1) !=
            static_cast<size_t>(d))
        return status(c, CVD_ERR_MALFORMED, err);

    const cvu_host_id *current = nullptr;
    int code = 0;
    bool has_identity =
        cvu__get_host_id(&current, &code) && uu__compare(&current->host, &uu__nil) != 0;
    if (has_identity && (!proven(sv) || uu__compare(&sv->peer_host, &current->admin) != 0))
        return status(c, CVD_ERR_UNTRUSTED_HOST, err);

    cvu_host_id id{};
    kd::qsd::get_uuid(b + QSD_HOST_ID_HOST_AT, &id.host);
    kd::qsd::get_uuid(b + QSD_HOST_ID_ADMIN_AT, &id.admin);
    id.cert_key_size = static_cast<int>(get32(b + QSD_SET_HOST_ID_KEY_SIZE_AT));
    std::memcpy(id.dist_name, name, static_cast<size_t>(d) + 1);
    if (uu__compare(&id.host, &uu__nil) == 0 && uu__compare(&id.admin, &uu__nil) == 0 && a == 0) {
        // A host that leaves its domain keeps no certificate of it: its
        // wallet would still prove it to the domain it left.
        int left = qzn__decertify(&code) ? 0 : code;
        char path[1024];
        if (!cvcf__build_name(CVCF_NK_HOST_ID_FILE, nullptr, path, sizeof path, 0, &code))
            return status(c, code, err);
        if (unlink(path) != 0 && errno != ENOENT && left == 0) left = ER_SYSTEM_BASE + errno;
        cvu__register_host_id(nullptr, &code);
        return status(c, left, err);
    }
    if (a > 0 &&
        !tx__string_to_text_list(reinterpret_cast<const char *>(addresses), &id.admin_ips, &code))
        return status(c, code, err);
    // An identity that names no administrative server leaves the domain
    // as well, though the host keeps its uuid: its certificate goes, and a
    // failure to drop it is answered once the identity is written. A
    // certificate names the host's uuid: under another one this host drops
    // it (it would go on proving a host the domain may no longer know), and
    // is certified again under the new uuid.
    int left = 0;
    if (uu__compare(&id.admin, &uu__nil) == 0) {
        qzn__decertify(&left);
    } else if (has_identity && uu__compare(&id.host, &current->host) != 0 &&
               !qzn__decertify(&code)) {
        cvu__free_host_id_contents(&id);
        return status(c, code, err);
    }
    int ok = cvcf__local_write_host_id(&id, &code);
    if (ok) {
        int e = 0;
        cvu__register_host_id(nullptr, &e);
        ok = cvu__register_host_id(&id, &code);
    }
    cvu__free_host_id_contents(&id);
    return status(c, ok ? left : code, err);
}

// The requesting host marks itself certified: the host its certificate
// proves, whatever else it says.
int serve_set_certified(cvd_connection *c, const qsd_serving *sv, int *err)
{
    if (!proven(sv)) return status(c, CVD_ERR_UNTRUSTED_HOST, err);
    int code = 0;
    return status(c, qsd__local_set_certified(&sv->peer_host, &code) ? 0 : code, err);
}

int serve_trust(cvd_connection *c, const unsigned char *b, int *err)
{
    uu_uuid host{};
    kd::qsd::get_uuid(b + QSD_TRUST_HOST_AT, &host);
    int trusted = 0, code = 0;
    if (!qsd__local_trust(&host, &trusted, &code)) return status(c, code, err);
    unsigned char body[QSD_TRUST_RES_LEN - NS_HEADER_SIZE] = {};
    body[QSD_TRUST_RES_TRUSTED_AT] = static_cast<unsigned char>(trusted);
    return reply(c, QSD__TRUST_RES_MT, body, sizeof body, err);
}

int serve_set_sn(cvd_connection *c, const unsigned char *b, int *err)
{
    if (!terminated(b + QSD_SET_SN_SERIAL_AT, QSD_SERIAL_SIZE))
        return status(c, CVD_ERR_MALFORMED, err);
    uu_uuid device{};
    kd::qsd::get_uuid(b + QSD_SET_SN_DEVICE_AT, &device);
    int code = 0;
    return status(
        c,
        qsd__local_set_sn(&device, reinterpret_cast<const char *>(b + QSD_SET_SN_SERIAL_AT), &code)
            ? 0
            : code,
        err);
}

int serve_out_of_service(cvd_connection *c, const unsigned char *b, int *err)
{
    if (!terminated(b + QSD_OOS_JOB_AT, QSD_OOS_JOB_MAX + 1))
        return status(c, CVD_ERR_MALFORMED, err);
    uu_uuid device{};
    kd::qsd::get_uuid(b + QSD_OOS_DEVICE_AT, &device);
    int seconds = static_cast<int>(get32(b + QSD_OOS_SECONDS_AT));
    int code = 0;
    int ok = qsd__local_out_of_service(&device, reinterpret_cast<const char *>(b + QSD_OOS_JOB_AT),
                                       seconds, &code);
    return status(c, ok ? 0 : code, err);
}

int serve_import_qix(cvd_connection *c, const qsd_serving *sv, const unsigned char *b, int *err)
{
    if (sv->import_qix == nullptr) return status(c, CVD_ERR_UNKNOWN_MESSAGE, err);
    uu_uuid host{};
    kd::qsd::get_uuid(b, &host);
    int code = 0;
    return status(c, sv->import_qix(&host, &code) ? 0 : code, err);
}

// How an index import ended: a full disk or a fatal error is logged at
// most once an hour each.
int serve_set_qix_state(cvd_connection *c, const unsigned char *b, int *err)
{
    int state = b[QSD_QIX_STATE_AT];
    int code = static_cast<int>(get32(b + QSD_QIX_ERROR_AT));
    int exit_value = static_cast<int>(get32(b + QSD_QIX_EXIT_AT));
    uu_uuid host{};
    kd::qsd::get_uuid(b + QSD_QIX_HOST_AT, &host);
    kd::qsd::State *s = kd::qsd::state();
    if (s != nullptr && (state == kQixDiskFull || state == kQixFatal)) {
        int32_t &last = s->qix_logged[state - kQixDiskFull];
        int32_t now = kd::qsd::now();
        if (last == 0 || now - last >= kQixLogInterval) {
            last = now;
            const char *text = er__get_error(code);
            tio__printf(kWarningLevel,
                        "Warning: index import for host %s stopped (%s): %s, exit value %d\n",
                        uuid_text(&host).c_str(),
                        state == kQixDiskFull ? "disk full" : "fatal error",
                        text != nullptr ? text : "?", exit_value);
        }
    }
    return status(c, 0, err);
}

int serve_reload_host_obj(cvd_connection *c, const qsd_serving *sv, int *err)
{
    if (sv->reload_host_obj == nullptr) return status(c, CVD_ERR_UNKNOWN_MESSAGE, err);
    int code = 0;
    return status(c, sv->reload_host_obj(&code) ? 0 : code, err);
}

// The interface the NDMP daemon is to use next: with load balancing, one
// after the other; else none.
int serve_get_ifaceixd(cvd_connection *c, int *err)
{
    int index = -1;
    void *record = nullptr;
    int code = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s != nullptr && cvcf__get_class(CVCF_CLASS_TESTING, 0, &record, &code) &&
        static_cast<cvcf_testing_record *>(record)->use_load_balancing) {
        nd_iface_list *list = nullptr;
        if (nd__get_iface_list(0, &list, 0, &code) && list != nullptr && list->count > 0) {
            index = s->iface_index % list->count;
            s->iface_index = (index + 1) % list->count;
        }
        nd__free_iface_list(&list);
    }
    unsigned char body[QSD_WORD_RES_LEN - NS_HEADER_SIZE] = {};
    put32(body, static_cast<uint32_t>(index));
    return reply(c, QSD__GET_IFACEIXD_RES_MT, body, sizeof body, err);
}

// A text for the operators: mailed to the users whose class receives the
// mails that ask for input.
int serve_mail(cvd_connection *c, const qsd_serving *sv, const unsigned char *b, int length,
               int *err)
{
    int size = length - NS_HEADER_SIZE;
    if (size < 1 || !terminated(b, size)) return status(c, CVD_ERR_MALFORMED, err);
    int code = 0;
    if (sv->mail != nullptr) {
        int ok = sv->mail(reinterpret_cast<const char *>(b), &code);
        return status(c, ok ? 0 : code, err);
    }
    rma__init();
    int ok = rma__mail(kProduct, "Keldrin operator mail", nullptr, nullptr,
                       reinterpret_cast<const char *>(b), RMA_TO_INPUT_REQUEST, &code);
    rma__term();
    return status(c, ok ? 0 : code, err);
}

} // namespace

int kd::qsd::domain_length(int message)
{
    switch (message) {
    case QSD__SET_HOST_ID_REQ_MT:
    case QSD__MAIL_REQ_MT:
        return kAnyLength;
    case QSD__SET_CERTIFIED_REQ_MT:
    case QSD__RELOAD_HOST_OBJ_REQ_MT:
    case QSD__GET_IFACEIXD_REQ_MT:
        return QSD_EMPTY_REQ_LEN;
    case QSD__TRUST_REQ_MT:
        return QSD_TRUST_REQ_LEN;
    case QSD__SET_SN_REQ_MT:
        return QSD_SET_SN_REQ_LEN;
    case QSD__OUT_OF_SERVICE_REQ_MT:
        return QSD_OUT_OF_SERVICE_REQ_LEN;
    case QSD__IMPORT_QIX_REQ_MT:
        return QSD_IMPORT_QIX_REQ_LEN;
    case QSD__SET_QIX_STATE_REQ_MT:
        return QSD_SET_QIX_STATE_REQ_LEN;
    default:
        return 0;
    }
}

int kd::qsd::serve_domain(cvd_connection *c, const qsd_serving *sv, int message,
                          const unsigned char *b, int length, int *err)
{
    switch (message) {
    case QSD__SET_HOST_ID_REQ_MT:
        return serve_set_host_id(c, sv, b, length, err);
    case QSD__SET_CERTIFIED_REQ_MT:
        return serve_set_certified(c, sv, err);
    case QSD__TRUST_REQ_MT:
        return serve_trust(c, b, err);
    case QSD__SET_SN_REQ_MT:
        return serve_set_sn(c, b, err);
    case QSD__OUT_OF_SERVICE_REQ_MT:
        return serve_out_of_service(c, b, err);
    case QSD__IMPORT_QIX_REQ_MT:
        return serve_import_qix(c, sv, b, err);
    case QSD__SET_QIX_STATE_REQ_MT:
        return serve_set_qix_state(c, b, err);
    case QSD__RELOAD_HOST_OBJ_REQ_MT:
        return serve_reload_host_obj(c, sv, err);
    case QSD__GET_IFACEIXD_REQ_MT:
        return serve_get_ifaceixd(c, err);
    case QSD__MAIL_REQ_MT:
        return serve_mail(c, sv, b, length, err);
    default:
        return status(c, CVD_ERR_UNKNOWN_MESSAGE, err);
    }
}
