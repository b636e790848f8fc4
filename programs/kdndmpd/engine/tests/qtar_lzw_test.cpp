// COMPRESSED entries: compress(1) output of the widths it reads back itself
// expands back to its input, the engine's writer is read back by compress -d, an
// enciphered entry is deciphered by whole records from wherever it starts,
// and broken streams fail their entry alone.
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
    const std::string input = shifting_input();
    write_file(dir / "input", input);
    std::vector<std::pair<std::string, std::string>> entries;
    // Debian's compress 4.2.4.6 cannot read back its own -b9 and -C output:
    // the widths it does round-trip.
    for (const char *flags : {"-b10", "-b12", "-b16"})
        entries.emplace_back(flags,
                             run(std::string("compress -c ") + flags + " < " + dir / "input"));
    const kd_test::RestoreResult r = restore(image_of(entries), {"tree:s=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    for (const auto &[name, data] : entries)
        EXPECT_TRUE(read_file(dest + "/" + name) == input) << name;
}

TEST_F(Lzw, CompressReadsTheWritersOutputBack)
{
    const std::string input = shifting_input();
    std::vector<std::pair<std::string, std::string>> entries;
    for (int bits : {9, 10, 12, 16}) {
        unsigned char *out = nullptr;
        int64_t length = 0;
        ASSERT_TRUE(qtar__compress(reinterpret_cast<const unsigned char *>(input.data()),
                                   static_cast<int64_t>(input.size()), bits, &out, &length));
        const std::string z(reinterpret_cast<char *>(out), static_cast<size_t>(length));
        qtar__free(out, "QTAR/compressed");
        entries.emplace_back(std::to_string(bits), z);
        if (bits == 9) continue; // compress reads 9-bit streams wrongly
        write_file(dir / "ours.Z", z);
        EXPECT_TRUE(run("compress -dc " + dir / "ours.Z") == input) << bits;
    }
    // And the engine's own reader takes every width.
    const kd_test::RestoreResult r = restore(image_of(entries), {"tree:s=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    for (const auto &[name, data] : entries)
        EXPECT_TRUE(read_file(dest + "/" + name) == input) << name;
    unsigned char *out = nullptr;
    int64_t length = 0;
    EXPECT_FALSE(qtar__compress(nullptr, 0, 17, &out, &length));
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
