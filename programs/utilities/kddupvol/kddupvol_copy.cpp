// The local copy: every block read from the input drive and written to the
// output drive, labels rewritten on the way, hardware encryption kept in
// step with the labels.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/messaging/message_output.h"
#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/text/hex.h"

namespace
{

constexpr int kAlign = 8192;
// With a pause of one second between tries, a drive that is busy or coming ready gets about five
// minutes.
constexpr int kRetries = 300;
// Lookup flag given to qse__get_key when the label's encryption state is the lower-case 'h'.
constexpr int kTransientKey = 16;

// The size is tested first, so the header check never looks at a block too short to hold a label.
bool is_label_block(const unsigned char *buf, int size)
{
    return size >= QVL_LABEL_BLOCK_MIN && qvl__label_header(buf);
}

// Both letters mean the data after the label is encrypted by the drive; they differ only in how
// dupvol__enable_hw_encryption looks up the key.
bool hardware_label(const unsigned char *label)
{
    const unsigned char s = label[QVL_LB_ENC_STATE];
    return s == 'H' || s == 'h';
}

// Labels with a blank or NUL marker are those dupvol__copy_local counts as files; other labels add
// to the label count only.
bool image_label(const unsigned char *label)
{
    const unsigned char m = label[QVL_LB_MARKER];
    return m == ' ' || m == '\0';
}

// The codes that say nothing about the drive's health: no log dump.
bool quiet_code(int code)
{
    switch (code) {
    case WST_ERR_BUSY:
    case WST_ERR_WRITE_PROTECTED:
    case WST_ERR_OFFLINE:
    case WST_ERR_GOING_OFFLINE:
    case WST_ERR_COMING_READY:
    case WST_ERR_IMMEDIATE_IN_PROGRESS:
    case WST_ERR_NOT_OPEN:
    case WST_ERR_MEDIA_CHANGE:
        return true;
    default:
        return false;
    }
}

// Allocates once, at the first read, with kAlign spare bytes so that an aligned start always fits.
void allocate_buffer(dupvol_run *run)
{
    if (run->buffer != nullptr) return;
    run->buffer_block =
        static_cast<unsigned char *>(mm__malloc("CVbu/open_archive/ar_block", run->max_transfer + kAlign));
    if (run->buffer_block == nullptr) {
        cverror("could not allocate memory for max_xfer=%d\n", run->max_transfer);
        dupvol__exit(DUPVOL_SYSTEM);
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(run->buffer_block);
    // The outer modulo keeps an aligned address where it is. An address 16 bytes past a boundary
    // moves up by 8176. buffer_block keeps the pointer as allocated, which is the one to free.
    run->buffer = run->buffer_block + (kAlign - at % kAlign) % kAlign;
}

// Leaving a backup image: both drives back to plain data.
void encryption_off(dupvol_run *run)
{
    if (run->in_hw) dupvol__disable_hw_encryption(run, &run->in);
    if (run->out_hw) dupvol__disable_hw_encryption(run, &run->out);
    run->hw_state = DUPVOL_HW_OFF;
}

} // namespace

// Compression stays on when the input is a file or its drive cannot be asked. A refusal by the
// output drive changes only how much fits, not the data, so it warns and the copy goes on.
extern "C" void dupvol__set_output_compression(dupvol_run *run)
{
    bool on = true;
    if (!run->in.is_file) {
        unsigned char info[WST_INFO_SIZE] = {};
        int err = 0;
        if (wst__info(run->in.handle, WST_INFO_SIZE, info, &err))
            on = (info[WST_INFO_FLAGS1] & WST_F1_COMPRESSION_ON) != 0;
    }
    // Set before the early return and whatever the drive answers, so dupvol__copy_local does not
    // try again at every block.
    run->compression_set = 1;
    if (run->out.is_file) return;
    int err = 0;
    if (!wst__set_mode(run->out.handle, WST_MODE_COMPRESSION, on ? 1 : 0, &err)) {
        cvwarn("unable to turn compression o%s - %s;\n", on ? "n" : "ff", er__get_error(err));
        cvwarnnt("         output will be %scompressed.\n", on ? "un" : "");
    } else if (run->debug) {
        cvprintf("Output is %scompressed\n", on ? "" : "un");
    }
}

namespace
{

// A block written: a check condition that only reports the early warning
// of the end of the medium is no failure.
void clear_media_limit(wst_status *st)
{
    // The bits must equal the early warning exactly. If another condition is reported with it, the
    // status stays a failure.
    if (st->code == WST_ERR_CHECK_CONDITION && st->checks == WST_CHK_MEDIA_LIMIT) *st = {};
}

} // namespace

// Reads one block and sorts the outcome into label, data, filemark, end or error. The block size
// is learned from the first block of each tape file and then demanded of the rest. Input
// decryption is switched here too, so it is right before the next read.
static void dupvol__read_block(dupvol_run *run, int *result, int *size, wst_status *st)
{
    // The size is unknown at the start of a tape file, so the read asks for max_transfer and a
    // shorter block is allowed.
    if (run->block_size == 0) {
        run->first_read_at_size = 1;
    }
    const int want = run->block_size == 0 ? run->max_transfer : run->block_size;
    // Once the file's block size is known a block of another size is a read
    // error: the device layer fails it and keeps its account for the
    // drive's log.
    const intptr_t exact = run->block_size == 0 ? 0 : WST_READ_EXACT;
    int n = -1;
    // Only busy and coming-ready are tried again. When the tries run out the code is still set,
    // and the block ends up as an error below.
    for (int i = 0; i < kRetries; ++i) {
        n = wst__exec(run->in.handle, WST_OP_READ, run->buffer, want, exact, st);
        if (st->code != WST_ERR_BUSY && st->code != WST_ERR_COMING_READY) break;
        sleep(1);
    }
    bool switch_off = false;
    *size = 0;
    // The drive may report its conditions with or without the check
    // condition code; the condition bits decide.
    const bool conditions = st->code == 0 || st->code == WST_ERR_CHECK_CONDITION;
    if (conditions && (st->checks & WST_CHK_FILEMARK)) {
        *st = {};
        *result = run->in.is_file || run->out.is_file ? DUPVOL_BLOCK_END : DUPVOL_BLOCK_FILEMARK;
        // What follows a filemark is a new tape file, which may begin with a label and may use
        // another block size.
        run->expect_label = 1;
        run->block_size = 0;
        switch_off = true;
    } else if (conditions && (st->checks & WST_CHK_BLANK_TAPE)) {
        *st = {};
        *result = DUPVOL_BLOCK_END;
        switch_off = true;
    } else if (conditions && (st->checks & WST_CHK_INCORRECT_COUNT)) {
        // resid is the part of the request not filled. With a request of 262144 and a resid of
        // 196608 the block size becomes 65536. A plain file may come up short at any read, since
        // its last piece need not fill a block. A negative or full resid goes to the error branch.
        if ((run->first_read_at_size || run->in.is_file) && st->resid > 0 && st->resid < want) {
            run->block_size = want - st->resid;
            *size = run->block_size;
            if (run->copying && run->debug) cvprintf("blksize: %d\n", run->block_size);
            *st = {};
            *result = DUPVOL_BLOCK_DATA;
        } else {
            // A block of another size inside a tape file: the copy would
            // not be the source volume.
            if (st->code == 0) st->code = WST_ERR_CHECK_CONDITION;
            *result = DUPVOL_BLOCK_ERROR;
            switch_off = true;
        }
    } else if (st->code == 0) {
        *size = n > 0 ? n : want;
        // A first block that fills the whole request reports no wrong count, so its size is fixed
        // here.
        if (run->block_size == 0) run->block_size = *size;
        *result = DUPVOL_BLOCK_DATA;
    } else {
        *result = DUPVOL_BLOCK_ERROR;
        switch_off = true;
    }
    // Only the first block after a filemark, or of the volume, can be a label. User data further
    // on that happens to look like one is copied unchanged.
    if (*result == DUPVOL_BLOCK_DATA) {
        run->first_read_at_size = 0;
        if (run->expect_label && is_label_block(run->buffer, *size)) *result = DUPVOL_BLOCK_LABEL;
        run->expect_label = 0;
    }
    // The data behind a hardware-encrypted label needs its key at the next read, so the input
    // drive is switched now. Any other label means plain data follows, and a key still in use is
    // dropped.
    if (*result == DUPVOL_BLOCK_LABEL) {
        const unsigned char *label = run->buffer + QVL_HEADER_SIZE;
        if (run->hw_state != DUPVOL_HW_OFF && run->debug)
            cvprintf("(rt)   encdec flag unexpectedly set to %d\n", run->hw_state);
        if (hardware_label(label))
            dupvol__enable_hw_encryption(run, &run->in, label);
        else
            switch_off = true;
    }
    if (switch_off && run->in_hw) dupvol__disable_hw_encryption(run, &run->in);
}

// Each call returns the same buffer, so a block must be written or copied out before the next call
// replaces it.
extern "C" unsigned char *dupvol__next_block(dupvol_run *run, int *result, int *size,
                                             wst_status *st)
{
    allocate_buffer(run);
    dupvol__read_block(run, result, size, st);
    return run->buffer;
}

// Returns only when the code is 0. The drive's log is dumped only while the handle is open and
// only for codes that may point at a fault in the drive or medium.
extern "C" void dupvol__check_status(dupvol_device *dev, const wst_status *status, const char *op)
{
    if (status->code == 0) return;
    cverror("error performing %s operation: %s\n", op, er__get_error(status->code));
    if (!quiet_code(status->code) && dev->handle >= 0) {
        int length = 0, err = 0;
        wst__dump_log(dev->handle, WST_DUMP_DEFAULT, nullptr, 0, &length, &err);
    }
    dupvol__exit(DUPVOL_DEVICE);
}

// Takes algorithm, client UUID and key hash from the label, looks the key up and loads it into the
// drive. It must get the label's source fields, which is why dupvol__copy_local keeps a copy in
// hw_label.
extern "C" void dupvol__enable_hw_encryption(dupvol_run *run, dupvol_device *dev,
                                             const unsigned char *label)
{
    char text[48] = {};
    std::memcpy(text, label + QVL_LB_ENC_ALGORITHM, 11);
    text[11] = '\0';
    int algorithm = 0, err = 0;
    if (!qse__decode_idmap(QSE_IDMAP_ALGORITHM_UPPER, text, &algorithm, &err))
        dupvol__fatal(DUPVOL_ENCRYPTION, "can't enable encryption - %s\n", er__get_error(err));
    std::memcpy(text, label + QVL_LB_CLIENT_UUID, QVL_LW_UUID);
    text[36] = '\0';
    uu_uuid host{};
    // A UUID field that cannot be read does not stop the run; the key is then looked up under the
    // nil UUID.
    if (!uu__from_string(&host, text, &err)) host = uu__nil;
    char hex[42] = {};
    std::memcpy(hex, label + QVL_LB_ENC_HASH, 41);
    hex[40] = '\0';
    unsigned char hash[QSE_HASH_SIZE] = {};
    int size = int(sizeof hash);
    // size goes in as the room in hash and comes back as the bytes converted. A field that is not
    // hex, or gives fewer bytes than a full hash, ends the run.
    if (!util__hex_to_bin(hex, hash, &size) || size != int(sizeof hash))
        dupvol__fatal(DUPVOL_ENCRYPTION, "can't find encryption key - %s\n", "bad key hash");
    qse_key key{};
    const int flags = label[QVL_LB_ENC_STATE] == 'h' ? kTransientKey : 0;
    if (!qse__get_key(&host, algorithm, hash, flags, &key, &err)) {
        if (err == QSE_ERR_KEY_NOT_FOUND || err == QSE_ERR_NO_KEYSTORE)
            dupvol__fatal(DUPVOL_ENCRYPTION, "can't find encryption key - %s\n",
                          er__get_error(err));
        dupvol__fatal(DUPVOL_ENCRYPTION, "can't enable encryption - %s\n", er__get_error(err));
    }
    const bool on = wst__set_hwencryption(dev->handle, 1, key.material, &err) != 0;
    // The key is wiped before the result is examined, because the failure path ends the run and
    // would leave it in memory. explicit_bzero is used since a compiler may drop a plain memset of
    // a variable no longer read.
    explicit_bzero(&key, sizeof key);
    if (!on) dupvol__fatal(DUPVOL_ENCRYPTION, "can't enable encryption - %s\n", er__get_error(err));
    // Each drive has its own flag, because input and output are switched at different moments
    // around a label.
    if (dev == &run->in) run->in_hw = 1;
    else run->out_hw = 1;
    run->hw_state = DUPVOL_HW_ON;
}

// A refusal by the drive does not end the run. The message, with the outcome of the first
// switch-off, is printed once per run for both drives together.
extern "C" void dupvol__disable_hw_encryption(dupvol_run *run, dupvol_device *dev)
{
    int err = 0;
    if (dev->handle >= 0) wst__set_hwencryption(dev->handle, 0, nullptr, &err);
    if (!run->hw_off_reported) {
        cvprintf("Disabling hardware encryption - %s\n", er__get_error(err));
        run->hw_off_reported = 1;
    }
    if (dev == &run->in) run->in_hw = 0;
    else run->out_hw = 0;
    run->hw_state = DUPVOL_HW_OFF;
}

namespace
{

// The output's filemark for the input's last one, written once the block
// after it is known: before more of the volume it may stay in the drive's
// buffer, and only the last one (or one before a read error) waits for the
// data to reach the medium. A drive that puts every filemark on the
// medium stops the copy at every image until its data is written.
void write_filemark(dupvol_run *run, int next_result)
{
    // A second filemark counts as the end here. For data, filemark, label the mark may stay
    // buffered; for filemark, filemark the first one waits for the medium.
    const bool more = next_result == DUPVOL_BLOCK_DATA || next_result == DUPVOL_BLOCK_LABEL;
    // A status of its own, so that the result of the read just made is still there for the
    // caller's error report.
    wst_status st{};
    wst__exec(run->out.handle, WST_OP_WFM, nullptr, 1, more ? WST_WFM_IMMEDIATE : 0, &st);
    clear_media_limit(&st);
    dupvol__check_status(&run->out, &st, "write filemark");
}

} // namespace

// Each pass reads a block, writes a filemark still owed from the pass before, and then handles the
// block. Device failures and signals end the run inside the calls, so returning means the volume
// was copied to its end.
extern "C" void dupvol__copy_local(dupvol_run *run)
{
    // The start of the volume is treated like the start of any tape file: block size unknown,
    // label possible.
    run->block_size = 0;
    run->expect_label = 1;
    run->copying = 1;
    bool filemark_due = false;
    for (;;) {
        // Signals are looked at between blocks, so a stop never cuts a block in half.
        dupvol__check_signal();
        int result = 0, size = 0;
        wst_status st{};
        unsigned char *buf = dupvol__next_block(run, &result, &size, &st);
        if (!run->compression_set) dupvol__set_output_compression(run);
        // The owed filemark goes out before the block just read, which keeps the order of the
        // source. Nothing is transferred for it, so the buffer still holds that block.
        if (filemark_due) {
            write_filemark(run, result);
            filemark_due = false;
        }
        switch (result) {
        case DUPVOL_BLOCK_LABEL: {
            unsigned char *label = buf + QVL_HEADER_SIZE;
            run->labels++;
            if (image_label(label)) run->files++;
            // Pending means the output drive is switched only after this label is written, so the
            // label itself stays readable without a key. This replaces the state set when the
            // input drive was switched during the read.
            if (hardware_label(label)) {
                run->hw_state = DUPVOL_HW_PENDING;
                // Must come before dupvol__make_label, which rewrites the label in the buffer.
                std::memcpy(run->hw_label, label, QVL_LABEL_SIZE);
            } else if (run->out_hw) {
                dupvol__disable_hw_encryption(run, &run->out);
            }
            if (!dupvol__make_label(run, label))
                dupvol__fatal(DUPVOL_SYSTEM, "can not modify volume label\n");
        }
            [[fallthrough]];
        case DUPVOL_BLOCK_DATA:
            // Labels and data are written with the size they were read with, so the copy keeps the
            // source's block structure.
            wst__exec(run->out.handle, WST_OP_WRITE, buf, size, 0, &st);
            clear_media_limit(&st);
            dupvol__check_status(&run->out, &st, "write");
            // Label blocks count as well as data; filemarks do not.
            run->bytes += uint64_t(size);
            // The label is now on the output, so everything from the next block on is encrypted
            // with its key.
            if (run->hw_state == DUPVOL_HW_PENDING)
                dupvol__enable_hw_encryption(run, &run->out, run->hw_label);
            break;
        case DUPVOL_BLOCK_FILEMARK:
            run->filemarks++;
            encryption_off(run);
            if (run->out.is_file) {
                run->copying = 0;
                return;
            }
            // How the mark is written depends on what follows it, so it waits for the next read.
            filemark_due = true;
            break;
        // A filemark still owed was already written above, so the copy also ends with the source's
        // last one.
        case DUPVOL_BLOCK_END:
            encryption_off(run);
            run->copying = 0;
            return;
        default:
            // Encryption goes off first because dupvol__check_status ends the run for a failed
            // read and would leave the drives switched on.
            encryption_off(run);
            dupvol__check_status(&run->in, &st, "read");
            run->copying = 0;
            return;
        }
    }
}
