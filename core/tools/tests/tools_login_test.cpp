// The administrative server's login decision on LOGIN bodies: passwords,
// login token files, preauthorisation, the password update and the rights
// the client side caches.
#include "core/tools/tests/login_fixture.h"

#include "core/messaging/connection_manager.h"
#include "core/security/network_security.h"
#include "platform/files/checked_calls.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using kd_test::LoginBody;

class LoginDecision : public kd_test::Login
{
  protected:
    // The entries of the token directory (names as stored on disk).
    std::vector<std::string> token_dir() const
    {
        std::vector<std::string> names;
        DIR *d = opendir((admin + "/state/user").c_str());
        if (d == nullptr) return names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        return names;
    }
};

TEST_F(LoginDecision, PasswordLoginWritesTheTokenThatLaterLoginsUse)
{
    qus_user *u1 = create_user("u1", admins, "secret");
    uu_uuid user{};
    ASSERT_EQ(login(LoginBody().name("u1").password("secret"), &host_a, &user), 0);
    EXPECT_EQ(uu__compare(&user, &u1->header.uuid), 0);

    std::string path = token_path("host-a.alice.u");
    struct stat st {
    };
    ASSERT_EQ(cs__stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(kd_test::Installation::mode_of(admin + "/state/user"), 0700);
    std::string line = read_admin(path);
    EXPECT_TRUE(std::regex_match(
        line, std::regex("1 \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d " + uuid_text(user) + "\n")))
        << line;

    // A login without a name takes the token and moves its time on.
    write_admin(path, token_line(-600, u1->header.uuid));
    ASSERT_EQ(login(LoginBody(), &host_a, &user), 0);
    EXPECT_EQ(uu__compare(&user, &u1->header.uuid), 0);
    std::string rewritten = read_admin(path);
    int when = ti__str_to_utc(rewritten.substr(2, 19).c_str(), TI_PARSE_MDY);
    EXPECT_LE(std::abs(when - static_cast<int>(std::time(nullptr))), 5) << rewritten;
    // Nothing else is left in the directory (no temporary file).
    EXPECT_EQ(token_dir().size(), 1u);
    // Another operating-system user, or another host, has no token.
    EXPECT_EQ(login(LoginBody().os_user("bob"), &host_a, &user), QTL_ERR_NO_LOGIN_TOKEN);
    EXPECT_EQ(login(LoginBody(), &host_b, &user), QTL_ERR_NO_LOGIN_TOKEN);

    // A logout removes the token; a second one finds none and succeeds.
    EXPECT_EQ(login(LoginBody().logout(), &host_a, &user), 0);
    EXPECT_EQ(uu__compare(&user, &uu__nil), 0);
    EXPECT_FALSE(admin_exists(path));
    EXPECT_EQ(login(LoginBody().logout(), &host_a, &user), 0);
}

TEST_F(LoginDecision, TokensThatNoLongerServe)
{
    qus_user *u1 = create_user("u1", admins, "secret");
    const uu_uuid &id = u1->header.uuid;
    struct Case {
        const char *what;
        std::string line;
        int code;
    } cases[] = {
        {"fourteen minutes old", token_line(-14 * 60, id), 0},
        {"sixteen minutes old", token_line(-16 * 60, id), QTL_ERR_LOGIN_TOKEN_EXPIRED},
        {"from the future", token_line(3600, id), QTL_ERR_LOGIN_TOKEN_EXPIRED},
        {"version 2", token_line(0, id, 2), QTL_ERR_BAD_LOGIN_TOKEN},
        {"no uuid", "1 01/02/2026 10:00:00\n", QTL_ERR_BAD_LOGIN_TOKEN},
        {"a word too long", "1 01/02/2026 10:00:00 " + std::string(39, 'a') + "\n",
         QTL_ERR_BAD_LOGIN_TOKEN},
    };
    std::string path = token_path("host-a.alice.u");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_admin(path, c.line);
        uu_uuid user{};
        EXPECT_EQ(login(LoginBody(), &host_a, &user), c.code);
    }
    cs__unlink(path.c_str());
    uu_uuid user{};
    EXPECT_EQ(login(LoginBody(), &host_a, &user), QTL_ERR_NO_LOGIN_TOKEN);
}

TEST_F(LoginDecision, LongerLoginDurationKeepsTheTokenGood)
{
    qus_user *u1 = create_user("u1", admins, "secret");
    write_admin(class_file("security"), "login duration:             1 hour\n");
    cvcf__free_all_class_data();
    std::string path = token_path("host-a.alice.u");
    write_admin(path, token_line(-30 * 60, u1->header.uuid));
    uu_uuid user{};
    EXPECT_EQ(login(LoginBody(), &host_a, &user), 0);
}

TEST_F(LoginDecision, WindowsBodiesGetLowerCaseTokenNames)
{
    create_user("u1", admins, "secret");
    uu_uuid user{};
    ASSERT_EQ(login(LoginBody()
                        .kind(QTL_CLIENT_WINDOWS)
                        .os_user("Alice")
                        .domain("CORP")
                        .name("u1")
                        .password("secret"),
                    &host_a, &user),
              0);
    EXPECT_TRUE(admin_exists(token_path("host-a.alice.corp.w")));
    EXPECT_FALSE(admin_exists(token_path("host-a.Alice.CORP.w")));
    // Unix clients keep the case of their names.
    ASSERT_EQ(login(LoginBody().os_user("Bob").name("u1").password("secret"), &host_a, &user), 0);
    EXPECT_TRUE(admin_exists(token_path("host-a.Bob.u")));
}

// Host and user names may both hold dots: host "hq" with OS user
// "ops.alice" and host "hq.ops" with user "alice" once shared one token, so
// that a login on one host let the other in without a password.
TEST_F(LoginDecision, HostsAndUsersWithDotsDoNotShareTokens)
{
    create_user("u1", admins, "secret");
    const uu_uuid hq = kd_test::uuid_of("cccccccc-0000-4000-8000-00000000000c");
    const uu_uuid hq_ops = kd_test::uuid_of("dddddddd-0000-4000-8000-00000000000d");
    create_host("hq", hq);
    create_host("hq.ops", hq_ops);
    uu_uuid user{};
    ASSERT_EQ(login(LoginBody().os_user("alice").name("u1").password("secret"), &hq_ops, &user), 0);
    EXPECT_TRUE(admin_exists(token_path("hq.ops.alice.u")));
    EXPECT_EQ(login(LoginBody().os_user("ops.alice"), &hq, &user), QTL_ERR_NO_LOGIN_TOKEN);
    ASSERT_EQ(login(LoginBody().os_user("ops.alice").name("u1").password("secret"), &hq, &user), 0);
    EXPECT_TRUE(admin_exists(token_path("hq.ops$dalice.u")));
    // A "$" is written twice, so no name stands for a dot by accident.
    EXPECT_EQ(login(LoginBody().os_user("ops$dalice"), &hq, &user), QTL_ERR_NO_LOGIN_TOKEN);
    // The Windows form: user and domain cannot trade dots either.
    ASSERT_EQ(login(LoginBody()
                        .kind(QTL_CLIENT_WINDOWS)
                        .os_user("a.b")
                        .domain("c")
                        .name("u1")
                        .password("secret"),
                    &hq, &user),
              0);
    EXPECT_EQ(login(LoginBody().kind(QTL_CLIENT_WINDOWS).os_user("a").domain("b.c"), &hq, &user),
              QTL_ERR_NO_LOGIN_TOKEN);
}

// The Windows form folds case only where user names do not tell it apart:
// a host known to run Linux keeps "Alice" and "alice" apart.
TEST_F(LoginDecision, WindowsFormKeepsCaseOnHostsWhoseUsersDifferInCase)
{
    create_user("u1", admins, "secret");
    const uu_uuid lx = kd_test::uuid_of("eeeeeeee-0000-4000-8000-00000000000e");
    create_host("lx", lx, QHO_OS_LINUX);
    uu_uuid user{};
    ASSERT_EQ(login(LoginBody()
                        .kind(QTL_CLIENT_WINDOWS)
                        .os_user("Alice")
                        .domain("CORP")
                        .name("u1")
                        .password("secret"),
                    &lx, &user),
              0);
    EXPECT_TRUE(admin_exists(token_path("lx.Alice.CORP.w")));
    EXPECT_EQ(
        login(LoginBody().kind(QTL_CLIENT_WINDOWS).os_user("alice").domain("CORP"), &lx, &user),
        QTL_ERR_NO_LOGIN_TOKEN);
}

TEST_F(LoginDecision, TokenNamesOfOtherCharactersTouchNoFile)
{
    create_user("u1", admins, "secret");
    const char *names[] = {"../../config/user/u1", "a/b", "a b", "tab\tname", "semi;colon", "x*"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        uu_uuid user{};
        EXPECT_EQ(login(LoginBody().os_user(name).name("u1").password("secret"), &host_a, &user),
                  QTL_ERR_BAD_LOGIN);
        EXPECT_EQ(login(LoginBody().os_user(name), &host_a, &user), QTL_ERR_BAD_LOGIN);
        EXPECT_EQ(login(LoginBody().os_user(name).logout(), &host_a, &user), QTL_ERR_BAD_LOGIN);
    }
    EXPECT_TRUE(token_dir().empty());
    // A host without an object has no name to give a token: a password
    // login is taken without one, and there is none to log in by.
    uu_uuid unknown = kd_test::uuid_of("cccccccc-0000-4000-8000-00000000000c"), user{};
    EXPECT_EQ(login(LoginBody().name("u1").password("secret"), &unknown, &user), 0);
    EXPECT_EQ(login(LoginBody(), &unknown, &user), QTL_ERR_NO_LOGIN_TOKEN);
    EXPECT_TRUE(token_dir().empty());
    // Machine accounts end in "$".
    EXPECT_EQ(login(LoginBody().os_user("HOST-A$").name("u1").password("secret"), &host_a, &user),
              0);
}

TEST_F(LoginDecision, PasswordsAndUsers)
{
    create_user("u1", admins, "secret");
    create_user("open", plain);
    struct Case {
        const char *name;
        const char *password;
        int code;
    } cases[] = {
        {"u1", "secret", 0},
        {"u1", "secreT", QTL_ERR_BAD_LOGIN},
        {"u1", "", QTL_ERR_BAD_LOGIN},
        {"nobody", "secret", QTL_ERR_BAD_LOGIN},
        {"open", "", 0},
        {"open", "anything", QTL_ERR_BAD_LOGIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.password);
        uu_uuid user{};
        EXPECT_EQ(login(LoginBody().name(c.name).password(c.password), &host_a, &user), c.code);
        // Without a certified host nothing is written, the decision the same.
        EXPECT_EQ(
            login(LoginBody().os_user("nohost").name(c.name).password(c.password), nullptr, &user),
            c.code);
    }
    EXPECT_FALSE(admin_exists(token_path("host-a.nohost.u")));
    // Without a name a certificate is needed.
    uu_uuid user{};
    EXPECT_EQ(login(LoginBody(), nullptr, &user), QZN_ERR_NEEDS_SECURE_CONNECTION);
}

TEST_F(LoginDecision, PreauthorisationPicksTheBestEntry)
{
    // An exact user on any host (5) beats any user on the exact host (4).
    qus_user *exact =
        create_user("exact", plain, "pw", {preauth(uu__nil, "alice", "*", QTL_PREAUTH_CMDLINE)});
    create_user("anyone", admins, "pw", {preauth(host_a, "*", "*", QTL_PREAUTH_CMDLINE)});
    uu_uuid user{};
    ASSERT_EQ(login(LoginBody(), &host_a, &user), 0);
    EXPECT_EQ(uu__compare(&user, &exact->header.uuid), 0);
    // Preauthorisation writes no token.
    EXPECT_FALSE(admin_exists(token_path("host-a.alice.u")));

    // An expired token gives way to the preauthorisation.
    write_admin(token_path("host-a.alice.u"), token_line(-3600, host_b));
    ASSERT_EQ(login(LoginBody(), &host_a, &user), 0);
    EXPECT_EQ(uu__compare(&user, &exact->header.uuid), 0);

    // Database requests need the database attribute.
    for (int component : {QTL_COMPONENT_DB_MEDIA, QTL_COMPONENT_PROXY}) {
        SCOPED_TRACE(component);
        EXPECT_EQ(login(LoginBody().component(component), &host_a, &user),
                  QTL_ERR_PREAUTH_NO_LOGIN);
        EXPECT_EQ(login(LoginBody().component(component).os_user("carol"), &host_b, &user),
                  QTL_ERR_NO_PREAUTH);
    }
    // Another user on another host: nothing fits, the token's error stays.
    EXPECT_EQ(login(LoginBody().os_user("carol"), &host_b, &user), QTL_ERR_NO_LOGIN_TOKEN);
}

TEST_F(LoginDecision, PreauthorisationDomains)
{
    qus_user *corp =
        create_user("corp", plain, "", {preauth(host_a, "alice", "CORP", QTL_PREAUTH_QUIL)});
    qus_user *wild =
        create_user("wild", plain, "", {preauth(host_a, "alice", "*", QTL_PREAUTH_QUIL)});
    uu_uuid user{};
    // A Windows body of domain CORP: the entry naming it scores higher.
    ASSERT_EQ(
        login(LoginBody().kind(QTL_CLIENT_WINDOWS).domain("CORP").component(QTL_COMPONENT_PROXY),
              &host_a, &user),
        0);
    EXPECT_EQ(uu__compare(&user, &corp->header.uuid), 0);
    // A Unix body has no domain: the "*" entry scores higher.
    ASSERT_EQ(login(LoginBody().component(QTL_COMPONENT_PROXY), &host_a, &user), 0);
    EXPECT_EQ(uu__compare(&user, &wild->header.uuid), 0);
    // Another domain: only the "*" entry fits.
    ASSERT_EQ(
        login(LoginBody().kind(QTL_CLIENT_WINDOWS).domain("OTHER").component(QTL_COMPONENT_PROXY),
              &host_a, &user),
        0);
    EXPECT_EQ(uu__compare(&user, &wild->header.uuid), 0);
}

TEST_F(LoginDecision, BodiesWhoseTextsRunOver)
{
    create_user("u1", admins, "secret");
    struct Case {
        const char *what;
        LoginBody body;
    } cases[] = {
        {"os user of 32 characters", LoginBody().os_user(std::string(32, 'a'))},
        {"password of 17 characters", LoginBody().name("u1").password(std::string(17, 'p'))},
        {"Unix domain of 32 characters", LoginBody().domain(std::string(32, 'd'))},
        {"name of 128 characters", LoginBody().name(std::string(128, 'n'))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uu_uuid user{};
        EXPECT_EQ(login(c.body, &host_a, &user), CVD_ERR_MALFORMED);
    }
    // A Windows client's domain may use its whole field.
    uu_uuid user{};
    EXPECT_EQ(login(LoginBody()
                        .kind(QTL_CLIENT_WINDOWS)
                        .domain(std::string(40, 'd'))
                        .name("u1")
                        .password("secret"),
                    &host_a, &user),
              0);
}

TEST_F(LoginDecision, UpdatePasswordReplacesTheStoredHash)
{
    qus_user *u1 = create_user("u1", admins, "secret");
    char hash[QUS_HASH_SIZE];
    int err = 0;
    ASSERT_TRUE(qus__hash_password("newer", u1->salt, hash, &err));
    ASSERT_TRUE(qtl__local_update_password(&u1->header.uuid, hash, &err)) << std::hex << err;
    EXPECT_STREQ(reinterpret_cast<qus_user *>(qob__local_find_name(QOB_TYPE_USER, "u1"))->hash,
                 hash);
    EXPECT_NE(read_admin(admin + "/config/user/u1").find(std::string("hash:           ") + hash),
              std::string::npos);
    uu_uuid user{};
    EXPECT_EQ(login(LoginBody().name("u1").password("secret"), &host_a, &user), QTL_ERR_BAD_LOGIN);
    EXPECT_EQ(login(LoginBody().name("u1").password("newer"), &host_a, &user), 0);
}

TEST_F(LoginDecision, ModconfigCheckOfAConnectionsUser)
{
    qus_user *boss = create_user("boss", admins);
    qus_user *u1 = create_user("u1", plain);
    int err = 0;
    EXPECT_TRUE(qtl__local_check_modconfig(&boss->header.uuid, &err));
    EXPECT_FALSE(qtl__local_check_modconfig(&u1->header.uuid, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    EXPECT_FALSE(qtl__local_check_modconfig(nullptr, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
}

TEST_F(LoginDecision, CachedRightsFollowTheClass)
{
    qus_user *boss = create_user("boss", admins);
    qus_user *u1 = create_user("u1", plain);
    int err = 0;
    ASSERT_TRUE(qtl__recache_rights(&boss->header, &err));
    EXPECT_TRUE(qtl__user_has(2));  // modconfig
    EXPECT_TRUE(qtl__user_has(34)); // taken modulo 32
    ASSERT_TRUE(qtl__recache_rights(&u1->header, &err));
    EXPECT_FALSE(qtl__user_has(2));
    EXPECT_TRUE(qtl__user_has(10)); // mail_inp_req
    // A class that is gone clears the rights.
    qus_user *lost = create_user("lost", plain);
    lost->class_uuid = host_a;
    EXPECT_FALSE(qtl__recache_rights(&lost->header, &err));
    EXPECT_EQ(err, QTL_ERR_NO_CLASS);
    EXPECT_FALSE(qtl__user_has(10));
    qtl__set_rights(QCL_RIGHT_MODCONFIG, 4, &err);
    EXPECT_TRUE(qtl__user_has(2));
    EXPECT_EQ(qtl__get_browse_rights(), 4u);
}

TEST_F(LoginDecision, AccessToDatabaseBackupsByLevel)
{
    qus_user *u1 = create_user("u1", plain);
    qus_user *other = create_user("other", admins);
    auto *cls = reinterpret_cast<qcl_class *>(plain);
    struct Case {
        int level;
        const uu_uuid *owner;
        const uu_uuid *owner_class;
        int code;
    } cases[] = {
        {QTL_OACCESS_OWNER, &u1->header.uuid, &admins->uuid, 0},
        {QTL_OACCESS_OWNER, &other->header.uuid, &plain->uuid, QTL_ERR_NO_RESTORE_RIGHT},
        {QTL_OACCESS_CLASS, &other->header.uuid, &plain->uuid, 0},
        {QTL_OACCESS_CLASS, &u1->header.uuid, &admins->uuid, QTL_ERR_NO_RESTORE_RIGHT},
        {QTL_OACCESS_ALL, &other->header.uuid, &admins->uuid, 0},
        {QTL_OACCESS_NONE, &u1->header.uuid, &plain->uuid, QTL_ERR_NO_RESTORE_RIGHT},
    };
    int err = 0;
    EXPECT_FALSE(qtl__validate_oaccess(&u1->header.uuid, &plain->uuid, &err));
    EXPECT_EQ(err, CVU_ERR_NO_USER);
    cvu__register_user(&u1->header.uuid);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        cls->tervane = c.level;
        ASSERT_TRUE(qtl__recache_rights(&u1->header, &err));
        EXPECT_EQ(qtl__get_orights(), static_cast<uint32_t>(c.level));
        qtl__validate_oaccess(c.owner, c.owner_class, &err);
        EXPECT_EQ(err, c.code);
    }
}

TEST_F(LoginDecision, PasswordsTooLongAreRefusedBeforeAnyExchange)
{
    create_user("u1", admins, "secret");
    int err = 0;
    // No administrative server is reachable: the refusal comes first.
    EXPECT_FALSE(qtl__user_login("u1", "seventeen-chars!!", nullptr, &err));
    EXPECT_EQ(err, QUS_ERR_PASSWORD_TOO_LONG);
}

TEST_F(LoginDecision, PreauthLinesMissingAFieldAddNoEntry)
{
    qus_user *u1 = create_user("u1", plain);
    std::string file = read_admin(admin + "/config/user/u1");
    file += "preauth map:   " + std::string(kd_test::kHostA) + " alice CORP\n";
    file += "preauth map:   " + std::string(kd_test::kHostA) + " alice\n";
    file += "preauth map:   " + std::string(kd_test::kHostA) + " alice CORP 0x2\n";
    write_admin(admin + "/config/user/u1", file);
    int err = 0;
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_USER, &err)) << std::hex << err;
    u1 = reinterpret_cast<qus_user *>(qob__local_find_name(QOB_TYPE_USER, "u1"));
    ASSERT_NE(u1, nullptr);
    int entries = 0;
    for (const qus_preauth *p = u1->preauth; p != nullptr; p = p->next)
        ++entries;
    EXPECT_EQ(entries, 1);
}

} // namespace
