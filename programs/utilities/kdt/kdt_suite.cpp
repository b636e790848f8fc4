// The driver test suite (t): a fixed sequence of tape operations with the
// statuses, residual counts and check flags a correct driver reports, then
// a short vmtest; the end-of-tape test (t eot) and the on-line test (t onl).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/catalog/volume_label.h"
#include "platform/errors/errors.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::out;
using kd::kdt::present;
using kd::kdt::state;
using kd::kdt::word;

// Expected code for steps where the drive should flag a condition; kdt__test_op also accepts code
// 0 for it.
constexpr int kCheck = WST_ERR_CHECK_CONDITION;
// The suite writes blocks of 1024 bytes, and its largest read asks for 2048, well inside the
// 10240-byte buffer.
constexpr int kBlock = 1024, kSuiteBuffer = 10 * 1024, kPositionArea = 20;
constexpr int kLabelBlock = 10240;
constexpr int64_t kProgressBytes = 16777216;

// State shared by all the tests of one run. kdt__test_suite resets it at the start, and step is
// the number printed with each failure, so it must be set before the operation it describes.
struct Suite {
    int warnings = 0, errors = 0, step = 0;
    bool verbose = false;
    wst_status st{};
    // The end-of-tape test's view of the drive.
    unsigned char info[WST_INFO_SIZE] = {};
    // When the drive can't say how much tape is left, remaining_known stays false and the early
    // warning ends the writing instead; eot records that this happened.
    bool remaining_known = false, eot = false;
    // Both count bytes: written over the whole run, since from the last capacity check.
    int64_t written = 0, since = 0;
};

Suite &suite()
{
    static Suite s;
    return s;
}

int drive()
{
    return state().current;
}

// The first byte of a block read back, against the one written.
void expect_first(const kdt_buffer &b, int want)
{
    // Only the first byte is compared. That is enough to tell blocks apart, because each block is
    // filled with a single value.
    if (b.data[0] == want) return;
    kdt__test_fail(1, "read wrong data...");
    if (want >= 1 && want <= 3)
        out("   s/b %d, is %d\n", want, b.data[0]);
    else
        out("   wanted buf[0] = %d, but received %d\n", want, b.data[0]);
}

// Reads one block and checks status, residual, flags and first byte. Callers rely on it moving the
// tape past the whole block even when length is shorter.
void read_expecting(kdt_buffer &b, int length, int code, int resid, int checks, int first)
{
    // Clearing the byte keeps a value left by an earlier read from passing as new data; no step
    // expects 0.
    b.data[0] = 0;
    kdt__test_op(WST_OP_READ, b.data, length, code, resid, checks);
    expect_first(b, first);
}

void write_first(kdt_buffer &b, int first)
{
    std::memset(b.data, first, kBlock);
    kdt__test_op(WST_OP_WRITE, b.data, kBlock, 0, 0, 0);
}

void rewind_and_wait()
{
    kdt__test_op(WST_OP_REWIND, nullptr, 0, 0, 0, 0);
    wst_status st{};
    kdt__wait(WST_WAIT_BOT, 180, 2, &st);
}

void sequence()
{
    Suite &g = suite();
    unsigned char a[kPositionArea] = {}, b[kPositionArea] = {};
    wst_status st{};
    // A trial call that decides whether the drive supports reading the position. If it fails,
    // steps 8, 12 and 20 are skipped rather than counted as errors.
    kdt__exec(WST_OP_READPOS, a, kPositionArea, 0, &st);
    const bool positions = st.code == 0;
    // The residual tells how much of the 20-byte area was filled: a residual of 0 gives 20. The
    // clamp keeps the length usable for the memcmp and the locate whatever residual came back.
    const int position_length = std::clamp(kPositionArea - st.resid, 0, kPositionArea);
    out("*** testing %s ***\n", "sequential operations");
    g.step = 1;
    kdt_buffer buf{};
    int err = 0;
    if (!wstt_getbuf(kSuiteBuffer, &buf, &err)) {
        out("test %d: (error) from wstt_getbuf(len=10*1024):\n   status s/b: (no error)\n"
            "   status is:  %s\n",
            g.step, kd::kdt::etext(ER_SYSTEM_BASE + err));
        ++g.errors;
        return;
    }
    g.step = 2;
    rewind_and_wait();
    g.step = 3;
    // After this step and the next, the tape holds blocks 1, 2 and 3 and then a filemark. The
    // expected values up to step 20 all follow from that layout.
    for (int i = 1; i <= 3; ++i)
        write_first(buf, i);
    g.step = 4;
    kdt__test_op(WST_OP_WFM, nullptr, 1, 0, 0, 0);
    g.step = 5;
    rewind_and_wait();
    g.step = 6;
    read_expecting(buf, kBlock, 0, 0, 0, 1);
    g.step = 7;
    // Asking for 512 bytes of a 1024-byte block gives a negative residual, 512 - 1024 = -512. The
    // tape still passes the whole block, so the next read finds block 3.
    read_expecting(buf, kBlock / 2, kCheck, -kBlock / 2, WST_CHK_INCORRECT_COUNT, 2);
    if (positions) {
        g.step = 8;
        // Saves the position between blocks 2 and 3 for the comparison in step 12.
        kdt__test_op(WST_OP_READPOS, a, kPositionArea, 0, kPositionArea - position_length, 0);
    }
    g.step = 9;
    // The opposite case: 2048 bytes asked, 1024 on tape, so 1024 are left over.
    read_expecting(buf, 2 * kBlock, kCheck, kBlock, WST_CHK_INCORRECT_COUNT, 3);
    g.step = 10;
    // Only three blocks lie behind the tape, so the fourth backspace meets the beginning of tape
    // and is reported as a residual of 1.
    kdt__test_op(WST_OP_BSR, nullptr, 4, kCheck, 1, WST_CHK_MEDIA_LIMIT | WST_CHK_INCORRECT_COUNT);
    g.step = 11;
    rewind_and_wait();
    // Spacing over two blocks must end at the place where step 8 read the position after two
    // reads.
    kdt__test_op(WST_OP_SR, nullptr, 2, 0, 0, 0);
    if (positions) {
        g.step = 12;
        kdt__test_op(WST_OP_READPOS, b, kPositionArea, 0, kPositionArea - position_length, 0);
        // Only the bytes the drive filled are compared; the rest of both areas is no part of the
        // position.
        if (std::memcmp(a, b, static_cast<size_t>(position_length)) != 0)
            kdt__test_fail(1, "position failure");
    }
    // Skips block 3, so that the next read meets the filemark.
    kdt__test_op(WST_OP_SR, nullptr, 1, 0, 0, 0);
    g.step = 13;
    // A filemark transfers no data, so the whole length is residual. The tape ends up behind the
    // mark, where the next read finds no data at all.
    kdt__test_op(WST_OP_READ, buf.data, kBlock, kCheck, kBlock,
                 WST_CHK_FILEMARK | WST_CHK_INCORRECT_COUNT);
    g.step = 14;
    kdt__test_op(WST_OP_READ, buf.data, kBlock, kCheck, kBlock,
                 WST_CHK_BLANK_TAPE | WST_CHK_INCORRECT_COUNT);
    g.step = 15;
    // Backspacing over a filemark leaves the tape in front of it, behind block 3. The next BSFM
    // has no mark left to find and runs to the beginning of tape with a residual of 1.
    kdt__test_op(WST_OP_BSFM, nullptr, 1, 0, 0, 0);
    g.step = 16;
    kdt__test_op(WST_OP_BSFM, nullptr, 1, kCheck, 1, WST_CHK_MEDIA_LIMIT | WST_CHK_INCORRECT_COUNT);
    g.step = 17;
    // From the beginning of tape, three of the four records are spaced over before the filemark
    // stops the motion, again with the tape behind the mark.
    kdt__test_op(WST_OP_SR, nullptr, 4, kCheck, 1, WST_CHK_FILEMARK | WST_CHK_INCORRECT_COUNT);
    g.step = 18;
    kdt__test_op(WST_OP_BSFM, nullptr, 1, 0, 0, 0);
    g.step = 19;
    // Step 18 left the tape between block 3 and the filemark, so one record back makes block 3 the
    // next one read.
    kdt__test_op(WST_OP_BSR, nullptr, 1, 0, 0, 0);
    read_expecting(buf, kBlock, 0, 0, 0, 3);
    if (positions) {
        g.step = 20;
        // b was saved in front of block 3, so the read after the locate must return 3.
        kdt__test_op(WST_OP_LOCATE, b, position_length, 0, 0, 0);
        read_expecting(buf, kBlock, 0, 0, 0, 3);
    }
    g.step = 21;
    rewind_and_wait();
    // The values 11 to 14 differ from the earlier 1 to 3, so blocks left from step 3 can't be
    // mistaken for these. Each write is posted and finished before the buffer is refilled.
    for (int i = 11; i <= 14; ++i) {
        std::memset(buf.data, i, kBlock);
        kdt__test_op(WST_OP_WRITE_POST, buf.data, kBlock, 0, 0, 0);
        kdt__test_op(WST_OP_WRITE_FINI, buf.data, kBlock, 0, 0, 0);
    }
    // Four records back is the start of the new blocks, which the reads then expect in the order
    // written.
    kdt__test_op(WST_OP_BSR, nullptr, 4, 0, 0, 0);
    for (int i = 11; i <= 14; ++i)
        read_expecting(buf, kBlock, 0, 0, 0, i);
    g.step = 22;
    kdt__test_op(WST_OP_BSR, nullptr, 4, 0, 0, 0);
    for (int i = 11; i <= 14; ++i) {
        buf.data[0] = 0;
        kdt__test_op(WST_OP_READ_POST, buf.data, kBlock, 0, 0, 0);
        kdt__test_op(WST_OP_READ_FINI, buf.data, kBlock, 0, 0, 0);
        // The data is checked only after READ_FINI, since the posted read is not complete before
        // that.
        expect_first(buf, i);
    }
    wstt_freebuf(&buf);
}

void short_vmtest()
{
    Suite &g = suite();
    out("*** testing %s ***\n", "a 256KB vmtest, 2 passes");
    g.step = 11;
    const kd::kdt::State &s = state();
    // Without drive information the maximum is passed as 0.
    const int max = s.info_ok ? kd::kdt::info_le32(s.info + WST_INFO_DMA_MAX) : 0;
    const int n = kdt__vmtest(262144, 2, max, g.verbose);
    // However many errors the vmtest counts, the suite's total rises by one; the count itself
    // appears in the text.
    if (n != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "vmtest reported %d errors", n);
        kdt__test_fail(1, text);
    }
}

// The capacity check interval (KiB) of a drive type.
int check_interval(int type)
{
    // Smaller intervals make end_of_tape ask for the remaining capacity more often. The same
    // figure is also the threshold at which it stops writing.
    switch (type) {
    case 0:
    case 1:
        return 16384;
    case 2:
    case 3:
    case 8:
        return 1024;
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 28:
        return 5120;
    default:
        return 16384;
    }
}

// Copies the text without its terminating zero. Fields end properly only because label_block
// clears the block first.
void put_text(unsigned char *block, int at, const char *text)
{
    std::memcpy(block + at, text, std::strlen(text));
}

// The label block the end-of-tape test writes first: an archive header
// named "###LABEL" and a volume label of volume VOL000136.
void label_block(unsigned char *block)
{
    // Volume label fields are placed relative to the end of the archive header, while the header's
    // own fields use offsets from the start of the block.
    constexpr int kAt = QVL_HEADER_SIZE;
    std::memset(block, 0, kLabelBlock);
    put_text(block, 0, QVL_LABEL_NAME);
    put_text(block, 100, "0000777");
    put_text(block, 108, "0000460");
    put_text(block, 116, "0000455");
    put_text(block, 124, "00000000354");
    put_text(block, 136, "05420335477");
    put_text(block, 148, "0005573");
    block[QVL_TYPEFLAG_AT] = QVL_LABEL_TYPEFLAG;
    put_text(block, kAt + QVL_LB_VOLUME_ID, "VOL000136");
    put_text(block, kAt + QVL_LB_OWNER, "kdt");
    put_text(block, kAt + QVL_LB_CLIENT, "localhost");
    put_text(block, kAt + QVL_LB_FILE, "00000000001");
    put_text(block, kAt + QVL_LB_SEQUENCE, "00000000001");
    put_text(block, kAt + QVL_LB_SECTION, "00000000001");
    put_text(block, kAt + QVL_LB_CREATE, "05420335477");
    put_text(block, kAt + QVL_LB_LEVEL, "000");
    put_text(block, kAt + QVL_LB_VERSION, "0000001");
}

// Fills the tape after a volume label, or with pw spaces to a filemark, then writes a filemark, an
// ending label and two more filemarks. Every failure after the buffer is allocated goes through
// the end label, which reports it and frees the buffer.
bool end_of_tape()
{
    Suite &g = suite();
    const int h = drive();
    int err = 0;
    // The information goes into the shared Suite because kdt__test_remaining takes the drive type
    // from it.
    if (!wst__info(h, WST_INFO_SIZE, g.info, &err)) {
        kdt__test_check(err, "getting info");
        return false;
    }
    uint64_t remaining = kd::kdt::info_le64(g.info + WST_INFO_REMAINING);
    g.remaining_known = remaining != kd::kdt::kRemainingUnknown;
    g.eot = false;
    g.written = g.since = 0;
    const int max = std::max(kd::kdt::info_le32(g.info + WST_INFO_DMA_MAX), 1024);
    // Rounds up to a multiple of 1024: 65000 gives 66023 / 1024 = 64, so 65536.
    const int blklen = (max + 1023) / 1024 * 1024;
    // With compression on, the bytes written would not show how much tape was used.
    if ((g.info[WST_INFO_FLAGS1] & WST_F1_COMPRESSION_CAPABLE) &&
        (g.info[WST_INFO_FLAGS1] & WST_F1_COMPRESSION_ON)) {
        out("turning off compression\n");
        if (!wst__set_mode(h, WST_MODE_COMPRESSION, 0, &err)) {
            kdt__test_check(err, "turning compression off");
            return false;
        }
    }
    const int interval = check_interval(kd::kdt::info_le32(g.info + WST_INFO_DRIVE_TYPE));
    kdt_buffer buf{};
    if (!wstt_getbuf(blklen + 2048, &buf, &err)) {
        kdt__test_check(ER_SYSTEM_BASE + err, "allocating the buffer");
        return false;
    }
    bool ok = false;
    wst_status st{};
    out("buf at 0x%lx, buflen=%d (0x%x), %" PRId64 " (0x%" PRIx64 ") to eot\n",
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buf.data)), blklen, blklen,
        static_cast<int64_t>(remaining), remaining);
    int dev = 0;
    if (wst__dev_state(h, &dev, &err) && !(dev & WST_STATE_BOT)) {
        out("rewinding...\n");
        if (wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st) < 0) {
            kdt__test_check(st.code, "starting rewind");
            goto end;
        }
        if (!wst__wait(h, WST_WAIT_BOT, 120, 3, &st)) {
            kdt__test_check(st.code, "waiting for rewind");
            goto end;
        }
    }
    kdt__test_remaining(g.verbose);
    label_block(buf.data);
    {
        // The braces around this part end the scope of pw before the end label; C++ doesn't allow
        // a goto to jump into the scope of an initialized variable.
        bool pw = false;
        // pw is not a parameter of kdt__test_suite, so the words of the command are searched again
        // here.
        for (int i = 1; i < KDT_WORDS && present(i); ++i)
            pw = pw || std::strcmp(word(i).text, "pw") == 0;
        if (pw) {
            out("spacing to filemark...\n");
            if (wst__exec(h, WST_OP_SFM, nullptr, 1, 0, &st) < 0) {
                kdt__test_check(st.code, "spacing to filemark");
                goto end;
            }
        } else {
            out("writing volume label...\n");
            if (wst__exec(h, WST_OP_WRITE, buf.data, kLabelBlock, 0, &st) < 0) {
                out("unexpected status from write: %s\n", wst__get_status(&st, 0));
                goto end;
            }
            out("writing...\n");
            for (;;) {
                const bool wrote = wst__exec(h, WST_OP_WRITE, buf.data, blklen, 0, &st) >= 0;
                // Early warning comes with the block written or refused.
                const bool warned = (st.checks & WST_CHK_MEDIA_LIMIT) && !g.remaining_known;
                if (!wrote || warned) {
                    if (warned)
                        g.eot = true;
                    else
                        out("unexpected status from write: %s\n", wst__get_status(&st, 0));
                    if (!g.eot) goto end;
                    // Gives up the last 16 blocks to make room for the filemarks and the ending
                    // label.
                    if (wst__exec(h, WST_OP_BSR, nullptr, 16, 0, &st) < 0) {
                        kdt__test_check(st.code, "backspacing after hitting eot");
                        goto end;
                    }
                    break;
                }
                g.written += blklen;
                g.since += blklen;
                // True just after the total crosses a multiple of 16 MiB. With 65536-byte blocks,
                // the 256th block gives remainder 0 and prints; the 257th gives 65536 and doesn't.
                if (g.verbose && g.written % kProgressBytes < blklen) {
                    out("%" PRId64 " bytes written  ", g.written);
                    kdt__test_remaining(1);
                }
                // since is in bytes and interval in KiB. With 64 KiB blocks and an interval of
                // 5120, the check comes every 80 blocks.
                if (g.since / 1024 >= interval) {
                    g.since = 0;
                    const int64_t left = kdt__test_remaining(g.verbose);
                    if (g.remaining_known && left <= interval) break;
                }
            }
        }
    }
    out("writing fm...\n");
    if (wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st) < 0) {
        out("unexpected status from write: %s\n", wst__get_status(&st, 0));
        goto end;
    }
    out("writing ending label/fm/fm...\n");
    // The buffer still holds the first label, so only the fields that differ are patched. Both
    // offsets count from the start of the block.
    put_text(buf.data, 672, "00000000002");
    buf.data[738] = 'P';
    // The two filemarks are written only if the label was.
    if (wst__exec(h, WST_OP_WRITE, buf.data, kLabelBlock, 0, &st) < 0 ||
        wst__exec(h, WST_OP_WFM, nullptr, 2, 0, &st) < 0) {
        out("unexpected status from wfm: %s\n", wst__get_status(&st, 0));
        goto end;
    }
    ok = true;
end:
    if (!ok) out("test failed\n");
    wstt_freebuf(&buf);
    return ok;
}

// Takes the drive through rewind, unload and reload by hand, printing the sense data as it
// changes.
bool on_line()
{
    const int h = drive();
    wst_status st{};
    int dev = 0, err = 0;
    out("spacing...\n");
    // A spacing error alone is tolerated, as on a tape with fewer than two records. It ends the
    // test only if the tape is still at its beginning.
    if (wst__exec(h, WST_OP_SR, nullptr, 2, 0, &st) < 0 && wst__dev_state(h, &dev, &err) &&
        (dev & WST_STATE_BOT)) {
        kdt__test_check(st.code, "spacing forward");
        return false;
    }
    out("rewinding...\n");
    if (wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st) < 0) {
        kdt__test_check(st.code, "rewinding");
        return false;
    }
    if (!kdt__test_wait_sense(WST_WAIT_BOT)) return false;
    out("unloading...\n");
    if (wst__exec(h, WST_OP_UNLOAD, nullptr, 0, 0, &st) < 0) {
        kdt__test_check(st.code, "unloading");
        return false;
    }
    if (!kdt__test_wait_sense(WST_WAIT_OFFLINE)) return false;
    out("Please load the tape\n");
    // Makes the prompt visible before the wait, which may last until someone loads a tape.
    std::fflush(stdout);
    return kdt__test_wait_sense(WST_WAIT_BOT) != 0;
}

} // namespace

// Counts and prints but doesn't stop the run; callers add their detail lines after it.
void kdt__test_fail(int error, const char *text)
{
    Suite &g = suite();
    out("test %d: ", g.step);
    out(error ? "(error) %s\n" : "(warning) %s\n", text);
    if (error)
        ++g.errors;
    else
        ++g.warnings;
}

// Runs one operation and checks code, residual and flags independently, so a single operation can
// add up to three errors. The suite carries on either way.
int kdt__test_op(int op, void *buf, int length, int code, int resid, int checks)
{
    Suite &g = suite();
    kdt__exec(op, buf, length, 0, &g.st);
    bool ok = true;
    // The device layer reports a condition the drive flagged (a short
    // block, a filemark, the end of data, the beginning of tape) through
    // the check flags, with or without the check condition code; the
    // flags and the residual decide.
    const bool same = g.st.code == code || (code == kCheck && g.st.code == 0);
    // The allowance works one way only: when code 0 is expected, a check condition is still an
    // error.
    if (!same) {
        out("test %d: ", g.step);
        out("(%s) %s:\n", "error", "exec");
        if (code != 0)
            out("   status s/b: %s\n", kd::kdt::etext(code));
        else
            out("   status s/b: (no error)\n");
        if (g.st.code != 0)
            out("   status is:  %s\n", kd::kdt::etext(g.st.code));
        else
            out("   status is:  (no error)\n");
        ++g.errors;
        ok = false;
    }
    if (g.st.resid != resid) {
        kdt__test_fail(1, "incorrect residual count reported...");
        out("   expected resid = %d, actual resid = %d\n", resid, g.st.resid);
        ok = false;
    }
    if (g.st.checks != checks) {
        kdt__test_fail(1, "incorrect checks reported...");
        out("   expected checks = 0x%x, actual checks = 0x%x\n", checks, g.st.checks);
        ok = false;
    }
    return ok;
}

void kdt__test_check(int code, const char *text)
{
    out("%s: %s\n", text, kd::kdt::etext(code));
    unsigned char log[WST_LOG_ENTRY_MAX];
    int length = 0, err = 0;
    const kd::kdt::State &s = state();
    // A successful dump with length 0 means there is no entry to show.
    if (wst__dump_log(drive(), s.logging ? -1 : WST_DUMP_NO_SEND, log, sizeof log, &length, &err) &&
        length > 0) {
        out("\nLast error logged:\n");
        std::fflush(stdout);
        int done = 0;
        wst__format_log(-1, log, length, 1, &done, 0, s.entry, &err);
    } else {
        out("\n(No new error info logged.)\n");
    }
}

// Returns what the drive reports as remaining, or -1 when that can't be told. Drive type 6 is
// asked through its log page, whatever remaining_known says; other types are asked again through
// wst__info.
int64_t kdt__test_remaining(int verbose)
{
    Suite &g = suite();
    const int h = drive();
    if (kd::kdt::info_le32(g.info + WST_INFO_DRIVE_TYPE) == 6) {
        // The tape capacity log page: parameter 1 what remains, 3 the
        // capacity, each most significant byte first.
        unsigned char page[36] = {};
        wst_status st{};
        // A SCSI LOG SENSE command. The 0x24 in the last word is 36, the size of page, so the two
        // must change together.
        if (wst_raw_cmd(h, WST_RAW_IN, 0x4D007100u, 0, 0x24000000u, page, sizeof page, &st) < 0)
            return -1;
        int64_t remaining = -1, capacity = -1;
        // The length in bytes 2 and 3 leaves out the 4-byte page header: 32 gives an end of 36.
        // The minimum keeps a larger claim from leading the loop past the array.
        const int end = std::min<int>(4 + (page[2] << 8 | page[3]), sizeof page);
        for (int p = 4; p + 4 <= end;) {
            const int code = page[p] << 8 | page[p + 1], len = page[p + 3];
            // A parameter that claims to run past the end is dropped along with anything after it.
            if (p + 4 + len > end) break;
            int64_t v = 0;
            // Builds the value from its most significant byte: 00 00 10 00 becomes 4096.
            for (int i = 0; i < len; ++i)
                v = v << 8 | page[p + 4 + i];
            if (code == 1) remaining = v;
            if (code == 3) capacity = v;
            // Each parameter has a 4-byte header before its value, so one with a 4-byte value
            // moves p by 8.
            p += 4 + len;
        }
        if (verbose)
            out("tape remaining page says cap=%d (0x%x), remtape=%d, (0x%x)\n",
                static_cast<int>(capacity), static_cast<unsigned>(capacity),
                static_cast<int>(remaining), static_cast<unsigned>(remaining));
        return remaining;
    }
    if (!g.remaining_known) return -1;
    int err = 0;
    wst__info(h, WST_INFO_SIZE, g.info, &err);
    const int64_t remaining = static_cast<int64_t>(kd::kdt::info_le64(g.info + WST_INFO_REMAINING));
    if (verbose) {
        char text[32];
        out("remaining tape = %" PRId64 " (%s)\n", remaining,
            kdt__size_text(static_cast<double>(remaining), 1024, text));
    }
    return remaining;
}

// Waits until the drive reaches the wanted state, with no limit on the number of rounds. Returns 1
// then, or 0 if the sense data can't be read.
int kdt__test_wait_sense(int kind)
{
    const int h = drive();
    // No real sense value is -1, so the first round always prints a line.
    int last_key = -1, last_asc = -1, last_ascq = -1, last_code = -1;
    bool repeated = false;
    for (;;) {
        wst_status st{};
        const bool done = wst__wait(h, kind, -1, 0, &st) != 0;
        unsigned char sense[64] = {};
        int length = 0, err = 0;
        if (!wst__get_sense(h, sense, sizeof sense, &length, &err)) {
            kdt__test_check(err, "getting sense");
            return 0;
        }
        // These are the places of the sense key and the two additional codes in SCSI fixed-format
        // sense data.
        const int key = sense[2] & 0x0F, asc = sense[12], ascq = sense[13];
        const int code = done ? 0 : st.code;
        if (key != last_key || asc != last_asc || ascq != last_ascq || code != last_code) {
            out("sk=0x%x, asc=0x%.02x, ascq=0x%.02x, wait said: %s\n", key, asc, ascq,
                code == 0 ? "ok" : kd::kdt::etext(code));
            repeated = false;
        } else if (!repeated) {
            // Repeats of the same state print one line of dots, and then nothing until something
            // changes.
            out("...\n");
            repeated = true;
        }
        last_key = key, last_asc = asc, last_ascq = ascq, last_code = code;
        // Tested after the printing, so the final state is shown too.
        if (done) return 1;
    }
}

// Runs one of the three tests; eot wins if both eot and onl are set. The result is 0 or 1 for
// those two and the number of errors for the full suite, where warnings don't count.
int kdt__test_suite(int eot, int onl, int verbose)
{
    Suite &g = suite();
    g = Suite{};
    g.verbose = verbose != 0;
    kd::kdt::State &s = state();
    // Stays set for the whole run and is cleared at the single exit below; an early return added
    // between them would leave it on.
    s.suite_quiet = true;
    int result = 0;
    if (eot)
        result = end_of_tape() ? 0 : 1;
    else if (onl)
        result = on_line() ? 0 : 1;
    else {
        sequence();
        short_vmtest();
        out("\nend of driver test -- ");
        out(g.warnings == 1 ? "%d warning" : "%d warnings", g.warnings);
        out(g.errors == 1 ? ", %d error\n\n" : ", %d errors\n\n", g.errors);
        result = g.errors;
    }
    s.suite_quiet = false;
    return result;
}

namespace kd::kdt
{

void cmd_suite(const kdt_command &)
{
    bool eot = false, onl = false, verbose = false;
    for (int i = 1; i < KDT_WORDS && present(i); ++i) {
        const char *w = word(i).text;
        if (std::strcmp(w, "eot") == 0)
            eot = true;
        else if (std::strcmp(w, "onl") == 0)
            onl = true;
        else if (std::strcmp(w, "v") == 0)
            verbose = true;
        else if (std::strcmp(w, "nw") != 0 && std::strcmp(w, "pw") != 0) {
            out("kd_test: unrecognized arg: %s\n", w);
            return;
        }
    }
    // Any nonzero result, whether a failed test or an error count, becomes the same exit code. An
    // unrecognized word returns before this and leaves the earlier error value alone.
    state().error = kdt__test_suite(eot, onl, verbose) != 0 ? KDT_EXIT_DEVICE : 0;
}

} // namespace kd::kdt
