// The installation and the domain: a directory of this run's own laid out
// as an installation, its bin holding the built programs, the domain made
// by kdtool, and the service daemon started on free ports that every
// program of the run reaches through the address mapping.
#include "programs/utilities/kdmainjob/internal/kdmainjob_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"

namespace kd::mj
{

// What a job needs at the administrative server: the scheduler kdtar
// reports to and the index daemon that takes a backup's index in.
const char *const kPrograms[] = {"kdserviced", "kdscheduled", "kdixd",  "kdtool",   "kdtar",
                                 "kdndmpd",    "kdrobotd",    "kdexec", "kdnotify", "kdcnotify"};
const size_t kProgramCount = sizeof kPrograms / sizeof kPrograms[0];

namespace
{

// The device types: the canned drive type with block positions (field 9)
// whose position query tells BOT (field 14), which the virtual drive gets,
// and the virtual library's robot type.
std::string zeros(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += " 0";
    return s;
}

bool write_file(const std::string &path, const std::string &text, mode_t mode, std::string *why)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        *why = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = "cannot write " + path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool make_dir(const std::string &path, mode_t mode, std::string *why)
{
    if (mkdir(path.c_str(), mode) == 0) return true;
    *why = "cannot make " + path + ": " + std::strerror(errno);
    return false;
}

// A port of the kernel's choice, kept bound (not listening) by the socket
// returned in *held for as long as the run lasts: a port chosen and let go
// again is any program's to take (another bind to port 0, a connection's
// local end) before the daemon listens on it, or while it is started anew.
// The daemon binds it all the same, as both sockets allow the address to
// be reused and the held one never listens. The wildcard address of both
// families holds it for either. 0 when none could be had.
int held_port(int *held)
{
    *held = -1;
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    const int on = 1, off = 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(s);
        return 0;
    }
    *held = s;
    return ntohs(a.sin6_port);
}

bool port_answers(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A password of letters and digits (one word, within the tools' 16).
std::string random_password()
{
    static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char bytes[12];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device rd;
        for (unsigned char &b : bytes)
            b = static_cast<unsigned char>(rd());
    }
    std::string s;
    for (unsigned char b : bytes)
        s += kChars[b % (sizeof kChars - 1)];
    return s;
}

// The mapping entries that send port of address (dotted) to to_port on
// the loopback address.
std::string map_entry(std::string address, int port, int to_port)
{
    for (char &c : address)
        if (c == '.' || c == ':') c = '_';
    return "TBR_MAP_" + address + "_" + std::to_string(port) + "=127_0_0_1_" +
           std::to_string(to_port);
}

void add_env(Run *run, const std::string &entry)
{
    run->env.push_back(entry);
    const size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
}

// Maps the service and NDMP ports of address to the run's daemon.
void map_address(Run *run, const std::string &address)
{
    add_env(run, map_entry(address, CVD_SERVICE_DAEMON_PORT, run->service_port));
    add_env(run, map_entry(address, 10000, run->ndmp_port));
}

// The same for an IPv6 address, to the loopback address ::1.
void map_address6(Run *run, const in6_addr &address)
{
    std::string groups;
    for (int i = 0; i < 8; ++i) {
        char g[8];
        std::snprintf(g, sizeof g, "%s%x", i == 0 ? "" : "_",
                      unsigned(address.s6_addr[2 * i]) << 8 | address.s6_addr[2 * i + 1]);
        groups += g;
    }
    if (groups == "0_0_0_0_0_0_0_1") return;
    for (const auto &[port, to] : {std::pair{int(CVD_SERVICE_DAEMON_PORT), run->service_port},
                                   std::pair{10000, run->ndmp_port}})
        add_env(run, "TBR_MAP6_" + groups + "_" + std::to_string(port) + "=0_0_0_0_0_0_0_1_" +
                         std::to_string(to));
}

// An IPv6 address as written ("fd00::2": key "fd00__2"), to ::1.
void map_text6(Run *run, std::string text)
{
    for (char &c : text)
        if (c == ':' || c == '.') c = '_';
    for (const auto &[port, to] : {std::pair{int(CVD_SERVICE_DAEMON_PORT), run->service_port},
                                   std::pair{10000, run->ndmp_port}})
        add_env(run, "TBR_MAP6_" + text + "_" + std::to_string(port) + "=0_0_0_0_0_0_0_1_" +
                         std::to_string(to));
}

bool write_random(const std::string &path, size_t bytes, std::string *why)
{
    std::string data(bytes, '\0');
    std::mt19937_64 gen(std::random_device{}());
    for (size_t i = 0; i < bytes; i += 8) {
        uint64_t v = gen();
        std::memcpy(&data[i], &v, std::min<size_t>(8, bytes - i));
    }
    return write_file(path, data, 0644, why);
}

} // namespace

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string serviced_log_tail(const Run &run, size_t lines)
{
    std::ifstream in(run.temp + "/kdserviced.log");
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        if (last.size() > lines) last.pop_front();
    }
    std::string text;
    for (const std::string &l : last)
        text += "    " + l + "\n";
    return text;
}

bool make_installation(Run *run)
{
    std::string base = run->work.empty() ? "/tmp" : run->work;
    std::string pattern = base + "/kdmainjob.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        run->why = "cannot make a directory in " + base + ": " + std::strerror(errno);
        return false;
    }
    run->root = pattern;
    run->admin = run->root + "/admin";
    run->db = run->root + "/db";
    run->temp = run->root + "/temp";
    run->registry = run->root + "/registry";
    run->lib_dir = run->root + "/vlib";
    run->drive_dir = run->root + "/vdrive1";
    run->restored = run->root + "/R";
    // Real devices are described by the given tables; the virtual ones
    // answer as the rows below. Drive type 1: a type kdtar knows and that
    // carries no rules of its own; an unknown one makes every local session
    // warn and end 114.
    std::string drives = "version 8\n\"canned\" \"\" \"canned\" 1" + zeros(8) + " 6" +
                         zeros(3) + " 0 1" + zeros(19) + "\n",
                robots = "version 10\n\"vl\" \"Tervane\" \"VL-1\" 7" + zeros(8) + " 1" +
                         zeros(9) + " 1" + zeros(8) + "\n";
    if (!run->tables.empty()) {
        drives = read_text(run->tables + "/kd_drives");
        robots = read_text(run->tables + "/kd_robots");
        if (drives.empty() || robots.empty()) {
            run->why = "no kd_drives or kd_robots in " + run->tables;
            return false;
        }
    }
    for (const std::string &d :
         {run->admin, run->admin + "/config", run->admin + "/config/default", run->db, run->temp,
          run->root + "/bin", run->root + "/device", run->root + "/tmp"})
        if (!make_dir(d, 0755, &run->why)) return false;
    if (!write_file(run->registry, "RootDir=" + run->root + "\nInstallType=server\n", 0644,
                    &run->why) ||
        !write_file(run->db + "/kdconfig.txt",
                    "admin dir:                   " + run->admin +
                        "\nkd dir:                      " + run->root +
                        "\nlocal db dir:                " + run->db +
                        "\ntemp dir:                    " + run->temp + "\n",
                    0644, &run->why) ||
        !write_file(run->root + "/device/kd_drives", drives, 0644, &run->why) ||
        !write_file(run->root + "/device/kd_robots", robots, 0644, &run->why))
        return false;
    // The programs the run has; a step that needs one that is missing
    // names it when its turn comes.
    for (size_t i = 0; i < kProgramCount; ++i) {
        const std::string from = run->bin + "/" + kPrograms[i];
        if (access(from.c_str(), X_OK) != 0) continue;
        const std::string to = run->root + "/bin/" + kPrograms[i];
        if (symlink(from.c_str(), to.c_str()) != 0) {
            run->why = "cannot link " + to + ": " + std::strerror(errno);
            return false;
        }
    }
    if (run->service_port == 0) {
        int held[2] = {-1, -1};
        run->service_port = held_port(&held[0]);
        run->ndmp_port = held_port(&held[1]);
        for (int fd : held)
            if (fd >= 0) run->held_ports.push_back(fd);
    }
    if (run->service_port == 0 || run->ndmp_port == 0) {
        run->why = "no free port";
        return false;
    }
    add_env(run, "KDREGISTRY=" + run->registry);
    // The local IPC endpoints and the I/O error log of the run's own: a
    // service daemon of this host, or another run, keeps its own.
    add_env(run, "TMPDIR=" + run->root + "/tmp");
    unsetenv("KDCONFIG");
    // kdtool starts no service manager's unit: the run starts the daemon.
    add_env(run, "KDSYSTEMCTL=/bin/false");
    // This host's service daemon is the run's, wherever it is looked for.
    map_address(run, "127.0.0.1");
    add_env(run, "TBR_MAP_0_0_0_0_0_0_0_1_" + std::to_string(CVD_SERVICE_DAEMON_PORT) +
                     "=0_0_0_0_0_0_0_1_" + std::to_string(run->service_port));
    add_env(run, "TBR_MAP_0_0_0_0_0_0_0_1_10000=0_0_0_0_0_0_0_1_" + std::to_string(run->ndmp_port));
    return true;
}

bool make_tree(Run *run)
{
    if (!run->tree.empty()) {
        struct stat st {
        };
        if (stat(run->tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            run->why = run->tree + " is not a directory";
            return false;
        }
        return measure_tree(run->tree, &run->figures, &run->why);
    }
    // Empty, 1-, 511-, 512- and 65,537-byte files, 64 MiB of random data,
    // a symbolic and a hard link, a FIFO, a nested directory.
    const std::string t = run->root + "/tree";
    run->tree = t;
    std::string &why = run->why;
    if (!make_dir(t, 0755, &why) || !make_dir(t + "/nested", 0750, &why) ||
        !make_dir(t + "/nested/deeper", 0700, &why) || !write_file(t + "/empty", "", 0644, &why) ||
        !write_file(t + "/one", "1", 0600, &why) || !write_random(t + "/nested/b511", 511, &why) ||
        !write_random(t + "/nested/b512", 512, &why) ||
        !write_random(t + "/nested/deeper/b65537", 65537, &why) ||
        !write_random(t + "/random64m", 64u << 20, &why))
        return false;
    if (symlink("nested/b512", (t + "/link").c_str()) != 0 ||
        link((t + "/one").c_str(), (t + "/nested/hard").c_str()) != 0 ||
        mkfifo((t + "/fifo").c_str(), 0640) != 0) {
        why = std::string("cannot make the tree's links: ") + std::strerror(errno);
        return false;
    }
    if (chmod((t + "/one").c_str(), 0604) != 0) {
        why = std::string("cannot set a mode: ") + std::strerror(errno);
        return false;
    }
    return measure_tree(t, &run->figures, &run->why);
}

bool kdtool(Run *run, const std::vector<std::string> &words, bool login, std::string *output,
            const std::string &input)
{
    std::vector<std::string> args;
    if (login) args = {"-u", "admin", "-p", run->admin_password};
    args.insert(args.end(), words.begin(), words.end());
    ProgramRun r =
        run_program(run->root + "/bin/kdtool", args, run->env, input, std::chrono::seconds(300));
    if (output != nullptr) *output = r.output;
    if (r.status == 0) return true;
    // The passwords are never printed, not even in a failure.
    std::string line = "kdtool";
    for (const std::string &w : words)
        line += " " + ((!w.empty() && (w == run->admin_password || w == run->key_password))
                           ? std::string("<password>")
                           : w);
    run->why = line + " ended with " + std::to_string(r.status) + ":\n" + r.output;
    return false;
}

bool init_domain(Run *run)
{
    run->admin_password = random_password();
    run->key_password = random_password();
    if (!kdtool(
            run,
            {"--initnewdomain", "--noserviced", "-A", run->admin_password, "-K", run->key_password},
            false, nullptr))
        return false;
    // The identity names the administrative server by this machine's
    // addresses: they lead to the run's daemon too.
    init_modules();
    cvu_host_id id{};
    int err = 0;
    const bool read = cvcf__local_read_host_id(&id, &err) != 0;
    if (read) {
        run->host = id.host;
        for (int i = 0; id.admin_ips != nullptr && i < id.admin_ips->count; ++i) {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *found = nullptr;
            // Programs that map the text of an address (the NDMP client's
            // connector) look it up as written.
            const std::string text = id.admin_ips->entries[i];
            if (text.find(':') != std::string::npos) map_text6(run, text);
            if (getaddrinfo(id.admin_ips->entries[i], nullptr, &hints, &found) != 0) continue;
            for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
                if (a->ai_family == AF_INET) {
                    char text[INET_ADDRSTRLEN] = "";
                    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, text,
                              sizeof text);
                    if (std::strcmp(text, "127.0.0.1") != 0) map_address(run, text);
                } else if (a->ai_family == AF_INET6) {
                    map_address6(run, reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr);
                }
            }
            freeaddrinfo(found);
        }
        cvu__free_host_id_contents(&id);
    }
    if (!read) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%X", unsigned(err));
        run->why = std::string("cannot read this host's new identity: ") + text;
        return false;
    }
    return true;
}

bool start_serviced(Run *run)
{
    // The scheduler runs: kdtar reports to it, and warns when it cannot.
    const std::vector<std::string> args = {"-f", "-P",
                                           "-A", "-d",
                                           "-p", std::to_string(run->service_port),
                                           "-m", std::to_string(run->ndmp_port)};
    // A daemon started again appends to the log its first run wrote: only
    // what follows counts.
    const std::string log = run->temp + "/kdserviced.log";
    const size_t log_mark = read_text(log).size();
    run->serviced = start_program(run->root + "/bin/kdserviced", args, run->env,
                                  run->root + "/kdserviced.out", &run->why);
    if (run->serviced < 0) return false;
    // Ready once it serves as the administrative server: it answers before
    // it has read its role.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (child_ended(run->serviced, &status)) {
            run->serviced = -1;
            run->why = "kdserviced ended with " + std::to_string(status) + ":\n" +
                       read_text(run->root + "/kdserviced.out") + serviced_log_tail(*run, 20);
            return false;
        }
        if (read_text(log).find("note: this machine is an administrative server", log_mark) !=
                std::string::npos &&
            port_answers(run->service_port)) {
            say(*run, "kdserviced started (pid " + std::to_string(run->serviced) + ", port " +
                          std::to_string(run->service_port) + ", NDMP port " +
                          std::to_string(run->ndmp_port) + ")");
            return true;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 0, 50);
    }
    run->why = "kdserviced did not serve as the administrative server within 60 s:\n" +
               serviced_log_tail(*run, 20);
    return false;
}

uint64_t tape_bytes(const Run &run)
{
    uint64_t total = 0;
    DIR *lib = opendir(run.lib_dir.c_str());
    if (lib == nullptr) return 0;
    while (dirent *t = readdir(lib)) {
        if (t->d_name[0] == '.' || std::strncmp(t->d_name, "dte", 3) == 0) continue;
        const std::string tape = run.lib_dir + "/" + t->d_name;
        DIR *d = opendir(tape.c_str());
        if (d == nullptr) continue;
        while (dirent *s = readdir(d)) {
            // Segments are named by their number; their control files end
            // in ".ctl".
            if (s->d_name[0] < '0' || s->d_name[0] > '9' || std::strchr(s->d_name, '.')) continue;
            struct stat st {
            };
            if (stat((tape + "/" + s->d_name).c_str(), &st) == 0)
                total += static_cast<uint64_t>(st.st_size);
        }
        closedir(d);
    }
    closedir(lib);
    return total;
}

// Whatever still runs a program of this installation (a child the daemon
// lost, a kdndmpd session) is killed.
void stop_leftovers(Run *run)
{
    std::vector<pid_t> killed;
    const std::string bin = run->root + "/bin/";
    if (!run->root.empty()) {
        if (DIR *proc = opendir("/proc")) {
            while (dirent *p = readdir(proc)) {
                const pid_t pid = static_cast<pid_t>(std::atoi(p->d_name));
                if (pid <= 0 || pid == getpid()) continue;
                const std::string cmd = read_text("/proc/" + std::string(p->d_name) + "/cmdline");
                char exe[4096];
                const ssize_t n = readlink(("/proc/" + std::string(p->d_name) + "/exe").c_str(),
                                           exe, sizeof exe - 1);
                std::string exe_path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
                bool ours = cmd.compare(0, bin.size(), bin) == 0;
                // Our programs are links into bin: match the environment.
                if (!ours && !exe_path.empty()) {
                    const std::string env =
                        read_text("/proc/" + std::string(p->d_name) + "/environ");
                    ours = env.find("KDREGISTRY=" + run->registry + '\0') != std::string::npos;
                }
                if (ours) {
                    say(*run, "stopping pid " + std::to_string(pid) + " (" + exe_path + ")");
                    if (kill(pid, SIGKILL) == 0) killed.push_back(pid);
                }
            }
            closedir(proc);
        }
    }
    // Gone once it is a zombie or reaped: its ports and files are free.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t pid : killed) {
        for (;;) {
            const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
                std::chrono::steady_clock::now() >= until)
                break;
            pollfd none{-1, 0, 0};
            poll(&none, 0, 20);
        }
    }
}

bool restart_serviced(Run *run, int status)
{
    // As a service manager restarts a daemon that died: what it left
    // running goes first, so the new one finds its ports and devices free
    // and reports the jobs of its journal.
    say(*run,
        "kdserviced ended with " + std::to_string(status) + " while a job ran; starting it again");
    stop_leftovers(run);
    return start_serviced(run);
}

void finish(Run *run)
{
    if (run->serviced > 0) {
        // SIGTERM: it stops its children first. A daemon that does not
        // stop within a minute is killed.
        const int status = stop_child(run->serviced, std::chrono::seconds(60));
        say(*run, "kdserviced stopped (" + std::to_string(status) + ")");
        run->serviced = -1;
    }
    // The login ends with the daemon: no request is sent to one that may
    // not answer.
    int err = 0;
    if (run->connected) qtl__term_objects(QTL_INIT_QUIET, &err);
    run->logged_in = run->connected = false;
    stop_leftovers(run);
    for (int fd : run->held_ports)
        close(fd);
    run->held_ports.clear();
    if (!run->keep && !run->root.empty()) {
        const std::string rm = run->root;
        // Without following a link out of the directory.
        ProgramRun r = run_program("/bin/rm", {"-rf", "--one-file-system", "--", rm}, {}, "",
                                   std::chrono::seconds(600));
        if (r.status != 0) say(*run, "cannot remove " + rm + ": " + r.output);
    } else if (!run->root.empty()) {
        say(*run, "kept " + run->root);
    }
}

} // namespace kd::mj
