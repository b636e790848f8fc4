// An image the drive enciphered under a keystore key is copied with both
// drives switched to that key for the image and off after it; without the
// key the job ends 89.
#include "programs/utilities/kddupvol/tests/kddupvol_fixture.h"

namespace
{

class KddupvolEncryption : public kd_test::KddupvolJob
{
  protected:
    KddupvolEncryption() { hw_encryption = true; }
};

TEST_F(KddupvolEncryption, TheImageIsCopiedUnderItsKey)
{
    mount_both();
    if (HasFatalFailure()) return;
    send_job("30");
    ASSERT_EQ(job_status("30"), 0) << job_log << transcript("30") << log();
    const std::string t = transcript("30");
    EXPECT_NE(t.find("Disabling hardware encryption - "), std::string::npos) << t;
    // Under the key the copy's first image is the source volume's data; without
    // it the drive does not give it back.
    const auto plain = tape_files(1, hw_key.material);
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(plain[0].size(), size_t(kDataBlocks + 1));
    for (int i = 0; i < kDataBlocks; ++i)
        EXPECT_TRUE(plain[0][size_t(i) + 1] == data_block(1, i)) << i;
    const auto raw = tape_files(1);
    EXPECT_TRUE(raw.empty() || raw[0].size() < 2 || raw[0][1] != data_block(1, 0));
    // The second image was plain and stays so.
    ASSERT_EQ(raw.size(), 3u);
    ASSERT_EQ(raw[1].size(), size_t(kDataBlocks + 1));
    EXPECT_TRUE(raw[1][1] == data_block(2, 0));
}

class KddupvolUnknownKey : public kd_test::KddupvolJob
{
  protected:
    KddupvolUnknownKey()
    {
        hw_encryption = true;
        hw_key_unknown = true;
    }
};

TEST_F(KddupvolUnknownKey, AMissingKeyEndsTheJobWith89)
{
    mount_both();
    if (HasFatalFailure()) return;
    send_job("31");
    EXPECT_EQ(job_status("31"), 89) << job_log << transcript("31");
    const std::string t = transcript("31");
    EXPECT_NE(t.find("Error: can't find encryption key - "), std::string::npos) << t;
}

} // namespace
