// Wallet files written and read back, checked with the openssl command line.
#include "compat/seclib/seclib.h"
#include "compat/seclib/tests/support/openssl_command.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Stores wallets in a scratch directory and checks the files both by opening them again through
// the library and by running openssl on them. The fixture supplies the library context and the
// directory, and the tests close their wallets before the context is released. Storing with a
// password and storing in clear write two separate files in the same directory, and the password
// given on opening decides which is read: the empty one leads to the auto-login file.
constexpr auto &wallet_cmd = kd_test::command_output;

// The test framework builds a new fixture object for each test, so context and directory are not
// shared between tests. The directory is a member and therefore outlives TearDown.
class WalletStore : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(sl_initialize(&ctx_), 0); }
    void TearDown() override { sl_deinitialize(&ctx_); }
    int len() const { return static_cast<int>(dir_.path().size()); }
    const char *loc() const { return dir_.path().c_str(); }

    sl_context *ctx_ = nullptr;
    kd_test::ScratchDir dir_;
};

TEST_F(WalletStore, SecretsSurviveBothFormsAndOnlyTheOwnerReadsThem)
{
    sl_wallet *w = nullptr;
    ASSERT_EQ(sl_create_empty_wallet(ctx_, &w), 0);
    // The zero byte and 0xff show that secrets are plain bytes with a length; handled as C text,
    // this one would end before its first byte.
    const unsigned char key[4] = {0, 1, 0xff, 7};
    ASSERT_EQ(sl_set_secret(w, "A.ONE", key, 4), 0);
    ASSERT_EQ(sl_set_secret(w, "A.TWO", "second", 6), 0);
    // Added and deleted again so that the loop below can check that a deleted secret does not
    // reach either file.
    ASSERT_EQ(sl_set_secret(w, "A.GONE", "x", 1), 0);
    ASSERT_EQ(sl_delete_secret(w, "A.GONE"), 0);
    EXPECT_EQ(sl_delete_secret(w, "A.GONE"), SL_ERR_NO_ALIAS);
    ASSERT_EQ(sl_store_wallet(ctx_, w, loc(), len(), "pw"), 0);
    ASSERT_EQ(sl_store_clear_wallet(ctx_, w, loc(), len()), 0);
    // Closed here so that what is read below comes from the files and not from this handle.
    sl_close_wallet(ctx_, &w);

    for (const char *file : {SL_WALLET_FILE, SL_WALLET_AUTO_LOGIN}) {
        struct stat st;
        ASSERT_EQ(stat((dir_ / file).c_str(), &st), 0);
        // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly owner
        // read and write.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    EXPECT_EQ(wallet_cmd("openssl pkcs12 -info -noout -in " + (dir_ / SL_WALLET_FILE) +
                         " -passin pass:pw")
                  .find("FAILED"),
              std::string::npos);
    // A failing command has its output prefixed with "FAILED", hence position 0 for the wrong
    // password and not found for the right one.
    EXPECT_EQ(wallet_cmd("openssl pkcs12 -info -noout -in " + (dir_ / SL_WALLET_FILE) +
                         " -passin pass:nope")
                  .find("FAILED"),
              0u);

    // "pw" opens the password file and "" the auto-login one; both must hold the same secrets.
    for (const char *password : {"pw", ""}) {
        ASSERT_EQ(sl_open_wallet(ctx_, loc(), len(), password, &w), 0) << password;
        int count = 0, present = 0, n = 0;
        ASSERT_EQ(sl_get_secret_store_length(w, &count), 0);
        EXPECT_EQ(count, 2);
        char alias[8];
        // The aliases have five characters, so with the NUL they need six bytes and 5 is one too
        // few.
        EXPECT_EQ(sl_get_alias(w, 0, alias, 5), SL_ERR_BUFFER_TOO_SMALL);
        ASSERT_EQ(sl_get_alias(w, 1, alias, sizeof alias), 0);
        EXPECT_STREQ(alias, "A.TWO");
        ASSERT_EQ(sl_contains_alias(w, "A.GONE", &present), 0);
        EXPECT_EQ(present, 0);
        unsigned char buf[8];
        EXPECT_EQ(sl_get_secret(w, "A.ONE", buf, 3, &n), SL_ERR_BUFFER_TOO_SMALL);
        ASSERT_EQ(sl_get_secret(w, "A.ONE", buf, sizeof buf, &n), 0);
        EXPECT_EQ(n, 4);
        EXPECT_EQ(memcmp(buf, key, 4), 0);
        sl_close_wallet(ctx_, &w);
    }
    // Runs while the auto-login file is also there: a wrong password must fail and not fall back
    // to that file.
    EXPECT_EQ(sl_open_wallet(ctx_, loc(), len(), "wrong", &w), SL_ERR_WALLET_OPEN);
}

// Copies left by writers killed before their rename hold the keys (the
// auto-login one under the empty password): the next store or open removes
// them, but not the copy a live writer holds locked, nor other files.
TEST_F(WalletStore, CopiesOfDeadWritersAreRemovedByTheNextStoreOrOpen)
{
    sl_wallet *w = nullptr;
    ASSERT_EQ(sl_create_empty_wallet(ctx_, &w), 0);
    ASSERT_EQ(sl_set_secret(w, "A.ONE", "key", 3), 0);
    ASSERT_EQ(sl_store_wallet(ctx_, w, loc(), len(), "pw"), 0);
    auto leave = [&](const std::string &name) { kd_test::write_file(dir_ / name, "keys"); };
    auto exists = [&](const std::string &name) {
        struct stat st;
        return stat((dir_ / name).c_str(), &st) == 0;
    };
    // Copies are told by their names: a wallet file name, a dot and exactly six characters. The
    // kept names miss this narrowly, with three or seven characters after the dot, or are
    // unrelated.
    const char *dead[] = {"wallet.p12.a1B2c3", "wallet.auto.Zz9yY8"};
    const char *kept[] = {"wallet.p12.bak", "wallet.p12.a1B2c3d", "certificate.txt"};
    for (const char *name : dead)
        leave(name);
    for (const char *name : kept)
        leave(name);
    leave("wallet.p12.LIVE01");
    int live = open((dir_ / "wallet.p12.LIVE01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    // A flock lock belongs to this one opening of the file, so the library meets it as a conflict
    // when it opens the file again, even within the same process.
    ASSERT_EQ(flock(live, LOCK_EX), 0);

    // The first pass checks a store and the second an open. The dead copies are written again for
    // the second, since the first has removed them.
    for (int open_it : {0, 1}) {
        SCOPED_TRACE(open_it);
        if (open_it) {
            for (const char *name : dead)
                leave(name);
            sl_wallet *r = nullptr;
            ASSERT_EQ(sl_open_wallet(ctx_, loc(), len(), "pw", &r), 0);
            sl_close_wallet(ctx_, &r);
        } else {
            ASSERT_EQ(sl_store_clear_wallet(ctx_, w, loc(), len()), 0);
        }
        for (const char *name : dead)
            EXPECT_FALSE(exists(name)) << name;
        for (const char *name : kept)
            EXPECT_TRUE(exists(name)) << name;
        // This name does have six characters after the dot, so the lock alone keeps it from being
        // removed.
        EXPECT_TRUE(exists("wallet.p12.LIVE01"));
    }
    close(live);
    sl_close_wallet(ctx_, &w);
}

TEST_F(WalletStore, RewritingKeepsThePersonaAndItsTrustPoints)
{
    std::string d = dir_.path();
    // Makes a certificate authority, signs a certificate for "me" with it and exports both with
    // the key as the password wallet. The steps are joined with &&, so a failure in one of them
    // shows up as "FAILED".
    ASSERT_EQ(
        wallet_cmd(
            "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=ca"
            " && openssl req -newkey rsa:2048 -nodes -keyout me.key -out me.csr -subj "
            "/CN=me/O=Tervane/C=US"
            " && openssl x509 -req -in me.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-out me.pem"
            " && openssl pkcs12 -export -inkey me.key -in me.pem -certfile ca.pem -passout pass:pw"
            " -out " SL_WALLET_FILE)
            .find("FAILED"),
        std::string::npos);
    sl_wallet *w = nullptr;
    ASSERT_EQ(sl_open_wallet(ctx_, loc(), len(), "pw", &w), 0);
    ASSERT_EQ(sl_set_secret(w, "S", "v", 1), 0);
    ASSERT_EQ(sl_store_clear_wallet(ctx_, w, loc(), len()), 0);
    sl_close_wallet(ctx_, &w);

    ASSERT_EQ(sl_session_open_wallet(ctx_, loc(), len(), "", &w), 0);
    char name[128];
    ASSERT_EQ(sl_wallet_dist_name(w, name, sizeof name), 0);
    EXPECT_STREQ(name, "/CN=me/O=Tervane/C=US");
    sl_close_wallet(ctx_, &w);
    // With -nokeys -cacerts openssl prints just the authority certificates, so finding "ca" shows
    // that the trust point survived the rewrite.
    std::string info = wallet_cmd("openssl pkcs12 -in " + d +
                                  "/" SL_WALLET_AUTO_LOGIN " -passin pass: -nokeys -cacerts");
    EXPECT_NE(info.find("subject=CN = ca"), std::string::npos) << info;
}

TEST_F(WalletStore, AnEmptyWalletHasNoPersona)
{
    sl_wallet *w = nullptr;
    ASSERT_EQ(sl_create_empty_wallet(ctx_, &w), 0);
    ASSERT_EQ(sl_store_clear_wallet(ctx_, w, loc(), len()), 0);
    char name[16];
    EXPECT_EQ(sl_wallet_dist_name(w, name, sizeof name), SL_ERR_NO_PERSONA);
    sl_close_wallet(ctx_, &w);
    // Opening for a session needs a persona, while the plain open below accepts the same wallet.
    // The null password works like the empty one here.
    EXPECT_EQ(sl_session_open_wallet(ctx_, loc(), len(), nullptr, &w), SL_ERR_NO_PERSONA);
    ASSERT_EQ(sl_open_wallet(ctx_, loc(), len(), nullptr, &w), 0);
    sl_close_wallet(ctx_, &w);
}

} // namespace
