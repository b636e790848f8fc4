// The robot daemon's life as kdserviced starts it for a library client:
// its start, its settings, its end with its last client and when unused.
#include <gtest/gtest.h>

#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

class KdrobotdLife : public kd_test::RobotFixture
{
};

TEST_F(KdrobotdLife, StartedForAClientEndsWithItsLastClient)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    int index = open_library(&err);
    ASSERT_GE(index, 0) << std::hex << err << "\n" << robot_log() << log();
    EXPECT_TRUE(rock_exists());
    EXPECT_TRUE(robot_log_shows("use_two_request_queues: 1")) << robot_log();
    EXPECT_TRUE(robot_log_shows("process_requests_max_cnt: 17")) << robot_log();
    EXPECT_TRUE(library_reserved());
    ASSERT_TRUE(qlm__close(index, &err)) << std::hex << err;
    EXPECT_TRUE(within([&] { return !rock_exists(); })) << robot_log();
    EXPECT_TRUE(within([&] { return !library_reserved(); }));
    EXPECT_TRUE(robot_log_shows("kdrobotd exitting")) << robot_log();
}

} // namespace
