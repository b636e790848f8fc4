// Inserts, keyed reads and range scans on a table of 1,000,000 records,
// beside raw LMDB doing the same work: the raw side keeps the same two
// indexes (a unique id and a group with duplicates), runs one transaction
// per operation and syncs no commit, as the table does. Every case runs with
// repetitions, interleaved with those of the other cases; the records and the
// random picks are made before any timing.
// At the end the program prints the ratios of the medians (table / raw).
#include "compat/isam/trvdisam.h"

#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int kRecords = 1000000;
constexpr int kInserts = 100000; // records inserted per iteration of an insert case
constexpr int kRecLen = 64;
constexpr int kScan = 100;
constexpr int kRepetitions = 5;
constexpr int kInsertRepetitions = 9; // an insert case is one long iteration: more of them

using Record = std::array<char, kRecLen>;

// The folder of the benchmark's files, removed at exit.
struct WorkDir {
    std::string path;
    WorkDir()
    {
        std::string t = (std::filesystem::temp_directory_path() / "isambench.XXXXXX").string();
        if (!mkdtemp(t.data())) std::abort();
        path = t;
    }
    ~WorkDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

WorkDir &work_dir()
{
    static WorkDir dir;
    return dir;
}

std::string file(const char *what)
{
    return work_dir().path + "/" + what;
}

void put_be32(char *p, uint32_t v)
{
    for (int b = 0; b < 4; ++b)
        p[b] = char((v >> (24 - 8 * b)) & 0xff);
}

// Record i: big-endian id i at 0, a name at 4, a group (i % 1000) at 36.
const std::vector<Record> &records()
{
    static const std::vector<Record> all = [] {
        std::vector<Record> v(kRecords);
        for (int i = 0; i < kRecords; ++i) {
            Record &r = v[size_t(i)];
            r.fill(0);
            put_be32(r.data(), uint32_t(i));
            std::snprintf(r.data() + 4, 32, "record %d", i);
            put_be32(r.data() + 36, uint32_t(i % 1000));
        }
        return v;
    }();
    return all;
}

// Random record numbers, the same sequence for both sides.
const std::vector<int> &picks(int limit)
{
    static std::map<int, std::vector<int>> made;
    std::vector<int> &v = made[limit];
    if (v.empty()) {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> pick(0, limit - 1);
        v.resize(size_t(1) << 20);
        for (int &x : v)
            x = pick(rng);
    }
    return v;
}

keydesc id_key()
{
    keydesc k{};
    k.k_nparts = 1;
    k.k_part[0] = keypart{0, 4, LONGTYPE};
    return k;
}

keydesc group_key()
{
    keydesc k{};
    k.k_flags = ISDUPS;
    k.k_nparts = 1;
    k.k_part[0] = keypart{36, 4, LONGTYPE};
    return k;
}

// ISAM table ----------------------------------------------------------------

int build_table(const std::string &name, int lockmode = ISMANULOCK)
{
    iserase(name.c_str());
    keydesc id = id_key(), group = group_key();
    int fd = isbuild(name.c_str(), kRecLen, &id, ISINOUT | lockmode);
    if (fd < 0 || isaddindex(fd, &group) != 0) std::abort();
    return fd;
}

// The filled table the read cases share.
int filled_table()
{
    static int fd = [] {
        int f = build_table(file("filled"));
        for (const Record &r : records())
            if (iswrite(f, r.data()) != 0) std::abort();
        return f;
    }();
    return fd;
}

// state.range(0): the lock mode of the open (an exclusive open takes no
// lock of the table per call).
void BM_IsamInsert(benchmark::State &state)
{
    const std::vector<Record> &recs = records();
    for (auto _ : state) {
        state.PauseTiming();
        int fd = build_table(file("insert"), int(state.range(0)));
        state.ResumeTiming();
        for (int i = 0; i < kInserts; ++i)
            if (iswrite(fd, recs[size_t(i)].data()) != 0) state.SkipWithError("iswrite failed");
        state.PauseTiming();
        isclose(fd);
        iserase(file("insert").c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kInserts);
}
BENCHMARK(BM_IsamInsert)->Arg(ISMANULOCK)->Arg(ISEXCLLOCK)->Iterations(1)->Repetitions(kInsertRepetitions)->Unit(benchmark::kMillisecond);

void BM_IsamKeyedRead(benchmark::State &state)
{
    int fd = filled_table();
    const std::vector<Record> &recs = records();
    const std::vector<int> &at = picks(kRecords);
    size_t n = 0;
    Record rec;
    for (auto _ : state) {
        rec = recs[size_t(at[n++ & (at.size() - 1)])];
        if (isread(fd, rec.data(), ISEQUAL) != 0) state.SkipWithError("isread failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsamKeyedRead)->Repetitions(kRepetitions);

void BM_IsamRangeScan(benchmark::State &state)
{
    int fd = filled_table();
    const std::vector<Record> &recs = records();
    const std::vector<int> &at = picks(kRecords - kScan);
    keydesc id = id_key();
    size_t n = 0;
    Record rec;
    for (auto _ : state) {
        rec = recs[size_t(at[n++ & (at.size() - 1)])];
        if (isstart(fd, &id, 0, rec.data(), ISGTEQ) != 0) state.SkipWithError("isstart failed");
        for (int i = 0; i < kScan; ++i)
            if (isread(fd, rec.data(), ISNEXT) != 0) state.SkipWithError("isread failed");
    }
    state.SetItemsProcessed(state.iterations() * kScan);
}
BENCHMARK(BM_IsamRangeScan)->Repetitions(kRepetitions);

// Raw LMDB -------------------------------------------------------------------

// The records by id, and the group index: group and id, no value.
struct Lmdb {
    MDB_env *env = nullptr;
    MDB_dbi records = 0, groups = 0;
    std::string path;
    explicit Lmdb(const std::string &p) : path(p)
    {
        remove_files();
        MDB_txn *txn;
        if (mdb_env_create(&env) || mdb_env_set_maxdbs(env, 2) ||
            mdb_env_set_mapsize(env, size_t(1) << 34) ||
            mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644) ||
            mdb_txn_begin(env, nullptr, 0, &txn) ||
            mdb_dbi_open(txn, "records", MDB_CREATE, &records) ||
            mdb_dbi_open(txn, "groups", MDB_CREATE, &groups) || mdb_txn_commit(txn))
            std::abort();
    }
    ~Lmdb()
    {
        mdb_env_close(env);
        remove_files();
    }
    void remove_files()
    {
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-lock");
    }
    bool put(const char *rec)
    {
        MDB_txn *txn;
        if (mdb_txn_begin(env, nullptr, 0, &txn)) return false;
        char gkey[8];
        std::memcpy(gkey, rec + 36, 4);
        std::memcpy(gkey + 4, rec, 4);
        MDB_val k{4, const_cast<char *>(rec)}, v{kRecLen, const_cast<char *>(rec)};
        MDB_val gk{8, gkey}, gv{0, nullptr};
        if (mdb_put(txn, records, &k, &v, MDB_NOOVERWRITE) || mdb_put(txn, groups, &gk, &gv, 0)) {
            mdb_txn_abort(txn);
            return false;
        }
        return mdb_txn_commit(txn) == 0;
    }
};

Lmdb &filled_lmdb()
{
    static Lmdb *db = [] {
        auto *d = new Lmdb(file("raw-filled.mdb"));
        for (const Record &r : records())
            if (!d->put(r.data())) std::abort();
        return d;
    }();
    return *db;
}

void BM_LmdbInsert(benchmark::State &state)
{
    const std::vector<Record> &recs = records();
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<Lmdb>(file("raw-insert.mdb"));
        state.ResumeTiming();
        for (int i = 0; i < kInserts; ++i)
            if (!db->put(recs[size_t(i)].data())) state.SkipWithError("mdb_put failed");
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kInserts);
}
BENCHMARK(BM_LmdbInsert)->Iterations(1)->Repetitions(kInsertRepetitions)->Unit(benchmark::kMillisecond);

void BM_LmdbKeyedRead(benchmark::State &state)
{
    Lmdb &db = filled_lmdb();
    const std::vector<Record> &recs = records();
    const std::vector<int> &at = picks(kRecords);
    size_t n = 0;
    Record rec;
    for (auto _ : state) {
        rec = recs[size_t(at[n++ & (at.size() - 1)])];
        MDB_txn *txn;
        MDB_val k{4, rec.data()}, v;
        if (mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn) || mdb_get(txn, db.records, &k, &v))
            state.SkipWithError("mdb_get failed");
        std::memcpy(rec.data(), v.mv_data, kRecLen);
        mdb_txn_abort(txn);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LmdbKeyedRead)->Repetitions(kRepetitions);

void BM_LmdbRangeScan(benchmark::State &state)
{
    Lmdb &db = filled_lmdb();
    const std::vector<Record> &recs = records();
    const std::vector<int> &at = picks(kRecords - kScan);
    size_t n = 0;
    Record rec;
    for (auto _ : state) {
        rec = recs[size_t(at[n++ & (at.size() - 1)])];
        MDB_txn *txn;
        MDB_cursor *c;
        MDB_val k{4, rec.data()}, v;
        if (mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn) ||
            mdb_cursor_open(txn, db.records, &c))
            state.SkipWithError("cursor failed");
        int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
        for (int i = 0; i < kScan && rc == 0; ++i) {
            std::memcpy(rec.data(), v.mv_data, kRecLen);
            rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
        }
        mdb_cursor_close(c);
        mdb_txn_abort(txn);
    }
    state.SetItemsProcessed(state.iterations() * kScan);
}
BENCHMARK(BM_LmdbRangeScan)->Repetitions(kRepetitions);

// Keeps the median rate of each case and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("items_per_second");
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" &&
                it != r.counters.end())
                medians_[r.run_name.function_name +
                         (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = it->second;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const std::string manual = "BM_IsamInsert/" + std::to_string(ISMANULOCK);
        const std::string exclusive = "BM_IsamInsert/" + std::to_string(ISEXCLLOCK);
        const std::string pairs[][3] = {
            {"insert", manual, "BM_LmdbInsert"},
            {"insert, excl", exclusive, "BM_LmdbInsert"},
            {"keyed read", "BM_IsamKeyedRead", "BM_LmdbKeyedRead"},
            {"ISNEXT scan", "BM_IsamRangeScan", "BM_LmdbRangeScan"},
        };
        std::printf("\nratio of medians, table / raw LMDB:\n");
        for (auto &p : pairs)
            if (medians_.count(p[1]) && medians_.count(p[2]))
                std::printf("  %-12s %.2f\n", p[0].c_str(), medians_[p[1]] / medians_[p[2]]);
        kd_test::print_load_average();
    }

  private:
    std::map<std::string, double> medians_;
};

} // namespace

int main(int argc, char **argv)
{
    // The repetitions of the cases run interleaved, so that a table case and
    // its raw counterpart see the same load of a shared machine; an argument
    // given on the command line still decides.
    std::vector<char *> args(argv, argv + argc + 1); // with its closing null
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = int(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    work_dir();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
