// What a duplication job leaves besides the copy: where the catalog says
// the duplicate starts out, the source volume of a migration into a sticky
// family, and the input drive's error log after a read fails.
#include "programs/utilities/kddupvol/tests/kddupvol_fixture.h"

#include <unistd.h>

#include "core/catalog/volume_record.h"
#include "core/media/rotation_policy.h"
#include "core/objects/location_objects.h"

namespace
{

using kd_test::KddupvolJob;

// Volume record: the locations (uuids in network form) and the arrival.
constexpr int kOrigin = kd::qdb::volume_record::kOrigLocAt,
              kCurrent = kd::qdb::volume_record::kCurrLocAt,
              kExpected = kd::qdb::volume_record::kExpdLocAt,
              kRotation = kd::qdb::volume_record::kRotPolicyAt,
              kArrival = kd::qdb::volume_record::kArrivalAt;

class KddupvolAftermath;

struct Case {
    const char *name;
    // Before the fixture's set-up, and once both tapes are mounted.
    std::function<void(KddupvolAftermath *)> before_setup, before_job;
    uint32_t flags; // of the job
    int status;
    const char *text; // in the transcript
    std::function<void(KddupvolAftermath *, const std::string &)> check;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class KddupvolAftermath : public KddupvolJob, public ::testing::WithParamInterface<Case>
{
  protected:
    KddupvolAftermath()
    {
        if (GetParam().before_setup) GetParam().before_setup(this);
    }
    void TearDown() override
    {
        int err = 0;
        if (places) {
            qrp__local_teardown(&err);
            qlo__local_teardown(&err);
            qrp__term();
            qlo__term();
        }
        KddupvolJob::TearDown();
    }

  public:
    // The library stands at the location "room"; family F's rotation policy
    // starts at first ("room" or "vault").
    void rotate_from(const std::string &first)
    {
        before_start = [this, first] {
            ASSERT_EQ(qlo__init(), QLO_VERSION);
            ASSERT_EQ(qrp__init(), QRP_VERSION);
            places = true;
            int err = 0;
            ASSERT_TRUE(qlo__local_setup(&err) && qrp__local_setup(&err)) << std::hex << err;
            for (const char *name : {"room", "vault"}) {
                qlo_location *l = kd_test::Objects::create_object<qlo_location>(QOB_TYPE_LOCATION, name,
                                                                       nullptr, nullptr);
                ASSERT_NE(l, nullptr);
                (std::string(name) == "room" ? room : vault) = l->header.uuid;
            }
            library->location = room;
            ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &library->header, nullptr, &err))
                << std::hex << err;
            const uu_uuid start = first == "room" ? room : vault;
            qrp_policy *p = kd_test::Objects::create_object<qrp_policy>(
                QOB_TYPE_ROTATION, "R",
                [&](qrp_policy *q) {
                    auto *rule =
                        static_cast<qrp_rule *>(mm__calloc(QRP_RULE_TAG, 1, sizeof(qrp_rule)));
                    *rule = qrp_rule{nullptr, start, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_WEEK};
                    q->rules = q->rules_tail = rule;
                },
                nullptr);
            ASSERT_NE(p, nullptr);
            rotation = p->header.uuid;
            qob_object *f = nullptr;
            ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_FAMILY, "F", &f, &err)) << std::hex << err;
            reinterpret_cast<qmf_family *>(f)->rotation = rotation;
            const bool updated = qob__local_update(QOB_TYPE_FAMILY, f, nullptr, &err) != 0;
            qob__free(f);
            ASSERT_TRUE(updated) << std::hex << err;
        };
    }

    // The oid the transcript gives the duplicate (0 when it gives none).
    static int32_t duplicate_oid(const std::string &t)
    {
        const char mark[] = "Duplicate volume OID: ";
        const size_t at = t.find(mark);
        return at == std::string::npos ? 0 : std::atoi(t.c_str() + at + sizeof mark - 1);
    }
    static std::string uuid_at(const std::vector<unsigned char> &r, int at)
    {
        uu_uuid net{}, u{};
        std::memcpy(&net, r.data() + at, sizeof net);
        uu__from_network(&u, &net);
        char text[UU_STRING_SIZE] = "";
        uu__to_string(&u, text);
        return text;
    }
    static std::string text(const uu_uuid &u)
    {
        char t[UU_STRING_SIZE] = "";
        uu__to_string(&u, t);
        return t;
    }

    // The label fields of the first label of the tape in drive (0 or 1).
    std::string label_field(int drive, int at, int width = 32)
    {
        const auto files = tape_files(drive);
        if (files.empty() || files[0].empty() || files[0][0].size() < 2048 ||
            std::memcmp(files[0][0].data(), "###LABEL", 8) != 0)
            return "<no label>";
        const char *p = reinterpret_cast<const char *>(files[0][0].data()) + 512 + at;
        return std::string(p, strnlen(p, size_t(width)));
    }

    // Whether drive's log holds a read that failed.
    bool logged_failed_read(int drive)
    {
        for (const LoggedCommand &c : logged_commands(drive))
            if (c.op == WST_OP_READ && c.code != 0) return true;
        return false;
    }

    // The volume the job's mount step found for the copy keeps to its
    // family.
    void make_output_sticky()
    {
        qdv_mount_info mi{};
        int err = 0;
        ASSERT_TRUE(qdv__read_mount_db(&drives[1]->header.uuid, &mi, &err)) << std::hex << err;
        mi.family_sticky = 'S';
        ASSERT_TRUE(qdv__write_mount_db(&drives[1]->header.uuid, &mi, &err)) << std::hex << err;
    }
    // The source tape's data ends inside the first image's second block.
    void cut_first_segment()
    {
        ASSERT_EQ(truncate((lib_dir + "/VT0001/0").c_str(), 2 * kBlock + kBlock / 2), 0);
    }

    bool places = false;
    uu_uuid room{}, vault{}, rotation{};
};

void read_fails_with_the_drive_logged(KddupvolAftermath *t, const std::string &)
{
    EXPECT_TRUE(t->logged_failed_read(0)) << "the input drive's log holds no failed read";
}

const Case kCases[] = {
    // The duplicate starts out where the output drive stands, under the
    // rotation policy of its family.
    {"OriginOfTheDuplicate", [](KddupvolAftermath *t) { t->rotate_from("room"); }, nullptr, 0, 0,
     "All required duplicates created for SRC001 \n",
     [](KddupvolAftermath *t, const std::string &transcript) {
         const int32_t oid = KddupvolAftermath::duplicate_oid(transcript);
         ASSERT_NE(oid, 0) << transcript;
         const auto r = t->volume_record(oid);
         const std::string room = KddupvolAftermath::text(t->room);
         EXPECT_EQ(KddupvolAftermath::uuid_at(r, kOrigin), room);
         EXPECT_EQ(KddupvolAftermath::uuid_at(r, kCurrent), room);
         EXPECT_EQ(KddupvolAftermath::uuid_at(r, kExpected), room);
         EXPECT_EQ(KddupvolAftermath::uuid_at(r, kRotation), KddupvolAftermath::text(t->rotation));
         EXPECT_GE(int32_t(KddupvolJob::word(r, kArrival)), int32_t(time(nullptr)) - 600);
         EXPECT_FALSE(t->logged_failed_read(0));
     }},
    // A family whose rotation starts elsewhere cannot take the duplicate
    // where it stands: the job fails and the copy loses its labels.
    {"OriginOutsideTheRotation", [](KddupvolAftermath *t) { t->rotate_from("vault"); }, nullptr, 0,
     9, "Error: can't update volume location in database - ",
     [](KddupvolAftermath *t, const std::string &transcript) {
         EXPECT_NE(transcript.find("Error: failed to update duplicate detail\n"),
                   std::string::npos)
             << transcript;
         EXPECT_EQ(t->label_field(1, QVL_LB_VOLUME_ID), "<no label>");
         const int32_t oid = KddupvolAftermath::duplicate_oid(transcript);
         ASSERT_NE(oid, 0) << transcript;
         EXPECT_EQ(KddupvolAftermath::uuid_at(t->volume_record(oid), kRotation),
                   "00000000-0000-0000-0000-000000000000");
     }},
    // Migrating onto a volume of a sticky family: the source volume is not
    // left unlabelled but labelled anew into that family, which it keeps.
    {"MigrationIntoAStickyFamily", nullptr, [](KddupvolAftermath *t) { t->make_output_sticky(); },
     DUPVOL_JOB_MIGRATE, 0, "Sticky media family F set for output volume\n",
     [](KddupvolAftermath *t, const std::string &transcript) {
         EXPECT_EQ(transcript.find("All required duplicates"), std::string::npos) << transcript;
         EXPECT_EQ(t->label_field(0, QVL_LB_FAMILY), "F");
         EXPECT_EQ(t->label_field(0, QVL_LB_PERMANENT, 2), "S");
         EXPECT_EQ(t->label_field(0, QVL_LB_VOLUME_ID), "") << "a volume labelled anew";
         EXPECT_EQ(t->label_field(1, QVL_LB_FAMILY), "F");
         EXPECT_EQ(t->label_field(1, QVL_LB_PERMANENT, 2), "S");
     }},
    // A read that fails leaves the drive's account of it in the drive's
    // log: the source tape's data ends early.
    {"SegmentCutShort", nullptr, [](KddupvolAftermath *t) { t->cut_first_segment(); }, 0, 45,
     "Error: error performing read operation: ", read_fails_with_the_drive_logged},
};

TEST_P(KddupvolAftermath, TheJobLeavesItsRecords)
{
    const Case &c = GetParam();
    mount_both();
    if (HasFatalFailure()) return;
    if (c.before_job) c.before_job(this);
    if (HasFatalFailure()) return;
    send_job("60", [&](rj_dp_data *dp) { dp->flags = c.flags; });
    ASSERT_EQ(job_status("60"), c.status) << job_log << transcript("60") << log();
    const std::string t = transcript("60");
    EXPECT_NE(t.find(c.text), std::string::npos) << t;
    c.check(this, t);
}

INSTANTIATE_TEST_SUITE_P(Table, KddupvolAftermath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

} // namespace
