// ls -l of a backed-up directory of 100,000 files in a kdtool session,
// beside GNU ls -l of the same tree on disk and an SQL catalog (SQLite)
// query of the same rows formatted alike, in the same program.
//
// The catalog comes from a real backup: the kdtool live tests' one-host
// domain (kdtool_live_domain.h: the real kdserviced, kdscheduled, kdtar
// through kdndmpd to a virtual tape), whose dataset's tree gains big/, a
// directory of 100,000 empty files; one full backup of it, whose index the
// real kdixd imports. That set-up is not timed. kdtool's share is a session
// of "cd" and "ls -l big" less a session of the "cd" alone, its output
// drained from a pipe; GNU ls -l runs on big/ on disk with its output
// drained from a pipe; the SQLite rows are big/'s entries as lstat gives
// them. After the Google Benchmark cases the program prints both ratios
// (above 1: kdtool is faster); the goal is 0.5 against GNU ls -l.
// --rounds=N sets the rounds of each pair (default 3). It needs root, as
// the live tests do.
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_live_backups.h"
#include "testsupport/helper_process.h"

namespace
{

constexpr int kFiles = 100000;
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

// The live domain with big/ in its dataset's tree, backed up once.
class Domain : public kd_test::LiveBackups
{
  public:
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (HasFatalFailure()) return false;
        make_big();
        if (HasFatalFailure()) return false;
        backup("full");
        if (HasFatalFailure()) return false;
        if (images(1).empty()) {
            std::fprintf(stderr, "the backup's section never reached the catalog\n");
            return false;
        }
        return catalog_lists_all();
    }
    void down() { TearDown(); }
    const std::vector<std::string> &session_env() const { return env; }
    std::string big() const { return tree() + "/big"; }
    std::string cd_line() const { return "cd -h " + host_name + " " + tree() + "\n"; }

  private:
    void make_big()
    {
        ASSERT_EQ(mkdir(big().c_str(), 0755), 0);
        for (int i = 0; i < kFiles; ++i) {
            const int fd =
                open((big() + "/" + file_name(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
    // The section is listed before kdixd may have taken in all of its
    // index: asks ls -1 big again, for up to 5 minutes, until it names
    // every file.
    bool catalog_lists_all()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        std::string answer;
        for (;;) {
            const kd_test::ToolRun r = admin({}, cd_line() + "ls -1 big\n");
            answer = kd_test::command_answer(r.output, "ls -1 big");
            if (std::count(answer.begin(), answer.end(), '\n') == kFiles) return true;
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::fprintf(stderr, "the catalog does not list big/'s %d files: %s\n%s", kFiles,
                     answer.substr(0, 400).c_str(), logs().c_str());
        return false;
    }
};

Domain *g_domain = nullptr;

struct Totals {
    std::vector<double> kdtool, gnu, sqlite;
} g_totals;

double kdtool_session(const std::string &lines, size_t *bytes)
{
    const auto t0 = std::chrono::steady_clock::now();
    kd_test::ToolRun r =
        kd_test::run_kdtool({"-u", "admin", "-p", "pw"}, lines, g_domain->session_env());
    const double s = seconds_since(t0);
    if (bytes != nullptr) *bytes = r.output.size();
    return s;
}

double kdtool_ls()
{
    size_t with = 0, without = 0;
    const double a = kdtool_session(g_domain->cd_line() + "ls -l big\n", &with);
    const double b = kdtool_session(g_domain->cd_line(), &without);
    if (with < without + static_cast<size_t>(kFiles) * 60) {
        std::fprintf(stderr, "kdtool listed too little (%zu bytes)\n", with - without);
        std::exit(1);
    }
    return a - b;
}

double gnu_ls()
{
    const auto t0 = std::chrono::steady_clock::now();
    const std::string command = "LC_ALL=C ls -l '" + g_domain->big() + "'";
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

// big/'s entries as the backup took them, with the backup's user and group
// names of their ids.
void make_sqlite()
{
    sqlite3_open(":memory:", &g_db);
    sqlite3_exec(g_db,
                 "CREATE TABLE entry(parent INTEGER, name TEXT, mode INTEGER, uid INTEGER, "
                 "gid INTEGER, size INTEGER, mtime INTEGER, section INTEGER);"
                 "CREATE INDEX by_parent ON entry(parent, name);"
                 "CREATE TABLE idmap(section INTEGER, id INTEGER, kind INTEGER, name TEXT);"
                 "BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr, *map = nullptr;
    sqlite3_prepare_v2(g_db, "INSERT INTO entry VALUES(7, ?, ?, ?, ?, ?, ?, 1)", -1, &st, nullptr);
    sqlite3_prepare_v2(g_db, "INSERT INTO idmap VALUES(1, ?, ?, ?)", -1, &map, nullptr);
    std::vector<std::pair<int, uint32_t>> mapped;
    const auto add_name = [&](int kind, uint32_t id) {
        if (std::find(mapped.begin(), mapped.end(), std::pair{kind, id}) != mapped.end()) return;
        mapped.emplace_back(kind, id);
        const passwd *pw = kind == 0 ? getpwuid(id) : nullptr;
        const group *gr = kind == 1 ? getgrgid(id) : nullptr;
        const std::string name = pw != nullptr   ? pw->pw_name
                                 : gr != nullptr ? gr->gr_name
                                                 : std::to_string(id);
        sqlite3_bind_int64(map, 1, id);
        sqlite3_bind_int(map, 2, kind);
        sqlite3_bind_text(map, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(map);
        sqlite3_reset(map);
    };
    DIR *d = opendir(g_domain->big().c_str());
    while (d != nullptr) {
        const dirent *e = readdir(d);
        if (e == nullptr) break;
        struct stat sb {
        };
        if (e->d_name[0] == '.' || lstat((g_domain->big() + "/" + e->d_name).c_str(), &sb) != 0)
            continue;
        add_name(0, sb.st_uid);
        add_name(1, sb.st_gid);
        sqlite3_bind_text(st, 1, e->d_name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, sb.st_mode);
        sqlite3_bind_int64(st, 3, sb.st_uid);
        sqlite3_bind_int64(st, 4, sb.st_gid);
        sqlite3_bind_int64(st, 5, sb.st_size);
        sqlite3_bind_int64(st, 6, sb.st_mtime);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    if (d != nullptr) closedir(d);
    sqlite3_finalize(map);
    sqlite3_finalize(st);
    sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr);
}

// ls -l's mode text of mode.
std::string mode_text(mode_t m)
{
    std::string t = S_ISDIR(m) ? "d" : S_ISLNK(m) ? "l" : "-";
    const char *rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        t += (m & (0400u >> i)) != 0 ? rwx[i] : '-';
    const auto special = [&](size_t at, mode_t bit, char set, char unset) {
        if ((m & bit) != 0) t[at] = t[at] == 'x' ? set : unset;
    };
    special(3, S_ISUID, 's', 'S');
    special(6, S_ISGID, 's', 'S');
    special(9, S_ISVTX, 't', 'T');
    return t;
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
        const time_t t = static_cast<time_t>(sqlite3_column_int64(st, 5));
        struct tm tm {
        };
        localtime_r(&t, &tm);
        const std::string owner = reinterpret_cast<const char *>(sqlite3_column_text(st, 2));
        const std::string og = std::string(owner.size() < 8 ? 8 - owner.size() : 0, ' ') + owner +
                               "." + reinterpret_cast<const char *>(sqlite3_column_text(st, 3));
        std::snprintf(line, sizeof line, "%s %-17s %13lld %04d/%02d/%02d.%02d:%02d %-18s (%d)\n",
                      mode_text(static_cast<mode_t>(sqlite3_column_int64(st, 1))).c_str(),
                      og.c_str(), static_cast<long long>(sqlite3_column_int64(st, 4)),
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
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    if (geteuid() != 0) {
        std::fprintf(stderr, "the backup of the live domain needs root\n");
        return 1;
    }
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
