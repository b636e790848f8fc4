// Drive reservations of sessions, made with the real service daemon, whose
// holder lists show what the sessions reserved.
#include "core/media/tests/support/library_with_service_daemon.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"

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
    // How many holders the daemon lists for drive dte.
    int holders_of(int dte) { return holders(QSD_RES_DEVICE, drive(dte)->uuid); }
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
    // One reservation for both sessions, kept while one of them uses it.
    EXPECT_EQ(holders_of(1), 1);
    ASSERT_TRUE(lm__release_drive(&a, &err));
    EXPECT_EQ(holders_of(1), 1);
    ASSERT_TRUE(lm__set_drive(&b, &uu__nil, 0, &err)) << std::hex << err;
    EXPECT_EQ(b.drive, nullptr);
    EXPECT_EQ(holders_of(1), 0);
    EXPECT_TRUE(lm__release_drive(&b, &err));

    // A session opened on the drive holds it until it closes.
    lm_session *s = nullptr;
    ASSERT_TRUE(lm__open_session(&library->header.uuid, &drive(2)->uuid, 0, 0, &s, &err))
        << std::hex << err;
    EXPECT_EQ(drive(2)->sessions, 1);
    EXPECT_EQ(holders_of(2), 1);
    EXPECT_TRUE(lm__close_session(s, &err));
    EXPECT_EQ(drive(2)->sessions, 0);
    EXPECT_EQ(holders_of(2), 0);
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

TEST_F(DriveReservations, AHeldDriveIsJoinedOnlyWithItsCookie)
{
    lm_session first = session(1);
    int err = 0;
    ASSERT_TRUE(lm__set_drive(&first, &drive(1)->uuid, 0, &err)) << std::hex << err;
    const uint32_t held = drive(1)->cookie;
    ASSERT_NE(held, 0u);
    // A peer that names the drive with another cookie must not have the
    // drive another session holds; the one that knows the cookie shares it.
    const struct {
        const char *what;
        uint32_t cookie;
        bool joins;
    } cases[] = {{"another cookie", held ^ 0x5a5a5a5au, false},
                 {"the reservation's cookie", held, true},
                 {"the first session's own (none)", 0, true}};
    uint32_t number = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lm_session s = session(number++);
        const int before = drive(1)->sessions;
        EXPECT_EQ(lm__set_drive(&s, &drive(1)->uuid, c.cookie, &err) != 0, c.joins);
        if (c.joins) {
            EXPECT_EQ(s.drive, drive(1));
            EXPECT_EQ(drive(1)->sessions, before + 1);
            EXPECT_TRUE(lm__release_drive(&s, &err));
        } else {
            EXPECT_EQ(err, LM_ERR_DRIVE_RESERVED);
            EXPECT_EQ(s.drive, nullptr);
            EXPECT_EQ(drive(1)->sessions, before);
        }
        EXPECT_EQ(holders_of(1), 1);
    }
    ASSERT_TRUE(lm__release_drive(&first, &err));
    EXPECT_EQ(holders_of(1), 0);
}

} // namespace
