// The notification loop's decisions: the status from the final halt
// reasons, the byte check at a volume end, when an end of window may
// become a checkpoint, and a progress left due before the loop waits.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/messaging/message_output.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"

namespace
{

// Checks the notification loop's decisions without any connection, by writing the state they read
// straight into the shared session and backup structures. Each test then calls one decision
// function, or the loop itself, and compares the returned status and the captured messages. Both
// structures belong to the process, so the fixture resets them before and after each test. Tests
// that run through a table of cases clear the captured text at the start of each case.
std::string g_out_monitor;

void capture_monitor(int, const char *format, va_list args)
{
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_monitor += buf;
}

class Monitor : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qtarndmp__reset_session();
        qtarndmp__reset_backup();
        qtarndmp__session()->debug = 1;
        cvtermio_set_vprintf_func(capture_monitor);
        g_out_monitor.clear();
    }
    void TearDown() override
    {
        qtarndmp__reset_backup();
        qtarndmp__reset_session();
        cvtermio_set_vprintf_func(nullptr);
    }
    // Empty text is found in any output, so table rows with an empty message check the returned
    // value alone.
    bool said(const std::string &text) const
    {
        return g_out_monitor.find(text) != std::string::npos;
    }
};

// An aborted data service leaves the decision to the mover: a connect error there gives 23 and a
// media error 43, and only when both are aborted is the result 13. A success status passed in
// replaces the 0 of a successful end, so 104 comes back as 104.
TEST_F(Monitor, FinalReasonsGiveTheStatus)
{
    struct Case {
        int media, data, mover, success, status;
        const char *said;
    } cases[] = {
        {0, NP_REASON_ABORTED, NP_REASON_ABORTED, 0, 13, "NDMP operation aborted\n"},
        {0, NP_REASON_CONNECT_ERROR, NP_REASON_ABORTED, 0, 21, "data service reported connect"},
        {0, NP_REASON_ABORTED, NP_REASON_CONNECT_ERROR, 0, 23, "mover reported connect error"},
        {0, NP_REASON_SUCCESSFUL, NP_REASON_SUCCESSFUL, 0, 0, "    MNPO: operation successful\n"},
        // The data service's reason decides first.
        {0, NP_REASON_SUCCESSFUL, NP_REASON_MEDIA_ERROR, 0, 0, "operation successful"},
        {0, NP_REASON_SUCCESSFUL, NP_REASON_SUCCESSFUL, 104, 104, "w/QEX status 104"},
        {0, NP_REASON_ABORTED, NP_REASON_MEDIA_ERROR, 0, 43, "failed due to media error"},
        {0, NP_REASON_INTERNAL_ERROR, NP_REASON_ABORTED, 0, 97, "unspecified error reported"},
        {0, NP_REASON_CLOSED, NP_REASON_CLOSED, 0, 98, ""},
        // A logged tape write failure wins over any reason.
        {1, NP_REASON_SUCCESSFUL, NP_REASON_SUCCESSFUL, 0, 43, "failed due to media error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        g_out_monitor.clear();
        EXPECT_EQ(qtarndmp__monitor_result(c.media, c.data, c.mover, c.success), c.status);
        EXPECT_TRUE(said(c.said)) << g_out_monitor;
    }
}

TEST_F(Monitor, AVolumeEndNeedsWholeRecords)
{
    np_mover_state st{};
    st.record_size = 65536;
    st.record_number = 10;
    // Exactly 10 records of 65536 bytes, which is 0xA0000.
    st.bytes_moved = 655360;
    EXPECT_EQ(qtarndmp__note_volume_end(&st), 0);
    // Points at the live backup state, so the later check through it sees what the second call
    // did.
    const qtarndmp_backup *b = qtarndmp__backup();
    ASSERT_EQ(b->eov_count, 1);
    EXPECT_EQ(b->eov_bytes[0], 655360u);
    EXPECT_EQ(b->eov_records[0], 10u);

    // One byte over: the call returns 95 and the count of volume ends stays at 1, so a rejected
    // end isn't recorded.
    st.bytes_moved = 655361;
    EXPECT_EQ(qtarndmp__note_volume_end(&st), 95);
    EXPECT_TRUE(said("invalid bytes moved value reported by mover\n"));
    EXPECT_TRUE(said("record size 65536, num of records 10\n"));
    EXPECT_TRUE(said("expected 0xA0000, reported 0xA0001\n"));
    EXPECT_EQ(b->eov_count, 1);
}

// The bytes moved must exceed the first history position: with 4096 seen first, 4096 moved is
// refused and 0x1001 needed. ACL_START sets an upper bound reached well before its own value, as
// 2048 refuses 1024 bytes moved but allows 1023. A value that isn't a number refuses the
// checkpoint.
TEST_F(Monitor, AnEndOfWindowBecomesACheckpointOnlyPastTheFileHistory)
{
    struct Case {
        int usable, seen;
        uint64_t first, moved;
        const char *acl;
        int allowed;
        const char *said;
    } cases[] = {
        {0, 1, 1, 4096, nullptr, 0, "no checkpoint because restart is not available now"},
        {1, 0, 0, 4096, nullptr, 0, "no non-zero fh_info have yet appeared"},
        {1, 1, 4096, 4096, nullptr, 0, "too few bytes moved; need 0x1001"},
        {1, 1, 1, 4096, nullptr, 1, ""},
        {1, 1, 1, 4096, "20x8", 0, "no checkpoint: may be beyond the point"},
        {1, 1, 1, 1024, "2048", 0, "no checkpoint: beyond the point"},
        {1, 1, 1, 1023, "2048", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        g_out_monitor.clear();
        qtarndmp_backup *b = qtarndmp__backup();
        // Each case sets all three fields, so nothing carries over from the one before.
        b->restart_usable = c.usable;
        b->fh_position_seen = c.seen;
        b->first_fh_position = c.first;
        np_env *env = nullptr;
        // Without the variable the list stays null, which stands for an empty environment.
        if (c.acl != nullptr) {
            ASSERT_TRUE(np__add_env(&env, "ACL_START", c.acl));
        }
        EXPECT_EQ(qtarndmp__checkpoint_allowed(c.moved, env), c.allowed);
        EXPECT_TRUE(said(c.said)) << g_out_monitor;
        np__free_env_list(&env);
    }
}

// Statistics taken in with a request's reply leave their progress due
// before the loop is entered; the loop sends it before anything else,
// whether it then waits on active services or returns at once.
TEST_F(Monitor, AProgressDueBeforeTheWaitIsSentFirst)
{
    // An active pair with limit 0 times out at once, while a halted pair has nothing to wait for
    // and returns even with limit -1.
    struct Case {
        int state, limit;
        const char *then;
    } cases[] = {
        {NP_STATE_ACTIVE, 0, "await_ndmp_event timed out waiting for a service to halt"},
        {NP_STATE_HALTED, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        g_out_monitor.clear();
        qnp_connection mover{}, data{};
        mover.mover.state = c.state;
        data.data.state = c.state;
        qtarndmp_session *s = qtarndmp__session();
        s->mover = &mover;
        s->data = &data;
        std::snprintf(s->job_id, sizeof s->job_id, "job-7");
        s->progress_due = 1;
        EXPECT_EQ(await_ndmp_event(1 | 4, c.limit), 0);
        // Cleared by the loop, so the same progress isn't due again on the next call.
        EXPECT_EQ(s->progress_due, 0);
        const size_t sent = g_out_monitor.find("await_ndmp_event: sending progress update\n");
        EXPECT_NE(sent, std::string::npos) << g_out_monitor;
        if (*c.then != '\0') {
            // The position in the captured text stands for the order of events: the update must
            // come before the timeout message.
            EXPECT_LT(sent, g_out_monitor.find(c.then)) << g_out_monitor;
        }
        // The session only borrows the two connections, which end with this pass of the loop;
        // without this, the reset in TearDown would find pointers to dead objects.
        s->mover = s->data = nullptr;
    }
}

} // namespace
