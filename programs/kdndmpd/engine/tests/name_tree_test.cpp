// Name trees: one key per normalised path, exact and leading-part lookups.
#include <gtest/gtest.h>

#include <string>

#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/engine/name_tree.h"

namespace
{

// Checks a tree keyed by path: adding normalises the name into a key, one lookup wants the whole
// key and the other accepts a leading part of the path asked for. Each test starts from a null
// root, which bt__add fills and both lookups then read.
class NameTree : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        er__init();
        mm__init();
    }
    void TearDown() override
    {
        // The tree is freed while the memory and error layers are still up; teardown reverses the
        // order of SetUp.
        bt__free(&root);
        mm__term();
        er__term();
    }
    bt_node *root = nullptr;
};

TEST_F(NameTree, LetterCaseAndSeparatorsMakeOneKey)
{
    static const int ops = 0;
    bt_node *first = bt__add(&root, "C:\\Dir\\A", "C:\\Dir\\A", "data", 7, &ops);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->key, "c:/dir/a");
    EXPECT_STREQ(first->display, "C:\\Dir\\A");
    EXPECT_EQ(first->owns, BT_OWNS_KEY | BT_OWNS_DISPLAY | BT_OWNS_DATA);
    // Adding the same path in its normalised spelling returns the existing node, and the 1 and
    // null given here replace neither its type nor its ops, as the last two checks show.
    EXPECT_EQ(bt__add(&root, "c:/dir/a", nullptr, nullptr, 1, nullptr), first);
    for (const char *k : {"/m/n", "/b", "/z/y", "/m"})
        ASSERT_NE(bt__add(&root, k, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(bt__find(root, "C:/DIR/a"), first);
    EXPECT_EQ(bt__find(root, "c:/dir"), nullptr);
    EXPECT_EQ(first->type, 7);
    EXPECT_EQ(first->ops, &ops);
}

TEST_F(NameTree, ALeadingPartEndsAtASeparator)
{
    for (const char *k : {"/m/n", "/q/", "/r/s/t"})
        ASSERT_NE(bt__add(&root, k, nullptr, nullptr, 0, nullptr), nullptr);
    // "/m/nx" begins with the characters of "/m/n" but goes on with a letter, so it finds nothing.
    const struct {
        const char *path;
        const char *found; // key, or null
    } cases[] = {
        {"/m/n/x", "/m/n"}, {"/M/N", "/m/n"},           {"/m/nx", nullptr}, {"/m", nullptr},
        {"/q/file", "/q/"}, {"\\r\\s\\t\\u", "/r/s/t"}, {"/r/s", nullptr},  {"", nullptr},
    };
    for (const auto &c : cases) {
        const bt_node *n = bt__find_prefix(root, c.path);
        if (c.found == nullptr)
            EXPECT_EQ(n, nullptr) << c.path;
        else
            EXPECT_TRUE(n != nullptr && std::string(n->key) == c.found) << c.path;
    }
}

} // namespace
