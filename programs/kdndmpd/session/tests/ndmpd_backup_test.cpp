// A backup through the real kdndmpd: a DMA on the loopback starts it, the
// data service walks a scratch tree with the archive engine and writes the
// image to the test's mover, which an outside tar reader then extracts.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "programs/testsupport/ndmpd_engine_fixture.h"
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

// KDN ARGS of options; the error.
uint32_t kdn_args(kd_test::Dma &dma, std::vector<EnvPair> options)
{
    std::vector<ndmp_pval> v;
    for (EnvPair &p : options)
        v.push_back(ndmp_pval{p.name.data(), p.value.data()});
    ndmp_kdn_pval_list req{static_cast<uint32_t>(v.size()), v.data()};
    void *reply = nullptr;
    if (dma.request(0x20C00302, &req, &reply) != 0 || reply == nullptr) return 2000u;
    const uint32_t error = static_cast<ndmp_kdn_args_reply *>(reply)->error;
    ndmpFreeMessage(dma.conn());
    return error;
}

// The names the catalog shows for owners come from the index the data
// service sends: one "u" and one "g" record per id that has an account,
// written as the system names it, none for an id without one. The
// program's own link must carry the engine's host for the data sources,
// so this runs the program as it ships.
TEST_F(NdmpdBackup, TheIndexNamesEachOwnerAndGroupOfTheTree)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    uid_t unnamed = 43210;
    while (getpwuid(unnamed) != nullptr || getgrgid(unnamed) != nullptr)
        ++unnamed;
    struct Owned {
        const char *file;
        uid_t uid;
        gid_t gid;
    };
    std::vector<Owned> files{{"mine", 0, 0}, {"orphan", unnamed, unnamed}};
    if (const passwd *pw = getpwnam("daemon")) files.push_back({"daemons", pw->pw_uid, pw->pw_gid});
    if (const passwd *pw = getpwnam("nobody")) files.push_back({"nobodys", pw->pw_uid, pw->pw_gid});
    kd_test::ScratchDir dir;
    const std::string root = dir / "tree";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(chown(root.c_str(), 0, 0), 0);
    for (const Owned &o : files) {
        kd_test::write_file(root + "/" + o.file, o.file);
        ASSERT_EQ(chown((root + "/" + o.file).c_str(), o.uid, o.gid), 0) << o.file;
    }

    login(dma);
    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
    ASSERT_EQ(kdn_args(dma, {{"KD_INDEX", ""}}), NDMP_NO_ERR) << data_log();
    ASSERT_EQ(begin(kStartBackup, tree(root)), NDMP_NO_ERR) << data_log();
    mover.drain();
    ASSERT_TRUE(halted(1, 0)) << data_log();
    // A DMA may stop reading at the halt: the index it has by then is whole,
    // every directory it opened closed.
    std::string index;
    for (const kd_test::DmaPost &p : dma.posts()) {
        if (p.code == 0x501) break;
        if (p.code == 0x20C00360) index += p.text;
    }
    int depth = 0, opened = 0;
    std::istringstream records(index);
    for (std::string line; std::getline(records, line);) {
        if (line == "-") --depth;
        if (!line.empty() && line[0] == '+') ++depth, ++opened;
    }
    const bool whole = opened > 0 && depth == 0;
    ASSERT_TRUE(whole) << index << data_log();
    std::multiset<std::string> named;
    std::istringstream lines(index);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && (line[0] == 'u' || line[0] == 'g')) named.insert(line);
    std::multiset<std::string> want;
    for (const Owned &o : files) {
        if (const passwd *pw = getpwuid(o.uid))
            want.insert("u" + std::to_string(o.uid) + "," + pw->pw_name);
        if (const group *gr = getgrgid(o.gid))
            want.insert("g" + std::to_string(o.gid) + "," + gr->gr_name);
    }
    // Written once each, however many files an id owns.
    const std::set<std::string> once(want.begin(), want.end());
    EXPECT_EQ(named, std::multiset<std::string>(once.begin(), once.end())) << index << data_log();
}

} // namespace
