/*
 * Exercises rotation policies through their event words, text lines, packed bytes, names and the
 * selections that look them up. The fixture starts the rotation and family types before a test
 * runs; create() then stores a policy that a callback fills, with add_rule() appending to the rule
 * list. Text tests load a body and compare both the cached object and the lines written back,
 * while packed tests take the field bytes and unpack intact or altered copies. The closing test
 * feeds randomly damaged bytes and text to both readers and accepts a fixed set of results.
 */
#include "core/media/rotation_policy.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/tests/support/typed_objects.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

const char kVault[] = "0a0b0c0d-0000-0000-0000-0000000000c1";
const char kLibrary[] = "0a0b0c0d-0000-0000-0000-0000000000c2";
const char kOffsite[] = "0a0b0c0d-0000-0000-0000-0000000000c3";

// A word matches from its start, in lower case, and may be cut short but not lengthened, so "w"
// and "expirations" fail. Where two words share a beginning, none wins: "no" and "non" read as
// none, and "nonw" is the shortest form here that reads as nonwritable.
TEST(RotationEvents, WordsAndAbbreviations)
{
    struct Case {
        const char *text;
        int event; // -1: no match
    } cases[] = {
        {"arrival", QRP_EVENT_ARRIVAL},
        {"ar", QRP_EVENT_ARRIVAL},
        {"ex", QRP_EVENT_EXPIRATION},
        {"no", QRP_EVENT_NONE},
        {"non", QRP_EVENT_NONE},
        {"nonw", QRP_EVENT_NONWRITABLE},
        {"fi", QRP_EVENT_FIRSTWRITE},
        {"w", -1},
        {"Arrival", -1},
        {"expirations", -1},
    };
    for (const Case &c : cases) {
        int event = -1;
        EXPECT_EQ(qrp__decode_event(c.text, &event) != 0, c.event >= 0) << c.text;
        if (c.event >= 0) {
            EXPECT_EQ(event, c.event) << c.text;
        }
    }
    char buf[QRP_EVENT_TEXT_SIZE];
    EXPECT_STREQ(qrp__encode_event(QRP_EVENT_EXPIRATION, buf), "expiration");
    EXPECT_STREQ(qrp__encode_event(9, buf), "UNKNOWN(9)");
    EXPECT_STREQ(qrp__encode_event(-3, buf), "UNKNOWN(-3)");
}

class Rotations : public kd_test::TypedObjects
{
  protected:
    void SetUp() override
    {
        TypedObjects::SetUp();
        type_dir = "rotation";
        type = QOB_TYPE_ROTATION;
        // The family type is started as well because FamilySelectionByPolicyName creates families
        // and selects them through the policy they refer to.
        start_types({{qrp__init, QRP_VERSION, qrp__local_setup, qrp__local_teardown, qrp__term},
                     {qmf__init, QMF_VERSION, qmf__local_setup, qmf__local_teardown, qmf__term}});
    }

    static qrp_policy *create(const std::string &name,
                              const std::function<void(qrp_policy *)> &fill = nullptr,
                              int *err = nullptr)
    {
        return create_object<qrp_policy>(QOB_TYPE_ROTATION, name, fill, err);
    }

    // Appends, so list order is call order, which the packed form and the first-location selection
    // depend on. With rules_tail null the rule becomes the head; otherwise it is linked behind the
    // old tail. The two pointers must be changed together.
    static void add_rule(qrp_policy *p, const char *location, uint32_t event, uint32_t amount,
                         uint32_t unit)
    {
        auto *r = static_cast<qrp_rule *>(mm__malloc(QRP_RULE_TAG, sizeof(qrp_rule)));
        *r = qrp_rule{nullptr, uuid(location), event, amount, unit};
        (p->rules_tail != nullptr ? p->rules_tail->next : p->rules) = r;
        p->rules_tail = r;
    }

    static std::vector<std::string> rule_locations(const qrp_policy *p)
    {
        std::vector<std::string> v;
        char text[UU_STRING_SIZE];
        for (const qrp_rule *r = p->rules; r != nullptr; r = r->next) {
            uu__to_string(&r->location, text);
            v.push_back(text);
        }
        return v;
    }
};

TEST_F(Rotations, TextLinesReadAndWriteBack)
{
    // This rule is already in the form the writer produces, so one string serves as input and as
    // expected output. The other rule goes in as "ex" and must come back as "expiration".
    std::string rule = std::string("rule:           ") + kVault + ":arrival:2 weeks";
    ASSERT_EQ(load("P", "flags:          0x1F\ncomment:        \"two words\"\n" + rule +
                            "\nrule:           " + kOffsite +
                            ":ex:forever\nextra:          kept\n"),
              0);
    auto *p = reinterpret_cast<qrp_policy *>(cached("P"));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->rules, nullptr);
    EXPECT_EQ(p->rules->event, uint32_t(QRP_EVENT_ARRIVAL));
    EXPECT_EQ(p->rules->amount, 2u);
    EXPECT_EQ(p->rules->unit, uint32_t(CVU_UNIT_WEEK));
    EXPECT_EQ(p->rules_tail->event, uint32_t(QRP_EVENT_EXPIRATION));
    EXPECT_EQ(body_lines("P"),
              (std::vector<std::string>{
                  "flags:          0x1F",
                  "comment:        \"two words\"",
                  rule,
                  std::string("rule:           ") + kOffsite + ":expiration:forever",
                  "extra:          kept",
              }));

    // Lines that do not read leave the flags, or add no rule, and the file
    // still loads.
    std::vector<kd_test::ReadCase<qrp_policy>> cases = {
        {"flags:          12\n", 0, [](const qrp_policy *q) { EXPECT_EQ(q->flags, 0); }},
        {"flags:          0xZZ\n", 0, [](const qrp_policy *q) { EXPECT_EQ(q->flags, 0); }},
        {std::string("rule:           ") + kVault + ":arrival:2 fortnights\n", 0,
         [](const qrp_policy *q) { EXPECT_EQ(q->rules, nullptr); }},
        {std::string("rule:           ") + kVault + ":sometime:2 weeks\n", 0,
         [](const qrp_policy *q) { EXPECT_EQ(q->rules, nullptr); }},
        {"rule:           not-a-uuid:arrival:2 weeks\n", 0,
         [](const qrp_policy *q) { EXPECT_EQ(q->rules, nullptr); }},
        {std::string("rule:           ") + kVault + "\n", 0,
         [](const qrp_policy *q) { EXPECT_EQ(q->rules, nullptr); }},
        {std::string("rule:           ") + kVault + ":no:disabled\n", 0,
         [](const qrp_policy *q) {
             ASSERT_NE(q->rules, nullptr);
             EXPECT_EQ(q->rules->event, uint32_t(QRP_EVENT_NONE));
             EXPECT_EQ(q->rules->unit, uint32_t(CVU_UNIT_DISABLED));
         }},
    };
    expect_reads(cases, "R", 1);
}

TEST_F(Rotations, UnknownEventIsWrittenAsSuch)
{
    // Creation does not refuse an event without a word; code 9 is stored and shows up as a number
    // in the text. An amount of 1 also gives the singular "day".
    create("U", [](qrp_policy *p) { add_rule(p, kVault, 9, 1, CVU_UNIT_DAY); });
    EXPECT_EQ(body_lines("U"), (std::vector<std::string>{
                                   "flags:          0x0",
                                   std::string("rule:           ") + kVault + ":UNKNOWN(9):1 day",
                               }));
}

TEST_F(Rotations, PackedFormKeepsTheRuleOrder)
{
    // The location uuids end in c2, c1, c3, so a packer or unpacker that sorted or reversed the
    // rules would fail the rule_locations() check below.
    qrp_policy *p = create("P", [](qrp_policy *q) {
        q->flags = 0x5A;
        int e = 0;
        tx__add_to_text_list(&q->comments, "first line", 0, &e);
        tx__add_to_text_list(&q->comments, "2nd", 0, &e);
        add_rule(q, kLibrary, QRP_EVENT_FIRSTWRITE, 3, CVU_UNIT_DAY);
        add_rule(q, kVault, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK);
        add_rule(q, kOffsite, QRP_EVENT_EXPIRATION, 0, CVU_UNIT_FOREVER);
    });
    ASSERT_NE(p, nullptr);
    std::vector<unsigned char> fields = fields_of(&p->header);
    // The fixed part takes 32 bytes, the comments 10 + 1 and 3 + 1 with their terminating zeros,
    // and each rule 28: a 16-byte uuid and three 4-byte numbers. That makes 131 in all.
    ASSERT_EQ(fields.size(), size_t(32 + 11 + 4 + 84));
    EXPECT_EQ(fields[0], QRP_FORMAT_VERSION);
    EXPECT_EQ(fields[1], 0x5A);
    EXPECT_EQ(fields[2], 2);
    // The second rule's amount, in network order behind its uuid and event.
    EXPECT_EQ(fields[32 + 15 + 28 + 16 + 4 + 3], 2);

    qob_object *back = nullptr;
    ASSERT_EQ(unpack_fields(fields, &back), 0);
    auto *q = reinterpret_cast<qrp_policy *>(back);
    EXPECT_EQ(q->flags, 0x5A);
    ASSERT_NE(q->comments, nullptr);
    EXPECT_STREQ(q->comments->entries[1], "2nd");
    EXPECT_EQ(rule_locations(q), (std::vector<std::string>{kLibrary, kVault, kOffsite}));
    EXPECT_EQ(q->rules->next->unit, uint32_t(CVU_UNIT_WEEK));
    EXPECT_EQ(q->rules_tail->event, uint32_t(QRP_EVENT_EXPIRATION));
    qob__free(back);

    // A last rule one byte short counts as too many bytes, not too few: 83 bytes remain for rules,
    // two rules take 56 and the other 27 are left over. Cutting to 40 bytes ends inside "first
    // line", which fills bytes 32 to 42 with its zero, and that is too few.
    expect_unpacks(
        fields,
        {
            {"version 2", [](auto &v) { v[0] = 2; }, QOB_ERR_BAD_VERSION},
            {"31 bytes", [](auto &v) { v.resize(31); }, QOB_ERR_TOO_FEW_BYTES},
            {"comment past the end", [](auto &v) { v.resize(40); }, QOB_ERR_TOO_FEW_BYTES},
            {"a byte after the last rule", [](auto &v) { v.push_back(0); }, QOB_ERR_TOO_MANY_BYTES},
            {"a rule cut short", [](auto &v) { v.pop_back(); }, QOB_ERR_TOO_MANY_BYTES},
        });

    int size = 0, err = 0;
    EXPECT_FALSE(qob__get_size(&p->header, &size, QOB_PACKING_VERSION, 0, &err));
    EXPECT_EQ(err, QOB_ERR_BAD_VERSION);
}

TEST_F(Rotations, TooManyCommentLinesAreRefusedWhenPacked)
{
    auto fill = [](int lines) {
        // The count is captured by value because the callback runs after fill() has returned and
        // its parameter is gone.
        return [lines](qrp_policy *q) {
            int e = 0;
            for (int i = 0; i < lines; i++)
                tx__add_to_text_list(&q->comments, ("line " + std::to_string(i)).c_str(), 0, &e);
        };
    };
    qrp_policy *most = create("Most", fill(255));
    qrp_policy *over = create("Over", fill(256));
    // The comment count is the single byte at offset 2, so 255 is the most it can hold and 256
    // would wrap to 0. The longer policy can still be created; the refusal comes at packing.
    EXPECT_EQ(fields_of(&most->header)[2], 255);
    int err = 0;
    EXPECT_TRUE(fields_of(&over->header, &err).empty());
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
}

TEST_F(Rotations, NamesAndDefaultNames)
{
    // Each policy stays in the store, so the next unnamed one finds the earlier names taken and
    // gets the following number.
    for (const char *expected : {"New-Rotation", "New-Rotation-1", "New-Rotation-2"}) {
        qrp_policy *p = create("");
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->header.name, expected);
    }
    struct Case {
        std::string name;
        int err;
    } cases[] = {
        {"-x", QRP_ERR_INVALID_NAME},
        {"a b", QRP_ERR_INVALID_NAME},
        {std::string(128, 'r'), QOB_ERR_NAME_TOO_LONG},
        {std::string(127, 'r'), 0},
        {"Weekly_1.off-site", 0},
    };
    for (const Case &c : cases) {
        int err = 0;
        create(c.name, nullptr, &err);
        EXPECT_EQ(err, c.err) << c.name;
    }
}

TEST_F(Rotations, FirstLocationSelection)
{
    create("AtVault", [](qrp_policy *p) {
        add_rule(p, kVault, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_WEEK);
        add_rule(p, kOffsite, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_WEEK);
    });
    // Only the first rule's location counts: this policy names kVault too, but second, so the
    // firstlocuuid selection must leave it out.
    create("VaultSecond", [](qrp_policy *p) {
        add_rule(p, kLibrary, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_WEEK);
        add_rule(p, kVault, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_WEEK);
    });
    create("Empty");
    std::string vault = std::string("firstlocuuid ") + kVault;
    expect_selections({
        {vault, {"AtVault"}, 0},
        {"", {"AtVault", "Empty", "VaultSecond"}, 0},
        {"firstlocuuid 00000000-0000-0000-0000-000000000000",
         {"AtVault", "Empty", "VaultSecond"},
         0},
        {std::string("lastlocuuid ") + kVault, {}, QRP_ERR_BAD_SELECTION},
        {"firstlocuuid", {}, QRP_ERR_BAD_SELECTION},
    });
}

TEST_F(Rotations, FamilySelectionByPolicyName)
{
    qrp_policy *p = create("Offsite", [](qrp_policy *q) {
        add_rule(q, kLibrary, QRP_EVENT_LASTWRITE, 1, CVU_UNIT_DAY);
    });
    ASSERT_NE(p, nullptr);
    // The family stores the policy's uuid, not its name, so the "rotation.name" selection has to
    // get from one to the other. "Plain" refers to no policy and must not be listed.
    create_object<qmf_family>(
        QOB_TYPE_FAMILY, "Rotated", [&](qmf_family *f) { f->rotation = p->header.uuid; }, nullptr);
    create_object<qmf_family>(QOB_TYPE_FAMILY, "Plain", nullptr, nullptr);
    qob_object_list *list = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__enum(QOB_TYPE_FAMILY, "rotation.name Offsite", 0, &list, &err))
        << std::hex << err;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1);
    EXPECT_STREQ(list->entries[0].name, "Rotated");
    qob__free_object_list(list);
}

// Damaged packed forms and files: each loads, or fails with a code, and
// never reads or writes outside its bytes.
TEST_F(Rotations, DamagedFormsNeverCrash)
{
    qrp_policy *p = create("P", [](qrp_policy *q) {
        int e = 0;
        tx__add_to_text_list(&q->comments, "note", 0, &e);
        add_rule(q, kLibrary, QRP_EVENT_FIRSTWRITE, 3, CVU_UNIT_DAY);
        add_rule(q, kVault, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK);
    });
    std::vector<unsigned char> fields = fields_of(&p->header);
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(53);
    const std::vector<int> known = {0, QOB_ERR_BAD_VERSION, QOB_ERR_TOO_FEW_BYTES,
                                    QOB_ERR_TOO_MANY_BYTES};
    for (int round = 0; round < 400; round++) {
        std::vector<unsigned char> v = fields;
        for (int flips = 1 + round % 4; flips > 0; flips--)
            v[random() % v.size()] = static_cast<unsigned char>(random());
        // Every third round changes the length too. The intact form is 32 + 5 + 56 = 93 bytes, so
        // the new length lies between 0 and 100, covering both cut forms and trailing bytes.
        if (round % 3 == 0) v.resize(random() % (v.size() + 8), 0x41);
        int err = unpack_fields(v);
        EXPECT_NE(std::find(known.begin(), known.end(), err), known.end()) << std::hex << err;
    }
    std::string text = std::string("flags:          0x3\ncomment:        note\nrule:           ") +
                       kVault + ":arrival:2 weeks\n";
    for (int round = 0; round < 200; round++) {
        std::string t = text;
        // Replacements are printable, 0x20 to 0x7e. A line end can be overwritten, which joins two
        // lines, but no new one appears.
        for (int flips = 1 + round % 3; flips > 0; flips--)
            t[random() % t.size()] = static_cast<char>(0x20 + random() % 0x5f);
        // Every line either reads, is dropped or is kept as it is.
        EXPECT_EQ(load("M" + std::to_string(round), t, 100 + round), 0) << t;
    }
}

} // namespace
