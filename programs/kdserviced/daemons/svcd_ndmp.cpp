// The NDMP listener: each accepted connection is handed to a kdndmpd of
// its own, which takes the socket over by its descriptor number. Until its
// first login a connection costs a process and answers nobody yet, so
// only so many such connections are taken at once (fewer from one
// address); kdndmpd tells of the login through a pipe it is handed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "programs/daemon/frame/daemon_frame.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

constexpr int kCompNdmpd = 40;
constexpr int kTcp = 6;
constexpr int kNdmpDefaultPort = 10000;
constexpr size_t kFirstArgMax = 160;
constexpr int kPathMax = 1024;
constexpr char kProduct[] = "Keldrin";
constexpr int kAwaitingLoginCap = 16;
constexpr int kAwaitingLoginCapPerAddress = 4;
constexpr int kCapLimit = 100000;

// A connection whose kdndmpd has not told of a login yet: the read end of
// its notice pipe and the peer's address.
struct AwaitingLogin {
    int notice;
    std::string address;
};

std::vector<AwaitingLogin> awaiting;
int cap_total = kAwaitingLoginCap;
int cap_per_address = kAwaitingLoginCapPerAddress;

// A cap from the environment; fallback when unset or not a count.
int cap_setting(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1 || n > kCapLimit) {
        log_msg(0, DMN_SVC_WARN, 0, "%s=\"%s\" is not a count from 1 to %d: %d is used", name, v,
                kCapLimit, fallback);
        return fallback;
    }
    return static_cast<int>(n);
}

// The socket's peer or local address; false when unknown.
bool socket_address(int sock, bool local, sockaddr_storage *a, socklen_t *length)
{
    *length = sizeof *a;
    auto *sa = reinterpret_cast<sockaddr *>(a);
    return (local ? getsockname(sock, sa, length) : getpeername(sock, sa, length)) == 0;
}

// The peer's address alone (no port); empty when unknown.
std::string peer_host(int sock)
{
    sockaddr_storage a{};
    socklen_t length = 0;
    char host[NI_MAXHOST] = "";
    if (!socket_address(sock, false, &a, &length) ||
        getnameinfo(reinterpret_cast<sockaddr *>(&a), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return "";
    // An IPv4 peer of a dual-stack listener is one address whichever way
    // it came.
    std::string text = host;
    if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) text.erase(0, 7);
    return text;
}

// The kdndmpd behind notice logged in (a byte came) or ended (the pipe
// closed): either way its connection no longer waits for a login.
void login_told(int, int notice, void *, int *err)
{
    *err = 0;
    char byte = 0;
    const ssize_t n = read(notice, &byte, 1);
    int e = 0;
    ev__delete(EV_READ, notice, nullptr, &e);
    close(notice);
    for (auto it = awaiting.begin(); it != awaiting.end(); ++it) {
        if (it->notice != notice) continue;
        log_msg(0, DMN_SVC_DEBUG2, 0, "NDMP connection from %s %s", it->address.c_str(),
                n == 1 ? "logged in" : "ended before a login");
        awaiting.erase(it);
        break;
    }
}

// Whether one more connection from address may wait for its login; logs
// the refusal.
bool may_await_login(const std::string &address)
{
    int same = 0;
    for (const AwaitingLogin &a : awaiting)
        if (a.address == address) ++same;
    const int total = static_cast<int>(awaiting.size());
    if (total < cap_total && same < cap_per_address) return true;
    log_msg(0, DMN_SVC_WARN, 0,
            "NDMP connection from %s refused: %d connections await their login, %d of them "
            "from that address (at most %d, %d from one address)",
            address.empty() ? "an unknown address" : address.c_str(), total, same, cap_total,
            cap_per_address);
    return false;
}

// The numeric text of the socket's peer or local address with its port
// (an IPv4 peer of a dual-stack listener as IPv4); empty when unknown. Never
// a name: asking the name server for one would hold the whole event loop,
// every other connection included, for as long as it takes to answer.
std::string address_text(int sock, bool local)
{
    sockaddr_storage a{};
    socklen_t length = 0;
    ndaddr n{};
    int e = 0;
    if (!socket_address(sock, local, &a, &length) ||
        !nd__sockaddr_to_ndaddr(reinterpret_cast<sockaddr *>(&a), &n, &e))
        return "";
    if (nd__is_v4mapped(&n) && !nd__v4mapped_to_v4(&n, &n, &e)) return "";
    char text[160];
    return nd__addr_text(&n, ND_TEXT_PORT, text, sizeof text) != nullptr ? text : "";
}

// The NDMP daemon is not watched; its end only needs reaping.
void ndmpd_ended(int, int pid, void *, int *err)
{
    int code = 0, e = 0;
    ev__pid_status(pid, &code, &e);
    // Its registration watched the descriptor the status call closed.
    ev__delete(EV_CHILD, pid, nullptr, &e);
    log_msg(0, DMN_SVC_DEBUG2, 0, "NDMP daemon pid %d ended with %d", pid, code);
    *err = 0;
}

void ndmp_accept(int, int listen_sock, void *, int *err)
{
    *err = 0;
    Daemon &d = daemon();
    int sock = -1, e = 0;
    if (!ns__accept(nullptr, listen_sock, &sock, &e)) {
        if (e != NS_SOCK_RESET && (e & ~ER_SYSTEM_BASE) != 11)
            log_msg(0, DMN_SVC_ERROR, e, "ns__accept failed for NDMP");
        return;
    }
    const std::string source = peer_host(sock);
    if (!may_await_login(source)) {
        ns__close(sock, &e);
        return;
    }
    unsigned size = 0;
    if (!ndmp_buffer_size(&size, &e)) {
        log_msg(0, DMN_SVC_DEBUG1, e, "failed to determine TCP/IP buffer size for NDMP");
        size = 0;
    }
    std::string peer = address_text(sock, false);
    if (d.trace_conn) {
        std::string local = address_text(sock, true);
        if (!peer.empty() && !local.empty())
            log_msg(0, DMN_SVC_INFO, 0, "NDMP socket fd %d connects %s to %s", sock, local.c_str(),
                    peer.c_str());
        else
            log_msg(0, DMN_SVC_INFO, ER_SYSTEM_BASE + errno,
                    "couldn't get local/remote NDMP socket name");
    }
    char path[kPathMax] = "";
    if (!cvcf__local_component_name(kCompNdmpd, path, sizeof path, &e) || path[0] == '\0' ||
        access(path, R_OK | X_OK) != 0) {
        log_msg(0, DMN_SVC_ERROR, 0, "can't find %s NDMP daemon executable", kProduct);
        ns__close(sock, &e);
        return;
    }
    std::string first = std::string(kProduct) + " NDMP daemon";
    if (!peer.empty()) first += " (" + peer + ")";
    if (first.size() > kFirstArgMax) first.resize(kFirstArgMax);
    // The login notice: the child's end is inherited, as the socket is.
    int notice[2] = {-1, -1};
    if (pipe2(notice, O_CLOEXEC) != 0 || fcntl(notice[1], F_SETFD, 0) != 0) {
        log_msg(0, DMN_SVC_ERROR, ER_SYSTEM_BASE + errno, "can't make an NDMP login notice pipe");
        if (notice[0] >= 0) close(notice[0]);
        if (notice[1] >= 0) close(notice[1]);
        ns__close(sock, &e);
        return;
    }
    std::vector<std::string> words{first, "-s", std::to_string(sock), "-L",
                                   std::to_string(notice[1])};
    if (size != 0) {
        words.emplace_back("-S");
        words.push_back(std::to_string(size));
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // The child owns the same socket: with the notice's write end, the
    // descriptors it inherits.
    int flags = fcntl(sock, F_GETFD);
    int pid = 0;
    bool started = flags >= 0 && fcntl(sock, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    int none[3] = {-1, -1, -1};
    if (started)
        started = cvu__spawn(path, argv.data(), none, nullptr, &pid, &e) != 0;
    else
        e = ER_SYSTEM_BASE + errno;
    close(notice[1]);
    if (!started) {
        log_msg(0, DMN_SVC_ERROR, e, "couldn't launch %s NDMP daemon", kProduct);
        close(notice[0]);
        ns__close(sock, &e);
        return;
    }
    if (ev__add(EV_READ, notice[0], nullptr, login_told, "NDMP login notice event", &e))
        awaiting.push_back({notice[0], source});
    else
        close(notice[0]);
    if (!ev__assoc_pid_handle(pid, -1, &e) ||
        !ev__add(EV_CHILD, pid, nullptr, ndmpd_ended, "NDMP daemon child event", &e))
        log_msg(0, DMN_SVC_ERROR, e, "Error: can't add NDMP daemon child event");
    if (peer.empty())
        log_msg(0, DMN_SVC_DEBUG2, 0, "%s NDMP daemon started in pid %d", kProduct, pid);
    else
        log_msg(0, DMN_SVC_DEBUG2, 0, "%s NDMP daemon started in pid %d for %s", kProduct, pid,
                peer.c_str());
    ns__close(sock, &e);
}

} // namespace

bool ndmp_buffer_size(unsigned *size, int *err)
{
    *size = 0;
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, err)) {
        log_msg(0, DMN_SVC_ERROR, *err, "cvu__get_host_id failed for NDMP");
        return false;
    }
    // The host object's own size joins with the object cache; until then
    // the operations class gives it.
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_OPERATIONS, 0, &record, err) || record == nullptr) {
        if (*err == 0) *err = CVCF_ERR_CLASS_NOT_REGISTERED;
        return false;
    }
    int value = static_cast<cvcf_operations_record *>(record)->tcpip_buffer_size;
    *size = value > 0 ? static_cast<unsigned>(value) : 0;
    return true;
}

int ndmp_listen(int port)
{
    Daemon &d = daemon();
    if (!cvcf__local_component_exists(kCompNdmpd)) {
        log_msg(0, DMN_SVC_ERROR, 0, "can't find the NDMP daemon executable");
        return -1;
    }
    int e = 0;
    cap_total = cap_setting("KDNDMPD_LOGIN_CAP", kAwaitingLoginCap);
    cap_per_address = cap_setting("KDNDMPD_LOGIN_CAP_PER_ADDRESS", kAwaitingLoginCapPerAddress);
    if (port == 0 && !nd__get_service_port("ndmp", kTcp, &port, &e)) port = 0;
    if (port == 0) port = kNdmpDefaultPort;
    int err = 0;
    if (!qtl__listen(QTL_LISTEN_OPEN | QTL_LISTEN_SOCK_BUF, &d.ndmp_listener, port, port, nullptr,
                     -1, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "can't listen for NDMP connections");
        return 0;
    }
    if (!qtl__add_listen_ev(d.ndmp_listener, ndmp_accept, "NDMP accept connection event", &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "can't add listen events for NDMP connections");
        qtl__listen(QTL_LISTEN_CLOSE, &d.ndmp_listener, 0, 0, nullptr, -1, &e);
        return 0;
    }
    log_listen_ifaces(d.ndmp_listener, "listening for NDMP connections", DMN_SVC_INFO);
    return 1;
}

} // namespace kd::svc
