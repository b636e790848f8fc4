// The engine wired into the data service's table of engine entries.
#include "programs/kdndmpd/engine/qtar_data_service.h"

#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/qtar_backup.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/engine/qtar_restore.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"

namespace
{

// Hands the engine's routines to the data service and translates a selection tree into the
// engine's own form. The service calls the engine through the table that qtar__fill_engine fills,
// and the two option entries look at the settings at each call, so they answer for the options in
// force at that moment. A tree made by qtar__bdf_tree_of goes back through qtar__free_bdf_tree,
// which releases the name under the tag it was allocated with.
constexpr const char kNameTag[] = "CVbd/tree name";

int kd_extr()
{
    return qtar__engine_settings()->extract ? 1 : 0;
}

int kd_index()
{
    return qtar__engine_settings()->index ? 1 : 0;
}

// The first match wins, so the order is a priority: a tree flagged both BT_IS_MSEX and BT_IS_SQL
// is QTAR_TREE_MSEX. With none of these flags it counts as plain files.
int kind_of(const bt_tree *t)
{
    if (t->flags1 & BT_IS_MSEX) return QTAR_TREE_MSEX;
    if (t->flags3 & BT_IS_EX2K) return QTAR_TREE_EX2K;
    if (t->flags2 & BT_IS_ACTDIR) return QTAR_TREE_ACTDIR;
    if (t->flags2 & BT_IS_CERTSRV) return QTAR_TREE_CERTSRV;
    if (t->flags2 & BT_IS_CLUSCFG) return QTAR_TREE_CLUSCFG;
    if (t->flags3 & BT_IS_RSM) return QTAR_TREE_RSM;
    if (t->flags2 & BT_IS_SQL) return QTAR_TREE_SQL;
    return QTAR_TREE_FILES;
}

} // namespace

extern "C" void qtar__fill_engine(ndmpd_engine *e)
{
    kd::qtar::install_sources();
    e->qtar__get_block_buffer = qtar__get_block_buffer;
    e->qtar__records_used = qtar__records_used;
    e->qtar__clear_block_rest = qtar__clear_block_rest;
    e->qtar__next_block = qtar__next_block;
    e->qtar__start_header = qtar__start_header;
    e->qtar__finish_header = qtar__finish_header;
    e->qtar__mark_start_time = qtar__mark_start_time;
    e->dsinit_index = dsinit_index;
    e->cvexit = cvexit;
    e->kd_extr = kd_extr;
    e->kd_index = kd_index;
    e->qtar__init_dir_sort = qtar__init_dir_sort;
    e->create_archive = create_archive;
    e->dsread_and = dsread_and;
    e->extract_archive = extract_archive;
    e->qtar__index_archive_entry = qtar__index_archive_entry;
    e->qtar__list_archive_entry = qtar__list_archive_entry;
}

extern "C" void qtar__bdf_tree_of(const bt_tree *tree, qtar_bdf_tree *out)
{
    *out = qtar_bdf_tree{};
    // Null when the tree has no name or when memory runs out; the kind is set in either case.
    out->name = qtar__strdup(tree->name, kNameTag);
    out->kind = kind_of(tree);
}

extern "C" void qtar__free_bdf_tree(qtar_bdf_tree *tree)
{
    // The struct itself stays the caller's; only what hangs from it is released.
    qtar__free_bdf_paths(tree);
    qtar__free(tree->name, kNameTag);
    tree->name = nullptr;
}
