// kdtar restoring a client of this system: the client is kdndmpd itself (the
// host "tapehost"), so its data service runs the archive engine on both
// legs. kdtar -g has the engine back a tree up onto the virtual tape
// through kdndmpd's mover; kdtar -x then has the engine restore that image,
// read back by the same mover, under another name. A restore job of a user
// whose logon names a local account restores as that account.
#include <gtest/gtest.h>

#include <cstdio>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/jobs/job_bin.h"
#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtar/tests/first_tape_file.h"
#include "programs/kdtar/tests/sendable_key.h"
#include "core/objects/user_objects.h"
#include "programs/kdtar/tests/job_bin_file.h"
#include "programs/kdtar/tests/kdtar_ndmp_installation.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/command_output.h"

namespace
{

using kd_test::kdtar_ended_well;

class KdtarEngineRestore : public kd_test::KdtarNdmpInstallation
{
  protected:
    std::string tree, dest;

    void SetUp() override
    {
        KdtarNdmpInstallation::SetUp();
        if (HasFatalFailure()) return;
        // Files of several sizes and modes (one spanning many records), an
        // empty and a nested directory, a relative, a dangling symbolic
        // link and a hard link.
        tree = work.path() + "/tree";
        dest = work.path() + "/dest";
        ASSERT_EQ(sh("mkdir -p " + tree + "/home/a/deep " + tree + "/empty " + dest +
                     " && printf 'one\\n' > " + tree +
                     "/home/a/f1 && head -c 300000 /dev/urandom > " + tree +
                     "/home/a/deep/big && : > " + tree + "/zero && printf '#!/bin/sh\\n' > " +
                     tree + "/home/run.sh && chmod 0755 " + tree + "/home/run.sh && chmod 0600 " +
                     tree + "/home/a/f1 && chmod 0751 " + tree + "/home/a/deep && chmod 0700 " +
                     tree + "/empty && ln -s f1 " + tree + "/home/a/link && ln -s ../gone " + tree +
                     "/home/dangling && ln " + tree + "/home/a/f1 " + tree + "/home/hard"),
                  0);
    }

    // Backs the tree up from the client tapehost.
    void back_up()
    {
        const std::string bdf = work.path() + "/own.bdf";
        kd_test::write_file(bdf, ":tapehost\n+" + tree + "\n");
        kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SG", "-SU"});
        ASSERT_TRUE(kdtar_ended_well(b)) << b.output << servers();
        ASSERT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
            << b.output << servers();
    }

    // Paths, modes, kinds, link targets and link counts below dir.
    static std::string shape(const std::string &dir)
    {
        return kd_test::command_output("cd '" + dir +
                                       "' && find . -printf '%p %m %y %l %n\\n' | sort");
    }
};

TEST_F(KdtarEngineRestore, ABackupIsRestoredUnderAnotherNameAsItWas)
{
    back_up();
    if (HasFatalFailure()) return;
    write_rdf("engine", tree, dest + "/tree");
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "tapehost", "-X", "rdf:engine"});
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + tree + " " + dest + "/tree"), 0)
        << r.output << servers();
    EXPECT_EQ(shape(tree), shape(dest + "/tree")) << r.output;
}

// A data service that refuses the restore leaves the mover waiting on the
// drive, whose close fails and disconnects its connection: kdtar still
// exits with the restore's status (not a crash in its NDMP clean-up), and
// the drive serves the next restore.
TEST_F(KdtarEngineRestore, ARestoreTheDataServiceRefusesEndsWithItsStatus)
{
    back_up();
    if (HasFatalFailure()) return;
    // The filer's data service restores only to a destination it is given.
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "filer", tree});
    ASSERT_TRUE(r.finished && WIFEXITED(r.status)) << r.output << servers();
    EXPECT_NE(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("to start restore - call can't be performed at this state"),
              std::string::npos)
        << r.output;

    write_rdf("engine", tree, dest + "/tree");
    if (HasFatalFailure()) return;
    r = kdtar({"-x", "-F", "1", "-H", "tapehost", "-X", "rdf:engine"});
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + tree + " " + dest + "/tree"), 0) << r.output;
}

// kdtar -t -G: the engine catalogs every entry of the image, each under
// its directories with the attributes it had, and kdtar writes the
// image's volume data window beside it; nothing is left to warn about.
TEST_F(KdtarEngineRestore, AListingWithAnIndexCatalogsEveryEntryUnderItsDirectories)
{
    back_up();
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-t", "-G", "-F", "1", "-H", "tapehost"});
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();

    const std::string history = root + "/admin/history/host/tapehost";
    const std::string raw = kd_test::command_output("cat " + history + "/*.\\$raw.*");
    const std::string vdw = kd_test::command_output("cat " + history + "/*.\\$vdw.*");
    // Each entry below the tree from the records: "+" enters a directory,
    // "-" leaves it, " " names a leaf, and the "s" record before either
    // gives owner, group, size, mode and time.
    std::vector<std::string> stack;
    std::string stat_line;
    std::set<std::string> cataloged;
    auto note = [&](const std::string &path, char kind) {
        if (path.rfind(tree + "/", 0) != 0) return;
        std::vector<std::string> f;
        std::stringstream fields(stat_line);
        for (std::string one; std::getline(fields, one, ',');)
            f.push_back(one);
        ASSERT_GE(f.size(), 5u) << path;
        std::string line = path.substr(tree.size() + 1) + " " + kind + " " + f[3] + " " + f[4];
        if (kind == 'f') line += " " + std::to_string(std::stoull(f[2].substr(1), nullptr, 16));
        cataloged.insert(line);
    };
    std::stringstream lines(raw);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        std::string here;
        for (const std::string &d : stack)
            here += "/" + d;
        if (line[0] == 's') {
            stat_line = line.substr(1);
        } else if (line[0] == '+') {
            stack.push_back(line.substr(1));
            note(here + "/" + line.substr(1), 'd');
        } else if (line[0] == '-') {
            if (!stack.empty()) stack.pop_back();
        } else if (line[0] == ' ') {
            struct stat st {
            };
            ASSERT_EQ(lstat((here + "/" + line.substr(1)).c_str(), &st), 0) << here << line;
            note(here + "/" + line.substr(1), S_ISREG(st.st_mode) && st.st_nlink == 1 ? 'f' : 'o');
        }
    }
    // The same from the tree itself.
    std::set<std::string> want;
    std::stringstream found(kd_test::command_output("cd '" + tree + "' && find . -mindepth 1"));
    for (std::string path; std::getline(found, path);) {
        struct stat st {
        };
        ASSERT_EQ(lstat((tree + "/" + path).c_str(), &st), 0) << path;
        const char kind = S_ISDIR(st.st_mode)                       ? 'd'
                          : S_ISREG(st.st_mode) && st.st_nlink == 1 ? 'f'
                                                                    : 'o';
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
        std::string line =
            path.substr(2) + " " + kind + " " + mode + " " + std::to_string(st.st_mtime);
        if (kind == 'f') line += " " + std::to_string(st.st_size);
        want.insert(line);
    }
    EXPECT_EQ(want.size(), 11u);
    EXPECT_EQ(cataloged, want) << raw;
    // One section on the first volume: from block 1, the image's blocks.
    EXPECT_EQ(vdw.rfind("@VOL000001\nB65536\nW1,", 0), 0u) << vdw;
    EXPECT_EQ(r.output.find("Warning"), std::string::npos) << r.output;
}

// A local account made for a test (removed after) with a password that
// is also the clear text of a logon's stored password: the older stored
// form, deciphered with the platform's block cipher, is searched from seed
// until its clear text is a printable password of six characters or more.
struct LocalAccount {
    std::string name, password, stored;
    bool made = false;

    LocalAccount(const std::string &account, unsigned seed) : name(account)
    {
        stored = printable_form(seed, &password);
        if (stored.empty()) return;
        made = std::system(("useradd -M -s /usr/sbin/nologin " + name).c_str()) == 0;
        set_password(password);
    }
    ~LocalAccount()
    {
        if (made) std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
    }
    void set_password(const std::string &pw) const
    {
        FILE *p = popen("chpasswd", "w");
        if (p == nullptr) return;
        std::fprintf(p, "%s:%s\n", name.c_str(), pw.c_str());
        pclose(p);
    }
    static std::string printable_form(unsigned seed, std::string *clear)
    {
        char hex[QUS_ENCODED_PASSWORD_SIZE], text[QUS_PASSWORD_SIZE];
        for (unsigned long n = 0; n < 50000000; ++n) {
            std::snprintf(hex, sizeof hex, "%08X%08lX%016X", seed, n, 0x5A5A5A5Au);
            int err = 0;
            if (!qus__decode_cry_password(hex, text, &err)) return {};
            const size_t len = std::strlen(text);
            bool printable = len >= 6;
            for (size_t i = 0; printable && i < len; ++i)
                printable = text[i] > ' ' && text[i] < 0x7F && text[i] != ':';
            if (printable) {
                *clear = text;
                return hex;
            }
        }
        return {};
    }
};

// As root: a restore job of the user "operator", whose logon names a local
// account, makes kdndmpd's data service that account before it writes, so
// the restored files are the account's; with a wrong password the logon is
// refused and nothing is restored. No password byte reaches a log or file.
TEST_F(KdtarEngineRestore, ARestoreJobWritesAsItsUsersLocalAccount)
{
    if (geteuid() != 0) GTEST_SKIP() << "a local account is made and taken only as root";
    ASSERT_EQ(qus__init(), QUS_VERSION);
    const LocalAccount account("kdr" + std::to_string(getpid()), 91);
    const LocalAccount wrong("kdw" + std::to_string(getpid()), 97);
    qus__term();
    ASSERT_TRUE(account.made && wrong.made);
    const struct passwd *pw = getpwnam(account.name.c_str());
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    back_up();
    if (HasFatalFailure()) return;
    // The account reaches the destination and owns it.
    ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(dest.c_str(), uid, pw->pw_gid), 0);

    ASSERT_EQ(dvx__init(), DVX_VERSION);
    kd_test::write_job_bin("operator/1", RJ_TYPE_RESTORE, nullptr);
    dvx__term();
    // The operator's Unix identity and its logon on every host; the daemon
    // reads the user again when it starts.
    auto logon = [&](const std::string &stored) {
        auto *u = reinterpret_cast<qus_user *>(qob__local_find_name(QOB_TYPE_USER, "operator"));
        ASSERT_NE(u, nullptr);
        std::snprintf(u->unix_name, sizeof u->unix_name, "%s", account.name.c_str());
        std::snprintf(u->unix_group, sizeof u->unix_group, "%s", account.name.c_str());
        u->flags &= ~static_cast<uint32_t>(QUS_FLAG_WALLET_PASSWORDS);
        tx__free_text_list(&u->domains);
        int err = 0;
        for (const std::string &t : {std::string("*"), account.name, stored})
            ASSERT_TRUE(tx__add_to_text_list(&u->domains, t.c_str(), 0, &err));
        ASSERT_TRUE(qob__local_update(QOB_TYPE_USER, &u->header, nullptr, &err)) << std::hex << err;
        start_daemon();
    };
    const std::vector<std::string> restore = {
        "-x", "-F", "1", "-H", "tapehost", "-X", "rdf:engine", "-X", "job:operator/1"};
    write_rdf("engine", tree, dest + "/tree");
    if (HasFatalFailure()) return;

    // The other account's password: refused, nothing written.
    logon(wrong.stored);
    if (HasFatalFailure()) return;
    kd_test::ProgramResult refused = kdtar(restore, std::chrono::seconds(30));
    ASSERT_TRUE(refused.finished) << refused.output << servers();
    EXPECT_FALSE(kdtar_ended_well(refused)) << refused.output << servers();
    EXPECT_NE(refused.output.find("can't send user credentials to data service - "),
              std::string::npos)
        << refused.output << servers();
    EXPECT_NE(sh("test -e " + dest + "/tree"), 0);

    logon(account.stored);
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar(restore);
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();
    const std::string log = ndmpd.log();
    const size_t changed = log.find("successfully changed identity to ");
    ASSERT_NE(changed, std::string::npos) << servers();
    EXPECT_NE(log.substr(changed, log.find('\n', changed) - changed).find(account.name),
              std::string::npos)
        << log;
    EXPECT_EQ(sh("diff -r --no-dereference " + tree + " " + dest + "/tree"), 0) << r.output;
    // Every restored path is the account's.
    EXPECT_EQ(kd_test::command_output("find " + dest + "/tree ! -uid " + std::to_string(uid)), "")
        << r.output;

    // Neither password anywhere in the installation, its logs included, nor
    // in what kdtar said.
    kd_test::ScratchDir patterns;
    kd_test::write_file(patterns / "pw", account.password + "\n" + wrong.password + "\n");
    EXPECT_EQ(kd_test::command_output("grep -rlF -f " + (patterns / "pw") + " " + root + " " +
                                      temp + " 2>/dev/null"),
              "");
    for (const std::string &said : {r.output, refused.output, servers()}) {
        EXPECT_EQ(said.find(account.password), std::string::npos);
        EXPECT_EQ(said.find(wrong.password), std::string::npos);
    }
}

// The administrative server's daemon also serves the keystores, from which
// kdtar fetches a client's key (over its secured connection).
class KdtarEngineEncrypted : public KdtarEngineRestore
{
};

// A backup job that encrypts, under a key of tapehost's keystore whose
// material holds a zero byte with key bytes after it: kdtar hands the key
// to kdndmpd's data service, which enciphers the tree's data on its way to
// the tape (no file's data there in clear); kdtar -x then fetches the key
// the image names and the data service deciphers the image as it restores
// it.
TEST_F(KdtarEngineEncrypted, AnEncryptedBackupIsRestoredWithItsKey)
{
    ASSERT_EQ(qse__init(), QSE_VERSION);
    int err = 0;
    ASSERT_TRUE(qzn__create_and_store_key_wallet("pw", &err)) << std::hex << err;
    const qob_object *host = qob__local_find_name(QOB_TYPE_HOST, "tapehost");
    ASSERT_NE(host, nullptr);
    const uu_uuid client = host->uuid;
    ASSERT_TRUE(qse__local_create_keystore(&client, 0, &err)) << std::hex << err;
    qse_key key{};
    kd_test::make_sendable_key(client, &key, true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(dvx__init(), DVX_VERSION);
    kd_test::write_encrypting_job_bin("operator/2", key);
    dvx__term();
    qse__term();

    const std::string bdf = work.path() + "/own.bdf";
    kd_test::write_file(bdf, ":tapehost\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SG", "-SU", "-X", "job:operator/2"});
    ASSERT_TRUE(kdtar_ended_well(b)) << b.output << servers();
    EXPECT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
        << b.output;
    const std::string image = kd_test::first_tape_file(drive_dir, 65536);
    const std::string big = kd_test::read_file(tree + "/home/a/deep/big");
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.find(big.substr(0, 64)), std::string::npos) << "data in clear on tape";
    EXPECT_EQ(image.find("#!/bin/sh"), std::string::npos) << "data in clear on tape";
    // The record after f1's header is the cipher of its zero-padded data
    // under the whole material, the key bytes after its zero byte included.
    size_t header = std::string::npos;
    for (size_t at = 0; at + 1024 <= image.size() && header == std::string::npos; at += 512) {
        const std::string name(image.data() + at, strnlen(image.data() + at, 100));
        if (image[at + 156] == '0' && name.size() >= 10 &&
            name.compare(name.size() - 10, 10, "/home/a/f1") == 0)
            header = at;
    }
    ASSERT_NE(header, std::string::npos) << "f1's header is plain";
    kd_test::ScratchDir cipher;
    std::string plain = "one\n";
    plain.resize(512, '\0');
    kd_test::write_file(cipher / "plain", plain);
    std::string hex;
    for (unsigned char c : key.material) {
        char x[3];
        std::snprintf(x, sizeof x, "%02x", c);
        hex += x;
    }
    const char *const ciphers[] = {"aes-192-ecb", "aes-128-ecb", "aes-256-ecb"};
    ASSERT_LE(key.algorithm, 2u);
    ASSERT_EQ(sh(std::string("openssl enc -") + ciphers[key.algorithm] + " -nopad -K " + hex +
                 " -in " + (cipher / "plain") + " -out " + (cipher / "enc") + " 2>/dev/null"),
              0);
    EXPECT_TRUE(image.compare(header + 512, 512, kd_test::read_file(cipher / "enc")) == 0)
        << "f1's record is not the key's cipher";
    explicit_bzero(&key, sizeof key);

    write_rdf("engine", tree, dest + "/tree");
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "tapehost", "-X", "rdf:engine"});
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + tree + " " + dest + "/tree"), 0)
        << r.output << servers();
    EXPECT_EQ(shape(tree), shape(dest + "/tree")) << r.output;
}

} // namespace
