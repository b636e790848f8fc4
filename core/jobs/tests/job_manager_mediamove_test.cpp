/*
 * Checks the media movement job data: its binary form with lists of volume numbers and names, its
 * text form, and the rule by which one movement supersedes another. Records are built by make with
 * chosen volumes and a location, and stay owned by the fixture. They then go through encode and
 * decode, text and read, or straight into the comparison.
 */
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/type_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

class MediaMoveData : public kd_test::TypeData
{
  protected:
    uu_uuid here{}, there{};

    void SetUp() override
    {
        TypeData::SetUp();
        type = RJ_TYPE_MEDIA_MOVEMENT;
        int err = 0;
        uu__create(&here, &err);
        uu__create(&there, &err);
    }
    // This hides the inherited make that creates jobs, so the name builds job data in this
    // fixture. With elsewhere set, the location becomes there, while the destination is there in
    // either case. Empty arguments leave the list pointers null.
    rj_mm_data *make(std::vector<int> oids, std::vector<const char *> names = {},
                     bool elsewhere = false)
    {
        auto *d =
            static_cast<rj_mm_data *>(keep(mm__calloc("DVrj/mm job data", 1, sizeof(rj_mm_data))));
        d->location = elsewhere ? there : here;
        d->dest_location = there;
        int err = 0;
        for (int o : oids)
            qdb__add_to_oid_list(&d->volumes, o, 0, &err);
        for (const char *n : names)
            tx__add_to_text_list(&d->vol_names, n, 0, &err);
        return d;
    }
    static std::vector<std::string> names(const rj_mm_data *d)
    {
        std::vector<std::string> out;
        for (int i = 0; d->vol_names != nullptr && i < d->vol_names->count; i++)
            out.push_back(d->vol_names->entries[i]);
        return out;
    }
};

TEST_F(MediaMoveData, WireFormRoundTrips)
{
    rj_mm_data *d = make({11, -2, 33}, {"V1", "V2", "V3"});
    int err = 0;
    // The fixed part is 64 bytes. Three volume numbers of 4 bytes reach offset 76, and the joined
    // names with their NUL add 9, which makes 85. A record without volumes or names stays at 64.
    EXPECT_EQ(ops()->len(d, -1, &err), 85);
    EXPECT_EQ(ops()->len(d, 2, &err), 0);
    EXPECT_EQ(err, RJ_ERR_TYPE_LENGTH);
    std::vector<unsigned char> w = encode(d, 1);
    EXPECT_EQ(std::string((const char *)w.data() + 76), "V1 V2 V3");
    auto *b = static_cast<rj_mm_data *>(decode(w, &err));
    ASSERT_NE(b, nullptr) << std::hex << err;
    EXPECT_EQ(text(b), text(d));
    ASSERT_EQ(b->volumes->count, 3);
    EXPECT_EQ(b->volumes->entries[1].oid, -2);
    EXPECT_EQ(names(b), (std::vector<std::string>{"V1", "V2", "V3"}));
    EXPECT_EQ(encode(make({}), 1).size(), 64u);
}

TEST_F(MediaMoveData, TextRoundTripsAndTakesNameLists)
{
    rj_mm_data *d = make({5, 6}, {"a b", "c"});
    int err = 0;
    uu__create(&d->cap, &err);
    std::string t = text(d);
    auto *b = static_cast<rj_mm_data *>(read(t));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(text(b), t);
    // One vol_names line adds a name for each word. The empty vol_name adds nothing, and a
    // volume_oid that is not a number leaves the list uncreated.
    b = static_cast<rj_mm_data *>(read("vol_names: a b c\nvol_name:\nvolume_oid: x\n"));
    EXPECT_EQ(names(b), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(b->volumes, nullptr);
}

TEST_F(MediaMoveData, DecoderRefusesFaultsAndSurvivesMutations)
{
    const std::vector<unsigned char> good = encode(make({1, 2, 3}, {"V1", "V2", "V3"}), 1);
    int err = 0;
    struct Fault {
        const char *what;
        // Bytes 57 and 59 are the low bytes of the volume and name counts. The lists themselves
        // stay unchanged, so a count that is too high, too low or zero contradicts the bytes that
        // follow.
        int at, value;
    } faults[] = {
        {"more names announced", 59, 4},   {"fewer names announced", 59, 2},
        {"no names announced", 59, 0},     {"more oids announced", 57, 4},
        {"total too big", 7, good[7] + 1}, {"names unterminated", (int)good.size() - 1, 'x'},
    };
    for (const Fault &f : faults) {
        std::vector<unsigned char> w = good;
        w[f.at] = (unsigned char)f.value;
        EXPECT_EQ(decode(w, &err), nullptr) << f.what;
        EXPECT_EQ(err, RJ_ERR_MM_SKEWED) << f.what;
    }
    mutate(good, RJ_ERR_MM_SKEWED);
}

TEST_F(MediaMoveData, CompareSupersedesOnlyMovementsItCovers)
{
    struct Case {
        const char *what;
        rj_mm_data *queued_new, *queued_old;
        int expected;
    } cases[] = {
        {"other location", make({1, 2}), make({1}, {}, true), RJ_CMP_UNRELATED},
        {"fewer volumes", make({1}), make({1, 2}), RJ_CMP_UNRELATED},
        {"queued without volumes", make({1}), make({}), RJ_CMP_SAME},
        {"same volumes", make({2, 1}), make({1, 2}), RJ_CMP_SAME},
        {"covers all and more", make({3, 1, 2}), make({2, 1}), RJ_CMP_NEW_SUPERSEDES},
        {"shares the first only", make({1, 3}), make({1, 2}), RJ_CMP_UNRELATED},
        {"shares none", make({4, 5}), make({1, 2}), RJ_CMP_UNRELATED},
        {"one null", make({1}), nullptr, RJ_CMP_UNRELATED},
        {"both null", nullptr, nullptr, RJ_CMP_SAME},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ops()->cmp(c.queued_new, c.queued_old), c.expected) << c.what;
}

} // namespace
