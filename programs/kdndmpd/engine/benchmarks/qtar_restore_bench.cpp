// The engine's restore beside tar on the same file system: the engine backs
// each tree up once into a file, then the data service (a helper process
// over a real service area) reads that image through the service block
// exchange and extracts it under an alias into an empty directory, timed
// from the helper's start to its exit; beside it "tar -xf F" of tar's own
// archive of the tree into an empty directory, and, enciphered, the engine
// with its AES-256 key beside
// "openssl enc -d -aes-256-cbc -pass pass:x < F | tar -xf -".
// The trees are the backup benchmark's: one file of --big bytes of random
// data (default 1 GiB), --files files of 4 KiB (default 100,000, in
// directories of 1,000) and a sparse file of --big bytes (restored with its
// holes by the engine, written whole by tar). The ratio is tar's time / the
// engine's (goals: at least 0.9 plain, 0.8 enciphered), medians over
// --rounds (default 5: the write-back inside each timing varies with the
// disk), the sides taking turns in first place. Each extract's page cache
// is written back (sync) inside its own timing, and what was written before
// it (the trees, the images, the last round's removal) outside it, so
// neither side pays for another's writes.
//
//   kdndmpd_qtar_restore_bench [--big=N] [--files=N] [--rounds=N] [--dir=PATH]
//                              [--tree=PATH]
//
// --dir: where the trees, images and extracts go (default the temp directory);
// --tree: a real tree (a copy of /usr/share, say) run plain after the others.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "programs/kdndmpd/engine/tests/support/restore_run.h"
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

class Run : public kd_test::RestoreRun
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
    // Backs tree up into image (enciphered under the key when key is given).
    bool image_of(const std::string &tree, const std::string &image, const std::string &key)
    {
        std::vector<std::string> items;
        if (!key.empty()) items.push_back(key);
        if (backup(tree, items) != 0 || status != 0 ||
            rename(image_path.c_str(), image.c_str()) != 0) {
            std::fprintf(stderr, "engine backup of %s: status %d\n%s\n", tree.c_str(), status,
                         output.c_str());
            return false;
        }
        return true;
    }
    // The engine's seconds extracting image's tree into the empty dest, or
    // a negative value on failure.
    double engine(const std::string &image, const std::string &tree, const std::string &dest,
                  const std::string &key)
    {
        std::vector<std::string> items = {"tree:" + tree + "=>" + dest};
        if (!key.empty()) items.push_back(key);
        const double t0 = kd_bench::now();
        const kd_test::RestoreResult r = restore(image, items);
        sync();
        const double t = kd_bench::now() - t0;
        if (r.exit_code != 0 || r.exit_value != 0) {
            std::fprintf(stderr, "engine restore of %s: exit %d, status %d\n%s\n", tree.c_str(),
                         r.exit_code, r.exit_value, r.output.c_str());
            return -1;
        }
        return t;
    }
};

double tar(const std::string &archive, const std::string &dest, bool decrypt)
{
    const std::string command = decrypt ? "openssl enc -d -aes-256-cbc -pass pass:x < '" + archive +
                                              "' 2>/dev/null | tar -xf - -C '" + dest + "'"
                                        : "tar -xf '" + archive + "' -C '" + dest + "'";
    return kd_bench::timed(command);
}

} // namespace

int main(int argc, char **argv)
{
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    g_big = kd_test::take_flag(argc, argv, "big", g_big);
    g_files = kd_test::take_flag(argc, argv, "files", g_files);
    const int rounds = int(kd_test::take_flag(argc, argv, "rounds", 5));
    const std::string work = kd_bench::work_dir(argc, argv, "qtar_restore_bench");
    const std::string given = kd_bench::given_tree(argc, argv);
    if (work.empty()) return 1;
    benchmark::Initialize(&argc, argv);
    int gargc = 1;
    testing::InitGoogleTest(&gargc, argv);

    const std::string big = work + "/big", small = work + "/small", sparse = work + "/sparse";
    if (mkdir(big.c_str(), 0755) != 0 || !kd_bench::fill_random(big + "/random", g_big, 97) ||
        !kd_bench::make_small_files(small, g_files) || mkdir(sparse.c_str(), 0755) != 0 ||
        !kd_bench::make_sparse(sparse + "/holes", g_big)) {
        std::fprintf(stderr, "the trees could not be made in %s\n", work.c_str());
        kd_bench::run("rm -rf '" + work + "'");
        return 1;
    }
    Run engine_run;
    if (!engine_run.begin()) {
        engine_run.end(); // as a test's TearDown follows a failed SetUp
        kd_bench::run("rm -rf '" + work + "'");
        return 1;
    }
    struct Case {
        std::string what;
        std::string tree, name;
        bool encrypt;
        double goal;
    };
    std::vector<Case> cases = {
        {"one file of random data", big, "big", false, 0.9},
        {"4 KiB files", small, "small", false, 0.9},
        {"one sparse file", sparse, "sparse", false, 0.9},
        {"one file of random data, enciphered", big, "big", true, 0.8},
        {"4 KiB files, enciphered", small, "small", true, 0.8},
    };
    if (!given.empty()) cases.push_back({given, given, "", false, 0.9});
    const std::string dest = work + "/dest", image = work + "/image", archive = work + "/tar";
    int failed = 0;
    for (const Case &c : cases) {
        const std::string key = c.encrypt ? key_item() : "";
        // The given tree is archived from its own parent, the made ones from
        // the work directory.
        const size_t slash = c.tree.find_last_of('/');
        std::string make_archive = c.name.empty() ? "tar -cf - -C '" + c.tree.substr(0, slash) +
                                                        "' '" + c.tree.substr(slash + 1) + "'"
                                                  : "tar -cf - -C '" + work + "' '" + c.name + "'";
        if (c.encrypt) make_archive += " | openssl enc -aes-256-cbc -pass pass:x 2>/dev/null";
        if (!engine_run.image_of(c.tree, image, key) ||
            kd_bench::run(make_archive + " > '" + archive + "'") != 0) {
            failed++;
            continue;
        }
        std::vector<double> ours, theirs;
        for (int round = 0; round < rounds; ++round) {
            const bool first = kd_test::ours_first(static_cast<size_t>(round));
            if (!first && kd_bench::fresh(dest)) theirs.push_back(tar(archive, dest, c.encrypt));
            if (kd_bench::fresh(dest)) ours.push_back(engine_run.engine(image, c.tree, dest, key));
            if (first && kd_bench::fresh(dest)) theirs.push_back(tar(archive, dest, c.encrypt));
        }
        const double t = kd_test::median(ours), ref = kd_test::median(theirs);
        const double ratio = t > 0 && ref > 0 ? ref / t : 0.0;
        std::printf("%s: engine %.3f s, %star -xf %.3f s, tar / engine %.2f (goal %.1f)\n", c.what.c_str(),
                    t, c.encrypt ? "openssl enc -d | " : "", ref, ratio, c.goal);
        std::fflush(stdout);
        if (ratio < c.goal) failed++;
    }
    kd_test::print_load_average();
    engine_run.end();
    kd_bench::run("rm -rf '" + work + "'");
    return failed == 0 ? 0 : 2;
}
