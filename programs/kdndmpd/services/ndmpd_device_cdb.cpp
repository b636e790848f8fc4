// A command block of SCSI_EXECUTE_CDB and TAPE_EXECUTE_CDB on an open
// device.
#include <cstdio>
#include <cstring>

#include "core/devices/devices.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/services/ndmpd_device.h"

namespace
{

// Runs one SCSI command block on an open device and turns the outcome into an NDMP reply.
// common_execute_cdb checks the request, prepares the data buffer, sends the command and then maps
// the device layer's result to a SCSI status or an NDMP error. The buffers it leaves in the reply
// are marked in made, and the caller passes that value to common_free_cdb once the reply is done
// with. The function returns 1 even on failure, so callers have to look at reply->error.
constexpr const char kDataInTag[] = "CVndmpd/scsi/executeCdb";
constexpr const char kSenseTag[] = "CVndmpd/scsi/sensebuf";

// Builds a word with the first byte highest, whatever the host's order: 12 00 00 00 in hexadecimal
// becomes 0x12000000.
uint32_t word(const unsigned char *c, int at)
{
    return uint32_t(c[at]) << 24 | uint32_t(c[at + 1]) << 16 | uint32_t(c[at + 2]) << 8 | c[at + 3];
}

// The bytes moved are those asked for less the residue: 512 with a residue of 112 gives 400. A
// negative residue, or one above the request, is disregarded and the full length is reported,
// which keeps the subtraction from wrapping.
uint32_t done(uint32_t asked, int32_t resid)
{
    return resid > 0 && uint32_t(resid) <= asked ? asked - uint32_t(resid) : asked;
}

} // namespace

extern "C" {

int common_execute_cdb(int handle, uint32_t max_xfer, char *text, int *made,
                       const ndmp_execute_cdb_request *request, ndmp_execute_cdb_reply *reply)
{
    std::memset(reply, 0, sizeof *reply);
    *made = 0;
    text[0] = '\0';
    // A max_xfer of 0 means that the device states no limit; a larger value than NDMPD_XFER_LIMIT
    // is cut down to it.
    const uint32_t limit =
        max_xfer > 0 && max_xfer < NDMPD_XFER_LIMIT ? max_xfer : NDMPD_XFER_LIMIT;
    int direction = WST_RAW_NONE;
    unsigned char *data = nullptr;
    uint32_t length = 0;
    if (request->cdb_len > NDMPD_CDB_MAX || request->cdb_len == 0 || request->cdb_val == nullptr) {
        reply->error = NDMP_ILLEGAL_ARGS_ERR;
        return 1;
    }
    // Data-in wins when both flags are set. Its buffer is allocated here, while a data-out buffer
    // remains the request's, which is why the error paths below free data only for WST_RAW_IN.
    if (request->flags & NDMPD_CDB_DATA_IN) {
        if (request->datain_len > limit) {
            tio__printf(6, "common_execute_cdb: data-in length %u above the limit %u\n",
                        request->datain_len, limit);
            reply->error = NDMP_ILLEGAL_ARGS_ERR;
            return 1;
        }
        length = request->datain_len;
        if (length > 0) {
            data =
                static_cast<unsigned char *>(mm__calloc(kDataInTag, 1, static_cast<int>(length)));
            if (data == nullptr) {
                tio__printf(7, "out of memory\n");
                reply->error = NDMP_NO_MEM_ERR;
                return 1;
            }
        }
        direction = WST_RAW_IN;
    } else if (request->flags & NDMPD_CDB_DATA_OUT) {
        data = reinterpret_cast<unsigned char *>(request->dataout_val);
        length = request->dataout_val != nullptr ? request->dataout_len : 0;
        direction = WST_RAW_OUT;
    }
    // The zero padding gives defined bytes to all three words even when the command has only 6
    // bytes.
    unsigned char cdb[NDMPD_CDB_MAX] = {};
    std::memcpy(cdb, request->cdb_val, request->cdb_len);
    wst_status st{};
    // 0x08 and 0x0A are the 6-byte tape read and write. They go through the layer's own read and
    // write, which get the length of the request's data rather than the command bytes.
    if (cdb[0] == 0x08 || cdb[0] == 0x0A)
        wst__exec(handle, cdb[0] == 0x08 ? WST_OP_READ : WST_OP_WRITE, data,
                  static_cast<int>(length), 0, &st);
    else
        wst_raw_cmd(handle, direction, word(cdb, 0), word(cdb, 4), word(cdb, 8),
                    length > 0 ? data : nullptr, static_cast<int>(length), &st);
    char etext[256];
    if (st.code == WST_ERR_BUSY) {
        // 8 is the SCSI status BUSY and 2, below, is CHECK CONDITION. Both leave reply->error at
        // zero, since the command did reach the device.
        reply->status = 8;
    } else if (st.code == WST_ERR_CHECK_CONDITION || (st.code == 0 && st.checks != 0)) {
        // The layer takes some conditions (a file mark met, early warning)
        // for a clean result; the device still ended the command in a
        // check condition, and a DMA sending raw commands must see it.
        reply->status = 2;
        auto *sense = static_cast<unsigned char *>(mm__calloc(kSenseTag, 1, NDMPD_SENSE_SIZE));
        if (sense == nullptr) {
            if (direction == WST_RAW_IN) mm__free(kDataInTag, data);
            reply->error = NDMP_NO_MEM_ERR;
            return 1;
        }
        int sense_len = 0, err = 0;
        if (!wst__get_sense(handle, sense, NDMPD_SENSE_SIZE, &sense_len, &err)) {
            er__text(err, etext, sizeof etext);
            tio__printf(7, "scsi get sense failed - %s\n", etext);
            std::snprintf(text, 200, "SCSI get-sense failed - %.170s\n", etext);
            mm__free(kSenseTag, sense);
            if (direction == WST_RAW_IN) mm__free(kDataInTag, data);
            reply->error = NDMP_IO_ERR;
            return 1;
        }
        reply->ext_sense_len = static_cast<uint32_t>(sense_len > 0 ? sense_len : 0);
        reply->ext_sense_val = reinterpret_cast<char *>(sense);
        *made |= NDMPD_CDB_MADE_SENSE;
    } else if (st.code == WST_ERR_TIMED_OUT || st.code == WST_ERR_SELECT_TIMEOUT) {
        // made is still 0 on each error return, so the buffer has to be released here; the caller
        // would not know of it.
        if (direction == WST_RAW_IN) mm__free(kDataInTag, data);
        reply->error = NDMP_TIMEOUT_ERR;
        return 1;
    } else if (st.code != 0) {
        er__text(st.code, etext, sizeof etext);
        tio__printf(7, "NDMP EXECUTE CDB failed - %s\n", etext);
        // The cut at 170 keeps the text within its 200 bytes: 26 for the prefix, 170, the newline
        // and the NUL make 198.
        std::snprintf(text, 200, "NDMP_EXECUTE_CDB failed - %.170s\n", etext);
        if (direction == WST_RAW_IN) mm__free(kDataInTag, data);
        reply->error = NDMP_IO_ERR;
        return 1;
    }
    if (direction == WST_RAW_IN) {
        // A data-in request of length 0 has no buffer and reports 0 bytes, with no bit set in
        // made.
        reply->datain_len = data != nullptr ? done(length, st.resid) : 0;
        reply->datain_val = reinterpret_cast<char *>(data);
        if (data != nullptr) *made |= NDMPD_CDB_MADE_DATA_IN;
    } else if (direction == WST_RAW_OUT) {
        reply->dataout_len = done(length, st.resid);
    }
    return 1;
}

void common_free_cdb(int made, ndmp_execute_cdb_reply *reply)
{
    // The bits of made decide what is freed, each buffer under the tag it was allocated with.
    // Clearing the pointers keeps the reply from referring to freed memory.
    if (made & NDMPD_CDB_MADE_SENSE) mm__free(kSenseTag, reply->ext_sense_val);
    if (made & NDMPD_CDB_MADE_DATA_IN) mm__free(kDataInTag, reply->datain_val);
    reply->ext_sense_val = nullptr;
    reply->datain_val = nullptr;
}

} // extern "C"
