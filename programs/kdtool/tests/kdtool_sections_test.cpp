// The backup section and piece commands by the real kdtool against the real
// kdserviced on records written through the catalog client, and the volume,
// section and piece commands on mutated records and command lines.
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/catalog/volume_record.h"
#include "programs/kdtool/tests/support/kdtool_catalog_records.h"

namespace
{

using kd_test::Record;
using kd_test::ToolRun;

// Places of two volume fields, taken from the catalog's own header, for the record setters below.
constexpr int kExpire = kd::qdb::volume_record::kVsExpireAt,
              kOrig = kd::qdb::volume_record::kOrigVolumeAt;
// Offsets for the record setters: the kPiece ones belong to a piece record, while kImageUuid is a
// place in a section record. They must agree with the layout the catalog reads, since the setters
// are given just an offset and a value.
constexpr int kPieceCopy = 517, kPieceDb = 518, kPieceContent = 527, kPieceHost = 532,
              kPieceImage = 548, kPieceFirst = 564, kImageUuid = 120;

// A plain substring search, so an empty text is found in any output.
bool has_sections(const ToolRun &r, const std::string &text)
{
    return r.output.find(text) != std::string::npos;
}

// The base class writes and reads records. This one adds a way to build a piece with its sections
// and to tell a section marked as deleted from one that is still valid.
class Sections : public kd_test::CatalogRecords
{
  protected:
    // A piece of two sections on volumes first and second (file 3), with
    // image uuid tag; its oid.
    int32_t piece(const std::string &name, int32_t first, int32_t second, unsigned char tag,
                  unsigned char content, const uu_uuid &host, int32_t *sections)
    {
        // Both sections and the piece carry this uuid, which joins them. The pieces of one test
        // need different tags to stay apart.
        uu_uuid image{};
        image.bytes[0] = tag;
        Record a = section(first, 3, 1), b = section(second, 3, 2);
        a.u(kImageUuid, image).t(QDB_ARC_CLIENT, "dbhost", 63);
        b.u(kImageUuid, image).t(QDB_ARC_CLIENT, "dbhost", 63);
        // The sections are stored first because the piece record holds the oid of the first one.
        // The caller's array must have room for two.
        sections[0] = put(QDB_ARCHIVE, a);
        sections[1] = put(QDB_ARCHIVE, b);
        Record p(QDB_QMTPIECE_LEN);
        p.t(QDB_QMT_PIECE_NAME, name, 512).byte(kPieceCopy, 1).t(kPieceDb, "KDB1", 8);
        // The content byte decides the name listed: 1 shows as "full", while 9 has no name and
        // shows as "INVALID(0x9)".
        p.byte(kPieceContent, content).w(QDB_QMT_DB_ID, 77).u(kPieceHost, host);
        p.u(kPieceImage, image).w(kPieceFirst, sections[0]);
        return put(QDB_QMTPIECE, p);
    }
    bool deleted(int32_t section_oid)
    {
        // A deleted section keeps its record and has this flag set. A section removed for good has
        // no record, which the tests see from read returning nothing.
        return (field(QDB_ARCHIVE, section_oid, QDB_ARC_FLAGS) & QDB__DELETED_AF) != 0;
    }
};

// Four situations are stored first: a volume without sections, one with an explicit expiry, a
// section without a volume, and a plain volume that never expires. The commands then run over them
// in an order that lets the refusals come before the real removals.
TEST_F(Sections, ListingsAndRemovals)
{
    const time_t now = std::time(nullptr);
    put(QDB_VOLUME, volume("EMPTY", "TE"));
    Record t = volume("TIMED", "TT");
    // One day ahead, so the volume is still unexpired while the test runs, and its section is
    // refused by a plain rmsection.
    t.w(kExpire, static_cast<int32_t>(now + 86400));
    const int32_t timed = put(QDB_VOLUME, t);
    Record s = section(timed, 1, 1);
    s.t(QDB_ARC_CLIENT, "c1", 63);
    const int32_t on_timed = put(QDB_ARCHIVE, s);
    // No volume was stored under this oid, so the section's volume cannot be found.
    Record lost = section(987654, 1, 1);
    const int32_t orphan = put(QDB_ARCHIVE, lost);
    const int32_t plain = put(QDB_VOLUME, volume("PLAIN", "TP"));
    Record ps = section(plain, 1, 1);
    ps.w(QDB_ARC_CREATE_TIME, static_cast<int32_t>(now));
    const int32_t on_plain = put(QDB_ARCHIVE, ps);

    ToolRun r = vk({"lssection", "-v", "EMPTY"});
    EXPECT_EQ(r.status, 0) << r.output;
    // A volume that exists but holds nothing is no error: the status is 0 and not even a heading
    // is printed.
    EXPECT_EQ(r.output, "") << r.output;

    // The section whose volume is gone shows only with --incomplete.
    r = vk({"lssection", "-s", "-H"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has_sections(r, std::to_string(orphan) + "\n")) << r.output;
    EXPECT_TRUE(has_sections(r, std::to_string(on_timed) + "\n")) << r.output;
    r = vk({"lssection", "-i", "-o", std::to_string(orphan)});
    // With no volume record to read, the listing puts "(unknown)" in place of its data.
    EXPECT_TRUE(has_sections(r, "(unknown)")) << r.output;
    r = vk({"lssection", "-l", "-o", std::to_string(on_plain)});
    EXPECT_TRUE(has_sections(r, "Backup section OID:    " + std::to_string(on_plain) + "\n"))
        << r.output;
    EXPECT_TRUE(has_sections(r, "    Containing volume:      PLAIN\n")) << r.output;
    // PLAIN was given no expiry time, in contrast to TIMED.
    EXPECT_TRUE(has_sections(r, "    Attributes:             never expires\n")) << r.output;

    // The input is what the command reads when it asks a question. It is empty for cases that must
    // fail before asking.
    struct Case {
        std::vector<std::string> words;
        std::string input;
        int status;
        const char *message;
    } const cases[] = {
        {{"rmsection", "-o", std::to_string(on_timed)},
         "",
         1,
         "resides\n       expires at an explicit time."},
        {{"rmsection", "-v", "TIMED"}, "", 1, "Error: volume TIMED expires at an explicit time."},
        {{"unrmsection", "--rmdb", "-o", "1"},
         "",
         1,
         "Error: use of --rmdb is not permitted with \"unrmsection\".\n"},
        {{"rmsection", "--rmdb", "-o", std::to_string(on_timed)}, "\n", 0, "Continue? [no] "},
        {{"unrmsection", "-o", std::to_string(on_plain)}, "", 1, "is not deleted.\n"},
        {{"rmsection", "-f", "1"}, "", 1, "requires a volume id or volume OID.\n"},
        {{"rmsection", "-v", "A", "-v", "B"}, "", 1, "only one volume id specification"},
        {{"lssection", "-o", "5-x"}, "", 1, "decimal number or range required where \"5-x\""},
        {{"lssection", "-o", "2,-3"}, "", 1, "Error: invalid value, -3.\n"},
        {{"lssection", "-o", "1-9000000"}, "", 1, "names more than"},
        {{"lssection", "-v", "A", "-V", "1"}, "", 1, "--vid/-v and --void/-V are mutually"},
    };
    // The --rmdb case gets past the expiry rule and asks, and an empty line takes the offered
    // "no", so it ends with status 0 and nothing removed. The oid lists fail for different
    // reasons: "5-x" is no range, "2,-3" holds a negative value, and "1-9000000" spans too many.
    for (const Case &c : cases) {
        const ToolRun k = vk(c.words, c.input);
        EXPECT_EQ(k.status, c.status) << c.words[0] << " " << c.message << k.output;
        EXPECT_TRUE(has_sections(k, c.message)) << c.message << k.output;
    }
    // Shows that neither the refusals nor the unconfirmed --rmdb touched the section: its record
    // exists and is not marked.
    EXPECT_FALSE(read(QDB_ARCHIVE, on_timed).empty());
    EXPECT_FALSE(deleted(on_timed));

    // The section is named by volume and file number instead of by oid, and the question is
    // answered with "y".
    r = vk({"rmsection", "-v", "PLAIN", "-f", "1"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(deleted(on_plain)) << r.output;
    // The mark can be taken back because the record was kept. --nq leaves out the question.
    r = vk({"unrmsection", "--nq", "-o", std::to_string(on_plain)});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(deleted(on_plain)) << r.output;
    r = vk({"rmsection", "--rmdb", "--nq", "-o", std::to_string(on_timed)});
    EXPECT_EQ(r.status, 0) << r.output;
    // --rmdb removes the record itself, and does so even though the volume expires at an explicit
    // time.
    EXPECT_TRUE(read(QDB_ARCHIVE, on_timed).empty()) << r.output;
}

TEST_F(Sections, Pieces)
{
    // A host uuid made up here instead of being read from a host object, so a listing cannot reach
    // these pieces by choosing "admin".
    uu_uuid elsewhere{};
    elsewhere.bytes[0] = 0x42;
    // PV1 and PV2 one set: the piece goes on from the one to the other.
    Record r1 = volume("PV1", "T1"), r2 = volume("PV2", "T2");
    const int32_t v1 = put(QDB_VOLUME, r1);
    r2.w(QDB_VOL_FIRST_VOLUME, v1).w(112, v1);
    const int32_t v2 = put(QDB_VOLUME, r2);
    // The two volumes refer to each other by oid, and an oid is known after its put. So PV1 is
    // stored, then PV2 with PV1 as its first volume, and then PV1 again with PV2 as its next.
    r1.w(QDB_VOL_FIRST_VOLUME, v1).w(QDB_VOL_NEXT_VOLUME, v2);
    put(QDB_VOLUME, r1);
    const int32_t v3 = put(QDB_VOLUME, volume("PV3", "T3"));
    int32_t a[2], b[2];
    const int32_t pa = piece("db/piece-a", v1, v2, 1, 1, elsewhere, a);
    // Both sections lie on PV3, and content 9 gives the listing a value it has no name for.
    const int32_t pb = piece("db/piece-b", v3, v3, 2, 9, elsewhere, b);

    ToolRun r = vk({"lspiece"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(
        has_sections(r, "    POID Database   Content    Copy Created      Host             Piece "
                        "name\n"))
        << r.output;
    EXPECT_TRUE(has_sections(r, "INVALID(0x9)")) << r.output;
    char line[128];
    // Built with the column widths of the listing, so the oid is right-aligned in eight places and
    // the copy number in four.
    std::snprintf(line, sizeof line, "%8d %-10s %-10s %4u ", pa, "KDB1", "full", 1u);
    EXPECT_TRUE(has_sections(r, line)) << r.output;

    // A volume chosen lists its pieces whatever their host.
    r = vk({"lsbp", "-s", "-H", "-h", "admin", "-v", "PV2"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::snprintf(line, sizeof line, "%8d\n", pa);
    // The piece starts on PV1, yet choosing PV2 finds it through its second section. The exact
    // comparison also shows that -h admin did not hide it and that "db/piece-b" is left out.
    EXPECT_EQ(r.output, line);
    // An oid that none of the volumes stored here was given.
    r = vk({"lspiece", "-V", std::to_string(v1 + 1000)});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has_sections(r, "Error: no backup pieces for the specified volume(s)\n"))
        << r.output;
    r = vk({"lspiece", "-l", "-S", "db/piece-a"});
    EXPECT_TRUE(has_sections(r, "    Piece name:             db/piece-a\n")) << r.output;
    // With -S the long form goes on to the sections, so the volume that holds the second part
    // appears.
    EXPECT_TRUE(has_sections(r, "        Volume ID:          PV2\n")) << r.output;
    r = vk({"lspiece", "-c", "sometimes"});
    EXPECT_TRUE(has_sections(r, "Error: invalid content type, sometimes\n")) << r.output;
    r = vk({"lspiece", "-i", "12x"});
    EXPECT_TRUE(has_sections(r, "Error: mis-formated database id, 12x\n")) << r.output;
    r = vk({"lspiece", "-h", "nosuchhost"});
    EXPECT_TRUE(has_sections(r, "Error: can't read info for host nosuchhost")) << r.output;

    r = vk({"rmpiece", "--nq", "db/piece-a"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read(QDB_QMTPIECE, pa).empty()) << r.output;
    // Removing a piece takes away its own record but just marks its sections as deleted. Both must
    // be marked, including the one on the second volume.
    EXPECT_TRUE(deleted(a[0]) && deleted(a[1])) << r.output;
    // The other piece has another image uuid, and its section must stay as it was.
    EXPECT_FALSE(deleted(b[0])) << r.output;
    r = vk({"rmbp", "--nq", "db/none"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has_sections(r, "Error: backup piece db/none not found.\n")) << r.output;
    r = vk({"rmbp", "-o", std::to_string(pb)}, "n\n");
    // The answer "n" keeps the record.
    EXPECT_FALSE(read(QDB_QMTPIECE, pb).empty()) << r.output;
}

// Records whose texts fill their fields unterminated, with extreme times and
// sizes, and random bytes; then command lines of random words: every run
// ends with a status and bounded output.
TEST_F(Sections, MutatedRecordsAndCommandLines)
{
    // A fixed seed gives the same records and words on each run, so a failure can be repeated.
    std::mt19937 rng(126);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<int32_t> volumes;
    for (int i = 0; i < 6; ++i) {
        Record v(QDB_VOLUME_LEN);
        // Even rounds fill the whole record with "X", leaving no zero byte to end a text. Odd
        // rounds use random bytes, which may end a text anywhere.
        for (auto &c : v.b)
            c = static_cast<unsigned char>(i % 2 == 0 ? 'X' : byte(rng));
        // Set after the fill, so that the first word and the state do not depend on it.
        v.w(0, 0).byte(QDB_VOL_STATE, QDB_VS_KNOWN);
        // Rounds 0 and 3 get the smallest time and the others the largest. The size below is
        // largest in rounds 1 and 4, so the extremes meet in different pairs.
        v.w(QDB_VOL_VS_CREATE_TIME, i % 3 == 0 ? INT32_MIN : INT32_MAX);
        v.w64(QDB_VOL_KB_REMAINING, i % 3 == 1 ? INT64_MAX : INT64_MIN + 1);
        // Links from 0 to 255 may lead to no volume, to another one or back to the same one, so a
        // walk along the set must not count on a proper end.
        if (i % 2 == 1) {
            v.w(QDB_VOL_FIRST_VOLUME, byte(rng)).w(QDB_VOL_NEXT_VOLUME, byte(rng));
            v.w(kOrig, byte(rng));
        }
        volumes.push_back(put(QDB_VOLUME, v));
        Record s(QDB_ARCHIVE_LEN);
        for (auto &c : s.b)
            c = static_cast<unsigned char>(byte(rng));
        // The section is tied to the volume just stored, so a listing that joins the two reads
        // both damaged records.
        s.w(0, 0).w(QDB_ARC_VOLUME, volumes.back());
        put(QDB_ARCHIVE, s);
        Record p(QDB_QMTPIECE_LEN);
        for (auto &c : p.b)
            c = static_cast<unsigned char>(i % 2 == 0 ? 'P' : byte(rng));
        p.w(0, 0);
        put(QDB_QMTPIECE, p);
    }
    const std::vector<std::vector<std::string>> listings = {
        {"lsvol", "--all", "-n", "-N"}, {"lsvol", "--all", "-l"},   {"lsvol", "--all", "-c", "-r", "-m", "-d"},
        {"lssection", "-i"},            {"lssection", "-l", "-i"}, {"lspiece", "-l", "-S"},
        {"lspiece"},
    };
    for (const auto &words : listings) {
        const ToolRun r = vk(words);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << words[0] << r.output;
        // The limit catches a listing that runs past the end of a field or keeps following links.
        EXPECT_LT(r.output.size(), 200000u) << words[0];
    }
    // The first eight entries must stay the command names, since the loop below picks a command by
    // taking the drawn index modulo 8.
    static const char *const kWords[] = {
        "lsvol", "chvol", "rmvol", "lssection", "rmsection", "lspiece", "rmpiece", "releasevol",
        "-v",    "-b",    "-o",    "-V",        "-f",        "-l",      "-s",      "--all",
        "-x",    "-g",    "1-3",   "XXXX",      ",,",        "-",       "99999999999", "prompt",
        "\"",    "-A",    "o,c",   "--rmdb",    "--nq",      "-h",      "-c",      "-S",
    };
    // The upper bound is inclusive, hence the 1 taken off.
    std::uniform_int_distribution<int> pick(0, sizeof kWords / sizeof kWords[0] - 1);
    for (int round = 0; round < 12; ++round) {
        // With 32 words, each of the eight commands comes from four indexes and is equally likely.
        std::vector<std::string> words{kWords[pick(rng) % 8]};
        // Gives one to five further words: round 7, for example, gives 1 + 7 % 5 = 3. These may be
        // command names too.
        const int n = 1 + round % 5;
        for (int i = 0; i < n; ++i)
            words.emplace_back(kWords[pick(rng)]);
        // Rounds 0, 4 and 8 also get a word of 300 characters.
        if (round % 4 == 0) words.emplace_back(std::string(300, 'W'));
        // The "q" is there for a command that asks a question, so that it has something to read.
        const ToolRun r = vk(words, "q\n");
        EXPECT_TRUE(r.status == 0 || r.status == 1) << words[0] << r.output;
        EXPECT_LT(r.output.size(), 200000u);
    }
}

} // namespace
