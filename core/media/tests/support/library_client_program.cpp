// Another program of this host that opens a library through the library
// client (helper second_program). It knows the installation from its
// environment, and from its arguments the ports of the service daemon
// (0) and the robot daemon (1), the library (2) and its host identity (3,
// 4). It prints "open <index> 0x<code>"; with "hold <slot>" (5, 6) it then
// reserves that storage element in its session, prints "held 0x<code>"
// and its ready line and waits to be ended; otherwise it closes and ends.
// With "cookie <hex>" (5, 6) it presents that library cookie, as kdtar
// started by a library session of another host does.
#include "core/config/configuration.h"
#include "core/media/internal/library_client_internal.h"
#include "core/media/library_manager.h"
#include "core/testsupport/shared_service_conn.h"
#include "core/testsupport/local_objects.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

KD_TEST_HELPER(second_program)
{
    if (argc < 5) return 2;
    int err = 0;
    qlm__init();
    pr__register_component(51, &err);
    cvu_host_id id{};
    uu__from_string(&id.host, argv[3], &err);
    uu__from_string(&id.admin, argv[4], &err);
    cvu__register_host_id(&id, &err);
    if (!kd_test::load_local_objects(&err)) return 3;
    if (!kd_test::open_shared_service_conn(std::atoi(argv[0]), &err)) return 4;
    cvd__register_port(&cvd__local_cdesc, 20, "vlib", std::atoi(argv[1]), CVD_PORT_KEEP, &err);
    kd::qlm::set_pass_timing(50, 750);
    uu_uuid library{};
    qob_object *o = nullptr;
    if (!uu__from_string(&library, argv[2], &err) ||
        !qob__fetch_by_uuid(QOB_TYPE_DEVICE, &library, &o, &err))
        return 5;
    if (argc >= 7 && std::strcmp(argv[5], "cookie") == 0)
        qlm__present_cookie(&library, uint32_t(std::strtoul(argv[6], nullptr, 16)));
    int index = qlm__open(reinterpret_cast<qde_device *>(o), nullptr, nullptr, &err);
    std::printf("open %d 0x%x\n", index, unsigned(err));
    std::fflush(stdout);
    qob__free(o);
    if (index < 0) return 0;
    if (argc >= 7 && std::strcmp(argv[5], "hold") == 0) {
        lm_element_state s{};
        qlm__read_and_rsv(index, LM_SE, uint32_t(std::atoi(argv[6])), &s, LM_NO_TYPE, 0, &err);
        std::printf("held 0x%x\n", unsigned(err));
        std::fflush(stdout);
        kd_test::helper_ready();
        for (;;)
            pause();
    }
    qlm__close(index, &err);
    return 0;
}
