// Listen handles: port ranges, dual-stack sockets, the rock file's
// interface list, accept events and bad input.
#include "core/tools/tools.h"
#include "platform/files/rock_files.h"
#include "platform/streams/network_streams.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/taken_ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// The interface list of a rock file's bytes (it starts at offset 6), copied
// to where a list may lie.
std::vector<int32_t> listed_interfaces(const std::string &bytes)
{
    // Rounds the bytes after the offset up to whole words and adds a spare one: 10 bytes give (4 +
    // 3) / 4 + 1 = 2 words. There must be at least 6 bytes, as the subtraction is unsigned.
    std::vector<int32_t> words((bytes.size() - 6 + 3) / 4 + 1);
    // Copied because offset 6 is not aligned for 32-bit access, which reading the list in place
    // would need.
    std::memcpy(words.data(), bytes.data() + 6, bytes.size() - 6);
    return words;
}

// Each test opens listen sockets through the one handle, which must start out null. TearDown
// closes it whatever the test has done.
class ListenHandles : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(qtl__init(), QTL_VERSION); }
    void TearDown() override
    {
        int err = 0;
        // Harmless after a test that closed the handle itself, since closing a null handle
        // succeeds. The -1 stands for no rock file.
        qtl__listen(QTL_LISTEN_CLOSE, &handle, 0, 0, nullptr, -1, &err);
        qtl__term();
    }

    qtl_listen_handle *handle = nullptr;
    kd_test::TakenPorts taken;
};

// An open over a range fails with "address in use" once no port in it is free, and leaves the
// handle null. With three neighbouring ports taken, both a single port and the whole range are
// tried.
TEST_F(ListenHandles, TakenPortsFailWithAddressInUse)
{
    int first = taken.take(3);
    ASSERT_NE(first, 0);
    int err = 0;
    struct Case {
        int low, high;
    } cases[] = {{first, first}, {first, first + 2}};
    for (const Case &c : cases) {
        EXPECT_FALSE(qtl__listen(QTL_LISTEN_OPEN, &handle, c.low, c.high, nullptr, -1, &err));
        EXPECT_EQ(err, NS_SOCK_ADDRESS_IN_USE) << c.low << "-" << c.high;
        EXPECT_EQ(handle, nullptr);
    }
    // One free port above the range is found wherever the search starts.
    taken.release_last();
    ASSERT_TRUE(qtl__listen(QTL_LISTEN_OPEN, &handle, first, first + 2, nullptr, -1, &err)) << err;
    int port = 0;
    nd__get_port_number(&handle->entries[0].address, &port, &err);
    // The last port taken was first + 2, so that is the one port the search can end on.
    EXPECT_EQ(port, first + 2);
}

TEST_F(ListenHandles, DualStackSocketAndItsInterfacesInTheRockFile)
{
    if (!nd__supports_ipv6() || !nd__supports_mapped_addresses())
        GTEST_SKIP() << "no dual-stack sockets";
    kd_test::ScratchDir dir;
    std::string path = dir / "daemon.lck";
    int rock = -1, pid = 0, err = 0;
    nd_iface_list *previous = nullptr;
    ASSERT_TRUE(rk__init());
    ASSERT_TRUE(rk__create(path.c_str(), 0600, &rock, &previous, &pid, &err)) << std::hex << err;
    // Ports 0 to 0 let the system choose, so the port has to be read back from the entry below.
    ASSERT_TRUE(
        qtl__listen(QTL_LISTEN_OPEN | QTL_LISTEN_SOCK_BUF, &handle, 0, 0, nullptr, rock, &err))
        << err;
    // One socket serves both address families; a second entry would mean separate IPv4 and IPv6
    // sockets.
    ASSERT_EQ(handle->count, 1);
    EXPECT_EQ(handle->entries[0].address.family, ND_FAMILY_INET6);
    EXPECT_TRUE(nd__is_any(&handle->entries[0].address));
    int port = 0;
    nd__get_port_number(&handle->entries[0].address, &port, &err);

    // The rock file: process id, then the count and the entries.
    std::string bytes = kd_test::read_file(path);
    // The 6 bytes before the list and its 4-byte count make 10, so more than that means there are
    // entries.
    ASSERT_GT(bytes.size(), 10u);
    std::vector<int32_t> words = listed_interfaces(bytes);
    const auto *listed = reinterpret_cast<const nd_iface_list *>(words.data());
    ASSERT_GT(listed->count, 0);
    // Every IPv4 interface that is up is listed in its v4-mapped form.
    nd_iface_list *system = nullptr;
    // The system's own list is the yardstick, so the test holds on hosts with any number of
    // interfaces.
    ASSERT_TRUE(nd__get_iface_list(0, &system, ND_IFACE_TRIM_V6, &err));
    int up_v4 = 0, mapped = 0;
    for (int i = 0; i < system->count; ++i)
        if (system->entries[i].up && system->entries[i].address.family == ND_FAMILY_INET) ++up_v4;
    nd__free_iface_list(&system);
    for (int i = 0; i < listed->count; ++i) {
        const ndaddr &a = listed->entries[i].address;
        EXPECT_EQ(a.family, ND_FAMILY_INET6);
        int p = 0;
        nd__get_port_number(&a, &p, &err);
        // The socket is bound to the wildcard address, yet each listed interface carries the port
        // that was really given.
        EXPECT_EQ(p, port);
        if (nd__is_v4mapped(&a)) ++mapped;
    }
    EXPECT_EQ(mapped, up_v4);

    // A connection to the IPv4 loopback reaches the one socket.
    const int c = kd_test::connect_to_loopback(port);
    EXPECT_GE(c, 0);
    if (c >= 0) close(c);

    // Closing writes an empty list; closing again writes nothing.
    ASSERT_TRUE(qtl__listen(QTL_LISTEN_CLOSE, &handle, 0, 0, nullptr, rock, &err));
    EXPECT_EQ(handle, nullptr);
    bytes = kd_test::read_file(path);
    // The first word is the count of entries.
    EXPECT_EQ(listed_interfaces(bytes)[0], 0);
    EXPECT_TRUE(qtl__listen(QTL_LISTEN_CLOSE, &handle, 0, 0, nullptr, rock, &err));
    rk__delete(path.c_str(), rock, &err);
    rk__term();
}

// A callback whose address is enough: the test makes no connection that would call it.
void never(int, int, void *, int *) {}

TEST_F(ListenHandles, AcceptEventsAreRegisteredOnce)
{
    int err = 0;
    ASSERT_TRUE(qtl__listen(QTL_LISTEN_OPEN, &handle, 0, 0, nullptr, -1, &err));
    // A null handle has no sockets to register, and that counts as success.
    EXPECT_TRUE(qtl__add_listen_ev(nullptr, never, "none", &err));
    ASSERT_TRUE(qtl__add_listen_ev(handle, never, "test accept", &err));
    EXPECT_EQ(handle->entries[0].event_state, QTL_EV_CURRENT);
    ASSERT_TRUE(qtl__add_listen_ev(handle, never, "test accept", &err));
    // The second call succeeds without registering again; the state tells a registration made now
    // from one that was already there.
    EXPECT_EQ(handle->entries[0].event_state, QTL_EV_EARLIER);
    // The registration is the handle's: closing removes it.
    EXPECT_TRUE(qtl__listen(QTL_LISTEN_CLOSE, &handle, 0, 0, nullptr, -1, &err));
}

// Each bad argument has its own error, and none of the failed calls leaves a handle behind.
TEST_F(ListenHandles, BadInput)
{
    int err = 0;
    EXPECT_FALSE(qtl__listen(QTL_LISTEN_OPEN, nullptr, 0, 0, nullptr, -1, &err));
    EXPECT_EQ(err, QTL_ERR_NO_LISTEN_HANDLE);
    EXPECT_FALSE(qtl__listen(3, &handle, 0, 0, nullptr, -1, &err));
    EXPECT_EQ(err, QTL_ERR_LISTEN_OPERATION);
    // The range is reversed, low above high.
    EXPECT_FALSE(qtl__listen(QTL_LISTEN_OPEN, &handle, 5001, 5000, nullptr, -1, &err));
    EXPECT_EQ(err, ND_ERR_BAD_PORT);
    nd_address_list *mixed = nullptr;
    ndaddr any{}, one{};
    nd__init_any(&any, ND_FAMILY_INET);
    ASSERT_TRUE(nd__parse_inet_address("10.9.8.7", 0, &one, &err));
    nd__add_to_address_list(&mixed, &any, 0, &err);
    nd__add_to_address_list(&mixed, &one, 0, &err);
    EXPECT_FALSE(qtl__listen(QTL_LISTEN_OPEN, &handle, 0, 0, mixed, -1, &err));
    EXPECT_EQ(err, QTL_ERR_CONTRADICTORY_ADDRESSES);
    // The list stays with the caller, also after a failed open.
    nd__free_address_list(&mixed);
    EXPECT_EQ(handle, nullptr);
}

} // namespace
