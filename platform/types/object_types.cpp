// Object type registry: types, traits and their associations per thread.
#include "platform/types/object_types.h"

#include <cstdint>
#include <cstring>

#include "platform/internal/error_return.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"

namespace
{

// The closing {0, nullptr} row marks the end of the table, which er__register is handed without a
// count.
const er_table_row kErrorTable[] = {OB_ERRORS(ER_TABLE_ROW){0, nullptr}};

// Arrays grow by fixed steps, not by doubling: the type table holds 20, then 40, then 60 entries.
constexpr int kTableGrowth = 20;    // type table entries
constexpr int kAssocGrowth = 20;    // associations of a trait
constexpr int kTypeTraitGrowth = 8; // traits a type provides

const char kTraitTag[] = "FSPob/traitentry";
const char kAssocFirstTag[] = "FSPob/associnitty";
const char kAssocTag[] = "FSPob/assocty";
const char kTypeTag[] = "FSPob/typeentry";
const char kTableFirstTag[] = "FSPob/initmlist";
const char kTableTag[] = "FSPob/mlist";

// The rows follow OB_BASIC_NEW, OB_BASIC_DELETE and OB_BASIC_DUMP, because those constants index
// every type's function table. ob__associate_trait compares the argument counts 2, 1, 1 with the
// table it is given.
const ob__func_desc kBasicDesc[OB_BASIC_FUNCTIONS] = {
    {"ob__new", nullptr, 2},
    {"ob__delete", nullptr, 1},
    {"ob__dump", nullptr, 1},
};

// One type's way of providing the trait that holds this entry. The table belongs to the caller and
// is not freed here.
struct Association {
    int type;
    const ob__func *table;
};

} // namespace

// The trait's side of each link: assoc lists the types that provide it. The matching TypeEntry
// lists the trait in turn, and both lists must change together.
struct ob__trait {
    ob__trait *next;
    const char *name;
    const ob__func_desc *desc;
    int nfuncs;
    int registrations;
    int nassoc;
    int assoc_capacity;
    Association *assoc;
};

namespace
{

// Allocated apart from the table, so that a pointer to it stays valid when the table grows or its
// entries are moved.
struct TypeEntry {
    const char *name;
    int capacity;
    int count;
    ob__trait **traits;
    int registrations;
};

struct TableEntry {
    int number;
    TypeEntry *type;
};

// The registry of one thread. next_number only moves up, so an automatic number that has been
// handed out does not come round again after its type is removed.
struct State {
    ob__trait *basic = nullptr;
    int table_capacity = 0;
    int table_count = 0;
    TableEntry *table = nullptr;
    ob__trait *traits = nullptr;
    int next_number = OB_FIRST_AUTO_TYPE;
};

using ObModule = kd::Module<State, TLS_CONSUMER_OB, OB_VERSION>;

// Null while the module is not initialised on the calling thread, hence the check in each function
// that uses it.
State *state()
{
    return ObModule::state();
}

using kd::set_err;

// Grows an array of `T` by `step` elements; the first allocation and later
// ones carry their own tags.
template <typename T>
bool grow(T *&array, int &capacity, int step, const char *first_tag, const char *tag)
{
    int cap = capacity + step;
    auto *p =
        static_cast<T *>(mm__malloc(array ? tag : first_tag, cap * static_cast<int>(sizeof(T))));
    if (!p) return false;
    if (array) {
        memcpy(p, array, static_cast<size_t>(capacity) * sizeof(T));
        mm__free(tag, array);
    }
    array = p;
    capacity = cap;
    return true;
}

// The result points into the table: growing the table or removing a type makes it stale or lets it
// name another type.
TableEntry *find_type(State *st, int number)
{
    for (int i = 0; i < st->table_count; ++i)
        if (st->table[i].number == number) return &st->table[i];
    return nullptr;
}

const ob__func *table_of(const ob__trait *trait, int type)
{
    for (int i = 0; i < trait->nassoc; ++i)
        if (trait->assoc[i].type == type) return trait->assoc[i].table;
    return nullptr;
}

// Copies the first 32 bits instead of casting the pointer, so the object's own record type and
// alignment do not matter.
int type_of(const void *object)
{
    int32_t t;
    memcpy(&t, object, sizeof(t));
    return t;
}

// The index is not range-checked, so callers pass one of the OB_BASIC_ constants. Null covers both
// a type without the basic trait and an empty slot in its table.
ob__fn basic_function(const void *object, int index)
{
    State *st = state();
    if (!st || !st->basic || !object) return nullptr;
    const ob__func *table = table_of(st->basic, type_of(object));
    return table ? table[index].function : nullptr;
}

// Fills the gap with the last entry, so the order of associations is not kept: removing 1024 from
// 1024, 1025, 1026 leaves 1026, 1025.
bool remove_association(ob__trait *trait, int type)
{
    for (int i = 0; i < trait->nassoc; ++i) {
        if (trait->assoc[i].type == type) {
            trait->assoc[i] = trait->assoc[--trait->nassoc];
            return true;
        }
    }
    return false;
}

// Frees the list of traits but not the traits, which the registry owns. The name stays with
// whoever registered it.
void free_type(TypeEntry *type)
{
    if (type->traits) mm__free(kTypeTag, type->traits);
    mm__free(kTypeTag, type);
}

void free_trait(ob__trait *trait)
{
    if (trait->assoc) mm__free(kAssocTag, trait->assoc);
    mm__free(kTraitTag, trait);
}

} // namespace

int ob__init(void)
{
    return ObModule::init([](State &st) {
        mm__init();
        er__init();
        er__register("zid.ob", "ZID object manager", kErrorTable);
        int e = 0;
        // ob__register_trait finds the registry through state(), so the state must already be
        // reachable while this callback runs. This registration is the module's own; callers who
        // register the same name add to its count.
        st.basic = ob__register_trait(OB_BASIC_TRAIT, kBasicDesc, OB_BASIC_FUNCTIONS, &e);
    });
}

void ob__term(void)
{
    ObModule::term([](State &st) {
        // The state goes away with this term, so whatever is still registered is
        // released with it rather than lost.
        for (int i = 0; i < st.table_count; ++i)
            free_type(st.table[i].type);
        if (st.table) mm__free(kTableTag, st.table);
        st.table = nullptr;
        st.table_count = st.table_capacity = 0;
        // Registration counts and associations are ignored here, since types and traits go
        // together. Memory is released before mm__term, and the modules end in the reverse order
        // of ob__init.
        while (ob__trait *t = st.traits) {
            st.traits = t->next;
            free_trait(t);
        }
        st.basic = nullptr;
        er__term();
        mm__term();
    });
}

ob__trait *ob__register_trait(const char *name, const ob__func_desc *desc, int nfuncs, int *err)
{
    set_err(err, 0);
    State *st = state();
    if (!st || !name) {
        set_err(err, OB_ERR_TYPE_NOT_FOUND);
        return nullptr;
    }
    for (ob__trait *t = st->traits; t; t = t->next) {
        if (strcmp(t->name, name) == 0) {
            // The desc and nfuncs of a repeated registration are ignored; the first caller's stay
            // in force. A caller can thus pass a null desc just to get hold of an existing trait.
            ++t->registrations;
            return t;
        }
    }
    auto *t =
        static_cast<ob__trait *>(mm__calloc(kTraitTag, 1, static_cast<int>(sizeof(ob__trait))));
    if (!t) {
        set_err(err, OB_ERR_NO_MEMORY);
        return nullptr;
    }
    t->name = name;
    t->desc = desc;
    t->nfuncs = nfuncs;
    t->registrations = 1;
    t->next = st->traits;
    st->traits = t;
    return t;
}

int ob__unregister_trait(ob__trait *trait, int *err)
{
    set_err(err, 0);
    State *st = state();
    if (!st || !trait) return set_err(err, OB_ERR_TYPE_NOT_FOUND);
    // Tested before the count is lowered, so a trait in use refuses even a removal that would not
    // be the last, and its count is unchanged.
    if (trait->nassoc > 0) return set_err(err, OB_ERR_TRAIT_IN_USE);
    // Each registration holds the trait; it goes when the last one lets go.
    if (--trait->registrations > 0) return 1;
    for (ob__trait **p = &st->traits; *p; p = &(*p)->next) {
        if (*p == trait) {
            *p = trait->next;
            break;
        }
    }
    // Without the basic trait, ob__new returns null and ob__delete and ob__dump return 0, instead
    // of following a freed pointer.
    if (st->basic == trait) st->basic = nullptr;
    free_trait(trait);
    return 1;
}

int ob__register_type(const char *name, int number, int *err)
{
    set_err(err, 0);
    State *st = state();
    if (!st || !name) return set_err(err, OB_ERR_TYPE_NOT_FOUND);
    // The first entry that clashes decides the error. With "first" as 1024 and "second" as 1025,
    // asking for "first" with 1025 stops at the name, while "second" with 1024 stops at the
    // number.
    for (int i = 0; i < st->table_count; ++i) {
        TableEntry &e = st->table[i];
        if (strcmp(e.type->name, name) == 0) {
            if (number != 0 && number != e.number) return set_err(err, OB_ERR_DUPLICATE_NAME);
            ++e.type->registrations;
            return e.number;
        }
        if (number != 0 && e.number == number) return set_err(err, OB_ERR_DUPLICATE_NUMBER);
    }
    if (number == 0) {
        // Skip numbers that a caller took explicitly.
        while (find_type(st, st->next_number))
            ++st->next_number;
        number = st->next_number;
    }
    if (st->table_count == st->table_capacity &&
        !grow(st->table, st->table_capacity, kTableGrowth, kTableFirstTag, kTableTag))
        return set_err(err, OB_ERR_NO_MEMORY);
    auto *type =
        static_cast<TypeEntry *>(mm__calloc(kTypeTag, 1, static_cast<int>(sizeof(TypeEntry))));
    if (!type) return set_err(err, OB_ERR_NO_MEMORY);
    type->name = name;
    type->registrations = 1;
    // Moved on only after both allocations succeeded, so a failure does not use up a number. An
    // explicit number equal to next_number moves it too; a higher one, say 1030 when next_number
    // is 1026, is stepped over by the loop above once it is reached.
    if (number == st->next_number) ++st->next_number;
    st->table[st->table_count++] = {number, type};
    return number;
}

int ob__unregister_type(int number, int *err)
{
    set_err(err, 0);
    State *st = state();
    TableEntry *e = st ? find_type(st, number) : nullptr;
    if (!e) return set_err(err, OB_ERR_TYPE_NOT_FOUND);
    // Saved first, because the last table entry is about to overwrite *e.
    TypeEntry *type = e->type;
    if (--type->registrations > 0) return 1;
    *e = st->table[--st->table_count];
    int ok = 1;
    // Carries on after a missing association, so that no other trait keeps a reference to the
    // removed number.
    for (int i = 0; i < type->count; ++i)
        if (!remove_association(type->traits[i], number)) ok = set_err(err, OB_ERR_INCONSISTENT);
    free_type(type);
    return ok;
}

int ob__associate_trait(int number, ob__trait *trait, const ob__func *table, int nfuncs, int *err)
{
    set_err(err, 0);
    State *st = state();
    TableEntry *e = st ? find_type(st, number) : nullptr;
    if (!e || !trait) return set_err(err, OB_ERR_TYPE_NOT_FOUND);
    if (nfuncs != trait->nfuncs) return set_err(err, OB_ERR_FUNCTION_COUNT);
    for (int i = 0; i < nfuncs; ++i)
        if (!table || table[i].nargs != trait->desc[i].nargs)
            return set_err(err, OB_ERR_ARGUMENT_COUNT);
    if (table_of(trait, number)) return set_err(err, OB_ERR_DUPLICATE_ASSOCIATION);
    TypeEntry *type = e->type;
    // Both arrays get their room before either is written. If the second growth fails, the first
    // merely has spare capacity and neither side records a half-made link.
    if (trait->nassoc == trait->assoc_capacity &&
        !grow(trait->assoc, trait->assoc_capacity, kAssocGrowth, kAssocFirstTag, kAssocTag))
        return set_err(err, OB_ERR_NO_MEMORY);
    if (type->count == type->capacity &&
        !grow(type->traits, type->capacity, kTypeTraitGrowth, kTypeTag, kTypeTag))
        return set_err(err, OB_ERR_NO_MEMORY);
    trait->assoc[trait->nassoc++] = {number, table};
    type->traits[type->count++] = trait;
    return 1;
}

ob__fn ob__lookup(ob__trait *trait, int index, const void *object, int *err)
{
    set_err(err, 0);
    if (!trait || !object) {
        set_err(err, OB_ERR_TYPE_NOT_FOUND);
        return nullptr;
    }
    const ob__func *table = table_of(trait, type_of(object));
    if (!table) {
        set_err(err, OB_ERR_TYPE_NOT_FOUND);
        return nullptr;
    }
    // A null slot is accepted when the table is associated and is reported only here, when someone
    // asks for it.
    if (index < 0 || index >= trait->nfuncs || !table[index].function) {
        set_err(err, OB_ERR_NO_FUNCTION);
        return nullptr;
    }
    return table[index].function;
}

void *ob__new(int number, void *arg)
{
    State *st = state();
    if (!st || !st->basic) return nullptr;
    const ob__func *table = table_of(st->basic, number);
    if (!table || !table[OB_BASIC_NEW].function) return nullptr;
    void *object = reinterpret_cast<ob__new_fn>(table[OB_BASIC_NEW].function)(number, arg);
    if (object) {
        // Written after the type's own function returns, so whatever that function put there is
        // replaced. The object must have at least these four bytes at its start.
        int32_t t = number;
        memcpy(object, &t, sizeof(t));
    }
    return object;
}

int ob__delete(void *object)
{
    ob__fn f = basic_function(object, OB_BASIC_DELETE);
    return f ? reinterpret_cast<ob__delete_fn>(f)(object) : 0;
}

int ob__dump(void *object)
{
    ob__fn f = basic_function(object, OB_BASIC_DUMP);
    return f ? reinterpret_cast<ob__dump_fn>(f)(object) : 0;
}

// The name returned is the pointer given at registration, not a copy, so it lasts as long as the
// registrant keeps it.
const char *ob__typename(const void *object)
{
    if (!object) return "<NULL pointer>";
    State *st = state();
    TableEntry *e = st ? find_type(st, type_of(object)) : nullptr;
    return e ? e->type->name : "<unregistered type>";
}
