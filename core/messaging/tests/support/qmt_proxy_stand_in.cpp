// A stand-in for the QMT proxy daemon, built from the IPC listener and the
// pipe module's server side: started by tests as a helper process, it serves
// the endpoint "KDN-QMT-PROXY" under the test's TMPDIR, one client at a time,
// and prints "request <module> <message> <length>" for every message and
// "ident <version> <os> <buffer>" for the IDENT body as it reads it in host
// order. Its first argument chooses how it answers:
//   normal          IDENT, echo (200, 1) as (200, 2), the proxy requests
//                   (a piece of 3 sections; section n has word 0 = n)
//   status_ident    IDENT answered with a STATUS
//   fail_section_2  section 2 answered with STATUS QSP_ERR_BAD_SECTION
//   wrong_reply     the piece query answered with (128, 99)
//   close_on_query  the piece query answered by closing the connection
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/qmt_proxy_client_internal.h"
#include "core/messaging/internal/ipc_connection_manager_internal.h"
#include "core/messaging/ipc_connection_manager.h"
#include "core/messaging/ipc_listener.h"
#include "core/messaging/qmt_proxy_client.h"
#include "platform/events/event_manager.h"
#include "testsupport/helper_process.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

using kd::qld::get32;
using kd::qld::put32;

// The one client being served, shared by the event callbacks and the main loop. A non-null conn
// marks the slot as taken. The header and body are the buffers that the read context r fills, so
// they hold a request until the read is refreshed.
struct Client {
    qip_entry *entry = nullptr;
    ipc_connection *conn = nullptr;
    ipc_rcxt r{};
    ns_header header{};
    unsigned char body[QLD_BODY_SIZE]{};
    int reads = 0;
};

Client client;

// Ends a read by moving the counter that the main loop watches. It does not look at how the read
// ended; the loop checks r.state for that.
void on_read(int, int, void *, int *)
{
    ++client.reads;
}

void on_connect(int, int, void *handle, int *)
{
    auto *entry = static_cast<qip_entry *>(handle);
    // With a client already in place the event is left unanswered: accepting here would overwrite
    // entry and conn while a request may still be using them.
    if (client.conn != nullptr) return;
    int err = 0;
    ipc_connection *conn = nullptr;
    if (!qip__accept(entry, &conn, &err)) return;
    client.entry = entry;
    client.conn = conn;
    qip__add_read_ev(entry, &client.r, ipc__read_func, "stand-in read", &err);
    ipc__init_rcxt(conn, &client.r, &client.header, client.body, sizeof client.body, on_read,
                   nullptr);
}

// Frees the slot after a failed read or a deliberate close. The read event is removed while the
// handle is still open, and conn goes back to null so that on_connect accepts the next client.
void drop_client()
{
    int err = 0;
    qip__remove_read_ev(client.entry, &client.r, &err);
    ipc__close(qip__get_unbuffered_ipc_handle(client.entry), &err);
    client.conn = nullptr;
    client.entry = nullptr;
}

// Sends one message and returns when the write is no longer waiting. The length is that of the
// body alone; the header field also counts NS_HEADER_SIZE.
void send(int module, int message, const void *body, int length)
{
    ns_header h{static_cast<uint8_t>(module),
                static_cast<uint8_t>(message),
                0,
                static_cast<uint32_t>(NS_HEADER_SIZE + length),
                0,
                {}};
    ipc_wcxt w{};
    ipc__init_wcxt(
        client.conn, &w, &h, body, [](int, int, void *, int *) {}, nullptr);
    ipc__write(&w);
    // The write context and header live on this stack frame, so the function must keep running
    // events until the write has left its waiting state.
    while (w.state == NS_STATE_WRITE_WAITING) {
        int err = 0;
        ev__wait(&err);
    }
}

// Sends a STATUS with fixed context and text, whatever the code; the job and piece requests that
// need no data use code 0.
void status(int code)
{
    unsigned char body[CVD_STATUS_BODY] = {};
    put32(body + CVD_STATUS_CODE_AT, static_cast<uint32_t>(code));
    std::strcpy(reinterpret_cast<char *>(body + CVD_STATUS_CONTEXT_AT), "stand-in context");
    std::strcpy(reinterpret_cast<char *>(body + CVD_STATUS_TEXT_AT), "stand-in says no");
    send(CVD_MODULE_GEN, GEN__STATUS_MT, body, sizeof body);
}

// Sends one reply to the request held in client. The reply buffer starts zeroed, so fields not set
// below go out as zero.
void answer(const std::string &mode)
{
    const ns_header &h = client.header;
    const unsigned char *b = client.body;
    unsigned char r[QLD_BODY_SIZE] = {};
    if (h.module == CVD_MODULE_GEN && h.message == GEN__IDENT_REQ_MT) {
        std::printf("ident %u %u %u\n", get32(b + CVD_IDENT_REQ_VERSION_AT),
                    get32(b + CVD_IDENT_REQ_OS_AT), get32(b + CVD_IDENT_REQ_BUFSIZE_AT));
        // Flushed at once because stdout to a pipe is block buffered, and the test reads these
        // lines while the helper still runs.
        std::fflush(stdout);
        if (mode == "status_ident") return status(QSP_ERR_NOT_INSTALLED);
        put32(r + CVD_IDENT_RES_VERSION_AT, CVD_SOFTWARE_VERSION);
        put32(r + CVD_IDENT_RES_ACCEPT_AT, 1);
        std::strcpy(reinterpret_cast<char *>(r + CVD_IDENT_RES_DESCRIPTION_AT),
                    "QMT proxy stand-in");
        put32(r + CVD_IDENT_RES_MAX_BODY_AT, QLD_BODY_SIZE);
        return send(CVD_MODULE_GEN, GEN__IDENT_RES_MT, r, CVD_IDENT_RES_BODY);
    }
    // The header length includes the header, so a request of NS_HEADER_SIZE + 5 is echoed with a
    // body of 5 bytes.
    if (h.module == 200 && h.message == 1)
        return send(200, 2, b, static_cast<int>(h.length) - NS_HEADER_SIZE);
    if (h.module != CVD_MODULE_QSP) return status(QLD_ERR_UNKNOWN_MESSAGE);
    switch (h.message) {
    case QSP_QUERY_PIECE_MT:
        if (mode == "wrong_reply") return send(CVD_MODULE_QSP, 99, r, 68);
        put32(r + kd::qsp::kPieceId, 42);
        std::strcpy(reinterpret_cast<char *>(r + kd::qsp::kPieceDatabaseName), "TRVDB");
        put32(r + kd::qsp::kPieceDatabaseId, 7);
        put32(r + kd::qsp::kPieceFlagB, 2);
        put32(r + kd::qsp::kPieceFlagA, 1);
        put32(r + kd::qsp::kPieceFirstOid, 99);
        put32(r + kd::qsp::kPieceSections, 3);
        return send(CVD_MODULE_QSP, QSP_QUERY_PIECE_RES_MT, r,
                    QSP_QUERY_PIECE_RES_LEN - NS_HEADER_SIZE);
    case QSP_GET_SECTION_MT: {
        // The number is not checked against the 3 sections announced: asking for 7 yields word 0 =
        // 7 and the text "section 7".
        uint32_t n = get32(b + kd::qsp::kSectionNumber);
        if (mode == "fail_section_2" && n == 2) return status(QSP_ERR_BAD_SECTION);
        put32(r + kd::qsp::kSectionWords, n);
        std::snprintf(reinterpret_cast<char *>(r + kd::qsp::kSectionText1), 32, "section %u", n);
        return send(CVD_MODULE_QSP, QSP_GET_SECTION_RES_MT, r,
                    QSP_GET_SECTION_RES_LEN - NS_HEADER_SIZE);
    }
    case QSP_CREATE_BACKUP_JOB_MT:
        std::strcpy(reinterpret_cast<char *>(r), "qmt/1");
        return send(CVD_MODULE_QSP, QSP_CREATE_BACKUP_JOB_RES_MT, r,
                    QSP_CREATE_BACKUP_JOB_RES_LEN - NS_HEADER_SIZE);
    case QSP_GET_JOB_STATE_MT:
        put32(r + kd::qsp::kStateState, 3);
        std::strcpy(reinterpret_cast<char *>(r + kd::qsp::kStateText), "running");
        return send(CVD_MODULE_QSP, QSP_GET_JOB_STATE_RES_MT, r,
                    QSP_GET_JOB_STATE_RES_LEN - NS_HEADER_SIZE);
    case QSP_END_JOB_MT:
    case QSP_INSERT_PIECE_MT:
    case QSP_REMOVE_PIECE_MT:
        return status(0);
    default:
        return status(QLD_ERR_UNKNOWN_MESSAGE);
    }
}

} // namespace

KD_TEST_HELPER(qmt_proxy)
{
    std::string mode = argc > 0 ? argv[0] : "normal";
    ev__init();
    qip__init();
    qip_listen_handle *listener = nullptr;
    int err = 0;
    if (!qip__listen(QIP_LISTEN_OPEN, &listener, QSP_ENDPOINT, nullptr, nullptr, &err)) return 2;
    if (!qip__add_listen_ev(listener, on_connect, "stand-in accept", &err)) return 3;
    // Readiness is reported after the listener and its accept event exist, so a client may connect
    // as soon as the test sees it.
    kd_test::helper_ready();
    for (;;) {
        int reads = client.reads;
        // Waiting can also return for other events, such as a connect, so the counter decides when
        // a read has ended.
        while (client.reads == reads)
            ev__wait(&err);
        if (client.r.state != NS_STATE_COMPLETE) {
            drop_client();
            continue;
        }
        std::printf("request %d %d %u\n", client.header.module, client.header.message,
                    client.header.length);
        std::fflush(stdout);
        // The request line is already printed, so the test can still see the query that led to the
        // close.
        if (mode == "close_on_query" && client.header.module == CVD_MODULE_QSP &&
            client.header.message == QSP_QUERY_PIECE_MT) {
            drop_client();
            continue;
        }
        answer(mode);
        // Comes after the answer, which still reads the header and body that the next read will
        // overwrite.
        ipc__refresh_rcxt(&client.r);
    }
}
