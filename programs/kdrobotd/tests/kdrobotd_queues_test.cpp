// The two request queues of the real daemon: requests that arrive behind a
// slow move are served regular first, the last place of a pass offered to
// the low queue.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/media/library_protocol.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RobotPeer;
using kd_test::body_with_word;

class KdrobotdQueues : public kd_test::RobotFixture
{
};

Bytes move_body(int op, int from_kind, const char *from, int to_kind, const char *to)
{
    Bytes b(static_cast<size_t>(lmp__request_length(QLM__MOVE_REQ_MT)), 0);
    b[0] = static_cast<unsigned char>(op);
    b[1] = static_cast<unsigned char>(from_kind);
    std::copy(from, from + std::strlen(from), b.begin() + 2);
    b[36] = static_cast<unsigned char>(to_kind);
    std::copy(to, to + std::strlen(to), b.begin() + 37);
    return b;
}

TEST_F(KdrobotdQueues, RequestsBehindASlowMove)
{
    start_domain({"KDRVLMOVESLEEP=3", "KDROBOTD_PROCESS_REQ_MAX=2"});
    ASSERT_FALSE(HasFatalFailure());
    uint32_t cookie = reserve_library();
    RobotPeer slow;
    ASSERT_TRUE(slow.connect(kLibrary));
    ASSERT_EQ(slow.qlm(QLM__SEND_COOKIE_REQ_MT, body_with_word(8, 0, cookie)), 0);
    // Debug2 from now on; the trace comes with the next OPEN.
    Bytes dbmode(4, 0);
    dbmode[0] = 1;
    ASSERT_EQ(slow.request(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, dbmode), 0);
    Bytes open(static_cast<size_t>(lmp__request_length(QLM__OPEN_REQ_MT)), 0);
    // The slow peer's session has its drive, into which the move loads.
    Bytes with_drive = open;
    uu_uuid net{};
    uu__to_network(&drives[0]->header.uuid, &net);
    std::memcpy(with_drive.data(), &net, sizeof net);
    ASSERT_EQ(slow.qlm(QLM__OPEN_REQ_MT, with_drive), 0) << robot_log();
    std::vector<std::unique_ptr<RobotPeer>> others;
    for (int i = 0; i < 10; ++i) {
        others.push_back(std::make_unique<RobotPeer>());
        ASSERT_TRUE(others.back()->connect(kLibrary));
    }
    ASSERT_TRUE(slow.send(LMP_MODULE, QLM__MOVE_REQ_MT, move_body(1, 7, "VT0001", 2, "0")));
    ASSERT_TRUE(robot_log_shows("move, op=load")) << robot_log();
    for (int i = 0; i < 10; ++i) {
        int id = i < 5 ? QLM__MOVE_REQ_MT : QLM__OPEN_REQ_MT;
        Bytes body = i < 5 ? move_body(0, 2, "1", 2, "2") : open;
        ASSERT_TRUE(others[static_cast<size_t>(i)]->send(LMP_MODULE, id, body));
    }
    EXPECT_EQ(slow.answer(), 0) << robot_log();
    for (auto &p : others)
        EXPECT_EQ(p->answer(), QLM_ERR_NOT_RESERVED);
    EXPECT_TRUE(robot_log_shows("Processed 2 reg, 1 low requests; 3 reg, 4 low requests pending"))
        << robot_log();
}

} // namespace
