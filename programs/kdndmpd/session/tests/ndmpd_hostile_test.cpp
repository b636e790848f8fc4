// A hostile DMA: mutated and cut records, bad union arms, lengths over the
// caps, requests out of order or before the login. Each connection is
// served by a kdndmpd of its own (-s), which must end cleanly: no crash and,
// under the sanitizers, no leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <sys/wait.h>

#include "programs/testsupport/ndmpd_dma.h"
#include "programs/kdndmpd/session/tests/support/ndmpd_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawDma;
using kd_test::RawReply;

void put32_hostile(Bytes *b, uint32_t v)
{
    size_t at = b->size();
    b->resize(at + 4);
    for (size_t i = 0; i < 4; ++i)
        (*b)[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

Bytes text(const std::string &t)
{
    Bytes b;
    put32_hostile(&b, static_cast<uint32_t>(t.size()));
    size_t at = b.size();
    b.resize(at + (t.size() + 3) / 4 * 4, 0);
    std::copy(t.begin(), t.end(), b.begin() + static_cast<long>(at));
    return b;
}

// Well-formed requests a DMA sends, as code and body.
std::vector<std::pair<uint32_t, Bytes>> good_requests()
{
    Bytes auth;
    put32_hostile(&auth, 1);
    Bytes user = text("someone"), pw = text("secret");
    for (const Bytes *part : {&user, &pw}) {
        size_t at = auth.size();
        auth.resize(at + part->size());
        std::copy(part->begin(), part->end(), auth.begin() + static_cast<long>(at));
    }
    Bytes ext;
    put32_hostile(&ext, 2);
    put32_hostile(&ext, 0x7FF0);
    put32_hostile(&ext, 2);
    put32_hostile(&ext, 0x2050);
    put32_hostile(&ext, 1);
    Bytes attr;
    put32_hostile(&attr, 0x7FFFFFFF);
    return {{0x900, {0, 0, 0, 4}}, {0x901, auth},
            {0x103, attr},         {0x108, {}},
            {0x109, ext},          {0x7FF00000, text("echo")},
            {0x100, {}},           {0x20C00103, text("mm")}};
}

class NdmpdHostile : public kd_test::NdmpdSessionTest
{
  protected:
    // Sends each record on a connection of a kdndmpd of its own, reading
    // any reply; the program must end with status 0 once the DMA goes.
    void session(const std::vector<Bytes> &records, bool half_last = false)
    {
        kd_test::OutsideProgram server;
        RawDma raw;
        ASSERT_TRUE(raw.hand_over(server));
        for (size_t i = 0; i < records.size(); ++i) {
            const Bytes &r = records[i];
            if (half_last && i + 1 == records.size()) {
                ASSERT_TRUE(
                    raw.send_bytes(Bytes(r.begin(), r.begin() + static_cast<long>(r.size() / 2))));
                break;
            }
            if (!raw.send_bytes(r)) break;
            RawReply reply;
            if (!raw.read_reply(&reply, 2000)) continue; // a post, or nothing to answer
        }
        raw.close();
        int status = 0;
        ASSERT_TRUE(server.wait_exit(&status, std::chrono::seconds(60))) << "still serving";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                                   << server.output();
    }
};

TEST_F(NdmpdHostile, MalformedAndOutOfOrderRequestsEndCleanly)
{
    std::mt19937 random(20261213);
    auto requests = good_requests();
    std::vector<std::vector<Bytes>> sessions;
    // out of order and before the login
    sessions.push_back({RawDma::record(1, 0x901, requests[1].second), RawDma::record(2, 0x10A, {}),
                        RawDma::record(3, 0x400, {}), RawDma::record(4, 0x900, {0, 0, 0, 4}),
                        RawDma::record(5, 0x900, {0, 0, 0, 4}), RawDma::record(6, 0x20C00302, {})});
    // bad union arm, lengths over the caps
    {
        Bytes arm;
        put32_hostile(&arm, 5);
        Bytes huge;
        put32_hostile(&huge, 1);
        put32_hostile(&huge, 0x7FFFFFF0);
        Bytes many;
        put32_hostile(&many, 0x40000000);
        sessions.push_back({RawDma::record(1, 0x900, {0, 0, 0, 4}), RawDma::record(2, 0x901, arm),
                            RawDma::record(3, 0x901, huge), RawDma::record(4, 0x109, many),
                            RawDma::record(5, 0x7FF00000, huge)});
    }
    // a record header claiming more than any record may hold
    {
        Bytes big;
        put32_hostile(&big, 0x80000000u | 0x7FFFFFF0u);
        sessions.push_back({big});
    }
    // mutated records: flipped bytes, cut lengths, stray fragments
    for (int s = 0; s < 6; ++s) {
        std::vector<Bytes> records;
        for (int i = 0; i < 12; ++i) {
            const auto &[code, body] = requests[random() % requests.size()];
            Bytes r = RawDma::record(static_cast<uint32_t>(i + 1), code, body);
            switch (random() % 4) {
            case 0: // flip bytes of the body or header
                for (int k = 0; k < 3; ++k)
                    r[4 + random() % (r.size() - 4)] ^=
                        static_cast<unsigned char>(1 + random() % 255);
                break;
            case 1: { // the body cut short, the record mark adjusted
                size_t keep = 24 + (body.empty() ? 0 : random() % body.size());
                r.resize(4 + keep);
                uint32_t mark = 0x80000000u | static_cast<uint32_t>(keep);
                for (int b = 0; b < 4; ++b)
                    r[static_cast<size_t>(b)] = static_cast<unsigned char>(mark >> (24 - 8 * b));
                break;
            }
            case 2: // a fragment that is not the last
                r[0] &= 0x7F;
                r.insert(r.end(), {0x80, 0, 0, 0});
                break;
            default:
                break;
            }
            records.push_back(r);
        }
        sessions.push_back(records);
    }
    for (const auto &records : sessions)
        session(records);
    // a record cut in its middle, then the DMA goes
    session({RawDma::record(1, 0x900, {0, 0, 0, 4}), RawDma::record(2, 0x7FF00000, text("half"))},
            true);
}

} // namespace

namespace
{

// KDN and SEC requests of a logged-in DMA, well formed and then mutated
// (odd credential lists, key fields over the record's sizes, long texts,
// wrong address types): the well-formed ones get their codes, the mutated
// ones whatever they earn, and the server ends cleanly.
TEST_F(NdmpdHostile, MutatedKdnAndSecRequestsGetTheirCodes)
{
    start();
    auto login = [this](RawDma *raw) {
        RawReply r;
        ASSERT_TRUE(raw->send(0x900, {0, 0, 0, 4}));
        ASSERT_TRUE(raw->read_reply(&r));
        unsigned char token[16];
        ASSERT_TRUE(new_token(token));
        Bytes body(20, 0xFF);
        body[0] = 0x7F;
        std::memcpy(body.data() + 4, token, 16);
        ASSERT_TRUE(raw->send(0x901, body));
        ASSERT_TRUE(raw->read_reply(&r));
        ASSERT_EQ(r.body, (Bytes{0, 0, 0, 0})) << inst.log();
    };
    auto pairs = [](std::vector<std::pair<std::string, std::string>> list) {
        Bytes b;
        put32_hostile(&b, static_cast<uint32_t>(list.size()));
        for (auto &[n, v] : list)
            for (const std::string *t : {&n, &v}) {
                Bytes x = text(*t);
                b.insert(b.end(), x.begin(), x.end());
            }
        return b;
    };
    auto key = [](size_t hash, size_t salt, size_t material) {
        Bytes b;
        for (int i = 0; i < 6; ++i)
            put32_hostile(&b, static_cast<uint32_t>(i));
        for (size_t n : {hash, salt, material}) {
            Bytes x = text(std::string(n, '\0'));
            b.insert(b.end(), x.begin(), x.end());
        }
        return b;
    };
    auto address = [](uint32_t type) {
        Bytes b;
        put32_hostile(&b, type);
        put32_hostile(&b, 1);
        put32_hostile(&b, 0x7F000001);
        put32_hostile(&b, 10000);
        put32_hostile(&b, 0);
        return b;
    };
    struct Case {
        uint32_t code;
        Bytes body;
        uint32_t header, error; // the reply's header error, then its body's
    };
    const Case cases[] = {
        // Secrets without TLS are refused before anything else is looked at.
        {0x20C00300, pairs({{"u", "g"}, {"*", "acct"}}), 0, NDMP_NOT_AUTHORIZED_ERR},
        {0x20C00301, key(21, 16, 40), 0, NDMP_NOT_AUTHORIZED_ERR},
        {0x20C00301, key(20, 16, 40), 0, NDMP_NOT_AUTHORIZED_ERR},
        {0x20C00302, pairs({{std::string(300, 'K'), std::string(4000, 'v')}}), 0,
         NDMP_ILLEGAL_STATE_ERR},
        {0x20C00307, address(1), 0, NDMP_ILLEGAL_STATE_ERR},
        {0x20C00307, address(0x7FFFFFFE), 0, NDMP_ILLEGAL_STATE_ERR},
        {0x20C00201, {}, NDMP_ILLEGAL_STATE_ERR, 0},
        {0x20C00202, {}, NDMP_ILLEGAL_STATE_ERR, 0},
        {0x20C00203, {}, NDMP_ILLEGAL_STATE_ERR, 0},
        {0x20C00204, {}, NDMP_ILLEGAL_STATE_ERR, 0},
        {0x20C00306, {}, 0, NDMP_ILLEGAL_STATE_ERR},
    };
    {
        RawDma raw;
        ASSERT_TRUE(raw.connect(server.port()));
        login(&raw);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(&c - cases));
            ASSERT_TRUE(raw.send(c.code, c.body));
            RawReply r;
            ASSERT_TRUE(raw.read_reply(&r));
            EXPECT_EQ(r.error, c.header);
            if (c.header == 0) {
                EXPECT_EQ(kd_test::first_word(r.body), c.error);
            }
        }
        // NOENCRYPT without TLS: answered, the connection stays as it is.
        ASSERT_TRUE(raw.send(0x20C00205));
        RawReply r;
        ASSERT_TRUE(raw.read_reply(&r));
        EXPECT_EQ(r.error, 0u);
        ASSERT_TRUE(raw.send(0x902));
    }
    // Mutated bodies, connection after connection; the server serves on.
    std::mt19937 random(20261214);
    for (int s = 0; s < 4; ++s) {
        RawDma raw;
        ASSERT_TRUE(raw.connect(server.port()));
        login(&raw);
        for (int i = 0; i < 16; ++i) {
            const Case &c = cases[random() % std::size(cases)];
            Bytes r = RawDma::record(static_cast<uint32_t>(100 + i), c.code, c.body);
            for (int k = 0; k < 3 && r.size() > 28; ++k)
                r[28 + random() % (r.size() - 28)] ^= static_cast<unsigned char>(1 + random() % 255);
            if (!raw.send_bytes(r)) break;
            RawReply reply;
            raw.read_reply(&reply, 2000);
        }
        raw.close();
    }
    RawDma last;
    ASSERT_TRUE(last.connect(server.port()));
    login(&last);
}

} // namespace
