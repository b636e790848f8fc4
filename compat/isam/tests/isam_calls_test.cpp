// The call interface on real tables in a temporary directory.
#include "support/isam_support.h"

#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <sys/stat.h>

using namespace kd::isam::tests;

namespace
{

// Bits that no key flag and no open mode uses.
constexpr int16_t kUnknownKeyFlag = 0x40;
constexpr int kUnknownLockBit = 0x200;

class IsamTable : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    std::string name = dir / "people";
    int fd = -1;

    // A table keyed by id (primary), name and group, holding ids 10, 20, ..., 50
    // with names "a".."e" and groups 1, 2, 1, 2, 1.
    void build()
    {
        keydesc id = id_key(), nm = name_key(), gr = group_key();
        fd = isbuild(name.c_str(), kRecLen, &id, ISINOUT | ISMANULOCK);
        ASSERT_GE(fd, 0) << iserrno;
        ASSERT_EQ(isaddindex(fd, &nm), 0) << iserrno;
        ASSERT_EQ(isaddindex(fd, &gr), 0) << iserrno;
        const char *names[] = {"a", "b", "c", "d", "e"};
        for (int i = 0; i < 5; ++i) {
            Rec r((i + 1) * 10, names[i], i % 2 + 1);
            ASSERT_EQ(iswrite(fd, r.bytes), 0) << iserrno;
            EXPECT_EQ(isrecnum, i + 1);
        }
    }
    void TearDown() override
    {
        if (fd >= 0) isclose(fd);
    }
    // Reads with mode and returns the id read, or -iserrno.
    int32_t read_id(int mode, Rec key = Rec())
    {
        if (isread(fd, key.bytes, mode) != 0) return -iserrno;
        return key.id();
    }
    void start(const keydesc &k, int mode, Rec key = Rec(), int len = 0)
    {
        ASSERT_EQ(isstart(fd, &k, len, key.bytes, mode), 0) << iserrno;
    }
};

TEST_F(IsamTable, MissingTableAndExistingTable)
{
    EXPECT_EQ(isopen(name.c_str(), ISINOUT | ISMANULOCK), -1);
    EXPECT_EQ(iserrno, ENOENT);
    build();
    keydesc id = id_key();
    EXPECT_EQ(isbuild(name.c_str(), kRecLen, &id, ISINOUT), -1);
    EXPECT_EQ(iserrno, EEXIST);
    EXPECT_EQ(iserase((dir / "nothing").c_str()), -1);
    EXPECT_EQ(iserrno, ENOENT);
}

TEST_F(IsamTable, BadInput)
{
    struct Case {
        const char *what;
        keydesc key;
        int reclen;
        int mode;
        int err;
    };
    keydesc none = id_key();
    none.k_nparts = 0;
    keydesc beyond = id_key();
    beyond.k_part[0].kp_start = kRecLen - 2;
    keydesc shortlong = id_key();
    shortlong.k_part[0].kp_leng = 3;
    keydesc badtype = id_key();
    badtype.k_part[0].kp_type = 3;
    keydesc toolong{};
    toolong.k_nparts = 2;
    toolong.k_part[0] = keypart{0, 100, CHARTYPE};
    toolong.k_part[1] = keypart{100, 21, CHARTYPE};
    keydesc badflags = id_key();
    badflags.k_flags = kUnknownKeyFlag;
    const Case cases[] = {
        {"no parts", none, kRecLen, ISINOUT, EBADKEY},
        {"part beyond the record", beyond, kRecLen, ISINOUT, EBADKEY},
        {"long of 3 bytes", shortlong, kRecLen, ISINOUT, EBADKEY},
        {"unknown type", badtype, kRecLen, ISINOUT, EBADKEY},
        {"key over the limit", toolong, 200, ISINOUT, EBADKEY},
        {"unknown key flag", badflags, kRecLen, ISINOUT, EBADKEY},
        {"record length 0", id_key(), 0, ISINOUT, EBADARG},
        {"record length too big", id_key(), MAXRECLEN + 1, ISINOUT, EBADARG},
        {"access mode 3", id_key(), kRecLen, 3, EBADARG},
        {"built for reading only", id_key(), kRecLen, ISINPUT | ISMANULOCK, EBADARG},
        {"unknown lock mode", id_key(), kRecLen, ISINOUT | kUnknownLockBit, EBADARG},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isbuild(name.c_str(), c.reclen, &c.key, c.mode), -1) << c.what;
        EXPECT_EQ(iserrno, c.err) << c.what;
        EXPECT_EQ(isopen(name.c_str(), ISINPUT), -1) << c.what << ": nothing may be left behind";
    }
    build();
    for (const Case &c : cases) {
        if (c.err != EBADKEY || c.reclen != kRecLen) continue;
        EXPECT_EQ(isaddindex(fd, &c.key), -1) << c.what;
        EXPECT_EQ(iserrno, EBADKEY) << c.what;
    }
    keydesc id = id_key();
    EXPECT_EQ(isaddindex(fd, &id), -1);
    EXPECT_EQ(iserrno, EKEXISTS);
    EXPECT_EQ(isread(fd, nullptr, ISFIRST), -1);
    EXPECT_EQ(iserrno, EBADARG);
    Rec r;
    EXPECT_EQ(isread(fd, r.bytes, 9), -1);
    EXPECT_EQ(iserrno, EBADARG);
    EXPECT_EQ(isread(99, r.bytes, ISFIRST), -1);
    EXPECT_EQ(iserrno, ENOTOPEN);
}

TEST_F(IsamTable, ReadsInKeyOrderAndReportsTheEnds)
{
    build();
    EXPECT_EQ(read_id(ISCURR), -ENOCURR);
    EXPECT_EQ(read_id(ISFIRST), 10);
    EXPECT_EQ(read_id(ISNEXT), 20);
    EXPECT_EQ(read_id(ISCURR), 20);
    EXPECT_EQ(read_id(ISLAST), 50);
    EXPECT_EQ(read_id(ISNEXT), -EENDFILE);
    EXPECT_EQ(read_id(ISPREV), 40);
    EXPECT_EQ(read_id(ISEQUAL, Rec(30)), 30);
    EXPECT_EQ(isrecnum, 3);
    EXPECT_EQ(read_id(ISEQUAL, Rec(35)), -ENOREC);
    EXPECT_EQ(read_id(ISGREAT, Rec(30)), 40);
    EXPECT_EQ(read_id(ISGTEQ, Rec(30)), 30);
    EXPECT_EQ(read_id(ISGTEQ, Rec(31)), 40);
    EXPECT_EQ(read_id(ISGREAT, Rec(50)), -ENOREC);
    EXPECT_EQ(read_id(ISFIRST), 10);
    EXPECT_EQ(read_id(ISPREV), -EENDFILE);
    // Negative ids sort before positive ones.
    Rec neg(-5, "neg", 1);
    ASSERT_EQ(iswrite(fd, neg.bytes), 0);
    EXPECT_EQ(read_id(ISFIRST), -5);
}

TEST_F(IsamTable, StartChoosesIndexAndKeyLength)
{
    build();
    Rec more(60, "ab", 2);
    ASSERT_EQ(iswrite(fd, more.bytes), 0);

    // By name: "a", "ab", "b", ...; a start finds without reading.
    start(name_key(), ISFIRST);
    EXPECT_EQ(read_id(ISNEXT), 10);
    EXPECT_EQ(read_id(ISNEXT), 60);
    // A partial key of one byte: the first name beginning with "a" is "a",
    // and the equal read with that length matches "ab" too.
    start(name_key(), ISGTEQ, Rec(0, "b"), 1);
    EXPECT_EQ(read_id(ISCURR), 20);
    EXPECT_EQ(read_id(ISEQUAL, Rec(0, "ax")), 10);
    EXPECT_EQ(read_id(ISNEXT), 60);
    EXPECT_EQ(read_id(ISNEXT), 20);
    // Duplicates come in the order they were written.
    start(group_key(), ISEQUAL, Rec(0, "", 2));
    EXPECT_EQ(read_id(ISNEXT), 20);
    EXPECT_EQ(read_id(ISNEXT), 40);
    EXPECT_EQ(read_id(ISNEXT), 60);
    EXPECT_EQ(read_id(ISPREV), 40);
    // ISCURR keeps the current record and goes on in the new index.
    start(id_key(), ISCURR);
    EXPECT_EQ(read_id(ISNEXT), 50);
    // A start that finds nothing leaves no current record.
    Rec key(0, "zzz");
    keydesc nk = name_key(), ik = id_key();
    EXPECT_EQ(isstart(fd, &nk, 0, key.bytes, ISEQUAL), -1);
    EXPECT_EQ(iserrno, ENOREC);
    isfdstate st{};
    ASSERT_EQ(isfdmap(fd, &st), 0);
    EXPECT_EQ(st.fs_currec, 0);
    EXPECT_EQ(st.fs_curindex, 2);
    EXPECT_EQ(st.fs_reclen, kRecLen);
    EXPECT_EQ(st.fs_nkeys, 3);
    EXPECT_EQ(isstart(fd, &ik, 0, key.bytes, ISCURR), -1);
    EXPECT_EQ(iserrno, ENOCURR);
    // A key the file has no index for.
    keydesc other = id_key();
    other.k_part[0].kp_start = 40;
    EXPECT_EQ(isstart(fd, &other, 0, key.bytes, ISFIRST), -1);
    EXPECT_EQ(iserrno, EBADKEY);
    EXPECT_EQ(isstart(fd, &nk, 33, key.bytes, ISFIRST), -1);
    EXPECT_EQ(iserrno, EBADARG);
}

TEST_F(IsamTable, UniqueKeysRefuseDuplicates)
{
    build();
    Rec same_id(30, "zz", 9), same_name(99, "c", 9);
    EXPECT_EQ(iswrite(fd, same_id.bytes), -1);
    EXPECT_EQ(iserrno, EDUPL);
    EXPECT_EQ(iswrite(fd, same_name.bytes), -1);
    EXPECT_EQ(iserrno, EDUPL);
    // Rewriting a record with its own keys is no duplicate; taking another's is.
    ASSERT_EQ(read_id(ISEQUAL, Rec(30)), 30);
    Rec self(30, "c", 7);
    EXPECT_EQ(isrewcurr(fd, self.bytes), 0) << iserrno;
    Rec clash(30, "d", 7);
    EXPECT_EQ(isrewcurr(fd, clash.bytes), -1);
    EXPECT_EQ(iserrno, EDUPL);
    EXPECT_EQ(walk_index(fd, id_key()).size(), 5u);
    // Adding a unique index over duplicate values fails and adds nothing.
    keydesc by_group = group_key();
    by_group.k_flags = ISNODUPS;
    by_group.k_part[0].kp_type = CHARTYPE;
    EXPECT_EQ(isaddindex(fd, &by_group), -1);
    EXPECT_EQ(iserrno, EDUPL);
    dictinfo d{};
    ASSERT_EQ(isindexinfo(fd, &d, 0), 0);
    EXPECT_EQ(d.di_nkeys, 3);
}

TEST_F(IsamTable, RewriteAndDeleteKeepIndexesAndSlots)
{
    build();
    ASSERT_EQ(read_id(ISEQUAL, Rec(20)), 20);
    Rec renamed(25, "q", 1);
    ASSERT_EQ(isrewcurr(fd, renamed.bytes), 0) << iserrno;
    EXPECT_EQ(isrecnum, 2);
    EXPECT_EQ(read_id(ISEQUAL, Rec(20)), -ENOREC);
    EXPECT_EQ(read_id(ISEQUAL, Rec(25)), 25);
    start(name_key(), ISEQUAL, Rec(0, "q"));
    EXPECT_EQ(read_id(ISCURR), 25);
    start(name_key(), ISGTEQ, Rec(0, "b"));
    EXPECT_EQ(read_id(ISNEXT), 30) << "the old name is gone from its index";

    // Delete 30 while scanning by id: the scan goes on after it.
    start(id_key(), ISEQUAL, Rec(30));
    EXPECT_EQ(read_id(ISCURR), 30);
    ASSERT_EQ(isdelcurr(fd), 0) << iserrno;
    EXPECT_EQ(read_id(ISCURR), -ENOCURR);
    EXPECT_EQ(isdelcurr(fd), -1);
    EXPECT_EQ(iserrno, ENOCURR);
    EXPECT_EQ(read_id(ISNEXT), 40);
    EXPECT_EQ(read_id(ISEQUAL, Rec(30)), -ENOREC);
    for (const keydesc &k : {id_key(), name_key(), group_key()})
        EXPECT_EQ(walk_index(fd, k), (std::set<long>{1, 2, 4, 5}));

    // The data file: slot 3 deleted, the rest live, then reused by the next write.
    EXPECT_EQ(live_slots(name, kRecLen), (std::set<long>{1, 2, 4, 5}));
    Rec next(70, "g", 3);
    ASSERT_EQ(iswrcurr(fd, next.bytes), 0);
    EXPECT_EQ(isrecnum, 3);
    EXPECT_EQ(read_id(ISCURR), 70);
    std::vector<char> dat = read_file(name + ".dat");
    ASSERT_EQ(dat.size(), slot_at(kRecLen, 6));
    EXPECT_EQ(std::memcmp(&dat[slot_at(kRecLen, 3)], next.bytes, kRecLen), 0);
    EXPECT_EQ(dat[slot_at(kRecLen, 4) - 1], '\n');
    dictinfo d{};
    ASSERT_EQ(isindexinfo(fd, &d, 0), 0);
    EXPECT_EQ(d.di_nrecords, 5);
    EXPECT_EQ(d.di_recsize, kRecLen);
    EXPECT_EQ(d.di_idxsize, 32);
}

TEST_F(IsamTable, IswriteLeavesTheCurrentRecordAndGotoMoves)
{
    build();
    ASSERT_EQ(read_id(ISEQUAL, Rec(20)), 20);
    Rec extra(15, "f", 1);
    ASSERT_EQ(iswrite(fd, extra.bytes), 0);
    EXPECT_EQ(isrecnum, 6);
    EXPECT_EQ(read_id(ISCURR), 20);
    EXPECT_EQ(read_id(ISPREV), 15);
    ASSERT_EQ(isgoto(fd, 4), 0);
    EXPECT_EQ(read_id(ISCURR), 40);
    EXPECT_EQ(read_id(ISNEXT), 50);
    EXPECT_EQ(isgoto(fd, 9), -1);
    EXPECT_EQ(iserrno, ENOREC);
}

TEST_F(IsamTable, UniqueIdAndIndexesLastAcrossReopen)
{
    build();
    long id = 0;
    ASSERT_EQ(isuniqueid(fd, &id), 0);
    EXPECT_EQ(id, 1);
    ASSERT_EQ(issetunique(fd, 100), 0);
    ASSERT_EQ(isuniqueid(fd, &id), 0);
    EXPECT_EQ(id, 100);
    ASSERT_EQ(isclose(fd), 0);
    EXPECT_EQ(isclose(fd), -1);
    EXPECT_EQ(iserrno, ENOTOPEN);

    fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    EXPECT_EQ(isreclen, kRecLen);
    ASSERT_EQ(isuniqueid(fd, &id), 0);
    EXPECT_EQ(id, 101);
    // Set back to a lower value, as a loader does after peeking.
    ASSERT_EQ(issetunique(fd, 101), 0);
    ASSERT_EQ(isuniqueid(fd, &id), 0);
    EXPECT_EQ(id, 101);

    keydesc k{};
    const keydesc want[] = {id_key(), name_key(), group_key()};
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(isindexinfo(fd, &k, i), 0);
        EXPECT_EQ(k.k_flags, want[i - 1].k_flags);
        EXPECT_EQ(k.k_nparts, 1);
        EXPECT_EQ(std::memcmp(&k.k_part[0], &want[i - 1].k_part[0], sizeof(keypart)), 0);
        EXPECT_EQ(k.k_len, want[i - 1].k_part[0].kp_leng);
    }
    EXPECT_EQ(isindexinfo(fd, &k, 4), -1);
    EXPECT_EQ(iserrno, EBADARG);
    // The first read runs on the primary index.
    EXPECT_EQ(read_id(ISFIRST), 10);
    EXPECT_EQ(iserase(name.c_str()), 0);
    EXPECT_EQ(isopen(name.c_str(), ISINPUT), -1);
    EXPECT_EQ(iserrno, ENOENT);
}

// A build given the first unique id keeps it in the table's description
// from the start: the first id comes out as given, also when the index file
// is lost before the first open.
TEST_F(IsamTable, BuildWithAFirstUniqueId)
{
    keydesc id = id_key();
    fd = isbuildid(name.c_str(), kRecLen, &id, ISINOUT | ISMANULOCK, 5000);
    ASSERT_GE(fd, 0) << iserrno;
    int other = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(other, 0) << iserrno;
    long got = 0;
    ASSERT_EQ(isuniqueid(other, &got), 0);
    EXPECT_EQ(got, 5000);
    ASSERT_EQ(isclose(other), 0);
    ASSERT_EQ(isclose(fd), 0);
    fd = -1;

    std::string again = name + "2";
    fd = isbuildid(again.c_str(), kRecLen, &id, ISINOUT, 7000);
    ASSERT_GE(fd, 0) << iserrno;
    // The index file lost: the reopen builds it from the description.
    ASSERT_EQ(unlink((again + ".idx").c_str()), 0);
    ASSERT_EQ(isclose(fd), 0);
    fd = isopen(again.c_str(), ISINOUT);
    ASSERT_GE(fd, 0) << iserrno;
    ASSERT_EQ(isuniqueid(fd, &got), 0);
    EXPECT_EQ(got, 7000);
}

TEST_F(IsamTable, IndexAddedToAFullTableCoversItsRecords)
{
    keydesc id = id_key();
    fd = isbuild(name.c_str(), kRecLen, &id, ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 300; ++i) {
        Rec r(i, "n" + std::to_string(i), i % 7);
        ASSERT_EQ(iswrite(fd, r.bytes), 0);
    }
    keydesc gr = group_key();
    ASSERT_EQ(isaddindex(fd, &gr), 0) << iserrno;
    EXPECT_EQ(walk_index(fd, gr).size(), 300u);
    start(gr, ISEQUAL, Rec(0, "", 6));
    int count = 0;
    Rec r;
    while (isread(fd, r.bytes, ISNEXT) == 0 && r.group() == 6)
        ++count;
    EXPECT_EQ(count, 42);
}

TEST_F(IsamTable, AccessModes)
{
    build();
    ASSERT_EQ(isclose(fd), 0);
    fd = isopen(name.c_str(), ISINPUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    Rec r(90, "z", 1);
    EXPECT_EQ(iswrite(fd, r.bytes), -1);
    EXPECT_EQ(iserrno, ENOTOPEN);
    long id;
    EXPECT_EQ(isuniqueid(fd, &id), -1);
    EXPECT_EQ(iserrno, ENOTOPEN);
    EXPECT_EQ(read_id(ISFIRST), 10);

    int out = isopen(name.c_str(), ISOUTPUT | ISMANULOCK);
    ASSERT_GE(out, 0);
    EXPECT_EQ(isread(out, r.bytes, ISFIRST), -1);
    EXPECT_EQ(iserrno, ENOTOPEN);
    EXPECT_EQ(iswrite(out, r.bytes), 0);
    EXPECT_EQ(read_id(ISLAST), 90) << "the other open sees the new record at once";
    EXPECT_EQ(isclose(out), 0);

    // An exclusive open excludes every other open, and the reverse.
    EXPECT_EQ(isopen(name.c_str(), ISINOUT | ISEXCLLOCK), -1);
    EXPECT_EQ(iserrno, EFLOCKED);
    ASSERT_EQ(isclose(fd), 0);
    fd = isopen(name.c_str(), ISINOUT | ISEXCLLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(isopen(name.c_str(), ISINPUT), -1);
    EXPECT_EQ(iserrno, EFLOCKED);
    // A repair would replace the index file under an open that takes no
    // lock of the table per call.
    EXPECT_EQ(isrepair(name.c_str()), -1);
    EXPECT_EQ(iserrno, EFLOCKED);
}

TEST_F(IsamTable, MachineAndBigEndianIntegersSortByValue)
{
    keydesc k{};
    k.k_nparts = 2;
    k.k_part[0] = keypart{0, 4, MLONGTYPE};
    k.k_part[1] = keypart{4, 2, MINTTYPE};
    fd = isbuild(name.c_str(), 8, &k, ISINOUT);
    ASSERT_GE(fd, 0) << iserrno;
    const int32_t longs[] = {5, -70000, 70000, 5, -1};
    const int16_t shorts[] = {2, 0, 0, -3, 0};
    for (int i = 0; i < 5; ++i) {
        char rec[8] = {};
        std::memcpy(rec, &longs[i], 4);
        std::memcpy(rec + 4, &shorts[i], 2);
        ASSERT_EQ(iswrite(fd, rec), 0);
    }
    std::vector<std::pair<int32_t, int16_t>> seen;
    char rec[8];
    for (int mode = ISFIRST; isread(fd, rec, mode) == 0; mode = ISNEXT) {
        int32_t l;
        int16_t s;
        std::memcpy(&l, rec, 4);
        std::memcpy(&s, rec + 4, 2);
        seen.emplace_back(l, s);
    }
    std::vector<std::pair<int32_t, int16_t>> want = {
        {-70000, 0}, {-1, 0}, {5, -3}, {5, 2}, {70000, 0}};
    EXPECT_EQ(seen, want);
}

// A table whose index file grows far beyond its first map: the map follows,
// for the open that writes, for an open made before the growth, and for an
// index added afterwards.
// A transaction reads its own changes, goes on past a call that fails, and
// keeps the table from other opens (of this process too, which would wait
// for themselves) until it commits.
TEST_F(IsamTable, ATransactionSeesItsChangesAndHoldsTheTableUntilItCommits)
{
    build();
    EXPECT_EQ(iscommit(fd), -1);
    EXPECT_EQ(iserrno, EBADARG);
    ASSERT_EQ(isbegin(fd), 0) << iserrno;
    EXPECT_EQ(isbegin(fd), -1);
    EXPECT_EQ(iserrno, EBADARG);
    keydesc gr = group_key();
    gr.k_flags = ISNODUPS;
    gr.k_part[0].kp_type = CHARTYPE;
    EXPECT_EQ(isaddindex(fd, &gr), -1);
    EXPECT_EQ(iserrno, EBADARG);

    Rec f(60, "f", 1), clash(70, "c", 1);
    ASSERT_EQ(iswrite(fd, f.bytes), 0) << iserrno;
    EXPECT_EQ(iswrite(fd, clash.bytes), -1);
    EXPECT_EQ(iserrno, EDUPL);
    ASSERT_EQ(read_id(ISEQUAL, Rec(60)), 60);
    Rec g(60, "g", 2);
    ASSERT_EQ(isrewcurr(fd, g.bytes), 0) << iserrno;
    ASSERT_EQ(read_id(ISEQUAL, Rec(20)), 20);
    ASSERT_EQ(isdelcurr(fd), 0) << iserrno;
    Rec h(80, "h", 2);
    ASSERT_EQ(iswrite(fd, h.bytes), 0) << iserrno;
    EXPECT_EQ(isrecnum, 2) << "the deleted slot is taken again";
    std::set<long> slots = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(walk_index(fd, name_key()), slots);

    EXPECT_EQ(isopen(name.c_str(), ISINPUT | ISMANULOCK), -1);
    EXPECT_EQ(iserrno, EFLOCKED);
    ASSERT_EQ(iscommit(fd), 0) << iserrno;
    int other = isopen(name.c_str(), ISINPUT | ISMANULOCK);
    ASSERT_GE(other, 0) << iserrno;
    EXPECT_EQ(walk_index(other, name_key()), slots);
    Rec r(60);
    keydesc id = id_key();
    ASSERT_EQ(isstart(other, &id, 0, r.bytes, ISEQUAL), 0) << iserrno;
    ASSERT_EQ(isread(other, r.bytes, ISCURR), 0) << iserrno;
    EXPECT_EQ(r.name(), "g");
    EXPECT_EQ(isclose(other), 0);
}

TEST(IsamGrowth, IndexFileGrowsBeyondItsFirstMap)
{
    kd_test::ScratchDir dir;
    std::string name = dir / "big";
    constexpr int kLen = 400;
    keydesc id{};
    id.k_nparts = 1;
    id.k_part[0] = keypart{0, 4, LONGTYPE};
    auto wide = [](int16_t start) {
        keydesc k{};
        k.k_flags = ISDUPS;
        k.k_nparts = 1;
        k.k_part[0] = keypart{start, 120, CHARTYPE};
        return k;
    };
    int fd = isbuild(name.c_str(), kLen, &id, ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    for (int16_t start : {4, 124}) {
        keydesc k = wide(start);
        ASSERT_EQ(isaddindex(fd, &k), 0) << iserrno;
    }
    int early = isopen(name.c_str(), ISINPUT | ISMANULOCK);
    ASSERT_GE(early, 0);

    // Keys that differ early so that the pages of the wide indexes fill.
    auto record = [](int32_t n) {
        std::vector<char> r(kLen, 0);
        for (int i = 0; i < 4; ++i)
            r[size_t(i)] = char(uint32_t(n) >> (24 - 8 * i));
        uint32_t x = uint32_t(n) * 2654435761u;
        for (int i = 4; i < kLen; ++i, x = x * 1103515245u + 12345u)
            r[size_t(i)] = char(x >> 24);
        return r;
    };
    struct stat st {
    };
    int32_t count = 0;
    // The second half in one transaction, whose map grows between its own commits.
    bool in_transaction = false;
    while (stat((name + ".idx").c_str(), &st) == 0 && st.st_size < (off_t(24) << 20)) {
        if (!in_transaction && st.st_size >= (off_t(12) << 20)) {
            ASSERT_EQ(isbegin(fd), 0) << iserrno;
            in_transaction = true;
        }
        for (int i = 0; i < 1000; ++i, ++count)
            ASSERT_EQ(iswrite(fd, record(count).data()), 0) << iserrno << " at " << count;
    }
    ASSERT_TRUE(in_transaction);
    ASSERT_EQ(iscommit(fd), 0) << iserrno;
    std::vector<char> r(kLen);
    ASSERT_EQ(isread(early, r.data(), ISLAST), 0) << iserrno;
    EXPECT_EQ(r, record(count - 1));
    keydesc third = wide(244);
    ASSERT_EQ(isaddindex(fd, &third), 0) << iserrno;
    ASSERT_EQ(isstart(early, &third, 0, r.data(), ISFIRST), 0) << iserrno;
    int32_t walked = 0;
    while (isread(early, r.data(), ISNEXT) == 0)
        ++walked;
    EXPECT_EQ(iserrno, EENDFILE);
    EXPECT_EQ(walked, count);
    isclose(early);
    isclose(fd);
}

// The steps the catalog takes: a compound key searched by a prefix, a next
// match from a record made current by its id, a return by record number,
// and writes made while positioned in another index.
TEST(IsamCatalog, SearchesByPrefixNextMatchAndRecordNumber)
{
    kd_test::ScratchDir dir;
    std::string name = dir / "volumes";
    constexpr int kLen = 128;
    keydesc oid{}, vid{}, loc{};
    oid.k_nparts = 1;
    oid.k_part[0] = keypart{0, 4, LONGTYPE};
    vid.k_flags = ISDUPS | COMPRESS;
    vid.k_nparts = 2;
    vid.k_part[0] = keypart{4, 32, STRINGTYPE};
    vid.k_part[1] = keypart{100, 4, LONGTYPE};
    loc.k_flags = ISDUPS | COMPRESS;
    loc.k_nparts = 1;
    loc.k_part[0] = keypart{36, 16, CHARTYPE};
    int fd = isbuild(name.c_str(), kLen, &oid, ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    ASSERT_EQ(isaddindex(fd, &vid), 0);
    ASSERT_EQ(isaddindex(fd, &loc), 0);

    struct Vol {
        char b[kLen] = {};
        Vol(int32_t id = 0, const char *v = "", int32_t t = 0, char l = 0)
        {
            for (int i = 0; i < 4; ++i) {
                b[i] = char(uint32_t(id) >> (24 - 8 * i));
                b[100 + i] = char(uint32_t(t) >> (24 - 8 * i));
            }
            std::strncpy(b + 4, v, 31);
            std::memset(b + 36, l, 16);
        }
        int id() const { return (uint8_t(b[2]) << 8) | uint8_t(b[3]); }
    };
    // Record numbers 1..5.
    const Vol vols[] = {{100, "VOL1", 5, 'a'},
                        {101, "VOL10", 1, 'b'},
                        {102, "VOL1", 3, 'a'},
                        {103, "VOL2", 1, 'a'},
                        {104, "VOL1", 9, 'b'}};
    for (const Vol &v : vols)
        ASSERT_EQ(iswrite(fd, v.b), 0);

    // Item 1: the volume id alone, the first 32 bytes of the key. The short
    // id does not match a longer one that begins with it.
    Vol v(0, "VOL1");
    ASSERT_EQ(isstart(fd, &vid, 32, v.b, ISFIRST), 0);
    ASSERT_EQ(isread(fd, v.b, ISEQUAL), 0);
    EXPECT_EQ(v.id(), 102);
    isfdstate st{};
    ASSERT_EQ(isfdmap(fd, &st), 0);
    EXPECT_EQ(st.fs_curindex, 2);
    EXPECT_EQ(st.fs_keylen, 32);
    EXPECT_EQ(st.fs_currec, 3);
    // Item 17: id and time, the whole key.
    Vol exact(0, "VOL1", 9);
    ASSERT_EQ(isstart(fd, &vid, 0, exact.b, ISCURR), 0);
    ASSERT_EQ(isread(fd, exact.b, ISEQUAL), 0);
    EXPECT_EQ(exact.id(), 104);
    Vol none(0, "VOL1", 4);
    EXPECT_EQ(isread(fd, none.b, ISEQUAL), -1);
    EXPECT_EQ(iserrno, ENOREC);

    // Next match: make oid 100 current by key 0, then go on in key 1.
    Vol cur(100);
    ASSERT_EQ(isstart(fd, &oid, 0, cur.b, ISFIRST), 0);
    ASSERT_EQ(isread(fd, cur.b, ISEQUAL), 0);
    ASSERT_EQ(isstart(fd, &vid, 32, cur.b, ISCURR), 0);
    ASSERT_EQ(isfdmap(fd, &st), 0);
    EXPECT_EQ(st.fs_currec, 1) << "a current-mode start keeps the record";
    ASSERT_EQ(isread(fd, cur.b, ISNEXT), 0);
    EXPECT_EQ(cur.id(), 104);
    ASSERT_EQ(isread(fd, cur.b, ISNEXT), 0);
    EXPECT_EQ(cur.id(), 101) << "the next record no longer matches";

    // Back to a record by its number, and on in the current index.
    ASSERT_EQ(isgoto(fd, 3), 0);
    ASSERT_EQ(isread(fd, cur.b, ISCURR), 0);
    EXPECT_EQ(cur.id(), 102);
    ASSERT_EQ(isread(fd, cur.b, ISNEXT), 0);
    EXPECT_EQ(cur.id(), 100);

    // Duplicates of a raw key from the first, in the order written.
    Vol at(0, "", 0, 'a');
    ASSERT_EQ(isstart(fd, &loc, 0, at.b, ISGTEQ), 0);
    int seen[3];
    for (int &id : seen) {
        ASSERT_EQ(isread(fd, at.b, ISNEXT), 0);
        id = at.id();
    }
    EXPECT_EQ(std::vector<int>(seen, seen + 3), (std::vector<int>{100, 102, 103}));

    // A new record written current, then rewritten to another key while the
    // file reads by key 1: the scan goes on from its new place.
    Vol added(105, "VOL0", 1, 'c');
    ASSERT_EQ(isstart(fd, &vid, 0, added.b, ISFIRST), 0);
    ASSERT_EQ(iswrcurr(fd, added.b), 0);
    EXPECT_EQ(isrecnum, 6);
    ASSERT_EQ(isread(fd, cur.b, ISCURR), 0);
    EXPECT_EQ(cur.id(), 105);
    Vol moved(105, "VOL2", 0, 'c');
    ASSERT_EQ(isrewcurr(fd, moved.b), 0);
    ASSERT_EQ(isread(fd, cur.b, ISNEXT), 0);
    EXPECT_EQ(cur.id(), 103);
    EXPECT_EQ(isread(fd, cur.b, ISNEXT), -1);
    EXPECT_EQ(iserrno, EENDFILE);
    isclose(fd);
}

// iserrno belongs to the thread; threads may share one open table.
TEST(IsamThreads, ErrorNumbersArePerThreadAndCallsMayInterleave)
{
    kd_test::ScratchDir dir;
    std::string name = dir / "threads";
    keydesc id = id_key();
    int fd = isbuild(name.c_str(), kRecLen, &id, ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    Rec missing(7);
    ASSERT_EQ(isread(fd, missing.bytes, ISEQUAL), -1);
    ASSERT_EQ(iserrno, ENOREC);
    int other = -1;
    std::thread([&] { other = iserrno; }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(iserrno, ENOREC);

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([fd, t] {
            for (int i = 0; i < 200; ++i) {
                Rec r(t * 1000 + i, "t" + std::to_string(t * 1000 + i), t);
                if (iswrite(fd, r.bytes) != 0) ADD_FAILURE() << iserrno;
            }
        });
    for (std::thread &w : writers)
        w.join();
    EXPECT_EQ(walk_index(fd, id).size(), 800u);
    EXPECT_EQ(live_slots(name, kRecLen).size(), 800u);
    isclose(fd);
}

// A scan reads ahead; what another open of the table changes meanwhile, in
// this process or another, is what the scan's next reads return.
KD_TEST_HELPER(isam_move_record)
{
    int fd = isopen(argv[0], ISINOUT | ISMANULOCK);
    Rec key(std::atoi(argv[1]));
    if (fd < 0 || isread(fd, key.bytes, ISEQUAL) != 0) return 1;
    Rec moved(std::atoi(argv[2]), "moved", 0);
    if (isrewcurr(fd, moved.bytes) != 0) return 2;
    return isclose(fd) == 0 ? 0 : 3;
}

TEST(IsamScan, ChangesByOtherOpensReachAScanThatReadAhead)
{
    kd_test::ScratchDir dir;
    std::string name = dir / "scan";
    keydesc id = id_key();
    int fd = isbuild(name.c_str(), kRecLen, &id, ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    for (int i = 1; i <= 40; ++i) {
        Rec r(i, "r" + std::to_string(i), 0);
        ASSERT_EQ(iswrite(fd, r.bytes), 0);
    }
    int other = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(other, 0);
    Rec r;
    ASSERT_EQ(isstart(fd, &id, 0, r.bytes, ISFIRST), 0);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(isread(fd, r.bytes, ISNEXT), 0);
    EXPECT_EQ(r.id(), 3);

    // Another open in this process moves 4 to the end; another process moves
    // 6 and 8 there too. Each was read ahead where it stood.
    Rec k(4);
    ASSERT_EQ(isread(other, k.bytes, ISEQUAL), 0);
    Rec four(104, "four", 0);
    ASSERT_EQ(isrewcurr(other, four.bytes), 0);
    const struct {
        const char *from, *to;
    } moves[] = {{"6", "106"}, {"8", "108"}};
    for (const auto &m : moves) {
        kd_test::HelperResult h = kd_test::run_helper("isam_move_record", {name, m.from, m.to});
        ASSERT_TRUE(kd_test::exited_with(h.status, 0)) << h.output;
    }
    std::vector<int32_t> seen;
    while (isread(fd, r.bytes, ISNEXT) == 0)
        seen.push_back(r.id());
    EXPECT_EQ(iserrno, EENDFILE);
    std::vector<int32_t> want;
    for (int i = 5; i <= 40; ++i)
        if (i != 6 && i != 8) want.push_back(i);
    for (int i : {104, 106, 108})
        want.push_back(i);
    EXPECT_EQ(seen, want);
    isclose(other);
    isclose(fd);
}

} // namespace
