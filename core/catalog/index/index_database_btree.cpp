/* The B-tree of free extents by length (qix__index_t): nodes of 50 entries,
 * leaves whose entries hold one start block or, when several extents share
 * a length, a queue of starts (bixq_t). Best fit is one descent. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <algorithm>
#include <cstring>

namespace
{

// Keeps free extents sorted by length so that the shortest one that fits is found in a single walk
// from root to leaf. Adding goes through add_into, which passes a split-off sibling up to the
// caller until the root itself gets a new parent. Taking goes through take_from, which passes up
// what replaces each node and evens out thin nodes on the way. When memory runs out during an add,
// the whole tree is emptied and 0 returned, so the owner must treat the index as lost.
constexpr char kLeafNewTag[] = "CVqix/qix__leaf_new/qix__index_t";
constexpr char kBranchNewTag[] = "CVqix/qix__branch_new/qix__index_t";
constexpr char kLeafSliceTag[] = "CVqix/qix__leaf_slice/qix__index_t";
constexpr char kBranchSliceTag[] = "CVqix/qix__branch_slice/qix__index_t";
constexpr char kOpTag[] = "CVqix/qix__index_new/qix__index_op_t";
constexpr char kQueueTag[] = "CVqix/bixq_new/bixq_t";

constexpr int kMaxEntries = 50;
// A full node of 50 is cut into two of 25, and a node with fewer than 25 entries is rebalanced
// after a removal.
constexpr int kSplit = 25;
constexpr int kScanLimit = 4;
constexpr int kCommonLength = 6; /* lengths below this are common */
// Short extents are expected in numbers, so their queues start with more room and grow in larger
// steps: length 3 gets 100 places, then 300; length 8 gets 10, then 30.
constexpr int kQueueCommon = 100, kQueueRare = 10;
constexpr int kQueueGrowCommon = 200, kQueueGrowRare = 20;

/* A sorted array of start blocks with room at both ends; data[bottom] to
 * data[top] are in use. */
struct bixq_t {
    // The extent length this queue serves; it picks the step by which the queue grows.
    int size_class;
    int max;
    // Equals top - bottom + 1 and is at least 2 between operations, as a queue left with one start
    // turns back into a plain entry.
    int count;
    int bottom;
    int top;
    uint32_t data[];
};

struct node_hdr {
    // Branches copy this value for each child, so after a change below, the copies must be
    // refreshed all the way up.
    int key; /* key of the last entry: the largest below */
    int16_t count;
    int16_t max;
    int16_t split;
    // Tells which of the two node types follows the header, and so which cast is valid.
    uint8_t branch;
};

struct leaf_entry {
    int key;    /* extent length */
    // Chooses the valid field: start when 0, queue when 1. The entry owns its queue.
    int queued; /* the starts are in queue */
    uint32_t start;
    bixq_t *queue;
};

struct branch_entry {
    int key;
    node_hdr *child;
};

struct leaf_node {
    node_hdr h;
    leaf_entry e[kMaxEntries];
};

struct branch_node {
    node_hdr h;
    branch_entry e[kMaxEntries];
};

// Works because the header is the first member of both node types; n->branch must be 0.
leaf_node *as_leaf(node_hdr *n)
{
    return reinterpret_cast<leaf_node *>(n);
}

branch_node *as_branch(node_hdr *n)
{
    return reinterpret_cast<branch_node *>(n);
}

enum class Result { ok, no_memory, not_found };

/* ---- queues ---- */

bixq_t *queue_new(int length, uint32_t a, uint32_t b)
{
    // Made when a second extent of the same length arrives, so it begins with two starts, the
    // lower one first.
    int max = length < kCommonLength ? kQueueCommon : kQueueRare;
    auto *q = static_cast<bixq_t *>(
        kd::qix::alloc(kQueueTag, sizeof(bixq_t) + sizeof(uint32_t) * static_cast<size_t>(max)));
    if (q == nullptr) return nullptr;
    q->size_class = length;
    q->max = max;
    q->count = 2;
    q->bottom = 0;
    q->top = 1;
    q->data[0] = std::min(a, b);
    q->data[1] = std::max(a, b);
    return q;
}

/* Position of the first start not below s, in bottom..top + 1. */
int queue_search(const bixq_t *q, uint32_t s)
{
    return static_cast<int>(std::lower_bound(q->data + q->bottom, q->data + q->top + 1, s) -
                            q->data);
}

bool queue_insert(bixq_t **qp, uint32_t s)
{
    bixq_t *q = *qp;
    // Grows only when neither end has room; otherwise the free places at one end are enough.
    if (q->bottom == 0 && q->top == q->max - 1) {
        int max = q->max + (q->size_class < kCommonLength ? kQueueGrowCommon : kQueueGrowRare);
        auto *grown = static_cast<bixq_t *>(kd::qix::resize(
            kQueueTag, q, sizeof(bixq_t) + sizeof(uint32_t) * static_cast<size_t>(max)));
        if (grown == nullptr) {
            // The starts are lost with the queue, so *qp is set to null and the caller must stop
            // treating the entry as queued.
            kd::qix::release(kQueueTag, q);
            *qp = nullptr;
            return false;
        }
        // Resizing may move the block, so the owner's pointer is updated along with the local one.
        q = *qp = grown;
        q->max = max;
    }
    int p = queue_search(q, s);
    int above = q->top - p + 1, below = p - q->bottom;
    // Shifts the smaller side where both ends have room, else the side that can move. With 10, 20,
    // 30, 40 in places 3 to 6 and 15 to insert, p is 4, three lie above and one below, so 10 moves
    // to place 2 and 15 goes into place 3.
    if (q->bottom == 0 || (q->top < q->max - 1 && above < below)) {
        std::memmove(q->data + p + 1, q->data + p, sizeof(uint32_t) * static_cast<size_t>(above));
        q->data[p] = s;
        q->top++;
    } else {
        std::memmove(q->data + q->bottom - 1, q->data + q->bottom,
                     sizeof(uint32_t) * static_cast<size_t>(below));
        q->data[p - 1] = s;
        q->bottom--;
    }
    q->count++;
    return true;
}

bool queue_remove(bixq_t *q, uint32_t s)
{
    int p = queue_search(q, s);
    // The first test keeps the second from reading past top when s is larger than all the starts.
    if (p > q->top || q->data[p] != s) return false;
    int above = q->top - p, below = p - q->bottom;
    // Closes the gap from the shorter side, so either top or bottom moves inward.
    if (above < below) {
        std::memmove(q->data + p, q->data + p + 1, sizeof(uint32_t) * static_cast<size_t>(above));
        q->top--;
    } else {
        std::memmove(q->data + q->bottom + 1, q->data + q->bottom,
                     sizeof(uint32_t) * static_cast<size_t>(below));
        q->bottom++;
    }
    q->count--;
    return true;
}

/* ---- nodes ---- */

node_hdr *node_new(bool branch, const char *tag)
{
    size_t bytes = branch ? sizeof(branch_node) : sizeof(leaf_node);
    auto *n = static_cast<node_hdr *>(kd::qix::alloc_zeroed(tag, bytes));
    if (n == nullptr) return nullptr;
    n->max = kMaxEntries;
    n->split = kSplit;
    n->branch = branch ? 1 : 0;
    return n;
}

void node_free(node_hdr *n)
{
    if (n == nullptr) return;
    if (n->branch) {
        branch_node *b = as_branch(n);
        // Frees the whole subtree with its queues, so a node whose entries have moved elsewhere
        // must not come here with its old count.
        for (int i = 0; i < n->count; ++i)
            node_free(b->e[i].child);
        kd::qix::release(kBranchNewTag, n);
    } else {
        leaf_node *l = as_leaf(n);
        for (int i = 0; i < n->count; ++i)
            if (l->e[i].queued) kd::qix::release(kQueueTag, l->e[i].queue);
        kd::qix::release(kLeafNewTag, n);
    }
}

template <typename Entry> Entry *entries(node_hdr *n);
template <> leaf_entry *entries<leaf_entry>(node_hdr *n)
{
    return as_leaf(n)->e;
}
template <> branch_entry *entries<branch_entry>(node_hdr *n)
{
    return as_branch(n)->e;
}

template <typename Entry> void set_key(node_hdr *n)
{
    // Entries are sorted, so the last one has the largest key. An empty node keeps its old key,
    // and callers remove such nodes.
    if (n->count > 0) n->key = entries<Entry>(n)[n->count - 1].key;
}

template <typename Entry> void insert_at(node_hdr *n, int pos, const Entry &e)
{
    Entry *a = entries<Entry>(n);
    // The node must have a free place; insert_split sees to that by splitting first.
    std::memmove(a + pos + 1, a + pos, sizeof(Entry) * static_cast<size_t>(n->count - pos));
    a[pos] = e;
    n->count++;
    set_key<Entry>(n);
}

template <typename Entry> void remove_at(node_hdr *n, int pos)
{
    Entry *a = entries<Entry>(n);
    std::memmove(a + pos, a + pos + 1, sizeof(Entry) * static_cast<size_t>(n->count - pos - 1));
    n->count--;
    set_key<Entry>(n);
}

/* Inserts e at pos, splitting a full node: the new sibling takes entries
 * from the split point on, and e goes into the half its position falls in. */
template <typename Entry>
Result insert_split(node_hdr *n, int pos, const Entry &e, const char *slice_tag, node_hdr **sibling)
{
    *sibling = nullptr;
    // On failure the node is unchanged. On success a non-null *sibling is the new right neighbour,
    // which the caller must link into a parent or free.
    if (n->count < n->max) {
        insert_at<Entry>(n, pos, e);
        return Result::ok;
    }
    node_hdr *s = node_new(n->branch != 0, slice_tag);
    if (s == nullptr) return Result::no_memory;
    int moved = n->count - n->split;
    std::memcpy(entries<Entry>(s), entries<Entry>(n) + n->split,
                sizeof(Entry) * static_cast<size_t>(moved));
    s->count = static_cast<int16_t>(moved);
    n->count = n->split;
    // Of 50 entries, 25 stay and 25 move. An entry for position 30 goes to position 5 of the
    // sibling, and one for position 25 to its front, so the order holds across both nodes.
    if (pos < n->split)
        insert_at<Entry>(n, pos, e);
    else
        insert_at<Entry>(s, pos - n->split, e);
    set_key<Entry>(n);
    set_key<Entry>(s);
    *sibling = s;
    return Result::ok;
}

int leaf_search(node_hdr *n, int key)
{
    leaf_entry *a = as_leaf(n)->e;
    // Both ways give the first entry whose key is not below key, or count if there is none: for
    // keys 2, 5, 9, key 6 gives 2 and key 10 gives 3.
    if (n->count > kScanLimit)
        return static_cast<int>(
            std::lower_bound(a, a + n->count, key,
                             [](const leaf_entry &e, int k) { return e.key < k; }) -
            a);
    int i = 0;
    while (i < n->count && a[i].key < key)
        i++;
    return i;
}

int branch_search(node_hdr *n, int key)
{
    branch_entry *a = as_branch(n)->e;
    int i = 0;
    // Stops at the last child even if key is above all: with keys 10 and 20, both 15 and 25 give
    // 1. A new largest length therefore goes into the last child.
    while (i < n->count - 1 && a[i].key < key)
        i++;
    return i;
}

Result add_into(node_hdr *n, int key, uint32_t start, node_hdr **sibling)
{
    *sibling = nullptr;
    if (!n->branch) {
        leaf_entry *a = as_leaf(n)->e;
        int pos = leaf_search(n, key);
        // A length has one entry however many extents share it; the second start turns a plain
        // entry into a queue.
        if (pos < n->count && a[pos].key == key) {
            if (a[pos].queued) {
                if (queue_insert(&a[pos].queue, start)) return Result::ok;
                a[pos].queued = 0; /* the queue is gone with the failure */
                return Result::no_memory;
            }
            bixq_t *q = queue_new(key, a[pos].start, start);
            if (q == nullptr) return Result::no_memory;
            a[pos].queued = 1;
            a[pos].queue = q;
            return Result::ok;
        }
        leaf_entry e = {key, 0, start, nullptr};
        return insert_split<leaf_entry>(n, pos, e, kLeafSliceTag, sibling);
    }
    branch_entry *a = as_branch(n)->e;
    int pos = branch_search(n, key);
    node_hdr *child_sibling = nullptr;
    // The child may come back changed in two ways: with a new largest key, or cut in half with its
    // upper part in child_sibling.
    Result r = add_into(a[pos].child, key, start, &child_sibling);
    if (r != Result::ok) return r;
    // After a split the child's key is lower and after a new maximum it is higher, so the copy
    // here is renewed before the sibling goes in behind it.
    a[pos].key = a[pos].child->key;
    set_key<branch_entry>(n);
    if (child_sibling == nullptr) return Result::ok;
    branch_entry e = {child_sibling->key, child_sibling};
    r = insert_split<branch_entry>(n, pos + 1, e, kBranchSliceTag, sibling);
    // The sibling is not linked anywhere yet, so clearing the tree would not reach it.
    if (r != Result::ok) node_free(child_sibling);
    return r;
}

/* Moves entries between neighbours a (left) and b (right) of one type so
 * that the one holding fewer gets half of both, or merges b into a when
 * both fit one node. Returns true when b was merged (and freed). */
template <typename Entry> bool balance_pair(node_hdr *a, node_hdr *b, bool fill_left)
{
    Entry *ea = entries<Entry>(a), *eb = entries<Entry>(b);
    int total = a->count + b->count;
    // At 50 entries or more the pair is evened out, below that it becomes one node: 24 and 40
    // become 32 and 32, while 24 and 25 merge into 49.
    if (total >= a->max) {
        int half = total / 2;
        if (fill_left && a->count < half) {
            int k = half - a->count;
            std::memcpy(ea + a->count, eb, sizeof(Entry) * static_cast<size_t>(k));
            // The rest of the right node closes up to the front once its first k entries are
            // copied.
            std::memmove(eb, eb + k, sizeof(Entry) * static_cast<size_t>(b->count - k));
            a->count = static_cast<int16_t>(a->count + k);
            b->count = static_cast<int16_t>(b->count - k);
        } else if (!fill_left && b->count < half) {
            int k = half - b->count;
            // The right node's own entries must move up first, or the copy from the left would
            // overwrite them.
            std::memmove(eb + k, eb, sizeof(Entry) * static_cast<size_t>(b->count));
            std::memcpy(eb, ea + a->count - k, sizeof(Entry) * static_cast<size_t>(k));
            a->count = static_cast<int16_t>(a->count - k);
            b->count = static_cast<int16_t>(b->count + k);
        }
        set_key<Entry>(a);
        set_key<Entry>(b);
        return false;
    }
    std::memcpy(ea + a->count, eb, sizeof(Entry) * static_cast<size_t>(b->count));
    a->count = static_cast<int16_t>(total);
    set_key<Entry>(a);
    // Queues and children now belong to a, so only the shell of b is released, not what its
    // entries pointed to.
    b->count = 0;
    kd::qix::release(b->branch ? kBranchNewTag : kLeafNewTag, b);
    return true;
}

bool pair_merged(node_hdr *left, node_hdr *right, bool fill_left)
{
    return left->branch ? balance_pair<branch_entry>(left, right, fill_left)
                        : balance_pair<leaf_entry>(left, right, fill_left);
}

/* Rebalances the child at pos of branch n, which holds fewer entries than
 * its split point, with its right and then its left neighbour. */
void rebalance(node_hdr *n, int pos)
{
    branch_entry *a = as_branch(n)->e;
    node_hdr *child = a[pos].child;
    // Neighbours can differ in type, because take_from puts a lone child in its parent's place and
    // so leaves branches of unequal depth. Entries of different types cannot be mixed.
    if (pos + 1 < n->count && a[pos + 1].child->branch == child->branch) {
        // The right neighbour is folded into the child, so the child keeps its position and only
        // the entry after it goes.
        if (pair_merged(child, a[pos + 1].child, true))
            remove_at<branch_entry>(n, pos + 1);
        else
            a[pos + 1].key = a[pos + 1].child->key;
        a[pos].key = child->key;
    }
    // The left side is tried only if the child is still thin: 10 and 10 merge into 20, still below
    // 25.
    if (child->count < child->split && pos > 0 && a[pos - 1].child->branch == child->branch) {
        node_hdr *left = a[pos - 1].child;
        if (pair_merged(left, child, false)) {
            // The child has been merged into left and freed, so its entry must go and child may
            // not be used again.
            remove_at<branch_entry>(n, pos);
        } else {
            a[pos].key = child->key;
        }
        a[pos - 1].key = left->key;
    }
    set_key<branch_entry>(n);
}

enum class Take { best_fit, exact };

/* Takes a start out of the subtree at n: the lowest start of the best fit
 * for key, or the given start of length key. *replacement is what stands
 * in n's place afterwards (null when n was freed). */
Result take_from(node_hdr *n, int key, Take how, uint32_t *start, node_hdr **replacement)
{
    *replacement = n;
    if (!n->branch) {
        leaf_entry *a = as_leaf(n)->e;
        int pos = leaf_search(n, key);
        // For a best fit no entry here is long enough. branch_search leads to a leaf without one
        // only when key exceeds every length in the tree, so there is no need to look elsewhere.
        if (pos >= n->count || (how == Take::exact && a[pos].key != key)) {
            if (how == Take::best_fit) *start = QIX_EXTENT_NONE;
            return how == Take::best_fit ? Result::ok : Result::not_found;
        }
        leaf_entry &e = a[pos];
        bool emptied = false;
        if (!e.queued) {
            if (how == Take::exact && e.start != *start) return Result::not_found;
            *start = e.start;
            emptied = true;
        } else {
            bixq_t *q = e.queue;
            if (how == Take::exact) {
                if (!queue_remove(q, *start)) return Result::not_found;
            } else {
                *start = q->data[q->bottom++];
                q->count--;
            }
            // The last start goes back into the entry itself, which keeps the rule that a queue
            // holds at least two.
            if (q->count == 1) {
                e.start = q->data[q->bottom];
                e.queued = 0;
                e.queue = nullptr;
                kd::qix::release(kQueueTag, q);
            }
        }
        if (emptied) remove_at<leaf_entry>(n, pos);
        // An empty leaf is freed here, and the null replacement tells the parent to drop its
        // entry.
        if (n->count == 0) {
            kd::qix::release(kLeafNewTag, n);
            *replacement = nullptr;
        }
        return Result::ok;
    }
    branch_entry *a = as_branch(n)->e;
    int pos = branch_search(n, key);
    node_hdr *child = nullptr;
    Result r = take_from(a[pos].child, key, how, start, &child);
    // Nothing was taken, so no key or count below has changed and no upkeep is needed.
    if (r != Result::ok || (how == Take::best_fit && *start == QIX_EXTENT_NONE)) return r;
    if (child == nullptr) {
        remove_at<branch_entry>(n, pos);
    } else {
        // The child may have been replaced by its own only child, so the pointer is stored again
        // along with the key.
        a[pos].child = child;
        a[pos].key = child->key;
        if (child->count < child->split) rebalance(n, pos);
        set_key<branch_entry>(n);
    }
    if (n->count == 0) {
        kd::qix::release(kBranchNewTag, n);
        *replacement = nullptr;
    } else if (n->count == 1) {
        *replacement = a[0].child;
        n->count = 0;
        kd::qix::release(kBranchNewTag, n);
    }
    return Result::ok;
}

void dump_node(node_hdr *n, int indent)
{
    if (n->branch) {
        kd::qix::say("%*sbranch node: key(%d) count(%d) split(%d) max(%d)\n", indent, "", n->key,
                     n->count, n->split, n->max);
        branch_entry *a = as_branch(n)->e;
        for (int i = 0; i < n->count; ++i) {
            kd::qix::say("%*sentry(%d): key(%d)\n", indent, "", i, a[i].key);
            dump_node(a[i].child, indent + 2);
        }
        return;
    }
    kd::qix::say("%*sleaf node: key(%d) count(%d) split(%d) max(%d)\n", indent, "", n->key,
                 n->count, n->split, n->max);
    leaf_entry *a = as_leaf(n)->e;
    for (int i = 0; i < n->count; ++i) {
        if (!a[i].queued) {
            kd::qix::say("%*sentry(%d): len(%d) bix(%u)\n", indent, "", i, a[i].key, a[i].start);
            continue;
        }
        bixq_t *q = a[i].queue;
        kd::qix::say("%*sentry(%d): len(%d) max(%d) count(%d) bottom(%d) top(%d)\n", indent, "", i,
                     a[i].key, q->max, q->count, q->bottom, q->top);
        // Prints only the places in use, with their real positions in data, so free room at the
        // front shows as a first number above 0.
        for (int k = q->bottom; k <= q->top; ++k)
            kd::qix::say("%*sdata(%d): bix(%u)\n", indent + 2, "", k, q->data[k]);
    }
}

} // namespace

/* The operation record: the tree's root and the state of the operation in
 * progress. */
struct qix__index_op {
    node_hdr *root;
    // Set to 1 by an add that split the root, and back to 0 when the next add begins.
    int split;
    int status; /* 0, or 2 after an allocation failure */
    int key;
    // The extent of the latest add or removal, or the result of the latest successful extract.
    qix__extent_el element;
    node_hdr *result;
    node_hdr *sibling;
};

namespace
{

constexpr int kStatusNoMemory = 2;

int failed(qix__index_t *tree)
{
    // An add that stopped halfway may have lost starts, so everything is thrown away. The record
    // itself remains for the owner to pass to qix__index_delete.
    qix__index_clear(tree);
    tree->status = kStatusNoMemory;
    return 0;
}

} // namespace

qix__index_t *qix__index_new(void)
{
    // Zeroed memory is already a valid empty tree, with a null root and status 0. Null means no
    // memory.
    return static_cast<qix__index_t *>(kd::qix::alloc_zeroed(kOpTag, sizeof(qix__index_t)));
}

int qix__index_add(qix__index_t *tree, const qix__extent_el *extent)
{
    int key = static_cast<int>(extent->length);
    tree->key = key;
    tree->element = *extent;
    tree->split = 0;
    // The first extent makes a single leaf the root; branches appear only once a full root splits.
    if (tree->root == nullptr) {
        node_hdr *leaf = node_new(false, kLeafNewTag);
        if (leaf == nullptr) return failed(tree);
        insert_at<leaf_entry>(leaf, 0, leaf_entry{key, 0, extent->start, nullptr});
        tree->root = leaf;
        return 1;
    }
    node_hdr *sibling = nullptr;
    if (add_into(tree->root, key, extent->start, &sibling) != Result::ok) return failed(tree);
    // A sibling that comes back from the top means the root itself was split, and the tree must
    // gain a level.
    if (sibling == nullptr) return 1;
    tree->split = 1;
    tree->sibling = sibling;
    node_hdr *root = node_new(true, kBranchNewTag);
    if (root == nullptr) {
        // Not yet part of the tree, so it is freed separately from what failed clears.
        node_free(sibling);
        return failed(tree);
    }
    // The old root keeps the smaller lengths and so must come first, since branch_search expects
    // rising keys.
    insert_at<branch_entry>(root, 0, branch_entry{tree->root->key, tree->root});
    insert_at<branch_entry>(root, 1, branch_entry{sibling->key, sibling});
    tree->root = root;
    tree->sibling = nullptr;
    return 1;
}

int qix__index_extract(qix__index_t *tree, qix__extent_el *request)
{
    tree->key = static_cast<int>(request->length);
    // Set before the search so that it doubles as the answer for no fit: the call still returns 1
    // and the caller checks start.
    request->start = QIX_EXTENT_NONE;
    if (tree->root == nullptr) return 1;
    uint32_t start = QIX_EXTENT_NONE;
    node_hdr *root = nullptr;
    take_from(tree->root, tree->key, Take::best_fit, &start, &root);
    if (start == QIX_EXTENT_NONE) return 1;
    tree->root = root;
    // Only the start is filled in and length stays as requested, though the extent may be longer.
    // It has left the index as a whole, so the caller must add back what it does not use.
    request->start = start;
    tree->element = *request;
    return 1;
}

int qix__index_remove(qix__index_t *tree, const qix__extent_el *extent)
{
    tree->key = static_cast<int>(extent->length);
    tree->element = *extent;
    // Returns 0 when no extent with exactly this length and start is held, an empty tree included;
    // the tree is then unchanged.
    if (tree->root == nullptr) return 0;
    uint32_t start = extent->start;
    node_hdr *root = nullptr;
    if (take_from(tree->root, tree->key, Take::exact, &start, &root) != Result::ok) return 0;
    tree->root = root;
    return 1;
}

void qix__index_clear(qix__index_t *tree)
{
    // Frees all nodes and queues but keeps the record, so the tree can be filled again.
    node_free(tree->root);
    tree->root = nullptr;
}

void qix__index_delete(qix__index_t *tree)
{
    // Null is accepted, which lets the table's owner call this after the index has already been
    // dropped.
    if (tree == nullptr) return;
    qix__index_clear(tree);
    kd::qix::release(kOpTag, tree);
}

void qix__index_dump(qix__index_t *tree, int indent)
{
    if (tree != nullptr && tree->root != nullptr) dump_node(tree->root, indent);
}
