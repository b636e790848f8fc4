// The catalog index beside an SQL catalog (SQLite) holding the same rows.
//
// Import: a generated, sorted ascii index file of about 1,000,000 entries in
// about 100,000 directories, each entry with a stat line, imported into a
// new database; beside it the same rows inserted into SQLite (WAL,
// synchronous NORMAL, prepared inserts committed in batches of 10,000, one
// table with an integer primary key, parent id, name and the stat fields,
// and an index on (parent, name)). Entries or rows per second and the file
// sizes are reported.
//
// Browse: one directory of 10,000 names listed with their stat, and one
// four-component path looked up, beside "SELECT ... WHERE parent = ?" and
// one indexed select per component.
//
// Export: the imported database written back as an ascii index file with
// qix__export, beside the same rows selected from SQLite in parent and
// name order and written as text lines (a stat line and a name line each).
//
// After the Google Benchmark cases the program prints the ratios (above 1:
// the index is faster). --rounds=N sets the import rounds (default 3).
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/catalog/index/benchmarks/index_tree_bench.h"
#include "core/catalog/index/index_database.h"

namespace
{

using namespace kd_bench;

size_t g_rounds = 3;

// A file that is not there counts as 0 bytes, so a "-wal" file that SQLite has already removed can
// be added in without a check.
double file_size(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds for each timed iteration, one list per operation and side. The benchmark bodies append
// to them over all rounds, and main takes the medians at the end.
struct Totals {
    std::vector<double> index_import, sqlite_import, index_list, sqlite_list, index_lookup,
        sqlite_lookup, index_export, sqlite_export;
} g_totals;

/* ---- The index ---- */

std::string import_into(const std::string &db, double *secs)
{
    // An older database goes first, so that each import fills a new one.
    unlink(db.c_str());
    qix__fh *fh = nullptr;
    int err = 0;
    if (!qix__open(db.c_str(), QIX_O_READWRITE | QIX_O_CREATE, 0, &fh, &err)) std::abort();
    // The clock starts after the open, so the time covers the import and the close.
    auto t0 = std::chrono::steady_clock::now();
    if (!qix__import(fh, index_file().c_str(), &err)) {
        std::fprintf(stderr, "import failed: %x\n", err);
        std::abort();
    }
    // The close is part of the timed span because the database is complete on disk only after it.
    if (!qix__close(fh, &err)) std::abort();
    *secs = seconds_since(t0);
    return db;
}

void BM_IndexImport(benchmark::State &state)
{
    qix__init();
    // Called for its effect alone: import_into calls index_file again while its clock runs, so the
    // ascii file has to be made before that.
    index_file();
    double secs = 0;
    for (auto _ : state) {
        import_into(work_dir() + "/indices.cur", &secs);
        // Hands over the time import_into measured, which leaves out the unlink and the open. It
        // counts only because main registers the import pair with UseManualTime.
        state.SetIterationTime(secs);
        g_totals.index_import.push_back(secs);
    }
    // The superdir has a row in rows() but is not an entry of the ascii file, hence the - 1. The
    // flag multiplies the count by the iterations and divides by the time.
    state.counters["entries/s"] = benchmark::Counter(static_cast<double>(rows().size() - 1),
                                                     benchmark::Counter::kIsIterationInvariantRate);
    state.counters["file_bytes"] = file_size(work_dir() + "/indices.cur");
    qix__term();
}

/* ---- SQLite ---- */

void check(int rc, sqlite3 *db, const char *what)
{
    // SQLITE_DONE and SQLITE_ROW are the good results of sqlite3_step, SQLITE_OK that of the other
    // calls. Anything else ends the program, since a half-filled database would make the times
    // meaningless.
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
}

sqlite3 *open_sqlite(const std::string &p)
{
    sqlite3 *db = nullptr;
    check(sqlite3_open(p.c_str(), &db), db, "open");
    // With a write-ahead log, NORMAL syncs at checkpoints and not at every commit. The synchronous
    // setting belongs to the connection, so it has to be made at each open.
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                       nullptr),
          db, "pragma");
    return db;
}

void sqlite_import(const std::string &p, double *secs)
{
    // The log and shared-memory files go with the database, so that nothing left from an earlier
    // run is taken up by the new one.
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((p + suffix).c_str());
    // This span takes in the open, the schema, the inserts and the close. The index on (parent,
    // name) exists from the start, so each insert keeps it up to date.
    auto t0 = std::chrono::steady_clock::now();
    sqlite3 *db = open_sqlite(p);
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
    // Rows inserted since the last BEGIN; 0 means that no transaction is open. With batches of
    // 10,000, 25,000 rows give two commits in the loop and one after it for the last 5,000.
    int in_batch = 0;
    for (const Row &r : rows()) {
        if (in_batch == 0) check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        sqlite3_bind_int64(ins, 1, r.id);
        sqlite3_bind_int64(ins, 2, r.parent);
        // SQLITE_STATIC makes SQLite use the string in place without a copy. That holds because
        // the row outlives the step below.
        sqlite3_bind_text(ins, 3, r.name.c_str(), static_cast<int>(r.name.size()), SQLITE_STATIC);
        sqlite3_bind_int(ins, 4, 1000);
        sqlite3_bind_int(ins, 5, 1000);
        sqlite3_bind_int64(ins, 6, r.size);
        // The octal modes carry the file type: 040755 is a directory, 0100644 a regular file.
        sqlite3_bind_int(ins, 7, r.dir ? 040755 : 0100644);
        sqlite3_bind_int64(ins, 8, 1700000000);
        check(sqlite3_step(ins), db, "insert");
        // A statement that has been stepped must be reset before the next row's values can be
        // bound to it.
        sqlite3_reset(ins);
        if (++in_batch == kBatch) {
            check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
            in_batch = 0;
        }
    }
    // Commits the last, partly filled batch. When the row count is a multiple of kBatch no
    // transaction is open here, and a COMMIT would fail.
    if (in_batch != 0) check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    // The statement has to go before the close: sqlite3_close refuses with SQLITE_BUSY while one
    // is left.
    sqlite3_finalize(ins);
    // Closing the last connection also moves the log into the database file, so that work is in
    // the measured time. The handle is gone after a good close, so check gets none.
    check(sqlite3_close(db), nullptr, "close");
    *secs = seconds_since(t0);
}

void BM_SqliteImport(benchmark::State &state)
{
    // Makes the rows before the clock in sqlite_import starts, as index_file() does for the other
    // side.
    rows();
    double secs = 0;
    std::string p = work_dir() + "/catalog.sqlite";
    for (auto _ : state) {
        sqlite_import(p, &secs);
        state.SetIterationTime(secs);
        g_totals.sqlite_import.push_back(secs);
    }
    // All rows count here, the superdir's included, so this is one more than the entries of the
    // index import.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows().size()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
    state.counters["file_bytes"] = file_size(p) + file_size(p + "-wal");
}

/* ---- Browsing ---- */

/* Both databases, made once, and what the browse needs of them. */
struct Browse {
    qix__fh *fh = nullptr;
    // Record number and row id of the same directory, "big": big_rx finds it in the index, big_id
    // in the SQLite table.
    int big_rx = 0;
    sqlite3 *db = nullptr;
    int64_t big_id = 0;
    // Prepared once and used again by every iteration, so each user resets them after its last
    // step. list takes a parent id, child a parent id and a name.
    sqlite3_stmt *list = nullptr;
    sqlite3_stmt *child = nullptr;
};

// Opens the named directory below h and frees h in either case, so calls can be nested or chained
// without keeping the parents. Returns null when the name cannot be read.
qix__dir_h *subdir(qix__dir_h *h, const char *name)
{
    // The call takes a writable char pointer, so it gets a copy of the name.
    std::string copy = name;
    qix__dir_h *sub = nullptr;
    int err = 0;
    if (!qix__read_subdir(h, copy.data(), 0, &sub, nullptr, nullptr, &err)) sub = nullptr;
    qix__free_dir(h, nullptr);
    return sub;
}

// Both databases are built on the first call and stay open until the process ends. They have their
// own files because the import cases delete and remake indices.cur and catalog.sqlite.
Browse &browse()
{
    static Browse b = [] {
        Browse b;
        std::string idx = work_dir() + "/browse.cur", sql = work_dir() + "/browse.sqlite";
        double secs = 0;
        import_into(idx, &secs);
        sqlite_import(sql, &secs);
        int err = 0;
        if (!qix__open(idx.c_str(), QIX_O_READ, 0, &b.fh, &err)) std::abort();
        qix__dir_h *h = nullptr;
        qix__read_superdir(b.fh, &h, &err);
        // Read from the inside out: superdir, "/", "data", "big".
        h = subdir(subdir(subdir(h, "/"), "data"), "big");
        // The number is kept because the handle is freed next; index_list reads the directory by
        // it without walking the path.
        b.big_rx = h->dir->self_rx;
        qix__free_dir(h, nullptr);
        b.db = open_sqlite(sql);
        check(sqlite3_prepare_v2(b.db,
                                 "SELECT name, uid, gid, size, mode, mtime FROM entries WHERE "
                                 "parent = ?",
                                 -1, &b.list, nullptr),
              b.db, "prepare list");
        check(sqlite3_prepare_v2(b.db, "SELECT id, size FROM entries WHERE parent = ? AND name = ?",
                                 -1, &b.child, nullptr),
              b.db, "prepare child");
        // The match is by name alone and the last one wins, so only one row may be called "big".
        for (const Row &r : rows())
            if (r.name == "big") b.big_id = r.id;
        return b;
    }();
    return b;
}

int64_t index_list(Browse &b)
{
    qix__dir_h *h = nullptr;
    int err = 0;
    // The stat data are loaded apart from the names; without them the loop below would have no
    // sizes to add up.
    if (!qix__read_dir(b.fh, b.big_rx, &h, &err) || !qix__read_stat(h, &err)) std::abort();
    qix__dir_rec c;
    qix__dir_rec_init(&c, h);
    int64_t total = 0, names = 0;
    qix__stat_data s;
    while (qix__dir_rec_next_namerec(&c, &err)) {
        // A name without stat data is still counted, but adds nothing to the total.
        if (qix__find_stat_data(&c, 0, &s, &err)) total += s.size_lo;
        ++names;
    }
    qix__dir_rec_term(&c);
    qix__free_dir(h, nullptr);
    // A listing that misses or repeats names ends the run, so a short listing cannot pass for a
    // fast one.
    if (names != kBigFiles) std::abort();
    return total;
}

int64_t sqlite_list(Browse &b)
{
    sqlite3_bind_int64(b.list, 1, b.big_id);
    int64_t total = 0, names = 0;
    while (sqlite3_step(b.list) == SQLITE_ROW) {
        // Columns count from 0 in the order of the SELECT, so 3 is the size.
        total += sqlite3_column_int64(b.list, 3);
        // Fetches the name and keeps the compiler from dropping the call, as a real listing would
        // need the text.
        benchmark::DoNotOptimize(sqlite3_column_text(b.list, 0));
        ++names;
    }
    sqlite3_reset(b.list);
    if (names != kBigFiles) std::abort();
    return total;
}

// The first four are directories, the last a file. "/" is itself a name in the superdir, so it
// takes a lookup of its own.
const char *const kPath[] = {"/", "data", "t42", "s500", "f5"};

int64_t index_lookup(Browse &b)
{
    qix__dir_h *h = nullptr;
    int err = 0;
    if (!qix__read_superdir(b.fh, &h, &err)) std::abort();
    // Each step frees the directory it came from, so only the last one, "s500", is still held
    // after the loop.
    for (int k = 0; k < 4 && h != nullptr; ++k)
        h = subdir(h, kPath[k]);
    if (h == nullptr) std::abort();
    qix__dir_rec c;
    qix__dir_rec_init(&c, h);
    int found = 0;
    qix__stat_data s = {};
    // The order matters: the search leaves the cursor on the name, then the directory's stat data
    // are loaded, and only then can the entry's be found from the cursor.
    if (!qix__search_int(&c, kPath[4], &found, &err) || !found || !qix__read_stat(h, &err) ||
        !qix__find_stat_data(&c, 0, &s, &err))
        std::abort();
    qix__dir_rec_term(&c);
    qix__free_dir(h, nullptr);
    return s.size_lo;
}

int64_t sqlite_lookup(Browse &b)
{
    // Id 0 is the parent under which "/" is stored. Each row found gives the parent for the next
    // name: (0, "/"), then (id of "/", "data"), down to "f5", whose size is the one returned.
    int64_t id = 0, size = 0;
    for (const char *name : kPath) {
        sqlite3_bind_int64(b.child, 1, id);
        sqlite3_bind_text(b.child, 2, name, -1, SQLITE_STATIC);
        if (sqlite3_step(b.child) != SQLITE_ROW) std::abort();
        // Both columns are read before the reset, after which the row is no longer available.
        id = sqlite3_column_int64(b.child, 0);
        size = sqlite3_column_int64(b.child, 1);
        sqlite3_reset(b.child);
    }
    return size;
}

// Runs op once per iteration and keeps each time for the medians in main, besides Google
// Benchmark's own timing. The trial runs it makes to choose an iteration count land in the list
// too.
template <int64_t (*op)(Browse &)> void timed(benchmark::State &state, std::vector<double> *times)
{
    qix__init();
    // Called before the loop, so that building both databases on first use stays out of the times.
    Browse &b = browse();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(op(b));
        times->push_back(seconds_since(t0));
    }
    qix__term();
}

// This and the wrappers like it give timed the plain signature that RegisterBenchmark takes, and
// tie each operation to its own list.
void BM_IndexList(benchmark::State &s)
{
    timed<index_list>(s, &g_totals.index_list);
}
void BM_SqliteList(benchmark::State &s)
{
    timed<sqlite_list>(s, &g_totals.sqlite_list);
}
void BM_IndexLookup(benchmark::State &s)
{
    timed<index_lookup>(s, &g_totals.index_lookup);
}
void BM_SqliteLookup(benchmark::State &s)
{
    timed<sqlite_lookup>(s, &g_totals.sqlite_lookup);
}

int64_t index_export(Browse &b)
{
    std::string p = work_dir() + "/export.ixf";
    int err = 0;
    if (!qix__export(b.fh, 0, p.c_str(), &err)) {
        std::fprintf(stderr, "export failed: %x\n", err);
        std::abort();
    }
    // The size serves as the result that timed expects of an operation.
    return static_cast<int64_t>(file_size(p));
}

int64_t sqlite_export(Browse &b)
{
    std::string p = work_dir() + "/export.txt";
    FILE *f = std::fopen(p.c_str(), "w");
    if (f == nullptr) std::abort();
    sqlite3_stmt *all = nullptr;
    // Prepared on each call, so its cost is in the export time. The order asked for is the one the
    // index entries_parent_name keeps.
    check(sqlite3_prepare_v2(b.db,
                             "SELECT name, uid, gid, size, mode, mtime FROM entries ORDER BY "
                             "parent, name",
                             -1, &all, nullptr),
          b.db, "prepare export");
    // Each row becomes two lines, such as "s1000,1000,<size>,100644,1700000000" and the name after
    // a blank. The mode is printed in octal.
    while (sqlite3_step(all) == SQLITE_ROW)
        std::fprintf(f, "s%d,%d,%lld,%o,%lld\n %s\n", sqlite3_column_int(all, 1),
                     sqlite3_column_int(all, 2),
                     static_cast<long long>(sqlite3_column_int64(all, 3)),
                     static_cast<unsigned>(sqlite3_column_int(all, 4)),
                     static_cast<long long>(sqlite3_column_int64(all, 5)),
                     reinterpret_cast<const char *>(sqlite3_column_text(all, 0)));
    sqlite3_finalize(all);
    // The close writes out what is still buffered, so it must come before the size is taken.
    std::fclose(f);
    return static_cast<int64_t>(file_size(p));
}

void BM_IndexExport(benchmark::State &s)
{
    timed<index_export>(s, &g_totals.index_export);
}
void BM_SqliteExport(benchmark::State &s)
{
    timed<sqlite_export>(s, &g_totals.sqlite_export);
}

} // namespace

int main(int argc, char **argv)
{
    g_rounds = kd_test::take_flag(argc, argv, "rounds", 3);
    qix__init(); /* kept for the whole run: the browse databases stay open */
    /* Each comparison in rounds of one run a side, the side that goes first
     * changing from round to round. */
    using Body = void (*)(benchmark::State &);
    // One comparison: the two bodies with the names they are reported under, and how both are run.
    struct Pair {
        const char *ours_name;
        Body ours;
        const char *theirs_name;
        Body theirs;
        bool one_run; /* else as many iterations as Google Benchmark needs */
        benchmark::TimeUnit unit;
    };
    const Pair pairs[] = {
        {"IndexImport", BM_IndexImport, "SqliteImport", BM_SqliteImport, true, benchmark::kMillisecond},
        {"IndexList10000", BM_IndexList, "SqliteList10000", BM_SqliteList, false, benchmark::kMicrosecond},
        {"IndexLookupPath", BM_IndexLookup, "SqliteLookupPath", BM_SqliteLookup, false,
         benchmark::kMicrosecond},
        {"IndexExport", BM_IndexExport, "SqliteExport", BM_SqliteExport, true, benchmark::kMillisecond},
    };
    // Benchmarks run in the order they are registered, so these loops set the sequence: all rounds
    // of one pair, then the next pair. With 3 rounds, 4 pairs make 24 registrations.
    for (const Pair &p : pairs)
        for (size_t r = 0; r < g_rounds; ++r) {
            const bool ours_first = kd_test::ours_first(r);
            for (int turn = 0; turn < 2; ++turn) {
                // True for exactly one of the two turns. If ours_first is true, turn 0 is ours and
                // turn 1 theirs; if false, turn 0 is theirs and turn 1 ours.
                const bool ours = (turn == 0) == ours_first;
                auto *b = benchmark::RegisterBenchmark(ours ? p.ours_name : p.theirs_name,
                                                       ours ? p.ours : p.theirs);
                b->Unit(p.unit);
                // A single iteration each time, so the number of import and export samples is set
                // by the rounds.
                if (p.one_run) b->Iterations(1);
                // The test looks at the pair and not at the side, so SqliteImport gets manual time
                // as well; both bodies call SetIterationTime.
                if (p.ours == BM_IndexImport) b->UseManualTime();
            }
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto ratio = [](const char *what, const std::vector<double> &index,
                    const std::vector<double> &sqlite) {
        double i = kd_test::median(index), s = kd_test::median(sqlite);
        // A comparison without positive medians is left out, which also avoids a division by zero.
        // The ratio is SQLite's time over the index's: 2 ms against 6 ms prints 3.00.
        if (i > 0 && s > 0)
            std::printf("%-28s index %10.3f ms  sqlite %10.3f ms  speed ratio %.2f\n", what,
                        i * 1e3, s * 1e3, s / i);
    };
    std::printf("\nentries: %zu (directories and files below the superdir)\n", rows().size() - 1);
    ratio("import", g_totals.index_import, g_totals.sqlite_import);
    ratio("list 10000 names with stat", g_totals.index_list, g_totals.sqlite_list);
    ratio("look up a 4-component path", g_totals.index_lookup, g_totals.sqlite_lookup);
    ratio("export", g_totals.index_export, g_totals.sqlite_export);
    kd_test::print_load_average();
    // The sizes are those of the last import on each side and must be read before the directory is
    // removed below.
    std::printf("index file %.1f MB, sqlite files %.1f MB\n",
                file_size(work_dir() + "/indices.cur") / 1e6,
                (file_size(work_dir() + "/catalog.sqlite") +
                 file_size(work_dir() + "/catalog.sqlite-wal")) /
                    1e6);
    std::error_code ec;
    // With the error_code argument a failed removal does not throw, and the result is ignored.
    std::filesystem::remove_all(work_dir(), ec);
    // Pairs with the qix__init at the start of main.
    qix__term();
    return 0;
}
