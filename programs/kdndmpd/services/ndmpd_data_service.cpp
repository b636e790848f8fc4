// The data service's handlers: the data state, the start of a backup or
// recover through the engine table, the halt and the end of the data
// connection.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include "core/messaging/message_output.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_shm_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_engine.h"
#include "programs/kdndmpd/services/ndmpd_mover.h"
#include "programs/kdndmpd/session/ndmpd_session.h"

namespace kd::ndmpd
{

DataGlobals &data_globals()
{
    static DataGlobals g;
    return g;
}

bool data_take_slot(ndmpd_svc_context *cxt, const unsigned char **slot, bool first)
{
    return ndmpdSvcTakeRequest(cxt, slot, first ? 1 : 0) != 0;
}

void data_answer(ndmpd_svc_context *cxt, const void *body, size_t size)
{
    ndmpdSvcReply(cxt, body, size);
}

void data_answer_error(ndmpd_svc_context *cxt, uint32_t error)
{
    data_answer(cxt, &error, sizeof error);
}

} // namespace kd::ndmpd

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::data_globals;
using kd::ndmpd::field;
using kd::ndmpd::set_field;

ndmpd_engine g_engine{};

uint32_t data_state(ndmpd_svc_context *cxt)
{
    return field<uint32_t>(cxt->area, NDMPD_SA_DATA_STATE);
}

void set_state(ndmpd_svc_context *cxt, uint32_t s)
{
    kd::ndmpd::fence();
    set_field<uint32_t>(cxt->area, NDMPD_SA_DATA_STATE, s);
    kd::ndmpd::fence();
}

void put_quad(uint32_t out[2], uint64_t v)
{
    out[0] = static_cast<uint32_t>(v >> 32);
    out[1] = static_cast<uint32_t>(v);
}

// The answer goes to the session now: the operation runs on in the
// handler, and the loop would post only when it returns.
void answer_now(ndmpd_svc_context *cxt, uint32_t error)
{
    kd::ndmpd::data_answer_error(cxt, error);
    int err = 0;
    ndmpdsvcpwpost(&cxt->pw, cxt->area, NDMPD_AREA_SERVICE, &err);
}

void free_request()
{
    kd::ndmpd::DataGlobals &g = data_globals();
    np__free_env_list(&g.env);
    np__free_rname_list(&g.names);
    while (g.trees != nullptr) {
        bt_tree *next = g.trees->next;
        free_tree(g.trees);
        g.trees = next;
    }
}

// The status-93 exit of the service exchange leaves the engine while an
// operation runs (by the engine's own exit when it has one): the failing
// exchange call returns its failure to the engine, which returns.
void exit_hook(ndmpd_svc_context *cxt, int status)
{
    if (data_globals().exit_armed) {
        if (g_engine.cvexit != nullptr)
            g_engine.cvexit(status);
        else
            ndmpdDataEngineExit(status);
        return;
    }
    tio__printf(7, "ndmpdSvcExit: ending the service (status %d)\n", status);
    if (cxt != nullptr && cxt->area != nullptr) *byte_at(cxt->area, NDMPD_SA_TERMINATE) = 1;
}

// An engine entry the operation needs and that is not filled: said once in
// the log and to the DMA, the operation halts.
bool missing(ndmpd_svc_context *cxt, bool filled, const char *name, const char *who)
{
    if (filled) return false;
    tio__printf(7, "%s:    the archive engine has no %s\n", who, name);
    SvcndmpdLog(cxt, NDMPD_LOG_ERROR | NDMPD_LOG_VERBATIM, 1, "The archive engine is not available here.\n");
    svc_dataerror(cxt, NDMPD_DATA_HALT_INTERNAL_ERROR);
    return true;
}

// The engine's exit armed for an operation; its earlier exit forgotten.
void arm_exit()
{
    kd::ndmpd::DataGlobals &g = data_globals();
    g.exit_status = 0;
    g.exit_stats_taken = false;
    g.exit_armed = true;
}

// True once the engine has left the operation: *status gets its exit
// status and the exit is disarmed.
bool engine_left(int *status)
{
    kd::ndmpd::DataGlobals &g = data_globals();
    if (g.exit_status == 0) return false;
    *status = g.exit_status;
    g.exit_armed = false;
    return true;
}

bool local_path(ndmpd_svc_context *cxt)
{
    return *byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) != 0 && cxt->data->data_path != nullptr;
}

// Announces the data service on the local path; false after the halt.
bool start_local(ndmpd_svc_context *cxt, unsigned role)
{
    if (kd::ndmpd::dsstart_dsma(cxt, role)) return true;
    tio__printf(7, "dsstart_dsma:    the local data path is not attached or its mover has "
                   "ended it\n");
    svc_dataerror(cxt, NDMPD_DATA_HALT_CONNECT_ERROR);
    return false;
}

// Reads the environment and builds the trees; the error to answer.
uint32_t read_request(ndmpd_svc_context *cxt, bool backup, const char *who)
{
    kd::ndmpd::DataGlobals &g = data_globals();
    free_request();
    char text[256];
    int err = 0;
    if (!collect_envvars(cxt, &g.env, &err) ||
        (!backup && !collect_nlist_vars(cxt, &g.names, &err))) {
        tio__printf(7, "%s:    collect_env_vars failed - %s\n", who,
                    kd::ndmpd::error_text(err, text, sizeof text));
        return static_cast<uint32_t>(err);
    }
    if (!build_tree(cxt, backup ? 1 : 0, g.env, &g.trees, &err)) {
        tio__printf(7, "%s:    build_tree failed - %s\n", who,
                    kd::ndmpd::error_text(err, text, sizeof text));
        return static_cast<uint32_t>(err);
    }
    if (!kd::ndmpd::set_datablocksize(cxt)) return NDMP_NO_MEM_ERR;
    // On the local path the engine builds each block in a slot of the
    // mover's ring, which holds one record.
    if (local_path(cxt) && kd::ndmpd::data_shm_slot_size(cxt) != cxt->data->block_size) {
        tio__printf(7, "%s:    block size %u differs from the mover's record size %u\n", who,
                    cxt->data->block_size, kd::ndmpd::data_shm_slot_size(cxt));
        return NDMP_ILLEGAL_ARGS_ERR;
    }
    return NDMP_NO_ERR;
}

// The opening every operation shares: the engine's exit armed, the data
// connection's handler added (to write for a backup, to read for a
// recover) and the state checked. False, with the exit disarmed, when the
// operation has already halted.
bool open_operation(ndmpd_svc_context *cxt, bool backup)
{
    ndmpd_data_record *d = cxt->data;
    arm_exit();
    if (d->data_sock >= 0) {
        const unsigned interest = backup ? NDMPD_SELECT_WRITE : NDMPD_SELECT_READ;
        const ndmpd_file_proc proc = backup ? kd::ndmpd::dataWrite : kd::ndmpd::dataRead;
        const char *tag =
            backup ? "CVndmpd/dataWriteFileHandler1" : "CVndmpd/dataReadFileHandler1";
        if (ndmpdAddFileHandler(&d->handlers, cxt, d->data_sock, interest, 0x4, proc, tag) != 0) {
            tio__printf(7, "%s", backup ? "svc_datastartbackup:    ndmpdAddFileHandler error "
                                          "produces ds halt\n"
                                        : "svc_datastartrecover:    ndmpdAddFileHandler "
                                          "failed- out of memory\n");
            svc_dataerror(cxt, NDMPD_DATA_HALT_INTERNAL_ERROR);
        }
    }
    if (data_state(cxt) == NDMPD_DATA_ACTIVE) return true;
    data_globals().exit_armed = false;
    return false;
}

void state_answer(ndmpd_svc_context *cxt, int version, const char *who)
{
    ndmpd_data_record *d = cxt->data;
    ndmpd_data_state_answer a{};
    a.operation = d->operation;
    a.state = data_state(cxt);
    a.halt_reason = d->halt_reason;
    put_quad(a.bytes_processed, d->bytes_processed);
    put_quad(a.est_bytes_remaining, d->est_bytes_remaining);
    a.est_time_remaining = d->est_time_remaining;
    put_quad(a.read_offset, d->read_offset);
    put_quad(a.read_length, d->read_length);
    a.addr_type = NDMP_ADDR_LOCAL;
    if (version >= 3 && a.state == NDMPD_DATA_ACTIVE && d->data_sock >= 0) {
        sockaddr_storage ss{};
        std::memcpy(&ss, d->peer_addr, sizeof d->peer_addr);
        if (ss.ss_family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&ss);
            a.addr_type = NDMP_ADDR_TCP;
            a.ipv4 = ntohl(in->sin_addr.s_addr);
            a.port = ntohs(in->sin_port);
        } else if (ss.ss_family == AF_INET6 && version >= 4) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            a.addr_type = NDMP_ADDR_TCP6;
            std::memcpy(a.ipv6, &in6->sin6_addr, 16);
            a.port6 = ntohs(in6->sin6_port);
        }
    }
    kd::ndmpd::data_answer(cxt, &a, sizeof a);
    tio__printf(1, "%s:    exited, reply error code - %d\n", who, 0);
}

// A START_BACKUP or START_RECOVER read and answered: the data socket's
// buffer sized for the direction, the service ACTIVE in its operation.
uint32_t begin_operation(ndmpd_svc_context *cxt, bool recover, const char *who)
{
    ndmpd_data_record *d = cxt->data;
    uint32_t error = read_request(cxt, !recover, who);
    // Inside a QMT mover there is no connection to carry anything but the
    // client's piece: without its area the operation would wait for ever.
    if (error == NDMP_NO_ERR && kd::ndmpd::mover_qmt_local(cxt) && !shmem_attached()) {
        tio__printf(7, "%s:    no QMT area is attached (KDN ARGS with KD_SHM)\n", who);
        error = NDMP_ILLEGAL_STATE_ERR;
    }
    if (error == NDMP_NO_ERR && d->data_sock >= 0) {
        int err = 0;
        if (!set_tcpip_buffer_size(d->data_sock, recover ? SO_RCVBUF : SO_SNDBUF,
                                   static_cast<int>(kd::ndmpd::program().options.tcp_buffer), &err)) {
            char text[256];
            tio__printf(6, "%s:    error while setting TCP/IP buffer size - %s\n", who,
                        kd::ndmpd::error_text(err, text, sizeof text));
        }
    }
    if (error == NDMP_NO_ERR) {
        set_state(cxt, NDMPD_DATA_ACTIVE);
        d->operation = recover ? NDMPD_DATA_OP_RECOVER : NDMPD_DATA_OP_BACKUP;
    }
    answer_now(cxt, error);
    return error;
}

// The backup of a QMT piece: the client's blocks through the data
// connection after the piece's header; no tree is walked.
void qmt_backup(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    kd::ndmpd::DataGlobals &g = data_globals();
    const ndmpd_engine &e = g_engine;
    if (missing(cxt, e.qtar__start_header != nullptr, "qtar__start_header", "svc_datastartbackup"))
        return free_request();
    int status = 0;
    if (!open_operation(cxt, true)) return free_request();
    // The client's blocks go to the connection as they lie in the
    // area: the engine's block buffer is not used.
    d->block_write =
        kd::ndmpd::mover_qmt_local(cxt) ? kd::ndmpd::mover_qmt_write : kd::ndmpd::svc_datawrite;
    status = kd::ndmpd::data_qmt_backup(cxt, static_cast<int32_t>(std::time(nullptr)));
    if (!engine_left(&status)) g.exit_armed = false;
    kd::ndmpd::data_qmt_unwind(cxt);
    if (status == 0) {
        tio__printf(3, "svc_datastartbackup:    QMT piece backed up\n");
        svc_dataerror(cxt, NDMPD_DATA_HALT_SUCCESSFUL);
    } else {
        tio__printf(7, "svc_datastartbackup:    QMT piece failed, status %d\n", status);
        svc_dataerror(cxt, NDMPD_DATA_HALT_INTERNAL_ERROR);
    }
    free_request();
}

// The steps a backup and a recover share once the transfer's handler is in
// place: the index set-up, a local transfer's shared-memory path (use_shm
// puts its block routine in place) and the first block buffer (mode 0 to
// write, 1 to read). 1: go on; 0: failed, the exit disarmed; -1: the engine
// left, with *status.
int prepare_transfer(ndmpd_svc_context *cxt, unsigned kind, void (*use_shm)(ndmpd_data_record *),
                     int mode, const char *who, int *status)
{
    kd::ndmpd::DataGlobals &g = data_globals();
    const ndmpd_engine &e = g_engine;
    if (e.dsinit_index != nullptr) e.dsinit_index();
    if (engine_left(status)) return -1;
    if (local_path(cxt)) {
        use_shm(cxt->data);
        const bool started = start_local(cxt, kind);
        if (engine_left(status)) return -1;
        if (!started) {
            g.exit_armed = false;
            return 0;
        }
    }
    const bool buffer = e.qtar__get_block_buffer(mode) != 0;
    if (engine_left(status)) return -1;
    if (!buffer) {
        g.exit_armed = false;
        tio__printf(7, "%s    initial ds_bufferreset failed\n", who);
        svc_dataerror(cxt, NDMPD_DATA_HALT_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// The backup through the engine with its exit armed. False when the
// operation ended on the way (halted or answered) and only the request is
// to be freed; true with *status (0 or the engine's exit status) to halt
// with.
bool run_backup(ndmpd_svc_context *cxt, bool last_image, int32_t backup_time, int *status)
{
    ndmpd_data_record *d = cxt->data;
    kd::ndmpd::DataGlobals &g = data_globals();
    const ndmpd_engine &e = g_engine;
    if (!open_operation(cxt, true)) return false;
    tio__printf(0, "svc_datastartbackup:    starting backup of %s\n", g.trees->name);
    d->block_write = kd::ndmpd::svc_datawrite;
    switch (prepare_transfer(
        cxt, NDMPD_DP_KIND_BACKUP,
        [](ndmpd_data_record *r) { r->block_write = kd::ndmpd::svc_datashmwrite; }, 0,
        "svc_datastartbackup:", status)) {
    case -1:
        return true;
    case 0:
        return false;
    }
    e.qtar__init_dir_sort();
    if (engine_left(status)) return true;
    *status = e.create_archive(g.trees, -1);
    if (engine_left(status)) return true;
    if (*status < 0) *status = 0;
    if (e.qtar__records_used() > 0) {
        e.qtar__clear_block_rest();
        e.qtar__next_block(static_cast<int>(d->block_size));
        if (engine_left(status)) return true;
    }
    if (e.kd_index != nullptr && e.kd_index()) {
        d->index_active = 1;
        SvcndmpdIndexSink(nullptr);
        if (engine_left(status)) return true;
    }
    if (data_state(cxt) == NDMPD_DATA_HALTED) {
        g.exit_armed = false;
        tio__printf(3, "svc_datastartbackup: DS already halted due to some error\n");
        tio__printf(3, "                     skip EOB write\n");
        return false;
    }
    if (last_image) {
        d->end_of_backup = 1;
        const bool written = kd::ndmpd::svc_datawriteeob(cxt, backup_time) != 0;
        if (engine_left(status)) return true;
        if (!written) {
            // An image without its end is not a successful backup.
            g.exit_armed = false;
            svc_dataerror(cxt, NDMPD_DATA_HALT_INTERNAL_ERROR);
            return false;
        }
    }
    g.exit_armed = false;
    return true;
}

// The recover through the engine with its exit armed; as run_backup.
bool run_recover(ndmpd_svc_context *cxt, bool qmt, bool extract, bool index,
                 ndmpd_entry_routine routine, int *status)
{
    ndmpd_data_record *d = cxt->data;
    kd::ndmpd::DataGlobals &g = data_globals();
    const ndmpd_engine &e = g_engine;
    if (!open_operation(cxt, false)) return false;
    d->block_read = kd::ndmpd::svc_dataread;
    if (qmt && kd::ndmpd::mover_qmt_local(cxt)) {
        tio__printf(1, "svc_datastartrecover:    starting QMT recover\n");
        d->block_read = kd::ndmpd::mover_qmt_read;
    }
    switch (prepare_transfer(
        cxt, NDMPD_DP_KIND_RESTORE,
        [](ndmpd_data_record *r) { r->block_read = kd::ndmpd::svc_datashmread; }, 1,
        "svc_datastartrecover:", status)) {
    case -1:
        return true;
    case 0:
        return false;
    }
    if (*byte_at(cxt->area, NDMPD_SA_SHM_DATA_PATH) == 0) {
        uint32_t body[4] = {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
        if (!SvcndmpdPost(cxt, NDMPD_POST_DATA_READ, body, sizeof body))
            tio__printf(7, "svc_datastartrecover:    error sending notify_data_read post\n");
    }
    if (extract && e.qtar__mark_start_time != nullptr) e.qtar__mark_start_time();
    if (index) d->index_active = 1;
    int exit_value = -1;
    e.dsread_and(routine, &exit_value);
    if (engine_left(status)) return true;
    if (index) SvcndmpdIndexSink(nullptr);
    if (engine_left(status)) return true;
    *status = exit_value > 0 ? exit_value : 0;
    g.exit_armed = false;
    return true;
}

} // namespace

extern "C" {

void ndmpdSetEngine(const ndmpd_engine *engine)
{
    g_engine = engine != nullptr ? *engine : ndmpd_engine{};
}

const ndmpd_engine *ndmpdGetEngine(void)
{
    return &g_engine;
}

void ndmpdDataEngineExit(int status)
{
    kd::ndmpd::DataGlobals &g = data_globals();
    if (status == 0) {
        tio__printf(7, "cvexit entered with 0 status!\n");
        status = NDMPD_SVC_EXIT_STATUS;
    }
    if (g.exit_armed) {
        if (g.exit_status == 0) {
            g.exit_status = status;
            kd::ndmpd::stats_record(g.exit_stats, true);
            g.exit_stats_taken = true;
        }
        return;
    }
    ndmpdSvcExit(ndmpdSvcGetCxt(0), status);
}

int ndmpdDataEngineExitStatus(void)
{
    const kd::ndmpd::DataGlobals &g = data_globals();
    return g.exit_armed ? g.exit_status : 0;
}

const bt_tree *ndmpdDataTrees(void)
{
    return data_globals().trees;
}

void ndmpdDataServiceInit(ndmpd_svc_context *cxt)
{
    ndmpdSvcSetExitHook(exit_hook);
    // What the engine prints goes to the DMA.
    cvtermio_set_vprintf_func(svc_dataoutput);
    svc_datareset(cxt);
}

int svc_datareset(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    const int old = d->init_done;
    d->operation = NDMPD_DATA_OP_NOOP;
    d->halt_reason = NDMPD_DATA_HALT_NA;
    d->bytes_processed = 0;
    // The index's byte offsets of a path count from the first byte of its
    // own stream: the catalog places each path's data window from offset 0.
    d->record_bytes = 0;
    d->est_bytes_remaining = 0;
    d->est_time_remaining = 0;
    d->read_offset = 0;
    d->read_length = 0;
    std::memset(d->listen_addr, 0, sizeof d->listen_addr);
    std::memset(d->peer_addr, 0, sizeof d->peer_addr);
    set_state(cxt, NDMPD_DATA_IDLE);
    d->listen_sock = -1;
    d->data_sock = -1;
    d->data_buffer = nullptr;
    d->end_of_backup = 0;
    d->init_done = 1;
    return old;
}

void svc_datacleanup(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    if (!d->init_done) {
        tio__printf(1, "svc_datacleanup:    suppressed (data not initialized)\n");
        return;
    }
    if (d->listen_sock >= 0) {
        ndmpdRemoveFileHandler(&d->handlers, d->listen_sock, NDMPD_SELECT_READ);
        tio__printf(1, "svc_datacleanup:    removed listen file handler\n");
        ::close(d->listen_sock);
        d->listen_sock = -1;
        tio__printf(1, "svc_datacleanup:    closed listen socket\n");
    }
    if (d->data_sock >= 0) kd::ndmpd::close_data_socket(cxt);
    kd::ndmpd::dsterm_dsma(cxt);
    d->init_done = 0;
    tio__printf(1, "svc_datacleanup:    init_done value is %d\n", d->init_done);
}

void svc_dataerror(ndmpd_svc_context *cxt, uint32_t reason)
{
    ndmpd_data_record *d = cxt->data;
    if (data_state(cxt) == NDMPD_DATA_HALTED || !d->init_done) {
        tio__printf(1, "svc_dataerror:    exited (already halted)\n");
        return;
    }
    set_state(cxt, NDMPD_DATA_HALTED);
    d->halt_reason = reason;
    if (SvcndmpdPost(cxt, NDMPD_POST_DATA_HALTED, &reason, sizeof reason))
        tio__printf(3, "svc_dataerror:    sent notify_data_halted to DMA\n");
    else
        tio__printf(7, "svc_dataerror:    error sending notify_data_halted request\n");
    unsigned char stats[NDMPD_STATS_V2_SIZE];
    kd::ndmpd::DataGlobals &g = data_globals();
    if (g.exit_stats_taken) {
        std::memcpy(stats, g.exit_stats, sizeof stats);
        g.exit_stats_taken = false;
        cvterm_ctrs(nullptr, nullptr, 1);
    } else {
        kd::ndmpd::stats_record(stats, true);
    }
    if (!SvcndmpdPost(cxt, NDMPD_POST_STAT_DATA_V2, stats, sizeof stats)) {
        tio__printf(7, "svc_dataerror: error sending notify_stat_data post\n");
        kd::ndmpd::mover_qmt_halt(cxt);
        return;
    }
    svc_datacleanup(cxt);
    // Inside a QMT mover the data service's end is the transfer's end.
    kd::ndmpd::mover_qmt_halt(cxt);
}

void svc_dataoutput(int level, const char *format, va_list args)
{
    char text[2000];
    std::vsnprintf(text, sizeof text, format, args);
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    if (cxt != nullptr) SvcndmpdLog(cxt, level | NDMPD_LOG_VERBATIM, 0, "%s", text);
}

} // extern "C"

void svc_datagetstateV2(ndmpd_svc_context *cxt)
{
    state_answer(cxt, 2, "svc_datagetstateV2");
}

void svc_datagetstateV3(ndmpd_svc_context *cxt)
{
    state_answer(cxt, 3, "svc_datagetstateV3");
}

void svc_datagetstate(ndmpd_svc_context *cxt)
{
    state_answer(cxt, 4, "svc_datagetstate");
}

void svc_dataabort(ndmpd_svc_context *cxt)
{
    tio__printf(3, "svc_dataabort:  bytes processed %llu\n",
                static_cast<unsigned long long>(cxt->data->bytes_processed));
    kd::ndmpd::data_answer_error(cxt, NDMP_NO_ERR);
    svc_dataerror(cxt, NDMPD_DATA_HALT_ABORTED);
    kd::ndmpd::data_qmt_leave(cxt, "svc_dataabort");
}

void svc_datastop(ndmpd_svc_context *cxt)
{
    tio__printf(3, "svc_datastop:  bytes processed %llu\n",
                static_cast<unsigned long long>(cxt->data->bytes_processed));
    kd::ndmpd::data_qmt_leave(cxt, "svc_datastop");
    svc_datacleanup(cxt);
    svc_datareset(cxt);
    kd::ndmpd::data_qmt_end(cxt);
    kd::ndmpd::data_answer_error(cxt, NDMP_NO_ERR);
}

void svc_datastartbackup(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    kd::ndmpd::DataGlobals &g = data_globals();
    uint32_t error = begin_operation(cxt, false, "svc_datastartbackup");
    if (error != NDMP_NO_ERR) return free_request();
    d->restore_mode = 0;
    const ndmpd_engine &e = g_engine;
    if (shmem_attached()) return qmt_backup(cxt);
    if (missing(cxt, e.qtar__get_block_buffer != nullptr, "qtar__get_block_buffer", "svc_datastartbackup") ||
        missing(cxt, e.create_archive != nullptr, "create_archive", "svc_datastartbackup") ||
        missing(cxt, e.qtar__init_dir_sort != nullptr, "qtar__init_dir_sort", "svc_datastartbackup") ||
        missing(cxt, e.qtar__records_used != nullptr, "qtar__records_used", "svc_datastartbackup") ||
        missing(cxt, e.qtar__clear_block_rest != nullptr, "qtar__clear_block_rest", "svc_datastartbackup") ||
        missing(cxt, e.qtar__next_block != nullptr, "qtar__next_block", "svc_datastartbackup"))
        return free_request();
    // Only the last image of a tape ends with the end-of-backup record.
    const bool last_image = (g.trees->flags3 & BT_IS_LAST) != 0;
    if (last_image &&
        (missing(cxt, e.qtar__start_header != nullptr, "qtar__start_header", "svc_datastartbackup") ||
         missing(cxt, e.qtar__finish_header != nullptr, "qtar__finish_header", "svc_datastartbackup")))
        return free_request();
    const int32_t backup_time = static_cast<int32_t>(std::time(nullptr));
    int status = 0;
    if (!run_backup(cxt, last_image, backup_time, &status)) return free_request();
    if (status == 0) {
        tio__printf(7, "svc_datastartbackup:    backup for \"%s\" successful\n", g.trees->name);
        svc_dataerror(cxt, NDMPD_DATA_HALT_SUCCESSFUL);
    } else {
        tio__printf(7, "svc_datastartbackup:    backup for \"%s\" failed, status %d\n",
                    g.trees->name, status);
        svc_dataerror(cxt, static_cast<uint32_t>(status) | NDMPD_DATA_HALT_ENGINE);
    }
    free_request();
}

void svc_datastartrecover(ndmpd_svc_context *cxt)
{
    ndmpd_data_record *d = cxt->data;
    kd::ndmpd::DataGlobals &g = data_globals();
    uint32_t error = begin_operation(cxt, true, "svc_datastartrecover");
    if (error != NDMP_NO_ERR) return free_request();
    d->restore_mode = 1;
    const ndmpd_engine &e = g_engine;
    // A QMT piece goes to the client's blocks, neither to files nor to an
    // index.
    const bool qmt = shmem_attached() != 0;
    const bool extract = !qmt && (!g.kdn_args || (e.kd_extr != nullptr && e.kd_extr()));
    const bool index = !qmt && !extract && e.kd_index != nullptr && e.kd_index();
    ndmpd_entry_routine routine = qmt       ? kd::ndmpd::data_qmt_extract
                                  : extract ? e.extract_archive
                                  : index ? e.qtar__index_archive_entry
                                          : e.qtar__list_archive_entry;
    const char *routine_name = qmt       ? "shmem_extract_archive"
                               : extract ? "extract_archive"
                               : index ? "qtar__index_archive_entry"
                                       : "qtar__list_archive_entry";
    if (missing(cxt, e.qtar__get_block_buffer != nullptr, "qtar__get_block_buffer", "svc_datastartrecover") ||
        missing(cxt, e.dsread_and != nullptr, "dsread_and", "svc_datastartrecover") ||
        missing(cxt, routine != nullptr, routine_name,
                "svc_datastartrecover"))
        return free_request();
    int status = 0;
    if (!run_recover(cxt, qmt, extract, index, routine, &status)) return free_request();
    if (qmt) kd::ndmpd::data_qmt_unwind(cxt);
    if (status == 0 && data_state(cxt) == NDMPD_DATA_ACTIVE) {
        tio__printf(3, "svc_datastartrecover:    completed successfully\n");
        svc_dataerror(cxt, NDMPD_DATA_HALT_SUCCESSFUL);
    } else {
        tio__printf(7, "svc_datastartrecover:    failed with internal error\n");
        svc_dataerror(cxt, NDMPD_DATA_HALT_INTERNAL_ERROR);
    }
    free_request();
    tio__printf(1, "svc_datastartrecover:    exited\n");
}
