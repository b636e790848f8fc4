/*
 * Starts the class, host and device object modules in local mode and fills the host and device
 * caches; setup goes class, host, device, and the first failure ends it with 0.
 */
#include "core/testsupport/local_objects.h"

#include "core/config/configuration.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"

#include <initializer_list>

int kd_test::load_local_objects(int *err)
{
    qcl__init();
    qde__init();
    qho__init();
    cvcf__local_admin_dir(nullptr, 0, err);
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    if (!qcl__local_setup(err) || !qho__local_setup(err) || !qde__local_setup(err)) return 0;
    for (int type : {QOB_TYPE_HOST, QOB_TYPE_DEVICE})
        qob__local_load_cache(type, err);
    return 1;
}
