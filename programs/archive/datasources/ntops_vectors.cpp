// The nine operation vectors, the default routines, the host record and the
// error tables. The application vectors keep their slot layout; their own
// routines of the sources this platform has no server for decline their
// sections (ntapp_restore.cpp).
#include <cerrno>
#include <unistd.h>

#include "core/messaging/message_output.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntapp.h"
#include "programs/archive/datasources/ntfs.h"

namespace
{

const ntops_host *g_host = nullptr;

// A slot that a source does not need: nothing, 0.
template <class... A> int none(nt_entry *e, A...)
{
    return ntops__none(e);
}
template <class... A> int64_t none64(nt_entry *e, A...)
{
    return ntops__none(e);
}
int yes(nt_entry *e)
{
    return ntops__yes(e);
}

// The routines of a source not built on this platform.
// ntrg__open, ntrg__close, ntrg__save_hive, ntrg__replace_hive: a hive is
// saved and replaced only through the Windows registry, which Linux lacks.
// ntev__open, ntev__close: an event log is copied out only by the Windows
// event-log service. Both sources refuse their entries here.
template <const char *Source> int missing_open(nt_entry *e, int, int)
{
    cverror("%s: the %s data source is not available on this platform\n", e->path, Source);
    return kd::ntops::fail(e, NT_ERR_NOT_SUPPORTED);
}
int missing_close(nt_entry *)
{
    return 0;
}
// Cluster and removable storage: their own entries (markers, the
// database entry) are done, the rest are files.
template <int Type, unsigned Kind> int db_set_attrs(nt_entry *e)
{
    if ((e->kinds & Kind) || (e->node != nullptr && ntops__node_type(e->node) == Type)) return 1;
    return ntfs__set_attrs(e);
}

constexpr char kRegistry[] = "registry";
constexpr char kEventLog[] = "event log";

// Slots 2 to 16 of a source that reuses the file-system routines.
#define NTFS_TAIL(set_attrs)                                                                       \
    ntfs_read, ntfs__write, ntfs__seek, ntfs__seek_set, ntfs__map_not_supported, set_attrs,        \
        ntfs__set_dir_attrs, ntfs__make_node, ntfs__is_plain, ntfs__reset_atime,              \
        ntfs__changed, ntfs__make_dir, ntfs__link, ntfs__owner_names, ntfs__tell
// Slots 4 to 16 of a database source (make_dir as given).
#define DB_TAIL(make_dir)                                                                          \
    none64<uint32_t, uint32_t, int>, none64<uint32_t, uint32_t>, none<void **>, none<>, none<>,    \
        none<>, yes, none<>, none<>, make_dir, none<const wchar_t *>,                              \
        none<char *, int *, char *, int *>, none<uint32_t *, uint32_t *>

} // namespace

extern "C" {

int ntops__none(nt_entry *)
{
    return 0;
}

int ntops__yes(nt_entry *)
{
    return 1;
}

const nt_ops ntfs_ops = {ntfs__open, ntfs__close, NTFS_TAIL(ntfs__set_attrs)};
const nt_ops ntrg_ops = {missing_open<kRegistry>, missing_close, NTFS_TAIL(ntfs__set_attrs)};
const nt_ops ntev_ops = {missing_open<kEventLog>, missing_close, NTFS_TAIL(ntfs__set_attrs)};
const nt_ops ntcc_ops = {ntcc__open, ntcc__close, NTFS_TAIL(ntcc__set_attrs)};
const nt_ops ntsm_ops = {ntsm__open, ntsm__close, NTFS_TAIL(ntsm__set_attrs)};
const nt_ops ntad_ops = {ntad__open, ntad__close, ntad__read, ntex__write, DB_TAIL(none<>)};
const nt_ops ntcs_ops = {ntcs__open, ntcs__close, ntcs__read, ntcs__write, DB_TAIL(none<>)};
const nt_ops ntex_ops = {ntex__open, ntex__close, ntex__read, ntex__write,
                         DB_TAIL(ntfs__make_dir)};
const nt_ops ex2k_ops = {ex2k__open, ex2k__close, ex2k__read, ex2k__write,
                         DB_TAIL(ntfs__make_dir)};

int ntcc__set_attrs(nt_entry *e)
{
    return db_set_attrs<NT_TYPE_CLUSTER, NT_KIND_CLUSTER>(e);
}

int ntsm__set_attrs(nt_entry *e)
{
    return db_set_attrs<NT_TYPE_REMOVABLE, NT_KIND_REMOVABLE>(e);
}

void ntops__set_host(const ntops_host *host)
{
    g_host = host;
}

int ntops__option(int which)
{
    return g_host != nullptr && g_host->option != nullptr ? g_host->option(which) : 0;
}

void ntops__register_errors(void)
{
    static const er_table_row ntfs_rows[] = {NTFS_ERRORS(ER_TABLE_ROW){0, nullptr}};
    static const er_table_row ntrg_rows[] = {NTRG_ERRORS(ER_TABLE_ROW){0, nullptr}};
    // The thread's registrations go with its last er__term: a flag of our
    // own would outlive them and leave the codes without their texts.
    if (er__text_from_code(static_cast<int>(ntfs_rows[0].code)) == nullptr)
        er__register("DV.ntfs", "KD/NTFS utilities", ntfs_rows);
    if (er__text_from_code(static_cast<int>(ntrg_rows[0].code)) == nullptr)
        er__register("DV.ntrg", "KD/NT registry manager", ntrg_rows);
}

} // extern "C"

namespace kd::ntops
{

const ntops_host *host()
{
    return g_host;
}

int debug_level()
{
    return ntops__option(NTOPS_OPT_DEBUG);
}

int fail_errno(nt_entry *e)
{
    int err = 0;
    ntfs__last_error(e, &err);
    e->error = err;
    return -1;
}

} // namespace kd::ntops
