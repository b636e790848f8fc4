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
// Requests after a handshake: (200, 1) gets a STATUS of the code 0x2000ff42
// with its text "vault door jammed" and the context "opening vault";
// (200, 3) gets (200, 4) with the user name the peer claimed; (200, 5)
// closes the connection; (200, 7) gets a STATUS of 19 bytes in all; (200, 9)
// a STATUS of code 0. DYN is printed as "DYN <selector> <value>" and not
// answered, and (200, 13) is a long request: a progress message (200, 14)
// "step 1", then, after the next request (printed "DYN_ACK" when it is
// one), the final reply (200, 15) "done". The service daemon of the core
// tests is core/testsupport/service_daemon.h.
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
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
        } else if (h->module == CVD_MODULE_CVD && h->message == CVD__DYN_REQ_MT) {
            const unsigned char *b = cvd__reply_body(c);
            std::printf("DYN %u %u\n", b[0], kd::cvd::get32(b + 4));
            std::fflush(stdout);
        } else if (h->module == 200 && h->message == 13) {
            ns_header step{200, 14, 0, NS_HEADER_SIZE + 7, 0, {}};
            if (!cvd__write(c, &step, "step 1", &err) || !cvd__read(c, &err)) return;
            h = cvd__reply_header(c);
            if (h->module == CVD_MODULE_CVD && h->message == CVD__DYN_ACK_RES_MT)
                std::printf("DYN_ACK\n");
            std::fflush(stdout);
            ns_header done{200, 15, 0, NS_HEADER_SIZE + 5, 0, {}};
            cvd__write(c, &done, "done", &err);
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

} // namespace

KD_TEST_HELPER(test_daemon)
{
    std::string mode = argc > 0 ? argv[0] : "normal";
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
        if (mode == "hangup") { // closes without a word
            cvd__disconnect(c, &err);
            continue;
        }
        bool ok = mode == "normal" || mode == "interfaces"
                      ? cvd__serve_handshake(c, &mine, &err) != 0
                      : odd_handshake(c, mode);
        if (ok) serve_requests(c);
        cvd__disconnect(c, &err);
    }
}
