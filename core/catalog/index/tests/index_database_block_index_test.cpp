/* The record cache's block index against a std::map: every block found
 * with its value, or not at all, after runs of inserts and erases that
 * grow the table and leave holes inside the runs of colliding blocks. */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "core/catalog/index/internal/index_database_block_index.h"

namespace
{

struct BlockIndexCase {
    const char *what;
    uint32_t range; /* blocks drawn from 1 to range */
    int inserts;    /* per round */
    int erases;     /* per round */
    int rounds;
};

class BlockIndexTest : public ::testing::TestWithParam<BlockIndexCase>
{
};

TEST_P(BlockIndexTest, FindsWhatIsInAndNothingElse)
{
    const BlockIndexCase &c = GetParam();
    kd::qix::BlockIndex<uint64_t> index;
    std::map<uint32_t, uint64_t> model;
    std::mt19937 random(20261217);
    std::uniform_int_distribution<uint32_t> draw(1, c.range);
    for (int round = 0; round < c.rounds; ++round) {
        for (int k = 0; k < c.inserts; ++k) {
            const uint32_t b = draw(random);
            if (model.count(b) != 0) continue;
            const uint64_t v = (uint64_t(round) << 32) | b;
            index.insert(b, v);
            model[b] = v;
        }
        for (int k = 0; k < c.erases && !model.empty(); ++k) {
            auto at = model.begin();
            std::advance(at, static_cast<long>(draw(random) % model.size()));
            index.erase(at->first);
            model.erase(at);
            // Erasing what is not there changes nothing.
            index.erase(draw(random) + c.range);
        }
        ASSERT_EQ(index.size(), model.size()) << c.what << " round " << round;
        for (uint32_t b = 0; b <= c.range + 1; ++b) {
            const uint64_t *v = index.find(b);
            auto m = model.find(b);
            if (m == model.end()) {
                ASSERT_EQ(v, nullptr) << c.what << " round " << round << " block " << b;
            } else {
                ASSERT_NE(v, nullptr) << c.what << " round " << round << " block " << b;
                ASSERT_EQ(*v, m->second) << c.what << " round " << round << " block " << b;
            }
        }
    }
}

const BlockIndexCase kBlockIndexCases[] = {
    // Few blocks, many of them erased: every slot of a small table is
    // taken and freed again, runs wrap past the table's end.
    {"small and churning", 100, 40, 35, 200},
    // A table that grows several times while entries go.
    {"growing", 20000, 3000, 1000, 8},
    // Everything erased again: the table ends empty.
    {"emptied", 500, 300, 400, 20},
};

INSTANTIATE_TEST_SUITE_P(Cases, BlockIndexTest, ::testing::ValuesIn(kBlockIndexCases));

} // namespace
