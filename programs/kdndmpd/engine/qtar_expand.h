/* Backup path expansion of a selection tree, the before and after programs
 * and environment lines attached to it. */
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_EXPAND_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_EXPAND_H

#include "programs/kdndmpd/engine/qtar_engine.h"

/* Kinds of tree: a file-system tree, or the application data a data
 * source serves. */
#define QTAR_TREE_FILES 0
#define QTAR_TREE_MSEX 1
#define QTAR_TREE_EX2K 2
#define QTAR_TREE_ACTDIR 3
#define QTAR_TREE_CERTSRV 4
#define QTAR_TREE_CLUSCFG 5
#define QTAR_TREE_RSM 6
#define QTAR_TREE_SQL 7

/* The tree status of an application tree whose data source is not built
 * into this server. */
#define QTAR_TREE_NO_SOURCE 92

/* The engine's view of a selection tree while its paths are expanded. */
typedef struct qtar_bdf_tree {
    char *name;                     /* cut back to the wildcard stem in place */
    int kind;                       /* QTAR_TREE_* */
    unsigned char wildcard_stemmed; /* the paths share the stem name */
    int path_count;
    char **paths; /* path_count paths ("CVbd/expand_bdf_paths") */
    int status;   /* the tree's status */
} qtar_bdf_tree;

QTAR_BEGIN_DECLS

/* Fills the tree's paths: its name, or the matches of a name holding '?'
 * or '*' (unless no_wildcards), and tells the controlling kdtar the paths
 * (KD__TREEPATH entries). Returns 1; 0 with no paths when nothing matched,
 * the stem could not be cut, or the tree's data source is missing (status
 * QTAR_TREE_NO_SOURCE). */
QTAR_API int expand_bdf_paths(qtar_bdf_tree *tree, int no_wildcards);
/* Frees the tree's paths. */
QTAR_API void qtar__free_bdf_paths(qtar_bdf_tree *tree);

/* Runs one attached line of the tree: 'B'/'b' a program before the
 * backup, 'A'/'a' after it, 'S' sets a variable (name and value), 'U'
 * unsets one (never a dynamic loader's LD_ name). A program runs from an
 * argument vector: the words of the program text, the client name, the
 * tree name, "before" or "after", and for an after program the tree
 * status. fds: its input, output and error descriptors, or null (output
 * to a file that is printed). Returns 1 when the backup may go on: always
 * for 'b' and 'a', for 'B' and 'A' only when the program ran and exited
 * with 0; 0 for 'S' and 'U'. */
QTAR_API int qtar__run_program(const char *line, const char *tree_name, const int *fds, int status);

QTAR_END_DECLS

#endif
