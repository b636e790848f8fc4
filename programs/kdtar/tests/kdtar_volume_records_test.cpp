// The records kept in step with the labels, against the test service
// daemon's catalog: the events of marker labels, and the check that
// decides whether kdtar may write over what a volume holds.
#include "programs/kdtar/tests/label_tape_fixture.h"

#include "core/media/device_manager.h"
#include "core/objects/object_store.h"
#include "programs/kdtar/internal/kdtar_internal.h"

namespace
{

class VolumeRecords : public kd_test::LabelTape
{
  protected:
    char written[QVL_LABEL_SIZE] = {};
    int32_t section = 0;

    // Image 1 on V1 as the catalog knows it after a write.
    void write_first_image()
    {
        buffer(false);
        char *l = make(1);
        volume_label_write(l);
        std::memcpy(written, l, sizeof written);
        section = qtar__first_section_oid();
        ASSERT_NE(section, 0);
    }
    // The image is complete, as the end of its session leaves it.
    void complete_image()
    {
        int err = 0;
        qdb_item_value v{};
        ASSERT_TRUE(qdb__update_object(qtar__catalog(&err), QDB_ARCHIVE, section, 12, &v, 0, &err))
            << std::hex << err;
    }
    int check(const char *label, std::string *said = nullptr)
    {
        char copy[QVL_LABEL_SIZE];
        std::memcpy(copy, label, sizeof copy);
        kd_test::output().clear();
        int err = 0;
        int ok = volume_overwrite_check(copy, &err);
        if (said) *said = all_output();
        return ok ? 0 : err;
    }
};

TEST_F(VolumeRecords, AnEndOfVolumeLabelRecordsTheVolumeFullThenTheCommit)
{
    write_first_image();
    char *l = qtar__current_label();
    qvl__label_set_text(l, QVL_LB_VOLUME_ID, 32, "V2");
    qvl__label_set_text(l, QVL_LB_PREVIOUS, 32, "V1");
    l[QVL_LB_MARKER] = QVL_MARKER_END_OF_VOLUME;
    kd_test::output().clear();
    volume_label_write(l);
    EXPECT_EQ(events(), (std::vector<std::string>{"set_kb_rem", "commit_write"}));
}

// Rules over the session time T (the image create time of the session).
TEST_F(VolumeRecords, TheOverwriteCheckWeighsTimesAgainstTheSession)
{
    write_first_image();
    complete_image();
    const int32_t T = 1700000000;
    qtar__label_source()->create_time = T;
    const struct {
        const char *what;
        int file, section;
        int32_t expire, set_expire, close;
        int status;
        const char *message;
    } cases[] = {
        {"archive expiring now has expired", 2, 1, T, 0, 0, 0, ""},
        {"unexpired archive", 2, 1, T + 60, 0, 0, 56,
         "can't overwrite unexpired archive at file 2"},
        {"unexpired volume set from the start", 1, 1, 0, T + 60, 0, 56,
         "can't overwrite unexpired volume V1"},
        // The catalog's image has no expire time: only its set running out
        // by date lets the start of the volume be written again.
        {"a whole image without an expire time blocks the start", 1, 1, 0, 0, 0, 56,
         "can't overwrite unexpired archive at file 1"},
        {"a set within a day of 0 has not run out for the start", 1, 1, 0, 3600, 0, 56,
         "this archive never expires"},
        {"a set that ran out by date frees the start", 1, 1, 0, T - 60, 0, 0, ""},
        {"set expired while appending", 2, 1, 0, T - 60, 0, 57, "this volume set expired"},
        {"set within a day of 0 has expired for appending", 2, 1, 0, 3600, 0, 57,
         "only at the beginning of volume"},
        {"window closing now is still open", 2, 1, 0, 0, T, 0, ""},
        {"window closed", 2, 1, 0, 0, T - 1, 59,
         "the window during which you could append data to this volume closed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char l[QVL_LABEL_SIZE];
        std::memcpy(l, written, sizeof l);
        qvl__label_set_number(l, QVL_LB_FILE, 12, uint32_t(c.file));
        qvl__label_set_number(l, QVL_LB_SECTION, 12, uint32_t(c.section));
        std::memset(l + QVL_LB_EXPIRE, 0, 12);
        std::memset(l + QVL_LB_SET_EXPIRE, 0, 12);
        if (c.expire) qvl__label_set_number(l, QVL_LB_EXPIRE, 12, uint32_t(c.expire));
        if (c.set_expire) qvl__label_set_number(l, QVL_LB_SET_EXPIRE, 12, uint32_t(c.set_expire));
        if (c.close) qvl__label_set_number(l, QVL_LB_SET_CLOSE, 12, uint32_t(c.close));
        std::string said;
        EXPECT_EQ(check(l, &said), c.status) << said;
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
    // Asked to write over the volume, the session may start it again.
    qtar__label_session()->overwrite = 1;
    EXPECT_EQ(check(written), 0);
}

// A catalog that cannot be read leaves the check an exit status of its
// own, with the catalog's error said, never the error's code.
TEST_F(VolumeRecords, ACatalogThatCannotBeReadEndsTheCheckAsASystemFailure)
{
    write_first_image();
    complete_image();
    daemon.stop();
    std::string said;
    EXPECT_EQ(check(written, &said), QTAR_STATUS_SYSTEM) << said;
    EXPECT_NE(said.find("can't determine expire time in catalog - "), std::string::npos) << said;
}

TEST_F(VolumeRecords, ASetWhoseImagesAreAllIncompleteMayBeOverwritten)
{
    write_first_image();
    char l[QVL_LABEL_SIZE];
    std::memcpy(l, written, sizeof l);
    qvl__label_set_number(l, QVL_LB_EXPIRE, 12, 2100000000);
    EXPECT_EQ(check(l), 0);
    complete_image();
    EXPECT_EQ(check(l), 56);
}

TEST_F(VolumeRecords, AReadOnlyMountRefusesAnyWrite)
{
    int err = 0;
    qob_object *drive = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "vdrive1", &drive, &err)) << std::hex << err;
    uu_uuid device = drive->uuid;
    qob__free(drive);
    qdv_mount_info info{};
    info.rw_mode = QDV_MODE_READ;
    info.lformat = QDV_LFMT_KDTAR;
    std::strcpy(info.volume_id, "V1");
    ASSERT_TRUE(qdv__write_mount_db(&device, &info, &err)) << std::hex << err;
    qtar__set_label_device(&device, nullptr, 1, 0);
    ASSERT_TRUE(record_label_event(QDB_LEV_DEVICE_SPEC, "vdrive1", nullptr, nullptr, &err))
        << std::hex << err;
    write_first_image();
    std::string said;
    EXPECT_EQ(check(written, &said), 81);
    EXPECT_NE(said.find("this volume, V1, is mounted in read-only mode."), std::string::npos)
        << said;
}

} // namespace

namespace
{

// A volume of the set with sections (file, section, flags), as the
// catalog holds them at the end of a session.
TEST_F(VolumeRecords, ReconcilingClearsTheIncompleteMarkOfWholeImagesOnly)
{
    int err = 0;
    qdb_rhandle *h = qtar__catalog(&err);
    ASSERT_NE(h, nullptr);
    std::vector<unsigned char> v(QDB_VOLUME_LEN, 0);
    std::memcpy(v.data() + QDB_VOL_VOLUME_ID, "R1", 3);
    ASSERT_TRUE(qdb__write_object(h, QDB_VOLUME, v.data(), int(v.size()), &err)) << std::hex << err;
    int32_t volume;
    std::memcpy(&volume, v.data(), 4);
    const int32_t kIncomplete = 0x8, kLast = 0x10;
    const struct {
        int file, section;
        int32_t flags;
        bool stays_incomplete;
    } sections[] = {
        {1, 1, kIncomplete, false}, {1, 2, kIncomplete | kLast, false},
        {2, 1, kIncomplete, false},                                    // a single section is whole
        {3, 1, kIncomplete, true},  {3, 3, kIncomplete | kLast, true}, // section 2 missing
    };
    std::vector<int32_t> oids;
    for (const auto &s : sections) {
        std::vector<unsigned char> a(QDB_ARCHIVE_LEN, 0);
        std::memcpy(a.data() + QDB_ARC_VOLUME, &volume, 4);
        std::memcpy(a.data() + QDB_ARC_FLAGS, &s.flags, 4);
        std::memcpy(a.data() + QDB_ARC_FILE_NUMBER, &s.file, 4);
        std::memcpy(a.data() + QDB_ARC_FILE_SECTION, &s.section, 4);
        ASSERT_TRUE(qdb__write_object(h, QDB_ARCHIVE, a.data(), int(a.size()), &err))
            << std::hex << err;
        int32_t oid;
        std::memcpy(&oid, a.data(), 4);
        oids.push_back(oid);
    }
    kd::qtar::session().create = true;
    EXPECT_TRUE(volume_set_reconcile(volume, &err)) << std::hex << err;
    kd::qtar::session().create = false;
    for (size_t i = 0; i < oids.size(); ++i) {
        unsigned char a[QDB_ARCHIVE_LEN];
        int len = 0;
        ASSERT_TRUE(qdb__read_object(h, QDB_ARCHIVE, oids[i], a, sizeof a, &len, &err));
        int32_t flags;
        std::memcpy(&flags, a + QDB_ARC_FLAGS, 4);
        EXPECT_EQ((flags & kIncomplete) != 0, sections[i].stays_incomplete) << i;
    }
    // File 3 is not whole: the volume does not become authoritative.
    unsigned char r[QDB_VOLUME_LEN];
    int len = 0;
    ASSERT_TRUE(qdb__read_object(h, QDB_VOLUME, volume, r, sizeof r, &len, &err));
    uint32_t vflags;
    std::memcpy(&vflags, r + QDB_VOL_FLAGS, 4);
    EXPECT_EQ(vflags & 1u, 0u);
}

} // namespace
