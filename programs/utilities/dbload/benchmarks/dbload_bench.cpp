// dbdump and dbload beside Debian's sqlite3 program on the same records, in
// one run. Two tables are written through the catalog calls: --volumes
// (default 20,000) volumes and --sections (default 60,000) backup sections.
// Ours: "dbdump -t T -o F" then "dbload -t T -r -o COPY F". Theirs: the same
// records in an SQLite table with a column per field the text shows, a
// primary key on the oid and indexes on the volume id and tag (on the
// volume oid for sections), "sqlite3 DB .dump" into a file, then
// "sqlite3 NEW .read" of it into a new database. The two take turns in
// first place; the ratio is sqlite3 time / our time (goal: at least 0.33),
// medians over --rounds (default 3).
//
//   dbload_dbload_bench [--volumes=N] [--sections=N] [--rounds=N] [benchmark flags]
//
// Everything lives in a scratch directory under KD_BENCH_DIR (default /tmp),
// removed at the end. KD_BENCH_SQLITE3 names another sqlite3 program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "programs/utilities/testsupport/catalog_tables.h"
#include "testsupport/bench_support.h"

namespace
{

struct Set {
    int type;
    const char *word, *name;
    size_t count;
    kd_test::Record (*make)(int);
    std::vector<const char *> indexed; // fields the SQLite table indexes
};

std::string g_dir;
std::vector<Set> g_sets;
std::string g_sqlite3 = "/usr/bin/sqlite3";
std::map<std::string, std::map<int, double>> g_seconds;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int sh(const std::string &command)
{
    return std::system(command.c_str());
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::string bare(const std::string &label)
{
    std::string c;
    for (char ch : label)
        c += ch == ' ' ? '_' : ch;
    return c;
}

std::string column(const std::string &label)
{
    return "\"" + bare(label) + "\"";
}

// The SQLite form of a dump: a column per label the text shows, one row
// per block (the label's value is the rest of its line).
bool make_sqlite(const Set &set, const std::string &text_path, const std::string &db)
{
    std::istringstream text(read_file(text_path));
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<std::string> labels;
    std::set<std::string> seen;
    std::string line;
    while (std::getline(text, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string label = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
        std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
        if (label == "OID") rows.emplace_back();
        if (rows.empty()) continue;
        rows.back()[label] = value;
        if (seen.insert(label).second) labels.push_back(label);
    }
    std::string sql_path = g_dir + "/" + set.name + ".setup.sql";
    {
        std::ofstream sql(sql_path);
        sql << "BEGIN;\nCREATE TABLE " << set.name << " (";
        for (size_t i = 0; i < labels.size(); ++i)
            sql << (i ? ", " : "") << column(labels[i])
                << (labels[i] == "OID" ? " INTEGER PRIMARY KEY" : " TEXT");
        sql << ");\n";
        for (const auto &row : rows) {
            sql << "INSERT INTO " << set.name << " VALUES (";
            for (size_t i = 0; i < labels.size(); ++i) {
                auto v = row.find(labels[i]);
                sql << (i ? ", " : "") << (v == row.end() ? "NULL" : quote(v->second));
            }
            sql << ");\n";
        }
        for (const char *f : set.indexed)
            sql << "CREATE INDEX " << set.name << "_" << bare(f) << " ON " << set.name << " ("
                << column(f) << ");\n";
        sql << "COMMIT;\n";
    }
    return sh("rm -f '" + db + "' && " + g_sqlite3 + " '" + db + "' < '" + sql_path + "'") == 0;
}

void record(benchmark::State &state, const std::string &key, int round, double seconds)
{
    state.SetIterationTime(seconds);
    g_seconds[key][round] = seconds;
}

void ours(benchmark::State &state, size_t which, int round)
{
    const Set &set = g_sets[which];
    std::string table = g_dir + "/" + set.name, text = table + ".txt", copy = g_dir + "/copy/" + set.name;
    for (auto _ : state) {
        const double t0 = now();
        int rc = sh(std::string(DBDUMP_PROGRAM) + " -t " + set.word + " -r -o '" + text + "' '" +
                    table + "' && " + DBLOAD_PROGRAM + " -t " + set.word + " -r -o '" + copy + "' '" +
                    text + "' >/dev/null");
        const double seconds = now() - t0;
        if (rc != 0) {
            state.SkipWithError("dbdump or dbload failed");
            return;
        }
        record(state, std::string("ours ") + set.name, round, seconds);
    }
}

void theirs(benchmark::State &state, size_t which, int round)
{
    const Set &set = g_sets[which];
    std::string db = g_dir + "/" + set.name + ".db", dump = db + ".sql", copy = db + ".copy";
    for (auto _ : state) {
        sh("rm -f '" + copy + "'");
        const double t0 = now();
        int rc = sh(g_sqlite3 + " '" + db + "' .dump > '" + dump + "' && " + g_sqlite3 + " '" +
                    copy + "' '.read " + dump + "'");
        const double seconds = now() - t0;
        if (rc != 0) {
            state.SkipWithError("sqlite3 failed");
            return;
        }
        record(state, std::string("sqlite3 ") + set.name, round, seconds);
    }
}

void add(const std::string &name, void (*body)(benchmark::State &, size_t, int), size_t which,
         int round)
{
    benchmark::RegisterBenchmark((name + "/" + g_sets[which].name).c_str(),
                                 [body, which, round](benchmark::State &s) { body(s, which, round); })
        ->Arg(round)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void report()
{
    for (const Set &set : g_sets) {
        std::vector<double> o, t;
        for (const auto &[round, seconds] : g_seconds[std::string("ours ") + set.name]) {
            auto other = g_seconds[std::string("sqlite3 ") + set.name].find(round);
            if (other == g_seconds[std::string("sqlite3 ") + set.name].end()) continue;
            o.push_back(seconds);
            t.push_back(other->second);
        }
        if (o.empty()) continue;
        double mo = kd_test::median(o), mt = kd_test::median(t);
        std::printf("%-9s %6zu records: dbdump+dbload %.3f s, sqlite3 .dump+.read %.3f s, "
                    "ratio %.2f (goal 0.33)\n",
                    set.name, set.count, mo, mt, mt / mo);
    }
    kd_test::print_load_average();
}

} // namespace

int main(int argc, char **argv)
{
    size_t volumes = kd_test::take_flag(argc, argv, "volumes", 20000);
    size_t sections = kd_test::take_flag(argc, argv, "sections", 60000);
    int rounds = int(kd_test::take_flag(argc, argv, "rounds", 3));
    if (const char *s = std::getenv("KD_BENCH_SQLITE3")) g_sqlite3 = s;
    const char *base = std::getenv("KD_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/kddbbenchXXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    g_dir = tmpl;
    g_sets = {{QDB_VOLUME, "v", "volumes", volumes, kd_test::make_volume, {"volume id", "volume tag"}},
              {QDB_ARCHIVE, "a", "archives", sections, kd_test::make_section, {"volume"}}};

    qdb__local_init();
    for (const Set &set : g_sets) {
        std::string table = g_dir + "/" + set.name;
        {
            kd_test::Table t(set.type, table);
            for (size_t i = 0; i < set.count; ++i)
                if (t.add(set.make(int(i))) == 0) return 1;
        }
        std::string text = table + ".setup.txt";
        if (sh(std::string(DBDUMP_PROGRAM) + " -t " + set.word + " -o '" + text + "' '" + table + "'") != 0 ||
            !make_sqlite(set, text, table + ".db")) {
            std::fprintf(stderr, "setting up %s failed\n", set.name);
            sh("rm -rf '" + g_dir + "'");
            return 1;
        }
    }
    qdb__local_term();

    benchmark::Initialize(&argc, argv);
    for (int round = 0; round < rounds; ++round)
        for (size_t which = 0; which < g_sets.size(); ++which) {
            if (kd_test::ours_first(size_t(round))) {
                add("dbdump+dbload", ours, which, round);
                add("sqlite3", theirs, which, round);
            } else {
                add("sqlite3", theirs, which, round);
                add("dbdump+dbload", ours, which, round);
            }
        }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report();
    sh("rm -rf '" + g_dir + "'");
    return 0;
}
