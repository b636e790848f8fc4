// What the files of the dataset manager share.
#ifndef KD_CORE_JOBS_DATASET_MANAGER_INTERNAL_H
#define KD_CORE_JOBS_DATASET_MANAGER_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/jobs/dataset_manager.h instead"
#endif

#include "core/jobs/dataset_manager.h"

#include <string>

namespace kd::qds
{

// The text form of a kind ("include path"), with the optional spelling where
// the kind has one; null for a kind out of range.
const char *kind_words(int kind, bool optional);

// Whether kind is a statement that hangs under a section of a per-host tree.
bool is_statement(int kind);
// Whether kind is a section of a per-host tree (paths, filesystems,
// databases, pathlists, the backup priority).
bool is_section(int kind);

// A child of parent equal to (kind, text, optional), or null.
qds_item *find_child(const qds_item *parent, int kind, const char *text, bool optional);

// Adds a copy of item alone (results dropped) as parent's last child.
bool append_copy(qds_item *parent, const qds_item *item, qds_item **copy, int *err);

// The name of the nearest dataset item at or above item, or "".
const char *dataset_name_of(const qds_item *item);

// Steps a loop counts before it gives its "infinite loop" code.
constexpr int kLoopLimit = 2000;

inline int fail(int *err, int code)
{
    *err = code;
    return 0;
}

} // namespace kd::qds

#endif
