// The watchdog's reminders of prompts that wait: a SOLICIT gets one
// reminder once it has waited past the limit, and never a second while it
// keeps waiting; the reminder carries its kind, job and time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "platform/events/event_manager.h"
#include "testsupport/loopback_listener.h"

namespace
{

// One framed SOLICIT: the 16-byte header (length in bytes 4-7), the body.
std::vector<unsigned char> solicit(int kind, int timeout, const std::string &job)
{
    // The last byte is the job's NUL: "J1" takes three bytes after the fixed part of the body.
    std::vector<unsigned char> m(16 + QBIO_SOLICIT_JOB_AT + job.size() + 1, 0);
    m[0] = QBIO_MODULE;
    m[1] = QBIO__SOLICIT_MT;
    // The length counts the header as well as the body and travels in network byte order.
    uint32_t length = htonl(static_cast<uint32_t>(m.size()));
    std::memcpy(&m[4], &length, 4);
    unsigned char *b = &m[16];
    b[QBIO_SOLICIT_KIND_AT] = static_cast<unsigned char>(kind);
    uint32_t t = htonl(static_cast<uint32_t>(timeout));
    std::memcpy(b + QBIO_SOLICIT_TIMEOUT_AT, &t, 4);
    std::memcpy(b + QBIO_SOLICIT_JOB_AT, job.c_str(), job.size() + 1);
    return m;
}

// Plays both ends in one process: peers holds the client sockets, served the accepted connections
// with the sessions their requests created.
class QbioOverdue : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(cvd__init(), CVD_VERSION);
        ASSERT_EQ(qbio__init(), QBIO_VERSION);
        ndaddr a{};
        nd__init_loopback(&a, ND_FAMILY_INET);
        int err = 0;
        ASSERT_TRUE(ns__listen(4, &a, &listener, 0, &err));
        // The port is read back from the address after listening, for the peers to connect to.
        nd__get_port_number(&a, &port, &err);
    }
    void TearDown() override
    {
        int err = 0;
        for (auto &[c, s] : served) {
            // The session goes before the connection it was made on.
            qbio__local_free_session(&s);
            cvd__disconnect(c, &err);
        }
        for (int fd : peers)
            close(fd);
        close(listener);
        qbio__term();
        cvd__term();
    }
    // A peer that sends message; the request is served as a daemon serves it.
    void serve(const std::vector<unsigned char> &message)
    {
        const int fd = kd_test::connect_to_loopback(port);
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        ASSERT_EQ(send(fd, message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
        cvd_connection *c = nullptr;
        int err = 0;
        ASSERT_TRUE(cvd__accept(listener, CVD_SERVER_MAX_BODY, &c, &err));
        // Nothing else runs the event loop here, so the test turns it until the whole request has
        // arrived. The limit of 100 rounds makes a lost message fail instead of hang.
        for (int round = 0; round < 100 && c->rcxt.state != NS_STATE_COMPLETE; ++round)
            ev__check(&err);
        ASSERT_EQ(c->rcxt.state, NS_STATE_COMPLETE);
        ASSERT_TRUE(cvd__read(c, &err)) << std::hex << err;
        qbio_session *s = nullptr;
        // The dispatch fills in the session, which TearDown has to free.
        qbio__local_dispatch(c, &s, &err);
        ASSERT_EQ(err, 0);
        served.emplace_back(c, s);
    }

    int listener = -1, port = 0;
    std::vector<int> peers;
    std::vector<std::pair<cvd_connection *, qbio_session *>> served;
};

TEST_F(QbioOverdue, OneReminderPerWaitingPrompt)
{
    // Taken before the prompts arrive, so they begin to wait at this second or slightly later.
    long long now = static_cast<long long>(time(nullptr));
    // One prompt without a time-out and one with 600 seconds, to tell the two apart by the
    // reminder's deadline.
    serve(solicit(CVCF_NK_TRANSCRIPT, 0, "J1"));
    serve(solicit(0, 600, "other"));
    int pending = 0;
    qbio_overdue o{};
    // Within the limit: nothing due, still pending.
    EXPECT_EQ(qbio__local_mark_overdue(now + 30, 60, &pending), 0);
    // A flag rather than a count: two prompts wait, yet it is 1.
    EXPECT_EQ(pending, 1);
    EXPECT_FALSE(qbio__local_take_overdue(&o));
    // At 62 seconds both are past the limit of 60, with two seconds to spare for a slow start of
    // the test.
    EXPECT_EQ(qbio__local_mark_overdue(now + 62, 60, &pending), 2);
    // Prompts already marked no longer count as pending.
    EXPECT_EQ(pending, 0);
    struct Seen {
        int kind;
        std::string job;
        bool deadline;
    };
    std::vector<Seen> seen;
    // Each call takes one reminder off, in the order the prompts came, and returns false when none
    // is left.
    while (qbio__local_take_overdue(&o))
        seen.push_back({o.kind, o.job_id, o.deadline != 0});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, CVCF_NK_TRANSCRIPT);
    EXPECT_EQ(seen[0].job, "J1");
    // A time-out of 0 gives no deadline.
    EXPECT_FALSE(seen[0].deadline);
    EXPECT_EQ(seen[1].kind, 0);
    EXPECT_EQ(seen[1].job, "other");
    EXPECT_TRUE(seen[1].deadline);
    // Still waiting: never reminded again.
    EXPECT_EQ(qbio__local_mark_overdue(now + 3600, 60, &pending), 0);
    // The later marking must not have queued anything either.
    EXPECT_FALSE(qbio__local_take_overdue(&o));
}

} // namespace
