// The vaulting decisions: the rule where a volume stands, when it is due
// to move and where it goes next, for volume records made by the test.
#include "core/tools/tools_vaulting.h"

#include "core/media/tests/volumes_fixture.h"

namespace
{

using kd_test::kDay;

// A rule as the cases write it, which policy() turns into a linked qrp_rule. {a,
// QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK} keeps a volume at a until 14 days after its arrival. A nil
// location in the first rule is matched by a volume at its origin.
struct Rule {
    uu_uuid location;
    uint32_t event, amount, unit;
};

// Fixture with the places a volume can rotate through. Policies are stored as objects and fetched
// back by uuid, while volume records are built in memory and passed straight to the functions
// under test.
class Vaulting : public kd_test::ToolsVolumes
{
  protected:
    void SetUp() override
    {
        ToolsVolumes::SetUp();
        home = location("home", device("lib1", QDE_KIND_LIBRARY));
        a = location("vault-A");
        b = location("vault-B");
        bin = location(QTL_RECYCLE_BIN);
        elsewhere = location("elsewhere");
    }
    static uu_uuid policy(const std::string &name, std::vector<Rule> rules)
    {
        qrp_policy *p = create_object<qrp_policy>(
            QOB_TYPE_ROTATION, name,
            [&](qrp_policy *q) {
                for (const Rule &rule : rules) {
                    auto *r = static_cast<qrp_rule *>(mm__malloc(QRP_RULE_TAG, sizeof(qrp_rule)));
                    *r = qrp_rule{nullptr, rule.location, rule.event, rule.amount, rule.unit};
                    (q->rules_tail != nullptr ? q->rules_tail->next : q->rules) = r;
                    // Appending at the tail keeps the rules in the order given, and that order is
                    // the route: the place after a rule's location is the location of the next
                    // rule.
                    q->rules_tail = r;
                }
            },
            nullptr);
        return p != nullptr ? p->header.uuid : uu__nil;
    }
    // A volume "V1" of rotation policy rot that came from home, stands at
    // here and is expected at expected; arrived there days ago.
    static Bytes at(const uu_uuid &rot, const uu_uuid &here, const uu_uuid &expected, int days,
                    uint32_t flags = 0)
    {
        // Bytes not set here stay zero. The origin isn't set either, since this function is static
        // and can't reach home; each test fills it in afterwards.
        Bytes r(QDB_VOLUME_LEN, 0);
        std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), "V1");
        put_uuid(r, kd_test::kVolRotPolicy, rot);
        put_uuid(r, kd_test::kVolCurrLoc, here);
        put_uuid(r, kd_test::kVolExpdLoc, expected);
        put_word(r, kd_test::kVolArrival, now() - days * kDay);
        put_word(r, QDB_VOL_FLAGS, int32_t(flags));
        return r;
    }
    uu_uuid home, a, b, bin, elsewhere;
};

TEST_F(Vaulting, DueTimesAndNextLocations)
{
    // Two weeks at A, three months at B, then back to the volume's origin, because no rule follows
    // B.
    const uu_uuid travel = policy("travel", {{a, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK},
                                             {b, QRP_EVENT_ARRIVAL, 3, CVU_UNIT_MONTH}});
    const uu_uuid to_bin = policy("to-bin", {{a, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK},
                                             {bin, QRP_EVENT_NONE, 0, CVU_UNIT_DISABLED}});
    const uu_uuid keep = policy("keep", {{a, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_FOREVER}});
    const uu_uuid from_home = policy("from-home", {{uu__nil, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_DAY},
                                                   {a, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_DAY}});
    // Read once so the whole table shares it; this-> is needed because the new local already hides
    // the function in its own initializer.
    const int now = this->now();
    struct Case {
        const char *what;
        Bytes volume;
        int due;
        // Arrived 15 days ago with a two-week stay, a volume was due yesterday. Arrived 10 days
        // ago, it is due in 4 days, and that time is reported although the result is 0.
        int32_t due_time; // -1: arrival plus two weeks, -2: some time before now
        // A volume away from its expected location isn't due, and its next location is the
        // expected one, b. The in-transit and recall flags only silence the message.
        uu_uuid next;     // from qtl__vol_next_location, and from a move that is due
        int next_err;
        const char *printed;
    } cases[] = {
        {"at A for 15 days", at(travel, a, a, 15), 1, -1, b, 0, ""},
        {"at A for 10 days", at(travel, a, a, 10), 0, -1, b, 0, ""},
        {"at B, the last rule", at(travel, b, b, 100), 1, -2, home, 0, ""},
        {"at A, then the bin", at(to_bin, a, a, 15), 1, -1, bin, 0, ""},
        {"in the bin by the rule", at(to_bin, bin, bin, 15), 0, 0, uu__nil, 0, ""},
        {"in the bin without a rule", at(travel, bin, bin, 15), 0, 0, uu__nil, 0, ""},
        {"forever", at(keep, a, a, 5000), 0, 0, home, 0, ""},
        {"first rule without a location, at home", at(from_home, home, home, 2), 1, now - kDay, a,
         0, ""},
        {"no rule here", at(travel, elsewhere, elsewhere, 15), 0, 0, uu__nil,
         QRP_ERR_RULE_NOT_FOUND, "3:Error: can't find matching rotation rule for volume V1.\n"},
        {"not where expected", at(travel, a, b, 15), 0, 0, b, 0,
         "3:Error: volume V1 is not at expected location.\n"},
        {"in transit", at(travel, a, b, 15, QDB__INTRANSIT_VF), 0, 0, b, 0, ""},
        {"recalled", at(travel, a, b, 15, QDB__RECALL_VF), 0, 0, b, 0, ""},
        {"vaulted once and home again", at(travel, home, home, 15, QDB__VAULTDONE_VF), 0, 0,
         uu__nil, QRP_ERR_RULE_NOT_FOUND,
         "3:Info: volume V1 has already been vaulted once, skipping it.\n"},
        {"no rotation policy", at(uu__nil, a, a, 15), 0, 0, uu__nil, 0, ""},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_uuid(c.volume, kd_test::kVolOrigLoc, home);
        kd_test::captured_terminal().clear();
        // Junk in the outputs shows that the call writes err and the due time even for a volume
        // that isn't due.
        int32_t due = -2;
        uu_uuid next{};
        next.time_low = 9;
        int err = -1;
        EXPECT_EQ(qtl__vol_time_to_move(c.volume.data(), &due, &next, &err), c.due);
        EXPECT_EQ(err, 0);
        // Arrived 100 days ago, and three months are at most 92 days, so the due time lies at
        // least 8 days back.
        if (c.due_time == -2) {
            EXPECT_GT(due, 0); // three months back: their length varies
            EXPECT_LT(due, now);
        } else {
            EXPECT_EQ(due, c.due_time == -1
                               ? word(c.volume.data(), kd_test::kVolArrival) + 14 * kDay
                               : c.due_time);
        }
        EXPECT_EQ(kd_test::captured_terminal(), c.printed);
        // A volume that is due names where it goes.
        if (c.due) {
            EXPECT_EQ(uu__compare(&next, &c.next), 0);
        }
        uu_uuid policy_uuid = uuid_in(c.volume.data(), kd_test::kVolRotPolicy);
        qob_object *p = nullptr;
        // A row whose policy can't be fetched skips these checks. With no rule for the location
        // this function fails with QRP_ERR_RULE_NOT_FOUND, where qtl__vol_time_to_move above
        // leaves 0 in err and only prints.
        if (qob__fetch_by_uuid(QOB_TYPE_ROTATION, &policy_uuid, &p, &err)) {
            uu_uuid after{};
            EXPECT_EQ(qtl__vol_next_location(c.volume.data(), reinterpret_cast<qrp_policy *>(p),
                                             &after, &err),
                      c.next_err == 0 ? 1 : 0);
            EXPECT_EQ(err, c.next_err);
            EXPECT_EQ(uu__compare(&after, &c.next), 0);
            qob__free(p);
        }
    }
}

TEST_F(Vaulting, AnOriginThatIsGoneEndsTheRotationWithItsError)
{
    const uu_uuid travel = policy("travel", {{a, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK}});
    uu_uuid gone{};
    gone.time_low = 0xdead;
    // The only rule is for A, so the next place is the origin, whose uuid belongs to no location;
    // the lookup error is passed on.
    Bytes r = at(travel, a, a, 1);
    put_uuid(r, kd_test::kVolOrigLoc, gone);
    qob_object *p = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_ROTATION, &travel, &p, &err));
    uu_uuid next{};
    EXPECT_FALSE(qtl__vol_next_location(r.data(), reinterpret_cast<qrp_policy *>(p), &next, &err));
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
    qob__free(p);
    // A policy that is gone: not due, told.
    uu_uuid lost{};
    lost.time_low = 0xbeef;
    r = at(lost, a, a, 30);
    kd_test::captured_terminal().clear();
    int32_t due = -1;
    // A volume that isn't due and a failure both return 0, so a caller has to look at err to tell
    // them apart. The pointer for the next location may be null here.
    EXPECT_EQ(qtl__vol_time_to_move(r.data(), &due, nullptr, &err), 0);
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
    EXPECT_EQ(due, 0);
    EXPECT_EQ(kd_test::captured_terminal().rfind("7:Error: can't read rotation policy ", 0), 0u);
}

} // namespace
