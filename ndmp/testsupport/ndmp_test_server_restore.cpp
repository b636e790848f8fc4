// The NDMP test server's data service on the restore side (see
// ndmp_test_server_restore.h).
#include "ndmp/testsupport/ndmp_test_server_restore.h"
#include "ndmp/testsupport/ndmp_test_server_client.h"
#include "ndmp/testsupport/ndmp_test_server_mover.h"
#include "ndmp/testsupport/ndmp_test_server_data.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/processes/program_manager.h"

extern char **environ;

namespace kd_test
{

namespace
{

struct Restore {
    pid_t tar = -1;
    int ended_fd = -1; // readable when tar has ended (a process descriptor)
};

Restore g_restore;

void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

void start_tar(ndmp_connection *c, const ndmp_data_start_recover_request &q)
{
    Restore &r = g_restore;
    const char *dir = q.nlist_len > 0 ? q.nlist_val[0].destination_dir : nullptr;
    if (dir != nullptr && dir[0] != '/') dir = nullptr;
    // tar reads its stream in records of the data block size (KiB, two
    // 512-byte blocks each), as the backup wrote it; its own 10 KiB default
    // would take a read per 10 KiB off the socket.
    long factor = 128;
    for (uint32_t i = 0; i < q.env_len; ++i) {
        std::printf("data env %s=%s\n", q.env_val[i].name, q.env_val[i].value);
        // Where to restore: AS, or PREFIX as other controllers name it.
        if (!dir && (std::strcmp(q.env_val[i].name, "AS") == 0 ||
                     std::strcmp(q.env_val[i].name, "PREFIX") == 0))
            dir = q.env_val[i].value;
        if (std::strcmp(q.env_val[i].name, "DATA_BLOCK_SIZE") == 0) {
            const long kib = std::strtol(q.env_val[i].value, nullptr, 10);
            if (kib > 0 && kib <= 1024) factor = kib * 2;
        }
    }
    if (r.tar >= 0 || dir == nullptr || dir[0] != '/') {
        reply_error(c, NDMP_ILLEGAL_STATE_ERR);
        return;
    }
    const int data_fd = ndmp_test_server_data_take_connection();
    if (data_fd < 0) {
        reply_error(c, NDMP_ILLEGAL_STATE_ERR);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, data_fd, 0);
    const std::string d = dir;
    const std::string b = std::to_string(factor);
    char *argv[] = {const_cast<char *>("tar"),     const_cast<char *>("-b"),
                    const_cast<char *>(b.c_str()), const_cast<char *>("-xf"),
                    const_cast<char *>("-"),       const_cast<char *>("-C"),
                    const_cast<char *>(d.c_str()), nullptr};
    const int rc = posix_spawnp(&r.tar, "tar", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(data_fd);
    if (rc != 0) {
        r.tar = -1;
        ndmp_test_server_data_halt(c, false);
        reply_error(c, NDMP_IO_ERR);
        return;
    }
    int err = 0;
    pr__open_pid_handle(static_cast<int>(r.tar), &r.ended_fd, &err);
    std::printf("data tar started %s\n", dir);
    std::fflush(stdout);
    reply_error(c, NDMP_NO_ERR);
    std::printf("data tar answered\n");
    std::fflush(stdout);
    // The whole stream from its start, as a data service asks when it
    // restores without direct access: a mover that keeps to the protocol
    // sends nothing until the DMA has passed this on with MOVER_READ.
    if (ndmp_test_server_option("data-read")) {
        ndmp_notify_data_read_post p{{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
        ndmpSendRequest(c, 0x505, 0, &p, nullptr);
    }
}

} // namespace

bool ndmp_test_server_restore_request(ndmp_connection *c, uint32_t code, void *body)
{
    if (!ndmp_test_server_tape_mover() || ndmpGetVersion(c) < 4) return false;
    if (code == 0x402) {
        start_tar(c, *static_cast<ndmp_data_start_recover_request *>(body));
        return true;
    }
    return false;
}

bool ndmp_test_server_restore_running()
{
    return g_restore.tar >= 0;
}

int ndmp_test_server_restore_fd()
{
    return g_restore.tar >= 0 ? g_restore.ended_fd : -1;
}

void ndmp_test_server_restore_check(ndmp_connection *c)
{
    int status = 0;
    if (g_restore.tar < 0 || waitpid(g_restore.tar, &status, WNOHANG) != g_restore.tar) return;
    g_restore.tar = -1;
    if (g_restore.ended_fd >= 0) close(g_restore.ended_fd);
    g_restore.ended_fd = -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("data tar status %d\n", code);
    std::fflush(stdout);
    ndmp_test_server_data_halt(c, code == 0);
}

} // namespace kd_test
