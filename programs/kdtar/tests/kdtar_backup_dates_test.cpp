// The backup dates an incremental backup hands its data service: the last
// index given stays inside the dates array whatever the level (the data
// service is sent every index up to it). No service daemon answers here:
// no date is found, and the count is still made.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/messaging/service_daemon_requests.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_backup_driver.h"

namespace
{

TEST(KdtarBackupDates, TheLastIndexGivenStaysInsideTheDates)
{
    struct Case {
        int level, last;
    } cases[] = {{1, 0}, {3, 2}, {9, 8}, {QTAR_LEVEL_INCREMENTAL, QTAR_DATES_MAX - 1}};
    ASSERT_EQ(qsd__init(), QSD_VERSION);
    qtar_options options{};
    kd::qtar::session().opts = &options;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        options.level = c.level;
        options.level_given = 1;
        int64_t dates[QTAR_DATES_MAX + 1] = {};
        int entry_level = c.level, count = -2;
        qtar__backup_dates(0, "/t", c.level, &entry_level, dates, &count, nullptr, 0);
        EXPECT_EQ(count, c.last);
        EXPECT_LT(count, QTAR_DATES_MAX);
    }
    kd::qtar::session().opts = nullptr;
    qsd__term();
}

} // namespace
