/* Version-8 stat data: which opens convert it, which items go, how the
 * bitmaps follow, and that a plausible record stays as it was. */
#include <algorithm>
#include <string>
#include <vector>

#include "core/catalog/index/tests/support/index_test_support.h"

namespace
{

using kd_test::IndexTest;
using kd_test::patch_file;
using kd_test::read_file;

constexpr int kStat8Rw = QIX_O_READWRITE;
constexpr int kStat8Ro = QIX_O_READ;

// Only the low 16 bits are kept, high byte first, so mode 0100644 becomes the bytes 81 a4.
std::string be16(uint32_t v)
{
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be32s(uint32_t v)
{
    return kd_test::be32(v);
}

/* A 14-byte item (layout 0 and 1). */
std::string item14(uint32_t size, uint32_t mode)
{
    return be16(100) + be16(10) + be32s(1700000000) + be32s(size) + be16(mode);
}

/* A 22-byte item (layout 2, flags 0x60). */
std::string item22(uint64_t size, uint32_t mode, uint32_t uid = 100)
{
    // The size takes two 32-bit words, high word first: 1 << 40 is stored as 0x100 and then 0.
    return be32s(uid) + be32s(10) + be32s(1700000000) + be32s(static_cast<uint32_t>(size >> 32)) +
           be32s(static_cast<uint32_t>(size)) + be16(mode);
}

/* A stat entry of one bitmap byte each. */
std::string entry(unsigned char presence, unsigned char change, const std::string &items)
{
    // The leading 1 is N, the number of bytes in each bitmap. Bits run from the top, so 0x80 is
    // lamx 0. A change bit starts a new item, and a lamx present without one shares the item
    // before it. The caller must therefore pass one item for each change bit.
    std::string content = std::string(1, '\1') + static_cast<char>(presence) +
                          static_cast<char>(change) + items;
    // The count covers the whole entry, both count bytes included: one 14-byte item gives 3 + 14 +
    // 2 = 19. The same byte closes the entry.
    char count = static_cast<char>(content.size() + 2);
    return count + content + count;
}

/* Stat record data of one entry in layout (0 or 2). */
std::string stat_data(int layout, const std::string &e)
{
    std::string d(20, '\0');
    d[QIX_STAT_VERSION] = static_cast<char>(layout);
    // Layout 0 leaves the flags and the item size zero, and its items are 14 bytes long.
    if (layout >= QIX_STAT_LAYOUT) {
        d[QIX_STAT_FLAGS] = static_cast<char>(QIX_SF_PLAIN);
        d[QIX_STAT_ITEM_SIZE] = 22;
    }
    d[QIX_STAT_DB_VERSION] = 8;
    kd_test::put_be32_at(d, QIX_STAT_DIR_RX, QIX_RX_TOP_DIR);
    kd_test::put_be32_at(d, QIX_STAT_N_ENTS, 1);
    // The offset map has one slot, so the entry starts at 20 header bytes + 4 map bytes = 24.
    return d + be32s(24) + e;
}

class Stat8Test : public IndexTest
{
  protected:
    /* A version-8 database at p whose only record is a stat record (rx 20)
     * holding data. */
    void make_v8(const std::string &p, const std::string &data)
    {
        qix__fh *fh = fresh_db(p, kStat8Rw);
        ASSERT_NE(fh, nullptr);
        qix__imrec *rec = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__fabricate_imrec(fh, QIX_RT_STAT, QIX_RX_FIRST_FREE,
                                         static_cast<int>(data.size()), &rec, &err));
        // The test data replaces the whole content, header included, so it must bring a complete
        // stat record of its own.
        std::memcpy(rec->data, data.data(), data.size());
        ASSERT_TRUE(qix__write_imrec(rec, &err)) << std::hex << err;
        qix__free_imrec(&rec, nullptr);
        ASSERT_TRUE(qix__close(fh, &err));
        // The version is patched in the file after the close, so the next open is the first to see
        // version 8.
        patch_file(p, QIX_HDR_DB_VERSION, std::string(1, '\x08'));
    }

    std::string stat_record(qix__fh *fh)
    {
        qix__imrec *rec = nullptr;
        int err = 0;
        // EXPECT is used because ASSERT cannot return from a function that yields a string. After
        // a failed read the empty result differs from the data of every case.
        EXPECT_TRUE(qix__read_imrec(fh, QIX_RT_STAT, QIX_RX_FIRST_FREE, &rec, &err)) << err;
        if (rec == nullptr) return {};
        std::string d(reinterpret_cast<char *>(rec->data), static_cast<size_t>(rec->used_len));
        qix__free_imrec(&rec, nullptr);
        return d;
    }

    // Matches from the start of a trace line and ignores what follows the prefix.
    bool traced(const std::string &prefix) const
    {
        return std::any_of(cap_.trace.begin(), cap_.trace.end(),
                           [&](const std::string &t) { return t.rfind(prefix, 0) == 0; });
    }
};

TEST_F(Stat8Test, AnUpdateOpenTakesOutImplausibleItems)
{
    // An item stays or goes with its whole run, the lamx from its change bit up to the next one.
    // In the first case the file's run covers lamx 1 to 7, hence 0/7, though only lamx 1 and 2 are
    // present.
    const std::string dir = item22(0, 040755), file = item22(512, 0100644);
    struct Case {
        const char *what;
        // The trace gives the number of changed items, then the lamx merged and the lamx dropped.
        // With equal neighbours lamx 1 and 2 fall back on the item of lamx 0: presence stays E0,
        // change shrinks to 80 and the counts are 2/0.
        std::string before, after, trace;
    } cases[] = {
        {"a regular file in a 14-byte item is dropped with its run",
         stat_data(0, entry(0xE0, 0xC0, item14(0, 040755) + item14(10, 0100644))),
         stat_data(0, entry(0x80, 0x80, item14(0, 040755))), "updated(1) lamx references updated(0/7)"},
        {"a 14-byte item too large for 31 bits is dropped, the first one too",
         stat_data(0, entry(0xC0, 0xC0, item14(0x7FFFFE01, 0) + item14(0x80000000, 0))),
         stat_data(0, entry(0x40, 0x40, item14(0x80000000, 0))), "updated(1) lamx references updated(0/1)"},
        {"a one-lamx item between equal items is merged away with the next",
         stat_data(2, entry(0xE0, 0xE0, dir + item22(uint64_t{1} << 40, 0100644) + dir)),
         stat_data(2, entry(0xE0, 0x80, dir)), "updated(2) lamx references updated(2/0)"},
        {"between different items it is dropped",
         stat_data(2, entry(0xE0, 0xE0, dir + item22(uint64_t{1} << 40, 0100644) + file)),
         stat_data(2, entry(0xA0, 0xA0, dir + file)), "updated(1) lamx references updated(0/1)"},
        {"a socket type (12) is not a file type; a last run reaches the bitmap's byte end",
         stat_data(2, entry(0x80, 0x80, item22(0, 0140755))), stat_data(2, entry(0x00, 0x00, "")),
         "updated(1) lamx references updated(0/8)"},
    };
    for (const Case &c : cases) {
        std::string p = path(std::to_string(&c - cases));
        make_v8(p, c.before);
        // Drops what building the file traced, so a match below comes from the converting open.
        cap_.trace.clear();
        qix__fh *fh = open_db(p, kStat8Rw);
        ASSERT_NE(fh, nullptr) << c.what;
        EXPECT_EQ(stat_record(fh), c.after) << c.what;
        EXPECT_TRUE(traced("(qix__stats_to_256) rx(20) stat data " + c.trace)) << c.what;
        int err = 0;
        ASSERT_TRUE(qix__close(fh, &err));
        EXPECT_EQ(read_file(p)[QIX_HDR_DB_VERSION], QIX_DB_VERSION) << c.what;
    }
}

TEST_F(Stat8Test, PlausibleDataAndOpensThatDoNotConvertLeaveTheRecord)
{
    // An update open would drop this regular file in a 14-byte item, so finding it unchanged shows
    // that no conversion ran.
    const std::string bad = stat_data(0, entry(0x80, 0x80, item14(10, 0100644)));
    // The size is one byte below 1 << 40, the size that the conversion takes out in the test
    // above.
    const std::string good =
        stat_data(2, entry(0xC0, 0xC0, item22((uint64_t{1} << 40) - 1, 0100644) + item22(0, 040755)));
    struct Case {
        const char *what;
        std::string data;
        // The version expected after the close. Without conversion an update open still raises it,
        // while a read-only open leaves 8.
        int flags, version;
    } cases[] = {
        {"read-only", bad, kStat8Ro, 8},
        {"no conversion asked", bad, kStat8Rw | QIX_O_NO_STAT_CONVERT, QIX_DB_VERSION},
        {"all plausible", good, kStat8Rw, QIX_DB_VERSION},
    };
    for (const Case &c : cases) {
        std::string p = path(c.what);
        make_v8(p, c.data);
        cap_.trace.clear();
        qix__fh *fh = open_db(p, c.flags);
        ASSERT_NE(fh, nullptr) << c.what;
        EXPECT_EQ(stat_record(fh), c.data) << c.what;
        // The prefix ends at "rx(", so it rules out the line for a changed record but not the line
        // with the total.
        EXPECT_FALSE(traced("(qix__stats_to_256) rx(")) << c.what;
        int err = 0;
        ASSERT_TRUE(qix__close(fh, &err));
        EXPECT_EQ(read_file(p)[QIX_HDR_DB_VERSION], c.version) << c.what;
    }
}

TEST_F(Stat8Test, ARecordThatIsNotWhereItsRxSaysFailsTheOpenAndKeepsTheVersion)
{
    std::string p = path();
    make_v8(p, stat_data(0, entry(0x80, 0x80, item14(10, 0100644))));
    // A read-only open does not convert, so the block of the record can be looked up while the
    // file stays at version 8.
    qix__fh *fh = open_db(p, kStat8Ro);
    ASSERT_NE(fh, nullptr);
    uint32_t block = kd::qix::reloc_entry(fh, QIX_RX_FIRST_FREE);
    int err = 0;
    qix__close(fh, &err);
    // The record's own rx lies 4 bytes into its block. It now says 21, while the relocation entry
    // for 20 still leads here.
    patch_file(p, static_cast<size_t>(block) * QIX_DEFAULT_BLOCK_SIZE + 4, kd_test::be32(21));
    fh = nullptr;
    EXPECT_FALSE(qix__open(p.c_str(), kStat8Rw, 0, &fh, &err));
    EXPECT_EQ(err, QIX_ERR_SELF_RX);
    EXPECT_TRUE(traced("(qix__stats_to_256) self_rx mismatch; read record 20, self_rx says 21"));
    EXPECT_TRUE(traced("(qix__stats_to_256) total stat data updated(0)"));
    // The failed open leaves the file marked as version 8, so it does not pass for a converted
    // one.
    EXPECT_EQ(read_file(p)[QIX_HDR_DB_VERSION], 8);
}

} // namespace
