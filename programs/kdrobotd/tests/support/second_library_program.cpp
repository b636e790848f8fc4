// Another program of this host that opens the library through the library
// client (helper second_library_program), reaching the kdserviced the test
// runs through its environment, proven by the host's certificate. Its
// first argument is the library's uuid. It prints "open <index> 0x<code>",
// closes and ends; with "hold <slot>" after the uuid it reads and reserves
// the slot in its session, prints "held 0x<code>", tells the test it is
// ready and stays until it is ended.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"

KD_TEST_HELPER(second_library_program)
{
    if (argc < 1) return 2;
    int err = 0;
    cvcf__init();
    qlm__init();
    qho__init();
    qde__init();
    pr__register_component(1, &err);
    cvu_host_id id{};
    if (!cvcf__local_read_host_id(&id, &err)) return 3;
    cvu__register_host_id(&id, &err);
    cvu__free_host_id_contents(&id);
    cvd_bhandle *shared = nullptr;
    if (!qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &shared, &err)) {
        std::printf("connect 0x%x\n", unsigned(err));
        return 4;
    }
    cvu__register_shared_conn(shared);
    cvcf__local_admin_dir(nullptr, 0, &err);
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    if (!qho__local_setup(&err) || !qde__local_setup(&err)) return 5;
    for (int type : {QOB_TYPE_HOST, QOB_TYPE_DEVICE})
        qob__local_load_cache(type, &err);
    uu_uuid library{};
    qob_object *o = nullptr;
    if (!uu__from_string(&library, argv[0], &err) ||
        !qob__fetch_by_uuid(QOB_TYPE_DEVICE, &library, &o, &err)) {
        std::printf("library 0x%x\n", unsigned(err));
        return 6;
    }
    int index = qlm__open(reinterpret_cast<qde_device *>(o), nullptr, nullptr, &err);
    std::printf("open %d 0x%x\n", index, unsigned(err));
    std::fflush(stdout);
    qob__free(o);
    if (index >= 0 && argc >= 3 && std::strcmp(argv[1], "hold") == 0) {
        lm_element_state s{};
        qlm__read_and_rsv(index, LM_SE, uint32_t(std::atoi(argv[2])), &s, LM_NO_TYPE, 0, &err);
        std::printf("held 0x%x\n", unsigned(err));
        std::fflush(stdout);
        kd_test::helper_ready();
        for (;;)
            pause();
    }
    if (index >= 0) qlm__close(index, &err);
    qlm__term(&err);
    cvu__register_shared_conn(nullptr);
    qsd__disconnect(shared, &err);
    return 0;
}
