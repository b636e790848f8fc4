// A stand-in for a ZANTU library's daemon, which this system does not
// include: installed under its name, it listens on the loopback address,
// writes its interface list as a started daemon does, and serves the one
// connection that comes. Each library request gets status 0 and a body of
// the reply's size; the information request's block is the file
// <program>.info beside the program (LMP_INFO_SIZE bytes, network order).
// It exits when the connection ends; SIGTERM ends it while it waits.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/media/library_protocol.h"
#include "core/messaging/connection_manager.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"

namespace
{

std::vector<unsigned char> info_block(const char *program)
{
    std::vector<unsigned char> block(LMP_INFO_SIZE, 0);
    FILE *in = std::fopen((std::string(program) + ".info").c_str(), "rb");
    if (in == nullptr) return block;
    if (std::fread(block.data(), 1, block.size(), in) != block.size())
        std::fill(block.begin(), block.end(), 0);
    std::fclose(in);
    return block;
}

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

void serve(cvd_connection *c, const std::vector<unsigned char> &info)
{
    int err = 0;
    while (cvd__read(c, &err)) {
        const ns_header *h = cvd__reply_header(c);
        const int answer = h->module == LMP_MODULE ? lmp__reply_length(h->message) : -1;
        if (answer < 0) {
            cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, &err);
            continue;
        }
        std::vector<unsigned char> body(static_cast<size_t>(answer < 4 ? 4 : answer), 0);
        if (h->message == QLM__INFO_REQ_MT) std::memcpy(body.data() + 4, info.data(), info.size());
        ns_header reply{};
        reply.module = LMP_MODULE;
        reply.message = static_cast<uint8_t>(h->message + 1);
        reply.length = static_cast<uint32_t>(NS_HEADER_SIZE + body.size());
        if (!cvd__write(c, &reply, body.data(), &err)) return;
    }
}

} // namespace

int main(int, char **argv)
{
    const std::vector<unsigned char> info = info_block(argv[0]);
    mm__init();
    nd__init();
    cvd__init();
    // Where a program of this host reaches its daemons: the IPv6 loopback
    // address when the host has IPv6.
    ndaddr a{};
    nd__init_loopback(&a, nd__supports_ipv6() ? ND_FAMILY_INET6 : ND_FAMILY_INET);
    int s = -1, port = 0, err = 0;
    if (!ns__listen(4, &a, &s, 0, &err) || !nd__get_port_number(&a, &port, &err) ||
        !report_port(port))
        return 1;
    // The service daemon reads the interface list until the output ends.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    cvd_server_ident mine{"ZANTU library daemon stand-in", CVD_SERVER_MAX_BODY, "", 0};
    cvd_connection *c = nullptr;
    // The listener does not block: the connection is awaited here.
    pollfd p{s, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
    }
    if (!cvd__accept(s, CVD_SERVER_MAX_BODY, &c, &err)) return 1;
    if (cvd__serve_handshake(c, &mine, &err)) serve(c, info);
    cvd__disconnect(c, &err);
    return 0;
}
