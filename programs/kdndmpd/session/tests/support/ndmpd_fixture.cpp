/*
 * Brings up the two processes a session test talks to and obtains login tokens for it. The service
 * daemon starts first, because its port goes into the routes, and the server starts last with
 * those routes. The test process sets the same routes in its own environment, since new_token
 * connects to the daemon from here. TearDown stops the server and removes the variables again.
 */
#include "programs/kdndmpd/session/tests/support/ndmpd_fixture.h"

#include <cstdlib>
#include <cstring>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/text/uuid.h"

namespace kd_test
{

void NdmpdSessionTest::SetUp()
{
    ASSERT_TRUE(make_ndmpd_installation(dir.path(), &inst));
}

void NdmpdSessionTest::TearDown()
{
    server.stop();
    // Each route is NAME=value; the part before the sign is the variable's name.
    for (const std::string &r : routes_)
        unsetenv(r.substr(0, r.find('=')).c_str());
}

void NdmpdSessionTest::start(const std::vector<std::string> &args)
{
    ASSERT_TRUE(daemon.start(kServiceDaemon, {"qsd", "rights=3"}));
    ASSERT_TRUE(daemon.wait_ready());
    int port = service_daemon_port(daemon);
    ASSERT_GT(port, 0);
    const std::string p = std::to_string(port);
    // This host's service daemon port, at both loopback addresses.
    routes_ = {"TBR_MAP_127_0_0_1_400=127_0_0_1_" + p,
               "TBR_MAP_0_0_0_0_0_0_0_1_400=0_0_0_0_0_0_0_1_" + p};
    for (const std::string &r : routes_) {
        size_t eq = r.find('=');
        setenv(r.substr(0, eq).c_str(), r.substr(eq + 1).c_str(), 1);
    }
    ASSERT_TRUE(server.start(KDNDMPD_PROGRAM, inst, args, routes_)) << server.output();
}

// Returns a value, so it reports with EXPECT_TRUE; gtest's ASSERT macros need a void function.
bool NdmpdSessionTest::new_token(unsigned char token[16])
{
    cvcf__init();
    qsd__init();
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, kNdmpdHostUuid, &err);
    id.admin = id.host;
    cvu__register_host_id(nullptr, &err);
    cvu__register_host_id(&id, &err);
    cvd_bhandle *h = nullptr;
    bool ok = qsd__connect(&cvd__local_cdesc, 0, &h, &err) != 0;
    unsigned char reply[QSD_NDMP_TOKEN_SIZE] = {};
    // Skipped when the connection failed, as h is then not usable.
    ok = ok && qsd__inq_ndmpd(h, reply, &err) != 0;
    if (h != nullptr) qsd__disconnect(h, &err);
    std::memcpy(token, reply, sizeof reply);
    qsd__term();
    cvcf__term();
    EXPECT_TRUE(ok) << std::hex << err;
    return ok;
}

void NdmpdSessionTest::authorized(Dma &dma, uint16_t version)
{
    ASSERT_TRUE(dma.connect(server.port()));
    ASSERT_EQ(dma.open(version), 0u);
    unsigned char token[16];
    ASSERT_TRUE(new_token(token));
    ASSERT_EQ(dma.token_auth(token), 0u) << inst.log();
}

} // namespace kd_test
