// The end of a session's services: each area reset and destroyed, an area
// the two services share once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/errors/errors.h"
#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/ndmpd_area.h"
#include "programs/kdndmpd/services/ndmpd_service.h"
#include "testsupport/helper_process.h"

namespace
{

std::string g_output;
int keep(int, const char *prefix, const char *text)
{
    if (prefix != nullptr) g_output += prefix;
    g_output += text;
    return 0;
}
const tio__callbacks kKeep = {keep, nullptr};

bool exists(const char *name)
{
    struct stat st {
    };
    return stat((std::string("/dev/shm/") + name).c_str(), &st) == 0;
}

TEST(NdmpdStopServices, EachAreaGoesOnceAndAllAreGone)
{
    std::thread([] {
        tio__init();
        pw__init();
        ssm__init();
        tio__set_callback(&kKeep);
        for (bool shared : {false, true}) {
            g_output.clear();
            ndmpd_session s{};
            ndmpd_pw_context data_pw{};
            s.mover_pw.key_pattern = "KDNDMPDMS";
            data_pw.key_pattern = "KDNDMPDDS";
            char mover_name[NDMPD_SHM_NAME_SIZE], data_name[NDMPD_SHM_NAME_SIZE];
            int err = 0;
            ASSERT_TRUE(ndmpdshmcreate(0, nullptr, &s.mover_area, NDMPD_SHM_SERVICE, 0,
                                       NDMPD_SHM_MODE_MOVER, mover_name, &err));
            ASSERT_TRUE(ndmpdpwinit(&s.mover_pw, s.mover_area, NDMPD_AREA_SERVICE, 0));
            if (shared) {
                s.data_area = s.mover_area;
                s.data_pw = &s.mover_pw;
            } else {
                ASSERT_TRUE(ndmpdshmcreate(0, nullptr, &s.data_area, NDMPD_SHM_SERVICE, 0,
                                           NDMPD_SHM_MODE_DATA, data_name, &err));
                ASSERT_TRUE(ndmpdpwinit(&data_pw, s.data_area, NDMPD_AREA_SERVICE, 0));
                s.data_pw = &data_pw;
            }
            kd::ndmpd::terminate_services(&s);
            EXPECT_EQ(s.mover_area[NDMPD_SA_TERMINATE], 1);
            ndmpdStopServices(&s);
            EXPECT_EQ(s.mover_area, nullptr);
            EXPECT_EQ(s.data_area, nullptr);
            EXPECT_FALSE(s.mover_pw.initialised);
            EXPECT_FALSE(exists(mover_name));
            if (!shared) {
                EXPECT_FALSE(data_pw.initialised);
                EXPECT_FALSE(exists(data_name));
            }
            EXPECT_EQ(g_output.find("Internal error"), std::string::npos) << g_output;
        }
        tio__set_callback(nullptr);
        ssm__term();
        pw__term();
        tio__term();
    }).join();
}

// A data service that comes up only once its session has begun to stop,
// and then waits for a post before it looks at its terminate byte (as one
// that looked just before the byte was set does). Exits 0 when a post woke
// it, 3 when its wait ran out.
KD_TEST_HELPER(late_data_service)
{
    er__init();
    mm__init();
    tio__init();
    pw__init();
    ndmpd_svc_context *cxt = ndmpdInitSvcCxt(argv[0], NDMPD_SHM_MODE_DATA, nullptr);
    if (cxt == nullptr) return 2;
    int err = 0;
    const int woken =
        ndmpdsvcpwwait(&cxt->pw, cxt->session_pid, cxt->area, NDMPD_AREA_SERVICE, &err);
    SvcTermCxt(&cxt);
    pw__term();
    tio__term();
    mm__term();
    er__term();
    return woken ? 0 : 3;
}

// The terminate's post finds the service not yet up and is dropped; the
// stop waits for it to come up and posts it, so it leaves at once rather
// than when its wait runs out.
TEST(NdmpdStopServices, AServiceThatComesUpDuringTheStopIsPosted)
{
    er__init();
    mm__init();
    tio__init();
    pw__init();
    ssm__init();
    tio__set_callback(&kKeep);
    ndmpd_session s{};
    ndmpd_pw_context data_pw{};
    data_pw.key_pattern = "KDNDMPDDS";
    char name[NDMPD_SHM_NAME_SIZE];
    int err = 0;
    ASSERT_TRUE(ndmpdshmcreate(0, nullptr, &s.data_area, NDMPD_SHM_SERVICE, 0, NDMPD_SHM_MODE_DATA,
                               name, &err));
    ASSERT_TRUE(ndmpdpwinit(&data_pw, s.data_area, NDMPD_AREA_SERVICE, 0));
    s.data_pw = &data_pw;
    kd::ndmpd::set_field<uint32_t>(s.data_area, NDMPD_SA_VERSION, 4);
    kd::ndmpd::set_field<uint32_t>(s.data_area, NDMPD_SA_SESSION_PID,
                                   static_cast<uint32_t>(getpid()));
    kd::ndmpd::terminate_services(&s);

    kd_test::HelperProcess service;
    ASSERT_TRUE(service.start("late_data_service", {name}));
    kd::ndmpd::set_field<uint32_t>(s.data_area, NDMPD_SA_SERVICE_PID,
                                   static_cast<uint32_t>(service.pid()));
    ndmpdStopServices(&s);
    EXPECT_EQ(s.data_area, nullptr);
    EXPECT_FALSE(exists(name));
    int status = 0;
    ASSERT_TRUE(service.wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << service.output();

    tio__set_callback(nullptr);
    ssm__term();
    pw__term();
    tio__term();
    mm__term();
    er__term();
}

} // namespace
