// Positioning for writing on an open virtual drive: the tape's last records
// decide where the next image goes and in which mode the volume is
// remounted; a position state comes back only when another volume is
// needed.
#include "core/media/tests/device_manager_fixture.h"

#include <ctime>

namespace
{

using kd_test::Bytes;
using kd_test::VolumeLabel;

constexpr int32_t kFuture = 0x70000000; /* a set expiry in 2029 */

// Each test writes a tape, mounts it with mount_here, calls place, and then compares four things:
// the caller's mount info, the position state, the record in the mount database and where the
// drive stands.
class Position : public kd_test::DeviceManager
{
  protected:
    void SetUp() override
    {
        DeviceManager::SetUp();
        make_tape("T1", 64);
        open_drive();
        start_catalog();
    }
    // An empty block in the list stands for a filemark. The tape is rewound before and after, so a
    // later mount starts reading at the first label. A failed ASSERT leaves only this helper, not
    // the calling test.
    void write_tape(const std::vector<Bytes> &blocks)
    {
        ASSERT_EQ(rewind(), 0);
        for (const Bytes &b : blocks) {
            ASSERT_EQ(b.empty() ? filemark() : write_block(b), 0);
        }
        ASSERT_EQ(rewind(), 0);
    }
    // The expiry goes to offset 408 as 12 octal digits, so the set cannot be taken for an expired
    // one. The marker at offset 226 tells a label that ends data ('P') or a volume ('V') from one
    // that starts an image.
    static VolumeLabel lasting(const std::string &id, int file, char marker = '\0')
    {
        VolumeLabel l = label(id, file);
        l.octal(408, 12, kFuture).byte(226, marker);
        return l;
    }
    // The mount is made for QDV_MODE_WRITE, so any other rw_mode seen after place was set by the
    // positioning.
    qdv_mount_info mount_here(int flags = QDV_MOUNT_REWIND)
    {
        qdv_mount_info m{};
        int unmounted = 0, written = 0, err = 0;
        EXPECT_TRUE(qdv__mount(&ref, QDV_MODE_WRITE, flags | QDV_MOUNT_NO_SCHEDULER, &handle, &m,
                               &unmounted, &written, &err))
            << std::hex << err;
        return m;
    }
    struct Result {
        bool ok;
        int err;
        qdv_pos_state state;
    };
    // The state passes through one variable: prev is copied into r.state, which the call reads and
    // rewrites. The mount info is taken by reference and changes in the caller.
    Result place(qdv_mount_info &m, qdv_pos_state prev = {}, int mode = QDV_MODE_WRITE)
    {
        Result r{false, 0, prev};
        r.ok = kd::qdv::position_on_handle(0, &ref, &handle, &m, mode, &r.state, &r.err);
        return r;
    }
    // The whole struct is compared byte by byte, so leftovers in any field count, even characters
    // behind a string's terminator.
    static bool zero(const qdv_pos_state &s)
    {
        qdv_pos_state z{};
        return std::memcmp(&s, &z, sizeof s) == 0;
    }
    // Reads the database record rather than the caller's copy, to show that the two were updated
    // together.
    qdv_mount_info recorded()
    {
        qdv_mount_info m{};
        int err = 0;
        EXPECT_TRUE(qdv__read_mount_db(&drive->header.uuid, &m, &err));
        return m;
    }
};

// The mount reads file 1 from the first label. Positioning must go on to the 'P' label behind the
// filemark and return its file 2. The flags are compared as a whole, so a leftover QDV_MF_BOT
// would fail too.
TEST_F(Position, AfterTheLastImageTheEndOfDataLabelIsAppendedTo)
{
    write_tape({label_block(lasting("VOL1", 1)), Bytes(8192, 1), {},
                label_block(lasting("VOL1", 2, 'P')), {}});
    qdv_mount_info m = mount_here();
    ASSERT_EQ(m.file_no, 1);
    Result r = place(m);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(m.rw_mode, QDV_MODE_WRITE);
    EXPECT_EQ(m.file_no, 2);
    EXPECT_EQ(m.mount_flags, uint32_t(QDV_MF_EOD));
    EXPECT_FALSE(at_bot());
    EXPECT_TRUE(zero(r.state));
    EXPECT_EQ(recorded().file_no, 2);
}

// No end of data label follows the image's filemark, which is what makes it incomplete. The file
// number therefore stays 1 and the drive returns to the image's own start, here BOT.
TEST_F(Position, AnIncompleteImageIsOverwrittenWhereItStarts)
{
    write_tape({label_block(lasting("VOL1", 1)), Bytes(8192, 1), Bytes(8192, 2), {}});
    qdv_mount_info m = mount_here();
    Result r = place(m);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(m.rw_mode, QDV_MODE_OVER_HERE);
    EXPECT_EQ(m.file_no, 1);
    EXPECT_TRUE(at_bot());
    EXPECT_EQ(recorded().rw_mode, QDV_MODE_OVER_HERE);
    EXPECT_TRUE(zero(r.state));
}

TEST_F(Position, OneFilemarkBeforeBotIsOverwrittenFromBot)
{
    // The inner braces are one empty block, so the tape holds a single filemark and no label.
    write_tape({{}});
    ASSERT_EQ(op(WST_OP_SFM, 1), 0);
    // With no label to read, the mount record is built by hand. It claims a labeled format, which
    // positioning must correct to QDV_LFMT_UNLABELED.
    qdv_mount_info m{};
    m.rw_mode = QDV_MODE_WRITE;
    m.lformat = QDV_LFMT_KDTAR;
    std::strcpy(m.volume_id, "VOL1");
    int err = 0;
    ASSERT_TRUE(qdv__write_mount_db(&drive->header.uuid, &m, &err));
    Result r = place(m);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(m.rw_mode, QDV_MODE_OVERWRITE);
    EXPECT_EQ(m.lformat, QDV_LFMT_UNLABELED);
    EXPECT_TRUE(at_bot());
    EXPECT_TRUE(zero(r.state));
}

TEST_F(Position, AnExpiredSetIsRemountedForOverwrite)
{
    VolumeLabel old = label("VOL1", 1);
    // One day in the past is enough to expire the set.
    old.octal(408, 12, int32_t(time(nullptr)) - 86400);
    write_tape({label_block(old), Bytes(8192, 1), {}});
    qdv_mount_info m = mount_here();
    ASSERT_EQ(op(WST_OP_SFM, 1), 0);
    // The flag is cleared because the drive has just left BOT. If the two disagreed, the call
    // would end in QDV_ERR_REMOUNT_NEEDED, as in the next test, before the expiry could matter.
    m.mount_flags &= ~QDV_MF_BOT;
    Result r = place(m);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(m.rw_mode, QDV_MODE_OVERWRITE);
    EXPECT_TRUE(at_bot());
    EXPECT_TRUE(zero(r.state));
}

// Only the drive moves here, while the mount info still says BOT. The refusal must leave tape
// position, mode and state as they were.
TEST_F(Position, MountDataAtBotWithTheDriveElsewhereNeedsARemount)
{
    write_tape({label_block(lasting("VOL1", 1)), {}, Bytes(512, 1), {}});
    qdv_mount_info m = mount_here();
    ASSERT_EQ(op(WST_OP_SFM, 1), 0);
    std::vector<unsigned char> here = position();
    Result r = place(m);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_REMOUNT_NEEDED);
    EXPECT_EQ(position(), here);
    EXPECT_TRUE(zero(r.state));
    EXPECT_EQ(m.rw_mode, QDV_MODE_WRITE);
}

TEST_F(Position, APreviousStateLeadsToItsTargetFile)
{
    write_tape({label_block(lasting("VOL2", 5)), {}});
    qdv_mount_info m = mount_here();
    ASSERT_EQ(m.file_no, 5);
    // Creation time and set id are copied from the mount, so the state belongs to the mounted
    // volume set and only the target file decides the outcome.
    qdv_pos_state prev{};
    prev.target_filenum = 5;
    prev.vs_create_time = m.vs_create_time;
    std::strcpy(prev.volset_id, m.volset_id);

    // The first call works on a copy, so that m is still as mounted for the second one. File 3
    // lies before this volume's first file, 5, so the previous volume is asked for and the state
    // is kept for it.
    qdv_mount_info earlier = m;
    prev.target_filenum = 3;
    Result r = place(earlier, prev);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_NEED_PREV_VOL);
    EXPECT_EQ(r.state.target_filenum, 3);
    EXPECT_EQ(r.state.vs_create_time, m.vs_create_time);
    EXPECT_STREQ(r.state.volset_id, m.volset_id);

    // The target now equals the file in the label, so the image there is overwritten and the state
    // is used up.
    prev.target_filenum = 5;
    r = place(m, prev);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(m.rw_mode, QDV_MODE_OVER_HERE);
    EXPECT_EQ(recorded().rw_mode, QDV_MODE_OVER_HERE);
    EXPECT_TRUE(at_bot()) << "the tape was not touched";
    EXPECT_TRUE(zero(r.state));
}

TEST_F(Position, AnEndOfVolumeLabelAsksForTheNextVolume)
{
    VolumeLabel v = lasting("VOL3", 4, 'V');
    // In a 'V' label the usual id field names the next volume and offset 128 the mounted one. The
    // mount thus reports VOL2, and VOL3 comes back as the adjacent volume.
    v.text(128, "VOL2");
    write_tape({label_block(v), {}});
    qdv_mount_info m = mount_here();
    ASSERT_STREQ(m.volume_id, "VOL2");
    Result r = place(m);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_NEED_NEXT_VOL);
    EXPECT_STREQ(r.state.adj_volume_id, "VOL3");
    EXPECT_EQ(r.state.vs_create_time, m.vs_create_time);
}

TEST_F(Position, ASectionContinuedFromAnotherVolumeAsksTheCatalogAboutIt)
{
    const char kImage[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    uu_uuid image{}, net{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&image, kImage, &err));
    uu__to_network(&image, &net);
    // The catalog's view of the previous section decides: an incomplete one sends the caller back
    // to that volume, a complete one asks for a new volume, and one of another image lets this
    // section be overwritten in place.
    enum Prev { kNone, kIncomplete, kComplete, kOtherImage };
    struct Case {
        Prev prev;
        int err, mode;
    } cases[] = {{kIncomplete, QDV_ERR_NEED_PREV_VOL, QDV_MODE_WRITE},
                 {kComplete, QDV_ERR_NEED_NEW_VOL, QDV_MODE_WRITE},
                 {kOtherImage, 0, QDV_MODE_OVER_HERE},
                 // The catalog knows the previous volume only from this
                 // label's notice, without the section: the lookup fails.
                 {kNone, QDB_ERR_NOT_FOUND, QDV_MODE_WRITE}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prev);
        // A fresh id in each round keeps records from earlier rounds from answering the lookup.
        std::string prev_id = "PRV" + std::to_string(++n);
        if (c.prev != kNone) {
            int32_t vol = catalog_volume([&](unsigned char *r) {
                std::strcpy(reinterpret_cast<char *>(r + QDB_VOL_VOLUME_ID), prev_id.c_str());
                put32(r, QDB_VOL_VS_CREATE_TIME, 0x10000000);
            });
            std::vector<unsigned char> a(QDB_ARCHIVE_LEN, 0);
            put32(a.data(), QDB_ARC_VOLUME, vol);
            put32(a.data(), QDB_ARC_FILE_NUMBER, 3);
            put32(a.data(), QDB_ARC_FILE_SECTION, 1);
            put32(a.data(), QDB_ARC_FLAGS, c.prev == kIncomplete ? QDB__INCOMPLETE_BU_AF : 0);
            // The catalog holds the image id as 16 bytes in network order, while the label below
            // carries the same id as text.
            std::memcpy(a.data() + 120, &net, 16);
            // Flipping one bit makes it another image while file and section still match.
            if (c.prev == kOtherImage) a[120] ^= 1;
            ASSERT_TRUE(qdb__write_object(catalog, QDB_ARCHIVE, a.data(), int(a.size()), &err))
                << std::hex << err;
        }
        VolumeLabel l = lasting("CUR" + std::to_string(n), 3);
        // The label describes file 3, section 2, and names the previous volume at offset 128 and
        // the image at 645.
        l.octal(172, 12, 2).octal(184, 12, 2).text(128, prev_id).text(645, kImage);
        write_tape({label_block(l), Bytes(8192, 1), Bytes(8192, 2), {}});
        // The volume of the round before is still mounted, so it has to be unmounted first.
        qdv_mount_info m = mount_here(QDV_MOUNT_REWIND | QDV_MOUNT_UNMOUNT_FIRST);
        ASSERT_EQ(m.file_section, 2);
        Result r = place(m);
        EXPECT_EQ(r.err, c.err) << std::hex << r.err;
        EXPECT_EQ(m.rw_mode, c.mode);
        EXPECT_TRUE(at_bot());
        if (c.err == QDV_ERR_NEED_PREV_VOL || c.err == QDV_ERR_NEED_NEW_VOL) {
            EXPECT_EQ(r.state.vs_create_time, 0x10000000);
            // Going back needs the file to restart, 3, and the volume's id. A new volume needs
            // neither, so only the creation time is filled in.
            EXPECT_EQ(r.state.target_filenum, c.err == QDV_ERR_NEED_PREV_VOL ? 3 : 0);
            EXPECT_STREQ(r.state.adj_volume_id, c.err == QDV_ERR_NEED_PREV_VOL ? prev_id.c_str() : "");
        } else {
            EXPECT_TRUE(zero(r.state));
        }
    }
}

// A file number alone is not enough, and a null mount info counts as invalid. Invalidating clears
// file, section, creation time and flags but keeps the volume id, and accepts null.
TEST(DeviceManagerArchLabel, ValidOnlyWithFileAndSection)
{
    qdv_mount_info m{};
    m.file_no = 3;
    EXPECT_FALSE(qdv__arch_label_valid(0, &m));
    m.file_section = 1;
    EXPECT_TRUE(qdv__arch_label_valid(0, &m));
    EXPECT_FALSE(qdv__arch_label_valid(0, nullptr));
    m.arch_create_time = 5;
    m.mount_flags = QDV_MF_BOT | QDV_MF_EOD;
    std::strcpy(m.volume_id, "V");
    EXPECT_TRUE(qdv__inv_arch_label(0, &m));
    // Before the call the sum was 3 + 1 + 5 = 9.
    EXPECT_EQ(m.file_no + m.file_section + m.arch_create_time, 0);
    EXPECT_EQ(m.mount_flags, 0u);
    EXPECT_STREQ(m.volume_id, "V");
    EXPECT_TRUE(qdv__inv_arch_label(0, nullptr));
}

} // namespace
