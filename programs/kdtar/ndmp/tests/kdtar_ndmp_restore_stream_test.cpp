// The restore side of the test NDMP server: a tape image written by GNU tar
// comes back through the mover and the data service into a directory equal
// to its source.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/messaging/message_output.h"
#include "platform/events/event_manager.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_restore.h"
#include "programs/kdtar/ndmp/tests/edcf_tree_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Restores GNU tar images through a test NDMP server and compares the resulting directory with the
// source. The first test drives the mover and data service step by step; the next two let the tree
// restore and the KDN restore do it from a prepared session; the last one checks just the planned
// names and sends no data. In all of them the mover must listen before the data service can
// connect, because listening yields the address. Messages printed on the way are collected in this
// string, and the server's own output shows the order and the environment it received.
std::string g_out_restore_stream;

void quiet_restore_stream(int, const char *format, va_list args)
{
    // A message longer than 4095 characters is cut, which is enough for the texts searched for
    // here.
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_restore_stream += buf;
}

class NdmpRestoreStream : public kd_test::NdmpInterface
{
  protected:
    void SetUp() override
    {
        NdmpInterface::SetUp();
        cvtermio_set_vprintf_func(quiet_restore_stream);
    }
    void TearDown() override
    {
        // The options are a local variable of the test, so the global session must not keep
        // pointing at them once the test has returned.
        kd::qtar::session().opts = nullptr;
        qtarndmp__reset_session();
        cvtermio_set_vprintf_func(nullptr);
        NdmpInterface::TearDown();
    }

    // A new session over drive, whose mover and data service are both
    // the connection's, for an image of backup type butype.
    void begin_session(qde_device *drive, const char *butype)
    {
        // The reset comes first, or it would wipe the fields set below.
        qtarndmp__reset_session();
        qtarndmp_session *s = qtarndmp__session();
        s->device = drive;
        s->attachment = drive->attachments;
        // One connection serves as both ends, so a halt has to be awaited for the mover and the
        // data service separately.
        s->mover = s->data = conn;
        s->conn_type = NP_ADDR_TCP;
        s->data_id = conn->id;
        std::snprintf(s->butype, sizeof s->butype, "%s", butype);
    }
};

int sh(const std::string &command)
{
    return std::system(command.c_str());
}

// A source tree and its image on the virtual tape, as GNU tar writes it.
void make_image(const std::string &src, const std::string &tape)
{
    // The tree covers what a restore can get wrong: a small file, 300000 random bytes that need at
    // least 30 tape records of 10240, a directory with an unusual mode, and a symbolic link. The
    // archive is made from "." so its member names are relative and can be unpacked under another
    // directory.
    ASSERT_EQ(sh("mkdir -p " + src + "/home/a/deep && printf 'one\\n' > " + src +
                 "/home/a/f1 && head -c 300000 /dev/urandom > " + src +
                 "/home/a/deep/big && chmod 0751 " + src + "/home/a/deep && ln -s f1 " + src +
                 "/home/a/link && tar -cf " + tape + " -C " + src + " ."),
              0);
}

TEST_F(NdmpRestoreStream, TapeImageComesBackThroughMoverAndDataService)
{
    kd_test::ScratchDir dir;
    const std::string src = dir / "src", dest = dir / "dest", tape = dir / "tape";
    make_image(src, tape);
    ASSERT_EQ(sh("mkdir " + dest), 0);
    start({"tape-mover=" + tape});
    kd_test::Owned<qho_host> h{ndmp_host("restore-mover")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(h.get(), 0, &conn, &err)) << std::hex << err;
    // 10240 bytes is the record size GNU tar writes by default, 20 blocks of 512, so the mover
    // reads the image in the records it was written in.
    ASSERT_TRUE(np__mover_set_record_size(conn->np, 10240, &err)) << std::hex << err;
    np_addr *addr = nullptr;
    ASSERT_TRUE(np__mover_listen(conn->np, NP_MOVER_RECOVER, NP_ADDR_TCP, &addr, &err))
        << std::hex << err;
    ASSERT_TRUE(np__data_connect(conn->np, addr, &err)) << std::hex << err;
    // The address was allocated by the listen call and is not needed once the data service has
    // connected.
    np__free_addr(&addr);
    np_rname *names = nullptr;
    ASSERT_TRUE(np__add_rname(&names, "/", dest.c_str(), "", "", 0, 0));
    // Set before the start, so that a halt reported while the start is running is not overwritten
    // with the active state afterwards.
    conn->data.state = NP_STATE_ACTIVE;
    const bool started = np__data_start_recover(conn->np, "dump", nullptr, names, nullptr, &err);
    np__free_rname_list(&names);
    ASSERT_TRUE(started) << std::hex << err;
    // The number of event checks is bounded, so a server that stalls fails the assertion below
    // instead of hanging the test. Both services have to halt, and either may do so first.
    for (int i = 0;
         i < 3000 && (conn->data.state != NP_STATE_HALTED || conn->mover.state != NP_STATE_HALTED);
         i++)
        ev__check(&err);
    ASSERT_EQ(conn->data.state, NP_STATE_HALTED) << server.output();
    EXPECT_EQ(conn->mover.state, NP_STATE_HALTED);
    EXPECT_NE(server.output().find("data tar status 0"), std::string::npos) << server.output();
    // Without --no-dereference, diff would follow the link and accept a plain copy of its target.
    EXPECT_EQ(sh("diff -r --no-dereference " + src + " " + dest), 0);
    // diff does not compare modes, so the directory's 0751 is checked on its own.
    EXPECT_EQ(sh("test \"$(stat -c %a " + dest + "/home/a/deep)\" = 751"), 0);
}

// The restore of one EDCF tree over the session's mover and data service:
// the name restored elsewhere reaches the data service as its destination.
TEST_F(NdmpRestoreStream, TreeRestoreRunsTheRequestsInOrder)
{
    kd_test::ScratchDir dir;
    const std::string src = dir / "src", dest = dir / "dest", tape = dir / "tape";
    make_image(src, tape);
    ASSERT_EQ(sh("mkdir " + dest), 0);
    start({"tape-mover=" + tape});
    kd_test::Owned<qho_host> h{ndmp_host("restore-tree")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(h.get(), 0, &conn, &err)) << std::hex << err;
    kd_test::Owned<qde_device> drive{
        attached_device("restore-drive", QDE_KIND_TAPE, {{h.get(), "nrst0a"}})};
    ASSERT_NE(drive.get(), nullptr);
    begin_session(drive.get(), "dump");
    // The first size is 0, meaning not known, so the second one, 10240, is used.
    qtarndmp__set_record_size(0, 10240);
    qtarndmp__restore_state()->current_block = 5;

    // The strings are not const because the name entry takes pointers to writable text; they have
    // to outlive the restore call.
    std::string name = "/vol/vol0/home", as = dest + "/home";
    qtar_name entry{};
    entry.name = name.data();
    entry.restore_as = as.data();
    qtar_options opts{};
    opts.names = &entry;
    kd::qtar::session().opts = &opts;
    // The data service's complaint about a name it was sent names the
    // user's path.
    qtarndmp__set_restore_monitor([] {
        // The lambda captures nothing, as a plain function pointer requires, and so takes all it
        // needs from the global session.
        const qtarndmp_session *m = qtarndmp__session();
        // The service knows the file as /home, the name it was sent. The session's parallel lists
        // of sent and user names lead back to /vol/vol0/home, which the message is expected to
        // show.
        qtarndmp__log_file("/home", NP_ERR_IO, m->restore_sent, m->restore_users, m->restore_count,
                           0);
        // The monitor removes itself, so the later restore calls in this test do not run it again.
        qtarndmp__set_restore_monitor(nullptr);
        // The loop has no limit of its own: it goes on until the data service has halted.
        while (!qtarndmp__await_halt(NP_SERVICE_DATA, 1)) {
        }
        qtarndmp__await_halt(NP_SERVICE_MOVER, 30);
        np_mover_state last{};
        const int st = qtarndmp__stop_data(nullptr) + qtarndmp__stop_mover(&last);
        // Stopping the mover can leave an address in the state it returns, and the caller has to
        // free it.
        np__free_addr(&last.address);
        return st;
    });
    // Two trees are in the list but the name lies in the first alone, so the second must be passed
    // over without turning the result into a failure.
    kd_test::EdcfTrees trees(kd_test::edcf_tree_text("/vol/vol0", 0) +
                             kd_test::edcf_tree_text("/vol/vol9", 0));
    const qtarndmp_edcf_tree &tree = *trees;
    ASSERT_EQ(qtarndmp__restore(&tree), 0) << server.output();
    EXPECT_NE(g_out_restore_stream.find("couldn't restore /vol/vol0/home - "), std::string::npos)
        << g_out_restore_stream;
    EXPECT_NE(server.output().find("data tar started " + dest), std::string::npos)
        << server.output();
    // The requested path was dest/home, yet the comparison is with dest: the service unpacks the
    // image, which itself contains home, in the parent directory.
    EXPECT_EQ(sh("diff -r --no-dereference " + src + " " + dest), 0);
    // Mover set-up, listen, data connect, then the start.
    const std::string out = server.output();
    // A line that is not found gives npos, the largest value, so asserting that the last one
    // exists is enough: a missing earlier line makes one of the comparisons fail.
    size_t size = out.find("mover record size 10240"), listen = out.find("mover listen mode 1"),
           connect = out.find("data connected"), started = out.find("data tar started");
    ASSERT_NE(started, std::string::npos);
    EXPECT_LT(size, listen);
    EXPECT_LT(listen, connect);
    EXPECT_LT(connect, started);

    // Nothing asked for lies in any tree.
    std::string outside = "/vol/vol7/x";
    // The options still point at this entry, so changing its name changes what the next call is
    // asked for.
    entry.name = outside.data();
    // Status 2 is for names that match no tree, 6 for a call with no tree list.
    EXPECT_EQ(qtarndmp__restore(&tree), 2);
    EXPECT_EQ(qtarndmp__restore(nullptr), 6);
}

// A KDN image in one operation: the BEGINTREE groups of the names, and the
// block size and records to skip, reach the data service.
TEST_F(NdmpRestoreStream, KdnRestoreSendsTheNamesAsTreeGroups)
{
    kd_test::ScratchDir dir;
    const std::string src = dir / "src", dest = dir / "dest", tape = dir / "tape";
    make_image(src, tape);
    ASSERT_EQ(sh("mkdir " + dest), 0);
    start({"tape-mover=" + tape});
    kd_test::Owned<qho_host> h{ndmp_host("restore-kdn")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(h.get(), 0, &conn, &err)) << std::hex << err;
    kd_test::Owned<qde_device> drive{
        attached_device("kdn-drive", QDE_KIND_TAPE, {{h.get(), "nrst0a"}})};
    ASSERT_NE(drive.get(), nullptr);
    begin_session(drive.get(), "kdtar");
    // The first size is nonzero and wins over the second. The service is told it in units of 1024,
    // so 10240 must arrive as DATA_BLOCK_SIZE=10.
    qtarndmp__set_record_size(10240, 65536);
    qtarndmp__set_skip_records(3);
    qtarndmp__restore_state()->current_block = 1;

    std::string first = "/home", second = "/etc";
    qtar_name b{};
    b.name = second.data();
    qtar_name a{};
    a.name = first.data();
    a.restore_as = const_cast<char *>(dest.c_str());
    // The list is /home followed by /etc. The first has a destination of its own and the second
    // none, and both names have to arrive.
    a.next = &b;
    ASSERT_EQ(qtarndmp__kdn_restore(&a), 0) << server.output();
    EXPECT_EQ(sh("diff -r --no-dereference " + src + " " + dest), 0);
    const std::string out = server.output();
    // The newline added to the search text keeps a value such as 10 from also matching 102.
    for (const std::string line : {"data env NAME=/home", "data env NAME=/etc",
                                   "data env DATA_BLOCK_SIZE=10", "data env SKIP_RECORDS=3"})
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("data env DATA_ENCRYPT"), std::string::npos);
}

// The identity the session set-up learns from the server decides the
// restore names: a NetApp filer's tree /vol/vol0.
TEST_F(NdmpRestoreStream, ANetAppServerGetsItsRestoreNames)
{
    start({"os=NetApp", "osver=7.3.1"});
    kd_test::Owned<qho_host> h{ndmp_host("filer")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(h.get(), 0, &conn, &err)) << std::hex << err;
    // The rest of the test depends on the type learned from the server's answer, so a wrong one
    // stops it here.
    ASSERT_EQ(conn->id.server_type, QNP_SERVER_NETAPP);
    qtarndmp__reset_session();
    qtarndmp_session *s = qtarndmp__session();
    s->mover = s->data = conn;
    s->data_id = conn->id;
    std::string name = "/vol/vol0/home/a";
    qtar_name entry{};
    entry.name = name.data();
    // The position is eight bytes, high byte first. Byte 3 is 1 and byte 7 is 2, so the two 32-bit
    // halves are 1 and 2 and fh_info becomes 0x100000002.
    entry.position_len = 8;
    entry.position[3] = 1;
    entry.position[7] = 2;
    entry.inode = 64;
    // The extra line puts LIST_TREES in the environment saved with the tree; the check below is
    // that it is not handed on to the service.
    kd_test::EdcfTrees trees(kd_test::edcf_tree_text("/vol/vol0", 0, "vLIST_TREES=/vol/vol0\n"));
    const qtarndmp_edcf_tree &tree = *trees;
    np_env *env = nullptr;
    np_rname *names = nullptr;
    ASSERT_EQ(qtarndmp__plan_tree(&tree, &entry, &env, &names), 1);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names->original_path, "/home/a");
    EXPECT_STREQ(names->destination_dir, "/vol/vol0/home");
    EXPECT_STREQ(names->new_name, "a");
    EXPECT_EQ(names->fh_info, (uint64_t{1} << 32) | 2);
    const char *v = nullptr;
    EXPECT_TRUE(np__find_env(env, "DIRECT", &v) && std::string(v) == "Y");
    EXPECT_FALSE(np__find_env(env, "LIST_TREES", &v));
    // The plan hands both lists to its caller. The path map is kept separately and needs its own
    // call.
    np__free_env_list(&env);
    np__free_rname_list(&names);
    qtarndmp__free_path_map();
}

} // namespace
