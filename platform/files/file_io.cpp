/* The file module's init and term, its error table and its flags. */
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "platform/files/internal/file_io_internal.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "platform/internal/module_init.h"
#include "platform/time/time_calendar.h"
#include "platform/text/text.h"

namespace
{

constexpr int version = 20000;

const er_table_row error_table[] = {
    {0x20000a01, "directory entry not found"},
    {0x20000a02, "unknown error while opening directory"},
    {0x20000a03, "bad argument value"},
    {0x20000a04, "supplied length too short"},
    {0x20000a05, "bad lock operation"},
    {0x20000a06, "no lock ops supported on this file system"},
    {0x20000a07, "bad wildcard"},
    {0x20000a08, "short write"},
    {0x20000a09, "file type unrecognized"},
    {0x20000a0a, "pathname too long"},
    {0x20000a0b, "leafname too long"},
    {0x20000a0c, "bad nametype"},
    {0, nullptr},
};

void free_forced(kd_fs::module_state *s)
{
    while (s->forced != nullptr) {
        kd_fs::forced_mode *next = s->forced->next;
        mm__free("FSPfs/vfy dirs dir", s->forced->directory);
        mm__free("FSPfs/vfy dirs ent", s->forced);
        s->forced = next;
    }
}

using FsModule = kd::Module<kd_fs::module_state, TLS_CONSUMER_FS, version>;

} // namespace

namespace kd_fs
{

module_state *state()
{
    return FsModule::state();
}

} // namespace kd_fs

int fs__init(void)
{
    return FsModule::init([](kd_fs::module_state &s) {
        mm__init();
        ti__init();
        tx__init();
        er__init();
        er__register("zid.fs", "ZID filesys mgr", error_table);
        s.huge_files = 1;
        s.huge_dirs = 1;
    });
}

void fs__term(void)
{
    FsModule::term([](kd_fs::module_state &s) {
        free_forced(&s);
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
    auto *s = kd_fs::state();
    return s != nullptr ? s->huge_files : 0;
}

int fs__support_huge_dirs(void)
{
    auto *s = kd_fs::state();
    return s != nullptr ? s->huge_dirs : 0;
}

int fs__fsupports64(int, int *supported, int *err)
{
    *err = 0;
    *supported = 1;
    return 1;
}
