/* What the ascii index import tests share: a database open for update,
 * index files written into the scratch directory, and a text picture of
 * the tree the import built. */
#ifndef KD_CORE_CATALOG_INDEX_TESTS_IMPORT_SUPPORT_H
#define KD_CORE_CATALOG_INDEX_TESTS_IMPORT_SUPPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "core/catalog/index/tests/support/index_test_support.h"

namespace kd_test
{

/* Lines joined, each ending in a newline. */
inline std::string lines(const std::vector<std::string> &ls)
{
    std::string out;
    for (const std::string &l : ls)
        out += l + "\n";
    return out;
}

/* The names of h's entries in order, as its cursor reads them. */
inline std::vector<std::string> names_of(qix__dir_h *h)
{
    qix__dir_rec cursor{};
    qix__dir_rec_init(&cursor, h);
    std::vector<std::string> names;
    int err = 0;
    while (qix__dir_rec_next_namerec(&cursor, &err))
        names.emplace_back(reinterpret_cast<const char *>(cursor.name));
    qix__dir_rec_term(&cursor);
    return names;
}

/* The index file of the import's main example: one section, inclusion
 * "/data" holding "a", and "d" holding "b". */
inline std::vector<std::string> example_lines()
{
    return {"F2",         "V1.0",        "N1",          "@VOL001", "XTAG1",
            "f1",         "t1700000000", "T1700000000", "l0",      ":client1",
            "d/dev/nst0", "i/data",      "a0",          "+/", "+data",   "s0,0,100,100644,1700000000",
            " a",         "+d",          " b",          "-",       "-"};
}

inline constexpr const char *kUuid = "12345678-1234-1234-1234-123456789abc";

inline std::vector<std::string> ndmp_header(int version)
{
    return {"F2",      "n" + std::to_string(version) + ",dump," + kUuid,
            "@VOL001", "t1700000000",
            ":filer",  "i/vol",
            "+/", "+vol"};
}

/* One tree, by paths and by directory inodes. */
inline std::vector<std::string> ndmp_paths()
{
    std::vector<std::string> ls = ndmp_header(1);
    std::vector<std::string> body = {"s0,0,10,100644,1700000000,101",
                                     " a1",
                                     "s0,0,0,40755,1700000000,102",
                                     "+d1",
                                     "s0,0,20,100644,1700000000,103",
                                     " g",
                                     "-",
                                     "s0,0,0,40755,1700000000,104",
                                     "+d2",
                                     "s0,0,30,100644,1700000000,x1234567890",
                                     " h",
                                     "-",
                                     "-"};
    ls.insert(ls.end(), body.begin(), body.end());
    return ls;
}

inline std::vector<std::string> ndmp_inodes()
{
    std::vector<std::string> ls = ndmp_header(2);
    std::vector<std::string> body = {"D100",
                                     "s0,0,10,100644,1700000000,101",
                                     " a1",
                                     "s0,0,0,40755,1700000000,102",
                                     "Sd1",
                                     "s0,0,0,40755,1700000000,104",
                                     "Sd2",
                                     "D104",
                                     "s0,0,30,100644,1700000000,x1234567890",
                                     " h",
                                     "D102",
                                     "s0,0,20,100644,1700000000,103",
                                     " g"};
    ls.insert(ls.end(), body.begin(), body.end());
    return ls;
}

class ImportTest : public IndexTest
{
  protected:
    void SetUp() override
    {
        IndexTest::SetUp();
        fh_ = fresh_db(path(), QIX_O_READWRITE);
        ASSERT_NE(fh_, nullptr);
    }
    void TearDown() override
    {
        int err = 0;
        if (fh_ != nullptr) qix__close(fh_, &err);
        IndexTest::TearDown();
    }

    /* Writes text as leaf in the scratch directory; its path. */
    std::string put_file(const std::string &text, const std::string &leaf = "ixf")
    {
        std::string p = dir_ / leaf;
        FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return p;
    }

    /* Imports text; the error code (0 on success). */
    int import(const std::string &text)
    {
        int err = 0;
        int ok = qix__import(fh_, put_file(text).c_str(), &err);
        EXPECT_EQ(ok, err == 0 ? 1 : 0);
        return err;
    }
    int import(const std::vector<std::string> &ls) { return import(lines(ls)); }

    /* The directory at the names below the superdir (a new handle). */
    qix__dir_h *dir_at(const std::vector<std::string> &names)
    {
        int err = 0;
        qix__dir_h *h = nullptr;
        EXPECT_TRUE(qix__read_superdir(fh_, &h, &err)) << std::hex << err;
        for (const std::string &n : names) {
            if (h == nullptr) return nullptr;
            std::string copy = n;
            qix__dir_h *sub = nullptr;
            EXPECT_TRUE(qix__read_subdir(h, copy.data(), 0, &sub, nullptr, nullptr, &err))
                << n << " " << std::hex << err;
            qix__free_dir(h, nullptr);
            h = sub;
        }
        return h;
    }

    /* The stat of name in h for lamx; false when it has none. */
    bool stat_of(qix__dir_h *h, const char *name, int lamx, qix__stat_data *out)
    {
        int err = 0, found = 0;
        qix__dir_rec c;
        qix__dir_rec_init(&c, h);
        bool ok = qix__search_int(&c, name, &found, &err) && found && qix__read_stat(h, &err) &&
                  qix__find_stat_data(&c, lamx, out, &err);
        qix__dir_rec_term(&c);
        return ok;
    }

    /* The tree below h: names with their flags in hex, a subdirectory's
     * contents in braces, "@lamx/ilx" for a position, and for a name with
     * stat at lamx 0 its size and node after a colon. */
    std::string picture(qix__dir_h *h, int depth = 0)
    {
        std::string out;
        qix__dir_rec c;
        qix__dir_rec_init(&c, h);
        int err = 0;
        std::vector<std::string> subdirs;
        while (qix__dir_rec_next(&c, &err)) {
            if (!out.empty()) out += ' ';
            qix__pos_rec p;
            if (c.kind >= QIX_KIND_POSITION) {
                if (qix__dir_rec_pos_get(&c, &p))
                    out += "@" + std::to_string(p.lamx) + "/" + std::to_string(p.ilx);
                continue;
            }
            char flags[8];
            std::snprintf(flags, sizeof flags, "(%02x)", c.kind);
            out += reinterpret_cast<const char *>(c.name);
            out += flags;
            qix__stat_data s;
            int e2 = 0;
            if ((c.kind & QIX_NR_STAT) && qix__read_stat(h, &e2) &&
                qix__find_stat_data(&c, 0, &s, &e2))
                out += ":" + std::to_string(s.size_lo) + "/" + std::to_string(s.node_lo);
            if (c.kind & QIX_NR_SUBDIR) {
                std::string name = reinterpret_cast<const char *>(c.name);
                qix__dir_h *sub = nullptr;
                if (depth < 600 &&
                    qix__read_subdir(h, name.data(), 0, &sub, nullptr, nullptr, &e2)) {
                    out += "{" + picture(sub, depth + 1) + "}";
                    qix__free_dir(sub, nullptr);
                }
            }
        }
        qix__dir_rec_term(&c);
        return out;
    }

    std::string tree()
    {
        qix__dir_h *top = dir_at({});
        std::string out = top != nullptr ? picture(top) : "";
        qix__free_dir(top, nullptr);
        return out;
    }

    /* The trace lines holding text. */
    int traced(const std::string &text) const
    {
        int n = 0;
        for (const std::string &t : cap_.trace)
            if (t.find(text) != std::string::npos) ++n;
        return n;
    }

    qix__fh *fh_ = nullptr;
};

} // namespace kd_test

#endif
