/* Removal of the index data of removed and incomplete sections: what goes,
 * what stays and moves to its new lamx, the counters, and a stopped walk. */
#include <string>
#include <vector>

#include "core/catalog/index/tests/support/import_test_support.h"

namespace
{

using kd_test::ImportTest;
using kd_test::read_file;

/* One section's index file: "data" holding a (with an error text),
 * d/b, an empty directory "kept" and, with extra, names only it has. */
std::vector<std::string> fdd_section(const std::string &volume, const std::string &time, bool extra,
                                     const std::string &size)
{
    // The volume is also part of the error text of a, so a test can tell whose text has survived.
    std::vector<std::string> ls = {"F2",  "V1.0",     "N1",          "@" + volume,
                                   "f1",  "t" + time, "T" + time,   "l0",
                                   ":client1", "d/dev/nst0", "i/data", "a0",
                                   "+/", "+data", "p000000000001", "s0,0," + size + ",100644,1700000000",
                                   "ea", "#no access " + volume, "+d", " b", "-", "+kept"};
    // kept is still open at this point, so x lies inside it, and kept is empty only without extra.
    // The "-" below closes it, and onlyA and z then go into data.
    if (extra) ls.insert(ls.end(), {"p000000000002", " x"});
    ls.push_back("-");
    if (extra) ls.insert(ls.end(), {"+onlyA", " y", "-", "s0,0,7,100644,1700000000", " z"});
    ls.push_back("-");
    return ls;
}

// The two sections differ in size, time and error text, and all names of kB are also in kA.
// Removing kA must therefore drop some names and keep the shared ones with the values of kB.
const std::vector<std::string> kA = fdd_section("VOLA", "1700000000", true, "100");
const std::vector<std::string> kB = fdd_section("VOLB", "1700100000", false, "200");

class FddTest : public ImportTest
{
  protected:
    /* The tree of a database that imported only ls. */
    std::string tree_of(const std::vector<std::string> &ls)
    {
        // import() and tree() work on fh_, so the reference database takes its place for a while.
        // The checks in between do not return early, so the handle under test is put back even
        // when one fails.
        qix__fh *keep = fh_;
        fh_ = fresh_db(path("reference" + std::to_string(++references_)), QIX_O_READWRITE);
        EXPECT_EQ(import(ls), 0);
        std::string t = tree();
        int err = 0;
        qix__close(fh_, &err);
        fh_ = keep;
        return t;
    }
    /* Marks the section of amx removed, or its import incomplete. */
    void mark(int amx, bool incomplete)
    {
        // Reads the record, changes one field and adds it again. Getting the same amx back shows
        // that the record was replaced and no new section made.
        qix__arch_rec *rec = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__read_arch(fh_, amx, &rec, &err)) << std::hex << err;
        if (incomplete) rec->import_state = 0;
        else rec->removed = 1;
        int got = -1;
        ASSERT_TRUE(qix__add_archive(fh_, rec, &got, &err)) << std::hex << err;
        EXPECT_EQ(got, amx);
        qix__free_arch(rec);
    }
    std::string amap()
    {
        qix__imrec *map = nullptr;
        int err = 0;
        EXPECT_TRUE(qix__read_amap(fh_, &map, &err));
        return map == nullptr ? "" : std::string(reinterpret_cast<char *>(map->data), map->used_len);
    }
    void expect_consistent()
    {
        int err = 0;
        EXPECT_TRUE(qix__check_db(fh_, QIX_CHECK_DB_CONTENTS, nullptr, &err)) << std::hex << err;
    }
    // Looks up a in /data and reads the text stored for lamx. The buffer starts empty, so a failed
    // read shows as a mismatch in the caller.
    std::string error_text(int lamx)
    {
        qix__dir_h *h = dir_at({"/", "data"});
        qix__dir_rec c;
        qix__dir_rec_init(&c, h);
        int found = 0, err = 0;
        char text[128] = "";
        EXPECT_TRUE(qix__search_int(&c, "a", &found, &err) && found);
        qix__read_error_text(&c, nullptr, lamx, text, sizeof text, &err);
        qix__dir_rec_term(&c);
        qix__free_dir(h, nullptr);
        return text;
    }
    int references_ = 0;
};

TEST_F(FddTest, OnlyWhatTheRemainingSectionsUseStaysUnderItsNewLamx)
{
    // In both cases the section that stays must end up at lamx 0: kB moves down from 1, kA is
    // there already.
    struct Case {
        const char *what;
        int amx;
        bool incomplete;
        const std::vector<std::string> &rest;
        const char *text;
        int deletes;
    } cases[] = {
        {"the first section removed", 0, false, kB, "no access VOLB", 1 /* onlyA */},
        {"the second left incomplete", 1, true, kA, "no access VOLA", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int err = 0;
        qix__close(fh_, &err);
        fh_ = fresh_db(path(std::string("db ") + c.what), QIX_O_READWRITE);
        ASSERT_EQ(import(kA), 0);
        ASSERT_EQ(import(kB), 0);
        mark(c.amx, c.incomplete);
        // Drops what the imports traced, so the counts below concern this removal alone.
        cap_.trace.clear();
        ASSERT_TRUE(qix__free_deleted_data(fh_, 0, &err)) << std::hex << err;
        // The expected tree comes from a database that never saw the other section, which catches
        // leftovers as well as losses.
        EXPECT_EQ(tree(), tree_of(c.rest));
        EXPECT_EQ(error_text(0), c.text);
        qix__arch_rec *rec = nullptr;
        EXPECT_FALSE(qix__read_arch(fh_, c.amx, &rec, &err));
        // The six are the top directory, /, data, d, kept and onlyA. Both cases have both sections
        // imported, so the count is the same.
        EXPECT_EQ(traced("directory reads:        6\n"), 1);
        EXPECT_EQ(traced("directory deletes:      " + std::to_string(c.deletes) + "\n"), 1);
        expect_consistent();
        // Closing and opening again checks the file and not just what the handle holds in memory.
        ASSERT_TRUE(qix__close(fh_, &err));
        fh_ = open_db(path(std::string("db ") + c.what), QIX_O_READWRITE);
        expect_consistent();
    }
}

TEST_F(FddTest, NothingToRemoveReadsOnlyTheArchiveRecords)
{
    int err = 0;
    EXPECT_TRUE(qix__free_deleted_data(fh_, 0, &err)) << "no sections at all";
    ASSERT_EQ(import(kA), 0);
    ASSERT_EQ(import(kB), 0);
    // Writes the control records out first, so the bytes taken here can be compared with those
    // after the call, which is followed by the same write.
    ASSERT_TRUE(qix__write_control(fh_, 0, &err));
    std::string before = read_file(path());
    cap_.trace.clear();
    ASSERT_TRUE(qix__free_deleted_data(fh_, 0, &err)) << std::hex << err;
    EXPECT_EQ(traced("directory reads"), 0);
    ASSERT_TRUE(qix__write_control(fh_, 0, &err));
    EXPECT_EQ(read_file(path()), before);

    std::string t = tree();
    ASSERT_TRUE(qix__free_deleted_data(fh_, 1, &err)) << "the forced walk keeps everything";
    EXPECT_EQ(tree(), t);
    expect_consistent();
}

void abort_at_second_pass(int level, void *arg, const char *text)
{
    // Collects the line as usual, then asks for the stop from inside the walk: rfind at position 0
    // is a test for the start of the text, so the first second-pass line about /data sets the
    // flag.
    kd_test::collect_trace(level, arg, text);
    if (std::string(text).rfind("[p2] /data:", 0) == 0) qix__abort_fdd = 1;
}

TEST_F(FddTest, AStoppedWalkKeepsEveryArchiveRecordAndAConsistentTree)
{
    ASSERT_EQ(import(kA), 0);
    ASSERT_EQ(import(kB), 0);
    mark(0, false);
    std::string map = amap();
    // At this level the walk traces the line that triggers the callback. The level is global and
    // goes back to 1 below.
    qix__finetune_verbose = 4;
    qix__set_wt_callback(0, &cap_, abort_at_second_pass);
    int err = 0;
    // A stopped walk still counts as success; the flag and the trace tell that it was cut short.
    EXPECT_TRUE(qix__free_deleted_data(fh_, 0, &err)) << std::hex << err;
    qix__set_wt_callback(0, &cap_, kd_test::collect_trace);
    qix__finetune_verbose = 1;
    // The callback set 1; the value 2 shows that the walk has noticed the request.
    EXPECT_EQ(qix__abort_fdd, 2);
    EXPECT_EQ(traced("qix__free_deleted_data() aborted in "), 1);
    // The removed section's record has to stay: without it a later call would not know that there
    // is work left.
    EXPECT_EQ(amap(), map);
    qix__arch_rec *rec = nullptr;
    EXPECT_TRUE(qix__read_arch(fh_, 0, &rec, &err));
    qix__free_arch(rec);
    expect_consistent();

    // The flag stays at 2 after a stop and must be reset before the removal is run again.
    qix__abort_fdd = 0;
    ASSERT_TRUE(qix__free_deleted_data(fh_, 0, &err)) << std::hex << err;
    EXPECT_EQ(tree(), tree_of(kB)) << "a later call finishes the work";
    expect_consistent();
}

} // namespace
