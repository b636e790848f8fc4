// The host commands by kdtool's real command line against the real
// kdserviced of a domain kdtool --initnewdomain made (host A), with host B
// a second installation whose own kdserviced answers at 127.0.0.2: hosts
// made, changed, renamed, revoked and removed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/jobs/summary_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// The fixture under the other fixtures here. Tests drive kdtool through admin() and then look at
// three things: its status and output, A's stored objects through stored() and supp(), and B's own
// files and log. A and B share nothing but the network, and env is what tells kdtool where B
// answers, so a test that needs B must start its daemon before the first command that contacts it.
class HostCommands : public kd_test::ServedDomain
{
  protected:
    // Runs after each test, also after those that started no daemon for B or already stopped it,
    // so stop() has to bear both.
    void TearDown() override
    {
        // B goes first, while A's domain is still standing, so that B's daemon isn't left talking
        // to a domain that is being taken down.
        b_daemon.stop();
        ServedDomain::TearDown();
    }

    // B: a fresh installation whose daemon reaches A where A's identity
    // says; kdtool reaches B at 127.0.0.2.
    void start_b()
    {
        ASSERT_TRUE(kd_test::make_serviced_installation(b_dir.path(), &b, false));
        std::vector<std::string> maps;
        for (const std::string &e : env)
            if (e.rfind("TBR_MAP_", 0) == 0) maps.push_back(e);
        ASSERT_TRUE(b_daemon.start(KDSERVICED_PROGRAM, b, {"-M"}, maps))
            << kd_test::serviced_log(b);
        env.push_back("TBR_MAP_127_0_0_2_" + std::to_string(CVD_SERVICE_DAEMON_PORT) +
                      "=127_0_0_1_" + std::to_string(b_daemon.port()));
    }

    // The stored host object of name, read from A's files (null when gone).
    struct Stored {
        // Stays false when no host has the name; the other fields then keep their empty defaults,
        // so a test that reads them without checking found sees zeros and empty strings.
        bool found = false;
        qho_host host{};
        std::string ndmp_password, ndmp_user;
        std::vector<std::string> ips;
    };
    // Opens and closes the store around a single lookup, so each call reads the files as they are
    // at that moment, after whatever kdtool or the daemon wrote. It must not be called while the
    // test itself holds the store open.
    Stored stored(const std::string &name)
    {
        Stored s;
        open_store();
        qob_object *o = qob__local_find_name(QOB_TYPE_HOST, name.c_str());
        if (o != nullptr) {
            const auto *h = reinterpret_cast<const qho_host *>(o);
            s.found = true;
            // A struct copy: the numbers are copied, but the pointers in it still lead to the
            // store's own object.
            s.host = *h;
            s.ndmp_password = h->ndmp_password != nullptr ? h->ndmp_password : "";
            s.ndmp_user = h->ndmp_user != nullptr ? h->ndmp_user : "";
            // A host without IP names may have a null list, which leaves ips empty.
            for (int i = 0; h->ip_names != nullptr && i < h->ip_names->count; ++i)
                s.ips.push_back(h->ip_names->entries[i]);
            // The object belongs to the store that is about to be closed, so the copied pointers
            // are cleared and can't be followed later. Text that a test needs is in the
            // std::string members; a new pointer field that tests come to need has to be copied
            // and cleared here in the same way.
            s.host.header.name = nullptr;
            s.host.ip_names = nullptr;
            s.host.ndmp_user = s.host.ndmp_password = s.host.ndmp_backup_type = nullptr;
            s.host.original_name = nullptr;
        }
        close_store();
        return s;
    }

    // The raw text of B's identity file, read again at each call. Tests look for uuids and
    // addresses in it as text, which shows what B itself believes, whatever A has stored about B.
    std::string b_identity() { return kd_test::read_file(b.db + "/.hostid"); }

    // The supplementary lines of param of the stored host name (a name,
    // value pair is two lines), ";" after each.
    std::string supp(const std::string &name, int param)
    {
        // For a backup environment of A=1 the two stored lines are A and 1, so the result is
        // "A;1;". An absent host, a failed fetch and an empty list all give an empty string.
        std::string out;
        open_store();
        int err = 0;
        tx_text_list *lines = nullptr;
        if (qob_object *o = qob__local_find_name(QOB_TYPE_HOST, name.c_str());
            o != nullptr && qob__local_fetch_supp(o, param, &lines, &err))
            for (int i = 0; lines != nullptr && i < lines->count; ++i)
                out += std::string(lines->entries[i]) + ";";
        // Reached with lines still null when the host wasn't found or the fetch failed.
        tx__free_text_list(&lines);
        close_store();
        return out;
    }

    // Declared before the daemon that runs in it: members are destroyed in reverse order, so the
    // directory outlives the server object.
    kd_test::ScratchDir b_dir;
    kd_test::NdmpdInstallation b;
    kd_test::ServicedServer b_daemon;
};

// Hosts made without contact: the attributes the options give, and the
// refusals that leave nothing behind.
TEST_F(HostCommands, MadeWithoutContact)
{
    // The cases run in order and build on each other: hostc is made by the first, which is why the
    // third is refused and why the last one fails for hostc but still goes on to hosth.
    struct {
        std::vector<std::string> words;
        int status;
        std::string output; // the start of what was printed
    } cases[] = {
        {{"mkhost", "--nocomm", "hostc", "--ip", "127.0.0.3"}, 0, ""},
        {{"mkhost", "--nocomm", "--inservice", "hostd"}, 0, ""},
        {{"mkhost", "--nocomm", "hostc"}, 1, "Error: can't make host hostc - it already exists.\n"},
        {{"mkhost", "--nocomm", "--dbufsize", "4", "--backupev", "A=1", "--restoreev", "B=2",
          "hoste"},
         0,
         ""},
        {{"--dryrun", "mkhost", "--nocomm", "hostf"}, 0, ""},
        {{"mkhost", "--nocomm", "--ndmppass", std::string(49, 'p'), "hostg"},
         1,
         "Error: password too long.\n"},
        {{"mkhost", "--nocomm"}, 1, "Error: at least one host name is required.\n"},
        // The next name is still made after a failing one.
        {{"mkhost", "--nocomm", "hostc", "hosth"},
         1,
         "Error: can't make host hostc - it already exists.\n"},
    };
    for (const auto &c : cases) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words.back() << ": " << r.output;
        // Only the start is compared, so an empty expected output checks nothing about what was
        // printed and leaves the case to its status.
        EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << c.words.back();
    }
    // From here on the defaults are checked: hostc was given nothing but an address, so every
    // other value is what mkhost puts in by itself.
    const Stored hostc = stored("hostc");
    ASSERT_TRUE(hostc.found);
    EXPECT_EQ(hostc.host.in_service, 0);
    EXPECT_EQ(hostc.host.roles, static_cast<uint32_t>(QHO_ROLE_CLIENT));
    // A host that joined by contact and was certified has 0x3 here, as JoinsLeavesAndJoinsAgain
    // expects.
    EXPECT_EQ(hostc.host.flags, 0x2u);
    EXPECT_EQ(hostc.host.access_mode, static_cast<uint32_t>(QHO_ACCESS_KD));
    EXPECT_EQ(hostc.host.rekey_count, -1);
    EXPECT_EQ(hostc.host.rekey_unit, 0u);
    EXPECT_EQ(hostc.host.policy, 0u);
    EXPECT_EQ(hostc.host.cert_key_size, 1024u);
    EXPECT_EQ(hostc.ips, std::vector<std::string>{"127.0.0.3"});
    // --nocomm alone leaves a host out of service, as hostc shows; --inservice turns that round.
    EXPECT_EQ(stored("hostd").host.in_service, 1);
    EXPECT_EQ(stored("hoste").host.data_buffer_size, 4u);
    EXPECT_TRUE(stored("hosth").found);
    // Neither the dry run nor the refused password may leave an object, even a partly filled one.
    EXPECT_FALSE(stored("hostf").found);
    EXPECT_FALSE(stored("hostg").found);
    // The option's A=1 is split at the equals sign and stored as a name line and a value line;
    // lshost below joins the two again.
    EXPECT_EQ(supp("hoste", CVT_SUPP_BACKUP_ENV), "A;1;");
    EXPECT_EQ(supp("hoste", CVT_SUPP_RESTORE_ENV), "B;2;");

    ToolRun r = admin({"lshost", "--long", "hoste"});
    EXPECT_TRUE(has(r.output, "    Backup environment:     A=1\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    Restore environment:   B=2\n")) << r.output;
}

// The stored form of NDMP passwords: whole 16-byte blocks as hex, only as
// many as the password needs.
TEST_F(HostCommands, NdmpPasswordsAreStoredEnciphered)
{
    // 16 bytes fill one block, which gives 32 hex digits, with no extra block added for padding.
    // 17 bytes need a second block, so 64 digits. 48 bytes are three blocks and 96 digits, the
    // longest accepted; 49 is refused.
    struct {
        int length;
        int status;
        size_t hex_digits;
    } cases[] = {{16, 0, 32}, {17, 0, 64}, {48, 0, 96}, {49, 1, 0}};
    for (const auto &c : cases) {
        const std::string name = "nas" + std::to_string(c.length);
        const std::string password(c.length, 'x');
        ToolRun r = admin({"mkhost", "--nocomm", "--access", "ndmp", "--ndmppass", password, name});
        EXPECT_EQ(r.status, c.status) << c.length << ": " << r.output;
        const Stored s = stored(name);
        // The refused length must leave no host, and stored() then returns an empty password,
        // which is where its 0 digits come from.
        EXPECT_EQ(s.found, c.status == 0) << c.length;
        EXPECT_EQ(s.ndmp_password.size(), c.hex_digits) << c.length;
        // The stored text must not hold the password as typed. For the refused length this holds
        // trivially, since there is no text to search.
        EXPECT_EQ(s.ndmp_password.find(password), std::string::npos) << c.length;
    }
    // Both forms decipher to the password, the longer one padded with
    // zero bytes (as the administrative server's daemon deciphers them).
    open_store();
    // A fatal assertion inside a helper returns only from the helper, so the test has to ask for
    // itself whether the store was opened.
    if (HasFatalFailure()) return;
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    for (int length : {16, 17}) {
        const std::string name = "nas" + std::to_string(length);
        auto *h = reinterpret_cast<qho_host *>(qob__local_find_name(QOB_TYPE_HOST, name.c_str()));
        ASSERT_NE(h, nullptr) << name;
        // Copied out of the store's object, because the deciphering below works in a buffer of its
        // own and must not touch the object.
        const std::string hex = h->ndmp_password != nullptr ? h->ndmp_password : "";
        // Two hex digits make one byte, so 32 digits become 16 bytes. A character that is no hex
        // digit at the start of a pair makes std::stoul throw, which fails the test.
        std::string bytes(hex.size() / 2, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        int err = 0;
        // The bytes are deciphered in place: the same buffer goes in enciphered and is compared as
        // clear text below.
        EXPECT_TRUE(qzn__d(bytes.data(), static_cast<int>(bytes.size()), &err))
            << name << std::hex << err;
        // The expected clear text is as long as the stored blocks. For length 17 that is 17
        // letters and 15 zero bytes, 32 in all; for length 16 the resize changes nothing.
        std::string clear(static_cast<size_t>(length), 'x');
        clear.resize(bytes.size(), '\0');
        EXPECT_EQ(bytes, clear) << name;
    }
    close_store();

    // The listing says only that a password is set. The second check makes sure the clear text
    // isn't printed anywhere else in it.
    ToolRun r = admin({"lshost", "--long", "nas16"});
    EXPECT_TRUE(has(r.output, "    NDMP password:          (set)\n")) << r.output;
    EXPECT_FALSE(has(r.output, std::string(16, 'x'))) << r.output;
}

// chhost on hosts without contact: each change stored, refusals write
// nothing.
TEST_F(HostCommands, ChangedWithoutContact)
{
    ASSERT_EQ(admin({"mkhost", "--nocomm", "--access", "ndmp", "--ndmpuser", "root", "--ndmppass",
                     "secret", "nas1"})
                  .status,
              0);
    // Two addresses, so that one can be taken away later and the other must be left.
    ASSERT_EQ(admin({"mkhost", "--nocomm", "--ip", "10.1.1.1,10.2.2.2", "hostc"}).status, 0);
    ASSERT_EQ(admin({"mkhost", "--nocomm", "--roles", "m,c", "dma1"}).status, 0);
    // Puts both hosts in the policy's DMA list. The refusals for dma1 below rest on this entry;
    // without it the role, the access mode and the host itself could be changed.
    add_policy("ndmp", "ndmp dma hosts: nas1, dma1");
    // The cases change shared hosts one after another, and the stored results are looked at only
    // after the last. Several refused commands also carry a --dbufsize, which acts as a marker:
    // its value in the store tells whether the rest of a failing command was written.
    struct {
        std::vector<std::string> words;
        int status;
        std::string output;
    } cases[] = {
        {{"chhost", "--nocomm", "--ndmpuser", "", "--dftndmppass", "--dbufsize", "4", "nas1"},
         0,
         "Warning: --nocomm/-N doesn't apply to nas1, which is accessed only by NDMP.\n"},
        {{"chhost", "--nocomm", "--addroles", "m", "hostc"}, 0, ""},
        {{"chhost", "--nocomm", "--rmroles", "m", "--dbufsize", "6", "dma1"},
         1,
         "Error: can't remove media server role from host dma1; that host is in\n"
         "       the NDMP DMA hosts list.\n"},
        {{"chhost", "--nocomm", "--access", "ndmp", "--dbufsize", "6", "dma1"},
         1,
         "Error: can't change access mode of host dma1; that host is in\n"
         "       the NDMP DMA hosts list.\n"},
        {{"rmhost", "--nq", "dma1"},
         1,
         "Error: can't remove host dma1; that host is in the NDMP DMA hosts list.\n"},
        {{"chhost", "--nocomm", "--rmip", "10.9.9.9", "--dbufsize", "8", "hostc"},
         1,
         "Error: no such IP address as 10.9.9.9."},
        {{"chhost", "--nocomm", "--rmip", "10.1.1.1", "hostc"}, 0, ""},
        {{"chhost", "--nocomm", "nosuch"}, 1, "Error: can't fetch host nosuch"},
    };
    for (const auto &c : cases) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words.back() << ": " << r.output;
        EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << c.words.back();
    }
    // An empty --ndmpuser and --dftndmppass take back the user and password given when the host
    // was made. The warning about --nocomm doesn't stop the change, as the buffer size shows.
    const Stored nas1 = stored("nas1");
    EXPECT_EQ(nas1.ndmp_user, "");
    EXPECT_EQ(nas1.ndmp_password, "");
    EXPECT_EQ(nas1.host.data_buffer_size, 4u);
    const Stored hostc = stored("hostc");
    // --addroles adds to the client role the host already had instead of replacing it.
    EXPECT_EQ(hostc.host.roles, static_cast<uint32_t>(QHO_ROLE_CLIENT | QHO_ROLE_MEDIASERVER));
    // This 8 comes from the command whose --rmip named an address hostc doesn't have. That command
    // ended with status 1, yet its buffer size was stored, since the later --rmip command sets
    // none. A missing address is thus treated differently from the DMA list refusals, which drop
    // the whole change.
    EXPECT_EQ(hostc.host.data_buffer_size, 8u);
    EXPECT_EQ(hostc.ips, std::vector<std::string>{"10.2.2.2"});
    // Both chhost commands for dma1 were refused as a whole: the role and the access mode are as
    // made, and the buffer size of 6 that came along with them wasn't stored. The rmhost was
    // refused too, or nothing would be found here.
    const Stored dma1 = stored("dma1");
    EXPECT_EQ(dma1.host.roles, static_cast<uint32_t>(QHO_ROLE_CLIENT | QHO_ROLE_MEDIASERVER));
    EXPECT_EQ(dma1.host.access_mode, static_cast<uint32_t>(QHO_ACCESS_KD));
    EXPECT_EQ(dma1.host.data_buffer_size, 0u);
}

// The refusals of rmhost, renhost, revhost and updatehost, and a rename
// that the "host" variable follows.
TEST_F(HostCommands, RefusalsAndRenames)
{
    ASSERT_EQ(admin({"mkhost", "--nocomm", "--access", "ndmp", "nas1"}).status, 0);
    // "show host" prints the label padded to 15 columns and then the value, as in "host
    // nas2", so the name starts at offset 15 and ends at the newline. It yields the name the
    // domain gave this machine, which the test can't know beforehand.
    const std::string a = admin({"show", "host"}).output.substr(15);
    const std::string self = a.substr(0, a.find('\n'));
    ASSERT_FALSE(self.empty());
    // Self-contained refusals, apart from the --verbose updatehost, which succeeds with nothing to
    // do. The local host is tried both with and without --nq, to show that the refusal doesn't
    // depend on the question being asked.
    struct {
        std::vector<std::string> words;
        int status;
        std::string output;
    } cases[] = {
        {{"rmhost", "--nq", self}, 1, "Error: can't remove the local host, " + self + ".\n"},
        {{"rmhost", self}, 1, "Error: can't remove the local host, " + self + ".\n"},
        {{"renhost", "a", "b", "c"},
         1,
         "Error: an odd number of host names was supplied;\n"
         "       at least one pair of (old, new) names is required.\n"},
        {{"revhost", "--nq", self},
         1,
         "Error: can't revoke certification of the local host, " + self + ".\n"},
        {{"updatehost", "--recertify", self},
         1,
         "Error: can't recertify the administrative server " + self + "\n"},
        {{"--verbose", "updatehost", "nas1"},
         0,
         "Info: no action required for NDMP-accessed host nas1.\n"},
        {{"revhost", "nosuch"}, 1, "Error: can't revoke certification of host nosuch"},
    };
    for (const auto &c : cases) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[0] << ": " << r.output;
        // Looks anywhere in the output, not just at the start, since other text may stand before
        // the message.
        EXPECT_TRUE(has(r.output, c.output)) << c.words[0] << ": " << r.output;
    }
    // Nothing in the table may have removed the host that the script below renames.
    EXPECT_TRUE(stored("nas1").found);

    // The three commands go through standard input so that they share one session. The "host"
    // variable is session state, so with separate kdtool runs there would be nothing for the
    // rename to update.
    ToolRun r = admin({}, "set host nas1\nrenhost --nq nas1 nas2\nshow host\n");
    EXPECT_TRUE(has(r.output, "host           nas2\n")) << r.output;
    EXPECT_FALSE(stored("nas1").found);
    EXPECT_TRUE(stored("nas2").found);
    // Removing the host that the variable names clears the variable, so that it isn't left naming
    // a host that no longer exists.
    r = admin({}, "set host nas2\nrmhost --nq nas2\nshow host\n");
    EXPECT_TRUE(has(r.output, "host           (not set)\n")) << r.output;
    EXPECT_FALSE(stored("nas2").found);
}

// B a member of A's domain, certified by it (as a manual provisioning
// leaves it), with its own kdserviced at 127.0.0.2. Both daemons prove the
// other by the loopback address standing for B's IP name.
class DomainMember : public HostCommands
{
  protected:
    // A fixed uuid that is easy to find as text in B's identity file and in A's summaries.
    static constexpr char kMember[] = "33333333-3333-3333-3333-333333333333";

    // Builds the finished state on disk: first B's installation, then its membership, then its
    // certificate, then the summaries. The domain's base fixture calls it before A's daemon runs,
    // so the daemon comes up with B already known.
    void prepare_domain() override
    {
        // The value is copied into a string at once, because setenv and unsetenv may invalidate
        // the pointer getenv returned. It is put back after B's installation is made, so that the
        // store calls below work with the registry that was in force before. An unset variable and
        // an empty one are treated alike.
        const char *saved = getenv("KDREGISTRY");
        const std::string own_registry = saved != nullptr ? saved : "";
        ASSERT_TRUE(kd_test::make_serviced_installation(b_dir.path(), &b, false));
        if (own_registry.empty())
            unsetenv("KDREGISTRY");
        else
            setenv("KDREGISTRY", own_registry.c_str(), 1);
        open_store();
        if (HasFatalFailure()) return;
        std::string error;
        // Both calls below take A's registry first and B's second. The member has to exist before
        // it can be certified, so their order matters.
        const std::string registry = inst.root + "/registry";
        ASSERT_TRUE(kd_test::make_domain_member(registry, b.root + "/registry", kMember, "hostb",
                                                &error, "127.0.0.2"))
            << error;
        ASSERT_TRUE(kd_test::certify_member(registry, b.root + "/registry", &error)) << error;
        // Summaries restricted to B alone and to B and A.
        cvu_host_id a = identity();
        // The uuid is taken as text before the identity's contents are released; make_summary
        // needs only the text.
        const std::string self = uuid_text(a.host);
        cvu__free_host_id_contents(&a);
        // Two summaries, so that removing B can be seen to act differently: one loses its last
        // host and the other keeps A.
        make_summary("onlyb", {kMember});
        make_summary("bothab", {kMember, self});
        close_store();
    }

    // A's daemon proves B's certificate on loopback in the test mode of its
    // trust check.
    std::vector<std::string> daemon_args() override
    {
        const std::string file = dir.path() + "/env.txt";
        kd_test::write_file(file, "TBR_MAP_127_0_0_2=127_0_0_1\n");
        return {"--envvarfile", file};
    }

    // Writes a summary straight into A's store. The store must already be open, and qsm is set up
    // and torn down within the call, so it can be called repeatedly. The hosts are given as uuid
    // text, not as names.
    void make_summary(const std::string &name, const std::vector<std::string> &hosts)
    {
        ASSERT_EQ(qsm__init(), QSM_VERSION);
        int err = 0;
        ASSERT_TRUE(qsm__local_setup(&err)) << std::hex << err;
        qob_object *shell = nullptr;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_SUMMARY, name.c_str(), &shell, &err));
        auto *sum = reinterpret_cast<qsm_summary *>(shell);
        for (const std::string &h : hosts)
            ASSERT_TRUE(tx__add_to_text_list(&sum->hosts, h.c_str(), 0, &err));
        qob_object *made = nullptr;
        EXPECT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        // The shell stays the caller's after the create, so it is freed here; what the store made
        // comes back separately in made.
        qob__free(shell);
        qsm__local_teardown(&err);
        qsm__term();
    }
    // The host restrictions of the stored summary name; "gone" when none.
    std::string summary_hosts(const std::string &name)
    {
        // Unlike make_summary this opens the store itself, so it can't be used inside
        // prepare_domain's open store.
        open_store();
        EXPECT_EQ(qsm__init(), QSM_VERSION);
        int err = 0;
        EXPECT_TRUE(qsm__local_setup(&err) && qob__local_load_cache(QOB_TYPE_SUMMARY, &err))
            << std::hex << err;
        // "gone" means that there is no such summary, while a summary without any host restriction
        // gives an empty string. Keeping the two apart matters because losing the last restriction
        // must delete the summary, not open it to all hosts.
        std::string out = "gone";
        if (qob_object *o = qob__local_find_name(QOB_TYPE_SUMMARY, name.c_str())) {
            out.clear();
            const tx_text_list *l = reinterpret_cast<qsm_summary *>(o)->hosts;
            for (int i = 0; l != nullptr && i < l->count; ++i)
                out += std::string(l->entries[i]) + ";";
        }
        qsm__local_teardown(&err);
        qsm__term();
        close_store();
        return out;
    }

    // Starts B's daemon and teaches kdtool the way to it. To be called once, before any command
    // that contacts hostb. The daemon reads its address mappings from a file, which therefore has
    // to be written before the start.
    void start_member()
    {
        std::string maps = "TBR_MAP_127_0_0_2=127_0_0_1\n";
        // B is given the mappings the domain already has in env, which lead to A. The entries for
        // B itself are added to env only further down and so don't reach B's file.
        for (const std::string &e : env)
            if (e.rfind("TBR_MAP_", 0) == 0) maps += e + "\n";
        const std::string file = b_dir.path() + "/env.txt";
        kd_test::write_file(file, maps);
        ASSERT_TRUE(b_daemon.start(KDSERVICED_PROGRAM, b, {"--envvarfile", file, "-M"}))
            << kd_test::serviced_log(b);
        env.push_back("TBR_MAP_127_0_0_2_" + std::to_string(CVD_SERVICE_DAEMON_PORT) +
                      "=127_0_0_1_" + std::to_string(b_daemon.port()));
        // The same address without a port, matching the mapping that both daemons were given in
        // their files.
        env.push_back("TBR_MAP_127_0_0_2=127_0_0_1");
    }

    // Polls B's log, since B writes it in its own time and kdtool may be finished first. 500
    // rounds of 20 ms give it about 10 seconds. Text logged before the call counts as well, so the
    // message looked for should be one that earlier steps don't cause.
    bool b_log_shows(const std::string &text)
    {
        for (int i = 0; i < 500; ++i) {
            if (has(kd_test::serviced_log(b), text)) return true;
            usleep(20000);
        }
        return false;
    }
};

// Without --nocomm the change has to reach B too: A's object holds the new size and B's daemon
// logs the request to reload its host object.
TEST_F(DomainMember, ChangedAndReloaded)
{
    start_member();
    // start_member's assertions end only that function, so each test checks before it goes on
    // without a daemon.
    if (HasFatalFailure()) return;
    ToolRun r = admin({"chhost", "--dbufsize", "4", "hostb"});
    EXPECT_EQ(r.status, 0) << r.output << kd_test::serviced_log(b);
    EXPECT_EQ(stored("hostb").host.data_buffer_size, 4u);
    EXPECT_TRUE(b_log_shows("QSD__RELOAD_HOST_OBJ_REQ_MT")) << kd_test::serviced_log(b);
}

// Removal has effects in four places: A's host object, the summaries that name the host, the
// users' pre-authorisations, and B's own identity file.
TEST_F(DomainMember, RemovedAndToldToLeave)
{
    start_member();
    if (HasFatalFailure()) return;
    cvu_host_id a = identity();
    // Establishes that B names A's domain now. Without it the check that the uuid is gone after
    // the removal could pass for a B that never had it.
    ASSERT_TRUE(has(b_identity(), uuid_text(a.admin))) << b_identity();
    // Pre-authorisations naming B go with it; the others stay.
    ASSERT_EQ(admin({"mkuser", "bob", "--class", "user", "--password", "secret1", "--preauth",
                     "hostb:root+quil"})
                  .status,
              0);
    // A second pre-authorisation for any host, which has to survive the removal of hostb.
    ASSERT_EQ(admin({"chuser", "bob", "--addpreauth", "*:bob+cmdline"}).status, 0);
    // Without --nq kdtool asks first. Answering n must leave the host where it is, and the next
    // command needs it.
    ToolRun r = admin({"rmhost", "hostb"}, "n\n");
    EXPECT_TRUE(stored("hostb").found) << r.output;
    r = admin({"--verbose", "rmhost", "--nq", "hostb"});
    EXPECT_EQ(r.status, 0) << r.output << kd_test::serviced_log(b);
    EXPECT_TRUE(has(r.output, "Info: summary report onlyb was deleted because last host "
                              "restriction was removed\n"))
        << r.output;
    // This summary was restricted to B alone, so it is deleted; an empty restriction left behind
    // would no longer limit it.
    EXPECT_EQ(summary_hosts("onlyb"), "gone");
    // Only B's uuid is taken out, and A's entry stays.
    EXPECT_EQ(summary_hosts("bothab"), uuid_text(a.host) + ";");
    EXPECT_FALSE(stored("hostb").found);
    // B was told to leave: its own file no longer names the administrative server's uuid.
    EXPECT_FALSE(has(b_identity(), uuid_text(a.admin)))
        << r.output << b_identity() << kd_test::serviced_log(b);
    cvu__free_host_id_contents(&a);
    // The username lines come from the pre-authorisations. root was tied to hostb and is gone,
    // while bob came from the entry for any host.
    r = admin({"lsuser", "--long", "bob"});
    EXPECT_TRUE(has(r.output, "        Username:           bob\n")) << r.output;
    EXPECT_FALSE(has(r.output, "        Username:           root\n")) << r.output;
}

// The rename needs B to be reached, so the test first does it with B up and then tries again with
// B down.
TEST_F(DomainMember, RenamedAndReloaded)
{
    start_member();
    if (HasFatalFailure()) return;
    ToolRun r = admin({}, "set host hostb\nrenhost --nq hostb hostx\nshow host\n");
    EXPECT_TRUE(has(r.output, "host           hostx\n")) << r.output;
    EXPECT_TRUE(stored("hostx").found);
    // The reload request shows that B was told about the new name and that the rename wasn't made
    // on A alone.
    EXPECT_TRUE(b_log_shows("QSD__RELOAD_HOST_OBJ_REQ_MT")) << kd_test::serviced_log(b);

    // With B down the pair fails and nothing is renamed.
    b_daemon.stop();
    r = admin({"renhost", "--nq", "hostx", "hosty"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't connect to KD host hostx")) << r.output;
    // Contact comes before the store is written, so after the failure the old name is there and
    // the new one isn't.
    EXPECT_TRUE(stored("hostx").found);
    EXPECT_FALSE(stored("hosty").found);
    // chhost behaves in the same way. The size is still 0 because the connection failed before
    // anything was stored.
    r = admin({"chhost", "--dbufsize", "4", "hostx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't connect to KD host hostx")) << r.output;
    EXPECT_EQ(stored("hostx").host.data_buffer_size, 0u);
}

// What openssl prints for its words, errors included.
std::string openssl(const std::string &words)
{
    // The words go through the shell, so file names in them mustn't hold blanks or shell
    // characters. The exit status is dropped and callers judge by the text; if the command can't
    // be started the result is empty.
    std::string out;
    if (FILE *p = popen(("openssl " + words + " 2>&1").c_str(), "r")) {
        // A line longer than the buffer arrives in pieces, which simply join up in out.
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
    }
    return out;
}

// What openssl says of B's certificate against A's root and master list.
std::string verify(const std::string &root, const std::string &crl, const std::string &cert)
{
    // -crl_check makes openssl consult the revocation list for the certificate itself, so a
    // revoked certificate fails although its chain to the root is still good. Success prints the
    // file name followed by ": OK".
    const std::string command =
        "openssl verify -crl_check -CAfile " + root + " -CRLfile " + crl + " " + cert + " 2>&1";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
    }
    return out;
}

// Revocation is checked from two sides: openssl judges the certificate by A's files, and a kdtool
// running as B tries to log in before and after.
TEST_F(DomainMember, RevokedAndRefused)
{
    start_member();
    if (HasFatalFailure()) return;
    const std::string root = inst.db + "/wallet/certificate.txt";
    const std::string crl = inst.admin + "/security/crl.txt";
    // A's own copy of B's certificate, kept under the host's name. Revoking leaves this file in
    // place, which is why it can still be verified and its serial read afterwards.
    const std::string cert = inst.admin + "/state/host/hostb/certificate.txt";
    // The certificate has to be good at the start, or the later failure would prove nothing about
    // revhost.
    ASSERT_TRUE(has(verify(root, crl, cert), ": OK")) << verify(root, crl, cert);

    ToolRun r = admin({"--dryrun", "revhost", "hostb"});
    // The dry run succeeds, prints nothing and leaves the certificate valid.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(has(verify(root, crl, cert), ": OK"));

    // kdtool in B's installation: A's users log in through B's certificate.
    std::vector<std::string> in_b;
    // A's KDREGISTRY is left out and B's is put in its place, while the address mappings are kept.
    // The same kdtool program then works as the one installed on B and still finds A.
    for (const std::string &e : env)
        if (e.rfind("KDREGISTRY=", 0) != 0) in_b.push_back(e);
    in_b.push_back("KDREGISTRY=" + b.root + "/registry");
    r = kd_test::run_kdtool({"-u", "admin", "-p", "pw", "show", "host"}, "", in_b);
    // The login works while the certificate is valid. The identical command is repeated after the
    // revocation, so the revocation is the only difference between the two runs.
    EXPECT_EQ(r.status, 0) << r.output;

    r = admin({"revhost", "--nq", "hostb"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(verify(root, crl, cert), "certificate revoked")) << verify(root, crl, cert);
    // The master list names B's serial.
    std::string serial = openssl("x509 -noout -serial -in " + cert);
    ASSERT_EQ(serial.rfind("serial=", 0), 0u) << serial;
    // Keeps what stands between "serial=" and the newline. For "serial=03" and a newline at offset
    // 9 that is substr(7, 2), which gives "03". The assertion above makes sure the 7 characters
    // being skipped are that prefix and not an error from openssl.
    serial = serial.substr(7, serial.find('\n') - 7);
    EXPECT_TRUE(has(openssl("crl -noout -text -in " + crl), "Serial Number: " + serial))
        << serial << openssl("crl -noout -text -in " + crl);
    r = kd_test::run_kdtool({"-u", "admin", "-p", "pw", "show", "host"}, "", in_b);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "failed to validate certificate")) << r.output;
    // A second revocation is an error and not a silent success.
    r = admin({"revhost", "--nq", "hostb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't revoke certification of host hostb")) << r.output;
}

} // namespace
namespace
{
// B keeping another uuid than its object's is not given the object's
// without --force.
TEST_F(DomainMember, UpdatedWithItsObjectsUuid)
{
    // As long as kMember and different from it, so that it can take its place in the file.
    const std::string other = "44444444-4444-4444-4444-444444444444";
    std::string id = b_identity();
    // Has to hold before the replacement: without a match find() gives npos and replace() would
    // throw.
    ASSERT_TRUE(has(id, kMember));
    id.replace(id.find(kMember), std::strlen(kMember), other);
    kd_test::write_file(b.db + "/.hostid", id);
    // The file is changed before the daemon starts, so B comes up already believing in the other
    // uuid.
    start_member();
    if (HasFatalFailure()) return;
    ToolRun r = admin({"updatehost", "hostb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "Error: host hostb's locally stored internal name (UUID) disagrees with the\n"
              "       internal name stored for hostb on the administrative server.\n"
              "       You may force the update using \"updatehost --force\", but doing so\n"
              "       may create difficulties if you are inheriting hostb from another\n"
              "       administrative domain.\n");
    // The refusal leaves B as it was; nothing of the object's uuid was written there.
    EXPECT_TRUE(has(b_identity(), other));
}
} // namespace
namespace
{
// A host where only an NDMP server answers becomes an NDMP host: no
// identity is sent and no certification awaited.
TEST_F(HostCommands, AnNdmpServerMadeAHost)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    kd_test::OutsideProgram ndmjob;
    // The server listens on a port of the test's choosing, so mkhost has to be told it with
    // --ndmpport.
    const int port = kd_test::free_port();
    ASSERT_TRUE(kd_test::start_ndmjob(ndmjob, port));
    // No --access is given: kdtool has to find out for itself that only NDMP answers there.
    // --disablerds is passed in order to be refused with a warning.
    ToolRun r = admin({"--verbose", "mkhost", "hostc", "--ip", "127.0.0.3", "--ndmpport",
                       std::to_string(port), "--disablerds", "yes"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: NDMP services are available on hostc.\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Warning: --disablerds/-d doesn't apply to hostc, which can be "
                              "accessed only by NDMP.\n"))
        << r.output;
    // A host that waits for certification would print this word. An NDMP host has no certificate
    // to wait for.
    EXPECT_FALSE(has(r.output, "waiting")) << r.output;
    const Stored hostc = stored("hostc");
    EXPECT_EQ(hostc.host.access_mode, static_cast<uint32_t>(QHO_ACCESS_NDMP));
    // The option that was warned about left no trace in the object, although the command as a
    // whole succeeded.
    EXPECT_EQ(hostc.host.disable_rds, 0);
    EXPECT_EQ(hostc.host.ndmp_port, static_cast<uint32_t>(port));
    r = admin({"--verbose", "updatehost", "hostc"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Info: no action required for NDMP-accessed host hostc.\n");

    // pinghost opens and authorizes an NDMP host: a wrong password answers.
    const std::string line = "hostc (address 127.0.0.3): NDMP services are available";
    // Gives the host the user and password that the server accepts, so the first ping shows the
    // line without any remark.
    ASSERT_EQ(admin({"chhost", "hostc", "--ndmpuser", "ndmp", "--ndmppass", "ndmp"}).status, 0);
    r = admin({"pinghost", "hostc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, line + "\n");
    ASSERT_EQ(admin({"chhost", "hostc", "--ndmppass", "wrong"}).status, 0);
    r = admin({"pinghost", "hostc"});
    // A rejected login still counts as an answer: the services are there, the remark is added to
    // the line and the status stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, line + " (authorization failed; check user & password)\n");

    // A protocol version the server refuses is named as such.
    ASSERT_EQ(admin({"chhost", "hostc", "--ndmppass", "ndmp", "--ndmppver", "5"}).status, 0);
    // The correct password was put back together with the version, so the version is the only
    // thing left to fail. This too is reported in the text while the status stays 0.
    r = admin({"pinghost", "hostc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.output, "Error: can't connect to NDMP server on hostc (address 127.0.0.3) - "
                              "forced protocol version not supported by server\n"))
        << r.output;
}
} // namespace
namespace
{
// The key slots of host's keystore on the administrative server; -1 when
// it has none.
int key_slots(const std::string &admin, const std::string &host)
{
    // host is the host's uuid as text, since the keystore files are named by uuid and not by host
    // name.
    const std::string bytes = kd_test::read_file(admin + "/encryption/keys/" + host);
    // A missing file and one too short to hold the count are treated alike.
    if (bytes.size() < 72) return -1;
    int n = 0;
    // The count is four bytes with the most significant first: 00 00 00 03 gives 3. The cast to
    // unsigned char matters because a plain char of 0x80 or more could be negative and would set
    // all the higher bits of n.
    for (int i = 68; i < 72; ++i)
        n = (n << 8) | static_cast<unsigned char>(bytes[i]);
    return n;
}

// A made host's keystore holds one key; chhost adds one only when a new
// key is due. A host whose keystore cannot be made is taken out again.
TEST_F(HostCommands, KeysMadeAndAHalfMadeHostUndone)
{
    ASSERT_EQ(admin({"mkhost", "--nocomm", "hostk"}).status, 0);
    // Taken once and used throughout, since the uuid stays the same while chhost changes the
    // object.
    const std::string uuid = uuid_text(stored("hostk").host.header.uuid);
    EXPECT_EQ(key_slots(inst.admin, uuid), 1);
    // The counts build up from the one key made with the host. Allowing encryption adds none,
    // requiring it makes the second key, a buffer size has nothing to do with keys, and a new
    // algorithm makes the third.
    struct {
        std::vector<std::string> words;
        int slots;
    } steps[] = {
        {{"chhost", "--nocomm", "--encryption", "allowed", "hostk"}, 1},
        {{"chhost", "--nocomm", "--encryption", "required", "hostk"}, 2},
        {{"chhost", "--nocomm", "--dbufsize", "4", "hostk"}, 2},
        {{"chhost", "--nocomm", "--algorithm", "aes128", "hostk"}, 3},
    };
    for (const auto &s : steps) {
        ToolRun r = admin(s.words);
        EXPECT_EQ(r.status, 0) << s.words[2] << ": " << r.output;
        EXPECT_EQ(key_slots(inst.admin, uuid), s.slots) << s.words[2];
    }

    // Where the keystores go a plain file stands.
    const std::string keys = inst.admin + "/encryption/keys";
    // The directory is set aside and an empty file put under its name, so no keystore can be
    // created below it. That makes the failure happen late in mkhost.
    ASSERT_EQ(rename(keys.c_str(), (keys + ".away").c_str()), 0);
    kd_test::write_file(keys, "");
    ToolRun r = admin({"mkhost", "--nocomm", "hostz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't create keystore for hostz")) << r.output;
    // The object is stored before its keystore is made, so mkhost has to take it out again when
    // the second step fails.
    EXPECT_FALSE(stored("hostz").found) << r.output;
    // The file must go first, because a directory can't be renamed onto a plain file. The
    // directory is put back so that the domain is whole again for the teardown.
    unlink(keys.c_str());
    ASSERT_EQ(rename((keys + ".away").c_str(), keys.c_str()), 0);
}
} // namespace
namespace
{
// A host with two IP names and a preferred interface on each, made before
// the daemon starts.
class PreferredInterfaces : public HostCommands
{
  protected:
    // Writes the host straight into A's store, so a test starts from two entries without having
    // used the commands that it checks.
    void prepare_domain() override
    {
        open_store();
        if (HasFatalFailure()) return;
        int err = 0;
        qob_object *shell = nullptr;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_HOST, "hostp", &shell, &err));
        auto *h = reinterpret_cast<qho_host *>(shell);
        h->access_mode = QHO_ACCESS_KD;
        h->roles = QHO_ROLE_MEDIASERVER;
        h->interface_index = QHO_INTERFACE_NONE;
        h->preferred_index = QHO_PNI_NONE;
        // As its own report left it: an IP change makes it unknown again.
        h->os_type = QHO_OS_NT;
        tx__add_to_text_list(&h->ip_names, "10.1.1.1", 0, &err);
        tx__add_to_text_list(&h->ip_names, "10.2.2.2", 0, &err);
        // made is the stored object, apart from the shell, and its uuid is still needed after the
        // shell is freed.
        qob_object *made = nullptr;
        ASSERT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        qob__free(shell);
        uu_list *clients = nullptr;
        // The nil uuid stands for any client, which lspni shows as "*".
        uu__add_to_uuid_list(&clients, &uu__nil, 0, &err);
        char first[] = "10.1.1.1", second[] = "10.2.2.2";
        qho_pni_entry kept{nullptr, second, clients};
        qho_pni_entry dropped{&kept, first, clients};
        EXPECT_TRUE(qho__set_pni_list(&made->uuid, &dropped, &err)) << std::hex << err;
        uu__free_uuid_list(&clients);
        close_store();
    }
};

// An IP name removed from a host takes its preferred-interface entry along.
TEST_F(PreferredInterfaces, RemovedIpNameDropsItsEntry)
{
    // The entry must be there at first, so that its absence later is the work of chhost.
    ToolRun r = admin({"lshost", "--long", "hostp"});
    ASSERT_TRUE(has(r.output, "        Interface:              10.1.1.1\n")) << r.output;

    ASSERT_EQ(stored("hostp").host.os_type, static_cast<uint32_t>(QHO_OS_NT));
    r = admin({"chhost", "--nocomm", "--rmip", "10.1.1.1", "hostp"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The removed address also resets the operating system, which the host has to report anew.
    EXPECT_EQ(stored("hostp").host.os_type, static_cast<uint32_t>(QHO_OS_UNKNOWN));
    r = admin({"lshost", "--long", "hostp"});
    EXPECT_FALSE(has(r.output, "10.1.1.1")) << r.output;
    EXPECT_TRUE(has(r.output, "    PNI 1:\n"
                              "        Interface:              10.2.2.2\n"))
        << r.output;
}
// B a fresh installation, no member yet: mkhost gives it its identity, and
// its daemon fetches a certificate and marks its object certified.
class FreshHost : public DomainMember
{
  protected:
    // Takes the place of DomainMember's version and doesn't call it: here A has no object for B,
    // no certificate for it and no summaries. As there, KDREGISTRY is put back after B's
    // installation is made.
    void prepare_domain() override
    {
        const char *saved = getenv("KDREGISTRY");
        const std::string own_registry = saved != nullptr ? saved : "";
        ASSERT_TRUE(kd_test::make_serviced_installation(b_dir.path(), &b, false));
        if (own_registry.empty())
            unsetenv("KDREGISTRY");
        else
            setenv("KDREGISTRY", own_registry.c_str(), 1);
    }

    // B reaches A on loopback wherever A's identity says A is, so that A's
    // trust check, which maps B's 127.0.0.2 to 127.0.0.1, finds B there;
    // kdtool reaches B from loopback too.
    void start_fresh(const std::vector<std::string> &more = {})
    {
        // The first mapping is B's own address, as in start_member. The loop then rewrites the
        // ones that lead to A.
        std::string maps = "TBR_MAP_127_0_0_2=127_0_0_1\n";
        for (const std::string &e : env) {
            if (e.rfind("TBR_MAP_", 0) != 0) continue;
            // For an entry like TBR_MAP_10_0_0_5_400=10_0_0_7_41234, port marks the last
            // underscore and is the equals sign. The line written is
            // TBR_MAP_10_0_0_5_400=127_0_0_1_41234, which keeps the port and makes the target
            // loopback; the second one, for the bare address, is TBR_MAP_10_0_0_5=127_0_0_1. Both
            // need entries with a port on either side, so the bare mapping for B may be added to
            // env only after this loop.
            const size_t port = e.rfind('_'), is = e.find('=');
            maps += e.substr(0, is + 1) + "127_0_0_1" + e.substr(port) + "\n";
            // Its trust check then finds A at the address A's identity lists.
            maps += e.substr(0, e.rfind('_', is)) + "=127_0_0_1\n";
        }
        const std::string file = b_dir.path() + "/env.txt";
        kd_test::write_file(file, maps);
        std::vector<std::string> args = {"--envvarfile", file, "-M"};
        // Extra daemon arguments come last, after those that every start needs.
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(b_daemon.start(KDSERVICED_PROGRAM, b, args)) << kd_test::serviced_log(b);
        // Added after the start because the port isn't known earlier, and only for kdtool, as in
        // start_member.
        env.push_back("TBR_MAP_127_0_0_2_" + std::to_string(CVD_SERVICE_DAEMON_PORT) +
                      "=127_0_0_1_" + std::to_string(b_daemon.port()));
        env.push_back("TBR_MAP_127_0_0_2=127_0_0_1");
    }
};

// The subject line of a certificate file, as openssl prints it.
std::string subject(const std::string &cert)
{
    // As with the helpers above, errors from openssl end up in the text, so a missing certificate
    // shows in the failure message.
    std::string out;
    if (FILE *p = popen(("openssl x509 -noout -subject -in " + cert + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
    }
    return out;
}

// mkhost makes B a member: its object certified once B's daemon holds the
// certificate A signed, its keystore with one key. Taken out by rmhost it
// is admitted again with a new certificate, and recertified on request.
TEST_F(FreshHost, JoinsLeavesAndJoinsAgain)
{
    // The test walks through one life of the host: attempts that make nothing, joining,
    // recertifying, leaving and joining again. Each part relies on the state that the one before
    // it left.
    start_fresh();
    if (HasFatalFailure()) return;
    // Nothing answers at 127.0.0.9: nothing is made.
    ToolRun r = admin({"mkhost", "hostd", "--ip", "127.0.0.9"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: can't connect to KD host hostd")) << r.output;
    EXPECT_FALSE(stored("hostd").found);
    r = admin({"--dryrun", "mkhost", "hostb", "--ip", "127.0.0.2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(stored("hostb").found);
    // The dry run sent nothing to B either, so its identity file is still empty.
    EXPECT_EQ(b_identity(), "");

    r = admin({"mkhost", "hostb", "--ip", "127.0.0.2"});
    ASSERT_EQ(r.status, 0) << r.output << kd_test::serviced_log(b);
    Stored s = stored("hostb");
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.host.flags, 0x3u);
    EXPECT_EQ(s.host.roles, static_cast<uint32_t>(QHO_ROLE_CLIENT));
    // The key settings are the security policy's, as for a host made
    // without contact.
    ASSERT_EQ(admin({"mkhost", "--nocomm", "hostn"}).status, 0);
    const Stored n = stored("hostn");
    // A host that was contacted goes into service at once, unlike hostn, which was made with
    // --nocomm.
    EXPECT_EQ(s.host.in_service, 1);
    // Compared with hostn instead of fixed numbers, so the check follows whatever the domain's
    // security policy says.
    EXPECT_EQ(s.host.cert_key_size, n.host.cert_key_size);
    EXPECT_EQ(s.host.key_type, n.host.key_type);
    EXPECT_EQ(s.host.algorithm, n.host.algorithm);
    EXPECT_EQ(s.host.policy, 0u);
    EXPECT_EQ(s.host.rekey_count, -1);
    EXPECT_EQ(s.host.rekey_unit, 0u);
    const std::string uuid = uuid_text(s.host.header.uuid);
    cvu_host_id a = identity();
    // B must have been told three things: the administrative server's uuid, its own uuid and each
    // address of the administrative server. With an address missing it might not find its way back
    // to A.
    std::string id = b_identity();
    EXPECT_TRUE(has(id, uuid_text(a.admin))) << id;
    EXPECT_TRUE(has(id, uuid)) << id;
    for (int i = 0; a.admin_ips != nullptr && i < a.admin_ips->count; ++i)
        EXPECT_TRUE(has(id, a.admin_ips->entries[i])) << id;
    cvu__free_host_id_contents(&a);
    EXPECT_EQ(key_slots(inst.admin, uuid), 1);
    const std::string root = inst.db + "/wallet/certificate.txt";
    const std::string crl = inst.admin + "/security/crl.txt";
    const std::string cert = inst.admin + "/state/host/hostb/certificate.txt";
    EXPECT_TRUE(has(verify(root, crl, cert), ": OK")) << verify(root, crl, cert);
    // The certificate names B by its uuid, not by its host name.
    EXPECT_TRUE(has(subject(cert), "CN = " + uuid + ", O = Tervane, C = US")) << subject(cert);
    // B's own copy, in its wallet, is the one A signed.
    const std::string own = b.db + "/wallet/certificate.txt";
    // Compared as whole files: A's state directory and B's wallet must hold the very same
    // certificate.
    EXPECT_EQ(kd_test::read_file(own), kd_test::read_file(cert));
    EXPECT_TRUE(has(verify(root, crl, own), ": OK")) << verify(root, crl, own);
    // Kept in memory, since joining again writes a new certificate under the same path.
    const std::string first = kd_test::read_file(cert);

    r = admin({"updatehost", "--recertify", "hostb"});
    EXPECT_EQ(r.status, 0) << r.output << kd_test::serviced_log(b);
    EXPECT_EQ(stored("hostb").host.flags & QHO_FLAG_CERTIFIED, QHO_FLAG_CERTIFIED);

    r = admin({"rmhost", "--nq", "hostb"});
    ASSERT_EQ(r.status, 0) << r.output << kd_test::serviced_log(b);
    // Leaving clears B's side as well: its identity no longer holds the uuid, and the certificate
    // is gone from its wallet.
    EXPECT_FALSE(has(b_identity(), uuid)) << b_identity();
    EXPECT_FALSE(kd_test::exists(own));
    r = admin({"mkhost", "hostb", "--ip", "127.0.0.2"});
    ASSERT_EQ(r.status, 0) << r.output << kd_test::serviced_log(b);
    s = stored("hostb");
    EXPECT_EQ(s.host.flags, 0x3u);
    // The uuid is read again from the new object and not taken to be the old one or a different
    // one. What counts is that object, B's identity and the certificate's subject agree.
    const std::string again = uuid_text(s.host.header.uuid);
    // A different file proves that a new certificate was issued and the old one wasn't simply
    // kept.
    EXPECT_NE(kd_test::read_file(cert), first);
    EXPECT_TRUE(has(b_identity(), again)) << b_identity();
    EXPECT_TRUE(has(verify(root, crl, cert), ": OK")) << verify(root, crl, cert);
    EXPECT_TRUE(has(subject(cert), "CN = " + again)) << subject(cert);
}
} // namespace
namespace
{
// The preferred-interface commands on hostp (10.1.1.1 and 10.2.2.2, both
// for any client), with clients hostq and hostr: each step's status and
// report, and what lspni shows after it.
TEST_F(PreferredInterfaces, MadeChangedAndRemoved)
{
    // Both clients need only a name. hostq's own address matters once: a chpni step uses it so
    // that the complaint is about the empty list and not about an unknown interface.
    for (const char *client : {"hostq", "hostr"})
        ASSERT_EQ(admin({"mkhost", "--nocomm", client, "--ip", "10.3.3.3"}).status, 0);
    // output has two uses. After a success it is the entire text that lspni must print; after a
    // failure it is a part of kdtool's own message.
    struct Step {
        std::vector<std::string> words;
        int status;
        std::string output; // lspni's after a success
    };
    // The start of any listing with at least one entry; each step adds the first address and the
    // rest.
    const std::string head = "hostp:\n    PNI 1:\n        interface:          ";
    const Step steps[] = {
        {{"mkpni", "hostp", "--interface", "10.1.1.1", "--client", "hostq"},
         0,
         head + "10.1.1.1\n        clients:            hostq\n    PNI 2:\n"
                "        interface:          10.2.2.2\n        clients:            *\n"},
        // The client moves; the entry it leaves empty goes.
        {{"mkpni", "hostp", "--interface", "10.2.2.2", "--client", "hostq"},
         0,
         head + "10.2.2.2\n        clients:            hostq\n"},
        {{"mkpni", "hostp", "--interface", "10.1.1.1", "--client", "*"},
         0,
         head + "10.1.1.1\n        clients:            *\n    PNI 2:\n"
                "        interface:          10.2.2.2\n        clients:            hostq\n"},
        {{"mkpni", "hostp", "--interface", "10.1.1.1", "--client", "hostp"},
         1,
         "Error: client and host have the same name, hostp.\n"},
        {{"mkpni", "hostp", "--interface", "10.1.1.1", "--client", "nosuch"},
         1,
         "Error: can't resolve host name \"nosuch\""},
        {{"mkpni", "hostp", "--interface", "10.9.9.9", "--client", "hostq"},
         1,
         "Error: IP address \"10.9.9.9\" is not configured for host hostp.\n"},
        {{"mkpni", "hostp", "hostq", "--interface", "10.1.1.1", "--client", "hostr"},
         1,
         "Error: only one server name is allowed.\n"},
        {{"chpni", "hostp", "--interface", "10.2.2.2", "--addclient", "hostr,hostq"},
         0,
         head + "10.1.1.1\n        clients:            *\n    PNI 2:\n"
                "        interface:          10.2.2.2\n        clients:            hostq, hostr\n"},
        {{"chpni", "hostp", "--interface", "10.9.9.9", "--addclient", "hostr"},
         1,
         "Error: specified interface not found.\n"},
        {{"chpni", "hostp", "--interface", "10.2.2.2"},
         1,
         "Error: --clients, --addclients, or --rmclients is required.\n"},
        {{"chpni", "hostq", "--interface", "10.3.3.3", "--addclient", "hostr"},
         1,
         "Error: PNI list for host hostq is empty\n"},
        {{"chpni", "hostp", "--interface", "10.2.2.2", "--rmclient", "hostq,hostr"},
         0,
         head + "10.1.1.1\n        clients:            *\n"},
        {{"rmpni", "--interface", "nosuch"},
         1,
         "Error: no PNI changes were made for interface nosuch.\n"},
        {{"rmpni", "--interface", "10.1.1.1", "--client", "hostq"},
         1,
         "Error: select either --client/-c or --interface/-i, but not both.\n"},
        {{"mkpni", "hostp", "--interface", "10.2.2.2", "--client", "hostq"}, 0, ""},
        {{"rmpni", "--client", "hostq"}, 0, head + "10.1.1.1\n        clients:            *\n"},
        // A dry run writes nothing.
        {{"--dryrun", "rmpni", "hostp"}, 0, head + "10.1.1.1\n        clients:            *\n"},
        {{"rmpni", "hostp"}, 0, ""},
    };
    for (const Step &s : steps) {
        const std::string line = s.words[0] + " " + s.words[1] + " " + s.words.back();
        ToolRun r = admin(s.words);
        EXPECT_EQ(r.status, s.status) << line << "\n" << r.output;
        // A failed step is checked only by its message. That it changed nothing shows at the next
        // successful step, whose full listing would differ otherwise.
        if (s.status != 0) {
            EXPECT_TRUE(has(r.output, s.output)) << line << "\n" << r.output;
            continue;
        }
        // An empty output for mkpni means that the step only prepares the next one and isn't
        // looked at. For rmpni an empty output is a real expectation: lspni must print nothing.
        if (s.output.empty() && s.words[0] == "mkpni") continue;
        r = admin({"lspni"});
        EXPECT_EQ(r.status, 0) << line;
        EXPECT_EQ(r.output, s.output) << line;
        // lshost --long shows the same entries in its own layout.
        if (s.output.empty()) continue;
        // The host's heading line is cut off, because lshost prints its own; the "PNI 1:" lines
        // are the same in both layouts.
        std::string entries = s.output.substr(std::string("hostp:\n").size());
        // Each label is exchanged for lshost's spelling and width. The search goes on behind the
        // inserted text, so a replacement is never searched again, and values such as addresses
        // stay as they are.
        for (auto [from, to] : {std::pair<std::string, std::string>{"interface:          ",
                                                                    "Interface:              "},
                                {"clients:            ", "Clients:                "}})
            for (size_t at = entries.find(from); at != std::string::npos;
                 at = entries.find(from, at + to.size()))
                entries.replace(at, from.size(), to);
        r = admin({"lshost", "--long", "hostp"});
        EXPECT_TRUE(has(r.output, entries)) << line << "\n" << entries << r.output;
    }
    // Once one list changed, what matched nothing is only a warning.
    ASSERT_EQ(admin({"mkpni", "hostp", "--interface", "10.1.1.1", "--client", "hostq"}).status, 0);
    ToolRun r = admin({"rmpni", "--interface", "10.1.1.1,nosuch"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Warning: no PNI changes were made for interface nosuch.\n");
    EXPECT_EQ(admin({"lspni"}).output, "");
}
} // namespace
namespace
{
// pinghost against B's fresh daemon, known only by an object made without
// contact, and D at 127.0.0.9 where nothing listens.
TEST_F(FreshHost, PingedBeforeItJoins)
{
    // B's daemon runs but has no identity, and the object made with --nocomm below doesn't give it
    // one. That is what the three warnings report.
    start_fresh();
    if (HasFatalFailure()) return;
    ASSERT_EQ(admin({"mkhost", "--nocomm", "hostb", "--ip", "127.0.0.2"}).status, 0);
    ASSERT_EQ(admin({"mkhost", "--nocomm", "hostd", "--ip", "127.0.0.9"}).status, 0);
    const std::string b_line = "hostb (address 127.0.0.2): Keldrin services are available\n";
    // Finding nothing is a result and not an error, so these cases end with status 0.
    const std::string d_line = "hostd (address 127.0.0.9): no services are available\n";
    // Printed to the user before the address's own line, once for each address that reaches B's
    // daemon.
    const std::string warnings =
        "Warning: local host identification is not established on hostb.\n"
        "Warning: administrative domain membership is not established on hostb.\n"
        "Warning: administrative server IP address is not established on hostb.\n";
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string output;
    };
    // The cases don't change anything, so their order is free. Both hosts have only IPv4
    // addresses, so inet6 leaves nothing to ping and prints nothing. The family is accepted in
    // capitals, and an empty one gets another message than a wrong one. --quiet drops the service
    // lines.
    const Case cases[] = {
        {{"pinghost", "hostb"}, 0, warnings + b_line},
        {{"pinghost", "hostd"}, 0, d_line},
        {{"pinghost", "--quiet", "hostd"}, 0, ""},
        {{"pinghost", "--addrfamily", "inet6", "hostb"}, 0, ""},
        {{"pinghost", "--addrfamily", "INET4", "hostd"}, 0, d_line},
        {{"--gui", "pinghost", "hostd"},
         0,
         "Info: hostd (address 127.0.0.9)| no services are available\n"},
        {{"pinghost", "--quiet"}, 1, "Error: at least one host name or --all/-a is required.\n"},
        {{"pinghost", "--all", "hostd"},
         1,
         "Error: specify either one or more host names, or --all/-a, but not both.\n"},
        {{"pinghost", "nosuch", "hostd"}, 1, "Error: can't ping host nosuch"},
        {{"pinghost", "--addrfamily", "inet5", "hostd"},
         1,
         "Error: invalid ip address family inet5.\n"},
        {{"pinghost", "--addrfamily", "", "hostd"},
         1,
         "Error: address family can only be inet4 or inet6.\n"},
        {{"pinghost", "--verbose", "--quiet", "hostd"}, 1, "Error: "},
    };
    for (const Case &c : cases) {
        // Under --gui the password comes on the input.
        ToolRun r =
            c.words[0] == "--gui"
                ? kd_test::run_kdtool({"--gui", "-u", "admin", "pinghost", "hostd"}, "pw\n", env)
                : admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words.back() << "\n" << r.output;
        // Successful output must match to the last character, while for errors the beginning or a
        // part of the message is enough.
        if (c.status == 0)
            EXPECT_EQ(r.output, c.output) << c.words.back();
        else
            EXPECT_TRUE(has(r.output, c.output)) << r.output;
    }
    ToolRun r = admin({"pinghost", "--all"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Only searched for the two lines, since --all also covers the administrative server's own
    // host.
    EXPECT_TRUE(has(r.output, b_line) && has(r.output, d_line)) << r.output;

    // B's second address, preferred for this host (A): only its line says so.
    env.push_back("TBR_MAP_127_0_0_12_" + std::to_string(CVD_SERVICE_DAEMON_PORT) + "=127_0_0_1_" +
                  std::to_string(b_daemon.port()));
    // The local host's name, cut out of "show host" at column 15 as in RefusalsAndRenames. The
    // preferred interface has to name this very host as its client to take effect for the ping.
    const std::string a = admin({"show", "host"}).output.substr(15);
    const std::string self = a.substr(0, a.find('\n'));
    ASSERT_EQ(admin({"chhost", "--nocomm", "--addip", "127.0.0.12", "hostb"}).status, 0);
    r = admin({"mkpni", "hostb", "--interface", "127.0.0.12", "--client", self});
    ASSERT_EQ(r.status, 0) << r.output;
    r = admin({"pinghost", "--quiet", "hostb"});
    // B now has two addresses that lead to the same daemon, so the warnings come twice. --quiet
    // drops the service lines but not the warnings.
    EXPECT_EQ(r.output, warnings + warnings);
    r = admin({"pinghost", "hostb"});
    EXPECT_EQ(r.status, 0);
    // The addresses are pinged in the order they were added, and the remark stands only on the one
    // preferred for this client.
    EXPECT_EQ(r.output, warnings + b_line + warnings +
                            "hostb (address 127.0.0.12): Keldrin services are available "
                            "(preferred network interface)\n");

    // An IP name resolved for one family: localhost is 127.0.0.1 alone
    // (whatever A, in its test mode, makes of this kdtool there).
    ASSERT_EQ(admin({"mkhost", "--nocomm", "hostl", "--ip", "localhost"}).status, 0);
    r = admin({"pinghost", "--addrfamily", "inet4", "hostl"});
    EXPECT_EQ(r.status, 0);
    // Captures r by reference, so it counts in the output of the latest command.
    auto count = [&](const std::string &what) {
        int n = 0;
        for (size_t at = r.output.find(what); at != std::string::npos;
             at = r.output.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_NE(r.output.find("hostl (address 127.0.0.1): "), std::string::npos) << r.output;
    // Every address that was printed must be 127.0.0.1. The check above guards against both counts
    // being 0.
    EXPECT_EQ(count("(address "), count("(address 127.0.0.1)")) << r.output;
}
} // namespace
namespace
{
// Server hosts whose preferred-interface lines were damaged on disk (fixed
// seed: bytes flipped, cut, doubled): listing and pinging them prints
// messages, never crashes.
class MutatedPni : public HostCommands
{
  protected:
    static constexpr int kHosts = 24;
    void prepare_domain() override
    {
        open_store();
        if (HasFatalFailure()) return;
        // The standard fixes the numbers this engine gives for a seed, and they are used through %
        // and not through a distribution, which may differ between libraries. Adding, removing or
        // moving an rng() call changes all the damage that comes after it.
        std::mt19937 rng(116);
        int err = 0;
        std::vector<uu_uuid> made;
        for (int i = 0; i < kHosts; ++i) {
            qob_object *shell = nullptr;
            const std::string name = "hostm" + std::to_string(i);
            ASSERT_TRUE(qob__make_shell(QOB_TYPE_HOST, name.c_str(), &shell, &err));
            auto *h = reinterpret_cast<qho_host *>(shell);
            h->access_mode = QHO_ACCESS_KD;
            h->roles = QHO_ROLE_MEDIASERVER;
            h->interface_index = QHO_INTERFACE_NONE;
            h->preferred_index = QHO_PNI_NONE;
            const std::string ip = "127.0.9." + std::to_string(i + 1);
            tx__add_to_text_list(&h->ip_names, ip.c_str(), 0, &err);
            qob_object *o = nullptr;
            ASSERT_TRUE(qob__local_create(shell, &o, &err)) << std::hex << err;
            qob__free(shell);
            // Added before the choice below, so the list isn't empty and % has a divisor. The uuid
            // picked may belong to this host or to an earlier one.
            made.push_back(o->uuid);
            char uuid[UU_STRING_SIZE] = "";
            uu__to_string(&made[static_cast<size_t>(rng()) % made.size()], uuid);
            // Before the damage the line holds the address, the sign for any client, the uuid of a
            // real host, a quoted name with a blank and a plain name, so that each kind of word
            // can be hit.
            std::string line = ip + " * " + uuid + " \"quoted name\" hostm0";
            // One to six changes in a row, each working on what the last one left.
            for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) {
                const size_t at = rng() % line.size();
                switch (rng() % 4) {
                case 0:
                    // A value from 1 to 255. Zero is left out, as it would end the text at c_str()
                    // below.
                    line[at] = static_cast<char>(1 + rng() % 255);
                    break;
                case 1:
                    // Cuts the line at a random place; at position 0 nothing is left.
                    line.resize(at);
                    break;
                case 2:
                    // Repeats up to 79 characters from the start of the line in the middle of it.
                    line.insert(at, line.substr(0, rng() % 80));
                    break;
                default:
                    // Puts in a quote, a blank, a star or a tab, the characters that mark words
                    // and clients in the line.
                    line.insert(at, 1, "\" *\t"[rng() % 4]);
                    break;
                }
                // An empty line would make the next rng() % line.size() divide by zero, so a lone
                // quote takes its place.
                if (line.empty()) line = "\"";
            }
            tx_text_list *lines = nullptr;
            tx__add_to_text_list(&lines, line.c_str(), 0, &err);
            // About half of the hosts get an undamaged second line too, so that a good entry after
            // a bad one is also read.
            if (rng() % 2) tx__add_to_text_list(&lines, (ip + " *").c_str(), 0, &err);
            // Stored as raw text through qob__set_supp. qho__set_pni_list takes entries instead of
            // lines, so this damage couldn't be passed through it.
            EXPECT_TRUE(qob__set_supp(QOB_TYPE_HOST, &o->uuid, QHO_PNI_PARAM, lines, &err))
                << std::hex << err;
            tx__free_text_list(&lines);
        }
        close_store();
    }
};

TEST_F(MutatedPni, ListedAndPingedWithoutACrash)
{
    // Nothing answers the hosts' addresses.
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"lspni"},
          {"lshost", "--long", "hostm0", "hostm7", "hostm13"},
          {"pinghost", "--quiet", "--all"}}) {
        ToolRun r = admin(words);
        // Both success and an ordinary error are fine here; any other status suggests that the
        // program didn't end by itself.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << words[0] << " " << r.status << r.output;
        // The words that the undefined behaviour and address sanitizers put in their reports,
        // which are of use when kdtool was built with them.
        EXPECT_FALSE(has(r.output, "runtime error")) << r.output;
        EXPECT_FALSE(has(r.output, "AddressSanitizer")) << r.output;
    }
}
} // namespace
namespace
{
// B certified under its first object, which is removed without telling B,
// and made again under another name (a name of its own gets a removed
// object's uuid back): B keeps the old uuid, and the certificate this
// domain gave it still proves it a member. The update is refused with the five
// lines; --force gives B the new object's uuid, and B, whose certificate
// no longer names it, is certified again under that uuid.
class RemadeMember : public FreshHost
{
  protected:
    // Goes back to the certified member of DomainMember, while start_fresh and its loopback
    // mappings still come from FreshHost.
    void prepare_domain() override { DomainMember::prepare_domain(); }
};

TEST_F(RemadeMember, ForcedToTakeItsNewObjectsUuid)
{
    start_fresh({"-d"});
    if (HasFatalFailure()) return;
    // B's connection to A is open, proven by its first certificate.
    ASSERT_TRUE(b_log_shows("user-assigned host name is hostb")) << kd_test::serviced_log(b);
    // --nocomm keeps the removal from B, so B still holds its old identity and certificate, which
    // a normal rmhost would have cleared.
    ToolRun r = admin({"rmhost", "--nocomm", "--nq", "hostb"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_FALSE(stored("hostb").found) << r.output;
    r = admin({"mkhost", "--nocomm", "--inservice", "hostx", "--ip", "127.0.0.2"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string now = uuid_text(stored("hostx").host.header.uuid);
    // The test has a point only if the new object's uuid differs from the one B keeps.
    ASSERT_NE(now, kMember) << r.output;
    ASSERT_TRUE(has(b_identity(), kMember));

    r = admin({"updatehost", "hostx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "Error: host hostx's locally stored internal name (UUID) disagrees with the\n"
              "       internal name stored for hostx on the administrative server.\n"
              "       You may force the update using \"updatehost --force\", but doing so\n"
              "       may create difficulties if you are inheriting hostx from another\n"
              "       administrative domain.\n");
    // The refusal must leave B's identity untouched, since the forced update starts from it.
    EXPECT_TRUE(has(b_identity(), kMember));

    r = admin({"updatehost", "--force", "hostx"});
    // On failure both daemons' logs are shown, because the update depends on A issuing a
    // certificate and B fetching it.
    EXPECT_EQ(r.status, 0) << r.output << kd_test::serviced_log(b)
                           << kd_test::read_file(inst.temp + "/kdserviced.log");
    EXPECT_TRUE(has(b_identity(), now)) << b_identity();
    EXPECT_FALSE(has(b_identity(), kMember)) << b_identity();
    // Read straight after the command without polling, so updatehost may return only when B is
    // certified under its new uuid.
    EXPECT_EQ(stored("hostx").host.flags & QHO_FLAG_CERTIFIED, QHO_FLAG_CERTIFIED);
    const std::string cert = inst.admin + "/state/host/hostx/certificate.txt";
    EXPECT_TRUE(has(subject(cert), "CN = " + now)) << subject(cert);
}
} // namespace
namespace
{
// A removed host's device attachments go with it; the device stays, with
// its attachment on another host. A failing name among several is
// reported and the next one is still removed.
TEST_F(HostCommands, RemovedHostsAttachmentsAreFreed)
{
    // Only the media server role is given, as these hosts exist to carry a device.
    for (const char *name : {"hostm", "hostn", "hosto"})
        ASSERT_EQ(admin({"mkhost", "--nocomm", "--roles", "m", name}).status, 0);
    // One device with an attachment on each of the three hosts, so that removing two must leave
    // exactly the third.
    ToolRun r = admin(
        {"mkdev", "-t", "tape", "-a", "hostm:/dev/nst0,hostn:/dev/nst1,hosto:/dev/nst2", "tapem"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string on = "        Host:               ";
    r = admin({"lsdev", "--long", "tapem"});
    ASSERT_TRUE(has(r.output, on + "hostm\n")) << r.output;
    // The unknown name stands between two good ones: hostm shows what was done before the failure
    // and hostn what is done after it. One failing name is enough for status 1.
    r = admin({"rmhost", "--nocomm", "--nq", "hostm", "nosuch", "hostn"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error:  can't remove host nosuch")) << r.output;
    EXPECT_FALSE(stored("hostm").found);
    EXPECT_FALSE(stored("hostn").found);
    r = admin({"lsdev", "--long", "tapem"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, on + "hostm\n")) << r.output;
    EXPECT_FALSE(has(r.output, on + "hostn\n")) << r.output;
    // hosto's attachment was given third and is now listed as the first, so the freed ones left no
    // gaps.
    EXPECT_TRUE(has(r.output, "    Attachment 1:\n" + on + "hosto\n")) << r.output;
}
} // namespace
namespace
{
// chhost of this host registers the session's host data again: a host
// made later in the same session is told the administrative server's
// addresses as they are now.
TEST_F(FreshHost, JoinsWithTheAddressesThisSessionGaveItsServer)
{
    start_fresh();
    if (HasFatalFailure()) return;
    const std::string a = admin({"show", "host"}).output.substr(15);
    const std::string self = a.substr(0, a.find('\n'));
    ASSERT_FALSE(self.empty());
    ToolRun r = admin({}, "lshost " + self + "\nchhost --nocomm --addip 127.0.0.5 " + self +
                              "\nmkhost hostb --ip 127.0.0.2\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(stored("hostb").found) << r.output << kd_test::serviced_log(b);
    // The address added in the session has reached B's own identity file.
    EXPECT_TRUE(has(b_identity(), "127.0.0.5")) << b_identity() << r.output;
}
} // namespace
namespace
{
// Without automatic certification B is told its identity and left
// uncertified for the administrator's manual provisioning.
class ManuallyCertifiedHost : public FreshHost
{
  protected:
    void prepare_domain() override
    {
        // B's installation is prepared as usual, and the policy is changed in the same step,
        // before A's daemon starts.
        FreshHost::prepare_domain();
        add_policy("security", "autocertissue: off");
    }
};

TEST_F(ManuallyCertifiedHost, IsToldItsIdentityAndStaysUncertified)
{
    start_fresh();
    if (HasFatalFailure()) return;
    ToolRun r = admin({"mkhost", "hostb", "--ip", "127.0.0.2"});
    EXPECT_EQ(r.status, 0) << r.output << kd_test::serviced_log(b);
    // The notice is printed without --verbose, as the administrator has to act on it, and the
    // command still succeeds.
    EXPECT_EQ(r.output, "Info: this domain is operating in manual certificate provisioning mode\n"
                        "       You now must manually load the new host's identity certificate\n");
    const Stored s = stored("hostb");
    ASSERT_TRUE(s.found);
    // The three checks belong together: the object isn't marked as certified, B nevertheless knows
    // its uuid, and no certificate has been put in its wallet.
    EXPECT_EQ(s.host.flags & QHO_FLAG_CERTIFIED, 0u);
    EXPECT_TRUE(has(b_identity(), uuid_text(s.host.header.uuid))) << b_identity();
    EXPECT_FALSE(kd_test::exists(b.db + "/wallet/certificate.txt"));
}
} // namespace
