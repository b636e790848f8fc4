/* Connecting to a host's NDMP server: address choice, connection status,
 * protocol version, authorization, host and server information, server
 * identification, extension selection; disconnecting; the host information
 * block. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"

namespace
{

using kd::qnp::fail;

// free_record must pass the same tag that allocated the record.
const char kRecordTag[] = "CVqnp/connection handle";
const char kHostInfoTag[] = "CVqnp/host info";
// One minute for the server to report its connection status.
constexpr int kStatusWaitMs = 60000;
// A server without this system's extensions may leave CONFIG_GET_EXT_LIST
// unanswered: the query gets a short bound of its own, not the reply wait
// meant for tape operations.
constexpr int kExtListWaitMs = 5000;

// The order is that of the np_callbacks fields, and the third slot has no handler. The table is
// static because sessions are given its address.
const np_callbacks kCallbacks = {
    qnp__nfy_cb,      qnp__nfy_dr_cb, nullptr,      qnp__add_dir_cb,   qnp__add_node_cb,
    qnp__log_file_cb, qnp__index_cb,  qnp__stat_cb, qnp__conn_data_cb,
};

// A missing text contains nothing, so callers need no null check of their own.
bool contains(const char *text, const char *part)
{
    return text != nullptr && std::strstr(text, part) != nullptr;
}

bool empty(const char *text)
{
    return text == nullptr || *text == '\0';
}

// Connects to the host's NDMP server at port: the preferred (else last
// used) "ip name" entry first, then the others in list order; a refusal
// ends the tries, since the server itself is not there.
int open_session(qho_host *host, int port, np_handle **np, int *err)
{
    const tx_text_list *names = host->ip_names;
    int count = names != nullptr ? names->count : 0;
    // Without a name list the host's own name is the only address tried.
    if (count == 0) return np__connect(host->header.name, port, &kCallbacks, nullptr, np, err);
    int first = -1;
    if (host->preferred_index >= 0 && host->preferred_index < count)
        first = host->preferred_index;
    else if (host->interface_index >= 0 && host->interface_index < count)
        first = host->interface_index;
    // With four names and entry 2 first, the order is 2, 0, 1, 3. Pass -1 of the loop is that
    // first try, and the index test skips the same entry later. With neither index valid, entry 0
    // leads.
    int order_first = first >= 0 ? first : 0;
    for (int i = -1; i < count; ++i) {
        int index = i < 0 ? order_first : i;
        if (i >= 0 && index == order_first) continue;
        if (np__connect(names->entries[index], port, &kCallbacks, nullptr, np, err)) {
            host->interface_index = static_cast<int16_t>(i < 0 ? -1 : index);
            return 1;
        }
        if (*err == NP_ERR_NOT_RUNNING) return 0;
    }
    // All entries failed; *err is that of the last one tried.
    return 0;
}

// Host and server information; before authorization a server may refuse
// either, so both are asked whatever the first answered. *offered gets the
// authorization types the server lists: a server that keeps its identity
// until the login (this product's own, at version 4) still lists them, and
// its information is asked again after the login.
int read_infos(qnp_connection *c, int *offered, int *err)
{
    int ok = 1, first = 0, server_types = 0;
    // Only what is still missing is asked, so the call after the login repeats just the failed or
    // dropped queries.
    if (c->host_info == nullptr && !np__config_get_host_info(c->np, &c->host_info, err)) {
        ok = 0;
        first = *err;
    }
    if (c->version > 2 && c->server_info == nullptr) {
        if (np__config_get_server_info(c->np, &c->server_info, err)) {
            np_server_info *s = c->server_info;
            server_types = static_cast<int>(s->auth_types);
            // An incomplete identity is dropped so that the next call asks again. The types were
            // saved in server_types first, because freeing the record loses them.
            if (empty(s->vendor) || empty(s->product) || empty(s->revision))
                np__free_server_info(&c->server_info);
        } else if (ok) {
            ok = 0;
            first = *err;
        }
    }
    // At version 2 the login types come with the host information; from version 3 on they come
    // with the server information.
    if (c->version == 2 && c->host_info != nullptr)
        *offered = static_cast<int>(c->host_info->auth_types);
    else if (c->version > 2 && c->server_info != nullptr)
        *offered = static_cast<int>(c->server_info->auth_types);
    else if (c->version > 2)
        *offered = server_types;
    *err = first;
    return ok;
}

// A refusal of the query means the server has no extensions. A query left
// unanswered within its bound broke the connection (NP_ERR_TIMEOUT): the
// caller connects again without asking.
int select_extensions(qnp_connection *c, int *err)
{
    np_ext_list *list = nullptr;
    const int wait = ndmpGetReplyTimeout(c->np->conn);
    // The bound only ever shortens the wait: 3000 stays 3000, while 120000, zero or a negative
    // setting becomes 5000. The old value is put back before the result is looked at, so it
    // returns on failure too.
    ndmpSetReplyTimeout(c->np->conn, wait > 0 && wait < kExtListWaitMs ? wait : kExtListWaitMs);
    const int listed = np__config_get_ext_list(c->np, &list, err);
    ndmpSetReplyTimeout(c->np->conn, wait);
    if (!listed) {
        if (*err != NP_ERR_NOT_SUPPORTED) return 0;
        *err = 0;
        return 1;
    }
    int netapp = 0, own = 0;
    for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
        const np_ext_class &k = list->classes[i];
        for (uint16_t v = 0; v < k.count; ++v) {
            // Version 2 wins in whichever order the server lists them: 1 then 2 ends at 2, and 2
            // then 1 stays at 2.
            if (k.cls == 0x2050 && (k.versions[v] == 2 || (k.versions[v] == 1 && netapp == 0)))
                netapp = k.versions[v] == 2 ? 2 : 1;
            if (k.cls == 0x20C0 && k.versions[v] == 1) own = 1;
        }
    }
    np__free_ext_list(&list);
    np_class_versions *sel = nullptr;
    int ok = 1;
    if (netapp != 0) ok = np__add_class_version(&sel, 0x2050, static_cast<uint16_t>(netapp), err);
    if (ok && own != 0) ok = np__add_class_version(&sel, 0x20C0, 1, err);
    // Nothing is sent when the server offers neither class in a known version.
    if (ok && sel != nullptr) ok = np__config_set_ext_list(c->np, sel, err);
    np__free_class_versions(&sel);
    return ok;
}

// Writes "ndmp proto ver" 3 into the host object (here and at the
// administrative server).
int force_version_3(qho_host *host, int *err)
{
    // The local object changes first, so the retry on the same host sees version 3 as its forced
    // version.
    host->ndmp_version = 3;
    return qob__exec(&host->header, nullptr, QOB_OP_UPDATE, nullptr, err);
}

// One try of the connect; *again (-1: none) asks for another with those
// flags.
int connect_once(qho_host *host, int flags, qnp_connection **out, int *again, int *err)
{
    *again = -1;
    void *rec = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_NDMP, 0, &rec, err)) return 0;
    const auto *policy = static_cast<const cvcf_ndmp_record *>(rec);
    // A nonzero setting on the host overrides the policy. When both are 0, the version the server
    // reports is used.
    int forced = host->ndmp_version != 0 ? host->ndmp_version : policy->ndmp_protocol_version;
    int port = host->ndmp_port != 0 ? static_cast<int>(host->ndmp_port) : policy->ndmp_port;
    if (host->preferred_index == QHO_PNI_UNRESOLVED) {
        int ignored = 0;
        // Without a choice the list order serves.
        qho__set_pni_index(host, &ignored);
    }

    np_handle *np = nullptr;
    if (!open_session(host, port, &np, err)) return 0;
    // Lives until this function returns, so the token is wiped and withdrawn on each path out,
    // whether or not the login used it. It is asked before the status wait, and a connect without
    // login asks none.
    std::optional<kd::qnp::EarlyTokenAsk> early;
    if (!(flags & QNP_CONNECT_ONLY)) early.emplace(host);
    int version = 0;
    // No record exists yet, so the bare handle is all there is to give back.
    if (!qnp__await_connection_status(np, &version, err)) {
        int ignored = 0;
        np__disconnect(np, &ignored);
        return 0;
    }
    auto *c = static_cast<qnp_connection *>(mm__malloc(kRecordTag, sizeof(qnp_connection)));
    if (c == nullptr) {
        int ignored = 0;
        np__disconnect(np, &ignored);
        return fail(err, QNP_ERR_NO_MEMORY);
    }
    // The zero fill lets read_infos see both information pointers as not yet fetched and leaves
    // the remaining fields at a known start.
    std::memset(c, 0, sizeof *c);
    c->np = np;
    np__set_client_data(np, c);
    // Paired with the unregistering in qnp__disconnect, which therefore has to be the way this
    // record ends.
    kd::qnp::wdog_register(np->conn);
    c->device_state = QNP_DEV_CLOSED;
    // Bus 0, target 0 and LUN 0 are valid addresses, so -1 marks that none has been chosen.
    c->scsi.bus_number = c->scsi.scsi_target = c->scsi.scsi_lun = -1;
    c->conn = c->mover = c->data = {NP_STATE_IDLE, 0};
    c->mover.reason = c->data.reason = NP_REASON_UNKNOWN;
    c->snap_create.state = c->snap_delete.state = c->snap_recover.state = NP_STATE_IDLE;
    c->version = version;

    // From here on, failures go through this cleanup. The code is taken by value because callers
    // pass *err, and the cleanup errors go to a separate variable so the real cause is what the
    // caller sees.
    auto failed = [&](int code) {
        int ignored = 0;
        np__connect_close(c->np, &ignored);
        qnp_connection *doomed = c;
        qnp__disconnect(&doomed, QNP_DISC_ALL, &ignored);
        *err = code;
        return 0;
    };

    if (!(flags & QNP_CONNECT_ONLY)) {
        int want = forced != 0 ? forced : version;
        // Illegal arguments are blamed on the version only when it was forced; otherwise the error
        // passes unchanged.
        if (!np__connect_open(np, want, err))
            return failed(forced != 0 && *err == NP_ERR_ILLEGAL_ARGS ? QNP_ERR_FORCED_VERSION
                                                                     : *err);
        c->version = want;
        int early = 0, offered = 0, later = 0;
        // The result is ignored on purpose, since a server may refuse before the login. Only the
        // offered types matter here; the second call below must succeed.
        read_infos(c, &offered, &early);
        if (!qnp__authorize(np, policy, host, offered, (flags & QNP_CONNECT_KEEP_SSL) ? 1 : 0, err))
            return failed(*err);
        if (!read_infos(c, &later, err)) return failed(*err);
        // A server that does not support this query is still accepted; other errors end the
        // connect.
        if (!np__config_get_connection_type(np, &c->id.conn_types, err) &&
            *err != NP_ERR_NOT_SUPPORTED)
            return failed(*err);
        const char *os = c->host_info != nullptr ? c->host_info->os_type : nullptr;
        // A NetApp server forced to version 2 is handled with the quirks of version 3, while
        // c->version keeps the protocol really spoken.
        c->id.quirk_protocol_version = contains(os, "NetApp") && forced == 2 ? 3 : c->version;
        kd::qnp::identify_server(c->host_info, c->server_info, &c->id);

        int vn = c->id.version_number;
        // The upper bound is excluded: 50300 to 50303 are refused, 50304 is accepted.
        if (c->id.server_type == QNP_SERVER_NETAPP && vn >= 50300 && vn < 50304)
            return failed(QNP_ERR_SERVER_VERSION);
        int component = 0, ignored = 0;
        pr__component(&component, &ignored);
        // Only a session that came up at version 4 without being forced to it is moved to 3. The
        // stored 3 makes the next try open at version 3, so this condition cannot hold again.
        if ((flags & QNP_CONNECT_ALLOW_V3) && c->id.server_type == QNP_SERVER_NETAPP &&
            vn >= 60100 && vn < 60202 && c->version == 4 && forced != 4 &&
            component == CVU_COMPONENT_KDTAR) {
            if (!force_version_3(host, err)) return failed(*err);
            *again = flags;
            return failed(QNP_ERR_RECONNECT);
        }
        if ((flags & QNP_CONNECT_SELECT_EXT) && c->version > 3 && !select_extensions(c, err)) {
            // The timeout has broken the session, so a new one is needed. Dropping the flag keeps
            // that try from running into the same silence.
            if (*err == NP_ERR_TIMEOUT) *again = flags & ~QNP_CONNECT_SELECT_EXT;
            return failed(*again >= 0 ? QNP_ERR_RECONNECT : *err);
        }
        // Placed after identify_server so that these version 4 values override whatever it stored
        // in c->id.
        if (c->version > 3) {
            if (c->id.server_type != QNP_SERVER_DARTOS) c->id.space_past_fm_fence = 9;
            c->id.server_writes_closing_fm = 9;
            c->id.mover_window_mask = 7;
        }
        if (c->id.server_type == QNP_SERVER_KELDRIN) np__set_kdn_flag(1);
    }
    *out = c;
    return 1;
}

// Copies the text with its NUL and moves at past it, ready for the next one. The caller has to
// have sized the block; a null text takes no room and stays null.
char *copy_in(char *&at, const char *text)
{
    if (text == nullptr) return nullptr;
    size_t n = std::strlen(text) + 1;
    std::memcpy(at, text, n);
    char *start = at;
    at += n;
    return start;
}

} // namespace

namespace kd::qnp
{

// Frees what the record owns before the record itself. The session handle is not touched, so it
// has to be disconnected beforehand.
void free_record(qnp_connection *c)
{
    free_texts(c);
    np__free_host_info(&c->host_info);
    np__free_server_info(&c->server_info);
    mm__free(kRecordTag, c);
}

} // namespace kd::qnp

int qnp__connect(qho_host *host, int flags, qnp_connection **out, int *err)
{
    *out = nullptr;
    *err = 0;
    if (host == nullptr) return fail(err, QNP_ERR_REF_NO_HOST);
    int again = -1;
    int ok = connect_once(host, flags, out, &again, err);
    // The second try runs at the version just stored, or without the
    // extension query; a third may follow the version's redo.
    for (int tries = 1; !ok && again >= 0 && tries < 3; ++tries)
        ok = connect_once(host, again, out, &again, err);
    return ok;
}

int qnp__await_connection_status(np_handle *np, int *version, int *err)
{
    *version = 0;
    int reason = 0;
    // A version already set is no failure here: the reason code below still decides.
    if (!np__await_connection_status(np, kStatusWaitMs, version, &reason, err) &&
        *err != NP_ERR_VERSION_SET)
        return 0;
    *err = 0;
    switch (reason) {
    case NP_REASON_CONNECTED:
        return 1;
    case NP_REASON_REFUSED:
        return fail(err, QNP_ERR_REFUSED);
    case NP_REASON_SHUTDOWN:
        return fail(err, QNP_ERR_SHUTDOWN);
    default:
        return fail(err, QNP_ERR_REFUSED_UNKNOWN);
    }
}

// Goes from the outside in: device, NDMP session, shared references, handle, record. Without the
// go-on flag the first failure returns with *cp still valid, so the caller can try again. With it,
// the remaining steps run, the record is freed and the first error is reported.
int qnp__disconnect(qnp_connection **cp, int flags, int *err)
{
    *err = 0;
    if (cp == nullptr || *cp == nullptr) return 1;
    qnp_connection *c = *cp;
    // Inside that mode the caller's flags are replaced altogether, including any request to keep
    // the device or skip the close.
    if (np__ndmp_in_sar()) flags = QNP_DISC_ALL;
    bool go_on = (flags & QNP_DISC_GO_ON) != 0;
    int first = 0;
    if (!(flags & QNP_DISC_KEEP_DEV) &&
        !qnp__set_device_state(c, QNP_DEV_CLOSED, nullptr, nullptr, err)) {
        if (!go_on) return 0;
        first = *err;
    }
    if (!(flags & QNP_DISC_NO_CLOSE) && !np__connect_close(c->np, err)) {
        if (!go_on) return 0;
        if (first == 0) first = *err;
    }
    kd::qnp::State *s = kd::qnp::state();
    // The shared state must not keep a pointer to a record about to be freed.
    if (s != nullptr && s->retained == c) s->retained = nullptr;
    // The watch ends before the handle does, so that it never looks at a connection already torn
    // down.
    kd::qnp::wdog_unregister(c->np->conn);
    if (!np__disconnect(c->np, err)) {
        // The handle stays as it was; keep watching it.
        kd::qnp::wdog_register(c->np->conn);
        if (!go_on) return 0;
        if (first == 0) first = *err;
    }
    kd::qnp::free_record(c);
    *cp = nullptr;
    *err = first;
    // With the go-on flag a 0 can come back although *cp is already null; it must not be used to
    // retry.
    return first == 0 ? 1 : 0;
}

// Builds one block, the structure followed by its strings, so a single free releases everything
// and the result does not depend on the life of the connection.
int qnp__make_host_info(const qnp_connection *c, qnp_host_info **out, int *err)
{
    *out = nullptr;
    *err = 0;
    const np_host_info *h = c->host_info;
    const np_server_info *s = c->server_info;
    char version[96] = "";
    const qnp_server_id &id = c->id;
    // Three zeros mean no known version and give an empty string, not a null pointer. A zero third
    // part is left out: 6, 1, 0 with suffix "a" becomes "6.1a", and 6, 1, 2 becomes "6.1.2a".
    if (id.version[0] != 0 || id.version[1] != 0 || id.version[2] != 0) {
        if (id.version[2] != 0)
            std::snprintf(version, sizeof version, "%d.%d.%d%s", id.version[0], id.version[1],
                          id.version[2], id.version_suffix);
        else
            std::snprintf(version, sizeof version, "%d.%d%s", id.version[0], id.version[1],
                          id.version_suffix);
    }
    // The order has to match slots below, as the two arrays are paired by index. The null entry
    // fills the unused field.
    const char *texts[9] = {h != nullptr ? h->host_name : nullptr,
                            h != nullptr ? h->os_type : nullptr,
                            version,
                            h != nullptr ? h->os_version : nullptr,
                            nullptr,
                            h != nullptr ? h->host_id : nullptr,
                            s != nullptr ? s->vendor : nullptr,
                            s != nullptr ? s->product : nullptr,
                            s != nullptr ? s->revision : nullptr};
    size_t size = sizeof(qnp_host_info);
    // Counts the same texts copy_in will copy, each with its NUL, so the block fits exactly.
    for (const char *t : texts)
        if (t != nullptr) size += std::strlen(t) + 1;
    auto *b = static_cast<qnp_host_info *>(mm__malloc(kHostInfoTag, size));
    if (b == nullptr) return fail(err, QNP_ERR_NO_MEMORY);
    char *at = reinterpret_cast<char *>(b + 1);
    char **slots[9] = {&b->host_name, &b->os_type, &b->version, &b->os_version, &b->unused,
                       &b->host_id,   &b->vendor,  &b->product, &b->revision};
    for (int i = 0; i < 9; ++i)
        *slots[i] = copy_in(at, texts[i]);
    *out = b;
    return 1;
}
