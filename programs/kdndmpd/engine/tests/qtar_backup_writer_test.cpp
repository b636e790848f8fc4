// The file writer: data that fails or shrinks while it is read, database
// files left out, attribute records over two records, and enciphered
// records checked against openssl.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "programs/kdndmpd/engine/qtar_backup.h"
#include "programs/kdndmpd/engine/tests/support/backup_run.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::write_file;

// The same seed gives the same bytes on every run, so a failure can be repeated. Files in one test
// take different seeds to have different contents.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

// Two lowercase digits for each byte, the form openssl takes after -K; the third place in the
// buffer is for the terminating null.
std::string hex(const unsigned char *p, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

class BackupWriter : public kd_test::BackupRun
{
  protected:
    void SetUp() override
    {
        BackupRun::SetUp();
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    }
    // Cuts an entry's data out of the image. With whole_records the length is rounded up to the
    // record end, so an entry of 600 bytes gives 1024 and the padding can be checked as well.
    std::string data_of(const kd_test::ImageEntry &e, bool whole_records = false) const
    {
        const size_t n = whole_records ? static_cast<size_t>((e.size + 511) / 512 * 512)
                                       : static_cast<size_t>(e.size);
        return image.substr(e.data_offset, n);
    }
    // Looks for a line whose text after the leading type character is exactly the given one,
    // whatever the type. Index lines must not be empty, since substr(1) throws on an empty string.
    bool indexed(const std::string &text) const
    {
        for (const std::string &line : index)
            if (line.substr(1) == text) return true;
        return false;
    }
    const std::string tree = dir / "tree";
};

TEST_F(BackupWriter, AFileThatShrinksKeepsItsSizeAndEndsInZeros)
{
    const std::string data = random_bytes(5000, 1);
    write_file(tree + "/shrinking", data);
    ASSERT_EQ(backup(tree, {"env:KD_INDEX", "fault:shrink:" + tree + "/shrinking"}), 0) << output;
    const kd_test::ImageEntry *e = entry(tree + "/shrinking");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 5000);
    // The header already promised 5000 bytes, so the 4900 that were left are followed by 100
    // zeros; a shorter entry would put the next header out of place.
    EXPECT_EQ(data_of(*e), data.substr(0, 4900) + std::string(100, '\0'));
    EXPECT_TRUE(said(tree + "/shrinking shrank by 100 bytes while it was being saved")) << output;
    EXPECT_TRUE(indexed("File shrank during dump; padded with zeros"));
    EXPECT_EQ(counters[QTAR_CTR_FAILED], 1u);
    EXPECT_EQ(status, 112);
}

// The read fails at byte 0, so the full 1 MiB announced in the header has to come out as zeros,
// and the entry after it must still be found where that size says it starts.
TEST_F(BackupWriter, AReadErrorPadsTheWholeFileWithZeros)
{
    write_file(tree + "/bad", std::string(1 << 20, 'x'));
    write_file(tree + "/next", "after");
    ASSERT_EQ(backup(tree, {"env:KD_INDEX", "fault:readerr:" + tree + "/bad"}), 0) << output;
    const kd_test::ImageEntry *e = entry(tree + "/bad");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 1 << 20);
    EXPECT_EQ(data_of(*e), std::string(1 << 20, '\0'));
    EXPECT_TRUE(indexed("Read error occured at byte 0; remainder of file padded with zeros."));
    EXPECT_TRUE(said("error reading ")) << output;
    const kd_test::ImageEntry *next = entry(tree + "/next");
    ASSERT_NE(next, nullptr) << "the walk goes on";
    EXPECT_EQ(data_of(*next), "after");
}

TEST_F(BackupWriter, DatabaseFilesAreLeftOutWhenTheTreeExcludesThem)
{
    // The signature sits at bytes 12 to 15. The first 20 bytes, used for tiny.db, therefore hold
    // it too, and only the file's length can explain why that one is kept.
    std::string database(8192, 'd');
    const unsigned char signature[4] = {0x5d, 0x5c, 0x5b, 0x5a};
    database.replace(12, 4, reinterpret_cast<const char *>(signature), 4);
    write_file(tree + "/store.db", database);
    write_file(tree + "/tiny.db", database.substr(0, 20));
    const std::string plain = random_bytes(9000, 2);
    write_file(tree + "/plain", plain);
    // Nanosecond times: each file has an attribute entry.
    for (const char *name : {"/store.db", "/tiny.db", "/plain"}) {
        const struct timespec ts[2] = {{1000000000, 5}, {1000000000, 5}};
        ASSERT_EQ(utimensat(AT_FDCWD, (tree + name).c_str(), ts, 0), 0) << name;
    }
    // Neither .db name ends in .edb, so store.db has to be recognised by its contents and not by
    // the pattern.
    ASSERT_EQ(backup(tree, {"env:KD_INDEX", "excdb:*.edb"}), 0) << output;
    // The left-out file's attribute entry went with it: each one in the
    // image stands right before the entry it belongs to.
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].name != "###ATTRIBUTES") continue;
        // An attribute entry that is last in the image, or is followed by another ### entry,
        // belongs to no file and fails here.
        EXPECT_TRUE(i + 1 < entries.size() && entries[i + 1].name.rfind("###", 0) != 0)
            << i << " of " << entries.size();
    }
    for (const char *name : {"/tiny.db", "/plain"}) {
        const kd_test::ImageEntry *e = entry(tree + name);
        ASSERT_NE(e, nullptr) << name;
        // Stepping back one works because entry() points into the entries list, which is in image
        // order.
        EXPECT_EQ((e - 1)->name, "###ATTRIBUTES") << name;
    }
    EXPECT_EQ(entry(tree + "/store.db"), nullptr);
    EXPECT_FALSE(indexed("store.db"));
    const kd_test::ImageEntry *tiny = entry(tree + "/tiny.db");
    ASSERT_NE(tiny, nullptr) << "too short to be tested";
    EXPECT_EQ(data_of(*tiny), database.substr(0, 20));
    const kd_test::ImageEntry *p = entry(tree + "/plain");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(data_of(*p), plain);
    EXPECT_TRUE(indexed("plain"));
    EXPECT_EQ(counters[QTAR_CTR_DATABASES], 1u);
}

TEST_F(BackupWriter, ALongAttributeRecordTakesTwoRecordsWithAZeroTail)
{
    write_file(tree + "/tagged", "t");
    const std::string value(600, 'v');
    ASSERT_EQ(setxattr((tree + "/tagged").c_str(), "user.big", value.data(), value.size(), 0), 0);
    ASSERT_EQ(backup(tree), 0) << output;
    const kd_test::ImageEntry *attrs = nullptr;
    // Finds the entry right before the file's own header; the bound i + 1 also keeps the loop from
    // running on an empty list.
    for (size_t i = 0; i + 1 < entries.size(); i++)
        if (entries[i + 1].name == tree + "/tagged") attrs = &entries[i];
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(attrs->name, "###ATTRIBUTES");
    EXPECT_EQ(attrs->type, 'F');
    // More than 600 and at most 1024 bytes means the attributes need exactly two records of 512,
    // the second normally only partly used.
    ASSERT_GT(attrs->size, 600);
    ASSERT_LE(attrs->size, 1024);
    const std::string records = data_of(*attrs, true);
    EXPECT_EQ(records.size(), 1024u);
    // What lies between the entry's size and byte 1024 must be zeros, not bytes left over from an
    // earlier use of a buffer.
    EXPECT_EQ(records.substr(static_cast<size_t>(attrs->size)),
              std::string(1024 - static_cast<size_t>(attrs->size), '\0'));
    EXPECT_NE(records.find(value), std::string::npos);
}

TEST_F(BackupWriter, EncipheredDataRecordsAreTheCiphersOfTheZeroPaddedRecords)
{
    qse_key key{};
    key.algorithm = QSE_ALG_AES256;
    // Every fifth byte is zero, the first included (0, 7, 14, 21, 28, 0, 42 and so on), so a key
    // handled as a null-terminated string would be cut to nothing and give other ciphers.
    for (size_t i = 0; i < sizeof key.material; i++)
        key.material[i] = static_cast<unsigned char>(i % 5 == 0 ? 0 : i * 7);
    const std::string small = random_bytes(600, 3), large = random_bytes(70000, 4);
    write_file(tree + "/small", small);
    write_file(tree + "/large", large);
    ASSERT_EQ(backup(tree, {kd_test::engine_key_item(key)}), 0) << output;
    EXPECT_EQ(status, 0) << output;
    for (const auto &[name, plain] : {std::pair{std::string("small"), small}, {"large", large}}) {
        const kd_test::ImageEntry *e = entry(tree + "/" + name);
        ASSERT_NE(e, nullptr) << name << ": headers stay plain";
        EXPECT_EQ(e->type, '0');
        std::string padded = plain;
        // The padding is added before enciphering: 600 bytes become 1024 and 70000 become 70144,
        // which is 137 records.
        padded.resize((plain.size() + 511) / 512 * 512, '\0');
        const std::string in = dir / (name + ".plain"), out = dir / (name + ".enc");
        write_file(in, padded);
        // The padded length is a multiple of the 16-byte cipher block, and -nopad keeps openssl
        // from adding one more block. ECB enciphers each block by itself, so one run over the
        // whole file gives the same bytes as a run for each record.
        const std::string command = "openssl enc -aes-256-ecb -nopad -K " +
                                    hex(key.material, sizeof key.material) + " -in " + in +
                                    " -out " + out;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // Whole records are compared, so the enciphered padding after the file's last byte is
        // checked too.
        EXPECT_EQ(data_of(*e, true), kd_test::read_file(out)) << name;
    }
    for (const kd_test::ImageEntry &e : entries)
        if (e.name == "###ATTRIBUTES") {
            // The length is given because the expected bytes begin with a null; without it the
            // string would be empty.
            EXPECT_EQ(image.substr(e.data_offset, 4), std::string("\0\2\0\0", 4))
                << "pseudo entries stay plain";
        }
}

} // namespace
