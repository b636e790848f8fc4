/* What the directory and stat record tests share: a database open for
 * update with its superdir, and helpers that show entries as bytes. */
#ifndef KD_CORE_CATALOG_INDEX_TESTS_DIR_SUPPORT_H
#define KD_CORE_CATALOG_INDEX_TESTS_DIR_SUPPORT_H

#include <string>

#include "core/catalog/index/tests/support/index_test_support.h"

namespace kd_test
{

/* Bytes as lower-case hex pairs separated by blanks. */
inline std::string hex(const unsigned char *p, size_t n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", p[i]);
        out += b;
    }
    return out;
}

/* Stat data with every field derived from seed. */
inline qix__stat_data stat_of(int seed)
{
    qix__stat_data s = {};
    s.owner = 100 + seed;
    s.group = 200 + seed;
    s.mtime = 1000000 + seed;
    s.size_lo = 4096u * static_cast<uint32_t>(seed + 1);
    s.mode = 0100644;
    s.node_lo = 50u + static_cast<uint32_t>(seed);
    return s;
}

class DirTest : public IndexTest
{
  protected:
    void SetUp() override
    {
        IndexTest::SetUp();
        fh_ = fresh_db(path(), QIX_O_READWRITE);
        ASSERT_NE(fh_, nullptr);
        int err = 0;
        ASSERT_TRUE(qix__read_superdir(fh_, &top_, &err)) << std::hex << err;
        give_map(top_, kSlots);
        qix__dir_rec_init(&c_, top_);
    }
    void TearDown() override
    {
        qix__dir_rec_term(&c_);
        qix__free_dir(top_, nullptr);
        int err = 0;
        if (fh_ != nullptr) qix__close(fh_, &err);
        IndexTest::TearDown();
    }

    /* Slots of the superdir's local archive map: lamx 0 to kSlots - 1. */
    static constexpr int kSlots = 10;

    /* Fills slots 0 to n - 1 of h's own map with amx 100 upward. */
    static void give_map(qix__dir_h *h, int n)
    {
        int err = 0, lamx = 0;
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(qix__add_amx_to_dir(h, 100u + static_cast<uint32_t>(i), i, &lamx, &err));
    }

    /* The current entry of c, as hex. */
    static std::string entry_hex(const qix__dir_rec &c)
    {
        uint32_t count = 0;
        qix__get_packed(c.cur, c.end, &count);
        return hex(c.cur, count);
    }

    /* Finds name with a rewound cursor; the entry as hex, "" when absent. */
    std::string find(const char *name)
    {
        int err = 0, found = 0;
        qix__dir_rec_rewind(&c_, &err);
        EXPECT_TRUE(qix__search_int(&c_, name, &found, &err)) << std::hex << err;
        return found ? entry_hex(c_) : std::string();
    }

    /* Every entry of the directory in order: names, or "@lamx/ilx" for
     * positions. */
    std::string walk()
    {
        qix__dir_rec w;
        qix__dir_rec_init(&w, top_);
        std::string out;
        int err = 0;
        while (qix__dir_rec_next(&w, &err)) {
            if (!out.empty()) out += ' ';
            qix__pos_rec p;
            if (w.kind < QIX_KIND_POSITION)
                out += reinterpret_cast<const char *>(w.name);
            else if (qix__dir_rec_pos_get(&w, &p))
                out += "@" + std::to_string(p.lamx) + "/" + std::to_string(p.ilx);
        }
        EXPECT_EQ(err, 0);
        qix__dir_rec_term(&w);
        return out;
    }

    /* The trace lines that start with prefix. */
    std::vector<std::string> traced(const std::string &prefix) const
    {
        std::vector<std::string> out;
        for (const std::string &t : cap_.trace)
            if (t.rfind(prefix, 0) == 0) out.push_back(t);
        return out;
    }

    qix__fh *fh_ = nullptr;
    qix__dir_h *top_ = nullptr;
    qix__dir_rec c_ = {};
};

} // namespace kd_test

#endif
