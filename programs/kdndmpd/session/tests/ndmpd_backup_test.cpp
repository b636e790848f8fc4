// A backup through the real kdndmpd: a DMA on the loopback starts it, the
// data service walks a scratch tree with the archive engine and writes the
// image to the test's mover, which an outside tar reader then extracts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "programs/kdndmpd/session/tests/support/ndmpd_engine_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::EnvPair;
using kd_test::LoopbackMover;

class NdmpdBackup : public kd_test::NdmpdEngine
{
  protected:
    void SetUp() override
    {
        // The program itself, with the engine it ships.
        NdmpdDevices::SetUp();
        start();
    }
};

int run(const std::string &command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST_F(NdmpdBackup, TheDataServiceWritesTheTreeForAnOutsideReader)
{
    kd_test::ScratchDir dir;
    const std::string root = dir / "tree";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
    kd_test::write_file(root + "/a", "first file\n");
    kd_test::write_file(root + "/sub/b", std::string(300000, 'b'));
    ASSERT_EQ(symlink("../a", (root + "/sub/link").c_str()), 0);

    login(dma);
    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
    ASSERT_EQ(begin(kStartBackup, tree(root)), NDMP_NO_ERR) << data_log();
    const std::string image = mover.drain();
    EXPECT_TRUE(halted(1, 0)) << data_log();
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.size() % 2048, 0u) << "whole blocks of DATA_BLOCK_SIZE";
    kd_test::write_file(dir / "image", image);

    const std::string out = dir / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(run("tar -tvf '" + dir / "image" + "' >/dev/null"), 0);
    ASSERT_EQ(run("tar -xf '" + dir / "image" + "' --exclude='###*' -C '" + out + "'"), 0);
    EXPECT_EQ(run("diff -r --no-dereference '" + root + "' '" + out + root + "'"), 0);
}

} // namespace
