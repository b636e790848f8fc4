// The best copy of a volume to read and a volume's duplication policy,
// against the catalog of the test service daemon.
#include "core/tools/tools_duplication.h"

#include "core/media/tests/volumes_fixture.h"

namespace
{

// Fixture with one library and two vaults that differ in recall time. The tests place volumes and
// their copies there and ask which one should be read.
class BestVolume : public kd_test::ToolsVolumes
{
  protected:
    void SetUp() override
    {
        ToolsVolumes::SetUp();
        library = device("lib1", QDE_KIND_LIBRARY);
        in_library = location("in-library", library);
        // The nil uuid means that no library belongs to the location, so a volume here has to be
        // recalled first. Five days against one gives the tests a slower and a quicker vault.
        slow_vault = location("slow-vault", uu__nil, 5, CVU_UNIT_DAY);
        quick_vault = location("quick-vault", uu__nil, 1, CVU_UNIT_DAY);
    }
    // An original at where and copies at places; the oids, original first.
    std::vector<int32_t> copies(const std::string &id, const uu_uuid &where,
                                std::vector<std::pair<uu_uuid, uint32_t>> places)
    {
        int32_t original = volume(id, [&](Bytes &r) { put_uuid(r, kd_test::kVolCurrLoc, where); });
        // An original names itself as its original volume. Its oid is known only once the record
        // is written, so this takes a second step.
        update_word(original, QDB_ITEM_ORIG_VOLUME, original);
        std::vector<int32_t> oids{original};
        int n = 0;
        // Copies are called id-c1, id-c2 and so on, in the order of places. Position 0 of the
        // result is the original, so position n is copy n.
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

TEST_F(BestVolume, ChoosesTheCopyThatReadsSoonest)
{
    // A usable volume in a library beats a vaulted one and needs no recall. Among vaulted volumes
    // the shorter recall wins, and recall is 1. In the fifth case the library copy is missing, so
    // the quick vault's copy at index 2 is taken.
    struct Case {
        const char *what;
        uu_uuid original_at;
        std::vector<std::pair<uu_uuid, uint32_t>> copies;
        int expect; // index into the oids: 0 the copied volume
        int recall;
    } cases[] = {
        {"original vaulted, copy in a library", slow_vault, {{in_library, 0}}, 1, 0},
        {"both vaulted, the copy's vault recalls sooner", slow_vault, {{quick_vault, 0}}, 1, 1},
        {"both vaulted, the copied volume's vault recalls sooner", quick_vault, {{slow_vault, 0}}, 0, 1},
        {"original in a library", in_library, {{quick_vault, 0}}, 0, 0},
        {"the library copy is missing",
         slow_vault,
         {{in_library, QDB__MISSING_VF}, {quick_vault, 0}},
         2,
         1},
        {"walk stops at the first copy in a library",
         slow_vault,
         {{in_library, 0}, {in_library, 0}},
         1,
         0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> oids = copies("B" + std::to_string(++n), c.original_at, c.copies);
        // Asked for the copied volume by oid and for a copy by volume id alike.
        std::string first_copy = "B" + std::to_string(n) + "-c1";
        // The second key names the first copy, yet the answer must be the same: the search covers
        // the whole set of copies whichever member is asked for. The key borrows the string, which
        // has to outlive it.
        for (qtl_volume_key key : {qtl_volume_key{oids[0], nullptr, nullptr, 0},
                                   qtl_volume_key{0, first_copy.c_str(), nullptr, 0}}) {
            Bytes got(QDB_VOLUME_LEN, 0);
            // Starting at -1, a value that neither output may have, shows whether the call has
            // really set them.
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
    // copies() sets flags on the copies alone, so the original is marked missing here.
    update_word(lost[0], QDB_ITEM_FLAGS, QDB__MISSING_VF);
    uu_uuid gone = location("closed-vault", uu__nil, 2);
    // The volume is placed while the location exists. The location is deleted afterwards, which
    // leaves the volume with a uuid that leads nowhere.
    int32_t stranded = volume("G1", [&](Bytes &r) { put_uuid(r, kd_test::kVolCurrLoc, gone); });
    int err = 0;
    ASSERT_TRUE(qob__local_delete(QOB_TYPE_LOCATION,
                                  qob__local_find_name(QOB_TYPE_LOCATION, "closed-vault"), &err))
        << std::hex << err;
    int32_t tagged = volume("TW", [&](Bytes &r) {
        std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_TAG), "SECOND");
    });
    // A second volume of the same id without that tag. The tag in the key must pick the first one.
    volume("TW");

    struct Case {
        const char *what;
        qtl_volume_key key;
        int32_t oid; // 0: fails with err
        int err;
        const char *printed;
    } cases[] = {
        {"no oid nor volume id",
         {0, nullptr, nullptr, 0},
         0,
         QDB_ERR_NOT_FOUND,
         "7:Error: volume oid or vid must be specified\n"},
        {"deleted", {deleted, nullptr, nullptr, 0}, 0, QDB_ERR_NOT_FOUND, ""},
        {"deleted, by volume id", {0, "D1", nullptr, 0}, 0, QDB_ERR_NOT_FOUND, ""},
        {"missing with a missing copy", {lost[0], nullptr, nullptr, 0}, 0, QDB_ERR_NOT_FOUND, ""},
        {"no such volume id", {0, "NONE", nullptr, 0}, 0, QDB_ERR_NOT_FOUND, ""},
        {"at a deleted location", {stranded, nullptr, nullptr, 0}, stranded, 0, ""},
        {"by tag", {0, "TW", "SECOND", 0}, tagged, 0, ""},
    };
    // The terminal text is cleared for each case. Of the failures, only the key with neither oid
    // nor id prints a message; the others report through err.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::captured_terminal().clear();
        Bytes got(QDB_VOLUME_LEN, 0);
        int recall = -1;
        err = -1;
        EXPECT_EQ(qtl__find_best_vol(&c.key, got.data(), &recall, &err), c.oid != 0 ? 1 : 0);
        EXPECT_EQ(err, c.err);
        if (c.oid != 0) {
            EXPECT_EQ(word(got.data(), QDB_VOL_OID), c.oid);
            // The volume whose location is gone can still be chosen, and it is not reported as
            // needing a recall.
            EXPECT_EQ(recall, 0);
        }
        EXPECT_EQ(kd_test::captured_terminal(), c.printed);
    }
}

// A database backup piece continued from one volume on the next: each
// section is read from the best copy of its volume, and the walk stops at
// the first section no copy can give.
TEST_F(BestVolume, PieceSectionsTakeTheirBestVolumes)
{
    // The same 16 bytes go into the piece and into both of its sections, which marks them as one
    // image. Their values carry no meaning.
    const unsigned char image[16] = {0x1a, 0x2b, 0x3c, 0x4d, 5,  6,  7,  8,
                                     9,    10,   11,   12,   13, 14, 15, 16};
    struct Case {
        const char *what;
        uint32_t copy_flags; // of the copy of the first volume
        bool second_deleted; // the second volume
        // The number of the first section that no volume can give, or 0 if the whole piece can be
        // read.
        int first_unusable;
    } cases[] = {
        {"the first volume's copy is read", 0, false, 0},
        {"the second volume is gone", 0, true, 2},
        {"no copy of the first volume can be read", QDB__MISSING_VF, false, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        // The first volume, vaulted, with a copy in the library; the second
        // in the library. Names repeat per case: each case has its own.
        std::vector<int32_t> one =
            copies("S" + std::to_string(n), slow_vault, {{in_library, c.copy_flags}});
        // For section 1 to be lost the original must be missing as well; otherwise the vaulted
        // original could still be read.
        if (c.copy_flags & QDB__MISSING_VF) update_word(one[0], QDB_ITEM_FLAGS, QDB__MISSING_VF);
        int32_t two = volume("S" + std::to_string(n) + "-next", [&](Bytes &r) {
            put_uuid(r, kd_test::kVolCurrLoc, in_library);
            if (c.second_deleted) r[QDB_VOL_STATE] = QDB_VS_DELETED;
        });
        // This link leads from the first volume to the second and so lets the walk reach section
        // 2.
        update_word(one[0], QDB_ITEM_NEXT_VOLUME, two);
        auto section = [&](int32_t volume_oid, int32_t number) {
            Bytes a(QDB_ARCHIVE_LEN, 0);
            put_word(a, QDB_ARC_VOLUME, volume_oid);
            put_word(a, QDB_ARC_FILE_NUMBER, 1);
            put_word(a, QDB_ARC_FILE_SECTION, number);
            std::memcpy(a.data() + 120, image, sizeof image);
            int err = 0;
            EXPECT_TRUE(qdb__write_object(h, QDB_ARCHIVE, a.data(), int(a.size()), &err))
                << std::hex << err;
            // The record starts out zeroed, and the write puts the new oid in its first word.
            return word(a.data(), 0);
        };
        int32_t first_section = section(one[0], 1);
        // The second oid is not kept, because the piece records its first section alone. The rest
        // must be found by following the volumes.
        section(two, 2);
        Bytes piece(QDB_QMTPIECE_LEN, 0);
        std::snprintf(reinterpret_cast<char *>(piece.data() + QDB_QMT_PIECE_NAME), 64, "piece%d",
                      n);
        std::memcpy(piece.data() + 548, image, sizeof image);
        // Must be the oid of section 1, where the walk starts.
        put_word(piece, 564, first_section);
        int err = 0;
        ASSERT_TRUE(qdb__add_qmt_piece(h, piece.data(), &err)) << std::hex << err;
        // From the caller's record and from the catalog's by oid alike.
        for (const void *data :
             {static_cast<const void *>(piece.data()), static_cast<const void *>(nullptr)}) {
            qdb_piece_section *list = nullptr;
            int unusable = -1;
            ASSERT_TRUE(
                qtl__explode_piece_best_vol(h, word(piece.data(), 0), data, &list, &unusable, &err))
                << std::hex << err;
            EXPECT_EQ(unusable, c.first_unusable);
            ASSERT_NE(list, nullptr);
            // Both sections are listed even when one cannot be read; the number in unusable tells
            // how far the result can be used.
            ASSERT_NE(list->next, nullptr);
            EXPECT_EQ(list->file_section, 1);
            EXPECT_EQ(list->next->file_section, 2);
            // If section 1 is readable its entry names the library copy and not the vaulted
            // original, with oid, volume id and tag all taken from that copy.
            if (c.first_unusable != 1) {
                const std::string copy_id = "S" + std::to_string(n) + "-c1";
                EXPECT_EQ(list->volume_id, copy_id);
                EXPECT_EQ(list->volume, one[1]);
                EXPECT_EQ(list->volume_tag, "T" + copy_id);
            }
            // The second volume has no copies and sits in the library, so it is its own best
            // choice.
            if (c.first_unusable == 0) {
                EXPECT_EQ(list->next->volume, two);
            }
            // Each pass gets its own list, freed before the next call makes another.
            qdb__free_piece_section_data(&list);
        }
    }
}

TEST_F(BestVolume, DuplicationPolicyFollowsTheFamily)
{
    qdp_policy *policy = create_object<qdp_policy>(QOB_TYPE_DUPLICATION, "twice", {}, nullptr);
    ASSERT_NE(policy, nullptr);
    uu_uuid policy_uuid = policy->header.uuid;
    // The family carries the policy by uuid. The other family is created without one, so a volume
    // assigned to it must end up with the nil uuid.
    family("dupfam", [&](qmf_family *f) { f->duplication = policy_uuid; });
    family("plain");
    int32_t oid = volume("P1");
    struct Case {
        const char *family;
        uu_uuid stored;
    } cases[] = {
        {"dupfam", policy_uuid}, {"plain", uu__nil}, {"dupfam", policy_uuid}, {nullptr, uu__nil}};
    // The cases run in turn on one volume. A policy is set before both the plain family and the
    // null name, so a nil result proves that the old value was cleared and not merely absent.
    for (const Case &c : cases) {
        int err = -1;
        ASSERT_TRUE(qtl__set_duplication_policy(oid, c.family, &err)) << std::hex << err;
        // The volume is read back from the catalog, so the check covers what was stored and not
        // just the return value.
        uu_uuid got = uuid_in(read(oid).data(), kd_test::kVolDupPolicy);
        EXPECT_EQ(uu__compare(&c.stored, &got), 0) << (c.family != nullptr ? c.family : "none");
    }
    int err = 0;
    // Oid 0 is rejected with an error of its own, although the family exists. An unknown family
    // fails with the error of the name lookup.
    EXPECT_FALSE(qtl__set_duplication_policy(0, "dupfam", &err));
    EXPECT_EQ(err, QTL_ERR_NULL_VOLUME_OID);
    EXPECT_FALSE(qtl__set_duplication_policy(oid, "no-such-family", &err));
    EXPECT_EQ(err, QOB_ERR_NAME_NOT_FOUND);
}

} // namespace
