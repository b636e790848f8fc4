// lsvol --all over 100,000 volumes and lssection over 1,000,000 backup
// sections (on 1,000 of the volumes) by the real kdtool against the real
// kdserviced, beside a scan of the same tables through the catalog client
// in this process that formats the same fields; the same rounds of each,
// sides alternating. The ratio is kdtool's median time over the scan's
// (goal: at most 2).
//
//   kdtool_kdtool_volumes_bench [--rounds=N] [--volumes=N] [--sections=N]
//                               [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <endian.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_catalog_records.h"
#include "testsupport/bench_support.h"

namespace
{

// main overwrites both from the flags before the domain goes up: add_objects writes this many
// records, and run_round later holds the listings to the same counts.
size_t volumes = 100000, sections = 1000000;
// Only the first volumes written carry sections, at most this many; with fewer volumes, all of
// them do.
constexpr size_t kSectionVolumes = 1000;

// A test fixture driven by hand from main instead of by the test runner: up and down stand in for
// the runner's calls, and the empty TestBody is there only so that the class can be instantiated.
// The using lines open the base's db and vk to the code outside the class.
class BenchDomain : public kd_test::CatalogRecords
{
  public:
    void TestBody() override {}
    bool up()
    {
        SetUp();
        // A failed ASSERT only returns from the function it stands in, so the failure has to be
        // asked for here.
        return !HasFatalFailure();
    }
    void down() { TearDown(); }
    using CatalogRecords::db;
    using CatalogRecords::vk;

  protected:
    // The tables are written in this process before the daemon starts.
    void add_objects() override
    {
        CatalogRecords::add_objects();
        // A fatal failure in the base's function does not leave this one, hence the check before
        // the tables are touched.
        if (HasFatalFailure()) return;
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *v = nullptr, *a = nullptr;
        int err = 0;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &v, &err)) << std::hex << err;
        ASSERT_TRUE(qdb__open(QDB_ARCHIVE, &a, &err)) << std::hex << err;
        const int32_t now = static_cast<int32_t>(std::time(nullptr));
        std::vector<int32_t> oids;
        for (size_t i = 0; i < volumes; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "BV%06zu", i);
            kd_test::Record r = volume(id, std::string("T") + id);
            r.t(QDB_VOL_MEDIA_FAMILY, "benchfam", 24).w(QDB_VOL_VS_CREATE_TIME, now - 86400);
            // Even volumes get 0 and odd ones a time a day ahead, so that both outcomes of the
            // scan's test of word 104 occur.
            r.w(104, i % 2 == 0 ? 0 : now + 86400);
            // Converts the record in place. From here on its words are in network order, which is
            // why the oid taken from word 0 below goes through be32toh.
            qdb__hton_obj(QDB_VOLUME, r.b.data(), QDB_VOLUME_LEN);
            ASSERT_TRUE(qdb__local_write_object(v, r.b.data(), QDB_VOLUME_LEN, &err)) << err;
            if (oids.size() < kSectionVolumes) oids.push_back(static_cast<int32_t>(be32toh(static_cast<uint32_t>(r.word(0)))));
        }
        // The test for empty oids keeps --volumes=0 from dividing by zero in the remainder below.
        for (size_t i = 0; i < sections && !oids.empty(); ++i) {
            // Sections go round the volumes in turn, and the second number rises by one after each
            // full turn, so no pair of volume and number repeats. With 1,000 oids, i = 2500 gives
            // oids[500] and number 3.
            kd_test::Record s = section(oids[i % oids.size()], static_cast<int32_t>(i / oids.size() + 1), 1);
            s.t(QDB_ARC_CLIENT, "client" + std::to_string(i % 50), 63);
            s.w(QDB_ARC_CREATE_TIME, now - 3600).w64(QDB_ARC_KB, static_cast<int64_t>(i % 5000));
            qdb__hton_obj(QDB_ARCHIVE, s.b.data(), QDB_ARCHIVE_LEN);
            ASSERT_TRUE(qdb__local_write_object(a, s.b.data(), QDB_ARCHIVE_LEN, &err)) << err;
        }
        qdb__close(v, 0, &err);
        qdb__close(a, 0, &err);
        qdb__local_term();
    }
};

BenchDomain *domain = nullptr;
// Seconds of each successful run, one entry a round; run_round also uses the length of the kdtool
// vector as its round number.
std::vector<double> tool_volumes, scan_volumes, tool_sections, scan_sections;

std::string text_at(const std::vector<unsigned char> &r, int at, size_t width)
{
    // The field may fill its whole width without a terminating NUL, so the length is bounded by
    // width.
    const char *p = reinterpret_cast<const char *>(r.data() + at);
    return std::string(p, strnlen(p, width));
}
int32_t word_at(const std::vector<unsigned char> &r, int at)
{
    int32_t v;
    // Copied instead of read through a cast pointer, which would break the alignment and aliasing
    // rules on a byte buffer.
    std::memcpy(&v, r.data() + at, sizeof v);
    return v;
}

// The scan: every record of type in oid order, each formatted into out.
size_t scan(int type, std::string *out)
{
    qdb_item_value value{};
    int32_t oid = 0;
    int created = 0, err = 0, len = 0;
    std::vector<unsigned char> r(QDB_VOLUME_LEN), v(QDB_VOLUME_LEN);
    // Volume names by oid, so that a volume is read once and not for each of its sections: 1,000
    // reads instead of 1,000,000 at the default sizes.
    std::map<int32_t, std::string> ids;
    size_t n = 0;
    char line[256], t[32], size[32];
    while (qdb__find_object(domain->db, type, QDB_ITEM_OID, &value, QDB_FIND_SCAN, &oid, &created,
                            &err)) {
        // A failed read ends the scan early; the count returned is then short, which run_round
        // reports as an error.
        if (!qdb__read_object(domain->db, type, oid, r.data(), static_cast<int>(r.size()), &len,
                              &err))
            break;
        ++n;
        if (type == QDB_VOLUME) {
            std::snprintf(line, sizeof line, "%7d %7d %3s %-18s %-11s %-11s %-11s %s\n", oid,
                          word_at(r, 336), "", text_at(r, 4, 32).c_str(), text_at(r, 36, 32).c_str(),
                          text_at(r, 180, 32).c_str(), cvt__time_text(word_at(r, 100), t, ""),
                          word_at(r, 104) == 0 ? "never closes" : "open; closes");
        } else {
            const int32_t key = word_at(r, 4);
            auto it = ids.find(key);
            if (it == ids.end()) {
                qdb__read_object(domain->db, QDB_VOLUME, key, v.data(), static_cast<int>(v.size()),
                                 &len, &err);
                it = ids.emplace(key, text_at(v, 4, 32)).first;
            }
            // The low half comes first. Both halves pass through uint32_t because a low word with
            // its top bit set would otherwise be sign-extended and overwrite the high half with
            // ones.
            const uint64_t kb = static_cast<uint32_t>(word_at(r, QDB_ARC_KB)) |
                                static_cast<uint64_t>(static_cast<uint32_t>(word_at(r, QDB_ARC_KB + 4))) << 32;
            // A 16-bit field: word_at would take in the two bytes after it as well.
            int16_t lv = 0;
            std::memcpy(&lv, r.data() + 38, sizeof lv);
            char level[16];
            cvu__bu_level_text(lv, level);
            // The record holds kilobytes and the formatter gets bytes: 4999 becomes 5,118,976.
            cvt__format_bytes(CVT_NUMBERS_FRIENDLY, kb * 1024, size);
            std::snprintf(line, sizeof line, "%8d  %-16s%5d %-3d%8s  %-16s %-9s %s %s\n", oid,
                          it->second.c_str(), word_at(r, 24), word_at(r, 28), level,
                          text_at(r, 40, 64).c_str(), size,
                          cvt__time_text(word_at(r, 8), t, ""), "never expires");
        }
        *out += line;
    }
    return n;
}

// kdtool as vk with words, waited for as long as a million lines take.
kd_test::ToolRun vk_long(const std::vector<std::string> &words)
{
    std::vector<std::string> args{"-u", "vk", "-p", "vkpw"};
    args.insert(args.end(), words.begin(), words.end());
    kd_test::ToolRun r;
    kd_test::OutsideProgram p;
    if (!p.start(KDTOOL_PROGRAM, args)) return r;
    // Gives kdtool end of file on its input, so it can't sit waiting for more.
    p.close_input();
    int status = 0;
    if (p.wait_exit(&status, std::chrono::seconds(3600)) && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.output = p.output();
    return r;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_round(bool lists_volumes, benchmark::State &state)
{
    std::vector<double> *tool_s = lists_volumes ? &tool_volumes : &tool_sections;
    std::vector<double> *scan_s = lists_volumes ? &scan_volumes : &scan_sections;
    const size_t want = lists_volumes ? volumes : sections;
    // The number of kdtool times so far decides which side starts, so that neither side keeps the
    // benefit of running second.
    const bool tool_first = kd_test::ours_first(tool_s->size());
    for (int side = 0; side < 2; ++side) {
        // True for exactly one of the two passes. With tool_first false, side 0 gives true ==
        // false, the scan, and side 1 gives false == false, kdtool.
        const bool tool_side = (side == 0) == tool_first;
        const auto start = std::chrono::steady_clock::now();
        if (tool_side) {
            const kd_test::ToolRun r =
                lists_volumes ? vk_long({"lsvol", "--all"}) : vk_long({"lssection"});
            const double s = seconds_since(start);
            // At least 40 bytes a record, 4,000,000 for 100,000 volumes, so that a listing cut
            // short is not counted as a fast one.
            if (r.status != 0 || r.output.size() < want * 40) {
                state.SkipWithError("kdtool failed");
                std::fprintf(stderr, "kdtool (%d): %.300s\n", r.status, r.output.c_str());
                return;
            }
            tool_s->push_back(s);
            // Only kdtool's time becomes the benchmark's own figure; the scan's time shows up in
            // report alone.
            state.SetIterationTime(s);
        } else {
            std::string out;
            const size_t n = scan(lists_volumes ? QDB_VOLUME : QDB_ARCHIVE, &out);
            const double s = seconds_since(start);
            if (n != want) {
                std::fprintf(stderr, "the scan read %zu of %zu records\n", n, want);
                state.SkipWithError("scan short");
                return;
            }
            scan_s->push_back(s);
        }
    }
}

void BM_LsvolAll(benchmark::State &state)
{
    for (auto _ : state)
        run_round(true, state);
}
void BM_Lssection(benchmark::State &state)
{
    for (auto _ : state)
        run_round(false, state);
}

void report(const char *what, size_t n, const std::vector<double> &tool,
            const std::vector<double> &reference)
{
    const double t = kd_test::median(tool), s = kd_test::median(reference);
    // Guards the division. A ratio above 1 means kdtool is slower: 3 s against 2 s prints 1.50,
    // within the goal.
    if (s > 0)
        std::printf("%s over %zu records: kdtool %.3f s, client scan %.3f s, ratio %.2f (goal: at "
                    "most 2)\n",
                    what, n, t, s, t / s);
}

} // namespace

int main(int argc, char **argv)
{
    // The sizes must be known before d.up(), which fills the tables from them.
    const size_t rounds = kd_test::take_flag(argc, argv, "rounds", 3);
    volumes = kd_test::take_flag(argc, argv, "volumes", 100000);
    sections = kd_test::take_flag(argc, argv, "sections", 1000000);
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::Initialize(&argc, argv);
    BenchDomain d;
    // The benchmark functions receive nothing but their state, so they reach the catalog
    // connection through this pointer.
    domain = &d;
    if (!d.up()) {
        std::fprintf(stderr, "could not set the domain up\n");
        return 1;
    }
    // A fixed iteration count makes one iteration one round. Manual time is needed because an
    // iteration runs both sides, and its wall time would add the scan to kdtool's.
    for (auto *b : {benchmark::RegisterBenchmark("BM_LsvolAll", BM_LsvolAll),
                    benchmark::RegisterBenchmark("BM_Lssection", BM_Lssection)})
        b->Iterations(static_cast<benchmark::IterationCount>(rounds))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report("lsvol --all", volumes, tool_volumes, scan_volumes);
    report("lssection", sections, tool_sections, scan_sections);
    kd_test::print_load_average();
    d.down();
    return 0;
}
