/*
 * Checks how addresses and ports are rewritten by rules held in environment variables. The
 * variable name carries the original address, with an optional port, and its value carries the
 * replacement. Each case parses a text, runs it through the mapping and compares the printed
 * result and port. The rules are looked up at the time of the call, so a test can set one after
 * the fixture has initialised the library. Variables belong to the process and outlive a test
 * unless it removes them, so tests use different addresses or depend on their order.
 */
#include "platform/network/address_mapping.h"
#include "platform/errors/errors.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

class TestAddressMapping : public ::testing::Test
{
  protected:
    void SetUp() override { ts__init(); }
    void TearDown() override { ts__term(); }
};

ndaddr parse(const char *text)
{
    ndaddr a;
    int err;
    EXPECT_EQ(nd__parse_inet_address(text, 1, &a, &err), 1) << text;
    return a;
}

std::string text_of(const ndaddr &a)
{
    char buf[64];
    return nd__addr_text(&a, ND_TEXT_PORT, buf, sizeof buf);
}

struct mapped {
    int ok, err, port;
    std::string addr;
};

// The port inside the text and the port argument are separate: the argument selects the rule and
// is replaced, while a port in the text stays with the address.
mapped map(const char *text, int port)
{
    ndaddr in = parse(text), out{};
    mapped m{};
    m.ok = ts__fake_address_nd(&in, port, &out, &m.port, &m.err);
    m.addr = text_of(out);
    return m;
}

// Relies on no rule being set yet for these addresses, so it has to run before the tests that set
// them.
TEST_F(TestAddressMapping, NoVariablesChangeNothing)
{
    mapped m = map("10.0.0.1", 400);
    EXPECT_EQ(m.ok, 1);
    EXPECT_EQ(m.addr, "10.0.0.1");
    EXPECT_EQ(m.port, 400);
    m = map("fd00::7", 9);
    EXPECT_EQ(m.addr, "fd00::7");
    EXPECT_EQ(m.port, 9);
    for (const char *text : {"::1", "[::1]:7", "::ffff:10.0.0.1"}) {
        m = map(text, 9);
        EXPECT_EQ(m.ok, 1) << text;
        EXPECT_EQ(m.addr, text);
        EXPECT_EQ(m.port, 9) << text;
    }
}

TEST_F(TestAddressMapping, PortSpecificAndAnyPortRules)
{
    // A rule with a port applies to that port alone: 400 becomes 4400, but 401 passes unchanged.
    // The second rule has no port, so it matches any and keeps the caller's 77.
    setenv("TBR_MAP_10_0_0_1_400", "127_0_0_1_4400", 1);
    setenv("TBR_MAP_10_0_0_2", "127_0_0_2", 1);
    const struct {
        const char *text;
        int port;
        const char *addr;
        int mapped_port;
    } cases[] = {
        {"10.0.0.1", 400, "127.0.0.1", 4400},
        {"10.0.0.1", 401, "10.0.0.1", 401},
        {"10.0.0.2", 77, "127.0.0.2", 77},
        {"::ffff:10.0.0.1", 400, "::ffff:127.0.0.1", 4400},
        {"[::ffff:10.0.0.2]:5", 77, "[::ffff:127.0.0.2]:5", 77},
    };
    for (const auto &c : cases) {
        mapped m = map(c.text, c.port);
        EXPECT_EQ(m.ok, 1) << c.text;
        EXPECT_EQ(m.addr, c.addr) << c.text;
        EXPECT_EQ(m.port, c.mapped_port) << c.text;
    }

    char out[64];
    int port, err;
    ASSERT_EQ(ts__fake_address_txt("10.0.0.1", 400, out, &port, &err), 1);
    EXPECT_STREQ(out, "127.0.0.1");
    EXPECT_EQ(port, 4400);
    ASSERT_EQ(ts__fake_address_txt("10.0.0.9", 400, out, &port, &err), 1);
    EXPECT_STREQ(out, "10.0.0.9");
    EXPECT_EQ(port, 400);

    // The IPv6 loopback goes the way of 127.0.0.1, in v4-mapped form.
    setenv("TBR_MAP_127_0_0_1_9", "127_0_0_3_19", 1);
    mapped m = map("[::1]:7", 9);
    EXPECT_EQ(m.ok, 1);
    EXPECT_EQ(m.addr, nd__supports_mapped_addresses() ? "[::ffff:127.0.0.3]:7" : "[::1]:7");
    EXPECT_EQ(m.port, nd__supports_mapped_addresses() ? 19 : 9);
    // Left set, this rule would also change the ::1 cases with port 9 in NoVariablesChangeNothing.
    unsetenv("TBR_MAP_127_0_0_1_9");
}

TEST_F(TestAddressMapping, IPv6Rules)
{
    // Eight groups come first and the port is the ninth field, in the name as in the value.
    setenv("TBR_MAP6_fd00_0_0_0_0_0_0_7_9", "0_0_0_0_0_0_0_1_99", 1);
    mapped m = map("fd00::7", 9);
    EXPECT_EQ(m.ok, 1);
    EXPECT_EQ(m.addr, "::1");
    EXPECT_EQ(m.port, 99);
}

TEST_F(TestAddressMapping, MalformedValuesAreErrors)
{
    // The first value has three address parts instead of four; the second is a full address but
    // lacks the port that a rule with a port needs. Each has its own error code.
    setenv("TBR_MAP_10_0_0_3", "1_2_3", 1);
    setenv("TBR_MAP_10_0_0_4_5", "1_2_3_4", 1);
    mapped m = map("10.0.0.3", 1);
    EXPECT_EQ(m.ok, 0);
    EXPECT_EQ(m.err, TS_ERR_BAD_MAPPING);
    EXPECT_STREQ(er__get_error(m.err), "no port number present (ZID network database manager)");
    m = map("10.0.0.4", 5);
    EXPECT_EQ(m.ok, 0);
    EXPECT_EQ(m.err, TS_ERR_BAD_PORT_MAPPING);

    ndaddr odd{};
    odd.family = 9;
    ndaddr out;
    int port, err;
    EXPECT_EQ(ts__fake_address_nd(&odd, 1, &out, &port, &err), 0);
    EXPECT_EQ(err, TS_ERR_UNKNOWN_FAMILY);
}

TEST_F(TestAddressMapping, SetupLoadsVariablesFromAFile)
{
    char path[] = "/tmp/kd-tbr-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream f(path);
        // The first line has no equals sign and must be skipped. The last is split at its first
        // equals sign, so "=x" stays in the value.
        f << "# no equals sign "
             "here\nTBR_MAP_10_9_9_9=127_0_0_9\nTBR_MAP_10_9_9_8_1=127_0_0_8_2=x\n";
    }
    ASSERT_EQ(ts__setup(path), 1);
    EXPECT_STREQ(getenv("TBR_MAP_10_9_9_9"), "127_0_0_9");
    EXPECT_STREQ(getenv("TBR_MAP_10_9_9_8_1"), "127_0_0_8_2=x");
    EXPECT_EQ(map("10.9.9.9", 5).addr, "127.0.0.9");
    unlink(path);
    // With the file gone, setup reports failure.
    EXPECT_EQ(ts__setup(path), 0);
}

} // namespace
