// dbdump run as an administrator runs it, over tables written through the
// catalog's own calls in a scratch directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/catalog/catalog_database.h"
#include "programs/utilities/testsupport/catalog_tables.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Fields;
using kd_test::Record;
using kd_test::Table;

// Runs the built dbdump program as a child process and compares its text and exit status with what
// the records should give. Tests first write tables in a scratch directory through Table and
// Fields, let the Table go out of scope, then start the program on the same path. The fixture sets
// the time zone and the catalog layer that this setup relies on. Expected blocks count on new
// tables numbering their records from 100 in the order they are added, and on exact spacing.
constexpr uint64_t kUnknown64 = 0x8000000000000000ull;
constexpr uint64_t kFull64 = 0x8000000000000001ull;

struct Result {
    int status;
    std::string output;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A child that did
// not exit normally yields -1, which matches no expected status.
Result dbdump(const std::vector<std::string> &args)
{
    kd_test::ProgramResult r = kd_test::run_program(DBDUMP_PROGRAM, args);
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(WIFEXITED(r.status)) << r.output;
    return {WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.output};
}

class Dbdump : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // POSIX zone offsets count westward, so -2 means UTC+2. The child inherits the variable:
        // 1700000000 is 22:13:20 UTC on 2023/11/14 and is expected as 00:13:20 on the 15th.
        setenv("TZ", "XYZ-2", 1); // two hours east of UTC, no daylight saving
        tzset();
        qdb__local_init();
    }
    void TearDown() override { qdb__local_term(); }
    std::string path(const char *name) const { return dir / name; }

    kd_test::ScratchDir dir;
};

// A volume with every shown field set.
Record full_volume()
{
    // The first argument of each setter is a byte offset in the record. The OID at offset 0 is
    // left alone, because adding the record to the table assigns it.
    Fields f(QDB_VOLUME_LEN);
    f.text(4, "VOL001").text(36, "TAG001").text(68, "admin").u8(174, QDB_VS_KNOWN);
    f.i32(100, 1700000000).i32(176, 1700003600).i32(104, 1800000000).i32(212, 1700000100);
    f.text(140, "hostA").i16(172, 2).i32(108, 101).i32(112, 102).i32(116, 103);
    // Some bytes set as characters are printed as numbers: 'S' here appears as sticky family 83,
    // and 'C' at 256 as content managed 67. The container line joins two fields, the 5 at 135 and
    // the 77 at 120.
    f.text(180, "mf1").u8(175, 'S').u8(135, 5).i32(120, 77).i32(124, 4).i32(128, 9);
    f.u8(132, 1).u8(133, 2).u8(134, 3).u64(392, 123456789012ull).text(216, "pos-12");
    f.uuid(240, "11111111-2222-3333-4444-555555555555").u8(256, 'C');
    f.i32(260, QDB__AUTHORITATIVE_VF | QDB__DUPDONE_VF);
    f.uuid(264, "00000000-0000-0000-0000-000000000001");
    f.uuid(280, "00000000-0000-0000-0000-000000000002");
    f.uuid(296, "00000000-0000-0000-0000-000000000003");
    f.uuid(376, "00000000-0000-0000-0000-000000000004");
    f.uuid(312, "00000000-0000-0000-0000-000000000005");
    f.i32(328, 1700007200).i32(332, 1700010800).i32(364, 1700014400).i32(372, 1700018000);
    f.i32(368, 1700021600).i32(336, 104).u64(400, 987654321098ull);
    f.uuid(344, "00000000-0000-0000-0000-000000000006").i32(360, 4);
    return f.r;
}

// Compared byte for byte, so the uneven padding of some labels is part of the expected format. A
// change to any label or column in the block writer must be repeated here.
const char *const kFullVolumeText = R"(OID:            100
    volume id:      VOL001
    volume tag:     TAG001
    owner:          admin
    state:          known
    vs create time: 1700000000 (2023/11/15 00:13:20)
    vs close time:  1700003600 (2023/11/15 01:13:20)
    vs expire time: 1800000000 (2027/01/15 10:00:00)
    vs intro time:  1700000100 (2023/11/15 00:15:00)
    vs label host:  hostA
    sequence:       2
    first volume:   101
    prev volume:    102
    next volume:    103
    media family:   mf1
    sticky family:  83
    container:      5 77
    volume type:    4
    volume family:  9
    partitions:     1
    phys format:    2
    logical format: 3
    kb remaining:   123456789012
    unload pos:     pos-12
    volume uuid:    11111111-2222-3333-4444-555555555555
    content managed:  67
    flags:          0x81
#      (QDB__AUTHORITATIVE_VF QDB__DUPDONE_VF)
    orig loc uuid:  00000000-0000-0000-0000-000000000001
    curr loc uuid:  00000000-0000-0000-0000-000000000002
    expd loc uuid:     00000000-0000-0000-0000-000000000003
    next loc uuid:  00000000-0000-0000-0000-000000000004
    rot policy uuid: 00000000-0000-0000-0000-000000000005
    arrival time:   1700007200 (2023/11/15 02:13:20)
    last write time:   1700010800 (2023/11/15 03:13:20)
    missing since:   1700014400 (2023/11/15 04:13:20)
    intransit since:   1700018000 (2023/11/15 05:13:20)
    content deleted time:   1700021600 (2023/11/15 06:13:20)
    orig volume:    104
    vol size:       987654321098
    dup policy uuid: 00000000-0000-0000-0000-000000000006
    mediainfo:      0x4
)";

TEST_F(Dbdump, OptionErrorsEndBeforeAnythingIsWritten)
{
    std::string out = path("out.txt"), existing = path("existing.txt");
    // Known content, so that the last check can tell a refused overwrite from a file that was
    // emptied and left in place.
    kd_test::write_file(existing, "keep");
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-o", out}, "database type (-t dbtype) argument is required\n"},
        {{"-t", "x", "-o", out}, "invalid dbtype, x\n"},
        {{"-t", "v", "-O", "1", "-L", "a", "-o", out}, "Specify only one of OID, VID, or tag lists\n"},
        {{"-t", "v", "-d", "-T", "a", "-o", out},
         "OID, VID, or tag list (-O, -V, -T) and data-only (-d) are incompatible\n"},
        {{"-t", "v", "-o", out, "a", "b"}, "redundant specification of input path\n"},
        {{"-t", "v", "-o", out, "-o", out}, "redundant specification of output path\n"},
        {{"-t", "v", "-o", existing}, "exists; -r was not specified\n"},
        {{"-t", "v", "-M", "-o", out, "--help"}, "usage:  dbdump -t dbtype"},
        {{"-V", "-o", out}, "dbdump version"},
    };
    // Each case must fail with status 1, and that includes help and -V. Since out must still be
    // absent after every case, the output may be opened only once the options have been accepted.
    for (const Case &c : cases) {
        Result r = dbdump(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(kd_test::exists(out)) << c.message;
    }
    EXPECT_EQ(kd_test::read_file(existing), "keep");
}

TEST_F(Dbdump, VolumeWithEveryFieldShowsEachLineInItsColumns)
{
    {
        // The inner block ends the Table's life before the program opens the same files.
        Table t(QDB_VOLUME, path("volumes"));
        ASSERT_EQ(t.add(full_volume()), 100);
    }
    Result r = dbdump({"-t", "volumes", "-o", path("out.txt"), path("volumes")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(kd_test::read_file(path("out.txt")), kFullVolumeText);
    // -r replaces the file; standard output is the default.
    r = dbdump({"-t", "v", "-r", "-o", path("out.txt"), path("volumes")});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(dbdump({"-t", "vol", path("volumes")}).output, kFullVolumeText);
}

TEST_F(Dbdump, KbRemainingFormsAndEmptyVolume)
{
    // A nonzero 64-bit size wins over the 32-bit one, so the 5 in the first three cases must not
    // show. The unknown mark gives no line at all instead of falling back to that 5. With the
    // 64-bit field at 0, the 32-bit field decides, with its own full and unknown values.
    struct Case {
        uint64_t kb64;
        uint32_t kb32;
        const char *line; // null: no line
    } cases[] = {
        {kFull64, 5, "    kb remaining:   full\n"},
        {kUnknown64, 5, nullptr},
        {5000000000ull, 5, "    kb remaining:   5000000000\n"},
        {0, 0, "    kb remaining:   0\n"},
        {0, QDB_KB_FULL, "    kb remaining:   full\n"},
        {0, QDB_KB_UNKNOWN, nullptr},
        {0, 77, "    kb remaining:   77\n"},
    };
    {
        Table t(QDB_VOLUME, path("volumes"));
        for (const Case &c : cases)
            t.add(Fields(QDB_VOLUME_LEN).u64(392, c.kb64).i32(136, int32_t(c.kb32)).r);
    }
    std::string text = dbdump({"-t", "v", path("volumes")}).output;
    int32_t oid = 100;
    for (const Case &c : cases) {
        std::string head = "OID:            " + std::to_string(oid++) + "\n";
        size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        // Takes the text between the OID line and the blank line that separates blocks; the + 1
        // keeps the newline of the last field. The final block has no blank line after it, so find
        // gives npos and substr simply runs to the end.
        std::string block = text.substr(at + head.size(), text.find("\n\n", at) - at - head.size() + 1);
        // Comparing the whole block, not just searching for the line, also proves that a null case
        // prints no other size. State 0 shows as inventoried, while the empty id and tag have no
        // line.
        EXPECT_EQ(block, std::string("    state:          inventoried\n") + (c.line ? c.line : ""))
            << "kb64 " << c.kb64 << " kb32 " << c.kb32;
    }
}

TEST_F(Dbdump, OtherTablesAndOlderRecordLengths)
{
    {
        Table p(QDB_QMTPIECE, path("qmtpiece"));
        Fields f(QDB_QMTPIECE_LEN);
        // The name contains blanks and is expected in quotes. 0xDEADBEEF is negative as an
        // int32_t, but must be shown as unsigned hex.
        f.text(4, "piece with blanks").u8(517, 2).text(518, "ORCL").u8(527, 7).i32(528, int32_t(0xDEADBEEF));
        f.uuid(532, "00000000-0000-0000-0000-0000000000aa").i32(564, 321);
        ASSERT_EQ(p.add(f.r), 100);
        Table w(QDB_WORKLIST, path("worklist"));
        Fields e(QDB_WORKLIST_LEN);
        // Worklist dates are expected in UTC, without the fixture's two hours. 1699920000 is
        // midnight there and shows as a date alone; 1699963200 is 43200 seconds later and shows
        // 12:00:00. The 1 at offset 6 gives no backup number line, whereas the 3 in the older
        // record below does.
        e.i32(12, 1699920000).i32(16, 1699963200).i16(6, 1).text(36, "ds1").i32(360, 3).u8(364, 4);
        e.u8(372, 1).i32(356, QDB_ERR_NOT_FOUND);
        ASSERT_EQ(w.add(e.r), 100);
    }
    EXPECT_EQ(dbdump({"-t", "qmt", path("qmtpiece")}).output,
              "OID:            100\n"
              "    piece name:     \"piece with blanks\"\n"
              "    copy number:    2\n"
              "    trv db name:    ORCL\n"
              "    trv db id:      0xDEADBEEF\n"
              "    trv content:    7\n"
              "    host uuid:      00000000-0000-0000-0000-0000000000aa\n"
              "    backup image uuid:   00000000-0000-0000-0000-000000000000\n"
              "    first section:  321\n");
    std::string wl = dbdump({"-t", "wl", path("worklist")}).output;
    EXPECT_EQ(wl, "OID:            100\n"
                  "    sched date:     1699920000 (2023/11/14)\n"
                  "    sched start:    1699963200 (2023/11/14 12:00:00)\n"
                  "    superseded:     yes\n"
                  "    dsname:         ds1\n"
                  "    fail code:      0x20008A06\n"
                  "    valid for:      3 days\n");

    // A 300-byte volume: its 32-bit kb and nothing of the fields beyond it.
    Fields v(QDB_VOLUME_OLDER_LEN);
    // The OID is written by hand at offset 0, and 7 is what the output must show. The 64-bit size
    // at 392 lies beyond the 300 bytes, so the 777 in the 32-bit field has to be used. The uuid
    // set at 264 has no line in the expected text.
    v.i32(0, 7).text(4, "OLD1").u8(174, QDB_VS_SCRATCH).i32(136, 777).i32(260, QDB__RELOC_VF);
    v.uuid(264, "00000000-0000-0000-0000-000000000009");
    ASSERT_TRUE(kd_test::build_old_table(QDB_VOLUME, path("oldvol"), QDB_VOLUME_OLDER_LEN, {v.r}));
    const char *old_volume = "OID:            7\n"
                             "    volume id:      OLD1\n"
                             "    state:          scratch\n"
                             "    kb remaining:   777\n"
                             "    flags:          0x10000\n"
                             "#      (QDB__RELOC_VF)\n";
    EXPECT_EQ(dbdump({"-t", "v", path("oldvol")}).output, old_volume);
    // The same text is wanted from the data file alone, so both ways of reading must arrive at the
    // shorter record length.
    EXPECT_EQ(dbdump({"-t", "v", "-d", path("oldvol")}).output, old_volume);

    // A shorter worklist record gets the same double check. Its date is 12:00:00 UTC, so here the
    // time is printed in the sched date line as well.
    Fields o(QDB_WORKLIST_OLD_LEN);
    o.i32(0, 9).i32(12, 1699963200).text(36, "old ds").i16(6, 3).i32(388, 5);
    ASSERT_TRUE(kd_test::build_old_table(QDB_WORKLIST, path("oldwl"), QDB_WORKLIST_OLD_LEN, {o.r}));
    const char *old_entry = "OID:            9\n"
                            "    sched date:     1699963200 (2023/11/14 12:00:00)\n"
                            "    backup number:  3\n"
                            "    dsname:         old ds\n"
                            "    backup priority: 5\n";
    EXPECT_EQ(dbdump({"-t", "w", path("oldwl")}).output, old_entry);
    EXPECT_EQ(dbdump({"-t", "w", "-d", path("oldwl")}).output, old_entry);
}

class DbdumpSelection : public Dbdump
{
  protected:
    void SetUp() override
    {
        // The base set-up has to run first, because it initialises the catalog layer that Table
        // uses.
        Dbdump::SetUp();
        Table t(QDB_VOLUME, path("volumes"));
        // 100 and 102 share a volume id, 100 and 103 a tag.
        const char *ids[] = {"A", "B", "A", "C"}, *tags[] = {"T1", "T2", "T3", "T1"};
        // Gives OIDs 100 to 103, the numbers that the tests of this fixture expect.
        for (int i = 0; i < 4; ++i)
            t.add(Fields(QDB_VOLUME_LEN).text(4, ids[i]).text(36, tags[i]).i32(100, 1000 + i).r);
    }
    // Collects the OIDs in the order printed. Matching "OID:" with its colon keeps messages such
    // as "can't find OID 999" out of the result, and atoi skips the padding before the number.
    std::vector<int> oids(const std::string &text)
    {
        std::vector<int> out;
        for (size_t at = 0; (at = text.find("OID:", at)) != std::string::npos; at += 4)
            out.push_back(std::atoi(text.c_str() + at + 4));
        return out;
    }
};

TEST_F(DbdumpSelection, ListsPickRecordsAndReportWhatTheyMiss)
{
    // Mixes both kinds of separator with an item that is no number. The bad item is reported, but
    // it neither stops the items after it nor changes the exit status.
    Result r = dbdump({"-t", "v", "-O", "100,abc 102", path("volumes")});
    EXPECT_EQ(oids(r.output), (std::vector<int>{100, 102}));
    EXPECT_NE(r.output.find("ERROR: abc is not parseable as a numeric OID\n"), std::string::npos);
    EXPECT_EQ(r.status, 0);

    r = dbdump({"-t", "v", "-L", "A", path("volumes")});
    EXPECT_EQ(oids(r.output), (std::vector<int>{100, 102}));
    // Records come in the order of the list, not of their OIDs: both holders of T1 first, then 101
    // for T2.
    r = dbdump({"-t", "v", "--taglist", "T1,T2", path("volumes")});
    EXPECT_EQ(oids(r.output), (std::vector<int>{100, 103, 101}));
    r = dbdump({"-t", "v", "-O", "999", "-T", "nope", path("volumes")});
    EXPECT_EQ(r.status, 1); // two lists
    r = dbdump({"-t", "v", "-T", "nope", path("volumes")});
    EXPECT_NE(r.output.find("ERROR: can't find tag nope"), std::string::npos) << r.output;
    r = dbdump({"-t", "v", "-O", "999", path("volumes")});
    EXPECT_NE(r.output.find("ERROR: can't find OID 999"), std::string::npos) << r.output;
}

TEST_F(DbdumpSelection, DuplicateCheckReportsEachSharedValueOnce)
{
    // With a single -D the groups appear among the record blocks. A comparison follows each
    // record, so a group is printed as soon as its second member has been read.
    std::string text = dbdump({"-t", "v", "-D", path("volumes")}).output;
    // The id group follows 102, the tag group 103.
    size_t id_group = text.find("   100     A                    inventoried\n   102     \"");
    // Has to hold before the positions are compared, since npos would make the next check pass by
    // itself.
    ASSERT_NE(id_group, std::string::npos) << text;
    EXPECT_GT(id_group, text.find("OID:            102"));
    EXPECT_LT(id_group, text.find("OID:            103"));
    size_t tag_group = text.find("   100     T1                   inventoried\n   103     \"");
    ASSERT_NE(tag_group, std::string::npos) << text;
    EXPECT_GT(tag_group, text.find("OID:            103"));

    // Twice: the report alone.
    {
        // Reopens the existing table, so the new records become 104 and 105. The trailing blanks
        // of "Z  " are removed before comparing, which pairs it with "Z" and marks 104 with sup.
        // Their tags differ, so they add one group only.
        Table t(QDB_VOLUME, path("volumes"));
        t.add(Fields(QDB_VOLUME_LEN).text(4, "Z  ").text(36, "T9").r);
        t.add(Fields(QDB_VOLUME_LEN).text(4, "Z").text(36, "T8").r);
    }
    // Each comparison that prints something adds one blank line and one to the final count: after
    // 102, after 103 and after 105, hence 3.
    EXPECT_EQ(dbdump({"-t", "v", "-D", "-D", path("volumes")}).output,
              "   100     A                    inventoried\n"
              "   102     \"                    inventoried\n"
              "\n"
              "   100     T1                   inventoried\n"
              "   103     \"                    inventoried\n"
              "\n"
              "   104 sup Z                    inventoried\n"
              "   105     \"                    inventoried\n"
              "\n"
              "# duplicates: 3\n");
}

TEST_F(Dbdump, DataOnlyReadsTheSlotsWithoutTheIndex)
{
    {
        Table t(QDB_VOLUME, path("volumes"));
        t.add(full_volume());
        // Adds OIDs 101 to 140, enough for many slots in the data file. i % 6 also reaches 5, one
        // past the last state that has a word in state_word.
        for (int i = 0; i < 40; ++i)
            t.add(Fields(QDB_VOLUME_LEN).text(4, "V" + std::to_string(i)).u8(174, i % 6).r);
        int err;
        // Removes the record with i = 4. The indexed dump used as the reference must lack it, so
        // the later equality checks also prove that -d does not bring deleted records back.
        qdb__local_delete_object(t.get(), 105, &err);
        ASSERT_EQ(err, 0);
        Table e(QDB_ARCHIVE, path("empty"));
    }
    std::string indexed = dbdump({"-t", "v", path("volumes")}).output;
    ASSERT_EQ(indexed.find("OID:            105\n"), std::string::npos);
    // Without the index file, the matching output can only have come from the data file.
    ASSERT_EQ(std::remove((path("volumes") + ".idx").c_str()), 0);
    Result r = dbdump({"-t", "v", "-d", path("volumes")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, indexed);
    // An empty table is a success with no output, not a failure to find the record size.
    ASSERT_EQ(std::remove((path("empty") + ".idx").c_str()), 0);
    r = dbdump({"-t", "a", "-d", path("empty")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");

    // A torn last slot is left out; with both descriptions garbled the
    // lengths are tried on the slots, which then must fill the file.
    std::string dat = path("volumes") + ".dat";
    std::string bytes = kd_test::read_file(dat);
    // 200 bytes are less than one volume record, so they cannot make up a whole slot.
    kd_test::write_file(dat, bytes + std::string(200, 'x'));
    EXPECT_EQ(dbdump({"-t", "v", "-d", path("volumes")}).output, indexed);
    std::string garbled = bytes;
    // Overwrites the first 4096 bytes with a wrapping pattern. The records must lie beyond them,
    // as the dump is still expected to equal the reference.
    for (size_t i = 0; i < 4096; ++i)
        garbled[i] = char(i * 7);
    kd_test::write_file(dat, garbled);
    EXPECT_EQ(dbdump({"-t", "v", "-d", path("volumes")}).output, indexed);
    // One extra byte keeps every candidate length from filling the file evenly. The torn slot
    // above was accepted only because the descriptions were still readable there.
    kd_test::write_file(dat, garbled + "x");
    r = dbdump({"-t", "v", "-d", path("volumes")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("cannot determine record size in " + dat), std::string::npos) << r.output;
    r = dbdump({"-t", "v", "-d", path("missing")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("cannot open data portion of database file"), std::string::npos);
}

} // namespace

// A section whose size an earlier kdtar catalogued high word first shows
// the size meant, as every other reader of the catalog shows it.
TEST_F(Dbdump, SectionSizesStoredSwappedShowAsMeant)
{
    // 65728 << 32 has a zero low word and is read as 65728, the same as when stored plainly. (1 <<
    // 32) + 7 has both words set and stays 4294967303. The unknown mark also has a zero low word,
    // so it must be recognised before any swap, or it would print as a size.
    const struct {
        uint64_t stored;
        const char *line; // null: no line
    } cases[] = {
        {uint64_t(65728) << 32, "    kb:             65728\n"},
        {65728, "    kb:             65728\n"},
        {(uint64_t(1) << 32) + 7, "    kb:             4294967303\n"},
        {kUnknown64, nullptr},
    };
    {
        Table t(QDB_ARCHIVE, path("archive"));
        for (const auto &c : cases) t.add(Fields(QDB_ARCHIVE_LEN).u64(QDB_ARC_KB, c.stored).r);
    }
    std::string text = dbdump({"-t", "a", path("archive")}).output;
    int32_t oid = 100;
    for (const auto &c : cases) {
        std::string head = "OID:            " + std::to_string(oid++) + "\n";
        size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        // Cuts at the next OID line, so a size belonging to a neighbouring record cannot satisfy
        // the search. For the last record the length is huge and substr stops at the end of the
        // text.
        std::string block = text.substr(at, text.find("OID:", at + 1) - at);
        size_t kb = block.find("    kb:");
        if (c.line == nullptr)
            EXPECT_EQ(kb, std::string::npos) << block;
        else
            EXPECT_NE(block.find(c.line), std::string::npos) << block;
    }
}

// A dump reads a table as it was left: no file of it is written, touched
// or added, not even by the close that syncs a table opened for update.
TEST_F(Dbdump, ADumpChangesNothing)
{
    {
        Table t(QDB_ARCHIVE, path("archive"));
        for (int i = 0; i < 3; ++i) t.add(Fields(QDB_ARCHIVE_LEN).u64(QDB_ARC_KB, 100 + i).r);
    }
    // Times well in the past: a write now would move them.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    struct Seen {
        std::string bytes;
        timespec mtime;
    };
    // Takes a picture of the whole directory, name by name, so that files the program might add
    // are noticed too.
    auto look = [&]() {
        std::map<std::string, Seen> files;
        for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
            struct stat st {};
            EXPECT_EQ(stat(e.path().c_str(), &st), 0);
            files[e.path().filename()] = {kd_test::read_file(e.path()), st.st_mtim};
        }
        return files;
    };
    // Done after the Table is gone, since its own writes would move the times again.
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), old, 0), 0);
    const std::map<std::string, Seen> before = look();
    // Makes sure that both table files are in the picture; with an empty map the comparison below
    // would prove nothing.
    ASSERT_EQ(before.count("archive.dat"), 1u);
    ASSERT_EQ(before.count("archive.idx"), 1u);
    Result r = dbdump({"-t", "a", path("archive")});
    EXPECT_EQ(r.status, 0) << r.output;
    // 102 is the size of the third record, which shows that the program really read the table to
    // its end.
    EXPECT_NE(r.output.find("    kb:             102\n"), std::string::npos) << r.output;
    const std::map<std::string, Seen> after = look();
    // Equal counts, together with every earlier name being found again, rule out both added and
    // removed files.
    ASSERT_EQ(after.size(), before.size());
    for (const auto &[name, seen] : before) {
        ASSERT_EQ(after.count(name), 1u) << name;
        EXPECT_EQ(after.at(name).bytes, seen.bytes) << name;
        EXPECT_EQ(after.at(name).mtime.tv_sec, seen.mtime.tv_sec) << name;
        // The nanoseconds were set to 0 as well, so even a write that kept the same second would
        // show.
        EXPECT_EQ(after.at(name).mtime.tv_nsec, seen.mtime.tv_nsec) << name;
    }
}
