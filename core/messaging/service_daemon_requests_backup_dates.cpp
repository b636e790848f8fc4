/* Backup-dates files: per client host, one line per backup of a path at a
 * level, with its time and the backup engine's token. The local twins read
 * and rewrite the file inside the administrative server's service daemon;
 * the client calls reach them through the shared connection. */
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

using kd::qsd::fail;
using kd::qsd::get32;
using kd::qsd::put32;

namespace
{

constexpr unsigned short kLineFlags = TX_TOK_LINE_START | TX_TOK_QUOTES | TX_TOK_BACKSLASH_IS_SLASH;
constexpr int kFileMode = 0644;

// What an accepted line says.
struct Line {
    std::string path;
    int level = 0;
    // UTC seconds whichever form the line used; parse converts a local time before it stores it
    // here.
    int32_t time = 0;
    std::string token; // empty when none or too long
};

int system_error()
{
    // Reads errno at the moment of the call, so call it before close, unlink or anything else that
    // may overwrite errno.
    return ER_SYSTEM_BASE + errno;
}

// How read_file takes a file that is not there.
enum class Missing { Fails, Created, Empty };

// Reads the whole file (no link followed). A missing file fails, is
// created, or reads as empty; any other failure to open it fails.
int read_file(const char *file, Missing missing, std::string *text, int *err)
{
    const bool create = missing == Missing::Created;
    // An update starts a host's first file with O_CREAT; the new file reads as empty text and
    // replace_file later renames the real content over it. O_NOFOLLOW makes the open fail when the
    // last part of the name is a symbolic link.
    int flags = O_CLOEXEC | O_NOFOLLOW | (create ? O_RDWR | O_CREAT : O_RDONLY);
    int fd = open(file, flags, kFileMode);
    // Only ENOENT counts as an empty history. A file that exists but cannot be opened must fail,
    // or a lookup would report that there is no earlier backup.
    if (fd < 0 && errno == ENOENT && missing == Missing::Empty) return 1;
    if (fd < 0) return fail(err, QSD_ERR_BDFILE_OPEN);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that arrives before any data was read is no error, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error is taken before close, which may set errno itself.
            int e = system_error();
            close(fd);
            return fail(err, e);
        }
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 1;
}

// Cuts text at each newline and keeps empty lines, so a rewrite can put back what it did not
// change: "a\n\nb\n" gives "a", "" and "b". A final newline adds no extra empty line, and a last
// line without one is still returned.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

bool decimal(const std::string &t, int *value)
{
    // Nine digits at most keep the value within int: 999999999 fits, while ten digits could
    // overflow atoi. Empty text, signs and blanks are refused too.
    if (t.empty() || t.size() > 9) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    *value = std::atoi(t.c_str());
    return true;
}

// Reads a line: 1 when it is accepted.
bool parse(const std::string &text, Line *out)
{
    tx_token_state st{};
    st.cursor = text.c_str();
    st.flags = kLineFlags;
    // Room for the whole line as a single token, plus its NUL.
    std::vector<char> buf(text.size() + 1);
    std::vector<std::string> tokens;
    int err = 0;
    // The tokens are path, level, date, the word UTC and the backup token. The first three are
    // required, and whatever follows the fifth is not read.
    while (tokens.size() < 5 && tx__next_token_int(&st, buf.data(), &err))
        tokens.emplace_back(buf.data());
    if (err != 0 || tokens.size() < 3) return false;
    if (!decimal(tokens[1], &out->level) || out->level > QSD_BDFILE_LEVEL_MAX) return false;
    int a = 0, b = 0, c = 0, h = 0, m = 0, s = 0;
    char tail = 0;
    // The trailing %c catches text after the seconds: "10:20:30" ends the scan with 6 conversions,
    // "10:20:30x" gives 7 and the line is refused.
    if (std::sscanf(tokens[2].c_str(), "%d/%d/%d.%d:%d:%d%c", &a, &b, &c, &h, &m, &s, &tail) != 6)
        return false;
    bool utc = tokens.size() > 3;
    if (utc && tokens[3] != "UTC") return false;
    ti_ymdhms when{};
    // The word UTC decides the order of the date. With it, 2024/03/05 is year, month, day; without
    // it, 03/05/24 is month, day, year and the time is local.
    int year = utc ? a : c;
    // Two-digit years turn at 70: 69 becomes 2069 and 70 becomes 1970. A four-digit year passes
    // unchanged.
    if (year <= 99) year += year < 70 ? 2000 : 1900;
    when.year = static_cast<int16_t>(year);
    when.month = static_cast<int16_t>(utc ? b : a);
    when.day = static_cast<int16_t>(utc ? c : b);
    when.hour = static_cast<int16_t>(h);
    when.minute = static_cast<int16_t>(m);
    when.second = static_cast<int16_t>(s);
    int t = 0;
    ti__ymdhms_to_sec(&when, &t);
    out->time = utc ? t : ti__local_to_utc(t);
    out->path = tokens[0];
    out->token.clear();
    // An overlong token is dropped but the line still counts, so its path, level and time stay
    // usable.
    if (tokens.size() > 4 && tokens[4].size() < QSD_BDFILE_TOKEN_SIZE) out->token = tokens[4];
    return true;
}

// Builds the line in the form parse reads back: path, level, year-first date, UTC and, if there is
// one, the token. The word UTC is needed, as parse would otherwise take the date as month first
// and in local time. An empty token adds nothing, not even a blank.
std::string format_line(const char *path, int level, int32_t time, const char *token)
{
    ti_ymdhms u{};
    ti__sec_to_ymdhms(time, &u);
    char line[QSD_BDFILE_LINE_MAX + 2];
    int n = std::snprintf(line, sizeof line, "%s %2d %04d/%02d/%02d.%02d:%02d:%02d UTC",
                          tx__tokenize(path), level, u.year, u.month, u.day, u.hour, u.minute,
                          u.second);
    std::string out(line, static_cast<size_t>(n < 0 ? 0 : n));
    if (token != nullptr && token[0] != '\0') {
        out += ' ';
        out += tx__tokenize(token);
    }
    return out + "\n";
}

// write may take fewer bytes than asked, so the loop goes on from done until everything is out. On
// 0 errno still holds the cause, which the caller reads first. Empty text succeeds without a
// write.
int write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        done += static_cast<size_t>(n);
    }
    return 1;
}

// Replaces file by text: "<file>.backup" (no link followed) written and
// flushed, renamed over file, and the directory flushed.
int replace_file(const char *file, const std::string &text, int *err)
{
    std::string backup = std::string(file) + ".backup";
    // Whatever sits at the copy's name (a planted link too) goes; the copy
    // is made afresh, never through a link.
    if (unlink(backup.c_str()) != 0 && errno != ENOENT) return fail(err, QSD_ERR_BDFILE_OPEN);
    int fd = open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) return fail(err, QSD_ERR_BDFILE_OPEN);
    if (!write_all(fd, text) || fsync(fd) != 0) {
        // Saved first, because close and unlink can change errno. The old file is still untouched
        // at this point.
        int e = system_error();
        close(fd);
        unlink(backup.c_str());
        return fail(err, e);
    }
    close(fd);
    // The copy lies in the same directory, so the rename swaps it in as one step: a reader opens
    // either the old content or the complete new one. The fsync must come before it, or a crash
    // could leave the new name on unwritten data.
    if (rename(backup.c_str(), file) != 0) return fail(err, system_error());
    std::string dir(file);
    size_t slash = dir.rfind('/');
    // The directory part of the name: "dates" gives ".", "/dates" gives "/" and "/a/dates" gives
    // "/a".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so failing to open or flush the directory does not turn
    // the result into a failure.
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return 1;
}

void put_text(unsigned char *at, int size, const char *text)
{
    // Clears the whole field before copying at most size - 1 bytes. The text is thus always
    // terminated, and no bytes of an earlier request remain behind it in the reused body.
    std::memset(at, 0, static_cast<size_t>(size));
    std::strncpy(reinterpret_cast<char *>(at), text, static_cast<size_t>(size - 1));
}

bool path_fits(const char *path)
{
    // Leaves room for the NUL. The client calls test this first because put_text would cut a
    // longer path without a word, and the request would then name a different path.
    return std::strlen(path) < QSD_BDFILE_PATH_SIZE;
}

// UPDT_BDFILE (with a token) or DEL_BDFILE (token null) on the shared
// connection: the two share their first four fields.
int send_change(int message, const uu_uuid *host, const char *path, int level, int32_t time,
                const char *token, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!kd::qsd::shared_handle(&h, err)) return 0;
    unsigned char *b = h->request_body;
    put32(b + QSD_UPDT_LEVEL_AT, static_cast<uint32_t>(level));
    put32(b + QSD_UPDT_TIME_AT, static_cast<uint32_t>(time));
    kd::qsd::put_uuid(b + QSD_UPDT_HOST_AT, host);
    put_text(b + QSD_UPDT_PATH_AT, QSD_BDFILE_PATH_SIZE, path);
    if (token != nullptr) put_text(b + QSD_UPDT_TOKEN_AT, QSD_BDFILE_TOKEN_SIZE, token);
    // A null token selects the shorter delete request, so message and token have to be chosen
    // together by the caller.
    int length = token != nullptr ? QSD_UPDT_BDFILE_REQ_LEN : QSD_DEL_BDFILE_REQ_LEN;
    return kd::qsd::exchange(h, message, length, QSD_STATUS_ONLY, true, err);
}

} // namespace

int qsd__local_lookup_bdfile(const char *file, int level, const char *path, int32_t *time,
                             char *token, int size, int *err)
{
    *err = 0;
    *time = 0;
    if (size > 0) token[0] = '\0';
    // A host without a file has no backup yet: its history is empty.
    std::string text;
    if (!read_file(file, Missing::Empty, &text, err)) return 0;
    for (const std::string &l : split_lines(text)) {
        Line line;
        // Looks for the base of an incremental backup, which is the newest backup of the path at a
        // lower level. For level 2, lines of levels 0 and 1 qualify and those of level 2 and above
        // are passed over.
        if (!parse(l, &line) || line.level >= level || line.path != path) continue;
        // Keeps the latest time whatever the order of the lines; of two equal times the first line
        // wins. If nothing qualifies, the call returns 1 with time 0 and an empty token.
        if (line.time <= *time) continue;
        // The token needs size to cover its NUL as well. An earlier match may already be in time
        // and token when this fails, so use them only after a return of 1.
        if (static_cast<int>(line.token.size()) >= size) return fail(err, QSD_ERR_TOKEN_TOO_LONG);
        *time = line.time;
        std::memcpy(token, line.token.c_str(), line.token.size() + 1);
    }
    return 1;
}

int qsd__local_update_bdfile(const char *file, int level, const char *path, int32_t time,
                             const char *token, int *err)
{
    *err = 0;
    std::string text;
    if (!read_file(file, Missing::Created, &text, err)) return 0;
    std::string fresh = format_line(path, level, time, token);
    std::string out;
    bool replaced = false;
    for (const std::string &l : split_lines(text)) {
        Line line;
        // The first line with this level and path is exchanged where it stands. Other lines,
        // including those parse refuses, are copied as they are.
        if (!replaced && parse(l, &line) && line.level == level && line.path == path) {
            out += fresh;
            replaced = true;
        } else {
            out += l + "\n";
        }
    }
    // No backup of this path at this level was recorded yet, so the line goes to the end.
    if (!replaced) out += fresh;
    return replace_file(file, out, err);
}

int qsd__local_delete_from_bdfile(const char *file, const char *path, int level, int32_t time,
                                  int *err)
{
    *err = 0;
    std::string text;
    if (!read_file(file, Missing::Fails, &text, err)) return 0;
    std::string out;
    for (const std::string &l : split_lines(text)) {
        Line line;
        // The time has to match as well, so deleting an old backup leaves a newer record of the
        // same path and level alone. When nothing matches, the file is rewritten with its lines
        // unchanged and the call succeeds.
        if (parse(l, &line) && line.level == level && line.path == path && line.time == time)
            continue;
        out += l + "\n";
    }
    return replace_file(file, out, err);
}

int qsd__lookup_bdfile(const uu_uuid *host, const char *path, int level, int32_t *time, char *token,
                       int size, int *err)
{
    *err = 0;
    *time = 0;
    if (size > 0) token[0] = '\0';
    if (!path_fits(path)) return fail(err, QSD_ERR_PATH_TOO_LONG);
    cvd_bhandle *h = nullptr;
    if (!kd::qsd::shared_handle(&h, err)) return 0;
    unsigned char *b = h->request_body;
    put32(b + QSD_LOOKUP_LEVEL_AT, static_cast<uint32_t>(level));
    kd::qsd::put_uuid(b + QSD_LOOKUP_HOST_AT, host);
    put_text(b + QSD_LOOKUP_PATH_AT, QSD_BDFILE_PATH_SIZE, path);
    if (!kd::qsd::exchange(h, QSD__LOOKUP_BDFILE_REQ_MT, QSD_LOOKUP_BDFILE_REQ_LEN,
                           QSD__LOOKUP_BDFILE_RES_MT, true, err))
        return 0;
    const unsigned char *r = cvd__reply_body(h->conn);
    const char *got = reinterpret_cast<const char *>(r + QSD_LOOKUP_RES_TOKEN_AT);
    // Bounded by the field, so the token need not arrive with a NUL.
    size_t length = strnlen(got, QSD_BDFILE_TOKEN_SIZE - 1);
    if (static_cast<int>(length) >= size) return fail(err, QSD_ERR_TOKEN_TOO_LONG);
    std::memcpy(token, got, length);
    token[length] = '\0';
    *time = static_cast<int32_t>(get32(r + QSD_LOOKUP_RES_TIME_AT));
    return 1;
}

int qsd__update_bdfile(const uu_uuid *host, const char *path, int level, int32_t time,
                       const char *token, int *err)
{
    *err = 0;
    if (!path_fits(path)) return fail(err, QSD_ERR_PATH_TOO_LONG);
    // send_change takes a null token to mean a delete and would send the shorter length under the
    // update message, so an absent token becomes an empty one.
    if (token == nullptr) token = "";
    if (std::strlen(token) >= QSD_BDFILE_TOKEN_SIZE) return fail(err, QSD_ERR_TOKEN_TOO_LONG);
    return send_change(QSD__UPDT_BDFILE_REQ_MT, host, path, level, time, token, err);
}

int qsd__delete_from_bdfile(const uu_uuid *host, const char *path, int level, int32_t time,
                            int *err)
{
    *err = 0;
    if (!path_fits(path)) return fail(err, QSD_ERR_PATH_TOO_LONG);
    return send_change(QSD__DEL_BDFILE_REQ_MT, host, path, level, time, nullptr, err);
}
