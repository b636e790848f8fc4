/* The virtual library: a medium changer whose slots, import/export slots
 * and drives hold virtual tapes (directories under its attach point). */
#include "core/devices/internal/virtual_devices_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "core/devices/devices.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"

namespace
{

struct State {};
using RvlModule = kd::Module<State, TLS_CONSUMER_RVL, RVD_VERSION>;

const er_table_row kRvlErrors[] = {RVL_ERRORS(ER_TABLE_ROW){0, nullptr}};

} // namespace

namespace kd::rvl
{

int open_unit(rvd::Context *, int *err)
{
    *err = RVL_ERR_DB_NOT_FOUND;
    return 0;
}

int close_unit(rvd::Context *, int *)
{
    return 1;
}

} // namespace kd::rvl

int rvl__init(void)
{
    return RvlModule::init([](State &) {
        er__init();
        mm__init();
        er__register("dvvl", "KD virtual library driver", kRvlErrors);
    });
}

void rvl__term(void)
{
    RvlModule::term([](State &) {
        mm__term();
        er__term();
    });
}

int rvl__configure(int op, const qde_device *device, int *err)
{
    *err = 0;
    if (device->attachments == nullptr) return 1;
    char dir[QDE_RAW_NAME_MAX + 1];
    std::snprintf(dir, sizeof dir, "%s", device->attachments->raw_name);
    wst__unmap(dir);
    if (op == RVD_CONFIG_CREATE) {
        if (mkdir(dir, 0755) != 0) {
            *err = 0x10000000 + errno;
            return 0;
        }
    } else if (op == RVD_CONFIG_REMOVE) {
        return rvt__rm_tape(dir, err);
    }
    return 1;
}

int rvt__configure(int op, const qde_device *device, int *err)
{
    return rvl__configure(op, device, err);
}
