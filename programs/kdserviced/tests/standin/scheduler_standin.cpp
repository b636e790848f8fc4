// A stand-in scheduler for the service daemon's tests: installed as
// kdscheduled and started by the daemon, it listens on a loopback port,
// reports it on its output as a daemon does, and serves the connections
// that come, one after the other, with the connection manager's own
// accepting half. Each SET_FLAGS request's flags are appended to
// scheduler.flags in KD_STANDIN_DIR ("0x4000", one a line) before the
// request is answered; any other request is answered as unknown.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"

namespace
{

// Where a program of this host reaches its daemons: the IPv6 loopback
// address when the host has IPv6.
int listen_on_loopback(int *port)
{
    ndaddr a{};
    nd__init_loopback(&a, nd__supports_ipv6() ? ND_FAMILY_INET6 : ND_FAMILY_INET);
    int sock = -1, err = 0;
    if (!ns__listen(8, &a, &sock, 0, &err)) return -1;
    nd__get_port_number(&a, port, &err);
    return sock;
}

// The interface list a started daemon prints, naming its port.
bool report_port(int port)
{
    nd_iface_list list{};
    list.count = 1;
    std::strcpy(list.entries[0].name, "00-00-00-00-00-01");
    list.entries[0].up = 1;
    int err = 0;
    nd__init_loopback(&list.entries[0].address, ND_FAMILY_INET);
    nd__set_port_number(&list.entries[0].address, port, &err);
    char *text = nd__encode_iface_list(&list);
    if (text == nullptr) return false;
    std::printf("%s\n", text);
    std::fflush(stdout);
    mm__free("FSPnd/textual interface list", text);
    return true;
}

void record_flags(uint32_t flags)
{
    const char *dir = std::getenv("KD_STANDIN_DIR");
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/scheduler.flags";
    FILE *out = std::fopen(path.c_str(), "a");
    if (out == nullptr) return;
    std::fprintf(out, "0x%x\n", static_cast<unsigned>(flags));
    std::fclose(out);
}

void serve_requests(cvd_connection *c)
{
    int err = 0;
    while (cvd__read(c, &err)) {
        const ns_header *h = cvd__reply_header(c);
        if (h->module == CVD_MODULE_CVD && h->message == CVD__SET_FLAGS_REQ_MT &&
            h->length >= NS_HEADER_SIZE + 4) {
            const unsigned char *b = cvd__reply_body(c);
            record_flags(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                         static_cast<uint32_t>(b[2]) << 8 | b[3]);
            cvd__send_status(c, 0, nullptr, &err);
        } else {
            cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, &err);
        }
    }
}

} // namespace

int main()
{
    cvd__init();
    int port = 0, err = 0;
    int listener = listen_on_loopback(&port);
    if (listener < 0 || !report_port(port)) return 1;
    // The daemon reads the output until it is closed.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
    cvd_server_ident mine{"KDN scheduler stand-in", CVD_SERVER_MAX_BODY, "", 0};
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) continue;
        cvd_connection *c = nullptr;
        if (!cvd__accept(listener, CVD_SERVER_MAX_BODY, &c, &err)) continue;
        if (cvd__serve_handshake(c, &mine, &err)) serve_requests(c);
        cvd__disconnect(c, &err);
    }
}
