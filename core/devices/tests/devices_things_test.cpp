/*
 * Checks that wst__get_thing gives the text at an index within the count, and the unknown text for
 * an index outside it, a null slot or a null table; the count, not the array's size, is the limit.
 */
#include <gtest/gtest.h>

#include "core/devices/devices.h"

namespace
{

TEST(DevicesThings, IndexesOutsideTheTableGiveTheUnknownText)
{
    const char *const kinds[] = {"move", "load", nullptr, "unload"};
    struct Case {
        int index, count;
        const char *text;
    } cases[] = {
        {0, 4, "move"},   {3, 4, "unload"},          {1, 4, "load"},
        {2, 4, WST_UNKNOWN_THING}, {4, 4, WST_UNKNOWN_THING}, {-1, 4, WST_UNKNOWN_THING},
        {3, 3, WST_UNKNOWN_THING}, {0, 0, WST_UNKNOWN_THING},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(wst__get_thing(c.index, kinds, c.count, 0), c.text) << c.index << "/" << c.count;
    EXPECT_STREQ(wst__get_thing(0, nullptr, 4, 0), WST_UNKNOWN_THING);
}

} // namespace
