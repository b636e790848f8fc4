// User objects fetched and listed through the administrative server's
// service daemon, by a program that sets the user type up remotely.
#include "core/objects/tests/support/serviced_remote_fixture.h"
#include "core/objects/user_objects.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Users are first written with the local calls, then the process changes sides: go_remote ends the
// user type's local setup, start_real starts the real service daemon over the same installation
// and connects to it, and the user type is set up again in its remote form. What the test then
// fetches or lists comes from the daemon, which knows the users by the files left behind. Users
// therefore have to be made before go_remote.
class RemoteUsers : public kd_test::ServicedRemote
{
  protected:
    void SetUp() override
    {
        ServicedRemote::SetUp();
        int err = 0;
        ASSERT_EQ(qus__init(), QUS_VERSION);
        ASSERT_TRUE(qus__local_setup(&err)) << err;
    }
    void TearDown() override
    {
        // A test can stop before or after go_remote, so the teardowns of both sides run and their
        // results are ignored. The base teardown comes last, as it drops the connection and stops
        // the daemon.
        int err = 0;
        qus__rpc_teardown(&err);
        qus__local_teardown(&err);
        qus__term();
        ServicedRemote::TearDown();
    }

    // The users made so far go to the daemon; this process works remotely.
    void go_remote()
    {
        int err = 0;
        // The local setup has to end first, since the type cannot be set up remotely and locally
        // at once.
        ASSERT_TRUE(qus__local_teardown(&err));
        start_real();
        ASSERT_TRUE(qus__rpc_setup(&err)) << err;
    }

    static void user(const std::string &name, const qob_object *cls, uint32_t flags)
    {
        uu_uuid class_uuid = cls->uuid;
        create_object<qus_user>(
            QOB_TYPE_USER, name,
            [&](qus_user *u) {
                u->class_uuid = class_uuid;
                u->flags = flags;
                std::strcpy(u->hash, "0123456789ABCDEF0123456789ABCDEF01234567");
                std::strcpy(u->salt, "0A1B2C3D");
                u->email = tx__malloc_and_copy(QUS_EMAIL_TAG, (name + "@example.org").c_str());
                int err = 0;
                for (const char *d : {"*", "backup", "00112233445566778899AABBCCDDEEFF"})
                    tx__add_to_text_list(&u->domains, d, 0, &err);
                auto *e =
                    static_cast<qus_preauth *>(mm__malloc(QUS_PREAUTH_TAG, sizeof(qus_preauth)));
                *e = qus_preauth{};
                std::strcpy(e->user, "root");
                std::strcpy(e->domain, "*");
                e->attributes = QUS_PREAUTH_CMDLINE;
                u->preauth = e;
            },
            nullptr);
    }
};

TEST_F(RemoteUsers, FetchAndSelect)
{
    qob_object *c = create_class("C");
    qob_object *d = create_class("D");
    user("u1", c, QUS_FLAG_NDMP | QUS_FLAG_PASSWORD);
    user("u2", c, QUS_FLAG_PASSWORD);
    user("u3", d, QUS_FLAG_NDMP);
    go_remote();

    qob_object *o = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_USER, "u1", &o, &err)) << std::hex << err;
    auto *u = reinterpret_cast<qus_user *>(o);
    EXPECT_EQ(u->flags, uint32_t(QUS_FLAG_NDMP | QUS_FLAG_PASSWORD));
    EXPECT_STREQ(u->email, "u1@example.org");
    EXPECT_STREQ(u->salt, "0A1B2C3D");
    EXPECT_STREQ(u->hash, ""); // the hash stays on the administrative server
    ASSERT_NE(u->domains, nullptr);
    EXPECT_EQ(u->domains->count, 3);
    ASSERT_NE(u->preauth, nullptr);
    EXPECT_STREQ(u->preauth->user, "root");
    EXPECT_EQ(u->preauth->attributes, QUS_PREAUTH_CMDLINE);
    qob__free(o);

    qob_object_list *list = nullptr;
    // Both conditions must hold: u2 is in class C without the NDMP flag and u3 has the flag in
    // class D, which leaves u1.
    ASSERT_TRUE(qob__enum(QOB_TYPE_USER, "ndmp class C", 0, &list, &err)) << std::hex << err;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1);
    EXPECT_STREQ(list->entries[0].name, "u1");
    qob__free_object_list(list);
    list = nullptr;
    // A selection that cannot be parsed gives the remote caller the same error as a local
    // enumeration.
    EXPECT_FALSE(qob__enum(QOB_TYPE_USER, "ndmp bogus", 0, &list, &err));
    EXPECT_EQ(err, QUS_ERR_BAD_SELECTION);
}

} // namespace
