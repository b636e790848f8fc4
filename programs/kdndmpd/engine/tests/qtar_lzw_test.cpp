// COMPRESSED entries: compress(1) output of every width, cleared midway,
// expands back to its input, a stream without block mode is read as one,
// the engine's writer is read back by compress -d, an enciphered entry is
// deciphered by whole records from wherever it starts, and broken streams
// fail their entry alone.
#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "programs/kdndmpd/engine/qtar_restore.h"
#include "programs/kdndmpd/engine/tests/support/restore_run.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::records;
using kd_test::ustar_header;
using kd_test::write_file;

// Words from a small vocabulary, then noise, then words again: the table
// fills and the ratio drops, so compress clears its table midway.
std::string shifting_input()
{
    std::mt19937 random(11);
    const char *words[] = {"archive ", "block ", "record ", "header ",
                           "restore ", "tape\n", "volume "};
    std::string out;
    while (out.size() < 900000)
        out += words[random() % 7];
    for (int i = 0; i < 200000; i++)
        out += static_cast<char>(random());
    while (out.size() < 1400000)
        out += words[random() % 7] + std::to_string(random() % 1000);
    return out;
}

// compress clears its table at a checkpoint (every 10000 bytes read) where
// the ratio fell. Every byte once, then runs of those bytes, which the
// table's pairs compress well, then letters that compress worse: cleared
// at 20000 bytes. At 9 bits compress 4.2.4.6 also makes a table entry 512,
// which it writes as code 0 when its string comes again; this entry's
// string holds the 0 byte, which does not come again, and the table after
// the CLEAR does not fill before the end, a run of one letter.
std::string clear_at_nine_bits()
{
    std::string once;
    for (int i = 1; i <= 255; i++)
        once += static_cast<char>(i * 97 & 0xFF);
    std::string out = once + '\0';
    for (int i = 0; i < 40; i++)
        out += once;
    std::mt19937 random(9);
    while (out.size() < 20100)
        out += static_cast<char>('a' + random() % 16);
    return out + std::string(3000, 'a');
}

class Lzw : public kd_test::RestoreRun
{
  protected:
    const std::string dest = dir / "dest";

    std::string run(const std::string &command)
    {
        const std::string out = dir / "run.out";
        EXPECT_EQ(std::system((command + " > " + out).c_str()), 0) << command;
        return read_file(out);
    }

    // An image of the directory s and one entry s/<name> per item.
    std::string image_of(const std::vector<std::pair<std::string, std::string>> &entries)
    {
        std::string body = ustar_header("s/", '5', 0, "", 0755);
        for (const auto &[name, data] : entries)
            body +=
                ustar_header("s/" + name, 'B', static_cast<int64_t>(data.size())) + records(data);
        const std::string file = dir / "image.z";
        write_file(file, kd_test::finish_image(body));
        return file;
    }
};

TEST_F(Lzw, CompressOutputOfEveryWidthExpandsToItsInput)
{
    struct Case {
        const char *flags;
        std::string input;
    };
    const std::string shifting = shifting_input();
    const Case cases[] = {
        {"-b9", clear_at_nine_bits()},
        {"-b10", shifting},
        {"-b12", shifting},
        {"-b16", shifting},
    };
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Case &c : cases) {
        write_file(dir / "input", c.input);
        entries.emplace_back(c.flags,
                             run(std::string("compress -c ") + c.flags + " < " + dir / "input"));
    }
    const kd_test::RestoreResult r = restore(image_of(entries), {"tree:s=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    for (const Case &c : cases)
        EXPECT_TRUE(read_file(dest + "/" + c.flags) == c.input) << c.flags;
}

// Without block mode 256 is an ordinary code and a full table stays: the
// writer's stream of that kind, over input that would have been cleared,
// is one compress -d reads back, and so does the engine. compress -C
// (4.2.4.6) writes block-mode codes, CLEAR included, under a header
// without block mode, which its own -d refuses; the engine goes by the
// header as -d does, rather than give the input back from a stream that
// does not say how.
TEST_F(Lzw, AStreamWithoutBlockModeIsReadAsOne)
{
    const std::string input = shifting_input();
    write_file(dir / "input", input);
    unsigned char *out = nullptr;
    int64_t length = 0;
    ASSERT_TRUE(qtar__compress(reinterpret_cast<const unsigned char *>(input.data()),
                               static_cast<int64_t>(input.size()), 16, QTAR_COMPRESS_COMPATIBLE,
                               &out, &length));
    const std::string ours(reinterpret_cast<char *>(out), static_cast<size_t>(length));
    qtar__free(out, "QTAR/compressed");
    write_file(dir / "ours.Z", ours);
    EXPECT_TRUE(run("compress -dc " + dir / "ours.Z") == input);
    const std::string theirs = run("compress -c -C < " + dir / "input");
    write_file(dir / "theirs.Z", theirs);
    const std::string out_d = dir / "theirs.out";
    const bool theirs_read =
        std::system(
            ("compress -dc " + dir / "theirs.Z" + " > " + out_d + " 2>/dev/null").c_str()) == 0;
    const kd_test::RestoreResult r =
        restore(image_of({{"ours", ours}, {"theirs", theirs}}), {"tree:s=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(read_file(dest + "/ours") == input);
    if (theirs_read) {
        EXPECT_TRUE(read_file(dest + "/theirs") == read_file(out_d));
    } else {
        EXPECT_TRUE(r.said(dest + "/theirs: compressed data is corrupt")) << r.output;
        EXPECT_FALSE(exists(dest + "/theirs"));
    }
}

// The writer keeps a full table while its ratio holds and clears it at
// the checkpoint where the ratio falls, as compress does: its stream is no
// longer than compress's own (a table cleared each time it fills makes
// the 10-bit stream 13% longer).
TEST_F(Lzw, CompressReadsTheWritersOutputBack)
{
    const std::string input = shifting_input();
    write_file(dir / "input", input);
    std::vector<std::pair<std::string, std::string>> entries;
    for (int bits : {9, 10, 12, 16}) {
        unsigned char *out = nullptr;
        int64_t length = 0;
        ASSERT_TRUE(qtar__compress(reinterpret_cast<const unsigned char *>(input.data()),
                                   static_cast<int64_t>(input.size()), bits, 0, &out, &length));
        const std::string z(reinterpret_cast<char *>(out), static_cast<size_t>(length));
        qtar__free(out, "QTAR/compressed");
        entries.emplace_back(std::to_string(bits), z);
        if (bits == 9) continue; // compress reads 9-bit streams wrongly
        write_file(dir / "ours.Z", z);
        EXPECT_TRUE(run("compress -dc " + dir / "ours.Z") == input) << bits;
        const std::string theirs =
            run("compress -c -b" + std::to_string(bits) + " < " + dir / "input");
        EXPECT_LE(z.size(), theirs.size() + theirs.size() / 100) << bits;
    }
    // And the engine's own reader takes every width.
    const kd_test::RestoreResult r = restore(image_of(entries), {"tree:s=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    for (const auto &[name, data] : entries)
        EXPECT_TRUE(read_file(dest + "/" + name) == input) << name;
    unsigned char *out = nullptr;
    int64_t length = 0;
    EXPECT_FALSE(qtar__compress(nullptr, 0, 17, 0, &out, &length));
}

// 64-bit FNV-1a of a stream: names the writer's exact bytes in a table.
uint64_t stream_digest(const std::string &s)
{
    uint64_t h = 0xcbf29ce484222325u;
    for (const char c : s)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return h;
}

// The writer's stream over edge inputs, at the widths and in both modes,
// is the one restores have always read (its length and digest, taken from
// the writer before its table and output loop were made faster), and
// comes back through the engine's reader and compress -d.
TEST_F(Lzw, TheWritersStreamOfEachInputIsAsBeforeAndReadsBack)
{
    std::mt19937 random(3);
    std::string noise(size_t(256) << 10, '\0');
    for (char &c : noise)
        c = static_cast<char>(random());
    const std::string shifting = shifting_input();
    struct Case {
        const char *name;
        const std::string &input;
        int bits;
        int flags;
        int64_t length;
        uint64_t digest;
    };
    const std::string empty, one = "x", same(size_t(1) << 20, 'a');
    const Case cases[] = {
        {"empty", empty, 16, 0, 3, 0x8d92b718d1b4e3bbu},
        {"one", one, 16, 0, 5, 0xf114aa56c374633bu},
        {"same", same, 16, 0, 1866, 0x1865d609276b40c5u},
        {"same12", same, 12, 0, 1866, 0xa28bba1e6e38eb39u},
        {"random", noise, 16, 0, 334509, 0x8937e58fd95c6aa5u},
        {"shifting", shifting, 16, 0, 470703, 0xc4e21328ccd9b368u},
        {"shifting10", shifting, 10, 0, 494226, 0x5ed899b41530fc1au},
        {"kept", shifting, 16, QTAR_COMPRESS_COMPATIBLE, 636772, 0x6a0bb613068a4664u},
        {"nine", clear_at_nine_bits(), 9, 0, 16984, 0xf8da7b7ed33868a8u},
    };
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Case &c : cases) {
        unsigned char *out = nullptr;
        int64_t length = 0;
        ASSERT_TRUE(qtar__compress(reinterpret_cast<const unsigned char *>(c.input.data()),
                                   static_cast<int64_t>(c.input.size()), c.bits, c.flags, &out,
                                   &length))
            << c.name;
        const std::string z(reinterpret_cast<char *>(out), static_cast<size_t>(length));
        qtar__free(out, "QTAR/compressed");
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(stream_digest(z), c.digest) << c.name;
        entries.emplace_back(c.name, z);
        if (c.bits == 9) continue; // compress reads 9-bit streams wrongly
        write_file(dir / "ours.Z", z);
        EXPECT_TRUE(run("compress -dc " + dir / "ours.Z") == c.input) << c.name;
    }
    const kd_test::RestoreResult r = restore(image_of(entries), {"tree:s=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    for (const Case &c : cases)
        EXPECT_TRUE(read_file(dest + "/" + c.name) == c.input) << c.name;
}

// Data that does not compress makes a stream longer than the room the
// writer starts with.
TEST_F(Lzw, AnIncompressibleInputGrowsTheStreamPastItsFirstRoom)
{
    std::mt19937 random(5);
    std::string input(size_t(1) << 20, '\0');
    for (char &c : input)
        c = static_cast<char>(random());
    unsigned char *out = nullptr;
    int64_t length = 0;
    ASSERT_TRUE(qtar__compress(reinterpret_cast<const unsigned char *>(input.data()),
                               static_cast<int64_t>(input.size()), 16, 0, &out, &length));
    const std::string z(reinterpret_cast<char *>(out), static_cast<size_t>(length));
    qtar__free(out, "QTAR/compressed");
    EXPECT_GT(z.size(), input.size());
    write_file(dir / "random.Z", z);
    EXPECT_TRUE(run("compress -dc " + dir / "random.Z") == input);
}

// Past the decoder's buffer (12 MiB) a string it would copy from earlier
// output may have left it and is spelled out from the table: the table
// fills with runs of one letter and with words, 14 MiB of that letter
// compress so well that it is never cleared, and the words come back.
TEST_F(Lzw, AStreamLongerThanTheDecodersBufferExpandsToItsInput)
{
    std::mt19937 random(12);
    const char *words[] = {"archive ", "block ", "record ", "header ", "restore ", "tape\n"};
    std::string input(20000, 'a');
    while (input.size() < (size_t(1) << 20))
        input += words[random() % 6];
    input += std::string(size_t(14) << 20, 'a');
    while (input.size() < (size_t(16) << 20))
        input += words[random() % 6];
    write_file(dir / "input", input);
    const std::string z = run("compress -c -b16 < " + dir / "input");
    const kd_test::RestoreResult r = restore(image_of({{"long", z}}), {"tree:s=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_TRUE(read_file(dest + "/long") == input);
}

TEST_F(Lzw, BrokenStreamsFailTheirEntryAlone)
{
    auto pack9 = [](std::initializer_list<int> codes) {
        std::string out = "\x1f\x9d\x90";
        uint32_t acc = 0;
        int bits = 0;
        for (int c : codes) {
            acc |= static_cast<uint32_t>(c) << bits;
            for (bits += 9; bits >= 8; bits -= 8, acc >>= 8)
                out += static_cast<char>(acc & 0xff);
        }
        if (bits > 0) out += static_cast<char>(acc);
        return out;
    };
    write_file(dir / "input", "some text that compresses, some text that compresses");
    const std::string good = run("compress -c < " + dir / "input");
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"plain", "not compressed at all"},
        {"beyond", pack9({'a', 300, 'b'})},
        {"first", pack9({300, 'a'})},
        {"wide", std::string("\x1f\x9d\x91", 3) + "abcdef"},
        {"cut", good.substr(0, good.size() / 2)},
        {"good", good},
    };
    const kd_test::RestoreResult r = restore(image_of(entries), {"tree:s=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(r.said(dest + "/plain not in compressed format")) << r.output;
    for (const char *name : {"plain", "beyond", "first", "wide"})
        EXPECT_FALSE(exists(dest + "/" + name)) << name;
    EXPECT_EQ(read_file(dest + "/good"), read_file(dir / "input"));
    EXPECT_NE(r.exit_value, 0);
}

TEST_F(Lzw, AnEncipheredEntryStartingMidBlockIsDecipheredByWholeRecords)
{
    qse_key key{};
    key.algorithm = QSE_ALG_AES256;
    for (size_t i = 0; i < sizeof key.material; i++)
        key.material[i] = static_cast<unsigned char>(i * 13 + 1);
    const std::string input = shifting_input().substr(0, 30000);
    write_file(dir / "input", input);
    const std::string z = run("compress -c < " + dir / "input");
    const std::string pad = records(std::string(700, 'p'));
    const std::string plain = records(z);
    auto encipher = [&](const std::string &data) {
        write_file(dir / "plain", data);
        std::string hexkey;
        for (unsigned char c : key.material) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            hexkey += two;
        }
        return run("openssl enc -aes-256-ecb -nopad -K " + hexkey + " -in " + dir / "plain");
    };
    const std::string body =
        ustar_header("s/", '5', 0, "", 0755) + ustar_header("s/pad", '0', 700) + encipher(pad) +
        ustar_header("s/z", 'B', static_cast<int64_t>(z.size())) + encipher(plain);
    write_file(dir / "image", kd_test::finish_image(body));
    const kd_test::RestoreResult r =
        restore(dir / "image", {"tree:s=>" + dest, kd_test::engine_key_item(key)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_EQ(read_file(dest + "/pad"), std::string(700, 'p'));
    EXPECT_TRUE(read_file(dest + "/z") == input);
}

} // namespace
