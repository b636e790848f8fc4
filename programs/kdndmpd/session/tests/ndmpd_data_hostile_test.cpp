// A hostile DMA against the data service: DATA requests whose lists are
// unlike their counts, unknown address types, environments longer than a
// message slot, then the same records mutated with a fixed seed. Each
// gets an NDMP error; the session and its data service go on serving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "programs/testsupport/ndmpd_device_fixture.h"
#include "testsupport/loopback_listener.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawDma;
using kd_test::RawReply;
using kd_test::first_word;
using kd_test::opaque;
using kd_test::put32;
using kd_test::words;

// A START_BACKUP body: type, a count, then pairs.
Bytes backup(const std::string &type, uint32_t count,
             const std::vector<std::pair<std::string, std::string>> &pairs)
{
    Bytes b;
    opaque(&b, type);
    put32(&b, count);
    for (const auto &p : pairs) {
        opaque(&b, p.first);
        opaque(&b, p.second);
    }
    return b;
}

// A START_RECOVER body: env count and pairs, name count and names, type.
Bytes recover(uint32_t env_count, uint32_t names, int names_given)
{
    Bytes b;
    put32(&b, env_count);
    opaque(&b, "NAME");
    opaque(&b, "x");
    put32(&b, names);
    for (int i = 0; i < names_given; ++i) {
        opaque(&b, "/a");
        opaque(&b, "/b");
        opaque(&b, "");
        opaque(&b, "");
        for (int k = 0; k < 4; ++k)
            put32(&b, 0);
    }
    opaque(&b, "tar");
    return b;
}

class NdmpdDataHostile : public kd_test::NdmpdDevices
{
};

TEST_F(NdmpdDataHostile, OutOfBoundsAndMutatedDataRecordsGetErrors)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    start({}, {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
               ":max_allocation_size_mb=40:allocator_may_return_null=0"});
    // The mover the data service connects to.
    int mover_port = 0;
    const int listener = kd_test::listen_on_loopback(1, &mover_port);
    ASSERT_GE(listener, 0);
    const uint32_t loopback = 0x7F000001u, port = static_cast<uint32_t>(mover_port),
                   all = 0xFFFFFFFFu;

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
    Bytes connect;
    for (uint32_t w : {1u, 1u, loopback, port, 0u})
        put32(&connect, w);
    ASSERT_TRUE(raw.send(0x40A, connect));
    ASSERT_TRUE(raw.read_reply(&reply, 30000));
    ASSERT_EQ(first_word(reply.body), 0u);
    const int mover = accept(listener, nullptr, nullptr);
    ASSERT_GE(mover, 0);

    struct Case {
        uint32_t code;
        Bytes body;
    };
    Bytes many_counted;
    const std::string big(20000, 'v');
    const std::vector<Case> bounds = {
        {0x401, backup("tar", 5, {{"NAME", "x"}})},
        {0x401, backup("tar", all, {{"NAME", "x"}})},
        {0x401, backup("tar", 1, {{"NAME", big}})},
        {0x401, backup("tar", 2, {{"DATA_BLOCK_SIZE", "99999999999"}, {"NAME", "x"}})},
        {0x401, backup(std::string(300, 't'), 1, {{"NAME", "x"}})},
        {0x402, recover(1, 3, 1)},
        {0x402, recover(1, all, 0)},
        {0x402, recover(7, 0, 0)},
        {0x403, {}},
        {0x407, {}},
        {0x400, {}},
        // Lists of DATA_CONNECT: left whole by the mutations (a connect to
        // an address nobody answers would only wait on the network).
        {0x40A, Bytes{0, 0, 0, 1, 0, 0, 0, 1}},
        {0x40A, Bytes{0x7F, 0xFF, 0xFF, 0xFE, 0, 0, 0, 2, 0x7F, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                      0x7F, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
        {0x40A, Bytes{0, 0, 0, 9}},
    };
    for (const Case &c : bounds) {
        ASSERT_TRUE(raw.send(c.code, c.body));
        ASSERT_TRUE(raw.read_reply(&reply, 30000)) << std::hex << c.code;
        if (c.code == 0x401 || c.code == 0x402 || c.code == 0x40A) {
            EXPECT_TRUE(reply.error != 0 || first_word(reply.body) != 0)
                << std::hex << c.code << " answered without an error";
        }
    }
    std::mt19937 random(20261214);
    for (int i = 0; i < 80; ++i) {
        Case c = bounds[random() % (bounds.size() - 3)];
        if (c.body.empty()) continue;
        for (int k = 0; k < 2; ++k)
            c.body[random() % c.body.size()] ^= static_cast<unsigned char>(1 + random() % 255);
        ASSERT_TRUE(raw.send(c.code, c.body));
        ASSERT_TRUE(raw.read_reply(&reply, 30000)) << i;
    }
    // Both processes still serve: the data service answers its state.
    ASSERT_TRUE(raw.send(0x400, {}));
    ASSERT_TRUE(raw.read_reply(&reply, 30000));
    EXPECT_EQ(reply.error, 0u);
    EXPECT_EQ(first_word(reply.body), 0u);
    raw.close();
    ::close(mover);
    ::close(listener);
    EXPECT_EQ(kill(server.pid(), 0), 0) << "the server ended";
    EXPECT_EQ(inst.log().find("AddressSanitizer"), std::string::npos) << inst.log();
    const std::string ds = temp + "/kdndmpdds.log";
    if (kd_test::exists(ds)) {
        EXPECT_EQ(kd_test::read_file(ds).find("AddressSanitizer"), std::string::npos);
    }
}

} // namespace
