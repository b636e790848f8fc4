// The restore driver's checks of a label read back from the virtual tape:
// where an index may start, the class access levels, and the job's key
// against the image's.
#include "programs/kdtar/tests/label_tape_fixture.h"

#include <cstring>
#include <string>

#include "core/objects/class_objects.h"
#include "core/objects/user_objects.h"
#include "platform/text/uuid.h"
#include "platform/memory/memory.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_restore.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Each test puts a known label or a few records on the fixture's virtual tape, or none at all,
// calls one restore check directly, and compares its returned status and its messages with a table
// of cases. The tape and the captured output are shared by the steps of a test, so every round
// rewinds and rewrites the tape and clears the output before the call it judges. The key test at
// the end works on plain strings and needs no tape.
constexpr const char *kOwner = "11111111-2222-3333-4444-555555555555";
constexpr const char *kClass = "66666666-7777-8888-9999-aaaaaaaaaaaa";
// Equal to neither kOwner nor kClass; it stands for a foreign user as well as a foreign class.
constexpr const char *kOther = "99999999-8888-7777-6666-555555555555";

class RestoreChecks : public kd_test::LabelTape
{
  protected:
    // written_label returns a pointer to this array, so a second call overwrites the label that an
    // earlier call returned.
    char label_[QVL_LABEL_SIZE];

    // Writes a backup label of section on the tape and reads it back.
    const char *written_label(int section)
    {
        // Tests call this in loops, so the buffer left by the round before is closed before the
        // tape is rewound and written from its start again.
        qtar__buffer_close();
        op(WST_OP_REWIND);
        buffer(false);
        qtar_label_source *h = qtar__label_source();
        std::strcpy(h->owner_uuid, kOwner);
        std::strcpy(h->class_uuid, kClass);
        char *label = make(1);
        // The section goes into the finished label, after make has built it from the label source.
        qvl__label_set_number(label, QVL_LB_SECTION, QVL_LW_NUMBER, uint32_t(section));
        EXPECT_EQ(volume_label_write(label), 1);
        finish_and_rewind();
        qtar__label_reset();
        qtar__set_label_device(&uu__nil, nullptr, 1, 0);
        char *got = nullptr;
        EXPECT_EQ(qtar__read_label_here(0, &got), 1);
        // A failed EXPECT does not stop the method, so callers must check for null before using
        // the label.
        if (got == nullptr) return nullptr;
        std::memcpy(label_, got, sizeof label_);
        // Messages from writing and reading the label must not be mistaken for those of the check
        // under test.
        kd_test::output().clear();
        return label_;
    }
};

TEST_F(RestoreChecks, TheImageMustStartAtItsFirstSectionAndAMissingLabelIsSaid)
{
    const char *second = written_label(2);
    ASSERT_NE(second, nullptr);
    const struct {
        const char *what;
        int section; // 0: an unlabeled tape
        int z_count, index, given, status;
        // Null means that the word "label" may not appear in the output at all, as with a single
        // -z on an unlabeled tape.
        const char *text;
    } cases[] = {
        {"index session on the second section", 2, 0, 1, 0, 55,
         "index creation must start with first section of backup image\n"},
        {"index session on the first section", 1, 0, 1, 0, 0, nullptr},
        {"a listing of the second section", 2, 0, 0, 0, 0, nullptr},
        {"-z on an unlabeled tape", 0, 1, 0, 0, 0, nullptr},
        {"-z -z on an unlabeled tape", 0, 2, 0, 0, 0, "\nno label in backup image\n"},
        {"a volume id asked of an unlabeled tape", 0, 1, 0, 1, 55, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Section 0 leaves the tape alone and passes a null label, which is how the check is told
        // of an unlabeled tape.
        const char *label = c.section == 0 ? nullptr : written_label(c.section);
        if (c.section != 0) {
            // A failed read also gives null; without this stop it would run as the unlabeled case
            // and hide the failure.
            ASSERT_NE(label, nullptr);
        }
        kd_test::output().clear();
        EXPECT_EQ(qtar__restore_label_check(label, c.z_count, c.index, c.given), c.status);
        const std::string out = all_output();
        if (c.text != nullptr)
            EXPECT_NE(out.find(c.text), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("label"), std::string::npos) << out;
    }
}

TEST_F(RestoreChecks, ClassAccessLevelsDecideWhoReadsTheImage)
{
    const char *label = written_label(1);
    ASSERT_NE(label, nullptr);
    // The objects only borrow these names through data(), so the strings must outlive every check
    // below.
    std::string owner_name = "oper", other_name = "someone";
    qob_object owner{}, other{};
    owner.type = other.type = QOB_TYPE_USER;
    owner.name = owner_name.data();
    other.name = other_name.data();
    int err = 0;
    uu_uuid image_class{}, other_class{};
    ASSERT_TRUE(uu__from_string(&owner.uuid, kOwner, &err));
    ASSERT_TRUE(uu__from_string(&other.uuid, kOther, &err));
    ASSERT_TRUE(uu__from_string(&image_class, kClass, &err));
    ASSERT_TRUE(uu__from_string(&other_class, kOther, &err));
    const struct {
        const char *what;
        int level;
        const qob_object *user;
        // The class is passed apart from the user, so a row can pair the owner with a foreign
        // class: at the class level that gives 0, although the user owns the image.
        const uu_uuid *user_class;
        int allowed;
    } cases[] = {
        {"none, even for the owner", QCL_ACCESS_NONE, &owner, &image_class, 0},
        {"owner: the image's owner", QCL_ACCESS_OWNER, &owner, &other_class, 1},
        {"owner: another user of the class", QCL_ACCESS_OWNER, &other, &image_class, 0},
        {"class: a user of the owner's class", QCL_ACCESS_CLASS, &other, &image_class, 1},
        {"class: the owner moved to another class", QCL_ACCESS_CLASS, &owner, &other_class, 0},
        {"all", QCL_ACCESS_ALL, &other, &other_class, 1},
        {"a level no class has", 7, &owner, &image_class, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qtar__image_access_allowed(c.level, c.user, c.user_class, label), c.allowed);
    }
    // An image whose owner has no uuid is its owner's by name.
    char old[QVL_LABEL_SIZE];
    // The owner fields are changed in a copy, because the check without a user further down still
    // needs the label as it was read.
    std::memcpy(old, label, sizeof old);
    qvl__label_set_text(old, QVL_LB_OWNER_UUID, QVL_LW_UUID, "");
    qvl__label_set_text(old, QVL_LB_OWNER, QVL_LW_TEXT, "oper");
    EXPECT_EQ(qtar__image_access_allowed(QCL_ACCESS_OWNER, &owner, &image_class, old), 1);
    EXPECT_EQ(qtar__image_access_allowed(QCL_ACCESS_OWNER, &other, &image_class, old), 0);

    // With no user to compare, the result is the internal error and its own message, not a refusal
    // of access.
    EXPECT_EQ(qtar__check_image_access(label, nullptr), QTAR_STATUS_INTERNAL);
    EXPECT_NE(all_output().find("backup image owner is not available, can't check backup image "
                                "access rights\n"),
              std::string::npos)
        << all_output();
}

// The level comes from the user's class in the object store: the
// file-system level for file-system images, the database level for a
// database piece.
TEST_F(RestoreChecks, AClassWithoutAccessEndsWith68)
{
    char label[QVL_LABEL_SIZE];
    const char *read = written_label(1);
    ASSERT_NE(read, nullptr);
    std::memcpy(label, read, sizeof label);
    // The two levels differ on purpose: the same user must be refused a file-system image and
    // allowed a database piece.
    auto *c = create_object<qcl_class>(
        QOB_TYPE_CLASS, "readers",
        [](qcl_class *r) {
            r->file_system = QCL_ACCESS_OWNER;
            r->tervane = QCL_ACCESS_ALL;
        },
        nullptr);
    ASSERT_NE(c, nullptr);
    std::string other_name = "someone", missing_name = "nobody";
    // These users are not created in the store. Their headers sit in full qus_user records, which
    // carry the class uuid the outcome depends on.
    qus_user other{};
    other.header.type = QOB_TYPE_USER;
    other.header.name = other_name.data();
    other.class_uuid = c->header.uuid;
    // Differs from the first user only in its name and in a class uuid for which no class was
    // created.
    qus_user lost = other;
    lost.header.name = missing_name.data();
    int err = 0;
    ASSERT_TRUE(uu__from_string(&lost.class_uuid, kOther, &err));

    kd_test::output().clear();
    EXPECT_EQ(qtar__check_image_access(label, &other.header), QTAR_STATUS_IMAGE_ACCESS);
    EXPECT_NE(all_output().find("user someone has insufficient privileges to access this backup "
                                "image.\n"),
              std::string::npos)
        << all_output();
    // Only the piece name changes, so the result moves from refusal to 0 because the level is now
    // ACCESS_ALL instead of ACCESS_OWNER.
    qvl__label_set_text(label, QVL_LB_DB_PIECE, QVL_LW_TEXT, "piece1");
    EXPECT_EQ(qtar__check_image_access(label, &other.header), 0) << "a database piece";
    // The label still names a database piece, open to all, yet a class that cannot be read ends
    // the check with an error.
    EXPECT_EQ(qtar__check_image_access(label, &lost.header), QTAR_STATUS_INTERNAL);
    EXPECT_NE(all_output().find("can't read class object object for user nobody\n"),
              std::string::npos)
        << all_output();
}

// The version string and name type after the label become the index's
// 'V' and 'N' records; an image without them says so.
TEST_F(RestoreChecks, LabelInfoRecordsGoToTheIndex)
{
    const std::string path = root + "/label_info.idx";
    const struct {
        const char *what;
        bool version, name_type;
        const char *index, *error;
    } cases[] = {
        {"both entries", true, true, "Vkdtar 1.0\nN12\n", nullptr},
        {"no name type", true, false, "Vkdtar 1.0\n",
         "RIMFA: filesystem nametype not found after version string"},
        {"nothing after the label", false, false, "",
         "RIMFA: version string not found after label"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qtar__buffer_close();
        op(WST_OP_REWIND);
        buffer(false);
        const std::string version = "kdtar 1.0";
        if (c.version) {
            // The version travels as the record's data: "kdtar 1.0" becomes the index line "Vkdtar
            // 1.0".
            ASSERT_EQ(qtar__write_typed_record(version.c_str(), int32_t(version.size()), "version",
                                               LF_VERSION, nullptr, 0),
                      1);
        }
        if (c.name_type) {
            // The name type travels in the record's name, with no data: "nametype 12" becomes
            // "N12".
            ASSERT_EQ(qtar__write_typed_record("", 0, "nametype 12", LF_NAMETYPE, nullptr, 0), 1);
        }
        // An ordinary record follows in every case, so where an entry is left out the reader meets
        // file data in its place.
        qtar__write_typed_record("x", 1, "data", LF_NORMAL, nullptr, 0);
        finish_and_rewind();
        static const uu_uuid client{};
        qtar_index_setup setup{};
        setup.client = &client;
        setup.backup_time = 1781222400;
        setup.max_buffer_kb = -1;
        char *p = static_cast<char *>(mm__malloc("test/path", int(path.size()) + 1));
        std::memcpy(p, path.c_str(), path.size() + 1);
        char *made = p;
        int local = 0;
        ASSERT_TRUE(qtar__index_create(&setup, &local, &made));
        // The call may leave the pointer as it was or replace it; freeing it only when it differs
        // keeps the path from being freed twice.
        if (made != p) mm__free("test/path", made);
        mm__free("test/path", p);
        kd_test::output().clear();
        qtar__read_label_info();
        // The index file is compared only after the dump. All rounds share one path, so the exact
        // match also shows that nothing of the round before remains.
        qtar__index_dump();
        EXPECT_EQ(kd_test::read_file(path), c.index);
        if (c.error != nullptr)
            EXPECT_NE(all_output().find(c.error), std::string::npos) << all_output();
        else
            EXPECT_EQ(all_output().find("RIMFA"), std::string::npos) << all_output();
    }
}

TEST(RestoreKeys, AJobKeyThatDiffersFromTheTapesEndsWith89UnlessIgnored)
{
    // The algorithm and hash here are the job's; the tape's stay "AES256" and "ab12" in every row.
    const struct {
        const char *what, *algorithm, *hash;
        int ignore, status;
        const char *word;
    } cases[] = {
        {"same key", "AES256", "ab12", 0, 0, nullptr},
        {"hash in another case", "AES256", "AB12", 0, 0, nullptr},
        {"other algorithm", "AES128", "ab12", 0, 89, "algorithm"},
        {"other hash", "AES256", "cd34", 0, 89, "keyhash"},
        {"other hash, ignored", "AES256", "cd34", 1, 0, "keyhash"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both streams are captured and joined, so the test does not fix which of them carries the
        // message.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(qtar__check_key_match(c.algorithm, c.hash, "AES256", "ab12", c.ignore), c.status);
        const std::string out =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        // A matching key must print nothing, also when the hashes differ only in case, as "AB12"
        // and "ab12" do.
        if (c.word == nullptr) {
            EXPECT_EQ(out, "");
            continue;
        }
        // The mismatch is reported even when ignored: "cd34" with ignore set returns 0, but still
        // prints the keyhash line, followed directly by "Attempting restore with supplied
        // keyhash".
        const std::string head =
            std::string("user supplied ") + c.word + " does not match tape " + c.word + ".  \n";
        EXPECT_NE(
            out.find(head + (c.ignore ? "Attempting restore with supplied " + std::string(c.word)
                                      : "If tape information is valid, use --ignoremismatch "
                                        "option.")),
            std::string::npos)
            << out;
    }
}

} // namespace
