// The host commands' options on tables of command lines, IP names, and
// mutated option vectors, against objects of a scratch installation kept in
// this process.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/objects/encryption_codes.h"
#include "core/objects/host_objects.h"
#include "core/security/encryption_manager.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_parse_fixture.h"

namespace
{

// The callbacks get no argument that leads back to the fixture, so this pointer carries them to
// its output string. SetUp points it at the running test's string and TearDown sets it back to
// null.
std::string *g_all = nullptr;
// Both leading arguments are ignored, so text of whatever kind lands in one string in the order it
// was written. The return value is the full length of the text, which reports it as wholly
// written.
int keep_all(int, const char *, const char *text)
{
    // With no test string in place the text is dropped, yet its length is still returned, so the
    // writer sees no difference.
    if (g_all != nullptr) *g_all += text;
    return static_cast<int>(std::strlen(text));
}
// Hands back an empty line and a count of 0, so a prompt cannot make a test wait for typing. The
// buffer must have room for one byte.
int read_none(int, char *buf, int)
{
    buf[0] = '\0';
    return 0;
}
// The members are given by position, writer first and reader second. The table has static storage,
// so the pointer handed over in SetUp stays valid from one test to the next.
const tio__callbacks kHostOptionsAll = {keep_all, read_none};

// Gives each test an initialised option parser and a string that collects what the parser prints.
// Tests call parse with one of the tool's own option tables and then look at the return value, the
// record and output together.
class KdtoolHostOptions : public kd_test::KdtoolParse
{
  protected:
    void SetUp() override
    {
        KdtoolParse::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this test
        // the setup here would go on over a half-built base.
        if (HasFatalFailure()) return;
        // go__init returns a version number, and comparing it with GO_VERSION stops the test when
        // the library and the header it was compiled with disagree.
        ASSERT_EQ(go__init(), GO_VERSION);
        int err = 0;
        go__set_prefix("", &err);
        // The pointer is set before the callback is installed, so the first message already has a
        // place to go.
        g_all = &output;
        tio__set_callback(&kHostOptionsAll);
    }
    // Undoes SetUp in reverse order. The pointer is cleared first: text written by go__term or the
    // base TearDown is then dropped instead of being added to a string that is about to be
    // destroyed with the fixture.
    void TearDown() override
    {
        g_all = nullptr;
        go__term();
        KdtoolParse::TearDown();
    }
    // Runs one command line through cvt__parse_host_options and returns its result, 1 for accepted
    // and 0 for refused. The words are taken by value, which gives the parser writable strings
    // private to this call. They are destroyed on return, while the checks read names and lists
    // from the record afterwards, so what the record holds must not point into them.
    int parse(const go__option *table, std::vector<std::string> words, cvt_host_options *o)
    {
        // The array has no closing null pointer, so the parser depends on the count alone. The
        // pointers stay good because words is not changed after they are collected.
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        return cvt__parse_host_options(static_cast<int>(argv.size()), argv.data(),
                                       GO_OPTIONS_AFTER_NAMES, table, o);
    }
    // Text piles up here until it is cleared, so a test that parses more than once clears it
    // before each parse.
    std::string output;
};

// Runs each table entry through parse and compares the result, the printed text and, where a check
// is given, the fields of the record. To add a case, choose the command's option table, give the
// whole command line and state the message or null.
TEST_F(KdtoolHostOptions, CommandLines)
{
    using Check = std::function<void(const cvt_host_options &)>;
    // An empty function object tests as false, which is how the loop below knows that a case has
    // no field checks.
    const Check none;
    // The lengths sit on the limits: a passphrase of 127 characters is accepted and one of 128
    // refused, and a role of 129 is one more than its message allows.
    const std::string pass128(128, 'p'), pass127(127, 'p'), role129(129, 'a');
    struct Case {
        // The table decides what a letter means. For example, -l takes an algorithm in mkhost but
        // asks for the long form in lshost, and -f takes an address family in pinghost but is a
        // plain switch in updatehost.
        const go__option *table;
        // The first word is the command name, as in argv. At least three words are needed, because
        // the loop builds its failure label from the second and third.
        std::vector<std::string> words;
        // A text starting with "Info:" also means accepted and must match the whole output. Other
        // texts mean refused and need only occur somewhere in the output.
        const char *message; // null: accepted without a message
        // Called only after an accepted parse, while the record still owns its lists.
        Check check;
    } cases[] = {
        // Roles: words or letters, commas or blanks; exact case.
        {cvt__mkhost_options,
         {"mkhost", "--roles", "admin,client", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             // The operation is kept apart from the mask, so a caller can tell replacing the roles
             // from adding to them: --roles gives CVT_LIST_SET here, and --addr gives CVT_LIST_ADD
             // two cases further on.
             EXPECT_EQ(o.role_op, CVT_LIST_SET);
             EXPECT_EQ(o.roles, QHO_ROLE_ADMIN | QHO_ROLE_CLIENT);
             // ASSERT leaves only this lambda, which is enough to keep the next line from reading
             // through a null pointer. The loop then still frees the record and goes on to the
             // next case.
             ASSERT_NE(o.names, nullptr);
             EXPECT_STREQ(o.names->entries[0], "h");
         }},
        {cvt__mkhost_options,
         {"mkhost", "-r", "a c", "h"},
         nullptr,
         [](const cvt_host_options &o) { EXPECT_EQ(o.roles, 5u); }},
        {cvt__chhost_options,
         {"chhost", "--addr", "m", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             EXPECT_EQ(o.role_op, CVT_LIST_ADD);
             EXPECT_EQ(o.roles, QHO_ROLE_MEDIASERVER);
         }},
        {cvt__mkhost_options,
         {"mkhost", "-r", "Admin", "h"},
         "Error: unknown role, Admin.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-r", role129, "h"},
         "exceeds maximum length of 128",
         none},
        {cvt__chhost_options,
         {"chhost", "-r", "a", "-E", "c", "h"},
         "Error: only one of --role, --addrole, -rmrole may be specified.\n",
         none},
        {cvt__lshost_options,
         {"lshost", "--roles", "mediaserver", "-R", "-l"},
         nullptr,
         [](const cvt_host_options &o) {
             // The role mask and the -R count are both kept: the parser records the two requests
             // side by side, and neither clears the other.
             EXPECT_EQ(o.roles, QHO_ROLE_MEDIASERVER);
             EXPECT_EQ(o.noroles_count, 1);
             EXPECT_EQ(o.long_count, 1);
         }},
        {cvt__lshost_options,
         {"lshost", "-l", "-s"},
         "Error: specify only one of --long, --short.\n",
         none},
        // Disable RDS.
        {cvt__mkhost_options,
         {"mkhost", "--disablerds", "sys", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             // The value for "sys" is 0, the same as in a zeroed record, so only the given flag
             // shows that the option was used at all.
             EXPECT_EQ(o.disable_rds_given, 1);
             EXPECT_EQ(o.disable_rds, 0);
         }},
        {cvt__mkhost_options,
         {"mkhost", "--disablerds", "", "h"},
         nullptr,
         [](const cvt_host_options &o) { EXPECT_EQ(o.disable_rds, CVT_NO); }},
        {cvt__mkhost_options,
         {"mkhost", "-d", "yes", "-d", "no", "h"},
         "Error: only one --disablerds option may be specified.\n",
         none},
        // Rekey frequency: at least a day.
        {cvt__mkhost_options,
         {"mkhost", "--rekeyfrequency", "23 hours", "h"},
         "Error: minimum time unit for rekey frequency is 1 day.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-g", "1 day", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             // Number and unit are stored separately and not converted: "1 day" becomes 1 with
             // CVU_UNIT_DAY. The count alone therefore does not tell the interval.
             EXPECT_EQ(o.rekey_count, 1);
             EXPECT_EQ(o.rekey_unit, CVU_UNIT_DAY);
         }},
        {cvt__mkhost_options, {"mkhost", "-g", "1 week", "h"}, nullptr, none},
        {cvt__mkhost_options,
         {"mkhost", "-g", "0", "h"},
         nullptr,
         [](const cvt_host_options &o) { EXPECT_EQ(o.rekey_count, 0); }},
        {cvt__mkhost_options,
         {"mkhost", "-g", "perbackup", "h"},
         nullptr,
         [](const cvt_host_options &o) { EXPECT_EQ(o.rekey_count, QSE_REKEY_PERBACKUP); }},
        {cvt__mkhost_options,
         {"mkhost", "-g", "often", "h"},
         "Error: bad argument (\"often\") to --rekeyfrequency.\n",
         none},
        // Passphrase and key type.
        {cvt__mkhost_options,
         {"mkhost", "--passphrase", "x", "h"},
         "Error: cannot specify --passphrase with transparent key type.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "--keytype", "passphrase", "h"},
         "Error: must specify --passphrase for passphrase based key type.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-t", "Passphrase", "-s", pass127, "h"},
         nullptr,
         [&](const cvt_host_options &o) {
             // The key type was typed as "Passphrase", so its case does not matter. The passphrase
             // is compared in full, which shows that the longest accepted one is not cut.
             EXPECT_EQ(o.key_type, QSE_KEY_PASSPHRASE);
             EXPECT_EQ(o.passphrase, pass127);
         }},
        {cvt__mkhost_options,
         {"mkhost", "-t", "passphrase", "-s", pass128, "h"},
         "Error: max --passphrase length is 127 chars.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-t", "sometimes", "h"},
         "Error: bad argument (\"sometimes\") to --keytype.\n",
         none},
        // Single values.
        {cvt__mkhost_options,
         {"mkhost", "--dbufsize", "4", "--dbufsize", "5", "h"},
         "Error: only one data shared memory buffer size may be specified.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-S", "1", "h"},
         "Error: data shared memory buffer size must be decimal, > 1.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-S", "65536", "-n", "10000", "-v", "4", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             // 65536 is one more than 16 bits can hold and would come out as 0 from a field of
             // that width, so this also guards the width of data_buffer_size.
             EXPECT_EQ(o.data_buffer_size, 65536);
             EXPECT_EQ(o.ndmp_port, 10000);
             EXPECT_EQ(o.ndmp_version, 4);
         }},
        {cvt__mkhost_options,
         {"mkhost", "-n", "0", "h"},
         "Error: NDMP port number must be decimal, >0.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-v", "1", "h"},
         "Error: NDMP protocol version number must be decimal, >=2.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-p", "a", "-p", "b", "h"},
         "Error: only one NDMP password may be specified.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-p", "a", "-D", "h"},
         "Error: specify either --dftndmppass or an NDMP password.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-u", "a", "-u", "b", "h"},
         "Error: only one ndmp user name may be specified.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-k", "1000", "h"},
         "Error: certificate key size must be one of 512, 768, 1024, 2048, 3072, or 4096.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-l", "AES256", "-e", "Required", "-k", "2048", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             // Algorithm and encryption words are accepted in any mix of case, as "AES256" and
             // "Required" show, unlike role words, where "Admin" is refused.
             EXPECT_EQ(o.algorithm, QSE_ALG_AES256);
             EXPECT_EQ(o.encryption, QSE_POLICY_REQUIRED);
             EXPECT_EQ(o.cert_key_size, 2048);
         }},
        {cvt__mkhost_options,
         {"mkhost", "-l", "default", "h"},
         nullptr,
         [](const cvt_host_options &o) { EXPECT_EQ(o.algorithm, -1); }},
        {cvt__mkhost_options,
         {"mkhost", "-l", "des", "h"},
         "Error: if --algorithm specified, must be one of <default | aes128 | aes192 | aes256>\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-e", "maybe", "h"},
         "Error: maybe is not a legal encryption value.  Valid values are (required | allowed)\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "-o", "-O", "h"},
         "Error: multiple --inservice/--notinservice specifications are not permitted.\n",
         none},
        // NDMP authorization types: exact words; a bad one in three pieces.
        {cvt__mkhost_options,
         {"mkhost", "-A", "md5", "h"},
         nullptr,
         [](const cvt_host_options &o) { EXPECT_EQ(o.ndmp_auth, 8); }},
        {cvt__mkhost_options,
         {"mkhost", "-A", "bogus", "h"},
         "Error: bogus is not a legal NDMP authorization type; supply the null string\n"
         "       (\"\") to select the default (policy ndmp/authenticationtype), else one of\n"
         "       (negotiated, text, md5, or none).\n",
         none},
        // TCP/IP buffer size: 0 resets, with its line.
        {cvt__mkhost_options,
         {"mkhost", "--tcpipbufsize", "0", "h"},
         "Info: TCP/IP buffer size will be reset to default.\n",
         [](const cvt_host_options &o) { EXPECT_EQ(o.tcpip_buffer_size_given, 1); }},
        {cvt__mkhost_options,
         {"mkhost", "-c", "64k", "h"},
         "Error: TCP/IP buffer size must be specified as number of bytes.\n",
         none},
        // IP names.
        {cvt__mkhost_options,
         {"mkhost", "--ip", "ha,hb,ha", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             EXPECT_EQ(o.ip_op, CVT_LIST_SET);
             ASSERT_NE(o.ips, nullptr);
             // A repeated name is kept once: "ha,hb,ha" leaves ha and hb, hence 2.
             EXPECT_EQ(o.ips->count, 2);
         }},
        {cvt__mkhost_options,
         {"mkhost", "--ip", "ha", "h1", "h2"},
         "Error: multiple host names are not permitted when using --ip.\n",
         none},
        {cvt__chhost_options,
         {"chhost", "--ip", "ha", "--addip", "hb", "h"},
         "Error: only one IP specification (--ip, --addip, --rmip) is permitted.\n",
         none},
        {cvt__chhost_options,
         {"chhost", "--addip", "10.0.0.256", "h"},
         "Error: invalid IP address \"10.0.0.256\" specified\n",
         none},
        // A removed name is not checked: it names what is there.
        {cvt__chhost_options, {"chhost", "--rmip", "a.b", "h"}, nullptr, none},
        // Environments.
        {cvt__mkhost_options,
         {"mkhost", "--backupev", "a", "h"},
         "Error: '=' is missing in environment variable name/value argument.\n",
         none},
        {cvt__mkhost_options,
         {"mkhost", "--backupev", "=x", "h"},
         "Error: a null environment variable name is not permitted.\n",
         none},
        {cvt__chhost_options,
         {"chhost", "--rmbackupev", "a=b", "h"},
         "Error: '=' is not permitted in remove environment variable argument.\n",
         none},
        {cvt__chhost_options,
         {"chhost", "--backupev", "a=1", "--addbackupev", "b=2", "h"},
         "Error: --addbackupev may not be specified with --backupev.\n",
         none},
        {cvt__chhost_options,
         {"chhost", "--restoreev", "", "--rmrestoreev", "b", "h"},
         "Error: --rmrestoreev may not be specified with --restoreev.\n",
         none},
        {cvt__chhost_options,
         {"chhost", "--backupev", "", "--restoreev", "x=1=2", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             // The flag can be 1 while the list is null. Code that acts on the record must look at
             // the flag, since a null list alone does not mean that the option was absent.
             EXPECT_EQ(o.backup_env_set_given, 1);
             EXPECT_EQ(o.backup_env_set, nullptr);
             ASSERT_NE(o.restore_env_set, nullptr);
             // Names and values alternate in one flat list, and the split is at the first '='. So
             // "x=1=2" gives the name "x" in entry 0 and the value "1=2" in entry 1.
             EXPECT_STREQ(o.restore_env_set->entries[0], "x");
             EXPECT_STREQ(o.restore_env_set->entries[1], "1=2");
         }},
        // Preferred interfaces and the other commands.
        {cvt__chpni_options,
         {"chpni", "--client", "a", "--addclient", "b", "h"},
         "Error: --addclients may not be specified with --clients.\n",
         none},
        {cvt__mkpni_options,
         {"mkpni", "-i", "e0,e1", "-i", "e2", "-c", "a,b", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             ASSERT_NE(o.interfaces, nullptr);
             // Repeating -i adds to the list instead of being refused as a second -S or -p is: two
             // names from "e0,e1" and one from "e2" make 3.
             EXPECT_EQ(o.interfaces->count, 3);
             ASSERT_NE(o.clients_set, nullptr);
             EXPECT_EQ(o.clients_set->count, 2);
         }},
        {cvt__pinghost_options,
         {"pinghost", "--verbose", "--quiet", "h"},
         "Error: specify only one of --verbose, --quiet.\n",
         none},
        {cvt__pinghost_options,
         {"pinghost", "-f", "INET6", "-a"},
         nullptr,
         [](const cvt_host_options &o) {
             // The family word is matched without regard to case. The line names no host and is
             // still accepted with -a.
             EXPECT_EQ(o.address_family, CVT_FAMILY_INET6);
             EXPECT_EQ(o.all, 1);
         }},
        {cvt__pinghost_options,
         {"pinghost", "-f", "", "h"},
         "Error: address family can only be inet4 or inet6.\n",
         none},
        {cvt__pinghost_options,
         {"pinghost", "-f", "ipx", "h"},
         "Error: invalid ip address family ipx.\n",
         none},
        {cvt__rmhost_options,
         {"rmhost", "--nq", "--nocomm", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             EXPECT_EQ(o.no_query, 1);
             EXPECT_EQ(o.no_comm, 1);
         }},
        {cvt__updatehost_options,
         {"updatehost", "-f", "-r", "h"},
         nullptr,
         [](const cvt_host_options &o) {
             // In this table -r is a switch that takes no value, so "h" remains the host name. In
             // mkhost the same letter would take the next word as its role list.
             EXPECT_EQ(o.force_count, 1);
             EXPECT_EQ(o.recertify_count, 1);
         }},
        // Access modes: exact words.
        {cvt__mkhost_options,
         {"mkhost", "--access", "dv", "h"},
         nullptr,
         [](const cvt_host_options &o) { EXPECT_EQ(o.access_mode, QHO_ACCESS_KD); }},
        {cvt__chhost_options,
         {"chhost", "--acc", "ndmp", "h"},
         nullptr,
         [](const cvt_host_options &o) { EXPECT_EQ(o.access_mode, QHO_ACCESS_NDMP); }},
        {cvt__mkhost_options,
         {"mkhost", "--access", "KD", "h"},
         "Error: invalid access mode, KD.\n",
         none},
    };
    // The checks in the loop use EXPECT, so a failing case is reported under its label and the
    // remaining ones still run.
    for (const Case &c : cases) {
        output.clear();
        // A zeroed record for each case keeps values from leaking from one case to the next, and
        // leaves the pointers null unless the parser sets them. The test of names after a refusal
        // depends on that.
        cvt_host_options o{};
        const int ok = parse(c.table, c.words, &o);
        const std::string line = c.words[1] + " " + c.words[2];
        // The null test must come first, as strncmp may not be given a null pointer. Five
        // characters cover just the "Info:" mark.
        const bool info = c.message != nullptr && std::strncmp(c.message, "Info:", 5) == 0;
        if (c.message == nullptr || info) {
            EXPECT_EQ(ok, 1) << line << ": " << output;
            // The whole output is compared, so an accepted line that prints an unexpected warning
            // fails. For a null message the output must be empty.
            EXPECT_EQ(output, c.message != nullptr ? c.message : "") << line;
            // Calling an empty std::function throws, so the check is tested first. After a refusal
            // that should not have happened the fields mean nothing and are not looked at.
            if (ok && c.check) c.check(o);
        } else {
            EXPECT_EQ(ok, 0) << line;
            // A search rather than a comparison, because some table entries hold only part of the
            // message, such as "exceeds maximum length of 128".
            EXPECT_NE(output.find(c.message), std::string::npos) << line << ": " << output;
            // A refused parse leaves nothing behind.
            EXPECT_EQ(o.names, nullptr) << line;
        }
        // Done for accepted and refused lines alike, and after the checks, since they read lists
        // that the record owns.
        cvt__free_host_options(&o);
    }
}

// The same refusal as in the table above, but with each line break and its seven blanks turned
// into one blank. The comparison is with the whole output, so a stray line break or doubled blank
// fails.
TEST_F(KdtoolHostOptions, TheAuthorizationRefusalIsOneLineUnderGui)
{
    // The flag has to be set before the parse, because the message is laid out while the options
    // are read.
    kd::cvt::session().gui = true;
    cvt_host_options o{};
    EXPECT_EQ(parse(cvt__chhost_options, {"chhost", "-A", "bogus", "h"}, &o), 0);
    EXPECT_EQ(output, "Error: bogus is not a legal NDMP authorization type; supply the null "
                      "string (\"\") to select the default (policy ndmp/authenticationtype), "
                      "else one of (negotiated, text, md5, or none).\n");
    // The session is shared by the tests in this process, so the flag is put back. The checks
    // above use EXPECT, which does not return early, so this line is reached even when they fail.
    kd::cvt::session().gui = false;
}

// Gives cvt__check_ip_name host names and addresses on both sides of its rules. A label may have 2
// to 63 characters, may not be all digits and may not begin or end with '-'. Empty components, as
// in "ab..cd.", are passed over.
TEST_F(KdtoolHostOptions, IpNames)
{
    // 63 characters is the longest label accepted, and 64 is the first length refused.
    const std::string long_label(64, 'a'), label63(63, 'a');
    std::string long_name;
    // Each pass adds nine characters: 28 passes give 252, still within the limit, and the 29th
    // gives 261. The labels are only eight long, so nothing but the total length can cause the
    // refusal.
    while (long_name.size() <= 255)
        long_name += "abcdefgh.";
    struct Case {
        // Some entries point into the strings built above, so those must stay unchanged and alive
        // for as long as the table is used.
        const char *text;
        const char *message; // null: accepted
    } cases[] = {
        {"host1", nullptr},
        {"10.0.0.1", nullptr},
        {"::1", nullptr},
        {"host-1.example.com", nullptr},
        {"ab..cd.", nullptr},
        {label63.c_str(), nullptr},
        {"a.example", "Error: hostname component \"a\" is too short - minimum length is 2 "
                      "characters\n"},
        {"1234", "Error: numeric hostname component \"1234\" is not allowed\n"},
        {"ab-.cd", "Error: invalid character \"-\" in hostname component \"ab-\"\n"},
        {"-ab", "Error: invalid character \"-\" in hostname component \"-ab\"\n"},
        {"a_b", "Error: invalid character \"_\" in hostname component \"a_b\"\n"},
        {"10.0.0.256", "Error: invalid IP address \"10.0.0.256\" specified\n"},
        {"1:2:3", "Error: invalid IP address \"1:2:3\" specified\n"},
        {long_label.c_str(), "is too long - maximum length is 63 characters\n"},
        {long_name.c_str(), "length exceeds 255 characters\n"},
        {"", "Error: invalid IP string \"\" specified\n"},
    };
    for (const Case &c : cases) {
        output.clear();
        EXPECT_EQ(cvt__check_ip_name(c.text), c.message == nullptr ? 1 : 0) << c.text;
        if (c.message != nullptr) {
            EXPECT_NE(output.find(c.message), std::string::npos) << c.text << ": " << output;
        }
    }
    // The last table entry leaves its refusal in output, and the comparison below is with the
    // whole text.
    output.clear();
    // A null pointer is a permitted argument: it is refused like a bad name, and the message
    // prints "(null)" in its place.
    EXPECT_EQ(cvt__check_ip_name(nullptr), 0);
    EXPECT_EQ(output, "Error: invalid IP string \"(null)\" specified\n");
}

// Feeds random mixtures of options and values to randomly chosen tables. Which lines are accepted
// is left open; the rule checked is that a refusal is never silent, and that parsing and freeing
// get through every round.
TEST_F(KdtoolHostOptions, MutatedOptionVectorsGiveAMessageOrARecord)
{
    const go__option *tables[] = {
        cvt__lshost_options,   cvt__mkhost_options,     cvt__chhost_options, cvt__rmhost_options,
        cvt__pinghost_options, cvt__updatehost_options, cvt__chpni_options,  cvt__lspni_options};
    // Options and their values are separate words drawn independently, so an option may be
    // followed by a value of another kind, by another option, or by nothing at the end of the
    // line.
    const std::vector<std::string> seeds = {
        "--roles", "a,m,c",      "--ip",     "h1,10.0.0.1", "--backupev", "a=b",    "-S",
        "4",       "--ndmpauth", "text",     "-g",          "2 weeks",    "-t",     "passphrase",
        "-s",      "pp",         "--client", "x,y",         "-A",         "=",      "--access",
        "kd",      "-c",         "0",        "h",           "--rmip",     "1.2.3.4"};
    // Holds the separators that the option values use, a control character, and a byte that is
    // negative where char is signed. There is no zero byte, so a changed word keeps its full
    // length as a C string.
    const std::string alphabet = "-=,. a1:\x01\xff";
    // The seed is fixed and the numbers are used directly with %, not through a library
    // distribution whose results may differ between implementations. A failing round can thus be
    // repeated.
    std::mt19937 rng(113);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> words{"cmd"};
        // The loop counts down to 0 inclusive, so it adds one word more than the number drawn: 0
        // gives one word and 6 gives seven.
        for (int n = rng() % 7; n >= 0; --n) {
            std::string w = seeds[rng() % seeds.size()];
            // The empty test protects the remainder by w.size() below from a division by zero,
            // should an empty seed be added.
            if (rng() % 3 == 0 && !w.empty())
                w[rng() % w.size()] = alphabet[rng() % alphabet.size()];
            if (rng() % 5 == 0) w += alphabet[rng() % alphabet.size()];
            // Comes last and replaces the word whatever was done to it before. At 600 characters
            // it is well past the 127 and 128 character limits seen in the messages above.
            if (rng() % 11 == 0) w.assign(600, 'a');
            words.push_back(w);
        }
        output.clear();
        cvt_host_options o{};
        // The divisor is worked out from the array, so a table added to the list is drawn from
        // without another change.
        const int ok = parse(tables[rng() % (sizeof tables / sizeof tables[0])], words, &o);
        // Output after an accepted line is not an error: "-c" followed by "0", both among the
        // seeds, can print its Info line.
        if (!ok) {
            EXPECT_NE(output, "") << words.size();
        }
        // Each round frees its own record, refused or not, so lists do not pile up over the 3000
        // rounds.
        cvt__free_host_options(&o);
    }
}

} // namespace
