// The scheduler's start on a host that is not the administrative server,
// by its command line: whatever step finds it out, the scheduler ends with
// 1; only a host without an identity in a domain ends quietly with 0.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/testsupport/domain_members.h"
#include "platform/text/text.h"
#include "programs/kdscheduled/tests/support/sched_fixture.h"

namespace
{

constexpr const char *kOtherAdmin = "66666666-6666-6666-6666-666666666666";
constexpr const char *kUnknownAdmin = "77777777-7777-7777-7777-777777777777";
constexpr const char *kNil = "00000000-0000-0000-0000-000000000000";

class KdscheduledStartup : public kd_test::SchedFixture
{
  protected:
    void SetUp() override
    {
        SchedFixture::SetUp();
        // Certificates prove this host to the service daemon, which then
        // opens the scheduler's log for it.
        kd_test::write_file(inst.admin + "/config/default/security",
                   class_line("securecomms", "on") + class_line("trusted hosts", "off"));
    }
    void TearDown() override
    {
        if (refusing >= 0) close(refusing);
        SchedFixture::TearDown();
    }
    // This host's identity names admin, reached at ip, as its
    // administrative server (a nil host: no identity in a domain).
    void identity(const char *host, const char *admin, const char *ip)
    {
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        if (std::string(host) == kNil) {
            ASSERT_TRUE(uu__from_string(&id.host, host, &err));
        }
        ASSERT_TRUE(uu__from_string(&id.admin, admin, &err));
        tx__free_text_list(&id.admin_ips);
        ASSERT_TRUE(tx__add_to_text_list(&id.admin_ips, ip, 0, &err));
        const bool written = cvcf__local_write_host_id(&id, &err) != 0;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(written) << std::hex << err;
    }
    // A loopback port bound but never listening: connections are refused.
    int refusing_port()
    {
        refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (refusing < 0 || bind(refusing, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(refusing, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return 0;
        return ntohs(a.sin_port);
    }
    int refusing = -1;
};

TEST_F(KdscheduledStartup, AHostThatIsNotTheAdministrativeServerEndsWithOne)
{
    std::string error;
    ASSERT_TRUE(kd_test::add_host_object(registry(inst), kOtherAdmin, "otheradmin", "127.0.0.1",
                                         QHO_ROLE_ADMIN, &error))
        << error;
    daemon.map_own_port();
    start();
    ASSERT_FALSE(HasFatalFailure());
    daemon.map_service_port();
    const int port = refusing_port();
    ASSERT_GT(port, 0);
    const std::vector<std::string> env = {"TBR_MAP_127_0_0_3_400=127_0_0_1_" +
                                          std::to_string(port)};
    const struct Case {
        const char *what;
        const char *host; // kNil: no identity; else this host's own
        const char *admin, *ip;
        int status;
        const char *said;
    } cases[] = {
        {"its service daemon unreachable", "", kOtherAdmin, "127.0.0.3", 1,
         "can't connect to administrative kdserviced"},
        {"unknown to its service daemon", "", kUnknownAdmin, "127.0.0.1", 1,
         "the administrative server's own configuration"},
        {"known to its service daemon", "", kOtherAdmin, "127.0.0.1", 1,
         "this machine is not an administrative server"},
        {"no identity", kNil, kOtherAdmin, "127.0.0.1", 0,
         "identity to Keldrin has not yet been established"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        identity(c.host, c.admin, c.ip);
        ASSERT_FALSE(HasFatalFailure());
        const size_t mark = sched_log().size();
        kd_test::FrameDaemon d;
        ASSERT_TRUE(d.start(inst, kd_test::FrameDaemon::kPipe, {"0"}, env));
        std::string out = d.rest_of_output();
        const int status = d.wait_exit();
        out += sched_log().substr(mark);
        ASSERT_TRUE(WIFEXITED(status)) << status << out;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
    }
}

} // namespace
