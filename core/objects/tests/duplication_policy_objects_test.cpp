/*
 * Tests duplication policies: event words, generated names, record files, the packed form and
 * selections. Policies hold their comments, restrictions and rules as lists, and the tests follow
 * these through writing, flushing, reloading and packing to see that order and counts survive.
 * Reading and unpacking use tables in which a case expects either an error code or a check on the
 * resulting object. Media families are set up alongside, because policies are selected by the
 * families in their rules and families by the policy they name.
 */
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/tests/support/typed_objects.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// These serve as plain identifiers and no such objects need to exist; kHost even stands in for a
// family in some rules.
const char kFamily[] = "0a0b0c0d-0000-0000-0000-0000000000f1";
const char kHost[] = "0a0b0c0d-0000-0000-0000-0000000000a1";
const char kDrive[] = "0a0b0c0d-0000-0000-0000-0000000000d1";

// Some short forms have a fixed winner: "no" and "non" mean none although nonwritable begins the
// same way, and "fi" means firstwrite, so the others need at least "nonw" and "firstm". A single
// "f" is refused. Case counts, and the encoder's UNKNOWN(7) cannot be decoded again.
TEST(DuplicationEvents, WordsAndAbbreviations)
{
    struct Case {
        const char *text;
        int event; // -1: no match
    } cases[] = {
        {"fi", QDP_EVENT_FIRSTWRITE},
        {"no", QDP_EVENT_NONE},
        {"f", -1},
        {"non", QDP_EVENT_NONE},
        {"nonw", QDP_EVENT_NONWRITABLE},
        {"firstm", QDP_EVENT_FIRSTMOVE},
        {"la", QDP_EVENT_LASTWRITE},
        {"windowclosed", QDP_EVENT_WINDOWCLOSED},
        {"Lastwrite", -1},
        {"lastwrites", -1},
        {"UNKNOWN(7)", -1},
    };
    for (const Case &c : cases) {
        int event = -1;
        EXPECT_EQ(qdp__decode_event(c.text, &event) != 0, c.event >= 0) << c.text;
        if (c.event >= 0) {
            EXPECT_EQ(event, c.event) << c.text;
        }
    }
    char buf[QDP_EVENT_TEXT_SIZE];
    EXPECT_STREQ(qdp__encode_event(QDP_EVENT_FIRSTMOVE, buf), "firstmove");
    EXPECT_STREQ(qdp__encode_event(7, buf), "UNKNOWN(7)");
    // The number is printed as signed, so -1 stays recognisable.
    EXPECT_STREQ(qdp__encode_event(-1, buf), "UNKNOWN(-1)");
}

class Policies : public kd_test::TypedObjects
{
  protected:
    void SetUp() override
    {
        TypedObjects::SetUp();
        type_dir = "duplication";
        type = QOB_TYPE_DUPLICATION;
        // A row gives the init function, the version it must return, the local setup, the local
        // teardown and the final term function.
        start_types({{qdp__init, QDP_VERSION, qdp__local_setup, qdp__local_teardown, qdp__term},
                     {qmf__init, QMF_VERSION, qmf__local_setup, qmf__local_teardown, qmf__term}});
    }
    static qdp_policy *pol(qob_object *o) { return reinterpret_cast<qdp_policy *>(o); }

    static qdp_policy *create(const std::string &name,
                              const std::function<void(qdp_policy *)> &fill = nullptr,
                              int *err = nullptr)
    {
        return create_object<qdp_policy>(QOB_TYPE_DUPLICATION, name, fill, err);
    }

    // Appends a rule, so the order of calls is the order in the file. The policy holds the new
    // node from here on; it comes from mm__malloc and is not freed by the helper.
    static void add_rule(qdp_policy *p, const uu_uuid &family, uint32_t duplicates)
    {
        // With an empty list the node becomes the head, otherwise it is hung on the last node. The
        // choice rests on rules_tail, so the tail must be null exactly when the list is empty, and
        // it has to move on after each append.
        auto *r = static_cast<qdp_rule *>(mm__malloc("QDP/duplication rule", sizeof(qdp_rule)));
        *r = qdp_rule{nullptr, family, duplicates};
        (p->rules_tail != nullptr ? p->rules_tail->next : p->rules) = r;
        p->rules_tail = r;
    }

    static std::vector<std::string> rules_of(const qdp_policy *p)
    {
        std::vector<std::string> rules;
        for (const qdp_rule *r = p->rules; r != nullptr; r = r->next)
            rules.push_back(uuid_text(r->family) + ":" + std::to_string(r->duplicates));
        return rules;
    }
};

// The first generated name has no number and the second gets -1. A leading dash, a space and a
// slash are refused.
TEST_F(Policies, Names)
{
    EXPECT_STREQ(create("")->header.name, "New-Duplication");
    EXPECT_STREQ(create("")->header.name, "New-Duplication-1");
    for (const char *bad : {"-x", "a b", "x/y"}) {
        int err = 0;
        EXPECT_EQ(create(bad, nullptr, &err), nullptr);
        EXPECT_EQ(err, QDP_ERR_INVALID_NAME) << bad;
    }
}

TEST_F(Policies, FileRoundTrip)
{
    create("weekly", [](qdp_policy *p) {
        p->flags = QDP_FLAG_MIGRATE;
        int e = 0;
        tx__add_to_text_list(&p->comments, "to the vault", 0, &e);
        p->trigger_event = QDP_EVENT_LASTWRITE;
        p->delay_count = 2;
        p->delay_unit = CVU_UNIT_DAY;
        uu_uuid host = uuid(kHost), drive = uuid(kDrive);
        uu__add_to_uuid_list(&p->restrictions, &host, 0, &e);
        uu__add_to_uuid_list(&p->restrictions, &drive, 0, &e);
        // The host is added a second time on purpose: restrictions keep duplicates and their
        // order, unlike comments, where a repeated text is an error.
        uu__add_to_uuid_list(&p->restrictions, &host, 0, &e);
        add_rule(p, uuid(kFamily), 2);
        add_rule(p, uuid(kHost), 1);
    });
    std::vector<std::string> written = {
        "flags:          0x1",
        "comment:        \"to the vault\"",
        "trigger:        lastwrite:2 days",
        std::string("restriction:    ") + kHost,
        std::string("restriction:    ") + kDrive,
        std::string("restriction:    ") + kHost,
        std::string("rule:           ") + kFamily + ":2",
        std::string("rule:           ") + kHost + ":1",
    };
    EXPECT_EQ(body_lines("weekly"), written);
    // Emptying the cache forces the next load to rebuild the policy from its file. Objects
    // obtained before this point must not be used, so the policy is looked up again.
    qob__local_flush(QOB_TYPE_DUPLICATION);
    int err = 0;
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_DUPLICATION, &err)) << std::hex << err;
    qdp_policy *p = pol(cached("weekly"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->trigger_event, uint32_t(QDP_EVENT_LASTWRITE));
    EXPECT_EQ(p->delay_count, 2u);
    EXPECT_EQ(p->delay_unit, uint32_t(CVU_UNIT_DAY));
    EXPECT_EQ(rules_of(p),
              (std::vector<std::string>{std::string(kFamily) + ":2", std::string(kHost) + ":1"}));
    EXPECT_EQ(body_lines("weekly"), written);

    // An event without a word of its own survives only as a number.
    create("odd", [](qdp_policy *q) { q->trigger_event = 7; });
    EXPECT_EQ(body_lines("odd")[1], "trigger:        UNKNOWN(7):disabled");
}

TEST_F(Policies, ReadLines)
{
    // A valid trigger goes first in several cases, so that a later line which is ignored can be
    // seen to leave the one-week delay in place.
    const std::string first = "trigger:        firstwrite:1 week\n";
    const std::string rule = std::string("rule:           ") + kFamily + ":3\n";
    // An unknown event makes its line drop out quietly, but a known event with a bad time unit
    // fails the read. In the same way a rule without a count is skipped, while a malformed uuid in
    // a rule or restriction is an error. Flags need the 0x form: a plain 1 reads as 0.
    const std::vector<kd_test::ReadCase<qdp_policy>> cases = {
        {"trigger:        lastwrite:2 days\n", 0,
         [](const qdp_policy *p) {
             EXPECT_EQ(p->trigger_event, uint32_t(QDP_EVENT_LASTWRITE));
             EXPECT_EQ(p->delay_count, 2u);
             EXPECT_EQ(p->delay_unit, uint32_t(CVU_UNIT_DAY));
         }},
        {first + "trigger:        UNKNOWN(7):disabled\n", 0,
         [](const qdp_policy *p) {
             EXPECT_EQ(p->trigger_event, uint32_t(QDP_EVENT_FIRSTWRITE));
             EXPECT_EQ(p->delay_unit, uint32_t(CVU_UNIT_WEEK));
         }},
        {first + "trigger:        bogus:3 days\n", 0,
         [](const qdp_policy *p) { EXPECT_EQ(p->delay_unit, uint32_t(CVU_UNIT_WEEK)); }},
        {first + "trigger:        lastwrite:2 fortnights\n", CVU_ERR_TIME_UNITS, nullptr},
        {rule + "rule:           " + kHost + ":x\n" + rule, 0,
         [](const qdp_policy *p) { EXPECT_EQ(rules_of(p).size(), 2u); }},
        {rule + "rule:           " + kHost + "\n", 0,
         [](const qdp_policy *p) { EXPECT_EQ(rules_of(p).size(), 1u); }},
        {"rule:           nonsense:1\n", UU_ERR_INVALID_STRING, nullptr},
        {"restriction:    nonsense\n", UU_ERR_INVALID_STRING, nullptr},
        {"comment:        a\ncomment:        a\n", TX_ERR_DUPLICATE, nullptr},
        {"flags:          1\n", 0, [](const qdp_policy *p) { EXPECT_EQ(p->flags, 0); }},
        {"colour:         blue\n", 0,
         [](const qdp_policy *p) { EXPECT_EQ(p->header.kept, nullptr); }},
    };
    expect_reads(cases, "p", 0);
    // Any other keyword vanishes on rewrite.
    std::vector<std::string> lines = body_lines("p10");
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "colour:         blue"), lines.end());
}

TEST_F(Policies, Packing)
{
    qdp_policy *p = create("packed", [](qdp_policy *q) {
        q->flags = 1;
        int e = 0;
        for (const char *c : {"zeta", "alpha", "zetb"})
            tx__add_to_text_list(&q->comments, c, 0, &e);
        q->trigger_event = QDP_EVENT_WINDOWCLOSED;
        q->delay_count = 5;
        q->delay_unit = CVU_UNIT_HOUR;
        uu_uuid drive = uuid(kDrive), host = uuid(kHost);
        uu__add_to_uuid_list(&q->restrictions, &drive, 0, &e);
        uu__add_to_uuid_list(&q->restrictions, &host, 0, &e);
    });
    std::vector<unsigned char> f = fields_of(&p->header);
    // Three comments with their NULs take 5, 6 and 5 bytes, the trigger takes 12 and the two
    // restrictions 16 each. The head stores the number of comments at 2 and of restrictions at 3.
    ASSERT_EQ(f.size(), size_t(QDP_PACKED_HEAD + 5 + 6 + 5 + 12 + 32));
    EXPECT_EQ(f[2], 3);
    EXPECT_EQ(f[3], 2);
    int size = 0, err = 0;
    ASSERT_TRUE(qob__get_size(&p->header, &size, 1, QOB_VERSION_ANY, &err));
    // The 8 is the name: "packed" and its NUL make 7 bytes, padded to a multiple of four.
    EXPECT_EQ(size, QOB_PACKED_HEADER + 8 + static_cast<int>(f.size()));

    qob_object *back = nullptr;
    ASSERT_EQ(unpack_fields(f, &back), 0);
    qdp_policy *b = pol(back);
    EXPECT_TRUE(tx__equiv_text_list(b->comments, p->comments));
    EXPECT_TRUE(uu__equiv_uuid_list(b->restrictions, p->restrictions));
    EXPECT_EQ(b->trigger_event, uint32_t(QDP_EVENT_WINDOWCLOSED));
    EXPECT_EQ(b->delay_count, 5u);
    EXPECT_EQ(b->flags, 1);
    // Rules have no count in the head. They are whatever follows the restrictions, so here, with
    // nothing left over, the list is empty.
    EXPECT_EQ(b->rules, nullptr);
    qob__free(back);

    // Rules fill the rest, 20 bytes each.
    std::vector<unsigned char> with_rule = f;
    with_rule.resize(f.size() + 20, 0);
    // A rule is a 16-byte uuid and a 4-byte count with the high byte first, so setting the last
    // byte gives a count of 4 for the zero uuid.
    with_rule.back() = 4;
    ASSERT_EQ(unpack_fields(with_rule, &back), 0);
    EXPECT_EQ(rules_of(pol(back)),
              std::vector<std::string>{"00000000-0000-0000-0000-000000000000:4"});
    qob__free(back);

    // The 37 bytes make one rule and 17 left over, which is too many. Raising a count in the head
    // makes the reader want more than the data holds. Cutting at 15 loses the NUL of the last
    // comment, and 16 plus 11 leaves the trigger one byte short. Offset 14 is the b of "zetb";
    // changing it to a repeats "zeta".
    const std::vector<kd_test::UnpackCase> cases = {
        {"37 bytes of rules", [](auto &v) { v.resize(v.size() + 37, 0); }, QOB_ERR_TOO_MANY_BYTES},
        {"restrictions cut short", [](auto &v) { v.pop_back(); }, QOB_ERR_TOO_FEW_BYTES},
        {"restrictions raised", [](auto &v) { v[3]++; }, QOB_ERR_TOO_FEW_BYTES},
        {"comments raised", [](auto &v) { v[2]++; }, QOB_ERR_TOO_FEW_BYTES},
        {"no trigger", [](auto &v) { v.resize(QDP_PACKED_HEAD + 16 + 11); }, QOB_ERR_TOO_FEW_BYTES},
        {"a comment without its NUL", [](auto &v) { v.resize(QDP_PACKED_HEAD + 15); },
         QOB_ERR_TOO_FEW_BYTES},
        {"head cut", [](auto &v) { v.resize(QDP_PACKED_HEAD - 1); }, QOB_ERR_TOO_FEW_BYTES},
        {"version 2", [](auto &v) { v[0] = 2; }, QOB_ERR_BAD_VERSION},
        {"a comment twice", [](auto &v) { v[QDP_PACKED_HEAD + 14] = 'a'; }, TX_ERR_DUPLICATE},
    };
    expect_unpacks(f, cases);

    // With the two already present this makes 256 restrictions, one more than the single count
    // byte at f[3] can express, and packing has to refuse.
    for (int i = 0; i < 254; i++) {
        uu_uuid u = uuid(kHost);
        ASSERT_TRUE(uu__add_to_uuid_list(&p->restrictions, &u, 0, &err));
    }
    fields_of(&p->header, &err);
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
}

TEST_F(Policies, Selection)
{
    qob_object *f1 = &create_object<qmf_family>(QOB_TYPE_FAMILY, "F1", nullptr, nullptr)->header;
    qob_object *f2 = &create_object<qmf_family>(QOB_TYPE_FAMILY, "F2", nullptr, nullptr)->header;
    create_object<qmf_family>(QOB_TYPE_FAMILY, "F3", nullptr, nullptr);
    // Copies of the uuids are taken for the rules, which refer to a family by uuid and not by
    // name.
    uu_uuid u1 = f1->uuid, u2 = f2->uuid;
    create("dup", [&](qdp_policy *p) { add_rule(p, u1, 2); });
    create("mig", [&](qdp_policy *p) {
        p->flags = QDP_FLAG_MIGRATE;
        add_rule(p, u2, 1);
    });
    create("empty");
    // A family name is looked up first, so F3, which exists but is in no rule, gives an empty
    // result, while Missing is an error. "only-duplicate" means without the migrate flag and
    // therefore includes the policy that has no rules. Both "only" words together exclude
    // everything, and one unknown word spoils the whole selection.
    const std::vector<kd_test::SelectionCase> cases = {
        {"", {"dup", "empty", "mig"}, 0},         {"family F1", {"dup"}, 0},
        {"family F2 only-migrate", {"mig"}, 0},   {"family F3", {}, 0},
        {"only-duplicate", {"dup", "empty"}, 0},  {"only-migrate only-duplicate", {}, 0},
        {"family", {}, QDP_ERR_BAD_SELECTION},    {"family Missing", {}, QOB_ERR_NAME_NOT_FOUND},
        {"Family F1", {}, QDP_ERR_BAD_SELECTION}, {"bogus family F1", {}, QDP_ERR_BAD_SELECTION},
    };
    expect_selections(cases);

    // The families select by the policy they name.
    uu_uuid mig = cached("mig")->uuid;
    // The link is set in memory without an update, which is enough because the selection works on
    // cached objects.
    reinterpret_cast<qmf_family *>(f2)->duplication = mig;
    // The helper selected() goes by this member, so from here on it searches families and no
    // longer policies.
    type = QOB_TYPE_FAMILY;
    EXPECT_EQ(selected("duplication.name mig"), std::vector<std::string>{"F2"});
    EXPECT_EQ(selected("duplication.uuid " + uuid_text(mig)), std::vector<std::string>{"F2"});
    int err = 0;
    // The policy must exist even when searching families: an unknown name is an error, not an
    // empty result.
    selected("duplication.name nosuch", &err);
    EXPECT_EQ(err, QOB_ERR_NAME_NOT_FOUND);
}

} // namespace
