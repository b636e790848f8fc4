// The request handlers' own routines: the text list handed out in pieces,
// the account a program runs under, a daemon's command line and argument
// vector, and the job operations kdnotify carries.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/network/network_database.h"
#include "platform/system/users_groups.h"
#include "platform/text/text.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace
{

tx_text_list *list_of(const std::vector<std::string> &lines)
{
    tx_text_list *l = nullptr;
    int err = 0;
    for (const std::string &line : lines)
        tx__add_to_text_list(&l, line.c_str(), 0, &err);
    return l;
}

class TextModules : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tx__init();
        ug__init();
        nd__init();
    }
    void TearDown() override
    {
        nd__term();
        ug__term();
        tx__term();
    }
};

using KdservicedTextList = TextModules;

TEST_F(KdservicedTextList, PiecesSplitLinesAndTheEndFreesTheList)
{
    cvd_local_daemon l{};
    unsigned char out[CVD_TLIST_PIECE_MAX];
    EXPECT_EQ(kd::svc::tlist_piece(&l, 4, out), 0);
    l.tlist = list_of({"ab", "cd"});
    ASSERT_EQ(kd::svc::tlist_piece(&l, 4, out), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), std::string("ab\0c", 4));
    ASSERT_NE(l.tlist, nullptr);
    ASSERT_EQ(kd::svc::tlist_piece(&l, 4, out), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), std::string("d\0", 2));
    EXPECT_EQ(l.tlist, nullptr);
    EXPECT_EQ(l.tlist_sent, 0);
    // A long list: no piece above the most a reply carries, nothing lost.
    std::vector<std::string> lines(300, std::string(40, 'z'));
    l.tlist = list_of(lines);
    int total = 0, pieces = 0;
    while (l.tlist != nullptr) {
        int n = kd::svc::tlist_piece(&l, CVD_TLIST_PIECE_MAX, out);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, CVD_TLIST_PIECE_MAX);
        total += n;
        ++pieces;
    }
    EXPECT_EQ(total, 300 * 41);
    EXPECT_EQ(pieces, (300 * 41 + CVD_TLIST_PIECE_MAX - 1) / CVD_TLIST_PIECE_MAX);
}

using KdservicedAccounts = TextModules;

TEST_F(KdservicedAccounts, ThisHostsDomainFirstThenTheStarEntry)
{
    const char *host = nullptr;
    int err = 0;
    ASSERT_TRUE(nd__my_host_name(&host, &err));
    const std::string me = host;
    struct Case {
        std::vector<std::string> list;
        int err;
        std::string domain, user;
    } cases[] = {
        {{".", "root"}, CVD_ERR_NOT_IN_DOMAIN, "", ""},
        {{"OTHERDOMAIN", "root", "0", "ELSEWHERE", "daemon", "0"}, CVD_ERR_NOT_IN_DOMAIN, "", ""},
        {{me, "root", "0"}, 0, me, "root"},
        {{".", "daemon", "0"}, 0, ".", "daemon"},
        // A named entry wins over an earlier "*" entry.
        {{"*", "daemon", "0", ".", "root", "0"}, 0, ".", "root"},
        // An account this host lacks passes to the "*" entry.
        {{".", "no-such-account-kd", "0", "*", "root", "0"}, 0, me, "root"},
        {{"OTHERDOMAIN", "root", "0", "*", "daemon", "0"}, 0, me, "daemon"},
        {{"*", "no-such-account-kd", "0"}, UG_ERR_NO_USER, "", ""},
    };
    for (const Case &c : cases) {
        tx_text_list *l = list_of(c.list);
        cvd_credentials out{};
        bool ok = kd::svc::choose_account(l, &out, &err);
        EXPECT_EQ(ok, c.err == 0) << c.list[0] << " " << c.list[1];
        EXPECT_EQ(err, c.err) << c.list[0] << " " << c.list[1];
        if (ok) {
            EXPECT_EQ(out.domain, c.domain);
            EXPECT_EQ(out.user, c.user);
            EXPECT_EQ(out.password[0], '\0');
        }
        tx__free_text_list(&l);
    }
    cvd_credentials out{};
    EXPECT_FALSE(kd::svc::choose_account(nullptr, &out, &err));
    EXPECT_EQ(err, CVD_ERR_NO_DOMAIN);
}

TEST_F(KdservicedTextList, DaemonCommandLinesAndArgumentVectors)
{
    const std::string long_prefix(324, 'p');
    struct Case {
        const char *prefix;
        const char *qualifier;
        std::string line;
        std::vector<std::string> argv;
    } cases[] = {
        {nullptr, nullptr, "kdrobotd", {"/k/bin/kdrobotd"}},
        {nullptr, "lib one", "kdrobotd lib one", {"/k/bin/kdrobotd", "lib one"}},
        {"", "", "kdrobotd", {"/k/bin/kdrobotd"}},
        {"/usr/bin/env \"A=x y\" ",
         "h",
         "/usr/bin/env \"A=x y\" kdrobotd h",
         {"/usr/bin/env", "A=x y", "/k/bin/kdrobotd", "h"}},
        {long_prefix.c_str(), "h", "kdrobotd h", {"/k/bin/kdrobotd", "h"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kd::svc::daemon_command_line(c.prefix, "/k/bin/kdrobotd", c.qualifier), c.line);
        std::vector<std::string> argv;
        int err = 0;
        ASSERT_TRUE(kd::svc::daemon_argv(c.prefix, "/k/bin/kdrobotd", c.qualifier, &argv, &err))
            << std::hex << err;
        EXPECT_EQ(argv, c.argv) << c.line;
    }
}

// A process that only registered itself claimed its pid: KILL leaves it.
TEST(KdservicedKill, OnlyWhatThisDaemonStartedIsKillable)
{
    kd::svc::Daemon &d = kd::svc::daemon();
    // The lists of the process are set aside and given back as they were.
    kd::svc::ChildRecord *const children = d.child_list;
    kd::svc::DaemonRecord *const daemons = d.daemons;
    d.child_list = nullptr;
    auto *invoked = new kd::svc::ChildRecord;
    invoked->pid = 4242;
    invoked->we_invoked = true;
    auto *registered = new kd::svc::ChildRecord;
    registered->pid = 4343;
    kd::svc::add_child(invoked);
    kd::svc::add_child(registered);
    kd::svc::DaemonRecord started;
    started.pid = 4444;
    d.daemons = &started;
    EXPECT_TRUE(kd::svc::killable(4242));
    EXPECT_FALSE(kd::svc::killable(4343));
    EXPECT_TRUE(kd::svc::killable(4444));
    EXPECT_FALSE(kd::svc::killable(4545));
    started.exit.ended = 1;
    EXPECT_FALSE(kd::svc::killable(4444));
    d.daemons = daemons;
    d.child_list = children;
    delete invoked;
    delete registered;
}

TEST(KdservicedJobRequests, AnUnknownOperationStartsNothing)
{
    rj_job job{};
    int err = 0;
    for (int operation : {0, 8, 10, -1}) {
        EXPECT_FALSE(kd::svc::notify_job(&job, operation, kd::svc::JobNotice{}, &err));
        EXPECT_EQ(err, RJ_ERR_BAD_OPERATION) << operation;
    }
    EXPECT_EQ(kd::svc::daemon().child_list, nullptr);
}

TEST(KdservicedAdminComm, WhichErrorsAreCommunicationTrouble)
{
    struct Case {
        int error;
        int comm;
    } cases[] = {{10061, 1},
                 {10054, 1},
                 {10060, 1},
                 {ER_SYSTEM_BASE + ECONNREFUSED, 1},
                 {ER_SYSTEM_BASE + ENETUNREACH, 1},
                 {ND_ERR_HOST_NOT_FOUND, 1},
                 {CVD_ERR_NO_SERVICE_DAEMON, 1},
                 {CVD_ERR_NO_MEMORY, 0},
                 {ER_SYSTEM_BASE + ENOMEM, 0},
                 {10035, 0},
                 {0, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(kd::svc::is_comm_error(c.error), c.comm) << std::hex << c.error;
}

} // namespace

namespace
{

// A job arriving whole is taken only when the host is in order; lost
// contact with the administrative server asks the scheduler to send it
// again later, anything else says this host is not a member.
TEST(KdservicedJobIntake, TheTroubleMaskDecidesTheAnswer)
{
    struct Case {
        uint32_t trouble;
        int status;
        int retry;
    } cases[] = {{0, 0, 0},
                 {kd::svc::kTroubleNoAdminComm, RJ_ERR_NO_ADMIN, 900},
                 {kd::svc::kTroubleTryAdminComm, RJ_ERR_NO_ADMIN, 900},
                 {kd::svc::kTroubleNoAdminComm | kd::svc::kTroubleTryAdminComm, RJ_ERR_NO_ADMIN, 900},
                 {kd::svc::kTroubleNoHostId, RJ_ERR_NOT_MEMBER, 0},
                 {kd::svc::kTroubleNoAdminComm | kd::svc::kTroubleAdminParamsOld, RJ_ERR_NOT_MEMBER, 0}};
    for (const Case &c : cases) {
        int retry = -1;
        EXPECT_EQ(kd::svc::job_intake_answer(c.trouble, &retry), c.status) << std::hex << c.trouble;
        EXPECT_EQ(retry, c.retry) << std::hex << c.trouble;
    }
}

} // namespace
