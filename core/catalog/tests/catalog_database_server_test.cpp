/*
 * Exercises the catalog's local calls directly, with no daemon in between, each test on a new
 * installation in its own scratch directory. The fixture enters the administrative thread before
 * qdb__local_init() and undoes both in reverse order. Tests take a table from open(), build
 * records in stored byte order with volume() and image(), and use the oids that write() returns
 * for reading, finding, updating and deleting. Several also look beneath the calls, at the ISAM
 * files, the table cache and the trace ring. Many leave their tables open, which works because
 * qdb__local_term() closes tables that are still referenced.
 */
#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"
#include "core/testsupport/catalog_installation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/diagnostics/trace_buffer.h"
#include "testsupport/scratch_dir.h"

namespace
{

using ServerBytes = std::vector<unsigned char>;

uint32_t be32(const unsigned char *p)
{
    return kd::qdb::get_be32(p);
}

class CatalogServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        admin = kd_test::make_catalog_installation(root.path());
        kd_test::enter_admin_thread();
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
    }
    void TearDown() override
    {
        qdb__local_term();
        kd_test::leave_admin_thread();
    }

    // Each call takes a reference on the one shared entry of the type, so two opens need two
    // closes. A failure is recorded but does not stop the test, and the result may then be null.
    qdb_table *open(int type)
    {
        qdb_table *t = nullptr;
        int err = 0;
        EXPECT_TRUE(qdb__open(type, &t, &err)) << std::hex << err;
        return t;
    }

    // The record is taken by value because the call puts the new oid into its first four bytes.
    // The caller's copy keeps oid 0, which asks for a new object, and so can be written again.
    static int32_t write(qdb_table *t, ServerBytes rec)
    {
        int err = 0;
        EXPECT_TRUE(qdb__local_write_object(t, rec.data(), int(rec.size()), &err))
            << std::hex << err;
        return int32_t(be32(rec.data()));
    }

    // len is the size of the buffer, not of the record: the result is cut to the length the call
    // reports. The default holds a whole volume record.
    static ServerBytes read(qdb_table *t, int32_t oid, int len = 600)
    {
        ServerBytes out(size_t(len), 0);
        int got = 0, err = 0;
        EXPECT_TRUE(qdb__local_read_object(t, oid, out.data(), len, &got, &err)) << std::hex << err;
        out.resize(size_t(got));
        return out;
    }

    // A volume record in stored order.
    static ServerBytes volume(const char *id, int32_t create_time, int state = QDB_VS_KNOWN)
    {
        // The first four bytes stay 0, so writing the record makes a new object. The id is copied
        // with its terminator and has to fit its field.
        ServerBytes r(QDB_VOLUME_LEN, 0);
        std::strcpy(reinterpret_cast<char *>(&r[QDB_VOL_VOLUME_ID]), id);
        kd::qdb::put_be32(&r[QDB_VOL_VS_CREATE_TIME], uint32_t(create_time));
        r[QDB_VOL_STATE] = static_cast<unsigned char>(state);
        return r;
    }

    // The volume key need not name an existing volume; the tests use plain numbers such as 7. The
    // section is 1 for every image made here.
    static ServerBytes image(int32_t volume_key, int32_t file, uint32_t flags = 0)
    {
        ServerBytes r(QDB_ARCHIVE_LEN, 0);
        kd::qdb::put_be32(&r[QDB_ARC_VOLUME], uint32_t(volume_key));
        kd::qdb::put_be32(&r[QDB_ARC_FILE_NUMBER], uint32_t(file));
        kd::qdb::put_be32(&r[QDB_ARC_FILE_SECTION], 1);
        kd::qdb::put_be32(&r[QDB_ARC_FLAGS], flags);
        return r;
    }

    // word8 is the creation time that QDB_ITEM_VOLUME_ID_CREATE compares along with the id:
    // text("VOL1", 2000) matches the VOL1 created at 2000 and not the one at 1000.
    static qdb_item_value text(const char *s, int32_t word8 = 0)
    {
        qdb_item_value v{};
        std::strcpy(v.text, s);
        v.words[8] = word8;
        return v;
    }

    static qdb_item_value word(int32_t w)
    {
        qdb_item_value v{};
        v.words[0] = w;
        return v;
    }

    // A find: the oid found, or 0 with *err.
    static int32_t find(qdb_table *t, int item, const qdb_item_value &v, int flags, int32_t from,
                        int *err, int *created = nullptr)
    {
        // The oid goes in and out: in as the record from which QDB_FIND_NEXT or QDB_FIND_SCAN goes
        // on, with 0 for the start of a scan, and out as the one found. On failure *created is
        // left as it was.
        int32_t oid = from;
        int made = 0;
        if (!qdb__local_find_object(t, item, &v, flags, &oid, &made, err)) return 0;
        if (created) *created = made;
        return oid;
    }

    static std::vector<std::string> trace_lines()
    {
        std::vector<std::string> lines;
        // A dump also empties the ring. The scan test relies on this when it adds up the counts of
        // one dump per step, as a line left behind would be counted again.
        trc__dump(
            [](void *arg, const char *text) {
                static_cast<std::vector<std::string> *>(arg)->push_back(text);
            },
            &lines);
        return lines;
    }

    // Counts lines and not occurrences: a line that holds the text twice adds one.
    static int count(const std::vector<std::string> &lines, const char *what)
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.find(what) != std::string::npos;
        return n;
    }

    kd_test::ScratchDir root;
    // The directory the tables live under, so that the volumes table is at admin +
    // "/state/general/volumes" with .dat and .idx.
    std::string admin;
};

TEST_F(CatalogServer, FreshVolumesTableHasTwelveKeysAndOidsFrom100)
{
    qdb_table *t = open(QDB_VOLUME);
    ASSERT_NE(t, nullptr);
    std::string base = (admin + "/state/general/volumes");
    EXPECT_TRUE(kd_test::exists(base + ".dat"));
    EXPECT_TRUE(kd_test::exists(base + ".idx"));
    // Index number 0 asks for the description of the whole table, with its number of keys and
    // record size, instead of that of one key.
    dictinfo info{};
    ASSERT_EQ(isindexinfo(t->fd, &info, 0), 0);
    EXPECT_EQ(info.di_nkeys, 12);
    EXPECT_EQ(info.di_recsize, QDB_VOLUME_LEN);

    EXPECT_EQ(write(t, volume("VOL-A", 1000)), 100);
    EXPECT_EQ(write(t, volume("VOL-B", 1000)), 101);
    ServerBytes stored = read(t, 100);
    ASSERT_EQ(stored.size(), size_t(QDB_VOLUME_LEN));
    int err;
    // A linger of 0 closes the table at once, before its data file is read from disk below.
    ASSERT_TRUE(qdb__close(t, 0, &err));

    // The data file holds the record as stored: oid 100 is 00 00 00 64.
    std::string dat = kd_test::read_file(base + ".dat");
    std::string want(reinterpret_cast<const char *>(stored.data()), stored.size());
    // Four oid bytes and the five characters of VOL-A. The length is given because the zeros would
    // otherwise end the literal. The V also ends the hex escape; an id beginning with A to F would
    // be drawn into it.
    ASSERT_EQ(want.substr(0, 9), std::string("\0\0\0\x64VOL-A", 9));
    EXPECT_NE(dat.find(want), std::string::npos);
}

TEST_F(CatalogServer, NewObjectsStartWithUnknownCounters)
{
    // The expected bytes are in stored order. A 64-bit counter has its low word first, so unknown
    // is a low word of 0 followed by a high word of 0x80000000; the worklist field is a single
    // word.
    const struct {
        int type, item, offset;
        ServerBytes bytes;
    } cases[] = {
        {QDB_VOLUME, QDB_ITEM_VOLUME_ID, QDB_VOL_KB_REMAINING, {0, 0, 0, 0, 0x80, 0, 0, 0}},
        {QDB_VOLUME, QDB_ITEM_VOLUME_ID, QDB_VOL_VOL_SIZE, {0, 0, 0, 0, 0x80, 0, 0, 0}},
        {QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, QDB_ARC_KB, {0, 0, 0, 0, 0x80, 0, 0, 0}},
        {QDB_WORKLIST, QDB_ITEM_SCHED_DATE, QDB_WL_UNNAMED, {0x80, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        qdb_table *t = open(c.type);
        ASSERT_NE(t, nullptr);
        // The offset keeps the ids apart. Both volume cases use one table, and with a shared id
        // the second would find the first one's object and report created as 0.
        std::string id = "NEW" + std::to_string(c.offset);
        qdb_item_value v = c.item == QDB_ITEM_VOLUME_ID ? text(id.c_str()) : word(77);
        int err = 0, created = 0;
        int32_t oid = find(t, c.item, v, QDB_FIND_CREATE, 0, &err, &created);
        ASSERT_NE(oid, 0) << std::hex << err;
        EXPECT_EQ(created, 1);
        ServerBytes r = read(t, oid);
        EXPECT_EQ(ServerBytes(r.begin() + c.offset, r.begin() + c.offset + long(c.bytes.size())),
                  c.bytes)
            << c.type << " at " << c.offset;
        // A new object already carries the value that was searched for, which is why the same
        // search finds it again below.
        if (c.item == QDB_ITEM_VOLUME_ID)
            EXPECT_EQ(reinterpret_cast<const char *>(&r[QDB_VOL_VOLUME_ID]), id);
        else
            EXPECT_EQ(be32(&r[c.type == QDB_ARCHIVE ? QDB_ARC_VOLUME : QDB_WL_SCHED_DATE]), 77u);
        // Found again, not made again.
        EXPECT_EQ(find(t, c.item, v, QDB_FIND_CREATE, 0, &err, &created), oid);
        EXPECT_EQ(created, 0);
    }
}

TEST_F(CatalogServer, SixtyFourBitCountersDeriveFromOlderWords)
{
    // A full counter becomes low 1 with the unknown mark in the high word, an unknown one low 0
    // with the same mark, and an ordinary 123456 moves to the low word with a high word of 0.
    const struct {
        uint32_t word32, low, high;
    } cases[] = {
        {QDB_KB_FULL, 1, QDB_KB_UNKNOWN},
        {QDB_KB_UNKNOWN, 0, QDB_KB_UNKNOWN},
        {123456, 123456, 0},
    };
    qdb_table *t = open(QDB_VOLUME);
    qdb_table *a = open(QDB_ARCHIVE);
    for (const auto &c : cases) {
        // Just the 32-bit words are filled and the 64-bit fields stay 0, as in a record from
        // before those fields were in use.
        ServerBytes v = volume("OLD", 5);
        kd::qdb::put_be32(&v[QDB_VOL_KB_REMAINING32], c.word32);
        kd::qdb::put_be32(&v[QDB_VOL_VOL_SIZE32], c.word32);
        ServerBytes r = read(t, write(t, v));
        for (int o : {QDB_VOL_KB_REMAINING, QDB_VOL_VOL_SIZE}) {
            EXPECT_EQ(be32(&r[size_t(o)]), c.low) << std::hex << c.word32;
            EXPECT_EQ(be32(&r[size_t(o) + 4]), c.high) << std::hex << c.word32;
        }
        ServerBytes i = image(1, 1);
        kd::qdb::put_be32(&i[QDB_ARC_KB32], c.word32);
        ServerBytes ri = read(a, write(a, i));
        EXPECT_EQ(be32(&ri[QDB_ARC_KB]), c.low);
        EXPECT_EQ(be32(&ri[QDB_ARC_KB + 4]), c.high);
    }
}

// Sections whose size an earlier kdtar catalogued high word first read as
// the size meant; sentinels and true sizes come back as stored.
TEST_F(CatalogServer, SectionSizesStoredSwappedReadAsMeant)
{
    // In these cases a swapped size shows by a low word of 0 beside a high word that is not the
    // unknown mark: {0, 65728} is turned round. {7, 1} has a low word and stays, and so do both
    // sentinels.
    const struct {
        uint32_t low, high, want_low, want_high;
    } cases[] = {
        {0, 65728, 65728, 0},                            // 64 MiB, swapped
        {0, 5242880 + 3, 5242880 + 3, 0},                // 5 GiB, swapped
        {65728, 0, 65728, 0},                            // 64 MiB, as it should be
        {7, 1, 7, 1},                                    // 4 TiB and 7 KB
        {0, QDB_KB_UNKNOWN, 0, QDB_KB_UNKNOWN},          // unknown
        {1, QDB_KB_UNKNOWN, 1, QDB_KB_UNKNOWN},          // full
    };
    qdb_table *a = open(QDB_ARCHIVE);
    for (const auto &c : cases) {
        ServerBytes i = image(1, 1);
        kd::qdb::put_be32(&i[QDB_ARC_KB], c.low);
        kd::qdb::put_be32(&i[QDB_ARC_KB + 4], c.high);
        ServerBytes ri = read(a, write(a, i));
        EXPECT_EQ(be32(&ri[QDB_ARC_KB]), c.want_low) << c.low << "/" << c.high;
        EXPECT_EQ(be32(&ri[QDB_ARC_KB + 4]), c.want_high) << c.low << "/" << c.high;
    }
}

TEST_F(CatalogServer, SearchesFollowTheItemsKeys)
{
    qdb_table *t = open(QDB_VOLUME);
    // Written out of key order: the scan gives them in key order.
    int32_t c = write(t, volume("VOL2", 1000));
    int32_t b = write(t, volume("VOL1", 2000));
    int32_t a = write(t, volume("VOL1", 1000));
    int err = 0, created = 0;

    // b was written before a, yet a is found: within one id the key goes on by creation time, and
    // 1000 comes before 2000.
    EXPECT_EQ(find(t, QDB_ITEM_VOLUME_ID, text("VOL1"), 0, 0, &err), a);
    EXPECT_EQ(find(t, QDB_ITEM_VOLUME_ID_CREATE, text("VOL1", 2000), 0, 0, &err), b);
    EXPECT_EQ(find(t, QDB_ITEM_VOLUME_ID_CREATE, text("VOL1", 3000), 0, 0, &err), 0);
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);

    // Next match: the next record of the id, and then the end, not VOL2.
    EXPECT_EQ(find(t, QDB_ITEM_VOLUME_ID, text("VOL1"), QDB_FIND_NEXT, a, &err), b);
    EXPECT_EQ(find(t, QDB_ITEM_VOLUME_ID, text("VOL1"), QDB_FIND_NEXT, b, &err), 0);
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);

    // A scan walks the key from the start.
    std::vector<int32_t> order;
    // Each oid found is passed back in as the place to go on from; 0 starts the scan and also
    // marks its end.
    for (int32_t oid = 0;;) {
        oid = find(t, QDB_ITEM_VOLUME_ID, text(""), QDB_FIND_SCAN, oid, &err);
        if (oid == 0) break;
        order.push_back(oid);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{a, b, c}));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);

    // Skipping deleted: the first VOL1 in state 4 is passed over.
    qdb_item_value deleted{};
    deleted.bytes[0] = QDB_VS_DELETED;
    // The update changes just the state. The record stays in the table, and a search without
    // QDB_FIND_SKIP_DELETED still finds it two lines on.
    ASSERT_TRUE(qdb__local_update_object(t, a, QDB_ITEM_STATE, &deleted, &err));
    EXPECT_EQ(find(t, QDB_ITEM_VOLUME_ID, text("VOL1"), QDB_FIND_SKIP_DELETED, 0, &err), b);
    EXPECT_EQ(find(t, QDB_ITEM_VOLUME_ID, text("VOL1"), 0, 0, &err), a);

    // Flag 0x4 makes a new object though one matches.
    int32_t d = find(t, QDB_ITEM_VOLUME_ID, text("VOL1"), QDB_FIND_NEW, 0, &err, &created);
    EXPECT_EQ(created, 1);
    EXPECT_GT(d, a);
    // Item 0 with oid 0 names nothing unless a new object is asked for.
    EXPECT_EQ(find(t, QDB_ITEM_OID, word(0), 0, 0, &err), 0);
    EXPECT_EQ(err, QDB_ERR_BAD_ITEM);
    EXPECT_EQ(find(t, QDB_ITEM_OID, word(b), 0, 0, &err), b);

    // Backup images: a deleted first section of a volume is skipped.
    qdb_table *im = open(QDB_ARCHIVE);
    write(im, image(7, 1, QDB__DELETED_AF));
    int32_t live = write(im, image(7, 2));
    EXPECT_EQ(find(im, QDB_ITEM_IMAGE_VOLUME, word(7), QDB_FIND_SKIP_DELETED, 0, &err), live);
}

TEST_F(CatalogServer, ScanStartsTheKeyOnceAndReadsOncePerStep)
{
    qdb_table *t = open(QDB_ARCHIVE);
    constexpr int kImages = 1000;
    // Volume keys run down from 1000 to 1, so key order is the reverse of the order of writing and
    // a scan in order of oids would fail the rising check below.
    for (int i = 0; i < kImages; ++i)
        write(t, image(kImages - i, 1));
    // Tracing is switched on after the writes, so that their lines are not among those counted.
    ASSERT_EQ(trc__set(1), 1);
    int starts = 0, searches = 0, lookups = 0, found = 0, err = 0;
    int32_t last_volume = 0;
    for (int32_t oid = 0;;) {
        oid = find(t, QDB_ITEM_IMAGE_VOLUME, word(0), QDB_FIND_SCAN, oid, &err);
        std::vector<std::string> lines = trace_lines(); // the ring holds 100 lines
        // A dump also holds the lines of the read() in the step before, so a lookup by oid made
        // there would be counted as well.
        starts += count(lines, "(CVqdb/set_isam_index)");
        searches += count(lines, "(CVqdb/search)");
        lookups += count(lines, "(CVqdb/make_oid_current)");
        if (oid == 0) break;
        ServerBytes r = read(t, oid);
        EXPECT_GT(int32_t(be32(&r[QDB_ARC_VOLUME])), last_volume);
        last_volume = int32_t(be32(&r[QDB_ARC_VOLUME]));
        ++found;
    }
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
    EXPECT_EQ(found, kImages);
    // The index is positioned once for the whole scan. Starting it again at each step would still
    // give the right records, but with a cost that grows with the table, which these counts are
    // here to catch.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(searches, kImages + 1); // the last one meets the end
    // Neither the reads nor the following steps look the oid up again: the record just found is
    // still the current one, and read() must not move the scan's position.
    EXPECT_EQ(lookups, 0);
}

TEST_F(CatalogServer, ReadsCutToTheBufferAndTraceLinesCarryTheLabel)
{
    qdb_table *t = open(QDB_VOLUME);
    int32_t oid = write(t, volume("VOL9", 9));
    ServerBytes whole = read(t, oid);
    // A buffer shorter than the record is no error; the call fills it and reports 100 bytes.
    ServerBytes part = read(t, oid, 100);
    ASSERT_EQ(part.size(), 100u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));

    ASSERT_EQ(trc__set(1), 1);
    int err;
    EXPECT_EQ(find(t, QDB_ITEM_VOLUME_ID, text("NONE"), 0, 0, &err), 0);
    std::vector<std::string> lines = trace_lines();
    std::string find_line, failure;
    for (const auto &l : lines) {
        if (l.find("(CVqdb/local_find_object)") != std::string::npos) find_line = l;
        if (l.find("search FAILED") != std::string::npos) failure = l;
    }
    ASSERT_FALSE(find_line.empty());
    // What stands before the first parenthesis is not compared.
    std::string text = find_line.substr(find_line.find('('));
    // The columns are 26 characters for the routine's label, 12 for the table name padded with
    // blanks, and 9 for " cur rec ". A number 5 wide and two blanks follow, which the next check
    // looks at.
    EXPECT_EQ(text.substr(0, 26 + 12 + 9), "(CVqdb/local_find_object) volume       cur rec ");
    EXPECT_EQ(text.substr(26 + 12 + 9 + 5, 2), "  ");
    EXPECT_NE(failure.find(std::string(27, ' ') + "search FAILED 20008A06"), std::string::npos)
        << failure;

    // An unknown type and a missing handle have their own names.
    qdb_table *none;
    EXPECT_FALSE(qdb__open(6, &none, &err));
    // The same columns for an unknown type: the label has 16 characters and gets 10 blanks to make
    // 26, and the question mark gets 11 to make 12.
    std::string unknown = "(CVqdb/open_int)" + std::string(10, ' ') + "?" + std::string(11, ' ');
    EXPECT_EQ(count(trace_lines(), (unknown + " cur rec ").c_str()), 1);
}

TEST_F(CatalogServer, CacheSharesTablesAndClosesThemAfterTheirLinger)
{
    // A table of the 300-byte form is refused and stays closed.
    std::string old = (admin + "/state/general/volumes");
    // No table has been opened yet, so the directories are made by hand before isbuild() puts a
    // file there.
    ASSERT_EQ(mkdir(((admin + "/state")).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(((admin + "/state/general")).c_str(), 0700), 0);
    is_file_desc desc;
    kd::qdb::fill_key_description(QDB_VOLUME, &desc);
    // Builds a table with the older record length and just the first three keys of the present
    // description.
    int fd = isbuild(old.c_str(), QDB_VOLUME_OLDER_LEN, &desc.keys[0].key, ISINOUT);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(isaddindex(fd, &desc.keys[1].key), 0);
    ASSERT_EQ(isaddindex(fd, &desc.keys[2].key), 0);
    ASSERT_EQ(isclose(fd), 0);
    qdb_table *t = nullptr;
    int err = 0;
    // The second attempt has to fail in the same way as the first, which shows that a refused open
    // leaves nothing behind that a later one would take for an open table.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(qdb__open(QDB_VOLUME, &t, &err));
        EXPECT_EQ(err, QDB_ERR_FORMAT_UPDATE);
    }
    for (const auto &e : kd::qdb::state()->cache)
        EXPECT_EQ(e->fd, -1);

    qdb_table *first = open(QDB_ARCHIVE), *second = open(QDB_ARCHIVE);
    ASSERT_EQ(first, second);
    EXPECT_EQ(first->refs, 2);
    // Two references need two closes, and the table stays open after both because of the linger of
    // 120.
    ASSERT_TRUE(qdb__close(first, 120, &err));
    ASSERT_TRUE(qdb__close(first, 120, &err));
    int32_t at = first->close_time;
    ASSERT_NE(at, 0);
    // The close time itself is the first moment at which the timer closes the table; one second
    // before, it is still open.
    qdb__timer_proc(at - 1);
    EXPECT_GE(first->fd, 0);
    qdb__timer_proc(at);
    EXPECT_EQ(first->fd, -1);
    EXPECT_FALSE(qdb__close(first, 0, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_OPEN);

    // Local term closes tables still referenced.
    qdb_table *held = open(QDB_WORKLIST);
    // Kept in a local variable, because the entry is not to be looked at once qdb__local_term()
    // has run.
    int isam_fd = held->fd;
    qdb__local_term();
    struct isfdstate st {
    };
    EXPECT_NE(isfdmap(isam_fd, &st), 0);
    // TearDown() calls qdb__local_term() once more, so the catalog is initialised again to match
    // it.
    qdb__local_init();
}

TEST_F(CatalogServer, BadArgumentsAreRefusedByName)
{
    int err = 0;
    qdb_table *t;
    for (int type : {0, 4, 6}) {
        EXPECT_FALSE(qdb__open(type, &t, &err));
        EXPECT_EQ(err, QDB_ERR_BAD_TYPE) << type;
    }
    qdb_table *vol = open(QDB_VOLUME);
    int32_t oid = write(vol, volume("V", 1));
    qdb_item_value v = word(1);
    ServerBytes buf(QDB_VOLUME_LEN);
    int len;
    // 0 and -1 stand for the two sides of the rule that an oid given to read, update or delete
    // must be positive.
    for (int32_t bad : {0, -1}) {
        EXPECT_FALSE(qdb__local_read_object(vol, bad, buf.data(), int(buf.size()), &len, &err));
        EXPECT_EQ(err, QDB_ERR_BAD_OID);
        EXPECT_FALSE(qdb__local_update_object(vol, bad, QDB_ITEM_FLAGS, &v, &err));
        EXPECT_EQ(err, QDB_ERR_BAD_OID);
        EXPECT_FALSE(qdb__local_delete_object(vol, bad, &err));
        EXPECT_EQ(err, QDB_ERR_BAD_OID);
    }
    EXPECT_FALSE(qdb__local_read_object(vol, oid, buf.data(), -1, &len, &err));
    EXPECT_EQ(err, QDB_ERR_BAD_ARGUMENT);
    // Three bytes cannot even hold the oid that a record begins with.
    EXPECT_FALSE(qdb__local_write_object(vol, buf.data(), 3, &err));
    EXPECT_EQ(err, QDB_ERR_BAD_ARGUMENT);
    // Items without a field for the type.
    const struct {
        int type, item;
    } items[] = {
        {QDB_VOLUME, 21},
        {QDB_VOLUME, 26},
        {QDB_VOLUME, QDB_ITEM_IMAGE_VOLUME},
        {QDB_ARCHIVE, QDB_ITEM_VOLUME_ID},
        {QDB_QMTPIECE, QDB_ITEM_FLAGS},
        {QDB_WORKLIST, QDB_ITEM_STATE},
    };
    for (const auto &c : items) {
        qdb_table *tt = open(c.type);
        qdb_item_value any = word(1);
        // QDB_FIND_CREATE is given so that a search without a match would not be the failure; the
        // error has to come from the item itself.
        EXPECT_EQ(find(tt, c.item, any, QDB_FIND_CREATE, 0, &err), 0);
        EXPECT_EQ(err, QDB_ERR_BAD_ITEM) << c.type << "/" << c.item;
        // For the volume cases tt is the same entry as vol. This drops the reference taken in this
        // round, and vol stays open for the update below.
        ASSERT_TRUE(qdb__close(tt, 120, &err));
    }
    EXPECT_FALSE(qdb__local_update_object(vol, oid, 22, &v, &err));
    EXPECT_EQ(err, QDB_ERR_BAD_ITEM);

    // A closed entry refuses every call.
    ASSERT_TRUE(qdb__close(vol, 0, &err));
    EXPECT_FALSE(qdb__local_read_object(vol, oid, buf.data(), int(buf.size()), &len, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_OPEN);
    EXPECT_EQ(find(vol, QDB_ITEM_OID, word(oid), 0, 0, &err), 0);
    EXPECT_EQ(err, QDB_ERR_NOT_OPEN);
    EXPECT_FALSE(qdb__local_write_object(vol, buf.data(), int(buf.size()), &err));
    EXPECT_EQ(err, QDB_ERR_NOT_OPEN);
    EXPECT_FALSE(qdb__local_update_object(vol, oid, QDB_ITEM_FLAGS, &v, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_OPEN);
    EXPECT_FALSE(qdb__local_delete_object(vol, oid, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_OPEN);
}

TEST_F(CatalogServer, UpdateAndDeleteChangeTheStoredRecord)
{
    qdb_table *t = open(QDB_VOLUME);
    int32_t oid = write(t, volume("UPD", 1));
    // Longer than the field, which keeps 24 characters, "a-very-long-media-family". The search
    // below passes 25 and still matches, so a search value is cut in the same way as a stored one.
    qdb_item_value fam = text("a-very-long-media-family-name");
    int err;
    ASSERT_TRUE(qdb__local_update_object(t, oid, QDB_ITEM_MEDIA_FAMILY, &fam, &err));
    qdb_item_value kb{};
    kb.words[0] = 5;
    kb.words[1] = 6;
    ASSERT_TRUE(qdb__local_update_object(t, oid, QDB_ITEM_KB_REMAINING, &kb, &err));
    // Read from a fresh search, not from the buffer.
    EXPECT_EQ(find(t, QDB_ITEM_MEDIA_FAMILY, text("a-very-long-media-family-"), 0, 0, &err), oid);
    ServerBytes r = read(t, oid);
    EXPECT_STREQ(reinterpret_cast<const char *>(&r[QDB_VOL_MEDIA_FAMILY]),
                 "a-very-long-media-family");
    EXPECT_EQ(be32(&r[QDB_VOL_KB_REMAINING]), 5u);
    EXPECT_EQ(be32(&r[QDB_VOL_KB_REMAINING + 4]), 6u);
    ASSERT_TRUE(qdb__local_delete_object(t, oid, &err));
    ServerBytes buf(QDB_VOLUME_LEN);
    int len;
    EXPECT_FALSE(qdb__local_read_object(t, oid, buf.data(), int(buf.size()), &len, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
    // A write naming a missing oid fails the same way.
    ServerBytes gone = volume("GONE", 1);
    // An oid other than 0 asks to rewrite that object, and a missing one is not made anew.
    kd::qdb::put_be32(gone.data(), uint32_t(oid));
    EXPECT_FALSE(qdb__local_write_object(t, gone.data(), int(gone.size()), &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
}

TEST_F(CatalogServer, BackupCopiesEveryTableFileAndReportsEveryFailure)
{
    const int types[] = {QDB_ARCHIVE, QDB_VOLUME, QDB_QMTPIECE, QDB_WORKLIST};
    // Opening each table and adding one object makes sure that all eight files exist with
    // something in them. The tables stay open while they are copied.
    for (int type : types) {
        qdb_table *t = open(type);
        qdb_item_value none{};
        int err, created;
        int32_t oid = 0;
        ASSERT_TRUE(
            qdb__local_find_object(t, QDB_ITEM_OID, &none, QDB_FIND_NEW, &oid, &created, &err));
    }
    int err = 0;
    ASSERT_TRUE(qdb__local_make_copy(&err)) << std::hex << err;
    const char *bases[] = {"state/general/archives", "state/general/volumes",
                           "state/general/qmtpiece", "state/scheduler/worklist"};
    for (const char *base : bases) {
        for (const char *suffix : {".idx", ".dat"}) {
            std::string file = (admin + "/" + std::string(base) + suffix);
            EXPECT_EQ(kd_test::read_file(file + ".bak"), kd_test::read_file(file)) << file;
            EXPECT_GT(kd_test::read_file(file).size(), 0u) << file;
        }
    }

    // The worklist's index cannot be copied: the failure is reported and
    // the previous backup stays as it was.
    std::string wl = (admin + "/state/scheduler/worklist.idx.bak");
    kd_test::write_file(wl, "previous backup");
    // A copy is first written under a temporary name beside the backup. A directory of that name
    // keeps the file from being created, so the copy fails before the .bak file is touched.
    ASSERT_EQ(mkdir((wl + kd::qdb::kCopyTempSuffix).c_str(), 0700), 0);
    EXPECT_FALSE(qdb__local_make_copy(&err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(kd_test::read_file(wl), "previous backup");
    std::string vol = (admin + "/state/general/volumes.dat");
    // The failure on the worklist leaves the backup of another table whole.
    EXPECT_EQ(kd_test::read_file(vol + ".bak"), kd_test::read_file(vol));
}

} // namespace
