// ls -l of a backed-up directory of 100,000 files in a kdtool session,
// beside GNU ls -l of the same tree on disk and an SQL catalog (SQLite)
// query of the same rows formatted alike, in the same program.
//
// The domain is the kdtool tests' one-host domain served by the real
// kdserviced, which starts the real kdixd for the client; the client's
// catalog holds /T/big (100,000 files) from one full backup, imported from
// its ascii index data. kdtool's share is a session of "cd" and "ls -l big"
// less a session of the "cd" alone, its output drained from a pipe; GNU ls
// -l runs on a directory of 100,000 empty files with its output drained
// from a pipe. After the Google Benchmark cases the program prints both
// ratios (above 1: kdtool is faster); the goal is 0.5 against GNU ls -l.
// --rounds=N sets the rounds of each pair (default 3).
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "core/objects/class_objects.h"
#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"

namespace
{

constexpr int kFiles = 100000;
constexpr int kTime = 1700000000;
size_t g_rounds = 3;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string file_name(int i)
{
    char b[32];
    std::snprintf(b, sizeof b, "file%06d", i);
    return b;
}

// The domain of the kdtool tests with the catalog and the tree on disk.
class Domain : public kd_test::KdtoolNdmp
{
  public:
    void TestBody() override {}
    bool up()
    {
        SetUp();
        return !HasFatalFailure();
    }
    void down() { TearDown(); }
    std::vector<std::string> env() const { return environment(); }
    std::string tree() const { return dir.path() + "/tree"; }

  protected:
    void add_objects() override
    {
        KdtoolNdmp::add_objects();
        qob_object *c = make(QOB_TYPE_CLASS, "lookers", [](qob_object *o) {
            auto *k = reinterpret_cast<qcl_class *>(o);
            k->rights = QCL_RIGHT_LISTCONFIG;
            k->browse = QCL_BROWSE_PRIVILEGED;
        });
        make_user("looker", c, "pw");
        const std::string client = inst.admin + "/history/host/kdhost";
        ASSERT_EQ(system(("mkdir -p '" + client + "' '" + tree() + "'").c_str()), 0);
        const std::string ascii = dir.path() + "/big.ascii";
        {
            std::ofstream out(ascii);
            out << "F2\nV1.0\nN1\n@VOL001\nXTAG1\nf1\nt" << kTime << "\nT" << kTime
                << "\nl0\n:kdhost\nd/dev/nst0\nu0,root\ng0,root\ni/T\na0\n+/\n+T\n+big\n";
            for (int i = 0; i < kFiles; ++i)
                out << "s0,0," << i << ",10644," << kTime << "\n " << file_name(i) << "\n";
            out << "-\n-\n-\n";
        }
        qix__init();
        qix__fh *fh = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__open((client + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE,
                              0600, &fh, &err));
        ASSERT_TRUE(qix__import(fh, ascii.c_str(), &err));
        ASSERT_TRUE(qix__close(fh, &err));
        qix__term();
        mkdir((inst.root + "/bin").c_str(), 0700);
        ASSERT_EQ(symlink(KDIXD_PROGRAM, (inst.root + "/bin/kdixd").c_str()), 0);
        for (int i = 0; i < kFiles; ++i) {
            const int fd =
                open((tree() + "/" + file_name(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
};

Domain *g_domain = nullptr;

struct Totals {
    std::vector<double> kdtool, gnu, sqlite;
} g_totals;

double kdtool_session(const std::string &lines, size_t *bytes)
{
    const auto t0 = std::chrono::steady_clock::now();
    kd_test::ToolRun r = kd_test::run_kdtool({"-u", "looker", "-p", "pw"}, lines, g_domain->env());
    const double s = seconds_since(t0);
    if (bytes != nullptr) *bytes = r.output.size();
    return s;
}

double kdtool_ls()
{
    size_t with = 0, without = 0;
    const double a = kdtool_session("cd -h kdhost /T\nls -l big\n", &with);
    const double b = kdtool_session("cd -h kdhost /T\n", &without);
    if (with < without + static_cast<size_t>(kFiles) * 60) {
        std::fprintf(stderr, "kdtool listed too little (%zu bytes)\n", with - without);
        std::exit(1);
    }
    return a - b;
}

double gnu_ls()
{
    const auto t0 = std::chrono::steady_clock::now();
    const std::string command = "LC_ALL=C ls -l '" + g_domain->tree() + "'";
    FILE *p = popen(command.c_str(), "r");
    char buf[65536];
    size_t total = 0;
    for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        total += n;
    if (p != nullptr) pclose(p);
    benchmark::DoNotOptimize(total);
    return seconds_since(t0);
}

sqlite3 *g_db = nullptr;

void make_sqlite()
{
    sqlite3_open(":memory:", &g_db);
    sqlite3_exec(g_db,
                 "CREATE TABLE entry(parent INTEGER, name TEXT, mode INTEGER, uid INTEGER, "
                 "gid INTEGER, size INTEGER, mtime INTEGER, section INTEGER);"
                 "CREATE INDEX by_parent ON entry(parent, name);"
                 "CREATE TABLE idmap(section INTEGER, id INTEGER, kind INTEGER, name TEXT);"
                 "INSERT INTO idmap VALUES(1, 0, 0, 'root'), (1, 0, 1, 'root');"
                 "BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(g_db, "INSERT INTO entry VALUES(7, ?, 33188, 0, 0, ?, ?, 1)", -1, &st,
                       nullptr);
    for (int i = 0; i < kFiles; ++i) {
        const std::string n = file_name(i);
        sqlite3_bind_text(st, 1, n.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, i);
        sqlite3_bind_int(st, 3, kTime);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr);
}

double sqlite_ls()
{
    const auto t0 = std::chrono::steady_clock::now();
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(g_db,
                       "SELECT e.name, e.mode, u.name, g.name, e.size, e.mtime, e.section FROM "
                       "entry e JOIN idmap u ON u.section = e.section AND u.kind = 0 AND u.id = "
                       "e.uid JOIN idmap g ON g.section = e.section AND g.kind = 1 AND g.id = "
                       "e.gid WHERE e.parent = 7 ORDER BY e.name",
                       -1, &st, nullptr);
    std::string out;
    char line[256];
    while (sqlite3_step(st) == SQLITE_ROW) {
        const time_t t = sqlite3_column_int(st, 5);
        struct tm tm {
        };
        localtime_r(&t, &tm);
        const std::string og =
            std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 2))) + "." +
            reinterpret_cast<const char *>(sqlite3_column_text(st, 3));
        std::snprintf(line, sizeof line, "%s %-17s %13lld %04d/%02d/%02d.%02d:%02d %-18s (%d)\n",
                      "-rw-r--r--", og.c_str(), static_cast<long long>(sqlite3_column_int64(st, 4)),
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
                      sqlite3_column_int(st, 6));
        out += line;
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(out.size());
    return seconds_since(t0);
}

void BM_KdtoolLsLong(benchmark::State &state)
{
    for (auto _ : state) {
        const double s = kdtool_ls();
        state.SetIterationTime(s);
        g_totals.kdtool.push_back(s);
    }
}

void BM_GnuLsLong(benchmark::State &state)
{
    for (auto _ : state) {
        const double s = gnu_ls();
        state.SetIterationTime(s);
        g_totals.gnu.push_back(s);
    }
}

void BM_SqliteListing(benchmark::State &state)
{
    for (auto _ : state) {
        const double s = sqlite_ls();
        state.SetIterationTime(s);
        g_totals.sqlite.push_back(s);
    }
}

} // namespace

int main(int argc, char **argv)
{
    g_rounds = kd_test::take_flag(argc, argv, "rounds", 3);
    Domain domain;
    g_domain = &domain;
    if (!domain.up()) {
        std::fprintf(stderr, "can't set up the domain\n");
        return 1;
    }
    make_sqlite();
    kdtool_ls(); // the first session starts kdixd
    const auto rounds = static_cast<benchmark::IterationCount>(g_rounds);
    benchmark::RegisterBenchmark("kdtool ls -l (100,000 entries)", BM_KdtoolLsLong)
        ->UseManualTime()
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("GNU ls -l (100,000 files)", BM_GnuLsLong)
        ->UseManualTime()
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SQLite listing (100,000 rows)", BM_SqliteListing)
        ->UseManualTime()
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const double k = kd_test::median(g_totals.kdtool);
    std::printf("ls -l of 100,000 entries: kdtool %.3f s, GNU ls %.3f s, SQLite %.3f s\n", k,
                kd_test::median(g_totals.gnu), kd_test::median(g_totals.sqlite));
    std::printf("speed against GNU ls -l: %.2f (goal 0.5); against SQLite: %.2f\n",
                kd_test::median(g_totals.gnu) / k, kd_test::median(g_totals.sqlite) / k);
    kd_test::print_load_average();
    sqlite3_close(g_db);
    domain.down();
    return 0;
}
