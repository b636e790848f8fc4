// The NDMP listener: each accepted connection is handed to a kdndmpd of
// its own, which takes the socket over by its descriptor number.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/util/tools.h"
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

// The text of the socket's peer or local address; empty when unknown.
std::string address_text(int sock, bool local)
{
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    char text[160] = "";
    auto *sa = reinterpret_cast<sockaddr *>(&a);
    if ((local ? getsockname(sock, sa, &length) : getpeername(sock, sa, &length)) != 0) return "";
    return dmn__peer_text(sa, length, text, sizeof text);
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
    std::vector<std::string> words{first, "-s", std::to_string(sock)};
    if (size != 0) {
        words.emplace_back("-S");
        words.push_back(std::to_string(size));
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // The child owns the same socket: the one descriptor it inherits.
    int flags = fcntl(sock, F_GETFD);
    int pid = 0;
    bool started = flags >= 0 && fcntl(sock, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    int none[3] = {-1, -1, -1};
    if (started)
        started = cvu__spawn(path, argv.data(), none, nullptr, &pid, &e) != 0;
    else
        e = ER_SYSTEM_BASE + errno;
    if (!started) {
        log_msg(0, DMN_SVC_ERROR, e, "couldn't launch %s NDMP daemon", kProduct);
        ns__close(sock, &e);
        return;
    }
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
