// A fixture for the tests of the IPC connection manager and the proxy
// client: a private TMPDIR for the endpoints, the modules initialised, the
// thread's qld trace collected, and the stand-in proxy
// (qmt_proxy_stand_in.cpp) started on request.
#ifndef KD_CORE_TESTS_QMT_PROXY_FIXTURE_H
#define KD_CORE_TESTS_QMT_PROXY_FIXTURE_H

#include "core/messaging/ipc_connection_manager.h"
#include "core/messaging/qmt_proxy_client.h"
#include "platform/events/event_manager.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kd_test
{

class ProxyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("TMPDIR", dir.path().c_str(), 1);
        ASSERT_EQ(ev__init(), EV_VERSION);
        ASSERT_EQ(qsp__init(), QSP_VERSION);
        trace().clear();
        int err = 0;
        qld__set_db_flags(
            0, [](int, const char *text) { trace() += text; }, &err);
    }
    void TearDown() override
    {
        int err = 0;
        if (handle != nullptr) qsp__disconnect_from_proxy(&handle, &err);
        qsp__term();
        ev__term();
    }

    void start_proxy(const std::string &mode = "normal")
    {
        ASSERT_TRUE(proxy.start("qmt_proxy", {mode}));
        ASSERT_TRUE(proxy.wait_ready());
    }

    void connect()
    {
        int err = 0, second = -1;
        ASSERT_TRUE(qsp__connect_to_proxy(&handle, &second, &err)) << std::hex << err;
        EXPECT_EQ(second, 0);
    }

    // The stand-in's "request" lines so far, as "<module> <message> <length>".
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        std::istringstream in(proxy.output());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("request ", 0) == 0) out.push_back(line.substr(8));
        return out;
    }

    static std::string &trace()
    {
        static std::string text;
        return text;
    }

    ScratchDir dir;
    HelperProcess proxy;
    qld_handle *handle = nullptr;
};

} // namespace kd_test

#endif
