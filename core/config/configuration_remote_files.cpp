/* File operations of any host: each call runs its local twin for this host
 * and otherwise sends the CVCF request of the same name to the host's
 * service daemon; and the serving side of those requests. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"
#include "core/devices/devices.h"

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"

using kd::cvcf::exchange;
using kd::cvcf::fail;
using kd::cvcf::message_header;
using kd::cvcf::remote_call;
using kd::cvcf::sys_error;
using kd::cvd::get32;
using kd::cvd::put32;

namespace
{

// The tag under which cvcf__read_outfile frees the caller's file name, so that name must come from
// the mm__ allocator.
const char kOutfileNameTag[] = "CVcvcf/outfile name";
const char kOutfileTextTag[] = "CVcvcf/outfile text";

// Kinds whose file is also reached directly under a second kind number:
// the first is read through the service daemon even on this host.
struct KindPair {
    int through_daemon, direct;
};
// The serving side translates the first number to the second before it opens the file, which keeps
// the daemon from connecting to itself.
const KindPair kPairs[] = {{CVCF_NK_TRANSCRIPT, 61}, {85, 86}, {87, 88}, {89, 90}, {91, 92}};

// The return value tells whether the question could be answered; the answer is in *local. A null
// descriptor means this host.
bool is_local(const cvd_cdesc *d, int *err, bool *local)
{
    unsigned char l = 1;
    if (d != nullptr && !cvd__is_local_ref(d, &l, err)) return false;
    *local = l != 0;
    return true;
}

// Sends code as the whole reply. The result tells whether the sending worked, so a handler that
// reports an error to its peer can still return success.
int status(cvd_connection *c, int code, int *err)
{
    return cvd__send_status(c, code, nullptr, err);
}

// Reads up to count bytes of f into a reply of message (u32 n, the bytes).
int serve_read_into(cvd_connection *c, FILE *f, int message, uint32_t count, int *err)
{
    unsigned char body[4 + CVCF_OFILE_CHUNK];
    // A reply carries at most one chunk whatever the peer asked for; a reader that wants more has
    // to send another request.
    size_t want = std::min<size_t>(count, CVCF_OFILE_CHUNK);
    // A file that grew since its end was reached (a transcript followed
    // while its job writes) is read on: the end-of-file mark is not kept.
    std::clearerr(f);
    size_t n = want > 0 ? std::fread(body + 4, 1, want, f) : 0;
    // No bytes means a status reply instead of a data reply. A read error is sent as EIO, and the
    // end of the file or a count of zero as CVCF_ERR_EOF.
    if (n == 0) return status(c, std::ferror(f) ? ER_SYSTEM_BASE + EIO : CVCF_ERR_EOF, err);
    put32(body, static_cast<uint32_t>(n));
    // The header's length counts the header, the 4-byte count and the data, so with 100 bytes read
    // it is NS_HEADER_SIZE + 104.
    ns_header h = message_header(message, NS_HEADER_SIZE + 4 + static_cast<int>(n));
    return cvd__write(c, &h, body, err);
}

} // namespace

// Sends one request, waits for its answer and succeeds just when the answer has the expected type.
// The reply stays in the connection, where the caller reads it before the next exchange or
// disconnect.
int kd::cvcf::exchange(cvd_connection *c, int message, int length, const void *body, int reply,
                       int *err, bool shared)
{
    ns_header h = message_header(message, length);
    if (!cvd__sar(c, &h, body, err)) {
        if (shared) cvu__note_shared_conn_trouble(*err);
        return 0;
    }
    int code = 0;
    // The peer's error code becomes this call's error, so a remote failure looks to callers like
    // the same failure on this host.
    if (cvd__error_response(c, &code)) return fail(err, code);
    // A reply of 0 stands for requests answered by a bare status message with no data.
    if (reply == 0) return cvd__right_type(c, CVD_MODULE_GEN, GEN__STATUS_MT, err);
    return cvd__right_type(c, CVD_MODULE_CVCF, reply, err);
}

// Opens a connection for a single request and closes it again. take, if given, decodes the reply
// body into arg and can still fail the call.
int kd::cvcf::remote_call(const cvd_cdesc *d, int message, int length, const void *body, int reply,
                          int (*take)(void *arg, const unsigned char *body, size_t len, int *err),
                          void *arg, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(d, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, err)) return 0;
    int ok = exchange(h->conn, message, length, body, reply, err);
    // take has to run before the disconnect, because the body it reads belongs to the connection.
    if (ok && take != nullptr)
        ok = take(arg, cvd__reply_body(h->conn),
                  cvd__reply_header(h->conn)->length - NS_HEADER_SIZE, err);
    // The disconnect gets its own error variable so that it cannot overwrite the error of the
    // request. It counts as a failure just when everything before it worked.
    int derr = 0;
    cvd__disconnect_buffered(h, &derr);
    if (ok && derr != 0) return fail(err, derr);
    return ok;
}

/* ---- Open files ---- */

int cvcf__open_file(const cvd_cdesc *d, int kind, const char *name, cvcf_open_file *of, int *err)
{
    *err = 0;
    *of = cvcf_open_file{};
    bool local = true;
    if (!is_local(d, err, &local)) return 0;
    // For the pair 85 and 86 on this host, 85 is redirected to the local daemon, while 86 becomes
    // 85 and is opened here. For another host 86 is sent as 85. The order of the two tests
    // matters: reversed, 86 would turn into 85 and then be redirected to the daemon too, and the
    // daemon's own open would come back to it.
    for (const KindPair &p : kPairs) {
        if (kind == p.through_daemon && local) d = &cvd__local_cdesc, local = false;
        if (kind == p.direct) kind = p.through_daemon, local = local || d == nullptr;
    }
    if (local) {
        char path[CVCF_UPDATE_PATH_MAX];
        if (!cvcf__build_name(kind, name, path, sizeof path, CVCF_NO_CREATE, err)) return 0;
        int fd = cs__open(path, O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return sys_error(err);
        of->stream = fdopen(fd, "rb");
        if (of->stream == nullptr) {
            // No stream took over the descriptor, so it has to be closed here.
            close(fd);
            return sys_error(err);
        }
        return 1;
    }
    size_t n = name != nullptr ? std::strlen(name) : 0;
    // The name and its NUL must fit in the connection's request buffer behind the fixed part.
    if (CVCF_OPEN_NAME_AT + n + 1 > CVD_BUFFER_SIZE)
        return kd::cvcf::fail(err, CVCF_ERR_PATH_TOO_LONG);
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(d, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, err)) return 0;
    std::memset(h->request_body, 0, CVCF_OPEN_NAME_AT);
    // The kind travels as a single byte; the rest of the fixed part was zeroed above because the
    // buffer is reused memory of the connection.
    h->request_body[0] = static_cast<unsigned char>(kind);
    std::memcpy(h->request_body + CVCF_OPEN_NAME_AT, name != nullptr ? name : "", n + 1);
    if (!exchange(h->conn, CVCF__OPEN_FILE_REQ_MT, CVCF_OPEN_FILE_REQ_LEN + static_cast<int>(n),
                  h->request_body, 0, err)) {
        // The disconnect's own error is dropped so that err keeps the reason the open failed.
        int ignored = 0;
        cvd__disconnect_buffered(h, &ignored);
        return 0;
    }
    // The connection stays open for as long as the file does, because the daemon keeps its open
    // file in the state of this connection.
    of->conn = h;
    return 1;
}

// Closes whichever of the stream and the connection is in use. The structure is cleared even when
// closing fails, so a second close reports CVCF_ERR_FILE_NOT_OPEN instead of releasing anything
// twice.
int cvcf__close_file(cvcf_open_file *of, int *err)
{
    *err = 0;
    if (of->stream == nullptr && of->conn == nullptr)
        return kd::cvcf::fail(err, CVCF_ERR_FILE_NOT_OPEN);
    int ok = 1;
    if (of->stream != nullptr && std::fclose(of->stream) != 0) ok = sys_error(err);
    if (of->conn != nullptr) ok = cvd__disconnect_buffered(of->conn, err);
    *of = cvcf_open_file{};
    return ok;
}

// Reads up to size bytes after moving to offset as whence says. Success means at least one byte;
// nothing read is a failure with CVCF_ERR_EOF, so callers loop until that error. Fewer bytes than
// asked for do not mean the end, since a remote reply holds one chunk at most.
int cvcf__read_file2(cvcf_open_file *of, int whence, int offset, void *buf, int size, int *count,
                     int *err)
{
    *err = 0;
    *count = 0;
    if (of->stream == nullptr && of->conn == nullptr)
        return kd::cvcf::fail(err, CVCF_ERR_FILE_NOT_OPEN);
    if (of->stream != nullptr) {
        // SEEK_CUR with offset 0 is a plain sequential read and skips the seek.
        if (!(whence == SEEK_CUR && offset == 0) && std::fseek(of->stream, offset, whence) != 0)
            return sys_error(err);
        // As the serving side: a file that grew is read on.
        std::clearerr(of->stream);
        size_t n = size > 0 ? std::fread(buf, 1, static_cast<size_t>(size), of->stream) : 0;
        if (n == 0)
            return kd::cvcf::fail(err,
                                  std::ferror(of->stream) ? ER_SYSTEM_BASE + EIO : CVCF_ERR_EOF);
        *count = static_cast<int>(n);
        return 1;
    }
    unsigned char *b = of->conn->request_body;
    int message, length, reply;
    // A sequential read uses the shorter request that holds just the count. Other reads send
    // whence, offset and count in that order, at bytes 0, 4 and 8.
    if (whence == SEEK_CUR && offset == 0) {
        put32(b, static_cast<uint32_t>(size));
        message = CVCF__READ_OFILE_REQ_MT, length = CVCF_READ_OFILE_REQ_LEN,
        reply = CVCF__READ_OFILE_RES_MT;
    } else {
        put32(b, static_cast<uint32_t>(whence));
        put32(b + 4, static_cast<uint32_t>(offset));
        put32(b + 8, static_cast<uint32_t>(size));
        message = CVCF__READ_OFILE2_REQ_MT, length = CVCF_READ_OFILE2_REQ_LEN,
        reply = CVCF__READ_OFILE2_RES_MT;
    }
    if (!exchange(of->conn->conn, message, length, b, reply, err)) return 0;
    const unsigned char *r = cvd__reply_body(of->conn->conn);
    size_t rlen = cvd__reply_header(of->conn->conn)->length - NS_HEADER_SIZE;
    uint32_t n = rlen >= 4 ? get32(r) : 0;
    // The count is cut to the bytes that really arrived and to the caller's buffer: a claimed 500
    // in a 304-byte body with size 200 copies min(500, 300, 200) = 200. A body too short for the
    // count gives 0 and ends as CVCF_ERR_EOF.
    n = std::min<uint32_t>({n, static_cast<uint32_t>(rlen >= 4 ? rlen - 4 : 0),
                            static_cast<uint32_t>(std::max(size, 0))});
    if (n == 0) return kd::cvcf::fail(err, CVCF_ERR_EOF);
    std::memcpy(buf, r + 4, n);
    *count = static_cast<int>(n);
    return 1;
}

// Continues from the position the previous read left, for local and remote files alike.
int cvcf__read_file(cvcf_open_file *of, void *buf, int size, int *count, int *err)
{
    return cvcf__read_file2(of, SEEK_CUR, 0, buf, size, count, err);
}

/* ---- Version stamps, renames, copies, directories, device conversion ---- */

int cvcf__component_version(const cvd_cdesc *d, int component, int *version, int *err)
{
    *err = 0;
    *version = 0;
    bool local = true;
    if (!is_local(d, err, &local)) return 0;
    if (local) return cvcf__local_component_version(component, version, err);
    unsigned char body[4];
    put32(body, static_cast<uint32_t>(component));
    return remote_call(
        d, CVCF__COMP_VER_REQ_MT, CVCF_COMP_VER_LEN, body, CVCF__COMP_VER_RES_MT,
        [](void *arg, const unsigned char *r, size_t len, int *e) {
            // The length is checked before the number is read, since the reply's type alone does
            // not prove that it has a body.
            if (len < 4) return kd::cvcf::fail(e, CVD_ERR_BAD_RESPONSE);
            *static_cast<int *>(arg) = static_cast<int>(get32(r));
            return 1;
        },
        version, err);
}

// Both names are of the same kind. Neither is built with creation, so the directory for the new
// name is expected to exist.
int cvcf__local_rename(int kind, const char *old_name, const char *new_name, int *err)
{
    *err = 0;
    char from[CVCF_UPDATE_PATH_MAX], to[CVCF_UPDATE_PATH_MAX];
    if (!cvcf__build_name(kind, old_name, from, sizeof from, CVCF_NO_CREATE, err) ||
        !cvcf__build_name(kind, new_name, to, sizeof to, CVCF_NO_CREATE, err))
        return 0;
    int which = 0;
    return fs__rename(from, to, 0, nullptr, 0, &which, err);
}

int cvcf__rename(const cvd_cdesc *d, int kind, const char *old_name, const char *new_name, int *err)
{
    *err = 0;
    bool local = true;
    if (!is_local(d, err, &local)) return 0;
    if (local) return cvcf__local_rename(kind, old_name, new_name, err);
    // The body is a fixed part with the kind in its first byte, then both names, each with its
    // NUL. "a" and "b" add the four bytes a, 0, b, 0; a null name is sent as an empty one.
    std::string body(CVCF_RENAME_NAMES_AT, '\0');
    body[0] = static_cast<char>(kind);
    body += std::string(old_name != nullptr ? old_name : "") + '\0';
    body += std::string(new_name != nullptr ? new_name : "") + '\0';
    if (body.size() > CVD_BUFFER_SIZE) return fail(err, CVCF_ERR_LINE_TOO_LONG);
    return remote_call(d, CVCF__RENAME_REQ_MT, NS_HEADER_SIZE + static_cast<int>(body.size()),
                       body.data(), 0, nullptr, err);
}

int cvcf__local_copy_file(int kind, const char *name, int kind2, const char *name2, int options,
                          int *err)
{
    *err = 0;
    char from[CVCF_PATH_MAX], to[CVCF_PATH_MAX];
    // Both paths are built with creation on, so the directories leading to the source are made as
    // well as those of the target.
    if (!cvcf__build_name(kind, name, from, sizeof from, CVCF_CREATE, err) ||
        !cvcf__build_name(kind2, name2, to, sizeof to, CVCF_CREATE, err))
        return 0;
    int which = 0;
    return fs__copy_file64(from, to, options, nullptr, 0, &which, err);
}

// The directory functions write straight into buf and their result is passed on; an unknown code
// leaves buf untouched.
int cvcf__local_inq_dir(int code, char *buf, int size, int *err)
{
    *err = 0;
    switch (code) {
    case CVCF_DIR_ADMIN:
        return cvcf__local_admin_dir(buf, size, err);
    case CVCF_DIR_INSTALL:
        return cvcf__local_cv_dir(buf, size, err);
    case CVCF_DIR_DATABASE:
        return cvcf__local_db_dir(buf, size, err);
    case CVCF_DIR_TEMP:
        return cvcf__local_tmp_dir(buf, size, err);
    default:
        return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM);
    }
}

int cvcf__inq_dir(const cvd_cdesc *d, int code, char *buf, int size, int *err)
{
    *err = 0;
    bool local = true;
    if (!is_local(d, err, &local)) return 0;
    if (local) return cvcf__local_inq_dir(code, buf, size, err);
    unsigned char body[4] = {};
    // The code is sent high byte first, so 0x0102 becomes the bytes 1 and 2. The serving side
    // joins them again with a shift.
    body[0] = static_cast<unsigned char>(code >> 8);
    body[1] = static_cast<unsigned char>(code);
    // The callback is a plain function pointer, so the lambda can capture nothing; the buffer and
    // its size reach it through arg.
    struct Out {
        char *buf;
        int size;
    } out{buf, size};
    return remote_call(
        d, CVCF__INQ_DIR_REQ_MT, CVCF_INQ_DIR_LEN, body, CVCF__INQ_DIR_RES_MT,
        [](void *arg, const unsigned char *r, size_t len, int *e) {
            auto *o = static_cast<Out *>(arg);
            // The NUL is searched within the received length before the text is treated as a
            // string. A path that does not fit the caller's buffer is an error and is not cut
            // short.
            const void *nul = std::memchr(r, '\0', len);
            if (nul == nullptr) return kd::cvcf::fail(e, CVD_ERR_BAD_RESPONSE);
            size_t n = static_cast<size_t>(static_cast<const unsigned char *>(nul) - r);
            if (n + 1 > static_cast<size_t>(o->size))
                return kd::cvcf::fail(e, CVCF_ERR_PATH_TOO_LONG);
            std::memcpy(o->buf, r, n + 1);
            return 1;
        },
        &out, err);
}

// Device conversion is not supported on this platform, so the call fails for any names.
int cvcf__local_convert_device(const char *, const char *, int *err)
{
    return kd::cvcf::fail(err, CVCF_ERR_NOT_FOR_NT);
}

int cvcf__convert_device(const cvd_cdesc *d, const char *device, const char *second, int *err)
{
    *err = 0;
    bool local = true;
    if (!is_local(d, err, &local)) return 0;
    if (local) return cvcf__local_convert_device(device, second, err);
    unsigned char body[2 * CVCF_CVD_NAME_LEN] = {};
    // Each name has a field of fixed size. snprintf cuts a longer name to CVCF_CVD_NAME_LEN - 1
    // characters and terminates it, and the zeroed body pads a shorter one.
    std::snprintf(reinterpret_cast<char *>(body), CVCF_CVD_NAME_LEN, "%s", device ? device : "");
    std::snprintf(reinterpret_cast<char *>(body + CVCF_CVD_NAME_LEN), CVCF_CVD_NAME_LEN, "%s",
                  second ? second : "");
    return remote_call(d, CVCF__CVD_REQ_MT, CVCF_CVD_REQ_LEN, body, 0, nullptr, err);
}

// Reads a file whole and deletes it. On success the caller owns *text, allocated under
// kOutfileTextTag, and *file_name has been freed and set to null. On failure *file_name still
// belongs to the caller and *text is null.
int cvcf__read_outfile(const cvd_cdesc *d, char **file_name, char **text, int *err)
{
    *err = 0;
    *text = nullptr;
    bool local = true;
    if (!is_local(d, err, &local)) return 0;
    std::string content;
    if (local) {
        int fd = open(*file_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return sys_error(err);
        int ok = kd::cvcf::read_whole_file(fd, content, err);
        close(fd);
        if (!ok) return 0;
        // The file is removed after it has been read completely, so a failed read leaves it in
        // place.
        if (cs__unlink(*file_name) != 0) return sys_error(err);
    } else {
        cvcf_cached_file *e = nullptr;
        if (!cvcf__cache_file(d, CVCF_NK_PATH, *file_name, &e, err)) return 0;
        // The content is copied because the cached file is released right after. An empty file may
        // come without a data pointer, hence the null test.
        content.assign(e->data != nullptr ? e->data : "", static_cast<size_t>(e->length));
        int ignored = 0;
        cvcf__free_cached_file(e, 0, &ignored);
        if (!cvcf__fileop(d, CVCF_FILEOP_DELETE, CVCF_NK_PATH, *file_name, 0, err)) return 0;
    }
    *text = static_cast<char *>(mm__malloc(kOutfileTextTag, content.size() + 1));
    if (*text == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    std::memcpy(*text, content.data(), content.size());
    (*text)[content.size()] = '\0';
    mm__free(kOutfileNameTag, *file_name);
    *file_name = nullptr;
    return 1;
}

/* ---- Device addresses ---- */

namespace
{

// The structure is copied to and from the message as one block, so a change to its fields that
// alters its size must fail to build.
static_assert(sizeof(cvcf_phys_config) == CVCF_INQ_DEV_RES_LEN - NS_HEADER_SIZE,
              "the record is the INQ_DEV reply's body");

// The record in its wire form (integers in network order) and back.
void config_to_wire(const cvcf_phys_config &cfg, unsigned char *out)
{
    // The whole record is copied first for its text fields; then the three integers are
    // overwritten in wire order at the same offsets.
    std::memcpy(out, &cfg, sizeof cfg);
    put32(out + offsetof(cvcf_phys_config, bus), static_cast<uint32_t>(cfg.bus));
    put32(out + offsetof(cvcf_phys_config, target), static_cast<uint32_t>(cfg.target));
    put32(out + offsetof(cvcf_phys_config, lun), static_cast<uint32_t>(cfg.lun));
}

int config_from_wire(void *arg, const unsigned char *r, size_t len, int *err)
{
    // A body longer than the record is accepted and its tail ignored; a shorter one would be read
    // past its end.
    if (len < sizeof(cvcf_phys_config)) return fail(err, CVD_ERR_BAD_RESPONSE);
    auto *cfg = static_cast<cvcf_phys_config *>(arg);
    std::memcpy(cfg, r, sizeof *cfg);
    cfg->bus = static_cast<int32_t>(get32(r + offsetof(cvcf_phys_config, bus)));
    cfg->target = static_cast<int32_t>(get32(r + offsetof(cvcf_phys_config, target)));
    cfg->lun = static_cast<int32_t>(get32(r + offsetof(cvcf_phys_config, lun)));
    // The text comes from another host, so the terminator is set here and does not depend on the
    // sender.
    cfg->bus_name[sizeof cfg->bus_name - 1] = '\0';
    return 1;
}

} // namespace

int cvcf__get_phys_dev_config(const cvd_cdesc *d, const char *name, cvcf_phys_config *cfg, int *err)
{
    *err = 0;
    bool local = true;
    if (!is_local(d, err, &local)) return 0;
    if (local) return cvcf__local_get_phys_dev_config(name, cfg, err);
    *cfg = cvcf_phys_config{};
    // The name with its NUL is the whole body; the serving side looks for that NUL and rejects the
    // request without it.
    std::string body = std::string(name != nullptr ? name : "") + '\0';
    if (body.size() > CVD_BUFFER_SIZE) return fail(err, CVCF_ERR_BAD_DEVICE_NAME);
    return remote_call(d, CVCF__INQ_DEV_REQ_MT, NS_HEADER_SIZE + static_cast<int>(body.size()),
                       body.data(), CVCF__INQ_DEV_RES_MT, config_from_wire, cfg, err);
}

int cvcf__enum_phys_devices(const cvd_cdesc *d, int flags, tx_text_list **list, int *err)
{
    *err = 0;
    *list = nullptr;
    bool local = true;
    if (!is_local(d, err, &local)) return 0;
    if (local) return cvcf__local_enum_phys_devices(flags, list, err);
    // The connection is handled here and not by remote_call, because the reply just announces the
    // list and its text follows on the same connection.
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(d, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, err)) return 0;
    put32(h->request_body, static_cast<uint32_t>(flags));
    int ok = exchange(h->conn, CVCF__ENUM_DEV_REQ_MT, CVCF_ENUM_DEV_REQ_LEN, h->request_body,
                      CVCF__ENUM_DEV_RES_MT, err);
    if (ok) {
        const unsigned char *r = cvd__reply_body(h->conn);
        // These are the three numbers the serving side puts in its reply: a zero, the current time
        // and the byte count of the list.
        int first = static_cast<int>(get32(r)), second = static_cast<int>(get32(r + 4));
        int total = static_cast<int>(get32(r + 8));
        ok = cvd__read_tlist(h->conn, first, second, total, nullptr, nullptr, CVD_BUFFER_SIZE,
                             &h->request_header, h->request_body, list, err);
        // Clearing the pointer keeps the disconnect below from closing the same connection a
        // second time.
        if (!ok) h->conn = nullptr; // the list transfer closed it
    }
    int derr = 0;
    cvd__disconnect_buffered(h, &derr);
    if (ok && derr != 0) return fail(err, derr);
    return ok;
}

// Device listing needs a daemon to hold the list between messages. While none is set here, the
// serving side answers that request with CVD_ERR_UNKNOWN_MESSAGE.
void cvcf__serve_use_daemon(cvcf_serve_state *st, cvd_local_daemon *daemon)
{
    st->daemon = daemon;
}

/* ---- The serving side ---- */

int kd::cvcf::serve_file_request(cvd_connection *c, cvcf_serve_state *st, const ns_header *h,
                                 const unsigned char *b, size_t len, int *err)
{
    // Returns the string at an offset of the body, or null when the offset is outside the body or
    // no NUL follows before its end. Later strlen calls on the result therefore stay within the
    // message.
    auto text_at = [&](size_t at) -> const char * {
        if (at >= len || std::memchr(b + at, '\0', len - at) == nullptr) return nullptr;
        return reinterpret_cast<const char *>(b + at);
    };
    // Collects the outcome of the local operation, which is sent to the peer; err is about this
    // connection. A code left at 0 is sent as a status without error.
    int code = 0;
    switch (h->message) {
    case CVCF__FILEOP_REQ_MT: {
        // The name's NUL must be followed by one more byte of the message.
        const char *name = text_at(CVCF_FILEOP_NAME_AT);
        if (name == nullptr || CVCF_FILEOP_NAME_AT + std::strlen(name) + 2 > len)
            return status(c, CVD_ERR_MALFORMED, err);
        int kind = b[1];
        // An empty name on the wire stands for no name, matching how the sender of an open request
        // writes a null name.
        if (*name == '\0') name = nullptr;
        if (!remote_name_ok(kind, name)) return status(c, CVCF_ERR_BAD_PARAM, err);
        bool inquiry =
            b[0] == CVCF_FILEOP_EXISTS || b[0] == CVCF_FILEOP_IS_FILE || b[0] == CVCF_FILEOP_IS_DIR;
        // Questions about a file are open to any peer that gets this far. Creating is decided per
        // kind and name, and the remaining operations need the right to change this host.
        const bool allowed = inquiry || (b[0] == CVCF_FILEOP_CREATE
                                             ? peer_may_write(c, st, kind, name)
                                             : peer_may_change(c, st));
        if (!allowed) return status(c, CVD_ERR_UNTRUSTED_HOST, err);
        // The return value can be ignored because the status sent next carries the code in either
        // case.
        cvcf__local_fileop(b[0], kind, name, 0, &code);
        return status(c, code, err);
    }
    case CVCF__COMP_VER_REQ_MT: {
        if (len < 4) return status(c, CVD_ERR_MALFORMED, err);
        int version = 0;
        // A failure that set no code is replaced by CVCF_ERR_NO_COMPONENT, since a status of 0
        // would not tell the peer that anything failed.
        if (!cvcf__local_component_version(static_cast<int>(get32(b)), &version, &code))
            return status(c, code != 0 ? code : CVCF_ERR_NO_COMPONENT, err);
        unsigned char body[4];
        put32(body, static_cast<uint32_t>(version));
        ns_header r = message_header(CVCF__COMP_VER_RES_MT, CVCF_COMP_VER_LEN);
        return cvd__write(c, &r, body, err);
    }
    case CVCF__RENAME_REQ_MT: {
        const char *old_name = text_at(CVCF_RENAME_NAMES_AT);
        // The second name starts just behind the first one's NUL, so it can be located only after
        // the first is known to be terminated.
        const char *new_name = old_name != nullptr
                                   ? text_at(CVCF_RENAME_NAMES_AT + std::strlen(old_name) + 1)
                                   : nullptr;
        if (new_name == nullptr) return status(c, CVD_ERR_MALFORMED, err);
        int kind = b[0];
        if (!remote_name_ok(kind, old_name) || !remote_name_ok(kind, new_name))
            return status(c, CVCF_ERR_BAD_PARAM, err);
        if (!peer_may_change(c, st)) return status(c, CVD_ERR_UNTRUSTED_HOST, err);
        cvcf__local_rename(kind, old_name, new_name, &code);
        return status(c, code, err);
    }
    case CVCF__INQ_DIR_REQ_MT: {
        if (len < 4) return status(c, CVD_ERR_MALFORMED, err);
        char path[CVCF_PATH_MAX];
        if (!cvcf__local_inq_dir((b[0] << 8) | b[1], path, sizeof path, &code))
            return status(c, code, err);
        ns_header r = message_header(CVCF__INQ_DIR_RES_MT,
                                     NS_HEADER_SIZE + static_cast<int>(std::strlen(path)) + 1);
        return cvd__write(c, &r, path, err);
    }
    case CVCF__OPEN_FILE_REQ_MT: {
        const char *name = text_at(CVCF_OPEN_NAME_AT);
        if (name == nullptr) return status(c, CVD_ERR_MALFORMED, err);
        int kind = b[0];
        // With the direct number and a null descriptor, cvcf__open_file below takes its local
        // branch, so the result is a stream and not a connection.
        for (const KindPair &p : kPairs)
            if (kind == p.through_daemon) kind = p.direct; // never back to this daemon
        if (*name == '\0') name = nullptr;
        if (!remote_name_ok(kind, name)) return status(c, CVCF_ERR_BAD_PARAM, err);
        // Reading is normally open to peers, but a class file that holds a secret asks for the
        // same right as changing this host.
        if (kind == CVCF_NK_POLICY_CLASS && class_file_holds_secret(name) &&
            !peer_may_change(c, st))
            return status(c, CVD_ERR_UNTRUSTED_HOST, err);
        // A connection has one open file at a time. The previous one is closed before the new open
        // is tried, so after a failed open reads answer CVCF_ERR_FILE_NOT_OPEN.
        if (st->ofile != nullptr) std::fclose(st->ofile);
        st->ofile = nullptr;
        cvcf_open_file of{};
        if (cvcf__open_file(nullptr, kind, name, &of, &code)) st->ofile = of.stream;
        return status(c, code, err);
    }
    case CVCF__READ_OFILE_REQ_MT:
    case CVCF__READ_OFILE2_REQ_MT: {
        bool positioned = h->message == CVCF__READ_OFILE2_REQ_MT;
        // The positioned form has three 4-byte numbers, whence, offset and count; the plain form
        // has just the count.
        if (len < (positioned ? 12u : 4u)) return status(c, CVD_ERR_MALFORMED, err);
        if (st->ofile == nullptr) return status(c, CVCF_ERR_FILE_NOT_OPEN, err);
        // The offset goes through int32_t so that a negative one keeps its sign, for example -10
        // counted from the end of the file.
        if (positioned && std::fseek(st->ofile, static_cast<int32_t>(get32(b + 4)),
                                     static_cast<int>(get32(b))) != 0)
            return status(c, ER_SYSTEM_BASE + errno, err);
        return serve_read_into(c, st->ofile,
                               positioned ? CVCF__READ_OFILE2_RES_MT : CVCF__READ_OFILE_RES_MT,
                               get32(b + (positioned ? 8 : 0)), err);
    }
    case CVCF__INQ_DEV_REQ_MT: {
        const char *name = text_at(0);
        if (name == nullptr) return status(c, CVD_ERR_MALFORMED, err);
        cvcf_phys_config cfg{};
        if (!cvcf__local_get_phys_dev_config(name, &cfg, &code)) return status(c, code, err);
        // The record is converted into a separate buffer because its integers must be in wire
        // order before they are sent.
        unsigned char body[sizeof cfg];
        config_to_wire(cfg, body);
        ns_header r = message_header(CVCF__INQ_DEV_RES_MT, CVCF_INQ_DEV_RES_LEN);
        return cvd__write(c, &r, body, err);
    }
    case CVCF__ENUM_DEV_REQ_MT: {
        if (len < 4) return status(c, CVD_ERR_MALFORMED, err);
        if (st->daemon == nullptr) return status(c, CVD_ERR_UNKNOWN_MESSAGE, err);
        tx_text_list *list = nullptr;
        if (!cvcf__local_enum_phys_devices(static_cast<int>(get32(b)), &list, &code))
            return status(c, code, err);
        // The list of an earlier request is freed before the new one takes its place. The daemon
        // owns the list from here on, and the sent position goes back to 0 so that the transfer
        // starts at its beginning.
        tx__free_text_list(&st->daemon->tlist);
        st->daemon->tlist = list;
        st->daemon->tlist_sent = 0;
        unsigned char body[12];
        put32(body, 0);
        put32(body + 4, static_cast<uint32_t>(time(nullptr)));
        put32(body + 8, static_cast<uint32_t>(tx__bytes_in_text_list(list)));
        ns_header r = message_header(CVCF__ENUM_DEV_RES_MT, CVCF_ENUM_DEV_RES_LEN);
        return cvd__write(c, &r, body, err);
    }
    case CVCF__WSTLOG_REQ_MT: {
        // Any peer the daemon serves may add to a device's hardware error
        // log, as it may write the other files of these requests.
        if (len < CVCF_WSTLOG_RECORD_AT) return status(c, CVD_ERR_MALFORMED, err);
        uu_uuid net{}, device{};
        std::memcpy(&net, b, sizeof net);
        // The uuid is copied out of the body first, which also avoids reading it at an unaligned
        // address, and then turned into host form. Everything behind CVCF_WSTLOG_RECORD_AT is the
        // record.
        uu__from_network(&device, &net);
        wst__local_log_wst_event(&device, b + CVCF_WSTLOG_RECORD_AT,
                                 static_cast<int>(len - CVCF_WSTLOG_RECORD_AT), &code);
        return status(c, code, err);
    }
    case CVCF__CVD_REQ_MT:
        if (len < 2 * CVCF_CVD_NAME_LEN) return status(c, CVD_ERR_MALFORMED, err);
        // The names in the body are not passed on, because the local function ignores its
        // arguments and gives the same error for each request.
        cvcf__local_convert_device(nullptr, nullptr, &code);
        return status(c, code, err);
    default:
        // An unknown message still gets a reply, so the peer is not left waiting for one.
        return status(c, CVD_ERR_UNKNOWN_MESSAGE, err);
    }
}
