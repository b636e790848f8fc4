// A stand-in for a daemon the service daemon starts (kdrobotd, kdixd, ...):
// installed under a component's name, it behaves as the qualifier it is
// started with says, so that tests see each way a daemon can answer its
// start.
//   "...ipc..."    writes "IPC" (a daemon of local IPC only)
//   "...empty..."  writes nothing
//   otherwise      listens on a loopback port and writes its interface list
// and then closes its output and stays until it is stopped, or, when it
// listens, until a connection comes (then it exits 0). With "...single..."
// it first takes the lock <qualifier>.lock in KD_STANDIN_DIR and exits 5,
// as a daemon that finds itself already running, when another holds it.
// Started with "-s <fd>", as the NDMP daemon is for one connection, it
// writes its arguments, one a line, and "peer" when the descriptor is a
// connected socket, to ndmpd.args in KD_STANDIN_DIR, then "N" on the socket,
// and exits.
// With "...slow..." it reports nothing until a writer has opened and closed
// the FIFO <qualifier>.fifo in KD_STANDIN_DIR, so that a test holds its start
// as long as it likes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/memory/memory.h"
#include "platform/network/network_database.h"

namespace
{

constexpr int kAlreadyRunning = 5;

void close_output()
{
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
}

void stay()
{
    for (;;)
        pause();
}

} // namespace

int handed_socket(int argc, char **argv)
{
    int fd = -1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-s") == 0) fd = std::atoi(argv[i + 1]);
    const char *dir = std::getenv("KD_STANDIN_DIR");
    std::string text;
    for (int i = 0; i < argc; ++i)
        text += std::string(argv[i]) + "\n";
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0) text += "peer\n";
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/ndmpd.args";
    std::string part = path + ".part";
    FILE *out = std::fopen(part.c_str(), "w");
    if (out == nullptr) return 1;
    std::fputs(text.c_str(), out);
    std::fclose(out);
    std::rename(part.c_str(), path.c_str());
    if (write(fd, "N", 1) != 1) return 1;
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-s") == 0) return handed_socket(argc, argv);
    std::string qualifier = argc > 1 ? argv[argc - 1] : "";
    if (qualifier.find("single") != std::string::npos) {
        const char *dir = std::getenv("KD_STANDIN_DIR");
        std::string lock = std::string(dir != nullptr ? dir : "/tmp") + "/" + qualifier + ".lock";
        int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return kAlreadyRunning;
    }
    if (qualifier.find("slow") != std::string::npos) {
        const char *dir = std::getenv("KD_STANDIN_DIR");
        std::string fifo = std::string(dir != nullptr ? dir : "/tmp") + "/" + qualifier + ".fifo";
        int fd = open(fifo.c_str(), O_RDONLY);
        char byte = 0;
        while (fd >= 0 && read(fd, &byte, 1) > 0) {
        }
        if (fd >= 0) close(fd);
    }
    if (qualifier.find("ipc") != std::string::npos) {
        std::fputs("IPC\n", stdout);
        std::fflush(stdout);
        close_output();
        stay();
    }
    if (qualifier.find("empty") != std::string::npos) {
        close_output();
        stay();
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 1;
    mm__init();
    nd__init();
    nd_iface_list list{};
    list.count = 1;
    std::strcpy(list.entries[0].name, "00-00-00-00-00-01");
    list.entries[0].up = 1;
    int err = 0;
    nd__init_loopback(&list.entries[0].address, ND_FAMILY_INET);
    nd__set_port_number(&list.entries[0].address, ntohs(a.sin_port), &err);
    char *text = nd__encode_iface_list(&list);
    if (text == nullptr) return 1;
    std::printf("%s\n", text);
    std::fflush(stdout);
    close_output();
    int c = accept(s, nullptr, nullptr);
    if (c >= 0) close(c);
    return 0;
}
