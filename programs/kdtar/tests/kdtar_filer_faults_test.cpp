// A backup by the real program whose filer fails it mid-session: the
// filer's NDMP server closes its connection at a request instead of
// answering, or stops answering. kdtar must end with its NDMP failure status
// within the reply time-out it was given, not hang.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "programs/kdtar/tests/backup_program_fixture.h"

namespace
{

// Long enough for the real kdndmpd, whose first tape request starts its
// mover service, to answer on a loaded machine: only the filer falls silent.
constexpr int kReplyWaitSeconds = 10;

struct Fault {
    const char *word; // the filer's option word
    const char *said; // the server's line that shows the fault happened
};

class FilerFaults : public kd_test::KdtarBackup, public ::testing::WithParamInterface<Fault>
{
};

TEST_P(FilerFaults, EndTheRunWithTheNdmpFailureStatusWithinTheReplyTimeOut)
{
    setenv("KDTARNDMPREPLYWAIT", std::to_string(kReplyWaitSeconds).c_str(), 1);
    const Fault &k = GetParam();
    logged_in_user();
    start_filer(false, {k.word});
    start_daemon();
    const auto began = std::chrono::steady_clock::now();
    kd_test::ProgramResult r = backup({"-v", "-SG", "-SU"});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r.finished) << r.output << "\nfiler:\n" << data_server.output();
    EXPECT_NE(data_server.output().find(k.said), std::string::npos) << data_server.output();
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 98)
        << r.status << "\n"
        << r.output << "\nfiler:\n"
        << data_server.output();
    // The time-out once, and the rest of the run's own steps.
    EXPECT_LT(took, std::chrono::seconds(kReplyWaitSeconds + 20)) << r.output;
}

std::string fault_name(const ::testing::TestParamInfo<Fault> &i)
{
    static const char *const names[] = {"CloseAtStartBackup", "CloseAtGetState", "CloseAtStop",
                                        "SilentAtStartBackup"};
    return names[i.index];
}

INSTANTIATE_TEST_SUITE_P(Kdtar, FilerFaults,
                         ::testing::Values(Fault{"close-at=0x401", "closing at 0x401"},
                                           Fault{"close-at=0x400", "closing at 0x400"},
                                           Fault{"close-at=0x407", "closing at 0x407"},
                                           Fault{"mute-at=0x401", "muted at 0x401"}),
                         fault_name);

// The filer fails the data connection itself: its data service never
// connects to the mover, which is left listening on the drive. The run ends
// as a failed connection to its client, and the drive, which did not fail,
// is closed once the mover no longer holds it (a close refused as busy would
// be a device failure and take the drive out of service).
class DataConnectFaults : public kd_test::KdtarBackup, public ::testing::WithParamInterface<Fault>
{
};

TEST_P(DataConnectFaults, EndTheRunAsAFailedClientConnectionAndCloseTheDriveAfterTheMover)
{
    setenv("KDTARNDMPREPLYWAIT", std::to_string(kReplyWaitSeconds).c_str(), 1);
    const Fault &k = GetParam();
    logged_in_user();
    start_filer(false, {k.word});
    start_daemon();
    kd_test::ProgramResult r = backup({"-v", "-SG", "-SU"});
    ASSERT_TRUE(r.finished) << r.output << "\nfiler:\n" << data_server.output();
    EXPECT_NE(data_server.output().find(k.said), std::string::npos) << data_server.output();
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 21)
        << r.status << "\n"
        << r.output << "\nfiler:\n"
        << data_server.output();
    // The image's end and the close reached a drive no mover held.
    EXPECT_EQ(r.output.find("the device is in use"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("can't close NDMP tape device"), std::string::npos) << r.output;
}

std::string connect_fault_name(const ::testing::TestParamInfo<Fault> &i)
{
    static const char *const names[] = {"CloseAtDataConnect", "SilentAtDataConnect"};
    return names[i.index];
}

INSTANTIATE_TEST_SUITE_P(Kdtar, DataConnectFaults,
                         ::testing::Values(Fault{"close-at=0x40A", "closing at 0x40A"},
                                           Fault{"mute-at=0x40A", "muted at 0x40A"}),
                         connect_fault_name);

} // namespace
