// Name trees of normalised paths.
#include "programs/kdndmpd/engine/name_tree.h"

#include <cstring>

#include "programs/kdndmpd/engine/qtar_engine.h"

namespace
{

// Each tag is passed both when a block is allocated and when it is freed: the first for nodes, the
// second for the texts they own.
constexpr const char kNodeTag[] = "BTadd";
constexpr const char kTextTag[] = "BT/ent";

// Frees one node and the texts its owns bits mark; the children are not touched, so the caller
// must have dealt with them first.
void free_node(bt_node *n)
{
    if (n->owns & BT_OWNS_KEY) qtar__free(n->key, kTextTag);
    if (n->owns & BT_OWNS_DISPLAY) qtar__free(n->display, kTextTag);
    if (n->owns & BT_OWNS_DATA) qtar__free(n->data, kTextTag);
    qtar__free(n, kNodeTag);
}

// Orders by bytes, then by length, so "/a" sorts before "/a/b". The key needs no terminator, which
// lets bt__find_prefix look up leading parts of one buffer in place.
int compare(const bt_node *n, const char *key, size_t length)
{
    const size_t common = length < n->key_length ? length : n->key_length;
    const int c = std::memcmp(key, n->key, common);
    if (c != 0) return c;
    return length < n->key_length ? -1 : length > n->key_length ? 1 : 0;
}

bt_node *lookup(bt_node *n, const char *key, size_t length)
{
    while (n != nullptr) {
        const int c = compare(n, key, length);
        if (c == 0) return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

} // namespace

// Writes one byte for each byte read plus the terminator, so out needs strlen(in) + 1 bytes.
extern "C" void bt__normalise(char *out, const char *in)
{
    for (; *in != '\0'; in++, out++)
        *out = bt__fold_char(*in, 1);
    *out = '\0';
}

extern "C" char *bt__copy_text(const char *text, int normalise)
{
    if (text == nullptr) return nullptr;
    char *copy = qtar__strdup(text, kTextTag);
    if (copy != nullptr && normalise) bt__normalise(copy, text);
    return copy;
}

// Returns null for a null or overlong key or when the node or its key cannot be allocated. The
// tree is never rebalanced, so its depth follows the order of insertion.
extern "C" bt_node *bt__add(bt_node **root, const char *key, const char *display, const char *data,
                            int type, const void *ops)
{
    // key_length is 16 bits wide, so a longer key would be cut short there.
    if (key == nullptr || std::strlen(key) > 0xFFFF) return nullptr;
    auto *n = static_cast<bt_node *>(qtar__malloc(sizeof(bt_node), kNodeTag));
    if (n == nullptr) return nullptr;
    *n = bt_node{};
    n->key = bt__copy_text(key, 1);
    if (n->key == nullptr) {
        qtar__free(n, kNodeTag);
        return nullptr;
    }
    n->key_length = static_cast<uint16_t>(std::strlen(n->key));
    n->owns = BT_OWNS_KEY;
    if (display != nullptr) {
        n->display = bt__copy_text(display, 0);
        n->owns |= BT_OWNS_DISPLAY;
    }
    if (data != nullptr) {
        n->data = bt__copy_text(data, 0);
        n->owns |= BT_OWNS_DATA;
    }
    n->type = type;
    n->ops = ops;
    // Walking the links rather than the nodes lets an empty tree and a free child slot be filled
    // by the same assignment.
    bt_node **at = root;
    while (*at != nullptr) {
        const int c = compare(*at, n->key, n->key_length);
        // A duplicate keeps the first node unchanged: the new display, data, type and ops are
        // dropped with the new node.
        if (c == 0) {
            bt_node *existing = *at;
            free_node(n);
            return existing;
        }
        at = c < 0 ? &(*at)->left : &(*at)->right;
    }
    *at = n;
    return n;
}

extern "C" bt_node *bt__find(bt_node *root, const char *path)
{
    if (path == nullptr) return nullptr;
    char *key = bt__copy_text(path, 1);
    if (key == nullptr) return nullptr;
    bt_node *n = lookup(root, key, std::strlen(key));
    qtar__free(key, kTextTag);
    return n;
}

// The shortest match wins, so an outer directory in the tree hides the entries below it. For the
// normalised key "/usr/lib" the lookups are "/usr", "/usr/", then "/usr/lib".
extern "C" bt_node *bt__find_prefix(bt_node *root, const char *path)
{
    if (path == nullptr) return nullptr;
    char *key = bt__copy_text(path, 1);
    if (key == nullptr) return nullptr;
    const size_t length = std::strlen(key);
    bt_node *found = nullptr;
    // Each leading part that ends at a separator (with or without it) or
    // at the end, shortest first.
    for (size_t i = 1; i <= length && found == nullptr; i++) {
        if (i < length && key[i] != '/') continue;
        found = lookup(root, key, i);
        // Length i + 1 takes in the separator, for names stored with a trailing slash.
        if (found == nullptr && i < length) found = lookup(root, key, i + 1);
    }
    qtar__free(key, kTextTag);
    return found;
}

// Children go before their node, since their links lie in it; the root is then nulled, so a
// repeated call does nothing.
extern "C" void bt__free(bt_node **root)
{
    if (root == nullptr || *root == nullptr) return;
    bt__free(&(*root)->left);
    bt__free(&(*root)->right);
    free_node(*root);
    *root = nullptr;
}
