/* Readers on a database open for update: an export, a listing of every
 * directory with its stat data and a position lookup leave the file byte
 * for byte as they found it (but the update time the open stamps), even
 * where a directory has no stat record. */
#include "core/catalog/index/tests/support/import_test_support.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace
{

using kd_test::example_lines;
using kd_test::ImportTest;
using kd_test::ndmp_paths;

class StatReaders : public ImportTest
{
  protected:
    /* The file's bytes but the header's update time, which every open for
     * update stamps (the open, not the reader, writes it). */
    std::string bytes() const
    {
        std::ifstream in(path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string b = s.str();
        if (b.size() >= QIX_HDR_UPDATE_TIME + 4) b.replace(QIX_HDR_UPDATE_TIME, 4, 4, '\0');
        return b;
    }
    /* Lists the names below h with their stat data as a browser does: the
     * stat record of every directory asked for, "name:size" when present. */
    std::string list(qix__dir_h *h)
    {
        int err = 0;
        bool has_stat = qix__read_stat(h, &err) != 0;
        std::string out;
        qix__dir_rec c;
        qix__dir_rec_init(&c, h);
        while (qix__dir_rec_next(&c, &err)) {
            if (c.kind >= QIX_KIND_POSITION) continue;
            std::string name = reinterpret_cast<const char *>(c.name);
            out += " " + name;
            qix__stat_data s;
            if (has_stat && qix__find_stat_data(&c, 0, &s, &err))
                out += ":" + std::to_string(s.size_lo);
            qix__dir_h *sub = nullptr;
            if ((c.kind & QIX_NR_SUBDIR) &&
                qix__read_subdir(h, name.data(), 0, &sub, nullptr, nullptr, &err)) {
                out += " {" + list(sub) + " }";
                qix__free_dir(sub, nullptr);
            }
        }
        qix__dir_rec_term(&c);
        return out;
    }
};

TEST_F(StatReaders, LeaveTheFileAsItWas)
{
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::function<void()> read;
    } cases[] = {
        {"export", example_lines(),
         [this] {
             int err = 0;
             std::string out = dir_ / "exported";
             EXPECT_TRUE(qix__export(fh_, 0, out.c_str(), &err)) << std::hex << err;
         }},
        {"listing", example_lines(),
         [this] {
             qix__dir_h *top = dir_at({});
             ASSERT_NE(top, nullptr);
             EXPECT_EQ(list(top), " / { data { a:100 d { b } } }");
             qix__free_dir(top, nullptr);
         }},
        {"position lookup", ndmp_paths(),
         [this] {
             /* "/" holds no stat data: the lookup finds no node number */
             qix__dir_h *root = dir_at({"/"});
             ASSERT_NE(root, nullptr);
             unsigned char pos[32];
             int len = sizeof pos, err = 0;
             uint32_t lo = 0, hi = 0;
             EXPECT_FALSE(qix__find_pos(root, 0, 0, "vol", pos, &len, &lo, &hi, &err));
             EXPECT_EQ(err, QIX_ERR_NO_POSITION);
             qix__free_dir(root, nullptr);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int err = 0;
        if (fh_ != nullptr) qix__close(fh_, &err);
        std::remove(path().c_str());
        fh_ = fresh_db(path(), QIX_O_READWRITE);
        ASSERT_EQ(import(k.lines), 0);
        ASSERT_TRUE(qix__close(fh_, &err)) << std::hex << err;
        const std::string before = bytes();

        fh_ = open_db(path(), QIX_O_READWRITE);
        k.read();
        ASSERT_TRUE(qix__close(fh_, &err)) << std::hex << err;
        fh_ = nullptr;
        EXPECT_TRUE(bytes() == before) << "the file changed";

        qix__fh *fh = open_db(path(), QIX_O_READ);
        EXPECT_TRUE(qix__check_db(fh, QIX_CHECK_DB_CONTENTS, nullptr, &err)) << std::hex << err;
        qix__close(fh, &err);
    }
}

} // namespace
