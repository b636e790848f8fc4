/* The file module's init and term, its error table and its flags. */
#include "platform/memory/memory.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "platform/files/internal/file_io_internal.h"
#include "platform/memory/module_context.h"
#include "platform/internal/module_init.h"
#include "platform/time/time_calendar.h"
#include "platform/text/text.h"

namespace
{

// The list and the closing zero row stand side by side, so ER_TABLE_ROW has to supply the comma
// after each row; a code added to FS_ERRORS reaches both this table and the enum.
const er_table_row error_table[] = {FS_ERRORS(ER_TABLE_ROW){0, nullptr}};

using FsModule = kd::Module<kd::fs::ModuleState, TLS_CONSUMER_FS, FS_VERSION>;

} // namespace

namespace kd::fs
{

ModuleState *state()
{
    return FsModule::state();
}

} // namespace kd::fs

int fs__init(void)
{
    return FsModule::init([](kd::fs::ModuleState &s) {
        mm__init();
        ti__init();
        tx__init();
        er__init();
        // Has to follow er__init, since it hands the table to the error module.
        er__register("zid.fs", "ZID filesys mgr", error_table);
        s.huge_files = 1;
        s.huge_dirs = 1;
    });
}

void fs__term(void)
{
    // Ends the modules in the reverse of the order fs__init started them, memory last.
    FsModule::term([](kd::fs::ModuleState &) {
        er__term();
        tx__term();
        ti__term();
        mm__term();
    });
}

int fs__check_huge_files(int *err)
{
    *err = 0;
    return 1;
}

int fs__support_huge_files(void)
{
    auto *s = kd::fs::state();
    // A null state means no module state here, and reads as unsupported.
    return s != nullptr ? s->huge_files : 0;
}

int fs__support_huge_dirs(void)
{
    auto *s = kd::fs::state();
    return s != nullptr ? s->huge_dirs : 0;
}

// The handle is ignored, so even an invalid one reports support; both pointers are written
// unchecked and must not be null.
int fs__fsupports64(int, int *supported, int *err)
{
    *err = 0;
    *supported = 1;
    return 1;
}
