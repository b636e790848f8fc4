// Mutated inputs (fixed seed): option values, index texts and sequences,
// wildcard patterns and name tree keys give one of the results the engine
// defines, never a crash or a sanitizer report.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/name_tree.h"
#include "programs/kdndmpd/engine/qtar_expand.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/archive/common/qtar_glob.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Installed by SetUp as the print hook, so that hundreds of rejected values do not flood the test
// log.
void quiet(int, const char *, va_list) {}

std::string g_index;

// Adds to g_index with +=, so a call may bring any number of records, ended by one NUL.
// IndexTextsAndLevels splits them at their newlines afterwards.
int sink(const char *records)
{
    g_index += records;
    return 1;
}

class Mutation : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        er__init();
        mm__init();
        ti__init();
        cvd__init();
        cvtermio_set_vprintf_func(quiet);
    }
    void TearDown() override
    {
        cvtermio_set_vprintf_func(nullptr);
        // Takes sink out of the index, then resets the settings, both while the modules are still
        // up. The modules end in the reverse of their start order.
        qtar__index_reset(nullptr, 0);
        kd::qtar::reset_settings();
        cvd__term();
        ti__term();
        mm__term();
        er__term();
    }

    // Gives 0 to max bytes. About three in four come from the alphabet, the rest are 1 to 255. A
    // zero byte is never made, so c_str() hands over the whole string.
    std::string noise(size_t max)
    {
        static const char alphabet[] = "ab/\\*?[]!-.,:0123456789 \n\xff\xc3\x80_NKD";
        std::string s(rng() % (max + 1), ' ');
        for (char &c : s)
            c = rng() % 4 == 0 ? static_cast<char>(rng() % 255 + 1)
                               : alphabet[rng() % (sizeof alphabet - 1)];
        return s;
    }

    // The fixture is built anew for each test, so a test draws the same sequence whether it runs
    // alone or after others.
    std::mt19937 rng{20260101};
};

TEST_F(Mutation, OptionValues)
{
    for (int round = 0; round < 400; round++) {
        kd::qtar::reset_settings();
        std::vector<std::string> names, values;
        const int n = static_cast<int>(rng() % 6) + 1;
        for (int i = 0; i < n; i++) {
            std::string name = qtar__option_name(static_cast<int>(rng() % 73));
            if (name == "KD_NICE") name = "KD_VERBOSE"; // the priority only goes down
            // About one name in ten may grow by up to three bytes, which yields names that are not
            // in the table.
            if (rng() % 10 == 0) name += noise(3);
            names.push_back(name);
            values.push_back(rng() % 3 == 0 ? std::string("/a/b/") : noise(1100));
        }
        // The nodes point into the strings, so they are linked only after both vectors have
        // stopped growing. An earlier data() pointer could dangle after a push_back.
        std::vector<np_env> nodes(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            nodes[i].name = names[i].data();
            nodes[i].value = values[i].data();
            nodes[i].next = i + 1 < n ? &nodes[i + 1] : nullptr;
        }
        // Starts at -1, so a success that leaves err unwritten fails the check for 0.
        int err = -1;
        const int ok = qtar__env_options(nodes.data(), &err);
        ASSERT_TRUE((ok == 1 && err == 0) ||
                    (ok == 0 && (err == QTAR_OPTION_VALUE_ERROR || err == NP_ERR_UNKNOWN_ENV)))
            << ok << " " << std::hex << err;
        const qtar_engine_settings *s = qtar__engine_settings();
        ASSERT_TRUE(s->level >= 0 && s->level <= 10);
        for (const qtar_replacement *r = s->replacements; r != nullptr; r = r->next)
            ASSERT_TRUE(r->prefix_length >= 1 && r->prefix_length <= QTAR_REPLACE_MAX);
    }
}

TEST_F(Mutation, IndexTextsAndLevels)
{
    const char types[] = "+-^ sueE#XY@giacdZ";
    for (int round = 0; round < 200; round++) {
        g_index.clear();
        qtar__index_reset(sink, 1);
        qtar__set_index_filter(static_cast<int>(rng() % 3));
        index_write('i', noise(40).c_str());
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; i++) {
            const char type = types[rng() % (sizeof types - 1)];
            // Only the types that are cut may be longer than a record.
            const bool cut = type == '#' || type == '-' || type == '^';
            index_write(type, noise(cut ? 1300 : QTAR_INDEX_TEXT_MAX / 2).c_str());
            if (rng() % 8 == 0) qtar__index_position(rng());
        }
        // TearDown resets the index but does not touch the filter, so the filter goes back to 0
        // here.
        qtar__set_index_filter(0);
        // Whole records only: every line starts with a type the writer
        // makes, and no text holds a raw newline.
        size_t at = 0;
        while (at < g_index.size()) {
            const size_t nl = g_index.find('\n', at);
            ASSERT_NE(nl, std::string::npos);
            ASSERT_NE(std::strchr("+-^ sueE#XY@giacdZ", g_index[at]), nullptr)
                << static_cast<int>(g_index[at]);
            // The difference leaves out the type byte and the newline: "+ab\n" at 0 has nl 3 and a
            // text of 2.
            ASSERT_LE(nl - at - 1, 2u * QTAR_INDEX_TEXT_MAX);
            at = nl + 1;
        }
    }
}

TEST_F(Mutation, PatternsAndKeys)
{
    kd_test::ScratchDir dir;
    for (const char *f : {"a", "b.txt", "\xff", "sub"})
        kd_test::write_file(dir / f, "");
    // The tree lives through all rounds, so keys are added to an ever larger tree, and an empty or
    // repeated key must also give the node that a lookup finds.
    bt_node *root = nullptr;
    for (int round = 0; round < 300; round++) {
        const std::string pattern = dir.path() + "/" + noise(20);
        glob_result g{};
        const int r = glob_expand(pattern.c_str(), static_cast<int>(rng() % 0x400), nullptr, &g);
        ASSERT_TRUE(r == 0 || r == -1);
        ASSERT_GE(g.count, 0);
        glob_free(&g);

        // The expansion may cut the name down to its stem in place, so it gets a writable copy and
        // not the pattern itself.
        std::string name = pattern;
        qtar_bdf_tree tree{};
        tree.name = name.data();
        const int expanded = expand_bdf_paths(&tree, static_cast<int>(rng() % 2));
        ASSERT_TRUE(expanded == 0 || tree.path_count > 0);
        qtar__free_bdf_paths(&tree);

        const std::string key = noise(30);
        bt_node *node = bt__add(&root, key.c_str(), key.c_str(), nullptr, 0, nullptr);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(bt__find(root, key.c_str()), node);
        // The result may be anything; only the walk itself is tested here.
        bt__find_prefix(root, (key + "/x").c_str());
    }
    bt__free(&root);
}

} // namespace
