// The objects service daemon as a helper over the test's installation, for
// the generic requests of the test type (the typed objects' tests have the
// real service daemon: serviced_remote_fixture.h), and this process in
// remote mode talking to it as its administrative server (the loopback
// address, whose port 400 the test mapping sends to the daemon's port).
// Objects the daemon serves are made beforehand with the local calls
// (prepare_local), as the administrative server would keep them.
#ifndef KD_CORE_OBJECTS_TESTS_SUPPORT_REMOTE_FIXTURE_H
#define KD_CORE_OBJECTS_TESTS_SUPPORT_REMOTE_FIXTURE_H

#include "core/messaging/service_daemon_requests.h"
#include "core/objects/tests/objects_fixture.h"
#include "core/objects/tests/support/test_type.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kd_test
{

class Remote : public Objects
{
  protected:
    HelperProcess daemon;
    qob_object *test_cache = nullptr;
    std::string output_seen;

    void SetUp() override
    {
        Objects::SetUp();
        int err = 0;
        ASSERT_TRUE(register_test_type(&test_cache, &err));
    }
    void TearDown() override
    {
        int err = 0;
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
        if (qob__is_local()) qob__local_flush(kTestType);
        qob__unregister(kTestType, &err);
        unsetenv("TBR_MAP_127_0_0_1_400");
        Objects::TearDown();
    }

    // Ends the local side and starts the daemon; this process then works
    // remotely over the shared connection. With test_type both sides have
    // the test type in the summary type's place.
    void start(const std::string &mode = "admin", const std::string &trusted = "1",
               bool test_type = true)
    {
        int err = 0;
        qob__local_flush(kTestType);
        qob__unregister(kTestType, &err);
        ASSERT_TRUE(qcl__local_teardown(&err));
        qob__local_set_cvserviced(QOB_MODE_REMOTE);
        ASSERT_TRUE(qcl__rpc_setup(&err));
        if (test_type) {
            ASSERT_TRUE(register_test_type(nullptr, &err));
        }
        ASSERT_TRUE(daemon.start("objects_service_daemon",
                                 {mode, trusted, test_type ? "test-type" : "no-test-type"}));
        ASSERT_TRUE(daemon.wait_ready());
        int port = service_daemon_port(daemon);
        ASSERT_GT(port, 0);
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
        cvu_host_id id{};
        ASSERT_TRUE(uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err));
        id.admin = id.host;
        ASSERT_TRUE(tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err));
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        tx__free_text_list(&id.admin_ips);
        cvd_bhandle *h = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &h, &err)) << std::hex << err;
        cvu__register_shared_conn(h);
        output_seen = daemon.output();
    }

    // The daemon's output since the last call.
    std::string daemon_lines()
    {
        std::string all = daemon.output();
        std::string fresh = all.substr(std::min(all.size(), output_seen.size()));
        output_seen = all;
        return fresh;
    }

    static qob_object *make_test_object(const std::string &name, int packed)
    {
        qob_object *o = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(kTestType, name.c_str(), &o, &err));
        test_object(o)->packed = packed;
        return o;
    }
};

} // namespace kd_test

#endif
