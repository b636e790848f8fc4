// Once an installation the administrative server moves the deleted-backup
// records no client claimed to the deletion files of the clients whose
// history directory exists, and leaves its marker; with the marker there it
// does nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "core/objects/host_objects.h"
#include "programs/kdserviced/tests/support/svcd_domain_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

constexpr char kClient[] = "aaaaaaaa-0000-0000-0000-00000000000a";
constexpr int kRedistributionEcho = 3;

class KdservicedRedistribution : public kd_test::ServicedDomainFixture
{
  protected:
    // Starts the daemon and waits until its start-up is over: a request is
    // served.
    void start_and_serve()
    {
        plain_security();
        start({"-d"});
        RawPeer p;
        ASSERT_TRUE(greet(&p));
        RawMessage m;
        ASSERT_TRUE(p.send(CVD_MODULE_NS, kRedistributionEcho, Bytes(4, 1)) && p.read(&m));
    }
    std::string history() const { return inst.admin + "/history/host"; }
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
        const std::string history = this->history();
        std::filesystem::create_directories(history + "/hosta");
        const std::string unclaimed = history + "/.deletions.0";
        const std::string marker = history + "/.qdadistributed";
        kd_test::write_file(unclaimed, record);
        if (marked) kd_test::write_file(marker, "");
        start_and_serve();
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

// A fresh administrative server has no history directory and so nothing
// to claim: it says nothing and leaves no marker, so that the pass runs at
// a start that finds the directory. Unclaimed files that cannot be read are
// reported, and the pass is tried again at the next start.
TEST_F(KdservicedRedistribution, OnlyUnclaimedFilesThatCannotBeReadAreReported)
{
    constexpr char kFailed[] = "can't open/lock unclaimed .deletions files";
    int held = -1;
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *reason; // in the log after kFailed; none: not reported
    } cases[] = {
        {"a fresh server", [] {}, nullptr},
        {"a lock held elsewhere",
         [&] {
             std::filesystem::create_directories(history());
             held = open((history() + "/.deletions.0").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
             ASSERT_GE(held, 0);
             ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
         },
         " - file in use"},
        {"a directory where a file belongs",
         [&] { std::filesystem::create_directories(history() + "/.deletions.0"); },
         " - Is a directory"},
        {"a file where the history directory belongs",
         [&] {
             std::filesystem::create_directories(inst.admin + "/history");
             kd_test::write_file(history(), "");
         },
         " - Not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(inst.admin + "/history");
        std::filesystem::remove(inst.temp + "/kdserviced.log");
        c.make();
        ASSERT_FALSE(HasFatalFailure());
        start_and_serve();
        ASSERT_FALSE(HasFatalFailure());
        if (c.reason != nullptr)
            EXPECT_TRUE(log_shows(kFailed + std::string(c.reason))) << log();
        else
            EXPECT_EQ(log().find(kFailed), std::string::npos) << log();
        EXPECT_FALSE(kd_test::exists(history() + "/.qdadistributed"));
        daemon.stop();
        if (held >= 0) close(held);
        held = -1;
    }
}

} // namespace
