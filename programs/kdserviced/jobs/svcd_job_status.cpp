// The status file kdtar leaves in the temp directory: what was written,
// on which volumes, and how each backed-up path or database ended. It is
// read from a directory others may write to, so it is opened without
// following links, taken only from a trusted owner, and read in bounded
// lines; a line that does not read is logged and passed over.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/catalog/database_ids.h"
#include "core/config/configuration.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "platform/text/text.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

// Stands in a volumes or voltags line for an empty list; reading of that line stops at it.
constexpr char kNone[] = "<none>";

// The tokens of one line (quotes as the status file's writer puts them).
bool tokens_of(const std::string &line, std::vector<std::string> *out)
{
    tx_token_state ts{};
    ts.cursor = line.c_str();
    ts.flags = TX_TOK_QUOTES;
    // Room for a token as long as the whole line, plus its terminator.
    std::vector<char> token(line.size() + 1);
    int err = 0;
    while (tx__next_token_int(&ts, token.data(), &err))
        out->emplace_back(token.data());
    // The loop ends both at the end of the line and on a bad token; only err tells them apart.
    // Tokens read before the error stay in *out.
    return err == 0;
}

// A path as it is compared: Windows paths with slashes, every path with
// its doubled and trailing separators gone.
std::string prepared_path(const std::string &path)
{
    // The trimming works in place on a C string, so the path is copied into a writable buffer with
    // its own terminator.
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    if (fs__abs_path(buf.data(), FS_SYNTAX_DRIVE)) {
        std::replace(buf.begin(), buf.end(), '\\', '/');
        fs__trim_com(buf.data(), FS_SYNTAX_DRIVE);
    } else {
        fs__trim_com(buf.data(), FS_SYNTAX_SLASH);
    }
    return buf.data();
}

// Depth first over the host record's statements.
qds_item *find_item(qds_item *first, int kind, const std::string &key)
{
    std::vector<qds_item *> stack;
    for (qds_item *i = first; i != nullptr; i = i->next)
        stack.push_back(i);
    // The last entry is popped first, so the list is reversed to visit the first statement first.
    // Children are pushed in reverse for the same reason: A with children A1 and A2, followed by
    // B, is visited as A, A1, A2, B. Among equal items the earliest in that order wins.
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
        qds_item *i = stack.back();
        stack.pop_back();
        if (i->kind == kind) {
            // The key of a path was prepared the same way by apply_path, so both sides have one
            // form. Other items are compared as they stand.
            std::string text = kind == QDS_INCLUDE_PATH ? prepared_path(i->text) : i->text;
            log_msg(0, DMN_SVC_DEBUG1, 0,
                    "(sqsf) itype \"%s\", compare item \"%s\" with token \"%s\"",
                    kind == QDS_INCLUDE_PATH ? "pa" : "db", text.c_str(), key.c_str());
            if (text == key) {
                log_msg(0, DMN_SVC_DEBUG1, 0, "(sqsf) match!");
                return i;
            }
        }
        std::vector<qds_item *> children;
        for (qds_item *c = i->first_child; c != nullptr; c = c->next)
            children.push_back(c);
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return nullptr;
}

// Accepts the text only if all of it is a number within min and max; "12x", an empty text or an
// overflow fails. *value is not touched on failure.
bool decimal(const std::string &text, long long min, long long max, long long *value)
{
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it, so an old value would look like an
    // error.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

// One "path" line: the item it names takes the outcome.
bool apply_path(const std::vector<std::string> &t, qds_item *host)
{
    if (t.size() < 2) return false;
    char name[QDBS_NAME_SIZE] = "";
    const char *rest = nullptr;
    int kind = QDS_INCLUDE_PATH;
    std::string key;
    // A token that parses as a database id gives a key of the name, a blank and the rest if there
    // is one; anything else is taken as a path.
    if (qdbs__parse_db_id(t[1].c_str(), name, &rest)) {
        kind = QDS_INCLUDE_DATABASE;
        key = name;
        if (rest != nullptr) key += std::string(" ") + rest;
    } else {
        key = prepared_path(t[1]);
    }
    qds_item *item = host != nullptr ? find_item(host->first_child, kind, key) : nullptr;
    // A path the host record does not have is no malformed line, so the caller logs no warning.
    if (item == nullptr) return true;
    // Clears any earlier outcome first. A line with no outcome word, or with one not known below,
    // leaves both at 0.
    item->code = 0;
    item->exit_code = 0;
    if (t.size() < 3) return true;
    if (t[2] == "not") {
        item->code = kItemNotStarted;
    } else if (t[2] == "incomplete") {
        item->code = kItemIncomplete;
    } else if (t[2] == "completed,") {
        // The comma belongs to the token. "path /home completed, status 2" has five tokens and
        // gives kItemCompleted with exit code 2.
        long long n = 0;
        if (t.size() < 5 || t[3] != "status" || !decimal(t[4], INT32_MIN, INT32_MAX, &n))
            return false;
        item->code = kItemCompleted;
        item->exit_code = static_cast<int32_t>(n);
    }
    return true;
}

} // namespace

// Goes through the text line by line and chooses by the first word. Path lines write straight into
// the items under host; the others fill *result, where a repeated number or index replaces the
// earlier one and volume lists grow. A bad line is logged with its number and does not stop the
// rest, and an unknown first word is passed over silently.
void apply_status_text(const std::string &text, qds_item *host, StatusResult *result)
{
    size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        // One character beyond the limit is enough to recognise a line as too long without copying
        // all of it.
        std::string line = text.substr(at, std::min(end - at, kStatusLineMax + 1));
        // For a last line without a newline this goes one past the end, which also ends the loop.
        at = end + 1;
        ++number;
        if (line.size() > kStatusLineMax) {
            log_msg(0, DMN_SVC_WARN, 0, "status file line %d too long; skipped", number);
            continue;
        }
        // Kept before it is parsed, so malformed lines are in the list too, while overlong ones
        // are not.
        result->lines.push_back(line);
        std::vector<std::string> t;
        if (!tokens_of(line, &t)) {
            log_msg(0, DMN_SVC_WARN, 0, "status file line %d does not read; skipped", number);
            continue;
        }
        if (t.empty()) continue;
        bool ok = true;
        long long v = 0;
        if (t[0] == "dev_kbytes") {
            ok = t.size() == 2 && decimal(t[1], 0, INT64_MAX, &v);
            if (ok) {
                result->size = v;
                log_msg(0, DMN_SVC_DEBUG1, 0, "%lld kb were written during this backup", v);
            }
        } else if (t[0] == "file") {
            // The upper bound matches the int16_t field of the host record into which
            // read_status_file narrows the number.
            ok = t.size() == 2 && decimal(t[1], 0, INT16_MAX, &v);
            if (ok) {
                result->file = static_cast<int>(v);
                log_msg(0, DMN_SVC_DEBUG1, 0, "backup image file number %d was used", result->file);
            }
        } else if (t[0] == "volumes" || t[0] == "voltags") {
            auto &list = t[0] == "volumes" ? result->volumes : result->voltags;
            for (size_t i = 1; i < t.size() && t[i] != kNone; ++i)
                list.push_back(t[i]);
        } else if (t[0] == "path") {
            ok = apply_path(t, host);
        } else if (t[0] == "index") {
            ok = t.size() == 2;
            if (ok) result->index = t[1];
        }
        if (!ok) log_msg(0, DMN_SVC_WARN, 0, "status file line %d malformed; skipped", number);
    }
}

// Takes a regular file of at most kStatusFileMax bytes owned by root, by the daemon's effective
// user or by owner_uid. A negative owner_uid leaves only the first two. After a read error *text
// may hold the part read so far.
bool read_status_path(const char *path, long owner_uid, std::string *text, int *err)
{
    *err = 0;
    text->clear();
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. O_NONBLOCK
    // keeps the daemon from hanging on a FIFO that has no writer; the regular file test below then
    // turns it away.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return false;
    }
    struct stat st {
    };
    // Asks the open descriptor, not the path, so the checks hold for the very file that is read
    // even if the name is changed meanwhile.
    bool ok = fstat(fd, &st) == 0;
    if (!ok) *err = ER_SYSTEM_BASE + errno;
    // Another account could make the daemon believe what it wrote.
    if (ok && (!S_ISREG(st.st_mode) || st.st_size > kStatusFileMax ||
               (st.st_uid != 0 && st.st_uid != geteuid() &&
                (owner_uid < 0 || st.st_uid != static_cast<uid_t>(owner_uid))))) {
        *err = ER_SYSTEM_BASE + EPERM;
        ok = false;
    }
    char buf[65536];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any data arrives; the loop just tries again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = ER_SYSTEM_BASE + errno;
            ok = false;
        }
        if (n <= 0) break;
        // The file can grow after its size was checked, so the limit is applied again to what is
        // really read.
        if (text->size() + static_cast<size_t>(n) > static_cast<size_t>(kStatusFileMax)) break;
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// The host record must be given, while index may be null. The old size, file number and volume
// lists are cleared before anything can fail, so a failed read leaves no values of an earlier run.
void read_status_file(rj_job *job, qds_item *host, std::string *index)
{
    if (index != nullptr) index->clear();
    host->size = QDS_SIZE_NOT_SET;
    host->file_number = 0;
    tx__free_text_list(&host->volumes);
    tx__free_text_list(&host->volume_tags);
    std::string path;
    int err = 0;
    if (!job_file_name(job, CVCF_NK_JOB_STATUS, &path, &err)) {
        rj__log(job, "Error: can't make stat file pathname - %s\n", er__get_error(err));
        return;
    }
    // Stays -1 when the job has no user name or the system does not know it; read_status_path then
    // accepts only root's and the daemon's own files.
    long owner = -1;
    auto *run = static_cast<JobRunData *>(job->run_data);
    if (run != nullptr && !run->unix_name.empty()) {
        if (const passwd *pw = getpwnam(run->unix_name.c_str())) owner = pw->pw_uid;
    }
    std::string text;
    if (!read_status_path(path.c_str(), owner, &text, &err)) {
        // A missing file is passed over without a warning; every other failure is logged.
        if (err != ER_SYSTEM_BASE + ENOENT)
            log_msg(0, DMN_SVC_WARN, err, "status file %s of job %s not read", path.c_str(),
                    job->id);
        return;
    }
    StatusResult r;
    // Item outcomes reach the host record during this call; the size, file number and volumes go
    // through r and are copied below.
    apply_status_text(text, host, &r);
    host->size = r.size;
    host->file_number = static_cast<int16_t>(r.file);
    if (index != nullptr) *index = r.index;
    for (const std::string &v : r.volumes)
        tx__add_to_text_list(&host->volumes, v.c_str(), 0, &err);
    for (const std::string &v : r.voltags)
        tx__add_to_text_list(&host->volume_tags, v.c_str(), 0, &err);
    const auto *sched =
        static_cast<const cvcf_scheduler_record *>(daemon().policy[CVCF_CLASS_SCHEDULER]);
    // The lines are logged as they were read, and only if a scheduler record is loaded and asks
    // for it.
    if (sched != nullptr && sched->retain_backup_metrics)
        for (const std::string &l : r.lines)
            log_msg(0, DMN_SVC_INFO, 0, "%s", l.c_str());
}

} // namespace kd::svc
