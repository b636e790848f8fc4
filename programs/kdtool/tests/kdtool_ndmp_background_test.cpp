// The NDMP commands through a background server (kdtool -c): the server,
// started by kdserviced, keeps its own session connection to the filer and
// answers as a direct run in gui mode does.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"

namespace
{

using kd_test::ToolRun;

class NdmpThroughServer : public kd_test::KdtoolNdmp
{
  protected:
    void add_objects() override
    {
        KdtoolNdmp::add_objects();
        mkdir((inst.root + "/bin").c_str(), 0755);
        ASSERT_EQ(symlink(KDTOOL_PROGRAM, (inst.root + "/bin/kdtool").c_str()), 0);
    }
    // kdserviced again, with the filers' addresses in its environment, so
    // that the servers it starts reach them, and itself.
    void serve_servers()
    {
        daemon.stop();
        daemon.map_own_port();
        start(daemon_args(), environment());
        daemon.map_service_port();
    }
    // A direct run in gui mode (the password on standard input).
    ToolRun gui(const std::vector<std::string> &words)
    {
        std::vector<std::string> args{"-g", "-u", "op"};
        args.insert(args.end(), words.begin(), words.end());
        return kd_test::run_kdtool(args, "oppw\n", environment());
    }
};

TEST_F(NdmpThroughServer, FileSystemsAndSnapshotsAnswerAsDirectRuns)
{
    server("filer", {"fs=vol0:/dev/a", "snaps=hourly.0,nightly.0"});
    serve_servers();
    const std::vector<std::string> cases[] = {
        {"lsfs", "--host", "filer"},
        {"lsfs", "--long", "--host", "filer"},
        {"lssnap", "--host", "filer", "--fs", "vol0"},
        {"lsfs", "--host", "filer2"},
    };
    // The test server takes one session at a time, and the background
    // server keeps its own open: the direct runs go first.
    std::vector<ToolRun> direct;
    for (const std::vector<std::string> &words : cases)
        direct.push_back(gui(words));
    ToolRun launched = gui({"--background"});
    ASSERT_EQ(launched.status, 0) << launched.output;
    ASSERT_EQ(launched.output.size(), 37u) << launched.output;
    const std::string key = launched.output.substr(0, 36);
    for (size_t i = 0; i < direct.size(); ++i) {
        std::vector<std::string> via{"-c", key};
        via.insert(via.end(), cases[i].begin(), cases[i].end());
        ToolRun served = command(via);
        EXPECT_EQ(served.status, 0) << i;
        EXPECT_FALSE(direct[i].output.empty()) << i;
        EXPECT_EQ(served.output, direct[i].output) << i;
    }
    EXPECT_EQ(command({"-z", key}).status, 0);
}

} // namespace
