// Measurements on the open drive: the patterned write and read-back test
// (v), the peak rate with two writes in flight (pk), the write rate against
// the position query interval (qf) and the stopwatch calibration (cal).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/crypto/random_values.h"
#include "platform/diagnostics/stopwatch.h"
#include "platform/errors/errors.h"
#include "platform/processes/program_manager.h"
#include "platform/time/time_calendar.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::numeric;
using kd::kdt::out;
using kd::kdt::present;
using kd::kdt::state;
using kd::kdt::word;

// Stands in as the block size when the drive's information did not load or its maximum transfer is
// zero or negative.
constexpr int kDefaultTransfer = 32768;
constexpr int64_t kMiB = 1048576;
// This is 1 GiB. kdt__query_freq writes at most this much per interval, so the 2 GiB default that
// measure_words gives qf is cut to it there.
constexpr int64_t kQueryCap = int64_t(1) << 30;

// The stopwatch writes to the descriptor: what the program printed goes
// first.
void stopwatch_start()
{
    std::fflush(stdout);
    sw_start();
}
void stopwatch_stop(int count, uint64_t bytes)
{
    std::fflush(stdout);
    sw_stop(1, count, bytes);
}

// The largest transfer the drive reported when it opened.
int max_transfer()
{
    const kd::kdt::State &s = state();
    const int max = s.info_ok ? kd::kdt::info_le32(s.info + WST_INFO_DMA_MAX) : 0;
    return max > 0 ? max : kDefaultTransfer;
}

// A buffer of size bytes, else of sizes a step smaller each time; false
// after saying why. fail names the first size's failure.
bool buffer_stepping(int size, const char *fail, kdt_buffer *b)
{
    // Sizes fall by an eighth of the first one: 32768 steps by 4096 and tries 28672 next. Sizes
    // under 8 would give a step of 0 and an endless loop, so they step by 1024 and end at once.
    const int step = size / 8 != 0 ? size / 8 : 1024;
    int err = 0;
    for (int n = size; n >= 0; n -= step) {
        if (wstt_getbuf(n, b, &err)) {
            out("using block size %d (%X)\n", n, n);
            return true;
        }
        // Only the first size's failure is reported; the smaller sizes fail silently. fail is used
        // as the format string, so it must take exactly the two ints passed here.
        if (n == size) {
            char text[96];
            std::snprintf(text, sizeof text, fail, size, size);
            kdt__report(ER_SYSTEM_BASE + err, text);
        }
        if (n == 0) break;
    }
    out("can't get any block size -- giving up\n");
    return false;
}

// Stores in the host's byte order. memcpy lets p have any alignment, and get_word reads the same
// order back, so a value survives the round trip on the tape.
void put_word(unsigned char *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
uint32_t get_word(const unsigned char *p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// The words of pk and qf: block length, total length, and flush for pk;
// the drive's information checks them. False after saying why.
bool measure_words(bool pk, int *blklen, int64_t *totlen, bool *flush)
{
    *blklen = 0;
    *totlen = 0;
    *flush = false;
    // A missing block length or total length stays 0, and a typed 0 means the same: both are
    // replaced by defaults further down.
    if (present(1)) {
        if (!numeric(1) || word(1).value < 0) {
            out("bad block length\n");
            return false;
        }
        *blklen = word(1).value;
    }
    if (present(2)) {
        if (!numeric(2)) {
            out("bad totlen\n");
            return false;
        }
        *totlen = word(2).lvalue;
    }
    *flush = pk && present(3) && std::strcmp(word(3).text, "flush") == 0;
    // The information is read afresh instead of using the copy kept in State, so the remaining
    // length checked below is that of the present tape position.
    unsigned char info[WST_INFO_SIZE] = {};
    int err = 0;
    if (!wst__info(state().current, WST_INFO_SIZE, info, &err)) {
        kdt__report(err, "getting info");
        return false;
    }
    const int max = kd::kdt::info_le32(info + WST_INFO_DMA_MAX);
    if (*blklen == 0) {
        if (max <= 0) {
            out("wst__info coughed up 0 max_xfer!\n");
            return false;
        }
        *blklen = max;
        out("blklen set to max_xfer = %d (0x%x)\n", max, max);
    }
    if (max > 0 && *blklen > max) {
        out("requested blklen of %d > max i/o len of %d; using %d\n", *blklen, max, max);
        *blklen = max;
    }
    if (*totlen == 0) *totlen = pk ? kMiB : 2 * kQueryCap;
    // The remaining length counts units of 1024 bytes, so totlen is divided before comparing and
    // the limit is multiplied back: 500 units left reduce a totlen of 1048576 to 512000.
    const uint64_t remaining = kd::kdt::info_le64(info + WST_INFO_REMAINING);
    if (remaining != kd::kdt::kRemainingUnknown &&
        static_cast<uint64_t>(*totlen) / 1024 > remaining) {
        *totlen = static_cast<int64_t>(remaining * 1024);
        out("totlen is greater than remtape; reduced to %" PRId64 " (0x%" PRIX64 ")\n", *totlen,
            *totlen);
    }
    // This comes last because both lengths may have changed above. The cast cannot lose bits,
    // since totlen is here below an int.
    if (*blklen > *totlen) {
        out("blklen %d > totlen %" PRId64 "; reduced to totlen\n", *blklen, *totlen);
        *blklen = static_cast<int>(*totlen);
    }
    return true;
}

// A time in microseconds with its unit.
const char *time_unit(double usec, double *value)
{
    // Thresholds are 1000 and 1000000 microseconds: 999 stays "usec", 1500 becomes 1.5 "msec" and
    // 2500000 becomes 2.5 "sec".
    if (usec >= 1e6) {
        *value = usec / 1e6;
        return "sec";
    }
    if (usec < 1000) {
        *value = usec;
        return "usec";
    }
    *value = usec / 1000;
    return "msec";
}

void query_line(int64_t interval, int64_t length, int64_t write_usec, int64_t restore_usec)
{
    double t = 0, r = 0, d = 0;
    const char *tu = time_unit(static_cast<double>(write_usec), &t);
    const char *du = time_unit(static_cast<double>(restore_usec), &d);
    // Bytes per second, with 0 when no time was measured, which avoids dividing by zero. The units
    // below are decimal: 20971520 bytes in 2000000 usec give 10485760, printed as 10.5MB/S.
    double rate = write_usec > 0 ? static_cast<double>(length) * 1e6 / write_usec : 0;
    const char *ru = "KB/S";
    if (rate >= 1e6) {
        r = rate / 1e6;
        ru = "MB/S";
    } else if (rate < 1000) {
        r = rate;
        ru = "B/S";
    } else {
        r = rate / 1000;
    }
    char line[128];
    int n = std::snprintf(line, sizeof line, "qf %7d: %-3.1f%s (%-3.1f%s)",
                          static_cast<int>(interval / 1024), t, tu, r, ru);
    // snprintf returns the length it wanted, not what it stored, and can return a negative value.
    // The clamped n is then the real width, from which the padding to column 36 is worked out.
    n = std::clamp(n, 0, static_cast<int>(sizeof line) - 1);
    out("%s%*s  restore delay = %-3.1f%s\n", line, n < 36 ? 36 - n : 0, "", d, du);
}

// Checks the words for length, passes and block length, then leaves the work to kdt__vmtest. Any
// error count becomes the device exit code; a bad word returns early and leaves the error state as
// it was.
void cmd_v()
{
    kd::kdt::State &s = state();
    if (!present(1)) {
        out("length required\n");
        return;
    }
    if (!numeric(1) || word(1).value < 0) {
        out("bad length\n");
        return;
    }
    int passes = 1, blklen = 0;
    if (present(2)) {
        if (!numeric(2) || word(2).value < 0) {
            out("bad pass count\n");
            return;
        }
        passes = word(2).value;
    }
    if (present(3)) {
        if (!numeric(3) || word(3).value < 0) {
            out("bad block length\n");
            return;
        }
        blklen = word(3).value;
    }
    const int errors = kdt__vmtest(word(1).value, passes, blklen, 1);
    s.error = errors != 0 ? KDT_EXIT_DEVICE : 0;
}

void cmd_pk_qf(bool pk)
{
    int blklen = 0;
    int64_t totlen = 0;
    bool flush = false;
    if (!measure_words(pk, &blklen, &totlen, &flush)) return;
    if (pk)
        kdt__peak_rate(blklen, totlen, flush);
    else
        kdt__query_freq(blklen, totlen);
}

// Gives the stopwatch two known loads to compare: one second asleep, then a busy loop on the
// clock. The number of clock readings goes to the stopwatch as its count and is printed as well.
void cmd_cal()
{
    out("sleeping for 1 second...\n");
    stopwatch_start();
    pr__sleep(1);
    stopwatch_stop(1, 0);
    out("executing for 1 second...\n");
    stopwatch_start();
    int s0 = 0, u0 = 0, sec = 0, usec = 0, count = 0;
    ti__now_usec(&s0, &u0);
    do {
        ti__now_usec(&sec, &usec);
        ++count;
    } while (!(sec > s0 && usec > u0));
    stopwatch_stop(count, 0);
    out("(loop count was %d)\n", count);
}

} // namespace

// Fills a buffer with the pattern chosen by the mode word D. Zeroes and ones cover every byte; any
// other pattern number takes the random branch.
void kdt__fill_pattern(unsigned char *data, int length)
{
    switch (state().pattern) {
    case 0:
        std::memset(data, 0, static_cast<size_t>(length));
        break;
    case 1:
        std::memset(data, 0xFF, static_cast<size_t>(length));
        break;
    default:
        // Whole 4-byte words only: with a length of 10, bytes 8 and 9 keep what they held.
        for (int i = 0; i + 4 <= length; i += 4)
            put_word(data + i, static_cast<uint32_t>(ran__rand()));
        break;
    }
}

int64_t kdt__mark_time(void)
{
    int sec = 0, usec = 0;
    ti__now_usec(&sec, &usec);
    // Widening the seconds before multiplying keeps the product out of int range trouble; callers
    // subtract two such marks to get elapsed microseconds.
    return int64_t(sec) * 1000000 + usec;
}

// Each pass rewinds, writes length bytes, rewinds and reads them back. With validate on, every
// word's expected value follows from its place on the tape, so reading needs no copy of what was
// written. Returns the number of failed transfers and wrong words.
int kdt__vmtest(int length, int passes, int blklen, int verbose)
{
    const kd::kdt::State &s = state();
    const int max = max_transfer();
    if (blklen > max) {
        out("requested blklen of %d > max i/o len of %d; using %d\n", blklen, max, max);
        blklen = max;
    }
    if (blklen == 0) blklen = max;
    // The order matters: 0 first becomes the maximum, and only then is the block cut to a short
    // length. A length of 0 gives blocks of 0, and the size > 0 tests below keep the loops from
    // running.
    if (length < blklen) blklen = length;
    kdt_buffer b{};
    if (!buffer_stepping(blklen, "can't mm__malloc requested block size of %d (%X)", &b)) return 0;
    const int size = b.length;
    int errors = 0;
    wst_status st{};
    for (int pass = 1; pass <= passes; ++pass) {
        if (kdt__rewind_wait(1)) break;
        // Odd passes count up and even passes count down, so stale data from the pass before is
        // noticed. The second word is 4 in pass 1 and 0xFFFFFFFC in pass 2.
        const uint32_t step = pass % 2 ? 4u : static_cast<uint32_t>(-4);
        uint32_t value = 0;
        if (s.timing) {
            out("write: ");
            stopwatch_start();
        }
        for (int done = 0; done < length && size > 0;) {
            const int n = std::min(size, length - done);
            if (s.validate)
                for (int i = 0; i + 4 <= n; i += 4, value += step)
                    put_word(b.data + i, value);
            kdt__exec(WST_OP_WRITE, b.data, n, 0, &st);
            if (st.code != 0) {
                // A failed transfer counts as one error and ends the whole test, not just this
                // pass.
                ++errors;
                goto done;
            }
            done += n;
        }
        if (s.timing) stopwatch_stop(1, static_cast<uint64_t>(length));
        kdt__rewind_wait(1);
        if (s.timing) {
            out("read:  ");
            stopwatch_start();
        }
        // The expected value restarts where the write started and must advance by the same steps
        // and block sizes, or every comparison would fail.
        value = 0;
        for (int done = 0; done < length && size > 0;) {
            const int n = std::min(size, length - done);
            kdt__exec(WST_OP_READ, b.data, n, 0, &st);
            if (st.code != 0) {
                ++errors;
                goto done;
            }
            if (s.validate)
                for (int i = 0; i + 4 <= n; i += 4, value += step) {
                    // The message takes the absolute value of the signed word as the tape offset,
                    // so 4 and 0xFFFFFFFC both show as 4. Up to three odd bytes at the end of a
                    // block are not compared.
                    const uint32_t is = get_word(b.data + i);
                    if (is == value) continue;
                    ++errors;
                    if (verbose)
                        out("error at %4X (buf.buf + %3X) data s/b %8X, is %8X\n",
                            static_cast<unsigned>(std::abs(static_cast<int32_t>(value))), i, value,
                            is);
                }
            done += n;
        }
        if (s.timing) stopwatch_stop(1, static_cast<uint64_t>(length));
        if (verbose) out("end of pass %3d, %d error%s", pass, errors, errors == 1 ? "\n" : "s\n");
    }
done:
    kdt__rewind_wait(0);
    wstt_freebuf(&b);
    return errors;
}

// Keeps the drive busy by posting one block before finishing the one before it, using b[0] and
// b[1] in turn; b[2] receives the data read back. Returns 1 only if the writes, the optional
// flush, the reads and the comparison all succeed.
int kdt__peak_rate(int blklen, int64_t totlen, int flush)
{
    kdt_buffer b[3] = {};
    int err = 0, ok = 0;
    wst_status st{};
    for (kdt_buffer &x : b)
        if (!wstt_getbuf(blklen, &x, &err)) {
            out("ERROR: can't alloc requested blocks of size %d\n", blklen);
            goto end;
        }
    out("using block size %d (0x%X), totlen=%" PRId64 " (0x%" PRIX64 "),\n", blklen, blklen, totlen,
        totlen);
    if (kdt__rewind_wait(1)) goto end;
    kdt__fill_pattern(b[0].data, blklen);
    kdt__fill_pattern(b[1].data, blklen);
    std::memset(b[2].data, 0, static_cast<size_t>(blklen));
    {
        out("write: ");
        stopwatch_start();
        // prev names the buffer still in flight, -1 when there is none. For 2.5 blocks the order
        // is post 0, post 1, finish 0, post 0 with half a block, finish 1, and finish 0 after the
        // loop.
        int k = 0, prev = -1, prev_len = 0;
        for (int64_t done = 0; done < totlen && blklen > 0;) {
            const int n = static_cast<int>(std::min<int64_t>(blklen, totlen - done));
            kdt__exec(WST_OP_WRITE_POST, b[k].data, n, 0, &st);
            if (st.code != 0) goto end;
            if (prev >= 0) {
                kdt__exec(WST_OP_WRITE_FINI, b[prev].data, prev_len, 0, &st);
                if (st.code != 0) goto end;
            }
            prev = k;
            prev_len = n;
            k ^= 1;
            done += n;
        }
        // The last posted block is still outstanding here, and prev_len holds its possibly shorter
        // length. It must finish before the stopwatch stops, or the rate would leave it out.
        if (prev >= 0) {
            kdt__exec(WST_OP_WRITE_FINI, b[prev].data, prev_len, 0, &st);
            if (st.code != 0) goto end;
        }
        bool read = true;
        if (flush) {
            // A count of 0 writes no filemark, only empties the drive's
            // buffer.
            kdt__exec(WST_OP_WFM, nullptr, 0, 0, &st);
            read = st.code == 0;
        }
        stopwatch_stop(1, static_cast<uint64_t>(totlen));
        ok = read;
        if (!read) goto end;
        kdt__rewind_wait(1);
        out("read:  ");
        stopwatch_start();
        bool wrong = false;
        // Restarting at buffer 0 makes the reads follow the alternation of the writes, so each
        // block is compared with the buffer it came from.
        k = 0;
        for (int64_t done = 0; done < totlen && blklen > 0;) {
            const int n = static_cast<int>(std::min<int64_t>(blklen, totlen - done));
            kdt__exec(WST_OP_READ, b[2].data, n, 0, &st);
            if (st.code != 0) {
                ok = 0;
                break;
            }
            // A mismatch is only remembered, so that the read timing covers the full length; the
            // error is printed after the stopwatch stops.
            if (std::memcmp(b[2].data, b[k].data, static_cast<size_t>(n)) != 0) wrong = true;
            k ^= 1;
            done += n;
        }
        stopwatch_stop(1, static_cast<uint64_t>(totlen));
        if (wrong) {
            out("ERROR: read data failed data match verification\n");
            ok = 0;
        }
    }
end:
    kdt__rewind_wait(1);
    for (kdt_buffer &x : b)
        if (x.raw != nullptr) wstt_freebuf(&x);
    return ok;
}

// Writes the same length once per interval, asking for the position each time that many bytes have
// gone out, and prints one line per run. Returns 0 when a rewind, buffer, write or position query
// fails.
int kdt__query_freq(int blklen, int64_t totlen)
{
    kd::kdt::State &s = state();
    if (kdt__rewind_wait(1)) return 0;
    kdt_buffer b{};
    if (!buffer_stepping(blklen, "can't alloc requested block size of %d (%X)", &b)) return 0;
    const int size = b.length;
    const int64_t length = std::min(totlen, kQueryCap);
    out("using len=%" PRId64 " (0x%" PRIX64 "), block size %d (0x%X)\n", length, length, size,
        size);
    int ok = 1;
    wst_status st{};
    int64_t restore = 0;
    bool first = true;
    // The interval doubles from 1 MiB up to length, so 1 GiB gives 11 lines. The restore time is
    // measured once and doubled along with it. A length under 1 MiB prints no line.
    for (int64_t interval = kMiB; length >= kMiB && size > 0 && interval <= length;
         interval *= 2, restore *= 2) {
        if (kdt__rewind_wait(1)) {
            ok = 0;
            break;
        }
        int64_t started = kdt__mark_time(), since = 0;
        for (int64_t done = 0; done < length;) {
            const int n = static_cast<int>(std::min<int64_t>(size, length - done));
            kdt__exec(WST_OP_WRITE, b.data, n, 0, &st);
            if (st.code != 0) {
                ok = 0;
                goto end;
            }
            done += n;
            since += n;
            // Bytes are counted in whole blocks, so a query comes at the first block end at or
            // past the interval, and counting restarts from there.
            if (since >= interval) {
                unsigned char position[10];
                wst__exec(s.current, WST_OP_READPOS, position, 10, 0, &st);
                if (st.code != 0) {
                    kdt__report(st.code, "couldn't read position");
                    ok = 0;
                    goto end;
                }
                since = 0;
            }
        }
        const int64_t write_time = kdt__mark_time() - started;
        if (first) {
            // The time to read back half the first interval stands for
            // the delay a restore meets after a position query.
            kdt__rewind_wait(1);
            started = kdt__mark_time();
            // Half of 1 MiB in blocks, plus one: with blocks of 32768 this is 16 + 1 = 17 reads.
            // The extra block covers the division's remainder.
            const int64_t blocks = kMiB / (2 * int64_t(size)) + 1;
            for (int64_t i = 0; i < blocks; ++i) {
                kdt__exec(WST_OP_READ, b.data, size, 0, &st);
                if (st.code != 0) break;
            }
            restore = kdt__mark_time() - started;
            first = false;
        }
        query_line(interval, length, write_time, restore);
    }
end:
    kdt__rewind_wait(1);
    wstt_freebuf(&b);
    return ok;
}

namespace kd::kdt
{

// Routes a command row to its function by number; 29 and 30 share one function and differ only in
// the flag. Other numbers do nothing.
void cmd_measure(const kdt_command &row)
{
    switch (row.number) {
    case 28:
        cmd_v();
        break;
    case 29:
        cmd_pk_qf(true);
        break;
    case 30:
        cmd_pk_qf(false);
        break;
    case 67:
        cmd_cal();
        break;
    default:
        break;
    }
}

} // namespace kd::kdt
