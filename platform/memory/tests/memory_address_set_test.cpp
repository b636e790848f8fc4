// The address set is internal to the library; its tests reach it through the static library.
#include "platform/memory/internal/memory_address_set.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace
{

TEST(AddressSet, AgreesWithAReferenceMapThroughGrowthAndRemovals)
{
    kd::mm::AddressSet set;
    std::map<uintptr_t, uintptr_t> reference;
    std::mt19937_64 random(7);
    // Few distinct values, so that probe runs collide and removals shift.
    auto pick = [&] { return static_cast<uintptr_t>((random() % 3000 + 1) * 16); };
    for (int step = 0; step < 50000; ++step) {
        uintptr_t a = pick();
        switch (random() % 3) {
        case 0: {
            uintptr_t value = random() % 1000 + 1;
            ASSERT_TRUE(set.insert(a, value));
            reference[a] = value;
            break;
        }
        case 1:
            ASSERT_EQ(set.erase(a), reference.erase(a) != 0) << step;
            break;
        default:
            ASSERT_EQ(set.find(a), reference.count(a) != 0 ? reference[a] : 0) << step;
        }
        ASSERT_EQ(set.size(), reference.size());
    }
    for (uintptr_t a = 16; a <= 3000 * 16; a += 16)
        ASSERT_EQ(set.find(a), reference.count(a) != 0 ? reference[a] : 0);
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains(16));
    EXPECT_TRUE(set.insert(16));
    EXPECT_TRUE(set.contains(16));
    set.clear();
}

} // namespace
