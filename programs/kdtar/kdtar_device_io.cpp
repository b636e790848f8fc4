// Block reads and writes on the buffer's device, retried while the device
// layer says the operation may be repeated at once; a written block's
// position goes to the index when positions are kept per block.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/devices/devices.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_records.h"

namespace kd::qtar
{
int buffer_handle();
void set_last_status(int status);
int device_exec(int op, void *buffer, int count, intptr_t parm, wst_status *status);
void device_failed(int code);
} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

// Errors a drive gives in the ordinary course; any other leaves its
// entry in the device's hardware error log.
bool expected(int code)
{
    return code == 0 || code == WST_ERR_CHECK_CONDITION || code == WST_ERR_NOT_OPEN ||
           code == WST_ERR_BUSY || code == WST_ERR_NOT_READY;
}

int run(int op, void *buffer, int length, wst_status *status)
{
    return device_exec(op, buffer, length, 0, status);
}

} // namespace

namespace kd::qtar
{

int device_exec(int op, void *buffer, int count, intptr_t parm, wst_status *status)
{
    int r;
    do {
        *status = wst_status{};
        r = wst__exec(buffer_handle(), op, buffer, count, parm, status);
    } while (r < 0 && wst__op_retryable(op, status, 0) == WST_RETRY_NOW);
    if (r < 0) device_failed(status->code);
    return r;
}

void device_failed(int code)
{
    if (expected(code)) return;
    int length = 0, err = 0;
    wst__dump_log(buffer_handle(), WST_DUMP_DEFAULT, nullptr, 0, &length, &err);
}

} // namespace kd::qtar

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

extern "C" int qtar__write_dev_block(const char *buffer, int length, wst_status *status)
{
    const qtar_drive *d = qtar__drive();
    char where[QTAR_POSITION_TEXT] = "";
    bool track = d->block_positions && d->extensions && qtar__index_is_open();
    if (track) {
        wst_status pst{};
        if (!qtar__read_position(where, &pst)) {
            // After a reset the drive no longer stands where the image
            // goes on: writing there would overwrite what is on tape.
            if (pst.code == WST_ERR_DEVICE_RESET) {
                *status = pst;
                set_last_status(QTAR_STATUS_UNEXPECTED);
                cverror("write failed: %s\n", er__get_error(pst.code));
                return -1;
            }
            where[0] = 0;
        }
    }
    int wrote = qtar__dev_write(buffer, length, status);
    if (wrote <= 0) {
        cverror("write failed: %s\n",
                status->code ? er__get_error(status->code) : "no error text returned");
        return wrote;
    }
    if (status->checks & WST_CHK_MEDIA_LIMIT) qtar__set_record_state(QTAR_RECORDS_END_OF_VOLUME);
    // The block begins at record 0 of the position taken before it.
    if (track && where[0]) {
        std::snprintf(where + std::strlen(where), 5, "%04X", 0);
        qtar__index_write('p', where);
    }
    return wrote;
}
