// The best copy of a volume to read and a volume's duplication policy,
// against the catalog of the test service daemon.
#include "core/media/tools_duplication.h"

#include "core/media/tests/tools_volumes_fixture.h"

namespace
{

// Gives each test one location inside a library and two vaults outside any, one recalling in five
// days and one in a single day. Those three places are enough to rank volumes by how soon they can
// be read; copies() puts an original and its copies at them.
class BestVolume : public kd_test::ToolsVolumes
{
  protected:
    void SetUp() override
    {
        ToolsVolumes::SetUp();
        library = device("lib1", QDE_KIND_LIBRARY);
        in_library = location("in-library", library);
        slow_vault = location("slow-vault", uu__nil, 5, CVU_UNIT_DAY);
        quick_vault = location("quick-vault", uu__nil, 1, CVU_UNIT_DAY);
    }
    // An original at where and copies at places; the oids, original first.
    std::vector<int32_t> copies(const std::string &id, const uu_uuid &where,
                                std::vector<std::pair<uu_uuid, uint32_t>> places)
    {
        int32_t original = volume(id, [&](Bytes &r) { put_uuid(r, kd_test::kVolCurrLoc, where); });
        // An original names itself as its original volume. Its oid is known only once the record
        // exists, so the field is set by a second write, while the copies below can carry it from
        // the start.
        update_word(original, QDB_ITEM_ORIG_VOLUME, original);
        std::vector<int32_t> oids{original};
        int n = 0;
        for (const auto &[place, flags] : places)
            oids.push_back(volume(id + "-c" + std::to_string(++n), [&](Bytes &r) {
                put_uuid(r, kd_test::kVolCurrLoc, place);
                put_word(r, kd_test::kVolOrigVolume, original);
                put_word(r, QDB_VOL_FLAGS, int32_t(flags));
            }));
        return oids;
    }
    uu_uuid library, in_library, slow_vault, quick_vault;
};

// A usable volume in a library wins with recall 0; failing that, the vault with the shorter recall
// time wins with recall 1. In the missing-copy case index 1 is in the library but flagged missing,
// so the choice is between 5 days for the original and 1 day for the second copy, giving index 2.
TEST_F(BestVolume, ChoosesTheCopyThatReadsSoonest)
{
    struct Case {
        const char *what;
        uu_uuid original_at;
        std::vector<std::pair<uu_uuid, uint32_t>> copies;
        int expect; // index into the oids: 0 the original
        int recall;
    } cases[] = {
        {"original vaulted, copy in a library", slow_vault, {{in_library, 0}}, 1, 0},
        {"both vaulted, the copy's vault recalls sooner", slow_vault, {{quick_vault, 0}}, 1, 1},
        {"both vaulted, the original's vault recalls sooner", quick_vault, {{slow_vault, 0}}, 0, 1},
        {"original in a library", in_library, {{quick_vault, 0}}, 0, 0},
        {"the library copy is missing", slow_vault,
         {{in_library, QDB__MISSING_VF}, {quick_vault, 0}}, 2, 1},
        {"walk stops at the first copy in a library", slow_vault,
         {{in_library, 0}, {in_library, 0}}, 1, 0},
    };
    // The counter gives each case volume ids of its own, B1 with B1-c1, then B2 with B2-c1, so
    // lookups by id cannot meet volumes of an earlier case.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> oids = copies("B" + std::to_string(++n), c.original_at, c.copies);
        // Asked for the original by oid and for a copy by volume id alike.
        std::string first_copy = "B" + std::to_string(n) + "-c1";
        for (qtl_volume_key key : {qtl_volume_key{oids[0], nullptr, nullptr, 0},
                                   qtl_volume_key{0, first_copy.c_str(), nullptr, 0}}) {
            Bytes got(QDB_VOLUME_LEN, 0);
            // Starting at -1 shows that the call itself writes both results, including a zero
            // error code on success.
            int recall = -1, err = -1;
            ASSERT_TRUE(qtl__find_best_vol(&key, got.data(), &recall, &err)) << std::hex << err;
            EXPECT_EQ(word(got.data(), QDB_VOL_OID), oids[size_t(c.expect)]);
            EXPECT_EQ(recall, c.recall);
            EXPECT_EQ(err, 0);
        }
    }
}

TEST_F(BestVolume, UnusableVolumesAndKeys)
{
    // A deleted volume without copies; a missing original whose only copy
    // is missing too; a volume at a location deleted from the store; and
    // two volumes of one id told apart by their tags.
    int32_t deleted = volume("D1", [&](Bytes &r) { r[QDB_VOL_STATE] = QDB_VS_DELETED; });
    std::vector<int32_t> lost = copies("M1", slow_vault, {{quick_vault, QDB__MISSING_VF}});
    // copies() puts flags on the copies only, so the original has to be marked missing afterwards.
    update_word(lost[0], QDB_ITEM_FLAGS, QDB__MISSING_VF);
    uu_uuid gone = location("closed-vault", uu__nil, 2);
    // The volume is recorded while its location still exists; the deletion that follows leaves its
    // record with a uuid that no longer leads to an object.
    int32_t stranded = volume("G1", [&](Bytes &r) { put_uuid(r, kd_test::kVolCurrLoc, gone); });
    int err = 0;
    ASSERT_TRUE(qob__local_delete(QOB_TYPE_LOCATION, qob__local_find_name(QOB_TYPE_LOCATION,
                                                                        "closed-vault"),
                                  &err))
        << std::hex << err;
    int32_t tagged = volume("TW", [&](Bytes &r) {
        std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_TAG), "SECOND");
    });
    volume("TW");

    struct Case {
        const char *what;
        qtl_volume_key key;
        int32_t oid; // 0: fails with err
        int err;
        const char *printed;
    } cases[] = {
        {"no oid nor volume id", {0, nullptr, nullptr, 0}, 0, QDB_ERR_NOT_FOUND,
         "7:Error: volume oid or vid must be specified\n"},
        {"deleted", {deleted, nullptr, nullptr, 0}, 0, QDB_ERR_NOT_FOUND, ""},
        {"deleted, by volume id", {0, "D1", nullptr, 0}, 0, QDB_ERR_NOT_FOUND, ""},
        {"missing with a missing copy", {lost[0], nullptr, nullptr, 0}, 0, QDB_ERR_NOT_FOUND, ""},
        {"no such volume id", {0, "NONE", nullptr, 0}, 0, QDB_ERR_NOT_FOUND, ""},
        {"at a deleted location", {stranded, nullptr, nullptr, 0}, stranded, 0, ""},
        {"by tag", {0, "TW", "SECOND", 0}, tagged, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The terminal text is emptied for each case because only the key with neither oid nor
        // volume id may print; the other failures report through err alone.
        kd_test::captured_terminal().clear();
        Bytes got(QDB_VOLUME_LEN, 0);
        int recall = -1;
        err = -1;
        EXPECT_EQ(qtl__find_best_vol(&c.key, got.data(), &recall, &err), c.oid != 0 ? 1 : 0);
        EXPECT_EQ(err, c.err);
        if (c.oid != 0) {
            EXPECT_EQ(word(got.data(), QDB_VOL_OID), c.oid);
            // The stranded volume is still found, and a location that cannot be looked up does not
            // count as needing a recall.
            EXPECT_EQ(recall, 0);
        }
        EXPECT_EQ(kd_test::captured_terminal(), c.printed);
    }
}

TEST_F(BestVolume, DuplicationPolicyFollowsTheFamily)
{
    qdp_policy *policy = create_object<qdp_policy>(QOB_TYPE_DUPLICATION, "twice", {}, nullptr);
    ASSERT_NE(policy, nullptr);
    uu_uuid policy_uuid = policy->header.uuid;
    family("dupfam", [&](qmf_family *f) { f->duplication = policy_uuid; });
    family("plain");
    int32_t oid = volume("P1");
    // The cases run in order on one volume, each overwriting what the last one stored. "plain" has
    // no policy and so clears the field; the second "dupfam" sets it again, so that the clearing
    // by a null family name can be seen.
    struct Case {
        const char *family;
        uu_uuid stored;
    } cases[] = {{"dupfam", policy_uuid}, {"plain", uu__nil}, {"dupfam", policy_uuid},
                 {nullptr, uu__nil}};
    for (const Case &c : cases) {
        int err = -1;
        ASSERT_TRUE(qtl__set_duplication_policy(oid, c.family, &err)) << std::hex << err;
        uu_uuid got = uuid_in(read(oid).data(), kd_test::kVolDupPolicy);
        EXPECT_EQ(uu__compare(&c.stored, &got), 0) << (c.family != nullptr ? c.family : "none");
    }
    int err = 0;
    // Oid 0 is refused as no volume at all, with the tools' own code, whereas an unknown family
    // comes back with the object store's code for a name not found.
    EXPECT_FALSE(qtl__set_duplication_policy(0, "dupfam", &err));
    EXPECT_EQ(err, QTL_ERR_NULL_VOLUME_OID);
    EXPECT_FALSE(qtl__set_duplication_policy(oid, "no-such-family", &err));
    EXPECT_EQ(err, QOB_ERR_NAME_NOT_FOUND);
}

} // namespace
