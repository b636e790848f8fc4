// lsdaemon and ctldaemon by kdtool's real command line: the real kdserviced
// of a one-host domain runs two background kdtool servers, the daemons it
// lists; hostb names the same host by its loopback address, nas is an NDMP
// server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_background_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Lists and controls two background kdtool servers that SetUp starts, finding them by component
// name, process ID or host. SetUp first learns the host's own name, then adds two more hosts, and
// then launches the servers, keeping the key and process ID of each. The tests build their
// expected text from these values, as they differ from run to run. The key is what tells the two
// servers apart in the listing's qualifier.
class Daemons : public kd_test::Background
{
  protected:
    void SetUp() override
    {
        Background::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it is checked
        // before the domain is used.
        if (HasFatalFailure()) return;
        ToolRun me = admin({"lshost"});
        // The name runs up to the first colon, blank or line end. It is read before any host is
        // added, while the listing holds just the one host.
        host = me.output.substr(0, me.output.find_first_of(": \n"));
        ASSERT_FALSE(host.empty()) << me.output;
        for (const std::vector<std::string> &mk :
             {std::vector<std::string>{"mkhost", "--nocomm", "--ip", "127.0.0.1", "hostb"},
              std::vector<std::string>{"mkhost", "--nocomm", "--access", "ndmp", "--ip",
                                       "127.0.0.2", "nas"}}) {
            ToolRun r = admin(mk);
            ASSERT_EQ(r.status, 0) << r.output;
        }
        // Looping over the addresses lets one body fill both keys, and comparing the address picks
        // the matching process ID. The port is required by the call but not used.
        for (std::string *key : {&first, &second}) {
            *key = launch();
            ASSERT_FALSE(key->empty());
            int port = 0;
            ASSERT_TRUE(server_of(*key, key == &first ? &first_pid : &second_pid, &port));
        }
    }
    std::string host, first, second;
    int first_pid = 0, second_pid = 0;
};

// The listing's forms, background servers shown only with --all, two
// hosts, and selectors that match nothing.
TEST_F(Daemons, ListingShowsTheHostsDaemons)
{
    const std::string header = "Process  Daemon/                        Listen\n"
                               "     ID  Service      State               port  Qualifier\n";
    // Without --all the command succeeds but leaves the background servers out, so the key must
    // not appear.
    ToolRun plain = admin({"lsdaemon"});
    EXPECT_EQ(plain.status, 0) << plain.output;
    EXPECT_FALSE(has(plain.output, first)) << plain.output;
    ToolRun all = admin({"lsdaemon", "--all"});
    // A search backwards from position 0 can match at the start alone, so the test is "begins
    // with"; the same form is used below.
    EXPECT_EQ(all.output.rfind(header, 0), 0u) << all.output;
    char row[160];
    // The process ID is right-aligned in seven columns, under the seven characters of "     ID",
    // and the name and state are padded to the widths of their columns.
    std::snprintf(row, sizeof row, "%7d  %-12s %-18s", first_pid, "kdtool", "normal");
    EXPECT_TRUE(has(all.output, row)) << all.output;
    EXPECT_TRUE(has(all.output, "  --key " + first + "\n")) << all.output;
    EXPECT_TRUE(has(all.output, "  --key " + second + "\n")) << all.output;
    // With the header gone and one process selected, the row itself must be the first thing
    // printed.
    ToolRun bare = admin({"lsdaemon", "--all", "--noheader", std::to_string(first_pid)});
    EXPECT_EQ(bare.status, 0) << bare.output;
    EXPECT_EQ(bare.output.rfind(row, 0), 0u) << bare.output;
    EXPECT_EQ(admin({"lsdaemon", "--all", "--short", std::to_string(second_pid)}).output,
              "kdtool\n");
    ToolRun long_form = admin({"lsdaemon", "--all", "--long", std::to_string(first_pid)});
    EXPECT_EQ(long_form.output.rfind("Process ID:             " + std::to_string(first_pid) +
                                         "\n    Daemon/Service:         kdtool\n"
                                         "    State:                  normal\n",
                                     0),
              0u)
        << long_form.output;
    EXPECT_TRUE(has(long_form.output, "    Qualifier:              --key " + first + "\n"))
        << long_form.output;

    const std::string pid = std::to_string(first_pid);
    // Both names lead to the same machine, so the one process ID is found under each. More than
    // one host adds a heading per host and indents the listing by four. The hosts are separated by
    // a comma here and by a blank in the long form below.
    ToolRun two = admin({"lsdaemon", "--all", "--host", host + ",hostb", pid});
    EXPECT_EQ(two.status, 0) << two.output;
    EXPECT_EQ(two.output.rfind(host + ":\n    Process  Daemon/", 0), 0u) << two.output;
    EXPECT_TRUE(has(two.output, "\nhostb:\n    Process  Daemon/")) << two.output;
    ToolRun two_long = admin({"lsdaemon", "--all", "--long", "--host", host + " hostb", pid});
    EXPECT_TRUE(has(two_long.output, "Host:                   hostb\n    Process ID:"))
        << two_long.output;

    EXPECT_TRUE(has(admin({"help", "lsdaemon"}).output, "Usage: lsdaemon [--all | -a]"));
    EXPECT_TRUE(has(admin({"help", "ctldaemon"}).output, "Usage: ctldaemon --command | -c"));

    // The rows fail in different ways: a word that is no component name, a process that is no
    // daemon, a component that is not running, a host reached only by NDMP, and a host that is
    // unknown. The last text is just the start of its message.
    struct Case {
        std::vector<std::string> words;
        std::string output;
    } cases[] = {
        {{"lsdaemon", "xyz"}, "Error: invalid Keldrin component name, xyz.\n"},
        {{"lsdaemon", "99999"}, "Error: process 99999 is not running a Keldrin daemon on " + host +
                                    ", or the\n       daemon was started manually.\n"},
        {{"lsdaemon", "kdixd"},
         "Error: kdixd is not running on " + host + ", or was started manually.\n"},
        {{"lsdaemon", "--host", "nas"},
         "Error: nas is accessed only via NDMP; no Keldrin daemons run there.\n"},
        {{"lsdaemon", "--host", "nosuch"}, "Error: can't lookup host \"nosuch\""},
    };
    for (const Case &c : cases) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, 1) << c.words.back();
        EXPECT_TRUE(has(r.output, c.output)) << r.output;
    }
    // In gui mode the message is joined into one line, where the plain form above breaks after "or
    // the".
    ToolRun gui = admin({"-g", "lsdaemon", "99999"}, "pw\n");
    EXPECT_EQ(gui.status, 1);
    EXPECT_TRUE(has(gui.output, "on " + host + ", or the daemon was started manually.\n"))
        << gui.output;
}

// ctldaemon: the refusals, and CTL_DBMODE to every instance a component
// selector names.
TEST_F(Daemons, ControlReachesEveryNamedDaemon)
{
    // A missing, unknown or repeated command is refused, even when the repeat is the same word.
    // Other rows pair a known command with a daemon it does not apply to, with a selector that
    // finds nothing, or with no selector at all.
    struct Refused {
        std::vector<std::string> words;
        std::string output;
    } refused[] = {
        {{"ctldaemon", "kdtool"}, "Error: --command/-c required.\n"},
        {{"ctldaemon", "-c", "bogus", "kdtool"}, "Error: invalid command, bogus.\n"},
        {{"ctldaemon", "-c", "suspend", "kdixd"}, "Error: suspend applies only to kdscheduled.\n"},
        {{"ctldaemon", "-c", "resume", "--host", "hostb"},
         "Error: resume applies only to administrative server.\n"},
        {{"ctldaemon", "-c", "dump", "99999"},
         "Error: no Keldrin daemon found running in process 99999 on " + host + ".\n"},
        {{"ctldaemon", "-c", "dump", "kdixd"}, "Error: no kdixd found running on " + host + ".\n"},
        {{"ctldaemon", "-c", "dump"}, "Error: no daemons/services selected.\n"},
        {{"ctldaemon", "-c", "dump", "-c", "dump", "kdtool"},
         "Error: only one command is permitted.\n"},
    };
    for (const Refused &c : refused) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_TRUE(has(r.output, c.output)) << r.output;
    }

    const std::string info = "Info: connecting to kdtool on " + host + ".\n";
    // The -v option prints a line for each daemon reached. The name kdtool matches both servers,
    // so the line must come exactly twice.
    ToolRun both = admin({"ctldaemon", "-c", "debugon", "-v", "kdtool"});
    EXPECT_EQ(both.status, 0) << both.output;
    EXPECT_EQ(both.output, info + info);
    // A process ID narrows the command to one server, so the same line comes once.
    ToolRun one = admin({"ctldaemon", "-c", "reinit", "-v", std::to_string(second_pid)});
    EXPECT_EQ(one.status, 0) << one.output;
    EXPECT_EQ(one.output, info);
    // The servers still serve (in gui mode, as --key runs).
    EXPECT_EQ(via(first, {"lshost"}).output, admin({"-g", "lshost"}, "pw\n").output);
}

} // namespace
