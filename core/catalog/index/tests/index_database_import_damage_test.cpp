// Damaged copies of good index files (bytes changed, lines dropped, the
// file cut short) end in success or one of the import's errors; the
// sanitizer build turns a crash or a leak into a failure.
#include "core/catalog/index/tests/support/import_test_support.h"
#include "platform/memory/hash_table.h"
#include "platform/text/uuid.h"

#include <string>
#include <vector>

namespace
{

using kd_test::example_lines;
using kd_test::ImportTest;
using kd_test::lines;
using kd_test::ndmp_inodes;
using kd_test::ndmp_paths;

bool acceptable(int err)
{
    return err == 0 || (err & ~0xff) == (QIX_ERR_NO_MEMORY & ~0xff) ||
           err == UU_ERR_INVALID_STRING || err == HT_ERR_DUPLICATE_KEY;
}

std::vector<std::string> damaged_copies(const std::string &good)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < good.size(); ++i) {
        for (char c : {'\n', '-', '\0', static_cast<char>(good[i] ^ 0x20)}) {
            std::string d = good;
            d[i] = c;
            out.push_back(d);
        }
        out.push_back(good.substr(0, i));
    }
    size_t start = 0;
    while (start < good.size()) {
        size_t end = good.find('\n', start) + 1;
        out.push_back(good.substr(0, start) + good.substr(end));
        start = end;
    }
    return out;
}

TEST_F(ImportTest, DamagedFilesFailCleanly)
{
    std::vector<std::string> goods = {lines(example_lines()), lines(ndmp_paths()),
                                      lines(ndmp_inodes())};
    int imported = 0;
    for (size_t g = 0; g < goods.size(); ++g) {
        /* NDMP data and other data do not mix in one database */
        int err = 0;
        ASSERT_TRUE(qix__close(fh_, &err));
        fh_ = fresh_db(dir_ / ("db" + std::to_string(g)), QIX_O_READWRITE);
        for (const std::string &copy : damaged_copies(goods[g])) {
            cap_.trace.clear();
            err = import(copy);
            EXPECT_TRUE(acceptable(err)) << std::hex << err << "\n" << copy;
            imported += err == 0;
        }
        /* the database still takes the good file */
        EXPECT_EQ(import(goods[g]), 0);
    }
    EXPECT_GT(imported, 0);
}

} // namespace
