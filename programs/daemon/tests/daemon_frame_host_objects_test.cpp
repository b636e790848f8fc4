// The frame test daemon with its objects set up through the administrative
// server's real service daemon: IDENT names the client in the log by its
// host object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/host_objects.h"
#include "core/testsupport/domain_members.h"
#include "core/testsupport/raw_peer.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Bytes;
using kd_test::FrameDaemon;
using kd_test::RawMessage;
using kd_test::RawPeer;

const char kMember[] = "33333333-3333-3333-3333-333333333333";
constexpr unsigned char kMemberByte = 0x33;

std::string class_line(const std::string &tag, const std::string &value)
{
    char line[256];
    std::snprintf(line, sizeof line, "%-28s %s\n", (tag + ":").c_str(), value.c_str());
    return line;
}

TEST(DaemonFrameHostObjects, IdentNamesTheClientByItsHostObject)
{
    kd_test::ScratchDir dir, member_dir;
    kd_test::NdmpdInstallation inst, member;
    ASSERT_TRUE(kd_test::make_serviced_installation(member_dir.path(), &member, false));
    ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst));
    std::string error;
    ASSERT_TRUE(kd_test::make_domain_root(inst.root + "/registry", &error)) << error;
    ASSERT_TRUE(kd_test::make_domain_member(inst.root + "/registry", member.root + "/registry",
                                            kMember, "member", &error))
        << error;
    // The administrative server's own host object, which the daemon's
    // start-up fetches.
    cvcf__init();
    cvu_host_id id{};
    int err = 0;
    ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
    char admin[UU_STRING_SIZE] = "";
    uu__to_string(&id.host, admin);
    cvu__free_host_id_contents(&id);
    cvcf__term();
    ASSERT_TRUE(kd_test::add_host_object(inst.root + "/registry", admin, "admin", "127.0.0.1",
                                         QHO_ROLE_ADMIN, &error))
        << error;
    // Plain connections, so that a raw peer is served.
    kd_test::write_file(inst.admin + "/config/default/security",
                        class_line("securecomms", "off") + class_line("trusted hosts", "off"));
    kd_test::ServicedServer serviced;
    ASSERT_TRUE(serviced.start(KDSERVICED_PROGRAM, inst))
        << serviced.output() << kd_test::serviced_log(inst);

    FrameDaemon daemon;
    std::string map = "TBR_MAP_127_0_0_1_" + std::to_string(CVD_SERVICE_DAEMON_PORT) +
                      "=127_0_0_1_" + std::to_string(serviced.port());
    ASSERT_TRUE(daemon.start(inst, FrameDaemon::kPipe, {"-d", "0"}, {"KDFRAMETEST_OBJECTS=1", map}));
    ASSERT_TRUE(daemon.read_interfaces()) << daemon.seen() << daemon.log();

    RawPeer p;
    ASSERT_TRUE(p.connect(daemon.port()));
    Bytes ident = RawPeer::ident_body();
    std::fill_n(ident.begin() + CVD_IDENT_REQ_HOST_AT, 16, kMemberByte);
    RawMessage m;
    ASSERT_TRUE(p.send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, ident, 5) && p.read(&m));
    EXPECT_EQ(m.message, GEN__IDENT_RES_MT);
    EXPECT_TRUE(daemon.log_shows("Received request from supported client version 100400 for "
                                 "component"))
        << daemon.log();
    EXPECT_NE(daemon.log().find("from host member"), std::string::npos) << daemon.log();
}

} // namespace
