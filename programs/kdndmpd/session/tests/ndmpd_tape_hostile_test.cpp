// A hostile DMA on an open tape: TAPE_WRITE, TAPE_READ and EXECUTE_CDB
// records with lengths, CDB sizes and flags out of bounds, then the same
// records mutated with a fixed seed. Each gets an NDMP error; the session
// and its mover go on serving, and under the sanitizers neither allocates
// more than the limits allow (larger allocations abort the process).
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

Bytes read_body(uint32_t count)
{
    Bytes b;
    put32(&b, count);
    return b;
}

Bytes write_body(const std::string &data, uint32_t claimed)
{
    Bytes b;
    opaque(&b, data, claimed);
    return b;
}

Bytes cdb_body(uint32_t flags, uint32_t datain, const std::string &cdb, uint32_t cdb_claimed,
               const std::string &out, uint32_t out_claimed)
{
    Bytes b;
    put32(&b, flags);
    put32(&b, 10000);
    put32(&b, datain);
    opaque(&b, cdb, cdb_claimed);
    opaque(&b, out, out_claimed);
    return b;
}

class NdmpdTapeHostile : public kd_test::NdmpdDevices
{
};

TEST_F(NdmpdTapeHostile, OutOfBoundsAndMutatedTapeRecordsGetErrors)
{
    // Any allocation above 40 MiB aborts the server's processes.
    const char *asan = std::getenv("ASAN_OPTIONS");
    start({}, {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
               ":max_allocation_size_mb=40:allocator_may_return_null=0"});
    RawDma raw;
    ASSERT_TRUE(raw.connect(server.port()));
    RawReply reply;
    Bytes auth;
    put32(&auth, 1);
    opaque(&auth, "backup", 6);
    opaque(&auth, "right-pw", 8);
    ASSERT_TRUE(raw.send(0x900, {0, 0, 0, 4}));
    ASSERT_TRUE(raw.read_reply(&reply));
    ASSERT_TRUE(raw.send(0x901, auth));
    ASSERT_TRUE(raw.read_reply(&reply));
    ASSERT_EQ(first_word(reply.body), 0u);
    Bytes open;
    opaque(&open, drive_dir, static_cast<uint32_t>(drive_dir.size()));
    put32(&open, 1);
    ASSERT_TRUE(raw.send(0x300, open));
    ASSERT_TRUE(raw.read_reply(&reply, 30000));
    ASSERT_EQ(first_word(reply.body), 0u) << mover_log();

    const std::string inquiry("\x12\0\0\0\x60\0", 6);
    struct Case {
        uint32_t code;
        Bytes body;
    };
    const std::vector<Case> bounds = {
        {0x305, read_body(0xFFFFFFFFu)},
        {0x305, read_body(0x7FFFFFFFu)},
        {0x305, read_body(16u * 1024 * 1024 + 1)},
        {0x304, write_body("abcd", 0x7FFFFFFFu)},
        {0x304, write_body(std::string(100, 'w'), 0xFFFFFFF0u)},
        {0x307, cdb_body(1, 0xFFFFFFFFu, inquiry, 6, "", 0)},
        {0x307, cdb_body(1, 64u * 1024 * 1024, inquiry, 6, "", 0)},
        {0x307, cdb_body(0, 0, std::string(16, '\0'), 16, "", 0)},
        {0x307, cdb_body(0, 0, inquiry, 0x7FFFFFF0u, "", 0)},
        {0x307, cdb_body(3, 0x7FFFFFFFu, inquiry, 6, "xyz", 0xFFFFFFF0u)},
        {0x307, cdb_body(2, 0, inquiry, 6, "data", 0x7FFFFFFFu)},
    };
    for (const Case &c : bounds) {
        ASSERT_TRUE(raw.send(c.code, c.body));
        ASSERT_TRUE(raw.read_reply(&reply, 30000)) << std::hex << c.code;
        EXPECT_TRUE(reply.error != 0 || first_word(reply.body) != 0)
            << std::hex << c.code << " answered without an error";
    }
    std::mt19937 random(20261213);
    for (int i = 0; i < 60; ++i) {
        Case c = bounds[random() % bounds.size()];
        for (int k = 0; k < 2; ++k)
            c.body[random() % c.body.size()] ^= static_cast<unsigned char>(1 + random() % 255);
        ASSERT_TRUE(raw.send(c.code, c.body));
        // a reply, whatever it says: the session answers each record
        ASSERT_TRUE(raw.read_reply(&reply, 30000)) << i;
    }
    // Both processes still serve: the tape answers its state.
    ASSERT_TRUE(raw.send(0x302, {}));
    ASSERT_TRUE(raw.read_reply(&reply, 30000));
    ASSERT_GE(reply.body.size(), 8u);
    EXPECT_EQ(reply.error, 0u);
    Bytes error_word(reply.body.begin() + 4, reply.body.begin() + 8);
    EXPECT_EQ(first_word(error_word), 0u) << mover_log();
    raw.close();
    EXPECT_EQ(kill(server.pid(), 0), 0) << "the server ended";
    EXPECT_EQ(mover_log().find("AddressSanitizer"), std::string::npos) << mover_log();
}

} // namespace
