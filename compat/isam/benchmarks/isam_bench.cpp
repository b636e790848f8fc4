// Inserts, keyed reads and range scans on a table of 1,000,000 records,
// beside raw LMDB puts, gets and cursor scans of the same data (one
// transaction per operation on both sides, no sync per commit).
#include "compat/isam/trvdisam.h"

#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace
{

constexpr int kRecords = 1000000;
constexpr int kRecLen = 64;
constexpr int kScan = 100;

std::string &work_dir()
{
    static std::string dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "isambench.XXXXXX").string();
        if (!mkdtemp(t.data())) std::abort();
        std::atexit([] { std::filesystem::remove_all(work_dir()); });
        return t;
    }();
    return dir;
}

// Record i: big-endian id i at 0, a name at 4, a group (i % 1000) at 36.
void make_record(int i, char *rec)
{
    std::memset(rec, 0, kRecLen);
    for (int b = 0; b < 4; ++b)
        rec[b] = char((uint32_t(i) >> (24 - 8 * b)) & 0xff);
    std::snprintf(rec + 4, 32, "record %d", i);
    int g = i % 1000;
    for (int b = 0; b < 4; ++b)
        rec[36 + b] = char((uint32_t(g) >> (24 - 8 * b)) & 0xff);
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

std::string table_name(const char *what)
{
    return work_dir() + "/" + what;
}

int build_table(const std::string &name)
{
    iserase(name.c_str());
    keydesc id = id_key(), group = group_key();
    int fd = isbuild(name.c_str(), kRecLen, &id, ISINOUT | ISMANULOCK);
    if (fd < 0 || isaddindex(fd, &group) != 0) std::abort();
    return fd;
}

// The filled table the read benchmarks share.
int filled_table()
{
    static int fd = [] {
        int f = build_table(table_name("filled"));
        char rec[kRecLen];
        for (int i = 0; i < kRecords; ++i) {
            make_record(i, rec);
            if (iswrite(f, rec) != 0) std::abort();
        }
        return f;
    }();
    return fd;
}

void BM_IsamInsert(benchmark::State &state)
{
    char rec[kRecLen];
    for (auto _ : state) {
        state.PauseTiming();
        int fd = build_table(table_name("insert"));
        state.ResumeTiming();
        for (int i = 0; i < kRecords; ++i) {
            make_record(i, rec);
            if (iswrite(fd, rec) != 0) state.SkipWithError("iswrite failed");
        }
        state.PauseTiming();
        isclose(fd);
        iserase(table_name("insert").c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_IsamInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IsamKeyedRead(benchmark::State &state)
{
    int fd = filled_table();
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> pick(0, kRecords - 1);
    char rec[kRecLen];
    for (auto _ : state) {
        make_record(pick(rng), rec);
        if (isread(fd, rec, ISEQUAL) != 0) state.SkipWithError("isread failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsamKeyedRead);

void BM_IsamRangeScan(benchmark::State &state)
{
    int fd = filled_table();
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> pick(0, kRecords - kScan - 1);
    keydesc id = id_key();
    char rec[kRecLen];
    for (auto _ : state) {
        make_record(pick(rng), rec);
        if (isstart(fd, &id, 0, rec, ISGTEQ) != 0) state.SkipWithError("isstart failed");
        for (int n = 0; n < kScan; ++n)
            if (isread(fd, rec, ISNEXT) != 0) state.SkipWithError("isread failed");
    }
    state.SetItemsProcessed(state.iterations() * kScan);
}
BENCHMARK(BM_IsamRangeScan);

// Raw LMDB -------------------------------------------------------------------

struct Lmdb {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    explicit Lmdb(const std::string &path)
    {
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-lock");
        if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t(1) << 34) ||
            mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644))
            std::abort();
        MDB_txn *txn;
        if (mdb_txn_begin(env, nullptr, 0, &txn) || mdb_dbi_open(txn, nullptr, 0, &dbi) ||
            mdb_txn_commit(txn))
            std::abort();
    }
    bool put(const char *rec)
    {
        MDB_txn *txn;
        if (mdb_txn_begin(env, nullptr, 0, &txn)) return false;
        MDB_val k{4, const_cast<char *>(rec)}, v{kRecLen, const_cast<char *>(rec)};
        if (mdb_put(txn, dbi, &k, &v, 0)) {
            mdb_txn_abort(txn);
            return false;
        }
        return mdb_txn_commit(txn) == 0;
    }
};

Lmdb &filled_lmdb()
{
    static Lmdb *db = [] {
        auto *d = new Lmdb(table_name("raw-filled.mdb"));
        char rec[kRecLen];
        for (int i = 0; i < kRecords; ++i) {
            make_record(i, rec);
            if (!d->put(rec)) std::abort();
        }
        return d;
    }();
    return *db;
}

void BM_LmdbPut(benchmark::State &state)
{
    char rec[kRecLen];
    for (auto _ : state) {
        state.PauseTiming();
        Lmdb db(table_name("raw-insert.mdb"));
        state.ResumeTiming();
        for (int i = 0; i < kRecords; ++i) {
            make_record(i, rec);
            if (!db.put(rec)) state.SkipWithError("mdb_put failed");
        }
        state.PauseTiming();
        mdb_env_close(db.env);
        std::filesystem::remove(table_name("raw-insert.mdb"));
        std::filesystem::remove(table_name("raw-insert.mdb-lock"));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_LmdbPut)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LmdbGet(benchmark::State &state)
{
    Lmdb &db = filled_lmdb();
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> pick(0, kRecords - 1);
    char rec[kRecLen];
    for (auto _ : state) {
        make_record(pick(rng), rec);
        MDB_txn *txn;
        MDB_val k{4, rec}, v;
        if (mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn) || mdb_get(txn, db.dbi, &k, &v))
            state.SkipWithError("mdb_get failed");
        std::memcpy(rec, v.mv_data, kRecLen);
        mdb_txn_abort(txn);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LmdbGet);

void BM_LmdbRangeScan(benchmark::State &state)
{
    Lmdb &db = filled_lmdb();
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> pick(0, kRecords - kScan - 1);
    char rec[kRecLen];
    for (auto _ : state) {
        make_record(pick(rng), rec);
        MDB_txn *txn;
        MDB_cursor *c;
        MDB_val k{4, rec}, v;
        if (mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn) || mdb_cursor_open(txn, db.dbi, &c))
            state.SkipWithError("cursor failed");
        int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
        for (int n = 0; n < kScan && rc == 0; ++n) {
            std::memcpy(rec, v.mv_data, kRecLen);
            rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
        }
        mdb_cursor_close(c);
        mdb_txn_abort(txn);
    }
    state.SetItemsProcessed(state.iterations() * kScan);
}
BENCHMARK(BM_LmdbRangeScan);

} // namespace

BENCHMARK_MAIN();
