// What a robot daemon's start costs the administrative server's service
// daemon: the connections it opens there before it serves its first client.
#include <gtest/gtest.h>

#include <string>

#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

class KdrobotdStart : public kd_test::RobotFixture
{
  protected:
    KdrobotdStart() { filer_drive = true; }
    size_t logged(const std::string &what) const
    {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

// The set-up's inventory reconciles each of the library's four tapes with
// the volume catalog. Each reconciliation connecting on its own would put a
// handshake per tape on every job's way to its first move: they share one
// connection, beside the daemon's shared one.
TEST_F(KdrobotdStart, ItsSetUpReconcilesEveryTapeOverOneCatalogConnection)
{
    // -c logs each connection with the component it identified as, -M each
    // message received.
    start_domain({}, {"-c", "-d", "-M"});
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    const int index = open_library(&err);
    ASSERT_GE(index, 0) << std::hex << err << "\n" << robot_log() << log();
    // The first OPEN is answered once the set-up is done.
    ASSERT_TRUE(within([&] { return logged("QDB__FIND_OBJ_REQ_MT") >= 4; })) << log();
    EXPECT_EQ(logged("connected component kdrobotd on fd"), 2u) << log();
    ASSERT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

} // namespace
