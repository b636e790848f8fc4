// The session's NDMP connection and lsfs by kdtool's real command line
// against the real kdserviced, with NDMP test servers and ndmjob as the
// NDMP hosts' servers.
#include <csignal>
#include <sys/wait.h>

#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/testsupport/kdndmpd_server.h"
#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"
#include "testsupport/outside_program.h"

namespace
{

using kd_test::ToolRun;

// Runs kdtool's lsfs as a separate program and compares its text, character by character where the
// output is predictable, with lines built by the row helpers below. Each test first puts a server
// or an address behind a host name and then runs kdtool once, feeds it a list of commands, or
// drives it through a pipe when servers must change between commands. What the servers print is
// the second source of evidence: counting their request lines shows when a connection was kept,
// closed or made again. The last fixture adds a host record and a user so that kdndmpd can be
// listed like a filer.
const char kNdmpLsfsHeader[] =
    "FS Type  FS Status  Logical Volume  Physical Volume    Total Size    Used "
    "Size  % Full\n";
// The sizes every file system of the test server's list has (1 GiB, a
// quarter used).
const char kSizes[] = "       1.0 GB     256.0 MB    25.0\n";

// A row with both name columns.
std::string row2(const char *logical, const char *physical)
{
    // Names are padded to 16 columns and a longer one pushes the sizes to the right, so the
    // expected rows hold for short names. The fixed text and two padded names take 53 characters,
    // well inside the buffer.
    char b[128];
    std::snprintf(b, sizeof b, "WAFL     online     %-16s %-16s", logical, physical);
    // kSizes ends in a newline, so a row is a complete line and rows can be joined with + to form
    // a whole listing.
    return b + std::string(kSizes);
}
// A row with one name column.
std::string row1(const char *name)
{
    char b[128];
    std::snprintf(b, sizeof b, "WAFL     online     %-16s", name);
    return b + std::string(kSizes);
}

// A line without its line end, as wait_line takes it.
std::string bare(const std::string &line)
{
    // Drops the last character whatever it is, so the argument must be one line with its newline
    // still on. An empty string stays empty, because 0 - 1 wraps to npos.
    return line.substr(0, line.size() - 1);
}

class Lsfs : public kd_test::KdtoolNdmp
{
  protected:
    // kdtool reading lines from a pipe, for tests that act between them.
    bool start_session(kd_test::OutsideProgram &tool)
    {
        // The password is an argument here, which leaves standard input to the commands alone. The
        // environment is handed over at the start, so hosts must be mapped before this call.
        return tool.start(KDTOOL_PROGRAM, {"-u", "op", "-p", "oppw"}, environment());
    }
    // Gives the form a listing has under a "Host name:" title, each line moved in by four spaces.
    static std::string indent(const std::string &lines)
    {
        std::string out;
        size_t at = 0;
        while (at < lines.size()) {
            size_t end = lines.find('\n', at);
            // The count includes the newline: for "ab\ncd\n" the first pass has at 0 and end 2 and
            // takes three characters, and the next starts at 3. The input must end in a newline,
            // since the loop moves on by the position find returns.
            out += "    " + lines.substr(at, end - at + 1);
            at = end + 1;
        }
        return out;
    }
};

// Two commands for one host share a connection, and a command for another host replaces it. The
// proof is in the servers' own output: the first sees one 0x900 request but two 0x105 requests,
// one for each lsfs.
TEST_F(Lsfs, OneConnectionPerSessionAndHost)
{
    kd_test::HelperProcess &a = server("filer", {"fs=vol0:/dev/a"});
    kd_test::HelperProcess &b = server("filer2", {"fs=vol9:/dev/z"});
    kd_test::OutsideProgram tool;
    ASSERT_TRUE(start_session(tool));
    ASSERT_TRUE(tool.write_input("lsfs --host filer\nlsfs --host filer\n"));
    ASSERT_TRUE(tool.wait_line("kd> lsfs --host filer"));
    ASSERT_TRUE(tool.wait_line(bare(row2("vol0", "/dev/a"))));
    ASSERT_TRUE(tool.write_input("lsfs --host filer2\n"));
    ASSERT_TRUE(tool.wait_line(bare(row2("vol9", "/dev/z"))));
    // The first host's connection was closed for the second's, before the
    // session ended.
    EXPECT_TRUE(kd_test::wait_output(a, "served ")) << a.output();
    // The end of input ends the session. The counts below are taken after the exit, when the tool
    // can print nothing more.
    tool.close_input();
    int status = 0;
    ASSERT_TRUE(tool.wait_exit(&status));
    EXPECT_EQ(count(tool.output(), "WAFL     online     vol0"), 2) << tool.output();
    EXPECT_EQ(count(a.output(), "request 0x900 "), 1) << a.output();
    EXPECT_EQ(count(a.output(), "request 0x105 "), 2) << a.output();
    EXPECT_EQ(count(b.output(), "request 0x900 "), 1) << b.output();
}

// A failed connect must not be remembered: both commands try for themselves, so the same error is
// printed twice.
TEST_F(Lsfs, ARefusedConnectIsTriedAgain)
{
    // The port is free and no server is started on it, so the connection is refused at once.
    map("filer", kd_test::free_port());
    ToolRun r = session("lsfs --host filer\nlsfs --host filer\n");
    EXPECT_EQ(count(r.output, "Error: can't connect to NDMP host \"filer\" - "), 2) << r.output;
}

// A connection whose server has died costs one command: that command reports the error, and the
// next one opens a new connection to the server now listening.
TEST_F(Lsfs, AServerStartedAgainIsReachedByTheSecondCommand)
{
    kd_test::HelperProcess &first = server("filer", {"fs=vol0:/dev/a"});
    // The running kdtool keeps the environment it was started with, so the second server has to
    // come up on this same port to be found.
    const int port = kd_test::ndmp_test_server_port(first);
    kd_test::OutsideProgram tool;
    ASSERT_TRUE(start_session(tool));
    ASSERT_TRUE(tool.write_input("lsfs --host filer\n"));
    ASSERT_TRUE(tool.wait_line(bare(row2("vol0", "/dev/a"))));
    // SIGKILL leaves the server no chance to end the conversation, so the tool learns of it when
    // it next uses the connection. The wait that follows makes sure the process is gone before its
    // port is taken again.
    first.signal(SIGKILL);
    int status = 0;
    first.wait_exit(&status);
    kd_test::HelperProcess again;
    ASSERT_TRUE(
        again.start(kd_test::kNdmpTestServer, {"fs=vol1:/dev/b", "port=" + std::to_string(port)}));
    // Without this wait the next command could run before the port is listening, and the test
    // would see a refused connect instead of a lost connection.
    ASSERT_TRUE(again.wait_ready());
    ASSERT_TRUE(tool.write_input("lsfs --host filer\n"));
    // This command still runs on the dead server's connection; the new server is not asked, as the
    // single 0x900 request counted at the end confirms.
    ASSERT_TRUE(tool.wait_line("Error: can't get file system information for host \"filer\" -"));
    ASSERT_TRUE(tool.write_input("lsfs --host filer\n"));
    ASSERT_TRUE(tool.wait_line(bare(row2("vol1", "/dev/b")))) << tool.output();
    tool.close_input();
    ASSERT_TRUE(tool.wait_exit(&status));
    EXPECT_EQ(count(again.output(), "request 0x900 "), 1) << again.output();
}

// The fs option lists logical:physical pairs, and either side may be empty. With
// "vol0:/dev/a,:/dev/b" one logical name is missing but both physical ones are there, so the short
// form prints /dev/a and /dev/b. With "vol0:,:/dev/b" neither kind is complete, so logical names
// are used and the second line is blank.
TEST_F(Lsfs, NameChoiceAndForms)
{
    // The args follow "lsfs --host filer", and output is the complete text expected, errors
    // included.
    struct Case {
        std::string fs;
        std::vector<std::string> args;
        int status;
        std::string output;
    } cases[] = {
        // Every file system has a logical name: listed by it.
        {"fs=vol0:/dev/a,vol1:/dev/b",
         {},
         0,
         kNdmpLsfsHeader + row2("vol0", "/dev/a") + row2("vol1", "/dev/b")},
        {"fs=vol0:/dev/a,vol1:/dev/b", {"-s"}, 0, "vol0\nvol1\n"},
        // Some logical names, every physical one: by physical name.
        {"fs=vol0:/dev/a,:/dev/b", {"--short"}, 0, "/dev/a\n/dev/b\n"},
        {"fs=vol0:/dev/a,:/dev/b", {"-L", "-s"}, 0, "vol0\n\n"},
        // Some of each: logical.
        {"fs=vol0:,:/dev/b", {"-s"}, 0, "vol0\n\n"},
        {"fs=vol0:,:/dev/b", {"--noheader"}, 0, row2("vol0", "") + row2("", "/dev/b")},
        // Logical names alone: one name column.
        {"fs=vol0:,vol1:",
         {},
         0,
         "FS Type  FS Status  Logical Volume     Total Size    Used Size  % Full\n" + row1("vol0") +
             row1("vol1")},
        {"fs=:/dev/a",
         {"-P"},
         0,
         "FS Type  FS Status  Physical Volume    Total Size    Used Size  % Full\n" +
             row1("/dev/a")},
        {"fs=:,:", {}, 1, "Error: no logical or physical device names were reported.\n"},
        // Names not found are reported after the others; the status stays.
        {"fs=vol0:/dev/a,vol1:/dev/b",
         {"vol1", "x", "vol0", "y"},
         0,
         kNdmpLsfsHeader + row2("vol1", "/dev/b") + row2("vol0", "/dev/a") +
             "Error: logical volume \"x\" not found on host \"filer\".\n"
             "Error: logical volume \"y\" not found on host \"filer\".\n"},
        {"fs=vol0:/dev/a",
         {"-P", "-s", "vol0"},
         0,
         "Error: physical volume \"vol0\" not found on host \"filer\".\n"},
        {"fs=none", {}, 0, "Info: no file systems reported for host \"filer\".\n"},
        {"fs=vol0:/dev/a",
         {"--long", "--short"},
         1,
         "Error: specify only one of --long, --short.\n"},
        {"fs=vol0:/dev/a",
         {"--long"},
         0,
         "vol0:\n"
         "    Physical device:        /dev/a\n"
         "    File system type:       WAFL\n"
         "    File system status:     online\n"
         "    Total space:                  1.0 GB\n"
         "    Used space:                 256.0 MB\n"
         "    Available space:            768.0 MB\n"
         "    Total inodes:              1,000,000\n"
         "    Used inodes:                   1,234\n"
         "    Environment variable:   A              1\n"
         "                            B              2\n"},
        {"fs=:/dev/a",
         {"--long"},
         0,
         "/dev/a:\n"
         "    File system type:       WAFL\n"
         "    File system status:     online\n"
         "    Total space:                  1.0 GB\n"
         "    Used space:                 256.0 MB\n"
         "    Available space:            768.0 MB\n"
         "    Total inodes:              1,000,000\n"
         "    Used inodes:                   1,234\n"
         "    Environment variable:   A              1\n"
         "                            B              2\n"},
    };
    // Each case puts a new server behind the same host name, so no list or connection carries over
    // from the case before.
    for (const Case &c : cases) {
        server("filer", {c.fs});
        std::vector<std::string> words{"lsfs", "--host", "filer"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        ToolRun r = command(words);
        EXPECT_EQ(r.status, c.status) << c.fs << ' ' << words.back() << '\n' << r.output;
        EXPECT_EQ(r.output, c.output) << c.fs << ' ' << words.back();
    }
}

// Covers the exit status and layout when several hosts are named: one failing host makes the
// status 1, yet the hosts after it are still listed.
TEST_F(Lsfs, SeveralHostsAndTheGuiForm)
{
    server("filer", {"fs=:,:"});
    server("filer2", {"fs=vol9:/dev/z"});
    // The host filer is named twice but has one block in the expected output. Its error line
    // starts at the margin, while the listing of filer2 is indented.
    ToolRun r = command({"lsfs", "--host", "filer,filer2", "--host", "filer"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Host filer:\n"
                        "Error: no logical or physical device names were reported.\n"
                        "Host filer2:\n" +
                            indent(kNdmpLsfsHeader + row2("vol9", "/dev/z")));
    // Replaces the nameless file systems, so that both hosts can be listed and the status becomes
    // 0.
    server("filer", {"fs=vol0:/dev/a"});
    // A single argument with names separated by a blank is split just as one with commas is.
    r = command({"lsfs", "-h", "filer filer2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Host filer:\n" + indent(kNdmpLsfsHeader + row2("vol0", "/dev/a")) +
                            "Host filer2:\n" + indent(kNdmpLsfsHeader + row2("vol9", "/dev/z")));
    // Under --gui every environment line is labelled.
    r = kd_test::run_kdtool({"-g", "-u", "op", "lsfs", "--host", "filer", "-l"}, "oppw\n",
                            environment());
    EXPECT_EQ(r.status, 0) << r.output;
    // In a direct run the label stands on the first variable alone and the second line starts with
    // blanks, as the --long cases above show.
    EXPECT_TRUE(has(r.output, "    Environment variable:   A              1\n"
                              "    Environment variable:   B              2\n"))
        << r.output;
}

// No test server is started here: each of these commands ends in an error before any listing.
TEST_F(Lsfs, HostsThatCannotBeListed)
{
    // The lines are fed to one session, so a case can set or unset a variable between commands.
    // The 129 letter name is one over the limit of 128.
    struct Case {
        std::string lines;
        std::string output; // what follows the command's echo
    } cases[] = {
        {"lsfs --host kdhost\n",
         "Error: this command applies only to NDMP accessed hosts and is unavailable\n"
         "       for host \"kdhost\".\n"},
        {"lsfs --host down\n", "Error: host \"down\" is not in service.\n"},
        {"lsfs --host nosuch\n", "Error: can't lookup host \"nosuch\" - "},
        {"lsfs --host " + std::string(129, 'h') + "\n",
         "Error: hostname \"" + std::string(129, 'h') +
             "\" exceeds maximum length of 128 characters.\n"},
        // The host variable is this host's until it is unset.
        {"lsfs --host down\nunset host\nlsfs\n",
         "Error: no host names specified (use either --host or the \"host\" variable).\n"},
        {"set host kdhost\nlsfs\n",
         "Error: this command applies only to NDMP accessed hosts and is unavailable\n"},
    };
    for (const Case &c : cases) {
        ToolRun r = session(c.lines);
        // Looks for a part of the output, because a session also echoes its commands and the
        // lookup error ends in a reason that is left open here.
        EXPECT_TRUE(has(r.output, c.output)) << c.lines << r.output;
    }
}

// A server from another source that reports no file systems: the connection succeeds, so this is
// an Info line with status 0 and not an error.
TEST_F(Lsfs, AgainstNdmjob)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    kd_test::OutsideProgram ndmjob;
    // The port is chosen first because both ndmjob and the host's address mapping need the same
    // number.
    const int port = kd_test::free_port();
    ASSERT_TRUE(kd_test::start_ndmjob(ndmjob, port));
    map("nj", port);
    ToolRun r = command({"lsfs", "--host", "nj"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Info: no file systems reported for host \"nj\".\n");
    ndmjob.close_input();
    int status = 0;
    ndmjob.wait_exit(&status);
}

// This system's own NDMP server in front of the host: kdndmpd of the
// test's installation, reached at the host's address, taking the host's
// NDMP login (a user holding the NDMP server right, checked by the
// administrative server).
class LsfsOwnServer : public Lsfs
{
  protected:
    // The user and the host record have to agree: the host's ndmp_user and ndmp_password are the
    // name and password of the user made here.
    void add_objects() override
    {
        Lsfs::add_objects();
        // A failed ASSERT in the base method returns from that method alone, so the failure must
        // be checked before going on.
        if (HasFatalFailure()) return;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        // The class comes before the user, whose record takes the class's uuid.
        qob_object *users = make_class("ndmpusers", QCL_RIGHT_LISTCONFIG);
        make(QOB_TYPE_USER, "nd", [&](qob_object *o) {
            auto *u = reinterpret_cast<qus_user *>(o);
            u->class_uuid = users->uuid;
            std::strcpy(u->salt, "0A1B2C3D");
            u->flags = QUS_FLAG_PASSWORD | QUS_FLAG_NDMP;
            int e = 0;
            // The hash is computed from the salt, so the salt must already be in the record.
            EXPECT_TRUE(qus__hash_password("ndpw", u->salt, u->hash, &e));
        });
        make(QOB_TYPE_HOST, "own", [&](qob_object *o) {
            auto *r = reinterpret_cast<qho_host *>(o);
            r->roles = QHO_ROLE_CLIENT;
            r->access_mode = QHO_ACCESS_NDMP;
            r->in_service = 1;
            r->ndmp_port = 10000;
            r->ndmp_user = dup("nd");
            r->ndmp_password = dup("ndpw");
            r->preferred_index = QHO_PNI_NONE;
            r->interface_index = QHO_INTERFACE_NONE;
            int e = 0;
            tx__add_to_text_list(&r->ip_names, "127.0.0.12", 0, &e);
        });
        qho__local_teardown(&err);
        qho__term();
    }
};

TEST_F(LsfsOwnServer, TheFileSystemsOfThisMachine)
{
    // Started on the same installation that holds the user, and before the mapping, because its
    // port is known only once it runs.
    kd_test::NdmpdServer ndmpd;
    ASSERT_TRUE(ndmpd.start(KDNDMPD_PROGRAM, inst)) << ndmpd.output();
    env["TBR_MAP_127_0_0_12_10000"] = "127_0_0_1_" + std::to_string(ndmpd.port());
    ToolRun r = command({"lsfs", "--host", "own"});
    EXPECT_EQ(r.status, 0) << r.output << inst.log();
    // Every mounted file system kdndmpd reports is a row; the root file
    // system is always among them.
    EXPECT_TRUE(has(r.output, kNdmpLsfsHeader)) << r.output;
    // The mounts differ from machine to machine, so the rows cannot be compared whole. The blanks
    // around the slash make it a name of its own: a row for /boot does not count as the root.
    bool root = false;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (line.find(" online ") != std::string::npos && line.find(" / ") != std::string::npos)
            root = true;
    EXPECT_TRUE(root) << r.output;
}

} // namespace
