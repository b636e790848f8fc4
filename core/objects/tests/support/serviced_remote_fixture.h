// The remote object tests' fixture with the real service daemon over the
// test's installation as its administrative server, this host's. Tests
// linking it are given the program's path (KDSERVICED_PROGRAM) and its
// starter.
#ifndef KD_CORE_OBJECTS_TESTS_SUPPORT_SERVICED_REMOTE_FIXTURE_H
#define KD_CORE_OBJECTS_TESTS_SUPPORT_SERVICED_REMOTE_FIXTURE_H

#include "core/objects/tests/support/remote_fixture.h"
#include "programs/testsupport/kdserviced_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kd_test
{

class ServicedRemote : public Remote
{
  protected:
    ServicedServer real;

    void TearDown() override
    {
        Remote::TearDown();
        if (HasFailure() && real.pid() > 0)
            std::fprintf(stderr, "kdserviced:\n%s\n", real_log().c_str());
        real.stop();
    }

    NdmpdInstallation installation() const
    {
        return {root, db, temp, admin, {"KDREGISTRY=" + root + "/registry"}};
    }
    std::string real_log() const { return serviced_log(installation()); }

    // Ends the local side and starts the real service daemon over the
    // test's installation as its administrative server, this host's
    // (plain connections served; the security class is the test's when it
    // wrote one); this process then works remotely over the shared
    // connection. The test type is left out on both sides.
    void start_real()
    {
        int err = 0;
        qob__local_flush(kTestType);
        qob__unregister(kTestType, &err);
        ASSERT_TRUE(qcl__local_teardown(&err));
        qob__local_set_cvserviced(QOB_MODE_REMOTE);
        ASSERT_TRUE(qcl__rpc_setup(&err));
        cvu_host_id id{};
        ASSERT_TRUE(uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err));
        id.admin = id.host;
        ASSERT_TRUE(tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err));
        const bool written = cvcf__local_write_host_id(&id, &err) != 0;
        cvu__register_host_id(nullptr, &err);
        const bool registered = cvu__register_host_id(&id, &err) != 0;
        tx__free_text_list(&id.admin_ips);
        ASSERT_TRUE(written && registered) << std::hex << err;
        if (!exists(class_file("security")))
            write_file(class_file("security"), "securecomms:                 off\n"
                                               "trusted hosts:               off\n");
        ASSERT_TRUE(real.start(KDSERVICED_PROGRAM, installation())) << real_log();
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(real.port())).c_str(), 1);
        cvd_bhandle *h = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &h, &err)) << std::hex << err << real_log();
        cvu__register_shared_conn(h);
    }
};

} // namespace kd_test

#endif
