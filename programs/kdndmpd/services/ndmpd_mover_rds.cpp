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

namespace
{

constexpr uint32_t kPreconditionErr = 26;
constexpr uint32_t kConnectClosed = 1;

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
