// Large tables written through the catalog calls go through dbdump, dbload
// -r into new files and dbdump again: the texts are the same, every shown
// field of every record compares equal, and the loaded tables serve the
// catalog's look-ups.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>

#include "programs/utilities/testsupport/catalog_tables.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Record;
using kd_test::Table;

// The high half is 0x80000000 and the low half 0; counter() treats it as no known count.
constexpr uint64_t kUnknown64 = 0x8000000000000000ull;

// The low word is stored first: 5 at off and 1 at off + 4 read as 0x100000005. The words are
// copied with memcpy because an offset in a byte record need not be aligned.
uint64_t get64(const Record &r, int off)
{
    uint32_t low, high;
    std::memcpy(&low, &r[size_t(off)], 4);
    std::memcpy(&high, &r[size_t(off) + 4], 4);
    return uint64_t(high) << 32 | low;
}

void put64(Record &r, int off, uint64_t v)
{
    uint32_t low = uint32_t(v), high = uint32_t(v >> 32);
    std::memcpy(&r[size_t(off)], &low, 4);
    std::memcpy(&r[size_t(off) + 4], &high, 4);
}

uint32_t get32(const Record &r, int off)
{
    uint32_t v;
    std::memcpy(&v, &r[size_t(off)], 4);
    return v;
}

// A counter as the text shows it, put back into its 64-bit field as the
// loader stores it (none: the given value), the 32-bit field cleared.
void counter(Record &r, int off64, int off32, bool zero_counts, uint64_t none)
{
    uint64_t v64 = get64(r, off64);
    uint32_t v32 = get32(r, off32);
    uint64_t shown = none;
    // For this counter a 32-bit 0 is a real amount. With both fields 0, kb remaining is 0, while
    // the other counters take the given value for none.
    if (zero_counts) { // kb remaining
        if (v64 != 0)
            shown = v64 == kUnknown64 ? none : v64;
        else if (v32 == QDB_KB_FULL)
            shown = kUnknown64 | 1;
        else if (v32 != QDB_KB_UNKNOWN)
            shown = int64_t(int32_t(v32));
    } else if (v64 != 0 && v64 != kUnknown64) {
        // A known 64-bit value wins over whatever the 32-bit field holds.
        shown = v64;
    } else if (v32 != 0 && v32 != QDB_KB_UNKNOWN) {
        // The 32-bit field is signed, so it is widened with its sign: 0xFFFFFFFE becomes -2 in 64
        // bits.
        shown = uint64_t(int64_t(int32_t(v32)));
    }
    put64(r, off64, shown);
    std::memset(&r[size_t(off32)], 0, 4);
}

// Clears from up to but not including to.
void clear(Record &r, int from, int to)
{
    std::memset(&r[size_t(from)], 0, size_t(to - from));
}

// What the text keeps of a record.
Record shown(int type, Record r)
{
    // Applied to both the first record and the loaded one, so a difference in bytes the text does
    // not carry is no failure, and one in any other byte is.
    switch (type) {
    case QDB_VOLUME:
        counter(r, QDB_VOL_KB_REMAINING, QDB_VOL_KB_REMAINING32, true, kUnknown64);
        counter(r, QDB_VOL_VOL_SIZE, QDB_VOL_VOL_SIZE32, false, 0);
        clear(r, 257, 260);
        clear(r, 408, 432);
        break;
    case QDB_ARCHIVE:
        counter(r, QDB_ARC_KB, QDB_ARC_KB32, false, kUnknown64);
        clear(r, 236, 284);
        break;
    case QDB_WORKLIST:
        clear(r, 28, 34);
        clear(r, 385, 388);
        clear(r, 392, 484);
        // The text keeps just whether these bytes are set, so any nonzero value is brought to 1
        // before comparing.
        for (int off : {365, 367, 372, 373, 384})
            r[size_t(off)] = r[size_t(off)] != 0;
        break;
    }
    return r;
}

struct Kind {
    int type;
    const char *word, *name;
    int count;
    Record (*make)(int);
    int reclen;
};

const Kind kinds[] = {
    {QDB_VOLUME, "v", "volumes", 20000, kd_test::make_volume, QDB_VOLUME_LEN},
    {QDB_ARCHIVE, "a", "archives", 60000, kd_test::make_section, QDB_ARCHIVE_LEN},
    {QDB_QMTPIECE, "p", "qmtpiece", 2000, kd_test::make_piece, QDB_QMTPIECE_LEN},
    {QDB_WORKLIST, "w", "worklist", 5000, kd_test::make_entry, QDB_WORKLIST_LEN},
};

// googletest finds this by name and prints the table's name instead of the bytes of the struct.
void PrintTo(const Kind &k, std::ostream *os)
{
    *os << k.name;
}

// The live records of a table's data file in slot order, in host order:
// read from the file itself, so that the comparison sees the stored bytes.
std::vector<Record> stored_records(const Kind &k, const std::string &table)
{
    std::string dat = kd_test::read_file(table + ".dat");
    std::vector<Record> out;
    // A slot is the record followed by 9 more bytes, the last of which is a newline while the
    // record is live.
    size_t slot = size_t(k.reclen) + 9;
    // Slots start at 8192; an incomplete one at the end of the file is left out.
    for (size_t at = 8192; at + slot <= dat.size(); at += slot) {
        if (dat[at + slot - 1] != '\n') continue;
        // The 9 bytes after the record are not copied, so they take no part in the comparison.
        Record r(dat.begin() + long(at), dat.begin() + long(at) + k.reclen);
        qdb__ntoh_obj(k.type, r.data(), k.reclen);
        out.push_back(std::move(r));
    }
    return out;
}

class DbloadRoundTrip : public ::testing::TestWithParam<Kind>
{
  protected:
    void SetUp() override
    {
        // A fixed zone keeps the dates in the text from depending on the machine. POSIX counts
        // hours west of UTC, so XYZ-2 is two hours ahead.
        setenv("TZ", "XYZ-2", 1);
        qdb__local_init();
    }
    void TearDown() override { qdb__local_term(); }
    std::string path(const std::string &name) const { return dir / name; }
    kd_test::ScratchDir dir;
};

// A failed run is recorded but does not stop the caller, which still gets the output. The five
// minutes leave room for the largest table.
std::string run(const char *program, const std::vector<std::string> &args)
{
    kd_test::ProgramResult r = kd_test::run_program(program, args, std::chrono::minutes(5));
    EXPECT_TRUE(r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    return r.output;
}

TEST_P(DbloadRoundTrip, TableLoadsBackFieldForField)
{
    const Kind &k = GetParam();
    {
        Table t(k.type, path(k.name));
        ASSERT_NE(t.get(), nullptr) << std::hex << t.error();
        // Ids are given out from 100, so record i must get 100 + i; the last of 2000 pieces is
        // 2099.
        for (int i = 0; i < k.count; ++i)
            ASSERT_EQ(t.add(k.make(i)), 100 + i) << k.name;
    }
    // The path is table to text, text to a second table, and that table to a second text.
    std::string text = path(k.name) + ".txt", again = path(k.name) + ".again.txt";
    std::string copy = path("copy/") + k.name;
    run(DBDUMP_PROGRAM, {"-t", k.word, "-o", text, path(k.name)});
    std::string loaded = run(DBLOAD_PROGRAM, {"-t", k.word, "-r", "-o", copy, text});
    EXPECT_NE(loaded.find("number of database objects to write is " + std::to_string(k.count)),
              std::string::npos)
        << loaded;
    EXPECT_NE(loaded.find("next oid to be allocated in this file is " + std::to_string(100 + k.count)),
              std::string::npos)
        << loaded;
    run(DBDUMP_PROGRAM, {"-t", k.word, "-o", again, copy});
    std::string first = kd_test::read_file(text);
    ASSERT_EQ(first, kd_test::read_file(again));
    // Two empty texts would also be equal, so the last record's id must be in the text.
    ASSERT_NE(first.find("OID:            " + std::to_string(99 + k.count) + "\n"), std::string::npos);

    // Equal texts can't show a field that dbdump itself leaves out or misreads, so the stored
    // bytes are compared as well. They are paired by position, so the load must also keep the
    // order of the records.
    std::vector<Record> a = stored_records(k, path(k.name)), b = stored_records(k, copy);
    ASSERT_EQ(a.size(), size_t(k.count));
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_TRUE(shown(k.type, a[i]) == shown(k.type, b[i])) << "record " << 100 + i;

    if (k.type == QDB_VOLUME) {
        // The look-ups go by volume id and by tag instead of object id, so they show that the load
        // filled those indexes. Records 42 and 43 have ids 142 and 143.
        Table load(k.type, copy, QDB_OPEN_READ);
        qdb_item_value v{};
        std::strcpy(v.text, "V00042");
        int32_t oid = 0;
        int created, err;
        ASSERT_TRUE(qdb__local_find_object(load.get(), QDB_ITEM_VOLUME_ID, &v, 0, &oid, &created, &err));
        EXPECT_EQ(oid, 142);
        std::strcpy(v.text, "T43");
        ASSERT_TRUE(qdb__local_find_object(load.get(), QDB_ITEM_VOLUME_TAG, &v, 0, &oid, &created, &err));
        EXPECT_EQ(oid, 143);
    }
}

// Names each case after its table, so a single one can be chosen with a test filter, as in
// Tables/DbloadRoundTrip.TableLoadsBackFieldForField/volumes.
INSTANTIATE_TEST_SUITE_P(Tables, DbloadRoundTrip, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind> &info) { return std::string(info.param.name); });

} // namespace
