// The NDMP test server's data service on the restore side (see
// ndmp_test_server_restore.h).
#include "ndmp/testsupport/ndmp_test_server_restore.h"
#include "ndmp/testsupport/ndmp_test_server_client.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kd_test
{

namespace
{

constexpr uint32_t kHaltSuccessful = 1, kHaltInternalError = 3;
constexpr uint32_t kConnectErr = 23;

struct Restore {
    int data_fd = -1;
    pid_t tar = -1;
};

Restore g_restore;

void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

void connect_to_mover(ndmp_connection *c, const ndmp_data_connect_request &q)
{
    if (q.addr.addr_type != NDMP_ADDR_TCP || q.addr.u.tcp.tcp_len < 1 || g_restore.data_fd >= 0) {
        reply_error(c, NDMP_ILLEGAL_ARGS_ERR);
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(q.addr.u.tcp.tcp_val[0].ip_addr);
    a.sin_port = htons(q.addr.u.tcp.tcp_val[0].port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        reply_error(c, kConnectErr);
        return;
    }
    g_restore.data_fd = fd;
    std::printf("data connected\n");
    std::fflush(stdout);
    reply_error(c, NDMP_NO_ERR);
}

void start_tar(ndmp_connection *c, const ndmp_data_start_recover_request &q)
{
    Restore &r = g_restore;
    const char *dir = q.nlist_len > 0 ? q.nlist_val[0].destination_dir : nullptr;
    for (uint32_t i = 0; i < q.env_len; ++i) {
        std::printf("data env %s=%s\n", q.env_val[i].name, q.env_val[i].value);
        if (!dir && std::strcmp(q.env_val[i].name, "AS") == 0) dir = q.env_val[i].value;
    }
    if (r.data_fd < 0 || r.tar >= 0 || dir == nullptr || dir[0] != '/') {
        reply_error(c, NDMP_ILLEGAL_STATE_ERR);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, r.data_fd, 0);
    const std::string d = dir;
    char *argv[] = {const_cast<char *>("tar"),     const_cast<char *>("-xf"),
                    const_cast<char *>("-"),       const_cast<char *>("-C"),
                    const_cast<char *>(d.c_str()), nullptr};
    const int rc = posix_spawnp(&r.tar, "tar", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(r.data_fd);
    r.data_fd = -1;
    if (rc != 0) {
        r.tar = -1;
        reply_error(c, NDMP_IO_ERR);
        return;
    }
    std::printf("data tar started %s\n", dir);
    std::fflush(stdout);
    reply_error(c, NDMP_NO_ERR);
}

} // namespace

bool ndmp_test_server_restore_request(ndmp_connection *c, uint32_t code, void *body)
{
    if (ndmp_test_server_value("tape-mover", nullptr) == nullptr || ndmpGetVersion(c) < 4)
        return false;
    if (code == 0x40A) {
        connect_to_mover(c, *static_cast<ndmp_data_connect_request *>(body));
        return true;
    }
    if (code == 0x402 && g_restore.data_fd >= 0) {
        start_tar(c, *static_cast<ndmp_data_start_recover_request *>(body));
        return true;
    }
    return false;
}

bool ndmp_test_server_restore_running()
{
    return g_restore.tar >= 0;
}

void ndmp_test_server_restore_check(ndmp_connection *c)
{
    int status = 0;
    if (g_restore.tar < 0 || waitpid(g_restore.tar, &status, WNOHANG) != g_restore.tar) return;
    g_restore.tar = -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("data tar status %d\n", code);
    std::fflush(stdout);
    ndmp_notify_halted_post p{code == 0 ? kHaltSuccessful : kHaltInternalError};
    ndmpSendRequest(c, 0x501, 0, &p, nullptr);
}

} // namespace kd_test
