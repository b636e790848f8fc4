/*
 * Exercises account lookups, the name cache and the process identity against the account database
 * of the machine running the test. The fixture brings the module up for each test, so the cache
 * starts empty and the first lookup of an id has to reach the database. Tests tell a database
 * answer from a cached one by looked_up, which is 1 the first time and 0 after that. Ids made
 * through id_of belong to the fixture, while ids handed out by ug__find_id or ug__real_uid stay
 * with the module and are not released here.
 */
#include "platform/system/users_groups.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

class UsersGroups : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_GT(ug__init(), 0); }
    void TearDown() override
    {
        // The ids go back while the module is still up, because ug__term also calls mm__term for
        // the allocator they came from.
        for (ug__id *id : owned_)
            ug__free(id);
        ug__term();
    }
    // Makes a numeric id that the fixture releases, so tests can write the call inline as an
    // argument. On failure a null is stored, which ug__free accepts.
    ug__id *id_of(int kind, uint32_t number)
    {
        ug__id *id = nullptr;
        int err = 0;
        EXPECT_EQ(ug__make_id(kind, &number, sizeof(number), &id, &err), 1);
        owned_.push_back(id);
        return id;
    }
    std::vector<ug__id *> owned_;
};

// An id far above what any account database hands out.
constexpr uint32_t kNoAccount = 3999999999u;

TEST_F(UsersGroups, FindNameOfRootAndAnotherAccount)
{
    char name[64];
    int looked_up = -1, err = -1;
    ASSERT_EQ(ug__find_name(id_of(UG_KIND_USER, 0), name, sizeof(name), &looked_up, &err), 1);
    EXPECT_STREQ(name, "root");
    EXPECT_EQ(looked_up, 1);
    EXPECT_EQ(err, 0);

    // Same length, different last value: its own name.
    struct passwd *pw = getpwuid(1);
    // A machine may have no account 1, so this part is conditional. The record stays usable after
    // the module call because the module uses the reentrant lookups, which leave getpwuid's static
    // storage alone.
    if (pw) {
        ASSERT_EQ(ug__find_name(id_of(UG_KIND_USER, 1), name, sizeof(name), &looked_up, &err), 1);
        EXPECT_EQ(std::string(name), pw->pw_name);
    }

    // The second time the name comes from the cache.
    ASSERT_EQ(ug__find_name(id_of(UG_KIND_USER, 0), name, sizeof(name), &looked_up, &err), 1);
    EXPECT_STREQ(name, "root");
    EXPECT_EQ(looked_up, 0);

    // Group 0 is a group of its own kind.
    ASSERT_EQ(ug__find_name(id_of(UG_KIND_GROUP, 0), name, sizeof(name), &looked_up, &err), 1);
    EXPECT_EQ(std::string(name), getgrgid(0)->gr_name);
}

TEST_F(UsersGroups, IdWithoutAccountIsRememberedAsEmpty)
{
    // The old content shows that the buffer is emptied for an id without account.
    char name[64] = "junk";
    int looked_up = -1, err = -1;
    EXPECT_EQ(ug__find_name(id_of(UG_KIND_USER, kNoAccount), name, sizeof(name), &looked_up, &err),
              0);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(looked_up, 1);
    // The repeated call gives the same answer from the empty name cached by the first, hence
    // looked_up 0 below.
    EXPECT_EQ(ug__find_name(id_of(UG_KIND_USER, kNoAccount), name, sizeof(name), &looked_up, &err),
              0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(looked_up, 0);
}

TEST_F(UsersGroups, SmallBuffer)
{
    // "root" needs five bytes with its terminator, so four is one too few.
    char name[4];
    int looked_up = 0, err = 0;
    EXPECT_EQ(ug__find_name(id_of(UG_KIND_USER, 0), name, sizeof(name), &looked_up, &err), 0);
    EXPECT_EQ(err, UG_ERR_SMALL_BUFFER);
    // The uncached path reports the same code, since both end in the same copy step.
    EXPECT_EQ(ug__get_name_from_id(id_of(UG_KIND_USER, 0), name, sizeof(name), &err), 0);
    EXPECT_EQ(err, UG_ERR_SMALL_BUFFER);
}

TEST_F(UsersGroups, BadInputGetsItsCode)
{
    // A non-null start value that is never dereferenced; it shows that a failing call resets the
    // pointer to null.
    ug__id *id = reinterpret_cast<ug__id *>(1);
    int err = 0;
    // Larger than the longest length tried below (257), so the array covers every length in the
    // table.
    unsigned char bytes[300] = {};
    struct Case {
        int kind;
        int length;
        int code;
    };
    for (const Case &c :
         {Case{UG_KIND_USER, UG_MAX_ID_LENGTH + 1, UG_ERR_BAD_LENGTH},
          Case{UG_KIND_GROUP, -1, UG_ERR_BAD_LENGTH}, Case{UG_KIND_GROUP + 1, 4, UG_ERR_BAD_KIND},
          Case{0, 4, UG_ERR_BAD_KIND}}) {
        EXPECT_EQ(ug__make_id(c.kind, bytes, c.length, &id, &err), 0);
        EXPECT_EQ(err, c.code) << c.kind << "/" << c.length;
        EXPECT_EQ(id, nullptr);
    }
    // The limit itself is still accepted: 256 bytes pass, 257 fail above.
    ASSERT_EQ(ug__make_id(UG_KIND_USER, bytes, UG_MAX_ID_LENGTH, &id, &err), 1);
    ug__free(id);

    char name[64];
    EXPECT_EQ(ug__get_name_from_id(nullptr, name, sizeof(name), &err), 0);
    EXPECT_EQ(err, UG_ERR_BAD_ID);

    EXPECT_EQ(ug__get_id_from_name(UG_KIND_GROUP, "kd-no-such-group-here", &id, &err), 0);
    EXPECT_EQ(err, UG_ERR_NO_GROUP);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(ug__get_id_from_name(UG_KIND_USER, "kd-no-such-user-here", &id, &err), 0);
    EXPECT_EQ(err, UG_ERR_NO_USER);

    int added = 0;
    // 33 characters is one more than UG_MAX_NAME, and the length is refused before any lookup.
    EXPECT_EQ(ug__add_name_to_cache(UG_KIND_USER, std::string(33, 'a').c_str(), &added, &err), 0);
    EXPECT_EQ(err, UG_ERR_NAME_TOO_LONG);
    EXPECT_EQ(ug__find_id(UG_KIND_USER, std::string(33, 'a').c_str(), &id, &err), 0);
    EXPECT_EQ(err, UG_ERR_NAME_TOO_LONG);
}

TEST_F(UsersGroups, IdFromNameAndBack)
{
    ug__id *id = nullptr;
    int err = 0;
    ASSERT_EQ(ug__get_id_from_name(UG_KIND_USER, "root", &id, &err), 1);
    // An id from ug__get_id_from_name is a new block owned by the caller, unlike the cached one
    // below.
    owned_.push_back(id);
    EXPECT_TRUE(ug__ideq(id, id_of(UG_KIND_USER, 0)));
    EXPECT_FALSE(ug__ideq(id, id_of(UG_KIND_USER, 1)));
    char name[64];
    ASSERT_EQ(ug__get_name_from_id(id, name, sizeof(name), &err), 1);
    EXPECT_STREQ(name, "root");

    ug__id *cached = nullptr;
    // This pointer is the cache's own block. It must not go into owned_, or it would be released a
    // second time with the cache.
    ASSERT_EQ(ug__find_id(UG_KIND_USER, "root", &cached, &err), 1);
    EXPECT_TRUE(ug__ideq(cached, id));
    EXPECT_EQ(ug__find_id(UG_KIND_USER, "", &cached, &err), 0);
    // An unknown name is an answer, not an error: the result is 0 with a null id, and err stays 0.
    EXPECT_EQ(ug__find_id(UG_KIND_USER, "kd-no-such-user-here", &cached, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(cached, nullptr);
}

TEST_F(UsersGroups, NamesWithoutAccountAreCached)
{
    int added = -1, err = -1;
    EXPECT_EQ(ug__add_name_to_cache(UG_KIND_USER, "", &added, &err), 0);
    ASSERT_EQ(ug__add_name_to_cache(UG_KIND_USER, "remoteuser", &added, &err), 1);
    EXPECT_EQ(added, 1);
    // Adding the name again succeeds but leaves the cache as it was, which only added reveals.
    ASSERT_EQ(ug__add_name_to_cache(UG_KIND_USER, "remoteuser", &added, &err), 1);
    EXPECT_EQ(added, 0);
    ug__cache_entry *entry = nullptr;
    ASSERT_EQ(ug__search_by_name(UG_KIND_USER, "remoteuser", &entry), 1);
    // Length 0 is the mark of a name known to have no account.
    EXPECT_EQ(entry->id->length, 0);
    // The group part of the cache is separate.
    EXPECT_EQ(ug__search_by_name(UG_KIND_GROUP, "remoteuser", &entry), 0);

    ug__id *id = nullptr;
    // The cached empty id settles the question, so the name is reported as unknown without a
    // database lookup.
    EXPECT_EQ(ug__find_id(UG_KIND_USER, "remoteuser", &id, &err), 0);
    EXPECT_EQ(id, nullptr);
}

// With 20 entries to a block, 45 entries fill two blocks and put 5 in a third, so the searches
// have to follow the chain and not just the newest block or the three recent slots.
TEST_F(UsersGroups, CacheKeepsManyEntriesAndRecentOrder)
{
    // More entries than one block holds, all found again.
    for (uint32_t i = 0; i < 45; ++i) {
        int added = 0, err = 0;
        std::string name = "n" + std::to_string(i);
        ASSERT_EQ(ug__add_to_cache(id_of(UG_KIND_GROUP, 100000 + i), name.c_str(), &added, &err),
                  1);
        EXPECT_EQ(added, 1);
    }
    int added = 1, err = 0;
    // The id is cached already, so the call succeeds and "other" is dropped; the loop below still
    // expects "n3" for it.
    ASSERT_EQ(ug__add_to_cache(id_of(UG_KIND_GROUP, 100003), "other", &added, &err), 1);
    EXPECT_EQ(added, 0);
    for (uint32_t i = 0; i < 45; ++i) {
        ug__cache_entry *e = nullptr;
        ASSERT_EQ(ug__search_by_id(id_of(UG_KIND_GROUP, 100000 + i), &e), 1);
        EXPECT_EQ(std::string(e->name), "n" + std::to_string(i));
    }
    char name[64];
    int looked_up = -1;
    // The name comes from the cache alone, so it does not matter whether the machine has a group
    // 100007.
    ASSERT_EQ(ug__find_name(id_of(UG_KIND_GROUP, 100007), name, sizeof(name), &looked_up, &err), 1);
    EXPECT_STREQ(name, "n7");
    EXPECT_EQ(looked_up, 0);
}

TEST_F(UsersGroups, ProcessIdentity)
{
    char name[256];
    int err = 0;
    ASSERT_EQ(ug__real_user(name, sizeof(name), &err), 1) << std::hex << err;
    EXPECT_EQ(std::string(name), getpwuid(getuid())->pw_name);
    ASSERT_EQ(ug__effective_user(name, sizeof(name), &err), 1);
    ASSERT_EQ(ug__real_group(name, sizeof(name), &err), 1);
    EXPECT_EQ(std::string(name), getgrgid(getgid())->gr_name);
    ASSERT_EQ(ug__effective_group(name, sizeof(name), &err), 1);
    // One byte holds only the terminator, so a non-empty name cannot fit.
    EXPECT_EQ(ug__real_user(name, 1, &err), 0);
    EXPECT_EQ(err, UG_ERR_SMALL_BUFFER);

    ug__id *uid = nullptr, *gid = nullptr, *again = nullptr;
    ASSERT_EQ(ug__real_uid(&uid, &err), 1);
    EXPECT_TRUE(ug__ideq(uid, id_of(UG_KIND_USER, getuid())));
    // Asking twice must give the same pointer, not an equal copy; ug__term releases that block.
    ASSERT_EQ(ug__real_uid(&again, &err), 1);
    EXPECT_EQ(again, uid); // the module's own block
    ASSERT_EQ(ug__effective_gid(&gid, &err), 1);
    EXPECT_EQ(gid->kind, UG_KIND_GROUP);
    EXPECT_EQ(ug__become_original_user(&err), 1);
    EXPECT_EQ(ug__become_root(), 0);
}

TEST_F(UsersGroups, GroupMembership)
{
    int err = -1;
    int expected_root = geteuid() == 0 || getegid() == 0 ? 1 : 0;
    EXPECT_EQ(ug__am_i_root(&err), expected_root);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ug__am_i_in_group("Administrators", &err), expected_root);

    EXPECT_EQ(ug__am_i_in_group("Users", &err), 0);
    EXPECT_EQ(err, UG_ERR_BAD_ID);
    // The two accepted names are matched exactly, including case.
    EXPECT_EQ(ug__am_i_in_group("administrators", &err), 0);
    EXPECT_EQ(err, UG_ERR_BAD_ID);

    // The operator group is a setting: our own primary group makes us one; a
    // group the machine lacks makes no one an operator.
    setenv("KDOPERATORGROUP", getgrgid(getegid())->gr_name, 1);
    EXPECT_EQ(ug__am_i_in_group("Backup Operators", &err), 1);
    EXPECT_EQ(err, 0);
    setenv("KDOPERATORGROUP", "kd-no-such-group-here", 1);
    // A configured group that does not exist means no membership with err 0, while an unsupported
    // group name above is an error.
    EXPECT_EQ(ug__am_i_in_group("Backup Operators", &err), 0);
    EXPECT_EQ(err, 0);
}

TEST_F(UsersGroups, MembershipOfANamedGroup)
{
    EXPECT_EQ(ug__am_i_in_named_group(getgrgid(getegid())->gr_name), 1);
    EXPECT_EQ(ug__am_i_in_named_group("kd-no-such-group-here"), 0);
    EXPECT_EQ(ug__am_i_in_named_group(""), 0);
    EXPECT_EQ(ug__am_i_in_named_group(nullptr), 0);
}

} // namespace
