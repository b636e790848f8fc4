// The restore description file reader: real files in a scratch directory,
// read into a real name list.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "programs/kdtar/kdtar_rdf.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Builds restore description files byte by byte, has the reader load them and checks the status,
// the names kept and the summary. The helpers nest: be32 makes a big-endian word, field puts a
// length word before its data, record joins fields, and header goes first with the version and the
// field count. The fixture's read() writes the bytes to a scratch file and runs the reader on it,
// while messages arrive in g_out_rdf through the installed output function. That string is shared,
// so SetUp and each table case clear it.
std::string g_out_rdf;

// Appends, so a message printed in several calls can still be searched as one text; one call adds
// at most 2047 characters.
void capture_rdf(int, const char *format, va_list args)
{
    char b[2048];
    std::vsnprintf(b, sizeof b, format, args);
    g_out_rdf += b;
}

std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The length word counts the data alone: field("/a") is 00 00 00 02 2f 61, and an empty field is
// just four zero bytes.
std::string field(const std::string &data)
{
    return be32(static_cast<uint32_t>(data.size())) + data;
}

// Nothing ties the field count to what follows, so a caller must append that many fields per
// record, or fewer to test a short file.
std::string header(uint32_t version, uint32_t fields)
{
    return be32(version) + be32(fields);
}

// A record of three fields, plus an inode field when inode is given.
std::string record(const std::string &name, const std::string &as, const std::string &pos,
                   const std::string *inode = nullptr)
{
    std::string r = field(name) + field(as) + field(pos);
    if (inode) r += field(*inode);
    return r;
}

// The explicit lengths are needed because the literals start with a zero byte, where a plain
// string constructor would stop. kPos1 sorts after kPos2, so file order and position order differ.
const std::string kPos1("\0\0\0\1\0\0\0\2", 8), kPos2("\0\0\0\1\0\0\0\1", 8);
const std::string kInode8("\0\0\0\7\0\0\0\x2a", 8), kInode4("\0\0\0\x2a", 4);

struct Case {
    const char *what;
    std::string bytes;
    int status;
    const char *message; // part of the output; null: none expected
    std::vector<std::string> names;
    int by_positions;
};

class RdfTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qdbs__init();
        g_out_rdf.clear();
        cvtermio_set_vprintf_func(capture_rdf);
    }
    void TearDown() override
    {
        qtar__free_options(&opts_);
        cvtermio_set_vprintf_func(nullptr);
        qdbs__term();
    }
    int read(const std::string &bytes, qtar_rdf_summary *summary)
    {
        std::string path = dir_ / "job.kdrdf";
        kd_test::write_file(path, bytes);
        // Drops the names of the previous read, so the cases of a table don't add up in one list.
        qtar__free_options(&opts_);
        opts_ = qtar_options{};
        return qtar__read_rdf_file(path.c_str(), &opts_, QTAR_MODE_EXTRACT, summary);
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> v;
        for (const qtar_name *n = opts_.names; n; n = n->next)
            v.push_back(n->name);
        return v;
    }
    kd_test::ScratchDir dir_;
    qtar_options opts_{};
};

TEST_F(RdfTest, FilesGiveTheirNamesOrTheirStatus)
{
    // The truncated record announces 10 bytes and supplies 2. One record without position bytes is
    // enough to keep file order and leave by_positions 0. In the last case the header says 6
    // fields, so the record's four are followed by two more; the 2048-byte one passes although a
    // 1024-byte name is refused.
    const Case cases[] = {
        {"version 2",
         header(2, 3) + record("/a", "", ""),
         QTAR_STATUS_RDF_VERSION,
         "RDF file version 2, we understand 1",
         {},
         0},
        {"truncated last record",
         header(1, 3) + record("/a", "", "") + be32(10) + "/b",
         QTAR_STATUS_SYSTEM,
         "premature EOF in RDF",
         {},
         0},
        {"length cut short at a record's start",
         header(1, 3) + record("/a", "", "") + std::string(2, '\0'),
         QTAR_STATUS_SYSTEM,
         "premature EOF in RDF",
         {},
         0},
        {"field missing inside a record",
         header(1, 3) + field("/a") + field(""),
         QTAR_STATUS_SYSTEM,
         "premature EOF in RDF",
         {},
         0},
        {"header of 6 bytes",
         std::string("\0\0\0\1\0\0", 6),
         QTAR_STATUS_CLI,
         "can't open RDF",
         {},
         0},
        {"position of 21 bytes",
         header(1, 3) + record("/a", "", std::string(21, 'p')),
         QTAR_STATUS_SYSTEM,
         "RDF item too large to fit in buffer",
         {},
         0},
        {"name of 1024 bytes",
         header(1, 3) + record(std::string(1024, 'n'), "", ""),
         QTAR_STATUS_SYSTEM,
         "RDF item too large to fit in buffer",
         {},
         0},
        {"no records", header(1, 3), 0, nullptr, {}, 0},
        {"every record positioned, restored in position order",
         header(1, 3) + record("/first", "", kPos1) + record("/second", "", kPos2),
         0,
         nullptr,
         {"/second", "/first"},
         1},
        {"one record without position bytes",
         header(1, 3) + record("/first", "", kPos1) + record("/second", "", ""),
         0,
         nullptr,
         {"/first", "/second"},
         0},
        {"fields beyond the fourth are dropped",
         header(1, 6) + record("/a", "/r", "", &kInode8) + field("x") +
             field(std::string(2048, 'y')),
         0,
         nullptr,
         {"/a"},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_out_rdf.clear();
        qtar_rdf_summary s;
        EXPECT_EQ(read(c.bytes, &s), c.status);
        if (c.message) {
            EXPECT_NE(g_out_rdf.find(c.message), std::string::npos) << g_out_rdf;
        }
        // For a refused file the names and the summary are not compared, so the empty lists in
        // those cases say nothing about what the reader leaves behind.
        if (c.status == 0) {
            EXPECT_EQ(names(), c.names);
            EXPECT_EQ(s.by_positions, c.by_positions);
        }
    }
}

TEST_F(RdfTest, RecordsKeepRestoreAsPositionAndInode)
{
    opts_.position = "0a0b";
    qtar_rdf_summary s;
    // Four fields per record, the inode being the fourth. "/a" comes first in the file but has the
    // later position, so the list must start with "/b".
    std::string bytes = header(1, 4) + record("/a", "/elsewhere/a", kPos1, &kInode8) +
                        record("/b", "", kPos2, &kInode4);
    ASSERT_EQ(read(bytes, &s), 0) << g_out_rdf;
    EXPECT_EQ(s.records, 2);
    EXPECT_EQ(s.positioned, 2);
    ASSERT_EQ(names(), (std::vector<std::string>{"/b", "/a"}));
    // The ASSERT on both names guarantees two entries, which makes following b->next valid.
    const qtar_name *b = opts_.names, *a = b->next;
    EXPECT_EQ(b->inode, 0u) << "a 4-byte inode field gives no inode";
    EXPECT_EQ(b->restore_as, nullptr);
    // The eight bytes are read big-endian: high word 7, low word 0x2a, or 42.
    EXPECT_EQ(a->inode, (uint64_t{7} << 32) | 42);
    EXPECT_STREQ(a->restore_as, "/elsewhere/a");
    ASSERT_EQ(a->position_len, 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a->position), 8), kPos1);
    EXPECT_EQ(opts_.position, nullptr) << "restoring by positions drops the -q position";
}

TEST_F(RdfTest, MissingFileCannotBeOpened)
{
    qtar_rdf_summary s;
    std::string path = dir_ / "none.kdrdf";
    // Calls the reader directly, because read() would create the file first.
    EXPECT_EQ(qtar__read_rdf_file(path.c_str(), &opts_, QTAR_MODE_EXTRACT, &s), QTAR_STATUS_CLI);
    EXPECT_NE(g_out_rdf.find("can't open RDF " + path + " - "), std::string::npos) << g_out_rdf;
}

// Mutated files (fixed seed) end with a status of the reader, never a crash
// or a read past a field: the sanitizer build runs this.
TEST_F(RdfTest, MutatedFilesEndWithAStatus)
{
    // Five fields per record: the four of record() and one more, "extra" in the first and empty in
    // the second.
    const std::string base = header(1, 5) + record("/vol/a", "/r/a", kPos1, &kInode8) +
                             field("extra") + record("/vol/b", "", "", &kInode4) + field("");
    // The generator's raw output is fixed by the standard for a given seed, so a reported round
    // number can be reproduced.
    std::mt19937 rng(66);
    for (int round = 0; round < 400; ++round) {
        std::string b = base;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % b.size();
            switch (rng() % 3) {
            case 0:
                b[at] = static_cast<char>(rng());
                break;
            case 1:
                b.resize(at);
                break;
            default:
                b.insert(at, 1, static_cast<char>(rng()));
                break;
            }
            // Cutting at offset 0 empties the string, and the next edit would then compute a
            // remainder by zero.
            if (b.empty()) b = "x";
        }
        qtar_rdf_summary s;
        int st = read(b, &s);
        // A mutation may hit only a name's text and leave the file valid, so success is accepted
        // too.
        EXPECT_TRUE(st == 0 || st == QTAR_STATUS_CLI || st == QTAR_STATUS_SYSTEM ||
                    st == QTAR_STATUS_RDF_VERSION)
            << "round " << round << " status " << st;
    }
}

} // namespace
