/*
 * Exercises the address record from text to socket address and back, along with comparison, ports,
 * special addresses and address lists. Most checks parse a text into a record, apply one operation
 * and print the record again, so parser and printer are also the tools by which the other
 * functions are judged. A record's length says whether it carries a port: 4 or 6 bytes for IPv4,
 * 16 or 18 for IPv6. The fixture initialises the library before each test and shuts it down
 * afterwards.
 */
#include "platform/network/network_database.h"
#include "platform/errors/errors.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <cerrno>
#include <cstring>
#include <string>

namespace
{

class NetworkAddresses : public ::testing::Test
{
  protected:
    void SetUp() override { nd__init(); }
    void TearDown() override { nd__term(); }
};

ndaddr parse_address(const char *text, bool ports = true)
{
    ndaddr a;
    // Starts at -1 so that the check below proves a successful parse writes 0.
    int err = -1;
    EXPECT_EQ(nd__parse_inet_address(text, ports, &a, &err), 1) << text;
    EXPECT_EQ(err, 0) << text;
    return a;
}

std::string address_text(const ndaddr &a, int flags = ND_TEXT_PORT)
{
    char buf[64];
    const char *t = nd__addr_text(&a, flags, buf, sizeof buf);
    // The printer returns null when the text does not fit, and a std::string must not be built
    // from null.
    return t ? t : "<null>";
}

// The length includes two bytes for a port when there is one, and port -1 stands for no port at
// all.
struct ParseCase {
    const char *text;
    int family, length, port, scope;
    const char *printed; // with the port flag
};

TEST_F(NetworkAddresses, ParsesAndPrintsBack)
{
    // The longest run of zero groups is shortened: 1:0:0:2:0:0:0:3 prints as 1:0:0:2::3. Of two
    // equal runs the first is taken, and a single zero group stays written out. Leading zeros do
    // not mean octal, so 010 is 10. An explicit port 0 counts as a port and gives length 6 or 18.
    const ParseCase cases[] = {
        {"10.1.2.3", 2, 4, -1, 0, "10.1.2.3"},
        {"10.1.2.3:80", 2, 6, 80, 0, "10.1.2.3:80"},
        {"010.001.002.003", 2, 4, -1, 0, "10.1.2.3"},
        {"[fe80::1%4]:8080", 23, 18, 8080, 4, "[fe80::1%4]:8080"},
        {"fe80::1%4", 23, 16, -1, 4, "fe80::1%4"},
        {"::ffff:10.1.2.3", 23, 16, -1, 0, "::ffff:10.1.2.3"},
        {"::10.1.2.3", 23, 16, -1, 0, "::10.1.2.3"},
        {"1:0:0:2:0:0:0:3", 23, 16, -1, 0, "1:0:0:2::3"},
        {"1:0:0:2:0:0:3:4", 23, 16, -1, 0, "1::2:0:0:3:4"},
        {"1:2:3:4:5:6:0:8", 23, 16, -1, 0, "1:2:3:4:5:6:0:8"},
        {"::1", 23, 16, -1, 0, "::1"},
        {"::", 23, 16, -1, 0, "::"},
        {"1::", 23, 16, -1, 0, "1::"},
        {"0001:00ab:0:0:0:0:0:FFFF", 23, 16, -1, 0, "1:ab::ffff"},
        {"[::1]:0", 23, 18, 0, 0, "[::1]:0"},
        {"127.0.0.1:0", 2, 6, 0, 0, "127.0.0.1:0"},
    };
    for (const auto &c : cases) {
        ndaddr a = parse_address(c.text);
        EXPECT_EQ(a.family, c.family) << c.text;
        EXPECT_EQ(a.length, c.length) << c.text;
        EXPECT_EQ(a.scope, uint32_t(c.scope)) << c.text;
        int port = -1, err;
        nd__get_port_number(&a, &port, &err);
        // An error from the port call means the record has no port, which the table writes as -1.
        EXPECT_EQ(err == 0 ? port : -1, c.port) << c.text;
        EXPECT_EQ(address_text(a), c.printed) << c.text;
    }
}

TEST_F(NetworkAddresses, PrintingFlags)
{
    ndaddr a = parse_address("[fe80::1%4]:8080");
    // Without the port flag the brackets go as well, but the scope stays.
    EXPECT_EQ(address_text(a, 0), "fe80::1%4");
    EXPECT_EQ(address_text(parse_address("1:0:0:2:0:0:0:3"), ND_TEXT_NO_COMPRESS),
              "1:0:0:2:0:0:0:3");

    ndaddr unknown{};
    unknown.family = 7;
    EXPECT_EQ(address_text(unknown), "<unknown address family 7>");

    // The text must fit with its terminator; the buffer stays as it was.
    ndaddr v4 = parse_address("10.1.2.3");
    char buf[9];
    std::memset(buf, 'x', sizeof buf);
    errno = 0;
    EXPECT_EQ(nd__addr_text(&v4, 0, buf, 8), nullptr);
    EXPECT_EQ(errno, 28);
    EXPECT_EQ(std::string(buf, 9), "xxxxxxxxx");
    EXPECT_NE(nd__addr_text(&v4, 0, buf, 9), nullptr);

    // The longest text is whole or refused, never cut.
    ndaddr wide = parse_address("[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535");
    const std::string whole = "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535";
    char big[80];
    EXPECT_STREQ(nd__addr_text(&wide, ND_TEXT_PORT, big, sizeof big), whole.c_str());
    // The text is 58 characters long, so a size of 58 leaves no room for the terminator.
    EXPECT_EQ(nd__addr_text(&wide, ND_TEXT_PORT, big, unsigned(whole.size())), nullptr);
    EXPECT_EQ(errno, 28);
}

// Covers wrong part counts, values out of range, stray characters and a missing bracket. Scope and
// port faults have codes of their own, and a port is refused outright when the caller does not
// allow one, even if its number is valid.
TEST_F(NetworkAddresses, RefusesMalformedText)
{
    const struct {
        const char *text;
        int ports;
        int err;
    } cases[] = {
        {"10.1.2", 1, ND_ERR_MALFORMED},
        {"10.1.2.256", 1, ND_ERR_MALFORMED},
        {"10.1.2.3.4", 1, ND_ERR_MALFORMED},
        {"10..2.3", 1, ND_ERR_MALFORMED},
        {"10.1.2.3x", 1, ND_ERR_MALFORMED},
        {"host", 1, ND_ERR_MALFORMED},
        {"", 1, ND_ERR_MALFORMED},
        {"1:2:3:4:5:6:7:8:9", 1, ND_ERR_MALFORMED},
        {"1:::2", 1, ND_ERR_MALFORMED},
        {"12345::1", 1, ND_ERR_MALFORMED},
        {"[::1", 1, ND_ERR_MALFORMED},
        {"[::1%-3]", 1, ND_ERR_BAD_SCOPE},
        {"10.1.2.3:80", 0, ND_ERR_PORT_NOT_ALLOWED},
        {"[::1]:80", 0, ND_ERR_PORT_NOT_ALLOWED},
        {"10.1.2.3:70000", 1, ND_ERR_BAD_PORT},
        {"[::1]:-1", 1, ND_ERR_BAD_PORT},
    };
    for (const auto &c : cases) {
        ndaddr a;
        int err = 0;
        EXPECT_EQ(nd__parse_inet_address(c.text, c.ports, &a, &err), 0) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
}

TEST_F(NetworkAddresses, ErrorTextsAreRegistered)
{
    EXPECT_STREQ(er__get_error(ND_ERR_MALFORMED),
                 "malformed address (ZID network database manager)");
    // This code has no text of its own, so the message falls back to the number.
    EXPECT_STREQ(er__get_error(ND_ERR_NOT_IN_LIST),
                 "error code 20001315 (ZID network database manager)");
}

TEST_F(NetworkAddresses, ComparesAcrossMappedForms)
{
    ndaddr v4 = parse_address("10.1.2.3:99");
    ndaddr mapped{}; // the scope of the output is left as it was
    int err;
    ASSERT_EQ(nd__v4_to_v4mapped(&v4, &mapped, &err), 1);
    EXPECT_EQ(address_text(mapped), "[::ffff:10.1.2.3]:99");
    // The IPv4 record and its mapped form count as equal although their families and lengths
    // differ. The port matters only when ND_EQ_PORT is given: 99 and 100 differ with it and match
    // without it.
    EXPECT_EQ(nd__addr_eq(&v4, &mapped, nullptr, ND_EQ_ADDRESS), 1);
    EXPECT_EQ(nd__addr_eq(&v4, &mapped, nullptr, ND_EQ_PORT | ND_EQ_ADDRESS), 1);
    ndaddr other_port = parse_address("10.1.2.3:100");
    EXPECT_EQ(nd__addr_eq(&other_port, &mapped, nullptr, ND_EQ_PORT | ND_EQ_ADDRESS), 0);
    EXPECT_EQ(nd__addr_eq(&other_port, &mapped, nullptr, ND_EQ_ADDRESS), 1);

    ndaddr back;
    ASSERT_EQ(nd__v4mapped_to_v4(&mapped, &back, &err), 1);
    EXPECT_EQ(address_text(back), "10.1.2.3:99");
    // ::1 is IPv6 but not in mapped form, so it has no IPv4 equivalent. The opposite conversion
    // refuses it too, as its input must be IPv4, and both report the same code.
    ndaddr lo6 = parse_address("::1");
    EXPECT_EQ(nd__v4mapped_to_v4(&lo6, &back, &err), 0);
    EXPECT_EQ(err, ND_ERR_NOT_V4MAPPED);
    EXPECT_EQ(nd__v4_to_v4mapped(&lo6, &back, &err), 0);
    EXPECT_EQ(err, ND_ERR_NOT_V4MAPPED);

    // Family 255 shares the IPv4 layout but is never equal to anything.
    ndaddr odd = v4;
    odd.family = 255;
    EXPECT_EQ(nd__addr_eq(&odd, &odd, nullptr, ND_EQ_ADDRESS), 0);
    EXPECT_EQ(nd__is_loopback(&odd), 0);
    EXPECT_EQ(address_text(odd), "10.1.2.3:99");
}

TEST_F(NetworkAddresses, NetworkComparisonUsesClassOrGivenMask)
{
    ndaddr a = parse_address("192.168.7.1"), b = parse_address("192.168.7.200"),
           c = parse_address("192.168.8.1");
    EXPECT_EQ(nd__addr_eq(&a, &b, nullptr, ND_EQ_NETWORK), 1);
    EXPECT_EQ(nd__addr_eq(&a, &c, nullptr, ND_EQ_NETWORK), 0);
    ndaddr mask = parse_address("255.255.0.0");
    EXPECT_EQ(nd__addr_eq(&a, &c, &mask, ND_EQ_NETWORK | ND_EQ_USE_MASK), 1);
    ndaddr d = parse_address("10.9.9.9"), e = parse_address("10.1.1.1");
    EXPECT_EQ(nd__addr_eq(&d, &e, nullptr, ND_EQ_NETWORK), 1);

    // Lengths from stored records are read only within the address area.
    ndaddr odd_mask = mask;
    odd_mask.length = 300;
    EXPECT_EQ(nd__addr_eq(&a, &c, &odd_mask, ND_EQ_NETWORK | ND_EQ_USE_MASK), 1);
    ndaddr short_a = a, short_b = a;
    // Both copies hold the same bytes and the same length of -5, and compare equal. Changing one
    // length to 2 is enough to make them differ.
    short_a.length = short_b.length = -5;
    EXPECT_EQ(nd__addr_eq(&short_a, &short_b, nullptr, ND_EQ_ADDRESS), 1);
    short_b.length = 2;
    EXPECT_EQ(nd__addr_eq(&short_a, &short_b, nullptr, ND_EQ_ADDRESS), 0);
}

TEST_F(NetworkAddresses, SocketAddressConversion)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = 0;
    inet_pton(AF_INET, "10.0.0.5", &in.sin_addr);
    ndaddr a;
    int err;
    ASSERT_EQ(nd__sockaddr_to_ndaddr(reinterpret_cast<sockaddr *>(&in), &a, &err), 1);
    EXPECT_EQ(a.length, 4); // port 0 in a socket address means no port
    int port;
    EXPECT_EQ(nd__get_port_number(&a, &port, &err), 0);
    EXPECT_EQ(err, ND_ERR_NO_PORT);

    ndaddr v6 = parse_address("[fe80::2%3]:443");
    // Filled in by the conversion, and large enough for either family.
    sockaddr_storage ss;
    ASSERT_EQ(nd__ndaddr_to_sockaddr(&v6, &ss, &err), 1);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6->sin6_port), 443);
    EXPECT_EQ(in6->sin6_scope_id, 3u);
    ndaddr round;
    ASSERT_EQ(nd__sockaddr_to_ndaddr(reinterpret_cast<sockaddr *>(&ss), &round, &err), 1);
    EXPECT_EQ(address_text(round), "[fe80::2%3]:443");

    ndaddr bad = v6;
    // 17 is neither a bare IPv6 address (16) nor one with a port (18).
    bad.length = 17;
    EXPECT_EQ(nd__ndaddr_to_sockaddr(&bad, &ss, &err), 0);
    EXPECT_EQ(err, ND_ERR_NO_PORT);
    // The length is still wrong here, so this also shows that the family is judged before the
    // length.
    bad.family = 9;
    EXPECT_EQ(nd__ndaddr_to_sockaddr(&bad, &ss, &err), 0);
    EXPECT_EQ(err, ND_ERR_UNKNOWN_FAMILY);
}

TEST_F(NetworkAddresses, PortsAndRawAddresses)
{
    ndaddr a = parse_address("10.1.2.3");
    int err, port;
    // Port 0 is stored as a real port, whereas -1 removes the port and brings the length back to
    // 4.
    ASSERT_EQ(nd__set_port_number(&a, 0, &err), 1);
    EXPECT_EQ(address_text(a), "10.1.2.3:0");
    ASSERT_EQ(nd__set_port_number(&a, -1, &err), 1);
    EXPECT_EQ(a.length, 4);
    EXPECT_EQ(nd__get_port_number(&a, &port, &err), 0);
    // Five bytes fit neither IPv4 form, so no port can be placed.
    a.length = 5;
    EXPECT_EQ(nd__set_port_number(&a, 1, &err), 0);
    EXPECT_EQ(err, ND_ERR_BAD_ADDRESS);

    ndaddr v6 = parse_address("::1");
    unsigned char raw[16];
    // All 16 address bytes must fit; a smaller buffer is refused, not filled in part.
    EXPECT_EQ(nd__get_address(&v6, raw, 15, &err), 0);
    EXPECT_EQ(err, ND_ERR_TOO_SHORT);
    ASSERT_EQ(nd__get_address(&v6, raw, 16, &err), 1);
    EXPECT_EQ(raw[15], 1);
}

TEST_F(NetworkAddresses, SpecialAddresses)
{
    ndaddr any4, any6, lo4, lo6, none;
    nd__init_any(&any4, ND_FAMILY_INET);
    nd__init_any(&any6, ND_FAMILY_INET6);
    nd__init_loopback(&lo4, ND_FAMILY_INET);
    nd__init_loopback(&lo6, ND_FAMILY_INET6);
    // A family that is neither IPv4 nor IPv6 yields a record with family 0.
    nd__init_loopback(&none, 5);
    EXPECT_EQ(address_text(any4), "0.0.0.0");
    EXPECT_EQ(address_text(any6), "::");
    EXPECT_EQ(address_text(lo4), "127.0.0.1");
    EXPECT_EQ(address_text(lo6), "::1");
    EXPECT_EQ(none.family, 0);
    EXPECT_TRUE(nd__is_any(&any4) && nd__is_any(&any6));
    EXPECT_TRUE(nd__is_loopback(&lo4) && nd__is_loopback(&lo6));
    // The whole 127 block counts as loopback, not just 127.0.0.1.
    ndaddr other = parse_address("127.9.9.9");
    EXPECT_TRUE(nd__is_loopback(&other));
    EXPECT_FALSE(nd__is_any(&lo4));
}

// ND_LIST_UNIQUE_HOST ignores the port when it looks for a duplicate, ND_LIST_UNIQUE includes it,
// and ND_LIST_REPLACE_HOST overwrites the entry of the same host instead of adding one.
TEST_F(NetworkAddresses, ListsGrowAndRespectUniquenessFlags)
{
    nd_address_list *list = nullptr;
    int err, index;
    ndaddr a = parse_address("10.0.0.1:1"), a2 = parse_address("10.0.0.1:2");
    ASSERT_EQ(nd__add_to_address_list(&list, &a, ND_LIST_UNIQUE_HOST, &err), 1);
    EXPECT_EQ(list->capacity, 3);
    EXPECT_EQ(nd__add_to_address_list(&list, &a2, ND_LIST_UNIQUE_HOST, &err), 0);
    EXPECT_EQ(err, ND_ERR_ALREADY_IN_LIST);
    EXPECT_EQ(list->count, 1);
    ASSERT_EQ(nd__add_to_address_list(&list, &a2, ND_LIST_REPLACE_HOST, &err), 1);
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(address_text(list->entries[0]), "10.0.0.1:2");
    EXPECT_EQ(nd__add_to_address_list(&list, &a2, ND_LIST_UNIQUE, &err), 0);
    EXPECT_EQ(err, ND_ERR_ALREADY_IN_LIST);
    // Port 1 differs from the stored port 2, so the same host may now appear twice.
    ASSERT_EQ(nd__add_to_address_list(&list, &a, ND_LIST_UNIQUE, &err), 1);

    for (int i = 0; i < 5; ++i) {
        ndaddr more = parse_address(("10.0.1." + std::to_string(i)).c_str());
        ASSERT_EQ(nd__add_to_address_list(&list, &more, 0, &err), 1);
    }
    // Two entries plus five make seven. Capacity started at 3 and is 9 here, so there is room to
    // spare.
    EXPECT_EQ(list->count, 7);
    EXPECT_EQ(list->capacity, 9);
    ndaddr probe = parse_address("10.0.1.3");
    ASSERT_EQ(nd__find_in_address_list(list, &probe, ND_EQ_ADDRESS, 0, &index, &err), 1);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(nd__find_in_address_list(list, &probe, ND_EQ_ADDRESS, 6, &index, &err), 0);
    EXPECT_EQ(err, ND_ERR_NOT_IN_LIST);

    nd_address_list *copy = nullptr;
    ASSERT_EQ(nd__copy_address_list(list, &copy, &err), 1);
    EXPECT_EQ(copy->count, 7);
    EXPECT_EQ(address_text(copy->entries[6]), "10.0.1.4");
    // The copy and the original are freed separately, and freeing sets the caller's pointer to
    // null.
    nd__free_address_list(&copy);
    nd__free_address_list(&list);
    EXPECT_EQ(list, nullptr);
    // Copying a null list succeeds and gives a null list.
    ASSERT_EQ(nd__copy_address_list(nullptr, &copy, &err), 1);
    EXPECT_EQ(copy, nullptr);
}

} // namespace
