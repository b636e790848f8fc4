// The per-thread host cache and the merging of name-service answers into its
// entries: each host is asked of the name service at most once per thread.
#include "platform/network/network_database.h"
#include "platform/network/internal/network_database_state.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr const char *kEntryTag = "FSPnd/host entry";
constexpr const char *kDataTag = "FSPnd/host data";
constexpr const char *kCacheTag = "FSPnd/host entry cache";
constexpr int kCacheGrowBy = 12;
constexpr size_t kMaxNames = 50;
constexpr size_t kMaxAddresses = 50;

using kd::fail;

// A null text equals nothing, not even another null, so entries without a name do not match each
// other.
bool same_text(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// The result is null when there is no state. The searches then act as on an empty cache, while
// nd__cache_add fails.
kd::nd::HostCache *cache()
{
    kd::nd::State *st = kd::nd::Module::state();
    return st != nullptr ? &st->hosts : nullptr;
}

} // namespace

// --- building entries -----------------------------------------------------

// The entry's arrays, texts and address records live in one block: alias
// pointers, address pointers, the texts (name first), then the addresses.
bool kd::nd::build_entry_data(nd_hostent *e, const std::string *name,
                              const std::vector<std::string> &aliases,
                              const std::vector<ndaddr> &addresses)
{
    // The extra slot in each pointer array is for the null that ends it.
    size_t alias_ptrs = sizeof(char *) * (aliases.size() + 1);
    size_t addr_ptrs = sizeof(ndaddr *) * (addresses.size() + 1);
    size_t texts = name != nullptr ? name->size() + 1 : 0;
    for (const auto &a : aliases)
        texts += a.size() + 1;
    size_t text_start = alias_ptrs + addr_ptrs;
    // The address records need alignment, so their start is rounded up to a multiple of 4: with
    // text_start 32 and 11 bytes of text, 43 becomes 44.
    size_t addr_start = (text_start + texts + 3) & ~size_t(3);
    size_t total = addr_start + sizeof(ndaddr) * addresses.size();

    auto *block = static_cast<char *>(mm__malloc(kDataTag, int(total)));
    // The fields are reset before the allocation is checked, so a failure leaves a valid empty
    // entry. Whatever block the entry had must be released before, as its pointers are lost here.
    e->name = nullptr;
    e->aliases = nullptr;
    e->addresses = nullptr;
    if (block == nullptr) return false;
    // Clearing the block also writes the nulls that end both pointer arrays.
    std::memset(block, 0, total);
    auto **alias_array = reinterpret_cast<char **>(block);
    auto **addr_array = reinterpret_cast<ndaddr **>(block + alias_ptrs);
    char *text = block + text_start;
    if (name != nullptr) {
        std::memcpy(text, name->c_str(), name->size() + 1);
        e->name = text;
        text += name->size() + 1;
    }
    for (size_t i = 0; i < aliases.size(); ++i) {
        std::memcpy(text, aliases[i].c_str(), aliases[i].size() + 1);
        alias_array[i] = text;
        text += aliases[i].size() + 1;
    }
    auto *records = reinterpret_cast<ndaddr *>(block + addr_start);
    for (size_t i = 0; i < addresses.size(); ++i) {
        records[i] = addresses[i];
        addr_array[i] = &records[i];
    }
    e->aliases = alias_array;
    e->addresses = addr_array;
    return true;
}

// One free is enough for names, arrays and addresses, because they share a block. The nd_hostent
// itself stays allocated, and with its fields null a second call finds nothing to free.
void kd::nd::release_entry_data(nd_hostent *e)
{
    void *block = nullptr;
    if (nd__find_supp(e, &block)) mm__free(kDataTag, block);
    e->name = nullptr;
    e->aliases = nullptr;
    e->addresses = nullptr;
}

// The cache owns its entries: data, entry and finally the pointer array are freed. Resetting the
// fields leaves an empty cache that can be filled again.
void kd::nd::HostCache::release()
{
    for (int i = 0; i < count; ++i) {
        release_entry_data(entries[i]);
        mm__free(kEntryTag, entries[i]);
    }
    if (entries != nullptr) mm__free(kCacheTag, entries);
    entries = nullptr;
    count = capacity = 0;
}

// A caller that keeps an entry pointer can store this number with it; a changed number means that
// some entry has been freed since and the pointer must not be trusted.
unsigned kd::nd::host_cache_frees()
{
    const HostCache *c = cache();
    return c != nullptr ? c->frees : 0;
}

// --- the cache ------------------------------------------------------------

int nd__cache_add(nd_hostent *entry, int *err)
{
    *err = 0;
    kd::nd::HostCache *c = cache();
    if (c == nullptr) return fail(err, ND_ERR_NO_MEMORY);
    if (c->count == c->capacity) {
        int capacity = c->capacity + kCacheGrowBy;
        auto **grown = static_cast<nd_hostent **>(
            mm__realloc(kCacheTag, c->entries, int(sizeof(nd_hostent *) * size_t(capacity))));
        if (grown == nullptr) return fail(err, ND_ERR_NO_MEMORY);
        c->entries = grown;
        c->capacity = capacity;
    }
    c->entries[c->count++] = entry;
    return 1;
}

int nd__cache_delete(nd_hostent *entry, int *err)
{
    *err = 0;
    kd::nd::HostCache *c = cache();
    for (int i = 0; c != nullptr && i < c->count; ++i) {
        if (c->entries[i] == entry) {
            // The last entry fills the hole, so the order of the cache is not kept. The entry is
            // only unlinked; freeing it is up to the caller.
            c->entries[i] = c->entries[--c->count];
            return 1;
        }
    }
    return fail(err, ND_ERR_NOT_CACHED);
}

int nd__cache_find_name(const char *text, nd_hostent **out, int *err)
{
    *err = 0;
    *out = nullptr;
    const kd::nd::HostCache *c = cache();
    for (int i = 0; c != nullptr && text != nullptr && i < c->count; ++i) {
        if (nd__has_name(c->entries[i], text)) {
            *out = c->entries[i];
            return 1;
        }
    }
    return fail(err, ND_ERR_NOT_CACHED);
}

int nd__cache_find_address(const ndaddr *a, nd_hostent **out, int *err)
{
    *err = 0;
    *out = nullptr;
    const kd::nd::HostCache *c = cache();
    for (int i = 0; c != nullptr && i < c->count; ++i) {
        nd_hostent *e = c->entries[i];
        for (ndaddr **p = e->addresses; p != nullptr && *p != nullptr; ++p) {
            // Ports are ignored, and nd__addr_eq treats an IPv4 address and its v4-mapped form as
            // equal, so either form finds the entry.
            if (nd__addr_eq(*p, a, nullptr, ND_EQ_ADDRESS)) {
                *out = e;
                return 1;
            }
        }
    }
    return fail(err, ND_ERR_NOT_CACHED);
}

int nd__free_hostent(nd_hostent *entry, int *err)
{
    // Unlinking comes first, so the cache does not keep a pointer to freed memory. The entry is
    // freed even when it was not in the cache; the return value tells which case it was.
    int cached = nd__cache_delete(entry, err);
    // Parts that keep an entry by pointer look here to know it may be gone.
    if (kd::nd::HostCache *c = cache()) ++c->frees;
    kd::nd::release_entry_data(entry);
    mm__free(kEntryTag, entry);
    return cached;
}

// The alias array lies at the start of the block made by build_entry_data, so its pointer is the
// one to free and must be tried first. Changing the layout of the block means changing this order.
int nd__find_supp(const nd_hostent *entry, void **block)
{
    if (entry->aliases != nullptr)
        *block = entry->aliases;
    else if (entry->addresses != nullptr)
        *block = entry->addresses;
    else if (entry->name != nullptr)
        *block = entry->name;
    else {
        *block = nullptr;
        return 0;
    }
    return 1;
}

// A null entry has no names. merge relies on this when it adds aliases to an entry that does not
// exist yet.
int nd__has_name(const nd_hostent *entry, const char *text)
{
    if (entry == nullptr || text == nullptr) return 0;
    if (same_text(entry->name, text)) return 1;
    for (char **a = entry->aliases; a != nullptr && *a != nullptr; ++a)
        if (same_text(*a, text)) return 1;
    return 0;
}

// The match is exact, unlike nd__cache_find_address: family and length must agree too, so an
// address with a port differs from the bare one, and an IPv4 address from its mapped form.
int nd__has_addr(const nd_hostent *entry, int family, int length, const void *bytes)
{
    if (entry == nullptr) return 0;
    for (ndaddr **p = entry->addresses; p != nullptr && *p != nullptr; ++p) {
        const ndaddr *a = *p;
        if (a->family == family && a->length == length &&
            std::memcmp(a->addr, bytes, size_t(std::clamp(length, 0, 20))) == 0)
            return 1;
    }
    return 0;
}

// --- merging answers ------------------------------------------------------

namespace
{

// A source of names and addresses to merge: a name-service answer or a
// classic host entry.
struct answer {
    const char *canonical = nullptr;
    std::vector<std::string> extra_aliases; // classic entries only
    std::vector<ndaddr> addresses;          // in order, without ports
    bool add_mapped = false;                // v4-mapped twin after each IPv4 address
};

// Removing the port brings the length back to 4 or 16, which nd__has_addr needs to recognise an
// address that is already stored.
ndaddr without_port(const ndaddr &a)
{
    ndaddr r = a;
    int ignored;
    nd__set_port_number(&r, -1, &ignored);
    return r;
}

answer from_addrinfo(const addrinfo *ai)
{
    answer ans;
    // getaddrinfo puts the canonical name in the first record, so only that one is read. The
    // pointer is borrowed, so the answer must not outlive ai.
    ans.canonical = ai != nullptr ? ai->ai_canonname : nullptr;
    ans.add_mapped = nd__supports_ipv6() != 0;
    for (const addrinfo *p = ai; p != nullptr; p = p->ai_next) {
        ndaddr a;
        int ignored;
        if (p->ai_addr != nullptr && nd__sockaddr_to_ndaddr(p->ai_addr, &a, &ignored))
            ans.addresses.push_back(without_port(a));
    }
    return ans;
}

answer from_hostent(const hostent *he)
{
    answer ans;
    ans.canonical = he->h_name;
    for (char **a = he->h_aliases; a != nullptr && *a != nullptr; ++a)
        ans.extra_aliases.emplace_back(*a);
    // The clamp keeps the copy within 18 bytes and turns a negative length into 0. Addresses of a
    // classic entry carry no port, so h_length serves directly as the record length.
    int length = std::clamp(he->h_length, 0, 18);
    for (char **p = he->h_addr_list; p != nullptr && *p != nullptr; ++p) {
        ndaddr a{};
        a.family = int16_t(he->h_addrtype == AF_INET6 ? ND_FAMILY_INET6 : he->h_addrtype);
        a.length = int16_t(length);
        std::memcpy(a.addr, *p, size_t(length));
        ans.addresses.push_back(a);
    }
    return ans;
}

bool knows_address(const nd_hostent *e, const ndaddr &a)
{
    return nd__has_addr(e, a.family, a.length, a.addr) != 0;
}

ndaddr mapped_twin(const ndaddr &a)
{
    ndaddr m{};
    int ignored;
    nd__v4_to_v4mapped(&a, &m, &ignored);
    return m;
}

// Tells whether merge would have anything new to add, so that an entry with nothing to gain keeps
// its block and the pointers into it. Without an answer there is nothing to do; with an answer but
// no entry there always is.
bool has_updates(const nd_hostent *e, const answer &ans, const char *query, bool any_answer,
                 bool mapped_supported)
{
    if (!any_answer) return false;
    if (e == nullptr) return true;
    if ((e->name == nullptr) != (ans.canonical == nullptr)) return true;
    if (ans.canonical != nullptr && !nd__has_name(e, ans.canonical)) return true;
    for (const auto &alias : ans.extra_aliases)
        if (!nd__has_name(e, alias.c_str())) return true;
    if (query != nullptr && !nd__has_name(e, query)) return true;
    bool mapped = mapped_supported && ans.add_mapped;
    for (const auto &a : ans.addresses) {
        // merge stores the mapped twin right behind an IPv4 address, so with mapped support the
        // twin is looked up in place of the plain address.
        ndaddr probe = (mapped && a.family == ND_FAMILY_INET) ? mapped_twin(a) : a;
        if (!knows_address(e, probe)) return true;
    }
    return false;
}

// The old and new data are first gathered in local copies, because releasing the entry frees the
// texts and addresses being read. An existing name is kept and a different canonical name becomes
// the first alias: entry a with alias b, answer c and query d give the name a and the aliases c,
// b, d.
int merge(nd_hostent **entry, const answer &ans, const char *query, bool classic, int *err)
{
    *err = 0;
    nd_hostent *old = *entry;
    std::string name;
    bool have_name = false;
    if (old != nullptr && old->name != nullptr) {
        name = old->name;
        have_name = true;
    } else if (ans.canonical != nullptr) {
        name = ans.canonical;
        have_name = true;
    }

    std::vector<std::string> aliases;
    auto add_alias = [&](const std::string &a) {
        // Aliases past kMaxNames are dropped without an error; the main name is not counted.
        // add_address limits addresses in the same way.
        if (aliases.size() < kMaxNames) aliases.push_back(a);
    };
    if (old != nullptr && ans.canonical != nullptr && !same_text(old->name, ans.canonical) &&
        !nd__has_name(old, ans.canonical))
        add_alias(ans.canonical);
    for (char **a = old != nullptr ? old->aliases : nullptr; a != nullptr && *a != nullptr; ++a)
        add_alias(*a);
    if (classic)
        for (const auto &a : ans.extra_aliases)
            if (!nd__has_name(old, a.c_str())) add_alias(a);
    if (query != nullptr && !(have_name && same_text(name.c_str(), query)) &&
        std::none_of(aliases.begin(), aliases.end(),
                     [&](const std::string &a) { return same_text(a.c_str(), query); }))
        add_alias(query);

    std::vector<ndaddr> addresses;
    auto add_address = [&](const ndaddr &a) {
        if (addresses.size() < kMaxAddresses) addresses.push_back(a);
    };
    // Known addresses keep their place at the front and new ones follow in the order of the
    // answer.
    for (ndaddr **p = old != nullptr ? old->addresses : nullptr; p != nullptr && *p != nullptr; ++p)
        add_address(**p);
    for (const auto &a : ans.addresses) {
        if (!knows_address(old, a)) add_address(a);
        if (!classic && ans.add_mapped && a.family == ND_FAMILY_INET) {
            ndaddr m = mapped_twin(a);
            if (!knows_address(old, m)) add_address(m);
        }
    }

    nd_hostent *e = old;
    if (e == nullptr) {
        e = static_cast<nd_hostent *>(mm__malloc(kEntryTag, sizeof(nd_hostent)));
        if (e == nullptr) return fail(err, ND_ERR_NO_MEMORY);
        *e = nd_hostent{};
        // The entry joins the cache before its data is built. The reset just above gives it null
        // fields, which the searches and the release code accept.
        if (!nd__cache_add(e, err)) {
            mm__free(kEntryTag, e);
            return 0;
        }
        *entry = e;
    } else {
        // The entry is updated in place: its own address stays the same, but name, alias and
        // address pointers read from it earlier become invalid.
        kd::nd::release_entry_data(e);
    }
    // If this fails, the entry stays in the cache with null fields, and *entry still points to it.
    if (!kd::nd::build_entry_data(e, have_name ? &name : nullptr, aliases, addresses))
        return fail(err, ND_ERR_NO_MEMORY);
    return 1;
}

// Finds the cached entry of an answer: by its canonical name, by the query
// text, then by each of its addresses in order.
nd_hostent *cached_entry_for(const answer &ans, const char *query, bool mapped_supported)
{
    nd_hostent *e = nullptr;
    int ignored;
    if (ans.canonical != nullptr && nd__cache_find_name(ans.canonical, &e, &ignored)) return e;
    if (query != nullptr && nd__cache_find_name(query, &e, &ignored)) return e;
    for (const auto &a : ans.addresses) {
        ndaddr probe = a;
        if (a.family == ND_FAMILY_INET && mapped_supported)
            probe = mapped_twin(a);
        // The first address that hits decides, even if later ones belong to another entry.
        if (nd__cache_find_address(&probe, &e, &ignored)) return e;
    }
    return nullptr;
}

} // namespace

int nd__has_updates_via_addrinfo(const nd_hostent *entry, const struct addrinfo *ai,
                                 const char *query)
{
    return has_updates(entry, from_addrinfo(ai), query, ai != nullptr,
                       nd__supports_mapped_addresses() != 0)
               ? 1
               : 0;
}

// Returns 1 both when the entry was updated and when there was nothing new. *entry may be null, in
// which case merge creates the entry and adds it to the cache.
int nd__update_via_addrinfo(nd_hostent **entry, const struct addrinfo *ai, const char *query,
                            int *err)
{
    *err = 0;
    answer ans = from_addrinfo(ai);
    if (!has_updates(*entry, ans, query, ai != nullptr, nd__supports_mapped_addresses() != 0))
        return 1;
    return merge(entry, ans, query, false, err);
}

// With a null ai the cache is still searched for the query, but nothing is merged, so the result
// can be 1 with *out null. The entry handed out belongs to the cache, and nd__free_hostent removes
// it from there.
int nd__addrinfo_to_nd(const struct addrinfo *ai, nd_hostent **out, const char *query, int *err)
{
    *err = 0;
    bool mapped = nd__supports_mapped_addresses() != 0;
    answer ans = from_addrinfo(ai);
    nd_hostent *e = cached_entry_for(ans, query, mapped);
    *out = e;
    if (!has_updates(e, ans, query, ai != nullptr, mapped)) return 1;
    // merge may create the entry, so *out is stored again afterwards, also when merge fails, since
    // an entry can exist by then.
    int ok = merge(&e, ans, query, false, err);
    *out = e;
    return ok;
}

int nd__has_updates_via_unix_hostent(const nd_hostent *entry, const struct hostent *he,
                                     const char *query)
{
    if (he == nullptr) return 0;
    // Classic entries bring no mapped twins, so mapped support is passed as false and the plain
    // addresses are compared.
    return has_updates(entry, from_hostent(he), query, true, false) ? 1 : 0;
}

int nd__update_via_unix_hostent(nd_hostent **entry, const struct hostent *he, const char *query,
                                int *err)
{
    *err = 0;
    if (he == nullptr) return 1;
    answer ans = from_hostent(he);
    if (!has_updates(*entry, ans, query, true, false)) return 1;
    return merge(entry, ans, query, true, err);
}

// A null he succeeds with *out null, without searching the cache for the query as
// nd__addrinfo_to_nd does. Otherwise the steps are the same, with the classic aliases merged as
// well.
int nd__unix_hostent_to_nd(const struct hostent *he, nd_hostent **out, const char *query, int *err)
{
    *err = 0;
    *out = nullptr;
    if (he == nullptr) return 1;
    answer ans = from_hostent(he);
    nd_hostent *e = cached_entry_for(ans, query, false);
    *out = e;
    if (!has_updates(e, ans, query, true, false)) return 1;
    int ok = merge(&e, ans, query, true, err);
    *out = e;
    return ok;
}
