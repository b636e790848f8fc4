// The catalog's record of a database backup piece, made from the label of
// its image and added through the service daemon's catalog.
#include "programs/kdtar/tests/label_tape_fixture.h"

#include <cstring>
#include <string>

#include "platform/text/uuid.h"
#include "programs/kdtar/kdtar_restore.h"

namespace
{

// Checks which catalog record qtar__update_piece_catalog makes from a tape label. The fixture
// fills a label with everything but the section number; each test sets that number, calls the
// update and then looks the piece up by name over a connection of its own. Section 1 must yield a
// full record, section 2 none.
constexpr const char *kImage = "0b8c3f4e-1111-4222-8333-944455556666";
constexpr const char *kPieceCatalogClient = "11111111-2222-3333-4444-555555555555";

class PieceCatalog : public kd_test::LabelTape
{
  protected:
    char label[QVL_LABEL_SIZE] = {};

    void SetUp() override
    {
        LabelTape::SetUp();
        qvl__label_set_text(label, QVL_LB_DB_PIECE, 513, "nightly/piece-7");
        qvl__label_set_text(label, QVL_LB_DB_NAME, 9, "orders");
        // A raw byte with the value 2, not the digit '2'; the record is expected to hold it the
        // same way.
        label[QVL_LB_DB_COPY] = 2;
        label[QVL_LB_DB_CONTENT] = 'L';
        qvl__label_set_number(label, QVL_LB_DB_ID, QVL_LW_NUMBER, 4242);
        qvl__label_set_text(label, QVL_LB_IMAGE_UUID, QVL_LW_UUID, kImage);
        qvl__label_set_text(label, QVL_LB_CLIENT_UUID, QVL_LW_UUID, kPieceCatalogClient);
    }

    // The 16 bytes of a UUID in network order, the form in which the record holds it.
    static std::string net_uuid(const char *text)
    {
        uu_uuid host{}, net{};
        int err = 0;
        uu__from_string(&host, text, &err);
        uu__to_network(&host, &net);
        return std::string(reinterpret_cast<const char *>(&net), sizeof net);
    }
};

TEST_F(PieceCatalog, TheFirstSectionsLabelGivesThePieceRecord)
{
    qvl__label_set_number(label, QVL_LB_SECTION, QVL_LW_NUMBER, 1);
    int err = 0;
    ASSERT_EQ(qtar__update_piece_catalog(label, 77, &err), 1) << std::hex << err;

    qdb_rhandle *h = nullptr;
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_QMTPIECE, nullptr, &h, &err))
        << std::hex << err;
    unsigned char r[QDB_QMTPIECE_LEN] = {};
    ASSERT_TRUE(qdb__find_qmt_piece(h, "nightly/piece-7", r, &err)) << std::hex << err;
    qdb__disconnect_db_host(h, &err);
    // Built with an explicit length, because UUID fields may contain zero bytes and the name is
    // compared together with its terminating zero.
    const auto at = [&](int offset, size_t n) {
        return std::string(reinterpret_cast<const char *>(r + offset), n);
    };
    EXPECT_EQ(at(518, 7), std::string("orders\0", 7));
    EXPECT_EQ(r[517], 2);
    EXPECT_EQ(r[527], 'L');
    int32_t id = 0, section = 0;
    // Copied out rather than read through a cast pointer, as the byte buffer has no guaranteed
    // alignment for an int32_t.
    std::memcpy(&id, r + QDB_QMT_DB_ID, 4);
    std::memcpy(&section, r + 564, 4);
    EXPECT_EQ(id, 4242);
    EXPECT_EQ(section, 77);
    EXPECT_EQ(at(532, 16), net_uuid(kPieceCatalogClient));
    EXPECT_EQ(at(548, 16), net_uuid(kImage));
}

TEST_F(PieceCatalog, ALaterSectionNeedsNoRecord)
{
    qvl__label_set_number(label, QVL_LB_SECTION, QVL_LW_NUMBER, 2);
    int err = 0;
    ASSERT_EQ(qtar__update_piece_catalog(label, 78, &err), 1) << std::hex << err;
    qdb_rhandle *h = nullptr;
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_QMTPIECE, nullptr, &h, &err));
    unsigned char r[QDB_QMTPIECE_LEN] = {};
    // The update returns 1 here too, so only this failed lookup shows that nothing was added.
    EXPECT_FALSE(qdb__find_qmt_piece(h, "nightly/piece-7", r, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
    qdb__disconnect_db_host(h, &err);
}

} // namespace
