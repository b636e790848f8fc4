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

/* Statuses of an application tree that cannot be backed up: its data
 * source's library does not load (as on every host without that server),
 * its name does not parse, or the source refused it. */
#define QTAR_GATHER_NO_LIBRARY 92
#define QTAR_TREE_NO_SOURCE QTAR_GATHER_NO_LIBRARY
#define QTAR_GATHER_BAD_NAME 93
#define QTAR_GATHER_FAILED 94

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
 * the stem could not be cut, or the tree is application data
 * (qtar__gather_source). */
QTAR_API int expand_bdf_paths(qtar_bdf_tree *tree, int no_wildcards);
/* The expansion of an application tree by its data source, which fails
 * here: 0 with the tree's status QTAR_GATHER_NO_LIBRARY (after the
 * source's line "Unable to load LIBRARY to handle ... database"),
 * QTAR_GATHER_BAD_NAME or QTAR_GATHER_FAILED (a name the source refuses).
 * The source's end marker is written once per backup (no SQL Server or
 * Exchange 2000 one); a SQL Server tree leaves 'E' and '#' index records. */
QTAR_API int qtar__gather_source(qtar_bdf_tree *tree);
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
