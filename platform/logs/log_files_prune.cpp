// Pruning a log by age in place, and copying the end of a log elsewhere.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include "platform/internal/error_return.h"
#include "platform/files/file_io.h"
#include "platform/logs/log_files.h"
#include "platform/logs/internal/log_files_internal.h"
#include "platform/time/time_calendar.h"

using namespace kd::log;

namespace
{

constexpr int kWindow = 4096;    // a line must end within 4095 bytes of its start
// Counts the line end: a short stamp such as 24/03/05.10:20:30 is 17 characters, 18 with its
// newline.
constexpr size_t kMinTimed = 18; // shorter lines never carry a time

// Carried from one line to the next while scanning, since a line with blanks for its date takes
// the date of the last dated line above it.
struct Date {
    short year, month, day;
};

// keep, time_only and date hold a result only when rc is 1.
struct ScanResult {
    int rc;         // 1 found, 0 none, -2 line too long
    off_t keep;     // offset of the first line to keep
    bool time_only; // the first kept line carries the time alone
    Date date;      // the date that line takes
};

using kd::set_err;

// Finds the first line whose time is at or after the cut-off.
ScanResult scan(FILE *f, int cutoff)
{
    ScanResult res{0, 0, false, {0, 0, 0}};
    bool have_date = false;
    Date date{0, 0, 0};
    char line[kWindow];
    for (;;) {
        off_t start = ftello(f);
        if (fgets(line, sizeof line, f) == nullptr) return res;
        off_t end = ftello(f);
        size_t len = static_cast<size_t>(end - start);
        bool complete = len > 0 && line[len - 1] == '\n';
        // An unfinished line is accepted only at the end of the file; elsewhere it means the line
        // did not fit the window.
        if (!complete && !feof(f)) {
            res.rc = -2;
            return res;
        }
        if (len < kMinTimed) continue;
        short y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        bool timed = false;
        bool time_only = false;
        if (line[0] == ' ') {
            // Blanks fill the date's place, 9 or 11 of them; the number conversion skips the two
            // left over in the wider form. Without an earlier dated line the time cannot be
            // placed, so the line counts as untimed.
            if (have_date && sscanf(line + 9, "%hd:%2hd:%2hd ", &h, &mi, &s) == 3) {
                timed = true;
                time_only = true;
            }
        } else if (sscanf(line, "%hd/%2hd/%2hd.%2hd:%2hd:%2hd", &y, &mo, &d, &h, &mi, &s) == 6) {
            // Two-digit years run from 1990 to 2089: 89 becomes 2089 and 90 becomes 1990.
            if (y < 100) y = static_cast<short>(y + (y < 90 ? 2000 : 1900));
            date = {y, mo, d};
            have_date = true;
            timed = true;
        }
        // Untimed lines never start the kept part, so those just before the first kept line are
        // dropped with the older ones.
        if (!timed) continue;
        ti_ymdhms bd{};
        bd.year = date.year;
        bd.month = date.month;
        bd.day = date.day;
        bd.hour = h;
        bd.minute = mi;
        bd.second = s;
        int t = 0;
        ti__ymdhms_to_sec(&bd, &t);
        // The scan stops here, so everything after this line stays, even a line with an earlier
        // time.
        if (t >= cutoff) {
            res.rc = 1;
            res.keep = start;
            res.time_only = time_only;
            res.date = date;
            return res;
        }
    }
}

// A time-only line that becomes the first of the file gets its date back, so
// that it still reads as dated.
void restore_date(char *block, size_t n, const Date &date)
{
    char text[32];
    // The wide form is tested first because its 11 blanks would also match the 9 of the short one.
    // The date exactly replaces the blanks, 2024/03/05. or 24/03/05., so no byte has to move.
    if (n > 19 && strncmp(block, "           ", 11) == 0) {
        snprintf(text, sizeof text, "%04d/%02d/%02d.", date.year % 10000, date.month % 100,
                 date.day % 100);
        memcpy(block, text, 11);
    } else if (n >= 18 && strncmp(block, "         ", 9) == 0) {
        snprintf(text, sizeof text, "%02d/%02d/%02d.", date.year % 100, date.month % 100,
                 date.day % 100);
        memcpy(block, text, 9);
    }
}

// Callers pass errno as an argument, so it is read before fclose can change it.
int fail_close(FILE *f, int *err, int code)
{
    fclose(f);
    return set_err(err, code);
}

} // namespace

int log__prune_int(int handle, int cutoff, int *err)
{
    LogRecord *log = find(handle, err);
    if (log == nullptr) return 0;
    // The lock belongs to the open file, so the log's own open handle would make the locked open
    // below fail.
    close_file(log);
    int oerr = 0;
    FILE *f = open_locked(log->path, "r+", &oerr);
    if (f == nullptr) {
        set_err(err, oerr);
        return -1;
    }
    if (fseeko(f, 0, SEEK_SET) != 0) return fail_close(f, err, errno);

    ScanResult found = scan(f, cutoff);
    if (found.rc == -2) {
        fseeko(f, 0, SEEK_END);
        return fail_close(f, err, LOG_ERR_LINE_TOO_LONG);
    }
    if (found.rc == 0) {
        // A read error also ends the scan with 0, and must not be taken for a log with nothing
        // left to keep.
        if (ferror(f)) return fail_close(f, err, errno != 0 ? errno : EIO);
        int terr = 0;
        if (!fs__ftruncate64(fileno(f), 0, 0, &terr)) return fail_close(f, err, terr);
        fclose(f);
        return set_err(err, 0);
    }
    if (found.keep == 0) {
        fclose(f);
        return set_err(err, 0);
    }

    char block[kWindow];
    // Copies the kept part down to the start. wpos stays below rpos, so a block never overwrites
    // bytes still to be read: with keep 100, a full first block moves bytes 100-4195 to 0-4095,
    // and the next read starts at 4196.
    off_t rpos = found.keep;
    off_t wpos = 0;
    bool first = true;
    for (;;) {
        if (fseeko(f, rpos, SEEK_SET) != 0) return fail_close(f, err, errno);
        size_t n = fread(block, 1, sizeof block, f);
        if (n == 0) break;
        if (first && found.time_only) restore_date(block, n, found.date);
        first = false;
        if (fseeko(f, wpos, SEEK_SET) != 0) return fail_close(f, err, errno);
        size_t w = fwrite(block, 1, n, f);
        rpos += static_cast<off_t>(n);
        wpos += static_cast<off_t>(w);
        if (w < n) break;
    }
    // The cut goes through the descriptor, past the stream's buffer, so the buffered bytes are
    // written first and a failure is reported before the old tail is gone.
    if (fflush(f) != 0) return fail_close(f, err, errno);
    uint64_t len = static_cast<uint64_t>(wpos);
    int terr = 0;
    if (!fs__ftruncate64(fileno(f), static_cast<uint32_t>(len), static_cast<uint32_t>(len >> 32),
                         &terr))
        return fail_close(f, err, terr);
    fclose(f);
    return set_err(err, 0);
}

int log__prune(int handle, int unit, int amount, int *next, int *err)
{
    if (next != nullptr) *next = 0;
    LogRecord *log = find(handle, err);
    if (log == nullptr) return 0;
    if (unit < TI_SECONDS || unit > TI_FOREVER_UNIT) return set_err(err, LOG_ERR_BAD_UNIT);
    int sec = 0, usec = 0;
    ti__now_usec(&sec, &usec);
    // The stamps in the log are local time, so the cut-off is computed in local time too.
    int now = ti__utc_to_local(sec);
    int cutoff = 0;
    ti__adjust_time(now, TI_SUBTRACT, unit, amount, &cutoff);
    if (cutoff >= -86400 && cutoff <= 86400) return set_err(err, 0);

    int rc;
    if (log->callback != nullptr) {
        int cerr = 0;
        rc = log->callback(LOG_CALLBACK_PRUNE, nullptr, cutoff, log->arg, &cerr);
        set_err(err, cerr);
    } else {
        rc = log__prune_int(handle, cutoff, err);
    }

    int delay;
    if (rc == -1) {
        delay = 300;
    } else {
        // Half the kept span, but at least 6 hours, and a full day for spans over a day or a
        // cut-off in the future: 1 hour gives 21600, 16 hours give 28800, 7 days give 86400.
        int64_t span = static_cast<int64_t>(now) - cutoff;
        if (span > 86400 || span < 0)
            delay = 86400;
        else
            delay = span / 2 > 21600 ? static_cast<int>(span / 2) : 21600;
    }
    if (next != nullptr) {
        // Counts from the UTC second, not from the local now used for the cut-off.
        int64_t when = static_cast<int64_t>(sec) + delay;
        *next = when > TI_FOREVER ? TI_FOREVER : static_cast<int>(when);
    }
    if (rc == 1) {
        set_err(err, 0);
        return 1;
    }
    if (err != nullptr && *err == 0) *err = LOG_ERR_INTERNAL;
    return 0;
}

int log__copy_text_at_end(int handle, unsigned int count_low, unsigned int count_high, FILE *out,
                          int *err)
{
    LogRecord *log = find(handle, err);
    if (log == nullptr) return 0;
    if (out == nullptr) return set_err(err, LOG_ERR_BAD_PARAM);
    close_file(log);
    int oerr = 0;
    // Nothing is written here, but a write lock needs a descriptor open for writing.
    FILE *f = open_locked(log->path, "r+", &oerr);
    if (f == nullptr) return set_err(err, oerr);
    struct stat st {
    };
    if (fstat(fileno(f), &st) != 0) return fail_close(f, err, errno);
    int64_t size = st.st_size;
    int64_t count = static_cast<int64_t>((static_cast<uint64_t>(count_high) << 32) | count_low);

    // Starts one byte early, so a line beginning exactly at the window is kept whole: for
    // "ab\ncd\nef\n" and count 3 it seeks to offset 5, eats that newline and copies "ef\n". A
    // count of 0, or of size - 1 and more, copies the whole file.
    if (count > 0 && count <= size && size > count + 1) {
        if (fseeko(f, static_cast<off_t>(size - (count + 1)), SEEK_SET) != 0)
            return fail_close(f, err, errno);
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    // A longer line simply passes through in several pieces.
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr)
        fputs(line, out);
    fclose(f);
    return set_err(err, 0);
}
