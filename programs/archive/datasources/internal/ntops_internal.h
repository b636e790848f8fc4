// What the data sources' files share: the host record, failure helpers,
// the parent-directory opening of a restore and the managers' table.
#ifndef KD_PROGRAMS_KDNDMPD_DATASOURCES_INTERNAL_NTOPS_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_DATASOURCES_INTERNAL_NTOPS_INTERNAL_H

#ifndef TRVNTDS_BUILDING
#error "private header of trvntds: include ntops.h, ntfs.h or ntdb.h instead"
#endif

#include <cstring>
#include <fcntl.h>
#include <string>

#include "programs/archive/datasources/ntops.h"

namespace kd::ntops
{

const ntops_host *host();
int debug_level();

// The system's name of a user ('u') or group id, looked up once; empty
// when it has none or it does not fit an owner field.
const std::string &ntfs__account_name(int kind, uint32_t id);

// Sets e's error word and returns -1.
inline int fail(nt_entry *e, int code)
{
    e->error = code;
    return -1;
}
// e's error word from errno; -1.
int fail_errno(nt_entry *e);

// The path a read uses: the substitute when one is set.
inline const char *read_path(const nt_entry *e)
{
    return e->substitute != nullptr ? e->substitute : e->path;
}

// Where a backup looks e up: the directory the walk holds open and e's
// leaf name in it, or the working directory and the path it is read by.
inline int lookup_at(const nt_entry *e, const char **name)
{
    if (e->walk_dirfd >= 0 && e->substitute == nullptr) {
        *name = std::strrchr(e->path, '/') + 1;
        return e->walk_dirfd;
    }
    *name = read_path(e);
    return AT_FDCWD;
}

// Opens e's parent directory into e->dirfd (once) and returns the leaf
// name, or null with e's error set. A path without a separator is in the
// working directory.
const char *open_parent(nt_entry *e);
// Removes an existing non-directory at the leaf, so that what the restore
// makes never goes through a link; keep: refuse with 17 instead. 0, -1.
int clear_leaf(nt_entry *e, const char *leaf, bool keep);

// The fixed part of an encoded attribute record into r (items left
// empty); false when its version or fixed length is not this one's.
bool decode_fixed(const unsigned char *p, nt_attr_record *r);

} // namespace kd::ntops

namespace kd::ntdb
{

// One manager: its name in the warning and its start routine (1, or 0 with
// *err). Tests may replace a start routine before the first start.
struct Manager {
    const char *name;
    int (*start)(int *err);
    int uses;
};
constexpr int kManagers = 8;
Manager *managers();

// Puts the process-wide state (index levels and name-seen flags of the
// database sources and of SQL Server entries, the managers with their start
// routines, the owner names written) back as a new process has it, so that
// each test of one process starts from nothing.
void reset_state();
void reset_names();
void reset_owner_names();
void reset_sql_levels();

} // namespace kd::ntdb

#endif
