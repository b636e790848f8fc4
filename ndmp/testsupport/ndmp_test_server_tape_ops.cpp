// The tape operations of the NDMP test server's tape service (see
// ndmp_test_server_tape_ops.h).
#include "ndmp/testsupport/ndmp_test_server_tape_ops.h"

#include <algorithm>
#include <cstdint>

namespace kd_test
{

namespace
{

// Turns tape requests into SCSI command blocks for the installed drive and works out from each
// answer what happened and where the tape now stands. Commands go through run, mostly by way of
// run6; the decoded Answer then either updates the file and block numbers or is turned into an
// NDMP error by mapped. All operations share this one tape, so the drive must be installed before
// tape_open, and tape_open must succeed before records or motions can be sent. Writing leaves a
// pending filemark that a later motion or tape_close puts on the tape first.
Tape g_tape;

// SCSI commands and sense keys the operations use.
constexpr unsigned char kTestUnitReady = 0x00, kRewind = 0x01, kRead6 = 0x08, kWrite6 = 0x0A,
                        kWriteFilemarks = 0x10, kSpace = 0x11, kModeSense6 = 0x1A,
                        kLoadUnload = 0x1B, kReadPosition = 0x34;
constexpr unsigned char kSpaceBlocks = 0, kSpaceFilemarks = 1;
constexpr int kNoSense = 0, kRecovered = 1, kNotReady = 2, kIllegalRequest = 5, kDataProtect = 7,
              kBlankCheck = 8, kVolumeOverflow = 13;
// The largest count of a 6-byte command, and of a signed one.
constexpr uint32_t kMost24 = 0xFFFFFF, kMostSigned24 = 0x7FFFFF;

// What the drive answered, from its status and sense data.
struct Answer {
    // With all three false the drive reported a check condition, and only then does the sense key
    // decide. answered stays false when the command failed or its sense was too short to hold a
    // key.
    bool answered = false, good = false, busy = false;
    int key = 0;
    bool filemark = false, eom = false, ili = false;
    bool info_valid = false;
    int32_t info = 0;
    int asc = 0, ascq = 0;

    // A check condition that only tells where the tape stands.
    bool positional() const
    {
        return answered && !good && !busy && (key == kNoSense || key == kRecovered);
    }
    // Additional sense code 0 with qualifier 4 is the standard report that the beginning of the
    // partition or medium was met.
    bool at_beginning() const { return positional() && asc == 0 && ascq == 4; }
    // What the drive did not do of count.
    uint32_t residual(uint32_t count) const
    {
        // Without valid information bytes the whole count is taken as done.
        if (!info_valid) return 0;
        // Negating as unsigned also works for the lowest int32_t, where a signed negation would
        // overflow. The result is capped at count, so callers can subtract it without wrapping
        // below zero.
        const uint32_t left =
            info < 0 ? 0u - static_cast<uint32_t>(info) : static_cast<uint32_t>(info);
        return std::min(left, count);
    }
};

Answer run(const unsigned char *cdb, uint32_t cdb_len, int direction = kDriveNoData,
           void *data = nullptr, uint32_t count = 0)
{
    NdmpDriveCommand cmd;
    cmd.cdb = cdb;
    cmd.cdb_len = cdb_len;
    cmd.direction = direction;
    cmd.data = data;
    cmd.count = count;
    // Uses the handle in g_tape, so tape_open has to store it there before its first command.
    g_tape.drive->command(g_tape.handle, &cmd);
    Answer a;
    if (cmd.failed) return a;
    a.answered = true;
    a.good = cmd.status == 0;
    a.busy = cmd.status == 8;
    if (a.good || a.busy) return a;
    const unsigned char *s = cmd.sense;
    // The sense key sits in byte 2, so shorter sense data tells nothing and ends as an I/O error
    // in mapped.
    if (cmd.sense_len < 3) {
        a.answered = false;
        return a;
    }
    a.key = s[2] & 0x0F;
    a.filemark = (s[2] & 0x80) != 0;
    a.eom = (s[2] & 0x40) != 0;
    a.ili = (s[2] & 0x20) != 0;
    // Bytes 3 to 6 hold a signed big-endian count, meaningful only when the top bit of byte 0 is
    // set.
    if (cmd.sense_len >= 7 && (s[0] & 0x80) != 0) {
        a.info_valid = true;
        a.info = static_cast<int32_t>(uint32_t{s[3]} << 24 | uint32_t{s[4]} << 16 |
                                      uint32_t{s[5]} << 8 | s[6]);
    }
    if (cmd.sense_len >= 14) {
        a.asc = s[12];
        a.ascq = s[13];
    }
    return a;
}

// A 6-byte command with a 24-bit count (two's complement when negative).
Answer run6(unsigned char op, unsigned char byte1, int64_t count, int direction = kDriveNoData,
            void *data = nullptr, uint32_t length = 0)
{
    // Masking keeps the low 24 bits: -1 becomes 0xFFFFFF, which SPACE reads as one backward. A
    // larger count would be cut silently, so callers check the range first. For MODE SENSE the
    // same field puts the reply length, 12, in byte 4.
    const uint32_t n = static_cast<uint32_t>(count) & kMost24;
    const unsigned char cdb[6] = {op,
                                  byte1,
                                  static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n),
                                  0};
    return run(cdb, sizeof cdb, direction, data, length);
}

// Expects an answer already known to be a failure: a good one has key 0 and would come out as an
// I/O error.
uint32_t mapped(const Answer &a)
{
    if (!a.answered) return NDMP_IO_ERR;
    if (a.busy) return NDMP_DEVICE_BUSY_ERR;
    switch (a.key) {
    case kNotReady:
        return kNdmpNoTapeLoaded;
    case kDataProtect:
        return kNdmpWriteProtect;
    case kIllegalRequest:
        return NDMP_ILLEGAL_ARGS_ERR;
    default:
        return NDMP_IO_ERR;
    }
}

void at_start_of(uint32_t file)
{
    g_tape.file = file;
    g_tape.block = 0;
}

void add(uint32_t &number, int64_t n)
{
    // An unknown number stays unknown through relative moves; only at_start_of or a direct
    // assignment makes it known again.
    if (number == kTapeUnknown) return;
    const int64_t v = int64_t{number} + n;
    // Stepping below zero, such as 5 back from block 3, shows that the count was wrong, so the
    // number becomes unknown instead of wrapping. The same goes for reaching the value reserved
    // for unknown.
    number = v < 0 || v >= kTapeUnknown ? kTapeUnknown : static_cast<uint32_t>(v);
}

uint32_t filemarks(uint32_t count, uint32_t *resid)
{
    Tape &t = g_tape;
    const Answer a = run6(kWriteFilemarks, 0, count);
    // A positional answer still means that filemarks were written, as at early warning. On a real
    // failure this returns before written is cleared, so the filemark remains owed.
    if (!a.good && !a.positional()) return mapped(a);
    if (a.eom) t.early_warning = true;
    const uint32_t done = count - a.residual(count);
    t.written = false;
    add(t.file, done);
    t.block = 0;
    *resid = count - done;
    return NDMP_NO_ERR;
}

// Spaces count units (negative: backward); *done how many were passed.
// *crossed when a block space met a filemark, *ended at the end of the
// data, *beginning at the beginning of the tape.
struct Spaced {
    uint32_t done = 0;
    bool crossed = false, ended = false, beginning = false;
};

uint32_t space(unsigned char what, int64_t count, Spaced *out)
{
    const uint32_t n = static_cast<uint32_t>(count < 0 ? -count : count);
    const Answer a = run6(kSpace, what, count);
    if (a.good) {
        out->done = n;
        return NDMP_NO_ERR;
    }
    // A blank check is the end of the data, which is a result here and not an error: the caller
    // still needs the count passed before it.
    if (!a.positional() && !(a.answered && a.key == kBlankCheck)) return mapped(a);
    // Asked for 10 records with a filemark after 4, the drive reports 6 left, so done is 4.
    out->done = n - a.residual(n);
    out->ended = a.key == kBlankCheck;
    // Moving back, the end-of-medium bit tells the beginning of the tape.
    out->beginning = a.at_beginning() || (count < 0 && a.eom);
    out->crossed = what == kSpaceBlocks && a.filemark;
    return NDMP_NO_ERR;
}

uint32_t motion(uint32_t op, uint32_t count, uint32_t *resid)
{
    Tape &t = g_tape;
    Spaced s;
    uint32_t e = NDMP_NO_ERR;
    switch (op) {
    case kMtioFsf:
        if ((e = space(kSpaceFilemarks, count, &s)) != 0) return e;
        add(t.file, s.done);
        // After a filemark the next record is block 0. At the end of the data the records passed
        // in the last file were not counted, so the block is unknown.
        t.block = s.ended ? kTapeUnknown : 0;
        break;
    case kMtioBsf:
        if ((e = space(kSpaceFilemarks, -int64_t{count}, &s)) != 0) return e;
        add(t.file, -int64_t{s.done});
        // Backing over a filemark leaves the tape at the end of the earlier file, whose record
        // count is not known. If the beginning was met instead, at_start_of below sets both
        // numbers.
        t.block = kTapeUnknown;
        break;
    case kMtioFsr:
        if ((e = space(kSpaceBlocks, count, &s)) != 0) return e;
        // A filemark met is passed: back before it, in the same file.
        if (s.crossed) {
            Spaced back;
            if ((e = space(kSpaceFilemarks, -1, &back)) != 0) return e;
        }
        add(t.block, s.done);
        break;
    case kMtioBsr:
        if ((e = space(kSpaceBlocks, -int64_t{count}, &s)) != 0) return e;
        // The tape now stands before the filemark, in the previous file, so one filemark forward
        // returns it to the start of the current one. Going back 5 from block 3 thus ends at block
        // 0 with 2 left over.
        if (s.crossed) {
            Spaced forward;
            if ((e = space(kSpaceFilemarks, 1, &forward)) != 0) return e;
            t.block = 0;
        } else {
            add(t.block, -int64_t{s.done});
        }
        break;
    case kMtioRewind: {
        const Answer a = run6(kRewind, 0, 0);
        if (!a.good) return mapped(a);
        s.beginning = true;
        // A rewind has no partial result, so the whole count is taken as done and the residual is
        // 0.
        s.done = count;
        break;
    }
    default: { // unload
        // The zero count leaves the load bit in byte 4 clear, which makes this command an unload.
        const Answer a = run6(kLoadUnload, 0, 0);
        if (!a.good) return mapped(a);
        s.beginning = true;
        s.done = count;
        break;
    }
    }
    if (s.beginning) at_start_of(0);
    // Forward motions keep the early warning, since they bring the tape no further from its end. A
    // motion that failed has returned above and keeps it too.
    if (op != kMtioFsf && op != kMtioFsr) t.early_warning = false;
    *resid = count - std::min(s.done, count);
    return NDMP_NO_ERR;
}

} // namespace

Tape &tape_of_server()
{
    return g_tape;
}

uint32_t tape_open(const char *name, uint32_t mode)
{
    Tape &t = g_tape;
    if (t.handle >= 0) return NDMP_DEVICE_OPENED_ERR;
    // Set beforehand so that a drive that refuses without giving a reason still yields an error.
    uint32_t error = kNdmpNoDevice;
    const int handle = t.drive->open(name, mode, &error);
    if (handle < 0) return error != 0 ? error : kNdmpNoDevice;
    // Starts afresh with both numbers unknown and both flags clear. This must come before the test
    // below, which reaches the drive through this handle.
    t = Tape{t.drive, handle, mode};
    const Answer ready = run6(kTestUnitReady, 0, 0);
    uint32_t e = ready.good || ready.positional() ? NDMP_NO_ERR : mapped(ready);
    bool protect = false;
    uint32_t block_size = 0;
    // Write protection matters only for a writing mode; a protected tape can still be opened with
    // mode 0.
    if (e == NDMP_NO_ERR && mode != 0) {
        e = tape_query(&block_size, &protect);
        if (e == NDMP_NO_ERR && protect) e = kNdmpWriteProtect;
    }
    if (e != NDMP_NO_ERR) {
        t.drive->close(handle);
        // Keeps the installed drive but drops the handle, so that another open can be tried.
        t = Tape{t.drive};
        return e;
    }
    // Where the drive stands: only the beginning of the tape is known.
    const unsigned char cdb[10] = {kReadPosition};
    unsigned char position[20] = {};
    // The top bit of byte 0 in the position data marks the beginning. A drive that refuses this
    // command does not fail the open; the numbers just stay unknown.
    if (run(cdb, sizeof cdb, kDriveDataIn, position, sizeof position).good &&
        (position[0] & 0x80) != 0)
        at_start_of(0);
    return NDMP_NO_ERR;
}

uint32_t tape_close()
{
    Tape &t = g_tape;
    if (t.handle < 0) return NDMP_DEV_NOT_OPEN_ERR;
    uint32_t resid = 0;
    if (t.written) {
        // A failed filemark leaves the tape open with its state unchanged, so the close can be
        // tried again.
        if (const uint32_t e = filemarks(1, &resid); e != NDMP_NO_ERR) return e;
    }
    t.drive->close(t.handle);
    t = Tape{t.drive};
    return NDMP_NO_ERR;
}

uint32_t tape_write(const void *data, uint32_t length, uint32_t *count, bool *warned)
{
    Tape &t = g_tape;
    *count = 0;
    *warned = false;
    if (t.handle < 0) return NDMP_DEV_NOT_OPEN_ERR;
    if (t.mode == 0) return NDMP_PERMISSION_ERR;
    if (length == 0) return NDMP_NO_ERR;
    // A longer record would lose its high bits in run6: 0x1000000 would go out as length 0.
    if (length > kMost24) return NDMP_ILLEGAL_ARGS_ERR;
    const Answer a = run6(kWrite6, 0, length, kDriveDataOut, const_cast<void *>(data), length);
    if (a.answered && a.key == kVolumeOverflow) {
        t.early_warning = true;
        *count = length - a.residual(length);
        return kNdmpEom;
    }
    // Early warning arrives as a check condition although the record is on the tape, so it counts
    // as written in full.
    if (!a.good && !a.positional()) return mapped(a);
    *count = length;
    t.written = true;
    add(t.block, 1);
    if (a.eom) t.early_warning = *warned = true;
    return NDMP_NO_ERR;
}

uint32_t tape_read(void *data, uint32_t length, uint32_t *count)
{
    Tape &t = g_tape;
    *count = 0;
    if (t.handle < 0) return NDMP_DEV_NOT_OPEN_ERR;
    if (length == 0) return NDMP_NO_ERR;
    if (length > kMost24) return NDMP_ILLEGAL_ARGS_ERR;
    const Answer a = run6(kRead6, 0, length, kDriveDataIn, data, length);
    if (a.good) {
        *count = length;
        add(t.block, 1);
        return NDMP_NO_ERR;
    }
    // Tested before the positional check, which does not cover this key and would let mapped make
    // it an I/O error.
    if (a.answered && a.key == kBlankCheck) return kNdmpEom;
    if (!a.positional()) return mapped(a);
    if (a.filemark) {
        // The read passed the filemark: the tape stays before it.
        Spaced back;
        // File and block number stay as they were, because the tape is back where the read began.
        // Another read meets the same filemark and gives EOF again.
        const uint32_t e = space(kSpaceFilemarks, -1, &back);
        return e != NDMP_NO_ERR ? e : kNdmpEof;
    }
    if (a.ili) {
        // The drive has passed the record even when its tail is lost, so the number advances
        // before the error is returned.
        add(t.block, 1);
        // A block longer than asked lost its tail.
        if (!a.info_valid || a.info < 0) return NDMP_IO_ERR;
        *count = length - a.residual(length);
        return NDMP_NO_ERR;
    }
    if (a.eom) return kNdmpEom;
    *count = length;
    add(t.block, 1);
    return NDMP_NO_ERR;
}

uint32_t tape_mtio(uint32_t op, uint32_t count, uint32_t *resid)
{
    Tape &t = g_tape;
    *resid = 0;
    // Moving or writing zero units succeeds without a command, even with no tape open. Rewind,
    // unload and the ready test ignore the count and go on.
    if (count == 0 && (op <= kMtioBsr || op == kMtioEof)) return NDMP_NO_ERR;
    if (t.handle < 0) return NDMP_DEV_NOT_OPEN_ERR;
    switch (op) {
    case kMtioEof:
        if (t.mode == 0) return NDMP_PERMISSION_ERR;
        if (count > kMost24) return NDMP_ILLEGAL_ARGS_ERR;
        return filemarks(count, resid);
    case kMtioTur: {
        const Answer a = run6(kTestUnitReady, 0, 0);
        return a.good || a.positional() ? NDMP_NO_ERR : mapped(a);
    }
    case kMtioDebug:
        return NDMP_NO_ERR;
    case kMtioFsf:
    case kMtioBsf:
    case kMtioFsr:
    case kMtioBsr:
        // SPACE takes a signed 24-bit count: 0x800000 would be read as negative and move the tape
        // the other way.
        if (count > kMostSigned24) return NDMP_ILLEGAL_ARGS_ERR;
        [[fallthrough]];
    case kMtioRewind:
    case kMtioOff:
        // Data written ends with its filemark before the tape moves.
        if (t.written) {
            uint32_t ignored = 0;
            // This filemark counts in the file number. After writing in file 0 the tape is in file
            // 1, so going back one filemark passes the new one and ends in file 0.
            if (const uint32_t e = filemarks(1, &ignored); e != NDMP_NO_ERR) return e;
        }
        return motion(op, count, resid);
    default:
        return NDMP_ILLEGAL_ARGS_ERR;
    }
}

uint32_t tape_query(uint32_t *block_size, bool *write_protected)
{
    // Room for the 4-byte mode header and one 8-byte block descriptor. The command goes to the
    // current handle without a check here, so a tape must be open.
    unsigned char r[12] = {};
    const Answer a = run6(kModeSense6, 0, sizeof r, kDriveDataIn, r, sizeof r);
    *block_size = 0;
    *write_protected = false;
    if (!a.good) return mapped(a);
    *write_protected = (r[2] & 0x80) != 0;
    // The descriptor is read only when the header says one is present. Its last three bytes are
    // the block length, and without it the size stays 0.
    if (r[3] >= 8) *block_size = uint32_t{r[9]} << 16 | uint32_t{r[10]} << 8 | r[11];
    return NDMP_NO_ERR;
}

} // namespace kd_test
