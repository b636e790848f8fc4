// kdtool --initnewdomain in a scratch installation: what a first run
// makes (identity, root certificate and revocation list, key wallet,
// keystore, host object, classes, users, location), checked through the
// store and with openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>

#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/tests/support/kdtool_new_domain_fixture.h"
#include "programs/kdtool/tests/support/kdtool_terminal.h"

namespace
{

using kd_test::ToolRun;

// Plain substring search: a match says only that the text occurs somewhere in the output, not how
// often or in what order. An empty part matches whatever the text holds.
bool has_domain_init(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Adds nothing to NewDomain and only gives these tests their suite name. The paths in inst, the
// environment env and helpers such as init(), identity() and open_store() are inherited; gtest
// builds a new fixture object for each test.
class DomainInit : public kd_test::NewDomain
{
};

// One run, whose results are then read from outside: first the files, through openssl and stat,
// then the objects, through the store opened in this process. The uuid from identity() ties them
// together: it must reappear in the distinguished name, the certificate subject, the keystore
// lookup and the host object.
TEST_F(DomainInit, FirstRunMakesTheWholeDomain)
{
    // Sixteen characters, one more than the terminal prompt takes in
    // TheKeyWalletPasswordAskedOnTheTerminal; given with -K the same text is accepted.
    const std::string key16 = "0123456789abcdef";
    ToolRun r = init({"--noserviced", "-A", "pw", "-K", key16, "-M", "a@b"});
    ASSERT_EQ(r.status, 0) << r.output;

    // Identity: this host is its own administrative server.
    cvu_host_id id = identity();
    const std::string host = uuid_text(id.host);
    EXPECT_EQ(uu__compare(&id.host, &id.admin), 0);
    // Two nil uuids would also compare equal, so the check above proves an identity only together
    // with this one.
    EXPECT_NE(uu__compare(&id.host, &uu__nil), 0);
    // Asserted, not expected, because the next line reads through the pointer; the same list is
    // compared with the host object's addresses further down.
    ASSERT_NE(id.admin_ips, nullptr);
    EXPECT_GT(id.admin_ips->count, 0);
    EXPECT_EQ(id.cert_key_size, 1024);
    EXPECT_EQ(std::string(id.dist_name), "CN=" + host + ",O=Tervane,C=US");

    // The root certificate: self-signed CA for the host, ten years on.
    kd_test::ProgramResult cert = kd_test::run_program(
        "/usr/bin/openssl",
        {"x509", "-in", inst.db + "/wallet/certificate.txt", "-noout", "-subject", "-enddate",
         "-ext", "basicConstraints", "-nameopt", "sep_comma_plus,sname"});
    // The exit code has a meaning only after a normal exit, so WIFEXITED is tested before
    // WEXITSTATUS.
    ASSERT_TRUE(cert.finished && WIFEXITED(cert.status) && WEXITSTATUS(cert.status) == 0)
        << cert.output;
    EXPECT_TRUE(has_domain_init(cert.output, "subject=CN=" + host + ",O=Tervane,C=US"))
        << cert.output;
    EXPECT_TRUE(has_domain_init(cert.output, "CA:TRUE")) << cert.output;
    // Taken after the run and converted as UTC, since openssl prints the end date in GMT.
    time_t now = time(nullptr);
    struct tm tm {
    };
    gmtime_r(&now, &tm);
    // tm_year counts from 1900: in 2026 it is 126, and 126 + 1900 + 10 gives "2036 GMT", the end
    // of the date line openssl prints.
    EXPECT_TRUE(has_domain_init(cert.output, std::to_string(tm.tm_year + 1900 + 10) + " GMT"))
        << cert.output;
    kd_test::ProgramResult crl = kd_test::run_program(
        "/usr/bin/openssl", {"crl", "-in", inst.admin + "/security/crl.txt", "-noout"});
    // With -noout nothing is printed, so the exit status alone tells that openssl could parse the
    // list.
    EXPECT_TRUE(crl.finished && WIFEXITED(crl.status) && WEXITSTATUS(crl.status) == 0)
        << crl.output;

    // Modes: the identity readable by all, the secrets by the owner alone.
    struct Mode {
        std::string path;
        mode_t mode;
    } modes[] = {
        {inst.db + "/.hostid", 0644},
        {inst.admin + "/encryption/wallet", 0700},
        {inst.admin + "/encryption/wallet/wallet.p12", 0600},
        {inst.admin + "/encryption/wallet/wallet.auto", 0600},
    };
    // st_mode also carries the file type, so it is masked with 0777 before the comparison; a
    // directory such as the wallet's then compares as plain 0700.
    for (const Mode &m : modes) {
        struct stat st {
        };
        ASSERT_EQ(stat(m.path.c_str(), &st), 0) << m.path;
        EXPECT_EQ(st.st_mode & 0777, m.mode) << m.path;
    }

    // The key wallet opens with the password given, not with a shorter one.
    EXPECT_TRUE(key_wallet_opens(key16));
    // The first 15 characters would open the wallet too if the password were cut to the length the
    // terminal prompt allows.
    EXPECT_FALSE(key_wallet_opens(key16.substr(0, 15)));

    // From here on the test reads the store in its own process. No tool run follows in this test,
    // so the store is not closed again before the end.
    open_store();
    // The keystore holds one current key.
    qse_key key{};
    int err = 0;
    // The outcome is read from err, which starts at 0; the key itself is not looked at.
    qse__local_get_key(&id.host, 0, nullptr, QSE_GET_CURRENT, &key, &err);
    EXPECT_EQ(err, 0) << std::hex << err;

    // Looked up by uuid, not by name, so the object must carry the identity's own uuid. The cast
    // goes from the common object header to the host type that begins with it.
    auto *h = reinterpret_cast<qho_host *>(qob__local_find_uuid(QOB_TYPE_HOST, &id.host));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->roles, static_cast<uint32_t>(QHO_ROLE_ADMIN | QHO_ROLE_CLIENT));
    EXPECT_EQ(h->access_mode, static_cast<uint32_t>(QHO_ACCESS_KD));
    EXPECT_EQ(h->os_type, static_cast<uint32_t>(QHO_OS_NT));
    // Compared for equality, not by mask: a missing flag fails, and so does an additional one.
    EXPECT_EQ(h->flags,
              static_cast<uint32_t>(QHO_FLAG_CERTIFIED | CVT_HOST_FLAG_CURRENT_PASSWORDS));
    EXPECT_EQ(h->in_service, 1);
    EXPECT_TRUE(tx__equiv_text_list(h->ip_names, id.admin_ips));

    // What each built-in class must hold. The rights are whole masks compared for equality, so a
    // single bit added to or dropped from a class fails the row with that class's name.
    struct ClassCase {
        const char *name;
        uint32_t rights;
        int browse, tervane, file_system;
    } classes[] = {
        {"admin", 0x7FDFF, QCL_BROWSE_PRIVILEGED, QCL_ACCESS_ALL, QCL_ACCESS_ALL},
        {"operator", 0xFDFB, QCL_BROWSE_NOTDENIED, QCL_ACCESS_ALL, QCL_ACCESS_ALL},
        {"tervane", 0x13CEB, QCL_BROWSE_PERMITTED, QCL_ACCESS_OWNER, QCL_ACCESS_OWNER},
        {"user", 0x20E3, QCL_BROWSE_PERMITTED, QCL_ACCESS_OWNER, QCL_ACCESS_OWNER},
        {"monitor", 0x6021, QCL_BROWSE_NONE, QCL_ACCESS_ALL, QCL_ACCESS_ALL},
        {"reader", 0x2, QCL_BROWSE_NAMED, QCL_ACCESS_NONE, QCL_ACCESS_NONE},
    };
    for (const ClassCase &c : classes) {
        auto *cls = find<qcl_class>(QOB_TYPE_CLASS, c.name);
        ASSERT_NE(cls, nullptr) << c.name;
        EXPECT_EQ(cls->rights, c.rights) << c.name;
        EXPECT_EQ(cls->browse, c.browse) << c.name;
        EXPECT_EQ(cls->tervane, c.tervane) << c.name;
        EXPECT_EQ(cls->file_system, c.file_system) << c.name;
    }

    auto *admin = find<qus_user>(QOB_TYPE_USER, "admin");
    ASSERT_NE(admin, nullptr);
    // A user refers to its class by uuid, so the class name is resolved first and the two uuids
    // are compared.
    EXPECT_EQ(uu__compare(&admin->class_uuid, &qob__local_find_name(QOB_TYPE_CLASS, "admin")->uuid),
              0);
    EXPECT_STREQ(admin->unix_name, "root");
    EXPECT_STREQ(admin->unix_group, "root");
    EXPECT_EQ(admin->flags, static_cast<uint32_t>(QUS_FLAG_PASSWORD | QUS_FLAG_WALLET_PASSWORDS));
    ASSERT_NE(admin->email, nullptr);
    EXPECT_STREQ(admin->email, "a@b");
    char hash[QUS_HASH_SIZE];
    // The stored hash can't be turned back into a password; hashing "pw" again with the stored
    // salt must give the same text.
    ASSERT_TRUE(qus__hash_password("pw", admin->salt, hash, &err));
    EXPECT_STREQ(admin->hash, hash);
    // This user is made only on request: the run above had no --createtervaneuser, unlike the one
    // in PasswordsAndTheTervaneUser.
    EXPECT_EQ(qob__local_find_name(QOB_TYPE_USER, "tervane"), nullptr);

    auto *bin = find<qlo_location>(QOB_TYPE_LOCATION, "Media_Recycle_Bin");
    ASSERT_NE(bin, nullptr);
    ASSERT_NE(bin->comments, nullptr);
    EXPECT_STREQ(bin->comments->entries[0], "KDN-generated location");
    EXPECT_NE(bin->flags, 0);
    // Released last because id.admin_ips is still needed for the comparison with the host object.
    cvu__free_host_id_contents(&id);
}

} // namespace

namespace
{

// A missing file reads as an empty string instead of failing, so a before and after comparison
// also works for a file that was not there.
std::string read(const std::string &path)
{
    return kd_test::exists(path) ? kd_test::read_file(path) : std::string();
}

// Three runs on one installation: the first makes the domain, the second is refused without
// --force, the third is forced with new passwords. Between the last two the test alters objects in
// the store, so that it can tell what the forced run keeps from what it sets again.
TEST_F(DomainInit, ASecondRunIsRefusedAndForceKeepsWhatWasChosen)
{
    ASSERT_EQ(init({"--noserviced", "-A", "pw", "-K", "first"}).status, 0);
    const std::string id_file = read(inst.db + "/.hostid");
    const std::string wallet = read(inst.admin + "/encryption/wallet/wallet.p12");

    // The options are those of the first run, so only the existing identity can be the reason for
    // the refusal.
    ToolRun again = init({"--noserviced", "-A", "pw", "-K", "first"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(has_domain_init(again.output, "Error: this machine is already configured as an "
                                              "administrative server.\n"
                                              "       To force the operation, use \"--force\".\n"))
        << again.output;
    // Whole file contents are compared: the refusal must come before either file is rewritten.
    EXPECT_EQ(read(inst.db + "/.hostid"), id_file);
    EXPECT_EQ(read(inst.admin + "/encryption/wallet/wallet.p12"), wallet);

    // What the administrator changed, and the wallet's secrets, survive a
    // forced run; a class without file system rights gets the table's.
    open_store();
    int err = 0;
    unsigned char secret[QZN_SECRET_MAX];
    // In and out: the size of the buffer before the call, the length of the secret after it. That
    // is why it is set again before the second retrieval.
    int length = sizeof secret;
    ASSERT_TRUE(qzn__retrieve_key("", QZN_ALIAS_RCVPWD, secret, &length, nullptr, &err))
        << std::hex << err;
    const std::string before(reinterpret_cast<char *>(secret), static_cast<size_t>(length));
    auto *user = find<qcl_class>(QOB_TYPE_CLASS, "user");
    // A single right in place of the built-in mask stands for an administrator's change; the
    // update below writes it to the store, where the forced run finds it.
    user->rights = QCL_RIGHT_LISTCONFIG;
    ASSERT_TRUE(qob__local_update(QOB_TYPE_CLASS, &user->header, nullptr, &err));
    auto *op = find<qcl_class>(QOB_TYPE_CLASS, "operator");
    // No file system access counts as not yet given, so the forced run must raise it to the
    // built-in value, QCL_ACCESS_ALL for operator.
    op->file_system = QCL_ACCESS_NONE;
    ASSERT_TRUE(qob__local_update(QOB_TYPE_CLASS, &op->header, nullptr, &err));
    // Only the host uuid is needed later. It lies in the struct itself, and the comparison after
    // the forced run relies on it outlasting the freed contents.
    cvu_host_id first = identity();
    cvu__free_host_id_contents(&first);
    // Closed before the tool runs and opened again afterwards, so that the later lookups read what
    // the run left; user and op are not used beyond this point.
    close_store();

    // Both passwords differ from those of the first run, which lets the checks below tell a
    // replaced password from a kept one.
    ToolRun forced = init({"--noserviced", "--force", "-v", "-A", "pw2", "-K", "second"});
    ASSERT_EQ(forced.status, 0) << forced.output;
    EXPECT_TRUE(has_domain_init(forced.output, "Info: this machine is already configured as an "
                                               "administrative server.\n"))
        << forced.output;
    EXPECT_TRUE(has_domain_init(forced.output, "Info: an admin user already exists.\n"))
        << forced.output;
    EXPECT_TRUE(key_wallet_opens("second"));
    EXPECT_FALSE(key_wallet_opens("first"));
    cvu_host_id now = identity();
    EXPECT_EQ(uu__compare(&now.host, &first.host), 0);
    cvu__free_host_id_contents(&now);
    open_store();
    length = sizeof secret;
    // The wallet now opens with "second" only, yet this secret must be the one saved in before: a
    // forced run changes the password and keeps the contents.
    ASSERT_TRUE(qzn__retrieve_key("", QZN_ALIAS_RCVPWD, secret, &length, nullptr, &err));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(secret), static_cast<size_t>(length)), before);
    // The changed rights stay as they were set, while the next line expects operator's emptied
    // file system access to be filled in again.
    EXPECT_EQ(find<qcl_class>(QOB_TYPE_CLASS, "user")->rights,
              static_cast<uint32_t>(QCL_RIGHT_LISTCONFIG));
    EXPECT_EQ(find<qcl_class>(QOB_TYPE_CLASS, "operator")->file_system, QCL_ACCESS_ALL);
    // The existing admin is kept but takes the new password, checked again with the salt now
    // stored.
    auto *admin = find<qus_user>(QOB_TYPE_USER, "admin");
    char hash[QUS_HASH_SIZE];
    ASSERT_TRUE(qus__hash_password("pw2", admin->salt, hash, &err));
    EXPECT_STREQ(admin->hash, hash);
}

TEST_F(DomainInit, IdentitiesItMayNotTakeOverLeaveEverythingAsItWas)
{
    // Each case is an identity file put in place before the run, and the pieces of output it must
    // cause. The first names an admin uuid other than the host's; the second can't be parsed. Its
    // message is checked in two pieces because the reason printed between them is not fixed here.
    struct Case {
        std::string file;
        std::vector<std::string> lines;
    } cases[] = {
        {"my host uuid:                44444444-4444-4444-4444-444444444444\n"
         "admin host uuid:             55555555-5555-5555-5555-555555555555\n",
         {"Error: this machine is already a member of another administrative domain.\n"
          "       To force the operation, use \"--force\".\n"}},
        {"my host uuid:                not-a-uuid\n",
         {"Error: an unexpected error occurred while reading \"" + inst.db + "/.hostid\":\n",
          "       To proceed with new domain initialization, correct this error\n"
          "       and redo the operation.\n"}},
    };
    // The cases share one installation: each writes its own identity file over the last, and
    // neither run is given --force.
    for (const Case &c : cases) {
        kd_test::write_file(inst.db + "/.hostid", c.file);
        ToolRun r = init({"--noserviced", "-N"});
        EXPECT_EQ(r.status, 1) << r.output;
        for (const std::string &line : c.lines)
            EXPECT_TRUE(has_domain_init(r.output, line)) << r.output;
        EXPECT_EQ(read(inst.db + "/.hostid"), c.file);
        // The refusal must come before the key wallet is made.
        EXPECT_FALSE(kd_test::exists(inst.admin + "/encryption/wallet/wallet.p12"));
    }
}

// The test first acts as a server itself and stores a host object under this machine's name,
// without writing an identity file. The tool then finds no identity but a host of its own name,
// and must adopt that object's uuid instead of making a new one.
TEST_F(DomainInit, AStaleHostObjectOfThisNameLendsItsUuid)
{
    char name[256] = "";
    // The object needs the machine's real name, because the run can only match it by name.
    ASSERT_EQ(gethostname(name, sizeof name), 0);
    // The store as the server of a domain whose identity is not written.
    ASSERT_EQ(qho__init(), QHO_VERSION);
    cvu_host_id server{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&server.host, "66666666-6666-6666-6666-666666666666", &err));
    // Host and admin alike make this process an administrative server, the same equality the first
    // test checks in a written identity.
    server.admin = server.host;
    ASSERT_TRUE(cvu__register_host_id(&server, &err)) << std::hex << err;
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    ASSERT_TRUE(qho__local_setup(&err));
    // A client only; the roles checked at the end therefore show that the run turned this object
    // into the administrative server's.
    ASSERT_TRUE(kd_test::make_host_object("77777777-7777-7777-7777-777777777777", name, "",
                                          QHO_ROLE_CLIENT, false, &err))
        << std::hex << err;
    // Taken down in the reverse order of the setup, before the tool opens the same store.
    qho__local_teardown(&err);
    qho__term();

    ToolRun r = init({"--noserviced", "-N", "-v"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_domain_init(r.output, "Using established host UUID "
                                          "77777777-7777-7777-7777-777777777777.\n"))
        << r.output;
    cvu_host_id id = identity();
    EXPECT_EQ(uuid_text(id.host), "77777777-7777-7777-7777-777777777777");
    cvu__free_host_id_contents(&id);
    open_store();
    auto *h = find<qho_host>(QOB_TYPE_HOST, name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->roles, static_cast<uint32_t>(QHO_ROLE_ADMIN | QHO_ROLE_CLIENT));
}

// A chain of runs on one installation, each building on what the last one left: an empty key
// wallet password, a run without questions, a failed question, and a tervane user whose password
// is missing.
TEST_F(DomainInit, PasswordsAndTheTervaneUser)
{
    ToolRun r = init({"--noserviced", "-A", "pw", "-K", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_domain_init(r.output, "Error: key wallet password can't be a null string\n"))
        << r.output;

    // -N alone: the key wallet gets the built-in default, admin no
    // usable password.
    r = init({"--noserviced", "--force", "-N", "--createtervaneuser"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(key_wallet_opens("pinegrove"));
    open_store();
    EXPECT_EQ(find<qus_user>(QOB_TYPE_USER, "admin")->flags & QUS_FLAG_PASSWORD, 0u);
    auto *t = find<qus_user>(QOB_TYPE_USER, "tervane");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(uu__compare(&t->class_uuid, &qob__local_find_name(QOB_TYPE_CLASS, "tervane")->uuid),
              0);
    EXPECT_STREQ(t->unix_name, "tervane");
    EXPECT_STREQ(t->unix_group, "dba");
    EXPECT_EQ(t->flags, static_cast<uint32_t>(QUS_FLAG_PASSWORD | QUS_FLAG_WALLET_PASSWORDS));
    ASSERT_NE(t->domains, nullptr);
    // Asserted because the lines below index the entries.
    ASSERT_EQ(t->domains->count, 3);
    EXPECT_STREQ(t->domains->entries[0], "*");
    EXPECT_STREQ(t->domains->entries[1], "Administrator");
    ASSERT_NE(t->preauth, nullptr);
    // The list must have exactly one entry, with a nil host uuid and "*" for both user and domain.
    EXPECT_EQ(t->preauth->next, nullptr);
    EXPECT_EQ(uu__compare(&t->preauth->host, &uu__nil), 0);
    EXPECT_STREQ(t->preauth->user, "*");
    EXPECT_STREQ(t->preauth->domain, "*");
    EXPECT_EQ(t->preauth->attributes, QUS_PREAUTH_DATABASE);

    // A failed question for an existing admin ends the run.
    close_store();
    // The third argument is the tool's input: two different answers to the password question,
    // hence the error.
    r = init({"--noserviced", "--force", "-K", "k", "--queryadminpassword"}, "one\ntwo\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_domain_init(r.output, "Error: passwords differ")) << r.output;
    open_store();
    // Looked up anew, since the earlier pointer came from the store before it was closed.
    t = find<qus_user>(QOB_TYPE_USER, "tervane");

    // A tervane user without a password gets one, asked for or not.
    t->flags &= ~static_cast<uint32_t>(QUS_FLAG_PASSWORD);
    int err = 0;
    ASSERT_TRUE(qob__local_update(QOB_TYPE_USER, &t->header, nullptr, &err));
    // Copied before close_store(), as t must not be used after it.
    const std::string old_hash = t->hash;
    close_store();
    // No --createtervaneuser this time: the user already exists, and its missing password alone
    // must make the run set one.
    r = init({"--noserviced", "--force", "-N"});
    ASSERT_EQ(r.status, 0) << r.output;
    open_store();
    t = find<qus_user>(QOB_TYPE_USER, "tervane");
    EXPECT_NE(t->flags & QUS_FLAG_PASSWORD, 0u);
    // The new password is not known here; a changed hash shows that one was set.
    EXPECT_NE(std::string(t->hash), old_hash);
}

// The two halves test both sides of the limit: 16 characters are refused, 15 are accepted and open
// the wallet.
TEST_F(DomainInit, TheKeyWalletPasswordAskedOnTheTerminal)
{
    // 16 characters do not fit: refused before anything of the wallet.
    {
        kd_test::ToolTerminal t;
        ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {"--initnewdomain", "--noserviced", "-A", "pw"}, env));
        // The question comes twice, the second time to confirm. The test waits for echo to be off
        // before it types; characters sent earlier could show on the screen, which the second half
        // forbids.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(t.wait_for("Please enter a password for the key wallet")) << t.screen();
            ASSERT_TRUE(t.wait_echo_off()) << t.screen();
            ASSERT_TRUE(t.type("0123456789abcdef\n"));
        }
        ASSERT_TRUE(t.wait_for("Error: password too long")) << t.screen();
        EXPECT_EQ(t.wait_exit(), 1) << t.screen();
        EXPECT_FALSE(kd_test::exists(inst.admin + "/encryption/wallet/wallet.p12"));
    }
    kd_test::ToolTerminal t;
    // With --force the run goes on whether or not the refused one left an identity behind.
    ASSERT_TRUE(
        t.start(KDTOOL_PROGRAM, {"--initnewdomain", "--force", "--noserviced", "-A", "pw"}, env));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(t.wait_for("Please enter a password for the key wallet")) << t.screen();
        ASSERT_TRUE(t.wait_echo_off()) << t.screen();
        ASSERT_TRUE(t.type("0123456789abcde\n"));
    }
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
    EXPECT_EQ(t.screen().find("0123456789abcde"), std::string::npos) << t.screen();
    EXPECT_TRUE(key_wallet_opens("0123456789abcde"));
}

// Whatever the files and values hold, a run ends with status 0, or 1
// after an "Error:" line; never by a signal or a sanitizer's report.
TEST_F(DomainInit, MutatedFilesAndValuesEndWithStatusZeroOrOne)
{
    // A fixed seed gives the same sequence of numbers in each run. The calls of mutate() share it,
    // so a call added in the middle changes the draws of those after it.
    std::mt19937 rng(20261214);
    auto check = [&](const ToolRun &r, const std::string &what) {
        EXPECT_TRUE(r.status == 0 || (r.status == 1 && has_domain_init(r.output, "Error: ")))
            << what << ": " << r.status << " " << r.output;
        EXPECT_FALSE(has_domain_init(r.output, "Sanitizer")) << what << ": " << r.output;
    };
    auto mutate = [&](std::string text) {
        // At most four bytes change, since a position can be drawn twice or a byte replaced by
        // itself; the length stays the same. The test for empty text avoids a remainder by zero.
        for (int i = 0; i < 4 && !text.empty(); ++i)
            text[rng() % text.size()] = static_cast<char>(rng() % 256);
        return text;
    };
    const std::string security = inst.admin + "/config/default/security";
    const std::string encryption = inst.admin + "/config/default/backupencryption";
    // One unusable setting per row; each must end the run with status 1 and an error line.
    struct Policy {
        std::string file, text;
    } policies[] = {
        {security, "certkeysize:                 99999999\n"},
        {security, "certkeysize:                 -1\n"},
        {encryption, "algorithm:                   rot13\n"},
        {encryption, "rekeyfrequency:              soon\n"},
    };
    for (const Policy &p : policies) {
        kd_test::write_file(p.file, p.text);
        ToolRun r = init({"--noserviced", "-N"});
        EXPECT_EQ(r.status, 1) << p.text << r.output;
        check(r, p.text);
        // The key size is known bad before anything is written.
        if (p.file == security) {
            EXPECT_FALSE(kd_test::exists(inst.db + "/wallet/certificate.txt")) << p.text;
        }
        // The next row must find only its own bad setting. An identity left by this run has to go
        // too, or the next one, run without --force, could be refused for that instead.
        std::filesystem::remove(p.file);
        std::filesystem::remove(inst.db + "/.hostid");
    }

    const std::string id_text =
        "my host uuid:                44444444-4444-4444-4444-444444444444\n"
        "cert key size:               1024\n";
    // Forced, so that an identity that can still be read after the mutation does not end the run
    // with the plain refusal.
    for (int round = 0; round < 3; ++round) {
        kd_test::write_file(inst.db + "/.hostid", mutate(id_text));
        check(init({"--noserviced", "-N", "--force"}), "identity round " + std::to_string(round));
    }

    // The store's own files, mutated after a run, and option values.
    ASSERT_EQ(init({"--noserviced", "-N", "--force"}).status, 0);
    // The object files of one type are mutated at a time, followed by a forced run that has to
    // read them. Nothing is restored in between, so later types run on whatever the earlier rounds
    // left.
    for (const char *type : {"class", "user", "host"}) {
        // With an error code a directory that can't be opened yields an empty range instead of an
        // exception.
        std::error_code ec;
        for (const auto &entry :
             std::filesystem::directory_iterator(inst.admin + "/config/" + type, ec)) {
            if (!entry.is_regular_file()) continue;
            kd_test::write_file(entry.path(), mutate(kd_test::read_file(entry.path())));
        }
        check(init({"--noserviced", "-N", "--force"}), type);
    }
    // The elements of a braced list are evaluated left to right, so the three mutations draw their
    // numbers in the order written.
    check(init({"--noserviced", "--force", "-A", mutate("password16chars!"), "-K",
                mutate("keywalletpasswd!"), "-M", mutate("someone@example")}),
          "option values");
}

// Ten years from 2030 pass the 32-bit end of time: the certificate must
// still end ten years on.
TEST_F(DomainInit, TheRootCertificateEndsTenYearsOnPast2038)
{
    // faketime takes the pretended time first, then the program and its arguments; that is why
    // this test starts the process itself instead of calling init().
    std::vector<std::string> args{"2030-06-01 12:00:00", KDTOOL_PROGRAM, "--initnewdomain",
                                  "--noserviced", "-N"};
    // A copy, so the extra variable reaches this one process only.
    std::vector<std::string> with = env;
    // The clock is moved by a preloaded library, which the sanitizer
    // runtime would otherwise refuse to follow.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Appended to options already set, which stay in force; the colon separates the two.
    with.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                   ":verify_asan_link_order=0");
    kd_test::OutsideProgram p;
    ASSERT_TRUE(p.start("/usr/bin/faketime", args, with));
    p.close_input();
    int status = -1;
    ASSERT_TRUE(p.wait_exit(&status, std::chrono::seconds(60))) << p.output();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.output();
    kd_test::ProgramResult cert = kd_test::run_program(
        "/usr/bin/openssl",
        {"x509", "-in", inst.db + "/wallet/certificate.txt", "-noout", "-enddate"});
    // Calendar years, not 3650 days: from 1 June 2030 those would end on 29 May 2040, because of
    // the leap days of 2032, 2036 and 2040. openssl pads a one-digit day with a second space.
    EXPECT_TRUE(has_domain_init(cert.output, "Jun  1 ")) << cert.output;
    EXPECT_TRUE(has_domain_init(cert.output, " 2040 GMT")) << cert.output;
}

} // namespace
