// One pass of the session's loop over its file handlers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/diagnostics/measurement_timers.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "testsupport/helper_process.h"

namespace
{

struct Calls {
    ndmpd_session *session;
    std::vector<int> socks;
};

void record(void *cookie, int sock, unsigned ready)
{
    auto *c = static_cast<Calls *>(cookie);
    c->socks.push_back(sock);
    EXPECT_EQ(ready, static_cast<unsigned>(NDMPD_SELECT_READ));
    char b;
    EXPECT_EQ(read(sock, &b, 1), 1);
}

void remove_self(void *cookie, int sock, unsigned ready)
{
    record(cookie, sock, ready);
    auto *c = static_cast<Calls *>(cookie);
    EXPECT_EQ(ndmpdRemoveFileHandler(&c->session->handlers, sock, NDMPD_SELECT_READ), remove_self);
}

TEST(NdmpdSelect, ACallbackRemovingItselfLeavesTheOthersDispatched)
{
    tio__init();
    tmr__init();
    ndmpd_session s{};
    Calls calls{&s, {}};
    int pairs[3][2];
    for (auto &p : pairs) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
        ASSERT_EQ(write(p[1], "x", 1), 1);
    }
    // newest first: the remover runs first
    ASSERT_EQ(ndmpdAddFileHandler(&s.handlers, &calls, pairs[0][0], NDMPD_SELECT_READ, 1, record,
                                  nullptr),
              0);
    ASSERT_EQ(ndmpdAddFileHandler(&s.handlers, &calls, pairs[1][0], NDMPD_SELECT_READ, 1, record,
                                  nullptr),
              0);
    ASSERT_EQ(ndmpdAddFileHandler(&s.handlers, &calls, pairs[2][0], NDMPD_SELECT_READ, 1,
                                  remove_self, nullptr),
              0);
    // a handler of another class is not part of the pass
    ASSERT_EQ(ndmpdAddFileHandler(&s.handlers, &calls, pairs[1][1], NDMPD_SELECT_WRITE, 2, record,
                                  nullptr),
              0);
    EXPECT_EQ(ndmpdSelect(&s, NDMPD_SELECT_BLOCK, 1), 1);
    EXPECT_EQ(calls.socks, (std::vector<int>{pairs[2][0], pairs[1][0], pairs[0][0]}));
    EXPECT_EQ(ndmpdSelect(&s, NDMPD_SELECT_POLL, 1), 0); // nothing ready
    EXPECT_EQ(ndmpdRemoveFileHandler(&s.handlers, pairs[2][0], NDMPD_SELECT_READ), nullptr);
    EXPECT_EQ(ndmpdRemoveFileHandler(&s.handlers, pairs[0][0], NDMPD_SELECT_WRITE), nullptr);
    while (s.handlers != nullptr)
        ndmpdRemoveFileHandler(&s.handlers, s.handlers->sock, s.handlers->interest);
    EXPECT_EQ(ndmpdSelect(&s, NDMPD_SELECT_POLL, 1), 0); // no handlers
    for (auto &p : pairs) {
        close(p[0]);
        close(p[1]);
    }
    tmr__term();
    tio__term();
}

KD_TEST_HELPER(nothing_to_wait_for)
{
    tio__init();
    ndmpd_session s{};
    ndmpdAddFileHandler(&s.handlers, nullptr, 0, NDMPD_SELECT_READ, 2, nullptr, nullptr);
    ndmpdSelect(&s, NDMPD_SELECT_POLL, 1);
    return 0; // not reached
}

TEST(NdmpdSelect, AListWithNothingToWaitForEndsTheProcess)
{
    kd_test::HelperResult r = kd_test::run_helper("nothing_to_wait_for");
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(kd_test::exited_with(r.status, 1)) << r.status << r.output;
    EXPECT_NE(r.output.find("ndmpdSelect: fatal error: nothing to wait for;\n"
                            "             1 handlers, 0 with non-zero classMasks\n"),
              std::string::npos)
        << r.output;
}

} // namespace
