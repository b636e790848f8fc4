// The mail addresses of the holders of class rights, over a local object
// store of classes and users.
#include "core/objects/tests/user_objects_fixture.h"
#include "core/tools/tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

class MailAddresses : public kd_test::UserObjects
{
  protected:
    // The base fixture comes up first because the tools start on top of its object store; TearDown
    // undoes the two in reverse.
    void SetUp() override
    {
        UserObjects::SetUp();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
    }
    void TearDown() override
    {
        qtl__term();
        UserObjects::TearDown();
    }

    // Gives the listing as sorted strings, so the expectations do not hang on the order in which
    // users are found.
    static std::vector<std::string> addresses(int rights, int *err)
    {
        // The list starts as a bogus non-null pointer: a failing call passes the check below only
        // if it sets the pointer to null itself, which also keeps the free from touching address
        // 1.
        tx_text_list *list = reinterpret_cast<tx_text_list *>(1);
        std::vector<std::string> v;
        if (qtl__email_addrs_via_class(rights, &list, err))
            for (int i = 0; list != nullptr && i < list->count; i++)
                v.emplace_back(list->entries[i]);
        else
            EXPECT_EQ(list, nullptr);
        tx__free_text_list(&list);
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(MailAddresses, UsersOfClassesHoldingEveryRightEachAddressOnce)
{
    qob_object *both = create_class("Both", QCL_RIGHT_MAILINPUT | QCL_RIGHT_MAILERRORS);
    qob_object *more =
        create_class("More", QCL_RIGHT_MAILINPUT | QCL_RIGHT_MAILERRORS | QCL_RIGHT_MODCONFIG);
    qob_object *input = create_class("Input", QCL_RIGHT_MAILINPUT);
    qob_object *errors = create_class("Errors", QCL_RIGHT_MAILERRORS);
    // User "e" repeats the address of "a" from another class, yet it is listed once. The two
    // addresses of "b" stay together as one entry, while "f" and "g", with a null and an empty
    // address, add none.
    add_user("a", both, "", "a@example.org");
    add_user("b", more, "", "b@example.org c@example.org");
    add_user("c", input, "", "input@example.org");
    add_user("d", errors, "", "errors@example.org");
    add_user("e", more, "", "a@example.org");
    add_user("f", both, "", nullptr);
    add_user("g", both, "", "");

    using V = std::vector<std::string>;
    int err = -1;
    EXPECT_EQ(addresses(QCL_RIGHT_MAILINPUT | QCL_RIGHT_MAILERRORS, &err),
              (V{"a@example.org", "b@example.org c@example.org"}));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(addresses(QCL_RIGHT_MAILERRORS, &err),
              (V{"a@example.org", "b@example.org c@example.org", "errors@example.org"}));
    // Finding nobody is no error: a right that no class here holds, like the mask 0 below, gives
    // an empty list and err 0.
    EXPECT_EQ(addresses(QCL_RIGHT_MAILREKEY, &err), V{});
    EXPECT_EQ(err, 0);
    EXPECT_EQ(addresses(0, &err), V{});
    EXPECT_EQ(err, 0);
    // One unsupported bit refuses the whole mask, even next to the supported mail input right.
    for (int bad : {0x1, QCL_RIGHT_MAILINPUT | QCL_RIGHT_MODCONFIG}) {
        EXPECT_EQ(addresses(bad, &err), V{});
        EXPECT_EQ(err, QTL_ERR_UNSUPPORTED_RIGHT) << bad;
    }
}

TEST_F(MailAddresses, AFailedListingIsReported)
{
    int err = 0;
    // With the user type gone, a class holding the right can still be created, so the error comes
    // from the missing user type and not from an empty result.
    qus__local_teardown(&err); // no user type
    create_class("Both", QCL_RIGHT_MAILINPUT);
    EXPECT_EQ(addresses(QCL_RIGHT_MAILINPUT, &err), std::vector<std::string>{});
    EXPECT_EQ(err, QOB_ERR_NOT_REGISTERED);
}

} // namespace
