// kdtar's backup and restore through NDMP beside GNU tar on the same data,
// in one run. Two trees: --bytes (default 1 GiB) of random data in one
// file, and --files (default 100,000) files of 4 KiB in directories of
// 1,000. Each is backed up with the real "kdtar -g <bdf> -f <drive>" from a
// client of this system: kdndmpd is on both sides, its data service
// running the archive engine over the tree and its mover, in front of a
// virtual tape drive, writing a blank virtual tape; beside it "tar -cf - DIR | cat > F" with F in the
// tape's directory, and a durable reference that also puts F on disk
// ("... | cat > F && sync -f F", timed together), as the tape's filemark
// puts its image on disk: their difference is what that durability costs.
// Each image is then restored with the real "kdtar -x"
// (the engine extracts the stream kdndmpd's mover reads back) beside
// "tar -xf F -C DIR". A restore counts only when the restored tree equals
// the source (diff -r, outside the time); the report also shows a
// restore's time less the fixed half second a restore session waits before
// it exits. Each timed run starts with no
// dirty pages (a sync first), so that neither side pays for the writeback
// of the run before it, and each backup with its source just read (both
// find it in the cache). Within a round the two sides
// take turns in first place; the ratio is reference time / kdtar time
// (goal: at least 0.9), medians over --rounds (default 1).
//
//   kdtar_backup_restore_bench [--bytes=N] [--files=N] [--rounds=N] [benchmark flags]
//
// The trees, the tapes and F are kept in a scratch directory under
// KD_BENCH_DIR (default /tmp), removed at the end. KD_BENCH_KDTAR runs
// another kdtar than the one built beside the benchmark (to compare two
// builds in turn).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programs/kdtar/tests/kdtar_ndmp_installation.h"
#include "testsupport/bench_support.h"

namespace
{

struct Set {
    const char *name;
    std::string tree; // holds the top directory "top"
    uint64_t bytes = 0;
};

std::string g_data; // the scratch directory
std::vector<Set> g_sets;
// Seconds by "<side> <backup|restore> <set>" and round.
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

std::string load()
{
    double l[3] = {};
    if (getloadavg(l, 3) != 3) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return text;
}

// The installation around the runs; its set-up is the round trip test's,
// with kdndmpd as the client "tapehost" and its mover in front of the
// drive.
class Installation : public kd_test::KdtarNdmpInstallation
{
  public:
    void TestBody() override {}
    bool start(const std::string &tapes, uint32_t megabytes)
    {
        tape_parent = tapes;
        tape_megabytes = megabytes;
        if (const char *other = std::getenv("KD_BENCH_KDTAR")) kdtar_program = other;
        SetUp();
        return !HasFatalFailure();
    }
    void stop() { TearDown(); }
    // A fresh blank tape in the drive, in place of the one there.
    bool blank_tape(const std::string &name)
    {
        int err = 0;
        unlink((lib_dir + "/dte1").c_str());
        return rvt__make_tape((lib_dir + "/" + name).c_str(), tape_megabytes, 0, &err) &&
               rvt__write_tape_name(lib_dir.c_str(), 1, name.c_str(), &err);
    }
    void remove_tape(const std::string &name)
    {
        int err = 0;
        rvt__rm_tape((lib_dir + "/" + name).c_str(), &err);
    }
    static bool rdf(const std::string &name, const std::string &from, const std::string &to)
    {
        int err = 0;
        char path[1025];
        if (!cvcf__build_name(CVCF_NK_RDF, name.c_str(), path, sizeof path, 0, &err)) return false;
        kd_test::write_file(path, kd_test::rdf_one(from, to));
        return true;
    }
    kd_test::ProgramResult run(const std::vector<std::string> &args)
    {
        return kdtar(args, std::chrono::hours(1));
    }
    const std::string &tapes() const { return lib_dir; }
    std::string work_dir() const { return work.path(); }
    std::string log() const { return servers(); }
};

Installation *g_inst = nullptr;

bool fill_random(const std::string &path, uint64_t bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::mt19937_64 gen(65);
    std::vector<uint64_t> buf(1 << 17);
    bool ok = true;
    for (uint64_t done = 0; ok && done < bytes;) {
        for (uint64_t &w : buf)
            w = gen();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, buf.size() * 8));
        ok = write(fd, buf.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    return close(fd) == 0 && ok;
}

bool make_trees(uint64_t bytes, size_t files)
{
    Set random{"random", g_data + "/random", bytes};
    if (sh("mkdir -p '" + random.tree + "/top'") != 0 ||
        !fill_random(random.tree + "/top/data", bytes))
        return false;
    Set small{"files", g_data + "/files", uint64_t(files) * 4096};
    std::mt19937_64 gen(66);
    std::vector<uint64_t> block(4096 / 8);
    for (size_t i = 0; i < files; ++i) {
        const std::string dir = small.tree + "/top/d" + std::to_string(i / 1000);
        if (i % 1000 == 0 && sh("mkdir -p '" + dir + "'") != 0) return false;
        for (uint64_t &w : block)
            w = gen();
        const std::string path = dir + "/f" + std::to_string(i);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, block.data(), 4096) != 4096 || close(fd) != 0) return false;
    }
    g_sets = {random, small};
    return true;
}

std::string tape_name(const Set &set, int round)
{
    return std::string("B") + set.name + std::to_string(round);
}

std::string dest_of(const Set &set, const char *side)
{
    return g_data + "/dest-" + side + "-" + set.name;
}

std::string reference_file()
{
    return g_inst->tapes() + "/reference.tar";
}

void record(benchmark::State &state, const std::string &key, int round, double seconds,
            uint64_t bytes)
{
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(int64_t(bytes));
    g_seconds[key][round] = seconds;
}

// A restored tree equal to its source, read outside the time.
bool same_tree(const Set &set, const std::string &dest)
{
    return sh("diff -r --no-dereference '" + set.tree + "' '" + dest + "' >/dev/null") == 0;
}

// Reads the tree a backup is about to read, outside its time: on a machine
// short of free memory a side otherwise finds the source as the run before
// it left it (read back in by the other side, or pushed out by its writes),
// and the order of the sides decides more than the sides themselves.
void warm(const Set &set)
{
    sh("find '" + set.tree + "' -type f -exec cat {} + >/dev/null");
}

void kdtar_backup(benchmark::State &state, size_t which, int round)
{
    const Set &set = g_sets[which];
    for (auto _ : state) {
        if (!g_inst->blank_tape(tape_name(set, round))) {
            state.SkipWithError("no blank tape");
            return;
        }
        const std::string bdf = g_inst->work_dir() + "/bench.bdf";
        kd_test::write_file(bdf, ":tapehost\n+" + set.tree + "\n");
        warm(set);
        ::sync();
        const double t0 = now();
        kd_test::ProgramResult r = g_inst->run({"-g", bdf, "-SG", "-SU"});
        const double seconds = now() - t0;
        if (!kd_test::kdtar_ended_well(r) ||
            r.output.find("path " + set.tree + " completed, status 0") == std::string::npos) {
            std::fprintf(stderr, "%s%s\n", r.output.c_str(), g_inst->log().c_str());
            state.SkipWithError("kdtar -g failed");
            return;
        }
        record(state, std::string("kdtar backup ") + set.name, round, seconds, set.bytes);
    }
}

void tar_backup(benchmark::State &state, size_t which, int round)
{
    const Set &set = g_sets[which];
    for (auto _ : state) {
        // A new F, as kdtar gets a blank tape: truncating the last round's
        // F in the time would charge tar for dropping its blocks.
        unlink(reference_file().c_str());
        warm(set);
        ::sync();
        const double t0 = now();
        const int rc =
            sh("tar -cf - -C '" + set.tree + "' . | cat > '" + reference_file() + "'");
        const double seconds = now() - t0;
        if (rc != 0) {
            state.SkipWithError("tar -cf failed");
            return;
        }
        record(state, std::string("tar backup ") + set.name, round, seconds, set.bytes);
    }
}

// The reference with the tape's durability: F on disk before it ends.
void durable_backup(benchmark::State &state, size_t which, int round)
{
    const Set &set = g_sets[which];
    const std::string file = reference_file() + ".durable";
    for (auto _ : state) {
        warm(set);
        ::sync();
        const double t0 = now();
        const int rc = sh("tar -cf - -C '" + set.tree + "' . | cat > '" + file + "' && sync -f '" +
                          file + "'");
        const double seconds = now() - t0;
        unlink(file.c_str());
        if (rc != 0) {
            state.SkipWithError("tar -cf | cat && sync failed");
            return;
        }
        record(state, std::string("durable backup ") + set.name, round, seconds, set.bytes);
    }
}

void kdtar_restore(benchmark::State &state, size_t which, int round)
{
    const Set &set = g_sets[which];
    const std::string dest = dest_of(set, "kdtar");
    for (auto _ : state) {
        if (sh("rm -rf '" + dest + "' && mkdir -p '" + dest + "'") != 0 ||
            !g_inst->rdf("bench", set.tree + "/top", dest + "/top")) {
            state.SkipWithError("no destination");
            return;
        }
        ::sync();
        const double t0 = now();
        kd_test::ProgramResult r =
            g_inst->run({"-x", "-F", "1", "-H", "tapehost", "-X", "rdf:bench"});
        const double seconds = now() - t0;
        const bool ok = kd_test::kdtar_ended_well(r) && same_tree(set, dest);
        if (!ok) std::fprintf(stderr, "%s%s\n", r.output.c_str(), g_inst->log().c_str());
        sh("rm -rf '" + dest + "'");
        g_inst->remove_tape(tape_name(set, round));
        if (!ok) {
            state.SkipWithError("kdtar -x failed");
            return;
        }
        record(state, std::string("kdtar restore ") + set.name, round, seconds, set.bytes);
    }
}

void tar_restore(benchmark::State &state, size_t which, int round)
{
    const Set &set = g_sets[which];
    const std::string dest = dest_of(set, "tar");
    for (auto _ : state) {
        if (sh("rm -rf '" + dest + "' && mkdir -p '" + dest + "'") != 0) {
            state.SkipWithError("no destination");
            return;
        }
        ::sync();
        const double t0 = now();
        const int rc = sh("tar -xf '" + reference_file() + "' -C '" + dest + "'");
        const double seconds = now() - t0;
        const bool ok = rc == 0 && same_tree(set, dest);
        sh("rm -rf '" + dest + "'");
        if (!ok) {
            state.SkipWithError("tar -xf failed");
            return;
        }
        record(state, std::string("tar restore ") + set.name, round, seconds, set.bytes);
    }
}

void add(const std::string &name, void (*body)(benchmark::State &, size_t, int), size_t which,
         int round)
{
    benchmark::RegisterBenchmark((name + "/" + g_sets[which].name).c_str(),
                                 [body, which, round](benchmark::State &s) {
                                     body(s, which, round);
                                 })
        ->Arg(round)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// The wait a restore session makes after its driver, before it exits.
constexpr double kExitWait = 0.5;

void report()
{
    for (const Set &set : g_sets) {
        for (const char *op : {"backup", "restore"}) {
            const std::string ours = std::string("kdtar ") + op + " " + set.name;
            const std::string theirs = std::string("tar ") + op + " " + set.name;
            std::vector<double> k, t, ratios;
            for (const auto &[round, seconds] : g_seconds[ours]) {
                auto other = g_seconds[theirs].find(round);
                if (other == g_seconds[theirs].end()) continue;
                k.push_back(seconds);
                t.push_back(other->second);
                ratios.push_back(other->second / seconds);
            }
            if (ratios.empty()) {
                std::printf("%-7s %-6s: no round completed on both sides\n", op, set.name);
                continue;
            }
            std::printf("%-7s %-6s: tar %.3f s, kdtar %.3f s (medians of %zu), "
                        "median ratio %.3f (goal 0.9)\n",
                        op, set.name, kd_test::median(t), kd_test::median(k), ratios.size(),
                        kd_test::median(ratios));
            if (std::strcmp(op, "restore") == 0) {
                // A restore session waits half a second before it exits,
                // whatever it restored: shown apart, it is what the stream
                // itself costs beside tar.
                std::vector<double> less;
                for (size_t i = 0; i < k.size(); ++i)
                    less.push_back(t[i] / (k[i] - kExitWait));
                std::printf("%-7s %-6s: kdtar less its %.1f s exit wait %.3f s, "
                            "median ratio %.3f\n",
                            op, set.name, kExitWait, kd_test::median(k) - kExitWait,
                            kd_test::median(less));
            }
            // Beside it, the reference that is as durable as the tape.
            std::vector<double> d, durable_ratios;
            for (const auto &[round, seconds] :
                 g_seconds[std::string("durable ") + op + " " + set.name]) {
                auto ours_then = g_seconds[ours].find(round);
                if (ours_then == g_seconds[ours].end()) continue;
                d.push_back(seconds);
                durable_ratios.push_back(seconds / ours_then->second);
            }
            if (!durable_ratios.empty())
                std::printf("%-7s %-6s: durable tar (| cat > F && sync -f F) %.3f s, "
                            "median ratio to kdtar %.3f\n",
                            op, set.name, kd_test::median(d), kd_test::median(durable_ratios));
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    const uint64_t bytes = kd_test::take_flag(argc, argv, "bytes", size_t(1) << 30);
    const size_t files = kd_test::take_flag(argc, argv, "files", 100000);
    const int rounds = int(kd_test::take_flag(argc, argv, "rounds", 1));
    benchmark::Initialize(&argc, argv);
    // The installation's set-up reports its failures through GoogleTest.
    int gargc = 1;
    testing::InitGoogleTest(&gargc, argv);

    const char *base = std::getenv("KD_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kdtar-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        std::perror(pattern.c_str());
        return 1;
    }
    g_data = buf.data();
    int rc = 0;
    if (!make_trees(bytes, files)) {
        std::fprintf(stderr, "could not make the trees in %s\n", g_data.c_str());
        rc = 1;
    } else {
        // Room for the larger image with its labels, and slack.
        const uint64_t need = std::max(bytes, uint64_t(files) * 8192);
        auto *inst = new Installation;
        g_inst = inst;
        if (!inst->start(g_data, uint32_t((need >> 20) * 2 + 256))) {
            rc = 1;
        } else {
            std::printf("load average before: %s\n", load().c_str());
            for (int round = 0; round < rounds; ++round) {
                for (size_t set = 0; set < g_sets.size(); ++set) {
                    // The reference file of the backup is what its restore
                    // reads; the tape the kdtar backup wrote is read by the
                    // kdtar restore.
                    const bool kdtar_first = (round + int(set)) % 2 == 0;
                    if (kdtar_first) {
                        add("BM_KdtarBackup", kdtar_backup, set, round);
                        add("BM_TarBackup", tar_backup, set, round);
                        add("BM_DurableTarBackup", durable_backup, set, round);
                        add("BM_KdtarRestore", kdtar_restore, set, round);
                        add("BM_TarRestore", tar_restore, set, round);
                    } else {
                        add("BM_DurableTarBackup", durable_backup, set, round);
                        add("BM_TarBackup", tar_backup, set, round);
                        add("BM_KdtarBackup", kdtar_backup, set, round);
                        add("BM_TarRestore", tar_restore, set, round);
                        add("BM_KdtarRestore", kdtar_restore, set, round);
                    }
                }
            }
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            report();
            // The closing ratios with what else the machine was doing.
            kd_test::print_load_average();
            inst->stop();
        }
        delete inst;
        g_inst = nullptr;
    }
    if (sh("rm -rf '" + g_data + "'") != 0) std::fprintf(stderr, "left %s\n", g_data.c_str());
    return rc;
}
