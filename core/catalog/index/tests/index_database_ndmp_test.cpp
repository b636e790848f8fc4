/* NDMP position search over real position tables, fetched as data objects
 * on this host as the administrative server. */
#include "core/catalog/index/tests/support/index_test_support.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/objects/object_repository.h"
#include "core/testsupport/catalog_installation.h"

namespace
{

using kd_test::be32;
using kd_test::IndexTest;

// Serves both as the uuid to look up and as the name of the file that holds the table.
const char kPosUuid[] = "5d9e2c11-8a4f-4b3e-9c21-77aa00bb11cc";

struct Entry {
    uint64_t node;
    uint64_t pos;
};
struct Section {
    uint32_t first, last; // covered backup image sections (not in version 1)
    std::vector<Entry> entries;
};

// High word first, so the eight bytes are big-endian like the rest of the table.
std::string be64(uint64_t v)
{
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// Builds the bytes of a position table: version and entry size, then for each section its count,
// its first and last (from version 2 on) and its entries. An entry of 12 bytes has a 4-byte node
// and an 8-byte position; any other size is written with an 8-byte node, which makes 16.
std::string table(uint32_t version, uint32_t entry_size, const std::vector<Section> &sections)
{
    std::string t = be32(version) + be32(entry_size);
    if (version >= 3) {
        // From version 3 on the header is 64 bytes long and says so itself. The fields take 4 + 4
        // + 4 + 16 = 28, and the rest is filled with zeros.
        t += be32(64) + std::string(16, '\x5a');
        t.resize(64, '\0');
    }
    for (const Section &s : sections) {
        t += be32(static_cast<uint32_t>(s.entries.size()));
        if (version > 1) t += be32(s.first) + be32(s.last);
        for (const Entry &e : s.entries)
            t += (entry_size == 12 ? be32(static_cast<uint32_t>(e.node)) : be64(e.node)) +
                 be64(e.pos);
    }
    return t;
}

class NdmpSearch : public IndexTest
{
  protected:
    void SetUp() override
    {
        // The base goes first because dir_ is needed for the installation; the administrator's
        // thread is entered before the repository starts. TearDown undoes this in reverse.
        IndexTest::SetUp();
        admin_ = kd_test::make_catalog_installation(dir_.path());
        kd_test::enter_admin_thread();
        qor__init();
        int err;
        uu__from_string(&uuid_, kPosUuid, &err);
    }
    void TearDown() override
    {
        qor__term();
        kd_test::leave_admin_thread();
        IndexTest::TearDown();
    }
    void store(const std::string &bytes)
    {
        // The results are ignored because a test may store several tables, and the directories
        // then exist already. The name is fixed, so each call replaces the table before it.
        mkdir((admin_ + "/history").c_str(), 0700);
        mkdir((admin_ + "/history/position").c_str(), 0700);
        kd_test::write_file(admin_ + "/history/position/" + kPosUuid, bytes);
    }
    /* The position of node in the section chosen for (s, i), or the error. */
    int64_t look(int s, int i, uint64_t node, int *code)
    {
        qix__ndmp_search_handle *h = nullptr;
        *code = 0;
        // Choosing the section and finding the node fail separately: without a section there is no
        // handle to end, so this returns at once.
        if (!qix__ndmp_search_init(&uuid_, s, i, &h, code)) return -1;
        unsigned char pos[8];
        int len = 8;
        int64_t got = -1;
        // The node is passed low word first, then the high word.
        if (qix__ndmp_search(h, static_cast<uint32_t>(node), static_cast<uint32_t>(node >> 32),
                             &len, pos, code)) {
            EXPECT_EQ(len, 8);
            // Two big-endian words make the position, so bytes ending in 00 64 give 100. A miss
            // stays -1, which the tables here do not use as a position.
            got = static_cast<int64_t>(kd::qix::get_be32(pos)) << 32 | kd::qix::get_be32(pos + 4);
        }
        int e;
        EXPECT_TRUE(qix__ndmp_search_term(h, &e));
        return got;
    }
    std::string admin_;
    uu_uuid uuid_;
};

TEST_F(NdmpSearch, AVersionOneTableServesEverySectionAtIndexZero)
{
    // Version 1 stores no first and last, so sections 1 and 7 are both served by the one run. The
    // nodes that miss lie between two entries (15), below the first (5) and above the last (31);
    // index 1 fails earlier, as there is no second run.
    store(table(1, 12, {{0, 0, {{10, 100}, {20, 200}, {30, 300}}}}));
    int code;
    struct Case {
        int s, i;
        uint64_t node;
        int64_t pos;
        int code;
    } cases[] = {
        {1, 0, 10, 100, 0},
        {7, 0, 30, 300, 0},
        {1, 0, 20, 200, 0},
        {1, 0, 15, -1, QIX_ERR_NDMP_NO_INODE},
        {1, 0, 5, -1, QIX_ERR_NDMP_NO_INODE},
        {1, 0, 31, -1, QIX_ERR_NDMP_NO_INODE},
        {1, 1, 10, -1, QIX_ERR_NDMP_INCLUDE_HEADER},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(look(c.s, c.i, c.node, &code), c.pos) << c.s << "/" << c.i << " " << c.node;
        EXPECT_EQ(code, c.code) << c.s << "/" << c.i << " " << c.node;
    }
}

TEST_F(NdmpSearch, SectionsAreChosenByTheirRunAndIncludeListIndex)
{
    // Each section holds node 5 at a position naming the section.
    store(table(3, 12, {{1, 1, {{5, 1}}}, {1, 2, {{5, 2}}}, {2, 2, {{5, 3}}}, {3, 3, {}}}));
    int code;
    struct Case {
        int s, i;
        int64_t section;
    } cases[] = {{1, 0, 1}, {1, 1, 2}, {2, 0, 2}, {2, 1, 3}};
    for (const Case &c : cases)
        EXPECT_EQ(look(c.s, c.i, 5, &code), c.section)
            << c.s << "/" << c.i << " " << std::hex << code;
    // An empty section is chosen but finds nothing; no section, an error.
    EXPECT_EQ(look(3, 0, 5, &code), -1);
    EXPECT_EQ(code, QIX_ERR_NDMP_NO_INODE);
    EXPECT_EQ(look(2, 2, 5, &code), -1);
    EXPECT_EQ(code, QIX_ERR_NDMP_INCLUDE_HEADER);
}

TEST_F(NdmpSearch, VersionFourComparesWholeSixtyFourBitNodes)
{
    const uint64_t hi = 1ull << 32;
    // The whole nodes ascend, but their low words run 5, 3, 1, 9, so a search by low word would go
    // astray. hi + 5 shares its low word with node 5 and must still not be found.
    store(table(4, 16, {{1, 1, {{5, 1}, {hi + 3, 2}, {2 * hi + 1, 3}, {2 * hi + 9, 4}}}}));
    int code;
    EXPECT_EQ(look(1, 0, hi + 3, &code), 2);
    EXPECT_EQ(look(1, 0, 2 * hi + 9, &code), 4);
    EXPECT_EQ(look(1, 0, 5, &code), 1);
    EXPECT_EQ(look(1, 0, hi + 5, &code), -1);
    EXPECT_EQ(code, QIX_ERR_NDMP_NO_INODE);
}

TEST_F(NdmpSearch, BadTablesAndArgumentsGiveTheirCodes)
{
    qix__ndmp_search_handle *h = nullptr;
    int code = 0;
    EXPECT_FALSE(qix__ndmp_search_init(&uu__nil, 1, 0, &h, &code));
    EXPECT_EQ(code, QIX_ERR_NDMP_NO_POS_OBJECT);
    // This has to come before the first store(), while no object of that name exists.
    EXPECT_FALSE(qix__ndmp_search_init(&uuid_, 1, 0, &h, &code));
    EXPECT_EQ(code, QOR_ERR_NOT_FOUND);

    const std::string good = table(2, 12, {{1, 1, {{10, 100}, {20, 200}}}});
    std::string raised = good;
    // Offset 8 is the count, after version and entry size. Three entries of 12 bytes need 36, but
    // just 24 follow.
    kd_test::put_be32_at(raised, 8, 3); // three entries in a table of two
    struct Case {
        const char *what;
        std::string bytes;
        int code;
    } cases[] = {
        {"short header", good.substr(0, 6), QIX_ERR_NDMP_POS_HEADER},
        {"version 5", be32(5) + good.substr(4), QIX_ERR_NDMP_POS_HEADER},
        {"entry size 8", good.substr(0, 4) + be32(8) + good.substr(8), QIX_ERR_NDMP_POS_HEADER},
        {"version 3 cut in its header", table(3, 12, {}).substr(0, 20), QIX_ERR_NDMP_POS_HEADER},
        {"section header cut", good.substr(0, 14), QIX_ERR_NDMP_INCLUDE_HEADER},
        {"count raised", raised, QIX_ERR_NDMP_INCLUDE_HEADER},
        {"entries cut", good.substr(0, good.size() - 1), QIX_ERR_NDMP_INCLUDE_HEADER},
    };
    for (const Case &c : cases) {
        store(c.bytes);
        // Reset so that the check after the call shows a failed start hands out no handle.
        h = nullptr;
        EXPECT_FALSE(qix__ndmp_search_init(&uuid_, 1, 0, &h, &code)) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(h, nullptr);
    }

    store(good);
    ASSERT_TRUE(qix__ndmp_search_init(&uuid_, 1, 0, &h, &code)) << std::hex << code;
    unsigned char pos[8] = {};
    // A position needs 8 bytes; a length of 7 and a missing length give the same code. The handle
    // stays usable and must still be ended.
    int len = 7;
    EXPECT_FALSE(qix__ndmp_search(h, 10, 0, &len, pos, &code));
    EXPECT_EQ(code, QIX_ERR_NDMP_POS_SHORT);
    EXPECT_FALSE(qix__ndmp_search(h, 10, 0, nullptr, pos, &code));
    EXPECT_EQ(code, QIX_ERR_NDMP_POS_SHORT);
    EXPECT_TRUE(qix__ndmp_search_term(h, &code));
}

} // namespace
