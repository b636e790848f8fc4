// What other areas of trvfsp use of the users and groups module.
#ifndef KD_PLATFORM_USERS_GROUPS_INTERNAL_H
#define KD_PLATFORM_USERS_GROUPS_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include platform/system/users_groups.h instead"
#endif

namespace kd::ug
{

// The operator group (KDOPERATORGROUP, else "backup"): true with its id when
// the machine has it.
bool operator_group(unsigned *gid);

// True when the calling process runs with group gid (real, effective or
// supplementary).
bool process_in_group(unsigned gid);

} // namespace kd::ug

#endif
