// The mount database: its lines as the administrative server keeps them,
// read back whole, older spellings and damaged files read without harm,
// and the catalog's media information bits.
#include "core/media/tests/device_manager_fixture.h"

#include <random>

namespace
{

// Checks how a drive's mount record is turned into the "mnt" lines of its mountdata file and back.
// read() and write() go through the device manager, while file() shows the raw text and
// write_admin() plants it, so either direction can be tested without the other. A write replaces
// the earlier record as a whole and keeps a comment line already in the file. The last test leaves
// the file aside and changes the media information word of catalog volumes, which needs the
// service daemon started first.
class MountDb : public kd_test::DeviceManager
{
  protected:
    // With code given, a failure is handed to the caller; without it, a failure fails the test.
    // The struct starts zeroed, so it can be inspected in both cases.
    qdv_mount_info read(int *code = nullptr)
    {
        qdv_mount_info m{};
        int err = 0;
        bool ok = qdv__read_mount_db(&drive->header.uuid, &m, &err);
        if (code != nullptr)
            *code = err;
        else
            EXPECT_TRUE(ok) << std::hex << err;
        return m;
    }
    void write(const qdv_mount_info &m)
    {
        int err = 0;
        EXPECT_TRUE(qdv__write_mount_db(&drive->header.uuid, &m, &err)) << std::hex << err;
    }
    std::string file() { return read_admin(mountdata()); }
};

TEST_F(MountDb, FirstReadCreatesAnEmptyFileAndReadsAllZeros)
{
    EXPECT_EQ(file(), "<missing>");
    qdv_mount_info m = read();
    qdv_mount_info zero{};
    EXPECT_EQ(std::memcmp(&m, &zero, sizeof m), 0);
    EXPECT_EQ(file(), "");
}

TEST_F(MountDb, WritesEachFieldInItsColumnAndReadsItBack)
{
    write_admin(mountdata(), "# kept by the operator\n");
    qdv_mount_info m{};
    m.rw_mode = QDV_MODE_OVERWRITE;
    m.lformat = QDV_LFMT_KDTAR;
    std::strcpy(m.volume_id, "VOL001");
    std::strcpy(m.media_family, "my fam");
    m.mount_flags = QDV_MF_BOT | QDV_MF_BLANK;
    m.vol_oid = 12;
    m.vs_expire_time = 2000000000;
    // The encryptable bit is not written: the line reads "normal", and QDV_MMT_NORMAL alone comes
    // back.
    m.mixed_media_type = QDV_MMT_NORMAL | QDV_MMT_ENCRYPTABLE;
    // Stored as a decimal character code, so 'C' becomes 67 in the file.
    m.content_managed = 'C';
    m.flags_word = 0x11;
    write(m);
    EXPECT_EQ(file(), "# kept by the operator\n"
                      "mnt rw mode:        overwrite\n"
                      "mnt volume format:  kdtar\n"
                      "mnt volume id:      VOL001\n"
                      "mnt volume oid:     12\n"
                      "mnt volume family:  \"my fam\"\n"
                      "mnt volset expire:  2000000000\n"
                      "mnt file number:     BOT BLANK\n"
                      "mnt volume content_mgd: 67\n"
                      "mnt mixed media type: normal\n"
                      "mnt flags:          0x11\n");
    qdv_mount_info back = read();
    EXPECT_EQ(back.rw_mode, QDV_MODE_OVERWRITE);
    EXPECT_EQ(back.lformat, QDV_LFMT_KDTAR);
    EXPECT_STREQ(back.volume_id, "VOL001");
    EXPECT_STREQ(back.media_family, "my fam");
    EXPECT_EQ(back.file_no, 0);
    EXPECT_EQ(back.mount_flags, uint32_t(QDV_MF_BOT | QDV_MF_BLANK));
    EXPECT_EQ(back.mixed_media_type, uint32_t(QDV_MMT_NORMAL));
    EXPECT_EQ(back.content_managed, 'C');
    EXPECT_EQ(back.flags_word, 0x11u);

    // An unmount's record (mode 0) leaves only the foreign line.
    m.rw_mode = QDV_MODE_UNKNOWN;
    // The other fields of m are still filled, so the mode alone decides that no "mnt" line is
    // written.
    write(m);
    EXPECT_EQ(file(), "# kept by the operator\n");
    EXPECT_EQ(read().volume_id[0], '\0');
}

TEST_F(MountDb, ReadsOlderSpellingsLongTextsAndBadValues)
{
    struct Case {
        const char *text;
        std::function<void(const qdv_mount_info &)> check;
    } cases[] = {
        {"mnt rw mode: read\nmnt volume id: 0123456789012345678901234567890123456789\n",
         [](const qdv_mount_info &m) {
             EXPECT_EQ(m.rw_mode, QDV_MODE_READ);
             // The 40 digits are cut to 31 characters; below, the family's 26 letters are cut to
             // 24, at the x.
             EXPECT_EQ(std::string(m.volume_id), std::string("0123456789012345678901234567890"));
         }},
        {"mnt volume format: qtar\nmnt volume family: abcdefghijklmnopqrstuvwxyz\n",
         [](const qdv_mount_info &m) {
             EXPECT_EQ(m.lformat, QDV_LFMT_KDTAR);
             EXPECT_STREQ(m.media_family, "abcdefghijklmnopqrstuvwx");
         }},
        {"mnt volume format: unknown\nmnt rw mode: sideways\nmnt volume oid: 12x\n",
         [](const qdv_mount_info &m) {
             EXPECT_EQ(m.lformat, QDV_LFMT_FOREIGN);
             EXPECT_EQ(m.rw_mode, 0);
             // Trailing junk voids the whole number: 12x reads as 0, not as 12.
             EXPECT_EQ(m.vol_oid, 0);
         }},
        {"mnt file number: 7 EOV\nmnt file number: BOT\nmnt volume oid: 3\nmnt volume oid: 4\n",
         [](const qdv_mount_info &m) {
             EXPECT_EQ(m.file_no, 7);
             // Repeated file number lines add up, 7 and EOV from the first and BOT from the
             // second, whereas for the oid the later line wins.
             EXPECT_EQ(m.mount_flags, uint32_t(QDV_MF_EOV | QDV_MF_BOT));
             EXPECT_EQ(m.vol_oid, 4);
         }},
        {"mnt mixed media type: notencryptable\nmnt flags: 1f\nmnt flags: 0x100\n",
         [](const qdv_mount_info &m) {
             EXPECT_EQ(m.mixed_media_type, uint32_t(QDV_MMT_NOT_ENCRYPTABLE));
             // Hexadecimal with or without 0x, and the two lines are combined: 0x1f | 0x100 =
             // 0x11f.
             EXPECT_EQ(m.flags_word, 0x11fu);
         }},
        {"mnt rw mode:\nmnt volume id: \"unclosed\nmnt   \n\nmnt volset id:x y\n",
         [](const qdv_mount_info &m) { EXPECT_EQ(m.rw_mode, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write_admin(mountdata(), c.text);
        c.check(read());
    }
    // The old spelling is written back in today's.
    write_admin(mountdata(), "mnt rw mode: write\nmnt volume format: dvtar\n");
    // The read finishes before the write begins. Fields that are zero produce no line, which is
    // why only two appear.
    write(read());
    EXPECT_EQ(file(), "mnt rw mode:        write\nmnt volume format:  kdtar\n");
}

TEST_F(MountDb, AFileTheThreadAlreadyHoldsIsRefused)
{
    write_admin(mountdata(), "mnt rw mode: read\n");
    cvcf_cached_file *held = nullptr;
    int err = 0;
    // While this thread holds the file, both calls must fail with QDV_ERR_RPC_USAGE and leave the
    // text alone; after the release a read works again.
    ASSERT_TRUE(cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_MOUNTDATA,
                                 uuid_text(drive->header.uuid).c_str(), &held, &err))
        << std::hex << err;
    qdv_mount_info m{};
    EXPECT_FALSE(qdv__read_mount_db(&drive->header.uuid, &m, &err));
    EXPECT_EQ(err, QDV_ERR_RPC_USAGE);
    m.rw_mode = QDV_MODE_WRITE;
    EXPECT_FALSE(qdv__write_mount_db(&drive->header.uuid, &m, &err));
    EXPECT_EQ(err, QDV_ERR_RPC_USAGE);
    cvcf__free_cached_file(held, 0, &err);
    EXPECT_EQ(file(), "mnt rw mode: read\n");
    EXPECT_EQ(read().rw_mode, QDV_MODE_READ);
}

TEST_F(MountDb, MutatedFilesReadWithoutHarm)
{
    qdv_mount_info m{};
    m.rw_mode = QDV_MODE_OVER_HERE;
    m.lformat = QDV_LFMT_KDTAR;
    std::strcpy(m.volume_id, "V1");
    std::strcpy(m.volset_id, "S1");
    std::strcpy(m.media_family, "f a");
    m.file_no = 3;
    m.mount_flags = QDV_MF_EOD;
    m.vs_create_time = 5;
    m.mixed_media_type = QDV_MMT_ENCRYPTABLE;
    // Lets the writer produce the starting text, so the damage is done to a well-formed record.
    write(m);
    const std::string good = file();
    std::mt19937 rng(56);
    const char *junk[] = {"\"", "x", "0x", "-", "99999999999", " ", "mnt flags:", "\n", "#"};
    for (int round = 0; round < 300; ++round) {
        std::string text = good;
        for (int k = 0; k < 3; ++k) {
            // The + 1 lets an edit fall at the very end, where insert and erase are still valid.
            size_t at = rng() % (text.size() + 1);
            switch (rng() % 4) {
            case 0: text.erase(at, rng() % 12); break;
            case 1: text.insert(at, junk[rng() % std::size(junk)]); break;
            case 2: text.insert(at, good.substr(0, good.find('\n') + 1)); break;
            default: text.insert(at, std::string(rng() % 600, 'z')); break;
            }
        }
        write_admin(mountdata(), text);
        int code = 0;
        qdv_mount_info back = read(&code);
        // The runs of up to 599 z can push a line past the reader's limit, so that one error is
        // allowed; anything else fails.
        EXPECT_TRUE(code == 0 || code == CVCF_ERR_LINE_TOO_LONG) << std::hex << code;
        EXPECT_LT(std::strlen(back.volume_id), sizeof back.volume_id);
        EXPECT_LT(std::strlen(back.media_family), sizeof back.media_family);
    }
}

TEST_F(MountDb, MediaInformationBitsGoToTheVolumeOnlyWhenItHasNone)
{
    start_catalog();
    int err = 0;
    EXPECT_FALSE(qdv__update_voldb_field(0, QDV_VOLDB_MEDIAINFO, QDV_MMT_ENCRYPTABLE, &err));
    EXPECT_EQ(err, QDV_ERR_NOT_MOUNTED);
    struct Case {
        // An encryptable value clears a conflicting bit: NOT_ENCRYPTABLE gives way to ENCRYPTABLE,
        // while NORMAL stays and is joined by the new bit.
        uint32_t before, value, after;
    } cases[] = {
        {QDV_MMT_NOT_ENCRYPTABLE, QDV_MMT_ENCRYPTABLE, QDV_MMT_ENCRYPTABLE},
        {QDV_MMT_NORMAL, QDV_MMT_NOT_ENCRYPTABLE, QDV_MMT_NORMAL | QDV_MMT_NOT_ENCRYPTABLE},
        // Already carrying the bit: nothing is written, so both stay.
        {QDV_MMT_NOT_ENCRYPTABLE | QDV_MMT_ENCRYPTABLE, QDV_MMT_ENCRYPTABLE,
         QDV_MMT_NOT_ENCRYPTABLE | QDV_MMT_ENCRYPTABLE},
    };
    for (const Case &c : cases) {
        // 360 is the byte offset of the media information word in the volume record, used for
        // planting the old value and for reading the result.
        int32_t oid = catalog_volume([&](unsigned char *r) { put32(r, 360, int32_t(c.before)); });
        EXPECT_TRUE(qdv__update_voldb_field(oid, QDV_VOLDB_MEDIAINFO, c.value, &err))
            << std::hex << err;
        EXPECT_EQ(uint32_t(get32(catalog_read(QDB_VOLUME, oid), 360)), c.after);
    }
    EXPECT_FALSE(qdv__update_voldb_field(999, QDV_VOLDB_MEDIAINFO, QDV_MMT_ENCRYPTABLE, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
}

} // namespace
