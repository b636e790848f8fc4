// The mover's handlers of the RDS requests.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_RDS_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_RDS_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/services/ndmpd_mover.h"
#endif

#include "programs/kdndmpd/services/ndmpd_service.h"

void svc_mover_rdssock_closed(ndmpd_svc_context *cxt);
void svc_mover_setrds_conn(ndmpd_svc_context *cxt);
// MOVER_LISTEN of type RDS or RDMA at version 4.
void svc_moverlisten_rds(ndmpd_svc_context *cxt, uint32_t type);

#endif
