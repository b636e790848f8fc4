// The rights check of the object request server meets real users: the
// user that a LOGIN on the connection established, never a name the peer
// claims. This process, a client host of the test domain, logs in over an
// SSL connection to the real service daemon of its administrative server.
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/tests/support/serviced_remote_fixture.h"
#include "core/objects/user_objects.h"
#include "core/testsupport/user_session.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/file_watch.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace
{

// The accounts are made through the local store first, and only then does the process switch to
// remote mode, so the later store calls in the tests are answered by the daemon. The rights tests
// depend on that order: the daemon, not this process, decides each request by the user logged in
// on the connection.
class ObjectRights : public kd_test::ServicedSslRemote
{
  protected:
    // Daemon log as it stood at the last match. daemon_said searches only past this length, so an
    // old line cannot satisfy a new expectation.
    std::string seen;
    kd_test::UserSession user_session;

    void SetUp() override
    {
        Objects::SetUp();
        ASSERT_EQ(qus__init(), QUS_VERSION);
        ASSERT_TRUE(user_session.start());
        make_certificates();
        // A fatal assertion inside a helper leaves only that helper, so the failure has to be
        // looked for here to stop the set-up.
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(qus__local_setup(&err));
        // The two classes separate the cases: boss gets modconfig, while u1 and u2 get only
        // listconfig and so may not change the configuration at large.
        qob_object *admins = create_class("admins", QCL_RIGHT_MODCONFIG);
        qob_object *plain = create_class("plain", QCL_RIGHT_LISTCONFIG);
        create_user("boss", admins, "bosspw");
        create_user("u1", plain, "u1pw");
        create_user("u2", plain, "u2pw");
        // The daemon serves them; this process works remotely from now on.
        ASSERT_TRUE(qus__local_teardown(&err));
        ASSERT_TRUE(qcl__local_teardown(&err));
        qob__local_set_cvserviced(QOB_MODE_REMOTE);
        ASSERT_TRUE(qcl__rpc_setup(&err));
        ASSERT_TRUE(qus__rpc_setup(&err));
        start_ssl_daemon();
        // Taken once the daemon is up, so that its start-up output is never matched by a test.
        seen = log();
    }
    void TearDown() override
    {
        end_ssl_connection();
        int err = 0;
        qus__rpc_teardown(&err);
        qcl__rpc_teardown(&err);
        // Back to local mode before the class store is set up again below; the set-up in SetUp ran
        // in the reverse order, local first and remote last.
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        qcl__local_setup(&err); // as the fixture's teardown expects
        user_session.end();
        qus__term();
        Objects::TearDown();
    }

    static void create_user(const std::string &name, const qob_object *cls,
                            const std::string &password)
    {
        create_object<qus_user>(
            QOB_TYPE_USER, name,
            [&](qus_user *u) {
                u->class_uuid = cls->uuid;
                // The salt must be in place before the hash is made, because qus__hash_password
                // reads it from the user being filled.
                std::strcpy(u->salt, "0A1B2C3D");
                u->flags = QUS_FLAG_PASSWORD;
                int err = 0;
                EXPECT_TRUE(qus__hash_password(password.c_str(), u->salt, u->hash, &err));
                u->email = static_cast<char *>(mm__malloc(QUS_EMAIL_TAG, 32));
                // "@example.com" takes 12 of the 32 bytes and the terminator one, so names of up
                // to 19 characters fit uncut.
                std::snprintf(u->email, 32, "%s@example.com", name.c_str());
            },
            nullptr);
    }

    // Runs op on a copy of the user named name changed by change.
    static int change_user(const std::string &name, const std::function<void(qus_user *)> &change)
    {
        qob_object *o = nullptr;
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_USER, name.c_str(), &o, &err)) return err;
        change(reinterpret_cast<qus_user *>(o));
        // The outcome travels in err alone: it starts at 0, and callers compare it with 0 or with
        // the exact refusal they expect.
        qob__exec(o, nullptr, QOB_OP_UPDATE, nullptr, &err);
        qob__free(o);
        return err;
    }

    // Sends a shell that holds only a name and hands back the error code. The made object is freed
    // here, so a test that wants it must fetch it again.
    static int create_class_remotely(const std::string &name)
    {
        qob_object *request = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(QOB_TYPE_CLASS, name.c_str(), &request, &err));
        qob__exec(request, &made, QOB_OP_CREATE, nullptr, &err);
        qob__free(request);
        qob__free(made);
        return err;
    }

    // Whether the daemon said text since the last call (at most five seconds).
    bool daemon_said(const std::string &text)
    {
        // The log is read again as files under temp change, until the text turns up or the time
        // runs out.
        return kd_test::until_files_change(
            {temp},
            [&] {
                std::string all = log();
                if (all.find(text, std::min(all.size(), seen.size())) == std::string::npos)
                    return false;
                // A match moves the mark to the end of the whole log, not just past the text. If
                // lines A and B are both logged before the call for A, a later call for B finds
                // nothing, so expectations must follow their requests one by one.
                seen = all;
                return true;
            },
            std::chrono::seconds(5));
    }
};

TEST_F(ObjectRights, ModconfigUserCreatesRenamesAndDeletes)
{
    int err = 0;
    // Nobody has logged in yet, so the daemon sees a connection without a user and logs it as
    // "(none)".
    EXPECT_EQ(create_class_remotely("made"), QOB_ERR_NO_RIGHTS);
    EXPECT_TRUE(daemon_said("from user (none) component")) << log();

    ASSERT_TRUE(user_session.log_in("boss", "bosspw", &err)) << std::hex << err;
    ASSERT_EQ(create_class_remotely("made"), 0);
    qob_object *made = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_CLASS, "made", &made, &err)) << std::hex << err;
    qob_object *request = nullptr;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "renamed", &request, &err));
    // In a rename request the name is the new one and the uuid tells which object is meant.
    request->uuid = made->uuid;
    EXPECT_TRUE(qob__exec(request, nullptr, QOB_OP_RENAME, nullptr, &err)) << std::hex << err;
    qob__free(request);
    qob_object *renamed = nullptr;
    ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_CLASS, &made->uuid, &renamed, &err));
    EXPECT_STREQ(renamed->name, "renamed");
    EXPECT_TRUE(qob__exec(renamed, nullptr, QOB_OP_DELETE, nullptr, &err)) << std::hex << err;
    qob__free(renamed);
    renamed = nullptr;
    // The uuid comes from made, a separate copy that outlives the deleted object and is freed only
    // afterwards.
    EXPECT_FALSE(qob__fetch_by_uuid(QOB_TYPE_CLASS, &made->uuid, &renamed, &err));
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
    qob__free(made);
    // The others' objects too.
    EXPECT_EQ(change_user("u1", [](qus_user *u) { std::strcpy(u->given_name, "By Boss"); }), 0);

    // A logout on the connection takes the rights with it.
    ASSERT_TRUE(user_session.log_out(&err)) << std::hex << err;
    EXPECT_EQ(create_class_remotely("after"), QOB_ERR_NO_RIGHTS);
}

TEST_F(ObjectRights, UsersChangeOnlyTheirOwnUnprotectedFields)
{
    int err = 0;
    ASSERT_TRUE(user_session.log_in("u1", "u1pw", &err)) << std::hex << err;
    EXPECT_EQ(change_user("u1", [](qus_user *u) { std::strcpy(u->given_name, "Ursula One"); }), 0);
    qob_object *o = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_USER, "u1", &o, &err));
    EXPECT_STREQ(reinterpret_cast<qus_user *>(o)->given_name, "Ursula One");
    qob__free(o);

    // The e-mail is a separately allocated string, so the old buffer is released and a new one
    // made under the same tag before the copy is sent.
    EXPECT_EQ(change_user("u1",
                          [](qus_user *u) {
                              mm__free(QUS_EMAIL_TAG, u->email);
                              u->email = static_cast<char *>(mm__malloc(QUS_EMAIL_TAG, 32));
                              std::strcpy(u->email, "elsewhere@example.com");
                          }),
              QOB_ERR_NO_RIGHTS);
    EXPECT_TRUE(daemon_said(
        "user u1 is attempting illegal modifications to their user object (e-mail field)"))
        << log();
    EXPECT_EQ(change_user("u1", [](qus_user *u) { u->flags |= QUS_FLAG_NDMP; }), QOB_ERR_NO_RIGHTS);
    EXPECT_TRUE(daemon_said("(flags field)"));
    EXPECT_EQ(change_user("u1", [](qus_user *u) { std::strcpy(u->unix_name, "root"); }),
              QOB_ERR_NO_RIGHTS);
    EXPECT_TRUE(daemon_said("(user name field)"));
    // Each field is a line of the user's file: a line break in an allowed
    // field would smuggle in a protected one.
    EXPECT_EQ(change_user("u1",
                          [](qus_user *u) {
                              std::strcpy(u->given_name, "U\nemail:          x@example.com");
                          }),
              CVD_ERR_MALFORMED);
    // The text has eight characters, as many as the salt given in create_user, so the line break
    // is what sets it apart and not its length.
    EXPECT_EQ(change_user("u1", [](qus_user *u) { std::strcpy(u->salt, "\nemail:x"); }),
              CVD_ERR_MALFORMED);
    // Another user's object, or any other change, needs modconfig.
    EXPECT_EQ(change_user("u2", [](qus_user *u) { std::strcpy(u->given_name, "Not Mine"); }),
              QOB_ERR_NO_RIGHTS);
    EXPECT_TRUE(daemon_said("from user u1 component"));
    EXPECT_EQ(create_class_remotely("made"), QOB_ERR_NO_RIGHTS);
    // A fresh fetch shows the stored user: the refused updates touched only the copies in
    // change_user, and the e-mail is still the one from create_user.
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_USER, "u1", &o, &err));
    EXPECT_STREQ(reinterpret_cast<qus_user *>(o)->email, "u1@example.com");
    qob__free(o);
}

} // namespace
