// The library manager of a robot daemon with a connection shared to the
// real service daemon, which keeps the reservations in an installation of
// its own. The test links the program starter (KD_SERVICED_STARTER in
// programs/kdserviced/CMakeLists.txt).
#ifndef KD_CORE_MEDIA_TESTS_SUPPORT_LIBRARY_WITH_SERVICE_DAEMON_H
#define KD_CORE_MEDIA_TESTS_SUPPORT_LIBRARY_WITH_SERVICE_DAEMON_H

#include "core/media/tests/library_manager_fixture.h"
#include "core/testsupport/shared_service_conn.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/processes/program_manager.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kd_test
{

class LibraryWithServiceDaemon : public LibraryManager
{
  protected:
    void SetUp() override
    {
        LibraryManager::SetUp();
        if (HasFatalFailure()) return;
        // The daemon's installation is its own: this process keeps naming
        // the test's.
        const std::string registry = std::getenv("KDREGISTRY");
        const bool made = make_serviced_installation(daemon_dir.path(), &daemon_inst);
        setenv("KDREGISTRY", registry.c_str(), 1);
        ASSERT_TRUE(made);
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, daemon_inst)) << serviced_log(daemon_inst);
        int err = 0;
        ASSERT_TRUE(pr__register_component(20, &err));
        ASSERT_TRUE(open_shared_service_conn(daemon.port(), &err)) << std::hex << err;
    }
    void TearDown() override
    {
        int err = 0;
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
        if (HasFailure())
            std::fprintf(stderr, "kdserviced:\n%s\n", serviced_log(daemon_inst).c_str());
        LibraryManager::TearDown();
    }
    // How many holders of the resource the service daemon lists; -1 when
    // the inquiry fails.
    static int holders(int kind, const uu_uuid &resource)
    {
        qsd_res *list = nullptr;
        int err = 0;
        if (!qsd__inq_reserved(kind, &resource, &list, &err)) return -1;
        int n = 0;
        for (const qsd_res *r = list; r != nullptr; r = r->next)
            ++n;
        qsd__free_res(&list);
        return n;
    }

    ScratchDir daemon_dir;
    NdmpdInstallation daemon_inst;
    ServicedServer daemon;
};

} // namespace kd_test

#endif
