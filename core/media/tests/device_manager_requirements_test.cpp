// Mount requirements: the candidate test against catalog records served by
// the real service daemon, and the test of the tape loaded in a virtual
// drive, which mounts it and records the mode it may be used in.
#include "core/media/tests/device_manager_fixture.h"
#include "core/objects/media_family_objects.h"
#include "core/testsupport/terminal_capture.h"

#include <ctime>

namespace
{

using kd_test::VolumeLabel;

constexpr int kRequirementsDay = 86400;

int32_t now()
{
    return int32_t(time(nullptr));
}

// Fields not set here stay zero, so an option asks for no retention, family or media attribute
// unless the test adds it. The id must fit volume_id, since it is copied unchecked.
qdv_mount_vopt mount_option(int vtype, const char *id = "")
{
    qdv_mount_vopt o{};
    o.vtype = vtype;
    std::strcpy(o.volume_id, id);
    return o;
}

// Works on catalog records alone, with no tape loaded. LoadedVolume below adds the drive.
class Requirements : public kd_test::DeviceManager
{
  protected:
    void SetUp() override
    {
        DeviceManager::SetUp();
        start_catalog();
    }

    // The candidate test of option against a catalog volume.
    int criteria(const qdv_mount_vopt &o, const std::function<void(unsigned char *)> &fill)
    {
        // Each call creates its own volume and reads it back, so the test sees the record as the
        // catalog serves it.
        int32_t oid = catalog_volume(fill);
        std::vector<unsigned char> r = catalog_read(QDB_VOLUME, oid);
        // The request holds one option and points at the caller's, which must outlive the call.
        qdv_mount_req req{1, &o};
        int err = 0;
        bool ok = qdv__volume_criteria(0, QDV_HW_TEST, catalog, &req, r.data(), &err);
        // Success and a zero error must go together, so callers need only compare the returned
        // code.
        EXPECT_EQ(ok, err == 0) << std::hex << err;
        return err;
    }
    // A backup image section on volume.
    void section(int32_t volume, uint32_t flags)
    {
        // Flags of 0 make the section a complete backup, and QDB__INCOMPLETE_BU_AF an incomplete
        // one.
        std::vector<unsigned char> r(QDB_ARCHIVE_LEN, 0);
        put32(r.data(), QDB_ARC_VOLUME, volume);
        put32(r.data(), QDB_ARC_FILE_NUMBER, 1);
        put32(r.data(), QDB_ARC_FILE_SECTION, 1);
        put32(r.data(), QDB_ARC_FLAGS, int32_t(flags));
        int err = 0;
        ASSERT_TRUE(qdb__write_object(catalog, QDB_ARCHIVE, r.data(), int(r.size()), &err))
            << std::hex << err;
    }
};

TEST_F(Requirements, CandidatesFromTheCatalog)
{
    // Returns a filler that sets the id, the expiry at offset 104 and a creation time. It captures
    // by value because it runs after this call has returned. Cases that need more run it first and
    // then change single fields.
    auto named = [](const char *id, int32_t expire) {
        return [=](unsigned char *r) {
            std::strcpy(reinterpret_cast<char *>(r + QDB_VOL_VOLUME_ID), id);
            put32(r, 104, expire);
            put32(r, QDB_VOL_VS_CREATE_TIME, 1000);
        };
    };
    // Asks for 7 days of retention. V2 expires in 3 days and is refused, while V3 never expires
    // and passes.
    qdv_mount_vopt week = mount_option(QDV_VT_APPEND);
    week.retention_count = 7;
    week.retention_unit = CVU_UNIT_DAY;
    struct Case {
        const char *what;
        qdv_mount_vopt o;
        std::function<void(unsigned char *)> fill;
        int err;
    };
    const Case cases[] = {
        {"a cleaning vtype", mount_option(QDV_VT_CLEANING), named("V1", 0), QDV_ERR_BAD_VTYPE},
        {"retention beyond the expiry", week, named("V2", now() + 3 * kRequirementsDay),
         QDV_ERR_CRITERIA},
        {"retention of a volume that never expires", week, named("V3", QDV_TIME_NEVER), 0},
        {"appending to a set closing in 5 minutes", mount_option(QDV_VT_APPEND),
         [&](unsigned char *r) {
             named("V4", now() + kRequirementsDay)(r);
             // The set has not closed yet, but 300 seconds ahead is already too near for
             // appending.
             put32(r, QDB_VOL_VS_CLOSE_TIME, now() + 300);
         },
         QDV_ERR_SET_CLOSED},
        {"appending where a next volume exists", mount_option(QDV_VT_APPEND),
         [&](unsigned char *r) {
             named("V5", now() + kRequirementsDay)(r);
             put32(r, 116, 99);
         },
         QDV_ERR_NEED_NEXT_VOL},
        {"appending to a full volume", mount_option(QDV_VT_APPEND),
         [&](unsigned char *r) {
             named("V6", now() + kRequirementsDay)(r);
             put32(r, QDB_VOL_KB_REMAINING, 1);
             put32(r, QDB_VOL_KB_REMAINING + 4, int32_t(QDB_KB_UNKNOWN));
         },
         QDV_ERR_VOLUME_FULL},
        {"overwriting an unexpired set holding no complete backup", mount_option(QDV_VT_OVERWRITE),
         named("V7", now() + kRequirementsDay), 0},
        {"overwriting an expired set", mount_option(QDV_VT_OVERWRITE),
         named("V8", now() - kRequirementsDay), 0},
        {"another volume asked by id", mount_option(QDV_VT_OVERWRITE, "OTHER"), named("V9", 0),
         QDV_ERR_CRITERIA},
        {"the volume asked by id, unexpired", mount_option(QDV_VT_OVERWRITE, "V10"),
         named("V10", now() + kRequirementsDay), 0},
        {"a sticky family not asked for", mount_option(QDV_VT_APPEND),
         [&](unsigned char *r) {
             named("V11", now() + kRequirementsDay)(r);
             std::strcpy(reinterpret_cast<char *>(r + QDB_VOL_MEDIA_FAMILY), "weekly");
             // The mark at offset 175 makes the family sticky and changes the error: V12 has the
             // same family without the mark and gives QDV_ERR_CRITERIA instead of
             // QDV_ERR_FAMILY_MISMATCH.
             r[175] = 'S';
         },
         QDV_ERR_FAMILY_MISMATCH},
        {"a family the option does not name", mount_option(QDV_VT_APPEND),
         [&](unsigned char *r) {
             named("V12", now() + kRequirementsDay)(r);
             std::strcpy(reinterpret_cast<char *>(r + QDB_VOL_MEDIA_FAMILY), "weekly");
         },
         QDV_ERR_CRITERIA},
        {"hardware encryption wanted, tape without it",
         [] {
             // Built in a lambda called on the spot, as the attribute has to be set after
             // mount_option returns.
             qdv_mount_vopt o = mount_option(QDV_VT_APPEND);
             o.media_attr = QDV_MATTR_HW_ENCRYPTABLE;
             return o;
         }(),
         [&](unsigned char *r) {
             named("V13", now() + kRequirementsDay)(r);
             put32(r, 360, QDV_MMT_NOT_ENCRYPTABLE);
         },
         QDV_ERR_NOT_HW_ENCRYPTABLE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(criteria(c.o, c.fill), c.err) << c.what;

    // One complete backup on an unexpired set keeps it from being overwritten.
    int32_t oid = catalog_volume(named("V20", now() + kRequirementsDay));
    // V7 above had the same kind of expiry and no section, and could be overwritten. This complete
    // section is the only difference that matters.
    section(oid, 0);
    std::vector<unsigned char> r = catalog_read(QDB_VOLUME, oid);
    qdv_mount_vopt o = mount_option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &o};
    int err = 0;
    EXPECT_FALSE(qdv__volume_criteria(0, QDV_HW_TEST, catalog, &req, r.data(), &err));
    EXPECT_EQ(err, QDV_ERR_NOT_EXPIRED);
    // An incomplete section added later does not lift the refusal, because the complete one still
    // counts.
    section(oid, QDB__INCOMPLETE_BU_AF);
    EXPECT_FALSE(qdv__volume_criteria(0, QDV_HW_TEST, catalog, &req, r.data(), &err));
}

TEST_F(Requirements, AFamilyOfAnotherRetentionModeIsRefusedWithItsLine)
{
    // The family library has to be initialized and set up locally before the family object is
    // created. The end of the test takes both down in reverse order.
    ASSERT_EQ(qmf__init(), QMF_VERSION);
    int err = 0;
    ASSERT_TRUE(qmf__local_setup(&err)) << err;
    // A family that keeps its volumes 7 days is not content managed.
    create_object<qmf_family>(
        QOB_TYPE_FAMILY, "weekly",
        [](qmf_family *f) {
            f->retain_unit = CVU_UNIT_DAY;
            f->retain_count = 7;
        },
        nullptr);
    qdv_mount_vopt o = mount_option(QDV_VT_APPEND);
    std::strcpy(o.media_family, "weekly");
    qdv_mount_req req{1, &o};
    // The two records differ only in their id and in the retention mode at offset 256, so the mode
    // alone explains the different results.
    auto volume = [&](const char *id, char mode) {
        return catalog_read(QDB_VOLUME, catalog_volume([&](unsigned char *r) {
                                std::strcpy(reinterpret_cast<char *>(r + QDB_VOL_VOLUME_ID), id);
                                std::strcpy(reinterpret_cast<char *>(r + QDB_VOL_MEDIA_FAMILY),
                                            "weekly");
                                put32(r, 104, now() + kRequirementsDay);
                                r[256] = uint8_t(mode);
                            }));
    };
    std::vector<unsigned char> managed = volume("CM1", 'C'), kept = volume("KP1", 0);
    // The same mismatch is traced in two wordings, chosen by QDV_CRIT_LM. The lines are compared
    // literally, spelling and spaces included.
    struct Case {
        int flags;
        const char *line;
    } cases[] = {
        {QDV_TRACE, "1:(mmr)  retension mode does not match - weekly \n"},
        {QDV_TRACE | QDV_CRIT_LM, "1:(mmr)  retention mode does not match weekly \n"},
    };
    kd_test::start_terminal_capture();
    for (const Case &c : cases) {
        // Clearing before each call ties the text found to that call and not to an earlier one.
        kd_test::captured_terminal().clear();
        EXPECT_FALSE(
            qdv__volume_criteria(c.flags, QDV_HW_TEST, catalog, &req, managed.data(), &err));
        EXPECT_EQ(err, QDV_ERR_CRITERIA);
        EXPECT_NE(kd_test::captured_terminal().find(c.line), std::string::npos)
            << kd_test::captured_terminal();
        kd_test::captured_terminal().clear();
        EXPECT_TRUE(qdv__volume_criteria(c.flags, QDV_HW_TEST, catalog, &req, kept.data(), &err))
            << std::hex << err;
        // This fragment occurs in both wordings, so one search rules out either line.
        EXPECT_EQ(kd_test::captured_terminal().find("mode does not match"), std::string::npos)
            << kd_test::captured_terminal();
    }
    kd_test::stop_terminal_capture();
    qmf__local_teardown(&err);
    qmf__term();
}

// Adds a loaded virtual drive to the catalog. A test writes a label, runs test on it and then
// looks at the mount record, where the accepted mode or the dropped mount shows.
class LoadedVolume : public Requirements
{
  protected:
    void SetUp() override
    {
        Requirements::SetUp();
        drive->in_service = 1;
        make_tape("T1", 64);
        open_drive();
    }
    // Leaves the tape at BOT with one label and a filemark and no image data behind it.
    void write_label(const VolumeLabel &l)
    {
        ASSERT_EQ(rewind(), 0);
        ASSERT_EQ(write_block(label_block(l)), 0);
        ASSERT_EQ(filemark(), 0);
        ASSERT_EQ(rewind(), 0);
    }
    // The default flag admits the drive although it does not allow automount. Passing 0 brings
    // that check back.
    int test(const qdv_mount_vopt &o, int flags = QDV_ATV_ANY_DRIVE)
    {
        qdv_mount_req req{1, &o};
        int err = 0;
        bool ok = qdv__automount_this_vol(flags, drive, &req, handle, nullptr, &err);
        EXPECT_EQ(ok, err == 0) << std::hex << err;
        return err;
    }
    // Writes an all-zero mount record, so the next test call does not start from the volume
    // mounted before.
    void forget()
    {
        qdv_mount_info none{};
        int err = 0;
        ASSERT_TRUE(qdv__write_mount_db(&drive->header.uuid, &none, &err)) << std::hex << err;
    }
    qdv_mount_info recorded()
    {
        qdv_mount_info m{};
        int err = 0;
        EXPECT_TRUE(qdv__read_mount_db(&drive->header.uuid, &m, &err)) << std::hex << err;
        return m;
    }
    static VolumeLabel unexpired(const std::string &id)
    {
        // The set expires in 30 days, and the zero closing time at offset 452 means it is not
        // about to close. A test that needs a closing set overwrites that field.
        VolumeLabel l = label(id);
        l.octal(408, 12, now() + 30 * kRequirementsDay).octal(452, 12, 0);
        return l;
    }
};

// Although the option asks for overwriting, a volume named by id is recorded with QDV_MODE_WRITE.
// Without an id, the next test gets QDV_MODE_OVERWRITE for a similar label.
TEST_F(LoadedVolume, AVolumeAskedByIdAtBotIsTakenForWriting)
{
    write_label(unexpired("VOL001"));
    EXPECT_EQ(test(mount_option(QDV_VT_OVERWRITE, "VOL001")), 0);
    qdv_mount_info m = recorded();
    EXPECT_EQ(m.rw_mode, QDV_MODE_WRITE);
    EXPECT_STREQ(m.volume_id, "VOL001");
}

TEST_F(LoadedVolume, RefusalsUnmountWhatTheTestMounted)
{
    struct Case {
        const char *what;
        VolumeLabel l;
        qdv_mount_vopt o;
        int err;
    };
    VolumeLabel closing = unexpired("VOL002");
    // Closes in 300 seconds, the same 5 minutes that the catalog test refuses.
    closing.octal(452, 12, now() + 300);
    const Case cases[] = {
        {"a cleaning vtype", unexpired("VOL001"), mount_option(QDV_VT_CLEANING), QDV_ERR_BAD_VTYPE},
        {"appending to a set closing in 5 minutes", closing, mount_option(QDV_VT_APPEND),
         QDV_ERR_SET_CLOSED},
        {"another volume asked for", unexpired("VOL004"), mount_option(QDV_VT_READ, "VOLX"),
         QDV_ERR_CRITERIA},
    };
    for (const Case &c : cases) {
        write_label(c.l);
        EXPECT_EQ(test(c.o), c.err) << c.what;
        // The unknown mode shows that the refused volume was unmounted. It also lets the next
        // round read its new label afresh.
        EXPECT_EQ(recorded().rw_mode, QDV_MODE_UNKNOWN) << c.what;
    }
    // An unexpired set that holds no complete backup may be overwritten.
    write_label(unexpired("VOL003"));
    EXPECT_EQ(test(mount_option(QDV_VT_OVERWRITE)), 0);
    EXPECT_EQ(recorded().rw_mode, QDV_MODE_OVERWRITE);
    // The accepted volume stays mounted, unlike the refused ones, so its record has to go before
    // another label is written.
    forget();
    // Without the override a drive that does not allow automount is refused.
    write_label(unexpired("VOL005"));
    EXPECT_EQ(test(mount_option(QDV_VT_READ), 0), QDV_ERR_NOT_AUTOMOUNTABLE);
}

TEST_F(LoadedVolume, AMountRecordThatDisagreesWithTheDriveIsDropped)
{
    write_label(unexpired("VOL001"));
    // Spacing over the label's filemark takes the drive off BOT, while the record written below
    // still claims QDV_MF_BOT.
    ASSERT_EQ(op(WST_OP_SFM, 1), 0);
    ASSERT_FALSE(at_bot());
    qdv_mount_info m{};
    m.rw_mode = QDV_MODE_WRITE;
    m.lformat = QDV_LFMT_KDTAR;
    m.mount_flags = QDV_MF_BOT;
    std::strcpy(m.volume_id, "VOL001");
    int err = 0;
    ASSERT_TRUE(qdv__write_mount_db(&drive->header.uuid, &m, &err));
    EXPECT_EQ(test(mount_option(QDV_VT_APPEND)), QDV_ERR_BOT_DISAGREES);
    // The refusal must also clear the record, or the next caller would meet the same disagreement.
    EXPECT_EQ(recorded().rw_mode, QDV_MODE_UNKNOWN);
}

// The two calls build on each other: the first leaves its read mount in the database, and forget
// is not called, so the second finds the volume mounted for reading.
TEST_F(LoadedVolume, ReadingAndAppendingRecordTheirModes)
{
    write_label(unexpired("VOL001"));
    EXPECT_EQ(test(mount_option(QDV_VT_READ)), 0);
    EXPECT_EQ(recorded().rw_mode, QDV_MODE_READ);

    // Mounted read-only already: a writer is refused.
    EXPECT_EQ(test(mount_option(QDV_VT_APPEND)), QDV_ERR_MOUNTED_READ);
}

} // namespace
