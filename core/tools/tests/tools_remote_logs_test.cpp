// Log files kept on the administrative server: its real service daemon
// writes the lines a program of the domain's host sends it; on the
// administrative server itself no connection is made.
#include "core/tools/tools.h"
#include "core/config/tests/installation_fixture.h"
#include "platform/logs/log_files.h"
#include "programs/testsupport/proven_serviced.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Runs the tools module against a started daemon, so that a log opened here is written at the
// other end of a connection.
class RemoteLogs : public kd_test::ProvenServiced
{
  protected:
    void SetUp() override
    {
        ProvenServiced::SetUp();
        // A fatal failure in the base set-up returns from that function alone, so it is checked
        // here before a daemon is started on a half-made installation.
        if (HasFatalFailure()) return;
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        start_daemon();
    }
    void TearDown() override
    {
        qtl__term();
        ProvenServiced::TearDown();
    }
};

TEST_F(RemoteLogs, ALineArrivesInTheServersLogFile)
{
    int log = -1, err = 0;
    ASSERT_TRUE(qtl__log_open(CVCF_NK_LOG, "remote", &log, &err))
        << std::hex << err << kd_test::serviced_log(inst);
    void *context = nullptr;
    ASSERT_TRUE(log__get_context(log, &context, &err));
    EXPECT_NE(context, nullptr); // the line goes over the connection
    // Raw output adds nothing to the text, so the file can be compared with exactly these ten
    // characters.
    ASSERT_TRUE(log__write(log, 0, 0, LOG_OPT_ALWAYS | LOG_OPT_RAW, 0, "0123456789"));
    // The log is closed before the file is read, so the comparison is made on a finished log.
    ASSERT_TRUE(qtl__log_close(log, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(inst.admin + "/log/remote"), "0123456789");
}

class LocalLogs : public kd_test::Installation
{
  protected:
    void SetUp() override
    {
        Installation::SetUp();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
    }
    void TearDown() override
    {
        qtl__term();
        Installation::TearDown();
    }
};

TEST_F(LocalLogs, OnTheAdministrativeServerNoConnectionIsMade)
{
    int log = -1, err = 0;
    // The earlier identity is dropped first, then this host is registered as the administrative
    // server itself.
    cvu__register_host_id(nullptr, &err);
    register_host(true);
    ASSERT_TRUE(qtl__log_open(CVCF_NK_LOG, "direct", &log, &err)) << std::hex << err;
    // Starts as a non-null pointer, so the null found below must have been stored by the call.
    void *context = &err;
    ASSERT_TRUE(log__get_context(log, &context, &err));
    EXPECT_EQ(context, nullptr);
    ASSERT_TRUE(log__write(log, 0, 0, LOG_OPT_ALWAYS | LOG_OPT_RAW, 0, "here"));
    ASSERT_TRUE(qtl__log_close(log, &err));
    EXPECT_EQ(kd_test::read_file(admin + "/log/direct"), "here");
}

} // namespace
