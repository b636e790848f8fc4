#include "core/testsupport/service_daemon.h"
#include "core/tools/testsupport/service_daemon_security.h"
#include "core/tools/testsupport/service_daemon_jobs.h"
#include "core/tools/testsupport/service_daemon_login.h"
#include "core/tools/testsupport/service_daemon_objects.h"
#include "core/tools/testsupport/service_daemon_restart.h"
#include "core/tools/testsupport/service_daemon_index.h"

#include "core/config/configuration.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/logs/log_files.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/streams/network_streams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <set>
#include <string>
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
    {"ports", kd_test::KD_TSD_PRINT_PORT_INQUIRIES},
    {"refuse", kd_test::KD_TSD_REFUSE_CLASSES},
    {"trace", kd_test::KD_TSD_TRACE},
    {"flags", kd_test::KD_TSD_PRINT_FLAGS},
    {"admin-server", kd_test::KD_TSD_ADMIN_SERVER},
    {"qsd", kd_test::KD_TSD_QSD},
    {"trusted-hosts", kd_test::KD_TSD_TRUSTED_HOSTS},
    {"qbio", kd_test::KD_TSD_QBIO},
    {"sec", kd_test::KD_TSD_SECURITY},
    {"login", kd_test::KD_TSD_LOGIN},
    {"objects", kd_test::KD_TSD_OBJECTS},
    {"rre", kd_test::KD_TSD_RRE},
    {"rre-any", kd_test::KD_TSD_RRE | kd_test::KD_TSD_RRE_ANY},
    {"jobs", kd_test::KD_TSD_JOBS},
    {"trust-all", kd_test::KD_TSD_TRUST_ALL},
    {"index", kd_test::KD_TSD_INDEX},
    {"map-self", kd_test::KD_TSD_MAP_SELF},
    {"component", kd_test::KD_TSD_COMPONENT},
    {"connections", kd_test::KD_TSD_PRINT_CONNECTIONS},
};

const char kQsdHost[] = "11111111-1111-1111-1111-111111111111";

using kd::cvd::get32;
using kd::cvd::put32;

// The test requests of module 200.
constexpr int kTestModule = 200;
constexpr int kCloseMessage = 5;
constexpr int kLoadListMessage = 11;
constexpr int kModconfigMessage = 13;

unsigned options = 0;

// Connections accepted and not yet through their handshake.
std::vector<cvd_connection *> accepted;

// The handle of the children's reaping events.
int reaper;

// The programs INV started that are not reaped yet.
std::set<int> children;

// QSD: how requests are served ("rights=", "bd=" and the option words),
// and the policy classes changed.
qsd_serving qsd{};
std::string bd_dir = "/nonexistent";
int change_mask = 0x24;

// The daemon's record: its log level and flags outlive the connection that
// set them; the text list is the served connection's, lent for its request.
cvd_local_daemon record{};

// The scheduler's suspended state CTL changes.
int suspended = 0;

// The time a peer has for its IDENT and SET_USER ("handshake-ms=N").
int handshake_ms = CVD_HANDSHAKE_DEADLINE_MS;

// What one connection keeps between its requests.
struct Connection {
    cvd_connection *c = nullptr;
    bool greeted = false; // through the handshake
    bool dyn = false;     // a DYN came: CTL sends progress updates
    qsd_conn_cxt qsd{};
    qbio_session *session = nullptr;
    tx_text_list *tlist = nullptr;
    int tlist_sent = 0;
    cvcf_serve_state *files = nullptr;
    int log = -1;
    kd_test::LoginSession login;
    qob_conn_cxt qob{};
    rre_conn_cxt rre{};
};

// The trust check of "trust-all": a daemon of a one-machine domain whose
// callers are all trusted.
int trust_every_peer(cvd_connection *)
{
    return 1;
}

// Who may change files and read the classes that hold a password: a peer
// whose certificate proved a trusted host (with "objects"), a login holding
// modconfig (with "login"), or anybody with "trust-all".
int may_change_files(cvd_connection *c, void *)
{
    if (options & kd_test::KD_TSD_TRUST_ALL) return 1;
    if ((options & kd_test::KD_TSD_LOGIN) && kd_test::connection_holds_modconfig(c)) return 1;
    qsd_serving sv{};
    kd_test::sd_prove_peer(c, &sv);
    return (sv.peer_rights & QSD_PEER_TRUSTED_HOST) != 0 ? 1 : 0;
}

void reap(int, int pid, void *, int *)
{
    int code = 0, err = 0;
    children.erase(pid);
    ev__delete(EV_CHILD, pid, &reaper, &err);
    ev__pid_status(pid, &code, &err);
}

void print_request(const ns_header *h, const unsigned char *body)
{
    const char *name = qtl__msg_name(h->module, h->message);
    unsigned word = h->length >= 28 ? get32(body + 8) : 0;
    std::printf("%s %u %u\n", name != nullptr ? name : "?", h->length, word);
    std::fflush(stdout);
}

void print_inquiry(const ns_header *h, const unsigned char *b)
{
    std::printf("INQ_PORT %u %02x %02x %02x %02x %s\n", static_cast<unsigned>(h->length), b[0],
                b[1], b[2], b[3], reinterpret_cast<const char *>(b + CVD_INQ_PORT_QUALIFIER_AT));
    std::fflush(stdout);
}

bool is_log_request(const ns_header *h)
{
    return h->module == CVD_MODULE_QTL && h->message >= QTL__LOG_OPEN_REQ_MT &&
           h->message <= QTL__LOG_CLOSE_REQ_MT;
}

int serve_cvd(Connection *conn, int *err)
{
    cvd_connection *c = conn->c;
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *body = cvd__reply_body(c);
    if (h->message == CVD__DYN_REQ_MT) {
        conn->dyn = true; // not answered
        return 1;
    }
    if (h->message == CVD__INQ_PORT_REQ_MT && (options & kd_test::KD_TSD_PRINT_PORT_INQUIRIES))
        print_inquiry(h, body);
    if (h->message == CVD__SET_FLAGS_REQ_MT && (options & kd_test::KD_TSD_PRINT_FLAGS)) {
        std::printf("flags 0x%x\n", get32(body));
        std::fflush(stdout);
    }
    if (h->message == CVD__UPDATE_CHANGED_CLASS_REQ_MT &&
        (options & kd_test::KD_TSD_REFUSE_CLASSES))
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    record.last_pid = 0;
    if (!cvd__local_dispatch(c, &record, err)) return 0;
    if (record.last_pid > 0) children.insert(record.last_pid);
    if (record.last_pid > 0)
        ev__add(EV_CHILD, record.last_pid, &reaper, reap, "test service daemon child", err);
    return 1;
}

// INQ_DEV (value v): results v + 1 and v + 2, devices "dev v" and
// "tape 0"; INQ_MNT: mounts "vol-1". The list's words sit where each reply
// keeps them (identifiers 11 and 12).
int answer_inquiry(cvd_connection *c, int *err)
{
    bool dev = cvd__reply_header(c)->message == QTL__INQ_DEV_REQ_MT;
    std::vector<std::string> entries{"vol-1"};
    uint32_t v = get32(cvd__reply_body(c));
    if (dev) entries = {"dev " + std::to_string(v), "tape 0"};
    int total = 0;
    tx__free_text_list(&record.tlist);
    for (const std::string &e : entries) {
        tx__add_to_text_list(&record.tlist, e.c_str(), 0, err);
        total += static_cast<int>(e.size()) + 1;
    }
    record.tlist_sent = 0;
    unsigned char body[QTL_INQ_DEV_RES_LEN - NS_HEADER_SIZE] = {};
    unsigned char *words = body + (dev ? 8 : 0);
    if (dev) {
        put32(body, v + 1);
        put32(body + 4, v + 2);
    }
    put32(words + 4, 11); // the identifiers the client hands back
    put32(words, 12);
    put32(words + 8, static_cast<uint32_t>(total));
    ns_header h{CVD_MODULE_QTL,
                static_cast<uint8_t>(dev ? QTL__INQ_DEV_RES_MT : QTL__INQ_MNT_RES_MT),
                0,
                static_cast<uint32_t>(dev ? QTL_INQ_DEV_RES_LEN : QTL_INQ_MNT_RES_LEN),
                0,
                {}};
    return cvd__write(c, &h, body, err);
}

// CTL as the scheduler does. After a DYN the connection first gets two
// progress updates, (1, 2) and (3, 4), each with the text "more".
int serve_ctl(Connection *conn, int *err)
{
    cvd_connection *c = conn->c;
    int function = cvd__reply_body(c)[QTL_CTL_FUNCTION_AT];
    if (conn->dyn)
        for (uint32_t first : {1u, 3u}) {
            unsigned char body[13] = {};
            put32(body, first);
            put32(body + 4, first + 1);
            std::memcpy(body + 8, "more", 5);
            ns_header u{CVD_MODULE_GEN, GEN__WRITE_REQ_MT, 0, NS_HEADER_SIZE + sizeof body, 0, {}};
            if (!cvd__write(c, &u, body, err) || !cvd__read(c, err)) return 0;
        }
    int code = 0;
    qtl__local_control(function, &suspended, &code);
    return cvd__send_status(c, code, nullptr, err);
}

int is_child(int pid)
{
    return children.count(pid) != 0 ? 1 : 0;
}

// A program INV started registers as one the service daemon started, run
// in the operator group.
int child_info(int pid, qsd_register_info *info)
{
    if (!is_child(pid)) return 0;
    *info = qsd_register_info{};
    info->kdsd = 1;
    info->is_priv = 1;
    return 1;
}

int bdfile_name(const uu_uuid *host, char *buf, int size, int *)
{
    char text[UU_STRING_SIZE];
    uu__to_string(host, text);
    std::snprintf(buf, static_cast<size_t>(size), "%s/%s", bd_dir.c_str(), text);
    return 1;
}

// QSD with the peer's rights, its IDENT host counting as proven with
// QSD_PEER_PROVEN_HOST.
int serve_qsd(Connection *conn, int *err)
{
    qsd_serving sv = qsd;
    if (sv.peer_rights & QSD_PEER_PROVEN_HOST) {
        int component = 0, pid = 0;
        cvd__peer_identity(conn->c, &component, &pid, &sv.peer_host);
    }
    kd_test::sd_prove_peer(conn->c, &sv);
    sv.cvd = &record;
    sv.change_mask = &change_mask;
    qsd__serve(conn->c, &conn->qsd, &sv, err);
    return 1;
}

// Host 1111... with administrative addresses "admin.example" and
// "192.0.2.7", its own administrative server.
void register_qsd_host()
{
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, kQsdHost, &err);
    id.admin = id.host;
    tx__add_to_text_list(&id.admin_ips, "admin.example", 0, &err);
    tx__add_to_text_list(&id.admin_ips, "192.0.2.7", 0, &err);
    cvu__register_host_id(&id, &err);
    cvu__free_host_id_contents(&id);
}

void start_qsd()
{
    qsd__init();
    register_qsd_host();
    qsd.is_admin_server = 1;
    qsd.trusted_hosts = (options & kd_test::KD_TSD_TRUSTED_HOSTS) ? 1 : 0;
    qsd.is_child = is_child;
    if (options & kd_test::KD_TSD_MAP_SELF) qsd.process_info = child_info;
    qsd.bdfile_name = bdfile_name;
    qsd.ndmp_available = 1;
}

// "component[:qualifier]=port[:pid]": a daemon of the port registry.
void register_daemon(const std::string &arg)
{
    size_t eq = arg.find('=');
    if (eq == std::string::npos || arg.find_first_not_of("0123456789") == 0) return;
    std::string left = arg.substr(0, eq), right = arg.substr(eq + 1);
    size_t colon = left.find(':');
    std::string qualifier = colon == std::string::npos ? "" : left.substr(colon + 1);
    int component = std::atoi(left.c_str()), port = std::atoi(right.c_str()), pid = 0;
    if (size_t at = right.find(':'); at != std::string::npos)
        pid = std::atoi(right.c_str() + at + 1);
    int err = 0;
    cvd__local_register_daemon(component, qualifier.empty() ? nullptr : qualifier.c_str(), port,
                               pid, &err);
}

int serve_qbio(Connection *conn, int *err)
{
    const ns_header *h = cvd__reply_header(conn->c);
    if (h->message == QBIO__SEND_MT) {
        std::printf("SEND %u\n", h->length - NS_HEADER_SIZE - QBIO_SEND_PIECE_AT);
        std::fflush(stdout);
    }
    qbio__local_dispatch(conn->c, &conn->session, err);
    return 1;
}

// A list a request prepared becomes the one READ_TLIST serves.
void lend_tlist(tx_text_list **list)
{
    if (*list == nullptr) return;
    tx__free_text_list(&record.tlist);
    record.tlist = *list;
    record.tlist_sent = 0;
    *list = nullptr;
}

// The object requests, with the rights of the connection's logged-in user;
// a list ENUM or FETCH_SUPP prepares becomes the connection's text list.
int serve_qob(Connection *conn, int *err)
{
    conn->qob.logged_in = conn->login.logged_in;
    conn->qob.user = conn->login.user;
    int ok = qob__serve(conn->c, &conn->qob, 1, err);
    lend_tlist(&conn->qob.tlist);
    return ok;
}

// Serves the request just read; 0 when the connection is to end.
int serve_group(Connection *conn, int *err)
{
    cvd_connection *c = conn->c;
    const ns_header *h = cvd__reply_header(c);
    if (options & kd_test::KD_TSD_PRINT_REQUESTS) print_request(h, cvd__reply_body(c));
    if (h->module == CVD_MODULE_CVD) return serve_cvd(conn, err);
    if (h->module == CVD_MODULE_QSD && (options & kd_test::KD_TSD_QSD)) return serve_qsd(conn, err);
    if (h->module == QBIO_MODULE && (options & kd_test::KD_TSD_QBIO)) return serve_qbio(conn, err);
    if (h->module == CVD_MODULE_QZN && (options & kd_test::KD_TSD_SECURITY))
        return kd_test::serve_security(c, err);
    if (h->module == RJ_MODULE && (options & kd_test::KD_TSD_JOBS))
        return kd_test::serve_jobs(c, &record.tlist, &record.tlist_sent, err);
    if (h->module == CVD_MODULE_CVCF) return cvcf__local_dispatch(c, conn->files, err);
    if (h->module == CVD_MODULE_QIX && (options & kd_test::KD_TSD_INDEX))
        return kd_test::serve_index(c, err);
    if ((options & kd_test::KD_TSD_LOGIN) && kd_test::is_login_request(c))
        return kd_test::serve_login_request(c, &conn->login, err);
    if (h->module == CVD_MODULE_QOB && (options & kd_test::KD_TSD_LOGIN))
        return serve_qob(conn, err);
    if (h->module == CVD_MODULE_RRE && (options & kd_test::KD_TSD_RRE)) {
        int ok = kd_test::serve_restart(c, &conn->rre, err);
        lend_tlist(&conn->rre.tlist);
        return ok;
    }
    if (is_log_request(h)) return qtl__local_log_dispatch(c, &conn->log, err);
    if (h->module == CVD_MODULE_QTL && h->message == QTL__CTL_REQ_MT) return serve_ctl(conn, err);
    if (h->module == CVD_MODULE_QTL &&
        (h->message == QTL__INQ_DEV_REQ_MT || h->message == QTL__INQ_MNT_REQ_MT))
        return answer_inquiry(c, err);
    if (h->module == kTestModule && h->message == kCloseMessage) return 0;
    if (h->module == kTestModule && h->message == kModconfigMessage &&
        (options & kd_test::KD_TSD_LOGIN))
        return cvd__send_status(c, kd_test::connection_holds_modconfig(c) ? 0 : QOB_ERR_NO_RIGHTS,
                                nullptr, err);
    if (h->module == kd_test::kServiceDaemonTestModule &&
        h->message == kd_test::kServiceDaemonRegisterMessage) {
        size_t n = h->length > NS_HEADER_SIZE ? h->length - NS_HEADER_SIZE : 0;
        const char *text = reinterpret_cast<const char *>(cvd__reply_body(c));
        register_daemon(std::string(text, strnlen(text, n)));
        return cvd__send_status(c, 0, nullptr, err);
    }
    if (h->module == kTestModule && h->message == kLoadListMessage) {
        tx__free_text_list(&record.tlist);
        for (const char *entry : {"a", "bb", "ccc"})
            tx__add_to_text_list(&record.tlist, entry, 0, err);
        record.tlist_sent = 0;
        return cvd__send_status(c, 0, nullptr, err);
    }
    return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
}

int serve_request(Connection *conn, int *err)
{
    record.tlist = conn->tlist;
    record.tlist_sent = conn->tlist_sent;
    int ok = serve_group(conn, err);
    conn->tlist = record.tlist;
    conn->tlist_sent = record.tlist_sent;
    record.tlist = nullptr;
    return ok;
}

// Connections are taken at once, also while another one's handshake waits,
// so a ready listener never keeps the loop from the others; the handshake
// and the requests are served from the loop, outside any event callback.
void on_accept(int, int listener, void *, int *)
{
    cvd_connection *c = nullptr;
    int err = 0;
    int size = (options & kd_test::KD_TSD_INDEX) ? QIX_STREAM_MAX_BODY : CVD_SERVER_MAX_BODY;
    if (cvd__accept(listener, size, &c, &err)) accepted.push_back(c);
}

// A new connection; null when its serving state could not be made.
std::unique_ptr<Connection> take(cvd_connection *c)
{
    int err = 0;
    auto conn = std::make_unique<Connection>();
    conn->c = c;
    if (!cvcf__new_serve_state(&conn->files, &err)) {
        cvd__disconnect(c, &err);
        return nullptr;
    }
    cvcf__serve_use_daemon(conn->files, &record);
    cvcf__serve_use_peer_check(conn->files, may_change_files, nullptr);
    return conn;
}

// The next handshake step of a connection, without waiting for its peer;
// false when the connection is to be dropped.
bool greet(Connection &conn)
{
    cvd_server_ident mine{"KDN services daemon", CVD_SERVER_MAX_BODY, "", 0};
    int err = 0, done = 0;
    if (!cvd__serve_handshake_step(conn.c, &mine, handshake_ms, &done, &err)) {
        if (options & kd_test::KD_TSD_OBJECTS) kd_test::sd_handshake_failed(err);
        std::printf("handshake dropped 0x%x\n", static_cast<unsigned>(err));
        std::fflush(stdout);
        return false;
    }
    conn.greeted = done != 0;
    if (conn.greeted && (options & kd_test::KD_TSD_PRINT_CONNECTIONS)) {
        std::printf("connection\n");
        std::fflush(stdout);
    }
    return true;
}

void end_connection(Connection &conn)
{
    int err = 0;
    if (options & kd_test::KD_TSD_QSD) qsd__end_conn(&conn.qsd);
    qbio__local_free_session(&conn.session);
    if (options & kd_test::KD_TSD_SECURITY) kd_test::end_security(conn.c);
    if (options & kd_test::KD_TSD_INDEX) kd_test::end_index(conn.c);
    tx__free_text_list(&conn.tlist);
    cvcf__free_serve_state(&conn.files);
    if (conn.log >= 0) log__close(conn.log, &err);
    kd_test::end_login_session(conn.c);
    qob__end_conn(&conn.qob);
    rre__end_conn(&conn.rre);
    cvd__disconnect(conn.c, &err);
    conn.c = nullptr;
}

// Serves the connection's request when one is complete; ends the connection
// when its peer left, it asked to end, or a reply could not be sent.
void serve_ready(Connection &conn)
{
    cvd_connection *c = conn.c;
    if (!conn.greeted) {
        if (!greet(conn)) end_connection(conn);
        if (!conn.greeted) return;
    }
    // Requests a peer wrote back to back are all in the buffer already and
    // raise no further event: each is served in turn.
    for (;;) {
        int state = c->rcxt.state;
        if (c->sock >= 0 && (state == NS_STATE_READY || state == NS_STATE_PARTIAL)) return;
        int err = 0;
        if (c->sock < 0 || state != NS_STATE_COMPLETE || c->read_outcome != 0 ||
            !serve_request(&conn, &err) || c->sock < 0) {
            end_connection(conn);
            return;
        }
        ns__refresh_rcxt(&c->rcxt);
    }
}

// Programs started from here find this daemon where their host's service
// daemon listens: its port on the loopback addresses of both families.
void map_self(int port)
{
    const std::string at = "_" + std::to_string(port);
    const std::string service = "_" + std::to_string(CVD_SERVICE_DAEMON_PORT);
    setenv(("TBR_MAP_127_0_0_1" + service).c_str(), ("127_0_0_1" + at).c_str(), 1);
    setenv(("TBR_MAP_0_0_0_0_0_0_0_1" + service).c_str(), ("0_0_0_0_0_0_0_1" + at).c_str(), 1);
}

void register_admin_host()
{
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, "22222222-2222-2222-2222-222222222222", &err);
    id.admin = id.host;
    cvu__register_host_id(&id, &err);
}

} // namespace

namespace kd_test
{

int service_daemon_port(const HelperProcess &daemon)
{
    int port = 0;
    std::sscanf(daemon.output().c_str(), "port %d", &port);
    return port;
}

void know_peers_by_certificate()
{
    cvd__set_peer_check(nullptr, 0);
}

bool install_component_daemon(const std::string &path, const std::vector<std::string> &words)
{
    auto quoted = [](const std::string &text) {
        std::string q = "'";
        for (char ch : text)
            q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return q + "'";
    };
    std::string line =
        "exec " + quoted(test_program_path()) + " --kd-helper=" + kServiceDaemon + " component";
    for (const std::string &w : words)
        line += " " + quoted(w);
    {
        std::ofstream out(path, std::ios::trunc);
        out << "#!/bin/sh\n" << line << "\n";
        if (!out) return false;
    }
    return chmod(path.c_str(), 0755) == 0;
}

} // namespace kd_test

KD_TEST_HELPER(service_daemon)
{
    ev__init();
    cvcf__init();
    qtl__init();
    int err = 0;
    for (int i = 0; i < argc; ++i) {
        for (const Option &o : kOptions)
            if (std::strcmp(argv[i], o.word) == 0) options |= o.bit;
        register_daemon(argv[i]);
        if (std::strncmp(argv[i], "rights=", 7) == 0) qsd.peer_rights = std::atoi(argv[i] + 7);
        if (std::strncmp(argv[i], "bd=", 3) == 0) bd_dir = argv[i] + 3;
        if (std::strncmp(argv[i], "handshake-ms=", 13) == 0) handshake_ms = std::atoi(argv[i] + 13);
        kd_test::sd_argument(argv[i]);
        kd_test::jobs_argument(argv[i]);
    }
    if (options & kd_test::KD_TSD_QSD) start_qsd();
    if ((options & kd_test::KD_TSD_QSD) && (options & kd_test::KD_TSD_OBJECTS) &&
        !kd_test::sd_serve_objects()) {
        std::printf("objects failed\n");
        return 1;
    }
    if (options & kd_test::KD_TSD_QBIO) qbio__init();
    if (options & kd_test::KD_TSD_SECURITY) kd_test::start_security(options, argc, argv);
    if ((options & kd_test::KD_TSD_LOGIN) && !kd_test::start_login_serving(argc, argv)) {
        std::printf("login objects failed\n");
        return 1;
    }
    if (options & kd_test::KD_TSD_ADMIN_HOST) register_admin_host();
    if (options & kd_test::KD_TSD_RRE) kd_test::start_restart(options);
    if (options & kd_test::KD_TSD_INDEX) kd_test::start_index(argc, argv);
    if (options & kd_test::KD_TSD_TRACE) cvd__set_db_flags(CVD_DB_TRACE, nullptr, &err);
    if (options & kd_test::KD_TSD_TRUST_ALL) record.trusted = trust_every_peer;
    if (options & kd_test::KD_TSD_ADMIN_SERVER) record.is_admin_server = 1;
    qtl_listen_handle *listening = nullptr;
    if (!qtl__listen(QTL_LISTEN_OPEN, &listening, 0, 0, nullptr, -1, &err) ||
        !qtl__add_listen_ev(listening, on_accept, "test service daemon accept", &err)) {
        std::printf("listen failed 0x%x\n", err);
        return 1;
    }
    int port = 0;
    nd__get_port_number(&listening->entries[0].address, &port, &err);
    if (options & kd_test::KD_TSD_COMPONENT) {
        // As a daemon the service daemon started: its interface list on
        // the standard output, which it then closes with the standard error.
        char *text = listening->interfaces != nullptr ? nd__encode_iface_list(listening->interfaces)
                                                      : nullptr;
        if (text != nullptr) {
            std::printf("%s\n", text);
            mm__free("FSPnd/textual interface list", text);
        }
        std::fflush(stdout);
        // What it prints afterwards goes to its "component-out=" file,
        // else nowhere.
        int out = -1;
        for (int i = 0; i < argc && out < 0; ++i)
            if (std::strncmp(argv[i], "component-out=", 14) == 0)
                out = open(argv[i] + 14, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                           0600);
        if (out < 0) out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(out, 1);
        dup2(out, 2);
        if (out > 2) close(out);
    } else {
        std::printf("port %d\n", port);
        std::fflush(stdout);
    }
    if (options & kd_test::KD_TSD_MAP_SELF) map_self(port);
    kd_test::helper_ready();
    std::vector<std::unique_ptr<Connection>> connections;
    for (;;) {
        ev__check(&err); // at most a second, so time-outs are seen
        if (options & kd_test::KD_TSD_QBIO) qbio__local_expire();
        while (!accepted.empty()) {
            cvd_connection *c = accepted.front();
            accepted.erase(accepted.begin());
            if (auto conn = take(c)) connections.push_back(std::move(conn));
        }
        for (auto &conn : connections)
            serve_ready(*conn);
        std::erase_if(connections, [](const auto &conn) { return conn->c == nullptr; });
    }
}
