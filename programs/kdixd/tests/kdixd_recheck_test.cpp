// The recheck of an update copy before it becomes current, run on the file
// table in this process: a damaged copy is deleted and counted in
// ".errorcounter", the third in a row stops updates with NOUPDATE, and a
// sound copy resets the count.
#include <sys/stat.h>

#include "programs/kdixd/index_daemon.h"
#include "programs/kdixd/tests/support_kdixd.h"

namespace
{

class KdixdRecheck : public kd_test::KdixdTest
{
  public:
    void TearDown() override
    {
        ixd__free_file_table();
        KdixdTest::TearDown();
    }
    // A copy of the example's database with bytes flipped where the
    // database still opens but its structure check fails.
    std::string damaged_copy()
    {
        make_db("indices.upd");
        const std::string good = kd_test::read_file(in_client("indices.upd"));
        std::remove(in_client("indices.upd").c_str());
        const std::string probe = dir.path() + "/probe";
        for (size_t at = 512; at + 8 <= good.size(); at += 64) {
            std::string bad = good;
            for (size_t k = at; k < at + 8; ++k)
                bad[k] = static_cast<char>(bad[k] ^ 0x5a);
            kd_test::write_file(probe, bad);
            qix__fh *fh = nullptr;
            int err = 0;
            if (!qix__open(probe.c_str(), QIX_O_READ, 0, &fh, &err)) continue;
            bool sound = qix__check_db(fh, 0, nullptr, &err) != 0;
            qix__close(fh, &err);
            if (!sound) return bad;
        }
        ADD_FAILURE() << "no damage found that the check sees";
        return good;
    }
    // The copy enters the table and is offered for promotion.
    int promote(const std::string &copy)
    {
        kd_test::write_file(in_client("indices.upd"), copy);
        chmod(in_client("indices.upd").c_str(), 0600);
        int err = 0;
        EXPECT_TRUE(ixd__scan_index_dir(&err)) << std::hex << err;
        EXPECT_NE(ixd__find_file_entry(IXD_ID_UPD), nullptr);
        return ixd__promote_update(&err);
    }
};

TEST_F(KdixdRecheck, TheThirdDamagedCopyInARowStopsUpdates)
{
    make_db("indices.cur");
    const std::string bad = damaged_copy();
    ASSERT_FALSE(HasFailure());
    make_db("indices.upd");
    const std::string good = kd_test::read_file(in_client("indices.upd"));
    std::remove(in_client("indices.upd").c_str());
    std::snprintf(ixd__settings()->client, sizeof ixd__settings()->client, "%s", kd_test::kClient);
    ixd__set_dirs((inst.admin + "/history/host").c_str(), client_dir.c_str());
    ASSERT_EQ(ixd__startup_file_table(), 1);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(promote(bad), 0);
        EXPECT_FALSE(exists("indices.upd")) << "a damaged copy is deleted";
        EXPECT_EQ(kd_test::read_file(in_client(".errorcounter")), std::to_string(round) + "\n");
        EXPECT_EQ(exists("NOUPDATE"), round == 3);
    }
    std::remove(in_client("NOUPDATE").c_str());
    EXPECT_EQ(promote(good), 1);
    EXPECT_FALSE(exists(".errorcounter"));
    EXPECT_FALSE(exists("indices.upd"));
    EXPECT_TRUE(exists("indices.cur"));
}

} // namespace
