// A helper process of a kdtool test that acts as the tool would: its
// modules set up, the domain's objects read and logged in as admin
// (password pw), as the tool's own connections identify themselves.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_HELPER_LOGIN_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_HELPER_LOGIN_H

#include <cstdio>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

namespace kd_test
{

// Logs the helper in; with device_name, *device gets that device's object
// (the caller frees it). False after printing "no session: 0x<err>".
inline bool helper_login(const char *device_name = nullptr, qob_object **device = nullptr)
{
    int err = 0;
    pr__init();
    pr__register_arg0("kdtool", &err);
    pr__register_component(CVU_COMPONENT_KDTOOL, &err);
    er__init();
    tx__init();
    uu__init();
    cvu__init();
    cvcf__init();
    qsd__init();
    qde__init();
    qtl__init();
    qob_object *user = nullptr;
    if (!qtl__init_objects(QTL_INIT_QUIET, &err) || !qtl__user_login("admin", "pw", &user, &err) ||
        (device_name != nullptr &&
         !qob__fetch_by_name(QOB_TYPE_DEVICE, device_name, device, &err))) {
        std::printf("no session: 0x%X\n", static_cast<unsigned>(err));
        return false;
    }
    qob__free(user);
    return true;
}

// Logs the helper in as admin over the shared connection alone: the
// identity, the connection, and the user and class modules served by the
// administrative server, no objects read. The caller initialises the
// modules of its own requests first. False after printing "start failed
// <err>".
inline bool helper_connection_login()
{
    pr__init();
    qtl__init();
    qus__init();
    qcl__init();
    int err = 0;
    pr__register_arg0("kdtool", &err);
    pr__register_component(CVU_COMPONENT_KDTOOL, &err);
    if (!qtl__init_objects(QTL_INIT_IDENTITY_ONLY, &err) ||
        !qtl__init_objects(QTL_INIT_KEEP_IDENTITY | QTL_INIT_CONNECTION_ONLY, &err) ||
        !qus__rpc_setup(&err) || !qcl__rpc_setup(&err) ||
        !qtl__user_login("admin", "pw", nullptr, &err)) {
        std::printf("start failed %x\n", err);
        return false;
    }
    return true;
}

} // namespace kd_test

#endif
