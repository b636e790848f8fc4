/* Log files in the administrative directory of the administrative server:
 * opened there directly, or kept by its service daemon on a program's
 * behalf over one connection that lasts from the open to the close. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"

#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
#include "platform/logs/log_files.h"

namespace
{

// The length counts the header as well as the body; the dispatch subtracts NS_HEADER_SIZE again to
// find the body's size.
ns_header header_of(int message, int length)
{
    return ns_header{
        CVD_MODULE_QTL, static_cast<uint8_t>(message), 0, static_cast<uint32_t>(length), 0, {}};
}

// One request on h answered by a STATUS.
int exchange(cvd_bhandle *h, int message, int length, int *err)
{
    ns_header hd = header_of(message, length);
    if (!cvd__sar(h->conn, &hd, h->request_body, err)) return 0;
    int code = 0;
    // An error code in the reply becomes the caller's *err; a reply that is neither an error nor a
    // STATUS fails as the wrong type.
    if (cvd__error_response(h->conn, &code)) {
        *err = code;
        return 0;
    }
    return cvd__right_type(h->conn, CVD_MODULE_GEN, GEN__STATUS_MT, err);
}

// The log's routine: lines and prune requests travel to the service daemon.
int remote_routine(int op, const char *line, int cutoff, void *arg, int *err)
{
    *err = 0;
    auto *h = static_cast<cvd_bhandle *>(arg);
    if (op == LOG_CALLBACK_LINE) {
        size_t n = std::strlen(line);
        // The terminator has to fit too, because the dispatch rejects a text without one. A line
        // of exactly CVD_BUFFER_SIZE characters therefore loses its last character.
        if (n + 1 > CVD_BUFFER_SIZE) n = CVD_BUFFER_SIZE - 1;
        std::memcpy(h->request_body, line, n);
        h->request_body[n] = '\0';
        return exchange(h, QTL__LOG_WRITE_REQ_MT, NS_HEADER_SIZE + static_cast<int>(n) + 1, err);
    }
    if (op == LOG_CALLBACK_PRUNE) {
        kd::cvd::put32(h->request_body, static_cast<uint32_t>(cutoff));
        return exchange(h, QTL__LOG_PRUNE_REQ_MT, QTL_LOG_PRUNE_REQ_LEN, err);
    }
    // Other operations send nothing and count as done.
    return 1;
}

} // namespace

// On success the caller gets an ordinary log handle in both cases. For a remote log the connection
// hangs on that handle as the callback's argument, and qtl__log_close finds it there. On failure
// every path taken after connecting also disconnects.
int qtl__log_open(int kind, const char *name, int *handle, int *err)
{
    *err = 0;
    *handle = -1;
    unsigned char local = 0;
    if (!cvd__is_local_ref(&cvd__admin_cdesc, &local, err)) return 0;
    if (local) {
        char path[CVCF_PATH_MAX];
        if (!cvcf__build_name(kind, name, path, sizeof path, CVCF_CREATE, err)) return 0;
        return log__open(path, handle, err);
    }
    size_t n = name != nullptr ? std::strlen(name) : 0;
    // Checked before connecting, since the fixed part and the name share one request buffer.
    if (QTL_LOG_OPEN_REQ_LEN - NS_HEADER_SIZE + n > CVD_BUFFER_SIZE) {
        *err = CVCF_ERR_PATH_TOO_LONG;
        return 0;
    }
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, err))
        return 0;
    // The name is copied without its terminator, so the zero that ends it comes from this fill. A
    // null name travels as an empty one, which the dispatch turns back into null.
    std::memset(h->request_body, 0, QTL_LOG_OPEN_REQ_LEN - NS_HEADER_SIZE + n);
    std::memcpy(h->request_body + QTL_LOG_OPEN_NAME_AT, name != nullptr ? name : "", n);
    kd::cvd::put32(h->request_body, static_cast<uint32_t>(kind));
    int ignored = 0;
    if (!exchange(h, QTL__LOG_OPEN_REQ_MT, QTL_LOG_OPEN_REQ_LEN + static_cast<int>(n), err)) {
        cvd__disconnect_buffered(h, &ignored);
        return 0;
    }
    if (!log__open("", handle, err)) {
        cvd__disconnect_buffered(h, &ignored);
        return 0;
    }
    if (!log__set_callback(*handle, remote_routine, h, err)) {
        // With the callback cleared, qtl__log_close finds no connection and closes just the local
        // handle, so the connection is released once, by the call after it. The first error is
        // saved in code because the clean-up must not replace it.
        log__set_callback(*handle, nullptr, nullptr, &ignored);
        int code = *err;
        qtl__log_close(*handle, &ignored);
        cvd__disconnect_buffered(h, &ignored);
        *handle = -1;
        *err = code;
        return 0;
    }
    return 1;
}

// A null context marks a log opened directly, which needs only log__close. Otherwise the daemon
// closes its log first, while the connection still exists. If that request fails, the local handle
// stays open.
int qtl__log_close(int handle, int *err)
{
    *err = 0;
    void *arg = nullptr;
    if (!log__get_context(handle, &arg, err)) return 0;
    if (arg != nullptr) {
        auto *h = static_cast<cvd_bhandle *>(arg);
        if (!exchange(h, QTL__LOG_CLOSE_REQ_MT, QTL_LOG_CLOSE_REQ_LEN, err)) return 0;
        if (!cvd__disconnect_buffered(h, err)) return 0;
        int ignored = 0;
        // The connection is gone by now, so the callback must be removed before log__close could
        // call it again.
        log__set_callback(handle, nullptr, nullptr, &ignored);
    }
    return log__close(handle, err);
}

// Answers one request. The caller keeps *handle between calls on the same connection, with a
// negative value meaning that no log is open. A refused request still returns success if its
// status could be sent, as the refusal travels in code.
int qtl__local_log_dispatch(cvd_connection *c, int *handle, int *err)
{
    *err = 0;
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *b = cvd__reply_body(c);
    // A stated length shorter than the header gives an empty body instead of wrapping round to a
    // huge size.
    size_t len = h->length >= NS_HEADER_SIZE ? h->length - NS_HEADER_SIZE : 0;
    auto text_at = [&](size_t at) -> const char * {
        // The terminator must lie inside the body, or later string calls would read past its end.
        if (at >= len || std::memchr(b + at, '\0', len - at) == nullptr) return nullptr;
        return reinterpret_cast<const char *>(b + at);
    };
    int code = 0;
    if (h->module != CVD_MODULE_QTL) {
        code = CVD_ERR_UNKNOWN_MESSAGE;
    } else if (h->message == QTL__LOG_OPEN_REQ_MT) {
        const char *name = text_at(QTL_LOG_OPEN_NAME_AT);
        int kind = len >= 4 ? static_cast<int>(kd::cvd::get32(b)) : -1;
        if (name != nullptr && *name == '\0') name = nullptr;
        char path[CVCF_PATH_MAX];
        // By now name is null for an empty name as well as for a malformed one, so the text is
        // looked up again to tell them apart.
        if (text_at(QTL_LOG_OPEN_NAME_AT) == nullptr) {
            code = CVD_ERR_MALFORMED;
        } else if (!kd::cvcf::remote_name_ok(kind, name)) {
            code = CVCF_ERR_BAD_PARAM;
        } else if (cvcf__build_name(kind, name, path, sizeof path, CVCF_CREATE, &code)) {
            int ignored = 0;
            // A second open on the connection replaces the first log, which would otherwise stay
            // open with no handle to it.
            if (*handle >= 0) log__close(*handle, &ignored);
            *handle = -1;
            log__open(path, handle, &code);
        }
    } else if (*handle < 0) {
        // This test precedes the remaining message types, so even an unknown one gets this code
        // while no log is open.
        code = LOG_ERR_NOT_OPEN;
    } else if (h->message == QTL__LOG_WRITE_REQ_MT) {
        const char *text = text_at(0);
        if (text == nullptr)
            code = CVD_ERR_MALFORMED;
        else
            log__write(*handle, 0, 0, LOG_OPT_RAW | LOG_OPT_ALWAYS | LOG_OPT_FLUSH, 0, "%s", text);
        // The write's outcome is read back from the handle, to be sent as the status.
        if (text != nullptr) log__get_last_error(*handle, &code, err);
    } else if (h->message == QTL__LOG_PRUNE_REQ_MT) {
        if (len < 4)
            code = CVD_ERR_MALFORMED;
        else
            log__prune_int(*handle, static_cast<int>(kd::cvd::get32(b)), &code);
    } else if (h->message == QTL__LOG_CLOSE_REQ_MT) {
        log__close(*handle, &code);
        *handle = -1;
    } else {
        code = CVD_ERR_UNKNOWN_MESSAGE;
    }
    return cvd__send_status(c, code, nullptr, err);
}
