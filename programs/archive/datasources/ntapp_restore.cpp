// The restore side of the Windows application vectors. The first entry of
// a section that would start the server's restore loads the source's
// library; that fails here, so the source says so once, is marked failed,
// and declines its section: the engine skips every entry up to the
// section's end marker. End markers need no server and are taken as they
// come, so a section that was never opened declines nothing.
#include <cstring>

#include "core/messaging/message_output.h"
#include "platform/processes/program_manager.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntapp.h"
#include "programs/archive/datasources/ntfs.h"

namespace
{

struct Source {
    int library;             // NTAPP_*
    int section;             // NTOPS_SECTION_*
    const char *what;        // in "Unable to load dll to handle %s database"
    const char *const *ends; // names that close part or all of the section
    bool failed;
    bool said;
};

const char *const kAdEnds[] = {"###MSADEND", nullptr};
const char *const kCsEnds[] = {"###MSCSEND", nullptr};
const char *const kExEnds[] = {NTEX_END, nullptr};
const char *const kEx2kEnds[] = {EX2K_GROUP_END, EX2K_SERVICE_END, EX2K_END, nullptr};
const char *const kCcEnds[] = {"###MSCCEND", nullptr};
const char *const kSmEnds[] = {"###MSSMEND", nullptr};

Source g_sources[] = {
    {NTAPP_DIRECTORY, NTOPS_SECTION_MSAD, "Active Directory", kAdEnds, false, false},
    {NTAPP_CERTIFICATES, NTOPS_SECTION_MSCS, "Certificate Server", kCsEnds, false, false},
    {NTAPP_EXCHANGE, NTOPS_SECTION_MSEX, "Exchange", kExEnds, false, false},
    {NTAPP_EXCHANGE2000, NTOPS_SECTION_EX2K, "Exchange 2000", kEx2kEnds, false, false},
    {NTAPP_CLUSTER, NTOPS_SECTION_MSCC, "Cluster Configuration", kCcEnds, false, false},
    {NTAPP_REMOVABLE, NTOPS_SECTION_MSSM, "RSM", kSmEnds, false, false},
};

bool is_end(const Source &s, const char *name)
{
    for (const char *const *m = s.ends; *m; ++m)
        if (std::strcmp(name, *m) == 0) return true;
    return false;
}

// The name as archived: the entry's path may already point into the
// restore's destination.
const char *archived_name(const nt_entry *e)
{
    const char *slash = std::strrchr(e->path, '/');
    return slash != nullptr ? slash + 1 : e->path;
}

template <int Index> int open_entry(nt_entry *e, int flags, int)
{
    Source &s = g_sources[Index];
    if (flags == NT_OPEN_READ) {
        // Its files are only ever named by a listing of its server.
        cverror("%s: the %s data source is not available on this platform\n", e->path, s.what);
        return kd::ntops::fail(e, NT_ERR_NOT_SUPPORTED);
    }
    if (is_end(s, archived_name(e))) return 1;
    // A failed source is not tried again: its later entries fail alike.
    int err = PR_ERR_LOAD_LIBRARY;
    if (!s.failed && ntapp__load(s.library, &err)) return 1;
    if (!s.said) cverror("Unable to load dll to handle %s database\n", s.what);
    s.said = true;
    s.failed = true;
    const ntops_host *h = kd::ntops::host();
    if (h != nullptr && h->skip_section != nullptr) h->skip_section(s.section);
    return kd::ntops::fail(e, err);
}

int close_entry(nt_entry *e)
{
    return e->fd >= 0 ? ntfs__close(e) : 0;
}

} // namespace

#define NTAPP_SLOTS(prefix, index)                                                                 \
    extern "C" int prefix##__open(nt_entry *e, int flags, int mode)                                \
    {                                                                                              \
        return open_entry<index>(e, flags, mode);                                                  \
    }                                                                                              \
    extern "C" int prefix##__close(nt_entry *e)                                                    \
    {                                                                                              \
        return close_entry(e);                                                                     \
    }
NTAPP_SLOTS(ntad, 0)

// Reading and writing a database file is the server's work.
extern "C" int ntad__read(nt_entry *e, void *, int)
{
    return kd::ntops::fail(e, NT_ERR_NOT_SUPPORTED);
}
extern "C" int ntcs__read(nt_entry *e, void *, int)
{
    return kd::ntops::fail(e, NT_ERR_NOT_SUPPORTED);
}
extern "C" int ntex__read(nt_entry *e, void *, int)
{
    return kd::ntops::fail(e, NT_ERR_NOT_SUPPORTED);
}
extern "C" int ex2k__read(nt_entry *e, void *, int)
{
    return kd::ntops::fail(e, NT_ERR_NOT_SUPPORTED);
}
extern "C" int ntcs__write(nt_entry *e, const void *, int)
{
    return kd::ntops::fail(e, NT_ERR_NOT_SUPPORTED);
}
extern "C" int ex2k__write(nt_entry *e, const void *, int)
{
    return kd::ntops::fail(e, NT_ERR_NOT_SUPPORTED);
}
// Active Directory and Exchange 5.5 restore their files as plain files.
extern "C" int ntex__write(nt_entry *e, const void *buffer, int count)
{
    return ntfs__write(e, buffer, count);
}

NTAPP_SLOTS(ntcs, 1)
NTAPP_SLOTS(ntex, 2)
NTAPP_SLOTS(ex2k, 3)
NTAPP_SLOTS(ntcc, 4)
NTAPP_SLOTS(ntsm, 5)

extern "C" void ntapp__reset_restore(void)
{
    for (Source &s : g_sources)
        s.failed = s.said = false;
}
