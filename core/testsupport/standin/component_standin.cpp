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
//
// When KD_STANDIN_DIR holds <program>.job, it is a job program (kdexec,
// kdtar, ...) instead: it writes its argument vector, one argument a line,
// to <program>.args (whole, replacing an earlier run's) and exits with the
// status the .job file holds (0 when empty), or with "signal N" there ends
// by signal N.
//
// When KD_STANDIN_DIR holds <program>.serve (program: the name it is
// installed under), it is that domain daemon instead, whatever its
// qualifier: <name> below is the program, "-" and the qualifier when there
// is one. It takes the lock <name>.lock and exits 5 when another instance
// holds it; listens on the loopback address and writes its interface list
// to its output, which it closes; writes its arguments, one a line, to
// <name>.args and its pid to <name>.pid; when <program>.find names a path
// ("%q" standing for the qualifier) it writes "found" or "missing" to
// <name>.found; then serves the connections that come with the connection
// manager's accepting half, appending each SET_FLAGS request's flags to
// <name>.flags ("0x4", one a line) before answering. SIGTERM ends it with
// the status <program>.exit holds (0 without the file), after appending
// that status to <name>.exits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>

#include "core/messaging/connection_manager.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "testsupport/loopback_listener.h"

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

std::string standin_dir()
{
    const char *dir = std::getenv("KD_STANDIN_DIR");
    return dir != nullptr ? dir : "/tmp";
}

std::string read_text(const std::string &path)
{
    std::string text;
    FILE *in = std::fopen(path.c_str(), "r");
    if (in == nullptr) return text;
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        text.append(buf, n);
    std::fclose(in);
    return text;
}

// Whole or not at all: the test reads the file as soon as it appears.
void write_text(const std::string &path, const std::string &text)
{
    std::string part = path + ".part";
    FILE *out = std::fopen(part.c_str(), "w");
    if (out == nullptr) return;
    std::fputs(text.c_str(), out);
    std::fclose(out);
    std::rename(part.c_str(), path.c_str());
}

void append_text(const std::string &path, const std::string &text)
{
    FILE *out = std::fopen(path.c_str(), "a");
    if (out == nullptr) return;
    std::fputs(text.c_str(), out);
    std::fclose(out);
}

std::string leaf_of(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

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

void serve_requests(cvd_connection *c, const std::string &flags_file)
{
    int err = 0;
    while (cvd__read(c, &err)) {
        const ns_header *h = cvd__reply_header(c);
        if (h->module == CVD_MODULE_CVD && h->message == CVD__SET_FLAGS_REQ_MT &&
            h->length >= NS_HEADER_SIZE + 4) {
            const unsigned char *b = cvd__reply_body(c);
            char line[32];
            std::snprintf(line, sizeof line, "0x%x\n",
                          static_cast<unsigned>(static_cast<uint32_t>(b[0]) << 24 |
                                                static_cast<uint32_t>(b[1]) << 16 |
                                                static_cast<uint32_t>(b[2]) << 8 | b[3]));
            append_text(flags_file, line);
            cvd__send_status(c, 0, nullptr, &err);
        } else {
            cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, &err);
        }
    }
}

int domain_daemon(int argc, char **argv)
{
    const std::string dir = standin_dir(), program = leaf_of(argv[0]);
    const std::string qualifier = argc > 1 ? argv[argc - 1] : "";
    const std::string name = dir + "/" + program + (qualifier.empty() ? "" : "-" + qualifier);
    int lock = open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) return kAlreadyRunning;
    // SIGTERM is taken from a descriptor of its own between connections.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int term_fd = signalfd(-1, &term, SFD_CLOEXEC);
    cvd__init();
    int port = 0, err = 0;
    int listener = listen_on_loopback(&port);
    if (term_fd < 0 || listener < 0 || !report_port(port)) return 1;
    close_output();
    std::string args;
    for (int i = 0; i < argc; ++i)
        args += std::string(argv[i]) + "\n";
    write_text(name + ".args", args);
    write_text(name + ".pid", std::to_string(getpid()) + "\n");
    std::string find = read_text(dir + "/" + program + ".find");
    if (!find.empty()) {
        if (find.back() == '\n') find.pop_back();
        for (size_t at = find.find("%q"); at != std::string::npos; at = find.find("%q", at))
            find.replace(at, 2, qualifier);
        write_text(name + ".found", access(find.c_str(), F_OK) == 0 ? "found\n" : "missing\n");
    }
    cvd_server_ident mine{"KDN domain daemon stand-in", CVD_SERVER_MAX_BODY, "", 0};
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {term_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) break;
        cvd_connection *c = nullptr;
        if (!cvd__accept(listener, CVD_SERVER_MAX_BODY, &c, &err)) continue;
        if (cvd__serve_handshake(c, &mine, &err)) serve_requests(c, name + ".flags");
        cvd__disconnect(c, &err);
    }
    int status = std::atoi(read_text(dir + "/" + program + ".exit").c_str());
    append_text(name + ".exits", std::to_string(status) + "\n");
    return status;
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

// A job program: its arguments recorded, the status it is told.
int job_program(int argc, char **argv)
{
    const std::string name = standin_dir() + "/" + leaf_of(argv[0]);
    std::string args;
    for (int i = 0; i < argc; ++i)
        args += std::string(argv[i]) + "\n";
    write_text(name + ".args", args);
    const std::string told = read_text(name + ".job");
    if (told.rfind("signal ", 0) == 0) {
        signal(std::atoi(told.c_str() + 7), SIG_DFL);
        raise(std::atoi(told.c_str() + 7));
    }
    return std::atoi(told.c_str());
}

int main(int argc, char **argv)
{
    if (access((standin_dir() + "/" + leaf_of(argv[0]) + ".job").c_str(), F_OK) == 0)
        return job_program(argc, argv);
    if (access((standin_dir() + "/" + leaf_of(argv[0]) + ".serve").c_str(), F_OK) == 0)
        return domain_daemon(argc, argv);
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
    int listening_port = 0;
    const int s = kd_test::listen_on_loopback(4, &listening_port);
    if (s < 0) return 1;
    mm__init();
    nd__init();
    nd_iface_list list{};
    list.count = 1;
    std::strcpy(list.entries[0].name, "00-00-00-00-00-01");
    list.entries[0].up = 1;
    int err = 0;
    nd__init_loopback(&list.entries[0].address, ND_FAMILY_INET);
    nd__set_port_number(&list.entries[0].address, listening_port, &err);
    char *text = nd__encode_iface_list(&list);
    if (text == nullptr) return 1;
    std::printf("%s\n", text);
    std::fflush(stdout);
    close_output();
    int c = accept(s, nullptr, nullptr);
    if (c >= 0) close(c);
    return 0;
}
