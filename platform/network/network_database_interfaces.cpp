// Interface lists: the machine's usable addresses, their text form and the
// per-thread cache of enumerations.
#include "platform/network/network_database.h"
#include "platform/network/internal/network_database_state.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Answers requests for the machine's interface addresses from a cache with one node per family,
// handing each caller its own copy. On a miss, or with ND_IFACE_REFRESH, the system's addresses
// are read, filtered and cached; family 0 is built by merging the IPv6 and IPv4 lists, which get
// nodes of their own. IPv6 trimming is applied to the copy, so a cached list stays whole whatever
// flags its first caller passed. The remaining functions copy, merge, edit and free lists, and
// turn them into comma-separated text and back.
static_assert(sizeof(nd_iface_entry) == 100, "rock files store interface entries as 100 bytes");
static_assert(offsetof(nd_iface_list, entries) == 4,
              "rock files store the count, then the entries");

namespace
{

constexpr const char *kCallerTag = "FSPnd/network interface list";
constexpr const char *kDecodedTag = "FSPnd/iface list";
constexpr const char *kTextTag = "FSPnd/textual interface list";
constexpr const char *kCacheTag = "FSPnd/cached interface list entry";
constexpr size_t kNameMax = 39;
constexpr size_t kEntryTextMax = 212;

// Two entries take 4 + 2 * 100 = 204 bytes. An empty list still takes 4, so a null from make_list
// means a failed allocation and not an empty result.
int list_size(int count)
{
    return int(offsetof(nd_iface_list, entries) + sizeof(nd_iface_entry) * size_t(count));
}

nd_iface_list *make_list(const char *tag, const nd_iface_entry *entries, int count)
{
    auto *l = static_cast<nd_iface_list *>(mm__malloc(tag, list_size(count)));
    if (l == nullptr) return nullptr;
    std::memset(l, 0, size_t(list_size(count)));
    l->count = count;
    // The entries pointer may be null when count is 0, as with the data of an empty vector, so the
    // copy is skipped.
    if (count > 0) std::memcpy(l->entries, entries, sizeof(nd_iface_entry) * size_t(count));
    return l;
}

using kd::fail;

void set_name(nd_iface_entry *e, std::string_view name)
{
    std::memset(e->name, 0, sizeof e->name);
    // Longer names are cut to 39 characters without an error.
    std::memcpy(e->name, name.data(), std::min(name.size(), kNameMax));
}

std::string hardware_text(const unsigned char *bytes, int len)
{
    std::string s;
    char hex[4];
    for (int i = 0; i < len; ++i) {
        // The bytes 00 1A 2B become "00-1A-2B". A dash, two digits and the terminator just fill
        // hex.
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : "-%02X", bytes[i]);
        s += hex;
    }
    return s;
}

// Ethernet interfaces of the machine with their unicast addresses of one
// family, in the order the kernel reports them.
int enumerate(int family, std::vector<nd_iface_entry> *out, int *err)
{
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return fail(err, ER_SYSTEM_BASE + errno);

    // This map must be complete before addresses are matched, because getifaddrs reports an
    // interface's hardware address and its IP addresses as separate records.
    std::map<std::string, std::string> hardware; // interface -> address text
    for (ifaddrs *i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
        if (ll->sll_hatype == ARPHRD_ETHER && ll->sll_halen > 0)
            hardware[i->ifa_name] = hardware_text(ll->sll_addr, ll->sll_halen);
    }

    int want = family == ND_FAMILY_INET ? AF_INET : AF_INET6;
    for (ifaddrs *i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != want) continue;
        // An IPv4 address with a label ("eth0:1") belongs to the interface
        // the label starts with.
        std::string_view ifname(i->ifa_name);
        // The full name is tried first, and the part before the colon only if that finds nothing.
        auto hw = hardware.find(std::string(ifname));
        if (hw == hardware.end() && ifname.find(':') != std::string_view::npos)
            hw = hardware.find(std::string(ifname.substr(0, ifname.find(':'))));
        // Interfaces without an Ethernet hardware address, such as loopback, end here.
        if (hw == hardware.end()) continue;
        nd_iface_entry e{};
        // The entry is named after the hardware address, not "eth0", so all addresses of one
        // interface share a name.
        set_name(&e, hw->second);
        // up follows IFF_RUNNING, not the administrative IFF_UP flag.
        e.up = (i->ifa_flags & IFF_RUNNING) ? 1 : 0;
        int ignored;
        // One address that can't be converted fails the whole enumeration; *out may then hold some
        // entries, which the caller discards.
        if (!nd__sockaddr_to_ndaddr(i->ifa_addr, &e.address, err)) {
            freeifaddrs(all);
            return 0;
        }
        if (i->ifa_netmask != nullptr) {
            sockaddr_storage mask{};
            std::memcpy(&mask, i->ifa_netmask,
                        want == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            // Set by hand so that the conversion doesn't depend on the family stored in the
            // netmask record. A mask that still can't be converted is left empty and is not an
            // error.
            mask.ss_family = sa_family_t(want);
            if (!nd__sockaddr_to_ndaddr(reinterpret_cast<sockaddr *>(&mask), &e.netmask, &ignored))
                e.netmask = ndaddr{};
            e.netmask.scope = 0;
        }
        out->push_back(e);
    }
    freeifaddrs(all);
    return 1;
}

// "base:digits" names an alias of the interface "base".
bool is_alias_of_other(const std::vector<nd_iface_entry> &all, const nd_iface_entry &e)
{
    std::string_view name(e.name);
    size_t colon = name.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view rest = name.substr(colon + 1);
    // An empty rest passes too, so "eth0:" is treated like "eth0:1".
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::string_view base = name.substr(0, colon);
    // The base has to be listed itself: "eth0:1" is an alias when "eth0" is present, and an
    // interface in its own right when it isn't.
    return std::any_of(all.begin(), all.end(),
                       [&](const nd_iface_entry &o) { return &o != &e && base == o.name; });
}

// Keeps the first of several entries with equal name and address, and preserves the order. Aliases
// are judged against the full input, so an alias is dropped even if its base is filtered out as
// well.
std::vector<nd_iface_entry> filter(const std::vector<nd_iface_entry> &all)
{
    std::vector<nd_iface_entry> kept;
    for (const auto &e : all) {
        if (is_alias_of_other(all, e) || nd__is_loopback(&e.address)) continue;
        bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const nd_iface_entry &k) {
            return std::strcmp(k.name, e.name) == 0 &&
                   nd__addr_eq(&k.address, &e.address, nullptr, ND_EQ_ADDRESS);
        });
        if (!duplicate) kept.push_back(e);
    }
    return kept;
}

bool trimmed_v6(const ndaddr &a)
{
    if (a.family != ND_FAMILY_INET6) return false;
    // The mask tests the top two bits of the second byte, covering fe80 to febf: 0xbf & 0xc0 is
    // 0x80 and matches, while 0xc0 & 0xc0 is 0xc0 and doesn't.
    bool link_local = a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80;
    return link_local || a.addr[0] == 0xff || nd__is_loopback(&a) || nd__is_any(&a);
}

// Works on a copy, so neither the trimming here nor later edits by the caller reach the cached
// list. The caller owns the result.
int hand_out(const nd_iface_list *cached, int flags, nd_iface_list **out, int *err)
{
    std::vector<nd_iface_entry> entries(cached->entries, cached->entries + cached->count);
    if (flags & ND_IFACE_TRIM_V6)
        std::erase_if(entries, [](const nd_iface_entry &e) { return trimmed_v6(e.address); });
    *out = make_list(kCallerTag, entries.data(), int(entries.size()));
    return *out != nullptr ? 1 : fail(err, ND_ERR_NO_MEMORY);
}

using Node = kd::nd::InterfaceCache::Node;

kd::nd::InterfaceCache *interface_cache()
{
    kd::nd::State *st = kd::nd::Module::state();
    return st != nullptr ? &st->interfaces : nullptr;
}

// Returns the link that points at the node rather than the node, so drop_cached can unlink it from
// the head or the middle without searching for its predecessor.
Node **find_cached(kd::nd::InterfaceCache *c, int family)
{
    for (Node **p = &c->head; *p != nullptr; p = &(*p)->next)
        if ((*p)->family == family) return p;
    return nullptr;
}

// After the call the slot holds the next node. release() relies on this to walk the list by
// dropping the head until it is null.
void drop_cached(Node **slot)
{
    Node *node = *slot;
    *slot = node->next;
    nd__free_iface_list(&node->list);
    mm__free(kCacheTag, node);
}

} // namespace

void kd::nd::InterfaceCache::release()
{
    while (head != nullptr)
        drop_cached(&head);
}

int nd__get_iface_list(int family, nd_iface_list **out, int flags, int *err)
{
    *err = 0;
    *out = nullptr;
    kd::nd::InterfaceCache *c = interface_cache();
    if (c == nullptr) return fail(err, ND_ERR_NO_MEMORY);
    // Family 0 asks for both families. Without IPv6 it becomes plain IPv4 before the cache search,
    // so both requests share one node.
    if (family == 0 && !nd__supports_ipv6()) family = ND_FAMILY_INET;
    if (family != 0 && family != ND_FAMILY_INET && family != ND_FAMILY_INET6)
        return fail(err, ND_ERR_UNKNOWN_FAMILY);

    if (Node **hit = find_cached(c, family)) {
        if (!(flags & ND_IFACE_REFRESH)) return hand_out((*hit)->list, flags, out, err);
        // The old list goes before the new one is built, so a failed refresh leaves this family
        // uncached.
        drop_cached(hit);
    }

    nd_iface_list *built = nullptr;
    if (family == 0) {
        nd_iface_list *v6 = nullptr, *v4 = nullptr;
        // Only the refresh flag is passed down. Passing ND_IFACE_TRIM_V6 as well would cache a
        // merged list that lacks addresses later callers may want.
        int refresh = flags & ND_IFACE_REFRESH;
        // The chain stops at the first failure and keeps its error code. Lists not yet fetched are
        // still null, which the frees below accept.
        int ok = nd__get_iface_list(ND_FAMILY_INET6, &v6, refresh, err) &&
                 nd__get_iface_list(ND_FAMILY_INET, &v4, refresh, err) &&
                 nd__merge_iface_lists(v6, v4, nullptr, &built, err);
        nd__free_iface_list(&v6);
        nd__free_iface_list(&v4);
        if (!ok) return 0;
    } else {
        std::vector<nd_iface_entry> all;
        if (!enumerate(family, &all, err)) return 0;
        std::vector<nd_iface_entry> kept = filter(all);
        built = make_list(kCallerTag, kept.data(), int(kept.size()));
        if (built == nullptr) return fail(err, ND_ERR_NO_MEMORY);
    }

    auto *node = static_cast<Node *>(mm__malloc(kCacheTag, sizeof(Node)));
    if (node == nullptr) {
        nd__free_iface_list(&built);
        return fail(err, ND_ERR_NO_MEMORY);
    }
    *node = {c->head, family, built};
    // From here the cache owns built. If hand_out then fails for lack of memory, the node stays
    // and a later call can be served from it.
    c->head = node;
    return hand_out(built, flags, out, err);
}

int nd__copy_iface_list(nd_iface_list **out, const nd_iface_list *list, int *err)
{
    *err = 0;
    *out = make_list(kCallerTag, list->entries, list->count);
    return *out != nullptr ? 1 : fail(err, ND_ERR_NO_MEMORY);
}

// Puts the entries of a before those of b and doesn't remove duplicates. A null list contributes
// nothing.
int nd__merge_iface_lists(const nd_iface_list *a, const nd_iface_list *b, void *,
                          nd_iface_list **out, int *err)
{
    *err = 0;
    std::vector<nd_iface_entry> entries;
    for (const nd_iface_list *l : {a, b})
        if (l != nullptr) entries.insert(entries.end(), l->entries, l->entries + l->count);
    *out = make_list(kCallerTag, entries.data(), int(entries.size()));
    return *out != nullptr ? 1 : fail(err, ND_ERR_NO_MEMORY);
}

int nd__delete_from_iface_list(nd_iface_list *list, int index, int *err)
{
    *err = 0;
    if (list == nullptr || index < 0 || index >= list->count)
        return fail(err, ND_ERR_BAD_LIST_INDEX);
    // Closes the gap in place without shrinking the block, so later entries move down by one
    // index. For the last entry, zero bytes are moved.
    std::memmove(&list->entries[index], &list->entries[index + 1],
                 sizeof(nd_iface_entry) * size_t(list->count - index - 1));
    --list->count;
    return 1;
}

// Accepts a null list and clears the caller's pointer, so a second call does nothing.
int nd__free_iface_list(nd_iface_list **list)
{
    if (*list != nullptr) mm__free(kCallerTag, *list);
    *list = nullptr;
    return 1;
}

char *nd__encode_iface_list(const nd_iface_list *list)
{
    std::string text;
    int count = list != nullptr ? list->count : 0;
    for (int i = 0; i < count; ++i) {
        const nd_iface_entry &e = list->entries[i];
        std::string entry(e.name, strnlen(e.name, kNameMax));
        // The decoder finds its fields by counting commas, so a name must not contain one.
        std::replace(entry.begin(), entry.end(), ',', '_');
        if (!e.up) entry += ";DOWN";
        char addr[64];
        if (e.netmask.length > 0 && nd__addr_text(&e.netmask, 0, addr, sizeof addr))
            entry += std::string(";NETMASK=") + addr;
        // Written even if the address has no text form, to keep two fields per entry.
        entry += ',';
        if (nd__addr_text(&e.address, ND_TEXT_PORT, addr, sizeof addr)) entry += addr;
        if (entry.size() >= kEntryTextMax) entry.resize(kEntryTextMax - 1);
        if (i != 0) text += ',';
        text += entry;
    }
    auto *out = static_cast<char *>(mm__malloc(kTextTag, int(text.size() + 1)));
    if (out == nullptr) {
        // With no err parameter, errno carries the reason.
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

namespace
{

// Options sit between the name and the comma, ";"-separated, read from the
// right; an unparsable mask stops the scan and leaves the mask empty.
void decode_name_part(std::string_view part, nd_iface_entry *e)
{
    e->up = 1;
    while (true) {
        size_t semi = part.rfind(';');
        if (semi == std::string_view::npos) break;
        std::string_view option = part.substr(semi + 1);
        part = part.substr(0, semi);
        if (option == "DOWN") {
            e->up = 0;
        } else if (option.starts_with("NETMASK=")) {
            std::string mask(option.substr(8));
            int err;
            if (!nd__parse_inet_address(mask.c_str(), 0, &e->netmask, &err)) {
                e->netmask = ndaddr{};
                break;
            }
        }
    }
    // After an early stop, options may remain in part, hence the cut at the first semicolon. In
    // "A;DOWN;NETMASK=x" the bad mask ends the scan before DOWN is read, so the name is "A" and up
    // stays 1.
    set_name(e, part.substr(0, part.find(';')));
}

} // namespace

int nd__decode_iface_list(const char *text_in, nd_iface_list **out, int *err)
{
    *err = 0;
    *out = nullptr;
    std::string_view text = text_in != nullptr ? text_in : "";
    long commas = std::count(text.begin(), text.end(), ',');
    // n entries contain 2n - 1 commas, so an even number can't be a list. Three commas give (3 +
    // 1) / 2 = 2 entries; empty text is a valid list of none.
    if (!text.empty() && (commas == 0 || commas % 2 == 0))
        return fail(err, ND_ERR_BAD_INTERFACE_LIST);
    int expected = text.empty() ? 0 : int((commas + 1) / 2);

    std::vector<nd_iface_entry> entries;
    size_t pos = 0;
    while (int(entries.size()) < expected && pos <= text.size()) {
        size_t name_end = text.find(',', pos);
        if (name_end == std::string_view::npos) break;
        std::string_view name_part = text.substr(pos, name_end - pos);
        if (name_part.size() >= kEntryTextMax) return fail(err, ND_ERR_BAD_INTERFACE_LIST);
        nd_iface_entry e{};
        decode_name_part(name_part, &e);
        size_t addr_end = text.find(',', name_end + 1);
        // The last address has no comma after it and runs to the end of the text.
        if (addr_end == std::string_view::npos) addr_end = text.size();
        std::string addr(text.substr(name_end + 1, addr_end - name_end - 1));
        // One bad address rejects the whole text, with the parser's own error code and *out still
        // null.
        if (!nd__parse_inet_address(addr.c_str(), 1, &e.address, err)) return 0;
        entries.push_back(e);
        pos = addr_end + 1;
    }
    if (int(entries.size()) < expected) return fail(err, ND_ERR_BAD_INTERFACE_LIST);
    *out = make_list(kDecodedTag, entries.data(), expected);
    return *out != nullptr ? 1 : fail(err, ND_ERR_NO_MEMORY);
}
