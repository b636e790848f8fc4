// The file browser by kdtool's real command line against the real
// kdserviced: pwd, the browse variables, the refusals of cd, ls and lsbu
// before anything is sent, and live and snapshot browsing of the NDMP test
// server's directories.
#include <string>
#include <vector>

#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"
#include "testsupport/outside_program.h"

namespace
{

using kd_test::ToolRun;

class Browse : public kd_test::KdtoolNdmp
{
};

TEST_F(Browse, PwdVariablesAndRefusalsThatChangeNothing)
{
    const std::string p1023 = "/" + std::string(1022, 'p');
    const std::string p1024 = "/" + std::string(1023, 'p');
    struct Case {
        std::string line;
        std::string answer; // what the line prints (its part that matters)
    };
    const Case cases[] = {
        {"pwd", "No current directory (browsing catalog data)\n"},
        {"pwd -l", "Browsemode:         catalog\nHost:               <Host not set> \n"
                   "Data selector:      latest\nViewmode:           inclusive\n"
                   "Pathname:           <No current directory> \n"},
        {"pwd -s", "No current directory.\n"},
        {"set browsemode live",
         "Error: this variable is read-only; use the \"cd\" command to set it.\n"},
        {"unset cd", "Error: this variable is read-only; use the \"cd\" command to set it.\n"},
        {"set canonical_cd /x",
         "Error: this variable is read-only; use the \"cd\" command to set it.\n"},
        {"set viewmode ex", ""},
        {"show viewmode", "viewmode       exact\n"},
        {"set viewmode sideways", "Error: bad value for variable viewmode, \"sideways\".\n"},
        {"set bd maybe", "Error: incorrect truth value for variable \"browse_debug\".\n"},
        {"set bd yes", ""},
        {"cd -b live -v exact -h filer /vol",
         "Error: a viewmode may be selected only when browsing catalog data.\n"},
        {"cd -b sideways", "Error: bad value for --browsemode, \"sideways\".\n"},
        {"cd -h filer -S a/b /vol/vol0",
         "Error: snapshot name contains an illegal character ('/').\n"},
        {"cd -b snapshot -h filer /vol/vol0",
         "Error: snapshot specification required (use --snapshot/-S).\n"},
        {"cd -b live -h down /vol", "Error: host \"down\" is not in service.\n"},
        {"cd -b live -h kdhost /",
         "Error: live (KD-based) browsing is not yet implemented.\n       To browse a backup "
         "catalog, use the \"-bc\" option to the \"cd\" command.\n"},
        {"cd -b live -h nosuch /", "Error: can't lookup host \"nosuch\" - "},
        {"cd -b live -h filer -s all /vol",
         "Error: data selector specification isn't permitted here.\n"},
        {"cd a b", "Error: too many pathnames appear on the command line.\n"},
        {"cd -s 2026/12/15-2026/12/01", "Error: bad date/time range, \"2026/12/15-2026/12/01\".\n"},
        {"cd -s 2026/13/45", "Error: bad date/time specification, \"2026/13/45\".\n"},
        {"pwd " + p1023, "Warning: no names are allowed.\n"},
        {"pwd " + p1024, "Error: pathname \"" + p1024 + "\" can't exceed 1023 characters.\n"},
        {"cd -S " + std::string(1024, 's'),
         "Error: snapshot name \"" + std::string(1024, 's') + "\" can't exceed 1023 characters.\n"},
        {"ls --ctime", "Error: time selection is meaningful only with --long/-l.\n"},
        {"ls -l -t -u", "Error: only one display time may be selected.\n"},
        {"ls --max 0", "Error: --max value must be decimal, >0.\n"},
        {"ls --max 1 --max 2", "Error: only one --max value may be specified.\n"},
        {"ls --startat x", "Error: --startat value must be decimal.\n"},
        {"ls -l -s", "Error: specify only one of --long, --short.\n"},
        {"lsbu --level 0 --maxlevel 1",
         "Error: only one --level or --maxlevel argument is permitted.\n"},
        {"lsbu --level 13", "Error: --level argument \"13\" is invalid.\n"},
        {"lsbu --host nosuch", "Error: can't lookup host \"nosuch\" - "},
        // Every refusal above left the browser where it was.
        {"pwd", "No current directory (browsing catalog data)\n"},
    };
    std::string input;
    for (const Case &c : cases)
        input += c.line + "\n";
    ToolRun r = session(input);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string next = i + 1 < std::size(cases) ? "kd> " + cases[i + 1].line : "";
        // A line without output is followed by the next prompt at once.
        const std::string expected =
            "kd> " + cases[i].line + "\n" + cases[i].answer + (cases[i].answer.empty() ? next : "");
        EXPECT_NE(r.output.find(expected), std::string::npos)
            << cases[i].line.substr(0, 60) << "\n---\n"
            << r.output.substr(0, 6000);
    }
}

TEST_F(Browse, LiveAndSnapshotDirectoriesOfAnNdmpServer)
{
    kd_test::HelperProcess &filer = server("filer");
    ToolRun r = session("cd -b live -h filer -f /vol/vol0 /\n"
                        "pwd\n"
                        "ls -1\n"
                        "ls -l\n"
                        "cd -S nightly.0\n"
                        "pwd\n"
                        "show canonical_cd\n"
                        "cd -S ''\n"
                        "pwd -l\n"
                        "set host kdhost\n"
                        "ls\n");
    EXPECT_EQ(r.status, 0) << r.output;
    // The cd probes with a listing of one entry, which it ends at once.
    EXPECT_TRUE(kd_test::wait_output(filer, "dir list /vol/vol0 first 0")) << filer.output();
    EXPECT_TRUE(
        has(r.output, "kd> pwd\n/ on host filer, file system /vol/vol0 (browsing live data)\n"))
        << r.output;
    // The server's entries in name order; those whose stat says directory
    // end in a slash. Every listing starts afresh, so the names go on.
    const std::string one = "kd> ls -1\n";
    const size_t at = r.output.find(one);
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string listed =
        r.output.substr(at + one.size(), r.output.find("kd> ls -l") - at - one.size());
    int names = 0, dirs = 0;
    for (size_t p = 0; (p = listed.find('\n', p)) != std::string::npos; ++p, ++names)
        if (p > 0 && listed[p - 1] == '/') ++dirs;
    EXPECT_EQ(names, 5) << listed;
    EXPECT_EQ(dirs, 2) << listed;
    // The long listing shows mode text, size and time of entries with stat.
    EXPECT_TRUE(has(r.output, std::string("d--------- ") + "         1234 ")) << r.output;
    EXPECT_TRUE(has(r.output, "kd> pwd\n/ on host filer, file system /vol/vol0, snapshot "
                              "nightly.0 (browsing snapshot data)\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "canonical_cd   /vol/vol0/.snapshot/nightly.0\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Browsemode:         live\nHost:               filer\nFile system: "
                              "       /vol/vol0\nPathname:           /\n"))
        << r.output;
    // Another host closes the browser's hold on filer; ls then lists live
    // data of the host the variable names, which runs this system's own
    // software.
    EXPECT_TRUE(has(r.output, "kd> ls\nError: live (KD-based) browsing is not yet implemented.\n"
                              "       To browse a backup catalog, first set your working "
                              "directory using the\n       \"-bc\" option to the \"cd\" "
                              "command.\n"))
        << r.output;
}

// Servers that refuse, mangle or ignore the listing: a message and a
// status, never a crash (the sanitizer build checks the decoding).
TEST_F(Browse, ServersThatCannotBeBrowsed)
{
    struct Case {
        std::vector<std::string> options;
        std::string command;
        std::string answer;
    };
    const Case cases[] = {
        {{"filer-unsupported"},
         "cd -b live -h filer /vol/vol0",
         "Error: the NDMP server on filer does not support browsing live data.\n"},
        {{"mutate-replies"}, "cd -b live -h filer /vol/vol0", "Error: can't set directory to "},
    };
    for (const Case &c : cases) {
        server("filer", c.options);
        ToolRun r = session(c.command + "\nls\n");
        EXPECT_TRUE(has(r.output, "kd> " + c.command + "\n" + c.answer)) << r.output;
        EXPECT_FALSE(has(r.output, "Sanitizer")) << r.output;
    }
}

TEST_F(Browse, NdmjobLeavesTheProbeUnanswered)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    kd_test::OutsideProgram ndmjob;
    const int port = kd_test::free_port();
    ASSERT_TRUE(kd_test::start_ndmjob(ndmjob, port));
    map("nj", port);
    ToolRun r = session("cd -b live -h nj /\npwd\n", {"KDTOOLNDMPTIMEOUT=2"});
    EXPECT_TRUE(has(r.output, "Error: can't set directory to / on nj")) << r.output;
    EXPECT_TRUE(has(r.output, "kd> pwd\nNo current directory (browsing catalog data)\n"))
        << r.output;
}

} // namespace
