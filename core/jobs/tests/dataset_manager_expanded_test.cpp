/*
 * Checks the stage of the dataset language in which a parsed tree is split into one tree per host.
 * The first fixture parses a dataset text, splits it, and either prints the result or passes it
 * through the expanded text, the form that also carries results such as levels, codes and volumes.
 * Tests compare these outputs literally, fill in result fields by hand, or feed the reader damaged
 * input. Pathlists are resolved on the split trees, after the split and never before it. A second
 * fixture adds two daemons and a third identity, to show which peer may have a client's pathlist
 * read.
 */
#include "core/jobs/dataset_manager.h"
#include "core/jobs/tests/support/dataset_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "core/testsupport/domain_members.h"
#include "platform/errors/portable_errors.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"

namespace
{

// The helpers hand the host trees they produce to keep(), so tests that use them do not free those
// trees. Success is checked inside split() and write(), while read() returns its outcome because
// some tests want it to fail.
class Expanded : public kd_test::Datasets
{
  protected:
    // The per-host trees of a dataset text, printed.
    std::string split(const std::string &text)
    {
        // Parsing and splitting are checked with EXPECT rather than ASSERT, as a function that
        // returns a string cannot use ASSERT. After a failure the helper therefore goes on and
        // prints whatever hosts holds.
        qds_item *tree = nullptr, *hosts = nullptr;
        int err = 0;
        EXPECT_TRUE(parse("ds", text, &tree, &err)) << std::hex << err;
        EXPECT_TRUE(qds__split_per_host(tree, &hosts, &err)) << std::hex << err;
        keep(hosts);
        return text_of(hosts);
    }

    // Only for trees that must be writable: a refusal counts as a test failure here. A test that
    // expects the writer to refuse calls qds__write_exp itself.
    std::string write(const qds_item *hosts)
    {
        cvu_str s{};
        int err = 0;
        EXPECT_TRUE(qds__write_exp(hosts, &s, &err)) << std::hex << err;
        // The length bounds the copy, not a terminator, and a null buffer is replaced by an empty
        // literal. The copy has to be made before cvu__free_str releases the buffer.
        std::string out(s.buf != nullptr ? s.buf : "", static_cast<size_t>(s.length));
        cvu__free_str(&s);
        return out;
    }

    // *hosts goes to keep() even when the read fails, so that a partly built tree is not lost.
    // Callers start it at null for that reason.
    int read(const std::string &text, qds_item **hosts, int *err)
    {
        cvu_str s{};
        cvu__append_to_str(&s, text.c_str());
        int ok = qds__read_exp(&s, hosts, err);
        cvu__free_str(&s);
        keep(*hosts);
        return ok;
    }
};

TEST_F(Expanded, EachHostGetsTheSectionsAndStatementsInItsScope)
{
    // A section at the top level, outside any host block, applies to both hosts, so /x appears
    // under a and under b.
    EXPECT_EQ(split("include host a\ninclude host b\ninclude path /x\n"),
              "include host a {\n    include path /x\n    }\n"
              "include host b {\n    include path /x\n    }\n");
    // The host's own section comes first and the top-level one follows it: /x, then /y.
    EXPECT_EQ(split("include host a {\n include path /x\n}\ninclude path /y\n"),
              "include host a {\n    include path /x\n    include path /y\n    }\n");
    // A top-level exclusion stands under every section of every host, a
    // path named twice is one section, and nothing is doubled.
    EXPECT_EQ(split("include host a {\n include path /x {\n  exclude path /x/t\n }\n"
                    " include path /x\n include database db\n}\n"
                    "include host b {\n include path /z\n}\n"
                    "exclude name core\n"),
              "include host a {\n"
              "    include path /x {\n"
              "        exclude name core\n"
              "        exclude path /x/t\n"
              "        }\n"
              "    include database db {\n"
              "        exclude name core\n"
              "        }\n"
              "    }\n"
              "include host b {\n"
              "    include path /z {\n"
              "        exclude name core\n"
              "        }\n"
              "    }\n");
}

// The host object's operating system decides, so both hosts must exist before the split. On the
// Windows host the slashes change in the section's path, in its exclusion and in the command run
// before the backup.
TEST_F(Expanded, AWindowsHostGetsForwardSlashes)
{
    make_host("win", QHO_OS_NT);
    make_host("lin", QHO_OS_LINUX);
    EXPECT_EQ(split("include host win {\n include path C:\\data {\n  exclude path C:\\data\\tmp\n"
                    "  before backup C:\\bin\\pre.exe\n }\n}\n"),
              "include host win {\n    include path C:/data {\n        exclude path C:/data/tmp\n"
              "        before backup C:/bin/pre.exe\n        }\n    }\n");
    // With the C++ escapes removed, the input path is /a\b. On Linux the backslash is an ordinary
    // character and stays; the printer then quotes the path and doubles the backslash so that it
    // parses back to the same name.
    EXPECT_EQ(split("include host lin {\n include path /a\\b\n}\n"),
              "include host lin {\n    include path \"/a\\\\b\"\n    }\n");
}

// Results are set by hand on a split tree, written, compared literally, read back and written
// again. The dataset uses quoted, optional, flag and database statements so that their tags are
// covered too.
TEST_F(Expanded, TheTextRoundTripsWithResults)
{
    qds_item *tree = nullptr, *hosts = nullptr;
    int err = 0;
    ASSERT_TRUE(parse("ds",
                      "include host a {\n include path \"/with blank\" {\n  exclude name core\n"
                      "  before backup optional /pre\n  cross all mountpoints\n }\n"
                      " include database mydb {\n  use command dbtool\n  use arguments -v\n"
                      "  setenv A 1\n  login as dba\n }\n}\n"
                      "include host b {\n include path /b\n}\n",
                      &tree, &err));
    ASSERT_TRUE(qds__split_per_host(tree, &hosts, &err));
    keep(hosts);
    // The first child of host a is its path section; the database section after it gets no results
    // and so shows what is written without them.
    qds_item *path = hosts->first_child;
    path->level = 1;
    path->code = QDS_ERR_INCOMPLETE;
    path->size = 123456789012LL;
    path->volume_set = tx__malloc_and_copy("CVqds/volume set", "set1");
    tx__add_to_text_list(&path->volumes, "V1", 0, &err);
    tx__add_to_text_list(&path->volumes, "V2", 0, &err);
    tx__add_to_text_list(&path->volume_tags, "T1", 0, &err);
    path->attempts = 2;
    hosts->exit_code = 3;
    hosts->next->first_child->code = 2; // ENOENT, written as its portable code

    std::string text = write(hosts);
    int enoent_code = 0;
    // The expected code is worked out at run time from system error 2, so the test does not fix
    // the portable value. The path of host a already holds a QDS code, which appears in the text
    // as it is.
    sy__sys_to_zid(2, &enoent_code);
    char code_line[64];
    std::snprintf(code_line, sizeof code_line, "code:           0x%X\n",
                  static_cast<unsigned>(enoent_code));
    // Fields left at their initial values produce no line: host b has no exit code, and its path
    // has no level, size or attempts. Volume lists end in a blank after the last entry, and the
    // flag statement's tag starts with one; the comparison covers both.
    EXPECT_EQ(text, "host:           a\n"
                    "exit code:      3\n"
                    "\n"
                    "path:           \"/with blank\"\n"
                    "level:          1\n"
                    "code:           0x20009019\n"
                    "size:           123456789012\n"
                    "volume set:     set1\n"
                    "volume:         V1 V2 \n"
                    "volume tag:     T1 \n"
                    "attempts:       2\n"
                    "exclude name:   core\n"
                    "before opt:     /pre\n"
                    " cross all mountpoints:\n"
                    "\n"
                    "database:       mydb\n"
                    "use command:    dbtool\n"
                    "use argument:   -v\n"
                    "setenv:         \"A 1\"\n"
                    "login as:       dba\n"
                    "\n"
                    "host:           b\n"
                    "\n"
                    "path:           /b\n" +
                        std::string(code_line));

    qds_item *back = nullptr;
    ASSERT_TRUE(read(text, &back, &err)) << std::hex << err;
    // Equal text shows that the results survived, since they are part of what is written. The code
    // is checked by itself because the reader must turn the portable value back into system error
    // 2. The last comparison covers the statements as the dataset printer shows them.
    EXPECT_EQ(write(back), text);
    EXPECT_EQ(back->next->first_child->code, 2u);
    EXPECT_EQ(text_of(back), text_of(hosts));
}

// Long volume lists: the writer goes on in further lines rather than drop
// volumes, the reader takes every line the writer writes, and a line the
// reader would refuse is never written.
TEST_F(Expanded, VolumeListsOfAnyLengthReadBack)
{
    // Each id takes 12 characters with its blank, so 100 ids need about 1200 characters and 400
    // about 4800, once for the volumes and once for the tags.
    for (int count : {100, 400}) {
        SCOPED_TRACE(count);
        qds_item *hosts = nullptr, *path = nullptr;
        int err = 0;
        ASSERT_TRUE(qds__create_item(QDS_INCLUDE_HOST, "a", QDS_PLACE_NONE, nullptr, &hosts, &err));
        keep(hosts);
        ASSERT_TRUE(
            qds__create_item(QDS_INCLUDE_PATH, "/x", QDS_PLACE_LAST_CHILD, hosts, &path, &err));
        for (int i = 0; i < count; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "VOL%08d", i); // 11 characters
            ASSERT_TRUE(tx__add_to_text_list(&path->volumes, id, 0, &err));
            ASSERT_TRUE(tx__add_to_text_list(&path->volume_tags, id, 0, &err));
        }
        std::string text = write(hosts);
        // Measures the longest line without its newline. The scan counts on the last line ending
        // in a newline too.
        size_t at = 0, longest = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            longest = std::max(longest, nl - at);
            at = nl + 1;
        }
        EXPECT_LE(longest, static_cast<size_t>(QDS_EXP_VOLUME_LINE_MAX));
        qds_item *back = nullptr;
        ASSERT_TRUE(read(text, &back, &err)) << std::hex << err;
        // Continuation lines must be gathered into one list on the same path: the count is the
        // full one, and the loop below compares entry by entry, so a changed order would fail as
        // well.
        const qds_item *got = back->first_child;
        ASSERT_NE(got->volumes, nullptr);
        ASSERT_EQ(got->volumes->count, count);
        ASSERT_EQ(got->volume_tags->count, count);
        for (int i = 0; i < count; ++i) {
            EXPECT_STREQ(got->volumes->entries[i], path->volumes->entries[i]);
            EXPECT_STREQ(got->volume_tags->entries[i], path->volume_tags->entries[i]);
        }
    }

    // A path whose line would pass the reader's limit is refused by the writer.
    qds_item *hosts = nullptr;
    int err = 0;
    ASSERT_TRUE(qds__create_item(QDS_INCLUDE_HOST, "a", QDS_PLACE_NONE, nullptr, &hosts, &err));
    keep(hosts);
    // The path alone has QDS_EXP_LINE_MAX + 1 characters, the slash and the p's, so the line is
    // too long whatever the tag adds.
    const std::string long_path = "/" + std::string(QDS_EXP_LINE_MAX, 'p');
    ASSERT_TRUE(qds__create_item(QDS_INCLUDE_PATH, long_path.c_str(), QDS_PLACE_LAST_CHILD, hosts,
                                 nullptr, &err));
    cvu_str s{};
    EXPECT_FALSE(qds__write_exp(hosts, &s, &err));
    EXPECT_EQ(err, QDS_ERR_LINE_TOO_LONG);
    cvu__free_str(&s);
}

// Three kinds of tag are told apart: known ones, ones refused with a code of their own (state,
// transcripts), and unknown ones. Numbers must be used up to their last character, so 1x fails,
// and a size may not be negative, while 0x10 and 010 are accepted for file and attempts.
TEST_F(Expanded, TheReaderRefusesWhatItDoesNotKnow)
{
    struct Case {
        std::string text;
        // The code expected, with 0 for text that must be read. For the length cases, "path: /" is
        // 7 characters: with MAX - 6 x's the line has MAX + 1 and is refused, with MAX - 7 it has
        // exactly MAX and passes.
        int code;
    } cases[] = {
        {"host: a\nstate: running\n", QDS_ERR_NO_DSX_CASE},
        {"host: a\ntranscripts: x\n", QDS_ERR_NO_DSX_CASE},
        {"host: a\nbogus: 1\n", QDS_ERR_UNKNOWN_TAG},
        {"host: a\npath: /x\nlevel: 1x\n", QDS_ERR_NON_NUMERIC},
        {"host: a\npath: /x\nsize: -1\n", QDS_ERR_NON_NUMERIC},
        {"host: a\nfilesystems: some\n", QDS_ERR_UNKNOWN_KEYWORD},
        // Lines of one character more than the limit, and of the limit.
        {"host: a\npath: /" + std::string(QDS_EXP_LINE_MAX - 6, 'x') + "\n", QDS_ERR_LINE_TOO_LONG},
        {"host: a\npath: /" + std::string(QDS_EXP_LINE_MAX - 7, 'x') + "\n", 0},
        {"host: a\npath: /x\nfile: 0x10\nattempts: 010\ntranscript:\nmedia servers: m1 m2\n", 0},
        {"level: 3\nexclude name: x\nhost: a\n", 0}, // nothing current yet: skipped
    };
    for (const Case &c : cases) {
        // The trace is cut to 60 characters because two of the cases hold a line as long as the
        // limit.
        SCOPED_TRACE(c.text.substr(0, 60));
        qds_item *hosts = nullptr;
        int err = 0;
        // The return value is compared with a bool, so a successful read has to return exactly 1.
        EXPECT_EQ(read(c.text, &hosts, &err), c.code == 0);
        EXPECT_EQ(err, c.code) << std::hex << err;
    }
}

// Each entry of the list becomes a path section in the pathlist's place and gets the statements of
// its block, here the exclusion. The first half has an optional list that is missing, the second a
// required one.
TEST_F(Expanded, PathlistsBecomePathsReadFromTheClient)
{
    int err = 0;
    make_host("me", QHO_OS_LINUX, true);
    // Two entries share the first line and the third has its own, so blanks and newlines both
    // separate; the quotes keep the blanks of "/t w o" inside one entry.
    kd_test::write_file(root + "/list", "/one \"/t w o\"\nC:\\three\n");

    qds_item *tree = nullptr, *hosts = nullptr;
    ASSERT_TRUE(parse("ds",
                      "include host me {\n include pathlist " + root +
                          "/list {\n  exclude name core\n }\n"
                          " include optional pathlist /none\n}\n",
                      &tree, &err));
    ASSERT_TRUE(qds__split_per_host(tree, &hosts, &err));
    keep(hosts);
    ASSERT_TRUE(qds__resolve_pathlist(hosts, kd_test::collect_report, &reports, &err))
        << std::hex << err;
    // The missing optional list leaves no trace and does not fail the call. C:\three comes out
    // with a forward slash although the host runs Linux, unlike a backslash written in a path
    // section of the dataset itself.
    EXPECT_EQ(text_of(hosts),
              "include host me {\n"
              "    include path /one {\n        exclude name core\n        }\n"
              "    include path \"/t w o\" {\n        exclude name core\n        }\n"
              "    include path C:/three {\n        exclude name core\n        }\n"
              "    }\n");

    ASSERT_TRUE(parse("ds", "include host me {\n include pathlist /none\n include path /kept\n}\n",
                      &tree, &err));
    ASSERT_TRUE(qds__split_per_host(tree, &hosts, &err));
    keep(hosts);
    // A missing required list fails the call, yet the tree stays usable: the pathlist is gone from
    // it and the other section remains. The report's token joins host and list as host:path.
    EXPECT_FALSE(qds__resolve_pathlist(hosts, kd_test::collect_report, &reports, &err));
    EXPECT_EQ(err, QDS_ERR_PATHLISTS);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].token, "me:/none");
    EXPECT_EQ(text_of(hosts), "include host me {\n    include path /kept\n    }\n");
}

// A client host's pathlist travels to the administrative server only: the
// client's daemon (the real one, in a second installation, a client host of
// the domain whose root is this test's installation) reads a whole path for
// a peer whose certificate proves it is its administrative server, and for
// nobody else: a third installation's host, certified by the same root, is
// refused. (A thread keeps the SSL identity it first used, so each peer is a
// test of its own.)
class ClientPathlists : public Expanded
{
  protected:
    // The identities of the test's own installation, the client and the stranger. The same values
    // go into the host objects, the .hostid files and the member certificates' installations, so
    // they have to agree.
    static constexpr const char *kAdmin = "11111111-1111-1111-1111-111111111111";
    static constexpr const char *kClient = "33333333-3333-3333-3333-333333333333";
    static constexpr const char *kStranger = "44444444-4444-4444-4444-444444444444";
    // Members are destroyed in reverse order of declaration, so these directories outlast the
    // server objects declared below them.
    kd_test::ScratchDir client_dir, stranger_dir;
    kd_test::NdmpdInstallation client, stranger;
    kd_test::ServicedServer admin_daemon, daemon;

    // The tag is padded to 27 characters and a blank follows, so the value starts after 28: "my
    // host uuid:" has 13 and gets 14 of padding.
    static std::string id_line(const char *tag, const std::string &value)
    {
        char line[256];
        std::snprintf(line, sizeof line, "%-27s %s\n", tag, value.c_str());
        return line;
    }
    // Records a member in this test's own installation. Its only address is loopback, as the
    // daemons run on this machine.
    void host_object(const char *name, const char *uuid)
    {
        create_object<qho_host>(
            QOB_TYPE_HOST, name,
            [&](qho_host *h) {
                int e = 0;
                uu__from_string(&h->header.uuid, uuid, &e);
                h->os_type = QHO_OS_LINUX;
                h->preferred_index = QHO_PNI_NONE;
                tx__add_to_text_list(&h->ip_names, "127.0.0.1", 0, &e);
            },
            nullptr);
    }
    // A certified member host of this test's domain in an installation of
    // its own.
    void certified_member(const std::string &dir, const char *uuid, kd_test::NdmpdInstallation *i)
    {
        // A failed ASSERT leaves only this function, not SetUp, which is why SetUp looks at
        // HasFatalFailure after the calls.
        ASSERT_TRUE(kd_test::make_serviced_installation(dir, i, false));
        // The client and the stranger get the same administrative host and address and are
        // certified from the same registry; what sets the stranger apart is its uuid.
        kd_test::write_file(i->db + "/.hostid", id_line("my host uuid:", uuid) +
                                                    id_line("admin host uuid:", kAdmin) +
                                                    id_line("admin host ip:", "127.0.0.1"));
        std::string error;
        ASSERT_TRUE(kd_test::certify_member(root + "/registry", dir + "/registry", &error))
            << error;
    }

    // The order matters: the domain root has to exist before members can be certified from it, and
    // the administrative daemon has to run before the client's, whose environment contains its
    // port.
    void SetUp() override
    {
        Expanded::SetUp();
        int err = 0;
        cvu_host_id own{};
        ASSERT_TRUE(uu__from_string(&own.host, kAdmin, &err));
        // The test's installation names itself as its administrative server, which gives this
        // process the role the client's daemon looks for.
        own.admin = own.host;
        ASSERT_TRUE(cvcf__local_write_host_id(&own, &err)) << std::hex << err;
        std::string error;
        ASSERT_TRUE(kd_test::make_domain_root(root + "/registry", &error)) << error;
        host_object("client", kClient);
        host_object("stranger", kStranger);
        certified_member(client_dir.path(), kClient, &client);
        certified_member(stranger_dir.path(), kStranger, &stranger);
        if (HasFatalFailure()) return;
        // Both daemons run their trust checks in test mode (an environment
        // file), so a certificate peer on loopback proves the host it names;
        // the client's daemon reaches the administrative server's at the
        // loopback address its identity names.
        ASSERT_TRUE(kd_test::add_host_object(root + "/registry", kAdmin, "admin", "127.0.0.1",
                                             QHO_ROLE_ADMIN, &error))
            << error;
        const std::string admin_env = dir.path() + "/env.txt";
        kd_test::write_file(admin_env, "");
        const kd_test::NdmpdInstallation self{
            root, db, temp, admin, {"KDREGISTRY=" + root + "/registry"}};
        ASSERT_TRUE(admin_daemon.start(KDSERVICED_PROGRAM, self, {"--envvarfile", admin_env}))
            << kd_test::serviced_log(self);
        // If the daemon got port 5000, the entry would read TBR_MAP_127_0_0_1_400=127_0_0_1_5000.
        // The client's daemon receives it both in its environment file and in its environment.
        const std::string map =
            "TBR_MAP_127_0_0_1_400=127_0_0_1_" + std::to_string(admin_daemon.port());
        const std::string env = client_dir.path() + "/env.txt";
        kd_test::write_file(env, map + "\n");
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, client, {"--envvarfile", env}, {map}))
            << kd_test::serviced_log(client);
        // The same variable holds another value in this process: here it names the client daemon's
        // port, while in that daemon it names the administrative one's. It is set once the port is
        // known, after the start.
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(daemon.port())).c_str(), 1);
        cvd__force_nonlocal_ref(1); // the loopback daemon stands for another host
        kd_test::write_file(root + "/list", "/from/client\n");
    }
    // The log is printed before the daemons stop and the directories go. The forced reference and
    // the variable belong to the whole process, so they are undone here; otherwise later tests in
    // it would still be pointed at a daemon that has stopped.
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "client kdserviced:\n%s\n", kd_test::serviced_log(client).c_str());
        daemon.stop();
        admin_daemon.stop();
        cvd__force_nonlocal_ref(0);
        unsetenv("TBR_MAP_127_0_0_1_400");
        Expanded::TearDown();
    }
    std::string wallet_of(const char *host) const
    {
        // Anything other than kAdmin gets the stranger's wallet; the client's own is not offered.
        return std::string(host) == kAdmin ? db + "/wallet" : stranger.db + "/wallet";
    }

    // Resolves the client's pathlist as the host whose wallet is used.
    int resolve_as(const char *host, qds_item **hosts, int *err)
    {
        // The identity has to be set before the resolution opens a connection. Dataset, list and
        // daemon are the same for both callers, so a different outcome comes from the wallet
        // alone.
        EXPECT_TRUE(zn__set_identity_wallet_loc(wallet_of(host).c_str(), err));
        zn__set_crl_loc(nullptr, err);
        qds_item *tree = nullptr;
        EXPECT_TRUE(parse("ds", "include host client {\n include pathlist " + root + "/list\n}\n",
                          &tree, err));
        EXPECT_TRUE(qds__split_per_host(tree, hosts, err));
        keep(*hosts);
        return qds__resolve_pathlist(*hosts, kd_test::collect_report, &reports, err);
    }
};

TEST_F(ClientPathlists, TheAdministrativeServerReadsThem)
{
    qds_item *hosts = nullptr;
    int err = 0;
    ASSERT_TRUE(resolve_as(kAdmin, &hosts, &err)) << std::hex << err;
    EXPECT_EQ(text_of(hosts), "include host client {\n    include path /from/client\n    }\n");
}

TEST_F(ClientPathlists, AnotherHostIsRefused)
{
    qds_item *hosts = nullptr;
    int err = 0;
    EXPECT_FALSE(resolve_as(kStranger, &hosts, &err));
    // The overall code is the same as for a missing list, so the single report is checked as well:
    // it carries the reason for the refusal.
    EXPECT_EQ(err, QDS_ERR_PATHLISTS);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, CVCF_ERR_BAD_PARAM);
}

// A leaf is "ds" followed by a decimal number. Taking it apart fails when no number follows the
// prefix or the prefix differs. Sixteen characters hold any int: 2 for the prefix, at most 11 for
// the number and the terminator.
TEST_F(Expanded, TacLeaves)
{
    char buf[16];
    qds__build_tac_leaf(42, buf);
    EXPECT_STREQ(buf, "ds42");
    int n = 0;
    EXPECT_TRUE(qds__disect_tac_leaf("ds7", &n));
    EXPECT_EQ(n, 7);
    EXPECT_FALSE(qds__disect_tac_leaf("dsx", &n));
    EXPECT_FALSE(qds__disect_tac_leaf("xs1", &n));
}

// Mutated expanded texts read to success or a code, never a crash or an
// overread (run under the sanitizers).
TEST_F(Expanded, MutatedTextsReadSafely)
{
    const std::string base = "host:           a\nlevel:          1\n\npath:           \"/x y\"\n"
                             "volume:         V1 V2 \nsize:           99\nexclude name:   core\n"
                             "before opt:     /pre\n\ndatabase:       db\nsetenv:         \"A 1\"\n"
                             "drop all arguments:\n";
    // A fixed seed gives the same 500 texts in each run, so a failure can be repeated.
    std::mt19937 rng(1212);
    for (int round = 0; round < 500; ++round) {
        std::string t = base;
        // One to five edits per round: overwrite a character with any byte, remove up to 9, repeat
        // up to 39 from the same place, or cut the text off there.
        for (int e = 0, n = 1 + static_cast<int>(rng() % 5); e < n; ++e) {
            size_t at = rng() % t.size();
            switch (rng() % 4) {
            case 0:
                t[at] = static_cast<char>(rng() % 256);
                break;
            case 1:
                t.erase(at, rng() % 10);
                break;
            case 2:
                t.insert(at, t.substr(at, rng() % 40));
                break;
            default:
                t.resize(at);
                break;
            }
            // A cut at 0 or an erase can leave nothing, and the next edit takes a remainder by
            // t.size(), which must not be zero.
            if (t.empty()) t = "h";
        }
        cvu_str s{};
        // The string borrows t's storage with its length and end set by hand, so it is not passed
        // to cvu__free_str, and t must not change until the read is over.
        s.buf = t.data(); // not terminated where the mutation cut it
        s.length = static_cast<int>(t.size());
        s.capacity = s.length;
        s.end = s.buf + s.length;
        qds_item *hosts = nullptr;
        int err = 0;
        // Success and failure are both accepted, so the result is not looked at. What was built is
        // freed in the same round, including after a failed read.
        qds__read_exp(&s, &hosts, &err);
        qds__free_all_sibs(hosts, &err);
    }
}

} // namespace
