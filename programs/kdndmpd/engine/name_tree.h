/* Name trees: sets of normalised path names ('\\' as '/', letters in
 * lower case) in a binary tree, each with a display name, a data text, a
 * type code and a pointer (an operation vector). The engine keeps the
 * remote mount points in one and the data sources announce the files
 * they serve in another. Not thread-safe: one tree, one thread. */
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_NAME_TREE_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_NAME_TREE_H

#include <stdint.h>

#include "programs/archive/common/qtar_common.h"

/* Which texts a node owns. */
#define BT_OWNS_KEY 1
#define BT_OWNS_DISPLAY 2
#define BT_OWNS_DATA 4

typedef struct bt_node {
    struct bt_node *left, *right;
    uint16_t key_length;
    uint8_t owns; /* BT_OWNS_* */
    char *key;    /* normalised */
    char *display;
    char *data;
    int type;
    const void *ops;
} bt_node;

QTAR_BEGIN_DECLS

/* Inserts key (normalised) with copies of display and data (each may be
 * null) into *root, or returns the node that already holds the key. A key
 * longer than 65535 bytes is refused (null). Memory running out ends the
 * engine with status 14. */
QTAR_API bt_node *bt__add(bt_node **root, const char *key, const char *display, const char *data,
                          int type, const void *ops);
/* The node of the normalised path, or null. */
QTAR_API bt_node *bt__find(bt_node *root, const char *path);
/* A node whose key is a leading part of the normalised path ending at a
 * separator or at the path's end, or null. */
QTAR_API bt_node *bt__find_prefix(bt_node *root, const char *path);
/* Frees the tree, the texts its nodes own included, and clears *root. */
QTAR_API void bt__free(bt_node **root);
/* One character as normalised names compare it: '\\' is the separator
 * '/', and with fold an ASCII letter is in lower case, as tolower makes it
 * in the daemon's "C" locale, without a library call per character of
 * every name a run looks at. */
static inline char bt__fold_char(char c, int fold)
{
    if (c == '\\') return '/';
    return fold && c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}
/* in normalised into out (room for strlen(in) + 1 bytes). */
QTAR_API void bt__normalise(char *out, const char *in);
/* A heap copy of text ("BT/ent"), normalised when asked; null for null. */
QTAR_API char *bt__copy_text(const char *text, int normalise);

QTAR_END_DECLS

#endif
