// Block reads and writes on the buffer's device, retried while the device
// layer says the operation may be repeated at once.
#include <algorithm>

#include "core/devices/devices.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_records.h"

namespace kd::qtar
{
int buffer_handle();
} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

int run(int op, void *buffer, int length, wst_status *status)
{
    int r;
    do {
        *status = wst_status{};
        r = wst__exec(buffer_handle(), op, buffer, length, 0, status);
    } while (r < 0 && wst__op_retryable(op, status, 0) == WST_RETRY_NOW);
    return r;
}

} // namespace

extern "C" int qtar__dev_write(const char *buffer, int length, wst_status *status)
{
    int r = run(WST_OP_WRITE, const_cast<char *>(buffer), length, status);
    if (r < 0 && status->code != 0 && status->code != WST_ERR_CHECK_CONDITION) {
        qtar__device_status_exit(status->code, 0);
        return -1;
    }
    if (r > 0) return r;
    return length - std::clamp(status->resid, 0, length);
}

extern "C" int qtar__dev_read(char *buffer, int length, wst_status *status)
{
    int r = run(WST_OP_READ, buffer, length, status);
    // Files answer with the bytes moved, drives with 0 and the residual.
    if (r > 0) return r;
    if (r == 0) return length - std::clamp(status->resid, 0, length);
    // A shorter block (or a file mark, or the end of a file) is a complete
    // read of what was there; a longer one is an error the caller sees.
    if (status->code == WST_ERR_CHECK_CONDITION && (status->checks & WST_CHK_INCORRECT_COUNT) &&
        status->resid >= 0 && status->resid <= length && !(status->checks & WST_CHK_BLANK_TAPE))
        return length - status->resid;
    qtar__device_status_exit(status->code, 0);
    return -1;
}
