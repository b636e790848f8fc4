// kdtool --upgradedomain by its real command line on an installation an
// older release left: a domain kdtool --initnewdomain made, then put back
// in the old forms (NDMP and policy passwords in the platform cipher's
// form, user lines with the old password and without salt, object files
// without uuid, duplication rules naming families, a library and its drive
// without location, old classes, no key wallet, keystores or recycle
// location). The real kdserviced runs, started and stopped through the
// service manager's stand-in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/user_objects.h"
#include "platform/crypto/block_cipher.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"
#include "testsupport/file_watch.h"
#include "testsupport/taken_ports.h"

namespace
{

using kd_test::has;
using kd_test::read_file;
using kd_test::ToolRun;
using kd_test::write_file;

// Two upper-case digits a byte, leading zero kept: the bytes 0A FF give "0AFF". The buffer of
// three holds the two digits and the terminator.
std::string hex(const unsigned char *b, int n)
{
    std::string out;
    char two[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", b[i]);
        out += two;
    }
    return out;
}

// The caller provides text.size() / 2 bytes at out. An odd last digit is not written and makes the
// result false: "1A2" stores 1A and returns false. A pair that does not begin like a number makes
// std::stoul throw.
bool unhex(const std::string &text, unsigned char *out)
{
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out[i / 2] = static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16));
    return text.size() % 2 == 0;
}

// An old stored form (one cipher block) whose clear text is a printable
// word of at least three characters: blocks tried from a fixed seed until
// one deciphers to such a word and its terminator.
std::string old_password_form(unsigned seed, std::string *clear)
{
    // Paired with the cry__term() at the end, which the loop also reaches when it breaks off. An
    // empty result then means that deciphering failed.
    EXPECT_EQ(cry__init(), CRY_VERSION);
    std::string found;
    for (unsigned n = seed; found.empty(); ++n) {
        unsigned char block[CRY_BLOCK_SIZE];
        // Spreads n over the block so that neighbouring tries differ in many bytes. For n = 1 the
        // product is 9E3779B1: byte 0 is B1 and byte 1 is 79 ^ 25 = 5C. The product's four bytes
        // repeat along the block, and the i * 37 term keeps the block from repeating with them.
        // Unsigned overflow wraps, so a seed gives the same form on each run.
        for (int i = 0; i < CRY_BLOCK_SIZE; ++i)
            block[i] = static_cast<unsigned char>((n * 2654435761u) >> ((i % 4) * 8)) ^
                       static_cast<unsigned char>(i * 37 + (n >> 16));
        unsigned char plain[CRY_BLOCK_SIZE];
        // cry__d() works in place, so it gets a copy; the untouched block is what becomes the
        // stored form.
        std::memcpy(plain, block, sizeof plain);
        int err = 0;
        if (!cry__d(plain, sizeof plain, &err)) break;
        const size_t len = strnlen(reinterpret_cast<char *>(plain), sizeof plain);
        // A length equal to the block size means that no terminator was found within it, so the
        // block is no complete string.
        if (len < 3 || len >= sizeof plain) continue;
        bool word = true;
        // Letters and digits alone, because the word is later typed as a login password and put
        // between single quotes on a shell command line by sha1().
        for (size_t i = 0; i < len; ++i)
            word = word && std::isalnum(plain[i]);
        if (!word) continue;
        *clear = std::string(reinterpret_cast<char *>(plain), len);
        found = hex(block, CRY_BLOCK_SIZE);
    }
    cry__term();
    return found;
}

// The platform cipher's clear bytes of an old form.
std::string cry_clear(const std::string &form)
{
    // Deciphers the whole form and returns all its bytes, padding included, so the result is to be
    // compared as bytes and not as a C string. The 64 digits of nas_form give 32 bytes.
    EXPECT_EQ(cry__init(), CRY_VERSION);
    std::string bytes(form.size() / 2, '\0');
    unhex(form, reinterpret_cast<unsigned char *>(bytes.data()));
    int err = 0;
    EXPECT_TRUE(cry__d(bytes.data(), static_cast<int>(bytes.size()), &err)) << std::hex << err;
    cry__term();
    return bytes;
}

using Files = std::map<std::string, std::string>;

// A test calls make_old_installation() first, then, if it needs a daemon, install_service_script()
// and start_daemon(), and then runs the upgrade. The old forms and their clear texts stay in
// members, since the checks afterwards compare the upgraded files with them.
class Upgrade : public kd_test::ServedDomain
{
  protected:
    void SetUp() override
    {
        NewDomain::SetUp();
        // A failed ASSERT returns just from the function it stands in, so callers have to ask
        // whether to go on. The same check follows the other helpers that assert.
        if (HasFatalFailure()) return;
        // The key password differs from kKeyPassword, so a wallet left over from this step could
        // not pass for the one the upgrade makes.
        ToolRun r = init({"-A", "pw", "-K", "keypw", "--noserviced", "--createtervaneuser"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    void TearDown() override
    {
        const std::string pid_file = dir.path() + "/serviced.pid";
        if (kd_test::exists(pid_file)) {
            const int pid = std::atoi(read_file(pid_file).c_str());
            // An unreadable file gives 0 from atoi, and kill(0, ...) would signal the test's own
            // process group.
            if (pid > 0) kill(pid, SIGTERM);
        }
        NewDomain::TearDown();
    }

    std::string path(const std::string &rel) const { return inst.admin + "/" + rel; }
    // Writes a file of the administrative directory, making its directory.
    void put(const std::string &rel, const std::string &text) const
    {
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        write_file(path(rel), text);
    }

    // Puts the new domain back into an older release's forms.
    void make_old_installation()
    {
        // The three seeds lie far apart so that the searches do not run over the same blocks and
        // find the same word.
        bob_form = old_password_form(1, &bob_password);
        domain_form = old_password_form(90001, &domain_password);
        ssl_form = old_password_form(180001, &ssl_password);
        // These two need no readable clear text: the host's password is compared as bytes, and for
        // the policy the test looks just for the old form having gone.
        nas_form = "00112233445566778899AABBCCDDEEFF0123456789ABCDEF0011223344556677";
        policy_form = "FEDCBA98765432100123456789ABCDEF";
        // Changes that the object functions can make are done while the store is open; the files
        // they would not write in the old form are written as text after it is closed.
        open_store();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qde__init(), QDE_VERSION);
        int err = 0;
        // The device cache has to be loaded before the library and the drive are made below.
        // Teardown runs in the reverse order ahead of close_store().
        ASSERT_TRUE(qde__local_setup(&err) && qob__local_load_cache(QOB_TYPE_DEVICE, &err));
        // Hosts without the current-password flag; NDMP passwords of the
        // platform cipher, one too long to be one.
        auto *admin_host = reinterpret_cast<qho_host *>(qob__local_find_first(QOB_TYPE_HOST));
        ASSERT_NE(admin_host, nullptr);
        // The administrative host's name depends on the machine the test runs on, so the test
        // finds it again by uuid.
        admin_uuid = admin_host->header.uuid;
        // Without this flag the host counts as one whose passwords are still in the old form; the
        // test expects the upgrade to set it on all hosts.
        admin_host->flags &= ~CVT_HOST_FLAG_CURRENT_PASSWORDS;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, &admin_host->header, nullptr, &err));
        make_host("client1", QHO_ACCESS_KD, nullptr);
        make_host("nas1", QHO_ACCESS_NDMP, nas_form.c_str());
        // All characters are valid hex digits, so it is the length of 98 that the upgrade has to
        // object to. It is expected to clear the password, warn, and carry on with the rest.
        make_host("nas2", QHO_ACCESS_NDMP, std::string(98, 'A').c_str());
        // A library and its drive without location; the library's
        // ejection unset.
        qob_object *library = make_device("L", QDE_KIND_LIBRARY, nullptr);
        make_device("D", QDE_KIND_TAPE, &library->uuid);
        // Classes as they were.
        auto *admin_class = find<qcl_class>(QOB_TYPE_CLASS, "admin");
        // Takes away two rights and the file system access that the upgrade has to give back; the
        // other rights of the class stay as they are.
        admin_class->rights &= ~static_cast<uint32_t>(QCL_RIGHT_MAILREKEY | QCL_RIGHT_MODCATALOG);
        admin_class->file_system = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_CLASS, &admin_class->header, nullptr, &err));
        auto *op = find<qcl_class>(QOB_TYPE_CLASS, "operator");
        op->file_system = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_CLASS, &op->header, nullptr, &err));
        // This class and the location below are deleted, not altered, so that the upgrade has to
        // create them anew.
        ASSERT_TRUE(
            qob__local_delete(QOB_TYPE_CLASS, find<qob_object>(QOB_TYPE_CLASS, "monitor"), &err));
        ASSERT_TRUE(qob__local_delete(
            QOB_TYPE_LOCATION, find<qob_object>(QOB_TYPE_LOCATION, "Media_Recycle_Bin"), &err));
        char user_class[UU_STRING_SIZE];
        // Bob's file names his class by uuid, which has to be fetched while the store is still
        // open.
        uu__to_string(&find<qob_object>(QOB_TYPE_CLASS, "user")->uuid, user_class);
        qde__local_teardown(&err);
        qde__term();
        close_store();
        // A user line of the old release: the password in the old form, no
        // salt, a Windows domain password in the old form.
        put("config/user/bob", "name:           bob\n"
                               "uuid:           0b0b0b0b-1111-2222-3333-444455556666\n"
                               "class:          " +
                                   std::string(user_class) +
                                   "\n"
                                   "flags:          0x1\n"
                                   "domain:         CORP bob " +
                                   domain_form + "\npassword:       " + bob_form + "\n");
        // Object files without uuid; rules naming a family, and one that
        // already names a uuid.
        put("config/family/fam1", "append:         0\nscratch pool id: 0\n");
        // This file and the next have no name line either; the upgrade has to take the name from
        // the file's own.
        put("config/schedule/sched1", "day:            daily\n");
        put("config/summary/sum1", "start:          monday\n");
        // The family is given by name with ":2" after it. The upgrade has to replace the name by
        // fam1's new uuid, so it must have given the families theirs first.
        put("config/duplication/dup1", "name:           dup1\n"
                                       "uuid:           0d0d0d0d-1111-2222-3333-"
                                       "444455556666\n"
                                       "flags:          0x0\n"
                                       "rule:           fam1:2\n");
        // A rule already in the new form, which has to come through unchanged.
        put("config/duplication/dup2", "name:           dup2\n"
                                       "uuid:           0d0d0d0e-1111-2222-3333-"
                                       "444455556666\n"
                                       "flags:          0x0\n"
                                       "rule:           0f0f0f0f-1111-2222-3333-"
                                       "444455556666:1\n");
        add_policy("ndmp", "ndmp password: " + policy_form);
        add_policy("daemons", "kdhttpd ssl password: " + ssl_form);
        // Sets a known mode, so that the test can see whether rewriting the files keeps them
        // closed to other users.
        for (const char *p : {"config/default/ndmp", "config/default/daemons"})
            ASSERT_EQ(chmod(path(p).c_str(), 0600), 0);
        // No key wallet and no keystores.
        std::filesystem::remove(path("encryption/wallet/wallet.p12"));
        // Both wallet files go, so that the upgrade has to make a wallet from the password given
        // with -K.
        std::filesystem::remove(path("encryption/wallet/wallet.auto"));
        std::filesystem::remove_all(path("encryption/keys"));
    }

    // Fills a shell, has the store create the host from it, and frees the shell. A null password
    // makes a host without one.
    void make_host(const char *name, int access, const char *ndmp_password)
    {
        qob_object *shell = nullptr;
        int err = 0;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_HOST, name, &shell, &err));
        auto *h = reinterpret_cast<qho_host *>(shell);
        h->access_mode = static_cast<uint32_t>(access);
        h->roles = QHO_ROLE_CLIENT;
        h->in_service = 1;
        if (ndmp_password != nullptr) {
            // Taken from mm__malloc and not from the test's own storage, since the host structure
            // that holds it is released with qob__free(). The extra byte is for the terminator.
            h->ndmp_password = static_cast<char *>(
                mm__malloc("CVqho/NDMP pass", static_cast<int>(std::strlen(ndmp_password) + 1)));
            std::strcpy(h->ndmp_password, ndmp_password);
        }
        qob_object *made = nullptr;
        EXPECT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        qob__free(shell);
    }

    // The kind goes into the flags, and a library's uuid is copied in for a drive that belongs to
    // one. Returns the object the store made, not the shell, which is freed here. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    qob_object *make_device(const char *name, uint32_t kind, const uu_uuid *library)
    {
        qob_object *shell = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(QOB_TYPE_DEVICE, name, &shell, &err));
        auto *d = reinterpret_cast<qde_device *>(shell);
        d->flags = kind;
        if (library != nullptr) d->library = *library;
        qob_object *made = nullptr;
        EXPECT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        qob__free(shell);
        return made;
    }

    // The service manager's stand-in: "start" runs kdserviced -f on port
    // in the background, "is-active" says active once it listens.
    void install_service_script()
    {
        kd_test::TakenPorts ports;
        port = ports.take(1);
        ASSERT_NE(port, 0);
        // The port was held to make sure it is free; it has to be let go again or the daemon could
        // not bind it.
        ports.release_last();
        const std::string script = dir.path() + "/systemctl";
        const std::string pid_file = dir.path() + "/serviced.pid";
        write_file(script,
                   kd_test::service_standin_script(KDSERVICED_PROGRAM, port, pid_file, log_file()));
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
        map_service_port(port);
        // kdtool calls the program named here as the service manager, so env must carry it before
        // upgrade() runs.
        env.push_back("KDSYSTEMCTL=" + script);
        script_ = script;
    }
    std::string log_file() const { return inst.temp + "/kdserviced.log"; }

    // Waits until the daemon (started by the stand-in) knows its role.
    void await_daemon()
    {
        // The daemon's log lies in inst.temp, so a write to it wakes the wait and the text is
        // looked for again. If it does not come, the log is shown with the failure.
        ASSERT_TRUE(kd_test::until_files_change({inst.temp}, [&] {
            return has(read_file(log_file()), "note: this machine is an administrative server");
        })) << read_file(log_file());
    }
    void start_daemon()
    {
        // The script returning 0 just means that the daemon was launched, so its log is awaited as
        // well.
        kd_test::ProgramResult r = kd_test::run_program(script_, {"start"});
        ASSERT_TRUE(r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
        await_daemon();
    }
    // The upgrade; the daemon's log starts afresh so that the stand-in
    // sees the new daemon listen.
    ToolRun upgrade(const std::vector<std::string> &extra = {})
    {
        // rename throws if there is no log, so a daemon must have run before. After a first
        // upgrade there is a new log from the restarted daemon, and a second call replaces the
        // earlier ".old". A daemon still running goes on writing to the renamed file.
        std::filesystem::rename(log_file(), log_file() + ".old");
        std::vector<std::string> args{"--upgradedomain", "-A", "pw", "-K", kKeyPassword};
        args.insert(args.end(), extra.begin(), extra.end());
        return kd_test::run_kdtool(args, "", env);
    }

    // Maps each regular file's path to its content, so comparing two snapshots finds files added,
    // removed or changed.
    Files snapshot(const std::string &rel)
    {
        Files f;
        for (const auto &e : std::filesystem::recursive_directory_iterator(path(rel)))
            if (e.is_regular_file()) f[e.path().string()] = read_file(e.path().string());
        return f;
    }

    static constexpr const char *kKeyPassword = "0123456789abcdef";
    std::string bob_form, bob_password, domain_form, domain_password, ssl_form, ssl_password,
        nas_form, policy_form;
    uu_uuid admin_uuid{};
    int port = 0;
    std::string script_;
};

// Uses the system's sha1sum so that the expected value does not come from the code under test. The
// text stands between single quotes and must not contain one. printf %s adds no newline, which
// would change the hash; the digest is the first 40 characters, put in upper case as the user file
// has it.
std::string sha1(const std::string &text)
{
    kd_test::ProgramResult r =
        kd_test::run_program("/bin/sh", {"-c", "printf %s '" + text + "' | sha1sum"});
    std::string out = r.output.substr(0, 40);
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Returns what follows a tag at the start of a line, without the padding: "flags:" gives "0x3" for
// a line "flags:          0x3". An absent tag gives "".
std::string line_value(const std::string &text, const std::string &tag)
{
    // The newline before the tag keeps it from matching in the middle of another line. It also
    // means that a tag on the very first line is not found.
    const size_t at = text.find("\n" + tag);
    if (at == std::string::npos) return "";
    size_t start = text.find_first_not_of(' ', at + 1 + tag.size());
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(Upgrade, OldInstallationIsBroughtToThisRelease)
{
    make_old_installation();
    if (HasFatalFailure()) return;
    install_service_script();
    // The old domain has a daemon running, so the upgrade has one to stop before it rewrites the
    // files.
    start_daemon();
    if (HasFatalFailure()) return;

    ToolRun r = upgrade({"--verbose"});
    ASSERT_EQ(r.status, 0) << r.output;
    // Looked for one by one, so the order in this list does not matter; the order that does matter
    // is checked next.
    for (const char *line :
         {"Info: waiting for the Keldrin service / kdserviced to stop.\n",
          "Info: created location object for device L\n", "Info: updated device object D\n",
          "Info: updated media family object fam1\n", "Info: updated schedule object sched1\n",
          "Info: updated summary schedule object sum1\n", "Info: updated host object nas1\n",
          "Error: NDMP password length 98 is unexpected\n",
          "Warning: NDMP password of host nas2 could not be converted and was cleared.\n",
          "Info: updated class object admin\n", "Info: created class object monitor\n",
          "Info: updated duplication policy object dup1\n", "Info: updated NDMP policy data\n",
          "Info: updated daemon policy data\n", "Info: updated user object bob\n",
          "Info: created location object Media_Recycle_Bin\n",
          "Info: the Keldrin service has been started.\n", "Info: the domain has been upgraded.\n"})
        EXPECT_TRUE(has(r.output, line)) << line << r.output;
    // The daemon must be down before the first objects are rewritten and come back after the users
    // are done, or it could serve a domain that is half converted.
    const size_t stop = r.output.find("to stop");
    const size_t start = r.output.find("has been started");
    EXPECT_LT(stop, r.output.find("updated device"));
    EXPECT_GT(start, r.output.find("updated user object bob"));

    EXPECT_TRUE(key_wallet_opens(kKeyPassword));
    // Keystores of the kd hosts, each with one key.
    open_store();
    if (HasFatalFailure()) return;
    for (const char *name : {"client1", "admin"}) {
        // "admin" is just a label here; that host is found by the uuid kept from the set-up.
        qob_object *h = name == std::string("admin")
                            ? qob__local_find_uuid(QOB_TYPE_HOST, &admin_uuid)
                            : find<qob_object>(QOB_TYPE_HOST, name);
        ASSERT_NE(h, nullptr) << name;
        const std::string ks = read_file(path("encryption/keys/" + uuid_text(h->uuid)));
        ASSERT_GE(ks.size(), 72u) << name;
        // The number of keys is a 32-bit value in network byte order at offset 68, so the file
        // must have at least 68 + 4 = 72 bytes before it is read.
        EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t *>(ks.data() + 68)), 1u) << name;
    }
    // Every host current; nas1's password the old one under the wallet key.
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    // Covers nas2 as well: a host whose password had to be cleared still counts as converted.
    for (qob_object *o = qob__local_find_first(QOB_TYPE_HOST); o != nullptr; o = o->next)
        EXPECT_TRUE(reinterpret_cast<qho_host *>(o)->flags & CVT_HOST_FLAG_CURRENT_PASSWORDS)
            << o->name;
    auto *nas1 = find<qho_host>(QOB_TYPE_HOST, "nas1");
    ASSERT_NE(nas1->ndmp_password, nullptr);
    std::string bytes(std::strlen(nas1->ndmp_password) / 2, '\0');
    // The new form is hex digits too, but qzn__d() deciphers it. Both sides are compared with
    // their padding, so the upgrade has to carry over the full 32 bytes.
    unhex(nas1->ndmp_password, reinterpret_cast<unsigned char *>(bytes.data()));
    int err = 0;
    ASSERT_TRUE(qzn__d(bytes.data(), static_cast<int>(bytes.size()), &err)) << std::hex << err;
    EXPECT_EQ(bytes, cry_clear(nas_form));
    EXPECT_EQ(find<qho_host>(QOB_TYPE_HOST, "nas2")->ndmp_password, nullptr);

    // bob: salted hash of the old password, the domain password re-encoded.
    const std::string bob = read_file(path("config/user/bob"));
    const std::string salt = line_value(bob, "salt:");
    EXPECT_EQ(salt.size(), 8u) << bob;
    EXPECT_EQ(salt.find_first_not_of("0123456789ABCDEF"), std::string::npos) << bob;
    // The salt goes into the hash as its eight hex digits of text after the password, not as the
    // four bytes they stand for.
    EXPECT_EQ(line_value(bob, "hash:"), sha1(bob_password + salt)) << bob;
    EXPECT_FALSE(has(bob, "password:")) << bob;
    // The file was written with 0x1; the upgrade adds the bit 0x2 and has to leave the old one
    // set.
    EXPECT_EQ(line_value(bob, "flags:"), "0x3") << bob;
    auto *u = find<qus_user>(QOB_TYPE_USER, "bob");
    ASSERT_NE(u->domains, nullptr);
    char clear[QUS_PASSWORD_SIZE] = "";
    // The domain line holds three words, "CORP", "bob" and the password, so the password is entry
    // 2.
    ASSERT_TRUE(qus__decode_password(u->domains->entries[2], clear, &err)) << std::hex << err;
    EXPECT_EQ(std::string(clear), domain_password);

    // Classes.
    auto *admin_class = find<qcl_class>(QOB_TYPE_CLASS, "admin");
    // Comparing the masked value with the mask itself asks for both bits; a test for non-zero
    // would pass with one of them.
    EXPECT_EQ(admin_class->rights & 0x60000u, 0x60000u);
    EXPECT_EQ(admin_class->file_system, QCL_ACCESS_ALL);
    EXPECT_EQ(find<qcl_class>(QOB_TYPE_CLASS, "operator")->file_system, QCL_ACCESS_ALL);
    ASSERT_NE(find<qcl_class>(QOB_TYPE_CLASS, "monitor"), nullptr);
    EXPECT_EQ(find<qcl_class>(QOB_TYPE_CLASS, "monitor")->rights, 0x6021u);
    EXPECT_NE(find<qob_object>(QOB_TYPE_LOCATION, "Media_Recycle_Bin"), nullptr);
    ASSERT_NE(find<qob_object>(QOB_TYPE_LOCATION, "L"), nullptr);
    // The generated location takes the device's name, so library L gets a location L, kept in the
    // file "~l".
    EXPECT_TRUE(has(read_file(path("config/location/~l")), "KDN-generated location for library L"));
    EXPECT_TRUE(has(read_file(path("config/location/~d")), "KDN-generated location for "));
    // Upper-case letters of a name are kept as "~" and the lower-case one.
    EXPECT_TRUE(has(read_file(path("config/device/~l")), "ejection type:  auto"));
    close_store();

    // Object files, rules and policies.
    std::string fam_uuid;
    for (const char *f : {"config/family/fam1", "config/schedule/sched1", "config/summary/sum1"}) {
        const std::string text = read_file(path(f));
        // rfind with position 0 tests whether the text starts with the name line.
        EXPECT_EQ(text.rfind("name:           ", 0), 0u) << f << text;
        // The uuid tag must be found at the first newline of the file, which makes it the second
        // line.
        EXPECT_EQ(text.find("\nuuid:           "), text.find('\n')) << f << text;
        if (std::string(f) == "config/family/fam1") fam_uuid = line_value(text, "uuid:");
    }
    // Just the family's name is exchanged; the ":2" stays.
    EXPECT_EQ(line_value(read_file(path("config/duplication/dup1")), "rule:"), fam_uuid + ":2");
    EXPECT_TRUE(has(read_file(path("config/duplication/dup2")),
                    "rule:           0f0f0f0f-1111-2222-3333-444455556666:1\n"));
    for (const char *p : {"config/default/ndmp", "config/default/daemons"}) {
        struct stat st {
        };
        ASSERT_EQ(stat(path(p).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    // The old cipher forms may not remain anywhere in the rewritten files, not even beside the new
    // ones.
    EXPECT_FALSE(has(read_file(path("config/default/ndmp")), policy_form));
    EXPECT_FALSE(has(read_file(path("config/default/daemons")), ssl_form));

    // The daemon serves the upgraded domain: bob logs in with his old
    // password.
    await_daemon();
    map_admin_addresses(port);
    // Logging in sends the old password against the new salted hash, which shows that the daemon
    // agrees with what the upgrade wrote.
    EXPECT_EQ(as("bob", bob_password, {"id"}).output, "bob\n");

    // A second run changes nothing but the hosts and admin.
    Files before = snapshot("config");
    // Running the upgrade on a domain already converted must find nothing left to do for classes
    // and policies.
    r = upgrade({"--verbose"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "class object")) << r.output;
    EXPECT_FALSE(has(r.output, "policy data")) << r.output;
    Files after = snapshot("config");
    // The sizes are compared before the loop because after[file] would add an empty entry for a
    // file that is missing.
    EXPECT_EQ(before.size(), after.size());
    for (const auto &[file, text] : before) {
        // These files may differ between runs and are left out of the comparison.
        if (has(file, "/config/host/") || has(file, "/config/user/admin")) continue;
        EXPECT_EQ(after[file], text) << file;
    }
}

TEST_F(Upgrade, RefusedWhereItCannotRun)
{
    const std::string id_file = inst.db + "/.hostid";
    // The genuine identity is kept for the last case, which has to get past the identity check to
    // be refused for its key password.
    const std::string id_text = read_file(id_file);
    struct {
        const char *what;
        std::string identity; // empty: no identity file
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {"no identity",
         "",
         {},
         "Error: this machine is not configured as an administrative "
         "server.\n"},
        {"member of a domain",
         "my host uuid:                01010101-1111-2222-3333-444455556666\n"
         "admin host uuid:             02020202-1111-2222-3333-444455556666\n",
         {},
         "Error: this machine is not configured as an administrative server.\n"},
        {"garbage identity",
         "my host uuid:                garbage\n",
         {},
         "       To proceed with domain upgrade, correct this error\n"
         "       and redo the operation.\n"},
        {"empty key password",
         id_text,
         {"-K", ""},
         "Error: key wallet password can't be a null string\n"},
    };
    std::filesystem::remove(path("encryption/wallet/wallet.p12"));
    // One snapshot serves all cases, since no refusal may change the configuration.
    const Files before = snapshot("config");
    for (const auto &c : cases) {
        // Each case writes or removes the identity file itself, so none depends on what the case
        // before left behind.
        if (c.identity.empty())
            std::filesystem::remove(id_file);
        else
            write_file(id_file, c.identity);
        std::vector<std::string> args{"--upgradedomain", "-A", "pw"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun r = kd_test::run_kdtool(args, "", env);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_TRUE(has(r.output, c.message)) << c.what << ": " << r.output;
        EXPECT_EQ(snapshot("config"), before) << c.what;
    }
}

// Damages one old file at a time and runs the upgrade over it. It may succeed or refuse, but it
// has to end in an orderly way and say why when it refuses.
TEST_F(Upgrade, MutatedOldFilesAreAnsweredWithoutFault)
{
    make_old_installation();
    if (HasFatalFailure()) return;
    namespace fs = std::filesystem;
    const std::string pristine = dir.path() + "/pristine";
    fs::create_directories(pristine);
    // cp makes the target itself the copy as long as the target does not exist; otherwise it would
    // put the tree inside it. That is why each round removes both trees before copying them back.
    auto copy_tree = [](const std::string &from, const std::string &to) {
        kd_test::ProgramResult c = kd_test::run_program("/bin/cp", {"-a", from, to});
        ASSERT_TRUE(c.finished && WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.output;
    };
    copy_tree(inst.admin, pristine + "/admin");
    copy_tree(inst.db, pristine + "/db");
    const char *files[] = {"config/user/bob",     "config/duplication/dup1", "config/family/fam1",
                           "config/default/ndmp", "config/default/daemons",  "config/host/nas1",
                           "config/device/~l",    "config/class/admin"};
    // A fixed seed makes a failing round come again when the same build is run once more.
    std::mt19937 rng(114);
    for (int round = 0; round < 10; ++round) {
        fs::remove_all(inst.admin);
        fs::remove_all(inst.db);
        copy_tree(pristine + "/admin", inst.admin);
        copy_tree(pristine + "/db", inst.db);
        const std::string file = files[rng() % (sizeof files / sizeof files[0])];
        std::string text = read_file(path(file));
        // One to four changes are made, one on top of the other. The loop stops once the text is
        // empty, because the position is taken modulo its size.
        for (int m = 1 + static_cast<int>(rng() % 4); m > 0 && !text.empty(); --m) {
            const size_t at = rng() % text.size();
            switch (rng() % 4) {
            case 0:
                // Values 1 to 255, so this change puts no zero byte into the text.
                text[at] = static_cast<char>(rng() % 255 + 1);
                break;
            case 1:
                // Takes out 0 to 39 characters; erase stops at the end of the text by itself.
                text.erase(at, rng() % 40);
                break;
            case 2:
                // A run of up to 699 equal characters, from '0' to 'o', makes values and lines far
                // longer than usual.
                text.insert(at, std::string(rng() % 700, static_cast<char>('0' + rng() % 64)));
                break;
            default:
                // Repeats everything before the position: "abcdef" at 3 becomes "abcabcdef". Whole
                // lines and tags turn up twice this way.
                text.insert(at, text.substr(0, at));
                break;
            }
        }
        write_file(path(file), text);
        ToolRun r =
            kd_test::run_kdtool({"--upgradedomain", "-A", "pw", "-K", kKeyPassword}, "", env);
        // A crash would end with some other status than these two.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << file << ": " << r.output;
        if (r.status == 1) {
            EXPECT_TRUE(has(r.output, "Error: ")) << file << ": " << r.output;
        }
        // The undefined behaviour sanitizer reports with these words. It may let the program go
        // on, so in a build that has it the status alone would not show the fault.
        EXPECT_FALSE(has(r.output, "runtime error")) << file << ": " << r.output;
    }
}

} // namespace
