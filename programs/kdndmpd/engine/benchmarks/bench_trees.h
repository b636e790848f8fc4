/* The trees the engine's backup and restore benchmarks work on: one file of
 * random data (incompressible, so neither side gains by the cache of a
 * repeating pattern), many small files in directories of a thousand, and
 * one sparse file (holes but for a few KiB at its start, middle and end). */
#ifndef KD_KDNDMPD_ENGINE_BENCH_TREES_H
#define KD_KDNDMPD_ENGINE_BENCH_TREES_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kd_bench
{

// Seconds on the steady clock.
inline double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline bool fill_random(const std::string &path, size_t bytes, unsigned seed)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> chunk(1 << 17);
    for (size_t done = 0; done < bytes;) {
        for (uint64_t &w : chunk)
            w = gen();
        const size_t n = std::min(bytes - done, chunk.size() * 8);
        if (std::fwrite(chunk.data(), 1, n, f) != n) break;
        done += n;
    }
    return std::fclose(f) == 0;
}

// count files of 4 KiB under root, a thousand to a directory.
inline bool make_small_files(const std::string &root, size_t count)
{
    if (mkdir(root.c_str(), 0755) != 0) return false;
    const std::string data(4096, 's');
    for (size_t i = 0; i < count; i++) {
        const std::string d = root + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0 && mkdir(d.c_str(), 0755) != 0) return false;
        FILE *f = std::fopen((d + "/f" + std::to_string(i)).c_str(), "w");
        if (f == nullptr) return false;
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    return true;
}

inline bool make_sparse(const std::string &path, size_t bytes)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const std::string data(3000, 'h');
    bool ok = bytes >= data.size() && ftruncate(fileno(f), off_t(bytes)) == 0;
    for (const size_t at : {size_t{0}, bytes / 2, bytes - data.size()})
        ok = ok && pwrite(fileno(f), data.data(), data.size(), off_t(at)) == ssize_t(data.size());
    return std::fclose(f) == 0 && ok;
}

inline int run(const std::string &command)
{
    return std::system(command.c_str());
}

// Seconds command takes, its writes synced; -1 when it fails.
inline double timed(const std::string &command)
{
    const double t0 = now();
    const int rc = run(command);
    sync();
    const double t = now() - t0;
    return rc == 0 ? t : -1;
}

// An empty directory at path (what a previous round left there removed,
// outside the timing). Whatever is still to be written back (the removal,
// a tree or image just made) is written first, or the next timed side's
// sync would pay for it.
inline bool fresh(const std::string &path)
{
    const bool ok = run("rm -rf '" + path + "'") == 0 && mkdir(path.c_str(), 0755) == 0;
    sync();
    return ok;
}

// The real tree given as --tree=PATH (a copy of /usr/share, say), run
// beside the made ones; empty when none is given.
inline std::string given_tree(int argc, char **argv)
{
    std::string tree;
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]).rfind("--tree=", 0) == 0) tree = argv[i] + 7;
    while (tree.size() > 1 && tree.back() == '/')
        tree.pop_back();
    return tree;
}

// A new directory for one run, under --dir=PATH when given, else TMPDIR
// or /tmp; empty (and the reason printed) when it cannot be made.
inline std::string work_dir(int argc, char **argv, const char *name)
{
    std::string base = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]).rfind("--dir=", 0) == 0) base = argv[i] + 6;
    std::string pattern = base + "/" + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return {};
    }
    return pattern;
}

} // namespace kd_bench

#endif
