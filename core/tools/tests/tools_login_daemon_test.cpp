// Logins through the real service daemon, run over the test's installation
// as the administrative server of a domain whose root host is host-a (an
// object without the roles that make a host trusted): this process, one of
// host-a's programs, holds its certificate and logs in over SSL; raw bodies
// try what a client of another kind or a broken one sends.
#include "core/tools/tests/login_fixture.h"

#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/security/network_security.h"
#include "core/testsupport/raw_peer.h"
#include "platform/files/checked_calls.h"
#include "platform/logs/terminal_output.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/file_watch.h"
#include "testsupport/helper_process.h"
#include "testsupport/masked_secret.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <cstdlib>
#include <pwd.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace
{

using kd_test::LoginBody;

const char kAdminHost[] = "11111111-1111-1111-1111-111111111111";

// What the terminal routines saw, and the line they answer a read with.
std::string terminal;
std::string answer;

int terminal_write(int, const char *prefix, const char *text)
{
    if (prefix != nullptr) terminal += prefix;
    terminal += text;
    return static_cast<int>(std::strlen(text));
}

int terminal_read(int, char *buf, int size)
{
    std::snprintf(buf, static_cast<size_t>(size), "%s", answer.c_str());
    return static_cast<int>(std::strlen(buf));
}

const tio__callbacks kTerminal{terminal_write, terminal_read};

class LoginDaemon : public kd_test::Login
{
  protected:
    kd_test::CatalogServiceDaemon daemon;
    std::string me;
    qus_user *u1 = nullptr, *u2 = nullptr, *boss = nullptr;

    void SetUp() override
    {
        Login::SetUp();
        me = getpwuid(geteuid())->pw_name;
        u1 = create_user("u1", plain, "secret");
        u2 = create_user("u2", plain, "other");
        boss = create_user("boss", admins, "bosspw");
        qus_user *orphan = create_user("orphan", plain);
        orphan->class_uuid = host_b; // no class has this uuid
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_USER, &orphan->header, nullptr, &err));
        terminal.clear();
        tio__set_callback(&kTerminal);
    }
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", daemon.log().c_str());
        int err = 0;
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
        tio__set_callback(nullptr);
        unsetenv("TBR_MAP_127_0_0_1_400");
        cvd__force_nonlocal_ref(0);
        daemon.stop();
        Login::TearDown();
    }

    // Starts the daemon over the objects made so far, host-a its host; this
    // process then reaches it as its administrative server over the wire,
    // with host-a's certificate when it asks for SSL (plain connections are
    // served too, for the raw peers).
    void start()
    {
        cvu_host_id id{};
        id.host = host_a;
        id.admin = host_a;
        int err = 0;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        daemon.start(root, false, false);
        if (HasFatalFailure()) return;
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(daemon.port())).c_str(), 1);
        cvd__force_nonlocal_ref(1);
    }

    static cvd_bhandle *connect(int flags)
    {
        cvd_bhandle *h = nullptr;
        int err = 0;
        EXPECT_TRUE(qsd__connect(&cvd__admin_cdesc, flags, &h, &err)) << std::hex << err;
        return h;
    }

    // Sends a request; the STATUS code, or 0 with *message the reply's id.
    static int request(cvd_bhandle *h, int message, const void *body, int length,
                       int *reply = nullptr)
    {
        ns_header header{CVD_MODULE_QTL,
                         static_cast<uint8_t>(message),
                         0,
                         static_cast<uint32_t>(NS_HEADER_SIZE + length),
                         0,
                         {}};
        int err = 0;
        if (!cvd__sar(h->conn, &header, body, &err)) return err;
        int code = 0;
        if (cvd__error_response(h->conn, &code)) return code;
        if (reply != nullptr) *reply = cvd__reply_header(h->conn)->message;
        return 0;
    }

    std::string token(const std::string &name) const { return token_path(name); }

    // Whether the daemon's log holds text (within five seconds).
    bool daemon_said(const std::string &text)
    {
        return kd_test::until_files_change(
            {daemon.log_dir()}, [&] { return daemon.log().find(text) != std::string::npos; },
            std::chrono::seconds(5));
    }
};

TEST_F(LoginDaemon, PasswordLoginWritesATokenThatValidates)
{
    start();
    int err = 0;
    qob_object *user = nullptr;
    ASSERT_TRUE(qtl__user_login("u1", "secret", &user, &err)) << std::hex << err;
    EXPECT_EQ(uu__compare(&user->uuid, &u1->header.uuid), 0);
    qob__free(user);
    uu_uuid current{};
    ASSERT_TRUE(cvu__get_user(&current, &err));
    EXPECT_EQ(uu__compare(&current, &u1->header.uuid), 0);
    EXPECT_FALSE(qtl__user_has(2));
    EXPECT_TRUE(qtl__user_has(10));
    std::string path = token("host-a." + me + ".u");
    EXPECT_TRUE(std::regex_match(read_admin(path), std::regex("1 [0-9/]{10} [0-9:]{8} " +
                                                              uuid_text(u1->header.uuid) + "\n")));

    // Validation without a name takes the token; the daemon logs it.
    cvu__register_user(&uu__nil);
    ASSERT_TRUE(qtl__user_validate(&user, &err)) << std::hex << err;
    EXPECT_EQ(uu__compare(&user->uuid, &u1->header.uuid), 0);
    qob__free(user);
    EXPECT_TRUE(daemon_said("validate for " + me + " (u1) running")) << daemon.log();
    EXPECT_TRUE(daemon_said("on host-a\n")) << daemon.log();

    // Logout forgets the user and removes the token.
    ASSERT_TRUE(qtl__user_logout(&err)) << std::hex << err;
    EXPECT_FALSE(cvu__get_user(&current, &err) && uu__compare(&current, &uu__nil) != 0);
    EXPECT_FALSE(admin_exists(path));
    EXPECT_FALSE(qtl__user_validate(nullptr, &err));
    EXPECT_EQ(err, QTL_ERR_NO_LOGIN_TOKEN);

    // A wrong password and an unknown user look the same.
    EXPECT_FALSE(qtl__user_login("u1", "wrong", nullptr, &err));
    EXPECT_EQ(err, QTL_ERR_BAD_LOGIN);
    EXPECT_FALSE(qtl__user_login("nobody", "secret", nullptr, &err));
    EXPECT_EQ(err, QTL_ERR_BAD_LOGIN);
    // A user without a password is refused one already here.
    EXPECT_FALSE(qtl__user_login("orphan", "x", nullptr, &err));
    EXPECT_EQ(err, QTL_ERR_BAD_LOGIN);
    // The rights are those of the class.
    ASSERT_TRUE(qtl__user_login("boss", "bosspw", nullptr, &err)) << std::hex << err;
    EXPECT_TRUE(qtl__user_has(2));
    // Password logins are not logged while "audit logins" is off.
    EXPECT_EQ(daemon.log().find("login for"), std::string::npos) << daemon.log();
}

TEST_F(LoginDaemon, AuditedLogins)
{
    write_admin(class_file("daemons"), "audit logins:               1\n");
    start();
    int err = 0;
    EXPECT_FALSE(qtl__user_login("u1", "wrong", nullptr, &err));
    EXPECT_TRUE(daemon_said("login for " + me + " (u1) running")) << daemon.log();
    ASSERT_TRUE(qtl__user_logout(&err)) << std::hex << err;
    EXPECT_TRUE(daemon_said("logout for " + me + " (----) running")) << daemon.log();
}

TEST_F(LoginDaemon, RawBodies)
{
    start();
    cvd_bhandle *secure = connect(CVD_CONNECT_SSL);
    ASSERT_NE(secure, nullptr);
    int reply = 0;
    // A Windows client's token is named in lower case.
    LoginBody windows;
    windows.kind(QTL_CLIENT_WINDOWS).os_user("Alice").domain("CORP").name("u1").password("secret");
    ASSERT_EQ(request(secure, QTL__LOGIN_REQ_MT, windows.b, QTL_LOGIN_BODY, &reply), 0);
    EXPECT_EQ(reply, QTL__LOGIN_RES_MT);
    uu_uuid got{};
    kd::cvd::get_uuid(cvd__reply_body(secure->conn), &got);
    EXPECT_EQ(uu__compare(&got, &u1->header.uuid), 0);
    EXPECT_TRUE(admin_exists(token("host-a.alice.corp.w")));

    struct Case {
        const char *what;
        LoginBody body;
        int length;
        int code;
    } cases[] = {
        {"an OS user that does not end within its field", LoginBody().os_user(std::string(32, 'a')),
         QTL_LOGIN_BODY, CVD_ERR_MALFORMED},
        {"a password of 17 characters", LoginBody().name("u1").password(std::string(17, 'p')),
         QTL_LOGIN_BODY, CVD_ERR_MALFORMED},
        {"a short body", LoginBody(), 100, CVD_ERR_MALFORMED},
        {"a token name of other characters", LoginBody().os_user("../u1"), QTL_LOGIN_BODY,
         QTL_ERR_BAD_LOGIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(request(secure, QTL__LOGIN_REQ_MT, c.body.b, c.length), c.code);
    }
    int err = 0;
    qsd__disconnect(secure, &err);

    // Without SSL neither kind of login is taken.
    cvd_bhandle *plain_conn = connect(0);
    ASSERT_NE(plain_conn, nullptr);
    EXPECT_EQ(request(plain_conn, QTL__LOGIN_REQ_MT, LoginBody().name("u1").password("secret").b,
                      QTL_LOGIN_BODY),
              QZN_ERR_NEEDS_SECURE_CONNECTION);
    EXPECT_EQ(request(plain_conn, QTL__LOGIN_REQ_MT, LoginBody().b, QTL_LOGIN_BODY),
              QZN_ERR_NEEDS_SECURE_CONNECTION);
    unsigned char upd[QTL_UPD_PASS_BODY] = {};
    kd::cvd::put_uuid(upd, &u1->header.uuid);
    EXPECT_EQ(request(plain_conn, QTL__UPD_PASS_REQ_MT, upd, sizeof upd),
              QZN_ERR_NEEDS_SECURE_CONNECTION);
    qsd__disconnect(plain_conn, &err);
}

TEST_F(LoginDaemon, UpdatePasswordOnTheLoggedInConnection)
{
    start();
    cvd_bhandle *shared = connect(CVD_CONNECT_SSL);
    ASSERT_NE(shared, nullptr);
    cvu__register_shared_conn(shared);
    int err = 0;
    char hash[QUS_HASH_SIZE];
    ASSERT_TRUE(qus__hash_password("renewed", u1->salt, hash, &err));
    // Nobody logged in on the connection yet.
    EXPECT_FALSE(qtl__update_password(&u1->header.uuid, hash, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    ASSERT_TRUE(qtl__user_login("u1", "secret", nullptr, &err)) << std::hex << err;
    // Only a hash's form is stored: a line break would add a field that
    // the user may not change to their file.
    const std::string before = read_admin(admin + "/config/user/u1");
    for (const char *bad : {"ABC\nemail:          u1@example.com", "abcdef", "0123", ""}) {
        EXPECT_FALSE(qtl__update_password(&u1->header.uuid, bad, &err)) << bad;
        EXPECT_EQ(err, CVD_ERR_MALFORMED) << bad;
    }
    EXPECT_EQ(read_admin(admin + "/config/user/u1"), before);
    ASSERT_TRUE(qtl__update_password(&u1->header.uuid, hash, &err)) << std::hex << err;
    EXPECT_NE(read_admin(admin + "/config/user/u1").find(std::string("hash:           ") + hash),
              std::string::npos);
    // Another user's password needs the right to change the configuration.
    EXPECT_FALSE(qtl__update_password(&u2->header.uuid, hash, &err));
    EXPECT_EQ(err, QOB_ERR_NO_RIGHTS);
    EXPECT_TRUE(qtl__user_login("u1", "renewed", nullptr, &err)) << std::hex << err;
    ASSERT_TRUE(qtl__user_login("boss", "bosspw", nullptr, &err)) << std::hex << err;
    EXPECT_TRUE(qtl__update_password(&u2->header.uuid, hash, &err)) << std::hex << err;
}

TEST_F(LoginDaemon, ValidateAndLoginPromptsAndLogsInWithoutRights)
{
    start();
    int err = 0;
    qob_object *user = nullptr;
    // With the no-prompt flag the validation's failure comes back as it is.
    EXPECT_FALSE(qtl__user_validate_and_login("10.4", 1, nullptr, nullptr, &user, &err));
    EXPECT_EQ(err, QTL_ERR_NO_LOGIN_TOKEN);
    EXPECT_EQ(terminal, "");

    // The user's class is gone: logged in, with no rights.
    answer = "orphan\n";
    ASSERT_TRUE(qtl__user_validate_and_login("10.4", 0, nullptr, nullptr, &user, &err))
        << std::hex << err;
    EXPECT_EQ(err, 0);
    EXPECT_EQ(terminal, "Keldrin 10.4\nlogin: Warning: user's class not found (KD tools)\n"
                        "           You have been logged in with no rights.\n");
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->name, "orphan");
    qob__free(user);
    EXPECT_FALSE(qtl__user_has(10));

    // A token that no longer serves is named before the prompt.
    write_admin(token("host-a." + me + ".u"), token_line(-3600, u1->header.uuid));
    cvu__register_user(&uu__nil);
    terminal.clear();
    answer = "u1\n";
    ASSERT_TRUE(qtl__user_validate_and_login("10.4", 0, "secret", nullptr, &user, &err));
    qob__free(user);
    EXPECT_EQ(terminal,
              "Keldrin 10.4\nWarning: auto-login failed - login token has expired (KD tools)\n"
              "login: ");
    EXPECT_TRUE(qtl__user_has(10));
}

// A password sent to log in, and the hash sent to change it, leave no copy
// in this process's writable memory once the request and one more on the
// same connection are done: not in the bodies the requests were made in,
// the stream layer's buffer, nor the record buffers of the session.
TEST_F(LoginDaemon, NoCopyOfASecretOutlivesItsRequest)
{
    kd_test::MaskedSecret password(12);
    qus_user *u3 = nullptr;
    {
        auto clear = password.reveal();
        // The scan sees a copy where there is one.
        EXPECT_NE(password.find_in_writable_memory(), "");
        std::string text = clear.text(); // short: kept inside the string, wiped below
        u3 = create_user("u3", plain, text);
        explicit_bzero(text.data(), text.size());
    }
    start();
    cvd_bhandle *shared = connect(CVD_CONNECT_SSL);
    ASSERT_NE(shared, nullptr);
    cvu__register_shared_conn(shared);
    int err = 0;
    // A request shorter than the secret's: it leaves where the secret lay
    // in any buffer as it was.
    auto one_more_request = [&] {
        ns_header time{CVD_MODULE_CVD, CVD__TIME_REQ_MT, 0, NS_HEADER_SIZE, 0, {}};
        EXPECT_TRUE(cvd__sar(shared->conn, &time, nullptr, &err)) << std::hex << err;
        EXPECT_EQ(cvd__reply_header(shared->conn)->message, CVD__TIME_RES_MT);
    };
    {
        auto clear = password.reveal();
        ASSERT_TRUE(qtl__user_login("u3", clear.text(), nullptr, &err)) << std::hex << err;
    }
    one_more_request();
    EXPECT_EQ(password.find_in_writable_memory(), "");

    kd_test::MaskedSecret renewed(12);
    char made[QUS_HASH_SIZE] = {};
    {
        auto clear = renewed.reveal();
        ASSERT_TRUE(qus__hash_password(clear.text(), u3->salt, made, &err));
    }
    kd_test::MaskedSecret hash = kd_test::MaskedSecret::taking(made);
    {
        auto clear = hash.reveal();
        ASSERT_TRUE(qtl__update_password(&u3->header.uuid, clear.text(), &err)) << std::hex << err;
    }
    one_more_request();
    EXPECT_EQ(hash.find_in_writable_memory(), "");
    EXPECT_EQ(renewed.find_in_writable_memory(), "");
    // The change took: the new password logs in.
    auto clear = renewed.reveal();
    EXPECT_TRUE(qtl__user_login("u3", clear.text(), nullptr, &err)) << std::hex << err;
}

// A typed password longer than any password is refused before it is sent,
// not cut to a right one.
TEST_F(LoginDaemon, ATypedPasswordTooLongIsRefused)
{
    create_user("full", plain, "0123456789abcdef");
    start();
    int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    struct Typed {
        int saved;
        bool as(const std::string &line) const
        {
            int p[2];
            if (pipe(p) != 0) return false;
            bool ok = write(p[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
            close(p[1]);
            ok = ok && dup2(p[0], STDIN_FILENO) == STDIN_FILENO;
            close(p[0]);
            return ok;
        }
        ~Typed()
        {
            dup2(saved, STDIN_FILENO);
            close(saved);
        }
    } typed{saved};
    int err = 0;
    ASSERT_TRUE(typed.as("0123456789abcdefXYZ\n"));
    EXPECT_FALSE(qtl__user_login("full", nullptr, nullptr, &err));
    EXPECT_EQ(err, QUS_ERR_PASSWORD_TOO_LONG);
    ASSERT_TRUE(typed.as("0123456789abcdef\n"));
    EXPECT_TRUE(qtl__user_login("full", nullptr, nullptr, &err)) << std::hex << err;
}

// A change host-a may not make by itself (stopping a process: KILL of pid
// 0) is refused as from an untrusted host until a user holding modconfig
// is logged in on the connection; then it reaches the check of its pid.
TEST_F(LoginDaemon, ModconfigCheckOfTheConnectionsLogin)
{
    start();
    cvd_bhandle *shared = connect(CVD_CONNECT_SSL);
    ASSERT_NE(shared, nullptr);
    cvu__register_shared_conn(shared);
    constexpr int kRefused = CVD_ERR_UNTRUSTED_HOST, kAllowed = QSD_ERR_BAD_PID;
    auto check_on = [](cvd_bhandle *h) {
        unsigned char pid[QSD_KILL_REQ_LEN - NS_HEADER_SIZE] = {};
        ns_header kill{CVD_MODULE_QSD, QSD__KILL_REQ_MT, 0, QSD_KILL_REQ_LEN, 0, {}};
        int err = 0, code = 0;
        if (!cvd__sar(h->conn, &kill, pid, &err)) return err;
        cvd__error_response(h->conn, &code);
        return code;
    };
    auto check = [&] { return check_on(shared); };
    int err = 0;
    EXPECT_EQ(check(), kRefused);
    ASSERT_TRUE(qtl__user_login("u1", "secret", nullptr, &err)) << std::hex << err;
    EXPECT_EQ(check(), kRefused);
    ASSERT_TRUE(qtl__user_login("boss", "bosspw", nullptr, &err)) << std::hex << err;
    EXPECT_EQ(check(), kAllowed);
    // Another connection has no login of its own.
    cvd_bhandle *other = connect(CVD_CONNECT_SSL);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(check_on(other), kRefused);
    qsd__disconnect(other, &err);
    ASSERT_TRUE(qtl__user_logout(&err)) << std::hex << err;
    EXPECT_EQ(check(), kRefused);

    // A logout whose token cannot be named still ends the login.
    ASSERT_TRUE(qtl__user_login("boss", "bosspw", nullptr, &err)) << std::hex << err;
    ASSERT_EQ(check(), kAllowed);
    EXPECT_EQ(request(shared, QTL__LOGIN_REQ_MT, LoginBody().os_user("no/such").logout().b,
                      QTL_LOGIN_BODY),
              QTL_ERR_BAD_LOGIN);
    EXPECT_EQ(check(), kRefused);
}

} // namespace

// The first chunk of a CREATE announces the object's size. Nobody logged in
// may make the daemon hold anything; a logged-in user gets no more than
// the largest object. Either way the daemon does not grow.
TEST_F(LoginDaemon, ObjectSizesAreJudgedBeforeTheBufferIsMade)
{
    start();
    long long before = kd_test::resident_bytes(daemon.pid());
    ASSERT_GT(before, 0);
    kd_test::Bytes chunk(QOB_CHUNK_DATA_AT + 64, 0);
    kd_test::put_word(chunk, QOB_CHUNK_TOTAL_AT, 0x70000000);
    chunk[QOB_CHUNK_FIRST_AT] = 1;
    kd_test::RawPeer peer;
    ASSERT_TRUE(peer.connect(daemon.port()) && peer.handshake());
    for (int message : {QOB__CREATE_REQ_MT, QOB__UPDATE_REQ_MT})
        EXPECT_EQ(peer.status_of(CVD_MODULE_QOB, message, chunk, QOB_CHUNKED_VERSION),
                  QOB_ERR_NO_RIGHTS);

    cvd_bhandle *secure = connect(CVD_CONNECT_SSL);
    ASSERT_NE(secure, nullptr);
    ASSERT_EQ(request(secure, QTL__LOGIN_REQ_MT, LoginBody().name("boss").password("bosspw").b,
                      QTL_LOGIN_BODY),
              0);
    ns_header h{CVD_MODULE_QOB,
                QOB__CREATE_REQ_MT,
                0,
                static_cast<uint32_t>(NS_HEADER_SIZE + chunk.size()),
                QOB_CHUNKED_VERSION,
                {}};
    int err = 0, code = 0;
    ASSERT_TRUE(cvd__sar(secure->conn, &h, chunk.data(), &err)) << std::hex << err;
    EXPECT_TRUE(cvd__error_response(secure->conn, &code));
    EXPECT_EQ(code, QOB_ERR_TOO_MANY_BYTES);
    qsd__disconnect(secure, &err);
    EXPECT_LT(kd_test::resident_bytes(daemon.pid()) - before, 64LL << 20);
}

// Files change through the daemon only for a certificate-proven trusted
// host or a user holding modconfig: a peer nobody logged in on, and host-a
// (not trusted) with a user without it, are refused and nothing is touched;
// boss's login changes the file. Such a peer reads a class file that holds
// a password only without its password lines.
TEST_F(LoginDaemon, FileChangesAndSecretReadsNeedATrustedHostOrModconfig)
{
    const std::string ndmp = class_file("ndmp");
    write_admin(ndmp, "ndmp password:              old\n");
    ASSERT_EQ(chmod(ndmp.c_str(), 0600), 0);
    write_admin(class_file("general"), "x\n");
    start();
    const std::string text = "ndmp password:              new\n";
    kd_test::Bytes upd(CVCF_UPD_NAME_AT, 0);
    upd[0] = CVCF_NK_POLICY_CLASS;
    kd_test::put_word(upd, 4, static_cast<uint32_t>(text.size()));
    kd_test::put_text(upd, CVCF_UPD_NAME_AT, "ndmp");
    upd.push_back(0);
    kd_test::Bytes find(CVCF_FIND_NAME_AT, 0);
    find[CVCF_FIND_KIND_AT] = CVCF_NK_POLICY_CLASS;
    kd_test::put_text(find, CVCF_FIND_NAME_AT, "ndmp");
    find.resize(CVCF_FIND_FILE_REQ_MIN - NS_HEADER_SIZE + 4, 0);
    kd_test::Bytes remove = {CVCF_FILEOP_DELETE, CVCF_NK_POLICY_CLASS, 0, 0, 0, 0, 0, 0};
    kd_test::put_text(remove, 8, "general");
    remove.push_back(0);
    kd_test::Bytes rename = {CVCF_NK_POLICY_CLASS, 0, 0, 0};
    kd_test::put_text(rename, 4, "general");
    kd_test::put_text(rename, 12, "moved");

    kd_test::RawPeer peer;
    ASSERT_TRUE(peer.connect(daemon.port()) && peer.handshake());
    for (const kd_test::Bytes *body : {&upd, &find, &remove, &rename}) {
        int message = body == &upd      ? CVCF__UPD_FILE_REQ_MT
                      : body == &find   ? CVCF__FIND_FILE_REQ_MT
                      : body == &remove ? CVCF__FILEOP_REQ_MT
                                        : CVCF__RENAME_REQ_MT;
        SCOPED_TRACE(message);
        EXPECT_EQ(peer.status_of(CVD_MODULE_CVCF, message, *body),
                  body == &find ? 0 : CVD_ERR_UNTRUSTED_HOST);
    }

    auto update_as = [&](const char *user, const char *password) {
        cvd_bhandle *h = connect(CVD_CONNECT_SSL);
        EXPECT_NE(h, nullptr);
        if (h == nullptr) return -1;
        EXPECT_EQ(request(h, QTL__LOGIN_REQ_MT, LoginBody().name(user).password(password).b,
                          QTL_LOGIN_BODY),
                  0);
        int err = 0, code = 0;
        ns_header uh{CVD_MODULE_CVCF,
                     CVCF__UPD_FILE_REQ_MT,
                     0,
                     static_cast<uint32_t>(NS_HEADER_SIZE + upd.size()),
                     0,
                     {}};
        if (!cvd__sar(h->conn, &uh, upd.data(), &err) || cvd__error_response(h->conn, &code)) {
            qsd__disconnect(h, &err);
            return code != 0 ? code : err;
        }
        uint32_t cookie = kd::cvd::get32(cvd__reply_body(h->conn) + 4);
        kd_test::Bytes wr(CVCF_WR_FILE_BODY_MIN, 0);
        kd_test::put_word(wr, 4, cookie);
        kd_test::put_word(wr, 8, static_cast<uint32_t>(text.size()));
        wr.insert(wr.end(), text.begin(), text.end());
        ns_header wh{CVD_MODULE_CVCF,
                     CVCF__WR_FILE_REQ_MT,
                     0,
                     static_cast<uint32_t>(NS_HEADER_SIZE + wr.size()),
                     0,
                     {}};
        if (cvd__sar(h->conn, &wh, wr.data(), &err)) cvd__error_response(h->conn, &code);
        qsd__disconnect(h, &err);
        return code != 0 ? code : err;
    };
    EXPECT_EQ(update_as("u1", "secret"), CVD_ERR_UNTRUSTED_HOST);
    EXPECT_EQ(read_admin(ndmp), "ndmp password:              old\n");
    EXPECT_EQ(read_admin(class_file("general")), "x\n");
    EXPECT_EQ(update_as("boss", "bosspw"), 0);
    EXPECT_EQ(read_admin(ndmp), text);
}

// Random requests of every group on a connection where a user holding
// modconfig is logged in: no crash, no hang, nothing outside the
// installation touched, and a good client still served at the end.
TEST_F(LoginDaemon, RandomRequestsAfterALoginLeaveTheDaemonServing)
{
    kd_test::ScratchDir outside;
    const std::string canary = outside / "canary";
    kd_test::write_file(canary, "untouched\n");
    start();
    std::mt19937 rng(20261213);
    auto next = [](void *g) { return static_cast<uint32_t>((*static_cast<std::mt19937 *>(g))()); };
    const std::vector<std::string> texts = {
        "", "..", canary, "../../x", "general", "ndmp", std::string(300, 'z')};
    cvd_bhandle *h = nullptr;
    auto reconnect = [&] {
        int err = 0;
        if (h != nullptr) qsd__disconnect(h, &err);
        h = connect(CVD_CONNECT_SSL);
        return h != nullptr &&
               request(h, QTL__LOGIN_REQ_MT, LoginBody().name("boss").password("bosspw").b,
                       QTL_LOGIN_BODY) == 0;
    };
    ASSERT_TRUE(reconnect());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int answered = 0;
    constexpr int kRequests = 1500;
    for (int i = 0; i < kRequests && std::chrono::steady_clock::now() < deadline; ++i) {
        kd_test::RandomRequest r = kd_test::random_request(next, &rng, texts);
        if (r.body.size() > CVD_BUFFER_SIZE - NS_HEADER_SIZE) r.body.resize(CVD_BUFFER_SIZE / 2);
        // A stop request would end the daemon as asked: SET_FLAGS keeps to
        // the start-up and reread flags. DYN_ACK by design gets no answer.
        if (r.module == CVD_MODULE_CVD && r.message == CVD__SET_FLAGS_REQ_MT && r.body.size() >= 4)
            r.body[0] = r.body[1] = 0, r.body[2] &= 0x01, r.body[3] &= 0x40;
        if (r.module == CVD_MODULE_CVD && r.message == CVD__DYN_ACK_RES_MT) continue;
        ns_header hd{static_cast<uint8_t>(r.module),
                     static_cast<uint8_t>(r.message),
                     0,
                     static_cast<uint32_t>(NS_HEADER_SIZE + r.body.size()),
                     static_cast<uint8_t>(r.version),
                     {}};
        int err = 0;
        if (cvd__sar(h->conn, &hd, r.body.data(), &err))
            ++answered;
        else
            ASSERT_TRUE(reconnect()) << i << " after " << r.module << "/" << r.message;
    }
    int err = 0;
    qsd__disconnect(h, &err);
    EXPECT_GT(answered, kRequests / 2);
    EXPECT_EQ(kd_test::read_file(canary), "untouched\n");
    cvd_bhandle *good = connect(0);
    ASSERT_NE(good, nullptr) << daemon.log();
    unsigned char none[4] = {};
    ns_header time{CVD_MODULE_CVD, CVD__TIME_REQ_MT, 0, NS_HEADER_SIZE, 0, {}};
    EXPECT_TRUE(cvd__sar(good->conn, &time, none, &err)) << std::hex << err;
    qsd__disconnect(good, &err);
}
