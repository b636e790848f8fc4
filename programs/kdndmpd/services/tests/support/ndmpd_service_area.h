/* A service area made by the test, with the service run in a helper
 * process: the fixture of tests that drive a service process's side of the
 * exchange by hand. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_TESTS_SUPPORT_NDMPD_SERVICE_AREA_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_TESTS_SUPPORT_NDMPD_SERVICE_AREA_H

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/errors/errors.h"
#include "platform/ipc/post_wait.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_area.h"
#include "programs/kdndmpd/services/ndmpd_service.h"
#include "testsupport/helper_process.h"

namespace kd_test
{

// The modules a service process and its test both need.
inline void init_service_modules()
{
    er__init();
    mm__init();
    tio__init();
    pw__init();
}

inline void term_service_modules()
{
    pw__term();
    tio__term();
    mm__term();
    er__term();
}

// Takes every post waiting in the area's post ring, telling the service
// each slot is free again; the text of the LOG posts among them (the
// engine's own output reaches the session that way).
inline std::string take_log_posts(ndmpd_area *area, ndmpd_pw_context *pw)
{
    std::string logs;
    for (;;) {
        ndmpd_ring r{};
        int err = 0;
        if (!ndmpdRingCheck(area, NDMPD_SA_POST_RING, &r, &err) || r.put == r.get) break;
        const unsigned char *slot = kd::ndmpd::slot(area, r, r.get);
        uint32_t code;
        std::memcpy(&code, slot, 4);
        if (code == NDMPD_POST_LOG) {
            const char *text = reinterpret_cast<const char *>(slot + r.slot_header + 8);
            logs += std::string(text, strnlen(text, 2000));
        }
        kd::ndmpd::fence();
        area[NDMPD_SA_POST_RING + offsetof(ndmpd_ring, get)] =
            static_cast<uint8_t>((r.get + 1) % r.count);
        ndmpdpwpost(pw, area, NDMPD_AREA_SERVICE);
    }
    return logs;
}

class ServiceArea : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        init_service_modules();
        int err = 0;
        ASSERT_TRUE(ndmpdshmcreate(0, nullptr, &area, NDMPD_SHM_SERVICE, 0, NDMPD_SHM_MODE_DATA,
                                   name, &err))
            << std::hex << err;
        pw.key_pattern = "KDNDMPDDS";
        ASSERT_TRUE(ndmpdpwinit(&pw, area, NDMPD_AREA_SERVICE, 0));
        kd::ndmpd::set_field<uint32_t>(area, NDMPD_SA_VERSION, 4);
    }
    void TearDown() override
    {
        if (service.pid() > 0) {
            int status = 0;
            service.signal(SIGKILL);
            service.wait_exit(&status);
        }
        ndmpdpwterm(&pw, area, NDMPD_AREA_SERVICE);
        int err = 0;
        ndmpdshmdestroy(&area, NDMPD_AREA_SERVICE, &err);
        term_service_modules();
    }

    char name[NDMPD_SHM_NAME_SIZE] = {};
    ndmpd_area *area = nullptr;
    ndmpd_pw_context pw{};
    HelperProcess service;
};

} // namespace kd_test

#endif
