// Opening a drive that is coming ready: the open waits for it a second at a
// time, on a clock that lets those seconds pass at once.
#include <gtest/gtest.h>

#include <string>

#include "core/devices/devices.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/testsupport/scripted_device.h"
#include "programs/kdndmpd/services/internal/ndmpd_device_internal.h"
#include "programs/kdndmpd/services/ndmpd_device.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

namespace
{

using kd_test::scripted;

// Seconds pass only when slept, and at once.
std::time_t clock_now = 0;
int slept = 0;
std::time_t fake_now()
{
    return clock_now;
}
void fake_sleep(int seconds)
{
    clock_now += seconds;
    slept += seconds;
}
constexpr kd::ndmpd::ReadyClock kFakeClock{fake_now, fake_sleep};

class NdmpdDeviceOpen : public kd_test::DomainObjects
{
  protected:
    void SetUp() override
    {
        DomainObjects::SetUp();
        ASSERT_TRUE(kd_test::use_scripted_drive(root));
        tape.handle = -1;
        clock_now = 1000000;
        slept = 0;
        kd::ndmpd::set_ready_clock(&kFakeClock);
    }
    void TearDown() override
    {
        kd::ndmpd::set_ready_clock(nullptr);
        if (tape.handle >= 0) {
            int err = 0;
            wst__close(tape.handle, &err);
        }
        wst__term();
        DomainObjects::TearDown();
    }

    // Makes the wait for the drive meet n answers "becoming ready" to TEST
    // UNIT READY: the ones the open sends before it get a plain answer.
    void coming_ready_for(int n)
    {
        // How many the open sends before it waits.
        scripted().clear_sent();
        ASSERT_EQ(open(), NDMP_NO_ERR);
        int err = 0;
        wst__close(tape.handle, &err);
        tape.handle = -1;
        const size_t before = scripted().sent_with(0x00).size() - 1;
        for (size_t i = 0; i < before; ++i)
            scripted().next[0x00].push_back(kd_test::Answer{});
        for (int i = 0; i < n; ++i)
            scripted().next[0x00].push_back(kd_test::check_answer(2, 0x04, 0x01));
        slept = 0;
    }
    uint32_t open()
    {
        ndmpd_open_args args{"scripted0", NDMPD_OPEN_RAW, 1};
        uint32_t error = 99;
        char text[1024];
        common_device_open(nullptr, &tape, &args, &error, text, sizeof text);
        return error;
    }

    ndmpd_tape_record tape{};
};

TEST_F(NdmpdDeviceOpen, WaitsASecondAtATimeWhileTheDriveComesReady)
{
    coming_ready_for(5);
    const std::time_t start = clock_now;
    ASSERT_EQ(open(), NDMP_NO_ERR);
    EXPECT_GE(tape.handle, 0);
    EXPECT_EQ(slept, 5);
    EXPECT_EQ(clock_now - start, 5);
    EXPECT_TRUE(scripted().next[0x00].empty());
}

// A drive that stays "coming ready" is asked 300 times, a second apart; then
// the open goes on with what the drive says otherwise.
TEST_F(NdmpdDeviceOpen, GivesUpWaitingAfterThreeHundredSeconds)
{
    coming_ready_for(400);
    ASSERT_EQ(open(), NDMP_NO_ERR);
    EXPECT_EQ(slept, 300);
    EXPECT_EQ(scripted().next[0x00].size(), 100u);
}

} // namespace
