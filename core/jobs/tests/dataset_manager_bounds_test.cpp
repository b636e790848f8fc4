// The bounds of the dataset language: includes that fan out, blocks nested
// without end and trees of any depth are refused or walked without
// spending memory or stack in proportion to what a file asks for.
#include "core/jobs/dataset_manager.h"
#include "core/jobs/tests/support/dataset_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "testsupport/helper_process.h"

namespace
{

using Datasets = kd_test::Datasets;

// The fixture run inside a helper process, so that the process's peak
// memory is what one expansion costs.
class Expansion : public Datasets
{
  public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }

    // Datasets f1 .. f<files>: each includes the next fan times and names a
    // host; the last names fan + 1 paths. Returns the resolution's code.
    int expand(int files, int fan)
    {
        for (int k = 1; k <= files; ++k) {
            std::string text;
            for (int i = 0; i < fan; ++i)
                text += k < files ? "include dataset f" + std::to_string(k + 1) + "\n"
                                  : "include path /p" + std::to_string(i) + "\n";
            text +=
                k < files ? "include host h" + std::to_string(k) + "\n" : "include path /last\n";
            dataset_file("f" + std::to_string(k), text);
        }
        qds_item *tree = nullptr, *out = nullptr;
        int err = 0;
        if (!parse("top", "include dataset f1\n", &tree, &err)) return err;
        qds__resolve_includes(nullptr, "top", tree, &out, 0, nullptr, nullptr, &err);
        return err;
    }
};

long peak_kib()
{
    struct rusage ru {
    };
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

KD_TEST_HELPER(expand_fan_out)
{
    if (argc < 2) return 2;
    Expansion run;
    run.up();
    const long before = peak_kib();
    int code = run.expand(std::atoi(argv[0]), std::atoi(argv[1]));
    const long after = peak_kib();
    run.down();
    std::printf("code %x before %ld peak %ld\n", static_cast<unsigned>(code), before, after);
    return 0;
}

TEST(DatasetBounds, IncludesThatFanOutAreRefusedBeforeTheyAreBuilt)
{
    struct Case {
        int files, fan;
        const char *setting; // an environment entry, or null
        int code;
    } cases[] = {
        {7, 8, nullptr, QDS_ERR_NESTING_TOO_DEEP}, // 2.4 million items
        {3, 8, nullptr, 0},
        {3, 8, "KDDSMAXITEMS=500", QDS_ERR_NESTING_TOO_DEEP},
        {1, 2000, "KDDSMAXITEMS=1000", QDS_ERR_NESTING_TOO_DEEP}, // one long file
        {2, 20, "KDDSMAXITEMS=not-a-number", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.fan) + " includes");
        kd_test::HelperOptions options;
        options.unset = {"KDDSMAXITEMS", "KDDSMAXDEPTH"};
        if (c.setting != nullptr) options.env.push_back(c.setting);
        kd_test::HelperResult r = kd_test::run_helper(
            "expand_fan_out", {std::to_string(c.files), std::to_string(c.fan)}, options);
        ASSERT_TRUE(r.finished);
        ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
        unsigned code = 0;
        long before = 0, peak = 0;
        ASSERT_EQ(
            std::sscanf(r.output.c_str(), "code %x before %ld peak %ld", &code, &before, &peak), 3)
            << r.output;
        EXPECT_EQ(code, static_cast<unsigned>(c.code)) << std::hex << code;
        // The sanitizers' own memory is there before the expansion starts.
        EXPECT_LT(peak - before, 64L * 1024) << "KiB more at the peak than before the expansion";
    }
}

// Lines of blocks nested n deep, made as they are read.
struct NestedLines {
    long n;
    long given = 0;
    static int read(void *context, char *buf, int size, int *err)
    {
        *err = 0;
        auto *self = static_cast<NestedLines *>(context);
        if (self->given >= 2 * self->n) return 0;
        const char *line = self->given < self->n ? "include path /a {" : "}";
        std::snprintf(buf, static_cast<size_t>(size), "%s", line);
        self->given++;
        return 1;
    }
};

TEST_F(Datasets, DeepNestingIsRefusedAndDeepTreesAreWalkedWithoutRecursion)
{
    for (long n : {200000L, 1500000L}) {
        SCOPED_TRACE(n);
        reports.clear();
        NestedLines lines{n};
        qds_item *tree = nullptr;
        int err = 0;
        EXPECT_FALSE(qds__parse("ds", NestedLines::read, &lines, kd_test::collect_report, &reports,
                                0, &tree, &err));
        EXPECT_EQ(err, QDS_ERR_INVALID_CONTENTS);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, QDS_ERR_BAD_NESTING);
        EXPECT_EQ(reports[0].line, QDS_MAX_DEPTH_DEFAULT + 1);
        EXPECT_EQ(lines.given, QDS_MAX_DEPTH_DEFAULT + 1) << "reading ends at the bound";
        EXPECT_FALSE(qds__validate("ds", tree, nullptr, nullptr, &err));
        EXPECT_EQ(err, QDS_ERR_LAYERING);
        qds__free_item(tree, &err);
    }

    // A tree made item by item has no bound: validation, the priority
    // search, printing and freeing still walk it.
    qds_item *root = nullptr, *last = nullptr;
    int err = 0;
    ASSERT_TRUE(qds__create_item(QDS_INCLUDE_HOST, "h", QDS_PLACE_NONE, nullptr, &root, &err));
    last = root;
    for (int i = 0; i < 200000; ++i)
        ASSERT_TRUE(qds__create_item(i % 2 == 0 ? QDS_INCLUDE_PATH : QDS_EXCLUDE_NAME, "/a",
                                     QDS_PLACE_LAST_CHILD, last, &last, &err));
    ASSERT_TRUE(
        qds__create_item(QDS_BACKUP_PRIORITY, "7", QDS_PLACE_LAST_CHILD, last, nullptr, &err));
    reports.clear();
    EXPECT_FALSE(qds__validate("ds", root, kd_test::collect_report, &reports, &err));
    EXPECT_EQ(err, QDS_ERR_LAYERING);
    EXPECT_EQ(reports.size(), 99999u); // every path below the first
    EXPECT_EQ(qds__find_backup_priority(root), 7);
    long printed = 0;
    EXPECT_TRUE(qds__to_text(
        root, 0,
        [](void *data, const char *, int *) {
            ++*static_cast<long *>(data);
            return 1;
        },
        &printed, 0, &err));
    EXPECT_EQ(printed, 2 * 200001L + 1); // an opening and a closing line per block, and the leaf
    EXPECT_TRUE(qds__free_item(root, &err));
}

} // namespace
