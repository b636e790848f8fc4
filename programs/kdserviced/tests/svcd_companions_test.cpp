// The administrative server's own programs: kdscheduled, started once and
// asked to start the backups once the host is free of trouble, and
// kdproxyd, started once the host object is read and again after a change
// of host data; -n and -P keep them from starting. Stand-ins play both.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/service_daemon_requests.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

constexpr int kEcho = 3;

class KdservicedCompanions : public kd_test::ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        // The stand-ins serve plain connections only.
        plain_security();
        mkdir((inst.root + "/bin").c_str(), 0700);
        ASSERT_EQ(symlink(KD_SCHEDULER_STANDIN, (inst.root + "/bin/kdscheduled").c_str()), 0);
        install_standin("kdproxyd");
        kd_test::write_file(dir / "kdproxyd.serve", "");
    }
    // A reading done: the echo after it is served by a later pass.
    void read_again()
    {
        RawPeer p;
        ASSERT_TRUE(greet(&p));
        Bytes flags(4, 0);
        kd_test::put_word(flags, 0, CVD_SF_REREAD);
        ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, flags), 0);
        RawMessage m;
        ASSERT_TRUE(p.send(CVD_MODULE_NS, kEcho, Bytes(4, 1)) && p.read(&m, 30000));
    }
    std::string scheduler_flags() const { return kd_test::read_file(dir / "scheduler.flags"); }
};

TEST_F(KdservicedCompanions, TheSchedulerStartsAndIsAskedToStartBackups)
{
    start({"-d"}, {standin_env()});
    ASSERT_TRUE(wait_for([&] { return scheduler_flags() == "0x2\n"; })) << scheduler_flags()
                                                                          << log();
    // Later readings tell it to read again; it is started once.
    read_again();
    ASSERT_TRUE(wait_for([&] { return scheduler_flags() == "0x2\n0x4000\n"; }))
        << scheduler_flags();
    EXPECT_EQ(count(log(), "starting kdscheduled"), 1) << log();
}

TEST_F(KdservicedCompanions, OptionsKeepTheirProgramsFromStarting)
{
    struct Case {
        const char *option;
        const char *started; // the log line of the program the option suppresses
    } cases[] = {{"-n", "starting kdscheduled"}, {"-P", "kdproxyd started in pid"}};
    for (const Case &c : cases) {
        start({"-d", c.option}, {standin_env()});
        read_again();
        // This run's lines: the log goes on from the run before.
        const std::string all = log();
        const std::string run = all.substr(all.rfind("kdserviced 10.04.00 on"));
        EXPECT_EQ(count(run, c.started), 0) << c.option << run;
        daemon.stop();
    }
}

TEST_F(KdservicedCompanions, TheProxyStartsOnceTheHostObjectIsRead)
{
    start_proven({"-d"}, {standin_env()});
    ASSERT_TRUE(log_shows("kdproxyd started in pid")) << log();
    const std::string first = log();
    EXPECT_LT(first.find("user-assigned host name is admin"), first.find("kdproxyd started in pid"));
    // Host data changed: the proxy is stopped and, once the host object is
    // read again, started again.
    int err = 0;
    ASSERT_TRUE(qsd__reload_host_obj(shared, &err)) << std::hex << err;
    ASSERT_TRUE(wait_for([&] { return count(log(), "kdproxyd started in pid") == 2; })) << log();
    EXPECT_EQ(count(log(), "terminating kdproxyd in pid"), 1);
    const std::string args = inst.root + "/bin/kdproxyd\n-D\n";
    EXPECT_TRUE(wait_for([&] { return kd_test::read_file(dir / "kdproxyd--D.args") == args; }));
}

} // namespace
