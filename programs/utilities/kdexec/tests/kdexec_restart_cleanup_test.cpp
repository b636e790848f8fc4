// cleanuprestart against the real kdserviced and the real kdscheduled it
// starts: an NDMP-accessed host of the kind whose restart contexts the
// cleanup lists is reached at the NDMP test server, with a restart context
// of a job the scheduler does not know. A host whose contexts cannot be
// listed fails the cleanup, which leaves the context, and kdexec says so
// with 70 (the service daemon must not log it as done).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/jobs/restart_manager.h"
#include "core/objects/host_objects.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "platform/text/text.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "testsupport/helper_process.h"
#include "programs/utilities/kdexec/tests/kdexec_run.h"
#include "testsupport/outside_program.h"

namespace
{

constexpr uint32_t kBreGetContextList = 0x20500506u;

// The restartable-backup context list is refused with an NDMP error.
bool refuse_context_list(ndmp_connection *c, uint32_t code, void *)
{
    if (code != kBreGetContextList) return false;
    ndmp_bre_get_context_list_reply r{NDMP_ILLEGAL_STATE_ERR, 0, nullptr};
    ndmpSendReply(c, 0, &r);
    return true;
}

} // namespace

// The NDMP test server (its option words) that refuses to list contexts.
KD_TEST_HELPER(context_refusing_ndmp_server)
{
    return kd_test::ndmp_test_server_run(argc, argv, refuse_context_list);
}

namespace
{

class KdexecRestartCleanup : public kd_test::RobotFixture
{
  protected:
    void SetUp() override
    {
        RobotFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(symlink(KDSCHEDULED_PROGRAM, (inst.root + "/bin/kdscheduled").c_str()), 0);
        ASSERT_EQ(rre__init(), RRE_VERSION);
        contexts = true;
    }
    void TearDown() override
    {
        if (contexts) rre__term();
        RobotFixture::TearDown();
    }
    bool contexts = false;
    uu_uuid filer{};

    // Starts server (a helper's name) with option words on port (0: any);
    // the port it listens on.
    int serve(kd_test::HelperProcess &server, const char *name, std::vector<std::string> words,
              int port)
    {
        words.insert(words.begin(), {"once", "os=NetApp"});
        if (port != 0) words.push_back("port=" + std::to_string(port));
        EXPECT_TRUE(server.start(name, words));
        EXPECT_TRUE(server.wait_ready());
        return kd_test::ndmp_test_server_port(server);
    }

    // The NDMP-accessed host "filer" at port of this host's loopback.
    void ndmp_host(int port)
    {
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        qho_host *made = kd_test::ndmp_loopback_host("filer", port);
        ASSERT_NE(made, nullptr);
        filer = made->header.uuid;
        qho__local_teardown(&err);
        qho__term();
    }

    using Outcome = kd_test::KdexecOutcome;
    static Outcome kdexec(const std::vector<std::string> &args)
    {
        return kd_test::run_kdexec(args);
    }
};

TEST_F(KdexecRestartCleanup, AHostWhoseContextsCannotBeListedFailsTheCleanup)
{
    const struct Case {
        const char *what;
        const char *server;
        std::vector<std::string> words;
        int status;
        const char *said;
    } cases[] = {
        // A context no job claims is deleted on the server: the cleanup
        // reached the host and ended well.
        {"listed", kd_test::kNdmpTestServer, {"contexts=N1:20:0"}, 0, ""},
        {"refused",
         "context_refusing_ndmp_server",
         {},
         70,
         "Error: failed to cleanup all restart contexts - "},
        {"damaged",
         kd_test::kNdmpTestServer,
         {"mutate-replies"},
         70,
         "Error: failed to cleanup all restart contexts - "},
    };
    int port = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::HelperProcess server;
        const int listening = serve(server, c.server, c.words, port);
        ASSERT_GT(listening, 0) << server.output();
        if (port == 0) {
            // The host is made once, at the first server's port; the
            // servers after it listen there again.
            port = listening;
            ndmp_host(port);
            ASSERT_FALSE(HasFatalFailure());
            start_domain();
            ASSERT_FALSE(HasFatalFailure());
        }
        // A context of the host for a job the scheduler does not know.
        rre_context own{};
        own.client = filer;
        std::snprintf(own.job_id, sizeof own.job_id, "root/404");
        own.current_handle[0] = 'N';
        own.current_handle[1] = '1';
        own.current_length = 2;
        own.current_created = 20;
        int err = 0;
        ASSERT_TRUE(rre__set_context(&own, &err)) << std::hex << err;
        const Outcome r = kdexec({"-a", "cleanuprestart"});
        EXPECT_EQ(r.status, c.status) << r.output << "\nserver:\n" << server.output() << log();
        if (c.status == 0) {
            EXPECT_EQ(r.output.find("Error:"), std::string::npos) << r.output;
        } else {
            EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        }
        // The host was asked for its contexts in every case.
        int status = 0;
        ASSERT_TRUE(server.wait_exit(&status)) << server.output();
        EXPECT_NE(server.output().find("request 0x20500506"), std::string::npos) << server.output();
        // Asked, the scheduler knew no such job: a cleanup that went
        // through took the context away; a failed one left it.
        if (c.status == 0) {
            EXPECT_NE(server.output().find("bre delete N1\n"), std::string::npos)
                << server.output();
        }
        rre_context left{};
        left.uuid = own.uuid;
        EXPECT_EQ(rre__get_context(&left, &err) != 0, c.status != 0) << std::hex << err;
        if (c.status != 0) {
            EXPECT_TRUE(rre__delete_context(&own.uuid, &err)) << std::hex << err;
        }
    }
}

} // namespace
