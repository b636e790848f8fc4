// The local twins: the reservation table, backup-dates files in a scratch
// directory and the drive unload list with its file and timer.
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"
#include "core/config/tests/installation_fixture.h"
#include "core/messaging/tests/unload_list_fixture.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char kDrive[] = "33333333-3333-3333-3333-333333333333";
const char kOther[] = "55555555-5555-5555-5555-555555555555";
constexpr int32_t kMay30 = 1117463400; // 2005/05/30 14:30:00 UTC

uu_uuid uuid(const char *text)
{
    uu_uuid u{};
    int err = 0;
    uu__from_string(&u, text, &err);
    return u;
}

} // namespace

// Puts three holders in the table, two sharing one device cookie and one on a volume, then
// releases them through each form of the call. The owners are just addresses of local ints: they
// are compared as identities, so two different variables are enough.
TEST(QsdTable, ReleaseFormsAndHolderRecords)
{
    qsd__init();
    uu_uuid drive = uuid(kDrive), host = uuid(kOther);
    int owner_a = 0, owner_b = 0, err = 0;
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(qsd__local_reserve(QSD_RES_DEVICE, &drive, &host, 10, 10, &a, &owner_a, &err));
    // The cookie argument works both ways: a non-zero one joins the reservation that has it, so b
    // becomes a second share of a's. Starting from 0, as c does below, asks for a new reservation
    // with a cookie of its own.
    b = a;
    ASSERT_TRUE(qsd__local_reserve(QSD_RES_DEVICE, &drive, &host, 11, 20, &b, &owner_b, &err));
    uint32_t c = 0;
    ASSERT_TRUE(qsd__local_reserve(QSD_RES_VOLUME, &drive, &host, 12, 20, &c, &owner_b, &err));
    EXPECT_NE(c, 0u);
    EXPECT_NE(c, a);

    // Holder records never carry a cookie.
    int count = 0;
    unsigned char *records = nullptr;
    ASSERT_TRUE(qsd__local_encode_reserved(QSD_RES_NONE, nullptr, &count, &records, &err));
    ASSERT_EQ(count, 3);
    for (int i = 0; i < count; ++i) {
        qsd_res rec{};
        qsd__decode_holder(records + i * QSD_HOLDER_LEN, &rec);
        EXPECT_EQ(rec.cookie, 0u);
        // The pids were reserved in the order 10, 11, 12, so record 0 has 12 and record 2 has 10.
        // The records lie back to back, QSD_HOLDER_LEN bytes apart.
        EXPECT_EQ(rec.pid, 12 - i); // newest first
    }
    // The encoder allocates the buffer and leaves it to the caller to free.
    mm__free("CVqsd/encoded reservation list", records);

    struct Case {
        int kind;
        const uu_uuid *resource;
        uint32_t cookie;
        const void *owner;
        int err;
    };
    // The order matters, since the cases work on one table and each starts from what the last one
    // left. Case 3 drops b's share of the device, so repeating it finds nothing. Case 5, with
    // neither cookie nor owner, drops the share a still has, so case 6 fails. The last two name
    // just an owner and succeed even when nothing is left to release; case 8 drops b's volume,
    // which is what empties the table for the check after the loop.
    const Case cases[] = {
        {QSD_RES_NONE, &drive, a, &owner_a, QSD_ERR_BAD_RELEASE},   // kind 0 with a uuid
        {QSD_RES_DEVICE, &drive, 0, &owner_a, QSD_ERR_BAD_RELEASE}, // no cookie, an owner
        {QSD_RES_DEVICE, &drive, a, &owner_b, 0},                   // b's share
        {QSD_RES_DEVICE, &drive, a, &owner_b, QSD_ERR_NOT_RESERVED},
        {QSD_RES_DEVICE, &drive, 0, nullptr, 0}, // every holder
        {QSD_RES_DEVICE, &drive, 0, nullptr, QSD_ERR_NOT_RESERVED},
        {QSD_RES_NONE, nullptr, 0, &owner_a, 0}, // nothing of a's left
        {QSD_RES_NONE, nullptr, 0, &owner_b, 0},
    };
    for (const Case &k : cases) {
        int ok = qsd__local_release(k.kind, k.resource, k.cookie, k.owner, &err);
        EXPECT_EQ(ok, k.err == 0 ? 1 : 0);
        EXPECT_EQ(err, k.err);
    }
    EXPECT_EQ(qsd__get_first_res(), nullptr);
    qsd__term();
}

// A token serves once, and one left unpresented past its 80 hours is gone
// after an expiry pass while a younger one stays.
TEST(QsdTokens, ServeOnceAndExpireAfterTheirLifetime)
{
    qsd__init();
    // The calls take the time as an argument, so a fixed start lets the test cross the lifetime
    // without waiting.
    const long long t0 = 1800000000;
    unsigned char used[QSD_NDMP_TOKEN_SIZE], old[QSD_NDMP_TOKEN_SIZE], young[QSD_NDMP_TOKEN_SIZE];
    int err = 0;
    ASSERT_TRUE(qsd__local_issue_ndmpd_token(t0, used, &err)) << std::hex << err;
    ASSERT_TRUE(qsd__local_issue_ndmpd_token(t0, old, &err));
    ASSERT_TRUE(qsd__local_issue_ndmpd_token(t0 + 1, young, &err));
    // Both were issued for the same second, so a token can't depend on the time alone.
    EXPECT_NE(std::memcmp(used, old, sizeof used), 0);
    EXPECT_TRUE(qsd__local_take_ndmpd_token(used, &err));
    EXPECT_FALSE(qsd__local_take_ndmpd_token(used, &err));
    EXPECT_EQ(err, QSD_ERR_BAD_NDMP_TOKEN);
    // The limit itself still counts as alive. With 80 hours as 288000 seconds, at t0 + 288000
    // nothing goes; one second later old is 288001 seconds of age and goes, while young, issued at
    // t0 + 1, is exactly at the limit and stays. The count is 1 and not 2 because used left the
    // table when it was taken.
    EXPECT_EQ(qsd__local_expire_ndmpd_tokens(t0 + QSD_NDMP_TOKEN_LIFETIME), 0);
    EXPECT_EQ(qsd__local_expire_ndmpd_tokens(t0 + QSD_NDMP_TOKEN_LIFETIME + 1), 1);
    EXPECT_FALSE(qsd__local_take_ndmpd_token(old, &err));
    EXPECT_EQ(err, QSD_ERR_BAD_NDMP_TOKEN);
    EXPECT_TRUE(qsd__local_take_ndmpd_token(young, &err));
    qsd__term();
}

// Gives each test a path for a backup-dates file in its own scratch directory. The file is not
// created here, so a test can begin with a missing one, write its own text or let the first update
// make it.
class BackupDates : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    std::string file;

    void SetUp() override
    {
        // This zone has no daylight saving part, so the offset is five hours in summer and winter
        // alike.
        setenv("TZ", "EST5", 1); // local time five hours behind UTC
        qsd__init();
        file = dir.path() + "/backup-dates";
    }
    void TearDown() override { qsd__term(); }

    // Returns the time found for a backup of path at the given level. Finding nothing is a success
    // too and gives time 0 and an empty token, so the call is expected to succeed in either case.
    // Time starts at -1 to tell a 0 that the call wrote from one it never set.
    int32_t lookup(const char *path, int level, std::string *token = nullptr)
    {
        int32_t time = -1;
        char buf[QSD_BDFILE_TOKEN_SIZE];
        int err = 0;
        EXPECT_TRUE(
            qsd__local_lookup_bdfile(file.c_str(), level, path, &time, buf, sizeof buf, &err))
            << std::hex << err;
        if (token != nullptr) *token = buf;
        return time;
    }
};

TEST_F(BackupDates, UpdateWritesTheLineAndLookupFindsLowerLevels)
{
    int err = 0;
    ASSERT_TRUE(qsd__local_update_bdfile(file.c_str(), 0, "/data", kMay30, "tok", &err));
    // A line is the path, two blanks, the level, the date in UTC and then the token, if there is
    // one.
    EXPECT_EQ(kd_test::read_file(file), "/data  0 2005/05/30.14:30:00 UTC tok\n");
    std::string token;
    EXPECT_EQ(lookup("/data", 1, &token), kMay30);
    EXPECT_EQ(token, "tok");
    // A level looks for lines strictly below its own: the level 0 line serves level 1 but not
    // level 0, which therefore gets time 0.
    EXPECT_EQ(lookup("/data", 0, &token), 0);
    EXPECT_EQ(token, "");
    EXPECT_EQ(lookup("/DATA", 1), 0); // paths compare exactly

    ASSERT_TRUE(qsd__local_update_bdfile(file.c_str(), 2, "/data", kMay30 + 60, "", &err));
    // Level 1 still sees just the level 0 line, while level 3 sees both and gets the level 2 one,
    // 60 seconds later.
    EXPECT_EQ(lookup("/data", 1), kMay30);
    EXPECT_EQ(lookup("/data", 3), kMay30 + 60);
    // The update goes through a copy named with .backup, which must not be left behind once it
    // succeeds.
    EXPECT_FALSE(access((file + ".backup").c_str(), F_OK) == 0);
}

TEST_F(BackupDates, ALongerTokenReplacesOnlyItsLine)
{
    // The new token is longer than the old one, so the text after it has to move. The line that
    // doesn't parse and the line for /b must come through byte for byte.
    kd_test::write_file(file, "/a  0 2005/05/30.14:30:00 UTC t\n"
                              "not a backup line\n"
                              "/b  1 2005/05/30.14:30:00 UTC\n");
    int err = 0;
    ASSERT_TRUE(
        qsd__local_update_bdfile(file.c_str(), 0, "/a", kMay30, "a-much-longer-token", &err));
    EXPECT_EQ(kd_test::read_file(file), "/a  0 2005/05/30.14:30:00 UTC a-much-longer-token\n"
                                        "not a backup line\n"
                                        "/b  1 2005/05/30.14:30:00 UTC\n");
    // Blanks separate the fields, so a path that contains one is written in quotes, and the lookup
    // below has to find it by its unquoted name.
    ASSERT_TRUE(qsd__local_update_bdfile(file.c_str(), 0, "/with blank", kMay30, "", &err));
    EXPECT_EQ(kd_test::read_file(file).substr(kd_test::read_file(file).rfind("\"/with")),
              "\"/with blank\"  0 2005/05/30.14:30:00 UTC\n");
    EXPECT_EQ(lookup("/with blank", 1), kMay30);
}

TEST_F(BackupDates, EarlierFormsReadAsLocalTime)
{
    // The earlier form has a two-digit year and no zone. At five hours behind UTC, 10:00 is 15:00
    // UTC; year 05 is read as 2005 and 99 as 1999. The same date followed by EST is not accepted,
    // and its path has no backup.
    kd_test::write_file(file, "/old 0 12/31/05.10:00:00\n"
                              "/old99 0 12/31/99.10:00:00\n"
                              "/bad 0 12/31/05.10:00:00 EST\n");
    EXPECT_EQ(lookup("/old", 1), 1136041200); // 15:00 UTC
    EXPECT_EQ(lookup("/old99", 1), 946652400);
    EXPECT_EQ(lookup("/bad", 1), 0);
}

TEST_F(BackupDates, DeletionKeepsOtherLines)
{
    // Each of these lines misses the deletion by one thing: the first /data line is a minute
    // later, the second has level 1. The token is not part of the match, as the line that goes has
    // the token x and the call names none.
    const std::string keep = "garbage line\n"
                             "/data  0 2005/05/30.14:31:00 UTC\n"
                             "/data  1 2005/05/30.14:30:00 UTC\n";
    kd_test::write_file(file, "/data  0 2005/05/30.14:30:00 UTC x\n" + keep);
    int err = 0;
    ASSERT_TRUE(qsd__local_delete_from_bdfile(file.c_str(), "/data", 0, kMay30, &err));
    EXPECT_EQ(kd_test::read_file(file), keep);
}

TEST_F(BackupDates, FailuresAndPlantedLinks)
{
    int32_t time = 0;
    char small[4];
    int err = 0;
    // A host without a file has no backup yet: a lookup finds nothing, and
    // makes no file.
    std::string token = "stale";
    EXPECT_EQ(lookup("/data", 1, &token), 0);
    EXPECT_EQ(token, "");
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    // Unlike the lookup, a deletion needs the file to be there and reports an open error when it
    // isn't.
    EXPECT_FALSE(qsd__local_delete_from_bdfile(file.c_str(), "/data", 0, 1, &err));
    EXPECT_EQ(err, QSD_ERR_BDFILE_OPEN);

    // Something at the file's name that is no readable file is an error.
    const std::string elsewhere = dir.path() + "/elsewhere";
    kd_test::write_file(elsewhere, "/data  0 2005/05/30.14:30:00 UTC\n");
    // The link leads to a well-formed file with a matching line, so its refusal comes from being a
    // link and not from what it points to.
    const struct {
        const char *what;
        std::function<int()> plant;
        int code;
    } there[] = {
        {"a link", [&] { return symlink(elsewhere.c_str(), file.c_str()); }, QSD_ERR_BDFILE_OPEN},
        {"a directory", [&] { return mkdir(file.c_str(), 0755); }, ER_SYSTEM_BASE + EISDIR},
    };
    for (const auto &c : there) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.plant(), 0);
        // Reset for each round, so the 0 checked below was written by the failing call.
        time = -1;
        EXPECT_FALSE(
            qsd__local_lookup_bdfile(file.c_str(), 1, "/data", &time, small, sizeof small, &err));
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(time, 0);
        // remove takes away a link itself, not its target, and an empty directory as well, so one
        // call clears both plants for the next round.
        ASSERT_EQ(remove(file.c_str()), 0);
    }

    kd_test::write_file(file, "/data  0 2005/05/30.14:30:00 UTC long-token\n");
    // The token has 10 characters and the buffer 4 bytes. The lookup fails rather than hand back a
    // cut token.
    EXPECT_FALSE(
        qsd__local_lookup_bdfile(file.c_str(), 1, "/data", &time, small, sizeof small, &err));
    EXPECT_EQ(err, QSD_ERR_TOKEN_TOO_LONG);

    // A link planted at the copy's name is replaced, never written through.
    const std::string target = dir.path() + "/target";
    kd_test::write_file(target, "untouched\n");
    ASSERT_EQ(symlink(target.c_str(), (file + ".backup").c_str()), 0);
    ASSERT_TRUE(qsd__local_update_bdfile(file.c_str(), 1, "/data", kMay30, "", &err))
        << std::hex << err;
    EXPECT_EQ(kd_test::read_file(target), "untouched\n");
    EXPECT_EQ(kd_test::read_file(file), "/data  0 2005/05/30.14:30:00 UTC long-token\n"
                                        "/data  1 2005/05/30.14:30:00 UTC\n");
}

// Adds the reservation table and the event manager to the installation, since the unload list is
// driven by reservations and by a timer that fires through events. TearDown undoes the steps of
// SetUp in reverse order.
class UnloadList : public kd_test::WithUnloadList<kd_test::Installation>
{
  protected:
    void SetUp() override
    {
        WithUnloadList::SetUp();
        qsd__init();
        ev__init();
    }
    void TearDown() override
    {
        ev__term();
        qsd__term();
        WithUnloadList::TearDown();
    }

    // One entry as the list file has it: the drive's uuid, a colon and the time it was listed, in
    // seconds.
    static std::string line(const char *drive, int32_t listed)
    {
        return std::string(drive) + ":" + std::to_string(listed) + "\n";
    }
    static int32_t now() { return kd::qsd::now(); }
};

TEST_F(UnloadList, AnOverdueFirstDriveSetsUnloadNow)
{
    const int32_t t0 = now();
    // The first drive was listed an hour ago and is overdue; the second was listed just now.
    // Reading the list must leave the file as it is.
    const std::string text = line(kDrive, t0 - 3600) + line(kOther, t0);
    kd_test::write_file(list_file, text);
    int err = 0;
    ASSERT_TRUE(qsd__read_unload_list_from_bs(&err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(list_file), text);
    uu_uuid first{};
    qsd__get_first_drive_unload(&first);
    const uu_uuid expected = uuid(kDrive);
    EXPECT_EQ(uu__compare(&first, &expected), 0);
    EXPECT_TRUE(kd::qsd::state()->armed);
    // The timer raises the flag from inside the event loop, so events have to be waited for until
    // it has fired. A failed wait ends the test instead of looping on.
    while (!qsd__check_unload_now())
        ASSERT_TRUE(ev__wait(&err)) << std::hex << err;
    qsd__reset_unload_now();
    EXPECT_FALSE(qsd__check_unload_now());

    uu_uuid drive{};
    int due = 0;
    // Whether a drive is due comes from its listed time and not from the flag, so it is still due
    // after the reset.
    ASSERT_TRUE(qsd__check_next_unload(&drive, &due, &err));
    EXPECT_EQ(due, 1);

    // A scheduler reservation takes the drive off; the next one is listed.
    uu_uuid host = uuid(kOther);
    uint32_t cookie = 0;
    ASSERT_TRUE(qsd__local_reserve(QSD_RES_DEVICE, &first, &host, 1, QSD_COMPONENT_SCHEDULER,
                                   &cookie, &qsd__pseudo_local_res, &err));
    EXPECT_EQ(kd_test::read_file(list_file), line(kOther, t0));
    // With an idle time of forever no drive is ever to be unloaded, so the policy change empties
    // the list, removes the file and leaves the nil uuid as the first drive.
    idle("forever");
    ASSERT_TRUE(qsd__handle_dev_policy_change(&err)) << std::hex << err;
    EXPECT_NE(access(list_file.c_str(), F_OK), 0);
    qsd__get_first_drive_unload(&first);
    EXPECT_EQ(uu__compare(&first, &uu__nil), 0);
}

TEST_F(UnloadList, ABadLineKeepsEarlierEntriesAndArmsNothing)
{
    // Reading stops at the second line. The file is rewritten with just the entry before it, so
    // the well-formed third line is lost too. That entry is long overdue, yet a failed read leaves
    // the timer unarmed.
    kd_test::write_file(list_file, line(kDrive, 100) + "not-a-drive:200\n" + line(kOther, 300));
    int err = 0;
    EXPECT_FALSE(qsd__read_unload_list_from_bs(&err));
    EXPECT_EQ(err, QSD_ERR_BAD_UNLOAD_LIST);
    EXPECT_EQ(kd_test::read_file(list_file), line(kDrive, 100));
    EXPECT_FALSE(kd::qsd::state()->armed);

    // Taking the last entry off removes the file.
    uu_uuid drive = uuid(kDrive);
    ASSERT_TRUE(qsd__del_from_unloading_list(&drive, QSD_UNLOAD_UNLOADED, &err));
    EXPECT_NE(access(list_file.c_str(), F_OK), 0);

    unlink(list_file.c_str());
    EXPECT_FALSE(qsd__read_unload_list_from_bs(&err));
    // 2 is ENOENT: here a missing list file is an error, which the caller has to tell from a bad
    // line by its code.
    EXPECT_EQ(err, ER_SYSTEM_BASE + 2);
}

TEST(QsdNotice, OutOfServiceLines)
{
    struct Case {
        int seconds;
        const char *fourth; // null: four lines
    };
    // Whole minutes are given as minutes, with the singular for 60 seconds; 90 seconds is no whole
    // number of them and stays in seconds. 0 means no return time, which shortens the notice to
    // four lines.
    const Case cases[] = {
        {120, "remain so for 2 minutes or until the operator manually"},
        {60, "remain so for 1 minute or until the operator manually"},
        {90, "remain so for 90 seconds or until the operator manually"},
        {0, nullptr},
    };
    for (const Case &c : cases) {
        char lines[QSD_OOS_NOTICE_LINES][QSD_OOS_LINE_SIZE];
        // Returns how many lines it filled, so lines[4] may be read only when n is 5.
        int n = qsd__oos_notice("job7/2", c.seconds, lines);
        EXPECT_STREQ(lines[0], "Keldrin encountered a problem while trying to run");
        EXPECT_STREQ(lines[1], "job job7/2 with this device.  Though the job is retryable");
        EXPECT_STREQ(lines[2],
                     "immediately, the device has been marked 'not in service'.  It will");
        if (c.fourth == nullptr) {
            EXPECT_EQ(n, 4);
            EXPECT_STREQ(lines[3], "remain so until the operator manually places it in service.");
        } else {
            EXPECT_EQ(n, 5) << c.seconds;
            EXPECT_STREQ(lines[3], c.fourth);
            EXPECT_STREQ(lines[4], "places it in service.");
        }
    }
}
