// The benchmarks' index tree: about 1,000,000 entries (/data/big with 10,000
// files, /data/tNN/sNNN with nine files each) as rows an SQL catalog gets
// and as the ascii index file a backup writes, both made once per program.
#ifndef KD_CORE_CATALOG_INDEX_BENCHMARKS_INDEX_TREE_BENCH_H
#define KD_CORE_CATALOG_INDEX_BENCHMARKS_INDEX_TREE_BENCH_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <stdlib.h>

namespace kd_bench
{

inline constexpr int kTops = 100;       /* /data/tNN */
inline constexpr int kSubs = 999;       /* /data/tNN/sNNN */
inline constexpr int kFilesPerSub = 9;  /* f0 to f8 */
inline constexpr int kBigFiles = 10000; /* /data/big */
inline constexpr int kBatch = 10000;

inline std::string work_dir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kd-index-bench-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr) std::abort();
        return std::string(d);
    }();
    return dir;
}

/* A row of the tree, as SQLite gets it. */
struct Row {
    int64_t id;
    int64_t parent;
    std::string name;
    int64_t size;
    bool dir;
};

/* The tree in sorted (depth-first) order, with ids numbered in that order. */
inline const std::vector<Row> &rows()
{
    static const std::vector<Row> all = [] {
        std::vector<Row> r;
        int64_t next = 1;
        r.push_back({next++, 0, "/", 0, true});
        int64_t data = next++;
        r.push_back({data, 1, "data", 0, true});
        int64_t big = next++;
        r.push_back({big, data, "big", 0, true});
        char name[32];
        for (int k = 0; k < kBigFiles; ++k) {
            std::snprintf(name, sizeof name, "n%05d", k);
            r.push_back({next++, big, name, 1000 + k, false});
        }
        for (int t = 0; t < kTops; ++t) {
            std::snprintf(name, sizeof name, "t%02d", t);
            int64_t top = next++;
            r.push_back({top, data, name, 0, true});
            for (int s = 0; s < kSubs; ++s) {
                std::snprintf(name, sizeof name, "s%03d", s);
                int64_t sub = next++;
                r.push_back({sub, top, name, 0, true});
                for (int f = 0; f < kFilesPerSub; ++f) {
                    std::snprintf(name, sizeof name, "f%d", f);
                    r.push_back({next++, sub, name, 100 * f + s, false});
                }
            }
        }
        return r;
    }();
    return all;
}

/* The ascii index file of the tree (written once). */
inline const std::string &index_file()
{
    static const std::string path = [] {
        std::string p = work_dir() + "/23.05.06.0";
        FILE *f = std::fopen(p.c_str(), "w");
        std::fprintf(f, "F2\nV1.0\nN1\n@VOL001\nf1\nt1700000000\n:client1\nd/dev/nst0\ni/data\n"
                        "+/\n+data\n");
        const char *stat = "s1000,1000,%lld,100644,1700000000\n";
        const char *dstat = "s1000,1000,0,40755,1700000000\n";
        std::fprintf(f, "%s+big\n", dstat);
        char name[32];
        for (int k = 0; k < kBigFiles; ++k) {
            std::fprintf(f, stat, 1000LL + k);
            std::snprintf(name, sizeof name, "n%05d", k);
            std::fprintf(f, " %s\n", name);
        }
        std::fprintf(f, "-\n");
        for (int t = 0; t < kTops; ++t) {
            std::fprintf(f, "%s+t%02d\n", dstat, t);
            for (int s = 0; s < kSubs; ++s) {
                std::fprintf(f, "%s+s%03d\n", dstat, s);
                for (int k = 0; k < kFilesPerSub; ++k) {
                    std::fprintf(f, stat, 100LL * k + s);
                    std::fprintf(f, " f%d\n", k);
                }
                std::fprintf(f, "-\n");
            }
            std::fprintf(f, "-\n");
        }
        std::fprintf(f, "-\n");
        std::fclose(f);
        return p;
    }();
    return path;
}

} // namespace kd_bench

#endif
