// The configuration reader and the role it decides: a locked "local" class
// read again after a pause, the administrative server's role note and
// master revocation list, the ordinary role without identity, and a member
// host's certification (automatic, and with "autocertissue" off).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <vector>

#include "core/config/configuration.h"
#include "core/jobs/schedule_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/media/rotation_policy.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
#include "core/objects/user_objects.h"
#include "core/security/encryption_manager.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/tests/support/svcd_domain_fixture.h"

namespace
{

using kd::svc::daemon;
using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

constexpr int kConfigEcho = 3;
constexpr int kScheduler = 15;
// How long a step that starts or reaches another program may take.
constexpr int kSlowMs = 30000;

// The "local" class as the seam hands it out: the errors first, then the
// real class.
std::vector<int> g_errors;
size_t g_fetches = 0;
std::vector<unsigned> g_pauses;

int scripted_local(void **record, int *err)
{
    if (g_fetches < g_errors.size()) {
        *err = g_errors[g_fetches++];
        return 0;
    }
    ++g_fetches;
    return cvcf__get_class(CVCF_CLASS_LOCAL, 0, record, err);
}

void recorded_pause(unsigned seconds)
{
    g_pauses.push_back(seconds);
}

// In this process, an installation without identity: the reader ends at
// the identity check once it has the "local" class.
TEST(KdservicedReader, ALockedLocalClassIsTriedAgainAfterAPause)
{
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst, false));
    cvu__init();
    cvcf__init();
    qob__init();
    // The object modules the daemon has up before any reading: each reading
    // takes down and sets up their caches.
    struct ObjectModule {
        int (*init)();
        void (*term)();
    };
    const ObjectModule modules[] = {
        {qho__init, qho__term}, {qde__init, qde__term}, {qcl__init, qcl__term},
        {qus__init, qus__term}, {roc__init, roc__term}, {qlo__init, qlo__term},
        {qrp__init, qrp__term}, {qdp__init, qdp__term}, {qmf__init, qmf__term},
        {qsk__init, qsk__term}, {qsm__init, qsm__term},
    };
    for (const ObjectModule &m : modules)
        m.init();
    struct Case {
        std::vector<int> errors;
        size_t pauses;
        bool read; // the reader went on past the "local" class
    } cases[] = {
        {{}, 0, true},
        {{ER_SYSTEM_BASE + EAGAIN, ER_SYSTEM_BASE + EAGAIN}, 2, true},
        {{ER_SYSTEM_BASE + EACCES}, 0, false},
        {{ER_SYSTEM_BASE + EAGAIN, ER_SYSTEM_BASE + EACCES}, 1, false},
    };
    kd::svc::ConfigSeams saved = kd::svc::config_seams();
    kd::svc::config_seams() = {scripted_local, recorded_pause};
    for (const Case &c : cases) {
        g_errors = c.errors;
        g_fetches = 0;
        g_pauses.clear();
        daemon().trouble = kd::svc::kTroubleIdentity;
        daemon().admin_role_set = false;
        kd::svc::read_configuration();
        EXPECT_EQ(g_pauses.size(), c.pauses) << c.errors.size();
        for (unsigned s : g_pauses)
            EXPECT_EQ(s, 1u);
        EXPECT_EQ(g_fetches, c.errors.size() + (c.read ? 1 : 0));
        // Past the class the missing identity gives the ordinary role and
        // asks for another reading; a deferred reading changes nothing.
        EXPECT_EQ(daemon().admin_role_set, c.read);
        EXPECT_EQ((daemon().trouble & kd::svc::kTroubleAdminParamsOld) != 0, c.read);
        EXPECT_FALSE(daemon().admin_server);
    }
    kd::svc::config_seams() = saved;
    for (size_t i = std::size(modules); i > 0; --i)
        modules[i - 1].term();
    qob__term();
    cvcf__term();
    cvu__term();
}

class KdservicedRole : public kd_test::ServicedDomainFixture
{
  protected:
    // Asks for a reading and returns once it is done: the echo that follows
    // is served by a later pass than the one that read.
    void read_again(RawPeer *p, int timeout_ms = 5000)
    {
        Bytes flags(4, 0);
        kd_test::put_word(flags, 0, CVD_SF_REREAD);
        ASSERT_EQ(p->status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, flags), 0);
        RawMessage m;
        ASSERT_TRUE(p->send(CVD_MODULE_NS, kConfigEcho, Bytes(4, 1)) && p->read(&m, timeout_ms));
    }
};

TEST_F(KdservicedRole, TheRootBecomesTheAdministrativeServerOnceAndMakesItsMasterList)
{
    plain_security();
    ASSERT_EQ(unlink((inst.admin + "/security/crl.txt").c_str()), 0);
    start();
    const std::string note = "note: this machine is an administrative server";
    ASSERT_TRUE(log_shows(note)) << log();
    EXPECT_TRUE(log_shows("creating master CRL"));
    const std::string master = inst.admin + "/security/crl.txt", copy = inst.db + "/wallet/crl.txt";
    ASSERT_TRUE(wait_for([&] {
        return kd_test::exists(master) && kd_test::exists(copy) &&
               kd_test::read_file(copy) == kd_test::read_file(master);
    })) << log();

    RawPeer p;
    ASSERT_TRUE(greet(&p));
    read_again(&p);
    read_again(&p);
    EXPECT_EQ(count(log(), "rereading configuration data"), 2) << log();
    EXPECT_EQ(count(log(), note), 1);
    EXPECT_EQ(count(log(), "creating master CRL"), 1);
    // The keystore requests are the administrative server's: served, not
    // refused.
    Bytes info(QSE_GETKEY_REQ_LEN - NS_HEADER_SIZE, 0);
    kd_test::put_word(info, 20, QSE_GET_CURRENT);
    int served = p.status_of(CVD_MODULE_QSE, QSE__GETKEYINFO_REQ_MT, info);
    EXPECT_NE(served, CVD_ERR_NOT_ADMIN_SERVER);
    EXPECT_NE(served, -1);
}

// On the administrative server every reading tells the scheduler this
// daemon started to read its configuration again (flag 0x4000); the
// scheduler is a stand-in that records the flags it is sent.
TEST_F(KdservicedRole, EveryReadingOnTheServerResetsItsScheduler)
{
    plain_security();
    mkdir((inst.root + "/bin").c_str(), 0700);
    ASSERT_EQ(symlink(KD_SCHEDULER_STANDIN, (inst.root + "/bin/kdscheduled").c_str()), 0);
    install_notifier(KDNOTIFY_PROGRAM);
    start({"-d"}, {standin_env()});
    ASSERT_TRUE(log_shows("note: this machine is an administrative server")) << log();
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    // The answer waits for the stand-in's start, slow on a loaded machine.
    RawMessage m;
    ASSERT_TRUE(p.send(CVD_MODULE_CVD, CVD__INQ_PORT_REQ_MT, inq_port(kScheduler, true)) &&
                p.read(&m, kSlowMs))
        << log();
    ASSERT_EQ(m.message, CVD__INQ_PORT_RES_MT) << log();
    ASSERT_GT(kd_test::word_at(m.body, CVD_INQ_PORT_RES_PORT_AT), 0u);
    const std::string flags = dir.path() + "/scheduler.flags";
    EXPECT_FALSE(kd_test::exists(flags));
    // kdnotify carries each: the daemon does not wait for the scheduler.
    const auto flags_are = [&](const std::string &want) {
        return wait_for([&] { return kd_test::exists(flags) && kd_test::read_file(flags) == want; });
    };
    read_again(&p, kSlowMs);
    EXPECT_TRUE(flags_are("0x4000\n")) << log();
    read_again(&p, kSlowMs);
    EXPECT_TRUE(flags_are("0x4000\n0x4000\n")) << log();
    EXPECT_EQ(count(log(), "can't reset local kdscheduled"), 0) << log();
}

TEST_F(KdservicedRole, WithoutIdentityTheHostHasTheOrdinaryRole)
{
    ASSERT_EQ(unlink((inst.db + "/.hostid").c_str()), 0);
    start({"-d"});
    // Without identity the host-state check does not read; a reading asked
    // for ends at the identity.
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    read_again(&p);
    EXPECT_TRUE(log_shows(
        "not reading configuration because local host identity is missing or incomplete"));
    EXPECT_EQ(p.status_of(CVD_MODULE_QSE, QSE__GETKEYINFO_REQ_MT,
                          Bytes(QSE_GETKEY_REQ_LEN - NS_HEADER_SIZE, 0)),
              CVD_ERR_NOT_ADMIN_SERVER);
    EXPECT_EQ(count(log(), "note: this machine is an administrative server"), 0);
}

TEST_F(KdservicedRole, AMemberIsCertifiedAtItsNextReading)
{
    // Plain connections: on one machine the members' certificates cannot
    // pass the address check of an SSL peer.
    plain_security();
    make_member();
    start();
    start_member();
    ASSERT_TRUE(member_log_shows("host certification successful")) << member_log() << log();
    const std::string wallet = member_inst.db + "/wallet";
    EXPECT_TRUE(kd_test::exists(wallet + "/certificate.txt"));
    EXPECT_EQ(kd_test::read_file(wallet + "/certificate_ca.txt"),
              kd_test::read_file(inst.db + "/wallet/certificate.txt"));
    EXPECT_EQ(count(member_log(), "note: this machine is an administrative server"), 0);
}

// With the trust checks in test mode a certified member is proven over SSL
// on loopback: it copies the revocation list first (its SSL needs it), then
// reads its policy classes from the administrative server (the NDMP class
// without its password: the member is no trusted host) and at the end of
// the reading asks for the list again.
TEST_F(KdservicedRole, ACertifiedMemberIsProvenAndReadsItsClassesFromTheServer)
{
    plain_security();
    kd_test::write_file(inst.admin + "/config/default/ndmp",
                        class_line("ndmp password", "s3cret") + class_line("ndmp port", "10001"));
    make_member();
    std::vector<std::string> args = proving_args();
    args.insert(args.end(), {"-d", "-T", "-M"});
    start(args);
    start_member({}, true);
    ASSERT_TRUE(member_log_shows("host certification successful")) << member_log() << log();
    const std::string list_request = "QZN__RPC_CRL_REQ_MT";
    ASSERT_TRUE(wait_for([&] { return count(log(), list_request) >= 2; })) << member_log() << log();
    // Its 13 classes, and the two lookups of the host information it
    // reports at its next trouble pass, which may come before, during or
    // after the count.
    const int lookups = count(log(), "CVCF__FIND_FILE_REQ_MT");
    EXPECT_TRUE(lookups >= 13 && lookups <= 15) << lookups << log();
    EXPECT_EQ(kd_test::read_file(member_inst.db + "/wallet/crl.txt"),
              kd_test::read_file(inst.admin + "/security/crl.txt"));
    EXPECT_TRUE(log_shows("(qtp) host member (")) << log();
    EXPECT_EQ(count(log(), "identity as KDN host"), 0) << log();
    EXPECT_EQ(count(member_log(), "trouble communicating"), 0) << member_log();
}

TEST_F(KdservicedRole, WithAutocertissueOffTheMemberAsksOnce)
{
    plain_security(class_line("autocertissue", "off"));
    make_member();
    start();
    start_member({"-d"});
    const std::string note = "autocertissue is off - manual certificate import is required";
    const std::string waiting = "not reading configuration because local host is not certified";
    ASSERT_TRUE(member_log_shows(note)) << member_log() << log();
    ASSERT_TRUE(member_log_shows(waiting));
    // The server signed and kept the files for the administrator to copy.
    EXPECT_TRUE(kd_test::exists(inst.admin + "/state/host/" + kMemberName + "/certificate.txt"));
    EXPECT_FALSE(kd_test::exists(member_inst.db + "/wallet/certificate.txt"));

    kill(member.pid(), SIGHUP);
    ASSERT_TRUE(member_log_shows("rereading configuration data"));
    wait_for([&] { return count(member_log(), waiting) >= 2; });
    EXPECT_EQ(count(member_log(), waiting), 2) << member_log();
    EXPECT_EQ(count(member_log(), note), 1);
    EXPECT_EQ(count(member_log(), "unexpected certification failure!"), 0);
}

} // namespace
