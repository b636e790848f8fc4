// What the media layer asks of the catalog about whole volumes: a label's
// expiration time against the catalog's, recycling of content-managed
// volumes and the completeness of a volume's images.
#include "core/catalog/tests/support/catalog_daemon.h"
#include "core/catalog/volume_record.h"
#include "core/testsupport/volume_labels.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace
{

using kd_test::Bytes;
using kd_test::VolumeLabel;

// Byte offsets into a volume record, for put() and get() or for indexing the record's bytes
// directly.
constexpr int kExpire = kd::qdb::volume_record::kVsExpireAt,
              kContent = kd::qdb::volume_record::kContentManagedAt,
              kOrig = kd::qdb::volume_record::kOrigVolumeAt,
              kContentDeleted = kd::qdb::volume_record::kContentDeletedAt;
// Byte offset of the expiration time in an image record, not in a volume record.
constexpr int kImageExpire = 12;
constexpr int32_t kCreate = 5000;
// 172800 seconds, two days, below the largest int32_t, so kNever + 5 in the table below still fits
// the type.
constexpr int32_t kNever = 2147310847;

// Starts the daemon during set-up, so h is connected when a test body begins.
class CatalogChecks : public kd_test::CatalogDaemon
{
  protected:
    void SetUp() override
    {
        CatalogDaemon::SetUp();
        start();
    }
    // Writes a volume created at kCreate with the given expiration time and flags, and returns the
    // object id the catalog gave it.
    int32_t volume_with(const std::string &id, int32_t expire, uint32_t flags = 0)
    {
        Bytes v = volume(id, kCreate);
        put(v, kExpire, expire);
        put(v, QDB_VOL_FLAGS, int32_t(flags));
        return write(QDB_VOLUME, v);
    }
};

TEST_F(CatalogChecks, ExpireTimeOfALabel)
{
    // Both lie far above the near-epoch value 100 and far below kNever, so they count as ordinary
    // times.
    const int32_t ordinary = 0x20000000, later = 0x30000000;
    struct Case {
        const char *what;
        int32_t catalog;
        uint32_t flags;
        int32_t label; // 0: the field stays empty
        int changed;
        int32_t after;
    } cases[] = {
        {"an unset label takes the catalog's", ordinary, 0, 0, 1, ordinary},
        {"a later label keeps its own", ordinary, 0, later, 0, later},
        {"unless the catalog's is marked new", ordinary, QDB__NEW_EXPTIME_VF, later, 1, ordinary},
        {"a later catalog time wins", later, 0, ordinary, 1, later},
        {"the catalog's never replaces an ordinary time", kNever, 0, ordinary, 1, kNever},
        {"a catalog time near the epoch says nothing", 100, 0, ordinary, 0, ordinary},
        {"a never label keeps it", kNever + 5, 0, kNever, 0, kNever},
    };
    // The volumes stay in the catalog from case to case, so each case needs an id of its own.
    int n = 0;
    for (const Case &c : cases) {
        std::string id = "VOL" + std::to_string(n++);
        volume_with(id, c.catalog, c.flags);
        VolumeLabel l;
        // The id and the creation time are the ones volume_with() stored, so the label describes
        // that very volume.
        l.version(10).text(0, id).octal(268, 12, kCreate);
        if (c.label != 0) l.octal(408, 12, c.label);
        int changed = -1, err = 0;
        // The label is edited in place; changed tells whether its expiration field was rewritten.
        ASSERT_TRUE(qdb__get_expire_time(h, l.bytes.data(), &changed, &err)) << std::hex << err;
        EXPECT_EQ(changed, c.changed) << c.what;
        char want[12] = {};
        // The field holds eleven octal digits and a NUL, which fill its 12 bytes: 0x20000000 is
        // written as 04000000000.
        if (c.after != 0) std::snprintf(want, sizeof want, "%011o", unsigned(c.after));
        EXPECT_EQ(std::memcmp(l.data() + 408, want, 12), 0)
            << c.what << ": " << std::string(reinterpret_cast<const char *>(l.data() + 408));
    }
    // No volume of that id: nothing to do. Without a handle the call makes
    // its own connection.
    VolumeLabel none;
    none.version(10).text(0, "NOSUCH").octal(268, 12, kCreate);
    int changed = -1, err = 0;
    ASSERT_TRUE(qdb__get_expire_time(nullptr, none.bytes.data(), &changed, &err))
        << std::hex << err;
    EXPECT_EQ(changed, 0);
}

TEST_F(CatalogChecks, AContentManagedGroupIsRecyclableWhenNothingLiveRemains)
{
    int err = 0, recyclable = -1;
    // Without the content mark the answer is 0 and the caller's record must come back untouched,
    // hence the copy taken before the call.
    Bytes plain = volume("PLAIN", kCreate);
    put(plain, 0, write(QDB_VOLUME, plain));
    Bytes before = plain;
    ASSERT_TRUE(qdb__volume_recyclable(h, plain.data(), int(plain.size()), &recyclable, &err));
    EXPECT_EQ(recyclable, 0);
    EXPECT_EQ(plain, before);

    Bytes orig = volume("ORIG", kCreate);
    orig[kContent] = 'C';
    int32_t o = write(QDB_VOLUME, orig);
    put(orig, 0, o);
    Bytes dup = volume("DUP", kCreate);
    // Naming the first volume as its original puts this one into the same group.
    put(dup, kOrig, o);
    int32_t d = write(QDB_VOLUME, dup);
    write(QDB_ARCHIVE, image(o, 1, QDB__DELETED_AF));
    int32_t live = write(QDB_ARCHIVE, image(o, 2, QDB__INCOMPLETE_BU_AF | QDB__KNOWN_LAST_AF));
    // The image is read back so that the buffer carries its object id; the writes that follow then
    // change this image instead of adding another.
    Bytes img = read(QDB_ARCHIVE, live);
    put(img, QDB_ARC_FLAGS, 0);
    write(QDB_ARCHIVE, img);
    ASSERT_TRUE(qdb__volume_recyclable(h, orig.data(), int(orig.size()), &recyclable, &err));
    EXPECT_EQ(recyclable, 0) << "a live image keeps the group";
    EXPECT_EQ(get(orig, kOrig), o) << "the record's own oid stands for its group";

    // An image flagged incomplete no longer counts as live. With the other one deleted, nothing
    // holds the group back.
    put(img, QDB_ARC_FLAGS, QDB__INCOMPLETE_BU_AF);
    write(QDB_ARCHIVE, img);
    // Taken before the call, so the stamp can't be earlier.
    int32_t now = int32_t(std::time(nullptr));
    ASSERT_TRUE(qdb__volume_recyclable(h, orig.data(), int(orig.size()), &recyclable, &err));
    EXPECT_EQ(recyclable, 1);
    int32_t stamp = get(orig, kContentDeleted);
    EXPECT_GE(stamp, now);
    // The stamp goes to the other volume of the group in the catalog as well as into the caller's
    // record, with the same value in both.
    EXPECT_EQ(get(read(QDB_VOLUME, d), kContentDeleted), stamp);
}

TEST_F(CatalogChecks, VolumeStatusAndIncompleteImages)
{
    int err = 0, status = -1, all = -1;
    // A volume without images has status 0, yet the incomplete check answers 1 for it; the volumes
    // with images below all get 0.
    int32_t empty = write(QDB_VOLUME, volume("EMPTY", kCreate));
    ASSERT_TRUE(qdb__check_volume_status(h, empty, &status, &err)) << std::hex << err;
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(qdb__check_incomplete_archives(h, empty, &all, &err));
    EXPECT_EQ(all, 1);

    int32_t now = int32_t(std::time(nullptr));
    struct Case {
        const char *what;
        std::vector<int32_t> files;
        bool last_known, one_unexpired;
        int status;
    } cases[] = {
        {"complete, one unexpired", {1, 2, 3}, true, true, 3},
        {"complete, all expired", {1, 2, 3}, true, false, 1},
        {"a gap", {1, 3}, true, true, 2},
        {"not from file 1", {2, 3}, true, false, 0},
        {"no known last image", {1, 2}, false, false, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        int32_t v = write(QDB_VOLUME, volume("V" + std::to_string(n++), kCreate));
        for (size_t i = 0; i < c.files.size(); ++i) {
            // Only the highest file of a case can carry the known-last flag, and only if the case
            // asks for it.
            bool last = i + 1 == c.files.size();
            Bytes img = image(v, c.files[i], last && c.last_known ? QDB__KNOWN_LAST_AF : 0);
            // Only the first image can be unexpired. An hour either way keeps the outcome
            // independent of how long the test runs.
            put(img, kImageExpire, i == 0 && c.one_unexpired ? now + 3600 : now - 3600);
            write(QDB_ARCHIVE, img);
        }
        ASSERT_TRUE(qdb__check_volume_status(h, v, &status, &err)) << std::hex << err;
        EXPECT_EQ(status, c.status) << c.what;
        ASSERT_TRUE(qdb__check_incomplete_archives(h, v, &all, &err));
        EXPECT_EQ(all, 0) << c.what;
    }
    // No volume with this object id was written, so the status call has to fail instead of
    // reporting status 0 as for an empty volume.
    int32_t unknown = 999;
    EXPECT_FALSE(qdb__check_volume_status(h, unknown, &status, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
}

} // namespace
