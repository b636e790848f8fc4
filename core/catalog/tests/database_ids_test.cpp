/* Database identifiers: parsing, intrinsic names and the path operations. */
#include <gtest/gtest.h>

#include <string>

#include "core/catalog/database_ids.h"
#include "platform/errors/errors.h"

namespace
{

// Passed to each path operation below. Under it the cases expect a backslash to separate and join
// the parts of a path such as c:\data.
constexpr int kWindows = 3;

class DatabaseIds : public ::testing::Test
{
  protected:
    void SetUp() override { qdbs__init(); }
    void TearDown() override { qdbs__term(); }
};

// SetUp has already called qdbs__init, so this is a repeated call and must still return the
// version. The extra qdbs__term pairs with it and leaves the one in TearDown for SetUp.
TEST_F(DatabaseIds, InitRegistersTheTable)
{
    EXPECT_EQ(qdbs__init(), QDBS_VERSION);
    EXPECT_STREQ(er__text_from_code(QDBS_ERR_LEAF_TOO_LONG), "leafname too long");
    EXPECT_STREQ(er__text_from_code(ER_CODE(169, 0)), "KD database support mgr");
    qdbs__term();
}

TEST_F(DatabaseIds, Parse)
{
    // The two lengths sit on either side of the limit: a name of 31 characters is accepted and one
    // of 32 refused, whether or not a rest follows.
    std::string name31(31, 'n'), name32(32, 'n');
    struct Case {
        std::string text;
        bool is_id;
        const char *name;
        const char *rest; /* null: none */
    } cases[] = {
        {"database,db1,c:\\data\\x.mdf", true, "db1", "c:\\data\\x.mdf"},
        {"Database,x", true, "x", nullptr},
        {"DATABASE,ActiveDirectory", true, "ActiveDirectory", nullptr},
        {"database,db1,", true, "db1", nullptr},
        {"database,,rest", true, "", "rest"},
        {"database,a,b/c", true, "a", "b/c"},
        {"database," + name31, true, name31.c_str(), nullptr},
        {"database," + name31 + ",r", true, name31.c_str(), "r"},
        {"database,", false, "", nullptr},
        {"database,a/b", false, "", nullptr},
        {"database,a\\b,c", false, "", nullptr},
        {"database," + name32, false, "", nullptr},
        {"database," + name32 + ",r", false, "", nullptr},
        {"database", false, "", nullptr},
        {"c:\\data", false, "", nullptr},
        {"", false, "", nullptr},
    };
    // Both outputs start as junk, which shows that the parser writes them on refusal too: the name
    // becomes empty and the rest null. An empty rest, as in "database,db1,", is also reported as
    // null.
    for (const Case &c : cases) {
        char name[QDBS_NAME_SIZE] = "junk";
        const char *rest = "junk";
        EXPECT_EQ(qdbs__parse_db_id(c.text.c_str(), name, &rest), c.is_id ? 1 : 0) << c.text;
        EXPECT_STREQ(name, c.name) << c.text;
        if (c.rest == nullptr)
            EXPECT_EQ(rest, nullptr) << c.text;
        else
            EXPECT_STREQ(rest, c.rest) << c.text;
    }
    // Either output may be null when the caller wants just the yes or no.
    EXPECT_EQ(qdbs__parse_db_id(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(qdbs__parse_db_id("database,x", nullptr, nullptr), 1);
}

TEST_F(DatabaseIds, IntrinsicNames)
{
    // The whole name must match, ignoring case, so ActiveDirectoryX with its one extra letter is
    // not intrinsic. A null name is accepted and gives QDBS_DB_NONE.
    struct Case {
        const char *name;
        int number;
    } cases[] = {
        {"activedirectory", QDBS_DB_ACTIVE_DIRECTORY},
        {"CertificateServer", QDBS_DB_CERTIFICATE_SERVER},
        {"CLUSTERCONFIGURATION", QDBS_DB_CLUSTER_CONFIGURATION},
        {"RemovableStorageManager", QDBS_DB_REMOVABLE_STORAGE},
        {"MSSQL", QDBS_DB_NONE},
        {"MSExchange", QDBS_DB_NONE},
        {"ActiveDirectoryX", QDBS_DB_NONE},
        {nullptr, QDBS_DB_NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qdbs__is_intrinsic(c.name), c.number) << (c.name ? c.name : "null");
}

TEST_F(DatabaseIds, RootComparison)
{
    // The keyword is compared without case but the database name with it. A matching prefix is not
    // enough, since the root must end where a part of the path ends: "database,db1,tables" begins
    // "database,db1,tablespace", yet the next character is a p and the answer is 0.
    struct Case {
        const char *root, *path;
        int expected;
    } cases[] = {
        {"database,db1", "database,db1,tables", 1},
        {"database,db1", "database,DB1,tables", 0},
        {"DATABASE,db1", "database,db1,tables", 1},
        {"database,db1,tables", "database,db1,tables\\t1", 1},
        {"database,db1,tables", "database,db1,tablespace", 0},
        {"database,db1,tables\\t1", "database,db1,tables", 0},
        {"database,db1", "c:\\db1", 0},
        {"c:\\db1", "database,db1", 0},
        {"c:\\data", "c:\\data\\x", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qdbs__root_name_eq_com(c.root, c.path, kWindows), c.expected)
            << c.root << " " << c.path;
}

TEST_F(DatabaseIds, StripLeaf)
{
    // The directory length leaves out the separator before the leaf: "database,db1,dir" gives 12,
    // the length of "database,db1". With nothing after the name, the identifier itself is the
    // leaf, without its trailing comma, and the length is 0. Those 12 characters need a leaf size
    // of 13 for the terminating null, so 12 fails.
    struct Case {
        const char *path;
        int leaf_size;
        int dir_length;
        const char *leaf;
        int err;
    } cases[] = {
        {"database,db1,dir", 32, 12, "dir", 0},
        {"database,db1,dir\\sub", 32, 16, "sub", 0},
        {"database,db1,", 32, 0, "database,db1", 0},
        {"database,db1", 32, 0, "database,db1", 0},
        {"database,db1,", 13, 0, "database,db1", 0},
        {"database,db1,", 12, 0, "", QDBS_ERR_LEAF_TOO_LONG},
        {"c:\\data\\x.mdf", 32, 7, "x.mdf", 0},
    };
    for (const Case &c : cases) {
        char leaf[64] = "";
        int dir_length = -1, err = 0;
        int ok = qdbs__strip_leaf_com(c.path, &dir_length, leaf, c.leaf_size, kWindows, &err);
        EXPECT_EQ(ok, c.err == 0) << c.path;
        EXPECT_EQ(err, c.err) << c.path;
        if (c.err != 0) continue;
        EXPECT_EQ(dir_length, c.dir_length) << c.path;
        EXPECT_STREQ(leaf, c.leaf) << c.path;
    }
}

TEST_F(DatabaseIds, AppendLeaf)
{
    // A comma joins the first part to a bare identifier and is not doubled if already there. Later
    // parts are joined by a slash, or by a backslash once the path contains one.
    // "database,db1,dir" has 16 characters, so size 17 just holds it with its null, while size 16
    // fails and must leave the path as it was.
    struct Case {
        const char *path, *leaf;
        int size;
        const char *result;
        int err;
    } cases[] = {
        {"database,db1", "dir", 64, "database,db1,dir", 0},
        {"database,db1,", "dir", 64, "database,db1,dir", 0},
        {"database,db1,dir", "x", 64, "database,db1,dir/x", 0},
        {"database,db1,dir\\a", "x", 64, "database,db1,dir\\a\\x", 0},
        {"database,db1", "", 64, "database,db1", 0},
        {"database,db1", "dir", 17, "database,db1,dir", 0},
        {"database,db1", "dir", 16, "database,db1", QDBS_ERR_PATH_TOO_LONG},
        {"c:\\data", "x", 64, "c:\\data\\x", 0},
    };
    for (const Case &c : cases) {
        char path[64];
        std::snprintf(path, sizeof path, "%s", c.path);
        int err = 0;
        EXPECT_EQ(qdbs__append_leaf_com(path, c.size, c.leaf, kWindows, &err), c.err == 0)
            << c.path << " + " << c.leaf;
        EXPECT_EQ(err, c.err);
        EXPECT_STREQ(path, c.result);
    }
}

} // namespace
