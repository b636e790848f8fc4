// kdt__exec's retry rule on the scripted drive, which alone answers with
// the conditions that call for it: a medium change is retried at once
// (twice at most), a drive coming ready after a pause of a second; without
// automatic retry a failure stands.
#include "core/devices/tests/devices_fixture.h"

#include <fcntl.h>
#include <vector>

#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd_test::Answer;
using kd_test::check_answer;
using kd_test::scripted;

class KdtRetry : public kd_test::Devices
{
};

TEST_F(KdtRetry, RetriesFollowTheDevicesAnswer)
{
    const Answer attention = check_answer(6, 0x28, 0); // medium may have changed
    const Answer coming_ready = check_answer(2, 4, 1); // becoming ready
    const struct {
        const char *what;
        bool retry;
        std::vector<Answer> answers;
        size_t sent;
        bool ok;
    } cases[] = {
        {"two attentions", true, {attention, attention}, 3, true},
        {"three attentions", true, {attention, attention, attention}, 3, false},
        {"no retry", false, {attention}, 1, false},
        {"coming ready three times", true, {coming_ready, coming_ready, coming_ready}, 4, true},
    };
    const int h = open_scripted();
    ASSERT_GE(h, 0);
    kd::kdt::State &s = kd::kdt::state();
    s.current = h;
    for (const auto &c : cases) {
        scripted().clear_sent();
        scripted().next.clear();
        for (const Answer &a : c.answers)
            scripted().next[0x11].push_back(a);
        s.auto_retry = c.retry;
        wst_status st{};
        kdt__exec(WST_OP_SFM, nullptr, 3, 0, &st);
        EXPECT_EQ(scripted().sent_with(0x11).size(), c.sent) << c.what;
        EXPECT_EQ(st.code == 0, c.ok) << c.what << std::hex << " 0x" << st.code;
        // A failure leaves its log entry for er.
        if (!c.ok) {
            EXPECT_GT(s.hwlog_len, 0) << c.what;
        }
        s.hwlog_len = 0;
    }
    int err = 0;
    wst__close(h, &err);
}

} // namespace
