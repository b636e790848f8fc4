// What the session's services queue for the DMA.
#include "programs/kdndmpd/internal/ndmpd_internal.h"

namespace kd::ndmpd
{

bool forward_posts(ndmpd_session *)
{
    // No service process is started by this build: nothing is queued.
    return true;
}

} // namespace kd::ndmpd
