// An administrative server in a scratch directory with classes and users
// kept locally, for the tests of user objects and of what reads them (logins,
// the mail addresses of the holders of a right).
#ifndef KD_CORE_OBJECTS_TESTS_USER_OBJECTS_FIXTURE_H
#define KD_CORE_OBJECTS_TESTS_USER_OBJECTS_FIXTURE_H

#include "core/objects/tests/objects_fixture.h"
#include "core/objects/user_objects.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kd_test
{

class UserObjects : public Objects
{
  protected:
    void SetUp() override
    {
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(qus__init(), QUS_VERSION);
        ASSERT_TRUE(qus__local_setup(&err)) << err;
    }
    void TearDown() override
    {
        int err = 0;
        qus__local_teardown(&err);
        qus__term();
        Objects::TearDown();
    }

    // A user of class cls with password (none when empty; salt "0A1B2C3D"),
    // e-mail addresses (none when null) and preauthorisations; returns the
    // cached object.
    static qus_user *add_user(const std::string &name, const qob_object *cls,
                              const std::string &password = "", const char *email = nullptr,
                              const std::vector<qus_preauth> &preauths = {})
    {
        uu_uuid class_uuid = cls->uuid;
        return create_object<qus_user>(
            QOB_TYPE_USER, name,
            [&](qus_user *u) {
                u->class_uuid = class_uuid;
                std::strcpy(u->salt, "0A1B2C3D");
                int err = 0;
                if (!password.empty()) {
                    u->flags |= QUS_FLAG_PASSWORD;
                    EXPECT_TRUE(qus__hash_password(password.c_str(), u->salt, u->hash, &err));
                }
                if (email != nullptr) u->email = tx__malloc_and_copy(QUS_EMAIL_TAG, email);
                for (const qus_preauth &p : preauths) {
                    auto *e = static_cast<qus_preauth *>(mm__malloc(QUS_PREAUTH_TAG, sizeof p));
                    *e = p;
                    e->next = u->preauth;
                    u->preauth = e;
                }
            },
            nullptr);
    }
};

} // namespace kd_test

#endif
