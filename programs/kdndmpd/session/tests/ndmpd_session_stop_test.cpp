// The end of a session's services: each area reset and destroyed, an area
// the two services share once.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>

#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"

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

} // namespace
