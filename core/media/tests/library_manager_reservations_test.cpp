// Drive reservations of sessions, made with the service daemon that the
// core tests run (which prints every request it serves).
#include "core/media/tests/library_manager_fixture.h"
#include "core/media/tests/support/shared_service_conn.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"

#include <string>

namespace
{

class DriveReservations : public kd_test::LibraryWithServiceDaemon
{
  protected:
    void SetUp() override
    {
        LibraryWithServiceDaemon::SetUp();
        if (HasFatalFailure()) return;
        attach(1, 10, 0, 2);
    }
    // How many requests of the name the daemon has served.
    int served(const std::string &name)
    {
        int n = 0;
        for (const std::string &l : lines_of(daemon.output()))
            if (l.rfind(name + " ", 0) == 0) ++n;
        return n;
    }
    lm_session session(uint32_t number)
    {
        lm_session s{};
        s.number = number;
        return s;
    }

};

TEST_F(DriveReservations, SessionsOfOneDriveShareOneReservation)
{
    lm_session a = session(1), b = session(2);
    int err = 0;
    ASSERT_TRUE(lm__set_drive(&a, &drive(1)->uuid, 0, &err)) << std::hex << err;
    ASSERT_TRUE(lm__set_drive(&b, &drive(1)->uuid, 0, &err)) << std::hex << err;
    EXPECT_EQ(a.drive, drive(1));
    EXPECT_EQ(drive(1)->sessions, 2);
    ASSERT_TRUE(lm__set_drive(&a, &drive(1)->uuid, 0, &err));
    EXPECT_EQ(drive(1)->sessions, 2);
    ASSERT_TRUE(lm__release_drive(&a, &err));
    EXPECT_EQ(served("QSD__RESERVE_RES_REQ_MT"), 1) << daemon.output();
    EXPECT_EQ(served("QSD__RELEASE_RES_REQ_MT"), 0) << daemon.output();
    ASSERT_TRUE(lm__set_drive(&b, &uu__nil, 0, &err)) << std::hex << err;
    EXPECT_EQ(b.drive, nullptr);
    EXPECT_EQ(served("QSD__RELEASE_RES_REQ_MT"), 1) << daemon.output();
    EXPECT_TRUE(lm__release_drive(&b, &err));

    // A session opened on the drive holds it until it closes.
    lm_session *s = nullptr;
    ASSERT_TRUE(lm__open_session(&library->header.uuid, &drive(2)->uuid, 0, 0, &s, &err))
        << std::hex << err;
    EXPECT_EQ(drive(2)->sessions, 1);
    EXPECT_EQ(served("QSD__RESERVE_RES_REQ_MT"), 2);
    EXPECT_TRUE(lm__close_session(s, &err));
    EXPECT_EQ(drive(2)->sessions, 0);
    EXPECT_EQ(served("QSD__RELEASE_RES_REQ_MT"), 2);
}

TEST_F(DriveReservations, ADriveHeldElsewhereIsReserved)
{
    uint32_t cookie = 0;
    int err = 0;
    uu_uuid other = drive(2)->uuid;
    ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, &other, &cookie, nullptr, &err)) << std::hex << err;
    // This process holds it already: a second reservation without the
    // cookie is refused by the daemon as for any other holder.
    lm_session a = session(1);
    EXPECT_FALSE(lm__set_drive(&a, &other, 0, &err));
    EXPECT_EQ(drive(2)->sessions, 0);
    EXPECT_EQ(a.drive, nullptr);
    EXPECT_EQ(err, LM_ERR_DRIVE_RESERVED);
}

} // namespace
