// The host cache and resolution, against a name service of the test's own:
// this program defines getaddrinfo and getnameinfo, which take precedence over
// the C library's for the calls the library makes, so no query leaves the
// machine and every call is counted.
#include "platform/network/network_database.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

// What the test's name service knows about one queried name; canonical is returned when the caller
// sets AI_CANONNAME.
struct fake_host {
    std::string canonical;
    std::vector<std::string> addresses;
};

// The table is built on first use and handed out by reference, so a test can add a host. It
// outlives the test, which must then remove its addition.
std::map<std::string, fake_host> &hosts()
{
    static std::map<std::string, fake_host> h = {
        {"alpha", {"alpha.example.com", {"10.9.8.7"}}},
        {"alpha.example.com", {"alpha.example.com", {"10.9.8.7"}}},
        {"beta", {"beta.example.com", {"10.9.8.8", "fd00::8"}}},
    };
    return h;
}

std::map<std::string, std::string> &reverse()
{
    static std::map<std::string, std::string> r = {{"10.9.8.7", "alpha.example.com"}};
    return r;
}

// The tests read these counts to tell an answer from the cache from a new lookup.
int forward_calls = 0;
int reverse_calls = 0;

using getaddrinfo_fn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);

} // namespace

extern "C" __attribute__((visibility("default"))) int
getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res)
{
    // RTLD_NEXT finds the C library's function behind this one; a plain call by name would come
    // back here without end.
    static auto real = reinterpret_cast<getaddrinfo_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    // Service lookups have no node. They go straight to the C library and are not counted.
    if (node == nullptr) return real(node, service, hints, res);
    ++forward_calls;
    auto it = hosts().find(node);
    if (it == hosts().end()) return EAI_NONAME;
    addrinfo *head = nullptr, **tail = &head;
    for (const auto &text : it->second.addresses) {
        // AI_NUMERICHOST keeps the real function from querying any server. Fixing protocol and
        // socket type avoids a separate result for each socket type of the same address.
        addrinfo numeric{};
        numeric.ai_flags = AI_NUMERICHOST;
        numeric.ai_protocol = IPPROTO_TCP;
        numeric.ai_socktype = SOCK_STREAM;
        addrinfo *one = nullptr;
        if (real(text.c_str(), nullptr, &numeric, &one) != 0) return EAI_FAIL;
        *tail = one;
        // Moves to the end of the chain, so the next address is appended and the table's order is
        // kept.
        while (*tail != nullptr)
            tail = &(*tail)->ai_next;
    }
    if (head != nullptr && hints != nullptr && (hints->ai_flags & AI_CANONNAME))
        head->ai_canonname = strdup(it->second.canonical.c_str());
    *res = head;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int
getnameinfo(const sockaddr *sa, socklen_t, char *host, socklen_t hostlen, char *, socklen_t, int)
{
    // Counted before the table is searched, so failed reverse lookups count too.
    ++reverse_calls;
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text,
                  sizeof text);
    auto it = reverse().find(text);
    if (it == reverse().end()) return EAI_NONAME;
    std::strncpy(host, it->second.c_str(), hostlen);
    return 0;
}

namespace
{

class Hosts : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        nd__init();
        // Reset after nd__init, so lookups made during initialisation would not be counted.
        forward_calls = reverse_calls = 0;
    }
    void TearDown() override { nd__term(); }
};

// Copies the texts out, so a result stays usable when a later merge moves the entry's own strings.
std::vector<std::string> aliases(const nd_hostent *e)
{
    std::vector<std::string> out;
    for (char **a = e->aliases; *a != nullptr; ++a)
        out.emplace_back(*a);
    return out;
}

std::vector<std::string> addresses(const nd_hostent *e)
{
    std::vector<std::string> out;
    char buf[64];
    for (ndaddr **a = e->addresses; *a != nullptr; ++a)
        out.emplace_back(nd__addr_text(*a, ND_TEXT_PORT, buf, sizeof buf));
    return out;
}

// One lookup of "alpha" stores the canonical name, the alias and the address. The other three
// calls find the same entry by address, by full name in another case and by alias, so the counts
// stay at one forward and no reverse lookup.
TEST_F(Hosts, OneEntryPerHostWhateverItIsCalled)
{
    nd_hostent *by_name = nullptr, *by_addr = nullptr, *by_full = nullptr, *again = nullptr;
    int err;
    ASSERT_EQ(nd__resolve_host("alpha", &by_name, &err), 1) << err;
    EXPECT_STREQ(by_name->name, "alpha.example.com");
    EXPECT_EQ(aliases(by_name), std::vector<std::string>{"alpha"});
    if (nd__supports_ipv6()) {
        // Where IPv6 is available, the IPv4 address is also listed in its mapped form.
        EXPECT_EQ(addresses(by_name), (std::vector<std::string>{"10.9.8.7", "::ffff:10.9.8.7"}));
    }

    ASSERT_EQ(nd__resolve_host("10.9.8.7", &by_addr, &err), 1);
    ASSERT_EQ(nd__resolve_host("ALPHA.example.COM", &by_full, &err), 1);
    ASSERT_EQ(nd__resolve_host("alpha", &again, &err), 1);
    EXPECT_EQ(by_addr, by_name);
    EXPECT_EQ(by_full, by_name);
    EXPECT_EQ(again, by_name);
    EXPECT_EQ(forward_calls, 1);
    EXPECT_EQ(reverse_calls, 0);
}

TEST_F(Hosts, UnknownNamesAndNumericTexts)
{
    nd_hostent *e = nullptr;
    int err;
    EXPECT_EQ(nd__resolve_host("nosuchhost", &e, &err), 0);
    EXPECT_EQ(err, ND_ERR_HOST_NOT_FOUND);
    EXPECT_EQ(e, nullptr);

    // No reverse name: the numeric text is the name, the text as given an alias.
    ASSERT_EQ(nd__resolve_host("192.0.2.44:80", &e, &err), 1);
    EXPECT_STREQ(e->name, "192.0.2.44");
    EXPECT_EQ(aliases(e), std::vector<std::string>{"192.0.2.44:80"});
    EXPECT_EQ(reverse_calls, 1);

    char buf[64];
    ndaddr a;
    nd__parse_inet_address("192.0.2.45", 0, &a, &err);
    // The call fails for lack of a reverse name, yet the buffer still gets the numeric text. With
    // length 0 there is no address to print, so it gets "<invalid>".
    EXPECT_EQ(nd__get_host_from_address(&a, buf, sizeof buf, &err), 0);
    EXPECT_EQ(err, ND_SYSTEM_HOST_NOT_FOUND);
    EXPECT_STREQ(buf, "192.0.2.45");
    a.length = 0;
    EXPECT_EQ(nd__get_host_from_address(&a, buf, sizeof buf, &err), 0);
    EXPECT_EQ(err, ND_ERR_HOST_NOT_FOUND);
    EXPECT_STREQ(buf, "<invalid>");
}

TEST_F(Hosts, HostNameComparison)
{
    int err;
    // The names differ only in case, so they are equal without any lookup.
    EXPECT_EQ(nd__hostname_eq("Alpha", "alpha", &err), 1);
    EXPECT_EQ(forward_calls, 0);
    const char *own = nullptr;
    ASSERT_EQ(nd__my_host_name(&own, &err), 1);
    EXPECT_EQ(nd__hostname_eq("", own, &err), 1);
    // Different texts, but both resolve to one cache entry.
    EXPECT_EQ(nd__hostname_eq("alpha", "alpha.example.com", &err), 1);
    EXPECT_EQ(nd__hostname_eq("alpha", "beta", &err), 0);
    // The result is 0 as for "beta", but the error code shows that the comparison could not be
    // made.
    EXPECT_EQ(nd__hostname_eq("alpha", "nosuchhost", &err), 0);
    EXPECT_EQ(err, ND_ERR_HOST_NOT_FOUND);
}

// A host seeded into the cache from a classic entry needs no name service.
nd_hostent *seed(const char *name, std::vector<const char *> alias_list, const char *address)
{
    // Each call overwrites these bytes. Earlier entries are unaffected because the cache holds its
    // own copy.
    static char addr_bytes[4];
    inet_pton(AF_INET, address, addr_bytes);
    char *addr_list[] = {addr_bytes, nullptr};
    // The terminator must be added before data() is taken, since growing the vector can move its
    // storage.
    alias_list.push_back(nullptr);
    hostent he{};
    he.h_name = const_cast<char *>(name);
    he.h_aliases = const_cast<char **>(alias_list.data());
    he.h_addrtype = AF_INET;
    he.h_length = 4;
    he.h_addr_list = addr_list;
    nd_hostent *e = nullptr;
    int err;
    EXPECT_EQ(nd__unix_hostent_to_nd(&he, &e, nullptr, &err), 1);
    return e;
}

// The short name is the one without a dot. The full name is a dotted one that begins with the
// short name: for "delta", "delta.example.net" is chosen although "other.net" comes first.
TEST_F(Hosts, PreferredNames)
{
    nd_hostent *e = seed("gamma.example.org", {"gamma", "gamma.example"}, "10.1.1.1");
    ASSERT_NE(e, nullptr);
    const char *name = nullptr;
    int err;
    ASSERT_EQ(nd__preferred_name(ND_NAME_SHORT, "gamma.example.org", &name, &err), 1);
    EXPECT_STREQ(name, "gamma");
    ASSERT_EQ(nd__preferred_name(ND_NAME_FULL, "gamma", &name, &err), 1);
    EXPECT_STREQ(name, "gamma.example.org");

    seed("delta", {"other.net", "delta.example.net"}, "10.1.1.2");
    ASSERT_EQ(nd__preferred_name(ND_NAME_FULL, "delta", &name, &err), 1);
    EXPECT_STREQ(name, "delta.example.net");
    ASSERT_EQ(nd__preferred_name(ND_NAME_SHORT, "delta", &name, &err), 1);
    EXPECT_STREQ(name, "delta");

    EXPECT_EQ(nd__preferred_name(ND_NAME_FULL + 5, "delta", &name, &err), 0);
    EXPECT_EQ(err, ND_ERR_BAD_PREFERENCE);
    EXPECT_STREQ(name, "delta");
    // Every answer came from the seeded entries, without asking the name service.
    EXPECT_EQ(forward_calls, 0);
}

// The short name of a host first known only by its full name: resolving the
// first label merges that label into the same entry, whose texts move.
TEST_F(Hosts, ShortNameOfAHostKnownByItsFullName)
{
    nd_hostent *e = nullptr;
    int err;
    ASSERT_EQ(nd__resolve_host("alpha.example.com", &e, &err), 1);
    EXPECT_TRUE(aliases(e).empty());
    const char *name = nullptr;
    ASSERT_EQ(nd__preferred_name(ND_NAME_SHORT, "alpha.example.com", &name, &err), 1);
    EXPECT_STREQ(name, "alpha");
    EXPECT_EQ(aliases(e), std::vector<std::string>{"alpha"});
    // One lookup for the full name and one for its first label.
    EXPECT_EQ(forward_calls, 2);
}

// The own address: the first of the asked family, else the first of all; an
// own entry freed by a caller is resolved again.
TEST_F(Hosts, OwnAddressByFamily)
{
    const char *own = nullptr;
    int err;
    ASSERT_EQ(nd__my_host_name(&own, &err), 1);
    // The machine's real name is added to the table, as otherwise the test's name service would
    // not know it. The IPv6 address comes first so that a plain first pick would fail the family 2
    // case.
    hosts()[own] = {own, {"fd00::9", "10.9.8.9"}};
    const struct {
        int family;
        const char *text;
    } cases[] = {{2, "10.9.8.9"}, {23, "fd00::9"}, {255, "fd00::9"}};
    char buf[64];
    for (const auto &c : cases) {
        ndaddr a{};
        ASSERT_EQ(nd__my_host_address(c.family, &a, &err), 1) << err;
        EXPECT_STREQ(nd__addr_text(&a, ND_TEXT_PORT, buf, sizeof buf), c.text) << c.family;
    }
    // The first call resolves and the other two reuse the kept entry.
    EXPECT_EQ(forward_calls, 1);

    nd_hostent *e = nullptr;
    ASSERT_EQ(nd__cache_find_name(own, &e, &err), 1);
    // Freeing the entry changes the cache's free count, which makes the next call drop its kept
    // pointer and resolve again, hence the second lookup.
    ASSERT_EQ(nd__free_hostent(e, &err), 1);
    ndaddr a{};
    ASSERT_EQ(nd__my_host_address(23, &a, &err), 1);
    EXPECT_STREQ(nd__addr_text(&a, 0, buf, sizeof buf), "fd00::9");
    EXPECT_EQ(forward_calls, 2);
    // The table is shared by the tests in this program, so the entry is taken out again.
    hosts().erase(own);
}

TEST_F(Hosts, MergesKeepOrderAndLimits)
{
    nd_hostent *e = seed("epsilon", {"eps"}, "10.2.2.2");
    std::vector<std::string> many = {"n0"};
    std::vector<const char *> names;
    for (int i = 0; i < 60; ++i)
        many.push_back("name" + std::to_string(i));
    // The pointers are collected once the vector is complete, because adding strings could move
    // the earlier ones.
    for (const auto &n : many)
        names.push_back(n.c_str());
    // The same name leads to the existing entry, so names and addresses are merged into it. "eps"
    // plus 61 new names would make 62, but the list stops at 50: eps, n0 and name0 to name47.
    nd_hostent *same = seed("epsilon", names, "10.2.2.3");
    ASSERT_EQ(same, e);
    std::vector<std::string> got = aliases(e);
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(got[0], "eps");
    EXPECT_EQ(got[1], "n0");
    EXPECT_EQ(addresses(e), (std::vector<std::string>{"10.2.2.2", "10.2.2.3"}));

    // A classic entry's address length is taken only within the record.
    char bytes[40] = {10, 2, 2, 4};
    char *list[] = {bytes, nullptr};
    char *none[] = {nullptr};
    hostent odd{};
    odd.h_name = const_cast<char *>("epsilon");
    odd.h_aliases = none;
    odd.h_addrtype = AF_INET;
    odd.h_addr_list = list;
    int err;
    for (int length : {-1, 40}) {
        odd.h_length = length;
        ASSERT_EQ(nd__update_via_unix_hostent(&e, &odd, nullptr, &err), 1) << length;
    }
    ASSERT_EQ(addresses(e).size(), 4u);
    // A length of -1 is stored as 0 and 40 is cut to 18. The two records differ in length, so both
    // are added and the entry has four addresses.
    EXPECT_EQ(e->addresses[2]->length, 0);
    EXPECT_EQ(e->addresses[3]->length, 18);

    // Addresses stop at 50 as well: 4 known, then the first 46 of 60 new ones.
    std::vector<std::vector<char>> many_bytes;
    // Filled after many_bytes has stopped growing, so the pointers stay valid.
    std::vector<char *> many_list;
    for (int i = 0; i < 60; ++i)
        many_bytes.push_back({10, 3, 0, char(i)});
    for (auto &b : many_bytes)
        many_list.push_back(b.data());
    many_list.push_back(nullptr);
    odd.h_length = 4;
    odd.h_addr_list = many_list.data();
    ASSERT_EQ(nd__update_via_unix_hostent(&e, &odd, nullptr, &err), 1);
    std::vector<std::string> got_addresses = addresses(e);
    ASSERT_EQ(got_addresses.size(), 50u);
    EXPECT_EQ(got_addresses[4], "10.3.0.0");
    EXPECT_EQ(got_addresses[49], "10.3.0.45");

    EXPECT_EQ(nd__free_hostent(e, &err), 1);
    nd_hostent *gone = nullptr;
    // Freeing the entry also removes its name from the cache.
    EXPECT_EQ(nd__cache_find_name("epsilon", &gone, &err), 0);
    EXPECT_EQ(err, ND_ERR_NOT_CACHED);
}

// A line is an address, then the name, then any aliases, with any number of spaces between them.
// An optional name and address act as filters that the line has to satisfy.
TEST_F(Hosts, HostsFileLines)
{
    hostent *he = nullptr;
    int err;
    ASSERT_EQ(
        nd__hostline_to_uhe("10.3.3.3  zeta zeta.example.com  z", 1, nullptr, nullptr, &he, &err),
        1);
    EXPECT_STREQ(he->h_name, "zeta");
    ASSERT_NE(he->h_aliases[0], nullptr);
    EXPECT_STREQ(he->h_aliases[0], "zeta.example.com");
    EXPECT_STREQ(he->h_aliases[1], "z");
    EXPECT_EQ(he->h_aliases[2], nullptr);
    EXPECT_EQ(he->h_length, 4);
    EXPECT_EQ((unsigned char)he->h_addr_list[0][0], 10);

    const struct {
        const char *line;
        const char *name;
        int err;
    } cases[] = {
        {"10.3.3.3", nullptr, ND_ERR_BAD_HOST_LINE},
        {"zeta zeta2", nullptr, ND_ERR_BAD_ADDRESS},
        {"10.3.3.3 zeta", "other", ND_ERR_HOST_NOT_FOUND},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nd__hostline_to_uhe(c.line, 1, c.name, nullptr, &he, &err), 0) << c.line;
        EXPECT_EQ(err, c.err) << c.line;
    }
    ndaddr wrong;
    nd__parse_inet_address("10.3.3.4", 0, &wrong, &err);
    // The name matches apart from its case, but the address does not, so the line is refused.
    EXPECT_EQ(nd__hostline_to_uhe("10.3.3.3 zeta", 1, "ZETA", &wrong, &he, &err), 0);
    EXPECT_EQ(err, ND_ERR_HOST_NOT_FOUND);
}

TEST_F(Hosts, LocalReferences)
{
    int err;
    const char *own = nullptr;
    // Also makes sure the own name is loaded, so the next checks can be settled by comparing texts
    // without a lookup.
    ASSERT_EQ(nd__my_host_name(&own, &err), 1);
    std::string upper = own;
    for (char &c : upper)
        c = char(toupper(c));
    EXPECT_EQ(nd__is_local_ref(ND_REF_NAME, upper.c_str(), &err), 1);
    EXPECT_EQ(nd__is_local_ref(ND_REF_NAME, "", &err), 1);
    EXPECT_EQ(forward_calls, 0);

    for (const char *text : {"127.0.0.5", "::", "0.0.0.0", "::1"}) {
        ndaddr a;
        nd__parse_inet_address(text, 0, &a, &err);
        EXPECT_EQ(nd__is_local_ref(ND_REF_ADDRESS, &a, &err), 1) << text;
    }
    // This address is from a block reserved for documentation, so no interface is expected to have
    // it.
    ndaddr far;
    nd__parse_inet_address("203.0.113.9", 0, &far, &err);
    EXPECT_EQ(nd__is_local_ref(ND_REF_ADDRESS, &far, &err), 0);
    // Not local is a normal answer, so no error is set with the 0.
    EXPECT_EQ(err, 0);
    EXPECT_EQ(nd__is_local_ref(ND_REF_NAME, "alpha", &err), 0);
    // The kind is checked before the reference is used, so the text is never read as an address.
    EXPECT_EQ(nd__is_local_ref(ND_REF_ADDRESS + 1, "x", &err), 0);
    EXPECT_EQ(err, ND_ERR_BAD_REFERENCE);

    // Every address the machine lists is local.
    nd_iface_list *l = nullptr;
    ASSERT_EQ(nd__get_iface_list(0, &l, 0, &err), 1);
    for (int i = 0; i < l->count; ++i)
        EXPECT_EQ(nd__is_local_ref(ND_REF_ADDRESS, &l->entries[i].address, &err), 1);
    nd__free_iface_list(&l);
}

TEST_F(Hosts, PortsAndReferences)
{
    int err, port = -1;
    // The lookup has no node, so it passes through to the C library's service table.
    EXPECT_EQ(nd__get_service_port("no-such-service-here", 6, &port, &err), 0);
    EXPECT_EQ(err, ND_ERR_NO_PORT);

    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(77);
    EXPECT_EQ(nd__set_socket_port(reinterpret_cast<sockaddr *>(&in), 65536, &err), 0);
    EXPECT_EQ(err, ND_ERR_BAD_PORT);
    // The refused port 65536 left the old value in place.
    EXPECT_EQ(ntohs(in.sin_port), 77);
    ASSERT_EQ(nd__set_socket_port(reinterpret_cast<sockaddr *>(&in), 400, &err), 1);
    ASSERT_EQ(nd__get_socket_port(reinterpret_cast<sockaddr *>(&in), &port, &err), 1);
    EXPECT_EQ(port, 400);
    sockaddr other{};
    // A family without a port field is refused, not read at some offset.
    other.sa_family = AF_UNIX;
    EXPECT_EQ(nd__get_socket_port(&other, &port, &err), 0);
    EXPECT_EQ(err, ND_ERR_UNKNOWN_FAMILY);

    const struct {
        const char *text;
        int default_kind;
        int result, kind;
        const char *host, *path;
    } cases[] = {
        {"alpha:/var/tmp", ND_MPATH_NONE, 1, ND_MPATH_HOST_AND_PATH, "alpha", "/var/tmp"},
        {"alpha:", ND_MPATH_NONE, 1, ND_MPATH_HOST, "alpha", ""},
        {"/var/a:b", ND_MPATH_NONE, 1, ND_MPATH_PATH, "", "/var/a:b"},
        {"alpha", ND_MPATH_HOST, 1, ND_MPATH_HOST, "alpha", ""},
        {"alpha", ND_MPATH_PATH, 1, ND_MPATH_PATH, "", "alpha"},
        {"alpha", ND_MPATH_NONE, 0, ND_MPATH_NONE, "", ""},
    };
    for (const auto &c : cases) {
        char host[64], path[64];
        int kind;
        EXPECT_EQ(nd__disect_mpath(c.text, c.default_kind, host, path, &kind), c.result) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
        EXPECT_STREQ(host, c.host) << c.text;
        EXPECT_STREQ(path, c.path) << c.text;
    }
}

} // namespace
