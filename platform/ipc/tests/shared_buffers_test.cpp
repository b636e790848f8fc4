/*
 * Exercises the sv__ shared buffer calls with no second process behind them: starting is refused
 * for any arguments, and the buffer calls on a hand-built control block report failure yet still
 * move its indexes.
 */
#include "platform/ipc/shared_buffers.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

TEST(SharedBuffers, StartFailsWhateverItIsGiven)
{
    mm__init();
    struct Case {
        int count, size;
    } cases[] = {{0, 0}, {4, 4096}, {-1, 3}};
    for (const Case &c : cases) {
        // Starts non-null so that the nullptr check proves sv__start overwrote the handle.
        sv_control *h = reinterpret_cast<sv_control *>(&cases);
        int err = 0;
        EXPECT_EQ(sv__start(c.count, 1, c.size, 2, 3, &h, &err), -1) << c.count;
        EXPECT_EQ(err, SV_START_ERROR);
        EXPECT_EQ(h, nullptr);
    }
    mm__term();
}

TEST(SharedBuffers, BufferOperationsMoveTheirIndexesAndFail)
{
    sv_control c{};
    c.count = 3;
    c.child = -1;
    int err = 0;
    EXPECT_EQ(sv__connect(&c, &err), getpid());
    // With count 3 the index goes from 0 to 1, 2 and back to 0.
    for (int expected : {1, 2, 0}) {
        EXPECT_FALSE(sv__getbuf(&c, &err));
        EXPECT_EQ(err, SV_NOT_AVAILABLE);
        EXPECT_EQ(c.current, expected);
    }
    EXPECT_FALSE(sv__retbuf(&c, &err));
    EXPECT_EQ(c.last_returned, 2);
    EXPECT_FALSE(sv__putbuf(&c, &err));
    EXPECT_EQ(err, SV_NOT_AVAILABLE);
    c.child = -1;
    EXPECT_TRUE(sv__stop(&c, nullptr, nullptr, &err));
}

} // namespace
