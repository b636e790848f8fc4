// Host identity and trouble mask of the daemon, and its capability check
// at start-up (the real program under setpriv).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd::svc::daemon;

class KdservicedIdentity : public ::testing::Test
{
  protected:
    // The utilities are started before the configuration code, and TearDown ends them in the
    // reverse order.
    void SetUp() override
    {
        cvu__init();
        cvcf__init();
    }
    void TearDown() override
    {
        cvcf__term();
        cvu__term();
    }
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
};

TEST_F(KdservicedIdentity, WithoutIdentityFileTheIdentityBitsStay)
{
    ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst, false));
    // daemon() hands out shared state, so the mask is set here rather than taken from whatever ran
    // before.
    daemon().trouble = kd::svc::kTroubleAtStart;
    EXPECT_FALSE(kd::svc::load_host_identity());
    EXPECT_EQ(daemon().trouble, kd::svc::kTroubleAtStart);
    // Zeroed so that a nonzero value afterwards proves resolve_trouble made its attempt, since the
    // unchanged mask alone would not show it.
    daemon().last_resolve = 0;
    kd::svc::resolve_trouble();
    EXPECT_NE(daemon().last_resolve, 0);
    EXPECT_EQ(daemon().trouble, kd::svc::kTroubleAtStart);
}

TEST_F(KdservicedIdentity, ANilHostUuidIsNoHostId)
{
    ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst, false));
    // Only the admin UUID is filled in below; the host UUID stays all zero. The file therefore
    // loads, yet the missing host id is still reported.
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.admin, kd_test::kNdmpdHostUuid, &err);
    ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
    daemon().trouble = kd::svc::kTroubleAtStart;
    EXPECT_TRUE(kd::svc::load_host_identity());
    // Masked to the identity bits, because kTroubleAtStart may hold others this test does not
    // judge.
    EXPECT_EQ(daemon().trouble & kd::svc::kTroubleIdentity,
              kd::svc::kTroubleNoHostId | kd::svc::kTroubleNoAdminIp);
}

// Started without CAP_SETUID, a server installation stops and names it; a
// client installation and -S do not check it (both go on to the next
// step, which a boot_req file makes fatal).
TEST_F(KdservicedIdentity, CapabilitiesOfServersAndClients)
{
    ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst));
    // Makes each run below end with status 1 instead of serving. "Please reboot" in the log then
    // shows that a run got past the capability check.
    kd_test::write_file(inst.temp + "/boot_req", "");
    auto run = [&](const std::vector<std::string> &options) {
        // Taking setuid out of the bounding set keeps the daemon from gaining it at exec, even as
        // root. env needs its variable settings ahead of the program name, and the daemon's
        // options follow that.
        std::vector<std::string> args{"--bounding-set=-setuid", "/usr/bin/env"};
        args.insert(args.end(), inst.env.begin(), inst.env.end());
        args.push_back(KDSERVICED_PROGRAM);
        args.insert(args.end(), options.begin(), options.end());
        kd_test::ProgramResult r = kd_test::run_program("/usr/bin/setpriv", args);
        EXPECT_TRUE(r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.output;
        std::string log = kd_test::read_file(inst.temp + "/kdserviced.log");
        // Emptied so that the next search cannot match a message of an earlier run.
        kd_test::write_file(inst.temp + "/kdserviced.log", "");
        return log;
    };
    std::string log = run({"-f", "-p", "0"});
    EXPECT_NE(
        log.find("The following privilege(s) are not held by this account: CAP_SETUID. Please "
                 "add the privilege(s) listed to the"),
        std::string::npos)
        << log;
    // The capability check stopped this run before boot_req was looked at.
    EXPECT_EQ(log.find("Please reboot"), std::string::npos);
    log = run({"-f", "-S", "-p", "0"});
    EXPECT_EQ(log.find("privilege(s) are not held"), std::string::npos) << log;
    EXPECT_NE(log.find("Please reboot"), std::string::npos);
    // Same root, now registered as a client, so the last run differs from the first only in its
    // installation type.
    kd_test::write_file(inst.root + "/registry", "RootDir=" + inst.root + "\nInstallType=client\n");
    log = run({"-f", "-p", "0"});
    EXPECT_NE(log.find("installed as client"), std::string::npos) << log;
    EXPECT_EQ(log.find("privilege(s) are not held"), std::string::npos) << log;
    EXPECT_NE(log.find("Please reboot"), std::string::npos);
}

} // namespace
