// The administrative server's own programs: kdscheduled, started once and
// asked to start the backups once the host is free of trouble; kdproxyd,
// started once the host object is read and again after a change of host
// data; a library daemon for each ZANTU library of a media server; -n and
// -P keep theirs from starting. Stand-ins play them all.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/common/version.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

constexpr int kCompanionsEcho = 3;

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
        install_notifier(KDNOTIFY_PROGRAM);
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
        ASSERT_TRUE(p.send(CVD_MODULE_NS, kCompanionsEcho, Bytes(4, 1)) && p.read(&m, 30000));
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
        const std::string run = all.substr(all.rfind("kdserviced " KD_VERSION " on"));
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

// A ZANTU library attached to this host twice, in the object files the
// daemon loads when it starts; the host a media server or not.
class KdservicedZantu : public KdservicedCompanions
{
  protected:
    void TearDown() override
    {
        KdservicedCompanions::TearDown();
        if (objects) {
            qde__term();
            qho__term();
        }
    }
    void make_library(bool media_server)
    {
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_EQ(qde__init(), QDE_VERSION);
        objects = true;
        int err = 0;
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << std::hex << err;
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ASSERT_TRUE(qho__local_setup(&err) && qde__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_HOST, &err)) << std::hex << err;
        qob_object *self = nullptr;
        ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_HOST, &host, &self, &err)) << std::hex << err;
        uint32_t &roles = reinterpret_cast<qho_host *>(self)->roles;
        roles = media_server ? roles | QHO_ROLE_MEDIASERVER : roles & ~QHO_ROLE_MEDIASERVER;
        ASSERT_TRUE(qob__exec(self, nullptr, QOB_OP_UPDATE, nullptr, &err)) << std::hex << err;
        qob__free(self);
        if (kd_test::exists(inst.root + "/bin/kdzanlibd")) {
            // Made before: only the roles change.
            qde__local_teardown(&err);
            qho__local_teardown(&err);
            qob__local_set_cvserviced(QOB_MODE_REMOTE);
            return;
        }
        qob_object *shell = nullptr, *made = nullptr;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_DEVICE, "zlib", &shell, &err)) << std::hex << err;
        auto *library = reinterpret_cast<qde_device *>(shell);
        library->flags = QDE_KIND_LIBRARY | QDE_FLAG_ZAN;
        library->in_service = 1;
        std::strcpy(library->zantu_host, "zanhost");
        library->zantu_port = 5000;
        library->zan_id = 3;
        std::strcpy(library->zantu_userid, "ops");
        for (const char *raw : {"/dev/sg1", "/dev/sg2"})
            ASSERT_NE(qde__add_attachment(library, &host, raw, nullptr, &err), nullptr);
        ASSERT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        qob__free(shell);
        qde__local_teardown(&err);
        qho__local_teardown(&err);
        qob__local_set_cvserviced(QOB_MODE_REMOTE);
        install_standin("kdzanlibd");
        kd_test::write_file(dir / "kdzanlibd.serve", "");
    }
    void set_flags(uint32_t value)
    {
        RawPeer p;
        ASSERT_TRUE(greet(&p));
        Bytes flags(4, 0);
        kd_test::put_word(flags, 0, value);
        ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, flags), 0);
    }
    int started() const { return count(log(), "kdzanlibd started in pid"); }
    bool objects = false;
};

TEST_F(KdservicedZantu, OneLibraryDaemonACommandLineStoppedAndStartedOnRequest)
{
    make_library(true);
    if (HasFatalFailure()) return;
    start({"-d"}, {standin_env()});
    const std::string args = inst.root + "/bin/kdzanlibd\n-a\nzanhost\n-p\n5000\n-i\n3\n-u\nops\n-l\nzlib\n";
    ASSERT_TRUE(wait_for([&] { return kd_test::read_file(dir / "kdzanlibd-zlib.args") == args; }))
        << log();
    read_again();
    EXPECT_EQ(started(), 1) << log();
    // A device policy change: the daemons stop, and the reading asked for
    // next starts them again.
    set_flags(CVD_SF_ZAN_STOP);
    // Stopped through its shutdown event, it ends as it likes.
    ASSERT_TRUE(wait_for([&] { return kd_test::read_file(dir / "kdzanlibd-zlib.exits") == "0\n"; }))
        << log();
    EXPECT_TRUE(log_shows("terminating kdzanlibd with pid"));
    set_flags(CVD_SF_ZAN_START);
    ASSERT_TRUE(wait_for([&] { return started() == 2; })) << log();
}

// A library daemon that ends leaves the list: the next check starts it
// again, and the stop then ends only the one that runs.
TEST_F(KdservicedZantu, AnEndedLibraryDaemonIsStartedAgainAndNotStoppedTwice)
{
    make_library(true);
    if (HasFatalFailure()) return;
    start({"-d"}, {standin_env()});
    const std::string pid_file = dir / "kdzanlibd-zlib.pid";
    ASSERT_TRUE(wait_for([&] { return !kd_test::read_file(pid_file).empty(); })) << log();
    const int first = std::atoi(kd_test::read_file(pid_file).c_str());
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(log_shows(" pid " + std::to_string(first) + " exited")) << log();
    read_again();
    ASSERT_TRUE(wait_for([&] { return started() == 2; })) << log();
    ASSERT_TRUE(wait_for([&] {
        const int now = std::atoi(kd_test::read_file(pid_file).c_str());
        return now > 0 && now != first;
    }));
    const int second = std::atoi(kd_test::read_file(pid_file).c_str());
    set_flags(CVD_SF_ZAN_STOP);
    EXPECT_TRUE(log_shows("terminating kdzanlibd with pid " + std::to_string(second))) << log();
    EXPECT_EQ(count(log(), "terminating kdzanlibd with pid"), 1) << log();
    EXPECT_TRUE(log_shows("client requested to kill kdzanlibd"));
}

// A host that leaves its domain ends the programs it ran for that domain:
// its library daemon and its proxy, each through its shutdown event. Its
// certificate goes too, whether the identity it is sent is empty (the file
// goes) or keeps its uuid but names no administrative server (the file
// keeps the uuid).
class KdservicedLeaving : public KdservicedZantu
{
  protected:
    void leave(bool keep_uuid)
    {
        make_library(true);
        if (HasFatalFailure()) return;
        start_proven({"-d"}, {standin_env()});
        ASSERT_TRUE(wait_for([&] { return kd_test::exists(dir / "kdzanlibd-zlib.pid"); })) << log();
        // The proxy takes its shutdown event once it wrote its pid.
        ASSERT_TRUE(wait_for([&] { return kd_test::exists(dir / "kdproxyd--D.pid"); })) << log();
        const std::string cert = inst.db + "/wallet/certificate.txt";
        ASSERT_TRUE(kd_test::exists(cert));
        cvu_host_id sent{};
        if (keep_uuid) sent.host = host;
        int err = 0;
        ASSERT_TRUE(qsd__set_host_id(shared, &sent, &err)) << std::hex << err << log();
        EXPECT_TRUE(log_shows("leaving admin domain")) << log();
        EXPECT_TRUE(wait_for([&] {
            return kd_test::read_file(dir / "kdzanlibd-zlib.exits") == "0\n";
        })) << log();
        EXPECT_TRUE(wait_for([&] {
            return kd_test::read_file(dir / "kdproxyd--D.exits") == "0\n";
        })) << log();
        EXPECT_TRUE(log_shows("terminating kdzanlibd with pid"));
        EXPECT_TRUE(log_shows("terminating kdproxyd in pid"));
        EXPECT_FALSE(kd_test::exists(cert));
        cvu_host_id kept{};
        EXPECT_EQ(cvcf__local_read_host_id(&kept, &err) != 0, keep_uuid) << std::hex << err;
        if (keep_uuid) {
            EXPECT_EQ(uu__compare(&kept.host, &host), 0);
            EXPECT_EQ(uu__compare(&kept.admin, &uu__nil), 0);
        }
        cvu__free_host_id_contents(&kept);
    }
};

TEST_F(KdservicedLeaving, AnEmptyIdentity)
{
    leave(false);
}

TEST_F(KdservicedLeaving, AnIdentityWithoutAdministrativeServer)
{
    leave(true);
}

// A host that is no media server starts none even when a library names
// it; -A keeps a media server from starting any.
TEST_F(KdservicedZantu, NoneForAHostThatIsNoMediaServerNorWithDashA)
{
    struct Case {
        bool media_server;
        std::vector<std::string> args;
    } cases[] = {{false, {"-d"}}, {true, {"-d", "-A"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.media_server ? "-A" : "no media server");
        make_library(c.media_server);
        if (HasFatalFailure()) return;
        start(c.args, {standin_env()});
        read_again();
        const std::string all = log();
        EXPECT_EQ(count(all.substr(all.rfind("kdserviced " KD_VERSION " on")), "kdzanlibd started"), 0)
            << all;
        daemon.stop();
        qde__term();
        qho__term();
        objects = false;
    }
}

} // namespace
