// The address set is internal to the library; its tests reach it through the static library.
#include "platform/memory/internal/memory_address_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace
{

TEST(AddressSet, AgreesWithAReferenceSetThroughGrowthAndRemovals)
{
    static kd::mm::AddressSet set; // never destroyed, like the library's own
    std::set<uintptr_t> reference;
    std::mt19937_64 random(7);
    // Few distinct values, so that probe runs collide and removals shift.
    auto pick = [&] { return static_cast<uintptr_t>((random() % 3000 + 1) * 16); };
    for (int step = 0; step < 50000; ++step) {
        uintptr_t a = pick();
        switch (random() % 3) {
        case 0:
            ASSERT_TRUE(set.insert(a));
            reference.insert(a);
            break;
        case 1:
            set.erase(a);
            reference.erase(a);
            break;
        default:
            ASSERT_EQ(set.contains(a), reference.count(a) != 0) << step;
        }
        ASSERT_EQ(set.size(), reference.size());
    }
    for (uintptr_t a = 16; a <= 3000 * 16; a += 16)
        ASSERT_EQ(set.contains(a), reference.count(a) != 0);
}

} // namespace
