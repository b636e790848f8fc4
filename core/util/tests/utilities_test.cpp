/*
 * Checks the counted init and per-thread context of the utilities module, then the facts it holds:
 * host identity, names and addresses, the shared connection, the user and the admin flag. The
 * context test calls init and term itself, because it must begin on an uninitialised thread; the
 * other tests get one init and one term from a fixture. Inside a test the order counts, since
 * later checks build on what earlier calls registered, refused or dropped.
 */
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "core/testsupport/uuid_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace
{

class Utilities : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(cvu__init(), CVU_VERSION); }
    void TearDown() override { cvu__term(); }

    static uu_uuid uuid(const char *text) { return kd_test::uuid_of(text); }
};

TEST(UtilitiesContext, OnePerThreadWhileTheModuleIsInitialised)
{
    EXPECT_EQ(cvu__get_module_context(), nullptr);
    ASSERT_EQ(cvu__init(), CVU_VERSION);
    void *mine = cvu__get_module_context();
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(cvu__init(), CVU_VERSION);
    EXPECT_EQ(cvu__get_module_context(), mine); // a nested init shares the block
    // Starting other_before at a non-null value makes the null check below prove that the thread
    // really stored its result.
    void *other_before = mine, *other_after = nullptr, *borrowed = nullptr;
    std::thread other([&] {
        other_before = cvu__get_module_context();
        cvu__init();
        other_after = cvu__get_module_context();
        cvu__term();
    });
    other.join();
    void *array = tls__get_context();
    // This thread borrows the main thread's context array and so finds the same block without an
    // init of its own. It puts its own array back before it ends.
    std::thread borrower([&] {
        void *own = tls__set_context(array);
        borrowed = cvu__get_module_context();
        tls__set_context(own);
    });
    borrower.join();
    EXPECT_EQ(other_before, nullptr);
    EXPECT_NE(other_after, nullptr);
    EXPECT_NE(other_after, mine);
    EXPECT_EQ(borrowed, mine);
    // This thread made two inits, so the first term keeps the block and the second releases it.
    // The other thread's init and term do not enter this count.
    cvu__term();
    EXPECT_EQ(cvu__get_module_context(), mine);
    cvu__term();
    EXPECT_EQ(cvu__get_module_context(), nullptr);
}

TEST_F(Utilities, HostIdentityRegistersOnceAndCopies)
{
    int err = 0;
    const cvu_host_id *got = nullptr;
    EXPECT_EQ(cvu__get_host_id(&got, &err), 0);
    EXPECT_EQ(err, CVU_ERR_NOT_REGISTERED);
    EXPECT_FALSE(cvu__is_admin_host());

    cvu_host_id first{};
    first.host = uuid("11111111-1111-1111-1111-111111111111");
    // Equal host and admin uuids are what makes this host the administrative server.
    first.admin = first.host;
    ASSERT_TRUE(tx__add_to_text_list(&first.admin_ips, "10.0.0.1", 0, &err));
    ASSERT_TRUE(cvu__register_host_id(&first, &err));
    cvu__free_host_id_contents(&first); // the registered copy is deep
    EXPECT_TRUE(cvu__is_admin_host());

    cvu_host_id second{};
    second.host = uuid("22222222-2222-2222-2222-222222222222");
    EXPECT_FALSE(cvu__register_host_id(&second, &err));
    EXPECT_EQ(err, CVU_ERR_HOST_ID_REGISTERED);
    EXPECT_EQ(cvu__get_host_id(&got, &err), 1);
    EXPECT_EQ(uu__compare(&got->host, &first.host), 0);
    ASSERT_NE(got->admin_ips, nullptr);
    EXPECT_STREQ(got->admin_ips->entries[0], "10.0.0.1");

    // Null unregisters the identity; a second null finds nothing to drop and fails. Only after
    // this can another identity be registered.
    ASSERT_TRUE(cvu__register_host_id(nullptr, &err));
    EXPECT_FALSE(cvu__register_host_id(nullptr, &err));
    EXPECT_EQ(err, CVU_ERR_NOT_REGISTERED);
    ASSERT_TRUE(cvu__register_host_id(&second, &err));
    // The count is of successful registrations so far, not of current ones: first and second make
    // 2, while the refused attempt and the unregistering do not change it.
    EXPECT_EQ(cvu__get_host_id(nullptr, &err), 2);
    // second.admin is still all zero from the braces and so differs from its host uuid.
    EXPECT_FALSE(cvu__is_admin_host());
}

TEST_F(Utilities, HostDataNamesAndLists)
{
    std::string longest(CVU_HOST_NAME_MAX, 'h'), too_long(CVU_HOST_NAME_MAX + 1, 'h');
    int err = 0;
    struct Case {
        const char *what;
        std::string admin, host;
        int err;
    } cases[] = {
        {"127 characters", "admin", longest, 0},
        {"128 characters", "admin", too_long, CVU_ERR_NAME_TOO_LONG},
        {"128 for the admin server", too_long, "host", CVU_ERR_NAME_TOO_LONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cvu__register_host_data(c.admin.c_str(), nullptr, c.host.c_str(), nullptr, &err),
                  c.err == 0 ? 1 : 0);
        EXPECT_EQ(err, c.err);
    }
    const char *name = nullptr;
    // The first case did register a name, so finding none here shows that a failed registration
    // also loses the earlier data. A caller cannot count on the old names after an error.
    EXPECT_FALSE(cvu__get_host_name(&name, &err));
    EXPECT_EQ(err, CVU_ERR_NOT_REGISTERED);

    tx_text_list *ips = nullptr;
    tx__add_to_text_list(&ips, "192.0.2.7", 0, &err);
    // The list is deep-copied, so the local one can be freed before the getters read the
    // registered one.
    ASSERT_TRUE(cvu__register_host_data("admin", nullptr, "host", ips, &err));
    tx__free_text_list(&ips);
    const tx_text_list *list = nullptr;
    ASSERT_TRUE(cvu__get_admin_iptl(&list, &err));
    ASSERT_EQ(list->count, 1); // the name stands in for a missing list
    EXPECT_STREQ(list->entries[0], "admin");
    ASSERT_TRUE(cvu__get_host_iptl(&list, &err));
    EXPECT_STREQ(list->entries[0], "192.0.2.7");
    ASSERT_TRUE(cvu__get_host_name(&name, &err));
    EXPECT_STREQ(name, "host");
}

// The callback types carry no user pointer, so the getter's answer and both call counts live at
// file level.
int getter_result = 1;
int getter_calls = 0;
int troubles = 0;

int getter(cvd_bhandle *, int *err)
{
    ++getter_calls;
    *err = getter_result ? 0 : CVD_ERR_NO_MEMORY;
    return getter_result;
}

void trouble(cvd_bhandle *, int)
{
    ++troubles;
}

TEST_F(Utilities, SharedConnectionUserAndAdminFlag)
{
    int err = 0;
    cvd_bhandle *h = nullptr;
    EXPECT_FALSE(cvu__get_shared_conn(&h, &err));
    EXPECT_EQ(err, CVU_ERR_NO_SHARED_CONN);
    // Just an address to compare: both callbacks ignore their handle, so no real connection is
    // needed.
    auto *registered = reinterpret_cast<cvd_bhandle *>(&err);
    cvu__register_shared_conn(registered);
    cvu__set_get_shared_conn_cb(getter);
    ASSERT_TRUE(cvu__get_shared_conn(&h, &err));
    EXPECT_EQ(h, registered);
    // The getter runs before the handle is given out, so its failure yields a null handle. The
    // registration itself stays, as cvu__get_shared_conn_int shows below.
    getter_result = 0;
    EXPECT_FALSE(cvu__get_shared_conn(&h, &err));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(getter_calls, 2);
    EXPECT_EQ(cvu__get_shared_conn_int(), registered);
    // No trouble callback is set yet, so this report goes nowhere and the count below is 1, not 2.
    cvu__note_shared_conn_trouble(1);
    cvu__set_shared_conn_trouble_cb(trouble);
    cvu__note_shared_conn_trouble(1);
    EXPECT_EQ(troubles, 1);

    uu_uuid user{};
    EXPECT_FALSE(cvu__get_user(&user, &err));
    EXPECT_EQ(err, CVU_ERR_NO_USER);
    uu_uuid who = uuid("33333333-3333-3333-3333-333333333333");
    cvu__register_user(&who);
    ASSERT_TRUE(cvu__get_user(&user, &err));
    EXPECT_EQ(uu__compare(&user, &who), 0);

    cvu__assert_admin_qsd(CVU_ADMIN_QSD_IF_ADMIN); // no identity: not the admin server
    EXPECT_FALSE(cvu__is_local_admin_qsd());
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    EXPECT_TRUE(cvu__is_local_admin_qsd());
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_KEEP);
    EXPECT_TRUE(cvu__is_local_admin_qsd());
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
    EXPECT_FALSE(cvu__is_local_admin_qsd());
}

TEST_F(Utilities, SystemFactsAndErrorTables)
{
    const char *domain = nullptr;
    int err = 0;
    ASSERT_TRUE(cvu__my_domain_name(&domain, &err));
    // The single dot stands for a host in no domain, so this check needs a machine that is not
    // joined to one. The text belongs to the module's cache and is not freed.
    EXPECT_STREQ(domain, ".");
    cvu_host_info *info = nullptr;
    ASSERT_TRUE(cvu__get_my_host_info(&info));
    ASSERT_NE(info->host_name, nullptr);
    EXPECT_GT(std::string(info->host_name).size(), 0u);
    // The texts lie inside the same block, so this one free releases them too; they must not be
    // freed singly.
    mm__free("CVcvu/my host info", info);

    EXPECT_STREQ(er__text_from_code(CVU_ERR_NAME_TOO_LONG), "host name is too long");
    // An exit code's row is the base plus the code, so 0x56 is exit code 86. It is the last row of
    // its table and code 1 the first, so the lookups reach both ends.
    EXPECT_STREQ(er__text_from_code(CVU_DVTAR_BASE + 0x56), "a tape may be stuck in a drive");
    EXPECT_STREQ(er__text_from_code(CVU_DVTAR_BASE + 1), "command line error");
}

} // namespace
