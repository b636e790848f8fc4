// The archive engine's frame wired into kdndmpd's data service: a build
// whose table is filled as the program fills it, with stand-ins for the
// archive's creation and reading (engine/tests/engine). The mover is a
// socket of the test that keeps what the data service writes, or hands it
// back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "programs/testsupport/ndmpd_engine_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::EnvPair;
using kd_test::LoopbackMover;

constexpr uint32_t kPathData = 0x20C00359;
constexpr uint32_t kSuccessful = 1, kInternalError = 3;
// DATA_BLOCK_SIZE 2 (KiB): blocks of four records.
constexpr size_t kRecord = 512, kBlock = 2048;

// Record i as the stand-in writes it.
std::string record(int i)
{
    std::string r(kRecord, static_cast<char>('a' + i % 26));
    std::memcpy(r.data(), &i, sizeof i);
    return r;
}

class NdmpdDataEngine : public kd_test::NdmpdEngine
{
  protected:
    void SetUp() override
    {
        NdmpdEngine::SetUp();
        login(dma);
    }
};

TEST_F(NdmpdDataEngine, TheBlockBufferWritesThroughToTheMoverAndReadsBack)
{
    LoopbackMover out;
    ASSERT_EQ(connect(out), NDMP_NO_ERR) << data_log();
    ASSERT_EQ(begin(kStartBackup, tree("records=5")), NDMP_NO_ERR) << data_log();
    const std::string stream = out.drain();
    ASSERT_TRUE(halted(kSuccessful, 0)) << data_log();
    // Five records in two blocks; the last block's rest is zero.
    ASSERT_EQ(stream.size(), 2 * kBlock);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(stream.substr(i * kRecord, kRecord), record(i)) << i;
    EXPECT_EQ(stream.substr(5 * kRecord), std::string(3 * kRecord, '\0'));
    // The index output was reset with a session time before the engine ran.
    EXPECT_TRUE(posted(kLog, "frame engine: session time set 1"));
    stop();

    LoopbackMover in;
    ASSERT_EQ(connect(in), NDMP_NO_ERR) << data_log();
    const size_t before = dma.posts().size();
    ASSERT_EQ(begin(kStartRecover, tree("records=5")), NDMP_NO_ERR) << data_log();
    ASSERT_TRUE(in.send(stream));
    EXPECT_TRUE(posted(kLog, "frame engine: read 5 records, 5 as written")) << data_log();
    EXPECT_TRUE(halted(kSuccessful, before)) << data_log();
}

// Each way out of the engine ends the operation with its reason once the
// engine has returned to the data service; the process serves the session
// on, and a backup after them all succeeds.
TEST_F(NdmpdDataEngine, AnEngineExitEndsTheOperationAndTheSessionGoesOn)
{
    struct Case {
        uint32_t code;
        const char *name;
        uint32_t reason;
        const char *logged;
    };
    const Case cases[] = {
        {kStartBackup, "records=1 exit=5", 0x1005,
         "backup for \"records=1 exit=5\" failed, status 5"},
        {kStartBackup, "records=3 short", 0x1000 | 93, "does not match data service block size"},
        {kStartBackup, "records=1 exit=0", 0x1000 | 93, "cvexit entered with 0 status!"},
        {kStartRecover, "records=1 exit=7", kInternalError, "svc_datastartrecover:    failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackMover mover;
        ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
        const size_t before = dma.posts().size();
        ASSERT_EQ(begin(c.code, tree(c.name)), NDMP_NO_ERR) << data_log();
        if (c.code == kStartRecover) {
            ASSERT_TRUE(mover.send(std::string(kBlock, 'r')));
        }
        EXPECT_TRUE(halted(c.reason, before)) << data_log();
        EXPECT_TRUE(reported(c.logged)) << data_log();
        stop();
    }
    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
    const size_t before = dma.posts().size();
    ASSERT_EQ(begin(kStartBackup, tree("records=1")), NDMP_NO_ERR) << data_log();
    EXPECT_EQ(mover.drain().size(), kBlock);
    EXPECT_TRUE(halted(kSuccessful, before)) << data_log();
}

// Every selection tree of a request reaches the engine as its tree: the
// name, and the kind of data its application flag names.
TEST_F(NdmpdDataEngine, TheRequestsTreesReachTheEngine)
{
    kd_test::ScratchDir files;
    for (const char *f : {"a.txt", "b.txt", "c.txt", "d.dat"})
        kd_test::write_file(files / f, "");
    std::vector<EnvPair> env = tree(files / "*.txt");
    const char *flags[] = {"IS_MSEX",    "IS_EX2K", "IS_ACTDIR", "IS_CERTSRV",
                           "IS_CLUSCFG", "IS_RSM",  "IS_SQL"};
    // Each application's database: its source fails at loading its library.
    const char *names[] = {"database,MSExchange",          "database,Exchange2000",
                           "database,ActiveDirectory",     "database,CertificateServer",
                           "database,ClusterConfiguration", "database,RemovableStorageManager",
                           "database,MSSQL"};
    for (int i = 0; i < 7; i++) {
        env.push_back({"BEGINTREE", ""});
        env.push_back({"NAME", names[i]});
        env.push_back({flags[i], ""});
    }
    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
    ASSERT_EQ(begin(kStartBackup, env), NDMP_NO_ERR) << data_log();
    EXPECT_TRUE(halted(kSuccessful, 0)) << data_log();
    EXPECT_TRUE(posted(kLog, "frame engine: tree " + files.path() +
                                 " kind 0 expanded 1 stemmed 1 paths 3 status 0"));
    const std::string d = files.path();
    EXPECT_TRUE(posted(kPathData, "KD__TREEPATH=" + d + "/a.txt\nKD__TREEPATH=" + d +
                                      "/b.txt\nKD__TREEPATH=" + d + "/c.txt\n"));
    for (int kind = 1; kind <= 7; kind++)
        EXPECT_TRUE(posted(kLog, "frame engine: tree " + std::string(names[kind - 1]) +
                                     " kind " + std::to_string(kind) +
                                     " expanded 0 stemmed 0 paths 0 status 92"))
            << flags[kind - 1];
}

} // namespace
