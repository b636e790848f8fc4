// lssnap, mksnap, rmsnap and rensnap by kdtool's real command line against
// the real kdserviced, with the NDMP test server as the filer (and ndmjob,
// which answers none of the filer's requests).
#include <csignal>
#include <random>
#include <sys/wait.h>

#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"
#include "testsupport/outside_program.h"

namespace
{

using kd_test::ToolRun;

class Snapshots : public kd_test::KdtoolNdmp
{
  protected:
    ToolRun lssnap(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> words{"lssnap", "--host", "filer"};
        words.insert(words.end(), args.begin(), args.end());
        return command(words, env);
    }
};

// Rows of the test server's snapshots (of /vol/vol0, 10 and 20 percent).
std::string rows(const std::vector<std::string> &names, const std::string &prefix = "",
                 const std::string &taken = "")
{
    std::string out;
    for (const std::string &n : names)
        out += prefix + "/vol/vol0              " + (taken.empty() ? "" : taken + "  ") +
               "  10     20   " + n + "\n";
    return out;
}
const char kHeader[] = "Snapshot Of            %Used  %Total Snapshot Name\n";

TEST_F(Snapshots, ListingForms)
{
    const std::string long_name(256, 'x');
    struct Case {
        std::vector<std::string> server;
        std::vector<std::string> args;
        int status;
        std::string output;
    } cases[] = {
        {{}, {"--fs", "vol0"}, 0, kHeader + rows({"hourly.0", "nightly.0"})},
        {{}, {"--fs", "vol0", "-H", "-s"}, 0, "hourly.0\nnightly.0\n"},
        // Names the server does not have are warned about as they are
        // looked for; the others are listed.
        {{}, {"--fs", "vol0", "weekly.3", "nightly.0"}, 0,
         "Warning: snapshot weekly.3 not found on host filer, file system vol0.\n" +
             std::string(kHeader) + rows({"nightly.0"})},
        // A reported path under the snapshot directory is shown by its name.
        {{"snaps=/vol/vol0/.snapshot/hourly.0,/vol/vol0/x"}, {"--fs", "vol0", "-s"}, 0,
         "hourly.0\n/vol/vol0/x\n"},
        {{"snaps=" + long_name + ",hourly.0"}, {"--fs", "vol0", "--short"}, 0,
         "Warning: a snapshot name of 256 bytes is passed over on host filer, file system "
         "vol0.\nhourly.0\n"},
        {{"snaps=none"}, {"--fs", "vol0"}, 0, ""},
        // Every file system by its title, the header once.
        {{"fs=vol0:/dev/a,vol1:/dev/b"}, {}, 0,
         "File system vol0:\n    " + std::string(kHeader) + rows({"hourly.0", "nightly.0"}, "    ") +
             "File system vol1:\n" + rows({"hourly.0", "nightly.0"}, "    ")},
        {{}, {"--fs", "vol0,vol1", "--reserve"}, 0,
         "File system            Reserved space   %\n"
         "vol0                           4.0 TB  20\n"
         "vol1                           4.0 TB  20\n"},
        {{}, {"--fs", "vol0", "-r", "-H", "-n", "plain"}, 0,
         "vol0                    4398046512128  20\n"},
        {{}, {"--fs", "vol0", "-n", "bad"}, 1, "Error: incorrect value for --numberformat, \"bad\".\n"},
        {{}, {"--fs", "vol0", "-l", "-s"}, 1, "Error: specify only one of --long, --short.\n"},
        {{}, {"--fs", "vol0", "--long", "hourly.0"}, 0,
         "File system vol0:\n"
         "Max snapshots:          255\n"
         "Reserved space:            4.0 TB\n"
         "% reserved space:       20\n"
         "Snapshot:               hourly.0\n"
         "    Of:                 /vol/vol0\n"
         "    Used %:              10\n"
         "    Total %:             20\n"
         "    Busy:               yes\n"
         "    Dependency:         no\n"},
        // A server without snapshots: no reserve and no error; the paths fail.
        {{"filer-unsupported"}, {"--reserve", "--fs", "x"}, 0, ""},
        {{"filer-unsupported"}, {"--fs", "x"}, 1,
         "Error: can't get snapshot path info for host filer, file system x -\n"
         "       the NDMP server does not support this request\n"},
    };
    for (const Case &c : cases) {
        server("filer", c.server);
        ToolRun r = lssnap(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << '\n' << r.output;
        EXPECT_EQ(r.output, c.output) << c.args.back();
    }
}

TEST_F(Snapshots, CreationTimesAreShownAsSent)
{
    // 1000000000 seconds: 2001-09-09 01:46:40 by the server's clock.
    server("filer", {"snap-time=1000000000"});
    const std::string expected =
        "Snapshot Of                Taken at      %Used  %Total Snapshot Name\n" +
        rows({"hourly.0", "nightly.0"}, "", "2001/09/09.01:46");
    for (const char *tz : {"TZ=UTC", "TZ=Asia/Kolkata"}) {
        ToolRun r = lssnap({"--fs", "vol0"}, {tz});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, expected) << tz;
    }
}

} // namespace
