// Label events run locally, as the administrative server's daemon runs
// them: what arrives short of what its kind needs, and labels of an older
// version whose later fields read as empty.
#include "core/catalog/catalog_database.h"
#include "core/testsupport/catalog_installation.h"
#include "core/testsupport/volume_labels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testsupport/scratch_dir.h"

namespace
{

class LocalLabels : public ::testing::Test
{
  protected:
    kd_test::ScratchDir root;
    qdb_label_cxt *cxt = nullptr;

    void SetUp() override
    {
        kd_test::make_catalog_installation(root.path());
        kd_test::enter_admin_thread();
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
    }
    void TearDown() override
    {
        qdb__local_free_label_cxt(&cxt);
        EXPECT_EQ(cxt, nullptr);
        qdb__local_term();
        kd_test::leave_admin_thread();
    }
    int event(int kind, const void *data, int length, int32_t *volume = nullptr)
    {
        int err = 0;
        qdb__local_label_event(&cxt, kind, data, length, volume, nullptr, &err);
        return err;
    }
};

TEST_F(LocalLabels, WhatAKindNeedsAndOldLabels)
{
    const uint32_t words[3] = {5, 0, 0};
    for (int kind : {QDB_LEV_SET_KB_REM, QDB_LEV_SET_VOL_SIZE}) {
        EXPECT_EQ(event(kind, nullptr, 0), QDB_ERR_BAD_ARGUMENT) << kind;
        EXPECT_EQ(event(kind, words, 12), QDB_ERR_BAD_ARGUMENT) << kind;
        EXPECT_EQ(event(kind, words, 8), QDB_ERR_NO_CURRENT_VOLUME) << kind;
    }
    kd_test::VolumeLabel bad;
    bad.version(10).unterminated(0, 32);
    EXPECT_EQ(event(QDB_LEV_NOTICED, bad.data(), bad.size()), QDB_ERR_BAD_ARGUMENT);

    // A version-1 label of its 236 bytes, with what lies behind them in
    // the caller's buffer never read.
    kd_test::VolumeLabel old;
    old.version(1).text(0, "OLD001").octal(172, 12, 1).octal(160, 12, 1).octal(184, 12, 1);
    old.unterminated(376, 32).unterminated(608, 37);
    std::vector<unsigned char> exact(old.data(), old.data() + 236);
    int32_t v = 0;
    ASSERT_EQ(event(QDB_LEV_NOTICED, exact.data(), 236, &v), 0);
    EXPECT_GT(v, 0);
    qdb_table *t = nullptr;
    int err = 0;
    ASSERT_TRUE(qdb__open(QDB_VOLUME, &t, &err));
    unsigned char rec[QDB_VOLUME_LEN];
    int len = 0;
    ASSERT_TRUE(qdb__local_read_object(t, v, rec, sizeof rec, &len, &err));
    EXPECT_STREQ(reinterpret_cast<const char *>(rec + QDB_VOL_VOLUME_ID), "OLD001");
    EXPECT_STREQ(reinterpret_cast<const char *>(rec + QDB_VOL_VOLUME_TAG), "");
    qdb__close(t, 0, &err);
    ASSERT_EQ(event(QDB_LEV_SET_KB_REM, words, 8), 0);
}

} // namespace
