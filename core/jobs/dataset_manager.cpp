/* The dataset manager's module init and term, and the items of a tree. */
#include "core/jobs/dataset_manager.h"
#include "core/jobs/internal/dataset_manager_internal.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/catalog/catalog_database.h"
#include "core/catalog/database_ids.h"
#include "core/config/configuration.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "platform/files/file_io.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"

namespace
{

// Keeps the items of a dataset as a tree of heap records, each linked to its parent, its
// neighbours and its first and last child. An item is allocated at the exact size of its text,
// then linked beside or below an anchor; freeing unlinks it first and then releases its whole
// subtree. The walk, search and copy helpers rely on those links agreeing in both directions. The
// depth and item limits are read from the environment at init and held in the module's state.
const er_table_row qds_error_table[] = {QDS_ERRORS(ER_TABLE_ROW){0, nullptr}};

// The defaults stand until init replaces them with what the environment gives.
struct QdsState {
    kd::qds::Limits limits{QDS_MAX_DEPTH_DEFAULT, QDS_MAX_ITEMS_DEFAULT};
};
using QdsModule = kd::Module<QdsState, TLS_CONSUMER_QDS, QDS_VERSION>;

// The tag given when a block is allocated is given again when it is freed, so both sides must use
// these constants.
constexpr char kItemTag[] = "CVqds/item";
constexpr char kVolumeSetTag[] = "CVqds/volume set";

struct KindRow {
    const char *words;
    const char *optional_words; // null when the kind has no optional form
};
// Indexed directly by kind, so the rows must stay in the order of the kind numbers. Row 0 is a
// filler, as kinds start at 1; a row left out at the end would become null words without a compile
// error.
const KindRow kKinds[QDS_KIND_MAX + 1] = {
    {nullptr, nullptr},
    {"dataset", nullptr},
    {"include host", nullptr},
    {"include dataset", "include optional dataset"},
    {"include leaf", nullptr},
    {"include all filesystems", nullptr},
    {"include local filesystems", nullptr},
    {"include remote filesystems", nullptr},
    {"include path", nullptr},
    {"exclude path", nullptr},
    {"include catalog", nullptr},
    {"cross local mountpoints", nullptr},
    {"cross remote mountpoints", nullptr},
    {"cross all mountpoints", nullptr},
    {"include name", nullptr},
    {"exclude name", nullptr},
    {"exclude tervane database files", nullptr},
    {"exclude file", nullptr},
    {"exclude dir", nullptr},
    {"include pathlist", "include optional pathlist"},
    {"before backup", "before backup optional"},
    {"after backup", "after backup optional"},
    {"include database", nullptr},
    {"define database", nullptr},
    {"like database", nullptr},
    {"setenv", nullptr},
    {"unsetenv", nullptr},
    {"use command", nullptr},
    {"useonly arguments", nullptr},
    {"use arguments", nullptr},
    {"drop arguments", nullptr},
    {"drop all arguments", nullptr},
    {"login as", nullptr},
    {"backup priority", nullptr},
};

// Closes the gap that item leaves. Where it has no neighbour on one side, the parent's first or
// last child moves instead: taking A out of A, B, C makes B the first child. An item without a
// parent only has its neighbours joined. Its own children stay attached, and the cleared links let
// it be connected again.
void unlink_item(qds_item *item)
{
    if (item->prev != nullptr) item->prev->next = item->next;
    else if (item->parent != nullptr) item->parent->first_child = item->next;
    if (item->next != nullptr) item->next->prev = item->prev;
    else if (item->parent != nullptr) item->parent->last_child = item->prev;
    item->next = item->prev = item->parent = nullptr;
}

// Frees what the item owns, then the item; the text lies in the same block and goes with it. Links
// are not touched, so the caller must already have detached it and dealt with its children.
void release_one(qds_item *item)
{
    if (item->volume_set != nullptr) mm__free(kVolumeSetTag, item->volume_set);
    tx__free_text_list(&item->volumes);
    tx__free_text_list(&item->volume_tags);
    mm__free(kItemTag, item);
}

// Frees item and its subtree leaf by leaf, so no depth of tree can
// exhaust the stack.
void release(qds_item *item)
{
    qds_item *i = item;
    for (;;) {
        // Going down by first children means the leaf reached is the first child of its parent, so
        // detaching it needs only the parent's first_child and the next sibling.
        while (i->first_child != nullptr)
            i = i->first_child;
        // Back at the top with no children left. The item's own siblings are never visited, so it
        // must be unlinked before the call if it has any.
        if (i == item) break;
        qds_item *parent = i->parent;
        qds_item *next = i->next;
        parent->first_child = next;
        if (next != nullptr) next->prev = nullptr;
        else parent->last_child = nullptr;
        release_one(i);
        // A parent whose last child has gone is now a leaf itself. For R with children A and B,
        // where A holds x, the order is x, A, B, R.
        i = next != nullptr ? next : parent;
    }
    release_one(item);
}

// A positive number from the environment, else fallback.
long setting(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole string must be a number: 12x, 0 and -5 all give the fallback. The upper bound lets
    // the caller narrow the result to int without loss.
    return end != nullptr && *end == '\0' && n > 0 && n <= INT32_MAX ? n : fallback;
}

} // namespace

int qds__init(void)
{
    return QdsModule::init([](QdsState &s) {
        // Read here and not at each use, so a later change of the environment does not reach
        // limits() while this state lives.
        s.limits.max_depth = static_cast<int>(setting("KDDSMAXDEPTH", QDS_MAX_DEPTH_DEFAULT));
        s.limits.max_items = setting("KDDSMAXITEMS", QDS_MAX_ITEMS_DEFAULT);
        mm__init();
        fs__init();
        er__init();
        ti__init();
        tx__init();
        uu__init();
        qdb__init();
        qdbs__init();
        qho__init();
        qob__init();
        qor__init();
        cvcf__init();
        cvd__init();
        cvu__init();
        er__register("qds", "KD dataset mgr", qds_error_table);
    });
}

void qds__term(void)
{
    // Ends the modules in exactly the reverse order of qds__init, so each one ends before those
    // started ahead of it. A module added to one list belongs at the mirrored place in the other.
    QdsModule::term([](QdsState &) {
        cvu__term();
        cvd__term();
        cvcf__term();
        qor__term();
        qob__term();
        qho__term();
        qdbs__term();
        qdb__term();
        uu__term();
        tx__term();
        ti__term();
        er__term();
        fs__term();
        mm__term();
    });
}

// Without an init there is no state, and the defaults are returned.
kd::qds::Limits kd::qds::limits()
{
    QdsState *s = QdsModule::state();
    return s != nullptr ? s->limits : Limits{QDS_MAX_DEPTH_DEFAULT, QDS_MAX_ITEMS_DEFAULT};
}

// Goes to the first child, else climbs until some ancestor has a next sibling. Reaching stop ends
// the walk before its siblings are looked at, so a subtree is walked by passing its root as stop:
// S with children A and B, where A holds x, gives A, x, B, then null. With a null stop the walk
// goes on through the top-level siblings.
const qds_item *kd::qds::next_preorder(const qds_item *i, const qds_item *stop)
{
    if (i->first_child != nullptr) return i->first_child;
    for (; i != nullptr && i != stop; i = i->parent)
        if (i->next != nullptr) return i->next;
    return nullptr;
}

// Asking for the optional form of a kind that has none gives its ordinary words. Null means the
// kind is out of range.
const char *kd::qds::kind_words(int kind, bool optional)
{
    if (kind < 1 || kind > QDS_KIND_MAX) return nullptr;
    const KindRow &r = kKinds[kind];
    return optional && r.optional_words != nullptr ? r.optional_words : r.words;
}

// The ranges depend on the numeric order of the kinds: one inserted between two bounds becomes a
// statement with no change here. The same holds for is_section.
bool kd::qds::is_statement(int kind)
{
    return kind == QDS_EXCLUDE_PATH || (kind >= QDS_CROSS_LOCAL && kind <= QDS_EXCLUDE_DIR) ||
           kind == QDS_BEFORE_BACKUP || kind == QDS_AFTER_BACKUP ||
           (kind >= QDS_SETENV && kind <= QDS_LOGIN_AS);
}

bool kd::qds::is_section(int kind)
{
    return (kind >= QDS_INCLUDE_ALL_FS && kind <= QDS_INCLUDE_PATH) ||
           kind == QDS_INCLUDE_PATHLIST || kind == QDS_INCLUDE_DATABASE ||
           kind == QDS_BACKUP_PRIORITY;
}

// Looks at direct children only and returns the first match. The optional flag is part of the
// match, so an optional and a required child with the same text are different items.
qds_item *kd::qds::find_child(const qds_item *parent, int kind, const char *text, bool optional)
{
    for (qds_item *c = parent->first_child; c != nullptr; c = c->next)
        if (c->kind == kind && (c->optional != 0) == optional && std::strcmp(c->text, text) == 0)
            return c;
    return nullptr;
}

// Copies the wording and origin of an item, without its children, sizes, results or volumes;
// qds__copy_item carries those results and volumes too. The parent owns the new item, and copy
// only points at it.
bool kd::qds::append_copy(qds_item *parent, const qds_item *item, qds_item **copy, int *err)
{
    qds_item *c = nullptr;
    if (!qds__create_item(item->kind, item->text, QDS_PLACE_LAST_CHILD, parent, &c, err))
        return false;
    c->line = item->line;
    c->optional = item->optional;
    c->generated = item->generated;
    if (copy != nullptr) *copy = c;
    return true;
}

// The search starts with item itself. The result points into the dataset item's own text, so it is
// valid only as long as that item.
const char *kd::qds::dataset_name_of(const qds_item *item)
{
    for (const qds_item *i = item; i != nullptr; i = i->parent)
        if (i->kind == QDS_DATASET) return i->text;
    return "";
}

int qds__create_item(int kind, const char *text, int mode, qds_item *anchor, qds_item **item,
                     int *err)
{
    *err = 0;
    if (item != nullptr) *item = nullptr;
    if (kind < 1 || kind > QDS_KIND_MAX) return kd::qds::fail(err, QDS_ERR_BAD_ITEM_TYPE);
    // Checked before anything is allocated, so this failure has nothing to undo.
    if (mode != QDS_PLACE_NONE && anchor == nullptr) return kd::qds::fail(err, QDS_ERR_NO_ATTACHMENT);
    size_t n = text != nullptr ? std::strlen(text) : 0;
    // Header, text and terminator share one block. The total must fit the 16-bit record_size, so
    // the longest text is 65535 less the text's offset and the terminator.
    size_t total = offsetof(qds_item, text) + n + 1;
    if (total > UINT16_MAX) return kd::qds::fail(err, QDS_ERR_LINE_TOO_LONG);
    // Zeroed memory gives null links, which qds__connect_item demands, and null owned pointers,
    // which release can handle at any point.
    auto *it = static_cast<qds_item *>(mm__calloc(kItemTag, 1, static_cast<int>(total)));
    if (it == nullptr) return kd::qds::fail(err, QDS_ERR_NO_MEMORY);
    it->record_size = static_cast<uint16_t>(total);
    it->kind = kind;
    it->size = QDS_SIZE_NOT_SET;
    if (n > 0) std::memcpy(it->text, text, n);
    it->text[n] = '\0';
    // A refused connect has changed no link, so the new item can be released without unlinking.
    if (mode != QDS_PLACE_NONE && !qds__connect_item(it, mode, anchor, err)) {
        release(it);
        return 0;
    }
    if (item != nullptr) *item = it;
    return 1;
}

// Takes only an item with no parent and no neighbours, so one already in a tree must be unlinked
// first. Its children come along unchanged. Every refusal happens before the first link is
// written.
int qds__connect_item(qds_item *item, int mode, qds_item *anchor, int *err)
{
    *err = 0;
    if (anchor == nullptr) return kd::qds::fail(err, QDS_ERR_NO_ATTACHMENT);
    if (item == nullptr || item->parent != nullptr || item->next != nullptr ||
        item->prev != nullptr || item == anchor)
        return kd::qds::fail(err, QDS_ERR_INCONSISTENT_USAGE);
    switch (mode) {
    case QDS_PLACE_BEFORE:
        item->parent = anchor->parent;
        item->next = anchor;
        item->prev = anchor->prev;
        // The old neighbour is reached through anchor->prev, so it must be updated before that
        // link is overwritten. Beside an anchor without a parent, the item joins the top level.
        if (anchor->prev != nullptr) anchor->prev->next = item;
        else if (anchor->parent != nullptr) anchor->parent->first_child = item;
        anchor->prev = item;
        return 1;
    case QDS_PLACE_AFTER:
        item->parent = anchor->parent;
        item->prev = anchor;
        item->next = anchor->next;
        if (anchor->next != nullptr) anchor->next->prev = item;
        else if (anchor->parent != nullptr) anchor->parent->last_child = item;
        anchor->next = item;
        return 1;
    case QDS_PLACE_FIRST_CHILD:
        item->parent = anchor;
        item->next = anchor->first_child;
        // With no children yet, the item becomes both first and last child. Its prev is already
        // null by the check above.
        if (anchor->first_child != nullptr) anchor->first_child->prev = item;
        else anchor->last_child = item;
        anchor->first_child = item;
        return 1;
    case QDS_PLACE_LAST_CHILD:
        item->parent = anchor;
        item->prev = anchor->last_child;
        if (anchor->last_child != nullptr) anchor->last_child->next = item;
        else anchor->first_child = item;
        anchor->last_child = item;
        return 1;
    default:
        return kd::qds::fail(err, QDS_ERR_INCONSISTENT_USAGE);
    }
}

int qds__free_item(qds_item *item, int *err)
{
    *err = 0;
    if (item == nullptr) return 1;
    // Unlinking comes first, so that no parent or sibling is left pointing at freed memory.
    unlink_item(item);
    release(item);
    return 1;
}

// Frees item and the siblings after it, not those before: called with B in A, B, C it leaves A.
// The next link is read ahead because freeing clears it.
int qds__free_all_sibs(qds_item *item, int *err)
{
    *err = 0;
    while (item != nullptr) {
        qds_item *next = item->next;
        qds__free_item(item, err);
        item = next;
    }
    return 1;
}

// Copies one item without its children and leaves it unconnected, for the caller to place or free.
// The volume set and both lists are duplicated, since each item frees its own.
int qds__copy_item(const qds_item *item, qds_item **copy, int *err)
{
    *copy = nullptr;
    qds_item *c = nullptr;
    if (!qds__create_item(item->kind, item->text, QDS_PLACE_NONE, nullptr, &c, err)) return 0;
    c->line = item->line;
    c->optional = item->optional;
    c->generated = item->generated;
    c->size = item->size;
    c->code = item->code;
    c->exit_code = item->exit_code;
    c->file_number = item->file_number;
    c->level = item->level;
    c->attempts = item->attempts;
    c->data_failures = item->data_failures;
    bool ok = true;
    if (item->volume_set != nullptr) {
        c->volume_set = tx__malloc_and_copy(kVolumeSetTag, item->volume_set);
        ok = c->volume_set != nullptr;
    }
    if (ok && item->volumes != nullptr) ok = tx__copy_text_list(item->volumes, &c->volumes, err);
    if (ok && item->volume_tags != nullptr)
        ok = tx__copy_text_list(item->volume_tags, &c->volume_tags, err);
    // Fields not yet copied are still null, so release frees just what was made. The caller sees a
    // lack of memory whichever copy failed.
    if (!ok) {
        release(c);
        return kd::qds::fail(err, QDS_ERR_NO_MEMORY);
    }
    *copy = c;
    return 1;
}
