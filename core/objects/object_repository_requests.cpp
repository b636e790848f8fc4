/* The data-object request protocol: the client calls that store, fetch,
 * delete and test data objects on the administrative server, and the
 * request server that answers them there. */
#include "core/objects/internal/object_repository_internal.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"

#include "core/messaging/internal/connection_manager_internal.h"

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/files/checked_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

using kd::qor::binary_type;
using kd::qor::fail;
using kd::qor::sys_fail;

using kd::cvd::get32;
using kd::cvd::put32;

// The client calls here store, fetch, delete and test data objects over a connection of their own,
// and the request server answers them. A client call goes through open_remote, which connects and
// sends OPEN, then trades WRITE or READ messages one reply at a time, and ends in finish, which
// releases the handle. On the other side qor__serve handles one request per call. The open file
// lives in the qor_conn_cxt between requests, so OPEN must come before WRITE, READ and CLOSE.
// qor__end_conn has to run when a connection ends, since the peer may leave without CLOSE.
void set_header(cvd_bhandle *h, int message, int length)
{
    h->request_header = ns_header{CVD_MODULE_QOR, static_cast<uint8_t>(message), 0,
                                  static_cast<uint32_t>(length), 0, {}};
}

// Two kinds of failure come back through err: the message exchange itself failing, and a reply
// that arrived but carries an error status. A success says nothing about the reply's type, so a
// caller that expects data checks it as well.
int exchange(cvd_bhandle *h, int *err)
{
    if (!cvd__sar(h->conn, &h->request_header, h->request_body, err)) return 0;
    int code = 0;
    if (cvd__error_response(h->conn, &code)) return fail(err, code);
    return 1;
}

// A connection with its object open; null with *err on failure.
cvd_bhandle *open_remote(int type, const uu_uuid *uuid, int mode, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!qsd__connect(&cvd__admin_cdesc, 0, &h, err)) return nullptr;
    unsigned char *b = h->request_body;
    // The body is 36 - 16 = 20 bytes: type at 0, mode at 1, uuid from 4. Clearing it first sends
    // the two gap bytes as zero instead of leftovers in the handle's buffer.
    std::memset(b, 0, QOR_OPEN_REQ_LEN - NS_HEADER_SIZE);
    b[QOR_OPEN_TYPE_AT] = static_cast<unsigned char>(type);
    b[QOR_OPEN_MODE_AT] = static_cast<unsigned char>(mode);
    uu_uuid net;
    uu__to_network(uuid, &net);
    std::memcpy(b + QOR_OPEN_UUID_AT, &net, sizeof net);
    set_header(h, QOR__RPC_OPEN_REQ_MT, QOR_OPEN_REQ_LEN);
    if (exchange(h, err)) return h;
    // The disconnect reports into its own variable, so the reason the OPEN failed stays in *err.
    int derr = 0;
    qsd__disconnect(h, &derr);
    return nullptr;
}

// CLOSE (when asked) and the disconnect; the first failure counts unless
// one came before.
int finish(cvd_bhandle *h, bool close, int ok, int *err)
{
    // Both steps run even when ok is already 0. After a failed WRITE the CLOSE still goes out,
    // which lets the server drop a file it had just created, while *err keeps the WRITE's code.
    // The handle must not be used afterwards.
    int code = 0;
    if (close) {
        set_header(h, QOR__RPC_CLOSE_REQ_MT, QOR_CLOSE_REQ_LEN);
        if (!exchange(h, &code) && ok) {
            ok = 0;
            *err = code;
        }
    }
    if (!qsd__disconnect(h, &code) && ok) {
        ok = 0;
        *err = code;
    }
    return ok;
}

// n must be above 0 and fit the chunk worked out in send_file. With n = 100 the message length is
// 120; the server sees a body of 104, takes off the 4 length bytes and compares the remaining 100
// with the length field.
int send_write(cvd_bhandle *h, const char *data, int n, int *err)
{
    put32(h->request_body + QOR_WRITE_LENGTH_AT, static_cast<uint32_t>(n));
    std::memcpy(h->request_body + QOR_WRITE_DATA_AT, data, static_cast<size_t>(n));
    set_header(h, QOR__RPC_WRITE_REQ_MT, QOR_WRITE_REQ_HEADER + n);
    return exchange(h, err);
}

int send_file(cvd_bhandle *h, int type, FILE *file, int *err)
{
    std::rewind(file);
    // At most 2144 - 20 = 2124 data bytes per WRITE; a receive limit of 1024 brings it down to
    // 1004.
    int chunk = std::min(cvd__max_receive_len(h->conn), QOR_MESSAGE_MAX) - QOR_WRITE_REQ_HEADER;
    std::string buf(static_cast<size_t>(chunk), '\0');
    if (binary_type(type)) {
        for (;;) {
            size_t n = std::fread(buf.data(), 1, buf.size(), file);
            if (n > 0 && !send_write(h, buf.data(), static_cast<int>(n), err)) return 0;
            // A short read is either the end or an error, told apart by ferror below. A file of
            // exactly 4248 bytes goes as two chunks of 2124, and a third read of 0 bytes ends the
            // loop without a WRITE. An empty file sends none at all.
            if (n < buf.size()) break;
        }
        return std::ferror(file) ? sys_fail(err) : 1;
    }
    // Text: whole lines (pieces of a longer line stay in order) per WRITE.
    std::string pending;
    char line[QOR_LINE_BUFFER];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        size_t n = std::strlen(line);
        // Lines gather until the next would overflow the chunk. With a chunk of 2124, 2000 bytes
        // pending and a line of 200, the 2000 go out and the 200 start the next WRITE.
        if (pending.size() + n > static_cast<size_t>(chunk)) {
            if (!send_write(h, pending.data(), static_cast<int>(pending.size()), err)) return 0;
            pending.clear();
        }
        pending.append(line, n);
    }
    if (std::ferror(file)) return sys_fail(err);
    if (!pending.empty() && !send_write(h, pending.data(), static_cast<int>(pending.size()), err))
        return 0;
    return 1;
}

// DELETE and EXISTS are finished by the OPEN itself and leave no file open on the server, so
// finish is told not to send a CLOSE, which would be answered with QOR_ERR_NOT_OPEN.
int simple_open(int type, const uu_uuid *uuid, int mode, int *err)
{
    *err = 0;
    cvd_bhandle *h = open_remote(type, uuid, mode, err);
    if (h == nullptr) return 0;
    return finish(h, false, 1, err);
}

} // namespace

int qor__make_stdio(int type, const uu_uuid *uuid, FILE **file, int *err)
{
    *err = 0;
    *file = nullptr;
    char tmp[QOR_PATH_MAX];
    if (!cvcf__local_tmp_dir(tmp, sizeof tmp, err)) return 0;
    std::string dir = std::string(tmp) + "/qorXXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return sys_fail(err);
    char text[UU_STRING_SIZE];
    uu__to_string(uuid, text);
    std::string path = dir + "/a" + text;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno is saved here because the unlink and rmdir that follow may change it.
    int code = fd < 0 ? ER_SYSTEM_BASE + errno : 0;
    // Nothing is left behind: the file lives as long as it is open.
    if (fd >= 0) unlink(path.c_str());
    rmdir(dir.c_str());
    if (fd < 0) return fail(err, code);
    // The stream mode follows the type: appending for QOB_TYPE_TEMPORARY, binary for the other
    // binary types, text for the rest. fdopen does not truncate with "w+", and the file is new and
    // empty anyway.
    const char *mode = binary_type(type) && type != QOB_TYPE_TEMPORARY ? "w+b"
                       : type == QOB_TYPE_TEMPORARY                    ? "a+b"
                                                                       : "w+";
    *file = fdopen(fd, mode);
    // A failed fdopen leaves the descriptor with this function, so it is closed here, after errno
    // is saved.
    if (*file == nullptr) {
        code = ER_SYSTEM_BASE + errno;
        close(fd);
        return fail(err, code);
    }
    return 1;
}

// The caller keeps the file and closes it. It is sent from its beginning, whatever its current
// position.
int qor__save(int type, const uu_uuid *uuid, FILE *file, int mode, int *err)
{
    *err = 0;
    cvd_bhandle *h = open_remote(type, uuid, mode, err);
    if (h == nullptr) return 0;
    int ok = send_file(h, type, file, err);
    return finish(h, true, ok, err);
}

int qor__fetch(int type, const uu_uuid *uuid, FILE **file, int mode, int *err)
{
    *err = 0;
    *file = nullptr;
    // On the administrative server the object's own file is opened without a connection, unless
    // nonlocal references are forced. Modes 4 and 5 then succeed with *file still null.
    if (cvu__is_admin_host() &&
        (mode == QOR_MODE_READ || mode == QOR_MODE_DELETE || mode == QOR_MODE_EXISTS) &&
        !cvd__forcing_nonlocal_ref())
        return qor__local_open(type, uuid, nullptr, mode, QOR_CHECK_NAME, file, nullptr, 0, err);
    cvd_bhandle *h = open_remote(type, uuid, mode, err);
    if (h == nullptr) return 0;
    FILE *f = nullptr;
    // Passing ok as 0 keeps the temporary file's error in *err while the server's file is still
    // closed.
    if (!qor__make_stdio(type, uuid, &f, err)) return finish(h, true, 0, err);
    int ok = 1;
    for (;;) {
        set_header(h, QOR__RPC_READ_REQ_MT, QOR_READ_REQ_LEN);
        // The type check comes before the body is read, since a plain success status would also
        // get through exchange.
        if (!exchange(h, err) ||
            !cvd__right_type(h->conn, CVD_MODULE_QOR, QOR__RPC_READ_RES_MT, err)) {
            ok = 0;
            break;
        }
        const unsigned char *b = h->reply_body;
        int n = static_cast<int>(get32(b + QOR_READ_LENGTH_AT));
        int room = static_cast<int>(h->reply_header->length) - QOR_READ_RES_HEADER;
        bool eof = b[QOR_READ_EOF_AT] != 0;
        // A zero count with the end flag is the normal end, as for an empty object. Without the
        // flag the loop could go on forever, so it is an error.
        if (n < 1) {
            if (!eof) ok = fail(err, QOR_ERR_ZERO_READ);
            break;
        }
        // The count is held to what the message carries: a reply of length 124 has room for 100
        // bytes, so a count of 150 is cut to 100.
        n = std::min(n, room);
        if (std::fwrite(b + QOR_READ_DATA_AT, 1, static_cast<size_t>(n), f) !=
            static_cast<size_t>(n)) {
            ok = sys_fail(err);
            break;
        }
        if (eof) break;
    }
    // The file is handed over only after CLOSE and disconnect succeed; otherwise it is closed, and
    // with that it is gone.
    ok = finish(h, true, ok, err);
    if (!ok) {
        std::fclose(f);
        return 0;
    }
    std::rewind(f);
    *file = f;
    return 1;
}

int qor__delete(int type, const uu_uuid *uuid, int *err)
{
    return simple_open(type, uuid, QOR_MODE_DELETE, err);
}

int qor__exists(int type, const uu_uuid *uuid, int *err)
{
    return simple_open(type, uuid, QOR_MODE_EXISTS, err);
}

namespace
{

// Does nothing, with code 0, when no file is open. The path still belongs to the open file,
// because qor__serve refuses a second OPEN before it could overwrite the path. The first error is
// the one reported.
void close_file(qor_conn_cxt *cxt, int *code)
{
    *code = 0;
    if (cxt->file == nullptr) return;
    if (std::fclose(cxt->file) != 0) *code = ER_SYSTEM_BASE + errno;
    cxt->file = nullptr;
    // brlog files are processed by the daemon itself before the close;
    // a file this connection made and could not fill goes too.
    if ((cxt->remove_at_close || cxt->type == QOB_TYPE_BRLOG) && cs__unlink(cxt->path) != 0 &&
        *code == 0)
        *code = ER_SYSTEM_BASE + errno;
    cxt->created = 0;
    cxt->remove_at_close = 0;
}

} // namespace

// Each case leaves its result in code, and the status sent at the end carries it, 0 meaning
// success. Only a successful READ answers with a message of its own.
int qor__serve(cvd_connection *c, qor_conn_cxt *cxt, int trust, int *err)
{
    *err = 0;
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *b = cvd__reply_body(c);
    int body = static_cast<int>(h->length) - NS_HEADER_SIZE;
    int code = 0;
    switch (h->message) {
    case QOR__RPC_OPEN_REQ_MT: {
        if (body < QOR_OPEN_REQ_LEN - NS_HEADER_SIZE) {
            code = CVD_ERR_MALFORMED;
            break;
        }
        if (cxt->file != nullptr) {
            code = QOR_ERR_ALREADY_OPEN;
            break;
        }
        int type = b[QOR_OPEN_TYPE_AT], mode = b[QOR_OPEN_MODE_AT];
        // The modes that change files are refused before any file is touched; modes 2 and 5 go on
        // for every peer.
        if (trust != QOR_PEER_TRUSTED &&
            (mode == QOR_MODE_CREATE || mode == QOR_MODE_DELETE || mode == QOR_MODE_WRITE)) {
            code = CVD_ERR_UNTRUSTED_HOST;
            break;
        }
        uu_uuid net, uuid;
        std::memcpy(&net, b + QOR_OPEN_UUID_AT, sizeof net);
        uu__from_network(&uuid, &net);
        FILE *f = nullptr;
        if (!qor__local_open(type, &uuid, nullptr, mode, QOR_CHECK_NAME, &f, cxt->path,
                             sizeof cxt->path, &code))
            break;
        // DELETE and EXISTS give no file, so the connection stays free for another OPEN.
        if (f != nullptr) {
            cxt->file = f;
            cxt->type = type;
            // Only CREATE guarantees that the file was not there before. A failed write after
            // QOR_MODE_WRITE must not remove it, as it may have replaced an older object.
            cxt->created = mode == QOR_MODE_CREATE;
            cxt->remove_at_close = 0;
        }
        break;
    }
    case QOR__RPC_WRITE_REQ_MT: {
        if (body <= QOR_WRITE_DATA_AT ||
            get32(b + QOR_WRITE_LENGTH_AT) != static_cast<uint32_t>(body - QOR_WRITE_DATA_AT)) {
            code = CVD_ERR_MALFORMED;
            break;
        }
        if (cxt->file == nullptr) {
            code = QOR_ERR_NOT_OPEN;
            break;
        }
        if (!qor__local_write(cxt->type, cxt->file, b + QOR_WRITE_DATA_AT,
                              body - QOR_WRITE_DATA_AT, &code) &&
            cxt->created)
            cxt->remove_at_close = 1;
        break;
    }
    case QOR__RPC_READ_REQ_MT: {
        if (cxt->file == nullptr) {
            code = QOR_ERR_NOT_OPEN;
            break;
        }
        unsigned char out[QOR_MESSAGE_MAX];
        // 2120 data bytes plus the 24 of headers make the 2144 of QOR_MESSAGE_MAX. With a receive
        // limit of 1024 the space is 1000.
        int space = std::min(cvd__max_receive_len(c) - QOR_READ_RES_HEADER, QOR_READ_MAX);
        int count = 0, eof = 0;
        if (!qor__local_read(cxt->type, cxt->file, out + QOR_READ_DATA_AT, space, &count, &eof,
                             &code))
            break;
        std::memset(out, 0, QOR_READ_DATA_AT);
        put32(out + QOR_READ_LENGTH_AT, static_cast<uint32_t>(count));
        out[QOR_READ_EOF_AT] = static_cast<unsigned char>(eof);
        ns_header r{CVD_MODULE_QOR, QOR__RPC_READ_RES_MT, 0,
                    static_cast<uint32_t>(QOR_READ_RES_HEADER + count), 0, {}};
        return cvd__write(c, &r, out, err);
    }
    case QOR__RPC_CLOSE_REQ_MT:
        if (cxt->file == nullptr) {
            code = QOR_ERR_NOT_OPEN;
            break;
        }
        close_file(cxt, &code);
        break;
    default:
        code = CVD_ERR_UNKNOWN_MESSAGE;
        break;
    }
    return cvd__send_status(c, code, nullptr, err);
}

// There is no peer left to tell, so a close error is dropped. The context can then take a new
// OPEN.
void qor__end_conn(qor_conn_cxt *cxt)
{
    int code = 0;
    close_file(cxt, &code);
}
