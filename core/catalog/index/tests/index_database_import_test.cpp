// The ascii index import: what a file builds, the line rules, and the
// input it refuses.
#include "core/catalog/index/tests/support/import_test_support.h"

#include <fstream>
#include <string>
#include <vector>

namespace
{

using kd_test::example_lines;
using kd_test::ImportTest;
using kd_test::lines;
using kd_test::ndmp_inodes;
using kd_test::ndmp_paths;

using ImportLines = std::vector<std::string>;

/* The example with its lines from index at replaced by what. */
ImportLines with(ImportLines base, size_t at, const ImportLines &what, size_t replace = 0)
{
    // Removes replace entries starting at index at, so that what can take their place. With the
    // default replace of 0 nothing is removed and this is a plain insertion. at + replace must not
    // go past the end of base.
    base.erase(base.begin() + static_cast<long>(at),
               base.begin() + static_cast<long>(at + replace));
    // The position is worked out afresh because erase invalidates iterators from the erased place
    // on. An at equal to the size appends, which is what with(header(), 6, ...) relies on.
    base.insert(base.begin() + static_cast<long>(at), what.begin(), what.end());
    return base;
}

/* The example's header up to and with its include line. */
ImportLines header(const std::string &include = "i/data")
{
    // There are six entries, so 6 is the index just past the header that the callers of with()
    // use.
    return {"F2", "@VOL001", "f1", "t1700000000", ":client1", include};
}

// Imports the example twice into one database. The first run is checked through the stored section
// record, the tree and one stat record; the second must leave the tree and the number of slots as
// they were.
TEST_F(ImportTest, ExampleBuildsSectionTreeAndStat)
{
    EXPECT_EQ(import(example_lines()), 0);

    qix__arch_rec *r = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__read_arch(fh_, 0, &r, &err)) << std::hex << err;
    EXPECT_EQ(r->rec_version, QIX_ARCH_VERSION);
    EXPECT_EQ(r->import_state, QIX_ARCH_IMPORTED);
    EXPECT_EQ(r->upd_op, QIX_UPD_IMPORT);
    EXPECT_STREQ(r->volume_id, "VOL001");
    EXPECT_STREQ(r->volume_tag, "TAG1");
    EXPECT_STREQ(r->version_text, "1.0");
    EXPECT_STREQ(r->device, "/dev/nst0");
    EXPECT_EQ(r->ctime, 1700000000u);
    // The record numbers its section from 1, although it was read with index 0.
    EXPECT_EQ(r->section, 1);
    EXPECT_EQ(r->sorted, 1);
    ASSERT_NE(r->inclusions, nullptr);
    EXPECT_STREQ(r->inclusions->path, "/data");
    EXPECT_EQ(r->inclusions->level, 0);
    EXPECT_EQ(r->inclusions->next, nullptr);
    qix__free_arch(r);

    // In the picture, the hex byte after a name has bit 01 for a directory and bit 02 for an entry
    // with stat data, whose size and node follow the colon. So a(0a):100/0 is a file of 100 bytes
    // with node 0, and braces enclose what a directory holds.
    const std::string expected = "/(01){data(09){a(0a):100/0 d(09){b(08)}}}";
    EXPECT_EQ(tree(), expected);
    qix__dir_h *data = dir_at({"/", "data"});
    qix__stat_data s;
    ASSERT_TRUE(stat_of(data, "a", 0, &s));
    EXPECT_EQ(s.size_lo, 100u);
    // 0x81A4 is octal 100644: a regular file with permissions rw-r--r--.
    EXPECT_EQ(s.mode, 0x81A4);
    EXPECT_EQ(s.mtime, 1700000000);
    qix__free_dir(data, nullptr);

    /* the same file again finds its section and adds nothing; this time
       the phases are timed */
    qix__do_timing = 1;
    // Cleared so that the count of 1 below can come from the second run alone.
    cap_.trace.clear();
    EXPECT_EQ(import(example_lines()), 0);
    // The switch is global, so left on it would also time imports made later in this process.
    qix__do_timing = 0;
    EXPECT_NE(cap_.out.find("Pass 2 file scanner"), std::string::npos) << cap_.out;
    EXPECT_EQ(traced("Pass 2 % complete: 100%"), 1);
    qix__imrec *map = nullptr;
    ASSERT_TRUE(qix__read_amap(fh_, &map, &err));
    // A second section for the same file would have taken another slot.
    EXPECT_EQ(qix__amap_slots(map), 1);
    EXPECT_EQ(tree(), expected);
    EXPECT_EQ(qix__upd_op, QIX_UPD_NONE);
}

// The section record is already stored when pass 2 fails, so it can be read although import
// returned an error. It is told from a finished one by import_state 0 and by QIX_UPD_MADE standing
// beside QIX_UPD_IMPORT; the finished example above has QIX_ARCH_IMPORTED and QIX_UPD_IMPORT
// alone.
TEST_F(ImportTest, SectionStoredBetweenThePassesStaysUnfinishedWhenPass2Fails)
{
    /* a bad position is only found in pass 2 */
    EXPECT_EQ(import(with(example_lines(), 16, {"pxxxxxxxxxxxx"})), QIX_ERR_BAD_POSITION);
    qix__arch_rec *r = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__read_arch(fh_, 0, &r, &err));
    EXPECT_EQ(r->import_state, 0);
    EXPECT_EQ(r->upd_op, QIX_UPD_IMPORT | QIX_UPD_MADE);
    qix__free_arch(r);
}

TEST_F(ImportTest, LineRules)
{
    // The limit is 1024 characters without the newline. "#" plus the whole name makes 1025 and is
    // refused; "#" plus the 1023 characters left by substr(1) makes 1024 and passes.
    std::string long_name(1024, 'n');
    struct Case {
        const char *what;
        std::string text;
        int err;
        const char *trace;
    } cases[] = {
        {"F0 alone", "F0\n", QIX_ERR_INCOMPLETE, nullptr},
        {"empty file", "", QIX_ERR_INCOMPLETE, nullptr},
        {"F3", "F3\n", QIX_ERR_FORMAT_TOO_NEW, nullptr},
        {"1025 characters", "F2\n" + std::string("#") + long_name + "\n", QIX_ERR_IMPORT_STRUCTURE,
         "not properly terminated"},
        {"1024 characters", "F2\n" + long_name.substr(1).insert(0, "#") + "\n", 0, nullptr},
        {"no newline", "F2\nV1.0", QIX_ERR_IMPORT_STRUCTURE, "line 2 not properly terminated"},
        {"unknown type", "F2\nQx\n", QIX_ERR_IMPORT_STRUCTURE,
         "Unrecognized first character 'Q' at line 2"},
        {"include before volume", "F2\ni/data\n", QIX_ERR_NO_VOLUME_ID, nullptr},
    };
    // The cases hand over raw text rather than a list of lines, so that a missing last newline can
    // be expressed. They share one database, and the trace is cleared each time so that a message
    // is counted for its own case.
    for (const Case &c : cases) {
        cap_.trace.clear();
        EXPECT_EQ(import(c.text), c.err) << c.what;
        if (c.trace != nullptr) {
            EXPECT_EQ(traced(c.trace), 1) << c.what;
        }
    }
}

TEST_F(ImportTest, NestingLimit)
{
    // The accepted depth comes first and builds the tree that is measured below; the import one
    // level deeper follows on the same database. "+/" counts as one level, so levels - 1 "+d"
    // lines complete the number.
    for (int levels : {QIX_IXF_MAX_LEVELS, QIX_IXF_MAX_LEVELS + 1}) {
        /* the levels of the include path count: "/" is the first */
        ImportLines ls = header();
        ls.push_back("+/");
        for (int k = 1; k < levels; ++k)
            ls.push_back("+d");
        ls.push_back(" f");
        // One "-" for each "+" line, "+/" included.
        for (int k = 0; k < levels; ++k)
            ls.push_back("-");
        EXPECT_EQ(import(ls), levels == QIX_IXF_MAX_LEVELS ? 0 : QIX_ERR_NESTED_TOO_DEEP) << levels;
    }
    // Measured after both imports, so a level left behind by the refused one would show up here as
    // well.
    qix__dir_h *d = dir_at({"/", "data"});
    int depth = 0;
    // Each turn reads the child before freeing its parent and then counts the parent. A failed
    // read leaves sub null and ends the loop, so depth is the number of directories from "data"
    // down, without "/".
    while (d != nullptr) {
        // qix__read_subdir takes the name as a writable char pointer, hence a string of its own
        // instead of a literal.
        std::string name = "d";
        qix__dir_h *sub = nullptr;
        int err = 0;
        if (!qix__read_subdir(d, name.data(), 0, &sub, nullptr, nullptr, &err)) sub = nullptr;
        qix__free_dir(d, nullptr);
        d = sub;
        ++depth;
    }
    EXPECT_EQ(depth, QIX_IXF_MAX_LEVELS - 1); /* "data" and 509 "d" below it */
}

TEST_F(ImportTest, EscapesMarkersAndErrorTexts)
{
    ImportLines ls = header();
    // In the file the first two names read a\\b and a\nb, which stand for a backslash and a
    // newline. After the V2.0 line everything is passed over until a usable volume line: " hidden"
    // adds no name, and neither the Q line nor the volume with a tab fails the import. "@VOL002"
    // then starts the second section, which gives its include and path again from "/".
    ImportLines body = {"+/",
                        "+data",
                        " a\\\\b",
                        " a\\nb",
                        "V2.0,ZYXWVUTS",
                        " hidden",
                        "Qnot even a line type",
                        "@\tbad volume",
                        "@VOL002",
                        "i/data",
                        "+/",
                        "+data",
                        "ebroken",
                        "#cannot read",
                        "=x",
                        "-",
                        "Ey",
                        "#no access",
                        " z",
                        "#a comment",
                        "-"};
    ls.insert(ls.end(), body.begin(), body.end());
    EXPECT_EQ(import(ls), 0);
    // Names come back in byte order, so the newline (0x0A) sorts before the backslash (0x5C). Bit
    // 04 marks an entry with an error and "+" the "=" mark. "=x" descends and needs its "-",
    // whereas "Ey" makes a directory without entering it, so z is its sibling.
    EXPECT_EQ(tree(), "/(01){data(09){a\nb(08) a\\b(08) broken(0c) x+(09){} y(0d){} z(08)}}");

    qix__dir_h *data = dir_at({"/", "data"});
    char text[64];
    int err = 0;
    // A "#" line is an error text when it follows an "e" or "E" line and a mere comment elsewhere.
    // That is why z, which also has a "#" line after it, must give an empty text.
    for (auto [name, expected] :
         {std::pair{"broken", "cannot read"}, {"y", "no access"}, {"z", ""}}) {
        qix__dir_rec c;
        qix__dir_rec_init(&c, data);
        int found = 0;
        ASSERT_TRUE(qix__search_int(&c, name, &found, &err) && found) << name;
        EXPECT_TRUE(qix__read_error_text(&c, nullptr, 1, text, sizeof text, &err));
        EXPECT_STREQ(text, expected) << name;
        qix__dir_rec_term(&c);
    }
    qix__free_dir(data, nullptr);

    /* the second section holds the "=" mark; the first does not */
    qix__arch_rec *r = nullptr;
    ASSERT_TRUE(qix__read_arch(fh_, 1, &r, &err));
    EXPECT_EQ(r->dir_marker, 1);
    EXPECT_STREQ(r->version_text, "2.0");
    qix__free_arch(r);
    ASSERT_TRUE(qix__read_arch(fh_, 0, &r, &err));
    EXPECT_EQ(r->dir_marker, 0);
    qix__free_arch(r);
}

TEST_F(ImportTest, SortedFilesKeepPositionsUnsortedOnesDoNot)
{
    ImportLines sorted = header();
    // Each "p" line belongs to the name that follows it. The picture shows it as @0/0 in front of
    // a and of b.
    ImportLines body = {"+/", "+data", "p0102030405060708", " a", "p1112131415161718", "+b", " c",
                        "-",  "-"};
    sorted.insert(sorted.end(), body.begin(), body.end());
    EXPECT_EQ(import(sorted), 0);
    EXPECT_EQ(tree(), "/(01){data(09){@0/0 a(08) @0/0 b(09){c(08)}}}");
    EXPECT_EQ(traced("FOUND UNSORTED!"), 0);

    // Another volume, time and include path make this a second section, read below with index 1. b
    // comes before a, which breaks the order.
    ImportLines unsorted = {"F2",      "@VOL009", "f1",     "t1700000999",       ":client1",
                            "i/other", "+/",      "+other", "p0102030405060708", " b",
                            " a",      "-"};
    EXPECT_EQ(import(unsorted), 0);
    EXPECT_EQ(traced("FOUND UNSORTED! (\"a\" < \"b\")"), 1);
    qix__dir_h *other = dir_at({"/", "other"});
    ASSERT_NE(other, nullptr);
    // The "p" line before b has left no @ entry, and the names are stored in order although the
    // file had them reversed.
    EXPECT_EQ(picture(other), "a(08) b(08)");
    qix__free_dir(other, nullptr);
    qix__arch_rec *r = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__read_arch(fh_, 1, &r, &err));
    EXPECT_EQ(r->sorted, 0);
    qix__free_arch(r);
}

TEST_F(ImportTest, ContinuationSectionJoinsTheAncestorsMaps)
{
    ImportLines ls = header();
    // The volume changes while /data/d is open, and no include or "+" lines follow it. So " b"
    // still lands in d, and after "-" " c" lands in data, both in the second section.
    ImportLines body = {"+/", "+data", "+d", " a", "@VOL002", " b", "-", " c", "-"};
    ls.insert(ls.end(), body.begin(), body.end());
    EXPECT_EQ(import(ls), 0);
    qix__arch_rec *r = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__read_arch(fh_, 1, &r, &err));
    EXPECT_EQ(r->section, 2);
    ASSERT_NE(r->inclusions, nullptr);
    EXPECT_STREQ(r->inclusions->path, "/data"); /* the inclusion goes on */
    qix__free_arch(r);

    /* data and d hold both sections; "d" is referred to by both, "a" by the
       first only, "b" and "c" by the second */
    for (const ImportLines &path : {ImportLines{"/", "data"}, ImportLines{"/", "data", "d"}}) {
        // Both directories were open at the change, so each map must give image 0 the lamx 0 and
        // image 1 the lamx 1.
        qix__dir_h *h = dir_at(path);
        int lamx = -1;
        EXPECT_TRUE(qix__amx_in_amap(h, 0, &lamx, &err));
        EXPECT_EQ(lamx, 0);
        EXPECT_TRUE(qix__amx_in_amap(h, 1, &lamx, &err));
        EXPECT_EQ(lamx, 1);
        qix__free_dir(h, nullptr);
    }
    EXPECT_EQ(tree(), "/(01){data(09){c(08) d(09){a(08) b(08)}}}");
    qix__dir_h *data = dir_at({"/", "data"});
    qix__dir_rec c;
    qix__dir_rec_init(&c, data);
    int found = 0;
    ASSERT_TRUE(qix__search_int(&c, "d", &found, &err) && found);
    unsigned char *aref = qix__aref(&c);
    ASSERT_NE(aref, nullptr);
    // lamx 0 is the top bit, 0x80, and lamx 1 the next, 0x40; together they give 0xC0. An entry of
    // the second section alone, such as c, has 0x40.
    EXPECT_EQ(aref[1], 0xC0); /* lamx 0 and 1 */
    // The cursor stands at "d" and "c" sorts before it, so the search has to begin again from the
    // front.
    qix__dir_rec_rewind(&c, &err);
    ASSERT_TRUE(qix__search_int(&c, "c", &found, &err) && found);
    EXPECT_EQ(qix__aref(&c)[1], 0x40);
    qix__dir_rec_term(&c);
    qix__free_dir(data, nullptr);
}

TEST_F(ImportTest, RefusedInput)
{
    // A "+" and 400 letters make 401 characters. Three such levels give a path of 3 * 401 = 1203;
    // a further line of 1 + 75 reaches 1279 and is refused, while 1 + 74 gives 1278 and passes.
    std::string deep = "+" + std::string(400, 'q');
    struct Case {
        const char *what;
        ImportLines ls;
        int err;
    } cases[] = {
        {"entry before include", {"F2", "@VOL001", " a"}, QIX_ERR_ASCII_NO_PATH},
        /* the path so far and the line (type and name) reach 1279 */
        {"path reaching 1279", with(header(), 6, {deep, deep, deep, " " + std::string(75, 'r')}),
         QIX_ERR_PATH_TOO_LONG},
        {"one short of it",
         with(header(), 6, {deep, deep, deep, " " + std::string(74, 'r'), "-", "-", "-"}), 0},
        {"position without hex", with(header(), 6, {"+/", "+data", "pxxxxxxxxxxxx", " a", "-"}),
         QIX_ERR_BAD_POSITION},
        {"ascent at depth 0", with(header(), 6, {"-"}), QIX_ERR_DIR_UNDERFLOW},
        {"NDMP version 3",
         {"F2", "n3,dump,12345678-1234-1234-1234-123456789abc"},
         QIX_ERR_ASCII_NDMP_VERSION},
        {"NDMP type too long",
         {"F2", "n1,dumpdumpdump,12345678-1234-1234-1234-123456789abc"},
         QIX_ERR_IMPORT_STRUCTURE},
    };
    // All cases run on one database, so the accepted path also shows that the refusals before it
    // do not block a later import.
    for (const Case &c : cases)
        EXPECT_EQ(import(c.ls), c.err) << c.what;
}

TEST_F(ImportTest, NameTypeIsKeptOnceSet)
{
    EXPECT_EQ(import(example_lines()), 0);
    EXPECT_EQ(kd::qix::hdr_byte(fh_, QIX_HDR_NAMETYPE), 1);
    // One entry is exchanged for one, so the later indices stay valid and other[3] can be set
    // directly. The changed volume keeps this from being the same file again.
    ImportLines other = with(example_lines(), 2, {"N3"}, 1);
    other[3] = "@VOL002";
    EXPECT_EQ(import(other), 0);
    EXPECT_EQ(kd::qix::hdr_byte(fh_, QIX_HDR_NAMETYPE), 1);
    // A differing name type does not fail the import: the header keeps the first value, and the
    // conflict is reported in the trace.
    EXPECT_EQ(traced("filesystem nametype differs from that previously set,"), 1);
    EXPECT_EQ(traced("previous (retained) is 1, new (ignored) is 3"), 1);
}

/* ---- NDMP index data ---- */

TEST_F(ImportTest, NdmpPathFormMarksTheDatabaseAndKeepsNodes)
{
    EXPECT_EQ(import(ndmp_paths()), 0);
    EXPECT_EQ(kd::qix::hdr_byte(fh_, QIX_HDR_DB_FLAGS) & QIX_DBF_NDMP, QIX_DBF_NDMP);
    qix__dir_h *vol = dir_at({"/", "vol"});
    int err = 0;
    ASSERT_TRUE(qix__read_stat(vol, &err));
    // The picture of this data shows vol as 09, without stat data of its own, yet its stat block
    // carries the NDMP flag.
    EXPECT_EQ(vol->stat->data[QIX_STAT_FLAGS], QIX_SF_NDMP);
    qix__stat_data s;
    ASSERT_TRUE(stat_of(vol, "d1", 0, &s));
    EXPECT_EQ(s.node_lo, 102u);
    qix__free_dir(vol, nullptr);
    qix__dir_h *d2 = dir_at({"/", "vol", "d2"});
    ASSERT_TRUE(stat_of(d2, "h", 0, &s));
    // The node 0x1234567890 does not fit in 32 bits: 0x12 goes to the high word and 0x34567890 to
    // the low one.
    EXPECT_EQ(s.node_hi, 0x12u);
    EXPECT_EQ(s.node_lo, 0x34567890u);
    qix__free_dir(d2, nullptr);
    qix__arch_rec *r = nullptr;
    ASSERT_TRUE(qix__read_arch(fh_, 0, &r, &err));
    EXPECT_STREQ(r->ndmp_type, "dump");
    EXPECT_EQ(r->edcf_uuid[0], 0x12);
    qix__free_arch(r);
    int close_err = 0;
    // Closed before the file is read, so that the flag is checked in the stored bytes and not just
    // through the open handle. fh_ is cleared because the handle is gone.
    ASSERT_TRUE(qix__close(fh_, &close_err));
    fh_ = nullptr;
    std::ifstream f(path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes[QIX_HDR_DB_FLAGS], 1);
}

TEST_F(ImportTest, NdmpInodeFormBuildsWhatThePathFormBuilds)
{
    EXPECT_EQ(import(ndmp_paths()), 0);
    std::string by_paths = tree();
    int err = 0;
    ASSERT_TRUE(qix__close(fh_, &err));
    fh_ = nullptr;
    std::string other = dir_ / "other.cur";
    // A new database, so that the second tree can come from the inode form alone.
    fh_ = fresh_db(other, QIX_O_READWRITE);
    EXPECT_EQ(import(ndmp_inodes()), 0);
    EXPECT_EQ(tree(), by_paths);
    // The picture shows just the low word of a node: 878082192 is 0x34567890, from h's node
    // 0x1234567890.
    EXPECT_EQ(by_paths, "/(01){vol(09){a1(0a):10/101 d1(0b):0/102{g(0a):20/103} "
                        "d2(0b):0/104{h(0a):30/878082192}}}");
}

TEST_F(ImportTest, NdmpRefusals)
{
    // Index 11 holds the stat line that the next "S" line needs. Putting a line before it tests
    // "-" and "+" in inode form; replacing it with nothing leaves "S" without its stat, and
    // replacing it with node 999 names an inode the data does not have.
    struct Case {
        const char *what;
        ImportLines ls;
        int err;
    } cases[] = {
        {"ascent in inode form", with(ndmp_inodes(), 11, {"-"}), QIX_ERR_ASCEND_DESCEND},
        {"descent after D", with(ndmp_inodes(), 11, {"+x"}), QIX_ERR_ASCEND_DESCEND},
        {"S without stat", with(ndmp_inodes(), 11, {}, 1), QIX_ERR_STAT_NOT_FOUND},
        {"S of unknown inode", with(ndmp_inodes(), 11, {"s0,0,0,40755,1700000000,999"}, 1),
         QIX_ERR_NDMP_NO_INODE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(import(c.ls), c.err) << c.what;

    /* NDMP data into a database that holds other sections */
    int err = 0;
    // The ordinary section has to be imported first: the same NDMP data is accepted by an empty
    // database.
    ASSERT_TRUE(qix__close(fh_, &err));
    fh_ = fresh_db(dir_ / "plain.cur", QIX_O_READWRITE);
    EXPECT_EQ(import(example_lines()), 0);
    EXPECT_EQ(import(ndmp_paths()), QIX_ERR_ASCII_TYPE);
}

} // namespace

namespace
{

TEST_F(ImportTest, NdmpDirectoriesNamedInALoopAreReadOnce)
{
    /* d2 names d1 again, and d1 names d2: each is read once */
    ImportLines ls = ndmp_inodes();
    // Each added name is a pair, the stat line with the node as its last field and then "S" with
    // the name. 102 is d1 and 104 is d2, so without the rule the two would go on opening each
    // other.
    ls.insert(ls.begin() + 15 + 3, {"s0,0,0,40755,1700000000,102", "Sback"}); /* after " h" */
    ls.insert(ls.end(), {"s0,0,0,40755,1700000000,104", "Sagain"});
    EXPECT_EQ(import(ls), 0);
    qix__dir_h *d2 = dir_at({"/", "vol", "d2"});
    ASSERT_NE(d2, nullptr);
    // back carries the stat data of node 102 but stays empty, as that directory is read under its
    // other name.
    EXPECT_EQ(picture(d2), "back(0b):0/102{} h(0a):30/878082192");
    qix__free_dir(d2, nullptr);
}

} // namespace

namespace
{

TEST_F(ImportTest, SectionsKeepTheIdsTheirStatUsesAndTheInclusionDetails)
{
    // All user and group lines come before the first volume, so the import must share them out
    // itself. The stat lines decide: "s1000,51" in the first section takes alice and wheel,
    // "s1001,50" in the second takes bob and staff.
    ImportLines ls = {"F2",        "u1000,alice", "u1001,bob", "g50,staff",
                      "g51,wheel", "@VOL001",     "f1",        "t1700000000",
                      "T-1",       "b64",         "l2",        ":client1",
                      "i/data",    "a2",          "Ix1f",      "P1,1690000000",
                      "P11,5",     "+/",          "+data",     "s1000,51,1,100644,1",
                      " a",        "-",           "@VOL002",   "s1001,50,1,100644,1",
                      " b"};
    EXPECT_EQ(import(ls), 0);
    int err = 0;
    std::vector<std::string> seen;
    for (int amx = 0; amx < 2; ++amx) {
        qix__arch_rec *r = nullptr;
        ASSERT_TRUE(qix__read_arch(fh_, amx, &r, &err)) << amx;
        std::string ids;
        // The ids are joined into one string per section, so an id too many fails the comparison
        // as surely as a missing one.
        for (qix__ug_ent *e = r->users; e != nullptr; e = e->next)
            ids += "u" + std::to_string(e->id) + e->name + " ";
        for (qix__ug_ent *e = r->groups; e != nullptr; e = e->next)
            ids += "g" + std::to_string(e->id) + e->name + " ";
        seen.push_back(ids);
        if (amx == 0) {
            EXPECT_EQ(r->vol_ctime, 1700000000u); /* negative: the image's time */
            EXPECT_EQ(r->blocking, 64);
            EXPECT_EQ(r->level, 2);
            ASSERT_NE(r->inclusions, nullptr);
            EXPECT_EQ(r->inclusions->level, 2);
            // The text x1f is read as hexadecimal.
            EXPECT_EQ(r->inclusions->fsid, 0x1fu);
            EXPECT_EQ(r->inclusions->prev_dates[1], 1690000000u);
        }
        qix__free_arch(r);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"u1000alice g51wheel ", "u1001bob g50staff "}));
}

} // namespace
