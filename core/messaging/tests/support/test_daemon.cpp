// A small daemon built from the accepting half of the connection manager:
// started by tests as a helper process, it prints "port N" for its listener
// and serves connections one after the other until it is ended. Its first
// argument chooses how it answers:
//   normal      the library's handshake, then requests (below)
//   ident_v1, ident_v3, ident_232, reject
//               an IDENT reply of version 1 or 3 announcing 600,000 bytes,
//               one of 232 bytes in all, or one with acceptance word 0
//   untrusted   answers SET_USER with a STATUS of "non-trusted host"
//   interfaces  answers on its first port with an interface-list text that
//               names its second port, where it serves as "normal"
//   service     a small service daemon: listens through a listen handle on
//               the wildcard address of both families and serves the CVD
//               requests through the connection manager's local twins, with
//               a port registry of the further arguments "component=port";
//               it prints "INQ_PORT <length> <body bytes 0-3> <qualifier>"
//               for every port inquiry and reaps the programs it starts;
//               it serves the configuration file requests (CVCF) and the
//               remote log requests (QTL) through the library's serving
//               side, printing "<message name> <length>" for each; the
//               argument "admin" makes it the administrative server;
//               with the argument "trace" it traces, and it runs the
//               programs of any user as "root" with the password "s3cret-pw"
// Requests after a handshake: (200, 1) gets a STATUS of the code 0x2000ff42
// with its text "vault door jammed" and the context "opening vault";
// (200, 3) gets (200, 4) with the user name the peer claimed; (200, 5)
// closes the connection; (200, 7) gets a STATUS of 19 bytes in all; (200, 9)
// a STATUS of code 0; in service mode (200, 11) makes the connection hold
// the text list "a", "bb", "ccc" for READ_TLIST and TLIST_LEN.
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/tools.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/logs/log_files.h"
#include "platform/memory/memory.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/helper_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int kVaultCode = 0x2000ff42;

int listen_on_loopback(int *port)
{
    ndaddr a{};
    nd__init_loopback(&a, ND_FAMILY_INET);
    int sock = -1, err = 0;
    if (!ns__listen(8, &a, &sock, 0, &err)) return -1;
    nd__get_port_number(&a, port, &err);
    return sock;
}

void wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
    }
}

void serve_requests(cvd_connection *c)
{
    int err = 0;
    while (cvd__read(c, &err)) {
        const ns_header *h = cvd__reply_header(c);
        if (h->module == 200 && h->message == 1) {
            cvd__send_status(c, kVaultCode, "opening vault", &err);
        } else if (h->module == 200 && h->message == 3) {
            const char *claim = cvd__peer_user_claim(c);
            ns_header r{200, 4, 0, static_cast<uint32_t>(NS_HEADER_SIZE + std::strlen(claim) + 1),
                        0,   {}};
            cvd__write(c, &r, claim, &err);
        } else if (h->module == 200 && h->message == 5) {
            return;
        } else if (h->module == 200 && h->message == 7) {
            ns_header r{CVD_MODULE_GEN, GEN__STATUS_MT, 0, CVD_STATUS_MIN_LEN - 1, 0, {}};
            cvd__write(c, &r, "\x20\x00\x88", &err);
        } else if (h->module == 200 && h->message == 9) {
            cvd__send_status(c, 0, nullptr, &err);
        } else {
            cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, &err);
        }
    }
}

// The odd IDENT replies: read IDENT, answer as the mode says, then take
// SET_USER as a server does.
bool odd_handshake(cvd_connection *c, const std::string &mode)
{
    int err = 0;
    if (!cvd__read(c, &err)) return false;
    unsigned char body[CVD_IDENT_RES_BODY] = {};
    kd::cvd::put32(body + CVD_IDENT_RES_VERSION_AT, CVD_SOFTWARE_VERSION);
    kd::cvd::put32(body + CVD_IDENT_RES_ACCEPT_AT, mode == "reject" ? 0 : 1);
    std::strcpy(reinterpret_cast<char *>(body + CVD_IDENT_RES_DESCRIPTION_AT), "odd test daemon");
    kd::cvd::put32(body + CVD_IDENT_RES_OS_AT, CVD_OS_CODE);
    kd::cvd::put32(body + CVD_IDENT_RES_MAX_BODY_AT, 600000);
    ns_header h{CVD_MODULE_GEN, GEN__IDENT_RES_MT, 0, CVD_IDENT_RES_LEN, CVD_IDENT_RES_VERSION, {}};
    if (mode == "ident_v1") h.version = 1;
    if (mode == "ident_v3") h.version = 3;
    if (mode == "ident_232") {
        h.version = 1;
        h.length = CVD_OLD_PEER_LEN;
    }
    if (!cvd__write(c, &h, body, &err) || !cvd__read(c, &err)) return false;
    if (mode == "untrusted") {
        cvd__send_status(c, CVD_ERR_UNTRUSTED_HOST, nullptr, &err);
        return false;
    }
    unsigned char reply[4] = {};
    ns_header rh{CVD_MODULE_GEN, GEN__SET_USER_RES_MT, 0, CVD_SET_USER_RES_LEN, 0, {}};
    return cvd__write(c, &rh, reply, &err) != 0;
}

// Answers a connection on the first port with the interface list of the
// second, then waits for the client to hang up.
void answer_with_interfaces(int listener, int other_port)
{
    int sock = -1, err = 0;
    if (!ns__accept(nullptr, listener, &sock, &err)) return;
    nd_iface_list list{};
    list.count = 1;
    std::strcpy(list.entries[0].name, "00-11-22-33-44-55");
    list.entries[0].up = 1;
    nd__init_loopback(&list.entries[0].address, ND_FAMILY_INET);
    nd__set_port_number(&list.entries[0].address, other_port, &err);
    char *text = nd__encode_iface_list(&list);
    std::string line = std::string(text) + "\n";
    mm__free("FSPnd/textual interface list", text);
    send(sock, line.data(), line.size(), MSG_NOSIGNAL);
    char b[256];
    pollfd p{sock, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && recv(sock, b, sizeof b, 0) > 0) {
    }
    close(sock);
}

// The service mode's daemon record, shared by its callbacks.
cvd_local_daemon service{};

void reap(int, int pid, void *, int *)
{
    int code = 0, err = 0;
    ev__delete(EV_CHILD, pid, &service, &err);
    ev__pid_status(pid, &code, &err);
}

void print_inquiry(const cvd_connection *c)
{
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *b = cvd__reply_body(c);
    std::printf("INQ_PORT %u %02x %02x %02x %02x %s\n", static_cast<unsigned>(h->length), b[0],
                b[1], b[2], b[3], reinterpret_cast<const char *>(b + CVD_INQ_PORT_QUALIFIER_AT));
    std::fflush(stdout);
}

void serve_service(int, int listen_sock, void *, int *)
{
    int err = 0;
    cvd_connection *c = nullptr;
    if (!cvd__accept(listen_sock, CVD_SERVER_MAX_BODY, &c, &err)) return;
    cvd_server_ident mine{"KDN services daemon", CVD_SERVER_MAX_BODY, "", 0};
    cvcf_serve_state *files = nullptr;
    int log = -1;
    if (cvcf__new_serve_state(&files, &err)) cvcf__serve_use_daemon(files, &service);
    if (files != nullptr && cvd__serve_handshake(c, &mine, &err)) {
        while (cvd__read(c, &err)) {
            const ns_header *h = cvd__reply_header(c);
            if (h->module == 200 && h->message == 5) break;
            if (h->module == CVD_MODULE_CVCF || h->module == CVD_MODULE_QTL) {
                std::printf("%s %u\n", qtl__msg_name(h->module, h->message), static_cast<unsigned>(h->length));
                std::fflush(stdout);
                int ok = h->module == CVD_MODULE_CVCF ? cvcf__local_dispatch(c, files, &err)
                                                      : qtl__local_log_dispatch(c, &log, &err);
                if (!ok) break;
                continue;
            }
            if (h->module == 200 && h->message == 11) {
                tx__free_text_list(&service.tlist);
                for (const char *entry : {"a", "bb", "ccc"})
                    tx__add_to_text_list(&service.tlist, entry, 0, &err);
                service.tlist_sent = 0;
                cvd__send_status(c, 0, nullptr, &err);
                continue;
            }
            if (h->module == CVD_MODULE_CVD && h->message == CVD__INQ_PORT_REQ_MT) print_inquiry(c);
            service.last_pid = 0;
            if (!cvd__local_dispatch(c, &service, &err)) break;
            if (service.last_pid > 0)
                ev__add(EV_CHILD, service.last_pid, &service, reap, "test daemon child", &err);
        }
    }
    tx__free_text_list(&service.tlist);
    cvcf__free_serve_state(&files);
    if (log >= 0) log__close(log, &err);
    cvd__disconnect(c, &err);
}

int credentials_of(const uu_uuid *, cvd_credentials *out, int *)
{
    std::strcpy(out->domain, ".");
    std::strcpy(out->user, "root");
    std::strcpy(out->password, "s3cret-pw");
    return 1;
}

int run_service(int argc, char **argv)
{
    qtl__init();
    int err = 0;
    service.credentials_of = credentials_of;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "admin") == 0) {
            // This host is the administrative server of its files.
            cvu_host_id id{};
            uu__from_string(&id.host, "22222222-2222-2222-2222-222222222222", &err);
            id.admin = id.host;
            cvu__register_host_id(&id, &err);
            continue;
        }
        if (std::string(argv[i]) == "trace") cvd__set_db_flags(CVD_DB_TRACE, nullptr, &err);
        int component = 0, port = 0;
        if (std::sscanf(argv[i], "%d=%d", &component, &port) == 2)
            cvd__local_register_daemon(component, nullptr, port, 0, &err);
    }
    qtl_listen_handle *listening = nullptr;
    if (!qtl__listen(QTL_LISTEN_OPEN, &listening, 0, 0, nullptr, -1, &err) ||
        !qtl__add_listen_ev(listening, serve_service, "test service daemon accept", &err)) {
        std::printf("listen failed 0x%x\n", err);
        return 1;
    }
    int port = 0;
    nd__get_port_number(&listening->entries[0].address, &port, &err);
    std::printf("port %d\n", port);
    std::fflush(stdout);
    kd_test::helper_ready();
    for (;;)
        ev__wait(&err);
}

} // namespace

KD_TEST_HELPER(test_daemon)
{
    std::string mode = argc > 0 ? argv[0] : "normal";
    if (mode == "service") return run_service(argc, argv);
    int flags = argc > 1 ? std::atoi(argv[1]) : 0;
    cvd__init();
    int err = 0;
    if (argc > 2) zn__set_identity_wallet_loc(argv[2], &err);
    er__register_ext(kVaultCode, "vault door jammed");
    int port = 0, other_port = 0;
    int listener = listen_on_loopback(&port);
    int served = mode == "interfaces" ? listen_on_loopback(&other_port) : listener;
    std::printf("port %d\n", port);
    std::fflush(stdout);
    kd_test::helper_ready();
    cvd_server_ident mine{"KDN services daemon", CVD_SERVER_MAX_BODY, "", flags};
    for (;;) {
        if (mode == "interfaces") {
            wait_readable(listener);
            answer_with_interfaces(listener, other_port);
        }
        wait_readable(served);
        cvd_connection *c = nullptr;
        if (!cvd__accept(served, CVD_SERVER_MAX_BODY, &c, &err)) continue;
        bool ok = mode == "normal" || mode == "interfaces"
                      ? cvd__serve_handshake(c, &mine, &err) != 0
                      : odd_handshake(c, mode);
        if (ok) serve_requests(c);
        cvd__disconnect(c, &err);
    }
}
