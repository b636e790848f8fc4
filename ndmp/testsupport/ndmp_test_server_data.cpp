// The NDMP test server's data service with a real backup stream (see
// ndmp_test_server_data.h).
#include "ndmp/testsupport/ndmp_test_server_data.h"
#include "ndmp/testsupport/ndmp_test_server_client.h"
#include "ndmp/testsupport/ndmp_test_server_mover.h"
#include "ndmp/common/xdr/ndmp_xdr_extensions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kd_test
{

namespace
{

// Wire values of version 4.
constexpr uint32_t kIdle = 0, kActive = 1, kHalted = 2, kConnected = 4;
constexpr uint32_t kHaltSuccessful = 1, kHaltAborted = 2, kHaltInternal = 3;
constexpr uint32_t kConnectErr = 23;
constexpr uint32_t kFileDir = 0, kFileReg = 4, kFileLink = 5, kFileOther = 8;

struct Data {
    uint32_t state = kIdle, halt_reason = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint64_t bytes = 0;
    pid_t helper = -1;
    int report_fd = -1;
    int fd = -1; // the data connection made at DATA_CONNECT, until a stream takes it
};

Data g_data;
// The tree of the last backup started, which a restart streams again.
std::string g_last_tree;
int g_last_factor = 20;
// The file-history position its nodes were reported with, by node.
struct Reported {
    uint64_t node, position;
    std::string name;
};
std::vector<Reported> g_last_nodes;

void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

ndmp_u_quad quad(uint64_t v)
{
    return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

void halt(ndmp_connection *c, uint32_t reason)
{
    Data &d = g_data;
    if (d.report_fd >= 0) close(d.report_fd);
    d.report_fd = -1;
    if (d.helper > 0) {
        if (reason == kHaltAborted) kill(d.helper, SIGKILL);
        waitpid(d.helper, nullptr, 0);
    }
    d.helper = -1;
    // A service halted before it started still holds the connection it
    // made at DATA_CONNECT: the peer sees it close.
    if (d.fd >= 0) close(d.fd);
    d.fd = -1;
    d.state = kHalted;
    d.halt_reason = reason;
    std::printf("data halted %u after %llu bytes\n", reason,
                static_cast<unsigned long long>(d.bytes));
    std::fflush(stdout);
    ndmp_notify_halted_post p{reason};
    ndmpSendRequest(c, 0x501, 0, &p, nullptr);
}

uint32_t file_type(mode_t m)
{
    if (S_ISDIR(m)) return kFileDir;
    if (S_ISREG(m)) return kFileReg;
    if (S_ISLNK(m)) return kFileLink;
    return kFileOther;
}

struct Found {
    std::string name;
    uint64_t node, parent;
    struct stat st;
    bool own_node; // a node report goes with it
};

// The tree's entries, directories breadth first, each directory's entries
// after a "." of its own, as a filer reports them: the client groups the
// entries by those "." reports, not by parent numbers. A subdirectory's
// node is reported with its name; only the top's goes with its ".".
void walk(const std::string &top, std::vector<Found> *out)
{
    struct stat st {
    };
    if (lstat(top.c_str(), &st) != 0) return;
    std::vector<std::pair<std::string, struct stat>> dirs{{top, st}};
    for (size_t i = 0; i < dirs.size(); i++) {
        const std::string dir = dirs[i].first;
        const struct stat here = dirs[i].second;
        out->push_back({".", here.st_ino, here.st_ino, here, i == 0});
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) continue;
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            const std::string path = dir + "/" + e->d_name;
            struct stat s {
            };
            if (lstat(path.c_str(), &s) != 0) continue;
            out->push_back({e->d_name, s.st_ino, here.st_ino, s, true});
            if (S_ISDIR(s.st_mode)) dirs.push_back({path, s});
        }
        closedir(d);
    }
}

// Posts the tree's history; a restart (from not 0) posts only the nodes
// past the one it restarts from: the client kept the rest.
void post_history(ndmp_connection *c, const std::vector<Found> &found, uint64_t from)
{
    for (const Found &f : found) {
        if (from != 0) break;
        ndmp_file_name name{};
        name.fs_type = 0;
        name.u.unix_name = const_cast<char *>(f.name.c_str());
        ndmp_dir d{1, &name, quad(f.node), quad(f.parent)};
        ndmp_fh_add_dir_post p{1, &d};
        ndmpSendRequest(c, 0x704, 0, &p, nullptr);
    }
    uint64_t position = 1;
    if (from == 0) g_last_nodes.clear();
    for (const Found &f : found) {
        if (!f.own_node) continue;
        const uint64_t at = position;
        position += 512 + ((static_cast<uint64_t>(f.st.st_size) + 511) / 512) * 512;
        if (from == 0) g_last_nodes.push_back({f.node, at, f.name});
        if (at <= from) continue;
        ndmp_file_stat st{};
        st.fs_type = 0;
        st.ftype = file_type(f.st.st_mode);
        st.mtime = static_cast<uint32_t>(f.st.st_mtime);
        st.atime = static_cast<uint32_t>(f.st.st_atime);
        st.ctime = static_cast<uint32_t>(f.st.st_ctime);
        st.owner = f.st.st_uid;
        st.group = f.st.st_gid;
        st.fattr = f.st.st_mode & 07777;
        st.size = quad(static_cast<uint64_t>(f.st.st_size));
        st.links = static_cast<uint32_t>(f.st.st_nlink);
        ndmp_node n{1, &st, quad(f.node), quad(at)};
        ndmp_fh_add_node_post p{1, &n};
        ndmpSendRequest(c, 0x705, 0, &p, nullptr);
    }
}

// The helper: tar's output of top to the mover, less its first skip bytes
// (those a restarted backup's tape holds already); reports the stream's
// byte count, skipped bytes included (8 bytes), on report, or nothing on
// failure.
[[noreturn]] void run_helper(const std::string &top, int factor, int report, int connected,
                             uint64_t skip)
{
    // The connection DATA_CONNECT made, or (a restart streaming again) a
    // new one to the same address.
    int s = connected;
    if (s < 0) {
        s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(g_data.ip);
        to.sin_port = htons(g_data.port);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) _exit(1);
    }
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) _exit(1);
    const pid_t tar = fork();
    if (tar == 0) {
        dup2(pipe_fd[1], 1);
        close(pipe_fd[0]);
        const std::string b = std::to_string(factor);
        execlp("tar", "tar", "-b", b.c_str(), "-cf", "-", "-C", top.c_str(), ".",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_fd[1]);
    uint64_t total = 0;
    char buf[65536];
    ssize_t n;
    while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) {
        ssize_t done = 0;
        if (skip > 0) {
            done = static_cast<ssize_t>(std::min<uint64_t>(skip, static_cast<uint64_t>(n)));
            skip -= static_cast<uint64_t>(done);
        }
        total += static_cast<uint64_t>(n);
        for (; done < n;) {
            const ssize_t w = write(s, buf + done, static_cast<size_t>(n - done));
            if (w <= 0) _exit(1);
            done += w;
        }
    }
    int status = 0;
    waitpid(tar, &status, 0);
    close(s);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || skip > 0) _exit(1);
    if (write(report, &total, sizeof total) != sizeof total) _exit(1);
    _exit(0);
}

void stream(ndmp_connection *c, const std::string &top, int factor, uint64_t skip = 0,
            uint64_t from = 0);

// Closes every descriptor from 3 up but a and b (-1: none). The helper
// keeps only what it uses: a copy of the server's own, the mover's data
// connection above all, would hold that connection open after the mover
// closed it (halted on a failed write), and the stream would wait on it
// for ever instead of failing.
void close_all_but(int a, int b)
{
    unsigned from = 3;
    for (const int k : {std::min(a, b), std::max(a, b)}) {
        if (k < 0 || unsigned(k) < from) continue;
        if (unsigned(k) > from) close_range(from, unsigned(k) - 1, 0);
        from = unsigned(k) + 1;
    }
    close_range(from, ~0u, 0);
}

void start_backup(ndmp_connection *c, const ndmp_data_start_backup_request &q)
{
    std::string top;
    int factor = 20;
    for (uint32_t i = 0; i < q.env_len; i++) {
        if (std::strcmp(q.env_val[i].name, "FILESYSTEM") == 0) top = q.env_val[i].value;
        // The system's own data service is told its tree in a BEGINTREE
        // group instead.
        if (top.empty() && std::strcmp(q.env_val[i].name, "NAME") == 0) top = q.env_val[i].value;
        if (std::strcmp(q.env_val[i].name, "DATA_BLOCK_SIZE") == 0)
            factor = std::atoi(q.env_val[i].value) * 2;
    }
    std::printf("data backup %s of %s\n", q.bu_type, top.c_str());
    for (uint32_t i = 0; i < q.env_len; i++)
        std::printf("data env %s=%s\n", q.env_val[i].name, q.env_val[i].value);
    std::fflush(stdout);
    stream(c, top, factor);
}

void stream(ndmp_connection *c, const std::string &top, int factor, uint64_t skip, uint64_t from)
{
    Data &d = g_data;
    if (d.state != kConnected || top.empty() || factor <= 0) {
        reply_error(c, NDMP_ILLEGAL_STATE_ERR);
        return;
    }
    int report[2];
    if (pipe(report) != 0) {
        reply_error(c, NDMP_IO_ERR);
        return;
    }
    std::fflush(stdout);
    const pid_t helper = fork();
    if (helper == 0) {
        close(report[0]);
        close_all_but(report[1], d.fd);
        run_helper(top, factor, report[1], d.fd, skip);
    }
    close(report[1]);
    if (d.fd >= 0) close(d.fd);
    d.fd = -1;
    g_last_tree = top;
    g_last_factor = factor;
    d.helper = helper;
    d.report_fd = report[0];
    d.state = kActive;
    d.bytes = 0;
    reply_error(c, NDMP_NO_ERR);
    std::vector<Found> found;
    walk(top, &found);
    post_history(c, found, from);
}

// A restart goes on from the node the client names, a file whose data
// starts before the offset its tape stands at; the stream resumes at that
// offset, so that the image on tape is the tree's stream unbroken, and the
// nodes past the restart node are reported again. A node the last backup
// reported must come with the position it was reported at; one it never
// reported (a client's history made up by a test) is taken at its word.
void restart(ndmp_connection *c, uint64_t offset, uint64_t node, uint64_t fh)
{
    const auto at = std::find_if(g_last_nodes.begin(), g_last_nodes.end(),
                                 [&](const Reported &r) { return r.node == node; });
    if ((at != g_last_nodes.end() && at->position != fh) || fh == 0 || fh > offset) {
        std::printf("data restart refused\n");
        std::fflush(stdout);
        reply_error(c, NDMP_ILLEGAL_ARGS_ERR);
        return;
    }
    if (at != g_last_nodes.end())
        std::printf("data restart from %s at %llu\n", at->name.c_str(),
                    static_cast<unsigned long long>(fh));
    else
        std::printf("data restart from node %llu at %llu\n", static_cast<unsigned long long>(node),
                    static_cast<unsigned long long>(fh));
    stream(c, g_last_tree, g_last_factor, offset, fh);
}

void state(ndmp_connection *c)
{
    const Data &d = g_data;
    ndmp_data_get_state_reply r{};
    r.operation = d.state == kIdle ? 0 : 1;
    r.state = d.state;
    r.halt_reason = d.state == kHalted ? d.halt_reason : 0;
    r.bytes_processed = quad(d.bytes);
    r.data_connection_addr.addr_type = NDMP_ADDR_LOCAL;
    ndmpSendReply(c, 0, &r);
}

} // namespace

bool ndmp_test_server_data_request(ndmp_connection *c, uint32_t code, void *body)
{
    if (!ndmp_test_server_tape_mover() || ndmpGetVersion(c) < 4) return false;
    Data &d = g_data;
    switch (code) {
    case 0x400:
        state(c);
        return true;
    case 0x401:
        start_backup(c, *static_cast<ndmp_data_start_backup_request *>(body));
        return true;
    case 0x20500504u: {
        auto *q = static_cast<ndmp_bre_restart_backup_request *>(body);
        const auto u64 = [](ndmp_u_quad v) { return uint64_t{v.high} << 32 | v.low; };
        const uint64_t offset = u64(q->bytes_moved), node = u64(q->position.u.node.node),
                       fh = u64(q->position.u.node.fh_info);
        std::printf("bre restart %.*s %llu type %u node %llu fh %llu\n",
                    static_cast<int>(q->context.context_len), q->context.context_val,
                    static_cast<unsigned long long>(offset), q->position.type,
                    static_cast<unsigned long long>(node), static_cast<unsigned long long>(fh));
        restart(c, offset, node, fh);
        return true;
    }
    case 0x403:
        std::printf("data abort\n");
        // Connected but never started halts too, as a real data service
        // does: a controller's clean-up waits for that halt.
        if (d.state == kActive || d.state == kConnected) halt(c, kHaltAborted);
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0x407:
        std::printf("data stop\n");
        if (d.state != kHalted) {
            reply_error(c, NDMP_ILLEGAL_STATE_ERR);
            return true;
        }
        if (d.fd >= 0) close(d.fd);
        d = Data{};
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0x40A: {
        // Connects at once, as a data service does: the mover sees the
        // connection before a backup or a recover is started.
        // A local address is this server's own mover.
        const ndmp_addr &a = static_cast<ndmp_data_connect_request *>(body)->addr;
        const int local = ndmp_test_server_mover_local_port();
        const bool tcp = a.addr_type == NDMP_ADDR_TCP && a.u.tcp.tcp_len >= 1;
        if ((!tcp && (a.addr_type != NDMP_ADDR_LOCAL || local < 0)) || d.state != kIdle) {
            reply_error(c, NDMP_ILLEGAL_ARGS_ERR);
            return true;
        }
        const uint32_t ip = tcp ? a.u.tcp.tcp_val[0].ip_addr : INADDR_LOOPBACK;
        const uint16_t port = tcp ? a.u.tcp.tcp_val[0].port : static_cast<uint16_t>(local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(ip);
        to.sin_port = htons(port);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            if (fd >= 0) close(fd);
            reply_error(c, kConnectErr);
            return true;
        }
        d.fd = fd;
        d.ip = ip;
        d.port = port;
        d.state = kConnected;
        std::printf("data connect %u\ndata connected\n", d.port);
        std::fflush(stdout);
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    default:
        return false;
    }
}

int ndmp_test_server_data_fd()
{
    return g_data.state == kActive ? g_data.report_fd : -1;
}

void ndmp_test_server_data_pump(ndmp_connection *c)
{
    Data &d = g_data;
    uint64_t total = 0;
    ssize_t n;
    do
        n = read(d.report_fd, &total, sizeof total);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof total)) d.bytes = total;
    halt(c, n == static_cast<ssize_t>(sizeof total) ? kHaltSuccessful : kHaltInternal);
}

int ndmp_test_server_data_take_connection()
{
    Data &d = g_data;
    if (d.state != kConnected || d.fd < 0) return -1;
    const int fd = d.fd;
    d.fd = -1;
    d.state = kActive;
    d.bytes = 0;
    return fd;
}

void ndmp_test_server_data_halt(ndmp_connection *c, bool success)
{
    halt(c, success ? kHaltSuccessful : kHaltInternal);
}

void ndmp_test_server_data_reset()
{
    Data &d = g_data;
    if (d.report_fd >= 0) close(d.report_fd);
    if (d.fd >= 0) close(d.fd);
    if (d.helper > 0) {
        kill(d.helper, SIGKILL);
        waitpid(d.helper, nullptr, 0);
    }
    d = Data{};
}

} // namespace kd_test
