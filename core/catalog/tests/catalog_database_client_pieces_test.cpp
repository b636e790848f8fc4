// QMT backup pieces through the protocol, followed across volumes, and the
// object-id lists their callers collect oids in.
#include "core/catalog/tests/support/catalog_daemon.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using kd_test::Bytes;

// Offsets in the volume record: the next volume's object id, the content mark and the time its
// content was deleted.
constexpr int kNext = 116, kPieceContent = 256, kPieceContentDeleted = 368;
// The first offset belongs to the image record, the other two to the piece record, where the
// 16-byte uuid at 548 ends just where the first image's object id begins, at 564.
constexpr int kImageUuid = 120, kPieceImageUuid = 548, kPieceFirst = 564;

// Starts the daemon for each test and builds pieces and image sections that differ only in what a
// test looks at.
class CatalogPieces : public kd_test::CatalogDaemon
{
  protected:
    void SetUp() override
    {
        CatalogDaemon::SetUp();
        start();
    }
    // Adds a piece and returns its record, which a later find must give back byte for byte. Only
    // the first uuid byte is set; the rest stay zero.
    Bytes piece(const std::string &name, int32_t first = 0, unsigned char uuid = 0)
    {
        Bytes p(QDB_QMTPIECE_LEN, 0);
        put_text(p, QDB_QMT_PIECE_NAME, name);
        put(p, kPieceFirst, first);
        p[kPieceImageUuid] = uuid;
        int err = 0;
        EXPECT_TRUE(qdb__add_qmt_piece(h, p.data(), &err)) << std::hex << err;
        return p;
    }
    // A section of image uuid byte u on volume v.
    int32_t section(int32_t v, int32_t file, int32_t n, unsigned char u)
    {
        // The incomplete flag keeps a section from counting as live content, which matters when
        // the deletion below stamps the volume.
        Bytes img = image(v, file, QDB__INCOMPLETE_BU_AF, n);
        img[kImageUuid] = u;
        return write(QDB_ARCHIVE, img);
    }
};

TEST_F(CatalogPieces, NamesAreComparedWhole)
{
    // The names agree in their first 65 characters and differ in the last. The second one is
    // looked up first, so a comparison that stopped after 64 would return the piece added before
    // it.
    std::string stem(64, 's');
    Bytes a = piece(stem + "-a"), b = piece(stem + "-b");
    Bytes out(QDB_QMTPIECE_LEN, 0);
    int err = 0;
    ASSERT_TRUE(qdb__find_qmt_piece(h, (stem + "-b").c_str(), out.data(), &err)) << std::hex << err;
    EXPECT_EQ(out, b);
    ASSERT_TRUE(qdb__find_qmt_piece(h, (stem + "-a").c_str(), out.data(), &err));
    EXPECT_EQ(out, a);
    EXPECT_FALSE(qdb__find_qmt_piece(h, (stem + "-c").c_str(), out.data(), &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
    // 513 characters are one more than a piece name may have; that gives an error of its own, not
    // a failed search.
    EXPECT_FALSE(qdb__find_qmt_piece(h, std::string(513, 'n').c_str(), out.data(), &err));
    EXPECT_EQ(err, QDB_ERR_PIECE_NAME_LENGTH);
}

TEST_F(CatalogPieces, APieceIsFollowedOntoTheNextVolume)
{
    // The second volume is written first because the first one has to hold its object id as the
    // link to follow.
    Bytes second = volume("VOL002", 1);
    int32_t v2 = write(QDB_VOLUME, second);
    Bytes first = volume("VOL001", 1);
    put(first, kNext, v2);
    first[kPieceContent] = 'C';
    int32_t v1 = write(QDB_VOLUME, first);
    int err = 0;
    // Volumes from labels are their own originals.
    ASSERT_TRUE(qdb__update_object(h, QDB_VOLUME, v1, QDB_ITEM_ORIG_VOLUME, wv(v1), 0, &err));
    // The two sections share a uuid but lie on different volumes, so the second is reached only
    // through the volume link.
    int32_t a1 = section(v1, 3, 1, 0x42), a2 = section(v2, 3, 2, 0x42);
    section(v1, 4, 1, 0x43); // another image behind it

    const unsigned char uuid[16] = {0x42};
    qdb_piece_section *list = nullptr;
    int broken = -1;
    // The call starts from the first section's object id and builds a list in section order, which
    // the caller must free.
    ASSERT_TRUE(qdb__explode_piece(h, a1, uuid, &list, &broken, &err)) << std::hex << err;
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(list->image_oid, a1);
    EXPECT_EQ(std::string(list->volume_id), "VOL001");
    EXPECT_EQ(list->next->image_oid, a2);
    EXPECT_EQ(list->next->file_section, 2);
    EXPECT_EQ(std::string(list->next->volume_id), "VOL002");
    EXPECT_EQ(broken, 0);
    // Takes the address of the list pointer and clears it, so the variable can be used for the
    // next call.
    qdb__free_piece_section_data(&list);
    EXPECT_EQ(list, nullptr);

    const unsigned char other[16] = {0x43};
    // The image exists but has another uuid than the one asked for. The call fails, hands out no
    // list and sets broken.
    EXPECT_FALSE(qdb__explode_piece(h, a1, other, &list, &broken, &err));
    EXPECT_EQ(err, QDB_ERR_CONSISTENCY);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(broken, 1);
    // An unknown first image is no error: the call succeeds with an empty list, and only broken
    // tells that the piece can't be followed.
    ASSERT_TRUE(qdb__explode_piece(h, 999, nullptr, &list, &broken, &err));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(broken, 1);

    // Deleting the piece marks both sections and stamps the first volume,
    // which holds nothing live any more.
    piece("db-piece", a1, 0x42);
    // The piece record names only the first section; the second has to be found by following the
    // volumes.
    ASSERT_TRUE(qdb__delete_qmt_piece(h, "db-piece", &err)) << std::hex << err;
    EXPECT_TRUE(get(read(QDB_ARCHIVE, a1), QDB_ARC_FLAGS) & QDB__DELETED_AF);
    EXPECT_TRUE(get(read(QDB_ARCHIVE, a2), QDB_ARC_FLAGS) & QDB__DELETED_AF);
    // The image with uuid 0x43 is still on this volume, but as an incomplete one it doesn't hold
    // the stamp back.
    EXPECT_NE(get(read(QDB_VOLUME, v1), kPieceContentDeleted), 0);
    Bytes out(QDB_QMTPIECE_LEN, 0);
    EXPECT_FALSE(qdb__find_qmt_piece(h, "db-piece", out.data(), &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
}

// The lists live in this process alone, so the library's init and term suffice and no daemon is
// started.
TEST(OidLists, GrowMergeCopyAndDelete)
{
    ASSERT_EQ(qdb__init(), QDB_VERSION);
    // Room grows two entries at a time: the third add takes the capacity from 2 to 4.
    qdb__set_alloc_gran(2);
    qdb_oid_list *a = nullptr, *b = nullptr, *copy = nullptr;
    int err = 0;
    for (int32_t oid : {1, 2, 3})
        ASSERT_TRUE(qdb__add_to_oid_list(&a, oid, oid * 10, &err));
    EXPECT_EQ(a->count, 3);
    EXPECT_EQ(a->capacity, 4);
    for (int32_t oid : {3, 1})
        ASSERT_TRUE(qdb__add_to_oid_list(&b, oid, -1, &err));
    // Both ids of the second list are already in the first, so its values of -1 are dropped. The
    // second list is used up and its pointer cleared.
    ASSERT_TRUE(qdb__merge_oid_lists(&a, &b, &err));
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(a->count, 3) << "all present: nothing added";
    EXPECT_EQ(a->entries[2].value, 30) << "the first list keeps its values";
    // Here the first list is the null one, so the entries move to b and a becomes null.
    ASSERT_TRUE(qdb__merge_oid_lists(&b, &a, &err));
    EXPECT_EQ(a, nullptr) << "an absent list takes the second over";
    ASSERT_TRUE(qdb__copy_oid_list(b, &copy, &err));
    ASSERT_EQ(copy->count, 3);
    EXPECT_EQ(copy->entries[1].oid, 2);

    // With three entries the valid indexes are 0 to 2; these are the nearest ones outside on
    // either side.
    for (int bad : {-1, 3})
        EXPECT_FALSE(qdb__delete_from_oid_list(copy, bad, &err)) << bad;
    EXPECT_EQ(err, QDB_ERR_BAD_LIST_INDEX);
    // The entries behind the deleted one move up and keep their order, so oid 2 comes to the
    // front.
    ASSERT_TRUE(qdb__delete_from_oid_list(copy, 0, &err));
    EXPECT_EQ(copy->entries[0].oid, 2);
    qdb_oid_list *one = nullptr;
    ASSERT_TRUE(qdb__add_to_oid_list(&one, 7, 0, &err));
    ASSERT_TRUE(qdb__delete_from_oid_list(one, 0, &err));
    // Deleting the last entry leaves an empty list, not a null pointer, and it still has to be
    // freed.
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->count, 0);
    EXPECT_FALSE(qdb__delete_from_oid_list(nullptr, 0, &err));
    EXPECT_EQ(err, QDB_ERR_BAD_LIST_INDEX);
    for (qdb_oid_list **l : {&b, &copy, &one})
        qdb__free_oid_list(l);
    EXPECT_EQ(b, nullptr);
    qdb__term();
}

} // namespace
