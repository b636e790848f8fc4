/* Position lookup: a tree built with the engine's calls for the walk in
 * archive order, and imported NDMP index data with a real position table. */
#include "core/catalog/index/tests/support/dir_test_support.h"
#include "core/catalog/index/tests/support/import_test_support.h"

#include <string>

#include "core/objects/object_repository.h"
#include "platform/files/file_io.h"
#include "core/testsupport/catalog_installation.h"

namespace
{

using kd_test::hex;

qix__pos_rec position(int lamx, int ilx, int n, unsigned char mark)
{
    qix__pos_rec p = {ilx, lamx, n, {}};
    for (int i = 0; i < n; ++i)
        p.bytes[i] = static_cast<unsigned char>(mark + i);
    return p;
}

/* The superdir's map gives amx 100 + k the lamx k. The tree, with the
 * positions before each name:
 *   a (lamx 2 only)
 *   @1/1 P6  @0/1 P1  d/ (a directory in lamx 0, a file in lamx 1)
 *        b
 *        @0/1 P2  @0/2 P3  c
 *        e/  { @0/1 P4  f,  g }
 *        @1/1 P5  h
 *        @0/1 (5 bytes)  k
 *   x (lamx 0 and 1)
 * Pn is 8 bytes from 0x10 * n. */
class PositionLookup : public kd_test::DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        int err = 0;
        int found = 0;
        ASSERT_TRUE(qix__add_name(&c_, "a", 2, nullptr, &err));
        // Every directory keeps its own map, as imported ones do.
        qix__dir_rec_term(&c_);
        ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
        qix__dir_rec_init(&c_, top_);
        ASSERT_TRUE(qix__search_int(&c_, "a", &found, &err) && found);
        add_pos(&c_, position(1, 1, 8, 0x60));
        add_pos(&c_, position(0, 1, 8, 0x10));
        qix__dir_h *d = nullptr;
        ASSERT_TRUE(qix__add_subdir(&c_, "d", 0, nullptr, &d, &err)) << std::hex << err;
        give_map(d, kSlots);
        ASSERT_TRUE(qix__add_name(&c_, "d", 1, nullptr, &err)) << std::hex << err;
        ASSERT_TRUE(qix__add_name(&c_, "x", 0, nullptr, &err));
        ASSERT_TRUE(qix__add_name(&c_, "x", 1, nullptr, &err));

        qix__dir_rec dc;
        qix__dir_rec_init(&dc, d);
        ASSERT_TRUE(qix__add_name(&dc, "b", 0, nullptr, &err));
        add_pos(&dc, position(0, 1, 8, 0x20));
        add_pos(&dc, position(0, 2, 8, 0x30));
        ASSERT_TRUE(qix__add_name(&dc, "c", 0, nullptr, &err));
        qix__dir_h *e = nullptr;
        ASSERT_TRUE(qix__add_subdir(&dc, "e", 0, nullptr, &e, &err));
        give_map(e, kSlots);
        add_pos(&dc, position(1, 1, 8, 0x50));
        ASSERT_TRUE(qix__add_name(&dc, "h", 0, nullptr, &err));
        add_pos(&dc, position(0, 1, 5, 0x70));
        ASSERT_TRUE(qix__add_name(&dc, "k", 0, nullptr, &err));
        qix__dir_rec_term(&dc);

        qix__dir_rec ec;
        qix__dir_rec_init(&ec, e);
        add_pos(&ec, position(0, 1, 8, 0x40));
        ASSERT_TRUE(qix__add_name(&ec, "f", 0, nullptr, &err));
        ASSERT_TRUE(qix__add_name(&ec, "g", 0, nullptr, &err));
        qix__dir_rec_term(&ec);

        ASSERT_TRUE(qix__write_dir(e, &err)) << std::hex << err;
        ASSERT_TRUE(qix__write_dir(d, &err)) << std::hex << err;
        qix__free_dir(e, nullptr);
        qix__free_dir(d, nullptr);
        qix__dir_rec_term(&c_);
        ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
        qix__dir_rec_init(&c_, top_);
    }
    void add_pos(qix__dir_rec *c, const qix__pos_rec &p)
    {
        int err = 0;
        ASSERT_TRUE(qix__add_pos(c, &p, &err)) << std::hex << err;
    }
    /* The directory at names below the superdir, read from the file. */
    qix__dir_h *dir(std::initializer_list<const char *> names)
    {
        int err = 0;
        qix__dir_h *h = nullptr;
        EXPECT_TRUE(qix__read_superdir(fh_, &h, &err));
        for (const char *n : names) {
            std::string copy = n;
            qix__dir_h *sub = nullptr;
            EXPECT_TRUE(qix__read_subdir(h, copy.data(), 0, &sub, nullptr, nullptr, &err));
            qix__free_dir(h, nullptr);
            h = sub;
        }
        return h;
    }
    /* The position of name as hex, or "error <hex code>". */
    std::string lookup(std::initializer_list<const char *> path, const char *name, int amx, int ilx)
    {
        qix__dir_h *h = dir(path);
        unsigned char pos[32];
        int len = sizeof pos, err = 0;
        uint32_t lo = 1, hi = 1;
        int ok = qix__find_pos(h, amx, ilx, name, pos, &len, &lo, &hi, &err);
        qix__free_dir(h, nullptr);
        EXPECT_EQ(lo | hi, 0u);
        char code[32];
        std::snprintf(code, sizeof code, "error %x", err);
        return ok ? hex(pos, static_cast<size_t>(len)) : std::string(code);
    }
};

TEST_F(PositionLookup, NamesTakeTheLastPositionBeforeThemInArchiveOrder)
{
    const std::string p1 = "10 11 12 13 14 15 16 17", p2 = "20 21 22 23 24 25 26 27",
                      p3 = "30 31 32 33 34 35 36 37", p4 = "40 41 42 43 44 45 46 47",
                      p6 = "60 61 62 63 64 65 66 67";
    struct Case {
        std::initializer_list<const char *> dir;
        const char *name;
        int amx, ilx;
        std::string expected;
    } cases[] = {
        {{"d"}, "c", 100, 1, p2}, // its own position of that ilx
        {{"d"}, "c", 100, 2, p3},
        {{"d"}, "c", 100, -1, p3}, // the nearest one of any ilx
        {{"d"}, "b", 100, 1, p1},  // the first name: its directory's own
        {{"d", "e"}, "f", 100, 1, p4},
        {{"d", "e"}, "g", 100, 1, p4},
        {{"d"}, "h", 100, 1, p4}, // the last inside the sibling's subtree
        {{"d"}, "k", 100, 1, p4}, // a 5-byte entry is passed over
        {{}, "d", 100, 1, p1},
        {{}, "x", 101, 1, p6}, // d is a directory only in lamx 0
        {{}, "x", 100, -1, "40 41 42 43 44 45 46 47"},
        {{}, "a", 102, -1, "error 20009d38"}, // nothing recorded for lamx 2
        {{}, "a", 100, -1, "error 20009d39"}, // not in that image
        {{"d"}, "zz", 100, -1, "error 20009d14"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lookup(c.dir, c.name, c.amx, c.ilx), c.expected)
            << (c.dir.size() ? *c.dir.begin() : "") << " " << c.name << " " << c.amx << "/"
            << c.ilx;
}

TEST_F(PositionLookup, PresenceAndTheLamxListFollowTheMaps)
{
    qix__dir_h *top = dir({});
    qix__dir_rec c;
    qix__dir_rec_init(&c, top);
    int err = 0, found = 0;
    ASSERT_TRUE(qix__search_int(&c, "d", &found, &err) && found);
    EXPECT_EQ(qix__in_archive(&c, 0), 2);
    EXPECT_EQ(qix__in_archive(&c, 1), 1);
    EXPECT_EQ(qix__in_archive(&c, 2), 0);
    EXPECT_EQ(qix__in_archive(&c, -1), 0);
    EXPECT_EQ(qix__in_archive(&c, 4000), 0);
    qix__dir_rec_term(&c);
    qix__free_dir(top, nullptr);

    qix__dir_h *e = dir({"d", "e"});
    struct Case {
        int amx;
        std::vector<int> lamxs;
    } cases[] = {{103, {3, 3, 3}}, {500, {-1, -1, -1}}};
    for (const Case &k : cases) {
        cvu_num_list *l = nullptr;
        char path[64];
        ASSERT_TRUE(qix__build_lamx_list(e, k.amx, &l, path, sizeof path, &err)) << std::hex << err;
        EXPECT_EQ(std::vector<int>(l->values, l->values + l->count), k.lamxs);
        EXPECT_EQ(std::string(path), "d/e");
        cvu__free_num_list(&l);
    }
    cvu_num_list *l = nullptr;
    char tiny[3];
    EXPECT_FALSE(qix__build_lamx_list(e, 100, &l, tiny, sizeof tiny, &err));
    EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
    EXPECT_EQ(l, nullptr);
    qix__free_dir(e, nullptr);
}

/* NDMP index data imported, its positions in a position table stored as a
 * data object on this host as the administrative server. */
class NdmpPositionLookup : public kd_test::ImportTest
{
  protected:
    void SetUp() override
    {
        ImportTest::SetUp();
        mkdir((dir_.path() + "/inst").c_str(), 0700);
        admin_ = kd_test::make_catalog_installation(dir_.path() + "/inst");
        kd_test::enter_admin_thread();
        qor__init();
    }
    void TearDown() override
    {
        qor__term();
        kd_test::leave_admin_thread();
        ImportTest::TearDown();
    }
    std::string admin_;
};

TEST_F(NdmpPositionLookup, KnownNodesTakeTheirPositionFromTheTable)
{
    const char kTable[] = "5d9e2c11-8a4f-4b3e-9c21-77aa00bb11cc";
    std::vector<std::string> ls = kd_test::ndmp_paths();
    ls[1] += std::string(",") + kTable;
    ASSERT_EQ(import(ls), 0);
    // A second image without EDCF uuid: looked up the ordinary way.
    std::vector<std::string> plain = kd_test::ndmp_paths();
    plain[1] = "n1,dump,00000000-0000-0000-0000-000000000000";
    plain[3] = "t1700000500";
    ASSERT_EQ(import(plain), 0);

    using kd_test::be32;
    auto entry = [](uint64_t node, uint32_t mark) {
        return be32(static_cast<uint32_t>(node >> 32)) + be32(static_cast<uint32_t>(node)) +
               be32(0xabcd0000) + be32(mark);
    };
    std::string t =
        be32(1) + be32(16) + be32(3) + entry(101, 1) + entry(103, 3) + entry(0x1234567890ull, 9);
    std::string dir = admin_ + "/history/position";
    mkdir((admin_ + "/history").c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    kd_test::write_file(dir + "/" + kTable, t);

    qix__dir_h *vol = dir_at({"/", "vol"});
    qix__dir_h *d2 = dir_at({"/", "vol", "d2"});
    int err = 0;
    ASSERT_NE(vol, nullptr);
    ASSERT_NE(d2, nullptr);
    struct Case {
        qix__dir_h *dir;
        const char *name;
        int amx;
        std::string pos;
        int code;
        uint32_t lo, hi;
    } cases[] = {
        {vol, "a1", 0, "ab cd 00 00 00 00 00 01", 0, 101, 0},
        {d2, "h", 0, "ab cd 00 00 00 00 00 09", 0, 0x34567890, 0x12},
        {vol, "d1", 0, "", QIX_ERR_NDMP_INODE_NO_POS, 102, 0},
        {vol, "a1", 1, "", QIX_ERR_NO_POSITION, 0, 0},
    };
    for (const Case &k : cases) {
        unsigned char pos[32];
        int len = sizeof pos;
        uint32_t lo = 7, hi = 7;
        int ok = qix__find_pos(k.dir, k.amx, 0, k.name, pos, &len, &lo, &hi, &err);
        EXPECT_EQ(ok, k.code == 0) << k.name;
        EXPECT_EQ(err, k.code) << k.name << " " << std::hex << err;
        EXPECT_EQ(hex(pos, static_cast<size_t>(ok ? len : 0)), k.pos) << k.name;
        EXPECT_EQ(len, ok ? 8 : 0);
        EXPECT_EQ(lo, k.lo) << k.name;
        EXPECT_EQ(hi, k.hi) << k.name;
    }
    qix__free_dir(vol, nullptr);
    qix__free_dir(d2, nullptr);
}

} // namespace
