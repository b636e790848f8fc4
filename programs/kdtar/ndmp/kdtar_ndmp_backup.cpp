// The NDMP backup of one backup-description entry: what goes to the data
// service and the mover before the start, in the order they need it, and
// what the entry's end records.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"

namespace
{

// finish_entry reads a nonzero status below 100 as failure and 100 and up as success with
// exceptions, so the value chosen for a code decides whether the counters are still updated.
constexpr int kStatusSystem = 9, kStatusDataConnect = 21, kStatusMover = 23;
constexpr int kStatusWindow = 41, kStatusRestart = 37, kStatusBytes = 95;
// A tree whose leading index records cannot be written.
constexpr int kStatusIndexRecords = 95;
// Returned before any service is contacted; unlike the codes above it lies in the range from 100
// up.
constexpr int kStatusRootPath = 115;
// 0x100000 is 1048576 bytes, a mover window of 1 MiB, so that end of window comes early when
// testing asks for it.
constexpr uint64_t kEarlyEotWindow = 0x100000;

qtarndmp_session &S()
{
    return *qtarndmp__session();
}

std::string hex(uint64_t v)
{
    // The text is copied into the returned string while buf still exists, so no pointer to this
    // stack buffer gets out.
    char buf[24];
    return qtarndmp__u64_text(v, buf);
}

bool own_data_service()
{
    return S().data_id.server_type == QNP_SERVER_KELDRIN;
}

const char *host_name(const qnp_connection *c)
{
    return c != nullptr && c->host_info != nullptr && c->host_info->host_name != nullptr
               ? c->host_info->host_name
               : "?";
}

template <typename T> T *policy(int cls)
{
    // Null means that the class has no record. Callers test for it and pick their own default, and
    // the error code is dropped here.
    void *rec = nullptr;
    int err = 0;
    return cvcf__get_class(cls, 0, &rec, &err) ? static_cast<T *>(rec) : nullptr;
}

bool put(np_env **env, const char *name, const std::string &value)
{
    return np__add_env(env, name, value.c_str()) != 0;
}

int connect_status(int err)
{
    // Two connect errors have a status of their own, 17 and 18; other errors share 21.
    if (err == NP_ERR_ILLEGAL_ARGS) return 17;
    if (err == NP_ERR_NOT_AUTHORIZED) return 18;
    return kStatusDataConnect;
}

bool same_host(const ndaddr &a, const ndaddr &b)
{
    return nd__addr_eq(&a, &b, nullptr, ND_EQ_ADDRESS) != 0;
}

} // namespace

extern "C" int qtarndmp__kdn_env(const qtarndmp_backup_entry *entry, const int64_t *dates,
                                 int last_date, np_env **env)
{
    qtarndmp_session &s = S();
    // On a zero return, the variables added so far stay in *env, and the caller frees the list.
    if (entry != nullptr && entry->tree != nullptr && !qtarndmp__tree_env(entry->tree, env))
        return 0;
    // last_date is an index and is included: 0 sends one date, 2 sends three, and -1 sends none.
    // The dates share one name, which is why the call that accepts duplicates is used.
    for (int i = 0; dates != nullptr && i <= last_date; i++)
        if (!np__add_env_dupok(env, "DATA_PDATE", std::to_string(dates[i]).c_str())) return 0;
    // The size goes out in KiB by whole division, so 65536 becomes "64". Unlike in
    // qtarndmp__backup_env, there is no upper limit.
    if (!np__add_env_dupok(env, "DATA_BLOCK_SIZE", std::to_string(s.block_size / 1024).c_str()))
        return 0;
    // The data service enciphers what it sends (1), or learns that the
    // drive does (2).
    const char *encrypt =
        s.software_encryption ? "1"
        : kd::qtar::session().encrypt &&
                kd::qtar::archive_state().encryption_kind == kd::qtar::kEncryptHardware
            ? "2"
            : nullptr;
    // Software encryption is tested first and wins over the hardware case. With neither, the
    // variable is left out instead of being sent as 0.
    if (encrypt != nullptr && !np__add_env_dupok(env, "DATA_ENCRYPT", encrypt)) return 0;
    if (s.data != nullptr) np__set_logmode(s.data->np);
    return 1;
}

namespace
{

void trace_env(const np_env *env)
{
    // The list is printed only at debug level 1 or higher.
    if (S().debug < 1) return;
    for (const np_env *e = env; e != nullptr; e = e->next)
        cvdebugnt("    BNPC: environment variable %-22s= %s\n", e->name, e->value);
}

// The QTAR_ variables and the EDCF's path group after a successful backup.
int append_edcf(const qtarndmp_backup_entry *entry, np_env **env)
{
    qtarndmp_session &s = S();
    qtarndmp_backup &b = *qtarndmp__backup();
    const kd::qtar::Session &ks = kd::qtar::session();
    const char *v = nullptr;
    // Takes over the dump date found in the list as the entry's new base date. A text of 64
    // characters or more is ignored and the old date stays. The cast is sound because finish_entry
    // passes an entry that is not const.
    if (s.base_date && np__find_env(*env, "DUMP_DATE", &v) && v != nullptr && std::strlen(v) < 64)
        std::snprintf(const_cast<qtarndmp_backup_entry *>(entry)->base_date,
                      sizeof entry->base_date, "%s", v);
    // The level found in the list replaces the requested one, so the entry ends with the level the
    // list reports.
    if (np__find_env(*env, "WS_ACTUALLEVEL", &v) && v != nullptr)
        const_cast<qtarndmp_backup_entry *>(entry)->level = std::atoi(v);
    // ok gathers the result of each put: after the first failure the later ones are skipped, and
    // the single test further down reports it.
    bool ok = true;
    // Section number 0 means not known, and the variable is then left out.
    if (b.s_first_section != 0)
        ok = ok && put(env, "QTAR_FIRST_SECTION", std::to_string(b.s_first_section));
    if (b.s_last_section != 0)
        ok = ok && put(env, "QTAR_LAST_SECTION", std::to_string(b.s_last_section));
    ok = ok && put(env, "QTAR_FIRST_BLOCK", hex(b.first_block));
    const int vids = b.s_vids != nullptr ? b.s_vids->count : 0;
    // The volume ids are written only when there is exactly one for each section: sections 3 to 5
    // need 5 - 3 + 1 = 3 ids. Otherwise an id could be paired with the wrong section, so they are
    // dropped with a warning and the backup still counts as good.
    if (b.s_first_section != 0 && b.s_last_section != 0 &&
        vids == b.s_last_section - b.s_first_section + 1) {
        for (int i = 0; i < vids; i++)
            ok = ok &&
                 put(env, ("QTAR_VOLUME_ID" + std::to_string(i)).c_str(), b.s_vids->entries[i]);
    } else if (b.s_vids != nullptr) {
        cvwarn("section info skewed, volume ids not written to EDCF\n");
        cvwarn("         s_first_section %d, s_last_section %d, s_vids -> n_ents %d\n",
               b.s_first_section, b.s_last_section, vids);
    }
    // One pair of variables for each recorded end of volume. The last pair is the one finish_entry
    // adds for the end of the backup itself.
    for (int i = 0; i < b.eov_count; i++) {
        char text[24];
        // The high half is printed without padding and the low half with eight digits, so
        // 0x123456789 gives "0x123456789" and 0x200 gives "0x000000200". The longest text is 18
        // characters, which fits the buffer.
        std::snprintf(text, sizeof text, "0x%X%08X", static_cast<unsigned>(b.eov_bytes[i] >> 32),
                      static_cast<unsigned>(b.eov_bytes[i]));
        ok = ok && put(env, ("QTAR_EOV_BYTES" + std::to_string(i)).c_str(), text);
        ok = ok && put(env, ("QTAR_EOV_RECS" + std::to_string(i)).c_str(), hex(b.eov_records[i]));
    }
    if (s.index && s.pos != nullptr) ok = ok && put(env, "QTAR_POSITION_UUID", s.pos_name);
    if (ks.client_known) {
        char text[40];
        uu__to_string(&ks.client_uuid, text);
        ok = ok && put(env, "QTAR_CLIENT_UUID", text);
    }
    if (!ks.client.empty()) ok = ok && put(env, "QTAR_CLIENT_NAME", ks.client);
    if (!ok) {
        cverror("can't add ndmp edcf env var - %s\n", std::strerror(ENOMEM));
        return kStatusSystem;
    }
    // With no EDCF open the variables remain in the list only, and that is not an error.
    if (s.edcf == nullptr) return 0;
    // The variables go in name order: a reader finds a name once.
    std::fseek(s.edcf, 0, SEEK_END);
    // An "i" line with the path opens the group, and the "v" lines that follow belong to it until
    // the next "i" line.
    std::fprintf(s.edcf, "i%s\n", entry->path);
    tx_text_list *sorted = nullptr;
    int err = 0;
    for (const np_env *e = *env; e != nullptr; e = e->next) {
        // These two only steer the output of the run that just ended, so they are kept out of the
        // file.
        if (std::strcmp(e->name, "DEBUG") == 0 || std::strcmp(e->name, "VERBOSE") == 0) continue;
        // A variable without a value is written as "NAME=", with nothing after the sign.
        const std::string line = std::string(e->name) + "=" + (e->value ? e->value : "");
        if (!tx__add_to_text_list(&sorted, line.c_str(), 0, &err)) {
            tx__free_text_list(&sorted);
            cverror("can't add ndmp edcf env var - %s\n", er__get_error(err));
            return kStatusSystem;
        }
    }
    // The list is still null when there was nothing to add, so both the sort and the loop test for
    // that.
    if (sorted != nullptr) tx__sort_text_list(sorted);
    for (int i = 0; sorted != nullptr && i < sorted->count; i++)
        std::fprintf(s.edcf, "v%s\n", sorted->entries[i]);
    tx__free_text_list(&sorted);
    // Flushing here gets this entry's group out of the program's buffer before a later entry is
    // run.
    std::fflush(s.edcf);
    return 0;
}

} // namespace

extern "C" uint64_t qtarndmp__checkpoint_frequency(const char *text, int full, int record_size,
                                                   int own, int native_client)
{
    uint64_t f = 0;
    // A frequency is used only for a data service that is not our own, and only when the text
    // decodes to something other than zero.
    if (!own && text != nullptr && cvu__decode_ckpt_freq(text, &f) && f != 0) {
        const uint64_t r = static_cast<uint64_t>(record_size);
        // Rounds up to whole records, so that a window ends on a record boundary. With 65536-byte
        // records, 100000 becomes (99999 / 65536 + 1) * 65536 = 131072, while 131072 stays as it
        // is. f is not zero here, so f - 1 cannot wrap.
        if (r != 0 && f % r != 0) f = ((f - 1) / r + 1) * r;
        return f;
    }
    if (!native_client)
        cvwarn("value for %s backup checkpoint frequency policy is invalid.\n",
               full ? "full" : "incremental");
    // Also used as the unlimited window length in qtarndmp__set_backup_window, so an unusable
    // frequency leads to a window without limit.
    return QTARNDMP_NO_CHECKPOINTS;
}

extern "C" int qtarndmp__backup_env(const qtarndmp_backup_entry *entry, np_env **env)
{
    // Besides filling the list, this sets history_wanted, which prepare_history and finish_entry
    // read later. As in qtarndmp__kdn_env, a zero return leaves a partial list for the caller to
    // free.
    qtarndmp_session &s = S();
    const qtar_options *o = kd::qtar::session().opts;
    const int level = entry != nullptr ? entry->level : 0;
    bool ok = put(env, "TYPE", s.butype);
    if (entry != nullptr) ok = ok && put(env, "FILESYSTEM", entry->path);
    // The date is "0" for a level 0 backup, for a missing entry and for an incremental with no
    // recorded date, so the variable is present whenever base dates are in use.
    if (s.base_date)
        ok = ok && put(env, "BASE_DATE",
                       entry != nullptr && level > 0 && entry->base_date[0] != 0 ? entry->base_date
                                                                                 : "0");
    // LEVEL has a single digit: level 12 is sent as LEVEL 9, and REPLICATE=Y then tells it from a
    // plain level 9.
    ok = ok && put(env, "LEVEL", std::to_string(level > 9 ? 9 : level));
    ok = ok && put(env, "REPLICATE", level > 9 ? "Y" : "N");
    const int kib = s.block_size / 1024;
    // Capped at 64 KiB: a block size of 262144 is 256 KiB and goes out as "64".
    ok = ok && put(env, "DATA_BLOCK_SIZE", std::to_string(kib > 64 ? 64 : kib));
    if (o != nullptr && o->count['U'] != 0) ok = ok && put(env, "UPDATE", "Y");
    ok = ok && put(env, "DEBUG", "Y");
    const auto *index = policy<cvcf_index_record>(CVCF_CLASS_INDEX);
    // A missing index policy record counts as permission to produce history.
    const bool ndmp_index = index == nullptr || index->generate_ndmp_index_data != 0;
    // History is requested for an index that may hold it, or for the v option even with no index.
    if ((s.index && ndmp_index) || (o != nullptr && o->count['v'] != 0)) {
        ok = ok && put(env, "HIST", "Y");
        s.history_wanted = 1;
    } else {
        s.history_wanted = 0;
    }
    if (o != nullptr && o->count['A'] != 0) ok = ok && put(env, "NO_ACLS", "Y");
    if (s.debug > 1) ok = ok && put(env, "VERBOSE", "Y");
    // Exclusions are sent to this one server type only, and only when the entry has a tree to take
    // them from.
    if (s.data_id.server_type == QNP_SERVER_NETAPP && entry != nullptr && entry->tree != nullptr)
        ok = ok && qtarndmp__exclusions(entry->tree, env);
    return ok ? 1 : 0;
}

extern "C" int qtarndmp__check_mover_idle(void)
{
    qtarndmp_session &s = S();
    np_mover_state st{};
    if (int rc = qtarndmp__mover_state(&st); rc != 0) return rc;
    // The fetched state brings an address that is not needed. Freeing it before the state is
    // tested covers both ways out.
    np__free_addr(&st.address);
    if (st.state != NP_STATE_IDLE) {
        char text[64];
        cverror("mover state expected was idle, found was %s; can't continue\n",
                np__state_to_text(static_cast<int>(st.state), text));
        return kStatusMover;
    }
    // Only a restore sets the record size here, while the mover is known to be idle.
    if (s.restore) {
        int err = 0;
        if (!np__mover_set_record_size(s.mover->np, static_cast<uint32_t>(s.block_size), &err)) {
            cverror("can't set mover record size to %d - %s\n", s.block_size, er__get_error(err));
            return kStatusWindow;
        }
    }
    return 0;
}

extern "C" int qtarndmp__set_backup_window(int restartable)
{
    qtarndmp_session &s = S();
    qtarndmp_backup &b = *qtarndmp__backup();
    qnp_connection *m = s.mover;
    // Movers of version 2 and below are given no window, and that counts as success.
    if (m == nullptr || m->version <= 2) return 0;
    uint64_t length = QTARNDMP_NO_CHECKPOINTS;
    const auto *testing = policy<cvcf_testing_record>(CVCF_CLASS_TESTING);
    // The test setting comes before the checkpoint frequency, so a restartable backup also gets
    // the 1 MiB window when the debug bit 0x10 is on and the policy's frequency is 0.
    if (!own_data_service() && (s.driver_debug & 0x10) != 0 && testing != nullptr &&
        testing->cei_eeot_frequency == 0)
        length = kEarlyEotWindow;
    else if (restartable)
        length = b.checkpoint_frequency;
    // A version 3 mover is not sent an unlimited window while none has been set. Once one has
    // been, the unlimited value must go out, or the earlier limit would stay in force.
    if (m->version == 3 && length == QTARNDMP_NO_CHECKPOINTS && !b.window_set_once) {
        cvdebugnt("    SMWB: suppressed setting infinite NDMP v3 backup window\n");
        return 0;
    }
    int err = 0;
    if (!np__mover_set_window(m->np, 0, length, &err)) {
        cverror("can't set NDMP mover window - %s\n", er__get_error(err));
        return kStatusWindow;
    }
    b.window_set_once = 1;
    return 0;
}

extern "C" void qtarndmp__default_pni(const qtarndmp_hosts *hosts, np_addr *addr)
{
    qtarndmp_session &s = S();
    // Fewer than two addresses leave nothing to reorder, and local connections use no network
    // address.
    if (hosts == nullptr || hosts->tape_server == nullptr || addr == nullptr ||
        s.conn_type == QTARNDMP_CONN_LOCAL ||
        (addr->type != NP_ADDR_TCP && addr->type != NP_ADDR_TCP6) || addr->u.tcp.count < 2)
        return;
    const qho_host *h = hosts->tape_server;
    tx_text_list *names = h->ip_names;
    const int count = names != nullptr && names->count > 0 ? names->count : 1;
    // The entries before this index are already matched and in final order. With addresses A, B, C
    // and a server that resolves to C and then A, the first swap gives C, B, A and the second
    // gives C, A, B, so the server's own order decides.
    int matched = 0;
    bool resolved = false;
    for (int i = 0; i < count; i++) {
        // Without configured IP names the loop runs once, with the host's own name.
        const char *name =
            names != nullptr && names->count > 0 ? names->entries[i] : h->header.name;
        nd_hostent *he = nullptr;
        int err = 0;
        if (!nd__resolve_host(name, &he, &err)) {
            cvwarn("can't resolve address of server %s - %s\n", name, er__get_error(err));
            // One name that does not resolve is skipped; the remaining names can still order the
            // list.
            continue;
        }
        resolved = true;
        for (ndaddr **a = he->addresses; a != nullptr && *a != nullptr; a++) {
            // The search starts behind the matched part, so an address that is already placed is
            // never moved again.
            for (int j = matched; j < addr->u.tcp.count; j++) {
                if (!same_host(addr->u.tcp.entries[j].addr, **a)) continue;
                if (j != matched) std::swap(addr->u.tcp.entries[j], addr->u.tcp.entries[matched]);
                matched++;
                break;
            }
        }
        nd__free_hostent(he, &err);
    }
    if (!resolved) cvwarn("no address is associated with PNI name for server %s\n", h->header.name);
}

extern "C" void qtarndmp__apply_pni(const qtarndmp_hosts *hosts, np_addr *addr)
{
    qtarndmp_session &s = S();
    // For RDS and RDMA the preferred interface reaches the mover as an argument in
    // qtarndmp__mover_listen, so there is nothing to reorder here.
    if (s.conn_type == NP_ADDR_RDS || s.conn_type == NP_ADDR_RDMA || hosts == nullptr ||
        hosts->tape_server == nullptr || hosts->client == nullptr || addr == nullptr)
        return;
    const qho_host *h = hosts->tape_server;
    // Tested before the check for IP names, because the default order can work from the host name
    // alone.
    if (h->preferred_index == QHO_PNI_NONE) {
        qtarndmp__default_pni(hosts, addr);
        return;
    }
    if (h->ip_names == nullptr || h->ip_names->count == 0) {
        cvdebugnt("    APNI: no explicit IP names are configured for the tape server/mover\n");
        return;
    }
    if ((addr->type != NP_ADDR_TCP && addr->type != NP_ADDR_TCP6) || addr->u.tcp.count < 2) return;
    char name[QHO_IP_NAME_SIZE] = "";
    int err = 0;
    if (!qho__get_pni_list(&h->header.uuid, &hosts->client->header.uuid, nullptr, name, &err)) {
        cvdebugnt("    APNI: can't get PNI list - %s\n", er__get_error(err));
        return;
    }
    // An empty name means that no preference was found for this pair of server and client, so the
    // default order applies.
    if (name[0] == 0) {
        qtarndmp__default_pni(hosts, addr);
        return;
    }
    nd_hostent *he = nullptr;
    if (!nd__resolve_host(name, &he, &err)) {
        cvwarn("can't resolve PNI name %s for server %s, client\n", name, h->header.name);
        cvwarn("         host %s - %s\n", hosts->client->header.name, er__get_error(err));
        return;
    }
    bool any = false;
    // Only the first match moves to the front; the others stay usable behind it. It is a swap and
    // not a shift: A, B, C with C preferred becomes C, B, A.
    for (int j = 0; j < addr->u.tcp.count && !any; j++)
        for (ndaddr **a = he->addresses; a != nullptr && *a != nullptr; a++)
            if (same_host(addr->u.tcp.entries[j].addr, **a)) {
                if (j != 0) std::swap(addr->u.tcp.entries[j], addr->u.tcp.entries[0]);
                any = true;
                break;
            }
    nd__free_hostent(he, &err);
    // With no match the address order stays untouched and the backup goes on with a warning.
    if (!any) {
        cvwarn("no address is associated with PNI name %s for server %s,\n", name, h->header.name);
        cvwarn("         client host %s - %s\n", hosts->client->header.name,
               er__get_error(ND_ERR_HOST_NOT_FOUND));
    }
}

namespace
{

// The arguments a KDN mover takes before it listens: the QMT area, the job
// and the preferred interface, each when there is one. False, with nothing
// left allocated, when the list cannot be built.
bool qtarndmp__mover_args(const char *pni, np_env **args)
{
    const kd::qtar::Session &ks = kd::qtar::session();
    *args = nullptr;
    // An argument that has no value to give is skipped without clearing ok; only a failed add does
    // that and stops the ones after it.
    bool ok = true;
    if (ks.opts != nullptr && ks.opts->shm != nullptr)
        ok = np__add_env(args, "SHMID", ks.opts->shm) != 0;
    if (ok && !ks.job_id.empty()) ok = np__add_env(args, "JOBID", ks.job_id.c_str()) != 0;
    if (ok && pni[0] != 0) ok = np__add_env(args, "PNI", pni) != 0;
    if (!ok) np__free_env_list(args);
    return ok;
}

} // namespace

extern "C" int qtarndmp__mover_listen(const qtarndmp_hosts *hosts, np_addr **addr)
{
    qtarndmp_session &s = S();
    qnp_connection *m = s.mover;
    int err = 0;
    char pni[QHO_IP_NAME_SIZE] = "";
    // A failed lookup is only noted in the debug output, since the interface is a preference and
    // the mover can listen without it.
    if ((s.conn_type == NP_ADDR_RDS || s.conn_type == NP_ADDR_RDMA) &&
        m->id.server_type == QNP_SERVER_KELDRIN && hosts != nullptr &&
        hosts->tape_server != nullptr && hosts->client != nullptr &&
        !qho__get_pni_list(&hosts->tape_server->header.uuid, &hosts->client->header.uuid, nullptr,
                           pni, &err))
        cvdebugnt("    ML: can't get PNI list for %s - %s\n", hosts->tape_server->header.name,
                  er__get_error(err));
    if (m->id.server_type == QNP_SERVER_KELDRIN) {
        np_env *args = nullptr;
        if (!qtarndmp__mover_args(pni, &args)) {
            cverror("can't construct argument list to send to KDN NDMP mover\n");
            return kStatusMover;
        }
        // The result is kept first and the list freed next, so that success and failure both
        // release it.
        const bool sent = np__kdn_mover_args(m->np, args, &err) != 0;
        np__free_env_list(&args);
        if (!sent) {
            cverror("can't pass arguments to KDN NDMP mover - %s\n", er__get_error(err));
            return kStatusMover;
        }
    }
    // The session has its own value for a local connection, which must be translated; the other
    // connection types are already address types.
    const uint32_t type = s.conn_type == QTARNDMP_CONN_LOCAL ? static_cast<uint32_t>(NP_ADDR_LOCAL)
                                                             : static_cast<uint32_t>(s.conn_type);
    // On success *addr holds where the mover listens. start passes it on to the data service and
    // has to free it.
    if (!np__mover_listen(m->np, s.restore ? NP_MOVER_RECOVER : NP_MOVER_BACKUP, type, addr,
                          &err)) {
        cverror("can't tell NDMP mover on %s to listen - %s\n", host_name(m), er__get_error(err));
        return kStatusMover;
    }
    if (s.debug >= 1 && *addr != nullptr) {
        char text[32];
        cvdebugnt("    MLIS: mover listen ok for %s connection\n",
                  np__addr_type_to_text(static_cast<int>((*addr)->type), text));
    }
    return 0;
}

namespace
{

// What happens after the start: the monitor, the counters, the EDCF lines
// and the file history.
int finish_entry(qtarndmp_backup_entry *entry, np_env **env, int status)
{
    qtarndmp_session &s = S();
    qtarndmp_backup &b = *qtarndmp__backup();
    np_mover_state final{};
    // The device counters of the status file: what the mover wrote, and
    // while it did (the service daemon records the image's size from it).
    kd::qtar::Session &session = kd::qtar::session();
    // The start time is set once and the end time moves with each entry, so the two span all
    // entries of the session.
    if (session.dev_start == 0) session.dev_start = time(nullptr);
    // The value passed in as status is replaced here. The monitor also gets env, from which
    // append_edcf takes its variables afterwards.
    status = qtarndmp__monitor(env, &final);
    session.dev_end = time(nullptr);
    // Index records that came with the halt are still queued: the monitor
    // writes them only between the events it waits for.
    qtar__index_data_flush();
    if (status != 0 && status >= 100) {
        // Success with exceptions is still success for the counters.
    }
    const np_mover_state &use = *qtarndmp__counted_mover_state(&final);
    // A session that failed keeps its own status: the counts of a stream
    // cut short differ for that reason alone.
    if (status != 0 && status < 100) return status;
    // Compared only when the data service's state was fetched; otherwise there is no second count
    // to hold against the mover's.
    if (s.data_state_fetched && s.data_state.bytes_processed != use.bytes_moved) {
        cverror("bytes moved reported by data service and mover differ\n");
        cverror("data Service reported %s; Mover reported %s\n",
                hex(s.data_state.bytes_processed).c_str(), hex(use.bytes_moved).c_str());
        return kStatusBytes;
    }
    if (use.bytes_moved != 0) s.image_data = 1;
    session.running_bytes += use.bytes_moved;
    // Counts 512-byte blocks, rounded up: 1000 bytes make (1000 + 511) / 512 = 2 blocks.
    session.dev_blocks += (use.bytes_moved + 511) / 512;
    // Closes the list of volume ends with the totals at the end of this backup. The check keeps
    // the fixed arrays from being overrun; when they are full the totals are not added.
    if (b.eov_count < QTARNDMP_EOV_MAX) {
        b.eov_bytes[b.eov_count] = use.bytes_moved;
        b.eov_records[b.eov_count] = use.record_number;
        b.eov_count++;
    }
    // Only a status of exactly 0 writes the EDCF group; success with exceptions does not. A
    // failure to write it becomes the entry's status.
    if (status == 0 && entry != nullptr && !own_data_service())
        if (int rc = append_edcf(entry, env); rc != 0) return rc;
    // A raw index tells where on the volumes the path's data lie: the
    // catalog's import reads them from its volume data window lines.
    if (entry != nullptr && own_data_service() && qtar__index_is_raw()) {
        // Each volume takes two places, upper 32 bits first, so the count passed on is twice
        // eov_count.
        std::vector<uint64_t> bytes;
        for (int i = 0; i < b.eov_count; ++i) {
            bytes.push_back(b.eov_bytes[i] >> 32);
            bytes.push_back(b.eov_bytes[i]);
        }
        // These two turn a list that was never made into a null pointer and a count of 0.
        auto entries = [](const tx_text_list *l) {
            return l != nullptr ? const_cast<const char *const *>(l->entries) : nullptr;
        };
        auto count = [](const tx_text_list *l) { return l != nullptr ? l->count : 0; };
        qtar__vdw_tree_lines(entry->path, entries(b.s_vids), count(b.s_vids), entries(b.s_vtags),
                             count(b.s_vtags), entries(b.s_vol_start_pos),
                             count(b.s_vol_start_pos), bytes.data(),
                             static_cast<int>(bytes.size()), s.block_size);
    }
    // Moves the block position past this backup. On a single volume the whole record count is
    // added. Otherwise the records up to the previous volume end are taken off, since they lie on
    // earlier tapes: 500 records, 300 of them at that end, and position 1 give 500 + 1 - 300 =
    // 201.
    if (b.eov_count == 1)
        b.current_block += use.record_number;
    else
        b.current_block = use.record_number + b.current_block - b.eov_records[b.eov_count - 2];
    if (s.fh != nullptr) {
        // Both ids go out in network byte order. One that is unknown or cannot be converted stays
        // all zero.
        qtarndmp_pos_ids ids{};
        uu_uuid id{}, net{};
        int err = 0;
        if (uu__from_string(&id, s.edcf_name, &err) && uu__to_network(&id, &net))
            std::memcpy(ids.edcf, &net, 16);
        if (kd::qtar::session().client_known &&
            uu__to_network(&kd::qtar::session().client_uuid, &net))
            std::memcpy(ids.client, &net, 16);
        if (int rc = qtarndmp__fh_finish(s.fh, s.pos != nullptr ? fileno(s.pos) : -1, &ids,
                                         static_cast<uint32_t>(b.s_first_section),
                                         static_cast<uint32_t>(b.s_last_section));
            rc != 0)
            return rc;
    } else if (s.history_wanted && !own_data_service()) {
        cvwarn("this backup will not be cataloged; one or more history files are missing!\n");
    }
    return status;
}

// The file history of another maker's data service: made once for the
// session, with the sort size and kept files the environment asks for, and
// the entry's tree when an index is written.
int prepare_history(const qtarndmp_backup_entry *entry, const np_env *env)
{
    qtarndmp_session &s = S();
    // Our own data service needs no history built here, and neither does a backup that did not ask
    // for one.
    if (own_data_service() || !s.history_wanted) return 0;
    const char *v = nullptr;
    // Later entries reuse the same history, so the sort size and the other settings of the first
    // entry hold for the whole session.
    if (s.fh == nullptr) {
        if (s.temp_dir[0] == 0)
            if (int rc = qtarndmp__temp_dir(s.temp_dir, sizeof s.temp_dir); rc != 0) return rc;
        qtarndmp_fh_config cfg{};
        cfg.temp_dir = s.temp_dir;
        cfg.index = s.index || (kd::qtar::session().opts != nullptr &&
                                kd::qtar::session().opts->count['v'] != 0);
        cfg.restarted = s.restart;
        cfg.restart_uuid = s.restart_uuid;
        // Base 0 accepts decimal, octal and hex text: "0x200" is 512. Text that is no number gives
        // 0, and the check below turns that into 400.
        cfg.sort_mb = np__find_env(env, "KDTARSORTMB", &v) && v != nullptr
                          ? static_cast<int>(std::strtol(v, nullptr, 0))
                          : 400;
        if (cfg.sort_mb < 1) cfg.sort_mb = 400;
        // Only the presence of the variable counts; its value is not looked at.
        cfg.save_intermediate = np__find_env(env, "KDTARSAVENIT", &v);
        cfg.checkpoints = qtarndmp__backup()->checkpoints;
        if ((s.fh = qtarndmp__fh_create(&cfg)) == nullptr) {
            cverror("no memory for the NDMP file history\n");
            return kStatusSystem;
        }
    }
    // Static, so the address given to the history stays valid after this function returns. Each
    // entry overwrites it, so entries cannot run side by side.
    static qtarndmp_tree_index tree;
    if (entry != nullptr && s.index && qtar__index_is_open()) {
        tree = qtarndmp_tree_index{entry->path, entry->level, qtar__codec_settings()->stat_names,
                                   nullptr};
        qtarndmp__fh_set_tree(s.fh, &tree);
        // The tree's records follow its leading ones (client, device and
        // path), which an index needs to place them; the path is the
        // server's own, never relative to this program's directory.
        const auto &ks = kd::qtar::session();
        const char *device = !ks.devices.empty() ? ks.devices.front().name.c_str() : "";
        if (!qtar__index_tree_start(ks.client.c_str(), device, entry->path, 1, 0))
            return kStatusIndexRecords;
    }
    return 0;
}

// A restarted backup picks up the checkpoint: its context handle, the
// history files at their checkpointed sizes and the node to resume at.
int prepare_restart(np_bre_node_pos *resume)
{
    qtarndmp_session &s = S();
    qtarndmp_backup &b = *qtarndmp__backup();
    const rre_context &r = b.job_context;
    // A stored length outside 1 to RRE_HANDLE_MAX is treated as 0, which bounds the copy below and
    // gives an empty handle.
    const int length =
        r.current_length > 0 && r.current_length <= RRE_HANDLE_MAX ? r.current_length : 0;
    np__bre_free_cxth(&b.context);
    // The handle's bytes lie in the same allocation, behind the structure, so one free releases
    // both.
    b.context = static_cast<np_bre_cxth *>(
        mm__calloc("DVdvtar/np_ restart context handle", 1, sizeof(np_bre_cxth) + length));
    if (b.context == nullptr) {
        cverror("no memory to allocate restart context handle\n");
        return kStatusSystem;
    }
    b.context->length = static_cast<uint32_t>(length);
    std::memcpy(b.context->bytes, r.current_handle, static_cast<size_t>(length));
    b.restart_usable = 1;
    b.fh_position_seen = 1;
    // A restart skips qtarndmp__backup_env, which normally sets this flag, so it is taken from the
    // checkpointed state.
    s.history_wanted = b.fh_state[3];
    FILE *node = nullptr;
    for (int kind :
         {QTARNDMP_FILE_DIR, QTARNDMP_FILE_BULKT, QTARNDMP_FILE_NODE, QTARNDMP_FILE_UNPBULKT}) {
        FILE *f = nullptr;
        if (int rc = qtarndmp__open_bulk_file_for_restart(kind, &f); rc != 0) return rc;
        // A kind of file that does not exist is passed over. Only the node file is required, and
        // it is tested for after the loop.
        if (f == nullptr) continue;
        if (kind == QTARNDMP_FILE_NODE) node = f;
        char name[1025];
        // The slot holds 1024 bytes of name from byte 24 on. The extra byte here guarantees an end
        // even when the name fills them.
        std::memcpy(name, b.slots[kind] + 24, 1024);
        name[1024] = 0;
        // With a history, the files pass to it. Without one they are closed at once, except the
        // node file, which is still needed for the search below and is closed after it.
        if (s.fh != nullptr)
            qtarndmp__fh_adopt_file(s.fh, kind, f, name);
        else if (kind != QTARNDMP_FILE_NODE)
            std::fclose(f);
    }
    *resume = np_bre_node_pos{};
    if (node == nullptr) {
        cverror("could not find a file at which to restart @ %s.\n", hex(b.restart_offset).c_str());
        return kStatusRestart;
    }
    unsigned char rec[72];
    uint64_t count = 0;
    if (s.fh != nullptr) {
        // The saved state keeps flags in its first bytes and three 32-bit numbers from byte 8 on.
        // They are copied byte by byte because the buffer need not be aligned for them.
        qtarndmp_fh_restart fr{};
        std::memcpy(&fr.entries, b.fh_state + 8, 4);
        std::memcpy(&fr.bulkt_pending, b.fh_state + 12, 4);
        std::memcpy(&fr.dir_records, b.fh_state + 16, 4);
        fr.dir_started = b.fh_state[0];
        fr.node_started = b.fh_state[1];
        fr.wide_inodes = b.fh_state[2];
        count = fr.entries;
        qtarndmp__fh_set_restart(s.fh, &fr);
    }
    const int rc = qtarndmp__find_restart_node(node, b.restart_offset, rec, &count);
    if (s.fh == nullptr) std::fclose(node);
    if (rc != 0) return rc;
    // The found record starts with the node in its first 8 bytes, followed by the file history
    // information in the next 8.
    std::memcpy(&resume->node, rec, 8);
    std::memcpy(&resume->fh_info, rec + 8, 8);
    return 0;
}

int start(qtarndmp_backup_entry *entry, const qtarndmp_hosts *hosts, np_env **env, bool eligible)
{
    qtarndmp_session &s = S();
    qtarndmp_backup &b = *qtarndmp__backup();
    const kd::qtar::Session &ks = kd::qtar::session();
    if (int rc = qtarndmp__set_tape_mode(QNP_DEV_TAPE_WRITE); rc != 0) return rc;
    if (int rc = qtarndmp__check_mover_idle(); rc != 0) return rc;
    const auto *ops = policy<cvcf_operations_record>(CVCF_CLASS_OPERATIONS);
    // A restart is restartable by definition. A new backup also needs a job id, the policy's
    // consent and a path the data service reported as eligible.
    const bool restartable = s.restart || (!ks.job_id.empty() && ops != nullptr &&
                                           ops->restartable_backups != 0 && eligible);
    qnp_connection *m = s.mover, *d = s.data;
    np_bre_node_pos resume{};
    if (s.restart)
        if (int rc = prepare_restart(&resume); rc != 0) return rc;
    // Version 4 and up get the window before the mover listens; version 3 gets it after, further
    // down.
    if (m->version >= 4)
        if (int rc = qtarndmp__set_backup_window(restartable); rc != 0) return rc;
    // When the mover cannot be set to the checkpoint's position, the offset and record count are
    // kept as a basis instead. That is no error, so perr is not reported.
    if (s.restart) {
        int perr = 0;
        if (m->version < 4 ||
            !np__bre_preset_mover(m->np, b.restart_offset, b.restart_records, &perr)) {
            b.basis_bytes = b.restart_offset;
            b.basis_records = b.restart_records;
        }
    }
    np_addr *addr = nullptr;
    // Up to here a failure simply returns. After the mover has begun to listen, each failure has
    // to go through give_up, which also takes the address.
    if (int rc = qtarndmp__mover_listen(hosts, &addr); rc != 0) return rc;
    // From here on a failed start frees the drive the listening mover
    // holds (it did not fail).
    qtarndmp__mover_listening();
    auto give_up = [&](int rc) { return qtarndmp__abandon_start(&addr, rc); };
    if (m->version == 3)
        if (int rc = qtarndmp__set_backup_window(restartable); rc != 0) return give_up(rc);
    int err = 0;
    // From version 3 on the data service connects in a step of its own, and the address order must
    // be settled before it. Version 2 gets the address with the start request instead.
    if (d->version >= 3) {
        qtarndmp__apply_pni(hosts, addr);
        if (!np__data_connect(d->np, addr, &err)) {
            cverror("data service cannot connect to mover - %s\n", er__get_error(err));
            return give_up(connect_status(err));
        }
    }
    if (own_data_service()) {
        if (int rc = qtarndmp__send_kdn_args(d, qtar__option_env()); rc != 0) return give_up(rc);
    }
    // Left out when the data are already enciphered in software, when quil is set, and for RDS and
    // RDMA connections.
    if (!s.software_encryption && !s.quil && s.conn_type != NP_ADDR_RDS &&
        s.conn_type != NP_ADDR_RDMA)
        if (int rc = qtarndmp__ssl_setup(); rc != 0) return give_up(rc);
    // Failing to create a context does not stop the backup; context_created simply stays unset.
    if (restartable && !s.restart && np__bre_create_context(d->np, &b.context, &err))
        b.context_created = 1;
    // Both states are set before the start request goes out. Setting them afterwards would
    // overwrite anything recorded during the call.
    m->mover = {NP_STATE_ACTIVE, 1};
    d->data = {NP_STATE_ACTIVE, 1};
    b.restart_indicated = 0;
    const char *v = nullptr;
    if (np__find_env(*env, "KDTARSAVENIT", &v)) s.keep_files = 1;
    if (s.restart) {
        s.driver_debug &= ~0x1000u;
        // A restart sends the context handle, offset and node instead of an environment, which was
        // never built for it.
        if (!np__bre_restart_backup_node(d->np, b.context, b.restart_offset, &resume, &err)) {
            cverror("can't restart backup - %s\n", er__get_error(err));
            return give_up(qtarndmp__data_failed(d, err, kStatusRestart));
        }
    } else if (!np__data_start_backup(d->np, s.butype, *env, d->version == 2 ? addr : nullptr,
                                      &err)) {
        cvdebugnt("    BNPC: can't start backup - %s\n", er__get_error(err));
        // The context is deleted at the data service first, because that call still needs the
        // local handle freed right after it.
        if (b.context != nullptr && !np__bre_delete_context(d->np, b.context, &err))
            cvwarn("restart context cleanup failed - %s\n", er__get_error(err));
        np__bre_free_cxth(&b.context);
        b.context_created = 0;
        qtarndmp__abort(nullptr, nullptr);
    }
    // The start has used the address and the environment, so both are released before the monitor
    // is handed the same env pointer.
    np__free_addr(&addr);
    np__free_env_list(env);
    return finish_entry(entry, env, 0);
}

} // namespace

extern "C" int qtarndmp__backup_path(qtarndmp_backup_entry *entry, const qtarndmp_hosts *hosts,
                                     const int64_t *dates, int last_date)
{
    qtarndmp_session &s = S();
    const kd::qtar::Session &ks = kd::qtar::session();
    // The state kept for the entry before is cleared first; the steps below fill it again.
    qtarndmp__reset_backup();
    qtarndmp_backup &b = *qtarndmp__backup();
    // Returns after this point go through done, so the entry gets its status and the volume lists
    // are freed on success and failure alike.
    auto done = [&](int status) {
        if (entry != nullptr) entry->status = status;
        tx__free_text_list(&b.s_vids);
        tx__free_text_list(&b.s_vtags);
        tx__free_text_list(&b.s_vol_start_pos);
        return status;
    };
    // Only the exact path "/" is refused, and not for a native client.
    if (!ks.native && entry != nullptr && std::strcmp(entry->path, "/") == 0) {
        cvprintf("Warning: NDMP backup of path \"%s\" is not allowed\n", entry->path);
        return done(kStatusRootPath);
    }
    if (s.mover == nullptr || s.data == nullptr) {
        cverror("no NDMP session is set up for the backup\n");
        return done(kStatusSystem);
    }
    if (int st = qtarndmp__add_volume_start(&b, nullptr); st != 0) return done(st);
    // Without an entry the backup is treated as incremental when the checkpoint frequency is
    // chosen.
    const bool full = entry != nullptr && entry->level == 0;
    const auto *ops = policy<cvcf_operations_record>(CVCF_CLASS_OPERATIONS);
    // Without an operations policy the frequency is 8 GB for a full backup and 2 GB for an
    // incremental one.
    const char *text = ops == nullptr ? (full ? "8 GB" : "2 GB")
                       : full         ? ops->full_checkpoint_frequency
                                      : ops->incr_checkpoint_frequency;
    b.checkpoint_frequency =
        qtarndmp__checkpoint_frequency(text, full, s.block_size, own_data_service(), ks.native);
    np_env *env = nullptr;
    // A restart leaves env null: its settings come from the checkpoint and not from a new list.
    if (!s.restart && (own_data_service() ? !qtarndmp__kdn_env(entry, dates, last_date, &env)
                                          : !qtarndmp__backup_env(entry, &env))) {
        np__free_env_list(&env);
        cverror("can't add ndmp edcf env var - %s\n", std::strerror(ENOMEM));
        return done(kStatusSystem);
    }
    if (!s.restart)
        if (int st = qtarndmp__add_volume_label(&b, 1, nullptr); st != 0) {
            np__free_env_list(&env);
            return done(st);
        }
    // Blocks count from 1, and 0 means that no position is known yet. A restart keeps the first
    // block it already has.
    if (b.current_block == 0) b.current_block = 1;
    if (!s.restart) b.first_block = b.current_block;
    bool eligible = false;
    if (entry != nullptr && !s.restart) {
        uint32_t flags = 0;
        int err = 0;
        // Bit 0 of the flags says whether the path can be restarted. If the question fails, the
        // backup still runs but is not restartable; a service that does not support the question
        // is not even logged.
        if (np__bre_get_path_info(s.data->np, entry->path, &flags, &err))
            eligible = (flags & 1) != 0;
        else if (err != NP_ERR_NOT_SUPPORTED)
            cvdebugnt("    BNPC: can't get path info - %s\n", er__get_error(err));
    }
    trace_env(env);
    // Must come before start, because a restart there hands its reopened files to the history made
    // here.
    if (int rc = prepare_history(entry, env); rc != 0) {
        np__free_env_list(&env);
        return done(rc);
    }
    int status = start(entry, hosts, &env, eligible);
    // start returns early on some failures with the list still in place, and after a run the list
    // may have been filled again, so it is freed here in either case.
    np__free_env_list(&env);
    // With no entry there is nowhere to store the status, so it is reported as a message.
    if (status != 0 && entry == nullptr) cverror("NDMP backup failed with status %d\n", status);
    return done(status);
}
