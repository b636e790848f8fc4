// kdproxyd on a terminal: its console words, and its shared connection to
// the administrative server's kdserviced, closed when idle, kept marked
// open when told to, and waited for while kdserviced is away.
#include <csignal>
#include <thread>

#include "programs/kdproxyd/tests/support/proxy_fixture.h"

namespace
{

using kd_test::FrameDaemon;

class KdproxydConsole : public kd_test::ProxyFixture
{
  protected:
    KdproxydConsole() { served_proxy = false; }
    void SetUp() override
    {
        ProxyFixture::SetUp();
        if (HasFatalFailure()) return;
        start_domain();
        if (HasFatalFailure()) return;
        start_proxy({"-D", "-d", "--debugsharedconn"}, FrameDaemon::kTerminal);
    }
    // A word typed at the prompt, and whether the output then shows text.
    bool typed(const std::string &word, const std::string &text)
    {
        size_t from = proxyd.seen().size();
        return proxyd.type(word) && proxyd.shows(text, 20000, from);
    }
    // A TIME request on the fixed endpoint from a raw client.
    static bool time_answered(kd_test::RawPipe &pipe)
    {
        if (!pipe.send(128, QSP_TIME_MT, 0, std::vector<unsigned char>(4))) return false;
        ns_header h{};
        std::vector<unsigned char> b;
        return pipe.read(&h, &b, 60000) && h.message == QSP_TIME_RES_MT;
    }
    bool identify(kd_test::RawPipe &pipe)
    {
        ns_header h{};
        std::vector<unsigned char> b;
        return pipe.open(ipc_dir, "KDN-QMT-PROXY") && pipe.send(23, 2, 5, kd_test::ident_body()) &&
               pipe.read(&h, &b) && h.message == 3;
    }
};

TEST_F(KdproxydConsole, WordsAndTheirAnswers)
{
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *word, *answer;
    };
    const Case cases[] = {
        {"trouble", "No trouble."},
        {"scad", "auto-close on disconnect is on"},
        {"scad maybe", "\"on\" or \"off\" required"},
        {"scto", "admin kdserviced shared connection timeout is 45 seconds"},
        {"scto abc", "number of seconds required"},
        {"scto 1", "kdproxyd> "},
        {"scto", "admin kdserviced shared connection timeout is 1 second"},
        {"conn", "No connections."},
        {"st", "this space for rent (state goes here)"},
        {"level warn", "log level is set to warn"},
        {"level nosuch", "bad log display level"},
        {"help", "scto [<nsecs>] .. set (show) shared conn close timeout"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_TRUE(typed(c.word, c.answer)) << proxyd.seen();
    }
    ASSERT_TRUE(proxyd.type("q"));
    EXPECT_EQ(proxyd.wait_exit(), 0) << proxyd.seen();
}

TEST_F(KdproxydConsole, TheSharedConnectionClosesWhenIdleAndWaitsForKdserviced)
{
    ASSERT_FALSE(HasFatalFailure());
    // On a terminal the log lines come to the terminal too: reading them
    // there keeps the daemon from blocking on a full terminal.
    ASSERT_TRUE(proxyd.shows("Note: opened shared connection")) << proxy_log();
    // No client: a timeout of 0 closes it at the next pass.
    EXPECT_TRUE(typed("scto 0", "Note: closed shared connection (it timed out)")) << proxy_log();
    ASSERT_TRUE(proxyd.type("scto 45"));
    ASSERT_TRUE(proxyd.type("scad off"));
    kd_test::RawPipe pipe;
    ASSERT_TRUE(identify(pipe));
    // The pass before the request opens it again.
    size_t from = proxyd.seen().size();
    ASSERT_TRUE(time_answered(pipe));
    EXPECT_TRUE(proxyd.shows("Note: opened shared connection", 20000, from)) << proxy_log();
    // kdserviced goes away: the connection stays marked open.
    from = proxyd.seen().size();
    daemon.kill_hard();
    EXPECT_TRUE(proxyd.shows("suppressing local disconnect", 20000, from)) << proxy_log();
    // A request waits until kdserviced is back.
    from = proxyd.seen().size();
    std::thread back([&] {
        if (proxyd.shows("(pr) can't check shared connection", 30000, from)) {
            // Waiting for the server is no trouble of this daemon's.
            EXPECT_TRUE(typed("trouble", "No trouble."));
            EXPECT_TRUE(daemon.restart());
        }
    });
    EXPECT_TRUE(time_answered(pipe)) << proxy_log();
    back.join();
    EXPECT_NE(proxy_log().find("(pr) can't check shared connection"), std::string::npos);
}

} // namespace
