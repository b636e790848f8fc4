/*
 * Checks the interface lists of the network database in their text form and against the adapters
 * of the running machine. Lists are decoded from text, then changed, merged or copied, and encoded
 * again so that a whole list can be compared as one string. The last test takes its lists from the
 * machine and can check only their properties, not fixed addresses. The fixture calls nd__init
 * before and nd__term after each test, and lists are freed within the test body.
 */
#include "platform/network/network_database.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>
#include <cstring>
#include <regex>
#include <string>

namespace
{

class InterfaceLists : public ::testing::Test
{
  protected:
    void SetUp() override { nd__init(); }
    void TearDown() override { nd__term(); }
};

std::string encode(const nd_iface_list *l)
{
    char *text = nd__encode_iface_list(l);
    // A null result becomes a visible text, since a std::string must not be built from a null
    // pointer.
    std::string s = text != nullptr ? text : "<null>";
    if (text != nullptr) mm__free("test", text);
    return s;
}

TEST_F(InterfaceLists, TextFormRoundTrips)
{
    // The samples cover a flag with a mask, ports with and without brackets around the address,
    // and the empty text, which must decode to a list and not fail.
    const char *texts[] = {
        "AA-BB-CC-DD-EE-FF;DOWN;NETMASK=255.255.255.0,10.0.0.5",
        "AA-BB-CC-DD-EE-FF,10.0.0.5:400,11-22-33-44-55-66;NETMASK=ffff:ffff::,[fe80::1%2]:401",
        "",
    };
    for (const char *text : texts) {
        nd_iface_list *l = nullptr;
        // Starts at a value other than 0, so the check below proves that success writes the error
        // code.
        int err = -1;
        ASSERT_EQ(nd__decode_iface_list(text, &l, &err), 1) << text;
        EXPECT_EQ(err, 0);
        EXPECT_EQ(encode(l), text);
        nd__free_iface_list(&l);
    }

    nd_iface_list *l = nullptr;
    int err;
    ASSERT_EQ(nd__decode_iface_list(texts[0], &l, &err), 1);
    ASSERT_EQ(l->count, 1);
    EXPECT_STREQ(l->entries[0].name, "AA-BB-CC-DD-EE-FF");
    EXPECT_EQ(l->entries[0].up, 0);
    EXPECT_EQ(l->entries[0].netmask.length, 4);
    EXPECT_EQ(l->entries[0].address.addr[3], 5);
    nd__free_iface_list(&l);
}

TEST_F(InterfaceLists, EncodingReplacesCommasAndCutsNames)
{
    nd_iface_list *l = nullptr;
    int err;
    ASSERT_EQ(nd__decode_iface_list("x,10.0.0.1", &l, &err), 1);
    // A comma cannot arrive by decoding, where it ends the name, so it is written straight into
    // the entry.
    std::strcpy(l->entries[0].name, "a,b");
    EXPECT_EQ(encode(l), "a_b,10.0.0.1");
    nd__free_iface_list(&l);

    std::string long_name(60, 'N');
    ASSERT_EQ(nd__decode_iface_list((long_name + ",10.0.0.1").c_str(), &l, &err), 1);
    EXPECT_EQ(std::strlen(l->entries[0].name), 39u);
    nd__free_iface_list(&l);
}

TEST_F(InterfaceLists, MalformedTextIsRefused)
{
    // A name with no address after it is a bad list, while an address that is present but does not
    // parse, even an empty one after the last comma, is malformed.
    const struct {
        const char *text;
        int err;
    } cases[] = {
        {"AA-BB", ND_ERR_BAD_INTERFACE_LIST},
        {"AA,10.0.0.1,BB", ND_ERR_BAD_INTERFACE_LIST},
        {"AA,10.0.0", ND_ERR_MALFORMED},
        {"AA,10.0.0.1,BB,", ND_ERR_MALFORMED},
    };
    for (const auto &c : cases) {
        // Starts as a non-null pointer that is not to be followed, to show that a failed decode
        // sets it to null.
        nd_iface_list *l = reinterpret_cast<nd_iface_list *>(1);
        int err = 0;
        EXPECT_EQ(nd__decode_iface_list(c.text, &l, &err), 0) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
        EXPECT_EQ(l, nullptr);
    }
    // A name of 212 characters is refused outright, unlike the 60 characters above, which are cut
    // to 39.
    std::string too_long = std::string(212, 'x') + ",10.0.0.1";
    nd_iface_list *l = nullptr;
    int err;
    EXPECT_EQ(nd__decode_iface_list(too_long.c_str(), &l, &err), 0);
    EXPECT_EQ(err, ND_ERR_BAD_INTERFACE_LIST);
}

TEST_F(InterfaceLists, DeleteMergeAndCopy)
{
    nd_iface_list *a = nullptr, *b = nullptr, *m = nullptr, *c = nullptr;
    int err;
    ASSERT_EQ(nd__decode_iface_list("A,10.0.0.1,B,10.0.0.2", &a, &err), 1);
    ASSERT_EQ(nd__decode_iface_list("C,[::5]:9", &b, &err), 1);
    ASSERT_EQ(nd__merge_iface_lists(a, b, nullptr, &m, &err), 1);
    EXPECT_EQ(encode(m), "A,10.0.0.1,B,10.0.0.2,C,[::5]:9");
    ASSERT_EQ(nd__delete_from_iface_list(m, 1, &err), 1);
    EXPECT_EQ(encode(m), "A,10.0.0.1,C,[::5]:9");
    // Two entries are left after the deletion, so -1 and 2 lie just outside the valid indexes 0
    // and 1.
    for (int bad : {-1, 2}) {
        EXPECT_EQ(nd__delete_from_iface_list(m, bad, &err), 0);
        EXPECT_EQ(err, ND_ERR_BAD_LIST_INDEX);
    }
    EXPECT_EQ(nd__delete_from_iface_list(nullptr, 0, &err), 0);
    ASSERT_EQ(nd__copy_iface_list(&c, m, &err), 1);
    EXPECT_EQ(encode(c), encode(m));
    for (auto **l : {&a, &b, &m, &c})
        nd__free_iface_list(l);
}

// The machine's own list: never the loopback, names are hardware addresses,
// later calls come from the cache, and both families list IPv6 first.
TEST_F(InterfaceLists, MachineEnumeration)
{
    const std::regex hw("([0-9A-F]{2}-)*[0-9A-F]{2}");
    nd_iface_list *v4 = nullptr, *v6 = nullptr, *both = nullptr, *again = nullptr;
    int err;
    ASSERT_EQ(nd__get_iface_list(ND_FAMILY_INET, &v4, 0, &err), 1) << err;
    for (int i = 0; i < v4->count; ++i) {
        EXPECT_TRUE(std::regex_match(v4->entries[i].name, hw)) << v4->entries[i].name;
        EXPECT_EQ(v4->entries[i].address.family, 2);
        EXPECT_FALSE(nd__is_loopback(&v4->entries[i].address));
    }
    ASSERT_EQ(nd__get_iface_list(ND_FAMILY_INET, &again, 0, &err), 1);
    EXPECT_EQ(encode(again), encode(v4));
    nd__free_iface_list(&again);
    ASSERT_EQ(nd__get_iface_list(ND_FAMILY_INET, &again, ND_IFACE_REFRESH, &err), 1);
    EXPECT_EQ(again->count, v4->count);

    if (nd__supports_ipv6()) {
        ASSERT_EQ(nd__get_iface_list(ND_FAMILY_INET6, &v6, ND_IFACE_TRIM_V6, &err), 1);
        for (int i = 0; i < v6->count; ++i) {
            const ndaddr &a = v6->entries[i].address;
            // Tests for the link-local range fe80::/10: a second byte of 0xbf masks to 0x80 and is
            // inside, 0xc0 stays 0xc0 and is outside.
            EXPECT_FALSE(a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80) << encode(v6);
        }
        // The next call overwrites v6, so the trimmed list has to be freed first.
        nd__free_iface_list(&v6);
        ASSERT_EQ(nd__get_iface_list(ND_FAMILY_INET6, &v6, 0, &err), 1);
        ASSERT_EQ(nd__get_iface_list(0, &both, 0, &err), 1);
        ASSERT_EQ(both->count, v6->count + v4->count);
        for (int i = 0; i < both->count; ++i)
            EXPECT_EQ(both->entries[i].address.family, i < v6->count ? 23 : 2);
    }
    // Without IPv6 support v6 and both are still null at this point.
    for (auto **l : {&v4, &v6, &both, &again})
        nd__free_iface_list(l);
}

} // namespace
