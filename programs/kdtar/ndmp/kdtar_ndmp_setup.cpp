// Setting up an NDMP session: what the client host's data service is and
// which backup types it offers, the data connection (or the mover's shared
// with it), the callbacks of the operation, SSL on the data path and the
// block size rules.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#include <ctime>
#include <string>
#include <cstring>
#include <strings.h>

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "core/tools/tools.h"
#include "ndmp/common/connection/ndmp_connection.h"
#include "platform/errors/errors.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

// Exit statuses handed back to the caller, which ends the session with them. Connection failures
// are not among these; connect_status maps them to 17, 18 or 21.
constexpr int kStatusNotNdmp = 1, kStatusCopy = 6, kStatusMoverSetconn = 23, kStatusRecordSize = 41;
constexpr int kStatusFlush = 43, kStatusInquiry = 98;
// In bytes, and applied to backups only. Messages divide it by 512 to speak in blocking factors,
// so 10240 is shown as 20.
constexpr int kMinBlock = 10240;
constexpr int kStatusCheckpoint = 37;
constexpr size_t kCheckpointChunk = 262144;

qtarndmp_session &S()
{
    return *qtarndmp__session();
}

// A refused authorization counts with the server's own refusal.
int connect_status(int err)
{
    // Errors not named here, such as a host that can't be reached, fall through to 21.
    if (err == NP_ERR_ILLEGAL_ARGS) return 17;
    if (err == NP_ERR_NOT_AUTHORIZED || err == QNP_ERR_AUTH_FAILED) return 18;
    return 21;
}

const char *host_name(const qho_host *h)
{
    return h != nullptr ? h->header.name : "?";
}

// The last resort of probe's choice, used when the caller, the client host and the policy all name
// no type. learn_butype may still replace it if the data service does not list it.
const char *default_type(int server_type)
{
    switch (server_type) {
    case QNP_SERVER_KELDRIN:
    case QNP_SERVER_SPANSTOR:
    case QNP_SERVER_BACKUP_MANAGER:
        return "tar";
    case QNP_SERVER_MIRAPOINT:
        return "image";
    case QNP_SERVER_FREEBSD:
        return "test";
    default:
        return "dump";
    }
}

bool has_var(const np_env *env, const char *name)
{
    for (; env != nullptr; env = env->next)
        if (std::strcmp(env->name, name) == 0) return true;
    return false;
}

// Gives the session its own record of what c is connected to, so that it outlives a probe's
// connection. What an earlier probe or set-up left is freed first. Returns 0 or 6.
int copy_identity(qnp_connection *c)
{
    qtarndmp_session &s = S();
    int err = 0;
    s.data_id = c->id;
    np__free_host_info(&s.data_host_info);
    np__free_server_info(&s.data_server_info);
    // Information the connection lacks is skipped and is no error; only a copy that fails is.
    if ((c->host_info != nullptr && !np__copy_host_info(c->host_info, &s.data_host_info, &err)) ||
        (c->server_info != nullptr &&
         !np__copy_server_info(c->server_info, &s.data_server_info, &err))) {
        cverror("can't copy NDMP host or server info - %s\n", er__get_error(err));
        return kStatusCopy;
    }
    return 0;
}

// Chooses the backup type and learns its attributes.
int learn_butype(qnp_connection *c)
{
    qtarndmp_session &s = S();
    int err = 0;
    // Cleared before anything is asked, so a request that fails leaves the type marked unknown
    // instead of keeping an earlier probe's attributes.
    s.butype_known = 0;
    s.butype_attrs = 0;
    s.base_date = 0;
    // Version 2 is asked about the one chosen type only. There is no list to search, so no other
    // type is substituted and base_date stays 0.
    if (c->version == 2) {
        if (!np__config_get_butype_attr(c->np, s.butype, &s.butype_attrs, &err)) {
            cverror("can't inquire backup/restore %s from NDMP host -\n%s\n", "attributes",
                    er__get_error(err));
            return kStatusInquiry;
        }
        s.butype_known = 1;
        return 0;
    }
    np__free_butype_info(&s.butypes);
    if (!np__config_get_butype_info(c->np, &s.butypes, &err)) {
        cverror("can't inquire backup/restore %s from NDMP host -\n%s\n", "info",
                er__get_error(err));
        return kStatusInquiry;
    }
    if (s.butypes == nullptr) {
        // Nothing to fall back on: the type stays, its abilities unknown.
        cvdebugnt("    CNPC: data service lists no backup types; keeping \"%s\" with unknown "
                  "attributes\n",
                  s.butype);
        return 0;
    }
    const np_butype *found = nullptr;
    // The names are compared exactly here. The loop ends at the first match.
    for (const np_butype *b = s.butypes; b != nullptr && found == nullptr; b = b->next)
        if (std::strcmp(b->name, s.butype) == 0) found = b;
    // An unsupported type gives way to the first one listed: with "dump" chosen and a list of
    // "tar", "image", the session goes on with "tar". s.butype is overwritten, so later steps see
    // the type really used.
    if (found == nullptr) {
        cvdebugnt("    CNPC: data service does not support backup type \"%s\"; using \"%s\"\n",
                  s.butype, s.butypes->name);
        found = s.butypes;
        std::snprintf(s.butype, sizeof s.butype, "%s", found->name);
    }
    s.butype_known = 1;
    s.butype_attrs = found->attrs;
    // Only a backup looks for BASE_DATE. This comparison ignores case, unlike the search above, so
    // an entry differing only in case can also set the flag.
    if (!s.restore)
        for (const np_butype *b = s.butypes; b != nullptr; b = b->next)
            if (strcasecmp(b->name, s.butype) == 0 && has_var(b->default_env, "BASE_DATE"))
                s.base_date = 1;
    return 0;
}

// How long each request of the session waits for its reply: seconds from
// KDTARNDMPREPLYWAIT (0: no limit), else the library's default. A filer
// that stops answering then fails the request instead of holding the run.
void bound_replies(qnp_connection *c)
{
    if (c == nullptr || c->np == nullptr) return;
    const char *v = std::getenv("KDTARNDMPREPLYWAIT");
    // Unset and empty both keep the library's default; only an explicit 0 removes the limit.
    if (v == nullptr || *v == '\0') return;
    char *end = nullptr;
    const long seconds = std::strtol(v, &end, 10);
    // The whole text must be a number: "90" is taken, "90s" and "-1" are warned about and ignored.
    // The ceiling of 86400 also keeps the product below within an int, at 86,400,000 milliseconds,
    // and catches values strtol had to clamp.
    if (*end != '\0' || seconds < 0 || seconds > 86400) {
        cvwarn("ignoring KDTARNDMPREPLYWAIT=%s: not a number of seconds\n", v);
        return;
    }
    np__set_reply_timeout(c->np, static_cast<int>(seconds * 1000));
}

// Whether TLS keeps the control connection c encrypted.
bool protected_connection(const qnp_connection *c)
{
    if (c == nullptr || c->np == nullptr) return false;
    const zn_cxt *cxt = ndmpGetCxt(c->np->conn);
    // A TLS context alone is not enough: it must be running, and its encryption must not have been
    // bypassed since, as can happen after login.
    return cxt != nullptr && zn__ssl_cxt_running(cxt) != 0 && zn__ssl_encryption_bypassed(cxt) == 0;
}

void dir_cb(qnp_connection *, const np_dir_entry *e)
{
    qtarndmp_session &s = S();
    // Once a status is set, further entries are dropped, so the first failure is the one the
    // session ends with.
    if (s.fh == nullptr || s.exit_status != 0) return;
    // At most one name of an entry is indexed. Names with no text are passed over, and the first
    // one that has text decides the entry.
    for (uint32_t i = 0; i < e->name_count; i++) {
        const ndmp_file_name &n = e->names[i];
        // The names sit in a union, so fs_type has to be checked before one of its members is
        // read.
        const char *name = n.fs_type == NDMP_FS_NT ? n.u.nt_name.nt_path : n.u.unix_name;
        if (name == nullptr) continue;
        if (n.cut_at_nul != 0) {
            // Indexed, the part before the NUL would name another file.
            cvwarn("file history name %s holds a NUL, not indexed\n", name);
            return;
        }
        s.exit_status = qtarndmp__fh_add_dir(s.fh, name, e->node, e->parent);
        return;
    }
}

void node_cb(qnp_connection *, const np_node_entry *e)
{
    qtarndmp_session &s = S();
    // Shares the guard of dir_cb: a failure in either callback stops the file history of both.
    if (s.fh != nullptr && s.exit_status == 0) s.exit_status = qtarndmp__fh_add_node(s.fh, e);
}

// The index records the system's own data service sends: queued as they
// come and written by the notification loop, in order.
void index_cb(qnp_connection *, const void *buffer, uint32_t count)
{
    // The queue takes an int length, so a larger count must not reach the cast below.
    if (buffer == nullptr || count == 0 || count > INT32_MAX) return;
    qtar__index_data_queue(static_cast<const char *>(buffer), static_cast<int>(count));
}

// Matches the data service's report on a name against the restore lists held in the session. These
// must therefore stay valid for as long as the data service can still report.
void log_file_cb(qnp_connection *, const char *name, int error)
{
    qtarndmp_session &s = S();
    qtarndmp__log_file(name, error, s.restore_sent, s.restore_users, s.restore_count,
                       s.data_id.server_type == QNP_SERVER_NETFORCE);
}

} // namespace

// The rest of the current block holds one entry that a restore passes over.
extern "C" int qtarndmp__pad_block(void)
{
    const int left = qtar__block_records_left();
    // With no records left there is nothing to pad, and the block is only written.
    if (left > 0) {
        qtar_entry e{};
        std::snprintf(e.path, sizeof e.path, "###PAD");
        e.mode = 0777;
        qtar__mode_type_bits('U', &e.mode);
        e.mtime = static_cast<int32_t>(kd::qtar::session().backup_time);
        // The size leaves out the entry's own header record. With 5 records left it is 5 * 512 -
        // 512 = 2048: one header and four data records fill the block exactly. With 1 left it is 0
        // and the header alone fills it.
        e.size = left * 512 - 512;
        char *header = qtar__start_header(&e, e.path, nullptr);
        if (header == nullptr) return QTAR_STATUS_SYSTEM;
        // Set before the header is finished, because a tar header's checksum covers the typeflag
        // as well.
        header[QTAR_OFF_TYPEFLAG] = 'U';
        qtar__finish_header(&e, header);
        qtar__clear_block_rest();
    }
    qtar__flush_block();
    return 0;
}

namespace
{

// Turns the bit set into a comma-separated list for the trace, or "none" when no type from 1 to 7
// is set.
std::string conn_types(uint32_t bits)
{
    std::string out;
    char text[32];
    for (int type = 1; type <= 7; type++)
        if ((bits & NP_CONN_TYPE_BIT(type)) != 0)
            out += std::string(out.empty() ? "" : ",") + np__addr_type_to_text(type, text);
    return out.empty() ? "none" : out;
}

void trace_connections(const qnp_connection *mover, const qnp_connection *data)
{
    cvdebugnt("    SNP:  mover: NDMP version %d, connection types %s\n", mover->version,
              conn_types(mover->id.conn_types).c_str());
    cvdebugnt("    SNP:  data service: NDMP version %d, connection types %s\n", data->version,
              conn_types(data->id.conn_types).c_str());
    if (mover->version == 4 && (mover->id.server_type == QNP_SERVER_NETAPP ||
                                mover->id.server_type == QNP_SERVER_KELDRIN)) {
        uint32_t session = 0;
        int err = 0;
        // Wanted for the trace only, so a failure is passed over and the set-up goes on.
        if (np__netapp_util_get_session(mover->np, &session, &err))
            cvdebugnt("    SNP:  mover's NDMP session id %u\n", session);
    }
}

int install_callbacks()
{
    qtarndmp_session &s = S();
    const bool own = s.data_id.server_type == QNP_SERVER_KELDRIN;
    // Callbacks that are not assigned below stay null. The system's own data service sends index
    // records, statistics and the mover's address; another maker's sends file history in a backup
    // and reports on names in a restore.
    qnp_callbacks cb{};
    if (own) {
        cb.index = index_cb;
        cb.stat = qtarndmp__kdn_stats_cb;
        cb.conn_data = qtarndmp__mover_setconn_cb;
    } else if (s.restore) {
        cb.log_file = log_file_cb;
    } else {
        cb.dir = dir_cb;
        cb.node = node_cb;
    }
    // What kdtar has put into the current block has to be on the medium before the data service's
    // part of the image follows it through the mover. A restore has nothing to write, and a
    // restarted backup skips this step.
    if (!s.restore && !s.restart && s.archive_open) {
        if (int st = qtarndmp__pad_block(); st != 0) return st;
        if (int st = qtarndmp__flush_drive_buffer(); st != 0) return st;
    }
    qnp__set_cb(s.data, &cb);
    int err = 0;
    // A failed registration only draws a warning: the backup can run without it, but
    // tape_write_error is then not set from the server's log messages.
    if (!s.restore && s.mover != nullptr &&
        !np__add_log_message_callback(s.mover->np, "ape write failed",
                                      qtarndmp__tape_write_error_cb, &err))
        cvwarn("can't request notification of tape write error message - %s\n", er__get_error(err));
    return 0;
}

} // namespace

// The target is flushed and synced but stays open, since it belongs to the caller. Failing to open
// or copy gives 37, failing to close the source gives 9.
extern "C" int qtarndmp__copy_checkpoint_file(int file_switch, FILE *target)
{
    qtarndmp_session &s = S();
    char name[1024];
    if (int st = qtarndmp__perm_name(s.temp_dir, file_switch, s.restart_uuid, name, sizeof name);
        st != 0)
        return st;
    // O_NOFOLLOW makes the open fail if the last part of the name is a symbolic link, and
    // O_CLOEXEC keeps the descriptor from programs started meanwhile.
    const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE *in = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (in == nullptr) {
        cverror("can't open checkpoint file %s - %s\n", name, std::strerror(errno));
        // When fdopen fails, the descriptor still belongs to this function. It is closed after the
        // message, because close could change errno.
        if (fd >= 0) close(fd);
        return kStatusCheckpoint;
    }
    std::vector<char> chunk(kCheckpointChunk);
    bool ok = true;
    for (size_t n; ok && (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;)
        ok = std::fwrite(chunk.data(), 1, n, target) == n;
    // fread returns 0 at the end of the file and on an error alike, so ferror tells them apart.
    // fflush must come before fsync: bytes still in the stdio buffer are unknown to the kernel and
    // would not be synced.
    ok = ok && !std::ferror(in) && std::fflush(target) == 0 && fsync(fileno(target)) == 0;
    if (!ok) {
        cverror("can't copy checkpoint file %s - %s\n", name, std::strerror(errno));
        std::fclose(in);
        return kStatusCheckpoint;
    }
    if (std::fclose(in) != 0) {
        cverror("fclose of checkpoint file failed - %s\n", std::strerror(errno));
        return QTAR_STATUS_SYSTEM;
    }
    return 0;
}

extern "C" int qtarndmp__flush_drive_buffer(void)
{
    cvdebugnt("    FLDB: flush drive-buffered data to medium\n");
    const time_t start = std::time(nullptr);
    wst_status st{};
    if (qtar__do_op(16, 0, &st) != 0) return kStatusFlush;
    const long took = static_cast<long>(std::time(nullptr) - start);
    // The duration appears at debug level 1 only; higher levels just note the end. It is counted
    // in whole seconds, so 125 seconds are shown as 2:05.
    if (S().debug > 1)
        cvdebugnt("    FLDB: flush complete\n");
    else if (S().debug == 1)
        cvdebugnt("    FLDB: drive buffer flush to medium took %ld:%02ld (min:sec)\n", took / 60,
                  took % 60);
    return 0;
}

namespace
{

// The mode of a data connection of the session's own: secrets on it keep
// its SSL.
int data_connect_mode(bool secrets)
{
    const qtarndmp_session &s = S();
    // The session's own key and credentials count even when the caller passes false.
    // qtarndmp__setup relies on this, while a probe made before they are stored has to pass its
    // flag.
    secrets = secrets || s.software_encryption || s.credentials != nullptr;
    return QNP_CONNECT_SELECT_EXT | (secrets ? QNP_CONNECT_KEEP_SSL : 0);
}

// Whether a connection made in mode made serves one wanted in mode want:
// one that keeps its SSL serves one that need not.
bool serves(int made, int want)
{
    // The first test compares the modes with the SSL bit left out, the second rules out the one
    // mismatch that matters. Made with SSL kept and wanted without is accepted; made without and
    // wanted with is refused, and the set-up connects anew.
    return (made | QNP_CONNECT_KEEP_SSL) == (want | QNP_CONNECT_KEEP_SSL) &&
           ((made & QNP_CONNECT_KEEP_SSL) != 0 || (want & QNP_CONNECT_KEEP_SSL) == 0);
}

// Whether the data service goes without the mover's connection: the media
// server is not the client, or a test asks for the three-way form.
bool own_data_connection(const qho_host *media_server, const qho_host *client)
{
    // The null tests come before the uuid comparison that reads both hosts. KDTARSIM3WAY counts as
    // soon as it is set, even to an empty value.
    return media_server == nullptr || std::getenv("KDTARSIM3WAY") != nullptr ||
           client == nullptr || uu__compare(&media_server->header.uuid, &client->header.uuid) != 0;
}

int probe(qho_host *client, const char *type, const char *policy_type, bool keep,
          bool secrets)
{
    qtarndmp_session &s = S();
    // With a data connection open, the identity and backup type already in the session stand,
    // whatever client and types are passed now.
    if (s.data != nullptr) {
        cvdebugnt("    CNPC: already connected to data service\n");
        return 0;
    }
    // At most one probe connection is kept. An earlier one is closed here, before s.probed can be
    // overwritten and its connection lost.
    qtarndmp__drop_probe();
    int err = 0;
    qnp_connection *c = nullptr;
    // A probe whose connection goes no further uses no extension: a
    // server that never answers the extension list would hold it until
    // the connection watchdog gives up. One kept for the data service is
    // made as the set-up would make it, so the server's start, the login
    // and its handshake are not paid twice.
    const int mode = keep ? data_connect_mode(secrets) : 0;
    if (!qnp__connect(client, mode, &c, &err)) {
        cverror("can't connect to NDMP client %s - %s\n", host_name(client), er__get_error(err));
        return connect_status(err);
    }
    int status = copy_identity(c);
    if (status == 0) {
        // The first type that is neither null nor empty wins, in this order: the caller's, the
        // client host's, the policy's, the default for the server type. learn_butype then checks
        // it against what the service offers.
        const char *chosen = type != nullptr && *type != '\0' ? type
                             : client->ndmp_backup_type != nullptr && *client->ndmp_backup_type
                                 ? client->ndmp_backup_type
                             : policy_type != nullptr && *policy_type != '\0'
                                 ? policy_type
                                 : default_type(c->id.server_type);
        std::snprintf(s.butype, sizeof s.butype, "%s", chosen);
        status = learn_butype(c);
    }
    // From here the session owns the connection, until qtarndmp__setup takes it over or
    // qtarndmp__drop_probe closes it. A probe that failed is never kept.
    if (status == 0 && keep) {
        s.probed = c;
        s.probed_mode = mode;
        return 0;
    }
    // Runs after a failure too, so the connection does not leak. Its own error is reported only if
    // nothing failed before, which leaves the first status in place.
    if (!qnp__disconnect(&c, 0, &err) && status == 0) {
        cverror("can't disconnect from NDMP client %s - %s\n", host_name(client),
                er__get_error(err));
        status = connect_status(err);
    }
    return status;
}

} // namespace

extern "C" int qtarndmp__probe_data_service(qho_host *client, const char *type,
                                            const char *policy_type)
{
    return probe(client, type, policy_type, false, false);
}

extern "C" int qtarndmp__probe_data_service_for(qho_host *client, const qho_host *media_server,
                                                int secrets, const char *type,
                                                const char *policy_type)
{
    return probe(client, type, policy_type, own_data_connection(media_server, client),
                 secrets != 0);
}

extern "C" void qtarndmp__drop_probe(void)
{
    qtarndmp_session &s = S();
    // Makes the call harmless when no probe is kept, so callers need not check.
    if (s.probed == nullptr) return;
    int err = 0;
    if (!qnp__disconnect(&s.probed, 0, &err))
        cverror("can't disconnect from NDMP client - %s\n", er__get_error(err));
    // Forgotten even when the disconnect failed, so that no later set-up takes up this connection.
    s.probed = nullptr;
}

extern "C" int qtarndmp__select_connection_type(qho_host *media_server, qho_host *client,
                                                int rds_disabled, int rdma_suppressed)
{
    qtarndmp_session &s = S();
    // Reads both connections from the session, so s.mover and s.data must be set before the call.
    const int flags = (s.debug > 1 ? QTL_SCT_TRACE : 0) | (rds_disabled ? QTL_SCT_NO_RDS : 0) |
                      (rdma_suppressed ? QTL_SCT_NO_RDMA : 0);
    return qtl__sel_conn_type_via_pni(0, media_server, client, s.mover, s.data, flags);
}

extern "C" int qtarndmp__setup(qnp_connection *mover, qho_host *media_server, qho_host *client)
{
    qtarndmp_session &s = S();
    void *behind = nullptr;
    int err = 0;
    // Without a mover from the caller, the connection comes from the device layer, through the
    // handle of the open device. If that yields none either, the device is not reached over NDMP
    // and the set-up ends with 1.
    if (mover == nullptr && s.device_handle >= 0 &&
        wst__get_phantom_open_data(s.device_handle, &behind, &err))
        mover = static_cast<qnp_connection *>(behind);
    if (mover == nullptr) {
        cverror("the device selected for this operation is not NDMP accessible.\n");
        return kStatusNotNdmp;
    }
    s.mover = mover;
    bound_replies(mover);
    // A data connection that is already open is used as it stands: callbacks, connection type and
    // record size are not set again.
    if (s.data != nullptr) {
        bound_replies(s.data);
        cvdebugnt("    SNP:  using open data connection\n");
        return 0;
    }
    // RDS is ruled out for a mover of version 3 or lower. Otherwise an explicit setting on either
    // host decides, and a yes from one outweighs a no from the other. The system-wide record is
    // consulted only if both hosts leave it to the default; if it can't be read, RDS stays
    // enabled.
    bool rds_disabled = mover->version <= 3;
    if (!rds_disabled) {
        const int a = client != nullptr ? client->disable_rds : QHO_RDS_SYSDEFAULT;
        const int b = media_server != nullptr ? media_server->disable_rds : QHO_RDS_SYSDEFAULT;
        if (a != QHO_RDS_SYSDEFAULT || b != QHO_RDS_SYSDEFAULT) {
            rds_disabled = a == QHO_RDS_YES || b == QHO_RDS_YES;
        } else {
            void *rec = nullptr;
            if (cvcf__get_class(CVCF_CLASS_OPERATIONS, 0, &rec, &err))
                rds_disabled = static_cast<const cvcf_operations_record *>(rec)->disablerds != 0;
        }
    }
    // The key and the credentials travel only over TLS, which the mover's
    // connection leaves once it is logged in: with them the data service
    // gets a control connection of its own that keeps it.
    const bool secrets = s.software_encryption || s.credentials != nullptr;
    if (!own_data_connection(media_server, client) && (!secrets || protected_connection(mover))) {
        qtarndmp__drop_probe();
        // Sharing is expressed by the two pointers being equal, and qtarndmp__ssl_setup tests for
        // exactly that.
        s.data = mover;
        s.conn_type = QTARNDMP_CONN_LOCAL;
        cvdebugnt("    SNP:  using NDMP protocol version %d\n", mover->version);
        if (int st = copy_identity(mover); st != 0) return st;
    } else {
        const int mode = data_connect_mode(false);
        // Taking over the probe's connection saves a second login. s.probed is cleared with it, or
        // a later qtarndmp__drop_probe would disconnect the connection in use.
        if (s.probed != nullptr && serves(s.probed_mode, mode)) {
            s.data = s.probed;
            s.probed = nullptr;
        } else {
            qtarndmp__drop_probe();
            if (!qnp__connect(client, mode, &s.data, &err)) {
                cverror("can't connect to NDMP client %s - %s\n", host_name(client),
                        er__get_error(err));
                return connect_status(err);
            }
        }
        bound_replies(s.data);
        bool rdma_suppressed = false;
        void *rec = nullptr;
        // The testing record is optional: if it can't be read, RDMA is simply not suppressed.
        if (cvcf__get_class(CVCF_CLASS_TESTING, 0, &rec, &err) &&
            static_cast<const cvcf_testing_record *>(rec)->supress_rdma != 0) {
            rdma_suppressed = true;
            cvdebugnt("    SNP:  supressing RDMA at user's request\n");
        }
        s.conn_type =
            qtarndmp__select_connection_type(media_server, client, rds_disabled, rdma_suppressed);
        char type_text[32];
        cvdebugnt("    SNP:  selected data connection type: %s\n",
                  np__addr_type_to_text(s.conn_type, type_text));
        if (int st = copy_identity(s.data); st != 0) return st;
        if (s.debug > 0) trace_connections(mover, s.data);
    }
    // Has to follow copy_identity, because the choice of callbacks depends on the server type in
    // s.data_id.
    if (int st = install_callbacks(); st != 0) return st;
    // Passes 0 for backup, so only the 1 KiB rule is applied here and not the minimum size.
    if (int st = qtarndmp__check_block_size(s.block_size, 0); st != 0) return st;
    if (!np__mover_set_record_size(mover->np, static_cast<uint32_t>(s.block_size), &err)) {
        cverror("can't set mover record size to %d - %s\n", s.block_size, er__get_error(err));
        return kStatusRecordSize;
    }
    return 0;
}

extern "C" int qtarndmp__check_block_size(int block_size, int backup)
{
    // The blocking factor counts 512-byte records, so an odd one leaves half a KiB over: 21 gives
    // 10752 bytes, with a remainder of 512, and is refused.
    if (block_size % 1024 != 0) {
        cverror("block size must be a multiple of 1KB when using NDMP (it is %d)\n", block_size);
        cverrornt("       This means that the blocking factor (-b) must be an even number.\n");
        return kStatusNotNdmp;
    }
    // A factor of 18 gives 9216 bytes, which passes the rule above but is too small for a backup;
    // a restore may still use it.
    if (backup && block_size < kMinBlock) {
        cverror("the minimum blocking factor for NDMP backups is %d\n", kMinBlock / 512);
        return kStatusNotNdmp;
    }
    return 0;
}

extern "C" int qtarndmp__data_connection_protected(void)
{
    // On a shared connection this answers for the mover's, as both are the same object. Without a
    // data connection the answer is 0.
    return protected_connection(S().data) ? 1 : 0;
}

extern "C" int qtarndmp__ssl_setup(void)
{
    qtarndmp_session &s = S();
    // A shared connection means that mover and data service run on one server, so there is no data
    // path between two hosts to set up.
    if (s.data == nullptr || s.data == s.mover) return 0;
    int err = 0;
    void *rec = nullptr;
    // An unreadable policy ends the operation instead of counting as SSL switched off.
    if (!cvcf__get_class(CVCF_CLASS_SECURITY, 0, &rec, &err)) {
        cverror("qtarndmp__ssl_setup: couldn't read security policy\n");
        return QTAR_STATUS_SYSTEM;
    }
    const auto *security = static_cast<const cvcf_security_record *>(rec);
    if (security->securecomms == 0 || security->encryptdataintransit == 0) {
        cvdebugnt("qtarndmp__ssl_setup: SSL has been disabled via the security policy\n");
        return 0;
    }
    const auto ssl_capable = [](const qnp_connection *c) {
        return c->server_info != nullptr && (c->server_info->auth_types & NP_AUTH_SSL) != 0;
    };
    // Both ends must offer SSL. If either does not, the data path is left without it and the call
    // still succeeds.
    if (!ssl_capable(s.data) || !ssl_capable(s.mover)) return 0;
    if (!np__sec_mover_ssllisten(s.mover->np, &err)) {
        cverror("qtarndmp__ssl_setup: np__sec_mover_ssllisten failed - %s\n", er__get_error(err));
        return QTAR_STATUS_SYSTEM;
    }
    if (!np__sec_data_sslconnect(s.data->np, &err)) {
        cverror("qtarndmp__ssl_setup: np__sec_data_sslconnect failed - %s\n", er__get_error(err));
        // Goes through qtarndmp__data_failed so that a connection closed by the filer is reported
        // as such, with 98 in place of 9.
        return qtarndmp__data_failed(s.data, err, QTAR_STATUS_SYSTEM);
    }
    return 0;
}

extern "C" void qtarndmp__tape_write_error_cb(np_handle *, int, const char *entry)
{
    std::string text(entry != nullptr ? entry : "");
    // The text serves the trace only and is cut to 2047 characters. The flag below is set whatever
    // the entry holds, even if it is null.
    if (text.size() > 2047) text.resize(2047);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    cvdebugnt("    NWEM: saw tape write error log message (\"%s\")\n", text.c_str());
    S().tape_write_error = 1;
}

extern "C" void qtarndmp__mover_setconn_cb(qnp_connection *, np_addr *addr)
{
    qtarndmp_session &s = S();
    int err = 0;
    // The address comes from the data service and is passed on to the mover. A failure can't be
    // returned from a callback, so it is left in exit_status, unless an earlier failure is already
    // there.
    if (s.mover != nullptr && !np__kdn_mover_setconn(s.mover->np, addr, &err) &&
        s.exit_status == 0) {
        cverror("can't send NDMP_KDN_MOVER_SETCONN to %s - %s\n",
                s.mover->host_info != nullptr ? s.mover->host_info->host_name : "?",
                er__get_error(err));
        s.exit_status = kStatusMoverSetconn;
    }
    // The callback owns addr and frees it on every path, also when there is no mover to send it
    // to.
    np__free_addr(&addr);
}
