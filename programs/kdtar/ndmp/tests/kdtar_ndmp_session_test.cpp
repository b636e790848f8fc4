// The NDMP session against the test NDMP server on loopback: what the data
// service is and offers, the data connection, SSL on the data path, a
// database job's key, stops and aborts, restore windows, the exit's
// clean-up and tape writes. The secrets sent to this system's own data
// service are tested against kdndmpd (kdtar_ndmp_kdn_test.cpp).
#include "core/devices/tests/ndmp_interface_fixture.h"

#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "core/messaging/message_output.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Owned;

// Everything printed through cvtermio collects here, and said() searches all of it. Tests that run
// several cases clear it before each one, or a message from an earlier case would satisfy a later
// check.
std::string g_out_session;

// Stands in for the output routine during a test. It ignores its first argument and formats into a
// fixed buffer, so a single message is cut at 8191 characters and text beyond that can't be
// matched.
void capture_session(int, const char *format, va_list args)
{
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_session += buf;
}

// qtarndmp__session() hands out one session shared by the whole process, so it is reset both
// before and after each test. The helpers set its mover, restore and block_size fields by hand,
// where a test needs a session that is already partly set up.
class NdmpSession : public kd_test::NdmpInterface
{
  protected:
    void SetUp() override
    {
        NdmpInterface::SetUp();
        qtarndmp__reset_session();
        cvtermio_set_vprintf_func(capture_session);
        // Cleared last, so that nothing printed during the set-up is left for a test's checks to
        // find.
        g_out_session.clear();
    }
    void TearDown() override
    {
        qtarndmp_session *s = qtarndmp__session();
        int err = 0;
        // Several tests set s->data to conn, because one connection serves both the mover and the
        // data service. Such a connection is spared here and stays with the base fixture; closing
        // it through s->data would leave conn pointing at a closed connection. This has to come
        // before the reset, while s->data can still be read.
        if (s->data != nullptr && s->data != conn) qnp__disconnect(&s->data, QNP_DISC_GO_ON, &err);
        qtarndmp__reset_session();
        cvtermio_set_vprintf_func(nullptr);
        // The environment outlives a test, so a variable set by the window cases would otherwise
        // change the windows of later tests.
        unsetenv("KDTARINFINITEMW");
        NdmpInterface::TearDown();
    }
    bool said(const std::string &text) const
    {
        return g_out_session.find(text) != std::string::npos;
    }
    // Whether another server printed text, within five seconds.
    static bool printed_by(const kd_test::HelperProcess &other, const std::string &text)
    {
        // The server is another process and its output arrives some time after the request was
        // answered, so the text is polled for in 500 steps of 10 ms. The search is repeated after
        // the loop so that text arriving during the last sleep still counts.
        for (int i = 0; i < 500 && other.output().find(text) == std::string::npos; ++i)
            usleep(10000);
        return other.output().find(text) != std::string::npos;
    }
    // How many lines of other's output start with prefix, waiting up to
    // five seconds for n of them.
    static int count_reaching_in(const kd_test::HelperProcess &other, const std::string &prefix,
                                 int n)
    {
        // Reads the whole output afresh on each call and matches at the start of a line only. The
        // final count may be higher than n, and callers compare it for equality, so a surplus
        // request that is already printed fails the test too.
        auto count = [&] {
            std::istringstream in(other.output());
            int k = 0;
            for (std::string line; std::getline(in, line);)
                if (line.compare(0, prefix.size(), prefix) == 0) ++k;
            return k;
        };
        for (int i = 0; i < 500 && count() < n; ++i)
            usleep(10000);
        return count();
    }
    // Has the server send the posts of words (its script's forms) before it
    // answers an echo.
    void posts(const std::string &words)
    {
        // The words are separated by blanks. This string must stay alive until the request has
        // been sent, because q holds a pointer into it and no copy.
        std::string text = "posts " + words;
        ndmp_test_echo_request_v1 q{text.data()};
        void *reply = nullptr;
        // The call returns when the echo's answer is in. The posts come before that answer, so
        // their callbacks have run by then, and a test may check the session's state directly
        // after posts().
        ASSERT_EQ(ndmpSendRequest(conn->np->conn, 0x7FF00000, 0, &q, &reply), 0);
        ndmpFreeMessage(conn->np->conn);
    }

    // The session's mover on a server started with words.
    qtarndmp_session *with_mover(const std::vector<std::string> &words)
    {
        // Starts a server and connects to it under a new host name. A failed connect is reported
        // with EXPECT, since this function returns a value and can't use ASSERT; callers that
        // depend on the connection check conn themselves. The session is not reset here, so fields
        // set earlier stay.
        start(words);
        Owned<qho_host> h{ndmp_host("mover-" + std::to_string(++made))};
        int err = 0;
        EXPECT_TRUE(qnp__connect(h.get(), 0, &conn, &err)) << std::hex << err;
        qtarndmp_session *s = qtarndmp__session();
        s->mover = conn;
        return s;
    }
    // Numbers the hosts within one test so that each gets a name of its own. Some tests read it
    // again after with_mover() to build matching names for other objects.
    int made = 0;

    // A fresh restore session of 64 KiB blocks on the fixture's mover, and
    // a client's server for its data service started with words.
    qtarndmp_session *restore_beside(kd_test::HelperProcess &data_server,
                                     const std::vector<std::string> &words)
    {
        // The reset also drops the mover, so it has to be assigned again after it. The caller owns
        // data_server and must keep it alive as long as the session uses it.
        qtarndmp__reset_session();
        qtarndmp_session *s = qtarndmp__session();
        s->mover = conn;
        s->restore = 1;
        s->block_size = 65536;
        EXPECT_TRUE(data_server.start(kd_test::kNdmpTestServer, words));
        EXPECT_TRUE(data_server.wait_ready());
        // Hosts made by ndmp_host() from here on lead to the data service's server, while conn
        // stays open to the mover's. Creating a host before this assignment would send it to the
        // wrong server.
        port = kd_test::ndmp_test_server_port(data_server);
        return s;
    }
};

TEST_F(NdmpSession, ProbeChoosesTheBackupTypeAndLearnsItsAttributes)
{
    // One server's script and the probe's expected outcome. A null asked leaves the choice of type
    // to the probe; known tells whether the server listed the type, and attrs and base_date are
    // what the session must have learned about it.
    struct Case {
        std::vector<std::string> words;
        const char *asked;
        int status;
        const char *type;
        int known;
        uint32_t attrs;
        int base_date;
        const char *said;
        int version = 0; // forced by the host; 0: the server's
    } cases[] = {
        // A Linux server is given "dump", which it lists with attributes 5.
        {{}, nullptr, 0, "dump", 1, 5, 0, ""},
        {{"butypes=dump,tar"},
         "smtape",
         0,
         "dump",
         1,
         9,
         0,
         "    CNPC: data service does not support backup type \"smtape\"; using \"dump\"\n",
         3},
        {{"butypes=dump,tar", "base-date"}, "tar", 0, "tar", 1, 9, 1, ""},
        {{"butypes=dump,tar"}, "tar", 0, "tar", 1, 9, 0, ""},
        // Nothing listed: the type stays, its abilities unknown.
        {{"butypes="}, "smtape", 0, "smtape", 0, 0, 0, "lists no backup types"},
        // The system's own server is asked for "tar".
        {{"os=Tervane", "butypes=tar"}, nullptr, 0, "tar", 1, 9, 0, ""},
        {{"password=other"}, nullptr, 18, "", 0, 0, 0, "can't connect to NDMP client probe-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.empty() ? "(default)" : c.words[0]);
        kd_test::HelperProcess s;
        ASSERT_TRUE(s.start(kd_test::kNdmpTestServer, c.words));
        ASSERT_TRUE(s.wait_ready());
        port = kd_test::ndmp_test_server_port(s);
        // Each case needs a fresh session, since the type and attributes found by the previous
        // probe would otherwise still be there and could hide a probe that stored nothing.
        qtarndmp__reset_session();
        g_out_session.clear();
        Owned<qho_host> host{ndmp_host("probe-" + std::to_string(++made), [&](qho_host *h) {
            h->ndmp_version = static_cast<uint8_t>(c.version);
        })};
        // Status 18 belongs to a server that listens but was started with another password. A port
        // where nothing listens gives 21 instead, which the next test checks.
        EXPECT_EQ(qtarndmp__probe_data_service(host.get(), c.asked, nullptr), c.status)
            << g_out_session;
        const qtarndmp_session *st = qtarndmp__session();
        // After a failed probe the type and host information are not looked at; the message and
        // the absence of a connection are checked in both cases.
        if (c.status == 0) {
            EXPECT_STREQ(st->butype, c.type);
            EXPECT_EQ(st->butype_known, c.known);
            EXPECT_EQ(st->butype_attrs, c.attrs);
            EXPECT_EQ(st->base_date, c.base_date);
            ASSERT_NE(st->data_host_info, nullptr);
            EXPECT_STREQ(st->data_host_info->host_name, "kdtest");
        }
        EXPECT_TRUE(said(c.said)) << g_out_session;
        EXPECT_EQ(st->data, nullptr); // a probe leaves no connection
    }
}

TEST_F(NdmpSession, ProbeOfAPortWithNothingListeningGives21)
{
    port = kd_test::free_port();
    Owned<qho_host> host{ndmp_host("nobody")};
    EXPECT_EQ(qtarndmp__probe_data_service(host.get(), nullptr, nullptr), 21);
    EXPECT_TRUE(said("can't connect to NDMP client nobody - ")) << g_out_session;
}

TEST_F(NdmpSession, BlockSizeRules)
{
    // 10752 is 10.5 KB and leaves 512 over when divided by 1024, so it fails the first rule. 9216
    // is 9 KB and passes that one, but it makes 18 records of 512 bytes, under the minimum of 20
    // (10240 bytes). The minimum holds for backups only: a restore with 9216 is accepted.
    struct Case {
        int size, backup, status;
        const char *said;
    } cases[] = {
        {10240, 1, 0, ""},
        {65536, 0, 0, ""},
        {10752, 1, 1, "block size must be a multiple of 1KB when using NDMP (it is 10752)\n"},
        {9216, 1, 1, "the minimum blocking factor for NDMP backups is 20\n"},
        {9216, 0, 0, ""},
    };
    for (const Case &c : cases) {
        g_out_session.clear();
        EXPECT_EQ(qtarndmp__check_block_size(c.size, c.backup), c.status) << c.size;
        EXPECT_TRUE(said(c.said)) << g_out_session;
    }
    // A device without an NDMP connection behind it: a file.
    kd_test::ScratchDir dir;
    int err = 0;
    const int handle = wst__open(nullptr, (dir.path() + "/file").c_str(), O_RDWR | O_CREAT, &err);
    ASSERT_GE(handle, 0) << err;
    qtarndmp__session()->device_handle = handle;
    // No connection is passed in, so the set-up has just the session's device_handle to go by, and
    // a plain file behind it must end with status 1 and a message.
    EXPECT_EQ(qtarndmp__setup(nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(said("the device selected for this operation is not NDMP accessible.\n"));
    wst__close(handle, &err);
}

TEST_F(NdmpSession, ADataServiceOnTheMediaServerSharesTheMoverConnection)
{
    qtarndmp_session *s = with_mover({});
    ASSERT_NE(conn, nullptr);
    s->restore = 1;
    s->block_size = 65536;
    Owned<qho_host> media{ndmp_host("media")};
    // The same host is given for both roles, which is what makes the set-up use the mover's
    // connection for the data service as well.
    ASSERT_EQ(qtarndmp__setup(conn, media.get(), media.get()), 0) << g_out_session;
    EXPECT_EQ(s->data, conn);
    EXPECT_EQ(s->conn_type, QTARNDMP_CONN_LOCAL);
    EXPECT_TRUE(said("    SNP:  using NDMP protocol version 4\n")) << g_out_session;
    EXPECT_EQ(count_reaching("request 0xA08", 1), 1); // the mover's record size
    EXPECT_EQ(count("request 0x900"), 1);             // no second connection

    // An open data connection is used as it is.
    g_out_session.clear();
    // Now s->data is already set, so the second call has nothing to connect and reports the
    // connection it found.
    ASSERT_EQ(qtarndmp__setup(conn, media.get(), media.get()), 0);
    EXPECT_TRUE(said("    SNP:  using open data connection\n"));
}

TEST_F(NdmpSession, AnotherMakersBackupHistoryReachesTheBulkFiles)
{
    kd_test::ScratchDir dir;
    qtarndmp_session *s = with_mover({"os=NetApp", "osver=7.3.0"});
    ASSERT_EQ(conn->id.server_type, QNP_SERVER_NETAPP);
    s->block_size = 65536;
    qtarndmp_fh_config config{};
    config.temp_dir = dir.path().c_str();
    config.index = 1;
    // The history store has to be in the session before the set-up, so that it is there when the
    // server's posts arrive.
    s->fh = qtarndmp__fh_create(&config);
    Owned<qho_host> media{ndmp_host("media")};
    ASSERT_EQ(qtarndmp__setup(conn, media.get(), media.get()), 0) << g_out_session;
    // The directory posts carry a node, its parent and a name; the tree itself comes first as "."
    // with node 2 as its own parent. The node posts start with the NDMP file type: 0 is a
    // directory, 4 a regular file and 5 a symbolic link, which gives one of each in the counts
    // below. Underscores in the log message arrive as blanks.
    posts("fd:2:2:. fd:3:2:a fd:4:2:b fn:0:2:0 fn:4:3:100 fn:5:4:7 lm:1:Tape_write_failed_on_st0");
    EXPECT_EQ(s->exit_status, 0) << g_out_session;
    const qtarndmp_fh_counts *n = qtarndmp__fh_counts(s->fh);
    EXPECT_EQ(n->entries, 3u);
    EXPECT_EQ(n->directories, 1u);
    EXPECT_EQ(n->files, 1u);
    EXPECT_EQ(n->symlinks, 1u);
    // The mover's tape write failures are noticed.
    EXPECT_EQ(s->tape_write_error, 1);
    EXPECT_TRUE(said("    NWEM: saw tape write error log message (\"Tape write failed on st0\")\n"))
        << g_out_session;

    // A history that does not start with the tree itself ends the session.
    qtarndmp__fh_destroy(s->fh);
    s->fh = qtarndmp__fh_create(&config);
    // The first entry here is "etc" below node 2, with no "." before it. The store was created
    // anew for this, because the old one had already taken its root. The error shows in
    // exit_status and not in the echo, which still succeeds.
    posts("fd:5:2:etc fd:6:2:more");
    EXPECT_EQ(s->exit_status, 98);
}

TEST_F(NdmpSession, SimulatedThreeWayOpensASecondConnection)
{
    // The mover's server, and the data service's behind the client host.
    qtarndmp_session *s = with_mover({"mover=paused"});
    s->restore = 1;
    s->block_size = 65536;
    kd_test::HelperProcess data_server;
    ASSERT_TRUE(data_server.start(kd_test::kNdmpTestServer, {}));
    ASSERT_TRUE(data_server.wait_ready());
    // The mover's connection is already made, so changing the port now affects just the client
    // host created next.
    port = kd_test::ndmp_test_server_port(data_server);
    Owned<qho_host> client{ndmp_host("client")};
    s->debug = 1;
    setenv("KDTARSIM3WAY", "1", 1);
    const int status = qtarndmp__setup(conn, client.get(), client.get());
    // The variable is removed before the status is checked. A failing ASSERT leaves the test at
    // once, and the setting would then stay in force for the tests that follow.
    unsetenv("KDTARSIM3WAY");
    ASSERT_EQ(status, 0) << g_out_session;
    ASSERT_NE(s->data, nullptr);
    EXPECT_NE(s->data, conn);
    EXPECT_TRUE(said("    SNP:  selected data connection type: ")) << g_out_session;
    EXPECT_TRUE(said("    SNP:  data service: NDMP version 4, connection types local,tcp\n"))
        << g_out_session;
    // Proves that the second connection went to the other server and not back to the mover's.
    EXPECT_TRUE(printed_by(data_server, "request 0x900"));
    // The exit disconnects the data service's connection only.
    qtarndmp__cleanup(0);
    EXPECT_EQ(s->data, nullptr);
    EXPECT_TRUE(printed_by(data_server, "request 0x902"));
}

TEST_F(NdmpSession, TheProbesConnectionBecomesTheDataConnectionOfABackupsOwn)
{
    with_mover({"mover=paused"});
    ASSERT_NE(conn, nullptr);
    // Made for secrets, it keeps its SSL, and serves a session that sends
    // none as well.
    for (int secrets : {0, 1}) {
        SCOPED_TRACE(secrets);
        // The client's server takes one connection only: a second one for
        // the data service after the probe's would be refused.
        kd_test::HelperProcess data_server;
        qtarndmp_session *s = restore_beside(data_server, {"once"});
        // restore_beside() can only record a failure, not end the test, so the test stops here if
        // the server didn't come up.
        ASSERT_FALSE(HasFailure());
        Owned<qho_host> client{ndmp_host("client-" + std::to_string(++made))};
        Owned<qho_host> media{ndmp_host("media-" + std::to_string(made))};
        ASSERT_EQ(
            qtarndmp__probe_data_service_for(client.get(), media.get(), secrets, nullptr, nullptr),
            0)
            << g_out_session;
        // Remembered so that the check after the set-up can tell a connection that was handed over
        // from a new one. The set-up moves the pointer from probed to data, leaving a single
        // owner.
        qnp_connection *probed = s->probed;
        ASSERT_NE(probed, nullptr);
        EXPECT_EQ(s->data, nullptr);
        ASSERT_EQ(qtarndmp__setup(conn, media.get(), client.get()), 0) << g_out_session;
        EXPECT_EQ(s->data, probed);
        EXPECT_EQ(s->probed, nullptr);
        // The exit closes it; the fixture's mover stays.
        s->mover = nullptr;
        // With the mover taken out of the session, the clean-up can't abort it although its server
        // reports it paused. That keeps conn usable for the second round of the loop.
        qtarndmp__cleanup(0);
        EXPECT_EQ(s->data, nullptr);
        EXPECT_TRUE(printed_by(data_server, "request 0x902"));
    }
}

TEST_F(NdmpSession, AProbeForADataServiceOnTheMediaServerKeepsNothing)
{
    start({});
    Owned<qho_host> both{ndmp_host("both")};
    // Both hosts are the same, so a later set-up would share the mover's connection. The probe
    // therefore closes its own, and the server's disconnect request confirms it.
    ASSERT_EQ(qtarndmp__probe_data_service_for(both.get(), both.get(), 0, nullptr, nullptr), 0)
        << g_out_session;
    EXPECT_EQ(qtarndmp__session()->probed, nullptr);
    EXPECT_EQ(qtarndmp__session()->data, nullptr);
    EXPECT_TRUE(printed_by(server, "request 0x902"));
}

TEST_F(NdmpSession, AProbesConnectionNoSetUpTakesIsClosed)
{
    with_mover({"mover=paused"});
    ASSERT_NE(conn, nullptr);
    // The two ways a kept connection can end unused: the set-up finds that it can't carry what the
    // session now has to send, or the session exits before there is a set-up.
    struct Case {
        const char *what;
        bool secrets_later; // else the session ends before its set-up
    } cases[] = {{"secrets after the probe", true}, {"an end before the set-up", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::HelperProcess data_server;
        qtarndmp_session *s = restore_beside(data_server, {});
        ASSERT_FALSE(HasFailure());
        Owned<qho_host> client{ndmp_host("client-" + std::to_string(++made))};
        Owned<qho_host> media{ndmp_host("media-" + std::to_string(made))};
        ASSERT_EQ(qtarndmp__probe_data_service_for(client.get(), media.get(), 0, nullptr, nullptr),
                  0);
        ASSERT_NE(s->probed, nullptr);
        if (c.secrets_later) {
            // Made without keeping its SSL, it may not carry the key: the
            // data service gets a connection made for it.
            s->software_encryption = 1;
            ASSERT_EQ(qtarndmp__setup(conn, media.get(), client.get()), 0) << g_out_session;
            EXPECT_EQ(s->probed, nullptr);
            ASSERT_NE(s->data, nullptr);
            // Two connects are expected, the probe's and the set-up's. The disconnect checked
            // after it is that of the probe, since the new connection is still open at this point.
            EXPECT_EQ(count_reaching_in(data_server, "request 0x900", 2), 2);
            EXPECT_TRUE(printed_by(data_server, "request 0x902"));
            s->software_encryption = 0;
            int err = 0;
            // No clean-up runs in this branch, so the new connection is closed here. The next
            // round resets the session and would lose the pointer to it.
            qnp__disconnect(&s->data, QNP_DISC_GO_ON, &err);
        } else {
            // The mover stays the fixture's: the exit here is the probe's.
            s->mover = nullptr;
            // The clean-up has to look at probed as well as data, for this session never got as
            // far as having a data connection.
            qtarndmp__cleanup(0);
            EXPECT_EQ(s->probed, nullptr);
            EXPECT_TRUE(printed_by(data_server, "request 0x902"));
        }
        s->mover = nullptr;
    }
}

TEST_F(NdmpSession, SslOnTheDataPathOnlyWhenThePolicyAsksForBoth)
{
    // Two servers: the mover's and the data service's.
    qtarndmp_session *s = with_mover({"offer=text"});
    kd_test::HelperProcess data_server;
    ASSERT_TRUE(data_server.start(kd_test::kNdmpTestServer, {"offer=text"}));
    ASSERT_TRUE(data_server.wait_ready());
    port = kd_test::ndmp_test_server_port(data_server);
    Owned<qho_host> client{ndmp_host("client")};
    int err = 0;
    // The data connection is made by hand rather than by the set-up, so that qtarndmp__ssl_setup()
    // can be called alone and repeatedly on the same pair of connections.
    ASSERT_TRUE(qnp__connect(client.get(), 0, &s->data, &err)) << std::hex << err;
    // Both servers tell that they can secure their connections.
    s->mover->server_info->auth_types |= NP_AUTH_SSL;
    s->data->server_info->auth_types |= NP_AUTH_SSL;

    write_admin(class_file("security"), "securecomms: 1\nencryptdataintransit: 0\n");
    // Configuration classes are kept in memory once read. Without dropping them after each write,
    // the second call would still decide by the first file.
    cvcf__free_all_class_data();
    // A policy that turns SSL off is no error: the call returns 0 and just says so. securecomms
    // alone is not enough, as encryptdataintransit is 0 here.
    ASSERT_EQ(qtarndmp__ssl_setup(), 0);
    EXPECT_TRUE(said("qtarndmp__ssl_setup: SSL has been disabled via the security policy\n"));

    write_admin(class_file("security"), "securecomms: 1\nencryptdataintransit: 1\n");
    cvcf__free_all_class_data();
    ASSERT_EQ(qtarndmp__ssl_setup(), 0) << g_out_session;
    // The two ends have fixed roles: the mover listens and the data service connects to it. Each
    // request must reach its own server and must not appear at the other one.
    EXPECT_EQ(count_reaching("request 0x20C00204", 1), 1); // MOVER SSL listen
    EXPECT_FALSE(printed("request 0x20C00201"));
    EXPECT_EQ(data_server.output().find("request 0x20C00204"), std::string::npos);
    EXPECT_TRUE(printed_by(data_server, "request 0x20C00201")); // DATA SSL connect
}

// A database job's data service takes no key (its ARGS answer says so,
// which only the QMT side gives): nothing secret is left to refuse.
TEST_F(NdmpSession, ADatabaseJobIsSentNoKey)
{
    qtarndmp_session *s = with_mover({});
    s->data = conn;
    // Encryption is switched on so that the session has a key it could send; the test would prove
    // nothing with it off.
    s->software_encryption = 1;
    np_env *options = nullptr;
    ASSERT_TRUE(np__add_env_dupok(&options, "KD_CREATE", "1"));
    // The server answers 0x12345.
    EXPECT_EQ(qtarndmp__send_kdn_args(conn, &options), 0) << g_out_session;
    // The call takes the list over and hands back null, so the caller has nothing left to use or
    // free.
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(s->quil, 1);
    EXPECT_EQ(count_reaching("args KD_CREATE=1", 1), 1);
    EXPECT_FALSE(printed("encryptkey"));
}

TEST_F(NdmpSession, AbortStopsWhatRunsAndSparesWhatHalted)
{
    // A running data service is aborted, then stopped; the mover it fed
    // halts with it and is stopped without an abort of its own.
    qtarndmp_session *s = with_mover({"data=active", "mover=paused"});
    s->data = conn;
    // The tracked states are set by hand to match the server's script, because no notification has
    // been received that would have told the session about them.
    conn->data.state = NP_STATE_ACTIVE;
    conn->mover.state = NP_STATE_PAUSED;
    np_mover_state final_mover{};
    // The first argument would receive the data service's final state and may be null. The mover's
    // final state includes an allocated address, which the test frees at the end.
    ASSERT_EQ(qtarndmp__abort(nullptr, &final_mover), 0) << g_out_session;
    EXPECT_EQ(count_reaching("request 0x403", 1), 1); // DATA_ABORT
    EXPECT_EQ(count_reaching("request 0x407", 1), 1); // DATA_STOP
    EXPECT_EQ(count_reaching("request 0xA04", 1), 1); // MOVER_STOP
    EXPECT_EQ(count("request 0xA03"), 0);
    EXPECT_EQ(conn->data.state, NP_STATE_IDLE);
    EXPECT_EQ(conn->mover.state, NP_STATE_IDLE);
    // Stopping brings the tracked states back to idle, but the final states keep what was read
    // before the stop. Later code can thus still see that both services had halted.
    EXPECT_EQ(s->final_data.state, NP_STATE_HALTED);
    EXPECT_EQ(s->final_mover.state, NP_STATE_HALTED);
    np__free_addr(&final_mover.address);
}

TEST_F(NdmpSession, AnAbortOfADataServiceThatHaltedSendsNoAbort)
{
    qtarndmp_session *s = with_mover({"data=halted"});
    s->data = conn;
    conn->data.state = NP_STATE_ACTIVE; // what kdtar believed
    // The server's own state decides, not the tracked one: it answers halted, so the abort is
    // skipped and the stop follows directly. Neither final state is asked for here.
    ASSERT_EQ(qtarndmp__abort(nullptr, nullptr), 0) << g_out_session;
    EXPECT_EQ(count_reaching("request 0x407", 1), 1);
    EXPECT_EQ(count("request 0x403"), 0);
    EXPECT_EQ(s->final_data.state, NP_STATE_HALTED);
}

TEST_F(NdmpSession, RestoreWindowsFollowTheSections)
{
    qtarndmp_session *s = with_mover({});
    s->data = conn;
    // The last field is the offset where a section ends, and each one starts where its predecessor
    // ended: VOL1 holds [0, 1000), the first VOL2 section [1000, 2500) and the second [2500,
    // 4000).
    const qtarndmp_section sections[] = {{"VOL1", 1, 1000}, {"VOL2", 2, 2500}, {"VOL2", 3, 4000}};
    // volume_change is a plain function pointer, so the lambda can't capture a local variable; a
    // static one needs no capture. Being static it keeps its contents when the test is repeated,
    // hence the clear().
    static std::vector<std::string> changes;
    changes.clear();
    s->sections = sections;
    s->section_count = 3;
    s->file_number = 4;
    s->volume_change = [](const char *v, int f, int n) {
        changes.push_back(std::string(v) + "/" + std::to_string(f) + "/" + std::to_string(n));
        return 0;
    };
    // The cases build on each other, as each search starts from the section the last one left.
    // Going from 999 to 1000 makes section 0 the previous one and reports a change. Offset 4000
    // lies past the last end, so there is no current section, section 2 becomes the previous one
    // and the callback is not called.
    struct Case {
        uint64_t offset;
        int found, current, previous;
        const char *change;
    } cases[] = {
        {0, 1, 0, -1, "VOL1/4/1"},
        {999, 1, 0, -1, nullptr}, // the current section: nothing
                                  // changes
        {1000, 1, 1, 0, "VOL2/4/2"},
        {3999, 1, 2, 1, "VOL2/4/3"},
        {4000, 0, -1, 2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        const size_t before = changes.size();
        EXPECT_EQ(qtarndmp__find_section(c.offset), c.found);
        EXPECT_EQ(s->current_section, c.current);
        EXPECT_EQ(s->previous_section, c.previous);
        if (c.change != nullptr) {
            ASSERT_EQ(changes.size(), before + 1);
            EXPECT_EQ(changes.back(), c.change);
        } else {
            EXPECT_EQ(changes.size(), before);
        }
    }

    // Windows of a version 4 mover: [0, 1000), then [1000, 2500).
    s->current_section = 0;
    s->previous_section = -1;
    // The window starts at the end of the section before, or at 0 for the first, and runs to the
    // current section's end. Here that is offset 0 and length 1000, printed in hex as 3E8; the
    // next call gives offset 1000 and length 2500 - 1000 = 1500.
    ASSERT_EQ(qtarndmp__set_mover_window_for_recovery(0), 0) << g_out_session;
    EXPECT_TRUE(said("offset 0, length 3E8\n")) << g_out_session;
    EXPECT_TRUE(np__in_mover_window(conn->np, 999));
    EXPECT_FALSE(np__in_mover_window(conn->np, 1000));
    s->current_section = 1;
    s->previous_section = 0;
    ASSERT_EQ(qtarndmp__set_mover_window_for_recovery(0), 0);
    EXPECT_TRUE(np__in_mover_window(conn->np, 1000));
    EXPECT_FALSE(np__in_mover_window(conn->np, 2500));
    // No current section: infinite.
    s->current_section = -1;
    ASSERT_EQ(qtarndmp__set_mover_window_for_recovery(0), 0);
    EXPECT_TRUE(np__in_mover_window(conn->np, ~uint64_t{0} - 1));

    // Sections out of order give an underflow.
    const qtarndmp_section bad[] = {{"V", 1, 3000}, {"V", 2, 2000}};
    s->sections = bad;
    s->section_count = 2;
    s->current_section = 1;
    s->previous_section = 0;
    // The window would start at 3000 (BB8) and end at 2000 (7D0). The offsets are unsigned, so
    // subtracting them would wrap to a huge length; the call must notice this first and return 98.
    EXPECT_EQ(qtarndmp__set_mover_window_for_recovery(0), 98);
    EXPECT_TRUE(said("(set_mover_window_for_recovery) underflow, off BB8, len 7D0\n"))
        << g_out_session;
}

TEST_F(NdmpSession, OlderMoversGetWindowsOnlyWhereTheyTakeThem)
{
    qtarndmp_session *s = with_mover({});
    s->data = conn;
    const qtarndmp_section sections[] = {{"VOL1", 1, 1000}};
    s->sections = sections;
    s->section_count = 1;
    s->current_section = 0;
    // Forced down to 3 because the mask of a mover's window abilities is what decides for such
    // versions.
    conn->version = 3;
    // Each row changes the mask, the direct access flag or the environment. Direct access wins
    // over KDTARINFINITEMW, as the second row shows with both set. A mover limited to direct
    // access, or not listed for local use, still gets a request, but for an infinite window.
    struct Case {
        uint8_t mask;
        int dar;
        const char *env;
        bool sent;
        bool finite;
        const char *said;
    } cases[] = {
        {0, 1, nullptr, false, false,
         "    SMW:  this mover doesn't support NDMP_MOVER_SET_WINDOW\n"},
        {QNP_WINDOW_SET, 1, "1", true, true,
         "    SMW:  doing direct access recovery, so must set mover window\n"},
        {QNP_WINDOW_SET | QNP_WINDOW_DAR_ONLY | QNP_WINDOW_LOCAL, 0, nullptr, true, false,
         "    SMW:  mover window use limited to DAR, so using infinite window\n"},
        {QNP_WINDOW_SET, 0, nullptr, true, false,
         "    SMW:  mover window not for local use, so using infinite window\n"},
        {QNP_WINDOW_SET | QNP_WINDOW_LOCAL, 0, "1", true, false,
         "    SMW:  found KDTARINFINITEMW, setting infinite mover window\n"},
        {QNP_WINDOW_SET | QNP_WINDOW_LOCAL, 0, nullptr, true, true, ""},
    };
    int sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        g_out_session.clear();
        conn->id.mover_window_mask = c.mask;
        s->dar = c.dar;
        if (c.env != nullptr)
            setenv("KDTARINFINITEMW", c.env, 1);
        else
            unsetenv("KDTARINFINITEMW");
        ASSERT_EQ(qtarndmp__set_mover_window_for_recovery(0), 0) << g_out_session;
        EXPECT_TRUE(said(c.said)) << g_out_session;
        // The server's output is never cleared, so the expected number of requests is a running
        // total: 0 after the first case, then one more with each case up to 5.
        sent += c.sent;
        EXPECT_EQ(count_reaching("request 0xA05", sent), sent);
        if (c.sent) {
            // The only section ends at 1000, so offset 5000 is outside a finite window and inside
            // an infinite one.
            EXPECT_EQ(np__in_mover_window(conn->np, 5000), !c.finite);
        }
    }
    // An infinite window asked for goes even to a mover that takes none.
    conn->id.mover_window_mask = 0;
    ASSERT_EQ(qtarndmp__set_mover_window_for_recovery(1), 0);
    EXPECT_EQ(count_reaching("request 0xA05", sent + 1), sent + 1);
}

TEST_F(NdmpSession, ExitAbortsAPausedMoverAndDeletesTheBulkFiles)
{
    kd_test::ScratchDir dir;
    qtarndmp_session *s = with_mover({"mover=paused"});
    qtarndmp_fh_config config{};
    config.temp_dir = dir.path().c_str();
    config.index = 1;
    s->fh = qtarndmp__fh_create(&config);
    // The root has to be added first, as a history that starts with another directory is refused.
    ASSERT_EQ(qtarndmp__fh_add_dir(s->fh, ".", 2, 2), 0);
    ASSERT_EQ(qtarndmp__fh_add_dir(s->fh, "a", 3, 2), 0);
    np_file_stat st{};
    st.ftype = 4;
    np_node_entry node{1, &st, 3, 0};
    ASSERT_EQ(qtarndmp__fh_add_node(s->fh, &node), 0);
    std::vector<std::string> names;
    // The names are taken while the store still exists, because the clean-up below deletes the
    // files and they are needed afterwards to check that.
    for (int f : {QTARNDMP_FILE_DIR, QTARNDMP_FILE_BULKT, QTARNDMP_FILE_NODE})
        names.push_back(qtarndmp__fh_file_name(s->fh, f));
    for (const std::string &n : names)
        ASSERT_EQ(access(n.c_str(), F_OK), 0) << n;

    qtarndmp__cleanup(0);
    EXPECT_EQ(count_reaching("request 0xA03", 1), 1); // MOVER_ABORT, once
    // The mover is aborted but not stopped, so its tracked state ends as halted and not as idle,
    // unlike after qtarndmp__abort().
    EXPECT_EQ(conn->mover.state, NP_STATE_HALTED);
    EXPECT_TRUE(said("    SDNP: aborting NDMP mover\n"));
    EXPECT_FALSE(said("never halted"));
    for (const std::string &n : names)
        EXPECT_NE(access(n.c_str(), F_OK), 0) << n;
    EXPECT_TRUE(said("    SDNP: deleted FH_ADD_DIR bulk file " + names[0])) << g_out_session;
    EXPECT_TRUE(said("    SDNP: deleted per-directory sort bulk data file " + names[1]));
    EXPECT_TRUE(said("    SDNP: deleted FH_ADD_NODE bulk file " + names[2]));
}

TEST_F(NdmpSession, AnExitInsideADispatchSendsNothing)
{
    kd_test::ScratchDir dir;
    qtarndmp_session *s = with_mover({"mover=paused"});
    qtarndmp_fh_config config{};
    config.temp_dir = dir.path().c_str();
    config.index = 1;
    s->fh = qtarndmp__fh_create(&config);
    ASSERT_EQ(qtarndmp__fh_add_dir(s->fh, ".", 2, 2), 0);
    const std::string name = qtarndmp__fh_file_name(s->fh, QTARNDMP_FILE_DIR);
    // The session ends while a post is being dispatched.
    qnp_callbacks cb{};
    // The callback runs while the connection is still waiting for the echo's answer. A request
    // sent from here would start a second exchange inside the first one, so the clean-up must keep
    // to local work.
    cb.dir = [](qnp_connection *, const np_dir_entry *) { qtarndmp__cleanup(13); };
    qnp__set_cb(conn, &cb);
    posts("fd:3:2:a");
    // The bulk file goes even though the server hears nothing. Both the state read (0xA00) and the
    // abort (0xA03) must be missing, although the mover is paused and an ordinary exit would abort
    // it.
    EXPECT_EQ(access(name.c_str(), F_OK), -1);
    EXPECT_EQ(count("request 0xA00"), 0);
    EXPECT_EQ(count("request 0xA03"), 0);
}

TEST_F(NdmpSession, FilemarksGoThroughTheTapeServiceOnlyInABackup)
{
    qtarndmp_session *s = with_mover({});
    // A restore writes no filemark, and neither does a backup whose server writes the closing one
    // itself. A mark is sent only when both flags are 0.
    struct Case {
        int restore, server_writes;
        int marks;
    } cases[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    int marks = 0;
    for (const Case &c : cases) {
        s->restore = c.restore;
        conn->id.server_writes_closing_fm = static_cast<uint8_t>(c.server_writes);
        // No device to reopen in SCSI mode here: the switch after it fails.
        EXPECT_EQ(qtarndmp__write_filemark(), 41);
        // A running total again, since the server's output covers all the cases.
        marks += c.marks;
        EXPECT_EQ(count_reaching("tape mtio op", marks), marks) << c.restore << c.server_writes;
    }
}

TEST_F(NdmpSession, AMoverWhoseFirstStateAloneIsExactIsReadBeforeTheDataStops)
{
    // The server's mover tells 131072 bytes at its first read and a record
    // more at each later one; a restarted backup's basis adds 65536.
    struct Case {
        // With the flag set, the first read gives 131072 and the one at the stop 196608. Adding
        // the basis of 65536 makes 262144 for the final state, while the counted state uses the
        // first read: 131072 + 65536 = 196608. Without the flag the mover is read once, at the
        // stop, so both come to 196608.
        int first_exact;
        uint64_t final_bytes, counted_bytes;
    } cases[] = {{1, 262144, 196608}, {0, 196608, 196608}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_exact);
        qtarndmp__reset_session();
        qtarndmp__reset_backup();
        // Set after qtarndmp__reset_backup(), which would otherwise wipe it.
        qtarndmp__backup()->basis_bytes = 65536;
        qtarndmp_session *s = with_mover({"data=halted", "mover=paused", "mover-bytes=131072"});
        s->data = conn;
        conn->data.state = NP_STATE_HALTED;
        conn->id.only_first_mover_state_exact = static_cast<uint8_t>(c.first_exact);
        ASSERT_EQ(qtarndmp__stop_data(nullptr), 0) << g_out_session;
        np_mover_state final_state{};
        ASSERT_EQ(qtarndmp__stop_mover(&final_state), 0) << g_out_session;
        np__free_addr(&final_state.address);
        EXPECT_EQ(final_state.bytes_moved, c.final_bytes);
        EXPECT_EQ(qtarndmp__counted_mover_state(&final_state)->bytes_moved, c.counted_bytes);
        // Read first, before the data service's state and stop.
        const std::string out = active->output();
        // The position of the first mover read in the server's log is compared with that of the
        // first data read. The log is in order of arrival, so this shows which came first.
        const size_t mover_read = out.find("request 0xA00"), data_read = out.find("request 0x400");
        ASSERT_NE(data_read, std::string::npos) << out;
        EXPECT_EQ(mover_read < data_read, c.first_exact != 0) << out;
        EXPECT_EQ(count("request 0xA00"), c.first_exact ? 2 : 1);
        int err = 0;
        qnp__disconnect(&conn, QNP_DISC_GO_ON, &err);
        // Both pointers still refer to the connection just closed. They are cleared before the
        // next round resets the session, so that nothing works on it again.
        s->mover = s->data = nullptr;
    }
    qtarndmp__reset_backup();
}

TEST_F(NdmpSession, ADatabaseImageEndsWithAFilemarkAndItsSectionBeforeTheDataStops)
{
    // The mark depends on the database flag alone. A section line needs an oid as well: a database
    // job with none still gets its filemark, and an ordinary job gets neither, even with an oid
    // present.
    struct Case {
        bool database;
        int32_t section_oid;
        int marks;
        const char *sent; // the section oid line, or null: none
    } cases[] = {
        {true, 4711, 1, "sectionoid 4711"}, {true, 0, 1, nullptr}, {false, 4711, 0, nullptr}};
    // This state belongs to the process and not to the fixture, so the test puts shm, the sections
    // and the filemark flag back itself at the end.
    kd::qtar::Session &session = kd::qtar::session();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section_oid);
        qtarndmp__reset_session();
        qtarndmp_session *s = with_mover({"data=halted", "os=Tervane"});
        Owned<qho_host> h{ndmp_host("qmt-" + std::to_string(made))};
        Owned<qde_device> tape{attached_device("qmt-tape-" + std::to_string(made), QDE_KIND_TAPE,
                                               {{h.get(), "nrst0a"}})};
        s->data = conn;
        s->device = tape.get();
        s->attachment = tape->attachments;
        conn->data.state = NP_STATE_HALTED;
        // Tells the session that the server won't close the image with a filemark of its own,
        // which leaves it to qtarndmp__stop_data().
        conn->id.server_writes_closing_fm = 0;
        session.shm = c.database;
        session.sections.clear();
        if (c.section_oid != 0) session.sections.push_back({3, c.section_oid, 0});
        kd::qtar::archive_state().ndmp_wrote_filemark = false;

        ASSERT_EQ(qtarndmp__stop_data(nullptr), 0) << g_out_session;
        EXPECT_EQ(count_reaching("request 0x407", 1), 1); // DATA_STOP
        // Copied after the stop request has shown up. The requests that must come before it are
        // therefore in the copy too, and their positions can be compared.
        const std::string out = active->output();
        EXPECT_EQ(count("tape mtio op 5 count 1"), c.marks) << out;
        EXPECT_EQ(s->image_data, c.database ? 1 : 0);
        EXPECT_EQ(kd::qtar::archive_state().ndmp_wrote_filemark, c.database);
        if (c.sent != nullptr) {
            ASSERT_NE(out.find(c.sent), std::string::npos) << out;
            // The required order is filemark, section oid, stop. The image must be closed on tape
            // and its section told while the data service can still be spoken to.
            EXPECT_LT(out.find("tape mtio op 5"), out.find(c.sent));
            EXPECT_LT(out.find(c.sent), out.find("request 0x407"));
        } else {
            EXPECT_EQ(count("sectionoid"), 0) << out;
        }
        int err = 0;
        qnp__disconnect(&conn, QNP_DISC_GO_ON, &err);
        s->mover = s->data = nullptr;
    }
    session.shm = false;
    session.sections.clear();
    kd::qtar::archive_state().ndmp_wrote_filemark = false;
}

TEST_F(NdmpSession, KeptBulkFilesStayAtExit)
{
    kd_test::ScratchDir dir;
    qtarndmp_session *s = qtarndmp__session();
    qtarndmp_fh_config config{};
    config.temp_dir = dir.path().c_str();
    config.index = 1;
    s->fh = qtarndmp__fh_create(&config);
    ASSERT_EQ(qtarndmp__fh_add_dir(s->fh, ".", 2, 2), 0);
    const std::string name = qtarndmp__fh_file_name(s->fh, QTARNDMP_FILE_DIR);
    s->keep_files = 1;
    // There are no connections in this session, so the clean-up also has to cope with a null mover
    // and data.
    qtarndmp__cleanup(0);
    EXPECT_EQ(access(name.c_str(), F_OK), 0);
    EXPECT_FALSE(said("deleted"));
    // With keep_files set the clean-up leaves the store in the session, so the test frees it and
    // clears the pointer before TearDown resets the session.
    qtarndmp__fh_destroy(s->fh);
    s->fh = nullptr;
}

TEST_F(NdmpSession, UserInfoWithoutDomainEntriesHasTwoTexts)
{
    qus_user user{};
    std::snprintf(user.unix_name, sizeof user.unix_name, "u");
    std::snprintf(user.unix_group, sizeof user.unix_group, "g");
    qtarndmp_session *s = qtarndmp__session();
    s->debug = 1;
    int err = 0;
    ASSERT_TRUE(qtarndmp__user_info(&user, &err)) << err;
    ASSERT_NE(s->credentials, nullptr);
    EXPECT_EQ(s->credentials->count, 2);
    EXPECT_TRUE(said("    SUUI: user info u/g, ?\?/?\?\n")) << g_out_session;

    // A password that cannot be deciphered leaves no list.
    tx_text_list *domains = nullptr;
    // A domain entry takes three texts in a row: the domain, the user and the password. The last
    // one here can't be deciphered.
    for (const char *t : {"CORP", "jd", "not hex at all"})
        ASSERT_TRUE(tx__add_to_text_list(&domains, t, 0, &err));
    user.domains = domains;
    user.flags = QUS_FLAG_WALLET_PASSWORDS;
    // The list from the first call is dropped first, so that the null checked below proves that
    // the failed call left none behind.
    qtarndmp__free_credentials();
    EXPECT_FALSE(qtarndmp__user_info(&user, &err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(s->credentials, nullptr);
    // The list was lent to the user record, and the test remains its owner even after the failed
    // call.
    tx__free_text_list(&domains);
}

TEST_F(NdmpSession, TapeWritesGoThroughTheMover)
{
    qtarndmp_session *s = with_mover({});
    std::vector<char> block(65536, 'k');
    EXPECT_EQ(qtarndmp__tape_write(block.data(), static_cast<int>(block.size())), 65536);
    EXPECT_EQ(s->exit_status, 0);

    // Without a mover connection the write fails with its status.
    s->mover = nullptr;
    // The failure is reported twice: as -1 to the caller and as 97 in exit_status. Only the
    // session's pointer was cleared, so conn is still there for the fixture to close.
    EXPECT_EQ(qtarndmp__tape_write(block.data(), 512), -1);
    EXPECT_EQ(s->exit_status, 97);
    EXPECT_TRUE(said("ntw NDMP tape write operation failed - ")) << g_out_session;
}

TEST_F(NdmpSession, TheBlockBeforeABackupEndsInAPadEntry)
{
    kd_test::ScratchDir dir;
    const std::string image = dir.path() + "/image";
    int err = 0;
    const int handle = wst__open(nullptr, image.c_str(), O_RDWR | O_CREAT, &err);
    ASSERT_GE(handle, 0) << err;
    qtar_buffer_setup setup{};
    setup.handle = handle;
    setup.display = image.c_str();
    // A blocking factor of 20 makes one block of 10240 bytes, which is the whole image expected at
    // the end.
    setup.factor = setup.write_factor = 20;
    qtar__buffer_open(&setup);
    for (int i = 0; i < 3; i++) {
        char *r = qtar__next_record();
        ASSERT_NE(r, nullptr);
        std::memset(r, 'r', 512);
        // The argument points at the last byte of the used record and not past it. Three records
        // are taken this way, leaving the block partly filled.
        qtar__use_records(r + 511);
    }
    ASSERT_EQ(qtarndmp__pad_block(), 0);
    // Closing the buffer comes before reading the file back, so that the block is on disk by then.
    qtar__buffer_close();
    wst__close(handle, &err);
    std::string bytes;
    {
        FILE *f = std::fopen(image.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[20 * 512];
        bytes.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    ASSERT_EQ(bytes.size(), 20u * 512);
    // The pad's header is the fourth record, right after the three used ones. In a tar header the
    // mode is at offset 100, the size at 124 and the type at 156, with the numbers in octal. Of 20
    // records, 3 were used and 1 is the header, which leaves 16 for the size: 8192 bytes.
    const char *pad = bytes.data() + 3 * 512;
    EXPECT_STREQ(pad, "###PAD");
    EXPECT_EQ(pad[156], 'U');
    EXPECT_EQ(std::strtol(pad + 100, nullptr, 8) & 07777, 0777);
    // The entry's size covers the block's remaining records.
    EXPECT_EQ(std::strtol(pad + 124, nullptr, 8), 16 * 512);
}

TEST_F(NdmpSession, BackupPreparationMakesThePositionFileOnlyWhenTheTypeHasDirectAccess)
{
    // edcf and pos tell which of the two files must exist afterwards. The position file needs a
    // listed type, attributes that allow it and a nonzero index: with index 0 the message is the
    // same but no file is made. In the last row the block size is refused before either file is
    // created.
    struct Case {
        int server_type;
        bool listed;
        uint32_t attrs;
        int index, block, status;
        bool edcf, pos;
        const char *said;
    } cases[] = {
        {QNP_SERVER_NETAPP, true, 9, 1, 65536, 0, true, true, "    PNPB: saving position data"},
        {QNP_SERVER_NETAPP, true, 5, 1, 65536, 0, true, false,
         "    PNPB: not saving position data"},
        // A version 2 server's attributes are not a list.
        {QNP_SERVER_NETAPP, false, 9, 1, 65536, 0, true, false, "    PNPB: not saving"},
        {QNP_SERVER_NETAPP, true, 9, 0, 65536, 0, true, false, "    PNPB: saving position data"},
        {QNP_SERVER_KELDRIN, true, 9, 1, 65536, 0, false, false, ""},
        {QNP_SERVER_NETAPP, true, 9, 1, 9216, 1, false, false,
         "the minimum blocking factor for NDMP backups is 20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        qtarndmp__reset_session();
        g_out_session.clear();
        qtarndmp_session *s = qtarndmp__session();
        s->data_id.server_type = c.server_type;
        if (c.listed) {
            // Just the presence of a list matters here, so one zeroed element is enough. The
            // type's abilities come from butype_known and butype_attrs, set below.
            s->butypes = static_cast<np_butype *>(mm__malloc("NDMPnp/butype", sizeof(np_butype)));
            *s->butypes = np_butype{};
        }
        s->butype_known = 1;
        s->butype_attrs = c.attrs;
        s->index = c.index;
        s->block_size = c.block;
        EXPECT_EQ(qtarndmp__prepare_backup(), c.status) << g_out_session;
        EXPECT_TRUE(said(c.said)) << g_out_session;
        EXPECT_EQ(s->edcf != nullptr, c.edcf);
        EXPECT_EQ(s->pos != nullptr, c.pos);
        if (s->edcf != nullptr) {
            // The file was just written through the same stream, so its position is at the end and
            // has to go back before anything can be read.
            std::rewind(s->edcf);
            char line[256] = {};
            ASSERT_NE(std::fgets(line, sizeof line, s->edcf), nullptr);
            EXPECT_EQ(std::string(line).rfind("#NDMP environment data container created ", 0), 0u)
                << line;
            EXPECT_NE(std::strstr(line, " UTC\n"), nullptr);
            // A second line exists only when there is a position file; it is the letter p followed
            // by that file's name.
            const bool named = std::fgets(line, sizeof line, s->edcf) != nullptr;
            EXPECT_EQ(named, c.pos);
            if (named) {
                EXPECT_EQ(std::string(line), "p" + std::string(s->pos_name) + "\n");
            }
        }
    }
    qtarndmp__reset_session();
}

TEST_F(NdmpSession, RestoreReportsNameTheUsersFiles)
{
    // The two arrays run in parallel: the name sent to the server at an index belongs to the
    // user's name at the same index.
    const char *const sent[] = {"/vol/a", "/vol/b"};
    const char *const users[] = {"C:/a", "C:/b"};
    struct Case {
        const char *name;
        int error, by_user;
        const char *said;
    } cases[] = {
        {"/vol/a", 0, 0, "    NPLF: log_file \"/vol/a\" - ok (user name \"C:/a\")\n"},
        {"/vol/b", NP_ERR_IO, 0, "couldn't restore C:/b - I/O error"},
        {"/vol/c", NP_ERR_IO, 0, "    NPLF: log_file \"/vol/c\" - I/O error"},
        {"/vol/c", 0, 0, "(user name \"NOT FOUND\")"},
        // Some servers report the name as the user gave it.
        {"C:/b", 0, 1, "    NPLF: log_file \"C:/b\" - ok (user name \"C:/b\")\n"},
    };
    for (const Case &c : cases) {
        g_out_session.clear();
        // The name is looked up among those sent, or among the users' own when by_user is set. If
        // it isn't found, an error is reported under the server's name and a success as NOT FOUND,
        // so an unexpected name never stops the report.
        qtarndmp__log_file(c.name, c.error, sent, users, 2, c.by_user);
        EXPECT_TRUE(said(c.said)) << g_out_session;
    }
}

TEST_F(NdmpSession, AMoverPausedAtEndOfMediumAndWindowContinuesAndIsStopped)
{
    kd_test::ScratchDir dir;
    const std::string tape = dir.path() + "/tape";
    // The numbers are chosen to give two pauses: the early warning after 2 records of 10240 bytes
    // (20480) and the window's end after 3 (30720).
    qtarndmp_session *s = with_mover({"tape-mover=" + tape, "ew=20480"});
    int err = 0;
    ASSERT_TRUE(np__mover_set_record_size(conn->np, 10240, &err)) << std::hex << err;
    ASSERT_TRUE(np__mover_set_window(conn->np, 0, 30720, &err)) << std::hex << err;
    np_addr *addr = nullptr;
    ASSERT_TRUE(np__mover_listen(conn->np, NP_MOVER_BACKUP, NP_ADDR_TCP, &addr, &err))
        << std::hex << err;
    ASSERT_EQ(addr->type, static_cast<uint32_t>(NP_ADDR_TCP));
    ASSERT_EQ(addr->u.tcp.count, 1);
    // This test is the data service: 50000 bytes over the data connection.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Both parts of the address are already in network byte order, as sockaddr_in wants them, so
    // they are copied as bytes without conversion.
    std::memcpy(&to.sin_addr, addr->u.tcp.entries[0].addr.addr, 4); // then the port, big-endian
    std::memcpy(&to.sin_port, addr->u.tcp.entries[0].addr.addr + 4, 2);
    np__free_addr(&addr);
    const int data = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(data, reinterpret_cast<sockaddr *>(&to), sizeof to), 0)
        << std::strerror(errno);
    const std::string bytes(50000, 'd');
    ASSERT_EQ(write(data, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing the socket is what tells the mover that the data has ended; without it the mover
    // would go on waiting for the rest of its fifth record.
    close(data);
    // The tracked state changes when the mover's notification is handled, which happens inside
    // ev__check(). The limit on the rounds turns a missing notification into a failure instead of
    // an endless loop.
    for (int i = 0; i < 500 && conn->mover.state != NP_STATE_PAUSED; i++)
        ev__check(&err);
    ASSERT_EQ(conn->mover.state, NP_STATE_PAUSED);
    EXPECT_EQ(conn->mover.reason, NP_REASON_END_OF_MEDIUM);
    EXPECT_TRUE(printed("mover paused eom at 20480"));

    // Early warning, then the window's end.
    ASSERT_EQ(qtarndmp__continue_mover(), 0);
    // This works only because continuing sets the tracked state away from paused. Otherwise the
    // loop would end at once on the old pause, and the reason below would still be end of medium.
    for (int i = 0; i < 500 && conn->mover.state != NP_STATE_PAUSED; i++)
        ev__check(&err);
    ASSERT_EQ(conn->mover.state, NP_STATE_PAUSED);
    EXPECT_EQ(conn->mover.reason, NP_REASON_END_OF_WINDOW);
    EXPECT_TRUE(printed("mover paused eow at 30720"));
    // The new window continues at the old one's end. Its length is reduced by the offset, so that
    // their sum is the largest 64-bit value and doesn't wrap.
    ASSERT_TRUE(np__mover_set_window(conn->np, 30720, ~uint64_t{0} - 30720, &err))
        << std::hex << err;
    ASSERT_EQ(qtarndmp__continue_mover(), 0);
    ASSERT_TRUE(qtarndmp__await_halt(NP_SERVICE_MOVER, 20));
    np_mover_state final_state{};
    ASSERT_EQ(qtarndmp__stop_mover(&final_state), 0) << g_out_session;
    // 50000 bytes make 4 full records (40960) and 9040 bytes more, which fill a fifth record up to
    // 10240 with padding. The tape file therefore has 51200 bytes.
    EXPECT_EQ(final_state.record_number, 5u);
    EXPECT_EQ(s->final_mover.state, NP_STATE_HALTED);
    EXPECT_EQ(conn->mover.state, NP_STATE_IDLE);
    np__free_addr(&final_state.address);
    // Five records, the last one padded.
    struct stat st {
    };
    ASSERT_EQ(stat(tape.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5 * 10240);
}

TEST_F(NdmpSession, TrackedStatesChangeOnlyFromTheExpectedOne)
{
    qtarndmp_session *s = with_mover({});
    s->data = conn;
    // The state comes first and the reason second. A reason other than 1 is put in so that the
    // check below can see it being replaced along with the state.
    conn->mover = {NP_STATE_PAUSED, NP_REASON_END_OF_WINDOW};
    EXPECT_EQ(qtarndmp__test_and_set_state(NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_STATE_ACTIVE), 1);
    EXPECT_EQ(conn->mover.state, NP_STATE_ACTIVE);
    EXPECT_EQ(conn->mover.reason, 1);
    // A notification changed it meanwhile.
    EXPECT_EQ(qtarndmp__test_and_set_state(NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_STATE_ACTIVE), 0);
    // The first call already made the state active, so expecting paused fails with 0 and leaves
    // the state alone. The caller learns from this that its view was out of date.
    EXPECT_TRUE(
        said("    TSQS: mover state just changed (via NOTIFY message) from paused to active"))
        << g_out_session;
    EXPECT_EQ(qtarndmp__test_and_set_state(NP_SERVICE_DATA, NP_STATE_IDLE, NP_STATE_ACTIVE), 1);
    // An unknown service gets a negative result, which callers can tell from both 1 (changed) and
    // 0 (not as expected).
    EXPECT_EQ(qtarndmp__test_and_set_state(7, NP_STATE_IDLE, NP_STATE_ACTIVE), -93);
    EXPECT_TRUE(said("bad object type 7 passed to TSQS (internal error)\n"));
}

TEST_F(NdmpSession, StatisticsBecomeTheSessionsCounters)
{
    np_stat_record r{};
    // Each counter gets a different value, so a mix-up of indexes would show: files must come from
    // index 3 (103) and file kilobytes from index 12 (112).
    for (int i = 0; i < 13; i++)
        r.counters[i] = 100 + i;
    r.values[0] = 0;
    r.values[1] = 3;
    // The amount is in bytes. The session keeps it as it is, 2097152, while the message divides by
    // 1024 and prints 2048.
    r.extra[0] = 2048 * 1024;
    qtarndmp_session *s = qtarndmp__session();
    std::snprintf(s->job_id, sizeof s->job_id, "job-7");
    // The record is passed by value and the connection is null: the counters go into the process's
    // session, not into anything tied to a connection.
    qtarndmp__kdn_stats_cb(nullptr, r);
    EXPECT_EQ(s->stats[QTARNDMP_ST_FILES], 103u);
    EXPECT_EQ(s->stats[QTARNDMP_ST_FILE_KBYTES], 112u);
    EXPECT_EQ(s->stats[QTARNDMP_ST_ERRORS], 3u);
    EXPECT_EQ(s->stats[QTARNDMP_ST_BYTES_WRITTEN], 2048u * 1024);
    EXPECT_EQ(s->progress_due, 1);
    EXPECT_TRUE(
        said("    QTOS: received kdn_stats message for job job-7, kbytes 2048, nfiles 103\n"))
        << g_out_session;
}

} // namespace
