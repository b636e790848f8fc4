/* Cached files of other hosts: fetched from and written back to the host's
 * service daemon with FIND_FILE, READ_FILE, UPD_FILE and WR_FILE; and the
 * serving side of those requests, which a service daemon runs for each of
 * its connections. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"
#include "platform/crypto/random_values.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/messaging/connection_idle.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

using kd::cvcf::message_header;
using kd::cvd::get32;
using kd::cvd::put32;

namespace
{

// The same tag goes to mm__malloc in cvcf__new_serve_state and to mm__free in
// cvcf__free_serve_state, so change neither use alone.
const char kServeTag[] = "CVcvcf/serve state";

// One request of h's request body on h's connection and its reply.
// *answered (when asked for) tells a refusal the daemon sent, after which
// the connection is still in step, from a failed exchange.
int buffered_exchange(cvd_bhandle *h, int message, int length, int reply, int *err,
                      bool *answered = nullptr)
{
    // The request body must already be filled in h->request_body. Success returns at once and
    // leaves *answered as the caller set it, so callers start it at false and read it only after a
    // failure.
    if (kd::cvcf::exchange(h->conn, message, length, h->request_body, reply, err)) return 1;
    int code = 0;
    // An error response counts as the daemon's refusal only when its code is the one the exchange
    // reported. With any other code the failure came from the exchange itself, and the stream
    // cannot be relied on.
    if (answered != nullptr) *answered = cvd__error_response(h->conn, &code) && code == *err;
    return 0;
}

// Leaves s with no kept connection and no host description, whichever process opened it. With
// nothing kept it only frees a description that may remain.
void close_kept(kd::cvcf::State &s)
{
    // A forked child shares its parent's socket and TLS session: a word
    // from it would break the parent's stream, so it only closes its copy
    // of the socket and leaves the record.
    if (s.kept != nullptr && s.kept_pid == getpid()) {
        int derr = 0;
        cvd__disconnect_buffered(s.kept, &derr);
    } else if (s.kept != nullptr && s.kept->conn != nullptr && cvd__socket(s.kept->conn) >= 0) {
        // Closes this process's descriptor alone; the parent's descriptor for the same socket
        // stays open, and nothing is sent on the stream.
        close(cvd__socket(s.kept->conn));
    }
    s.kept = nullptr;
    if (s.kept_host != nullptr) cvd__free_copied_cdesc(&s.kept_host);
}

bool idle_and_open(cvd_bhandle *h)
{
    return h->conn != nullptr && cvd__idle_and_open(h->conn) != 0;
}

// What a new connection would present: the identity flags and the host.
void identity(int *flags, uu_uuid *self)
{
    *flags = cvd__get_ident_flags();
    const cvu_host_id *id = nullptr;
    // A failure to read the host id is not reported: the identity is then uu__nil, which still
    // compares equal to another failed reading.
    int e = 0;
    *self = cvu__get_host_id(&id, &e) && id != nullptr ? id->host : uu__nil;
}

// A connection to host's service daemon for file requests: the one the last
// request left when it went to the same host with the same flags, as the
// same identity, and is still open; else a new one.
int connect(const cvd_cdesc *host, int flags, cvd_bhandle **h, int *err)
{
    // Without a State there is nowhere to keep a connection, so each call opens a new one and
    // finish closes it.
    kd::cvcf::State *s = kd::cvcf::state();
    if (s != nullptr && s->kept != nullptr) {
        int ident = 0;
        uu_uuid self{};
        identity(&ident, &self);
        // The process id is compared first, so a forked child never goes on to use its parent's
        // connection. Flags and identity are those recorded by finish, because an open connection
        // still stands for what was presented when it was made.
        const bool same = s->kept_pid == getpid() && s->kept_flags == flags &&
                          s->kept_ident == ident && uu__compare(&s->kept_self, &self) == 0 &&
                          cvd__equiv_cdesc(s->kept_host, host) && idle_and_open(s->kept);
        if (same) {
            *h = s->kept;
            // Ownership passes to the caller: the slot is emptied so that no second request can
            // pick up the same connection while this one runs. The caller must hand it back
            // through finish on every path.
            s->kept = nullptr;
            cvd__free_copied_cdesc(&s->kept_host);
            return 1;
        }
        // A connection that does not match is closed, not set aside, since the state has room for
        // one only.
        close_kept(*s);
    }
    return cvd__connect_buffered(host, CVU_COMPONENT_KDSERVICED, nullptr, flags, h, err);
}

// Ends a request: a connection whose exchanges went through, or ended on a
// refusal the daemon answered, stays for the next request to host (when
// given); any other is closed, as the daemon's side of it may be out of
// step.
int finish(cvd_bhandle *h, int ok, int *, const cvd_cdesc *host = nullptr, int flags = 0,
           bool in_step = true)
{
    // Returns ok unchanged, so a caller can end with "return finish(...)" and have its own result
    // passed on. Leaving out host is how a caller says that the connection must not be kept;
    // in_step matters only when a host is given.
    kd::cvcf::State *s = kd::cvcf::state();
    int cerr = 0;
    if ((ok || in_step) && host != nullptr && s != nullptr) {
        close_kept(*s);
        // The description is copied because the caller's host may be gone by the next request. If
        // the copy fails, the connection is disconnected below and the request's own result still
        // stands.
        if (cvd__copy_cdesc(host, &s->kept_host, &cerr)) {
            s->kept = h;
            s->kept_flags = flags;
            s->kept_pid = getpid();
            // Recorded now, so that connect can notice a later change of identity flags or host id
            // and open a new connection instead.
            identity(&s->kept_ident, &s->kept_self);
            return ok;
        }
    }
    int derr = 0;
    cvd__disconnect_buffered(h, &derr);
    return ok;
}

uint32_t new_cookie()
{
    // Draws until the value is not zero, so zero is never handed out as a cookie. When random
    // bytes cannot be had, the clock supplies the value.
    uint32_t v = 0;
    while (v == 0)
        if (!ran__bytes(&v, sizeof v, nullptr)) v = static_cast<uint32_t>(time(nullptr));
    return v;
}

void close_open_file(cvcf_serve_state *st)
{
    // Drops whatever the last FIND_FILE left to be read, be it a descriptor or text in memory.
    // Calling it twice does no harm, as fd is -1 after the first call. An incoming update is not
    // touched.
    if (st->fd >= 0) close(st->fd);
    st->fd = -1;
    st->listing.clear();
    st->has_listing = false;
    st->listing_at = 0;
}

// The NUL-ended text at body[at] within the body of len bytes, or null.
const char *text_in(const unsigned char *body, size_t len, size_t at)
{
    // The test of at against len comes first: with at beyond len, the unsigned len - at would wrap
    // to a huge count and memchr would run past the body.
    if (at >= len || std::memchr(body + at, '\0', len - at) == nullptr) return nullptr;
    return reinterpret_cast<const char *>(body + at);
}

// Handlers return the result of this send, so a refused request is not itself a failure to their
// caller; the peer learns of the refusal from the code.
int send_status(cvd_connection *c, int code, int *err)
{
    return cvd__send_status(c, code, nullptr, err);
}

// Answers with the path, a handle, a cookie and the size, and leaves the content in st for the
// READ_FILE requests that follow. The content is an open descriptor for a plain file, or text in
// memory for a directory listing or a file with its secret lines taken out.
int serve_find(cvd_connection *c, cvcf_serve_state *st, const unsigned char *b, size_t len,
               int *err)
{
    const char *name = text_in(b, len, CVCF_FIND_NAME_AT);
    if (len + NS_HEADER_SIZE < CVCF_FIND_FILE_REQ_MIN || name == nullptr)
        return send_status(c, CVD_ERR_MALFORMED, err);
    int kind = b[CVCF_FIND_KIND_AT];
    bool name_only = b[CVCF_FIND_NAME_ONLY_AT] != 0;
    // An empty name on the wire stands for no name at all, as the requesting side sends "" for a
    // null name.
    if (*name == '\0') name = nullptr;
    // A whole path (pathlists of datasets) is read for this host's
    // administrative server only, proven by its certificate.
    bool admin_read = kind == CVCF_NK_PATH && !name_only && name != nullptr &&
                      kd::cvcf::peer_is_admin_server(c);
    if (!admin_read && !kd::cvcf::remote_name_ok(kind, name))
        return send_status(c, CVCF_ERR_BAD_PARAM, err);
    // A host that may not see a class's secret still reads the rest of it.
    bool keep_secrets = kind == CVCF_NK_POLICY_CLASS && kd::cvcf::class_file_holds_secret(name) &&
                        !kd::cvcf::peer_may_change(c, st);
    // A connection has one open file at a time, so a new request gives up the one before it, even
    // when the new request then fails.
    close_open_file(st);
    char path[CVCF_PATH_MAX];
    int ferr = 0;
    unsigned char dir = 0;
    uint32_t size = 0;
    // A name-only request builds the path and opens nothing. Its reply carries size 0, and a
    // READ_FILE after it is refused because st holds neither a descriptor nor a listing.
    if (name_only) {
        if (!cvcf__build_name(kind, name, path, sizeof path, CVCF_NO_CREATE, &ferr))
            return send_status(c, ferr, err);
    } else {
        struct stat sb;
        int fd = -1;
        if (!cvcf__find_local_file(kind, name, path, sizeof path, &sb, &fd, &ferr))
            return send_status(c, ferr, err);
        // A find that succeeds without a descriptor means a directory, whose listing is made here
        // in full and then served like file content.
        if (fd < 0) {
            char *data = nullptr;
            int length = 0, cap = 0;
            if (!cvcf__read_dir(kind, path, name != nullptr ? name : "", &data, &length, &cap,
                                &ferr))
                return send_status(c, ferr, err);
            st->listing.assign(data != nullptr ? data : "", static_cast<size_t>(length));
            if (data != nullptr) mm__free(CVCF_DIR_LIST_TAG, data);
            st->has_listing = true;
            dir = 1;
            size = static_cast<uint32_t>(length);
        } else if (keep_secrets) {
            // The file is read whole so that the size announced is that of the filtered text.
            // Sending st_size instead would promise bytes that never come, and give away how much
            // was left out.
            std::string text;
            int rerr = 0;
            bool read = kd::cvcf::read_whole_file(fd, text, &rerr) != 0;
            close(fd);
            if (!read) return send_status(c, rerr, err);
            st->listing = kd::cvcf::without_secret_lines(name, text);
            st->has_listing = true;
            size = static_cast<uint32_t>(st->listing.size());
        } else {
            st->fd = fd;
            size = static_cast<uint32_t>(sb.st_size);
        }
    }
    st->cookie = new_cookie();
    size_t plen = std::strlen(path);
    unsigned char body[CVCF_FIND_RES_PATH_AT + CVCF_PATH_MAX] = {};
    body[1] = dir;
    // The handle is the descriptor's number, or 0xffffffff when the content is in memory.
    // serve_read works out the same value again and compares it.
    put32(body + 4, st->fd >= 0 ? static_cast<uint32_t>(st->fd) : 0xffffffffu);
    put32(body + 8, st->cookie);
    put32(body + 12, size);
    std::memcpy(body + CVCF_FIND_RES_PATH_AT, path, plen + 1);
    ns_header h = message_header(CVCF__FIND_FILE_RES_MT, NS_HEADER_SIZE + CVCF_FIND_RES_PATH_AT +
                                                             static_cast<int>(plen) + 1);
    return cvd__write(c, &h, body, err);
}

// Serves the next piece from where the last one ended; the request carries no offset. A piece is
// at most CVCF_READ_CHUNK bytes, whatever count was asked for.
int serve_read(cvd_connection *c, cvcf_serve_state *st, const unsigned char *b, size_t len,
               int *err)
{
    if (len + NS_HEADER_SIZE != CVCF_READ_FILE_REQ_LEN)
        return send_status(c, CVD_ERR_MALFORMED, err);
    uint32_t handle = get32(b), cookie = get32(b + 4);
    int32_t count = static_cast<int32_t>(get32(b + 8));
    bool open = st->fd >= 0 || st->has_listing;
    uint32_t open_handle = st->fd >= 0 ? static_cast<uint32_t>(st->fd) : 0xffffffffu;
    // Handle and cookie must both match, since a descriptor number is soon used again for another
    // file while each find draws a new cookie. A mismatch also ends the open file.
    if (!open || handle != open_handle || cookie != st->cookie) {
        close_open_file(st);
        return send_status(c, CVCF_ERR_BAD_COOKIE, err);
    }
    count = std::min<int32_t>(count, CVCF_READ_CHUNK);
    unsigned char body[4 + CVCF_READ_CHUNK];
    ssize_t n = 0;
    // A count of zero or less reads nothing and leaves n at 0, which takes the end-of-file path
    // below. That is how the requesting side asks for the file to be closed early.
    if (count > 0) {
        if (st->has_listing) {
            n = static_cast<ssize_t>(
                std::min(st->listing.size() - st->listing_at, static_cast<size_t>(count)));
            std::memcpy(body + 4, st->listing.data() + st->listing_at, static_cast<size_t>(n));
            st->listing_at += static_cast<size_t>(n);
        } else {
            do
                n = read(st->fd, body + 4, static_cast<size_t>(count));
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                // The code is taken before close_open_file, because close may change errno.
                int code = ER_SYSTEM_BASE + errno;
                close_open_file(st);
                return send_status(c, code, err);
            }
        }
    }
    // The end of the content closes the file, so a further READ_FILE gets CVCF_ERR_BAD_COOKIE and
    // not a second CVCF_ERR_EOF.
    if (n <= 0) {
        close_open_file(st);
        return send_status(c, CVCF_ERR_EOF, err);
    }
    put32(body, static_cast<uint32_t>(n));
    ns_header h = message_header(CVCF__READ_FILE_RES_MT, NS_HEADER_SIZE + 4 + static_cast<int>(n));
    return cvd__write(c, &h, body, err);
}

// Writes the complete incoming text.
int write_incoming(cvd_connection *c, cvcf_serve_state *st, int *err)
{
    // The update is over whether or not the write succeeds: more pieces under this cookie are
    // refused, and another attempt must start with a new UPD_FILE.
    st->incoming = false;
    int werr = 0;
    cvcf__local_update_int(st->kind, st->has_name ? st->name.c_str() : nullptr, st->text.data(),
                           static_cast<int>(st->text.size()), &werr);
    if (werr == 0 && st->kind == CVCF_NK_CONFIG_FILE) st->config_changed = 1;
    // Swapping with an empty string gives the memory back, where clear() could keep the whole
    // buffer for as long as the connection lasts.
    std::string().swap(st->text);
    return send_status(c, werr, err);
}

// Opens an update: checks the name and the peer's right to write it, then notes kind, name and
// announced length for the WR_FILE pieces. Nothing reaches the disk until serve_wr has the last
// byte, except for an empty file, which is written here.
int serve_upd(cvd_connection *c, cvcf_serve_state *st, const unsigned char *b, size_t len, int *err)
{
    const char *name = text_in(b, len, CVCF_UPD_NAME_AT);
    if (len + NS_HEADER_SIZE < CVCF_UPD_FILE_REQ_MIN || name == nullptr)
        return send_status(c, CVD_ERR_MALFORMED, err);
    int kind = b[0];
    uint32_t total = get32(b + 4);
    if (*name == '\0') name = nullptr;
    if (!kd::cvcf::remote_name_ok(kind, name)) return send_status(c, CVCF_ERR_BAD_PARAM, err);
    if (!kd::cvcf::peer_may_write(c, st, kind, name))
        return send_status(c, CVD_ERR_UNTRUSTED_HOST, err);
    // Checked before the reserve, so that a length from the wire cannot ask for more memory than
    // the largest file allowed.
    if (total > CVCF_UPD_FILE_MAX) return send_status(c, CVCF_ERR_NO_MEMORY, err);
    st->text.clear();
    try {
        st->text.reserve(total);
    } catch (...) {
        return send_status(c, CVCF_ERR_NO_MEMORY, err);
    }
    st->kind = kind;
    st->has_name = name != nullptr;
    st->name = name != nullptr ? name : "";
    st->announced = total;
    st->cookie = new_cookie();
    st->incoming = true;
    // With no bytes to come there will be no WR_FILE to set off the write, so it happens now and
    // the update is closed again.
    if (total == 0) {
        int werr = 0;
        cvcf__local_update_int(kind, name, "", 0, &werr);
        st->incoming = false;
        if (werr != 0) return send_status(c, werr, err);
        // Written at once, as a last piece would have written it.
        if (kind == CVCF_NK_CONFIG_FILE) st->config_changed = 1;
    }
    unsigned char body[8];
    // The handle in this reply is always 0; serve_wr checks the cookie alone.
    put32(body, 0);
    put32(body + 4, st->cookie);
    ns_header h = message_header(CVCF__UPD_FILE_RES_MT, CVCF_UPD_FILE_RES_LEN);
    return cvd__write(c, &h, body, err);
}

// Adds one piece to the text. The piece that completes it gets the result of the write as its
// status, while earlier pieces get 0.
int serve_wr(cvd_connection *c, cvcf_serve_state *st, const unsigned char *b, size_t len, int *err)
{
    if (len + NS_HEADER_SIZE < CVCF_WR_FILE_REQ_MIN) return send_status(c, CVD_ERR_MALFORMED, err);
    uint32_t n = get32(b + 8);
    // Summed in 64 bits so that a count near the top of 32 bits cannot wrap round and seem to
    // match the body's real length.
    if (static_cast<uint64_t>(n) + CVCF_WR_FILE_REQ_LEN != len + NS_HEADER_SIZE)
        return send_status(c, CVD_ERR_MALFORMED, err);
    if (!st->incoming || get32(b + 4) != st->cookie)
        return send_status(c, CVCF_ERR_BAD_COOKIE, err);
    // Bytes beyond the announced length are dropped. With 10 announced and 8 held, a piece of 5
    // adds 2, and the text is then complete and written.
    size_t take = std::min<size_t>(n, st->announced - st->text.size());
    st->text.append(reinterpret_cast<const char *>(b + 12), take);
    if (st->text.size() == st->announced) return write_incoming(c, st, err);
    return send_status(c, 0, err);
}

} // namespace

bool kd::cvcf::peer_may_change(cvd_connection *c, const cvcf_serve_state *st)
{
    // With no check installed the answer is no, so a serve state lets nobody change files until
    // cvcf__serve_use_peer_check has been called.
    return st != nullptr && st->may_change != nullptr && st->may_change(c, st->may_change_arg) != 0;
}

bool kd::cvcf::peer_may_write(cvd_connection *c, const cvcf_serve_state *st, int kind,
                              const char *name)
{
    if (peer_may_change(c, st)) return true;
    // Without the general right, a host may still write one file: its own host description. The
    // name must equal the one made from the host id in its certificate, so it cannot write another
    // host's.
    uu_uuid peer{};
    if (kind != CVCF_NK_HOST_DESCRIPTION || name == nullptr || !cvd__peer_cert_host(c, &peer))
        return false;
    char own[CVCF_OBJ_REL_LEAF_AT + 1];
    cvcf__make_obj_rel_path(&peer, nullptr, own);
    return std::strcmp(name, own) == 0;
}

void cvcf__serve_use_peer_check(cvcf_serve_state *st, cvcf_peer_check check, void *arg)
{
    if (st == nullptr) return;
    // Both are kept as given, and arg is passed to check at every decision, so what it points to
    // must outlive the state's use. A null check takes the right away again.
    st->may_change = check;
    st->may_change_arg = arg;
}

bool kd::cvcf::peer_is_admin_server(cvd_connection *c)
{
    uu_uuid peer{};
    const cvu_host_id *id = nullptr;
    int ignored = 0;
    // A peer without a certificate host, or a failure to read this host's own id, counts as not
    // being the administrative server.
    return cvd__peer_cert_host(c, &peer) && cvu__get_host_id(&id, &ignored) && id != nullptr &&
           uu__compare(&peer, &id->admin) == 0;
}

// The kind that opens a job's transcript by its id directly.
constexpr int kTranscriptByJob = 61;

bool kd::cvcf::remote_name_ok(int kind, const char *name)
{
    if (kind == CVCF_NK_PATH) return false; // the caller's text taken as a whole path
    if (name == nullptr) return true;
    // Datasets live in directories of datasets: their names are relative
    // paths whose every component is a plain leaf.
    if (kind == CVCF_NK_DATASET || kind == CVCF_NK_SCHEDULER_DATASET) {
        // Each component is checked when its separator or the final NUL is reached. "a/b" passes;
        // "a/../b" fails on its second component; "/a", "a//b" and "a/" fail on an empty one. A
        // colon as second character, as in "c:", is refused like a drive letter.
        std::string comp;
        for (const char *p = name;; ++p) {
            if (*p == '/' || *p == '\\' || *p == '\0') {
                if (comp.empty() || comp == "." || comp == ".." ||
                    (comp.size() >= 2 && comp[1] == ':'))
                    return false;
                if (*p == '\0') return true;
                comp.clear();
            } else {
                comp += *p;
            }
        }
    }
    // A transcript is named by its job's id, "user/n": its file's name
    // takes the id's one slash as "@", so that slash stays inside the leaf.
    std::string leaf = name;
    if (kind == CVCF_NK_TRANSCRIPT || kind == kTranscriptByJob) {
        const size_t slash = leaf.find('/');
        // Only the first slash is changed, and only with text on both sides. "user/12" becomes
        // "user@12" and passes, while "user/1/2" keeps its second slash and is refused below, as
        // are "/12" and "user/".
        if (slash != std::string::npos && slash > 0 && slash + 1 < leaf.size()) leaf[slash] = '@';
    }
    if (leaf.find('/') != std::string::npos || leaf.find('\\') != std::string::npos) return false;
    return leaf != ".." && leaf != ".";
}

// Asks for the file once with FIND_FILE, then reads until the announced size is held or the server
// reports the end. The bytes are added at e->length, so e must come in with length 0 and no data
// of its own.
int kd::cvcf::fetch_remote(const cvd_cdesc *host, int kind, const char *name, cvcf_cached_file *e,
                           int *err)
{
    cvd_bhandle *h = nullptr;
    // A whole path of another host is served only to its administrative
    // server proven by its certificate: ask for SSL.
    int flags = kind == CVCF_NK_PATH ? CVD_CONNECT_SSL : 0;
    if (!connect(host, flags, &h, err)) return 0;
    size_t nlen = name != nullptr ? std::strlen(name) : 0;
    // The name and its NUL must fit the request buffer. Nothing has been sent yet, but the
    // connection is closed all the same because no host is passed to finish.
    if (CVCF_FIND_NAME_AT + nlen + 1 > CVD_BUFFER_SIZE)
        return finish(h, fail(err, CVCF_ERR_PATH_TOO_LONG), err);
    unsigned char *b = h->request_body;
    std::memset(b, 0, CVCF_FIND_NAME_AT);
    b[CVCF_FIND_KIND_AT] = static_cast<unsigned char>(kind);
    std::memcpy(b + CVCF_FIND_NAME_AT, name != nullptr ? name : "", nlen + 1);
    bool answered = false;
    if (!buffered_exchange(h, CVCF__FIND_FILE_REQ_MT,
                           NS_HEADER_SIZE + CVCF_FIND_NAME_AT + static_cast<int>(nlen) + 1,
                           CVCF__FIND_FILE_RES_MT, err, &answered))
        return finish(h, 0, err, host, flags, answered);
    const unsigned char *r = cvd__reply_body(h->conn);
    size_t rlen = cvd__reply_header(h->conn)->length - NS_HEADER_SIZE;
    const char *path = text_in(r, rlen, CVCF_FIND_RES_PATH_AT);
    if (path == nullptr) return finish(h, fail(err, CVD_ERR_BAD_RESPONSE), err);
    if (std::strlen(path) > CVCF_PATH_MAX - 1)
        return finish(h, fail(err, CVCF_ERR_PATH_TOO_LONG), err);
    e->directory = r[1];
    uint32_t handle = get32(r + 4), cookie = get32(r + 8), size = get32(r + 12);
    e->stamp = get32(r + 16);
    // The size comes from the other host, so it is held to the update limit before it decides an
    // allocation. Within that limit it also fits the signed capacity and length.
    if (size > CVCF_UPD_FILE_MAX) return finish(h, fail(err, CVCF_ERR_NO_MEMORY), err);
    if (size > 0) {
        e->data = static_cast<char *>(mm__malloc(CVCF_FILE_DATA_TAG, size));
        if (e->data == nullptr) return finish(h, fail(err, CVCF_ERR_NO_MEMORY), err);
        e->capacity = static_cast<int32_t>(size);
    }
    bool ended = false;
    while (static_cast<uint32_t>(e->length) < size) {
        put32(b, handle);
        put32(b + 4, cookie);
        put32(b + 8, CVCF_READ_CHUNK);
        if (!buffered_exchange(h, CVCF__READ_FILE_REQ_MT, CVCF_READ_FILE_REQ_LEN,
                               CVCF__READ_FILE_RES_MT, err)) {
            // An end before the announced size means that the file became shorter after the find.
            // What was read so far is kept as the content, and the call succeeds.
            if (*err != CVCF_ERR_EOF) return finish(h, 0, err);
            *err = 0;
            ended = true;
            break;
        }
        r = cvd__reply_body(h->conn);
        rlen = cvd__reply_header(h->conn)->length - NS_HEADER_SIZE;
        int32_t count = rlen >= 4 ? static_cast<int32_t>(get32(r)) : 0;
        if (count <= 0) {
            ended = true;
            break;
        }
        // The count is cut to the bytes the reply really holds, then to the room left. With size
        // 100 and 90 held, a reply of 50 bytes adds 10, so a file that grew meanwhile cannot
        // overrun the buffer.
        uint32_t got =
            std::min<uint32_t>(static_cast<uint32_t>(count), static_cast<uint32_t>(rlen - 4));
        got = std::min<uint32_t>(got, size - static_cast<uint32_t>(e->length));
        std::memcpy(e->data + e->length, r + 4, got);
        e->length += static_cast<int32_t>(got);
    }
    // Reached when the full size was read, and also for an empty file, whose loop never runs. In
    // both cases the server still has the file open.
    if (!ended) {
        // The server closes its file when asked for no bytes; its answer
        // says nothing more.
        put32(b, handle);
        put32(b + 4, cookie);
        put32(b + 8, 0);
        ns_header hd = message_header(CVCF__READ_FILE_REQ_MT, CVCF_READ_FILE_REQ_LEN);
        int closed = 0;
        // Its answer unread, the connection is out of step: not kept.
        if (!cvd__sar(h->conn, &hd, b, &closed)) return finish(h, 1, err);
    }
    return finish(h, 1, err, host, flags);
}

int cvcf__remote_build_name(const cvd_cdesc *host, int kind, const char *name, char *buf,
                            int buf_len, int *err)
{
    *err = 0;
    // A null host means this one, and the name is then built without any connection.
    unsigned char local = 1;
    if (host != nullptr && !cvd__is_local_ref(host, &local, err)) return 0;
    if (local) return cvcf__build_name(kind, name, buf, buf_len, CVCF_NO_CREATE, err);
    cvd_bhandle *h = nullptr;
    // A whole path of another host is served only to its administrative
    // server proven by its certificate: ask for SSL.
    int flags = kind == CVCF_NK_PATH ? CVD_CONNECT_SSL : 0;
    if (!connect(host, flags, &h, err)) return 0;
    size_t nlen = name != nullptr ? std::strlen(name) : 0;
    if (CVCF_FIND_NAME_AT + nlen + 1 > CVD_BUFFER_SIZE)
        return finish(h, kd::cvcf::fail(err, CVCF_ERR_PATH_TOO_LONG), err);
    unsigned char *b = h->request_body;
    std::memset(b, 0, CVCF_FIND_NAME_AT);
    b[CVCF_FIND_KIND_AT] = static_cast<unsigned char>(kind);
    // Has the server build the path without opening anything, so no READ_FILE is needed afterwards
    // to close a file.
    b[CVCF_FIND_NAME_ONLY_AT] = 1;
    std::memcpy(b + CVCF_FIND_NAME_AT, name != nullptr ? name : "", nlen + 1);
    bool answered = false;
    if (!buffered_exchange(h, CVCF__FIND_FILE_REQ_MT,
                           NS_HEADER_SIZE + CVCF_FIND_NAME_AT + static_cast<int>(nlen) + 1,
                           CVCF__FIND_FILE_RES_MT, err, &answered))
        return finish(h, 0, err, host, flags, answered);
    const unsigned char *r = cvd__reply_body(h->conn);
    size_t rlen = cvd__reply_header(h->conn)->length - NS_HEADER_SIZE;
    const char *path = text_in(r, rlen, CVCF_FIND_RES_PATH_AT);
    if (path == nullptr) return finish(h, kd::cvcf::fail(err, CVD_ERR_BAD_RESPONSE), err);
    // The path must fit buf with its NUL; otherwise buf is left untouched.
    if (buf_len <= 0 || std::strlen(path) >= static_cast<size_t>(buf_len))
        return finish(h, kd::cvcf::fail(err, CVCF_ERR_PATH_TOO_LONG), err);
    std::memcpy(buf, path, std::strlen(path) + 1);
    return finish(h, 1, err, host, flags);
}

int kd::cvcf::update_remote(cvcf_cached_file *e, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!connect(e->host, 0, &h, err)) return 0;
    // A piece must fit both what the peer accepts and the local request buffer, less the room for
    // the header and fields of WR_FILE.
    int chunk = std::min(cvd__max_receive_len(h->conn), CVD_BUFFER_SIZE) - CVCF_WR_FILE_BODY_MIN;
    size_t nlen = e->name != nullptr ? std::strlen(e->name) : 0;
    // Two bytes follow the name: its NUL and one more zero byte, set below.
    if (CVCF_UPD_NAME_AT + nlen + 2 > CVD_BUFFER_SIZE || chunk <= 0)
        return finish(h, fail(err, CVCF_ERR_PATH_TOO_LONG), err);
    unsigned char *b = h->request_body;
    std::memset(b, 0, CVCF_UPD_NAME_AT);
    b[0] = static_cast<unsigned char>(e->kind);
    put32(b + 4, static_cast<uint32_t>(e->length));
    std::memcpy(b + CVCF_UPD_NAME_AT, e->name != nullptr ? e->name : "", nlen + 1);
    b[CVCF_UPD_NAME_AT + nlen + 1] = 0;
    // For an empty e this exchange is the whole update: the loop below does not run, and the
    // server writes the empty file before it answers.
    if (!buffered_exchange(h, CVCF__UPD_FILE_REQ_MT, CVCF_UPD_FILE_REQ_MIN + static_cast<int>(nlen),
                           CVCF__UPD_FILE_RES_MT, err))
        return finish(h, 0, err);
    const unsigned char *r = cvd__reply_body(h->conn);
    uint32_t handle = get32(r), cookie = get32(r + 4);
    e->cursor = 0;
    while (e->cursor < e->length) {
        int n = std::min(chunk, e->length - e->cursor);
        put32(b, handle);
        put32(b + 4, cookie);
        put32(b + 8, static_cast<uint32_t>(n));
        std::memcpy(b + CVCF_WR_FILE_BODY_MIN, e->data + e->cursor, static_cast<size_t>(n));
        // The status of the last piece carries the result of the write on the other host, so the
        // file is known to be written only once the loop has ended.
        if (!buffered_exchange(h, CVCF__WR_FILE_REQ_MT, CVCF_WR_FILE_REQ_LEN + n, 0, err))
            return finish(h, 0, err);
        e->cursor += n;
    }
    return finish(h, 1, err, e->host, 0);
}

void kd::cvcf::release_kept_connection(State &s)
{
    close_kept(s);
}

int cvcf__new_serve_state(cvcf_serve_state **st, int *err)
{
    *err = 0;
    void *p = mm__malloc(kServeTag, sizeof(cvcf_serve_state));
    if (p == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    *st = new (p) cvcf_serve_state();
    return 1;
}

void cvcf__free_serve_state(cvcf_serve_state **st)
{
    if (*st == nullptr) return;
    // The descriptor and ofile are closed by hand, before the destructor is run explicitly;
    // mm__free then only returns the memory.
    close_open_file(*st);
    if ((*st)->ofile != nullptr) std::fclose((*st)->ofile);
    (*st)->~cvcf_serve_state();
    mm__free(kServeTag, *st);
    *st = nullptr;
}

int cvcf__serve_config_changed(cvcf_serve_state *st)
{
    // Reading the mark clears it, so each change of the configuration file is reported to one call
    // only.
    int changed = st->config_changed;
    st->config_changed = 0;
    return changed;
}

int cvcf__local_dispatch(cvd_connection *c, cvcf_serve_state *st, int *err)
{
    *err = 0;
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *b = cvd__reply_body(c);
    // A header length shorter than the header itself becomes an empty body, which the length
    // checks of the handlers then refuse; a plain subtraction could wrap.
    size_t len = h->length >= NS_HEADER_SIZE ? h->length - NS_HEADER_SIZE : 0;
    if (h->module != CVD_MODULE_CVCF) return send_status(c, CVD_ERR_UNKNOWN_MESSAGE, err);
    switch (h->message) {
    case CVCF__FIND_FILE_REQ_MT:
        return serve_find(c, st, b, len, err);
    case CVCF__READ_FILE_REQ_MT:
        return serve_read(c, st, b, len, err);
    case CVCF__UPD_FILE_REQ_MT:
        return serve_upd(c, st, b, len, err);
    case CVCF__WR_FILE_REQ_MT:
        return serve_wr(c, st, b, len, err);
    default:
        // The other messages of this module, file operations among them, are left to
        // serve_file_request, which shares the same state.
        return kd::cvcf::serve_file_request(c, st, h, b, len, err);
    }
}
