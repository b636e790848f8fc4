// The engine's backup beside tar on the same file system: the data service
// (a helper process over a real service area) walks a tree and writes its
// image through the service block exchange into a file, timed from the
// directory sorter's set-up to the last block written; beside it
// "tar -cf - DIR > F", and, enciphered, the engine under an AES-256 key
// beside "tar -cf - DIR | openssl enc -aes-256-cbc -pass pass:x > F".
// Three trees: one file of --big bytes of random data (default 1 GiB),
// --files files of 4 KiB (default 100,000, in directories of 1,000) and a
// sparse file of --big bytes (tar reads its holes as the engine's image
// carries them: as zeros). The
// ratio is tar's time / the engine's (goals: at least 0.9 plain, 0.8
// enciphered), medians over --rounds (default 3), the sides taking turns
// in first place.
//
//   kdndmpd_qtar_backup_bench [--big=N] [--files=N] [--rounds=N] [--dir=PATH]
//                             [--tree=PATH]
//
// --dir: where the trees and images go (default the temp directory);
// --tree: a real tree (a copy of /usr/share, say) run plain after the others.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "programs/kdndmpd/engine/tests/support/backup_run.h"
#include "programs/kdndmpd/engine/benchmarks/bench_trees.h"
#include "testsupport/bench_support.h"

namespace
{

size_t g_big = size_t(1) << 30;
size_t g_files = 100000;

// The backup's key as a run's "key:" item.
std::string key_item()
{
    qse_key key{};
    key.algorithm = QSE_ALG_AES256;
    for (size_t i = 0; i < sizeof key.material; i++)
        key.material[i] = static_cast<unsigned char>(i * 11 + 1);
    return kd_test::engine_key_item(key);
}

class Run : public kd_test::BackupRun
{
  public:
    void TestBody() override {}
    bool begin()
    {
        SetUp();
        keep_image_unread = true;
        return !HasFatalFailure();
    }
    void end() { TearDown(); }
    // The engine's seconds for tree, or a negative value on failure.
    double engine(const std::string &tree, bool encrypt)
    {
        std::vector<std::string> items;
        if (encrypt) items.push_back(key_item());
        if (backup(tree, items) != 0 || status != 0) {
            std::fprintf(stderr, "engine backup of %s: status %d\n%s\n", tree.c_str(), status,
                         output.c_str());
            return -1;
        }
        unlink(image_path.c_str());
        return seconds;
    }
};

double tar(const std::string &tree, const std::string &out, bool encrypt)
{
    const size_t slash = tree.find_last_of('/');
    std::string command =
        "tar -cf - -C '" + tree.substr(0, slash) + "' '" + tree.substr(slash + 1) + "'";
    if (encrypt) command += " | openssl enc -aes-256-cbc -pass pass:x 2>/dev/null";
    command += " > '" + out + "'";
    const double t0 = kd_bench::now();
    const int rc = std::system(command.c_str());
    const double t = kd_bench::now() - t0;
    unlink(out.c_str());
    return rc == 0 ? t : -1;
}

} // namespace

int main(int argc, char **argv)
{
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    g_big = kd_test::take_flag(argc, argv, "big", g_big);
    g_files = kd_test::take_flag(argc, argv, "files", g_files);
    const int rounds = int(kd_test::take_flag(argc, argv, "rounds", 3));
    const std::string work = kd_bench::work_dir(argc, argv, "qtar_backup_bench");
    const std::string given = kd_bench::given_tree(argc, argv);
    if (work.empty()) return 1;
    benchmark::Initialize(&argc, argv);
    int gargc = 1;
    testing::InitGoogleTest(&gargc, argv);

    const std::string big = work + "/big", small = work + "/small", sparse = work + "/sparse";
    if (mkdir(big.c_str(), 0755) != 0 || !kd_bench::fill_random(big + "/random", g_big, 95) ||
        !kd_bench::make_small_files(small, g_files) || mkdir(sparse.c_str(), 0755) != 0 ||
        !kd_bench::make_sparse(sparse + "/holes", g_big)) {
        std::fprintf(stderr, "the trees could not be made in %s\n", work.c_str());
        return 1;
    }
    Run run;
    if (!run.begin()) return 1;
    struct Case {
        std::string what;
        std::string tree;
        bool encrypt;
        double goal;
    };
    std::vector<Case> cases = {
        {"one file of random data", big, false, 0.9},
        {"4 KiB files", small, false, 0.9},
        {"one sparse file", sparse, false, 0.9},
        {"one file of random data, enciphered", big, true, 0.8},
        {"4 KiB files, enciphered", small, true, 0.8},
    };
    if (!given.empty()) cases.push_back({given, given, false, 0.9});
    int failed = 0;
    for (const Case &c : cases) {
        std::vector<double> ours, theirs;
        for (int round = 0; round < rounds; ++round) {
            const bool first = kd_test::ours_first(static_cast<size_t>(round));
            if (!first) theirs.push_back(tar(c.tree, work + "/tar.out", c.encrypt));
            ours.push_back(run.engine(c.tree, c.encrypt));
            if (first) theirs.push_back(tar(c.tree, work + "/tar.out", c.encrypt));
        }
        const double t = kd_test::median(ours), ref = kd_test::median(theirs);
        const double ratio = t > 0 && ref > 0 ? ref / t : 0.0;
        std::printf("%s: engine %.3f s, tar%s %.3f s, tar / engine %.2f (goal %.1f)\n", c.what.c_str(), t,
                    c.encrypt ? " | openssl" : "", ref, ratio, c.goal);
        if (ratio < c.goal) failed++;
    }
    kd_test::print_load_average();
    run.end();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return failed == 0 ? 0 : 2;
}
