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

// The bounds of this thread (the defaults before the module's init).
struct Limits {
    int max_depth;
    long max_items;
};
Limits limits();

// The item after i in a depth-first walk of the list that i's top-level
// sibling begins, without recursion: its first child, else the next sibling
// of i or of its nearest ancestor below stop (the parent of the list, null
// for a top-level list); null at the end.
const qds_item *next_preorder(const qds_item *i, const qds_item *stop);

// qds__parse with a budget of items: a file that would make more than
// budget items (0: the thread's bound) ends reading with
// QDS_ERR_NESTING_TOO_DEEP reported; *made is the count of items made.
int parse(const char *name, qds_line_reader reader, void *context, qds_error_cb cb, void *cb_data,
          int listing, long budget, long *made, qds_item **tree, int *err);

// Whether text holds a control character (below a blank, or DEL).
bool has_control(const char *text);

// The form of text the tokenizer reads back as one token (with escapes on),
// on one line: tx__tokenize's, with control characters written as escapes
// ("\n", "\t", "\f", else three octal digits).
std::string quote(const char *text);

// Steps a loop counts before it gives its "infinite loop" code.
constexpr int kLoopLimit = 2000;

inline int fail(int *err, int code)
{
    *err = code;
    return 0;
}

} // namespace kd::qds

#endif
