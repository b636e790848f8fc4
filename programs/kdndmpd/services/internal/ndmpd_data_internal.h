// What the files of the data service share: its request codes, the
// process-wide values of the operation in progress, the service handlers
// the dispatch table binds and the transport the handlers call.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_DATA_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_DATA_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/services/ndmpd_data.h"
#endif

#include <cstdint>
#include <vector>

#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_data.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"

namespace kd::ndmpd
{

struct DataGlobals {
    // The first slot's header of the request being read (a recover's name
    // counts are read from it).
    std::vector<unsigned char> recover_header;
    np_env *env = nullptr;
    np_rname *names = nullptr;
    bt_tree *trees = nullptr;
    // While the engine runs its exit is armed: the exit records its status
    // here and returns, and the engine returns through its callers to the
    // start handler, which halts with it. 0: the engine has not left.
    bool exit_armed = false;
    int exit_status = 0;
    // The statistics as they stood at the exit: the halt reports them, not
    // what the engine counted while it returned.
    bool exit_stats_taken = false;
    unsigned char exit_stats[NDMPD_STATS_V2_SIZE] = {};
    // The block in transfer and its result: 0 pending, 1 done, -1 failed.
    unsigned char *block = nullptr;
    uint32_t block_size = 0;
    uint32_t block_done = 0;
    int result = 0;
    uint64_t bytes_sent = 0, bytes_received = 0;
    // KDN ARGS arrived: this system's DMA chose the recover's kind (extract,
    // index or list) in its options. Another maker's DMA sends none, and its
    // DATA_START_RECOVER means a restore.
    bool kdn_args = false;
};
DataGlobals &data_globals();

// The next slot of the request (first: the one at get, else waiting for
// the session to pass one). False when the wait failed.
bool data_take_slot(ndmpd_svc_context *cxt, const unsigned char **slot, bool first);
// Answers the session with the words of body.
void data_answer(ndmpd_svc_context *cxt, const void *body, size_t size);
void data_answer_error(ndmpd_svc_context *cxt, uint32_t error);

// Transport: the outbound TCP connection to one of the addresses (v4:
// host order), the blocks, the end of the connection.
struct MoverAddress {
    int family; // AF_INET, AF_INET6
    unsigned char addr[16];
    uint16_t port;
};
uint32_t data_connect_tcp(ndmpd_svc_context *cxt, const std::vector<MoverAddress> &addresses);
int set_datablocksize(ndmpd_svc_context *cxt);
int svc_datacreateconn(ndmpd_svc_context *cxt, const MoverAddress &mover, int *err);
// A connection to the mover from a port of [low, high] of this host, the
// ports tried as the mover's listen socket tries them (random picks the
// first), a busy one giving way to the next. The socket, or -1 with *err
// (NDMPD_CONNECT_ERR when high is below low, with its log line).
int data_connect_in_range(const MoverAddress &mover, int low, int high, int random, int *err);
void data_setup_peer_addr(ndmpd_svc_context *cxt);
int svc_datawrite(unsigned char *block, uint32_t size);
int svc_dataread(unsigned char *block, uint32_t size);
// The last image's end-of-backup record in a block of its own, passed on
// as the engine's blocks are; 0 when the engine had no record for it.
int svc_datawriteeob(ndmpd_svc_context *cxt, int32_t backup_time);
void dataWrite(void *cookie, int sock, unsigned ready);
void dataRead(void *cookie, int sock, unsigned ready);
int svc_datashmchk(void);
void close_data_socket(ndmpd_svc_context *cxt);

} // namespace kd::ndmpd

// The data service's handlers.
void svc_datagetstateV2(ndmpd_svc_context *cxt);
void svc_datagetstateV3(ndmpd_svc_context *cxt);
void svc_datagetstate(ndmpd_svc_context *cxt);
void svc_dataconnect(ndmpd_svc_context *cxt);
void svc_datastartbackup(ndmpd_svc_context *cxt);
void svc_datastartrecover(ndmpd_svc_context *cxt);
void svc_dataabort(ndmpd_svc_context *cxt);
void svc_datastop(ndmpd_svc_context *cxt);

#endif
