// The mover's KDN RDSSOCK_CLOSED and MOVER_SETCONN. No RDS or RDMA
// transport exists on this platform, so the mover never holds an RDS
// connection: a closed RDS socket ends the transfer at once and a peer
// address has nothing to be set on.
#include <cstring>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_rds_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_mover.h"
#include "programs/kdndmpd/services/ndmpd_mover_bodies.h"
#include "programs/kdndmpd/services/ndmpd_rdma.h"

namespace
{

constexpr uint32_t kPreconditionErr = 26;
constexpr uint32_t kConnectClosed = 1;

// The mover's RDMA buffers: one process, one list.
ndmpd_rdma_list g_rdma{};

void answer(ndmpd_svc_context *cxt, uint32_t error)
{
    ndmpdSvcReply(cxt, &error, sizeof error);
}

} // namespace

void svc_mover_rdssock_closed(ndmpd_svc_context *cxt)
{
    *kd::ndmpd::byte_at(cxt->area, NDMPD_SA_RDS_CLOSED) = 1;
    answer(cxt, NDMP_NO_ERR);
    svc_movererror(cxt, kConnectClosed);
}

void svc_mover_setrds_conn(ndmpd_svc_context *cxt)
{
    if (cxt->mover->rds == nullptr) {
        tio__printf(1, "svc_mover_setrds_conn:    no RDS connection\n");
        return answer(cxt, kPreconditionErr);
    }
    answer(cxt, NDMP_NO_ERR);
}

void svc_moverlisten_rds(ndmpd_svc_context *cxt, uint32_t type)
{
    ndmpd_mover_record *m = cxt->mover;
    m->rdma = type == NDMP_ADDR_RDMA ? 1 : 0;
    if (m->rdma) {
        int err = 0;
        ndmpdRdmaBufFree(&g_rdma);
        if (!ndmpdRdmaBufInit(&g_rdma, m->record_size, 0, 1, &err)) {
            tio__printf(7, "svc_moverlisten:    trouble setting up RDS/RDMA buffers, error %d\n",
                        err);
            return answer(cxt, NDMP_NO_MEM_ERR);
        }
        m->rdma_buffers = &g_rdma;
    }
    // The transport makes no socket here: the listen answers its one
    // address and the mover is ACTIVE without a data connection.
    kd::ndmpd::set_mover_state(cxt, NDMPD_MOVER_ACTIVE);
    struct {
        ndmpd_addr_list_header h;
        ndmpd_tcp_entry e;
    } a{{NDMP_NO_ERR, type, 1, 1}, {0, 0, 0}};
    ndmpdSvcReply(cxt, &a, sizeof a);
}
