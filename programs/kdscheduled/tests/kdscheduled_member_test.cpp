// A member host's service daemon as a job's run host: a second
// installation, certified by the domain's root, whose host object names
// 127.0.0.2 first, where the scheduler reaches its service daemon (mapped
// to its port). On one machine every connection the member makes comes
// from 127.0.0.1 (the loopback route's source address), so its object
// names that address too: the administrative server's trust check (in its
// test mode) then finds the member's certificate coming from an address of
// the member.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"

namespace
{

class KdscheduledMemberRunHost : public kd_test::SchedDevicesFixture
{
};

TEST_F(KdscheduledMemberRunHost, TheJobRunsOnTheMembersServiceDaemonAndItsCancelReachesIt)
{
    ASSERT_FALSE(HasFatalFailure());
    std::string error;
    ASSERT_TRUE(kd_test::make_serviced_installation(member_dir.path(), &member_inst, false));
    ASSERT_TRUE(kd_test::make_domain_member(registry(inst), registry(member_inst), kMember,
                                            kMemberName, &error, "127.0.0.2", QHO_ROLE_MEDIASERVER))
        << error;
    ASSERT_TRUE(kd_test::certify_member(registry(inst), registry(member_inst), &error)) << error;
    bool edited = false;
    for (const auto &e : std::filesystem::recursive_directory_iterator(inst.admin)) {
        if (!e.is_regular_file()) continue;
        std::string text = kd_test::read_file(e.path().string());
        const std::string line = "ip name:        127.0.0.2\n";
        size_t at = text.find(line);
        if (text.find(kMember) == std::string::npos || at == std::string::npos) continue;
        text.insert(at + line.size(), "ip name:        127.0.0.1\n");
        kd_test::write_file(e.path().string(), text);
        edited = true;
    }
    ASSERT_TRUE(edited);
    kd_test::write_file(inst.admin + "/config/default/security",
                        class_line("securecomms", "on") + class_line("trusted hosts", "off"));
    uu_uuid member_host{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&member_host, kMember, &err));
    uu_uuid tape = make_drive("tape1", kAutomount, &member_host);
    daemon.map_own_port();
    start(proving_args(), {standin_env()});
    ASSERT_FALSE(HasFatalFailure());
    const std::string map = "TBR_MAP_127_0_0_1_400=127_0_0_1_" + std::to_string(daemon.port());
    const std::string file = member_dir.path() + "/env.txt";
    kd_test::write_file(file, map + "\n");
    ASSERT_TRUE(member.start(KDSERVICED_PROGRAM, member_inst, {"--envvarfile", file, "-d"}, {map}))
        << member.output() << member_log();
    // The member is in order once it has read the domain's parameters from
    // the administrative server, the revocation list among them.
    const std::string crl = member_inst.db + "/wallet/crl.txt";
    ASSERT_TRUE(wait_for([&] {
        return kd_test::exists(crl) &&
               kd_test::read_file(crl) == kd_test::read_file(inst.admin + "/security/crl.txt");
    })) << member_log()
        << log();
    daemon.map_service_port();
    start_scheduler({"TBR_MAP_127_0_0_2_400=127_0_0_1_" + std::to_string(member.port())},
                    {"-d", "0"});
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    const std::string id = dispatched_backup(h, &tape, member_host, "member");
    ASSERT_FALSE(id.empty()) << member_log();
    ASSERT_TRUE(member_log_shows("job " + id + " queued for resources")) << member_log();
    // The cancel goes to the member as operation 7.
    ASSERT_TRUE(cancelled(h, id)) << sched_log() << log_of(inquire(h, id)) << member_log();
    EXPECT_NE(log_of(inquire(h, id))
                  .find("Requesting the job to stop in response to cancellation request."),
              std::string::npos);
    EXPECT_NE(sched_log().find("Debug1: cancel running job " + id + " on member"),
              std::string::npos)
        << sched_log();
}

} // namespace
