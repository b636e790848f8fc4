// External sorts of the file history: history of a large file system never
// fits in memory, so runs bounded by KDTARSORTMB are sorted and merged.
#include "programs/kdtar/ndmp/kdtar_ndmp_sort.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <numeric>
#include <unistd.h>

#include "core/messaging/message_output.h"
#include "programs/kdtar/ndmp/kdtar_ndmp.h"

namespace kd::qtarndmp
{
namespace
{

// Sorts fixed-size records by the caller's comparison within a bounded amount of memory.
// sort_records cuts the input into runs and sorts them through an index list; a single run comes
// back in memory, while several go to temp files that merge combines in passes until one is left.
// Records that compare equal keep their input order through both stages. SortSpec carries the
// record size, the comparison and the memory limits, and a failure is reported where it happens
// and passed up as a nonzero status. One merge reads at most this many files at once.
constexpr int kMergeWays = 20;

// Pairs with the malloc in sort_records, used there because it returns null on failure and so lets
// the run size shrink.
struct Freer {
    void operator()(void *p) const { std::free(p); }
};

FILE *open_new(const std::string &path, const char *mode)
{
    int fd = qtarndmp__create_private(path.c_str());
    if (fd < 0) return nullptr;
    // On success the stream owns fd and fclose releases both; if fdopen fails, nothing else owns
    // fd, hence the close.
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) close(fd);
    return f;
}

bool is_bulkt(const SortSpec &spec)
{
    return std::strcmp(spec.what, "bulkt") == 0;
}

// Merges the run files into a new run file, earliest run first on ties.
int merge(const std::vector<std::string> &runs, const std::string &out_name, const SortSpec &spec)
{
    // Null marks a file not yet opened, so done can run after a failure at any point of the
    // opening loop.
    std::vector<FILE *> in(runs.size(), nullptr);
    std::vector<std::vector<unsigned char>> head(runs.size(), std::vector<unsigned char>(spec.record));
    std::vector<bool> live(runs.size(), false);
    FILE *out = nullptr;
    int status = 0;
    auto done = [&](int s) {
        for (FILE *f : in)
            if (f != nullptr) std::fclose(f);
        // The fclose comes before the test of s, so out is closed on failure paths too, while the
        // first status is kept. Buffered records may not reach the file until this close, so its
        // result decides success.
        if (out != nullptr && std::fclose(out) != 0 && s == 0) {
            cverror("can't write %s - %s\n", out_name.c_str(), std::strerror(errno));
            s = QTAR_STATUS_SYSTEM;
        }
        return s;
    };
    for (size_t i = 0; i < runs.size(); i++) {
        in[i] = std::fopen(runs[i].c_str(), "rb");
        if (in[i] == nullptr) {
            cverror(is_bulkt(spec) ? "can't open bulkt sort-merge temp file %s - %s\n"
                                   : "can't open sort-merge temp file %s - %s\n",
                    runs[i].c_str(), std::strerror(errno));
            return done(QTAR_STATUS_SYSTEM);
        }
        // An empty run is an error here, not an exhausted one; sort_records writes no run with
        // fewer than one record.
        if (std::fread(head[i].data(), spec.record, 1, in[i]) != 1) {
            cverror(is_bulkt(spec) ? "can't read 1st record from bulkt sort-merge file %s - %s\n"
                                   : "can't read 1st record from sort-merge file %s - %s\n",
                    runs[i].c_str(), std::strerror(errno ? errno : EIO));
            return done(QTAR_STATUS_SYSTEM);
        }
        live[i] = true;
    }
    out = open_new(out_name, "wb");
    if (out == nullptr) {
        cverror(is_bulkt(spec) ? "can't open result bulkt file of sort-merge, %s - %s\n"
                               : "can't open result add_node file of sort-merge, %s - %s\n",
                out_name.c_str(), std::strerror(errno));
        return done(QTAR_STATUS_SYSTEM);
    }
    for (;;) {
        // runs.size() stands for no choice yet. A later run must be strictly less to replace best,
        // so with heads 5, 3, 3 the middle run is taken first.
        size_t best = runs.size();
        for (size_t i = 0; i < runs.size(); i++)
            if (live[i] && (best == runs.size() || spec.less(head[i].data(), head[best].data()))) best = i;
        if (best == runs.size()) break;
        if ((status = write_checked(out, head[best].data(), spec.record, 1, out_name)) != 0) return done(status);
        // Refills the slot just written out. A short read without a stream error is the end of
        // that run, which then drops out of the selection.
        if (std::fread(head[best].data(), spec.record, 1, in[best]) != 1) {
            if (std::ferror(in[best])) {
                cverror(is_bulkt(spec) ? "can't read temp sort file %d while merging bulkt records - %s\n"
                                       : "can't read temp sort file %d while merging NODE file - %s\n",
                        static_cast<int>(best), std::strerror(errno));
                return done(QTAR_STATUS_SYSTEM);
            }
            live[best] = false;
        }
    }
    status = done(0);
    // The inputs go once the output has closed without error; until then they are the complete
    // copy of these records.
    if (status == 0)
        for (const std::string &r : runs) unlink(r.c_str());
    return status;
}

} // namespace

int write_checked(FILE *f, const void *data, size_t size, size_t count, const std::string &name)
{
    size_t wrote = std::fwrite(data, size, count, f);
    if (wrote == count) return 0;
    // Saved before the message calls, which may change errno.
    int e = errno;
    cverror("attempted to write %d elements of %d bytes each to %s; wrote %d - %s\n", static_cast<int>(count),
            static_cast<int>(size), name.c_str(), static_cast<int>(wrote), std::strerror(e));
    cverrornt("       fileno is %d, ftell position is %ld, feof is %s\n", fileno(f), std::ftell(f),
              std::feof(f) ? "true" : "false");
    return QTAR_STATUS_SYSTEM;
}

int sort_records(FILE *in, const std::string &name, const SortSpec &spec, std::vector<unsigned char> *sorted,
                 std::string *final_run)
{
    sorted->clear();
    final_run->clear();
    // Records still buffered in the stream are flushed so that the end position counts them.
    if (std::fflush(in) != 0 || std::fseek(in, 0, SEEK_END) != 0) {
        cverror("fread error while sorting %s file - %s\n", spec.what, std::strerror(errno));
        return QTAR_STATUS_SYSTEM;
    }
    const size_t total = static_cast<size_t>(std::ftell(in)) / spec.record;
    std::rewind(in);
    // At least one, so a record larger than run_bytes still makes a run and an empty input still
    // asks malloc for a nonzero size. With 25 records of 100 bytes and run_bytes of 1000, the runs
    // hold 10, 10 and 5.
    size_t per_run = std::max<size_t>(1, std::min(total, spec.run_bytes / spec.record));
    std::unique_ptr<unsigned char, Freer> buf;
    for (;;) {
        buf.reset(static_cast<unsigned char *>(std::malloc(per_run * spec.record)));
        if (buf) break;
        // Gives up when the input exceeds fatal_records and the run has already shrunk below
        // fatal_run; otherwise the run is halved and tried again, trading more run files for less
        // memory.
        if (total > spec.fatal_records && per_run < spec.fatal_run) {
            cverror(is_bulkt(spec) ? "can't allocate NDMP bulkt entry list\n" : "can't allocate NDMP add_node entry list\n");
            return 6;
        }
        per_run = std::max<size_t>(1, per_run / 2);
    }
    std::vector<std::string> runs;
    std::vector<size_t> order;
    int run_number = 0;
    for (size_t done = 0; done < total;) {
        size_t n = std::min(per_run, total - done);
        if (std::fread(buf.get(), spec.record, n, in) != n) {
            cverror("fread error while sorting %s file - %s\n", spec.what, std::strerror(errno ? errno : EIO));
            return QTAR_STATUS_SYSTEM;
        }
        done += n;
        order.resize(n);
        // Indices are sorted in place of records, so the sort moves a size_t rather than a whole
        // record. The stable sort keeps equal records in input order, which the tie rule in merge
        // continues across runs.
        std::iota(order.begin(), order.end(), size_t{0});
        const unsigned char *base = buf.get();
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return spec.less(base + a * spec.record, base + b * spec.record);
        });
        // Holds when one run covers the whole input; returning here creates no run file and skips
        // the truncation below.
        if (n == total) {
            sorted->resize(n * spec.record);
            for (size_t i = 0; i < n; i++)
                std::memcpy(sorted->data() + i * spec.record, base + order[i] * spec.record, spec.record);
            return 0;
        }
        // run_number goes on counting through the merge passes, so no run name repeats within a
        // call and a merge output differs from its inputs.
        std::string run = name + "." + std::to_string(++run_number);
        FILE *f = open_new(run, "wb");
        if (f == nullptr) {
            cverror(is_bulkt(spec) ? "can't open bulkt sort-merge temp file %s - %s\n"
                                   : "can't open sort-merge temp file %s - %s\n",
                    run.c_str(), std::strerror(errno));
            return QTAR_STATUS_SYSTEM;
        }
        runs.push_back(run);
        int status = 0;
        for (size_t i = 0; i < n && status == 0; i++)
            status = write_checked(f, base + order[i] * spec.record, spec.record, 1, run);
        if (std::fclose(f) != 0 && status == 0) {
            cverror("can't write %s - %s\n", run.c_str(), std::strerror(errno));
            status = QTAR_STATUS_SYSTEM;
        }
        if (status != 0) return status;
    }
    // Merging holds one record per run, so the large buffer can go first.
    buf.reset();
    if (total == 0) return 0;
    std::rewind(in);
    // The records are all in closed run files by now, so the input gives up its space before the
    // merges write further copies.
    if (ftruncate(fileno(in), 0) != 0) {
        cverror("SBULK: can't truncate in %s - %s\n", name.c_str(), std::strerror(errno));
        return QTAR_STATUS_SYSTEM;
    }
    // A pass merges neighbouring runs in groups of up to 20: 45 runs become 3, then 1. Results are
    // stored in group order, which keeps ties in input order.
    while (runs.size() > 1) {
        std::vector<std::string> next;
        for (size_t i = 0; i < runs.size(); i += kMergeWays) {
            std::vector<std::string> group(runs.begin() + static_cast<long>(i),
                                           runs.begin() + static_cast<long>(std::min(runs.size(), i + kMergeWays)));
            // A lone last run moves on uncopied: 41 runs give two merges and one carried over.
            if (group.size() == 1) {
                next.push_back(group[0]);
                continue;
            }
            std::string out = name + "." + std::to_string(++run_number);
            if (int status = merge(group, out, spec); status != 0) return status;
            next.push_back(out);
        }
        runs = std::move(next);
    }
    *final_run = runs[0];
    return 0;
}

} // namespace kd::qtarndmp
