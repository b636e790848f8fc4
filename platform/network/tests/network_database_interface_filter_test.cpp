// The filtering of the machine's interfaces, on a machine of the test's own:
// this program defines getifaddrs and freeifaddrs, which take precedence over
// the C library's for the calls the library makes.
#include "platform/network/network_database.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// The pointers in ifa lead to the name, addr and mask of the same node, so a node must stay at one
// address for as long as it is listed. Copying one would leave the copy pointing into the
// original.
struct fake_node {
    ifaddrs ifa{};
    sockaddr_storage addr{}, mask{};
    char name[IFNAMSIZ + 8] = {};
};

// Holds pointers rather than nodes: when the vector grows, only the pointers move, and the
// addresses stored in each ifa stay good.
std::vector<std::unique_ptr<fake_node>> g_nodes;
// Counts calls of getifaddrs, which is how a test tells a cached answer from a fresh enumeration.
int g_enumerations = 0;

// Appends a node whose address storage is still zero; the caller fills in the family and the
// address through the returned reference.
fake_node &add_node(const char *name, unsigned flags)
{
    g_nodes.push_back(std::make_unique<fake_node>());
    fake_node &n = *g_nodes.back();
    // The array starts zeroed and its last byte is not written, so a name that is cut still ends
    // in a null.
    std::strncpy(n.name, name, sizeof n.name - 1);
    n.ifa.ifa_name = n.name;
    n.ifa.ifa_flags = flags;
    n.ifa.ifa_addr = reinterpret_cast<sockaddr *>(&n.addr);
    return n;
}

// Adds the AF_PACKET entry that gives an adapter its type and hardware address. With last 1 the
// address is expected in the lists as 02-00-00-00-00-01.
void link_layer(const char *name, unsigned short hatype, unsigned char last)
{
    fake_node &n = add_node(name, IFF_UP | IFF_RUNNING);
    auto *ll = reinterpret_cast<sockaddr_ll *>(&n.addr);
    ll->sll_family = AF_PACKET;
    ll->sll_hatype = hatype;
    ll->sll_halen = 6;
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, last};
    std::memcpy(ll->sll_addr, mac, 6);
}

void address(const char *name, const char *text, const char *mask, unsigned flags,
             uint32_t scope = 0)
{
    fake_node &n = add_node(name, flags);
    n.ifa.ifa_netmask = reinterpret_cast<sockaddr *>(&n.mask);
    // A colon occurs only in the IPv6 texts, so it picks the family for both the address and its
    // mask.
    if (std::strchr(text, ':') != nullptr) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&n.addr);
        auto *m = reinterpret_cast<sockaddr_in6 *>(&n.mask);
        a->sin6_family = m->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a->sin6_addr);
        inet_pton(AF_INET6, mask, &m->sin6_addr);
        a->sin6_scope_id = scope;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&n.addr);
        auto *m = reinterpret_cast<sockaddr_in *>(&n.mask);
        a->sin_family = m->sin_family = AF_INET;
        inet_pton(AF_INET, text, &a->sin_addr);
        inet_pton(AF_INET, mask, &m->sin_addr);
    }
}

} // namespace

// Links the nodes afresh on each call, because a test may add nodes between two enumerations. The
// caller gets pointers into g_nodes, not a copy.
extern "C" __attribute__((visibility("default"))) int getifaddrs(ifaddrs **out)
{
    ++g_enumerations;
    for (size_t i = 0; i < g_nodes.size(); ++i)
        g_nodes[i]->ifa.ifa_next = i + 1 < g_nodes.size() ? &g_nodes[i + 1]->ifa : nullptr;
    *out = g_nodes.empty() ? nullptr : &g_nodes[0]->ifa;
    return 0;
}

// Does nothing because the nodes belong to g_nodes and must survive for the next enumeration.
extern "C" __attribute__((visibility("default"))) void freeifaddrs(ifaddrs *) {}

namespace
{

class InterfaceFilter : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The nodes and the counter are set up before nd__init, so an enumeration made there would
        // see this machine and be counted.
        g_nodes.clear();
        g_enumerations = 0;
        const unsigned up = IFF_UP | IFF_RUNNING;
        link_layer("lo", ARPHRD_LOOPBACK, 0);
        link_layer("eth0", ARPHRD_ETHER, 1);
        link_layer("eth1", ARPHRD_ETHER, 2);
        link_layer("tun0", ARPHRD_NONE, 3);
        address("lo", "127.0.0.1", "255.0.0.0", up);
        address("eth0", "10.0.0.1", "255.255.255.0", up);
        address("eth0", "10.0.0.1", "255.255.255.0", up);   // listed twice: kept once
        // No link-layer entry carries this label, yet the address is expected under the hardware
        // address of eth0.
        address("eth0:1", "10.0.0.2", "255.255.255.0", up); // a labelled address of eth0
        address("eth1", "10.0.0.1", "255.255.0.0", IFF_UP); // same address, other adapter, down
        address("eth1", "127.0.0.9", "255.0.0.0", up);      // a loopback address
        address("tun0", "10.8.0.1", "255.255.255.255", up); // not an Ethernet adapter
        address("eth0", "fe80::1", "ffff:ffff:ffff:ffff::", up, 2);
        address("eth0", "2001:db8::1", "ffff:ffff:ffff:ffff::", up);
        address("eth0", "ff02::1", "ffff:ffff:ffff:ffff::", up);
        nd__init();
    }
    void TearDown() override { nd__term(); }
};

// A failed call comes back as text, such as "error 5" for code 5, so the comparison in the test
// fails and shows the code. The string is copied before the encoded block is freed.
std::string list_text(int family, int flags)
{
    nd_iface_list *l = nullptr;
    int err = 0;
    if (!nd__get_iface_list(family, &l, flags, &err)) return "error " + std::to_string(err);
    char *text = nd__encode_iface_list(l);
    std::string s = text;
    mm__free("test", text);
    nd__free_iface_list(&l);
    return s;
}

const char *kV4 = "02-00-00-00-00-01;NETMASK=255.255.255.0,10.0.0.1,"
                  "02-00-00-00-00-01;NETMASK=255.255.255.0,10.0.0.2,"
                  "02-00-00-00-00-02;DOWN;NETMASK=255.255.0.0,10.0.0.1";
const char *kV6Global = "02-00-00-00-00-01;NETMASK=ffff:ffff:ffff:ffff::,2001:db8::1";
// The scope id 2 given to fe80::1 shows up as %2; the other two addresses have scope 0 and no
// suffix.
const char *kV6All = "02-00-00-00-00-01;NETMASK=ffff:ffff:ffff:ffff::,fe80::1%2,"
                     "02-00-00-00-00-01;NETMASK=ffff:ffff:ffff:ffff::,2001:db8::1,"
                     "02-00-00-00-00-01;NETMASK=ffff:ffff:ffff:ffff::,ff02::1";

TEST_F(InterfaceFilter, EthernetUnicastWithoutLoopbackOrDuplicates)
{
    EXPECT_EQ(list_text(ND_FAMILY_INET, 0), kV4);
    EXPECT_EQ(list_text(ND_FAMILY_INET6, 0), kV6All);
    EXPECT_EQ(list_text(ND_FAMILY_INET6, ND_IFACE_TRIM_V6), kV6Global);
    if (nd__supports_ipv6()) {
        // Family 0 asks for both families, and the IPv6 entries come first.
        EXPECT_EQ(list_text(0, 0), std::string(kV6All) + "," + kV4);
        EXPECT_EQ(list_text(0, ND_IFACE_TRIM_V6), std::string(kV6Global) + "," + kV4);
    }
}

// The machine is enumerated once per family until a refresh is asked for.
TEST_F(InterfaceFilter, EnumeratedOncePerFamily)
{
    EXPECT_EQ(list_text(ND_FAMILY_INET, 0), kV4);
    EXPECT_EQ(list_text(ND_FAMILY_INET, ND_IFACE_TRIM_V6), kV4);
    EXPECT_EQ(g_enumerations, 1);
    // This node is added after the list was cached, so it stays unseen until ND_IFACE_REFRESH
    // causes the second enumeration.
    address("eth1", "10.0.0.3", "255.255.0.0", IFF_UP | IFF_RUNNING);
    EXPECT_EQ(list_text(ND_FAMILY_INET, 0), kV4);
    EXPECT_EQ(list_text(ND_FAMILY_INET, ND_IFACE_REFRESH),
              std::string(kV4) + ",02-00-00-00-00-02;NETMASK=255.255.0.0,10.0.0.3");
    EXPECT_EQ(g_enumerations, 2);
}

} // namespace
