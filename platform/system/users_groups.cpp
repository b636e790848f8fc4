// Users and groups: id blocks, account lookups, the name cache and the
// identity of the current process.
#include "platform/system/users_groups.h"
#include "platform/system/internal/users_groups_internal.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/internal/error_return.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"

namespace
{

// Entries in one block; when the newest block is full, another is chained in front of it.
constexpr int kBlockEntries = 20;

// Rows come from UG_ERRORS alone, so the codes in UG_ERRORS_WITHOUT_TEXT are absent here. The null
// row closes the table.
const er_table_row kErrorTable[] = {UG_ERRORS(ER_TABLE_ROW){0, nullptr}};

// A block is released with the tag it was allocated with: kIdTag for ids given to callers and the
// process ids, kCacheIdTag for the copies inside the cache, kBlockTag for the entry blocks.
const char kIdTag[] = "FSPug/user or group id";
const char kCacheIdTag[] = "FSPug/NT user or group id";
const char kBlockTag[] = "FSPug/user or group id block";

// Entries are appended and never moved or removed singly, so a pointer to one stays valid until
// free_part. Only the first used entries are filled.
struct Block {
    Block *next;
    int used;
    ug__cache_entry entries[kBlockEntries];
};

} // namespace

// All zero is the valid empty state, which is how parts are created and reset.
struct ug__cache_part {
    Block *blocks; // newest first
    // Points into the blocks above; unused slots are null. A hit reorders these pointers only, not
    // the entries.
    ug__cache_entry *mru[3];
};

namespace
{

// Per-thread data of the module. The ids are blocks owned here, and cache is indexed by kind - 1,
// so users are at 0 and groups at 1.
struct State {
    ug__id *real_uid = nullptr;
    ug__id *real_gid = nullptr;
    ug__id *effective_uid = nullptr;
    ug__id *effective_gid = nullptr;
    ug__cache_part cache[2] = {};
};

using UgModule = kd::Module<State, TLS_CONSUMER_UG, UG_VERSION>;

// Can be null when the thread has no module state, so callers test the result.
State *state()
{
    return UgModule::state();
}

using kd::set_err;

// Size of an id block with length identifier bytes. At least one byte is counted because
// ug__make_id writes bytes[0] even for an empty id. With a 4-byte int, a numeric id takes 8 + 4 =
// 12 bytes and an empty one 9.
int id_bytes(int length)
{
    return static_cast<int>(offsetof(ug__id, bytes)) + (length > 0 ? length : 1);
}

// Duplicates header and bytes in one go, relying on id->length matching the real allocation. The
// caller owns the copy; null means no memory.
ug__id *copy_id(const char *tag, const ug__id *id)
{
    auto *c = static_cast<ug__id *>(mm__malloc(tag, id_bytes(id->length)));
    if (c) memcpy(c, id, static_cast<size_t>(id_bytes(id->length)));
    return c;
}

// Compares the kind too, unlike ug__ideq.
bool same_id(const ug__id *a, const ug__id *b)
{
    return a->kind == b->kind && a->length == b->length &&
           memcmp(a->bytes, b->bytes, static_cast<size_t>(a->length)) == 0;
}

bool valid_kind(int kind)
{
    return kind == UG_KIND_USER || kind == UG_KIND_GROUP;
}

// Runs one of the reentrant account look-ups with a buffer that grows while
// the call asks for more room; lookup(buffer) returns the call's result and
// sets found. 1 found, 0 no such account, -1 a system failure with *sys set.
template <typename Lookup> int account_lookup(Lookup lookup, int *sys)
{
    // The buffer starts at 1024 bytes and doubles on ERANGE.
    std::vector<char> buf(1024);
    for (;;) {
        bool found = false;
        int rc = lookup(buf, found);
        // Growth ends at 1 MiB, reached after ten doublings. An ERANGE at that size falls through
        // and is reported as a system failure, so the loop cannot run forever.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (found) return 1;
        // The system may signal a missing account either by 0 without a record or by one of these
        // codes, so they count as "no such account" and not as failures.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return 0;
        *sys = rc;
        return -1;
    }
}

// Looks an account up by number; 1 found (name copied), 0 no such account,
// -1 a system failure with *sys set.
int name_of_number(int kind, unsigned number, std::vector<char> &name, int *sys)
{
    return account_lookup(
        [&](std::vector<char> &buf, bool &found) {
            // Will point into buf, which is gone once account_lookup returns, so the text has to
            // be copied out inside the lambda.
            const char *text = nullptr;
            int rc;
            if (kind == UG_KIND_USER) {
                struct passwd pw, *res = nullptr;
                rc = getpwuid_r(static_cast<uid_t>(number), &pw, buf.data(), buf.size(), &res);
                if (rc == 0 && res) text = res->pw_name;
            } else {
                struct group gr, *res = nullptr;
                rc = getgrgid_r(static_cast<gid_t>(number), &gr, buf.data(), buf.size(), &res);
                if (rc == 0 && res) text = res->gr_name;
            }
            if (text) {
                // The extra byte takes the terminator along, so name.data() can be used as a C
                // string.
                name.assign(text, text + strlen(text) + 1);
                found = true;
            }
            return rc;
        },
        sys);
}

// The same by name: 1 found (*number set), 0 no such account, -1 failure.
int number_of_name(int kind, const char *name, unsigned *number, int *sys)
{
    return account_lookup(
        [&](std::vector<char> &buf, bool &found) {
            int rc;
            if (kind == UG_KIND_USER) {
                struct passwd pw, *res = nullptr;
                rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &res);
                if (rc == 0 && res) {
                    // The number is copied by value, so nothing refers to the buffer afterwards.
                    found = true;
                    *number = res->pw_uid;
                }
            } else {
                struct group gr, *res = nullptr;
                rc = getgrnam_r(name, &gr, buf.data(), buf.size(), &res);
                if (rc == 0 && res) {
                    found = true;
                    *number = res->gr_gid;
                }
            }
            return rc;
        },
        sys);
}

int make_number_id(int kind, unsigned number, ug__id **id, int *err)
{
    // The fixed-width copy makes the id exactly 4 bytes long, the only length ug__get_name_from_id
    // treats as an account number.
    uint32_t n = number;
    return ug__make_id(kind, &n, sizeof(n), id, err);
}

int not_found_code(int kind)
{
    return kind == UG_KIND_USER ? UG_ERR_NO_USER : UG_ERR_NO_GROUP;
}

// Copies the whole name or nothing; a name is never cut. size counts the terminator, so "root"
// needs 5. As elsewhere in the module, set_err turns code 0 into the result 1 and an error code
// into 0.
int copy_name(const char *name, char *buffer, int size, int *err)
{
    size_t n = strlen(name) + 1;
    if (!buffer || size < 0 || n > static_cast<size_t>(size))
        return set_err(err, UG_ERR_SMALL_BUFFER);
    memcpy(buffer, name, n);
    return set_err(err, 0);
}

// Releases the blocks and the id copies in them, leaving the part empty and ready for use.
void free_part(ug__cache_part &part)
{
    Block *b = part.blocks;
    while (b) {
        // Read before the block is released, since the link lives inside it.
        Block *next = b->next;
        for (int i = 0; i < b->used; ++i)
            if (b->entries[i].id) mm__free(kCacheIdTag, b->entries[i].id);
        mm__free(kBlockTag, b);
        b = next;
    }
    // Also clears mru, whose pointers would otherwise refer to released entries.
    part = ug__cache_part{};
}

// Moves a matched entry to the front of the most-recently-used list.
ug__cache_entry *promote(ug__cache_part &part, ug__cache_entry *e)
{
    // Already in front, so the order stands.
    if (part.mru[0] == e) return e;
    if (part.mru[1] == e) {
        part.mru[1] = part.mru[0];
    } else {
        // Handles both a match in the last slot and an entry not in the list, shifting from the
        // back so that nothing is overwritten too early. From [A, B, C], C gives [C, A, B] and a
        // new D gives [D, A, B], dropping C from the list but not from its block.
        part.mru[2] = part.mru[1];
        part.mru[1] = part.mru[0];
    }
    part.mru[0] = e;
    return e;
}

// Finds the first entry accepted by match, trying the three recent ones and then each block from
// the newest, and moves it to the front. The block scan is linear and also revisits the recent
// entries.
template <typename Match> ug__cache_entry *search(ug__cache_part &part, Match match)
{
    // promote changes the array being walked, which is fine only because the function returns at
    // once.
    for (ug__cache_entry *e : part.mru)
        if (e && match(e)) return promote(part, e);
    for (Block *b = part.blocks; b; b = b->next)
        for (int i = 0; i < b->used; ++i)
            if (match(&b->entries[i])) return promote(part, &b->entries[i]);
    return nullptr;
}

// Makes only the ids that are missing. Present ones must stay, because ug__real_uid and its
// siblings hand out these very pointers. One that cannot be made stays null, and process_id then
// builds a block on request.
int fill_process_ids(State *st)
{
    int e = 0;
    if (!st->real_uid) make_number_id(UG_KIND_USER, getuid(), &st->real_uid, &e);
    if (!st->effective_uid) make_number_id(UG_KIND_USER, geteuid(), &st->effective_uid, &e);
    if (!st->real_gid) make_number_id(UG_KIND_GROUP, getgid(), &st->real_gid, &e);
    if (!st->effective_gid) make_number_id(UG_KIND_GROUP, getegid(), &st->effective_gid, &e);
    return e == 0;
}

// Shared body of the four id getters; field selects the id in the state. A stored id is lent and
// remains the module's, while the fallback makes a new block that the caller has to release.
// number matters only in the fallback.
int process_id(ug__id *State::*field, int kind, unsigned number, ug__id **id, int *err)
{
    State *st = state();
    if (st && st->*field) {
        if (id) *id = st->*field;
        return set_err(err, 0);
    }
    return make_number_id(kind, number, id, err);
}

// Asks the database each time and does not touch the cache, so it works without module state.
int name_of_process(int kind, unsigned number, char *buffer, int size, int *err)
{
    std::vector<char> name;
    int sys = 0;
    int rc = name_of_number(kind, number, name, &sys);
    // System error numbers are shifted by ER_SYSTEM_BASE to keep them apart from the module's own
    // codes.
    if (rc < 0) return set_err(err, ER_SYSTEM_BASE + sys);
    if (rc == 0) return set_err(err, not_found_code(kind));
    return copy_name(name.data(), buffer, size, err);
}

} // namespace

bool kd::ug::process_in_group(unsigned gid)
{
    // Tested separately because the list from getgroups need not contain the effective group.
    if (getegid() == gid || getgid() == gid) return true;
    // With a size of 0, getgroups only returns the number of supplementary groups.
    int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // The second result replaces the count, so only entries really written are read. If the call
    // fails, n is -1 and the loop does not run.
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == gid) return true;
    return false;
}

bool kd::ug::operator_group(unsigned *gid)
{
    // The operator group is a setting; a group the machine lacks has no members.
    const char *name = getenv("KDOPERATORGROUP");
    // A variable set to the empty string counts as unset.
    if (!name || !*name) name = "backup";
    int sys = 0;
    // A missing group and a failed lookup both give false, and *gid is then left as it was.
    return number_of_name(UG_KIND_GROUP, name, gid, &sys) == 1;
}

int ug__am_i_in_named_group(const char *name)
{
    unsigned gid = 0;
    int sys = 0;
    // Null must be caught before the name reaches the system lookup; an empty name has no members
    // by definition.
    if (name == nullptr || *name == '\0') return 0;
    // Only a result of exactly 1 counts, since a failed lookup returns -1, which would be true as
    // a plain condition.
    return number_of_name(UG_KIND_GROUP, name, &gid, &sys) == 1 && kd::ug::process_in_group(gid)
               ? 1
               : 0;
}

// The lambda holds the one-time setup. Memory and error modules come up first, because the ids are
// allocated through mm__ and the error table is registered through er__.
int ug__init(void)
{
    int version = UgModule::init([](State &) {
        mm__init();
        er__init();
        er__register("zid.ug", "ZID user & group id mgr", kErrorTable);
    });
    // Runs on every call, so an id that could not be made earlier is tried again.
    if (State *st = state()) fill_process_ids(st);
    return version;
}

void ug__term(void)
{
    // The ids and the cache go first because they are returned through mm__free; the error and
    // memory modules are then ended in the reverse order of their start.
    UgModule::term([](State &st) {
        for (ug__id **p : {&st.real_uid, &st.real_gid, &st.effective_uid, &st.effective_gid}) {
            if (*p) mm__free(kIdTag, *p);
            *p = nullptr;
        }
        for (auto &part : st.cache)
            free_part(part);
        er__term();
        mm__term();
    });
}

int ug__make_id(int kind, const void *bytes, int length, ug__id **id, int *err)
{
    // Cleared before the checks, so that every failure leaves the caller with null.
    if (id) *id = nullptr;
    if (!valid_kind(kind)) return set_err(err, UG_ERR_BAD_KIND);
    // Null bytes are accepted only for length 0, the empty id.
    if (length < 0 || length > UG_MAX_ID_LENGTH || (length > 0 && !bytes))
        return set_err(err, UG_ERR_BAD_LENGTH);
    auto *block = static_cast<ug__id *>(mm__malloc(kIdTag, id_bytes(length)));
    if (!block) return set_err(err, UG_ERR_NO_MEMORY);
    block->kind = kind;
    block->length = length;
    // Gives the one spare byte of an empty id a defined value; longer ids overwrite it.
    block->bytes[0] = 0;
    if (length > 0) memcpy(block->bytes, bytes, static_cast<size_t>(length));
    if (id)
        *id = block;
    else
        mm__free(kIdTag, block);
    return set_err(err, 0);
}

// For blocks owned by the caller, such as those from ug__make_id or ug__get_id_from_name. Ids lent
// by ug__find_id or kept as process ids are released by the module.
void ug__free(ug__id *id)
{
    if (id) mm__free(kIdTag, id);
}

// The kind is not compared: user 0 and group 0 are equal here. Two empty ids are equal as well.
int ug__ideq(const ug__id *a, const ug__id *b)
{
    if (!a || !b) return 0;
    return a->length == b->length &&
           memcmp(a->bytes, b->bytes, static_cast<size_t>(a->length)) == 0;
}

int ug__get_id_from_name(int kind, const char *name, ug__id **id, int *err)
{
    if (id) *id = nullptr;
    if (!valid_kind(kind)) return set_err(err, UG_ERR_BAD_TYPE);
    // An empty name is answered as not found without asking the database.
    if (!name || !*name) return set_err(err, not_found_code(kind));
    unsigned number = 0;
    int sys = 0;
    int rc = number_of_name(kind, name, &number, &sys);
    if (rc < 0) return set_err(err, ER_SYSTEM_BASE + sys);
    if (rc == 0) return set_err(err, not_found_code(kind));
    return make_number_id(kind, number, id, err);
}

int ug__get_name_from_id(const ug__id *id, char *buffer, int size, int *err)
{
    // A kind above 2 is a bad id, while 0 or a negative kind passes this test and gets
    // UG_ERR_BAD_TYPE from the next one.
    if (!id || id->kind > UG_KIND_GROUP || id->length > UG_MAX_ID_LENGTH || id->length < 0)
        return set_err(err, UG_ERR_BAD_ID);
    if (!valid_kind(id->kind)) return set_err(err, UG_ERR_BAD_TYPE);
    // Only a numeric id can name an account here; anything else has none.
    if (id->length != static_cast<int>(sizeof(uint32_t)))
        return set_err(err, not_found_code(id->kind));
    uint32_t number;
    // bytes is a plain byte array, so the number is copied out instead of being read through a
    // cast pointer.
    memcpy(&number, id->bytes, sizeof(number));
    std::vector<char> name;
    int sys = 0;
    int rc = name_of_number(id->kind, number, name, &sys);
    if (rc < 0) return set_err(err, ER_SYSTEM_BASE + sys);
    if (rc == 0) return set_err(err, not_found_code(id->kind));
    return copy_name(name.data(), buffer, size, err);
}

ug__cache_part *ug__gcp(int kind)
{
    State *st = state();
    if (!st || !valid_kind(kind)) return nullptr;
    return &st->cache[kind - 1];
}

// A hit moves the entry to the front even when entry is null, which ug__add_to_cache uses to test
// for presence.
int ug__search_by_id(const ug__id *id, ug__cache_entry **entry)
{
    if (entry) *entry = nullptr;
    ug__cache_part *part = id ? ug__gcp(id->kind) : nullptr;
    if (!part) return 0;
    ug__cache_entry *e = search(*part, [id](ug__cache_entry *c) { return same_id(c->id, id); });
    if (entry) *entry = e;
    return e != nullptr;
}

int ug__search_by_name(int kind, const char *name, ug__cache_entry **entry)
{
    if (entry) *entry = nullptr;
    ug__cache_part *part = name ? ug__gcp(kind) : nullptr;
    if (!part) return 0;
    // Ids without account are stored under an empty name, so searching for "" could match one of
    // them; ug__find_id and ug__add_name_to_cache turn empty names away first.
    ug__cache_entry *e =
        search(*part, [name](ug__cache_entry *c) { return strcmp(c->name, name) == 0; });
    if (entry) *entry = e;
    return e != nullptr;
}

// Does not look for duplicates; the callers in the module search by id or by name before they add.
int ug__make_cache_entry(const ug__id *id, const char *name, int *err)
{
    ug__cache_part *part = id ? ug__gcp(id->kind) : nullptr;
    if (!part) return set_err(err, UG_ERR_BAD_ID);
    if (!name) name = "";
    // At most 32 characters pass, which with the terminator fill the 33-byte name field and make
    // the strcpy below fit.
    if (strlen(name) > UG_MAX_NAME) return set_err(err, UG_ERR_NAME_TOO_LONG);
    Block *b = part->blocks;
    if (!b || b->used == kBlockEntries) {
        // calloc leaves used at 0 and the entries blank, so the block is valid as soon as it is
        // linked in front.
        b = static_cast<Block *>(mm__calloc(kBlockTag, 1, static_cast<int>(sizeof(Block))));
        if (!b) return set_err(err, UG_ERR_NO_MEMORY);
        b->next = part->blocks;
        part->blocks = b;
    }
    ug__cache_entry *e = &b->entries[b->used];
    e->id = copy_id(kCacheIdTag, id);
    if (!e->id) return set_err(err, UG_ERR_NO_MEMORY);
    strcpy(e->name, name);
    // The slot is counted only once its id copy exists. After a failed copy it stays free and the
    // next call uses it again.
    ++b->used;
    promote(*part, e);
    return set_err(err, 0);
}

void ug__cache_init(void)
{
    State *st = state();
    if (!st) return;
    for (auto &part : st->cache)
        part = ug__cache_part{};
}

// free_part resets each part, so the cache can be filled again afterwards and ug__term does not
// release anything twice. Pointers from ug__find_id end here too.
void ug__cache_term(void)
{
    State *st = state();
    if (!st) return;
    for (auto &part : st->cache)
        free_part(part);
}

// Answers from the cache if it can, otherwise asks the database and remembers the result,
// including "no account" as an empty name. A return of 0 with err 0 therefore means the id is
// known to have no name.
int ug__find_name(const ug__id *id, char *buffer, int size, int *looked_up, int *err)
{
    if (looked_up) *looked_up = 0;
    if (buffer && size > 0) buffer[0] = '\0';
    if (!id || id->length < 0 || id->length > UG_MAX_ID_LENGTH) return set_err(err, UG_ERR_BAD_ID);
    if (!valid_kind(id->kind)) return set_err(err, UG_ERR_BAD_TYPE);
    ug__cache_entry *e = nullptr;
    if (ug__search_by_id(id, &e)) {
        // For an entry with an empty name this copies "" and sets err to 0, and the next line
        // turns the result into 0.
        if (!copy_name(e->name, buffer, size, err)) return 0;
        return e->name[0] ? 1 : 0;
    }
    // Sized to the cache's limit, so UG_ERR_SMALL_BUFFER from the lookup means precisely that the
    // name cannot be cached.
    char name[UG_MAX_NAME + 1];
    std::vector<char> big;
    int e2 = 0;
    const char *found = "";
    if (ug__get_name_from_id(id, name, sizeof(name), &e2)) {
        found = name;
    } else if (e2 == UG_ERR_SMALL_BUFFER) {
        // A name longer than the cache holds is answered but not cached.
        big.resize(4096);
        // Repeats the lookup with more room. Its result is not kept, so such an id costs a
        // database lookup on every call.
        if (!ug__get_name_from_id(id, big.data(), static_cast<int>(big.size()), err)) return 0;
        if (looked_up) *looked_up = 1;
        return copy_name(big.data(), buffer, size, err);
    } else if (e2 != UG_ERR_NO_USER && e2 != UG_ERR_NO_GROUP) {
        // Other failures are not cached, so a passing system error does not become a lasting "no
        // account".
        return set_err(err, e2);
    }
    if (looked_up) *looked_up = 1;
    // A separate code, because failing to cache must not spoil an answer that is already known.
    int e3 = 0;
    ug__make_cache_entry(id, found, &e3);
    // Copied after caching: if the buffer is too small, a second call with a larger one is served
    // from the cache.
    if (!copy_name(found, buffer, size, err)) return 0;
    return found[0] ? 1 : 0;
}

// On a miss it looks the name up, caches the outcome and then searches again, so that what it
// returns is the cache's block and not the temporary one.
int ug__find_id(int kind, const char *name, ug__id **id, int *err)
{
    if (id) *id = nullptr;
    set_err(err, 0);
    if (!name || !*name) return 0;
    if (strlen(name) > UG_MAX_NAME) return set_err(err, UG_ERR_NAME_TOO_LONG);
    if (!valid_kind(kind)) return set_err(err, UG_ERR_BAD_TYPE);
    ug__cache_entry *e = nullptr;
    if (!ug__search_by_name(kind, name, &e)) {
        ug__id *found = nullptr;
        int e2 = 0;
        if (!ug__get_id_from_name(kind, name, &found, &e2)) {
            // Only "no such account" goes on to be cached, as an empty id; any other failure is
            // returned and leaves no trace in the cache.
            if (e2 != not_found_code(kind)) return set_err(err, e2);
            if (!ug__make_id(kind, nullptr, 0, &found, err)) return 0;
        }
        int e3 = ug__make_cache_entry(found, name, err) ? 0 : 1;
        // The cache made its own copy, so the temporary id is released whether or not the entry
        // was added.
        ug__free(found);
        if (e3) return 0;
        ug__search_by_name(kind, name, &e);
    }
    // The id handed out is the cache's own copy; it lives until ug__term.
    if (!e || e->id->length == 0) return 0;
    if (id) *id = e->id;
    return 1;
}

// The first name recorded for an id stays: when the id is present the call succeeds without
// looking at name.
int ug__add_to_cache(const ug__id *id, const char *name, int *added, int *err)
{
    if (added) *added = 0;
    set_err(err, 0);
    if (!id) return set_err(err, UG_ERR_BAD_ID);
    if (!valid_kind(id->kind)) return set_err(err, UG_ERR_BAD_TYPE);
    if (ug__search_by_id(id, nullptr)) return 1;
    if (!ug__make_cache_entry(id, name, err)) return 0;
    if (added) *added = 1;
    return 1;
}

int ug__add_name_to_cache(int kind, const char *name, int *added, int *err)
{
    if (added) *added = 0;
    set_err(err, 0);
    if (!name || !*name) return 0;
    if (strlen(name) > UG_MAX_NAME) return set_err(err, UG_ERR_NAME_TOO_LONG);
    if (!valid_kind(kind)) return set_err(err, UG_ERR_BAD_TYPE);
    if (ug__search_by_name(kind, name, nullptr)) return 1;
    // The zero-length id is what tells ug__find_id that the name was looked at and has no account.
    ug__id *empty = nullptr;
    if (!ug__make_id(kind, nullptr, 0, &empty, err)) return 0;
    int ok = ug__make_cache_entry(empty, name, err);
    // Released on both outcomes, since the entry holds a copy.
    ug__free(empty);
    if (ok && added) *added = 1;
    return ok;
}

int ug__real_uid(ug__id **id, int *err)
{
    return process_id(&State::real_uid, UG_KIND_USER, getuid(), id, err);
}

int ug__effective_uid(ug__id **id, int *err)
{
    return process_id(&State::effective_uid, UG_KIND_USER, geteuid(), id, err);
}

int ug__real_gid(ug__id **id, int *err)
{
    return process_id(&State::real_gid, UG_KIND_GROUP, getgid(), id, err);
}

int ug__effective_gid(ug__id **id, int *err)
{
    return process_id(&State::effective_gid, UG_KIND_GROUP, getegid(), id, err);
}

int ug__real_user(char *buffer, int size, int *err)
{
    return name_of_process(UG_KIND_USER, getuid(), buffer, size, err);
}

int ug__effective_user(char *buffer, int size, int *err)
{
    return ug__real_user(buffer, size, err);
}

int ug__real_group(char *buffer, int size, int *err)
{
    return name_of_process(UG_KIND_GROUP, getgid(), buffer, size, err);
}

int ug__effective_group(char *buffer, int size, int *err)
{
    return name_of_process(UG_KIND_GROUP, getegid(), buffer, size, err);
}

int ug__am_i_in_group(const char *group, int *err)
{
    // Set first so that "not a member" carries code 0 and differs from an unsupported group name.
    set_err(err, 0);
    if (group && strcmp(group, "Administrators") == 0)
        return geteuid() == 0 || kd::ug::process_in_group(0) ? 1 : 0;
    if (group && strcmp(group, "Backup Operators") == 0) {
        unsigned gid = 0;
        // When the operator group does not exist the second test is skipped, so gid is used only
        // after it has been set.
        return kd::ug::operator_group(&gid) && kd::ug::process_in_group(gid) ? 1 : 0;
    }
    return set_err(err, UG_ERR_BAD_ID);
}

int ug__am_i_root(int *err)
{
    return ug__am_i_in_group("Administrators", err);
}

int ug__become(const ug__id *user, const ug__id *group, int *err)
{
    (void)user;
    (void)group;
    return set_err(err, 0);
}

int ug__become_original_user(int *err)
{
    State *st = state();
    // The ids are null if ug__init could not allocate them, and there is no state at all outside
    // init and term.
    if (!st || !st->real_uid || !st->real_gid) return set_err(err, UG_ERR_NO_ORIGINAL_USER);
    return ug__become(st->real_uid, st->real_gid, err);
}

int ug__become_root(void)
{
    return 0;
}
