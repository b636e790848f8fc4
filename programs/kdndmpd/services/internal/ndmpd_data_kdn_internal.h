// The data service's KDN handlers: the engine's options, the first
// section id, the key record and the logon.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_DATA_KDN_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_DATA_KDN_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd"
#endif

#include <cstdint>

#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"

void svc_datakdnargs(ndmpd_svc_context *cxt);
void svc_datakdnsetsectionoid(ndmpd_svc_context *cxt);
// The key record into the engine's encryption settings.
void svc_datakdnsetencrypt(ndmpd_svc_context *cxt);
// The password of the chosen local account checked through PAM, then the
// process takes the account's identity for good.
void svc_datakdnsetcredentials(ndmpd_svc_context *cxt);

// Prepares the engine for the request the options describe (the index
// output, the name type, the process's identity). *value: the ARGS
// answer's second word. Returns 1, or 0 with *err.
int dsinit(uint32_t *value, int rdma, int *err);

namespace kd::ndmpd
{

// The first section id of SET_SECTIONOID (0 until one came).
uint32_t first_section_oid();

} // namespace kd::ndmpd

#endif
