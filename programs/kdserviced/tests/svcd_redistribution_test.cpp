// Once an installation the administrative server moves the deleted-backup
// records no client claimed to the deletion files of the clients whose
// history directory exists, and leaves its marker; with the marker there it
// does nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/objects/host_objects.h"
#include "programs/kdserviced/tests/support/svcd_domain_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

constexpr char kClient[] = "aaaaaaaa-0000-0000-0000-00000000000a";
constexpr int kEcho = 3;

class KdservicedRedistribution : public kd_test::ServicedDomainFixture
{
};

TEST_F(KdservicedRedistribution, UnclaimedDeletionsMoveOnceAnInstallation)
{
    char record[256];
    std::snprintf(record, sizeof record, "%11d %-22s %-22s %11d %5d %2d %11d %d %s\n", 1700000000,
                  "VOL001", "\"\"", 1690000000, 3, 1, 1695000000, 0, kClient);
    std::string error;
    ASSERT_TRUE(kd_test::add_host_object(registry(inst), kClient, "hosta", "127.0.0.1",
                                         QHO_ROLE_CLIENT, &error))
        << error;
    for (bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        const std::string history = inst.admin + "/history/host";
        std::filesystem::create_directories(history + "/hosta");
        const std::string unclaimed = history + "/.deletions.0";
        const std::string marker = history + "/.qdadistributed";
        kd_test::write_file(unclaimed, record);
        if (marked) kd_test::write_file(marker, "");
        plain_security();
        start({"-d"});
        // The start-up is over once a request is served.
        RawPeer p;
        ASSERT_TRUE(greet(&p));
        RawMessage m;
        ASSERT_TRUE(p.send(CVD_MODULE_NS, kEcho, Bytes(4, 1)) && p.read(&m));
        const std::string claimed = kd_test::read_file(history + "/hosta/.deletions.0");
        if (marked) {
            EXPECT_EQ(kd_test::read_file(unclaimed), record);
            EXPECT_EQ(claimed, "");
        } else {
            EXPECT_TRUE(kd_test::exists(marker)) << log();
            EXPECT_NE(claimed.find(kClient), std::string::npos) << claimed << log();
            EXPECT_EQ(kd_test::read_file(unclaimed).find(kClient), std::string::npos);
        }
        daemon.stop();
        std::filesystem::remove(marker);
    }
}

} // namespace
