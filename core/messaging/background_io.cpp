// Background I/O: handles, writing transcripts here or through the
// administrative server, prompts, and pruning.
#include "core/messaging/background_io.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/internal/background_io_internal.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

using kd::qbio::Module;
using kd::qbio::State;

namespace
{

const er_table_row kErrors[] = {QBIO_ERRORS(ER_TABLE_ROW){0, nullptr}};

// Read and write for the owner alone.
constexpr int kTranscriptMode = 0600;
constexpr off_t kBackwardBlock = 1100;
// Prune takes a block with no newline in it for an over-long line, so this must stay larger than
// QBIO_LINE_MAX and its newline.
constexpr size_t kPruneBlock = 14000;
// A header takes 12 characters and a stamp to the second 19, so a line of 25 or fewer cannot hold
// both and is not parsed.
constexpr size_t kPruneMinLine = 25;

// Returns 0, the failure result of the public calls, so a caller can set the code and leave in one
// statement. A null err is allowed.
int fail(int *err, int code)
{
    if (err != nullptr) *err = code;
    return 0;
}

bool valid_kind_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '@';
}

// Kind, end flag and eight upper-case hex digits between brackets: header('3', true, 26) gives
// "[310000001A]". qbio__parse_line_header reads this form back, so the two must change together.
std::string header(char kind_char, bool end, unsigned number)
{
    char buf[QBIO_HEADER_LEN + 1];
    snprintf(buf, sizeof buf, "[%c%c%08X]", kind_char, end ? '1' : '0', number);
    return buf;
}

// Gives an empty string or a local-time stamp with a space after it, ready to go between header
// and text. Milliseconds are added to a stamp but do not ask for one by themselves, and they are
// cut, not rounded: 42900 microseconds give ".042". qbio__prune reads the part up to the seconds.
std::string stamp(int flags)
{
    if ((flags & QBIO_TIMESTAMP) == 0) return "";
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    tm local{};
    localtime_r(&t, &local);
    char buf[48];
    int n = snprintf(buf, sizeof buf, "%04d/%02d/%02d.%02d:%02d:%02d", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if ((flags & QBIO_TIMESTAMP_MS) != 0)
        snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%03d",
                 static_cast<int>(tv.tv_usec / 1000));
    return std::string(buf) + " ";
}

int write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // A signal that arrives before anything is written is no error. A short write is carried
        // on from done by the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ER_SYSTEM_BASE + errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Resuming: keeps the transcript up to its last complete line with a valid
// header and returns that line's number in *number (0 and an empty file
// without one).
int resume(int fd, unsigned *number)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return ER_SYSTEM_BASE + errno;
    off_t end = st.st_size; // the transcript's content ends before end
    std::string tail;       // the bytes from tail_at to end
    off_t tail_at = end;
    // The last newline before end ends the last complete line.
    auto find_back = [&](off_t before, off_t *at) -> int {
        // tail holds the file's bytes from tail_at to end. When it has no newline before the given
        // place, the block in front of it is read and joined on, and the search goes on from the
        // old tail_at, so nothing is searched twice. In a file of 2500 bytes the blocks start at
        // 1400, 300 and 0. Reaching the start without a newline gives -1, which is not an error.
        for (;;) {
            for (off_t i = before - 1; i >= tail_at; --i)
                if (tail[static_cast<size_t>(i - tail_at)] == '\n') {
                    *at = i;
                    return 0;
                }
            if (tail_at == 0) {
                *at = -1;
                return 0;
            }
            off_t from = tail_at > kBackwardBlock ? tail_at - kBackwardBlock : 0;
            std::string block(static_cast<size_t>(tail_at - from), '\0');
            if (pread(fd, block.data(), block.size(), from) != static_cast<ssize_t>(block.size()))
                return ER_SYSTEM_BASE + (errno != 0 ? errno : EIO);
            tail = block + tail;
            before = tail_at;
            tail_at = from;
        }
    };
    // Text after the last newline is a line that was never finished. It is left out here, and the
    // truncation below removes it.
    off_t line_end = -1;
    int code = find_back(end, &line_end);
    while (code == 0 && line_end >= 0) {
        off_t line_start = -1;
        code = find_back(line_end, &line_start);
        if (code != 0) break;
        // Steps from the previous newline to the line's first character; the -1 for no earlier
        // newline becomes 0, the start of the file.
        ++line_start;
        std::string line = tail.substr(static_cast<size_t>(line_start - tail_at),
                                       static_cast<size_t>(line_end - line_start));
        qbio_line_header h{};
        if (qbio__parse_line_header(line.c_str(), &h) != 0) {
            *number = h.number;
            // Keeps the newline itself: if it stands at offset 79, the file keeps 80 bytes.
            // Whatever followed it had no valid header and is dropped.
            if (ftruncate(fd, line_end + 1) != 0) return ER_SYSTEM_BASE + errno;
            return lseek(fd, 0, SEEK_END) < 0 ? ER_SYSTEM_BASE + errno : 0;
        }
        // The newline in front of this line ends the one before it. For a line at offset 0 this
        // gives -1, which ends the loop.
        line_end = line_start - 1;
    }
    if (code != 0) return code;
    *number = 0;
    if (ftruncate(fd, 0) != 0) return ER_SYSTEM_BASE + errno;
    return lseek(fd, 0, SEEK_SET) < 0 ? ER_SYSTEM_BASE + errno : 0;
}

// Opens the transcript; another writer holding it gives QBIO_ERR_IN_USE.
int open_transcript(const std::string &path, int flags, int *fd_out, unsigned *number)
{
    // A file that cannot be resumed or emptied is removed, and the second round starts with a new
    // one. A failure to open or lock returns at once and leaves the file alone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // No O_TRUNC, since the file may belong to a running writer: it is cut after the lock is
        // held. O_NOFOLLOW makes the open fail if the path is a symbolic link.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kTranscriptMode);
        if (fd < 0) return ER_SYSTEM_BASE + errno;
        // Deny other writers while readers may still read it.
        struct flock lk {
        };
        // The length stays 0, which covers the file to its end however far it grows. An open file
        // description lock belongs to this open and not to the process, so a second open in the
        // same process is refused too.
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &lk) != 0) {
            // Saved first, because close may change errno.
            int e = errno;
            close(fd);
            return e == EAGAIN || e == EACCES ? QBIO_ERR_IN_USE : ER_SYSTEM_BASE + e;
        }
        int code = 0;
        *number = 0;
        if ((flags & QBIO_RESUME) != 0)
            code = resume(fd, number);
        else if (ftruncate(fd, 0) != 0)
            code = ER_SYSTEM_BASE + errno;
        if (code == 0) {
            *fd_out = fd;
            return 0;
        }
        close(fd);
        unlink(path.c_str());
        if (attempt == 1) return code;
    }
    return 0;
}

// A null handle stands for the process's current one. The result is null when the module is not
// set up or there is no current handle, so callers have to test it.
qbio_handle *resolve(qbio_handle *h)
{
    if (h != nullptr) return h;
    State *s = Module::state();
    return s != nullptr ? s->current : nullptr;
}

int terminal_write(int level, const char *prefix, const char *text)
{
    // Prefix and text go out as one string, so they form one message with one number.
    std::string all = std::string(prefix != nullptr ? prefix : "") + (text != nullptr ? text : "");
    return qbio__tiow(level, nullptr, all.c_str());
}

int terminal_read(int, char *buf, int size)
{
    return qbio__tior(nullptr, buf, size);
}

const tio__callbacks kCallbacks = {terminal_write, terminal_read};

// One request on a buffered handle and its status reply.
int request(cvd_bhandle *bh, int message, const unsigned char *body, size_t len, int *err)
{
    // The length in the header counts the header itself as well as the body.
    ns_header h{QBIO_MODULE, static_cast<uint8_t>(message),
                0,           static_cast<uint32_t>(NS_HEADER_SIZE + len),
                0,           {}};
    if (!cvd__sar(bh->conn, &h, body, err)) return 0;
    int code = 0;
    // An exchange can succeed and still bring back an error reply. Its code goes to err, so the
    // caller sees both kinds of failure alike.
    if (cvd__error_response(bh->conn, &code)) return fail(err, code);
    return 1;
}

// The shared connection to the administrative server's service daemon;
// trouble with it is reported.
int shared(cvd_bhandle **bh, int *err)
{
    if (!cvu__get_shared_conn(bh, err)) return 0;
    return 1;
}

// Sends text as SEND pieces on the shared connection.
int send_remote(qbio_handle *h, char kind_char, const std::string &text, int *err)
{
    cvd_bhandle *bh = nullptr;
    if (!shared(&bh, err)) return 0;
    size_t done = 0;
    bool first = true;
    std::vector<unsigned char> body(QBIO_SEND_PIECE_AT + QBIO_SEND_PIECE_MAX);
    // The body comes before the test, so an empty text still sends one piece. A text five bytes
    // longer than two full pieces goes out as three: first is 1, 0, 0 and more is 1, 1, 0.
    do {
        size_t piece = std::min<size_t>(QBIO_SEND_PIECE_MAX, text.size() - done);
        // The kind travels as its distance from '0': levels are 0 to 9, and the prompt letter 'A'
        // becomes 17.
        body[QBIO_SEND_LEVEL_AT] = static_cast<unsigned char>(kind_char - '0');
        body[QBIO_SEND_FIRST_AT] = first ? 1 : 0;
        body[QBIO_SEND_MORE_AT] = done + piece < text.size() ? 1 : 0;
        body[QBIO_SEND_CONTINUATION_AT] = h->continuation ? 1 : 0;
        kd::cvd::put32(&body[QBIO_SEND_TOTAL_AT], static_cast<uint32_t>(text.size()));
        memcpy(&body[QBIO_SEND_PIECE_AT], text.data() + done, piece);
        h->continuation = false;
        if (!request(bh, QBIO__SEND_MT, body.data(), QBIO_SEND_PIECE_AT + piece, err)) {
            cvu__note_shared_conn_trouble(*err);
            return 0;
        }
        done += piece;
        first = false;
    } while (done < text.size());
    return 1;
}

// Every transcript line, whether output, prompt or answer, passes here and goes to the local file
// or the shared connection. A discarding handle, and a local one without a file, take the text and
// report success.
int write_message(qbio_handle *h, char kind_char, const std::string &text, int *err)
{
    if ((h->flags & QBIO_DISCARD) != 0) return 1;
    if (!h->local) return send_remote(h, kind_char, text, err);
    if (h->fd < 0) return 1;
    int code = kd::qbio::write_local(h, kind_char, text);
    return code == 0 ? 1 : fail(err, code);
}

} // namespace

// The block comes from the tagged allocator, so the object is constructed in place; its string
// members need that. delete_handle runs the destructor by hand and frees with the same tag.
qbio_handle *kd::qbio::new_handle()
{
    void *block = mm__malloc(kTagHandle, sizeof(qbio_handle));
    return block != nullptr ? new (block) qbio_handle() : nullptr;
}

// Closing the file also gives up the writer lock. State::current is not touched, so whoever
// deletes the current handle must clear it.
void kd::qbio::delete_handle(qbio_handle *h)
{
    if (h == nullptr) return;
    if (h->fd >= 0) close(h->fd);
    h->~qbio_handle();
    mm__free(kTagHandle, h);
}

// Counts from an arbitrary start and is not moved by changes to the clock, so it serves for
// measuring spans and not for stamps.
long long kd::qbio::now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int kd::qbio::write_local(qbio_handle *h, char kind_char, const std::string &text)
{
    std::string when = stamp(h->flags);
    std::string out;
    // Any kind that is not a digit counts as a letter here. An empty text of such a kind still
    // leaves a bare header line, while an empty output message adds nothing.
    bool letter = kind_char < '0' || kind_char > '9';
    if (text.empty() && letter) out = header(kind_char, false, h->number) + when + "\n";
    // The text that fits in one line once header and stamp are taken off QBIO_LINE_MAX; the
    // newline comes on top.
    const size_t room = QBIO_LINE_MAX - QBIO_HEADER_LEN - when.size();
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        // An over-long line is cut; the rest follows on lines of its own
        // with the same header, so readers join the pieces.
        while (end - at > room) {
            out += header(kind_char, false, h->number) + when + text.substr(at, room) + "\n";
            at += room;
        }
        // The end flag says whether the text had a newline at this point. Without stamps, "ab\ncd"
        // at level 1 with number 5 becomes "[1100000005]ab" and "[1000000005]cd".
        out += header(kind_char, nl != std::string::npos, h->number) + when +
               text.substr(at, end - at) + "\n";
        // After a final newline this equals the text's size, so no empty line is added.
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    // The whole message is built first and written in one go, then flushed to the device, so
    // success means its data has been handed to storage.
    int code = write_all(h->fd, out);
    if (code == 0 && fdatasync(h->fd) != 0) code = ER_SYSTEM_BASE + errno;
    return code;
}

int qbio__init(void)
{
    // qbio__term ends these modules in exactly the reverse order.
    return Module::init([](State &) {
        er__init();
        ev__init();
        fs__init();
        mm__init();
        ti__init();
        tx__init();
        uu__init();
        tio__init();
        cvd__init();
        cvu__init();
        cvcf__init();
        er__register("DV.qbio", "KD bkgnd I/O mgr", kErrors);
    });
}

void qbio__term(void)
{
    Module::term([](State &s) {
        // Goes through a copy of the list, so the loop stays valid if freeing a session changes
        // s.sessions. Sessions and the current handle go first, while the modules they use are
        // still up.
        for (qbio_session *session : std::vector<qbio_session *>(s.sessions))
            qbio__local_free_session(&session);
        if (s.current != nullptr) kd::qbio::delete_handle(s.current);
        s.current = nullptr;
        cvcf__term();
        cvu__term();
        cvd__term();
        tio__term();
        uu__term();
        tx__term();
        ti__term();
        mm__term();
        fs__term();
        ev__term();
        er__term();
    });
}

int qbio__setup_background_io(const cvd_cdesc *where, int flags, int name_kind, const char *job_id,
                              qbio_handle **out, int *err)
{
    if (err != nullptr) *err = 0;
    State *s = Module::state();
    if (s == nullptr) return fail(err, QBIO_ERR_NOT_SETUP);
    // With a null out the new handle becomes the process's current one, and there can be one of
    // those at a time. With out set the caller owns the handle and releases it through
    // qbio__free_bgio.
    if (out == nullptr && s->current != nullptr) return fail(err, QBIO_ERR_ALREADY_SETUP);
    unsigned char is_local = 0;
    if (!cvd__is_local_ref(where != nullptr ? where : &cvd__local_cdesc, &is_local, err)) return 0;

    qbio_handle *h = kd::qbio::new_handle();
    if (h == nullptr) return fail(err, CVD_ERR_NO_MEMORY);
    h->flags = flags;
    h->local = is_local != 0;
    h->name_kind = name_kind;
    h->job_id = job_id != nullptr ? job_id : "";
    if ((flags & QBIO_DISCARD) == 0) {
        // A local handle with name kind 0 gets no file; write_message then accepts its text and
        // drops it.
        if (h->local && name_kind != 0) {
            char path[CVCF_PATH_MAX];
            int code = 0;
            if (!cvcf__build_name(name_kind, h->job_id.c_str(), path, sizeof path, CVCF_CREATE,
                                  &code) ||
                (code = open_transcript(path, flags, &h->fd, &h->number)) != 0) {
                kd::qbio::delete_handle(h);
                return fail(err, code);
            }
            h->path = path;
        } else if (!h->local) {
            cvd_bhandle *bh = nullptr;
            // Sized for the fixed fields, the job id and its terminator, so an empty job id still
            // sends one zero byte.
            std::vector<unsigned char> body(QBIO_OPEN_JOB_AT + h->job_id.size() + 1, 0);
            body[QBIO_OPEN_KIND_AT] = static_cast<unsigned char>(name_kind);
            kd::cvd::put32(&body[QBIO_OPEN_FLAGS_AT], static_cast<uint32_t>(flags));
            memcpy(&body[QBIO_OPEN_JOB_AT], h->job_id.c_str(), h->job_id.size() + 1);
            if (!shared(&bh, err) || !request(bh, QBIO__OPEN_MT, body.data(), body.size(), err)) {
                // bh is still null when the shared connection could not be had at all; trouble is
                // noted here for a failed request on one that was obtained.
                if (bh != nullptr) cvu__note_shared_conn_trouble(*err);
                kd::qbio::delete_handle(h);
                return 0;
            }
        }
    }
    // The callbacks pass a null handle, so what the terminal layer prints and reads goes through
    // the current handle.
    if ((flags & QBIO_NO_CALLBACKS) == 0) {
        tio__set_callback(&kCallbacks);
        h->installed = true;
    }
    if (out != nullptr)
        *out = h;
    else
        s->current = h;
    return 1;
}

void qbio__free_bgio(qbio_handle *handle)
{
    State *s = Module::state();
    // Null frees the current handle. Either way s->current is cleared before the deletion, so
    // resolve cannot return a freed handle.
    if (handle == nullptr) {
        if (s == nullptr || s->current == nullptr) return;
        handle = s->current;
        s->current = nullptr;
    } else if (s != nullptr && s->current == handle) {
        s->current = nullptr;
    }
    kd::qbio::delete_handle(handle);
}

namespace
{

// One message through h with its kind character: the number advances unless
// the message continues the previous one.
int write_kind(qbio_handle *h, char kind_char, const std::string &text)
{
    if (h->continuation)
        h->continuation = false;
    else
        ++h->number;
    // Each message sets the prompt type back to 0, so qbio__set_prompt_type has to be called after
    // the question is written and right before the read.
    h->prompt_type = 0;
    int err = 0;
    if (!write_message(h, kind_char, text, &err)) {
        h->last_code = err;
        return -1;
    }
    return 1;
}

// Output of another process that already carries transcript headers: its
// complete headed lines go into the target, numbered anew.
int relay(qbio_relay *r, const char *text)
{
    qbio_handle *target = resolve(r->target);
    if (target == nullptr) return 0;
    // Starts with the unfinished line kept from the last call, since the other process's output
    // can be split anywhere.
    std::string all(r->partial != nullptr ? r->partial : "",
                    r->partial != nullptr ? static_cast<size_t>(r->partial_length) : 0);
    all += text != nullptr ? text : "";
    size_t at = 0;
    int result = 1;
    for (;;) {
        size_t nl = all.find('\n', at);
        if (nl == std::string::npos) break;
        std::string line = all.substr(at, nl - at);
        at = nl + 1;
        qbio_line_header h{};
        // A complete line without a valid header is dropped.
        if (qbio__parse_line_header(line.c_str(), &h) == 0) continue;
        // The prompt a relayed process ends with is its own business.
        if (h.kind == QBIO_LINE_PROMPT && at == all.size()) break;
        target->continuation = h.number == r->last_number;
        r->last_number = h.number;
        if (h.kind == QBIO_LINE_OUTPUT) target->level = h.level;
        // The newline returns only where the source line had its end flag, so a message cut into
        // pieces stays joined.
        std::string body = line.substr(QBIO_HEADER_LEN) + (h.end ? "\n" : "");
        if (write_kind(target, h.kind_char, body) < 0) result = -1;
    }
    // What is left waits for its newline, cut to the buffer's room.
    std::string rest = all.substr(std::min(at, all.size()));
    size_t room = r->partial_size > 0 ? static_cast<size_t>(r->partial_size) : 0;
    if (rest.size() > room) rest.resize(room);
    if (r->partial != nullptr) memcpy(r->partial, rest.data(), rest.size());
    r->partial_length = static_cast<int>(rest.size());
    return result;
}

} // namespace

int qbio__tiow(int level, qbio_handle *handle, const char *text)
{
    // The pointer may really be a qbio_relay. The two are told apart by the integer at their very
    // start, so that field has to stay first in both.
    if (handle != nullptr) {
        int kind = 0;
        memcpy(&kind, static_cast<const void *>(handle), sizeof kind);
        if (kind == QBIO_KIND_RELAY)
            return relay(reinterpret_cast<qbio_relay *>(static_cast<void *>(handle)), text);
    }
    qbio_handle *h = resolve(handle);
    if (h == nullptr) return 0;
    h->level = level;
    // Levels outside 0 to 9 are held to the nearest end: -2 is written as '0' and 12 as '9'.
    char kind_char = static_cast<char>('0' + (level < 0 ? 0 : level > 9 ? 9 : level));
    return write_kind(h, kind_char, text != nullptr ? text : "");
}

int qbio__tior(qbio_handle *handle, char *buffer, int size)
{
    qbio_handle *h = resolve(handle);
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    if (h == nullptr) {
        errno = 6;
        return QBIO_READ_FAILED;
    }
    // The timeout and the prompt type each serve one read. Both are taken and reset before any
    // check can return, so a failed read does not leave them to the next.
    int timeout = h->read_timeout;
    h->read_timeout = 0;
    if (timeout < 0 || timeout > QBIO_READ_TIMEOUT_MAX) timeout = 0;
    // Type 0 is 'A', so type 2 gives 'C'.
    char prompt_char = static_cast<char>('A' + h->prompt_type);
    h->prompt_type = 0;
    // There is no room for a single character of an answer, so nobody is asked and an empty answer
    // is returned.
    if (buffer == nullptr || size <= 1) {
        if (buffer != nullptr && size == 1) buffer[0] = '\0';
        return 0;
    }

    int err = 0;
    cvd_bhandle *bh = nullptr;
    // A connection of its own, not the shared one: on a remote handle the prompt line below goes
    // out over the shared connection while this request still waits for its reply.
    if (!cvd__connect_buffered(&cvd__admin_cdesc, QBIO_SERVICE_COMPONENT, nullptr, 0, &bh, &err)) {
        h->last_code = err;
        return QBIO_READ_FAILED;
    }
    std::vector<unsigned char> body(QBIO_SOLICIT_JOB_AT + h->job_id.size() + 1, 0);
    body[QBIO_SOLICIT_KIND_AT] = static_cast<unsigned char>(h->name_kind);
    kd::cvd::put32(&body[QBIO_SOLICIT_TIMEOUT_AT], static_cast<uint32_t>(timeout));
    memcpy(&body[QBIO_SOLICIT_JOB_AT], h->job_id.c_str(), h->job_id.size() + 1);
    ns_header sh{QBIO_MODULE, QBIO__SOLICIT_MT,
                 0,           static_cast<uint32_t>(NS_HEADER_SIZE + body.size()),
                 0,           {}};
    int result = QBIO_READ_FAILED;
    // The request is only written here and its reply read further down, so the prompt is in the
    // transcript while the answer is awaited.
    if (cvd__write(bh->conn, &sh, body.data(), &err)) {
        // The prompt line, then the answer, carry the number of the message
        // that asked (a transcript elsewhere gets them as messages).
        std::string timeout_text = std::to_string(timeout);
        if (h->local) {
            write_message(h, prompt_char, timeout_text, &err);
        } else {
            ++h->number;
            write_message(h, prompt_char, timeout_text, &err);
        }
        // Trouble with recording the prompt does not stop the read; the code is cleared for the
        // reply.
        err = 0;
        int code = 0;
        if (!cvd__read(bh->conn, &err)) {
            h->last_code = err;
        } else if (cvd__error_response(bh->conn, &code)) {
            h->last_code = code;
            result = code == QBIO_ERR_TIMED_OUT ? QBIO_READ_TIMED_OUT : QBIO_READ_FAILED;
        } else if (!cvd__right_type(bh->conn, QBIO_MODULE, QBIO__SOLICIT_RES_MT, &err)) {
            h->last_code = err;
        } else {
            const ns_header *rh = cvd__reply_header(bh->conn);
            size_t len = rh->length > NS_HEADER_SIZE ? rh->length - NS_HEADER_SIZE : 0;
            const char *answer = reinterpret_cast<const char *>(cvd__reply_body(bh->conn));
            // The answer ends at its terminator or at the end of the reply, whichever comes first,
            // and is then cut to the caller's buffer. With size 5, "hello" is returned as "hell"
            // with the result 4.
            len = strnlen(answer, len);
            if (len > static_cast<size_t>(size - 1)) len = static_cast<size_t>(size - 1);
            memcpy(buffer, answer, len);
            buffer[len] = '\0';
            char level_char = static_cast<char>('0' + h->level);
            if (!h->local) ++h->number;
            // The transcript gets the answer as the caller received it, cut if need be, at the
            // level of the last output. The newline marks its line as ended.
            write_message(h, level_char, std::string(buffer) + "\n", &err);
            result = static_cast<int>(len);
        }
    } else {
        h->last_code = err;
    }
    cvd__disconnect_buffered(bh, &err);
    return result;
}

int qbio__get_last_code(qbio_handle *handle)
{
    qbio_handle *h = resolve(handle);
    return h != nullptr ? h->last_code : QBIO_ERR_NOT_SETUP;
}

int qbio__set_read_timeout(qbio_handle *handle, int seconds, int *err)
{
    if (err != nullptr) *err = 0;
    qbio_handle *h = resolve(handle);
    if (h == nullptr) return fail(err, QBIO_ERR_NOT_SETUP);
    // A value out of range is not refused but becomes 0. It holds for the next read alone.
    h->read_timeout = seconds >= 0 && seconds <= QBIO_READ_TIMEOUT_MAX ? seconds : 0;
    return 1;
}

int qbio__set_prompt_type(qbio_handle *handle, int type, int *err)
{
    if (err != nullptr) *err = 0;
    qbio_handle *h = resolve(handle);
    if (h == nullptr) return fail(err, QBIO_ERR_NOT_SETUP);
    // The range matches the letters 'A' to 'Z' used in the header; anything else falls back to
    // type 0 without an error.
    h->prompt_type = type >= 0 && type <= 25 ? type : 0;
    return 1;
}

int qbio__parse_line_header(const char *text, qbio_line_header *out)
{
    if (text == nullptr || text[0] != '[' || !valid_kind_char(text[1]) ||
        (text[2] != '0' && text[2] != '1') || text[11] != ']')
        return 0;
    unsigned number = 0;
    for (int i = 3; i < 11; ++i) {
        char c = text[i];
        // Only upper-case hex digits count, as header() writes them. Eight of them just fill 32
        // bits.
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return 0;
        number = number * 16 + static_cast<unsigned>(v);
    }
    if (out != nullptr) {
        *out = {};
        out->kind_char = text[1];
        out->number = number;
        out->end = text[2] == '1';
        // '@' sorts before 'A', so without this test it would fall to the output branch and be
        // read as level 16.
        if (text[1] == '@') {
            out->kind = QBIO_LINE_SKIP;
        } else if (text[1] >= 'A') {
            // "[C00000000F]" reads as prompt type 2, number 15, not ended.
            out->kind = QBIO_LINE_PROMPT;
            out->prompt_type = text[1] - 'A';
        } else {
            out->kind = QBIO_LINE_OUTPUT;
            out->level = text[1] - '0';
        }
    }
    return QBIO_HEADER_LEN;
}

int qbio__answer(cvd_bhandle *handle, const uu_uuid *host, int pid, const char *text, int *err)
{
    if (err != nullptr) *err = 0;
    if (handle == nullptr || host == nullptr) return fail(err, CVD_ERR_NULL_ARGUMENT);
    // A null text is sent as an empty answer, with its terminator.
    std::string answer = text != nullptr ? text : "";
    std::vector<unsigned char> body(QBIO_ANSWER_TEXT_AT + answer.size() + 1, 0);
    kd::cvd::put_uuid(&body[QBIO_ANSWER_HOST_AT], host);
    kd::cvd::put32(&body[QBIO_ANSWER_PID_AT], static_cast<uint32_t>(pid));
    memcpy(&body[QBIO_ANSWER_TEXT_AT], answer.c_str(), answer.size() + 1);
    return request(handle, QBIO__ANSWER_MT, body.data(), body.size(), err);
}

int qbio__inq_prompting_procs(const cvd_cdesc *where, qbio_prompting_proc **list, int *err)
{
    if (err != nullptr) *err = 0;
    if (list == nullptr) return fail(err, CVD_ERR_NULL_ARGUMENT);
    cvd_bhandle *bh = nullptr;
    // Says who closes the connection. For the administrative server the shared one is tried first;
    // if it cannot be had, or another host is asked, one is opened here and closed at the end.
    bool own = true;
    unsigned char is_admin = 0;
    int e = 0;
    if (where == nullptr || where->kind == CVD_CDESC_ADMIN ||
        (cvd__is_admin_ref(where, &is_admin, &e) && is_admin)) {
        if (cvu__get_shared_conn(&bh, &e)) own = false;
    }
    if (own && !cvd__connect_buffered(where != nullptr ? where : &cvd__admin_cdesc,
                                      QBIO_SERVICE_COMPONENT, nullptr, 0, &bh, err))
        return 0;
    // New entries go after those already on the list, so *list must be null or a valid list on
    // entry. Entries added before a failure stay there for the caller to free.
    qbio_prompting_proc **tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    int ok = 1;
    for (bool first = true;; first = false) {
        // Each exchange brings one process. The first byte is 1 to begin and 0 to go on, until a
        // reply says that none is present or no more follow.
        unsigned char body[4] = {static_cast<unsigned char>(first ? 1 : 0), 0, 0, 0};
        ns_header h{QBIO_MODULE, QBIO__INQ_PROMPT_MT, 0, NS_HEADER_SIZE + sizeof body, 0, {}};
        // In the condition below fail() returns 0 every time; the comparison is there so that the
        // reply's code is stored in err on the way.
        int code = 0;
        if (!cvd__sar(bh->conn, &h, body, err) ||
            (cvd__error_response(bh->conn, &code) && fail(err, code) == 0) ||
            !cvd__right_type(bh->conn, QBIO_MODULE, QBIO__INQ_PROMPT_RES_MT, err)) {
            if (!own) cvu__note_shared_conn_trouble(*err);
            ok = 0;
            break;
        }
        const unsigned char *r = cvd__reply_body(bh->conn);
        const ns_header *rh = cvd__reply_header(bh->conn);
        if (r[QBIO_INQ_RES_PRESENT_AT] == 0) break;
        // Zeroed memory, so next is already null and the list is well ended as soon as the entry
        // is linked.
        auto *p = static_cast<qbio_prompting_proc *>(
            mm__calloc(kd::qbio::kTagProc, 1, sizeof(qbio_prompting_proc)));
        if (p == nullptr) {
            ok = fail(err, CVD_ERR_NO_MEMORY);
            break;
        }
        p->name_kind = r[QBIO_INQ_RES_KIND_AT];
        p->spare = r[QBIO_INQ_RES_SPARE_AT];
        p->component = r[QBIO_INQ_RES_COMPONENT_AT];
        kd::cvd::get_uuid(r + QBIO_INQ_RES_HOST_AT, &p->host);
        p->pid = static_cast<int>(kd::cvd::get32(r + QBIO_INQ_RES_PID_AT));
        p->seconds_left = static_cast<int>(kd::cvd::get32(r + QBIO_INQ_RES_SECONDS_AT));
        // The bytes the reply holds past the fixed fields. It bounds the job id's length in case
        // no terminator arrived, and is 0 for a reply with nothing there.
        size_t room = rh->length > NS_HEADER_SIZE + QBIO_INQ_RES_JOB_AT
                          ? rh->length - NS_HEADER_SIZE - QBIO_INQ_RES_JOB_AT
                          : 0;
        std::string job(reinterpret_cast<const char *>(r + QBIO_INQ_RES_JOB_AT),
                        strnlen(reinterpret_cast<const char *>(r + QBIO_INQ_RES_JOB_AT), room));
        p->job_id = tx__malloc_and_copy(kd::qbio::kTagProc, job.c_str());
        *tail = p;
        tail = &p->next;
        if (r[QBIO_INQ_RES_MORE_AT] == 0) break;
    }
    // Uses e, so the disconnect cannot overwrite the error already in err.
    if (own) cvd__disconnect_buffered(bh, &e);
    return ok;
}

void qbio__free_prompting_procs(qbio_prompting_proc **list)
{
    if (list == nullptr) return;
    while (*list != nullptr) {
        // Read before the entry is freed. *list moves along with the loop and is null at the end.
        qbio_prompting_proc *next = (*list)->next;
        if ((*list)->job_id != nullptr) mm__free(kd::qbio::kTagProc, (*list)->job_id);
        mm__free(kd::qbio::kTagProc, *list);
        *list = next;
    }
}

// Finds the first stamped line that is still young enough and keeps the transcript from there on;
// later lines are not examined. Lines in front of it go, stamped or not, and when no line
// qualifies the file is emptied.
int qbio__prune(qbio_handle *handle, int, int amount, int unit, int *err)
{
    if (err != nullptr) *err = 0;
    qbio_handle *h = resolve(handle);
    if (h == nullptr) return fail(err, QBIO_ERR_NOT_SETUP);
    if (!h->local || h->fd < 0) return fail(err, QBIO_ERR_NOT_LOCAL);
    time_t now = time(nullptr);
    off_t pos = 0;
    off_t keep_from = -1;
    std::string block;
    // The stamp is read in the form the writer gives it:
    // "YYYY/MM/DD.hh:mm:ss" after the header.
    while (keep_from < 0) {
        char buf[kPruneBlock];
        // pread leaves alone the file position at which write_local adds its lines.
        ssize_t n = pread(h->fd, buf, sizeof buf, pos);
        if (n < 0) return fail(err, ER_SYSTEM_BASE + errno);
        if (n == 0) break;
        block.assign(buf, static_cast<size_t>(n));
        size_t at = 0;
        bool any = false;
        while (at < block.size()) {
            size_t nl = block.find('\n', at);
            if (nl == std::string::npos) break;
            any = true;
            std::string line = block.substr(at, nl - at);
            int y, mo, d, hh, mi, ss;
            if (line.size() > kPruneMinLine && qbio__parse_line_header(line.c_str(), nullptr) &&
                sscanf(line.c_str() + QBIO_HEADER_LEN, "%4d/%2d/%2d.%2d:%2d:%2d", &y, &mo, &d, &hh,
                       &mi, &ss) == 6) {
                tm when{};
                when.tm_year = y - 1900;
                when.tm_mon = mo - 1;
                when.tm_mday = d;
                when.tm_hour = hh;
                when.tm_min = mi;
                when.tm_sec = ss;
                // The stamp is local time and does not say whether summer time held, so mktime is
                // left to work it out.
                when.tm_isdst = -1;
                int aged = 0;
                // A line is kept when its stamp plus the allowed age has not yet passed. With an
                // age of two days, a line from three days ago ends up a day behind now and goes;
                // one from yesterday ends up a day ahead and is the first kept.
                if (ti__adjust_time(static_cast<int>(mktime(&when)), TI_ADD, unit, amount, &aged) &&
                    aged >= now) {
                    keep_from = pos + static_cast<off_t>(at);
                    break;
                }
            }
            at = nl + 1;
        }
        if (keep_from >= 0) break;
        // A full block without a newline could never be got past. A shorter one is an unfinished
        // last line and simply ends the search.
        if (!any && static_cast<size_t>(n) == sizeof buf) return fail(err, QBIO_ERR_LINE_TOO_LONG);
        if (!any) break;
        // Moves on past the last newline, so a line split by the block's end is read again whole.
        // If that newline is at 13949, the next block starts 13950 further and repeats the last 50
        // bytes.
        pos += static_cast<off_t>(at);
    }
    struct stat st;
    if (fstat(h->fd, &st) != 0) return fail(err, ER_SYSTEM_BASE + errno);
    off_t out = 0;
    if (keep_from > 0) {
        char buf[kPruneBlock];
        // Moves the kept part to the front within the same file. Writing stays keep_from bytes
        // behind reading, so no byte is overwritten before it is read.
        for (off_t in = keep_from; in < st.st_size;) {
            ssize_t n = pread(h->fd, buf, sizeof buf, in);
            if (n <= 0) return fail(err, ER_SYSTEM_BASE + (n < 0 ? errno : EIO));
            if (pwrite(h->fd, buf, static_cast<size_t>(n), out) != n)
                return fail(err, ER_SYSTEM_BASE + errno);
            in += n;
            out += n;
        }
    } else if (keep_from == 0) {
        // The very first line is young enough, so the file keeps its full size.
        out = st.st_size;
    }
    // The file is not opened for appending, so the position must be brought back to the new end.
    // Otherwise the next message would be written at the old offset and leave a gap of zeros.
    if (ftruncate(h->fd, out) != 0 || lseek(h->fd, 0, SEEK_END) < 0)
        return fail(err, ER_SYSTEM_BASE + errno);
    return 1;
}
