// The selection trees and settings the data service builds from a
// request's environment.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "programs/kdndmpd/services/ndmpd_area.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

namespace
{

using Env = std::vector<std::pair<std::string, std::string>>;

class DataTree : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        np__init();
        tx__init();
        cxt.area = area.data();
    }
    void TearDown() override
    {
        free_chain();
        np__free_env_list(&env);
        tx__term();
        np__term();
    }
    // Builds from pairs; the error, 0 on success.
    int build(const Env &pairs, bool backup = true)
    {
        free_chain();
        np__free_env_list(&env);
        for (const auto &p : pairs)
            EXPECT_TRUE(np__add_env_dupok(&env, p.first.c_str(), p.second.c_str()));
        int err = 0;
        const int ok = build_tree(&cxt, backup ? 1 : 0, env, &trees, &err);
        EXPECT_EQ(ok, err == 0 ? 1 : 0);
        return err;
    }
    void free_chain()
    {
        while (trees != nullptr) {
            bt_tree *next = trees->next;
            free_tree(trees);
            trees = next;
        }
    }

    std::vector<unsigned char> area = std::vector<unsigned char>(NDMPD_SA_HEADER_SIZE);
    ndmpd_svc_context cxt{};
    np_env *env = nullptr;
    bt_tree *trees = nullptr;
};

TEST_F(DataTree, RefusedEnvironments)
{
    struct Case {
        const char *what;
        Env env;
        int error;
    } cases[] = {
        {"no tree first", {{"DATA_BLOCK_SIZE", "64"}, {"BEGINTREE", ""}, {"NAME", "a"}},
         BT_ERR_INVALID_TREE},
        {"empty", {}, BT_ERR_INVALID_TREE},
        {"second tree without a name",
         {{"BEGINTREE", ""}, {"NAME", "a"}, {"BEGINTREE", ""}, {"CD", "/x"}, {"BEGINTREE", ""},
          {"NAME", "c"}},
         BT_ERR_NO_NAME},
        {"block size 0", {{"BEGINTREE", ""}, {"NAME", "a"}, {"DATA_BLOCK_SIZE", "0"}}, 9},
        {"block size above 16 MiB",
         {{"BEGINTREE", ""}, {"NAME", "a"}, {"DATA_BLOCK_SIZE", "16385"}},
         9},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(build(c.env), c.error) << c.what;
        EXPECT_EQ(trees, nullptr) << c.what;
    }
    // A recover, and a backup in a QMT session, need not start with a tree.
    EXPECT_EQ(build({{"DATA_BLOCK_SIZE", "64"}}, false), 0);
    area[NDMPD_SA_QMT_SESSION] = 1;
    EXPECT_EQ(build({{"DATA_BLOCK_SIZE", "64"}}), 0);
    EXPECT_EQ(ndmpdDataSettings()->block_size, 65536u);
}

// A recover: the ATT before the first tree has no tree and is ignored.
TEST_F(DataTree, TreesCarryTheirEntries)
{
    ASSERT_EQ(build({{"ATT", "before"},
                     {"BEGINTREE", ""},
                     {"NAME", "/home"},
                     {"EXCNAM", "*.o"},
                     {"EXCFIL", ""},
                     {"EXCNAM", "cache"},
                     {"EXCDIR", ""},
                     {"EXCANY", ""},
                     {"ATT", "one"},
                     {"ATT", "two"},
                     {"CD", "/"},
                     {"INODE", "18446744073709551615"},
                     {"IS_LAST", "whatever"},
                     {"CROSSRMT", ""},
                     {"DATA_PDATE", "100"},
                     {"BEGINTREE", ""},
                     {"IS_TRVQMT", ""},
                     {"NAME", "/var"},
                     {"DATA_PDATE", "200"}},
                    false),
              0);
    ASSERT_NE(trees, nullptr);
    EXPECT_STREQ(trees->name, "/home");
    ASSERT_NE(trees->exclusions, nullptr);
    EXPECT_STREQ(trees->exclusions->pattern, "*.o");
    EXPECT_EQ(trees->exclusions->files, 1);
    EXPECT_EQ(trees->exclusions->dirs, 0);
    ASSERT_NE(trees->exclusions->next, nullptr);
    EXPECT_EQ(trees->exclusions->next->dirs, 1);
    EXPECT_EQ(trees->exclusions->next->any, 1);
    ASSERT_NE(trees->att, nullptr);
    EXPECT_EQ(trees->att->count, 2);
    EXPECT_STREQ(trees->cd, "/");
    EXPECT_EQ(trees->inode, ~uint64_t{0});
    EXPECT_EQ(trees->flags3 & BT_IS_LAST, BT_IS_LAST);
    EXPECT_EQ(trees->cross, BT_CROSSRMT);
    ASSERT_NE(trees->next, nullptr);
    EXPECT_STREQ(trees->next->name, "/var");
    EXPECT_EQ(trees->next->flags3 & BT_IS_TRVQMT, BT_IS_TRVQMT);
    EXPECT_EQ(area[NDMPD_SA_QMT_SESSION], 1);
    EXPECT_EQ(ndmpdDataSettings()->trees, 2);
    EXPECT_EQ(ndmpdDataSettings()->date_count, 2);
    EXPECT_FALSE(ndmpdDataSettings()->block_size_given);
    // The next request's first date starts a new list.
    ASSERT_EQ(build({{"BEGINTREE", ""}, {"NAME", "x"}, {"DATA_PDATE", "300"}}), 0);
    ASSERT_EQ(ndmpdDataSettings()->date_count, 1);
    EXPECT_EQ(ndmpdDataSettings()->dates[0], 300u);
}

} // namespace
