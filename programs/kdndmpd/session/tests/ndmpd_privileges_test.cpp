// The data service's capabilities, raised in a process of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/session/ndmpd_session.h"
#include "testsupport/helper_process.h"

namespace
{

// The effective capability bits of this process.
uint64_t effective_caps()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

KD_TEST_HELPER(raise_privileges)
{
    tio__init();
    int err = 0;
    int ok = ndmpdEnablePrivileges(&err);
    std::printf("%d %x %llx\n", ok, err, static_cast<unsigned long long>(effective_caps()));
    return 0;
}

TEST(NdmpdPrivileges, TheDataServicesCapabilitiesAreRaised)
{
    kd_test::HelperResult r = kd_test::run_helper("raise_privileges");
    ASSERT_TRUE(r.finished);
    int ok = 0;
    unsigned err = 0;
    unsigned long long caps = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "%d %x %llx", &ok, &err, &caps), 3) << r.output;
    if (geteuid() != 0 && !ok) {
        // without them in the permitted set the raise fails with its line
        EXPECT_NE(r.output.find("failed - "), std::string::npos) << r.output;
        return;
    }
    EXPECT_EQ(ok, 1) << r.output;
    for (int cap : {2 /* DAC_READ_SEARCH */, 1 /* DAC_OVERRIDE */, 3 /* FOWNER */, 0 /* CHOWN */})
        EXPECT_NE(caps & (1ull << cap), 0u) << cap;
}

} // namespace
