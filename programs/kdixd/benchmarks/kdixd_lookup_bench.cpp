// A path lookup through kdixd beside the same lookup against a PostgreSQL
// server, the catalog server a user would run instead: Debian's postgresql
// package, a server of this program's own (initdb into a temp directory,
// listening only on a Unix socket there, stopped at the end), holding the
// same entries in a table keyed by path and queried over that socket with a
// prepared statement (PQprepare once, PQexecPrepared per lookup).
//
// The tree: /data/dNN/sNNN/file-K.dat, 100 x 111 directories of 8 files
// (about 100,000 entries). Ours: qix__r_entry_info with an absolute path and
// the stat entry, the call kdtool's restore and ls resolve a name with, on
// one connection opened once, kdixd running as its service daemon starts
// it. Theirs: "SELECT kind, uid, gid, size, mode, mtime FROM entries WHERE
// path = $1". Both sides look up the same pseudo-random sequence of files;
// rounds alternate which side goes first.
//
// After the Google Benchmark cases the program prints the medians of single
// lookups and the ratio PostgreSQL time / ours (goal 1.0 or more), and the
// processor time per lookup of each client, of kdixd and of the PostgreSQL
// backend. The two sides travel differently (kdixd over loopback TCP, as
// its clients reach it; PostgreSQL over its Unix socket): in every round
// the program also times one round trip of 100 bytes to an echo server of
// its own over each, the floor of each side. --rounds=N (default 10) sets
// the rounds, --lookups=N (default 5000) the lookups of one side in one
// round.
//
// The server programs are looked for in /usr/lib/postgresql/<version>/bin,
// then on PATH; without them the program says so and ends (status 0).
// Running as root, the server runs as the user postgres (else nobody),
// which gets the server's directory.
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"

namespace
{

constexpr const char kClient[] = "6a3f0d52-1c2b-4e8f-9a7d-0123456789ab";
constexpr int kTops = 100;
constexpr int kSubs = 111;
constexpr int kFiles = 8;

size_t g_rounds = 10;
size_t g_lookups = 5000;

std::string make_temp_dir(const char *stem)
{
    std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

/* An entry of the tree. */
struct Entry {
    std::string path;
    bool dir;
    int64_t size;
};

const std::vector<Entry> &entries()
{
    static const std::vector<Entry> all = [] {
        std::vector<Entry> e;
        e.push_back({"/data", true, 0});
        char name[64];
        for (int t = 0; t < kTops; ++t) {
            std::snprintf(name, sizeof name, "/data/d%02d", t);
            const std::string top = name;
            e.push_back({top, true, 0});
            for (int s = 0; s < kSubs; ++s) {
                std::snprintf(name, sizeof name, "%s/s%03d", top.c_str(), s);
                const std::string sub = name;
                e.push_back({sub, true, 0});
                for (int f = 0; f < kFiles; ++f) {
                    std::snprintf(name, sizeof name, "%s/file-%d.dat", sub.c_str(), f);
                    e.push_back({name, false, 4096 + 37 * t + 11 * s + f});
                }
            }
        }
        return e;
    }();
    return all;
}

/* The ascii index file a backup of the tree writes. */
std::string write_index_file(const std::string &dir)
{
    std::string p = dir + "/23.05.06.0";
    FILE *f = std::fopen(p.c_str(), "w");
    if (f == nullptr) std::exit(1);
    std::fprintf(f, "F2\nV1.0\nN1\n@VOL001\nf1\nt1700000000\n:client1\nd/dev/nst0\ni/data\n"
                    "+/\n+data\n");
    const char *dstat = "s1000,1000,0,40755,1700000000\n";
    for (int t = 0; t < kTops; ++t) {
        std::fprintf(f, "%s+d%02d\n", dstat, t);
        for (int s = 0; s < kSubs; ++s) {
            std::fprintf(f, "%s+s%03d\n", dstat, s);
            for (int k = 0; k < kFiles; ++k)
                std::fprintf(f, "s1000,1000,%d,100644,1700000000\n file-%d.dat\n",
                             4096 + 37 * t + 11 * s + k, k);
            std::fprintf(f, "-\n");
        }
        std::fprintf(f, "-\n");
    }
    std::fprintf(f, "-\n");
    std::fclose(f);
    return p;
}

/* The files to look up, the same sequence for both sides. */
const std::vector<const Entry *> &targets()
{
    static const std::vector<const Entry *> list = [] {
        std::vector<const Entry *> files;
        for (const Entry &e : entries())
            if (!e.dir) files.push_back(&e);
        std::vector<const Entry *> t;
        uint64_t x = 88172645463325252ull;
        for (size_t k = 0; k < g_lookups; ++k) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            t.push_back(files[x % files.size()]);
        }
        return t;
    }();
    return list;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* ---- The PostgreSQL server ---- */

struct Postgres {
    std::string bin;      // the server programs' directory
    std::string runuser;  // empty: not root, programs run as this user
    std::string user;     // the server's user when run as root
    std::string dir;      // the server's directory: data/, its log, the socket
    bool running = false;
    PGconn *conn = nullptr;
};

Postgres g_pg;

bool executable(const std::string &p)
{
    return access(p.c_str(), X_OK) == 0;
}

std::string find_server_programs()
{
    std::string best;
    int best_version = -1;
    if (DIR *d = opendir("/usr/lib/postgresql")) {
        while (dirent *e = readdir(d)) {
            const int version = std::atoi(e->d_name);
            const std::string bin = std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
            if (version > best_version && executable(bin + "/initdb") &&
                executable(bin + "/pg_ctl") && executable(bin + "/postgres")) {
                best = bin;
                best_version = version;
            }
        }
        closedir(d);
    }
    if (!best.empty()) return best;
    const char *path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    for (size_t at = 0; at <= rest.size();) {
        size_t end = rest.find(':', at);
        if (end == std::string::npos) end = rest.size();
        const std::string bin = rest.substr(at, end - at);
        if (!bin.empty() && executable(bin + "/initdb") && executable(bin + "/pg_ctl") &&
            executable(bin + "/postgres"))
            return bin;
        at = end + 1;
    }
    return "";
}

/* Runs a server program in the server's directory, as its user. */
bool pg_run(const std::string &program, const std::vector<std::string> &args)
{
    std::string line = "cd '" + g_pg.dir + "' && exec '" + g_pg.bin + "/" + program + "'";
    for (const std::string &a : args)
        line += " '" + a + "'";
    std::vector<std::string> argv;
    std::string path = "/bin/sh";
    if (!g_pg.runuser.empty()) {
        path = g_pg.runuser;
        argv = {"-u", g_pg.user, "--", "/bin/sh", "-c", line};
    } else {
        argv = {"-c", line};
    }
    kd_test::ProgramResult r = kd_test::run_program(path, argv, std::chrono::seconds(120));
    if (r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) return true;
    std::fprintf(stderr, "%s failed:\n%s\n", program.c_str(), r.output.c_str());
    return false;
}

void pg_stop()
{
    if (g_pg.conn != nullptr) PQfinish(g_pg.conn);
    g_pg.conn = nullptr;
    if (g_pg.running) pg_run("pg_ctl", {"-D", g_pg.dir + "/data", "-m", "fast", "-w", "stop"});
    g_pg.running = false;
    if (!g_pg.dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_pg.dir, ec);
        g_pg.dir.clear();
    }
}

[[noreturn]] void die(const char *what, const char *detail = "")
{
    std::fprintf(stderr, "%s %s\n", what, detail);
    pg_stop();
    std::exit(1);
}

PGresult *pg_ok(PGresult *r, const char *what)
{
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK && s != PGRES_COPY_IN)
        die(what, PQerrorMessage(g_pg.conn));
    return r;
}

void pg_exec(const char *sql)
{
    PQclear(pg_ok(PQexec(g_pg.conn, sql), sql));
}

/* Starts the server and fills its table; false when the server programs
 * are not installed. */
bool pg_start()
{
    g_pg.bin = find_server_programs();
    if (g_pg.bin.empty()) return false;
    g_pg.dir = make_temp_dir("kd-pg-bench");
    if (geteuid() == 0) {
        for (const char *r : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"})
            if (executable(r)) g_pg.runuser = r;
        const passwd *pw = getpwnam("postgres");
        if (pw == nullptr) pw = getpwnam("nobody");
        if (g_pg.runuser.empty() || pw == nullptr) die("no runuser or no user to run the server as");
        g_pg.user = pw->pw_name;
        if (chown(g_pg.dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("chown failed");
    }
    if (!pg_run("initdb", {"-D", g_pg.dir + "/data", "-U", "kd", "-A", "trust", "--no-locale",
                           "-E", "UTF8", "--no-sync"}))
        die("initdb failed");
    // A Unix socket in our directory only: no TCP port, nothing shared with
    // a cluster of the system's own.
    {
        std::ofstream conf(g_pg.dir + "/data/postgresql.conf", std::ios::app);
        conf << "\nlisten_addresses = ''\nunix_socket_directories = '" << g_pg.dir
             << "'\nport = 5432\n";
        if (!conf) die("postgresql.conf not written");
    }
    if (!pg_run("pg_ctl", {"-D", g_pg.dir + "/data", "-l", g_pg.dir + "/server.log", "-w", "-s",
                           "start"}))
        die("pg_ctl start failed");
    g_pg.running = true;
    const std::string conninfo = "host=" + g_pg.dir + " port=5432 user=kd dbname=postgres";
    g_pg.conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(g_pg.conn) != CONNECTION_OK) die("connect:", PQerrorMessage(g_pg.conn));
    pg_exec("CREATE TABLE entries (path text PRIMARY KEY, kind int NOT NULL, uid int NOT NULL, "
            "gid int NOT NULL, size bigint NOT NULL, mode int NOT NULL, mtime bigint NOT NULL)");
    PQclear(pg_ok(PQexec(g_pg.conn, "COPY entries FROM STDIN"), "copy"));
    std::string batch;
    char line[256];
    for (const Entry &e : entries()) {
        const int n = std::snprintf(line, sizeof line, "%s\t%d\t1000\t1000\t%lld\t%d\t1700000000\n",
                                    e.path.c_str(), e.dir ? 2 : 1, static_cast<long long>(e.size),
                                    e.dir ? 040755 : 0100644);
        batch.append(line, static_cast<size_t>(n));
        if (batch.size() > 60000) {
            if (PQputCopyData(g_pg.conn, batch.data(), static_cast<int>(batch.size())) != 1)
                die("copy data", PQerrorMessage(g_pg.conn));
            batch.clear();
        }
    }
    if ((!batch.empty() &&
         PQputCopyData(g_pg.conn, batch.data(), static_cast<int>(batch.size())) != 1) ||
        PQputCopyEnd(g_pg.conn, nullptr) != 1)
        die("copy end", PQerrorMessage(g_pg.conn));
    PQclear(pg_ok(PQgetResult(g_pg.conn), "copy result"));
    pg_exec("VACUUM ANALYZE entries");
    PQclear(pg_ok(PQprepare(g_pg.conn, "lookup",
                            "SELECT kind, uid, gid, size, mode, mtime FROM entries WHERE path = $1",
                            1, nullptr),
                  "prepare"));
    return true;
}

int64_t pg_lookup(const Entry &e)
{
    const char *values[1] = {e.path.c_str()};
    PGresult *r = PQexecPrepared(g_pg.conn, "lookup", 1, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1)
        die("lookup failed:", e.path.c_str());
    const int64_t size = std::atoll(PQgetvalue(r, 0, 3));
    PQclear(r);
    return size;
}

/* ---- kdixd ---- */

struct Index {
    std::string dir;
    kd_test::NdmpdInstallation inst;
    kd_test::FrameDaemon daemon;
    qix__r_handle *h = nullptr;
};

Index g_ix;

void ix_start()
{
    g_ix.dir = make_temp_dir("kd-ixd-lookup-bench");
    const std::string root = g_ix.dir + "/inst";
    mkdir(root.c_str(), 0700);
    if (!kd_test::make_ndmpd_installation(root, &g_ix.inst) ||
        !kd_test::make_administrative_server(g_ix.inst))
        die("installation not made");
    std::ofstream(g_ix.inst.admin + "/config/default/security")
        << "securecomms:                 off\ntrusted hosts:               off\n";
    const std::string client_dir = g_ix.inst.admin + "/history/host/" + kClient;
    std::filesystem::create_directories(client_dir);
    const std::string index_file = write_index_file(g_ix.dir);
    qix__fh *fh = nullptr;
    int err = 0;
    if (!qix__open((client_dir + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE, 0, &fh,
                   &err) ||
        !qix__import(fh, index_file.c_str(), &err) || !qix__close(fh, &err)) {
        char code[32];
        std::snprintf(code, sizeof code, "%x", err);
        die("import failed:", code);
    }
    if (!g_ix.daemon.start(g_ix.inst, kd_test::FrameDaemon::kPipe, {kClient, "0"}) ||
        !g_ix.daemon.read_interfaces())
        die("kdixd not started");
    cvd__init();
    if (!cvd__register_port(&cvd__local_cdesc, QIX_COMPONENT, kClient, g_ix.daemon.port(),
                            CVD_PORT_KEEP, &err) ||
        !qix__r_connect(&cvd__local_cdesc, kClient, &g_ix.h, &err) || !qix__r_open(g_ix.h, &err))
        die("kdixd not reached:", g_ix.daemon.log().c_str());
}

// What kdtool asks when it resolves an absolute name: the entry with its
// stat entry.
constexpr int kEntryFlags = 0x10 | 0x01;

int64_t ix_lookup(const Entry &e)
{
    qix__entry_info *info = nullptr;
    int err = 0;
    if (!qix__r_entry_info(g_ix.h, e.path.c_str(), 0, kEntryFlags, &info, &err) ||
        info->raw_dir_len <= 0 || info->raw_stat_len <= 0)
        die("kdixd lookup failed:", e.path.c_str());
    const int64_t n = info->raw_stat_len;
    qix__r_free_entry_info(info);
    return n;
}

/* Both sides find every target once, with the entry asked for. */
void check_answers()
{
    for (const Entry *e : targets()) {
        if (pg_lookup(*e) != e->size) die("PostgreSQL answered another size for", e->path.c_str());
        qix__entry_info *info = nullptr;
        int err = 0;
        if (!qix__r_entry_info(g_ix.h, e->path.c_str(), 0, kEntryFlags, &info, &err))
            die("kdixd lookup failed:", e->path.c_str());
        qix__dir_rec d{};
        qix__dir_rec_load_discrete(&d, info->raw_dir);
        const std::string leaf = e->path.substr(e->path.rfind('/') + 1);
        const bool same = d.name != nullptr && d.name_size > 0 &&
                          std::string(reinterpret_cast<const char *>(d.name),
                                      strnlen(reinterpret_cast<const char *>(d.name),
                                              static_cast<size_t>(d.name_size))) == leaf &&
                          info->raw_stat_len > 0;
        qix__r_free_entry_info(info);
        if (!same) die("kdixd answered another entry for", e->path.c_str());
    }
}

/* ---- The floors: an echo of 100 bytes over each transport ---- */

constexpr size_t kEchoBytes = 100;

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

/* Echoes 100-byte messages on a loopback TCP port and on a Unix socket at
 * argv[0], one connection each, until this program ends. */
KD_TEST_HELPER(lookup_echo)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (argc < 1) return 1;
    int tcp = socket(AF_INET, SOCK_STREAM, 0), unx = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", argv[0]);
    socklen_t len = sizeof in;
    if (bind(tcp, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0 || listen(tcp, 1) != 0 ||
        getsockname(tcp, reinterpret_cast<sockaddr *>(&in), &len) != 0 ||
        bind(unx, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0 || listen(unx, 1) != 0)
        return 1;
    std::printf("port %d\n", ntohs(in.sin_port));
    std::fflush(stdout);
    kd_test::helper_ready();
    pollfd fds[2] = {{accept(tcp, nullptr, nullptr), POLLIN, 0},
                     {accept(unx, nullptr, nullptr), POLLIN, 0}};
    const int one = 1;
    setsockopt(fds[0].fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[kEchoBytes];
    for (;;) {
        if (poll(fds, 2, -1) < 0) return 1;
        for (pollfd &p : fds)
            if ((p.revents & POLLIN) != 0 &&
                (!read_all(p.fd, buf, sizeof buf) || !write_all(p.fd, buf, sizeof buf)))
                return 0;
    }
}

struct Echo {
    kd_test::HelperProcess server;
    int tcp = -1, unx = -1;
};

Echo g_echo;

void echo_start(const std::string &dir)
{
    const std::string path = dir + "/echo.sock";
    int port = 0;
    if (!g_echo.server.start("lookup_echo", {path}) || !g_echo.server.wait_ready() ||
        std::sscanf(g_echo.server.output().c_str(), "port %d", &port) != 1)
        die("echo server not started");
    g_echo.tcp = socket(AF_INET, SOCK_STREAM, 0);
    g_echo.unx = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    const int one = 1;
    if (connect(g_echo.tcp, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0 ||
        connect(g_echo.unx, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0 ||
        setsockopt(g_echo.tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        die("echo server not reached");
}

int64_t echo_trip(int fd)
{
    char buf[kEchoBytes] = {7};
    if (!write_all(fd, buf, sizeof buf) || !read_all(fd, buf, sizeof buf)) die("echo failed");
    return buf[0];
}

int64_t tcp_echo(const Entry &)
{
    return echo_trip(g_echo.tcp);
}

int64_t unix_echo(const Entry &)
{
    return echo_trip(g_echo.unx);
}

/* ---- The rounds ---- */

struct Side {
    std::vector<double> times;
    double client_cpu = 0, server_cpu = 0;
    size_t lookups = 0;
};

Side g_ours, g_theirs, g_tcp_floor, g_unix_floor;

template <int64_t (*lookup)(const Entry &)>
void run_side(benchmark::State &state, Side *side, pid_t server)
{
    const std::vector<const Entry *> &list = targets();
    const double client = kd_test::thread_cpu_seconds(),
                 daemon = kd_test::process_cpu_seconds(server);
    size_t k = 0;
    for (auto _ : state) {
        const Entry &e = *list[k++ % list.size()];
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(lookup(e));
        side->times.push_back(seconds_since(t0));
    }
    side->client_cpu += kd_test::thread_cpu_seconds() - client;
    side->server_cpu += kd_test::process_cpu_seconds(server) - daemon;
    side->lookups += k;
}

void BM_KdixdLookup(benchmark::State &s)
{
    run_side<ix_lookup>(s, &g_ours, g_ix.daemon.pid());
}

void BM_PostgresLookup(benchmark::State &s)
{
    run_side<pg_lookup>(s, &g_theirs, PQbackendPID(g_pg.conn));
}

void BM_TcpEcho(benchmark::State &s)
{
    run_side<tcp_echo>(s, &g_tcp_floor, g_echo.server.pid());
}

void BM_UnixEcho(benchmark::State &s)
{
    run_side<unix_echo>(s, &g_unix_floor, g_echo.server.pid());
}

} // namespace

int main(int argc, char **argv)
{
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    g_rounds = kd_test::take_flag(argc, argv, "rounds", 10);
    g_lookups = kd_test::take_flag(argc, argv, "lookups", 5000);
    if (find_server_programs().empty()) {
        std::printf("PostgreSQL's server programs (initdb, pg_ctl, postgres) are not installed "
                    "(Debian: apt-get install postgresql): the lookup comparison is skipped.\n");
        return 0;
    }
    qix__init();
    if (!pg_start()) die("PostgreSQL not started");
    ix_start();
    echo_start(g_ix.dir);
    check_answers();
    for (size_t r = 0; r < g_rounds; ++r) {
        const bool ours_first = kd_test::ours_first(r);
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours = (turn == 0) == ours_first;
            benchmark::RegisterBenchmark(ours ? "KdixdLookupPath" : "PostgresLookupPath",
                                         ours ? BM_KdixdLookup : BM_PostgresLookup)
                ->Iterations(static_cast<benchmark::IterationCount>(g_lookups))
                ->Unit(benchmark::kMicrosecond);
        }
        struct Floor {
            const char *name;
            void (*body)(benchmark::State &);
        };
        for (const Floor &f : {Floor{"EchoTcpLoopback", BM_TcpEcho},
                               Floor{"EchoUnixSocket", BM_UnixEcho}})
            benchmark::RegisterBenchmark(f.name, f.body)
                ->Iterations(static_cast<benchmark::IterationCount>(g_lookups))
                ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double ours = kd_test::median(g_ours.times), theirs = kd_test::median(g_theirs.times);
    std::printf("\nentries: %zu; lookups of a file's path: %zu a side\n", entries().size(),
                g_ours.times.size());
    if (ours > 0 && theirs > 0)
        std::printf("look up a path with its stat   kdixd %8.1f us  PostgreSQL %8.1f us  "
                    "speed ratio %.2f (goal 1.0)\n",
                    ours * 1e6, theirs * 1e6, theirs / ours);
    auto per = [](const char *what, const Side &s, const char *server) {
        if (s.lookups > 0)
            std::printf("processor time per lookup, %-10s client %5.1f us, %s %5.1f us\n", what,
                        s.client_cpu / double(s.lookups) * 1e6, server,
                        s.server_cpu / double(s.lookups) * 1e6);
    };
    if (!g_tcp_floor.times.empty())
        std::printf("floors, one 100-byte echo: loopback TCP %.1f us, Unix socket %.1f us\n",
                    kd_test::median(g_tcp_floor.times) * 1e6,
                    kd_test::median(g_unix_floor.times) * 1e6);
    per("kdixd:", g_ours, "kdixd");
    per("PostgreSQL:", g_theirs, "backend");
    kd_test::print_load_average();

    int err = 0;
    close(g_echo.tcp);
    close(g_echo.unx);
    int status = 0;
    g_echo.server.wait_exit(&status);
    qix__r_disconnect(g_ix.h, &err);
    pg_stop();
    std::error_code ec;
    std::filesystem::remove_all(g_ix.dir, ec);
    qix__term();
    return 0;
}
