/*
 * Runs a small daemon in a helper process that serves CVD, CVCF and log requests on a loopback
 * port and prints what the chosen options ask for. The accept callback only queues new
 * connections; the main loop then does their handshakes, serves at most one complete request per
 * connection each round, and removes the ended ones. Each connection keeps its own state between
 * requests, while the option bits are shared by all of them and set before the listener opens. The
 * port line is printed before the helper reports ready, and service_daemon_port reads it back from
 * the output.
 */
#include "core/testsupport/service_daemon.h"

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/tools.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/logs/log_files.h"
#include "platform/streams/network_streams.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

struct Option {
    const char *word;
    unsigned bit;
};

constexpr Option kOptions[] = {
    {"admin", kd_test::KD_TSD_ADMIN_HOST},
    {"print", kd_test::KD_TSD_PRINT_REQUESTS},
    {"classes", kd_test::KD_TSD_PRINT_CLASSES},
    {"refuse", kd_test::KD_TSD_REFUSE_CLASSES},
};

unsigned options = 0;

// What one connection keeps between its requests.
struct Connection {
    // Null marks a connection that has ended and waits for the main loop to remove it.
    cvd_connection *c = nullptr;
    cvd_local_daemon cvd{};
    cvcf_serve_state *files = nullptr;
    int log = -1;
};

void print_request(const ns_header *h, const unsigned char *body)
{
    const char *name = qtl__msg_name(h->module, h->message);
    // The length includes the 16-byte header, so 28 is the least at which body bytes 8 to 11 exist
    // (16 + 12). Shorter requests print 0.
    unsigned word = h->length >= 28 ? kd::cvd::get32(body + 8) : 0;
    std::printf("%s %u %u\n", name != nullptr ? name : "?", h->length, word);
    // Output to a pipe is normally held back in a buffer; flushing lets a test see the line while
    // the daemon still runs.
    std::fflush(stdout);
}

// A range test: it relies on the log messages being numbered without a gap between open and close.
bool is_log_request(const ns_header *h)
{
    return h->module == CVD_MODULE_QTL && h->message >= QTL__LOG_OPEN_REQ_MT &&
           h->message <= QTL__LOG_CLOSE_REQ_MT;
}

// Serves the request just read; 0 when the reply could not be sent.
int serve_request(Connection *conn, int *err)
{
    cvd_connection *c = conn->c;
    const ns_header *h = cvd__reply_header(c);
    if (options & kd_test::KD_TSD_PRINT_REQUESTS) print_request(h, cvd__reply_body(c));
    if (h->module == CVD_MODULE_CVD) {
        if (h->message == CVD__UPDATE_CHANGED_CLASS_REQ_MT) {
            // Printing comes before refusing, so with both options set a refused class is still
            // reported.
            if (options & kd_test::KD_TSD_PRINT_CLASSES) {
                std::printf("class %u\n", kd::cvd::get32(cvd__reply_body(c)));
                std::fflush(stdout);
            }
            if (options & kd_test::KD_TSD_REFUSE_CLASSES)
                return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
        }
        return cvd__local_dispatch(c, &conn->cvd, err);
    }
    if (h->module == CVD_MODULE_CVCF) return cvcf__local_dispatch(c, conn->files, err);
    if (is_log_request(h)) return qtl__local_log_dispatch(c, &conn->log, err);
    return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
}

// Connections are taken at once, also while another one's handshake waits,
// so a ready listener never keeps the loop from the others; the handshake
// and the requests are served from the loop, outside any event callback.
void on_accept(int, int listener, void *accepted, int *)
{
    cvd_connection *c = nullptr;
    int err = 0;
    if (cvd__accept(listener, CVD_SERVER_MAX_BODY, &c, &err))
        static_cast<std::vector<cvd_connection *> *>(accepted)->push_back(c);
}

// The handshake of a new connection; null when it failed.
std::unique_ptr<Connection> take(cvd_connection *c)
{
    int err = 0;
    cvd_server_ident mine{"KDN services daemon", CVD_SERVER_MAX_BODY, "", 0};
    auto conn = std::make_unique<Connection>();
    conn->c = c;
    // Either failure ends here, and this branch must release everything itself, because Connection
    // has no destructor that would.
    if (!cvcf__new_serve_state(&conn->files, &err) || !cvd__serve_handshake(c, &mine, &err)) {
        cvcf__free_serve_state(&conn->files);
        cvd__disconnect(c, &err);
        return nullptr;
    }
    // The same call follows each served request in serve_ready, so the first request starts from
    // the same receive state as later ones.
    ns__refresh_rcxt(&c->rcxt);
    return conn;
}

// Releases what the connection gathered while serving. Dropping the Connection object alone would
// free none of it, so this has to run first.
void end_connection(Connection &conn)
{
    int err = 0;
    tx__free_text_list(&conn.cvd.tlist);
    cvcf__free_serve_state(&conn.files);
    if (conn.log >= 0) log__close(conn.log, &err);
    cvd__disconnect(conn.c, &err);
    conn.c = nullptr;
}

// Serves the connection's request when one is complete; ends the connection
// when its peer left or a reply could not be sent.
void serve_ready(Connection &conn)
{
    cvd_connection *c = conn.c;
    int state = c->rcxt.state;
    // Nothing has arrived yet, or only part of a request: the connection is left for a later
    // round.
    if (c->sock >= 0 && (state == NS_STATE_READY || state == NS_STATE_PARTIAL)) return;
    int err = 0;
    // Any other state than a complete, cleanly read request ends the connection. The socket is
    // tested again after serving because the dispatch may have closed it.
    if (c->sock < 0 || state != NS_STATE_COMPLETE || c->read_outcome != 0 ||
        !serve_request(&conn, &err) || c->sock < 0) {
        end_connection(conn);
        return;
    }
    ns__refresh_rcxt(&c->rcxt);
}

void register_admin_host()
{
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, "22222222-2222-2222-2222-222222222222", &err);
    // Host and admin host get the same id, which makes this host its own admin host.
    id.admin = id.host;
    cvu__register_host_id(&id, &err);
}

} // namespace

namespace kd_test
{

int service_daemon_port(const HelperProcess &daemon)
{
    int port = 0;
    // The port line must be the first output; if it is missing, or other text stands before it,
    // the result is 0.
    std::sscanf(daemon.output().c_str(), "port %d", &port);
    return port;
}

} // namespace kd_test

KD_TEST_HELPER(service_daemon)
{
    // Words not in the table are ignored, and several options may be combined.
    for (int i = 0; i < argc; ++i)
        for (const Option &o : kOptions)
            if (std::strcmp(argv[i], o.word) == 0) options |= o.bit;
    ev__init();
    cvcf__init();
    qtl__init();
    if (options & kd_test::KD_TSD_ADMIN_HOST) register_admin_host();
    int err = 0;
    ndaddr a{};
    nd__init_loopback(&a, ND_FAMILY_INET);
    int listener = -1, port = 0;
    if (!ns__listen(8, &a, &listener, 0, &err)) return 1;
    nd__get_port_number(&a, &port, &err);
    // The accept callback keeps a pointer to this vector, so it must live as long as the event
    // loop runs.
    std::vector<cvd_connection *> accepted;
    if (!ev__add(EV_SOCK_READ, listener, &accepted, on_accept, "test service daemon accept", &err))
        return 1;
    std::printf("port %d\n", port);
    std::fflush(stdout);
    kd_test::helper_ready();
    std::vector<std::unique_ptr<Connection>> connections;
    for (;;) {
        ev__check(&err);
        while (!accepted.empty()) {
            cvd_connection *c = accepted.front();
            // Taken off the queue before the handshake, so a connection that fails it is not tried
            // again.
            accepted.erase(accepted.begin());
            if (auto conn = take(c)) connections.push_back(std::move(conn));
        }
        for (auto &conn : connections)
            serve_ready(*conn);
        // Ended connections are removed only after the pass above, since erasing during it would
        // invalidate its iterators.
        std::erase_if(connections, [](const auto &conn) { return conn->c == nullptr; });
    }
}
