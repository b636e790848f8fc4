/*
 * Checks, without a daemon, how the catalog library turns names, items and records into the form
 * they travel in and back. The fixture pairs the library's init and term around each test, and the
 * conversions then work on buffers of the test alone. Items are converted from one area into
 * another, while records are converted in place up to a given length. Refused input is covered
 * along with good input, since a caller relies on the return value and on what is left in the
 * output. The last test looks up error texts, for which the deleted-archive module has to be
 * initialized too.
 */
#include "core/catalog/catalog_database.h"
#include "core/catalog/deleted_archives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

class CatalogCodecs : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(qdb__init(), QDB_VERSION); }
    void TearDown() override { qdb__term(); }
};

TEST_F(CatalogCodecs, ObjectTypeNamesAreExact)
{
    // Names match whole and in lower case only: neither a shortened form such as vols nor a longer
    // one such as qmtpieces is taken for its neighbour.
    const struct {
        const char *text;
        int type; // 0: refused
    } cases[] = {
        {"v", QDB_VOLUME},
        {"volumes", QDB_VOLUME},
        {"arch", QDB_ARCHIVE},
        {"archives", QDB_ARCHIVE},
        {"wl", QDB_WORKLIST},
        {"worklist", QDB_WORKLIST},
        {"qmt", QDB_QMTPIECE},
        {"piece", QDB_QMTPIECE},
        {"Volume", 0},
        {"vols", 0},
        {"", 0},
        {"qmtpieces", 0},
    };
    for (const auto &c : cases) {
        int type = -1;
        EXPECT_EQ(qdb__text_to_otype(c.text, &type), c.type != 0 ? 1 : 0) << c.text;
        if (c.type != 0) {
            EXPECT_EQ(type, c.type) << c.text;
        }
    }
}

TEST_F(CatalogCodecs, ItemsConvertByTheirForm)
{
    qdb_item_value host{}, area{}, back{};
    // Four different bytes show the order on the wire, and -2 shows that a negative word keeps its
    // sign: it travels as ff ff ff fe.
    host.words[0] = 0x01020304;
    host.words[1] = -2;
    ASSERT_TRUE(qdb__hton_item(QDB_ITEM_KB_REMAINING, &host, &area));
    const unsigned char pair[] = {1, 2, 3, 4, 0xff, 0xff, 0xff, 0xfe};
    EXPECT_EQ(std::memcmp(area.bytes, pair, sizeof pair), 0);
    ASSERT_TRUE(qdb__ntoh_item(QDB_ITEM_KB_REMAINING, &area, &back));
    EXPECT_EQ(back.words[0], 0x01020304);
    EXPECT_EQ(back.words[1], -2);

    // Item 17: a text cut to its field less one, then a word at 32.
    std::memset(&host, 'x', sizeof host);
    // Word 8 starts at byte 32, just behind the text. It is set after the fill, which leaves the
    // 32-byte text without a NUL, so that it has to be cut to 31 characters.
    host.words[8] = 7;
    ASSERT_TRUE(qdb__hton_item(QDB_ITEM_VOLUME_ID_CREATE, &host, &area));
    EXPECT_EQ(std::strlen(area.text), 31u);
    // The word is in network order, so its low byte is the last of bytes 32 to 35.
    EXPECT_EQ(area.bytes[35], 7);

    // Uuids are copied as they are.
    for (int i = 0; i < 16; ++i)
        host.bytes[i] = static_cast<unsigned char>(i + 1);
    ASSERT_TRUE(qdb__hton_item(QDB_ITEM_VOLUME_UUID, &host, &area));
    EXPECT_EQ(std::memcmp(area.bytes, host.bytes, 16), 0);
}

TEST_F(CatalogCodecs, RefusedItemsZeroTheArea)
{
    qdb_item_value in, out;
    std::memset(&in, 'a', sizeof in); // a piece name of 513 bytes without its NUL
    for (int item : {QDB_ITEM_PIECE_NAME, QDB_ITEM_REFUSED_35, QDB_ITEM_REFUSED_36, 55}) {
        // A nonzero fill, so that the zeros found afterwards must come from the refused call.
        std::memset(&out, 0x5a, sizeof out);
        EXPECT_FALSE(qdb__ntoh_item(item, &in, &out)) << item;
        for (unsigned char b : out.bytes)
            ASSERT_EQ(b, 0) << item;
    }
    // With a NUL in the last of its 513 bytes the same text is accepted at its full 512
    // characters.
    in.text[512] = '\0';
    EXPECT_TRUE(qdb__ntoh_item(QDB_ITEM_PIECE_NAME, &in, &out));
    EXPECT_EQ(std::strlen(out.text), 512u);
}

TEST_F(CatalogCodecs, RecordsConvertOnlyTheirIntegersWithinTheLength)
{
    // A 204-byte volume: the fields of the older form turn, vs close time,
    // flags and everything from 204 on stay as they are.
    std::vector<unsigned char> vol(QDB_VOLUME_LEN, 0);
    // Neighbouring bytes differ, so a field that is swapped can't look like one left alone.
    for (size_t i = 0; i < vol.size(); ++i)
        vol[i] = static_cast<unsigned char>(i);
    std::vector<unsigned char> before = vol;
    // The buffer holds a full record, but the length passed is the older one; the conversion must
    // go by the length.
    ASSERT_TRUE(qdb__hton_obj(QDB_VOLUME, vol.data(), QDB_VOLUME_OLD_LEN));
    uint32_t oid;
    // The id is read as the host sees it, and its high byte must then come first: 3 on a
    // little-endian host, where bytes 0 to 3 read as 0x03020100.
    std::memcpy(&oid, before.data(), 4);
    EXPECT_EQ(vol[0], static_cast<unsigned char>(oid >> 24));
    // The sequence is a two-byte field, so its two bytes just change places on a little-endian
    // host.
    EXPECT_EQ(vol[QDB_VOL_SEQUENCE], before[QDB_VOL_SEQUENCE + 1]);
    for (int o : {QDB_VOL_VS_CLOSE_TIME, QDB_VOL_FLAGS})
        EXPECT_EQ(std::memcmp(&vol[size_t(o)], &before[size_t(o)], 4), 0) << o;
    EXPECT_EQ(std::memcmp(&vol[QDB_VOLUME_OLD_LEN], &before[QDB_VOLUME_OLD_LEN],
                          QDB_VOLUME_LEN - QDB_VOLUME_OLD_LEN),
              0);
    // Converting back gives the record as it was.
    ASSERT_TRUE(qdb__ntoh_obj(QDB_VOLUME, vol.data(), QDB_VOLUME_OLD_LEN));
    EXPECT_EQ(vol, before);

    // Large enough for every length in the table, so types 4 and 0 are refused for the type and
    // not for the size.
    std::vector<unsigned char> big(600, 0);
    // The older length is the shortest accepted for a type; one byte less is refused.
    const struct {
        int type, len, ok;
    } cases[] = {
        {QDB_ARCHIVE, QDB_ARCHIVE_OLD_LEN - 1, 0},
        {QDB_ARCHIVE, QDB_ARCHIVE_OLD_LEN, 1},
        {QDB_WORKLIST, QDB_WORKLIST_OLD_LEN - 1, 0},
        {QDB_WORKLIST, QDB_WORKLIST_OLD_LEN, 1},
        {QDB_VOLUME, QDB_VOLUME_OLD_LEN - 1, 0},
        {QDB_QMTPIECE, QDB_QMTPIECE_LEN, 1},
        {4, 600, 0},
        {0, 600, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qdb__hton_obj(c.type, big.data(), c.len), c.ok) << c.type << " " << c.len;
}

TEST_F(CatalogCodecs, ErrorTablesGiveTheirTexts)
{
    // The two modules have separate error tables. The fixture sets up only the first, so this one
    // is opened here and closed again before the fixture's tear-down.
    ASSERT_EQ(qda__init(), QDA_VERSION);
    EXPECT_STREQ(er__text_from_code(QDB_ERR_NOT_FOUND), "object not found");
    EXPECT_STREQ(er__text_from_code(QDB_ERR_FORMAT_UPDATE), "database format update required");
    EXPECT_STREQ(er__text_from_code(QDA_ERR_FILE_IN_USE), "file in use");
    qda__term();
}

} // namespace
