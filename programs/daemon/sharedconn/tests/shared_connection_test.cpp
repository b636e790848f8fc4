// The shared connection against a real administrative service daemon (the
// core tests' service daemon) and a port that refuses: trouble, the retry
// after its quiet time, the cure, the idle close and the close after an
// error. The clock is the test's.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/messaging/service_daemon_requests.h"
#include "core/testsupport/service_daemon.h"
#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "programs/daemon/logger/daemon_logger.h"
#include "programs/daemon/sharedconn/internal/shared_connection_internal.h"
#include "testsupport/scratch_dir.h"

namespace
{

time_t fake_now = 1000000;

time_t test_clock()
{
    return fake_now;
}

int refused_or_absent(int error)
{
    return error == NS_SOCK_REFUSED || error == ER_SYSTEM_BASE + ECONNREFUSED ||
           error == CVD_ERR_NO_SERVICE_DAEMON;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class SharedConnection : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        log__init();
        tio__init();
        cvd__init();
        qsd__init();
        cvu__init();
        int err = 0;
        ASSERT_TRUE(log__open(log_path_.c_str(), &log_, &err)) << std::hex << err;
        dmn__logger_start(log_, 0, DMN_SVC_DEBUG2, 0, nullptr);
        cvu_host_id id{};
        uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
        uu__from_string(&id.admin, "22222222-2222-2222-2222-222222222222", &err);
        tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        tx__free_text_list(&id.admin_ips);
        kd::dmn::shared_conn().clock = test_clock;
        dmn__shared_conn_setup(&trouble_, refused_or_absent, 1);
        cvu__set_get_shared_conn_cb(dmn__shared_conn_get_cb);
        cvu__set_shared_conn_trouble_cb(dmn__shared_conn_trouble_cb);
        cvd__set_aqsd_cb(CVD_AQSD_SUCCESS | CVD_AQSD_FAILURE, dmn__admin_comm_result);
    }
    void TearDown() override
    {
        dmn__close_shared_conn();
        cvu__set_get_shared_conn_cb(nullptr);
        int err = 0;
        log__close(log_, &err);
        cvu__term();
        qsd__term();
        cvd__term();
        tio__term();
        log__term();
    }
    // The administrative server's service daemon is reached at port.
    static void admin_at(int port)
    {
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
    }
    bool start_admin_daemon()
    {
        if (!daemon_.start(kd_test::kServiceDaemon, {}) || !daemon_.wait_ready()) return false;
        admin_at(kd_test::service_daemon_port(daemon_));
        return true;
    }
    // A port bound and not yet listening: connects to it are refused.
    int refusing_port()
    {
        refuser_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(refuser_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(refuser_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return 0;
        return ntohs(a.sin_port);
    }
    // Whether a connect reached the refusing port once it listens.
    bool knocked() const
    {
        pollfd p{refuser_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    std::string log() const
    {
        return kd_test::exists(log_path_) ? kd_test::read_file(log_path_) : std::string();
    }
    static int get(int *err)
    {
        cvd_bhandle *h = nullptr;
        return cvu__get_shared_conn(&h, err);
    }

    uint32_t trouble_ = 0;
    kd_test::ScratchDir dir_;
    std::string log_path_ = dir_ / "daemon.log";
    int log_ = -1;
    int refuser_ = -1;
    kd_test::HelperProcess daemon_;
};

// After a refused connect every request fails at once with that error and
// tries nothing, until the retry that the quiet time allows; then the
// connect succeeds and the trouble is cured, reported once.
TEST_F(SharedConnection, TroubleRefusesAtOnceUntilTheRetry)
{
    int port = refusing_port();
    ASSERT_GT(port, 0);
    admin_at(port);
    int err = 0;
    ASSERT_FALSE(get(&err));
    const int first = err;
    ASSERT_TRUE(refused_or_absent(first)) << std::hex << first;
    EXPECT_EQ(trouble_ & DMN_TROUBLE_NO_ADMIN_COMM, DMN_TROUBLE_NO_ADMIN_COMM);
    ASSERT_EQ(listen(refuser_, 4), 0);
    ASSERT_FALSE(get(&err));
    EXPECT_EQ(err, first);
    EXPECT_FALSE(knocked());
    fake_now += 10;
    dmn__shared_conn_resolve();
    EXPECT_EQ(trouble_ & DMN_TROUBLE_TRY_ADMIN_COMM, 0u);
    ASSERT_FALSE(get(&err));
    EXPECT_FALSE(knocked());
    fake_now += 10;
    dmn__shared_conn_resolve();
    EXPECT_EQ(trouble_ & DMN_TROUBLE_TRY_ADMIN_COMM, DMN_TROUBLE_TRY_ADMIN_COMM);
    ASSERT_TRUE(start_admin_daemon());
    ASSERT_TRUE(get(&err)) << std::hex << err;
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_OPEN);
    EXPECT_EQ(trouble_, 0u);
    // A later close and open is no news.
    dmn__close_shared_conn();
    ASSERT_TRUE(get(&err)) << std::hex << err;
    std::string text = log();
    EXPECT_EQ(count(text, "Note: trouble communicating with administrative kdserviced"), 1u);
    EXPECT_EQ(count(text, "communication trouble is cured"), 1u) << text;
    EXPECT_EQ(count(text, "Note: rejected shared connection request due to comm trouble"), 2u);
}

// Errors the daemon's test does not count leave the trouble as it is.
TEST_F(SharedConnection, OnlyCommunicationErrorsAreTrouble)
{
    dmn__admin_comm_result(CVD_ERR_NO_MEMORY);
    EXPECT_EQ(trouble_, 0u);
    dmn__admin_comm_result(CVD_ERR_NO_SERVICE_DAEMON);
    EXPECT_EQ(trouble_, uint32_t(DMN_TROUBLE_NO_ADMIN_COMM));
    EXPECT_EQ(dmn__shared_conn_error(), CVD_ERR_NO_SERVICE_DAEMON);
    dmn__admin_comm_result(NS_SOCK_REFUSED);
    EXPECT_EQ(dmn__shared_conn_error(), NS_SOCK_REFUSED);
    dmn__admin_comm_result(CVD_ERR_NO_MEMORY);
    EXPECT_EQ(trouble_, uint32_t(DMN_TROUBLE_NO_ADMIN_COMM));
    std::string text = log();
    EXPECT_EQ(count(text, "Note: non-network trouble communicating with administrative kdserviced"),
              2u);
    EXPECT_EQ(count(text, "Note: communications error has changed"), 1u);
}

// An unused connection is closed after its idle time unless the daemon
// holds reservations; one with a network error at the next look.
TEST_F(SharedConnection, IdleAndFailedConnectionsAreClosed)
{
    ASSERT_TRUE(start_admin_daemon());
    int err = 0;
    ASSERT_TRUE(get(&err)) << std::hex << err;
    fake_now += 30;
    ASSERT_TRUE(get(&err)); // a use
    fake_now += DMN_SHARED_IDLE_SECONDS;
    dmn__shared_conn_idle_check(0);
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_OPEN);
    fake_now += 1;
    dmn__shared_conn_idle_check(1);
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_OPEN);
    dmn__shared_conn_idle_check(0);
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_CLOSED);
    EXPECT_EQ(cvu__get_shared_conn_int(), nullptr);
    ASSERT_TRUE(get(&err)) << std::hex << err;
    dmn__shared_conn_trouble_cb(cvu__get_shared_conn_int(), CVD_ERR_NO_MEMORY);
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_OPEN);
    dmn__shared_conn_trouble_cb(cvu__get_shared_conn_int(), NS_SOCK_REFUSED);
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_ERROR);
    dmn__shared_conn_idle_check(1);
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_CLOSED);
    std::string text = log();
    EXPECT_NE(text.find("Note: closed shared connection (it timed out)"), std::string::npos);
    EXPECT_NE(text.find("Note: closed shared connection (an error was detected)"),
              std::string::npos);
}

// The check before requests that need the administrative server: nothing
// there; a refused server is tried again at once, without the quiet time;
// an open connection that no longer answers is closed and opened again.
TEST_F(SharedConnection, TheCheckRetriesAtOnceAndReplacesADeadConnection)
{
    int err = 0;
    EXPECT_TRUE(dmn__check_shared_conn(1, &err));
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_CLOSED);
    int port = refusing_port();
    ASSERT_GT(port, 0);
    admin_at(port);
    ASSERT_FALSE(get(&err));
    ASSERT_TRUE(start_admin_daemon());
    // Within the quiet time a plain request fails at once; the check
    // connects.
    ASSERT_FALSE(get(&err));
    ASSERT_TRUE(dmn__check_shared_conn(0, &err)) << std::hex << err;
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_OPEN);
    EXPECT_EQ(trouble_, 0u);
    cvd_bhandle *first = cvu__get_shared_conn_int();
    ASSERT_TRUE(dmn__check_shared_conn(0, &err)) << std::hex << err;
    EXPECT_EQ(cvu__get_shared_conn_int(), first); // it answered: kept
    daemon_.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(daemon_.wait_exit(&status));
    EXPECT_FALSE(dmn__check_shared_conn(0, &err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_CLOSED);
}

} // namespace

namespace
{

// The domain daemons' test of a communication error, and an idle time of
// 0 that closes an unused connection at the next look.
TEST_F(SharedConnection, TheDomainDaemonsErrorTestAndAnIdleTimeOfZero)
{
    struct Case {
        int error;
        int comm;
    };
    const Case cases[] = {
        {10050, 1},
        {10061, 1},
        {10053, 0},
        {ER_SYSTEM_BASE + ECONNRESET, 1},
        {ER_SYSTEM_BASE + ECONNREFUSED, 1},
        {ER_SYSTEM_BASE + ENOENT, 0},
        {ND_ERR_HOST_NOT_FOUND, 1},
        {ND_ERR_NO_NAME_SERVERS, 1},
        {ND_ERR_NO_AUTHORITY, 1},
        {CVD_ERR_NO_SERVICE_DAEMON, 1},
        {CVD_ERR_NO_MEMORY, 0},
        {0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dmn__is_conn_error(c.error), c.comm) << std::hex << c.error;
    ASSERT_TRUE(start_admin_daemon());
    int err = 0;
    ASSERT_TRUE(get(&err)) << std::hex << err;
    dmn__shared_conn_set_idle_seconds(0);
    dmn__shared_conn_idle_check(1);
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_OPEN);
    dmn__shared_conn_idle_check(0);
    EXPECT_EQ(dmn__shared_conn_state(), DMN_SHARED_CLOSED);
    dmn__shared_conn_set_idle_seconds(DMN_SHARED_IDLE_SECONDS);
}

} // namespace
