// The console of the daemon run by hand: words typed on its standard
// input, their answers on standard error, the state dump they and
// CTL_DBMODE write, and the end of input, which ends the console only.
#include <gtest/gtest.h>

#include <string>

#include "programs/kdserviced/tests/support/svcd_devices_fixture.h"

namespace
{

// The administrative server of a domain with one drive, "drive0".
class KdservicedConsole : public kd_test::ServicedDevicesFixture
{
  protected:
    void SetUp() override
    {
        ServicedDevicesFixture::SetUp();
        if (HasFatalFailure()) return;
        make_device("drive0", [](qde_device *d) { d->flags = QDE_KIND_TAPE; });
    }
};

// CTL_DBMODE comes from any identified peer.
class KdservicedConsolePlain : public kd_test::ServicedFixture
{
};

TEST_F(KdservicedConsole, WordsAndTheirAnswers)
{
    start();
    // Devices are named once the configuration is read.
    ASSERT_TRUE(log_shows("note: this machine is an administrative server")) << log();
    ASSERT_TRUE(wait_for([&] { return daemon.output().find("kdserviced> ") != std::string::npos; }))
        << daemon.output();
    struct Case {
        const char *line;
        const char *answer;
    } cases[] = {
        {"res dev", "2nd arg must be name of object to reserve"},
        {"rel bda", "2nd arg must be name of object to release"},
        {"res dev drive0 12z", "bad cookie, 12z"},
        {"res tape x", "1st arg must be \"amt\", \"bda\", \"dev\", \"vid\" or \"vwr\""},
        {"res", "No reservations."},
        {"res vid", "reservation cookie is 0x"},
        {"res", " vid "},
        {"act", "invalid command \"act\""},
        {"dtl 0x1000", "invalid command \"dtl\""},
        {"qixclup x", "\"e\" (for enable) or \"d\" (for disable) argument required"},
        {"qixclup", "\"e\" (for enable) or \"d\" (for disable) argument required"},
        {"wdog abc", "timer interval requires decimal number of ms"},
        {"wdog", "timer interval is 60000 ms"},
        {"Quit", "invalid command \"Quit\""},
        {"level verbose", "bad log display level"},
        {"cxcr 3 zorks", "can't decode time units"},
        {"syslog", "argument required"},
        {"ndmpd maybe", "boolean value required"},
        {"ndmpd 1", "foreground NDMP daemon switch is 1"},
        {"jobs", "Job run queue empty."},
        {"help", "    to crash!"},
    };
    for (const Case &c : cases)
        ASSERT_TRUE(answers(c.line, c.answer)) << c.line << "\n" << daemon.output();
    // The dump's sections, in order, into the log.
    ASSERT_TRUE(daemon.write_input("dump\n"));
    ASSERT_TRUE(log_shows("-- END OF REQUESTED STATE DUMP")) << log();
    const std::string out = log();
    size_t at = out.rfind("-- REQUESTED STATE DUMP FOLLOWS:");
    ASSERT_NE(at, std::string::npos);
    for (const char *s : {"-- Events:", "-- Connections:", "-- Device reservations:",
                          "-- Environment/communication trouble:",
                          "-- Job run queue (dispatched jobs awaiting completion):",
                          "-- Miscellany:", "-- END OF REQUESTED STATE DUMP"}) {
        at = out.find(s, at);
        EXPECT_NE(at, std::string::npos) << s;
    }
    // A single capital Q quits at once.
    ASSERT_TRUE(daemon.write_input("Q\n"));
    EXPECT_EQ(daemon.stop(), 0) << log();
}

TEST_F(KdservicedConsolePlain, CtlDbmodeDumpsAndTheEndOfInputEndsTheConsoleOnly)
{
    start();
    kd_test::RawPeer p;
    ASSERT_TRUE(greet(&p));
    kd_test::Bytes dbmode(4, 0);
    dbmode[1] = 1;
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, dbmode), 0);
    EXPECT_TRUE(log_shows("-- END OF REQUESTED STATE DUMP")) << log();
    EXPECT_NE(log().find("-- REQUESTED STATE DUMP FOLLOWS:"), std::string::npos);

    daemon.close_input();
    EXPECT_TRUE(log_shows("console input ended")) << log();
    kd_test::RawPeer q;
    EXPECT_TRUE(greet(&q));
}

} // namespace
