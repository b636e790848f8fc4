// Outside NDMP tools for the tests (see ndmp_peers.h).
#include "ndmp/testsupport/ndmp_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/taken_ports.h"

namespace kd_test
{

namespace
{

bool executable(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

std::string in_path(const char *tool)
{
    for (const char *dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string p = std::string(dir) + "/" + tool;
        if (executable(p)) return p;
    }
    return {};
}

// One direction of a relayed connection cut into its units: NDMP record
// fragments (a 4-byte mark, then its length) and TLS records (type 20 to
// 23, major version 3, then a 2-byte length after the 5-byte header), so
// that the TLS a login ran through can be left out of a dump.
struct UnitCutter {
    std::string held; // the start of a unit not yet told apart
    size_t left = 0;  // bytes of the current unit still to come
    bool tls = false;

    // The bytes of in that belong to NDMP records.
    std::string plain(const std::string &in)
    {
        std::string out;
        for (char ch : in) {
            if (left > 0) {
                if (!tls) out.push_back(ch);
                --left;
                continue;
            }
            held.push_back(ch);
            if (held.size() < 5) continue;
            const auto b = [&](size_t i) { return static_cast<unsigned char>(held[i]); };
            tls = b(0) >= 20 && b(0) <= 23 && b(1) == 3 && b(2) <= 4;
            const size_t unit = tls ? 5 + (size_t(b(3)) << 8 | b(4))
                                    : 4 + ((size_t(b(0)) & 0x7F) << 24 | size_t(b(1)) << 16 |
                                           size_t(b(2)) << 8 | b(3));
            if (unit < held.size()) { // an empty fragment: its fifth byte starts the next
                out += held.substr(0, unit);
                held.erase(0, unit);
                continue;
            }
            if (!tls) out += held;
            left = unit - held.size();
            held.clear();
        }
        return out;
    }
};

} // namespace

std::string ndmjob_root()
{
    if (const char *root = getenv("KD_NDMJOB_ROOT")) return root;
    const char *cache = getenv("XDG_CACHE_HOME");
    std::string base = cache != nullptr
                           ? cache
                           : std::string(getenv("HOME") ? getenv("HOME") : "/root") + "/.cache";
    return base + "/keldrin/amanda-common";
}

std::string ndmjob_missing()
{
    std::string path = ndmjob_root() + "/usr/lib/amanda/ndmjob";
    if (!executable(path)) return "ndmjob is not at " + path + ": run scripts/install-deps.sh";
    return {};
}

std::string dissector_missing()
{
    if (in_path("tshark").empty() || in_path("text2pcap").empty())
        return "tshark or text2pcap is missing: run scripts/install-deps.sh";
    return {};
}

int free_port()
{
    TakenPorts ports;
    return ports.take(1);
}

bool start_ndmjob(OutsideProgram &peer, int port)
{
    std::string root = ndmjob_root();
    if (!peer.start(root + "/usr/lib/amanda/ndmjob",
                    {"-o", "test-daemon", "-p", std::to_string(port)},
                    {"LD_LIBRARY_PATH=" + root + "/usr/lib/x86_64-linux-gnu/amanda"}))
        return false;
    return peer.wait_line("READY");
}

NdmpRelay::NdmpRelay(int target_port) : target_port_(target_port)
{
    listen_fd_ = listen_on_loopback(1, &port_);
    thread_ = std::thread([this] { run(); });
}

NdmpRelay::~NdmpRelay()
{
    finish();
}

void NdmpRelay::finish()
{
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

void NdmpRelay::run()
{
    if (listen_fd_ < 0) return;
    pollfd l{listen_fd_, POLLIN, 0};
    if (poll(&l, 1, 20000) != 1) return;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = client >= 0 ? connect_to_loopback(target_port_) : -1;
    int fds[2] = {client, server};
    bool open[2] = {client >= 0, server >= 0};
    char buf[65536];
    while (open[0] && open[1]) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, 30000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t n = recv(fds[i], buf, sizeof buf, 0);
            if (n <= 0) {
                open[i] = false;
                shutdown(fds[1 - i], SHUT_WR);
                continue;
            }
            {
                std::lock_guard<std::mutex> g(mutex_);
                chunks_.push_back(Chunk{i == 0, std::string(buf, static_cast<size_t>(n))});
            }
            for (ssize_t at = 0; at < n;) {
                ssize_t w = send(fds[1 - i], buf + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
                if (w <= 0) break;
                at += w;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

std::string NdmpRelay::text2pcap_dump() const
{
    std::lock_guard<std::mutex> g(mutex_);
    std::string out;
    char line[32];
    UnitCutter from_client, from_server;
    for (const Chunk &c : chunks_) {
        const std::string bytes = (c.from_client ? from_client : from_server).plain(c.bytes);
        // Packets of at most 1400 bytes, as a TCP segment would carry them.
        for (size_t start = 0; start < bytes.size(); start += 1400) {
            size_t end = std::min(bytes.size(), start + 1400);
            out += c.from_client ? "I\n" : "O\n";
            for (size_t i = start; i < end; ++i) {
                if ((i - start) % 16 == 0) {
                    snprintf(line, sizeof line, "%s%06zx", i == start ? "" : "\n", i - start);
                    out += line;
                }
                snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(bytes[i]));
                out += line;
            }
            out += "\n";
        }
    }
    return out;
}

namespace
{

// One reading of the dump by tshark with args after the capture's; *ok is
// false when a tool failed. The raw output, standard error mixed in.
std::string run_dissector(const std::string &dump, int client_port,
                          const std::vector<std::string> &more, bool *ok)
{
    *ok = false;
    ScratchDir dir;
    std::string text = dir.path() + "/dump.txt", pcap = dir.path() + "/dump.pcap";
    std::ofstream(text) << dump;
    ProgramResult made =
        run_program(in_path("text2pcap"),
                    {"-q", "-D", "-T", std::to_string(client_port) + ",10000", text, pcap});
    if (!made.started || !made.finished || !WIFEXITED(made.status) || WEXITSTATUS(made.status) != 0)
        return made.output;
    std::vector<std::string> args{"-r", pcap, "-o", "tcp.desegment_tcp_streams:TRUE"};
    args.insert(args.end(), more.begin(), more.end());
    ProgramResult shown = run_program(in_path("tshark"), args);
    *ok = shown.started && shown.finished && WIFEXITED(shown.status) &&
          WEXITSTATUS(shown.status) == 0;
    return shown.output;
}

std::vector<std::string> shown_args(const std::string &filter,
                                    const std::vector<std::string> &fields)
{
    std::vector<std::string> args;
    if (!filter.empty()) args.insert(args.end(), {"-Y", filter});
    if (!fields.empty()) {
        args.insert(args.end(), {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"});
        for (const std::string &f : fields)
            args.insert(args.end(), {"-e", f});
    }
    return args;
}

// Only what tshark prints on standard output: its note about running as
// root goes to standard error, which the result mixes in, so drop it.
std::string printed_lines(const std::string &output)
{
    std::string out;
    size_t at = 0;
    while (at < output.size()) {
        size_t nl = output.find('\n', at);
        std::string l = output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? output.size() : nl + 1;
        if (l.rfind("Running as user", 0) == 0 || l.find("-----") == 0 || l.empty()) continue;
        out += l + "\n";
    }
    return out;
}

} // namespace

std::string dissect(const std::string &dump, int client_port, const std::string &filter,
                    const std::vector<std::string> &fields, bool *ok)
{
    return printed_lines(run_dissector(dump, client_port, shown_args(filter, fields), ok));
}

std::string dissect_and_count(const std::string &dump, int client_port, const std::string &filter,
                              const std::vector<std::string> &fields, const std::string &counted,
                              long *count, bool *ok)
{
    *count = -1;
    std::vector<std::string> args = shown_args(filter, fields);
    // The statistics tap sees every frame whatever -Y shows, and prints its
    // table after the frames, opened by a line of '='.
    args.insert(args.end(), {"-z", "io,stat,0," + counted});
    const std::string output = run_dissector(dump, client_port, args, ok);
    size_t table = output.find("\n=====");
    if (output.rfind("=====", 0) == 0) table = 0;
    if (!*ok || table == std::string::npos) {
        *ok = false;
        return output;
    }
    // The one interval's row: "| 0.000 <> 0.000 |      0 |     0 |".
    const size_t row = output.find("<>", table);
    const size_t bar = row == std::string::npos ? row : output.find('|', row);
    char *end = nullptr;
    const long n = bar == std::string::npos ? -1 : std::strtol(output.c_str() + bar + 1, &end, 10);
    if (n < 0 || end == output.c_str() + bar + 1) {
        *ok = false;
        return output;
    }
    *count = n;
    return printed_lines(output.substr(0, table));
}

} // namespace kd_test
