// A hostile DMA against the mover: MOVER requests with sizes, windows,
// modes, address types and address lists out of bounds (counts unlike the
// entries, wrong types, all-ones windows), then the same records mutated
// with a fixed seed. Each gets an NDMP error or a reply; the session and
// its mover go on serving, and neither allocates beyond the limits.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>

#include "programs/testsupport/ndmpd_device_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawDma;
using kd_test::RawReply;
using kd_test::first_word;
using kd_test::opaque;
using kd_test::put32;
using kd_test::words;

class NdmpdMoverHostile : public kd_test::NdmpdDevices
{
};

TEST_F(NdmpdMoverHostile, OutOfBoundsAndMutatedMoverRecordsGetErrors)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    start({}, {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
               ":max_allocation_size_mb=40:allocator_may_return_null=0"});
    RawDma raw;
    ASSERT_TRUE(raw.connect(server.port()));
    RawReply reply;
    Bytes auth;
    put32(&auth, 1);
    opaque(&auth, "backup");
    opaque(&auth, "right-pw");
    ASSERT_TRUE(raw.send(0x900, {0, 0, 0, 4}));
    ASSERT_TRUE(raw.read_reply(&reply));
    ASSERT_TRUE(raw.send(0x901, auth));
    ASSERT_TRUE(raw.read_reply(&reply));
    ASSERT_EQ(first_word(reply.body), 0u);
    Bytes open;
    opaque(&open, drive_dir);
    put32(&open, 1);
    ASSERT_TRUE(raw.send(0x300, open));
    ASSERT_TRUE(raw.read_reply(&reply, 30000));
    ASSERT_EQ(first_word(reply.body), 0u) << mover_log();

    const uint32_t all = 0xFFFFFFFFu, loopback = 0x7F000001u;
    struct Case {
        uint32_t code;
        Bytes body;
    };
    const std::vector<Case> bounds = {
        {0xA08, words({0})},
        {0xA08, words({all})},
        {0xA08, words({64u << 20})},
        {0xA05, words({all, all, all, all})},
        {0xA05, words({0, 512, all, all})},
        {0xA05, words({0, 0, 0, 0})},
        {0xA06, words({all, all, all, all})},
        {0xA01, words({7, 1})},
        {0xA01, words({0, 0x7FFFFFF0u})},
        {0xA01, words({0, 0x7FFFFFFEu})},
        // CONNECT lists: a count with no entries, a count of none, a type
        // unlike its entries, an unknown type.
        {0xA09, words({0, 1, 0x7FFFFFFFu, loopback, 1, 0})},
        {0xA09, words({0, 1, 0})},
        {0xA09, words({0, 0x7FFFFFFFu, 1, loopback, 1, 0})},
        {0xA09, words({0, 9, 1, loopback, 1, 0})},
        {0xA09, words({5, 1, 1, loopback, 1, 0})},
    };
    for (const Case &c : bounds) {
        ASSERT_TRUE(raw.send(c.code, c.body));
        ASSERT_TRUE(raw.read_reply(&reply, 30000)) << std::hex << c.code;
        EXPECT_TRUE(reply.error != 0 || first_word(reply.body) != 0)
            << std::hex << c.code << " answered without an error";
    }
    std::mt19937 random(20261214);
    for (int i = 0; i < 80; ++i) {
        // Addresses are left whole: a connect to an address nobody answers
        // would only wait on the network.
        Case c = bounds[random() % (bounds.size() - 5)];
        for (int k = 0; k < 2; ++k)
            c.body[random() % c.body.size()] ^= static_cast<unsigned char>(1 + random() % 255);
        ASSERT_TRUE(raw.send(c.code, c.body));
        ASSERT_TRUE(raw.read_reply(&reply, 30000)) << i;
    }
    // Both processes still serve: the mover answers its state.
    ASSERT_TRUE(raw.send(0xA00, {}));
    ASSERT_TRUE(raw.read_reply(&reply, 30000));
    EXPECT_EQ(reply.error, 0u);
    EXPECT_EQ(first_word(reply.body), 0u) << mover_log();
    raw.close();
    EXPECT_EQ(kill(server.pid(), 0), 0) << "the server ended";
    EXPECT_EQ(mover_log().find("AddressSanitizer"), std::string::npos) << mover_log();
    EXPECT_EQ(inst.log().find("AddressSanitizer"), std::string::npos) << inst.log();
}

} // namespace
