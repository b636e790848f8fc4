// Reading the volume label at the tape's current position: one block, a
// "###LABEL" tar header and the label body, after which the tape is put
// back where it was.
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace
{

constexpr const char kBufTag[] = "QDV/buf";
// Counted in 512-byte units: 128 * 512 is 65536, the same as kLargeRequest, so a first read
// without a hint asks for at most 65536 bytes.
constexpr int kDefaultFactor = 128;
constexpr int kLargeRequest = 65536;

// Owns one block under kBufTag. allocate drops the block it held, so the second read can reuse the
// object, and the destructor covers the early returns.
struct Buffer {
    unsigned char *data = nullptr;
    ~Buffer() { reset(); }
    bool allocate(int size)
    {
        reset();
        data = static_cast<unsigned char *>(mm__calloc(kBufTag, 1, size));
        return data != nullptr;
    }
    void reset()
    {
        if (data != nullptr) mm__free(kBufTag, data);
        data = nullptr;
    }
};

int max_blocking_factor()
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_MEDIA, 0, &record, &err) || record == nullptr)
        return kDefaultFactor;
    return static_cast<cvcf_media_record *>(record)->max_blocking_factor;
}

// err and moved are independent: a failed attempt can still have moved the tape, and the caller
// then has to put it back.
struct Attempt {
    bool moved = false;
    int found = 0; // block size found
    int err = 0;
};

/* One read of the label block. */
Attempt read_label_block(int handle, int hint, unsigned char *label)
{
    Attempt a;
    int factor = max_blocking_factor();
    int64_t max_block = int64_t(factor) * 512;
    // A hint is asked for as it is. Without one, a factor of 64 asks for 32768 bytes, and a factor
    // of 200 for 65536 rather than 102400; a longer block is left to the second read below.
    int request = hint != 0 ? hint : (factor <= kDefaultFactor ? int(max_block) : kLargeRequest);
    // The second test also catches a negative hint and a configured factor of zero or less.
    if (hint > max_block || request <= 0) {
        a.err = QDV_ERR_BLOCK_TOO_BIG;
        return a;
    }
    Buffer buf;
    if (!buf.allocate(request)) {
        a.err = 12;
        return a;
    }
    int bytes = 0, block_len = 0, checks = 0;
    qdv__read(handle, buf.data, request, &bytes, &block_len, &checks, &a.err);
    // Nothing was read, yet the tape is not blank: block_len now gives the size to ask for, so the
    // tape is stepped back over the block and read again.
    if (a.err == WST_ERR_CHECK_CONDITION && (checks & WST_CHK_NO_DATA_READ) &&
        !(checks & WST_CHK_BLANK_TAPE)) {
        buf.reset();
        int e = 0;
        // The block was passed and could not be stepped back over, hence moved. Once the step back
        // works, the two returns below leave moved false, because the tape is already where it
        // was.
        if (!qdv__space(handle, WST_OP_BSR, 1, &e)) {
            a.moved = true;
            a.err = e;
            return a;
        }
        // The drive reports a block of its own length; one beyond the policy
        // is refused before its buffer is made.
        if (block_len <= 0 || block_len > max_block) {
            a.err = block_len <= 0 ? QDV_ERR_NOT_TAR_HEADER : QDV_ERR_BLOCK_TOO_BIG;
            return a;
        }
        request = block_len;
        if (!buf.allocate(request)) {
            a.err = 12;
            return a;
        }
        qdv__read(handle, buf.data, request, &bytes, &block_len, &checks, &a.err);
    }
    a.moved = qdv__moved_tape(checks, a.err) != 0;
    // A blank tape goes on even if nothing moved, so that its check condition becomes
    // QDV_ERR_BLANK.
    if (!a.moved && !(checks & WST_CHK_BLANK_TAPE)) return a;
    if (a.err == WST_ERR_CHECK_CONDITION) {
        if (checks & WST_CHK_BLANK_TAPE)
            a.err = QDV_ERR_BLANK;
        else if (checks & WST_CHK_FILEMARK)
            a.err = QDV_ERR_FILEMARK;
    }
    if (a.err != 0) return a;
    // Summed in 64 bits and capped for the int field. It is stored before the block is judged,
    // since the caller takes it as the hint of its next attempt.
    int64_t found = int64_t(bytes) + block_len;
    a.found = int(std::min<int64_t>(found, INT32_MAX));
    cvu_tar_header header{};
    int e = 0;
    // The size tests come before the header is parsed. A block shorter than the request fails even
    // if it holds a label: 32768 bytes on a request of 65536 give QDV_ERR_NOT_TAR_HEADER, and the
    // retry asks for the size found.
    if (found > max_block)
        a.err = QDV_ERR_BLOCK_TOO_BIG;
    else if (bytes < request || found % 512 != 0)
        a.err = QDV_ERR_NOT_TAR_HEADER;
    else if (!cvu__exttoint_header(buf.data, &header, &e))
        a.err = QDV_ERR_NOT_TAR_HEADER;
    else if (std::strcmp(header.name, QVL_LABEL_NAME) != 0)
        a.err = QDV_ERR_INVALID_LABEL;
    // A block that passes the header check but cannot hold the body is not
    // read beyond.
    else if (bytes < QVL_LABEL_BLOCK_MIN)
        a.err = QDV_ERR_NOT_TAR_HEADER;
    else
        std::memcpy(label, buf.data + CVU_TAR_BLOCK, QVL_LABEL_SIZE);
    return a;
}

} // namespace

// block_size goes in as the size to ask for (0 for none) and comes out as the size found. If a
// label was read but the tape cannot be put back, valid stays 1, pos_lost is set and the result is
// 0.
int qdv__read_label(int handle, void *label, int *valid, int *pos_lost, int *block_size, int *err)
{
    *err = 0;
    *valid = *pos_lost = 0;
    int hint = *block_size;
    *block_size = 0;
    int state = 0, e = 0;
    if (wst__dev_state(handle, &state, &e) && !(state & WST_STATE_ONLINE)) {
        *err = QDV_ERR_NOT_IN_SERVICE;
        return 0;
    }
    bool at_bot = (state & WST_STATE_BOT) != 0;
    qdv_tape_pos pos{};
    if (!at_bot) qdv__read_pos(handle, &pos, &e);
    // A retry follows just the two errors that a wrong request size can cause, with the size found
    // as the new hint; any other outcome ends the loop.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Attempt a = read_label_block(handle, hint, static_cast<unsigned char *>(label));
        *block_size = a.found;
        *err = a.err;
        if (!a.moved) {
            if (at_bot) qdv__rewind(handle, &e);
            return 0;
        }
        if (a.err == 0) *valid = 1;
        bool back;
        if (at_bot) {
            back = qdv__rewind(handle, &e);
        } else if (pos.length > 0) {
            back = qdv__set_pos(handle, &pos, &e);
        } else {
            // Without a saved position, one record back is the way. Meeting a filemark or the end
            // of the medium counts as being back.
            back = qdv__space(handle, WST_OP_BSR, 1, &e) || e == QDV_ERR_FILEMARK ||
                   e == QDV_ERR_MEDIA_LIMIT;
        }
        if (!back) {
            *pos_lost = 1;
            // The label's own error outranks the one from repositioning.
            if (*err == 0) *err = e;
            return 0;
        }
        if (a.err != QDV_ERR_NOT_TAR_HEADER && a.err != QDV_ERR_INVALID_LABEL) return a.err == 0;
        hint = a.found;
    }
    return 0;
}
