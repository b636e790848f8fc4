// Requests of a proven program of the daemon's own host: a transcript
// opened through the daemon is the daemon's file, not a request it sends
// itself; the configuration file written empty in one request, read again
// at once; a registered program known while it runs, unknown once it ended.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"
#include "testsupport/helper_process.h"
#include "testsupport/saved_environment.h"

namespace
{

// A program of the host that registers with the daemon, then waits.
KD_TEST_HELPER(registered_program)
{
    cvcf__init();
    qzn__init();
    cvd__init();
    int err = 0;
    cvu_host_id id{};
    cvcf__local_read_host_id(&id, &err);
    cvu__register_host_id(&id, &err);
    cvu__free_host_id_contents(&id);
    cvu__register_host_data(nullptr, nullptr, "testhost", nullptr, &err);
    qsd_register_info info{};
    if (!qsd__register(&info, &err)) {
        std::printf("register 0x%x\n", err);
        return 1;
    }
    kd_test::helper_ready();
    for (;;)
        pause();
}

class KdservicedProvenFiles : public kd_test::ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        start_proven({"-M"});
        if (HasFatalFailure()) return;
        // This process's requests go to the daemon although it is this
        // host's.
        cvd__force_nonlocal_ref(1);
        int err = 0;
        ASSERT_TRUE(cvu__register_host_data(nullptr, nullptr, "testhost", nullptr, &err));
    }
    void TearDown() override
    {
        cvd__force_nonlocal_ref(0);
        ServicedProvenFixture::TearDown();
    }
};

TEST_F(KdservicedProvenFiles, ATranscriptIsOpenedByItsDirectKindOnTheServer)
{
    char path[CVCF_PATH_MAX];
    int err = 0;
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_TRANSCRIPT, "J17", path, sizeof path, CVCF_CREATE, &err))
        << std::hex << err;
    kd_test::write_file(path, "line one\nline two\n");
    cvcf_open_file of{};
    ASSERT_TRUE(cvcf__open_file(&cvd__admin_cdesc, CVCF_NK_TRANSCRIPT, "J17", &of, &err))
        << std::hex << err << log();
    EXPECT_EQ(of.stream, nullptr);
    char buf[64];
    int got = 0;
    ASSERT_TRUE(cvcf__read_file(&of, buf, sizeof buf, &got, &err)) << std::hex << err;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "line one\nline two\n");
    EXPECT_TRUE(cvcf__close_file(&of, &err));
    // The daemon opened its own file: one request reached it, none of its
    // own came back to it.
    EXPECT_EQ(count(log(), "CVCF__OPEN_FILE_REQ_MT"), 1) << log();
}

TEST_F(KdservicedProvenFiles, AnEmptyConfigurationFileIsWrittenAtOnceAndReadAgain)
{
    cvd_bhandle *h = nullptr;
    int err = 0;
    ASSERT_TRUE(
        cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, &err))
        << std::hex << err;
    // Kind 1, size 0, no name.
    unsigned char body[CVCF_UPD_NAME_AT + 2] = {CVCF_NK_CONFIG_FILE};
    ns_header hd{CVD_MODULE_CVCF, CVCF__UPD_FILE_REQ_MT, 0, CVCF_UPD_FILE_REQ_MIN, 0, {}};
    EXPECT_TRUE(cvd__sar(h->conn, &hd, body, &err)) << std::hex << err;
    EXPECT_TRUE(cvd__right_type(h->conn, CVD_MODULE_CVCF, CVCF__UPD_FILE_RES_MT, &err))
        << std::hex << err;
    cvd__disconnect_buffered(h, &err);
    EXPECT_EQ(kd_test::read_file(inst.db + "/kdconfig.txt"), "");
    EXPECT_TRUE(log_shows("rereading configuration data")) << log();
    EXPECT_EQ(count(log(), "CVD__SET_FLAGS_REQ_MT"), 0);
}

TEST_F(KdservicedProvenFiles, ARegisteredProgramIsKnownUntilItEnds)
{
    kd_test::HelperProcess program;
    ASSERT_TRUE(program.start("registered_program"));
    ASSERT_TRUE(program.wait_ready()) << program.output() << log();
    int pid = program.pid(), err = 0;
    EXPECT_TRUE(cvd__ping_pid(&cvd__local_cdesc, &pid, &err)) << std::hex << err;
    program.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(program.wait_exit(&status));
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(cvd__ping_pid(&cvd__local_cdesc, &pid, &err)) << round;
        EXPECT_EQ(err, CVD_ERR_NO_SUCH_PROCESS) << round << std::hex << err;
    }
}

} // namespace

namespace
{

// A proven fixture names its installation's registry, and clears the
// configuration's, for the whole process while it lives: the tests after
// it get back what they had, set or unset.
TEST(ServicedProvenFixtureEnvironment, IsPutBackWhenTheFixtureEnds)
{
    struct Probe : kd_test::ServicedProvenFixture {
        void TestBody() override {}
        void live()
        {
            SetUp();
            EXPECT_STRNE(std::getenv("KDREGISTRY"), "/elsewhere/registry");
            TearDown();
        }
    };
    kd_test::SavedEnvironment mine{"KDREGISTRY", "KDCONFIG"};
    const struct {
        const char *config; // null: unset
    } cases[] = {{"/elsewhere/config"}, {nullptr}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.config != nullptr ? k.config : "(unset)");
        setenv("KDREGISTRY", "/elsewhere/registry", 1);
        if (k.config != nullptr)
            setenv("KDCONFIG", k.config, 1);
        else
            unsetenv("KDCONFIG");
        {
            Probe p;
            p.live();
        }
        EXPECT_STREQ(std::getenv("KDREGISTRY"), "/elsewhere/registry");
        if (k.config != nullptr)
            EXPECT_STREQ(std::getenv("KDCONFIG"), k.config);
        else
            EXPECT_EQ(std::getenv("KDCONFIG"), nullptr);
    }
}

} // namespace
