// The texts of the exit: the status file's lines and the job log entry.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/messaging/message_output.h"
#include "core/objects/encryption_codes.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_index.h"

namespace kd::qtar
{
namespace
{

// Each status file line is formatted into at most 1223 characters.
constexpr size_t kLineMax = 1223;

// The attribute makes GCC and Clang check each call's arguments against its format string; 2 and 3
// are the 1-based positions of the format and of the first variable argument.
void add(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats one piece and appends it. The limit applies to each call, not to a finished line: text
// past 1223 characters is dropped, along with a newline at its end, while a line built from
// several calls may grow longer.
void add(std::string &out, const char *format, ...)
{
    char line[kLineMax + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out += line;
}

// Renders the time in the process's local time zone; %X follows the C locale in force, so the text
// can differ between hosts.
std::string when(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm {
    };
    localtime_r(&tt, &tm);
    char buf[128];
    std::strftime(buf, sizeof buf, "%a %b %d %Y at %X", &tm);
    return buf;
}

// Indexed by counter number alongside s.counters in status_file_text, so the order here must
// follow the counter constants. A name out of place would label another counter's value.
const char *const kCounterNames[kCounterCount] = {"entries_scanned",
                                                  "kbytes_scanned",
                                                  "entries_excluded",
                                                  "entries_skipped",
                                                  "mount_points_skipped",
                                                  "files",
                                                  "directories",
                                                  "hardlinks",
                                                  "symlinks",
                                                  "sparse_files",
                                                  "filesys_errors",
                                                  "unknown_type",
                                                  "file_kbytes"};

// These two counters are kept in 512-byte blocks and converted when printed; the others are plain
// counts and are printed as they stand.
bool is_kbytes(int c)
{
    return c == kKbytesScanned || c == kFileKbytes;
}

// One reported path: the BDF's inclusions, else the name list.
struct PathEntry {
    std::string path;
    int status, completion, level;
};

// The inclusions win as soon as the list has one entry: if every entry is skipped the result is
// empty, and the name list is not consulted. With neither source the result is empty too. Paths
// are copied into strings, so the result does not depend on the lists staying alive.
std::vector<PathEntry> reported_paths(const Session &s)
{
    std::vector<PathEntry> out;
    if (s.bdf && s.bdf->entries) {
        for (const qtar_bdf_entry *e = s.bdf->entries; e; e = e->next)
            if (!e->skipped) out.push_back({e->path, e->status, e->completion, e->level});
    } else if (s.opts) {
        for (const qtar_name *n = s.opts->names; n; n = n->next)
            out.push_back({n->name, n->status, n->completion, n->level});
    }
    return out;
}

// Falls back from the session's client to this host and then to "localhost", so the host line and
// the log's first line are never left without a name.
std::string host_name(const Session &s)
{
    if (!s.client.empty()) return s.client;
    return s.this_host.empty() ? "localhost" : s.this_host;
}

// The encryption line's value: a session with encryption data names its
// state and the algorithm ("transient aes192"); states without a key of
// their own name none, the hardware states the drive's AES-256.
std::string encryption_text(const Session &s)
{
    // Tested before s.encrypt, so a database tool session reports this word even when the
    // session's own encryption is off.
    if (s.database_tool) return "QUIL";
    if (!s.encrypt) return "off";
    const int state = s.encryption_state;
    const char *algorithm = "";
    if (state == QSE_STATE_HARDWARE || state == QSE_STATE_TRANSIENT_HARDWARE)
        algorithm = qse__encode_idmap(QSE_IDMAP_ALGORITHM, 2);
    else if (state != QSE_STATE_OFF && state != QSE_STATE_FORCED_OFF &&
             state != QSE_STATE_SOFTWARE_TAPE)
        algorithm = qse__encode_idmap(QSE_IDMAP_ALGORITHM, s.encryption_algorithm);
    // A null name is replaced by empty text because a std::string must not be built from a null
    // pointer. The separating space is added regardless, so a state without an algorithm yields
    // its word followed by a blank.
    const char *word = qse__encode_idmap(QSE_IDMAP_STATE, state);
    return std::string(word != nullptr ? word : "") + " " + (algorithm != nullptr ? algorithm : "");
}

} // namespace

// Converts 512-byte blocks to kilobytes, rounding an odd block up: 3 blocks give 2, 4 blocks also
// give 2, and 0 stays 0.
uint64_t kbytes_of_blocks(uint64_t blocks)
{
    return (blocks + 1) / 2;
}

// Units are decimal, not powers of 1024: 3072000 bytes in 2 seconds are 1536000 a second, returned
// as 1.536 and "MB/S". A span below one second, negative ones included, counts as one second,
// which also prevents a division by zero.
void rate_of(double bytes, int64_t seconds, double *value, const char **unit)
{
    double r = bytes / static_cast<double>(seconds < 1 ? 1 : seconds);
    if (r >= 1000000.0) {
        *value = r / 1000000.0;
        *unit = "MB/S";
    } else if (r >= 1000.0) {
        *value = r / 1000.0;
        *unit = "KB/S";
    } else {
        *value = r;
        *unit = "B/S";
    }
}

// The text ends in its own newline, which log_entry_text relies on to start the next line.
// Statuses 100 to 149 count as success with a reservation, but only when they have a message text;
// without one, 120 gives "FAILED - code 120".
std::string overall_status(int status)
{
    if (status == 0) return "SUCCESS\n";
    const char *text = nullptr;
    char buf[64];
    if (!cvu__qtar_error_text(status, &text) || !text) {
        std::snprintf(buf, sizeof buf, "FAILED - code %d\n", status);
        return buf;
    }
    return std::string(status >= 100 && status <= 149 ? "SUCCESS, except " : "FAILED - ") + text +
           "\n";
}

// Builds the file as one keyword and its value per line. Lists of devices and volumes are appended
// item by item, so their total length is not bound by the limit of a single add call.
std::string status_file_text(const Session &s, int status)
{
    std::string out;
    add(out, "status %d\n", status);
    out += "devices";
    for (const Device &d : s.devices)
        add(out, " %s", d.name.c_str());
    out += "\n";
    add(out, "devices %d\n", 1);
    out += "volumes";
    if (s.volumes.empty()) out += " <none>";
    for (const Volume &v : s.volumes)
        add(out, " %s", v.id.c_str());
    // Walks the volumes in the same order as the line above, so the nth tag belongs to the nth
    // volume id. An untagged volume prints a placeholder to keep that pairing.
    out += "\nvoltags";
    if (s.volumes.empty()) out += " <none>";
    for (const Volume &v : s.volumes)
        add(out, " %s", v.tag.empty() ? "(null)" : v.tag.c_str());
    out += "\n";
    add(out, "file %d\n", s.file_number);
    add(out, "host %s\n", host_name(s).c_str());
    add(out, "encryption %s\n", encryption_text(s).c_str());
    add(out, "start_time  %s (%d)\n", when(s.start_time).c_str(), static_cast<int>(s.start_time));
    add(out, "end_time    %s (%d)\n", when(s.end_time).c_str(), static_cast<int>(s.end_time));
    add(out, "backup_time %s (%d)\n", when(s.backup_time).c_str(), static_cast<int>(s.backup_time));
    // A session with s.shm set gets no counter lines at all, so they are not a fixed part of the
    // text.
    if (!s.shm)
        for (int c = 0; c < kCounterCount; ++c)
            add(out, "%s %" PRIu64 "\n", kCounterNames[c],
                is_kbytes(c) ? kbytes_of_blocks(s.counters[c]) : s.counters[c]);
    uint64_t dev_kb = kbytes_of_blocks(s.dev_blocks);
    add(out, "dev_kbytes %" PRIu64 "\n", dev_kb);
    // The rates count the rounded-up block count, as the kbytes line does.
    double bytes = static_cast<double>(s.dev_blocks + 1) * 512.0;
    double value = 0;
    const char *unit = "";
    int64_t dev_secs = s.dev_end - s.dev_start;
    rate_of(bytes, dev_secs, &value, &unit);
    // The span is printed as measured, while rate_of counts at least one second: a transfer within
    // one second shows 0 seconds beside a nonzero rate.
    add(out, "%siosecs %ld\n", "dev_", static_cast<long>(dev_secs));
    add(out, "%siorate %.1f %s\n", "dev_", value, unit);
    // The same byte count is now spread over the whole session instead of the device's time, so
    // the two rates differ by the time spent outside the device span.
    int64_t wrt_secs = s.end_time - s.start_time;
    rate_of(bytes, wrt_secs, &value, &unit);
    add(out, "%siosecs %ld\n", "wrt_", static_cast<long>(wrt_secs));
    add(out, "%siorate %.1f %s\n", "wrt_", value, unit);
    // The drive's own counters, only when the close could read them.
    const qtar_error_totals *t = qtar__error_totals();
    // The unit is also the divisor below, so a value of zero must not get past this test.
    if (t->unit > 0) {
        add(out, "physical_blks_written %.0f\n", double(t->bytes_written) / t->unit);
        add(out, "write_errors %u\n", unsigned(t->write_errors));
        add(out, "physical_blks_read %.0f\n", double(t->bytes_read) / t->unit);
        add(out, "read_errors %u\n", unsigned(t->read_errors));
        add(out, "error_rate %u%%\n", unsigned(t->rate));
    }
    for (const PathEntry &p : reported_paths(s)) {
        const char *tok = tx__tokenize(p.path.c_str());
        // The furthest stage is tested first, so a path with several completion bits gets a single
        // line for the latest one. A found path is named as such only in an extract; elsewhere it
        // counts as not started.
        if (p.completion & QTAR_PATH_COMPLETED)
            add(out, "path %s completed, status %d\n", tok, p.status);
        else if (p.completion & QTAR_PATH_STARTED)
            add(out, "path %s incomplete\n", tok);
        else if (s.extract && (p.completion & QTAR_PATH_FOUND))
            add(out, "path %s found\n", tok);
        else
            add(out, "path %s not started\n", tok);
    }
    // The service daemon learns from it whether the index daemon took the
    // backup's index or set it aside.
    if (const char *index = qtar__index_stamped_raw_path(); *index != '\0')
        add(out, "index %s\n", tx__tokenize(index));
    return out;
}

// Builds the job log entry, which opens with a newline and carries pre at the start of each
// further line. Only s.extract selects the restore wording; any other session is described as a
// backup.
std::string log_entry_text(const Session &s, int status, const std::string &pre)
{
    const char *p = pre.c_str();
    bool restore = s.extract;
    const char *kind = restore ? "restore" : "backup";
    std::string out;
    add(out, "\n%s KD %s status of %s", p, kind, host_name(s).c_str());
    // The file number is mentioned only when it is positive and a volume is known, and the first
    // volume's id stands for the whole set, as in " to file 3 of volume set X".
    if (!s.volumes.empty() && s.file_number > 0) {
        add(out, " %s file %d", restore ? "from" : "to", s.file_number);
        if (!s.volumes.front().id.empty())
            add(out, " of volume set %s", s.volumes.front().id.c_str());
    }
    if (!s.devices.empty()) {
        out += " on";
        for (const Device &d : s.devices)
            add(out, " %s", d.name.c_str());
    }
    // Splits a time into local month, day, hour and minute. tm_mon counts from 0, so March, stored
    // as 2, needs the added 1 to print as 03.
    auto stamp = [](int64_t t, int *mo, int *d, int *h, int *mi) {
        time_t tt = static_cast<time_t>(t);
        struct tm tm {
        };
        localtime_r(&tt, &tm);
        *mo = tm.tm_mon + 1;
        *d = tm.tm_mday;
        *h = tm.tm_hour;
        *mi = tm.tm_min;
    };
    int a, b, c, d;
    stamp(s.start_time, &a, &b, &c, &d);
    add(out, "\n%s This %s started %02d/%02d.%02d:%02d", p, kind, a, b, c, d);
    stamp(s.end_time, &a, &b, &c, &d);
    add(out, " and ended %02d/%02d.%02d:%02d\n", a, b, c, d);
    add(out, "%s Overall %s status: ", p, kind);
    // Appended directly because it is finished text, not a format, and already ends its line.
    out += overall_status(status);
    std::vector<PathEntry> paths = reported_paths(s);
    // A backup gets the column heading even with no paths to list; a restore gets it only when
    // rows follow.
    if (!restore)
        add(out, "%s   lev  pathname                   status  additional information\n", p);
    else if (!paths.empty())
        add(out, "%s   pathname (in archive)      status  additional information\n", p);
    for (const PathEntry &e : paths) {
        const char *path = tx__tokenize(e.path.c_str());
        const char *text = nullptr;
        // False for status 0 without a lookup, and false when the lookup leaves no text, so the
        // rows below never pass a null pointer to %s; they print the number instead.
        bool has_text = e.status && cvu__qtar_error_text(e.status, &text) && text;
        if (restore) {
            // For a restore, not being found outranks any status, and a status outranks
            // completion: a completed path with a nonzero status is still listed as FAILED. The
            // 26-column width only pads, so a longer path shifts the rest of its row and is not
            // cut.
            if (!(e.completion & QTAR_PATH_FOUND)) {
                add(out, "%s   %-26s FAILED  not found in backup image\n", p, path);
            } else if (e.status) {
                if (has_text)
                    add(out, "%s   %-26s FAILED  %s\n", p, path, text);
                else
                    add(out, "%s   %-26s FAILED  status %d\n", p, path, e.status);
            } else if (e.completion & QTAR_PATH_COMPLETED) {
                add(out, "%s   %-26s OK      \n", p, path);
            } else {
                add(out, "%s   %-26s FAILED  restore not completed\n", p, path);
            }
        } else if (e.completion & QTAR_PATH_COMPLETED) {
            // For a backup the status is consulted only once the path completed; a path that
            // merely started is listed as unfinished whatever status it holds.
            if (e.status && has_text)
                add(out, "%s    %2d  %-26s FAILED  %s\n", p, e.level, path, text);
            else if (e.status)
                add(out, "%s    %2d  %-26s FAILED  status %d\n", p, e.level, path, e.status);
            else
                add(out, "%s    %2d  %-26s OK     \n", p, e.level, path);
        } else if (e.completion & QTAR_PATH_STARTED) {
            add(out, "%s    %2d  %-26s FAILED  %s started but did not finish\n", p, e.level, path,
                kind);
        } else {
            add(out, "%s    %2d  %-26s FAILED  %s did not start\n", p, e.level, path, kind);
        }
    }
    return out;
}

// Releases each reserved drive through the callback, which returns zero and sets the error code on
// failure. A failure is reported and the loop goes on, so one drive cannot keep the others
// reserved.
void release_drives(const std::vector<Device> &devices,
                    int (*release)(const uu_uuid *uuid, int *err))
{
    // The first device speaks for the whole list: when it is a plain file, nothing is released.
    // The empty test must come first, since front() needs an element.
    if (devices.empty() || devices.front().plain_file) return;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!devices[i].reserved) continue;
        // The same drive may be listed more than once, and drives are told apart by uuid, not by
        // name. For drives A, B, A the third entry matches the first and is passed over, so A is
        // released once.
        bool earlier = false;
        for (size_t j = 0; j < i; ++j)
            earlier |= uu__compare(&devices[j].uuid, &devices[i].uuid) == 0;
        if (earlier) continue;
        int err = 0;
        if (!release(&devices[i].uuid, &err))
            cverror("can't release reservation on tape drive %s - %s\n", devices[i].name.c_str(),
                    er__get_error(err));
    }
}

} // namespace kd::qtar
