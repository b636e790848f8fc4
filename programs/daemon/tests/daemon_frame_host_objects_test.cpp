// The frame test daemon with its objects set up through the administrative
// server's real service daemon: IDENT names the client in the log by its
// host object, and a daemon that starts with its identity alone sets its
// objects up to judge another host's certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/host_objects.h"
#include "core/testsupport/domain_members.h"
#include "core/testsupport/raw_peer.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/text/text.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Bytes;
using kd_test::FrameDaemon;
using kd_test::RawMessage;
using kd_test::RawPeer;

const char kMember[] = "33333333-3333-3333-3333-333333333333";
constexpr unsigned char kMemberByte = 0x33;
const char kStranger[] = "44444444-4444-4444-4444-444444444444";
constexpr int kFrameComponentId = 15;
constexpr int kEchoed = 0;
constexpr int kClosed = 1;
constexpr int kHelperFailed = 2;

// A client of the daemon on port argv[0] over SSL, identified as the host
// argv[1] with the certificate of the wallet directory argv[2]: kEchoed
// when its ECHO came back, kClosed when the connection ended first.
KD_TEST_HELPER(host_objects_ssl_echo)
{
    if (argc < 3) return kHelperFailed;
    cvcf__init();
    int err = 0;
    zn__set_identity_wallet_loc(argv[2], &err);
    cvu_host_id id{};
    uu__from_string(&id.host, argv[1], &err);
    uu__from_string(&id.admin, argv[1], &err);
    tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    bool registered = cvu__register_host_id(&id, &err) != 0;
    tx__free_text_list(&id.admin_ips);
    if (!registered) return kHelperFailed;
    ndaddr address{};
    nd__init_loopback(&address, ND_FAMILY_INET);
    nd__set_port_number(&address, std::atoi(argv[0]), &err);
    cvd_cdesc d{CVD_CDESC_ADDRESS, &address, nullptr};
    cvd_connection *c = nullptr;
    ns_header *rh = nullptr;
    unsigned char *rb = nullptr;
    int result = kClosed;
    if (cvd__connect_component_qual(&d, kFrameComponentId, nullptr, CVD_CONNECT_SSL, 4096, &c,
                                    &rh, &rb, &err)) {
        const char body[] = "judged";
        ns_header h{CVD_MODULE_NS, DMN_TEST_ECHO, 0, NS_HEADER_SIZE + sizeof body, 0, {}};
        int code = -1;
        if (cvd__sar(c, &h, body, &err) && !cvd__error_response(c, &code) &&
            rh->message == DMN_TEST_ECHO && std::memcmp(rb, body, sizeof body) == 0)
            result = kEchoed;
        cvd__disconnect(c, &err);
    }
    cvu__register_host_id(nullptr, &err);
    cvcf__term();
    return result;
}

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

// A member host's daemon that keeps only its identity at its start judges
// a certificate of another host by that host's object, which it sets up
// through the administrative server when the first such peer comes: the
// peer is refused for what its address shows, not for want of the object
// type, and its own host is still served. On one machine every peer comes
// from a loopback address, which proves no host but this one; the
// administrative server's service daemon runs in its test mode to take the
// member's own certificate from there.
TEST(DaemonFrameHostObjects, AnIdentityOnlyDaemonJudgesAnotherHostByItsObject)
{
    kd_test::ScratchDir dir, member_dir, stranger_dir;
    kd_test::NdmpdInstallation inst, member, stranger;
    ASSERT_TRUE(kd_test::make_serviced_installation(member_dir.path(), &member, false));
    ASSERT_TRUE(kd_test::make_serviced_installation(stranger_dir.path(), &stranger, false));
    ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst));
    const std::string registry = inst.root + "/registry";
    std::string error;
    ASSERT_TRUE(kd_test::make_domain_root(registry, &error)) << error;
    ASSERT_TRUE(kd_test::make_domain_member(registry, member.root + "/registry", kMember,
                                            "member", &error))
        << error;
    ASSERT_TRUE(kd_test::make_domain_member(registry, stranger.root + "/registry", kStranger,
                                            "stranger", &error))
        << error;
    for (const kd_test::NdmpdInstallation *i : {&member, &stranger})
        ASSERT_TRUE(kd_test::certify_member(registry, i->root + "/registry", &error)) << error;
    cvcf__init();
    cvu_host_id id{};
    int err = 0;
    ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
    char admin[UU_STRING_SIZE] = "";
    uu__to_string(&id.host, admin);
    cvu__free_host_id_contents(&id);
    cvcf__term();
    ASSERT_TRUE(kd_test::add_host_object(registry, admin, "admin", "127.0.0.1", QHO_ROLE_ADMIN,
                                         &error))
        << error;
    kd_test::write_file(inst.admin + "/config/default/security",
                        class_line("securecomms", "on") + class_line("trusted hosts", "off"));
    const std::string env_file = dir.path() + "/env.txt";
    kd_test::write_file(env_file, "\n");
    kd_test::ServicedServer serviced;
    ASSERT_TRUE(serviced.start(KDSERVICED_PROGRAM, inst, {"--envvarfile", env_file}))
        << serviced.output() << kd_test::serviced_log(inst);

    FrameDaemon daemon;
    std::string map = "TBR_MAP_127_0_0_1_" + std::to_string(CVD_SERVICE_DAEMON_PORT) +
                      "=127_0_0_1_" + std::to_string(serviced.port());
    ASSERT_TRUE(daemon.start(member, FrameDaemon::kPipe, {"0"}, {"KDFRAMETEST_IDENTITY=1", map}));
    ASSERT_TRUE(daemon.read_interfaces()) << daemon.seen() << daemon.log();

    auto echo_as = [&](const char *host, const kd_test::NdmpdInstallation &of) {
        kd_test::HelperResult r = kd_test::run_helper(
            "host_objects_ssl_echo", {std::to_string(daemon.port()), host, of.db + "/wallet"});
        return r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    };
    EXPECT_EQ(echo_as(kStranger, stranger), kClosed);
    EXPECT_TRUE(daemon.log_shows("host stranger failed trust checks")) << daemon.log();
    EXPECT_TRUE(daemon.log_shows("identity of host is suspect")) << daemon.log();
    EXPECT_EQ(daemon.log().find("object type not registered"), std::string::npos)
        << daemon.log();
    EXPECT_EQ(echo_as(kMember, member), kEchoed) << daemon.log();
}

} // namespace
