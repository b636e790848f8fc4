// The fixture of the session's tests: an installation, the core tests'
// service daemon serving QSD as this host's own (it issues and checks the
// DMA tokens), and kdndmpd listening with -p, routed to that daemon.
#ifndef KD_PROGRAMS_KDNDMPD_SESSION_TESTS_SUPPORT_NDMPD_FIXTURE_H
#define KD_PROGRAMS_KDNDMPD_SESSION_TESTS_SUPPORT_NDMPD_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testsupport/service_daemon.h"
#include "programs/testsupport/ndmpd_dma.h"
#include "programs/testsupport/kdndmpd_server.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

class NdmpdSessionTest : public ::testing::Test
{
  protected:
    ScratchDir dir;
    NdmpdInstallation inst;
    HelperProcess daemon;
    NdmpdServer server;

    void SetUp() override;
    void TearDown() override;
    // Starts the service daemon (once) and the server routed to it.
    void start(const std::vector<std::string> &args = {});
    // A token the service daemon issued.
    bool new_token(unsigned char token[16]);
    // Connects dma, opens version and logs in with a new token.
    void authorized(Dma &dma, uint16_t version = 4);

    std::vector<std::string> routes_;
};

} // namespace kd_test

#endif
