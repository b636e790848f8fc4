// KDN MOVER_ARGS: what a DMA of this product tells the mover before it
// listens (its QMT area, its job, the interface the data side prefers),
// kept in the mover's area for the service to read.
#include <algorithm>
#include <cstring>

#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/ndmpd_area.h"
#include "programs/kdndmpd/services/ndmpd_mover.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

// The fields' room in the area, terminator included.
constexpr size_t kNameRoom = NDMPD_SA_PNI - NDMPD_SA_DATA_PATH_NAME;
constexpr size_t kPniRoom = 256;

void copy_text(ndmpd_area *area, int offset, size_t room, const char *value)
{
    const size_t n = std::min(std::strlen(value), room - 1);
    std::memcpy(area + offset, value, n);
    area[offset + n] = 0;
}

} // namespace

void ndmpdKdnMoverArgs(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    ndmp_error_reply reply{NDMP_NO_ERR};
    ndmpd_area *area = s != nullptr ? s->mover_area : nullptr;
    if (area == nullptr || *kd::ndmpd::byte_at(area, NDMPD_SA_STARTED) == 0 ||
        kd::ndmpd::field<uint32_t>(area, NDMPD_SA_MOVER_STATE) != NDMPD_MOVER_IDLE) {
        reply.error = NDMP_ILLEGAL_STATE_ERR;
    } else {
        const auto *args = static_cast<const ndmp_kdn_pval_list *>(body);
        for (uint32_t i = 0; i < args->pvals_len; ++i) {
            const ndmp_pval &p = args->pvals_val[i];
            if (p.name == nullptr || p.value == nullptr) continue;
            if (std::strcmp(p.name, "SHMID") == 0) {
                copy_text(area, NDMPD_SA_DATA_PATH_NAME, kNameRoom, p.value);
                *kd::ndmpd::byte_at(area, NDMPD_SA_QMT_SESSION) = 1;
            } else if (std::strcmp(p.name, "JOBID") == 0) {
                tio__printf(3, "ndmpdKdnMoverArgs: job ID is %s\n", p.value);
            } else if (std::strcmp(p.name, "PNI") == 0) {
                copy_text(area, NDMPD_SA_PNI, kPniRoom, p.value);
            }
        }
    }
    if (ndmpSendReply(conn, reply.error, &reply) != 0)
        tio__printf(1, "ndmpdKdnMoverArgs: error sending ndmp_kdn_mover_args reply.\n");
}
