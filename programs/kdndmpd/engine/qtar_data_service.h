/* The engine as the data service's engine: the table entries the frame
 * owns, and a selection tree of the request as the engine's tree. */
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_DATA_SERVICE_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_DATA_SERVICE_H

#include "programs/kdndmpd/engine/qtar_expand.h"
#include "programs/kdndmpd/services/ndmpd_data_engine.h"

QTAR_BEGIN_DECLS

/* Fills engine's entries that the frame serves: the block buffer (first
 * block, records used, the rest cleared, the next block), the start time,
 * dsinit_index, cvexit and the KD_EXTR and KD_INDEX options. The others
 * are left as they are. Installs the engine as the data sources' host
 * (their index output and options) and gives the entry codec their
 * database names. */
QTAR_API void qtar__fill_engine(ndmpd_engine *engine);

/* The engine's view of tree: a copy of its name (the expansion may cut it
 * back) and its kind from the application flags; no paths yet. Free with
 * qtar__free_bdf_tree. */
QTAR_API void qtar__bdf_tree_of(const struct bt_tree *tree, qtar_bdf_tree *out);
/* Frees the name and the paths of a tree made by qtar__bdf_tree_of. */
QTAR_API void qtar__free_bdf_tree(qtar_bdf_tree *tree);

QTAR_END_DECLS

#endif
