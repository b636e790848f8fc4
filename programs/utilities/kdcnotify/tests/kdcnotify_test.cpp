// kdcnotify by its real command line in a test domain of real service
// daemons: on the administrative server it takes the change mask and tells
// every other host's service daemon; an unreachable host is reported and
// keeps nobody else uninformed; a run without changes tells nobody.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/host_objects.h"
#include "core/testsupport/domain_members.h"
#include "core/testsupport/raw_peer.h"
#include "core/util/utilities.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

const char kMember[] = "33333333-3333-3333-3333-333333333333";
const char kGone[] = "44444444-4444-4444-4444-444444444444";
constexpr uint32_t kSecurityClass = 13;

std::string class_line(const std::string &tag, const std::string &value)
{
    char line[256];
    std::snprintf(line, sizeof line, "%-28s %s\n", (tag + ":").c_str(), value.c_str());
    return line;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A test mapping's target: the loopback port.
std::string loopback(int port)
{
    return "127_0_0_1_" + std::to_string(port);
}

class Kdcnotify : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(kd_test::make_serviced_installation(member_dir.path(), &member, false));
        ASSERT_TRUE(kd_test::make_serviced_installation(admin_dir.path(), &admin));
        const std::string registry = admin.root + "/registry";
        std::string error;
        ASSERT_TRUE(kd_test::make_domain_root(registry, &error)) << error;
        // The member at 127.0.0.2; another host at an address where no
        // service daemon listens.
        ASSERT_TRUE(kd_test::make_domain_member(registry, member.root + "/registry", kMember,
                                                "member", &error, "127.0.0.2"))
            << error;
        ASSERT_TRUE(kd_test::add_host_object(registry, kGone, "gone", "127.0.0.3",
                                             QHO_ROLE_CLIENT, &error))
            << error;
        // The administrative server's own host object, which the
        // notifier's start-up fetches.
        cvcf__init();
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        char self[UU_STRING_SIZE] = "";
        uu__to_string(&id.host, self);
        cvu__free_host_id_contents(&id);
        cvcf__term();
        ASSERT_TRUE(kd_test::add_host_object(registry, self, "admin", "127.0.0.1", QHO_ROLE_ADMIN,
                                             &error))
            << error;
        // Plain connections; the member stays uncertified (its certificate
        // would not be proven from this machine's own address).
        kd_test::write_file(admin.admin + "/config/default/security",
                            class_line("securecomms", "off") + class_line("trusted hosts", "off") +
                                class_line("autocertissue", "off"));
        ASSERT_TRUE(server.start(KDSERVICED_PROGRAM, admin)) << kd_test::serviced_log(admin);
        const std::string service = "_" + std::to_string(CVD_SERVICE_DAEMON_PORT);
        ASSERT_TRUE(host.start(KDSERVICED_PROGRAM, member, {"-d"},
                               {"TBR_MAP_127_0_0_1" + service + "=" + loopback(server.port())}))
            << kd_test::serviced_log(member);
        // The notifier runs on the administrative server's host; its
        // hosts' service daemons listen where the mapping says.
        setenv("KDREGISTRY", registry.c_str(), 1);
        setenv(("TBR_MAP_127_0_0_1" + service).c_str(), loopback(server.port()).c_str(), 1);
        setenv(("TBR_MAP_127_0_0_2" + service).c_str(), loopback(host.port()).c_str(), 1);
    }
    // kdcnotify's exit status, -1 when it did not end.
    static int notify(const std::vector<std::string> &args, std::string *output)
    {
        kd_test::ProgramResult r = kd_test::run_program(KDCNOTIFY_PROGRAM, args);
        *output = r.output;
        return r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    }

    kd_test::ScratchDir admin_dir, member_dir;
    kd_test::NdmpdInstallation admin, member;
    kd_test::ServicedServer server, host;
};

TEST_F(Kdcnotify, TheAdministrativeServerTellsTheOtherHostsOfItsChanges)
{
    const std::string changed = "policy 0x2000 changed";
    kd_test::RawPeer p;
    ASSERT_TRUE(p.connect(server.port()) && p.handshake());
    kd_test::Bytes security(4, 0);
    kd_test::put_word(security, 0, kSecurityClass);
    ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__UPDATE_CHANGED_CLASS_REQ_MT, security), 0);

    std::string output;
    EXPECT_EQ(notify({"-l", "-b"}, &output), 2) << output;
    EXPECT_NE(output.find("can't notify host gone"), std::string::npos) << output;
    EXPECT_EQ(count(kd_test::serviced_log(member), changed), 1) << kd_test::serviced_log(member);
    EXPECT_EQ(count(kd_test::serviced_log(admin), "notification of change received on admin server"),
              0);
    // The mask was taken: nothing changed since, nobody is told.
    EXPECT_EQ(notify({"-l", "-b"}, &output), 0) << output;
    EXPECT_EQ(count(kd_test::serviced_log(member), changed), 1);
    EXPECT_EQ(notify({"-x"}, &output), 1);
    EXPECT_EQ(notify({}, &output), 1);
}

} // namespace
