// The catalog index stream of a backup image: records, their routing to a
// local file or kdixd, the buffer file, name blocks and the VDW stream.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_index.h"

using namespace kd::qtar;

namespace
{

// The text isn't zero-terminated. It holds whole records back to back, and used is the number of
// bytes to send.
struct NameBlock {
    char text[QTAR_NAME_BLOCK];
    int used = 0;
};

// An open index has either local or remote as its target. The buffer file and its transfer memory
// serve a remote index only, and blocks take the records of a remote index that has no buffer
// file.
struct Writer {
    bool open = false;
    FILE *local = nullptr; // local ascii index file
    FILE *vdw_file = nullptr;
    cvd_bhandle *remote = nullptr;
    bool raw = false;
    FILE *buffer_file = nullptr;
    // Both are in bytes. buffer_used counts what was written since the last flush, and it also
    // tells the flush how much to read back.
    int64_t buffer_limit = 0, buffer_used = 0;
    char *transfer = nullptr;
    std::vector<NameBlock> blocks;
    std::string vdw;
    std::deque<std::string> queued;
    int windows = 0;         // volume data window lines written
    bool reopened = false;   // an earlier run wrote part of the index
    std::string path;        // the index file
    std::string stamped_raw; // the raw index file stamped complete; empty: none
};

Writer &writer()
{
    static Writer w;
    return w;
}

bool ending()
{
    return session().in_cvexit;
}

// Index failures inside the exit routine are only reported.
void fail(int status, const char *format, const char *a, const char *b = nullptr)
{
    // During the exit this returns to its caller instead of ending the session, so code after a
    // call to fail must still cope with the failed operation.
    if (ending()) {
        cverror(format, a, b);
        return;
    }
    qtar__fatal(status, format, a, b);
}

// Makes one line of a record: the type character, the escaped text and a newline. Escaping keeps a
// newline in a name from splitting the record, so a real newline always ends one, which the
// flushing code relies on. A null text gives just the type and the newline.
std::string form_record(const char *who, int type, const char *text)
{
    size_t n = std::strlen(text ? text : "");
    // The limit counts characters before escaping. A text of 1024 backslashes passes and becomes a
    // record of 2050 bytes: the type, 2048 escaped characters and the newline.
    if (n > QTAR_INDEX_TEXT_MAX) {
        if (type == '#' || type == '-' || type == '^') {
            n = QTAR_INDEX_TEXT_MAX;
        } else {
            qtar__fatal(QTAR_STATUS_SYSTEM, "%s: index history record longer than %d: %s\n", who,
                        QTAR_INDEX_TEXT_MAX, text);
        }
    }
    std::string r(1, static_cast<char>(type));
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\\')
            r += "\\\\";
        else if (text[i] == '\n')
            r += "\\n";
        else
            r += text[i];
    }
    r += '\n';
    return r;
}

// Blocks go out in the order they were filled, which keeps the records in sequence.
void send_blocks()
{
    Writer &w = writer();
    for (const NameBlock &b : w.blocks)
        qtar__write_index_data(b.text, b.used);
    w.blocks.clear();
}

void flush_buffer_file()
{
    Writer &w = writer();
    if (!w.buffer_file || w.buffer_used == 0) return;
    // The stream was last written to, and C asks for a repositioning before it may be read.
    if (std::fseek(w.buffer_file, 0, SEEK_SET) != 0)
        fail(QTAR_STATUS_SYSTEM, "can't seek to start of index buf - %s\n", std::strerror(errno));
    // Each piece kdixd receives ends at a record, and fits one request.
    const size_t chunk = std::min<size_t>(QTAR_INDEX_CHUNK, QIX_INDEX_WRITE_MAX);
    // left is what the file still has to give, held is the unsent tail kept at the front of
    // transfer. If the last newline of a full 524288-byte piece ends at byte 524200, those bytes
    // are sent, 88 move to the front, and the next read asks for at most 524200 more.
    int64_t left = w.buffer_used;
    size_t held = 0;
    while (left > 0 || held > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(left, int64_t(chunk - held)));
        size_t got = want ? std::fread(w.transfer + held, 1, want, w.buffer_file) : 0;
        if (got != want)
            fail(QTAR_STATUS_SYSTEM, "read of index buff failed - %s\n", std::strerror(errno));
        left -= static_cast<int64_t>(got);
        size_t have = held + got;
        size_t send = have;
        // Only a piece with more data behind it is cut back to its last newline. The final piece
        // goes out whole.
        if (left > 0) {
            while (send > 0 && w.transfer[send - 1] != '\n')
                --send;
            // With no newline in the piece it is sent uncut; holding it back would leave no room
            // to read on.
            if (send == 0) send = have;
        }
        qtar__write_index_data(w.transfer, static_cast<int>(send));
        held = have - send;
        std::memmove(w.transfer, w.transfer + send, held);
        // During the exit a failed read returns from fail, and left would then never reach zero. A
        // pass that read nothing and had nothing held ends the loop.
        if (got == 0 && held == have) break;
    }
    // Going back to the start makes the next records overwrite those already sent, so the file
    // doesn't keep growing. Old bytes past the new ones do no harm, since only buffer_used bytes
    // are read back.
    if (std::fseek(w.buffer_file, 0, SEEK_SET) != 0)
        fail(QTAR_STATUS_SYSTEM, "can't reposition to start of index buf - %s\n",
             std::strerror(errno));
    w.buffer_used = 0;
}

void buffer_file_write(const char *data, size_t n)
{
    Writer &w = writer();
    for (int attempt = 0;; ++attempt) {
        // The flush is part of the test because stdio may hold the data and report a full disk
        // only when it is written out. buffer_used grows only after both steps succeed.
        if (std::fwrite(data, 1, n, w.buffer_file) == n && std::fflush(w.buffer_file) == 0) {
            w.buffer_used += static_cast<int64_t>(n);
            return;
        }
        int e = errno;
        // On a full disk the records held so far are sent to kdixd, which rewinds the file, and
        // the write is tried once more over the space it already has. A second failure is final.
        if (e == ENOSPC && attempt == 0) {
            std::clearerr(w.buffer_file);
            flush_buffer_file();
            continue;
        }
        fail(QTAR_STATUS_SYSTEM, "write to index buf failed - %s\n", std::strerror(e));
        return;
    }
}

void open_buffer_file(const qtar_index_setup *s)
{
    Writer &w = writer();
    // A negative size takes the default of 6144 KB and zero asks for no file. With no file, here
    // or after a failure below, the remote index still works: route gathers its records in name
    // blocks.
    int kb = s->max_buffer_kb < 0 ? QTAR_INDEX_BUFFER_KB : s->max_buffer_kb;
    if (kb == 0) return;
    std::string dir = s->buffer_dir && *s->buffer_dir ? s->buffer_dir : "";
    if (dir.empty()) {
        const char *t = std::getenv("TMPDIR");
        dir = t && *t ? t : "/tmp";
    }
    std::string name = dir + "/KDIBFXXXXXX";
    // mkostemp replaces the six X characters inside name itself, so name must be writable and
    // holds the real path for the unlink.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        cvdebugnt("    IDXC: no index buffer file in %s - %s\n", dir.c_str(), std::strerror(errno));
        return;
    }
    // The file only lives as long as this process holds it.
    unlink(name.c_str());
    w.transfer = static_cast<char *>(mm__malloc("fib/ibuf", QTAR_INDEX_CHUNK + 8));
    w.buffer_file = w.transfer ? fdopen(fd, "w+b") : nullptr;
    if (!w.buffer_file) {
        // fdopen takes over the descriptor only when it succeeds, so it has to be closed here.
        close(fd);
        mm__free("fib/ibuf", w.transfer);
        w.transfer = nullptr;
        cvdebugnt("    IDXC: no index buffer file\n");
        return;
    }
    w.buffer_limit = int64_t(kb) * 1024;
    w.buffer_used = 0;
}

// A local record is written at once, a remote one goes to the buffer file or else to a name block,
// and with no target it is dropped.
void route(const std::string &r)
{
    Writer &w = writer();
    if (w.local) {
        if (!w.blocks.empty())
            qtar__fatal(QTAR_STATUS_SYSTEM, "local index_write found nlist non-empty!\n");
        qtar__write_index_data(r.data(), static_cast<int>(r.size()));
    } else if (!w.remote) {
        return;
    } else if (w.buffer_file) {
        // The flush comes before the write when the record would pass the limit. With a limit of
        // 6291456 and 6291400 bytes used, a 100-byte record empties the file first and then
        // becomes its first record.
        if (w.buffer_used + static_cast<int64_t>(r.size()) > w.buffer_limit) flush_buffer_file();
        buffer_file_write(r.data(), r.size());
    } else {
        // A record is never split between blocks, so it must fit in one: 511 bytes at most,
        // escapes included.
        if (r.size() > QTAR_NAME_BLOCK - 1)
            qtar__fatal(QTAR_STATUS_SYSTEM, "index line too long (%d)\n",
                        static_cast<int>(r.size()));
        // With 200 bytes used, a 400-byte record doesn't fit and starts a second block.
        if (w.blocks.empty() || w.blocks.back().used + static_cast<int>(r.size()) > QTAR_NAME_BLOCK)
            w.blocks.emplace_back();
        NameBlock &b = w.blocks.back();
        std::memcpy(b.text + b.used, r.data(), r.size());
        b.used += static_cast<int>(r.size());
        // Blocks wait until the newest one has less than 260 bytes free: 252 bytes used leave 260
        // and it stays, 253 leave 259 and all blocks are sent.
        if (QTAR_NAME_BLOCK - b.used < QTAR_NAME_BLOCK_LOW) send_blocks();
    }
}

// A verbose listing of an NDMP session shows the index records as the
// listing of an index file would; a listing that lost its place stops.
bool list_record(const std::string &r)
{
    // True means the session lists its records this way, even after the listing has stopped.
    // qtar__index_write then needs no open index.
    const Session &s = session();
    if (!s.ndmp_client || !s.listing || !s.opts || !s.opts->count['v']) return false;
    static qtl_ilist_options options{};
    static qtl_ilist_state state;
    static bool started = false, stopped = false;
    if (!started) {
        qtl__ilist_init(&options, nullptr, &state);
        started = true;
    }
    // Once a line is refused, later ones aren't offered any more. The state lasts as long as the
    // process.
    if (!stopped && !qtl__ilist_line(r.c_str(), &state)) stopped = true;
    return true;
}

} // namespace

extern "C" int qtar__index_create(const qtar_index_setup *s, int *local, char **path)
{
    Writer &w = writer();
    int err = 0;
    w.raw = s->raw != 0;
    // The path of an earlier index is forgotten here, so qtar__index_stamped_raw_path can only
    // name an index stamped after this point.
    w.stamped_raw.clear();
    *local = 0;
    // The local file is used only on the administrative server itself, and not when references are
    // forced non-local.
    if (cvu__is_admin_host() && !cvd__forcing_nonlocal_ref()) {
        if (!qix__local_make_ascii_index(s->client, s->backup_time, s->raw, path, &w.local,
                                         s->raw ? &w.vdw_file : nullptr, &err)) {
            cverror("can't create index file - %s\n", er__get_error(err));
            if (w.local) std::fclose(w.local);
            w.local = nullptr;
            return 0;
        }
        *local = 1;
        w.path = *path;
        cvdebugnt("    IDXC: local index file is %s\n", *path);
    } else {
        // For a client named alpha the argument is "-a alpha".
        std::string arg = std::string("-a ") + (s->client_name ? s->client_name : "");
        if (!cvd__connect_buffered(s->admin ? s->admin : &cvd__admin_cdesc, QTAR_KDIXD_COMPONENT,
                                   arg.c_str(), 0, &w.remote, &err))
            qtar__fatal(QTAR_STATUS_INDEX_DAEMON,
                        "can't connect to index daemon on admin host - %s\n", er__get_error(err));
        if (!qix__index_create(w.remote, s->backup_time, s->client, s->raw, path, &err))
            qtar__fatal(QTAR_STATUS_INDEX_DAEMON, "can't create index file on admin host - %s\n",
                        er__get_error(err));
        w.path = *path != nullptr ? *path : "";
        // Only the remote index gets a buffer file, since local records go straight to their file.
        open_buffer_file(s);
    }
    w.vdw.clear();
    w.windows = 0;
    w.reopened = false;
    // The directory levels start afresh before open is set, so no record of this index is counted
    // on top of the levels of the last one.
    index_levels_reset();
    w.open = true;
    return 1;
}

extern "C" void qtar__index_reopen(const qtar_index_setup *s, int local, const char *path)
{
    Writer &w = writer();
    int err = 0;
    w.raw = s->raw != 0;
    w.path = path != nullptr ? path : "";
    w.stamped_raw.clear();
    if (local) {
        if (!qix__local_reopen_ascii_index(path, 0, -1, 0, 0, &w.local, &err))
            qtar__fatal(QTAR_STATUS_INDEX_DAEMON, "can't reopen local ascii index file %s - %s\n",
                        path, er__get_error(err));
    } else {
        std::string arg = std::string("-a ") + (s->client_name ? s->client_name : "");
        if (!cvd__connect_buffered(s->admin ? s->admin : &cvd__admin_cdesc, QTAR_KDIXD_COMPONENT,
                                   arg.c_str(), 0, &w.remote, &err))
            qtar__fatal(QTAR_STATUS_INDEX_DAEMON,
                        "can't connect to index daemon on admin host - %s\n", er__get_error(err));
        if (!qix__index_reopen(w.remote, path, &err))
            qtar__fatal(QTAR_STATUS_INDEX_DAEMON,
                        "can't reopen ascii index file on admin host %s - %s\n", path,
                        er__get_error(err));
        open_buffer_file(s);
    }
    w.vdw.clear();
    // Tells qtar__index_stamp that volume data windows may have been written by the earlier run,
    // which this process's count doesn't show.
    w.reopened = true;
    index_levels_reset();
    w.open = true;
}

extern "C" int qtar__index_is_open(void)
{
    return writer().open ? 1 : 0;
}

extern "C" void qtar__index_write(int type, const char *text)
{
    std::string r = form_record("index_write", type, text);
    // The listing comes first and works without an index. The record goes on when an index is
    // open, and also when no listing takes it; route drops it then if there is no target.
    if (list_record(r) && !writer().open) return;
    // The levels are noted from the finished record, so they follow the same bytes that the target
    // gets.
    if (writer().open) index_levels_note(r.data(), r.size());
    route(r);
}

extern "C" void qtar__index_write_push(const char *name)
{
    qtar__index_write('+', name);
}

extern "C" void qtar__index_write_pop(void)
{
    // The record that leaves a directory has no name: it is just the minus sign and the newline.
    qtar__index_write('-', "");
}

extern "C" void qtar__index_write_number(int type, int64_t number)
{
    // The longest 64-bit number takes 20 characters with its sign, so 24 leave room for the
    // terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
    qtar__index_write(type, text);
}

extern "C" void qtar__index_write_buf(const char *data, int size)
{
    Writer &w = writer();
    // The search for the terminator stays within size bytes. If it isn't found there, n equals
    // size and the session ends, as it does for a size of zero or less.
    size_t n = strnlen(data, static_cast<size_t>(size > 0 ? size : 0));
    if (static_cast<int>(n) >= size)
        qtar__fatal(QTAR_STATUS_SYSTEM,
                    "index_write_buf: buffer strlen (%d) is >=  message size (%d)\n",
                    static_cast<int>(n), size);
    if (w.open) index_levels_note(data, n);
    // Without a buffer file the text goes to the target in one call. It isn't escaped here,
    // because the records are already formed.
    if (!w.remote || !w.buffer_file) {
        if (w.local || w.remote) qtar__write_index_data(data, static_cast<int>(n));
        return;
    }
    // Pieces end at a newline, so the file never passes its size and
    // kdixd always receives whole records.
    size_t at = 0;
    // Each turn writes what fits. With 24 bytes of room, 60 bytes left and a newline as the 20th,
    // 20 bytes go to the file, the file is flushed, and the other 40 are handled in the next turn.
    while (at < n) {
        size_t room = static_cast<size_t>(w.buffer_limit - w.buffer_used);
        size_t rest = n - at;
        if (rest <= room) {
            buffer_file_write(data + at, rest);
            break;
        }
        const char *nl = nullptr;
        // The search runs backwards from the end of the room, so the file takes as many whole
        // records as it can.
        for (size_t i = room; i-- > 0;)
            if (data[at + i] == '\n') {
                nl = data + at + i;
                break;
            }
        if (!nl) {
            // No whole record fits in the room. If the file holds something it is flushed and the
            // same record is tried again with the full room; only with an empty file is it sent
            // past the file, which keeps the order.
            if (w.buffer_used == 0) {
                // A record larger than the whole file goes out directly.
                const char *end = static_cast<const char *>(std::memchr(data + at, '\n', rest));
                size_t len = end ? static_cast<size_t>(end - (data + at)) + 1 : rest;
                qtar__write_index_data(data + at, static_cast<int>(len));
                at += len;
            } else {
                flush_buffer_file();
            }
            continue;
        }
        size_t len = static_cast<size_t>(nl - (data + at)) + 1;
        buffer_file_write(data + at, len);
        // The next record doesn't fit in what is left, so the file is emptied now and the next
        // turn has the full room.
        flush_buffer_file();
        at += len;
    }
}

// Returns 0 for a length below 1 or when there is no target. A remote write counts as all or
// nothing, while a local one returns what was really written, which can be less than length when
// the exit only reports the failure.
extern "C" int qtar__write_index_data(const char *data, int length)
{
    Writer &w = writer();
    if (length < 1) return 0;
    if (w.local) {
        size_t wrote = std::fwrite(data, 1, static_cast<size_t>(length), w.local);
        if (wrote != static_cast<size_t>(length)) {
            char counts[64];
            std::snprintf(counts, sizeof counts, "%d bytes out of requested %d",
                          static_cast<int>(wrote), length);
            fail(QTAR_STATUS_SYSTEM, "write_index_data: wrote only %s - %s\n", counts,
                 std::strerror(errno));
        }
        return static_cast<int>(wrote);
    }
    if (!w.remote) return 0;
    int err = 0;
    if (!qix__index_write(w.remote, data, length, &err)) {
        fail(QTAR_STATUS_INDEX_DAEMON, "remote index file write failed - %s\n", er__get_error(err));
        return 0;
    }
    return length;
}

// Only the index records are covered; the VDW text has its own qtar__flush_vdw_buf.
extern "C" void qtar__index_flush(void)
{
    Writer &w = writer();
    if (w.local)
        std::fflush(w.local);
    else if (w.buffer_file)
        flush_buffer_file();
    else
        send_blocks();
}

extern "C" void qtar__index_dump(void)
{
    Writer &w = writer();
    // A second call finds the index closed and does nothing, so the exit may call this after
    // qtar__index_stamp has done so.
    if (!w.open) return;
    if (w.buffer_file) {
        // The buffered records must go out while the remote connection is still there, so this
        // comes before the close below.
        flush_buffer_file();
        std::fclose(w.buffer_file);
        w.buffer_file = nullptr;
        mm__free("fib/ibuf", w.transfer);
        w.transfer = nullptr;
    } else {
        send_blocks();
    }
    if (w.vdw_file) std::fclose(w.vdw_file);
    w.vdw_file = nullptr;
    if (w.local) {
        std::fclose(w.local);
        w.local = nullptr;
    } else if (w.remote) {
        int err = 0;
        bool ok = qix__index_close(w.remote, &err) != 0;
        int err2 = 0;
        // The disconnect stands first in the condition so that it runs even when the close failed.
        // Each step has its own error, and the message prefers that of the close.
        ok = cvd__disconnect_buffered(w.remote, &err2) != 0 && ok;
        w.remote = nullptr;
        if (!ok)
            fail(QTAR_STATUS_INDEX_DAEMON, "can't close index or disconnect from index host - %s\n",
                 er__get_error(err ? err : err2));
    }
    w.open = false;
}

extern "C" void qtar__index_stamp(void)
{
    Writer &w = writer();
    if (!w.open) return;
    // A raw index without a volume data window places none of its entries
    // on a volume (no tree's data was written): stamped complete, it could
    // never be converted. Left unstamped, the index daemon disposes of it.
    if (w.raw && !w.reopened && w.windows == 0) {
        cvdebugnt("    IDXS: no volume data window written; index left incomplete\n");
        qtar__index_dump();
        return;
    }
    // All records must be at the target before the stamp declares the index complete.
    qtar__index_flush();
    // qtar__index_dump closes the VDW file but doesn't write text still held in memory, so that
    // text goes out here.
    if (w.raw && !w.vdw.empty()) qtar__flush_vdw_buf();
    if (w.vdw_file) std::fclose(w.vdw_file);
    w.vdw_file = nullptr;
    if (w.local) {
        std::fflush(w.local);
        // The stamp overwrites the first three bytes of the file in place; it doesn't insert a
        // line. The path is kept as stamped only when the seek, the write and the flush have all
        // succeeded.
        if (std::fseek(w.local, 0, SEEK_SET) == 0 && std::fputs("F2\n", w.local) >= 0 &&
            std::fflush(w.local) == 0 && w.raw)
            w.stamped_raw = w.path;
    } else if (w.remote) {
        int err = 0;
        if (!qix__index_stamp(w.remote, 2, &err))
            fail(QTAR_STATUS_INDEX_DAEMON, "can't stamp index version - %s\n", er__get_error(err));
        else if (w.raw)
            w.stamped_raw = w.path;
    }
    qtar__index_dump();
}

extern "C" const char *qtar__index_stamped_raw_path(void)
{
    return writer().stamped_raw.c_str();
}

extern "C" void qtar__index_set_restart_uuid(const uu_uuid *uuid)
{
    Writer &w = writer();
    int err = 0;
    int ok = 1;
    // In both cases the records written so far are pushed out before the uuid is set. With no
    // target nothing happens and ok stays 1.
    if (w.local) {
        std::fflush(w.local);
        ok = qix__local_set_ckpt_uuid(w.local, uuid, &err);
    } else if (w.remote) {
        qtar__index_flush();
        ok = qix__index_set_ckpt_uuid(w.remote, uuid, &err);
    }
    if (!ok)
        qtar__fatal(QTAR_STATUS_SYSTEM, "can't update ascii index file with restart UUID - %s\n",
                    er__get_error(err));
}

extern "C" int qtar__index_tree_start(const char *client, const char *device, const char *path,
                                      int no_cwd, int cwd_entry)
{
    qtar__index_write(':', client);
    qtar__index_write('d', device);
    // A leading slash or backslash, or a letter and a colon as in C:, makes the path absolute, and
    // the index then needs no working directory to place it.
    bool absolute = path[0] == '/' || path[0] == '\\' ||
                    (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':');
    if (!no_cwd && !absolute) {
        std::vector<char> cwd(QTAR_PATH_MAX + 1);
        if (!getcwd(cwd.data(), cwd.size())) {
            cverror("failed to get the current working directory - %s\n", std::strerror(errno));
            return 0;
        }
        qtar__index_write('c', cwd.data());
        if (cwd_entry)
            qtar__write_typed_record(cwd.data(), static_cast<int32_t>(std::strlen(cwd.data())),
                                     "###CWD", LF_CWD, nullptr, 0);
    }
    std::string tree = path;
    // In a database path the first two commas stay and later ones become slashes: "database,a,b,c"
    // is written as "database,a,b/c". Backslashes become slashes in every path.
    bool database = tree.rfind("database,", 0) == 0;
    int commas = 0;
    for (char &c : tree) {
        if (c == '\\')
            c = '/';
        else if (database && c == ',' && ++commas > 2)
            c = '/';
    }
    qtar__index_write('i', tree.c_str());
    // The leading records reach the target now and don't wait in a buffer for the tree's first
    // entries.
    qtar__index_flush();
    return 1;
}

extern "C" int qtar__vdw_tree_lines(const char *tree, const char *const *vids, int nvids,
                                    const char *const *tags, int ntags,
                                    const char *const *positions, int npositions,
                                    const uint64_t *bytes, int nbytes, int block_size)
{
    const char *skewed = "section info skewed, volume IDs not written to VDW file";
    // A count without its list is taken as zero. All checks come before the first write, so a tree
    // gets either all its lines or none.
    if (!vids) nvids = 0;
    if (!tags) ntags = 0;
    if (nvids && ntags && nvids != ntags) {
        cvwarn("%s\n", skewed);
        cvwarnnt("    nvids %d, nvtags %d\n", nvids, ntags);
        return 0;
    }
    if (!nvids && !ntags) {
        cvwarn("%s (no vids or vtags\n", skewed);
        return 0;
    }
    // Either list can give the number of sections; if both are there, the check above has made
    // them equal.
    int sections = nvids ? nvids : ntags;
    if (!positions || npositions == 0) {
        cvwarn("%s (no start position list)\n", skewed);
        return 0;
    }
    if (npositions != sections) {
        cvwarn("%s\n", skewed);
        cvwarnnt("    s_vol_start_pos -> n_ents %d, nents %d\n", npositions, sections);
        return 0;
    }
    if (!bytes || nbytes == 0) {
        cvwarn("%s (no total bytes list)\n", skewed);
        return 0;
    }
    // Three sections need three start positions and six byte counts.
    if (nbytes != 2 * sections) {
        cvwarn("%s\n", skewed);
        cvwarnnt("    total_bytes_nl -> n_ents %d, nents %d\n", nbytes, sections);
        return 0;
    }
    if (block_size <= 0) block_size = QTAR_RECORD;
    // The running total at the end of the previous section, from which the size of the next one is
    // taken.
    uint64_t before = 0;
    for (int i = 0; i < sections; ++i) {
        // The tree is repeated for each section, so every window has its own full group of lines.
        // Missing or empty ids and tags are left out.
        if (tree && *tree) qtar__vdw_write('Z', tree);
        if (nvids && vids[i] && *vids[i]) qtar__vdw_write('@', vids[i]);
        if (ntags && tags[i] && *tags[i]) qtar__vdw_write('X', tags[i]);
        char text[64];
        std::snprintf(text, sizeof text, "%d", block_size);
        qtar__vdw_write('B', text);
        // Two numbers a section; the second is the running total.
        uint64_t total = bytes[2 * i + 1];
        unsigned long long start = std::strtoull(positions[i], nullptr, 16);
        // The window is the start position and the section's length in whole blocks. With 512-byte
        // blocks and totals of 5120 and 15360, the sections have 10 and 20 blocks; a position of
        // 1a is written as 26. The min gives 0 for a total that falls, where the unsigned
        // subtraction would wrap.
        std::snprintf(text, sizeof text, "%llu,%llu", start,
                      static_cast<unsigned long long>((total - std::min(total, before)) /
                                                      static_cast<uint64_t>(block_size)));
        qtar__vdw_write('W', text);
        before = total;
    }
    return 1;
}

extern "C" int qtar__index_is_raw(void)
{
    return qtar__index_is_open() && writer().raw ? 1 : 0;
}

extern "C" void qtar__vdw_write(int type, const char *text)
{
    Writer &w = writer();
    // Windows are counted when they are formed, not when they are sent. qtar__index_stamp refuses
    // to complete a raw index that has none.
    if (type == 'W') w.windows++;
    std::string r = form_record("vdw_write", type, text);
    // The flush comes before the record is added, so the text leaves in whole records: 8180 bytes
    // held and a 20-byte record would make 8200, above 8192.
    if (w.vdw.size() + r.size() > QTAR_VDW_BUFFER) qtar__flush_vdw_buf();
    w.vdw += r;
}

extern "C" void qtar__flush_vdw_buf(void)
{
    Writer &w = writer();
    if (w.vdw.empty()) return;
    int length = static_cast<int>(w.vdw.size());
    if (w.vdw_file) {
        size_t wrote = std::fwrite(w.vdw.data(), 1, w.vdw.size(), w.vdw_file);
        if (wrote != w.vdw.size()) {
            char counts[64];
            std::snprintf(counts, sizeof counts, "%d bytes out of requested %d",
                          static_cast<int>(wrote), length);
            fail(QTAR_STATUS_SYSTEM, "flush_vdw_buf: wrote only %s - %s\n", counts,
                 std::strerror(errno));
        }
    } else if (w.remote) {
        int err = 0;
        if (!qix__index_vdw_write(w.remote, w.vdw.data(), length, &err))
            fail(QTAR_STATUS_INDEX_DAEMON, "remote vdw file write failed - %s\n",
                 er__get_error(err));
    }
    // The text is cleared after a failure reported during the exit too, so it isn't sent a second
    // time.
    w.vdw.clear();
}

extern "C" void qtar__index_data_queue(const char *data, int length)
{
    try {
        // The block is a copy, so the caller may reuse its memory at once. A negative length
        // queues an empty block.
        writer().queued.emplace_back(data, static_cast<size_t>(length > 0 ? length : 0));
    } catch (const std::bad_alloc &) {
        qtar__fatal(QTAR_STATUS_INDEX_MEMORY, "can't allocate index data buffer\n");
    }
}

extern "C" void qtar__index_data_flush(void)
{
    Writer &w = writer();
    while (!w.queued.empty()) {
        std::string block = std::move(w.queued.front());
        w.queued.pop_front();
        // The size passed counts the terminator, because qtar__index_write_buf wants the text to
        // be shorter than size.
        qtar__index_write_buf(block.c_str(), static_cast<int>(block.size()) + 1);
    }
}

extern "C" void qtar__index_data_discard(void)
{
    writer().queued.clear();
}

extern "C" int32_t qtar__backup_dates_lookup(const uu_uuid *host, const char *path, int level,
                                             char *basis, int basis_size)
{
    int32_t time = 0;
    char token[256] = "";
    int err = 0;
    // The basis is emptied first, so after a failed lookup the caller finds an empty text and not
    // old bytes.
    if (basis != nullptr && basis_size > 0) basis[0] = 0;
    if (!qsd__lookup_bdfile(host, path, level, &time, token, sizeof token, &err)) {
        cvwarn("can't lookup backup-dates file - %s\n", er__get_error(err));
        return 0;
    }
    if (basis != nullptr && basis_size > 0) {
        // strncpy adds no terminator when the token is too long, so the last byte is set by hand.
        // A buffer of 8 bytes keeps at most 7 characters.
        std::strncpy(basis, token, size_t(basis_size) - 1);
        basis[basis_size - 1] = 0;
    }
    return time;
}

extern "C" void qtar__backup_dates_update(const uu_uuid *host, const char *path, int level,
                                          int32_t time, const char *basis)
{
    int err = 0;
    // A null basis is passed on as an empty text. A failure only warns, and the caller isn't told.
    if (!qsd__update_bdfile(host, path, level, time, basis != nullptr ? basis : "", &err))
        cvwarn("can't lookup backup-dates file - %s\n", er__get_error(err));
}
