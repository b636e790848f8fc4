// dbload: its command line and messages run as an administrator runs it,
// and its parsers called directly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "compat/isam/trvdisam.h"

#include "programs/utilities/dbload/dbload.h"
#include "programs/utilities/testsupport/catalog_tables.h"
#include "testsupport/file_watch.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Fields;
using kd_test::Table;

struct Result {
    int status;
    std::string output;
};

// Runs the program and gives its exit status, or -1 with a test failure when a signal ended it.
Result dbload(const std::vector<std::string> &args)
{
    kd_test::ProgramResult r = kd_test::run_program(DBLOAD_PROGRAM, args);
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(WIFEXITED(r.status)) << r.output;
    return {WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.output};
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class Dbload : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The tokenizer and the catalog are needed in this process too, since some tests call the
        // parsers and open tables directly.
        tx__init();
        qdb__local_init();
    }
    void TearDown() override
    {
        qdb__local_term();
        tx__term();
    }
    std::string path(const std::string &name) const { return dir / name; }
    // Returns the full path, so a call can stand directly in an argument list.
    std::string text_file(const std::string &name, const std::string &text) const
    {
        kd_test::write_file(path(name), text);
        return path(name);
    }

    kd_test::ScratchDir dir;
};

TEST_F(Dbload, OptionAndInputErrors)
{
    // The text is a good one, so a failure in the cases that use it comes from the command line.
    std::string in = text_file("in.txt", "OID: 5\n");
    std::string table = path("vol");
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-o", table, in}, "database type (-t dbtype) argument is required\n"},
        {{"-t", "x", "-o", table, in}, "invalid dbtype, x\n"},
        {{"-t", "v", "-m", "-r", "-o", table, in}, "redundant specification of output mode (-m | -r)\n"},
        {{"-t", "v", "-r", "-r", "-o", table, in}, "redundant specification of output mode (-m | -r)\n"},
        {{"-t", "v", "-o", table, "-o", table, in}, "redundant specification of output path\n"},
        {{"-t", "v", "-o", table, in, in}, "redundant specification of input path\n"},
        {{"-t", "v", "-o", table},
         "can't use standard input as input (2 passes required) - not a file\n"},
        {{"-t", "v", "-o", table, path("none.txt")}, "can't open "},
        {{"-t", "v", "-o", table, "--help"}, "usage:  dbload -t dbtype [-o dbpath] [-r | -m] [inputpath]\n"},
        {{"-V"}, "dbload version"},
    };
    // Every case ends with status 1, --help and -V included, and must leave no data file behind.
    for (const Case &c : cases) {
        Result r = dbload(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(contains(r.output, c.message)) << r.output;
        EXPECT_FALSE(kd_test::exists(table + ".dat")) << c.message;
    }
}

// First come errors against a table that exists, then one error at a time with its exact message
// and line number.
TEST_F(Dbload, LineErrorsLeaveTheTableAsItWas)
{
    {
        Table t(QDB_VOLUME, path("vol"));
        t.add(Fields(QDB_VOLUME_LEN).text(4, "KEEP").r);
    }
    // Both files are kept byte for byte, so that even a rewrite with equal records would show.
    std::string dat = kd_test::read_file(path("vol.dat")), idx = kd_test::read_file(path("vol.idx"));
    Result r = dbload({"-t", "v", "-r", "-o", path("vol"),
                       text_file("in.txt", "    volume id: X\n"
                                           "OID: 5\n"
                                           "no colon here\n")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.output, "object data appears before an OID on line 1\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "malformed tag (no ':') on line 3\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "2 errors; database not updated.\n")) << r.output;
    EXPECT_EQ(kd_test::read_file(path("vol.dat")), dat);
    EXPECT_EQ(kd_test::read_file(path("vol.idx")), idx);

    struct Case {
        int type;
        std::string text;
        const char *message;
    } cases[] = {
        {QDB_VOLUME, "OID: 1\n# comment\n\n  state: known\n\n\n x: 1\n", "unknown volume token, x, on line 7\n"},
        {QDB_VOLUME, "OID: 1\n state: lost\n", "invalid state, lost, on line 2\n"},
        {QDB_VOLUME, "OID: 1\n kb remaining: lots\n", "kb remaining not decimal on line 2\n"},
        {QDB_VOLUME, "OID: 1\n volume uuid: nope\n", "volume uuid bad\n on line 2\n"},
        {QDB_VOLUME, "OID:\n", "no object id appears on line 1\n"},
        {QDB_VOLUME, "OID: 1\n sequence: 12x\n", "sequence missing on line 2\n"},
        {QDB_ARCHIVE, "OID: 1\n keyhash: 0g\n", "encryption keyhash missing on line 2\n"},
        {QDB_ARCHIVE, "OID: 1\n volume id: A\n", "unknown backup section token, volume id, on line 2\n"},
        {QDB_ARCHIVE, "OID: 1\n owner uuid: 1-2\n", "can't convert uuid from string"},
        {QDB_WORKLIST, "OID: 1\n level: -\n", "level on line 2\n"},
        {QDB_WORKLIST, "OID: 1\n valid for: 3 eons\n", "can't parse timeunits on line 2\n"},
        {QDB_WORKLIST, "OID: 1\n expanded: maybe\n", "bool value missing on line 2\n"},
        {QDB_QMTPIECE, "OID: 1\n trv db id: -1\n", "trv db id missing on line 2\n"},
        {QDB_QMTPIECE, "OID: 1\n piece name: " + std::string(200, 'p') + "\n",
         "malformed tag (no ':') on line 3\n"},
    };
    // Indexed by the QDB_ type constants, so the order has to follow their values.
    const char *words[] = {"", "v", "p", "a", "", "w"};
    for (const Case &c : cases) {
        r = dbload({"-t", words[c.type], "-o", path("new"), text_file("bad.txt", c.text)});
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_TRUE(contains(r.output, c.message)) << r.output;
        EXPECT_TRUE(contains(r.output, "1 error; database not updated.\n")) << r.output;
    }
    // No case gives -r or -m, so a table left by one of them would also have stopped the next with
    // another message.
    EXPECT_FALSE(kd_test::exists(path("new.dat")));
}

TEST_F(Dbload, NewReplacedAndMergedTables)
{
    // Numbers follow C notation, so 010 is 8. The unload position has 30 letters for a field of 24
    // bytes.
    std::string in = text_file("in.txt", "OID: 20\n    volume id: NEW\n    sequence: 010\n"
                                         "    unload pos: " + std::string(30, 'u') + "\n\n"
                                         "OID: 150\n    volume id: HIGH\n");
    Result r = dbload({"-t", "v", "-o", path("vol"), in});
    ASSERT_EQ(r.status, 0) << r.output;
    // A new table starts its ids at 100. Id 20 is below that and leaves the counter alone, while
    // 150 moves it to 151.
    EXPECT_TRUE(contains(r.output, "allocated uid was 100\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "number of database objects to write is 2\n"));
    EXPECT_TRUE(contains(r.output, "next oid to be allocated in this file is 151\n"));
    {
        Table t(QDB_VOLUME, path("vol"), QDB_OPEN_READ);
        kd_test::Record rec = t.read(20);
        ASSERT_EQ(rec.size(), size_t(QDB_VOLUME_LEN));
        int16_t seq;
        std::memcpy(&seq, &rec[QDB_VOL_SEQUENCE], 2);
        EXPECT_EQ(seq, 8);
        // 23 letters and a terminator fill bytes 216 to 239; byte 240 belongs to the next field
        // and must still be 0.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&rec[216])), std::string(23, 'u'));
        EXPECT_EQ(rec[240], 0); // the volume uuid after the unload position
    }
    // The same command again now finds a table, and without -r or -m it must refuse.
    r = dbload({"-t", "v", "-o", path("vol"), in});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.output, path("vol") + " already exists (-r or -m not specified)"))
        << r.output;

    // Merge: 20 is replaced, 300 added and the counter moves past it.
    r = dbload({"-t", "v", "-m", "-o", path("vol"),
                text_file("merge.txt", "OID: 20\n volume id: CHANGED\nOID: 300\n volume id: X\n")});
    ASSERT_EQ(r.status, 0) << r.output;
    // The start value is 151, so the counter of the first load was kept in the table file.
    EXPECT_TRUE(contains(r.output, "allocated uid was 151\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "next oid to be allocated in this file is 301\n")) << r.output;
    {
        Table t(QDB_VOLUME, path("vol"));
        EXPECT_STREQ(reinterpret_cast<char *>(&t.read(20)[4]), "CHANGED");
        // Record 150 is not in the merged text and must have survived.
        EXPECT_FALSE(t.read(150).empty());
        // A real add shows that the counter in the file moved, and not just the number in the
        // message.
        EXPECT_EQ(t.add(Fields(QDB_VOLUME_LEN).r), 301);
    }

    // Replace: only what the text holds.
    r = dbload({"-t", "v", "-r", "-o", path("vol"), text_file("one.txt", "OID: 7\n")});
    ASSERT_EQ(r.status, 0) << r.output;
    // The replaced table starts afresh at 100, and id 7 is below that, so the 301 of the old table
    // is gone.
    EXPECT_TRUE(contains(r.output, "next oid to be allocated in this file is 100\n")) << r.output;
    Table t(QDB_VOLUME, path("vol"), QDB_OPEN_READ);
    EXPECT_FALSE(t.read(7).empty());
    EXPECT_TRUE(t.read(20).empty());
}

// The writing pass is one transaction of the table: dbload killed in the
// middle of it leaves a table that opens and checks clean, every index
// reaching the same records, the first ones of the text in the order they
// came, as many as the table counts.
TEST_F(Dbload, AKillInTheWritingPassLeavesATableThatChecksClean)
{
    // The kill comes once about 3000 of the 100000 records are in the file, which leaves plenty of
    // the pass to interrupt.
    constexpr int kRecords = 100000, kKillAfter = 3000;
    std::string text;
    // The ids run from 1 without a gap, so a missing record shows below as a jump. From 100 on
    // each one also moves the table's counter, so the kill can fall among those calls too.
    for (int i = 1; i <= kRecords; ++i)
        text += "OID: " + std::to_string(i) + "\n volume id: V" + std::to_string(i) + "\n";
    const std::string in = text_file("many.txt", text), table = path("vol");
    kd_test::OutsideProgram load;
    ASSERT_TRUE(load.start(DBLOAD_PROGRAM, {"-t", "v", "-o", table, in}));
    // The size of the data file once it has room for 3000 slots: 8192 bytes ahead of them, then a
    // record and 9 bytes for each.
    const off_t written = 8192 + off_t(kKillAfter) * (QDB_VOLUME_LEN + 9);
    // Until dbload has created the file, stat fails and the condition is false, so the wait goes
    // on.
    ASSERT_TRUE(kd_test::until_files_change({dir.path()}, [&] {
        struct stat st {
        };
        return stat((table + ".dat").c_str(), &st) == 0 && st.st_size >= written;
    }));
    // SIGKILL can't be caught, so dbload has no chance to tidy up or to finish its transaction.
    ASSERT_EQ(kill(load.pid(), SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE(load.wait_exit(&status));
    // A load that finished before the signal would make the checks below prove nothing, so that is
    // a failure here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "dbload ended before the kill: " << load.output();

    const int fd = isopen(table.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    dictinfo d{};
    // Key number 0 asks for the description of the whole table, with its counts of records and
    // keys; numbers from 1 describe single keys.
    ASSERT_EQ(isindexinfo(fd, &d, 0), 0) << iserrno;
    // Fewer than all the records shows that the load was really cut short.
    EXPECT_GE(d.di_nrecords, kKillAfter);
    EXPECT_LT(d.di_nrecords, kRecords);
    std::vector<char> rec(QDB_VOLUME_LEN);
    std::set<long> first;
    for (int k = 1; k <= d.di_nkeys; ++k) {
        SCOPED_TRACE("index " + std::to_string(k));
        keydesc key{};
        ASSERT_EQ(isindexinfo(fd, &key, k), 0);
        // A length of 0 stands for the whole key, and ISFIRST places the read before the first
        // record in that key's order.
        ASSERT_EQ(isstart(fd, &key, 0, rec.data(), ISFIRST), 0) << iserrno;
        std::set<long> reached;
        int32_t last_oid = 0;
        while (isread(fd, rec.data(), ISNEXT) == 0) {
            // isrecnum is set by each read to the number of the record just read, which names the
            // same record under every index.
            reached.insert(isrecnum);
            // The first index runs in the order of the object ids. These are stored in network
            // order, hence ntohl, and must go 1, 2, 3 with no gap.
            if (k == 1) {
                uint32_t oid;
                std::memcpy(&oid, rec.data(), 4);
                EXPECT_EQ(int32_t(ntohl(oid)), last_oid + 1);
                last_oid = int32_t(ntohl(oid));
            }
        }
        // The loop ends on any failed read, so this tells a true end of the index from damage met
        // on the way.
        EXPECT_EQ(iserrno, EENDFILE);
        // An entry missing from the index, or two entries for one record, would make the set
        // smaller than the table's own count.
        EXPECT_EQ(reached.size(), size_t(d.di_nrecords));
        // The first index sets the measure; every later one must reach exactly the same record
        // numbers.
        if (k == 1) first = reached;
        EXPECT_EQ(reached, first);
    }
    EXPECT_EQ(isclose(fd), 0);
}

// Tables of the older record lengths load into tables of the current one
// and show the same text.
TEST_F(Dbload, OlderRecordVersionsLoadBack)
{
    struct Case {
        int type;
        const char *word;
        int reclen;
        kd_test::Record (*make)(int);
    } cases[] = {
        {QDB_VOLUME, "v", QDB_VOLUME_OLDER_LEN, kd_test::make_volume},
        {QDB_VOLUME, "v", QDB_VOLUME_OLD_LEN, kd_test::make_volume},
        {QDB_ARCHIVE, "a", QDB_ARCHIVE_OLD_LEN, kd_test::make_section},
        {QDB_WORKLIST, "w", QDB_WORKLIST_OLD_LEN, kd_test::make_entry},
    };
    // The way is old table, its text, new table and its text again; the two texts are then
    // compared.
    for (const Case &c : cases) {
        std::vector<kd_test::Record> records;
        for (int i = 0; i < 12; ++i) {
            kd_test::Record r = c.make(i);
            int32_t oid = 100 + i;
            // The id goes in the first four bytes in host order, and build_old_table takes the
            // records with their ids already set.
            std::memcpy(r.data(), &oid, 4);
            records.push_back(r);
        }
        std::string name = std::string(c.word) + std::to_string(c.reclen);
        ASSERT_TRUE(kd_test::build_old_table(c.type, path(name), c.reclen, records)) << name;
        kd_test::ProgramResult first = kd_test::run_program(DBDUMP_PROGRAM, {"-t", c.word, path(name)});
        // Twelve records from 100 end at 111, so this shows the dump reached the last one. Without
        // it an empty dump could match another.
        ASSERT_NE(first.output.find("OID:            111\n"), std::string::npos) << first.output;
        text_file(name + ".txt", first.output);
        Result r = dbload({"-t", c.word, "-o", path(name + "new"), path(name + ".txt")});
        ASSERT_EQ(r.status, 0) << r.output;
        kd_test::ProgramResult again =
            kd_test::run_program(DBDUMP_PROGRAM, {"-t", c.word, path(name + "new")});
        // The current form's section shows its encryption fields always.
        std::string shown;
        std::istringstream lines(again.output);
        // Lines are put back together with a newline each, so the result can be compared with the
        // first text as a whole. For the other tables no line is dropped.
        for (std::string line; std::getline(lines, line);)
            if (c.type != QDB_ARCHIVE || (line.find("encryption:") == std::string::npos &&
                                          line.find("algorithm:") == std::string::npos &&
                                          line.find("keyhash:") == std::string::npos &&
                                          line.find("salt:") == std::string::npos))
                shown += line + "\n";
        EXPECT_EQ(shown, first.output) << name;
    }
}

TEST_F(Dbload, NumberWords)
{
    // The edges of parse_int: 2147483648 is one above INT32_MAX and reads as INT32_MIN, 0xFFFFFFFF
    // reads as -1, and 4294967296 is the first value that no longer fits in 32 bits.
    struct Case {
        const char *word;
        int ok;
        int32_t value;
    } cases[] = {{"010", 1, 8},         {"0x10", 1, 16}, {"-5", 1, -5}, {"0xFFFFFFFF", 1, -1},
                 {"2147483648", 1, INT32_MIN}, {"4294967296", 0, 0}, {"12abc", 0, 0}, {"", 0, 0},
                 {"-2147483649", 0, 0}};
    for (const Case &c : cases) {
        // A zeroed state with just a cursor will do, since next_word sets the limit itself.
        tx_token_state s{};
        s.cursor = c.word;
        int32_t v = 0;
        EXPECT_EQ(dbload__parse_int(&s, &v), c.ok) << c.word;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.word;
        }
    }
    tx_token_state s{};
    // The words are read one after another from one state. The second is one more than the largest
    // 64-bit number; it has to fail and still be used up, so that the next call reads 0x7.
    s.cursor = "18446744073709551615 18446744073709551616 0x7 -1";
    uint64_t u = 0;
    EXPECT_EQ(dbload__parse_u64(&s, &u), 1);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_EQ(dbload__parse_u64(&s, &u), 0);
    EXPECT_EQ(dbload__parse_u64(&s, &u), 1);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(dbload__parse_u64(&s, &u), 0);
}

// A word longer than its field fills the field less one and its
// terminator, and not a byte beyond.
TEST_F(Dbload, LongWordsStayInsideTheirField)
{
    struct Case {
        int (*parse)(tx_token_state *, const char *, unsigned char *);
        const char *label;
        int off, width;
    } cases[] = {
        {dbload__volume_field, "volume id", 4, 32},     {dbload__volume_field, "volume tag", 36, 32},
        {dbload__volume_field, "owner", 68, 32},        {dbload__volume_field, "vs label host", 140, 32},
        {dbload__volume_field, "media family", 180, 32}, {dbload__volume_field, "unload pos", 216, 24},
        {dbload__section_field, "client host", 40, 64}, {dbload__piece_field, "trv db name", 518, 9},
        {dbload__piece_field, "piece name", 4, 513},    {dbload__worklist_field, "dsname", 36, 128},
        {dbload__worklist_field, "backup host", 228, 128}, {dbload__worklist_field, "device", 164, 32},
        {dbload__worklist_field, "media family", 196, 32},
    };
    // The longest word that fits the parsers' word buffer with its terminator.
    std::string word(DBLOAD_LINE_MAX - 1, 'w');
    for (const Case &c : cases) {
        // One byte more than the loader's own area, so that a write just past its end is seen.
        unsigned char area[DBLOAD_AREA_LEN + 1];
        // A filler that is neither 0 nor the letter, so an untouched byte can be told from a
        // cleared one.
        std::memset(area, 0xEE, sizeof area);
        tx_token_state s{};
        s.cursor = word.c_str();
        ASSERT_EQ(c.parse(&s, c.label, area), 1) << c.label;
        // A field of 24 bytes keeps 23 letters. A field wider than the word keeps all of it, and
        // the rest of that field must then be 0.
        int kept = std::min(c.width - 1, int(word.size()));
        for (int i = 0; i < int(sizeof area); ++i) {
            // For the unload position, bytes 216 to 238 hold the letter and byte 239 is 0, while
            // 215 and 240 keep the filler.
            unsigned char want = i >= c.off && i < c.off + kept ? 'w'
                                 : i >= c.off && i < c.off + c.width ? 0
                                                                     : 0xEE;
            ASSERT_EQ(area[i], want) << c.label << " byte " << i;
        }
    }
}

} // namespace
