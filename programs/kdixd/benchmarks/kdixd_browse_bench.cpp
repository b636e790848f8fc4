// Browsing through kdixd beside the same queries on an SQL catalog
// (SQLite) in the same program, on the index import benchmark's catalog
// (about 1,000,000 entries; core/catalog/index/benchmarks).
//
// List: the 10,000-name directory /data/big listed with its stat through
// the daemon (qix__r_set_dir, qix__r_read_dir, qix__r_read_stat), beside
// "SELECT ... WHERE parent = ?". Lookup: the four-component path
// /data/t42/s500 set as the current directory, its entry f5 found and its
// stat read through the daemon, beside one indexed select per component.
//
// kdixd runs as its service daemon starts it, over a loopback connection;
// the client holds one connection, opened once. After the Google Benchmark
// cases the program prints the ratios (above 1: kdixd is faster); the goals
// are 1.0 for the listing and 0.3 for the lookup. --rounds=N sets the
// rounds of each pair (default 3).
//
// The lookup is three request-and-reply exchanges: beside it the program
// times three round trips of a minimal epoll echo server in a process of
// its own (the loopback's floor for any daemon) and prints the processor
// time one lookup takes in this process and in kdixd.
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/catalog/index/benchmarks/index_tree_bench.h"
#include "core/catalog/index/index_database.h"
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/raw_peer.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/testsupport/echo_bench.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

using namespace kd_bench;

// The directory under history/host that receives the database, the daemon's first argument and the
// name used for port registration and connect are all this one id, so they have to stay equal.
constexpr const char kClient[] = "6a3f0d52-1c2b-4e8f-9a7d-0123456789ab";

// Set from --rounds in main before the cases are registered; a later change would have no effect.
size_t g_rounds = 3;

// The steady clock keeps an adjustment of the wall time from distorting a sample.
double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Samples are in seconds, one per iteration, and pile up over the rounds; the medians at the end
// of main are taken over all of them.
struct Totals {
    std::vector<double> index_list, sqlite_list, index_lookup, sqlite_lookup, echo;
    // Processor seconds of the lookups in this thread and in kdixd.
    double client_cpu = 0, daemon_cpu = 0;
    // Counts the same iterations that the two processor times cover, so that dividing one by the
    // other gives a mean per lookup.
    size_t lookups = 0;
} g_totals;

// SQLITE_ROW and SQLITE_DONE pass as well as SQLITE_OK, so the result of sqlite3_step can be
// checked here too. Anything else ends the program, since times from a half-built catalog would
// mean nothing.
void check(int rc, sqlite3 *db, const char *what)
{
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
}

// WAL mode is stored in the database file, but synchronous belongs to the connection. Both the
// import and the browsing connection are therefore opened through here.
sqlite3 *open_sqlite(const std::string &p)
{
    sqlite3 *db = nullptr;
    check(sqlite3_open(p.c_str(), &db), db, "open");
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                       nullptr),
          db, "pragma");
    return db;
}

void sqlite_import(const std::string &p)
{
    // The side files go too: a leftover write-ahead log belongs to the old database and must not
    // lie beside a new one of the same name.
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((p + suffix).c_str());
    sqlite3 *db = open_sqlite(p);
    // The index on (parent, name) serves both queries: its leading column alone finds the children
    // of a directory, and both columns together find one child.
    check(sqlite3_exec(db,
                       "CREATE TABLE entries (id INTEGER PRIMARY KEY, parent INTEGER, name TEXT, "
                       "uid INTEGER, gid INTEGER, size INTEGER, mode INTEGER, mtime INTEGER);"
                       "CREATE INDEX entries_parent_name ON entries (parent, name);",
                       nullptr, nullptr, nullptr),
          db, "create");
    sqlite3_stmt *ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO entries VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &ins,
                             nullptr),
          db, "prepare");
    // Rows inserted since the last BEGIN; zero means that no transaction is open.
    int in_batch = 0;
    for (const Row &r : rows()) {
        // A transaction is opened only when a row is at hand, so none is left open when the rows
        // end exactly on a batch boundary.
        if (in_batch == 0) check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        sqlite3_bind_int64(ins, 1, r.id);
        sqlite3_bind_int64(ins, 2, r.parent);
        // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds because the
        // row's string outlives the step below, and the next pass binds a new one.
        sqlite3_bind_text(ins, 3, r.name.c_str(), static_cast<int>(r.name.size()), SQLITE_STATIC);
        sqlite3_bind_int(ins, 4, 1000);
        sqlite3_bind_int(ins, 5, 1000);
        sqlite3_bind_int64(ins, 6, r.size);
        // Octal modes with the file type included: 040755 is a directory, 0100644 a regular file.
        sqlite3_bind_int(ins, 7, r.dir ? 040755 : 0100644);
        sqlite3_bind_int64(ins, 8, 1700000000);
        check(sqlite3_step(ins), db, "insert");
        // The reset lets the statement be bound and run again. It keeps the old bindings, but each
        // pass replaces all eight.
        sqlite3_reset(ins);
        if (++in_batch == kBatch) {
            check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
            in_batch = 0;
        }
    }
    // Commits the last, partly filled batch. With nothing pending a COMMIT would fail, as no
    // transaction is active.
    if (in_batch != 0) check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still unfinalized.
    sqlite3_finalize(ins);
    // Null is passed because the handle is no longer valid for an error message once the close has
    // succeeded.
    check(sqlite3_close(db), nullptr, "close");
}

/* The echo server: it says its port, and ends with this program. */
KD_TEST_HELPER(echo_server)
{
    return kd_test::serve_epoll_echo();
}

/* The daemon, its client connection, the SQL catalog and the echo server
 * with its client. */
struct Browse {
    kd_test::NdmpdInstallation inst;
    kd_test::FrameDaemon daemon;
    kd_test::HelperProcess echo;
    kd_test::RawPeer echo_peer;
    qix__r_handle *h = nullptr;
    sqlite3 *db = nullptr;
    // Row id of the directory "big", bound as the parent in sqlite_list.
    int64_t big_id = 0;
    // Both statements are prepared once, so the timed queries don't include parsing or planning
    // SQL.
    sqlite3_stmt *list = nullptr;
    sqlite3_stmt *child = nullptr;
};

// Everything is built on the first call and shared by all cases. Callers fetch it before they
// start a clock, which keeps the imports and the daemon's start out of the samples.
Browse &browse()
{
    static Browse *b = [] {
        auto *b = new Browse;
        std::string root = work_dir() + "/inst";
        mkdir(root.c_str(), 0700);
        if (!kd_test::make_ndmpd_installation(root, &b->inst) ||
            !kd_test::make_administrative_server(b->inst))
            std::abort();
        // The temporary stream closes at the end of the statement, so the text is written out
        // before the daemon starts.
        std::ofstream(b->inst.admin + "/config/default/security")
            << "securecomms:                 off\ntrusted hosts:               off\n";
        std::string client_dir = b->inst.admin + "/history/host/" + kClient;
        std::filesystem::create_directories(client_dir);
        qix__fh *fh = nullptr;
        int err = 0;
        // The import goes straight through the engine and the database is closed again before the
        // daemon is started on it.
        if (!qix__open((client_dir + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE, 0,
                       &fh, &err) ||
            !qix__import(fh, index_file().c_str(), &err) || !qix__close(fh, &err)) {
            std::fprintf(stderr, "import failed: %x\n", err);
            std::abort();
        }
        std::string sql = work_dir() + "/browse.sqlite";
        sqlite_import(sql);
        if (!b->daemon.start(b->inst, kd_test::FrameDaemon::kPipe, {kClient, "0"}) ||
            !b->daemon.read_interfaces())
            std::abort();
        cvd__init();
        if (!cvd__register_port(&cvd__local_cdesc, QIX_COMPONENT, kClient, b->daemon.port(),
                                CVD_PORT_KEEP, &err) ||
            !qix__r_connect(&cvd__local_cdesc, kClient, &b->h, &err) || !qix__r_open(b->h, &err)) {
            std::fprintf(stderr, "kdixd not reached: %x\n%s\n", err, b->daemon.log().c_str());
            std::abort();
        }
        b->db = open_sqlite(sql);
        check(sqlite3_prepare_v2(b->db,
                                 "SELECT name, uid, gid, size, mode, mtime FROM entries WHERE "
                                 "parent = ?",
                                 -1, &b->list, nullptr),
              b->db, "prepare list");
        check(sqlite3_prepare_v2(b->db,
                                 "SELECT id, size FROM entries WHERE parent = ? AND name = ?", -1,
                                 &b->child, nullptr),
              b->db, "prepare child");
        // The scan doesn't stop at a match, so the last row of that name would count. A wrong
        // parent shows up in sqlite_list as a count other than kBigFiles.
        for (const Row &r : rows())
            if (r.name == "big") b->big_id = r.id;
        int echo_port = 0;
        // The port is read from the helper's output, so the wait for readiness has to come first.
        if (!b->echo.start("echo_server") || !b->echo.wait_ready() ||
            std::sscanf(b->echo.output().c_str(), "port %d", &echo_port) != 1 ||
            !b->echo_peer.connect(echo_port))
            std::abort();
        return b;
    }();
    return *b;
}

/* The current directory's names (or the one name) with their stat. */
int64_t stat_total(qix__r_handle *h, const char *only, int64_t *names)
{
    qix__dir_h *dir = nullptr;
    int err = 0;
    // Two requests, the names and then their stat data. With the caller's qix__r_set_dir they make
    // up the three exchanges that echo_trips sets a floor for.
    if (!qix__r_read_dir(h, 0, &dir, &err) || !qix__r_read_stat(h, dir, 1, &err)) std::abort();
    qix__dir_rec c;
    qix__dir_rec_init(&c, dir);
    int64_t total = 0;
    qix__stat_data s;
    if (only != nullptr) {
        int found = 0;
        // A missing name or missing stat data aborts, because a failed lookup must not be counted
        // as a quick one.
        if (!qix__search_int(&c, only, &found, &err) || !found ||
            !qix__find_stat_data(&c, 0, &s, &err))
            std::abort();
        total = s.size_lo;
        ++*names;
    } else {
        while (qix__dir_rec_next_namerec(&c, &err)) {
            // A name without stat data still counts as a name but adds nothing to the total.
            if (qix__find_stat_data(&c, 0, &s, &err)) total += s.size_lo;
            ++*names;
        }
    }
    // The cursor was set up on dir, so it is ended before dir is freed.
    qix__dir_rec_term(&c);
    qix__free_dir(dir, nullptr);
    return total;
}

int64_t index_list(Browse &b)
{
    char path[64] = "/data/big";
    int err = 0;
    if (!qix__r_set_dir(b.h, path, sizeof path, 0, 1, nullptr, &err)) std::abort();
    int64_t names = 0, total = stat_total(b.h, nullptr, &names);
    // A short listing would pass for a fast one, so the count has to be exact.
    if (names != kBigFiles) std::abort();
    return total;
}

// Fetches the name and size of each child, so that SQLite has to produce the values and not merely
// step over the rows.
int64_t sqlite_list(Browse &b)
{
    sqlite3_bind_int64(b.list, 1, b.big_id);
    int64_t total = 0, names = 0;
    // An error ends this loop just as the last row does; the count check below tells them apart.
    while (sqlite3_step(b.list) == SQLITE_ROW) {
        // Columns count from 0 in the order of the SELECT: name, uid, gid, size.
        total += sqlite3_column_int64(b.list, 3);
        benchmark::DoNotOptimize(sqlite3_column_text(b.list, 0));
        ++names;
    }
    // Without the reset the next iteration's bind would be refused with SQLITE_MISUSE.
    sqlite3_reset(b.list);
    if (names != kBigFiles) std::abort();
    return total;
}

// The SQL side starts at the root's own row, so "/" is an element here and five selects are run.
// The daemon side takes only the last element, f5, from this list.
const char *const kPath[] = {"/", "data", "t42", "s500", "f5"};

int64_t index_lookup(Browse &b)
{
    char path[64] = "/data/t42/s500";
    int err = 0;
    if (!qix__r_set_dir(b.h, path, sizeof path, 0, 1, nullptr, &err)) std::abort();
    int64_t names = 0;
    return stat_total(b.h, kPath[4], &names);
}

// Walks down one component at a time: parent 0 with "/" gives the root's id, that id with "data"
// gives the next, and so on until f5, whose size is returned.
int64_t sqlite_lookup(Browse &b)
{
    int64_t id = 0, size = 0;
    for (const char *name : kPath) {
        sqlite3_bind_int64(b.child, 1, id);
        sqlite3_bind_text(b.child, 2, name, -1, SQLITE_STATIC);
        if (sqlite3_step(b.child) != SQLITE_ROW) std::abort();
        id = sqlite3_column_int64(b.child, 0);
        size = sqlite3_column_int64(b.child, 1);
        // The columns are read before this, as their values are gone after a reset.
        sqlite3_reset(b.child);
    }
    return size;
}

// Three round trips of 100-byte messages to the echo server.
int64_t echo_trips(Browse &b)
{
    // Static, so the message is framed on the first call and merely sent on later ones.
    static const kd_test::Bytes framed = kd_test::RawPeer::frame(22, 3, kd_test::Bytes(84, 7));
    int64_t bytes = 0;
    for (int trip = 0; trip < 3; ++trip) {
        kd_test::RawMessage m;
        if (!b.echo_peer.send_bytes(framed) || !b.echo_peer.read(&m)) std::abort();
        bytes += static_cast<int64_t>(m.body.size());
    }
    return bytes;
}

// The operation is a template argument and its result goes to DoNotOptimize, so the work can't be
// dropped. The elapsed time is taken before push_back runs, which keeps the vector's growth out of
// the sample.
template <int64_t (*op)(Browse &)> void timed(benchmark::State &state, std::vector<double> *times)
{
    Browse &b = browse();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(op(b));
        times->push_back(seconds_since(t0));
    }
}

void BM_KdixdList(benchmark::State &s)
{
    timed<index_list>(s, &g_totals.index_list);
}
void BM_SqliteList(benchmark::State &s)
{
    timed<sqlite_list>(s, &g_totals.sqlite_list);
}
void BM_KdixdLookup(benchmark::State &s)
{
    // Fetched before the processor times are read; otherwise the first run would charge the whole
    // setup to the lookups.
    Browse &b = browse();
    // The vector carries over from earlier runs, so only its growth belongs to this one: 300
    // samples before and 500 after add 200 lookups.
    const size_t before = g_totals.index_lookup.size();
    // This side counts the calling thread alone, the daemon's side its whole process.
    const double client = kd_test::thread_cpu_seconds(),
                 daemon = kd_test::process_cpu_seconds(b.daemon.pid());
    timed<index_lookup>(s, &g_totals.index_lookup);
    g_totals.client_cpu += kd_test::thread_cpu_seconds() - client;
    g_totals.daemon_cpu += kd_test::process_cpu_seconds(b.daemon.pid()) - daemon;
    g_totals.lookups += g_totals.index_lookup.size() - before;
}
void BM_SqliteLookup(benchmark::State &s)
{
    timed<sqlite_lookup>(s, &g_totals.sqlite_lookup);
}
void BM_EchoTrips(benchmark::State &s)
{
    timed<echo_trips>(s, &g_totals.echo);
}

} // namespace

int main(int argc, char **argv)
{
    // A result of zero or more means this process was started as a helper, so it ends here before
    // any benchmark is set up.
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    // Taken before benchmark::Initialize goes through the arguments and before the loop below
    // needs the number.
    g_rounds = kd_test::take_flag(argc, argv, "rounds", 3);
    qix__init();
    using Body = void (*)(benchmark::State &);
    struct Pair {
        const char *ours_name;
        Body ours;
        const char *theirs_name;
        Body theirs;
    };
    const Pair pairs[] = {
        {"KdixdList10000", BM_KdixdList, "SqliteList10000", BM_SqliteList},
        {"KdixdLookupPath", BM_KdixdLookup, "SqliteLookupPath", BM_SqliteLookup},
    };
    // Each round registers its cases anew, which lets the order of the two sides change between
    // rounds.
    for (const Pair &p : pairs)
        for (size_t r = 0; r < g_rounds; ++r) {
            const bool ours_first = kd_test::ours_first(r);
            for (int turn = 0; turn < 2; ++turn) {
                // With ours_first true, turn 0 gives ours and turn 1 theirs; with it false, turn 0
                // gives theirs and turn 1 ours.
                const bool ours = (turn == 0) == ours_first;
                benchmark::RegisterBenchmark(ours ? p.ours_name : p.theirs_name,
                                             ours ? p.ours : p.theirs)
                    ->Unit(benchmark::kMicrosecond);
            }
            // The floor, in every round of the lookup.
            if (p.ours == BM_KdixdLookup)
                benchmark::RegisterBenchmark("EpollEcho3Trips", BM_EchoTrips)
                    ->Unit(benchmark::kMicrosecond);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The ratio is SQLite's median over kdixd's: 2 ms for kdixd and 3 ms for SQLite print 1.50.
    // Unless both medians are positive the line is left out, which also avoids a division by zero.
    auto ratio = [](const char *what, const std::vector<double> &index,
                    const std::vector<double> &sqlite, double goal) {
        double i = kd_test::median(index), s = kd_test::median(sqlite);
        if (i > 0 && s > 0)
            std::printf("%-28s kdixd %10.3f ms  sqlite %10.3f ms  speed ratio %.2f (goal %.1f)\n",
                        what, i * 1e3, s * 1e3, s / i, goal);
    };
    // One is taken off for the root's row.
    std::printf("\nentries: %zu (directories and files below the superdir)\n", rows().size() - 1);
    ratio("list 10000 names with stat", g_totals.index_list, g_totals.sqlite_list, 1.0);
    ratio("look up a 4-component path", g_totals.index_lookup, g_totals.sqlite_lookup, 0.3);
    if (!g_totals.echo.empty())
        std::printf("three epoll echo round trips (the loopback floor): %.3f ms\n",
                    kd_test::median(g_totals.echo) * 1e3);
    // The lookup cases may have been filtered out on the command line, leaving nothing to divide
    // by.
    if (g_totals.lookups > 0)
        std::printf("processor time per lookup: client %.1f us, kdixd %.1f us\n",
                    g_totals.client_cpu / double(g_totals.lookups) * 1e6,
                    g_totals.daemon_cpu / double(g_totals.lookups) * 1e6);
    kd_test::print_load_average();
    Browse &b = browse();
    int err = 0;
    qix__r_disconnect(b.h, &err);
    b.echo_peer.close();
    // The helper is told to end and then waited for, so no child process is left unreaped.
    b.echo.signal(SIGTERM);
    int status = 0;
    b.echo.wait_exit(&status);
    // Statements go before their connection, and the connection before its files are removed.
    sqlite3_finalize(b.list);
    sqlite3_finalize(b.child);
    sqlite3_close(b.db);
    // With an error code the removal reports a failure instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);
    qix__term();
    return 0;
}
