// Duplication bookkeeping against the catalog of the test service daemon:
// the copies of a volume, when a volume is due, whether its duplication is
// done, and the host that runs a duplication.
#include "core/tools/tools_duplication.h"

#include "core/media/tests/volumes_fixture.h"

#include <algorithm>

namespace
{

using kd_test::kDay;

// The fixture stores one duplication policy that asks for two copies in famA and one in famB, due
// two days after the last write. The tests build volumes that name it through with_copies and then
// put questions to the catalog, or judge records built in memory.
class Duplication : public kd_test::ToolsVolumes
{
  protected:
    void SetUp() override
    {
        // The base comes first, as the families and the policy below are created on what it sets
        // up.
        ToolsVolumes::SetUp();
        a = family("famA");
        b = family("famB");
        qdp_policy *p = create_object<qdp_policy>(
            QOB_TYPE_DUPLICATION, "two-and-one",
            [&](qdp_policy *q) {
                add_rule(q, a, 2);
                add_rule(q, b, 1);
                q->trigger_event = QDP_EVENT_LASTWRITE;
                q->delay_count = 2;
                q->delay_unit = CVU_UNIT_DAY;
            },
            nullptr);
        ASSERT_NE(p, nullptr);
        // Volume records name their policy by uuid, so this is what with_copies writes into an
        // original.
        policy = p->header.uuid;
    }
    static void add_rule(qdp_policy *q, const uu_uuid &family, uint32_t copies)
    {
        // The rule is handed over to the policy's list; nothing in the test frees it.
        auto *r = static_cast<qdp_rule *>(mm__malloc("QDP/duplication rule", sizeof(qdp_rule)));
        *r = qdp_rule{nullptr, family, copies};
        (q->rules_tail != nullptr ? q->rules_tail->next : q->rules) = r;
        // The line above fills q->rules when the list is empty and the last rule's next otherwise.
        // Without moving the tail, adding the famB rule would overwrite q->rules and lose the famA
        // rule.
        q->rules_tail = r;
    }
    // An original of the policy and a copy in each family of copies
    // ("-" before a name: obsolete); the oids, original first.
    std::vector<int32_t> with_copies(const std::string &id, std::vector<std::string> copies)
    {
        // The policy goes on the original alone; the copies below are tied to it by its oid.
        int32_t original =
            volume(id, [&](Bytes &r) { put_uuid(r, kd_test::kVolDupPolicy, policy); });
        // An original names itself as the volume it copies. This takes a second step because the
        // oid is known once volume() has returned.
        update_word(original, QDB_ITEM_ORIG_VOLUME, original);
        std::vector<int32_t> oids{original};
        int n = 0;
        // Taken by value, since the "-" is cut off the name below.
        for (std::string fam : copies) {
            bool obsolete = fam[0] == '-';
            if (obsolete) fam.erase(0, 1);
            // Obsolete copies are numbered too: "ORIG" with {"famA", "-famB"} gives ORIG-c1 and
            // ORIG-c2.
            oids.push_back(volume(id + "-c" + std::to_string(++n), [&](Bytes &r) {
                std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_MEDIA_FAMILY), fam.c_str());
                put_word(r, kd_test::kVolOrigVolume, original);
                if (obsolete) put_word(r, QDB_VOL_FLAGS, QDB__DUPKDT_VF);
            }));
        }
        return oids;
    }
    // Returns the oids found in ascending order, or {-1} when the call fails, so that a failure
    // differs from a successful but empty answer.
    std::vector<int32_t> listed(const qtl_volume_key &key, int include_obsolete, int *err)
    {
        qtl_dup_volume *list = nullptr;
        std::vector<int32_t> oids;
        // A failed call must leave no list behind, as this path returns without freeing one.
        if (!qtl__get_duplicates(&key, &list, include_obsolete, err)) {
            EXPECT_EQ(list, nullptr);
            return {-1};
        }
        for (qtl_dup_volume *v = list; v != nullptr; v = v->next) {
            oids.push_back(word(v->record, QDB_VOL_OID));
            // Every volume listed names the volume they all copy.
            EXPECT_EQ(word(v->record, kd_test::kVolOrigVolume), word(list->record, QDB_VOL_OID));
        }
        // Freed after the loop, because the records read there belong to the list.
        qtl__free_duplicates(&list);
        // The order of the list is not part of the test. Sorting matches the expected values,
        // which stand in creation order, as long as later volumes get higher oids.
        std::sort(oids.begin(), oids.end());
        return oids;
    }
    uu_uuid a, b, policy;
};

TEST_F(Duplication, CopiesOfAVolume)
{
    int32_t alone = volume("ALONE");
    // set[0] is the original, set[1] the famA copy and set[2] the obsolete famB copy.
    std::vector<int32_t> set = with_copies("ORIG", {"famA", "-famB"});
    // A named string, because the key keeps a bare pointer to its characters while the cases run.
    std::string copy_id = "ORIG-c1";
    struct Case {
        const char *what;
        qtl_volume_key key;
        int include_obsolete;
        std::vector<int32_t> oids; // {-1}: fails with err
        int err;
        const char *printed;
    } cases[] = {
        {"no copies", {alone, nullptr, nullptr, 0}, 0, {alone}, 0, ""},
        {"copies, obsolete left out", {set[0], nullptr, nullptr, 0}, 0, {set[0], set[1]}, 0, ""},
        {"asked through a copy's id", {0, copy_id.c_str(), nullptr, 0}, 0, {set[0], set[1]}, 0, ""},
        {"obsolete asked for", {set[0], nullptr, nullptr, 0}, 1, {set[0], set[1], set[2]}, 0, ""},
        {"tag narrows to none", {0, "ALONE", "OTHER", 0}, 0, {}, 0, ""},
        {"no such volume id", {0, "NOBODY", nullptr, 0}, 0, {}, 0, ""},
        {"no oid nor id",
         {0, nullptr, nullptr, 0},
         0,
         {-1},
         QDB_ERR_NOT_FOUND,
         "7:Error: oid or vid must be specified\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Messages add up in the capture, so each case starts from an empty one and can demand the
        // exact text, including none.
        kd_test::captured_terminal().clear();
        // Starting at -1 shows that a successful call sets err to 0 itself.
        int err = -1;
        EXPECT_EQ(listed(c.key, c.include_obsolete, &err), c.oids);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(kd_test::captured_terminal(), c.printed);
    }
}

// Each rule is counted by itself: famA needs two copies and famB one, in whatever order they were
// made. Three copies are not enough if one is obsolete, as in the third case, where famB is left
// with none.
TEST_F(Duplication, DoneWhenEveryRuleHasItsCopies)
{
    struct Case {
        const char *what;
        std::vector<std::string> copies;
        int done;
    } cases[] = {
        {"A, A and B", {"famA", "famA", "famB"}, 1},
        {"A and B", {"famA", "famB"}, 0},
        {"A, A and an obsolete B", {"famA", "famA", "-famB"}, 0},
        {"B, A, A in another order", {"famB", "famA", "famA"}, 1},
        {"none yet", {}, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The running number gives each case its own volumes, DD1 to DD5, so copies of one case
        // can't count for another.
        std::vector<int32_t> oids = with_copies("DD" + std::to_string(++n), c.copies);
        int done = -1, err = -1;
        ASSERT_TRUE(qtl__set_dupdone(oids[0], &done, &err)) << std::hex << err;
        EXPECT_EQ(done, c.done);
        // Read again after the call, since the flag is written to the catalog and not to a record
        // held here.
        Bytes r = read(oids[0]);
        EXPECT_EQ((word(r.data(), QDB_VOL_FLAGS) & QDB__DUPDONE_VF) != 0, c.done == 1);
        // This asks about the record just read, and must agree with what was recorded.
        EXPECT_EQ(qtl__check_duplication_done(r.data()), c.done);
        // Once recorded, asking again answers from the flag.
        if (c.done) {
            ASSERT_TRUE(qtl__set_dupdone(oids[0], &done, &err));
            EXPECT_EQ(done, 1);
        }
    }
    // A volume without a policy needs nothing and is told so.
    int32_t plain = volume("PLAIN");
    kd_test::captured_terminal().clear();
    int done = -1, err = -1;
    ASSERT_TRUE(qtl__set_dupdone(plain, &done, &err));
    EXPECT_EQ(done, 0);
    EXPECT_EQ(kd_test::captured_terminal(),
              "6:Warning: no duplication policy associated with volume\n");
    // The two functions differ for a volume without a policy: qtl__set_dupdone reports 0 with a
    // warning, while this check answers 1, as no copy is outstanding.
    EXPECT_EQ(qtl__check_duplication_done(read(plain).data()), 1);
    // No volume has this oid, so the call fails instead of reporting "not done".
    EXPECT_FALSE(qtl__set_dupdone(99999, &done, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
}

// The records are built in memory and never stored; the rotation policy and location they name are
// in the object store. A last-write trigger counts two days from the write, a first-move trigger
// two days from the end of the first rotation rule.
TEST_F(Duplication, DueAfterTheTriggerAndDelay)
{
    // Read once, so that the table and the expected times share one instant. The this-> is needed
    // because the new variable hides the method in its own initializer.
    const int now = this->now();
    uu_uuid here = location("loc-A", device("lib9", QDE_KIND_LIBRARY));
    qrp_policy *rot = create_object<qrp_policy>(
        QOB_TYPE_ROTATION, "rot",
        [&](qrp_policy *q) {
            auto *r = static_cast<qrp_rule *>(mm__malloc(QRP_RULE_TAG, sizeof(qrp_rule)));
            *r = qrp_rule{nullptr, here, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK};
            q->rules = q->rules_tail = r;
        },
        nullptr);
    ASSERT_NE(rot, nullptr);
    const uu_uuid rot_uuid = rot->header.uuid;
    struct Case {
        const char *what;
        uint32_t event;
        // Zero means that the event has not happened. Written 3 days ago plus 2 days is yesterday,
        // so due; written a day ago gives tomorrow, so not yet.
        int32_t written, arrived;
        int due;
        int32_t due_time; // 0: none
    } cases[] = {
        {"last written 3 days ago", QDP_EVENT_LASTWRITE, now - 3 * kDay, 0, 1, now - kDay},
        {"last written a day ago", QDP_EVENT_LASTWRITE, now - kDay, 0, 0, now + kDay},
        {"never written", QDP_EVENT_LASTWRITE, 0, 0, 0, 0},
        {"first move 17 days after arrival", QDP_EVENT_FIRSTMOVE, 0, now - 17 * kDay, 1, 0},
        {"first move 15 days after arrival", QDP_EVENT_FIRSTMOVE, 0, now - 15 * kDay, 0, 0},
        {"no trigger", QDP_EVENT_NONE, now - 3 * kDay, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes r(QDB_VOLUME_LEN, 0);
        put_word(r, kd_test::kVolLastWrite, c.written);
        put_word(r, kd_test::kVolArrival, c.arrived);
        // With the current, expected and first location all the same, the volume still stands
        // where its rotation begins and its first move lies ahead.
        put_uuid(r, kd_test::kVolCurrLoc, here);
        put_uuid(r, kd_test::kVolExpdLoc, here);
        put_uuid(r, kd_test::kVolOrigLoc, here);
        put_uuid(r, kd_test::kVolRotPolicy, rot_uuid);
        // A local policy, as the trigger changes from case to case while the delay stays at two
        // days.
        qdp_policy p{};
        p.trigger_event = c.event;
        p.delay_count = 2;
        p.delay_unit = CVU_UNIT_DAY;
        // With -1 as the start, an expected 0 proves that the function wrote "no due time".
        int32_t due = -1;
        int err = -1;
        EXPECT_EQ(qtl__vol_time_to_duplicate(r.data(), &p, &due, &err), c.due);
        EXPECT_EQ(err, 0);
        // The move's due time is the arrival plus two weeks, and two days on.
        int32_t expect = c.due_time;
        // This replaces the 0 in the table. Arrival 17 days ago plus 16 days is yesterday, so due;
        // 15 days ago gives tomorrow, so not due.
        if (c.event == QDP_EVENT_FIRSTMOVE) expect = c.arrived + 14 * kDay + 2 * kDay;
        EXPECT_EQ(due, expect);
    }
}

// The attachments of the location's device are searched in order, and the first host that is not
// reached by NDMP runs the duplication. Finding none is a success with a nil host; an unknown
// device is a failure.
TEST_F(Duplication, RunHostIsTheFirstOwnAttachment)
{
    auto host = [](const char *name, uint32_t mode) {
        qho_host *h = create_object<qho_host>(
            QOB_TYPE_HOST, name,
            [&](qho_host *o) {
                o->preferred_index = QHO_PNI_NONE;
                o->access_mode = mode;
            },
            nullptr);
        return h != nullptr ? h->header.uuid : uu__nil;
    };
    uu_uuid filer = host("filer", QHO_ACCESS_NDMP), first = host("media1", QHO_ACCESS_KD),
            second = host("media2", QHO_ACCESS_KD);
    auto attached = [](const char *name, std::vector<uu_uuid> hosts) {
        return device(name, QDE_KIND_LIBRARY, [&](qde_device *d) {
            int err = 0;
            // Added in the order given, which decides which host counts as the first.
            for (const uu_uuid &h : hosts)
                EXPECT_NE(qde__add_attachment(d, &h, "/dev/sg1", nullptr, &err), nullptr);
        });
    };
    struct Case {
        const char *what;
        uu_uuid device;
        uu_uuid host;
    } cases[] = {
        {"NDMP host passed over", attached("lib-a", {filer, first, second}), first},
        {"only NDMP", attached("lib-b", {filer}), uu__nil},
        {"no attachment", attached("lib-c", {}), uu__nil},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qlo_location where{};
        where.device = c.device;
        uu_uuid got{};
        // Makes the result differ from nil beforehand, so the cases that expect uu__nil show that
        // it was really written.
        got.time_low = 7;
        int err = -1;
        ASSERT_TRUE(qtl__decide_duplication_run_host(&where, &got, &err)) << std::hex << err;
        EXPECT_EQ(uu__compare(&got, &c.host), 0);
    }
    qlo_location nowhere{};
    // A uuid that no stored device has, so that looking up the device fails.
    nowhere.device.time_low = 0x5eed;
    uu_uuid got{};
    int err = 0;
    kd_test::captured_terminal().clear();
    EXPECT_FALSE(qtl__decide_duplication_run_host(&nowhere, &got, &err));
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
    // rfind from position 0 compares just the start of the output; the reason after the dash is
    // left open.
    EXPECT_EQ(kd_test::captured_terminal().rfind(
                  "7:Error: can't get the device object for location specified - ", 0),
              0u);
}

} // namespace
