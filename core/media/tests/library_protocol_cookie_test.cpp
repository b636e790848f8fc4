// The library reservation hand-over of the library protocol: the first
// cookie a robot daemon receives is joined at the real service daemon, and
// every later connection must present the same one.
#include "core/media/library_client.h"
#include "core/testsupport/shared_service_conn.h"
#include "core/media/library_protocol.h"
#include "core/media/tests/support/library_with_service_daemon.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

// A job program (kdtar) that reserves the library named by argv[1] at the
// service daemon on port argv[0], prints the cookie and holds it.
KD_TEST_HELPER(job_holding_library)
{
    qsd__init();
    int err = 0;
    cvu_host_id id{};
    uu__from_string(&id.host, "55555555-5555-5555-5555-555555555555", &err);
    uu__from_string(&id.admin, "11111111-1111-1111-1111-111111111111", &err);
    cvu__register_host_id(&id, &err);
    pr__register_component(1, &err);
    static ndaddr a;
    nd__init_loopback(&a, ND_FAMILY_INET);
    nd__set_port_number(&a, std::atoi(argv[0]), &err);
    static const cvd_cdesc d{CVD_CDESC_ADDRESS, &a, nullptr};
    cvd_bhandle *h = nullptr;
    if (!qsd__connect(&d, 0, &h, &err)) return 3;
    cvu__register_shared_conn(h);
    uu_uuid library{};
    if (!uu__from_string(&library, argv[1], &err)) return 4;
    uint32_t cookie = 0;
    if (!qsd__reserve(LMP_RESERVE_KIND, &library, &cookie, nullptr, &err)) {
        std::printf("reserve failed %x\n", unsigned(err));
        return 5;
    }
    std::printf("cookie %u\n", cookie);
    std::fflush(stdout);
    kd_test::helper_ready();
    for (;;)
        pause();
}

namespace
{

std::string &logged()
{
    static std::string text;
    return text;
}

void log_line(int, const char *format, va_list args)
{
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    logged() += line;
}

class LibraryCookie : public kd_test::LibraryWithServiceDaemon
{
  protected:
    void SetUp() override
    {
        LibraryWithServiceDaemon::SetUp();
        if (HasFatalFailure()) return;
        attach(1, 10, 0, 1);
        robot.library = library->header.uuid;
        std::snprintf(robot.library_name, sizeof robot.library_name, "lib");
        logged().clear();
        cvtermio_set_vprintf_func(log_line);
    }
    void TearDown() override
    {
        cvtermio_set_vprintf_func(nullptr);
        LibraryWithServiceDaemon::TearDown();
    }
    int send_cookie(uint32_t cookie)
    {
        lmp_connection *c = lmp__connection_new(++connections);
        unsigned char payload[8] = {uint8_t(cookie >> 24),
                                    uint8_t(cookie >> 16),
                                    uint8_t(cookie >> 8),
                                    uint8_t(cookie),
                                    0,
                                    0,
                                    0,
                                    0};
        unsigned char reply[LMP_BUFFER_MAX];
        int length = 0, err = 0;
        lmp__serve(&robot, c, QLM__SEND_COOKIE_REQ_MT, payload, 8, LMP_BUFFER_MAX, reply, &length,
                   &err);
        lmp__connection_free(c);
        return err;
    }

    lmp_daemon robot{};
    int connections = 0;
};

TEST_F(LibraryCookie, TheFirstCookieIsJoinedAndLaterOnesMustMatch)
{
    // A cookie that no reservation carries is refused and not kept; a zero
    // one reserves nothing (the job's reservation below could not be made).
    EXPECT_EQ(send_cookie(0), QLM_ERR_BAD_COOKIE) << logged();
    EXPECT_EQ(robot.cookie, 0u);
    EXPECT_EQ(send_cookie(0x1234), QLM_ERR_BAD_COOKIE) << logged();
    EXPECT_EQ(robot.cookie, 0u);
    EXPECT_NE(logged().find("library reservation failed w/cookie 0x1234"), std::string::npos);

    // The first client's reservation, handed over.
    char text[40];
    uu__to_string(&library->header.uuid, text);
    kd_test::HelperProcess job;
    ASSERT_TRUE(job.start("job_holding_library", {std::to_string(daemon.port()), text}));
    int status = 0;
    ASSERT_TRUE(job.wait_ready()) << job.output() << (job.wait_exit(&status) ? status : -1);
    uint32_t cookie = 0;
    ASSERT_EQ(std::sscanf(job.output().c_str(), "cookie %u", &cookie), 1) << job.output();
    // Without its cookie the library is someone else's: the holders are
    // logged and the answer says so.
    logged().clear();
    EXPECT_EQ(send_cookie(0), QLM_ERR_HANDLER_RESERVED);
    EXPECT_NE(logged().find("lib is in use by...\n   component "), std::string::npos) << logged();
    EXPECT_NE(logged().find(", pid " + std::to_string(job.pid()) + " on "), std::string::npos)
        << logged();
    EXPECT_EQ(robot.cookie, 0u);
    logged().clear();
    EXPECT_EQ(send_cookie(cookie), 0) << std::hex << logged();
    EXPECT_EQ(robot.cookie, cookie);
    char line[128];
    std::snprintf(line, sizeof line, "lib reserved ok, cookie = 0x%x\n", cookie);
    EXPECT_NE(logged().find(line), std::string::npos) << logged();
    EXPECT_NE(logged().find("lm setup"), std::string::npos) << logged();

    EXPECT_EQ(send_cookie(cookie + 1), QLM_ERR_BAD_COOKIE);
    EXPECT_EQ(send_cookie(cookie), 0);
    EXPECT_EQ(robot.cookie, cookie);
}

TEST_F(LibraryCookie, ADriveSessionAnswersForItsDrive)
{
    robot.cookie = 0x55; // as after a hand-over on another connection
    lmp_connection *c = lmp__connection_new(7);
    struct Free {
        lmp_connection *c;
        ~Free() { lmp__connection_free(c); }
    } free_connection{c};
    unsigned char reply[LMP_BUFFER_MAX];
    int length = 0, err = 0;
    auto serve = [&](int id, std::vector<unsigned char> p) {
        err = 0;
        lmp__serve(&robot, c, id, p.empty() ? nullptr : p.data(), int(p.size()), LMP_BUFFER_MAX,
                   reply, &length, &err);
        return err;
    };
    ASSERT_EQ(serve(QLM__SEND_COOKIE_REQ_MT, {0, 0, 0, 0x55, 0, 0, 0, 0}), 0);
    std::vector<unsigned char> open(20, 0);
    uu_uuid net{};
    uu__to_network(&drive(1)->uuid, &net);
    std::memcpy(open.data(), &net, 16);
    ASSERT_EQ(serve(QLM__OPEN_REQ_MT, open), 0);
    drive(1)->debug = true;
    ASSERT_EQ(serve(QLM__DRIVE_INFO_REQ_MT, {}), 0);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(reply[4], 1);
    // Usage past the cleaning interval is counted and reported.
    drive(1)->clean_interval = 100;
    EXPECT_EQ(serve(QLM__TIME_USED_REQ_MT, {0, 0, 0, 120, 0, 0, 0, 0}), LM_ERR_NEEDS_CLEANING);
    EXPECT_EQ(drive(1)->time_used, 120u);
    // A drive uuid that is no drive of the library is refused.
    std::vector<unsigned char> other(20, 0xab);
    EXPECT_NE(serve(QLM__SET_DRIVE_REQ_MT, other), 0);
}

} // namespace
