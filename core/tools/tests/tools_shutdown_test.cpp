// The domain shutdown against daemon stand-ins: the order, the flags word,
// a host whose daemon is down, skipped hosts and the closing lines.
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"
#include "core/util/utilities.h"
#include "core/testsupport/service_daemon.h"
#include "core/testsupport/terminal_capture.h"
#include "platform/logs/terminal_output.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// Serves both as this host's identity and as the UUID of the host added as "admin"; that match is
// what marks the administrative server.
const char kSelf[] = "11111111-1111-1111-1111-111111111111";

std::string &shutdown_captured = kd_test::captured_terminal();

uu_uuid uuid(const char *text)
{
    uu_uuid u{};
    int err = 0;
    uu__from_string(&u, text, &err);
    return u;
}

// A loopback port bound but never listened on: connects to it are refused
// for as long as the socket stays open.
struct DeadPort {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~DeadPort() { close(sock); }
    int port()
    {
        // The port is left 0, so the system picks a free one and getsockname reads it back. Call
        // this once for each object: a socket that is already bound can't be bound again, and the
        // result would be -1.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return -1;
        return ntohs(a.sin_port);
    }
};

class Shutdown : public ::testing::Test
{
  protected:
    std::vector<std::unique_ptr<kd_test::HelperProcess>> daemons;
    // The descriptors in hosts point at these addresses. Each is allocated on its own so that it
    // stays put when the vector grows.
    std::vector<std::unique_ptr<ndaddr>> addresses;
    std::vector<kd::qtl::ShutdownHost> hosts;

    void SetUp() override
    {
        qtl__init();
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        qtl__term();
    }

    void register_self(bool admin)
    {
        cvu_host_id id{};
        id.host = uuid(kSelf);
        id.admin = id.host;
        // One changed field is enough to make the two identities differ: the first group becomes 2
        // instead of 11111111.
        if (!admin) id.admin.time_low = 2;
        int err = 0;
        ASSERT_TRUE(cvu__register_host_id(&id, &err));
    }

    // A host whose service daemon listens at port (0: a stand-in is started).
    kd_test::HelperProcess *add(const std::string &name, const char *id, int port = 0)
    {
        kd_test::HelperProcess *daemon = nullptr;
        if (port == 0) {
            daemons.push_back(std::make_unique<kd_test::HelperProcess>());
            daemon = daemons.back().get();
            EXPECT_TRUE(daemon->start(kd_test::kServiceDaemon, {"flags", "admin-server"}) &&
                        daemon->wait_ready());
            port = kd_test::service_daemon_port(*daemon);
        }
        addresses.push_back(std::make_unique<ndaddr>());
        nd__init_loopback(addresses.back().get(), ND_FAMILY_INET);
        int err = 0;
        nd__set_port_number(addresses.back().get(), port, &err);
        kd::qtl::ShutdownHost h;
        h.name = name;
        h.uuid = uuid(id);
        h.cdesc = cvd_cdesc{CVD_CDESC_ADDRESS, addresses.back().get(), nullptr};
        hosts.push_back(h);
        return daemon;
    }
};

} // namespace

TEST_F(Shutdown, OffTheAdministrativeServerNobodyIsContacted)
{
    register_self(false);
    kd::qtl::ShutdownHost h;
    // The name can't be resolved, since .invalid is reserved, so an attempt to contact the host
    // would show up as a different error.
    h.name = "never";
    h.cdesc = cvd_cdesc{CVD_CDESC_NAME, "no.such.host.invalid", nullptr};
    int err = 0;
    EXPECT_FALSE(kd::qtl::shutdown_hosts({h}, 0, &err));
    EXPECT_EQ(err, QTL_ERR_NOT_ADMIN_SERVER);
    EXPECT_EQ(shutdown_captured,
              "7:Error: shutdown attempted on a machine other than the administrative server.\n");
}

TEST_F(Shutdown, TheAdministrativeServerGoesLast)
{
    register_self(true);
    struct Case {
        int flags;
        const char *word;
    };
    for (const Case &c : {Case{QTL_SHUTDOWN_PROGRESS, "flags 0x2000\n"},
                          Case{QTL_SHUTDOWN_PROGRESS | QTL_SHUTDOWN_NOW, "flags 0x8000\n"}}) {
        // The three lists belong together: the host entries point into addresses, so all are
        // emptied before the next round fills them.
        daemons.clear();
        addresses.clear();
        hosts.clear();
        shutdown_captured.clear();
        // Added first on purpose: the expected output has it last, so the order comes from the
        // shutdown and not from the list.
        kd_test::HelperProcess *admin = add("admin", kSelf);
        kd_test::HelperProcess *first = add("first", "22222222-2222-2222-2222-222222222222");
        // Keeps its socket open to the end of the round, so that no other process can take the
        // port and answer in its place.
        DeadPort down;
        add("second", "33333333-3333-3333-3333-333333333333", down.port());
        kd::qtl::ShutdownHost ndmp;
        ndmp.name = "filer";
        ndmp.access_mode = 2;
        hosts.push_back(ndmp);
        int err = 0;
        // A daemon that isn't running counts as already down, so "second" doesn't turn the result
        // into a failure.
        EXPECT_TRUE(kd::qtl::shutdown_hosts(hosts, c.flags, &err)) << std::hex << err;
        EXPECT_EQ(err, 0);
        EXPECT_EQ(shutdown_captured,
                  "3:Info: 4 hosts are configured in this administrative domain.\n"
                  "3:Info: shutting down Keldrin on first... 3:ok\n"
                  "3:Info: shutting down Keldrin on second... 3:kdserviced isn't running\n"
                  "3:Info: shutting down Keldrin on administrative server admin... 3:ok\n"
                  "3:Info: 1 NDMP-accessed host was skipped.\n");
        EXPECT_EQ(first->output().substr(first->output().find('\n') + 1), c.word);
        EXPECT_EQ(admin->output().substr(admin->output().find('\n') + 1), c.word);
    }
}

TEST_F(Shutdown, AFailedHostFailsTheWholeAfterTheOthers)
{
    register_self(true);
    kd_test::HelperProcess *admin = add("admin", kSelf);
    kd::qtl::ShutdownHost gone;
    gone.name = "gone";
    // Stands for a host object that couldn't be fetched; the shutdown reports this code for the
    // host.
    gone.fetch_error = QTL_ERR_NO_VOLUME;
    // Placed before the administrative server, to show that the failure doesn't stop the hosts
    // after it.
    hosts.insert(hosts.begin(), gone);
    int err = 0;
    EXPECT_FALSE(kd::qtl::shutdown_hosts(hosts, QTL_SHUTDOWN_CONTACT, &err));
    EXPECT_EQ(err, QTL_ERR_HOSTS_NOT_DOWN);
    EXPECT_EQ(shutdown_captured,
              "7:Error: can't fetch host object for gone - volume not found (KD tools)\n");
    // The administrative server was still reached. With QTL_SHUTDOWN_CONTACT alone, the flags word
    // it receives is 0.
    EXPECT_EQ(admin->output().substr(admin->output().find('\n') + 1), "flags 0x0\n");

    // Removes the administrative server and leaves only the failed host. The missing server then
    // decides the error code, ahead of QTL_ERR_HOSTS_NOT_DOWN.
    hosts.erase(hosts.end() - 1);
    shutdown_captured.clear();
    EXPECT_FALSE(kd::qtl::shutdown_hosts(hosts, QTL_SHUTDOWN_QUIET, &err));
    EXPECT_EQ(err, QTL_ERR_NO_ADMIN_HOST);
    EXPECT_EQ(shutdown_captured, "");
}
