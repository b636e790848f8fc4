/*
 * Checks the duplication job data in both binary versions and in text form, and that comparison
 * finds records unrelated. The sample fills its two text fields to their limit, so a lost
 * character or terminator shows up. Records pass through encode and decode or text and read, and
 * damaged messages must be refused.
 */
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/type_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/memory/memory.h"

namespace
{

class DuplicationData : public kd_test::TypeData
{
  protected:
    void SetUp() override
    {
        TypeData::SetUp();
        type = RJ_TYPE_DUPLICATION;
    }
    rj_dp_data *sample()
    {
        auto *d =
            static_cast<rj_dp_data *>(keep(mm__calloc("DVrj/dp job data", 1, sizeof(rj_dp_data))));
        d->flags = 0x2;
        d->volume_oid = -7;
        // The field holds 32 bytes, so 31 characters leave room for just the NUL; family likewise
        // holds 24 characters and a NUL.
        std::strcpy(d->volume_vid, std::string(31, 'v').c_str());
        std::strcpy(d->family, std::string(24, 'f').c_str());
        d->data_size = 0x500000006ull;
        int err = 0;
        uu__create(&d->inp_dev, &err);
        uu__create(&d->out_dev, &err);
        return d;
    }
};

TEST_F(DuplicationData, WireFormInBothVersions)
{
    rj_dp_data *d = sample();
    int err = 0;
    EXPECT_EQ(ops()->len(d, -1, &err), 116);
    EXPECT_EQ(ops()->len(d, 1, &err), 112);
    EXPECT_EQ(ops()->len(d, 0, &err), 0);
    EXPECT_EQ(err, RJ_ERR_TYPE_LENGTH);
    for (int version : {1, 2}) {
        std::vector<unsigned char> w = encode(d, version);
        auto *b = static_cast<rj_dp_data *>(decode(w, &err));
        ASSERT_NE(b, nullptr) << std::hex << err;
        // Version 1 stores the size in 4 bytes instead of 8, which explains 112 against 116 bytes
        // and why 0x500000006 returns as 6.
        EXPECT_EQ(b->data_size, version == 2 ? 0x500000006ull : 6u);
        b->data_size = d->data_size;
        EXPECT_EQ(text(b), text(d));
    }
    // Each version's total must be its own size.
    std::vector<unsigned char> w = encode(d, 2);
    w[7] = 112;
    EXPECT_EQ(decode(w, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_DP_SKEWED);
    for (int at : {24, 56}) {
        w = encode(d, 2);
        // Both fields are overwritten up to their last byte: 32 from offset 24 ends at 56, where
        // the 25 bytes of family begin.
        std::memset(w.data() + at, 'x', at == 24 ? 32 : 25);
        EXPECT_EQ(decode(w, &err), nullptr) << at;
        EXPECT_EQ(err, RJ_ERR_DP_SKEWED);
    }
    EXPECT_STREQ(er__text_from_code(RJ_ERR_DP_SKEWED), "decode dp data length skewed");
    mutate(encode(d, 2), RJ_ERR_DP_SKEWED);
    mutate(encode(d, 1), RJ_ERR_DP_SKEWED);
}

TEST_F(DuplicationData, TextFormAndOverlongValues)
{
    rj_dp_data *d = sample();
    d->data_size = 0;
    std::string t = text(d);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 6);
    // A size of zero is left out of the text, which leaves six lines for the other fields.
    EXPECT_EQ(t.find("data_size"), std::string::npos);
    // The added line is read as hexadecimal, so 1F4 becomes 500.
    auto *b = static_cast<rj_dp_data *>(read(t + "data_size: 1F4\n"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data_size, 500u);
    b->data_size = 0;
    EXPECT_EQ(text(b), t);

    // Too long for the field: the field keeps what it had.
    b = static_cast<rj_dp_data *>(
        read("volume_vid: V1\nfamily: fam\nvolume_vid: " + std::string(32, 'x') +
             "\nfamily: " + std::string(25, 'y') + "\nvolume_oid:\n"));
    // Unlike the database name of the backup and restore types, an overlong value is dropped whole
    // and not cut.
    EXPECT_STREQ(b->volume_vid, "V1");
    EXPECT_STREQ(b->family, "fam");
    EXPECT_EQ(ops()->cmp(d, d), RJ_CMP_UNRELATED);
    EXPECT_EQ(ops()->cmp(d, b), RJ_CMP_UNRELATED);
}

} // namespace
