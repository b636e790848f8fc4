/* Index streaming over module 157: a backup that does not run on the
 * administrative server streams its index data to the index daemon there,
 * which writes the ascii index file with the local calls. The client calls
 * send one request each and take its status; the daemon's duties are
 * library calls on the state each connection keeps. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/messaging/service_daemon_requests.h"
#include "platform/errors/portable_errors.h"

namespace
{

using kd::get_be32;
using kd::put_be32;

// The tag under which the copy of the index name returned by qix__index_create is allocated.
constexpr const char *kNameTag = "CVqix/remote index file name";
// The longest path in bytes without its terminator; buffers for one path therefore have one byte
// more.
constexpr int kPathMax = 1023;

// Returns 0, the failure value of the calls here, so that an error can be set and returned in one
// statement.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// length counts the header as well as the body, which is why callers add NS_HEADER_SIZE to the
// size of what they send.
ns_header request(int message, int length)
{
    return ns_header{
        CVD_MODULE_QIX, static_cast<uint8_t>(message), 0, static_cast<uint32_t>(length), 0, {}};
}

/* A system error travels in its platform-neutral form; the directory
 * calls report bare error numbers, the file calls ER_SYSTEM_BASE + n. */
int to_wire(int code)
{
    // Both forms of a system error are reduced to the bare number, so 13 and ER_SYSTEM_BASE + 13
    // travel as the same code. Other codes, 0 included, and numbers without a portable form go out
    // unchanged.
    int n = code > ER_SYSTEM_BASE && code < ER_SYSTEM_BASE + 200 ? code - ER_SYSTEM_BASE : code;
    int portable = code;
    if (n > 0 && n < 200 && sy__sys_to_zid(n, &portable)) return portable;
    return code;
}

// Undoes to_wire on the client, giving this system's number for the error. The result is always in
// the ER_SYSTEM_BASE form, even if the daemon had a bare number.
int from_wire(int code)
{
    if (code < SY_ERR_PERM || code > SY_ERR_NOTEMPTY) return code;
    int value = code;
    sy__zid_to_sys(code, &value);
    return value != code ? ER_SYSTEM_BASE + value : code;
}

/* One request answered by a status. */
int status_exchange(cvd_bhandle *h, const ns_header *header, const void *body, int *err)
{
    *err = 0;
    // Two kinds of failure end here: the exchange itself fails, or the peer answers with an error
    // status, which becomes err.
    if (!cvd__sar(h->conn, header, body, err)) return 0;
    int code = 0;
    if (cvd__error_response(h->conn, &code)) return fail(err, code);
    return 1;
}

// Sends data in pieces of at most QIX_INDEX_WRITE_MAX bytes, each acknowledged before the next
// goes out. A failure stops the loop with the earlier pieces already taken by the daemon. With
// length 0 nothing is sent and the call succeeds.
int write_pieces(cvd_bhandle *h, int message, const void *data, int length, int *err)
{
    *err = 0;
    const auto *p = static_cast<const unsigned char *>(data);
    for (int done = 0; done < length;) {
        int n = length - done < QIX_INDEX_WRITE_MAX ? length - done : QIX_INDEX_WRITE_MAX;
        ns_header hdr = request(message, NS_HEADER_SIZE + n);
        if (!status_exchange(h, &hdr, p + done, err)) return 0;
        done += n;
    }
    return 1;
}

/* ---- The daemon's side ---- */

/* "YY.MM.DD.N" or "YY.MM.DD.$raw.N": the only names a peer may give. */
bool index_leaf(const char *leaf)
{
    const char *p = leaf;
    for (int part = 0; part < 3; ++part) {
        // The tests run from left to right and stop at the terminator, so a short string is not
        // read past its end.
        if (!isdigit(static_cast<unsigned char>(p[0])) ||
            !isdigit(static_cast<unsigned char>(p[1])) || p[2] != '.')
            return false;
        p += 3;
    }
    if (std::strncmp(p, "$raw.", 5) == 0) p += 5;
    if (*p == '\0' || std::strlen(p) > 9) return false;
    for (; *p != '\0'; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

/* The leaf of path when path names an index file of dir: a bare leaf or
 * dir, "/" and the leaf. */
const char *leaf_in(const char *path, const char *dir)
{
    const char *leaf = path;
    size_t n = std::strlen(dir);
    if (std::strchr(path, '/') != nullptr) {
        // The byte after the prefix must be the slash, or a sibling directory whose name merely
        // begins with dir would match. index_leaf then refuses any further slash, and so any
        // subdirectory.
        if (std::strncmp(path, dir, n) != 0 || path[n] != '/') return nullptr;
        leaf = path + n + 1;
    }
    return index_leaf(leaf) ? leaf : nullptr;
}

/* The text that ends within the body's length bytes, else null. */
const char *text_at(const unsigned char *body, int length)
{
    if (length <= 0 || std::memchr(body, '\0', static_cast<size_t>(length)) == nullptr)
        return nullptr;
    // The text is not copied, so it lives only as long as the message body.
    return reinterpret_cast<const char *>(body);
}

// Closes *f if it is open and nulls it, so a second call does nothing. fclose writes out buffered
// data, so a late write error shows up in the result.
int close_file(FILE **f)
{
    if (*f == nullptr) return 0;
    int rc = std::fclose(*f);
    *f = nullptr;
    return rc == 0 ? 0 : ER_SYSTEM_BASE + errno;
}

/* Whether the peer of c may make or open index files of client: the host
 * itself, proven by its certificate, or a trusted host of the domain (the
 * daemon's own judgement when it gives one). An IDENT uuid is only a claim. */
bool may_write_for(cvd_connection *c, const qix__stream_state *s, const uu_uuid *client)
{
    uu_uuid peer{};
    // A host proven to be the client itself is accepted before anyone else is asked. After that
    // the daemon's callback, when set, decides alone; the domain's trust is consulted only without
    // one, and only for a proven host.
    bool proven = cvd__peer_cert_host(c, &peer) != 0;
    if (proven && uu__compare(&peer, client) == 0) return true;
    if (s->trusted != nullptr) return s->trusted(c) != 0;
    int trusted = 0, e = 0;
    return proven && qsd__trust(&peer, &trusted, &e) && trusted;
}

// Answers a create request with a 4-byte code and, when there is one, the name of the index. The
// body starts zeroed, which terminates the name even when it is cut to kPathMax.
int reply_create(cvd_connection *c, int code, const char *name, int *err)
{
    unsigned char body[4 + kPathMax + 1 + 3] = {};
    put_be32(body, static_cast<uint32_t>(to_wire(code)));
    // The header's 16 bytes and the code; a name adds its length plus the terminator.
    int length = 20;
    if (name != nullptr) {
        size_t n = std::strlen(name);
        if (n > kPathMax) n = kPathMax;
        std::memcpy(body + 4, name, n);
        length += static_cast<int>(n) + 1;
    }
    ns_header hdr = request(QIX__INDEX_CREATE_RES_MT, length);
    return cvd__write(c, &hdr, body, err);
}

// Opens a new index for a client and keeps its files in s for the later requests. The body holds
// the backup time at 0, the client's uuid at 4, the raw flag at 20 and an optional name from 24.
int serve_create(cvd_connection *c, qix__stream_state *s, const unsigned char *body, int length,
                 int *err)
{
    if (length < 24) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    const char *given = nullptr;
    if (length > 24 && (given = text_at(body + 24, length - 24)) == nullptr)
        return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    // A connection holds one index at a time; the current one must be closed first.
    if (s->index != nullptr) return reply_create(c, QIX_ERR_ALREADY_OPEN, nullptr, err);
    uu_uuid net, client;
    std::memcpy(&net, body + 4, sizeof net);
    uu__from_network(&client, &net);
    // Checked before the client's directory is looked up, which makes it.
    if (!may_write_for(c, s, &client)) return reply_create(c, CVD_ERR_UNTRUSTED_HOST, nullptr, err);
    char dir[kPathMax + 1], chosen[2 * kPathMax + 2];
    int code = 0;
    char *path = nullptr;
    if (!qix__local_index_dir(&client, dir, &code)) return reply_create(c, code, nullptr, err);
    // A peer names at most an index file of its client's directory.
    const char *leaf = given != nullptr && *given != '\0' ? leaf_in(given, dir) : nullptr;
    if (leaf != nullptr && std::snprintf(chosen, sizeof chosen, "%s/%s", dir, leaf) <= kPathMax)
        path = chosen;
    FILE *index = nullptr, *vdw = nullptr;
    int ok = kd::qix::make_ascii_index(&client, static_cast<time_t>(get_be32(body)), body[20] != 0,
                                       &path, &index, &vdw, true, &code);
    s->index = index;
    s->vdw = vdw;
    // The name depends on the open file and not on ok, so it can accompany an error code;
    // qix__index_create reads it in the same way.
    const char *name = index != nullptr ? path : nullptr;
    int sent = reply_create(c, ok ? 0 : code, name, err);
    // Released only when make_ascii_index supplied the path, not when it still points to the local
    // buffer.
    if (path != nullptr && path != chosen) kd::qix::release("CVqix/index pathname", path);
    return sent;
}

// Appends one piece to f and reports the outcome to the peer. With sync, success is reported only
// after fsync, so an acknowledged index piece has been handed to the disk; pieces for vdw stay
// buffered.
int serve_write(cvd_connection *c, FILE *f, bool sync, const unsigned char *data, int length,
                int *err)
{
    if (f == nullptr) return cvd__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr, err);
    int code = 0;
    if (std::fwrite(data, 1, static_cast<size_t>(length), f) != static_cast<size_t>(length) ||
        (sync && (std::fflush(f) != 0 || fsync(fileno(f)) != 0)))
        code = ER_SYSTEM_BASE + errno;
    return cvd__send_status(c, code, nullptr, err);
}

// Marks the index with its format version, a single character at offset 1, and closes the vdw file
// first.
int serve_stamp(cvd_connection *c, qix__stream_state *s, const unsigned char *body, int length,
                int *err)
{
    if (length < 4) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    // Only a format a reader takes as complete is stamped: a lower mark
    // would read as an unfinished file, a higher one as too new. The
    // peer's word is checked before it is added to anything.
    const uint32_t version = get_be32(body);
    if (version < 1) return cvd__send_status(c, QIX_ERR_INCOMPLETE, nullptr, err);
    if (version > QIX_IXF_FORMAT) return cvd__send_status(c, QIX_ERR_FORMAT_TOO_NEW, nullptr, err);
    if (s->index == nullptr) return cvd__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr, err);
    int code = close_file(&s->vdw);
    int mark = '0' + static_cast<int>(version);
    // The position is saved and restored around the mark, so that later writes continue where the
    // data ended instead of overwriting it from offset 2.
    off_t back = ftello(s->index);
    if (back < 0 || fseeko(s->index, 1, SEEK_SET) != 0 ||
        std::fputc(mark & 0xff, s->index) == EOF || fseeko(s->index, back, SEEK_SET) != 0 ||
        std::fflush(s->index) != 0)
        code = ER_SYSTEM_BASE + errno;
    return cvd__send_status(c, code, nullptr, err);
}

// Reopens an existing index file for the client known to this connection. The name must be one
// that leaf_in accepts, and the path is rebuilt from dir and leaf, so the peer's own string is
// never opened.
int serve_open(cvd_connection *c, qix__stream_state *s, const unsigned char *body, int length,
               int *err)
{
    const char *given = text_at(body, length);
    if (given == nullptr) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    if (s->index != nullptr) return cvd__send_status(c, QIX_ERR_ALREADY_OPEN, given, err);
    char dir[kPathMax + 1], path[2 * kPathMax + 2];
    int code = 0;
    const char *leaf = nullptr;
    if (!s->has_client) {
        code = ER_SYSTEM_BASE + EACCES;
    } else if (!may_write_for(c, s, &s->client)) {
        code = CVD_ERR_UNTRUSTED_HOST;
    } else if (!qix__local_index_dir(&s->client, dir, &code)) {
        // code set
    } else if ((leaf = leaf_in(given, dir)) == nullptr ||
               std::snprintf(path, sizeof path, "%s/%s", dir, leaf) > kPathMax) {
        code = ER_SYSTEM_BASE + EACCES;
    } else {
        FILE *f = nullptr;
        // A link error from the open is answered like any other refused name, with EACCES.
        if (kd::qix::reopen_ascii_index(path, 0, -1, 0, 0, &f, true, &code))
            s->index = f;
        else if (code == ER_SYSTEM_BASE + ELOOP)
            code = ER_SYSTEM_BASE + EACCES;
    }
    return cvd__send_status(c, code, given, err);
}

} // namespace

CV_BEGIN_DECLS

int qix__index_create(cvd_bhandle *h, uint32_t backup_time, const uu_uuid *client, int raw,
                      char **path, int *err)
{
    *err = 0;
    const char *given = path != nullptr ? *path : nullptr;
    size_t n = given != nullptr ? std::strlen(given) : 0;
    if (n > kPathMax) return fail(err, QIX_ERR_PATH_TOO_LONG);
    unsigned char *b = h->request_body;
    std::memset(b, 0, 24);
    put_be32(b, backup_time);
    uu_uuid net;
    uu__to_network(client, &net);
    std::memcpy(b + 4, &net, sizeof net);
    b[20] = raw ? 1 : 0;
    // The 16-byte header and the 24 fixed bytes; a name of 10 characters makes it 40 + 11 = 51.
    int length = 40;
    if (n > 0) {
        std::memcpy(b + 24, given, n + 1);
        length += static_cast<int>(n) + 1;
    }
    h->request_header = request(QIX__INDEX_CREATE_REQ_MT, length);
    if (!cvd__sar(h->conn, &h->request_header, b, err)) return 0;
    // A request refused early is answered by a plain status instead of the create reply, so that
    // is tested before the reply's type.
    int code = 0;
    if (cvd__error_response(h->conn, &code)) return fail(err, code);
    const ns_header *r = cvd__reply_header(h->conn);
    const unsigned char *body = cvd__reply_body(h->conn);
    if (r->module != CVD_MODULE_QIX || r->message != QIX__INDEX_CREATE_RES_MT || r->length < 20)
        return fail(err, CVD_ERR_WRONG_MESSAGE);
    int body_len = static_cast<int>(r->length) - NS_HEADER_SIZE;
    // The name is taken before the code is judged, so *path can hold a new allocation even when
    // the call returns 0. It is a copy because the reply body belongs to the connection.
    if (body_len > 4 && path != nullptr) {
        const char *name = text_at(body + 4, body_len - 4);
        if (name == nullptr) return fail(err, CVD_ERR_MALFORMED);
        size_t len = std::strlen(name) + 1;
        auto *copy = static_cast<char *>(kd::qix::alloc(kNameTag, len));
        if (copy == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
        std::memcpy(copy, name, len);
        *path = copy;
    }
    code = from_wire(static_cast<int>(get_be32(body)));
    return code == 0 ? 1 : fail(err, code);
}

int qix__index_write(cvd_bhandle *h, const void *data, int length, int *err)
{
    // The daemon syncs each of these pieces before it answers, so many small calls are slow.
    return write_pieces(h, QIX__INDEX_WRITE_REQ_MT, data, length, err);
}

int qix__index_vdw_write(cvd_bhandle *h, const void *data, int length, int *err)
{
    return write_pieces(h, QIX__INDEX_VDW_WRITE_REQ_MT, data, length, err);
}

// The daemon accepts versions from 1 to QIX_IXF_FORMAT; a negative one arrives as a large unsigned
// number and is refused as too new.
int qix__index_stamp(cvd_bhandle *h, int version, int *err)
{
    unsigned char body[4];
    put_be32(body, static_cast<uint32_t>(version));
    ns_header hdr = request(QIX__INDEX_STAMP_REQ_MT, NS_HEADER_SIZE + 4);
    return status_exchange(h, &hdr, body, err);
}

// Ends the index on the daemon, closing both its files; their close errors come back as the
// status.
int qix__index_close(cvd_bhandle *h, int *err)
{
    ns_header hdr = request(QIX__INDEX_CLOSE_REQ_MT, NS_HEADER_SIZE);
    return status_exchange(h, &hdr, nullptr, err);
}

int qix__index_reopen(cvd_bhandle *h, const char *path, int *err)
{
    *err = 0;
    size_t n = std::strlen(path);
    if (n > kPathMax) return fail(err, QIX_ERR_PATH_TOO_LONG);
    // The terminator is sent along, because the daemon refuses a name that does not end within the
    // body.
    ns_header hdr = request(QIX__INDEX_OPEN_REQ_MT, NS_HEADER_SIZE + static_cast<int>(n) + 1);
    return status_exchange(h, &hdr, path, err);
}

int qix__index_set_ckpt_uuid(cvd_bhandle *h, const uu_uuid *uuid, int *err)
{
    uu_uuid net;
    uu__to_network(uuid, &net);
    ns_header hdr = request(QIX__INDEX_CKPT_REQ_MT, NS_HEADER_SIZE + 16);
    return status_exchange(h, &hdr, &net, err);
}

// Tells whether a message belongs to qix__serve_stream. The list must match the cases there: a
// request added in one place only is either not recognised here or answered as unknown.
int qix__is_stream_request(int message)
{
    switch (message) {
    case QIX__INDEX_CREATE_REQ_MT:
    case QIX__INDEX_WRITE_REQ_MT:
    case QIX__INDEX_STAMP_REQ_MT:
    case QIX__INDEX_CLOSE_REQ_MT:
    case QIX__INDEX_VDW_WRITE_REQ_MT:
    case QIX__INDEX_OPEN_REQ_MT:
    case QIX__INDEX_CKPT_REQ_MT:
        return 1;
    default:
        return 0;
    }
}

// Serves one request on the connection's state. The return value tells whether the reply was sent;
// a failed operation reaches the peer in the reply's status, and the call still returns what the
// send gave.
int qix__serve_stream(cvd_connection *c, qix__stream_state *s, int *err)
{
    *err = 0;
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *body = cvd__reply_body(c);
    // A length field smaller than the header gives a negative value, which is refused before any
    // case uses it as a size.
    int length = static_cast<int>(h->length) - NS_HEADER_SIZE;
    if (h->module != CVD_MODULE_QIX || length < 0)
        return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    switch (h->message) {
    case QIX__INDEX_CREATE_REQ_MT:
        return serve_create(c, s, body, length, err);
    case QIX__INDEX_WRITE_REQ_MT:
        return serve_write(c, s->index, true, body, length, err);
    case QIX__INDEX_VDW_WRITE_REQ_MT:
        return serve_write(c, s->vdw, false, body, length, err);
    case QIX__INDEX_STAMP_REQ_MT:
        return serve_stamp(c, s, body, length, err);
    case QIX__INDEX_CLOSE_REQ_MT: {
        if (s->index == nullptr) return cvd__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr, err);
        // Both files are closed before the reply, even if the first close fails; the vdw error
        // then takes precedence.
        int code = close_file(&s->vdw);
        int index_code = close_file(&s->index);
        return cvd__send_status(c, code != 0 ? code : index_code, nullptr, err);
    }
    case QIX__INDEX_OPEN_REQ_MT:
        return serve_open(c, s, body, length, err);
    case QIX__INDEX_CKPT_REQ_MT: {
        if (length < 16) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
        if (s->index == nullptr) return cvd__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr, err);
        uu_uuid net, uuid;
        std::memcpy(&net, body, sizeof net);
        uu__from_network(&uuid, &net);
        int code = 0;
        qix__local_set_ckpt_uuid(s->index, &uuid, &code);
        return cvd__send_status(c, code, nullptr, err);
    }
    default:
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    }
}

// Releases what a connection still holds when it ends. It may follow a close request, since closed
// files are null, and close errors are dropped because no reply is sent from here.
void qix__end_stream(qix__stream_state *s)
{
    close_file(&s->vdw);
    close_file(&s->index);
}

CV_END_DECLS
