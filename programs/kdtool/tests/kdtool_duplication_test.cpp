// The duplication policy commands by kdtool's real command line against the
// real kdserviced serving a domain kdtool --initnewdomain made. Prepared in
// the store: content-managed families "cf1", "cf2", time-managed "tf",
// policy "busy" (cf1:1) with a volume being duplicated, and family "user1"
// naming policy "busy".
#include <gtest/gtest.h>

#include <cstring>
#include <endian.h>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/media_family_objects.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// prepare_domain() writes the starting objects straight into the store and the catalog; the tests
// then work on them only through admin() command lines, so what they check is what the daemon
// serves.
class Duplications : public kd_test::ServedDomain
{
  protected:
    // Builds from the bottom up, because each part refers to an earlier one: families, then the
    // policy that holds cf1's uuid, then the family and the volume that hold the policy's uuid.
    // Everything opened here is closed again before the function returns.
    void prepare_domain() override
    {
        open_store();
        // A failed ASSERT inside open_store() only returns from that function, so the failure has
        // to be asked for here before going on.
        if (HasFatalFailure()) return;
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        ASSERT_EQ(qdp__init(), QDP_VERSION);
        int err = 0;
        // The policies are set up only if the families were; err then belongs to the call that
        // failed.
        ASSERT_TRUE(qmf__local_setup(&err) && qdp__local_setup(&err)) << std::hex << err;
        qob_object *cf1 = make_object(QOB_TYPE_FAMILY, "cf1", [](qob_object *) {});
        make_object(QOB_TYPE_FAMILY, "cf2", [](qob_object *) {});
        // Setting a retention unit is all that makes this family time-managed; cf1 and cf2 keep
        // what make_object() gives them.
        make_object(QOB_TYPE_FAMILY, "tf", [](qob_object *o) {
            reinterpret_cast<qmf_family *>(o)->retain_unit = CVU_UNIT_WEEK;
        });
        const uu_uuid to = cf1->uuid;
        qob_object *busy = make_object(QOB_TYPE_DUPLICATION, "busy", [&](qob_object *o) {
            // The allocation is zeroed, so fields not set below are zero. The only rule is both
            // head and tail of the policy's list.
            auto *r =
                static_cast<qdp_rule *>(mm__calloc("QDP/duplication rule", 1, sizeof(qdp_rule)));
            r->family = to;
            r->duplicates = 1;
            auto *p = reinterpret_cast<qdp_policy *>(o);
            p->trigger_event = QDP_EVENT_LASTWRITE;
            p->rules = p->rules_tail = r;
        });
        const uu_uuid busy_uuid = busy->uuid;
        // This reference is what makes rmdup refuse to remove "busy" and name user1.
        make_object(QOB_TYPE_FAMILY, "user1", [&](qob_object *o) {
            reinterpret_cast<qmf_family *>(o)->duplication = busy_uuid;
        });

        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *volumes = nullptr;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &volumes, &err)) << std::hex << err;
        unsigned char rec[QDB_VOLUME_LEN] = {};
        // Four bytes without a terminator are enough, as the rest of the record is already zero.
        std::memcpy(rec + QDB_VOL_VOLUME_ID, "VOLD", 4);
        rec[QDB_VOL_STATE] = QDB_VS_REFERENCED;
        ASSERT_TRUE(qdb__local_write_object(volumes, rec, sizeof rec, &err)) << std::hex << err;
        // The write puts the new object's id into the first four bytes of rec, in big-endian
        // order: 00 00 00 07 would be id 7. Both updates below need it to address the volume.
        const int32_t oid = static_cast<int32_t>(be32toh(*reinterpret_cast<uint32_t *>(rec)));
        qdb_item_value v{};
        uu__to_network(&busy_uuid, reinterpret_cast<uu_uuid *>(v.bytes));
        ASSERT_TRUE(qdb__local_update_object(volumes, oid, QDB_ITEM_DUP_POLICY, &v, &err));
        // Cleared first, so that no bytes of the uuid remain beside the flag word. The policy's
        // uuid and this flag together make the volume count as active for "busy".
        v = qdb_item_value{};
        v.words[0] = QDB__DUPPRO_VF;
        ASSERT_TRUE(qdb__local_update_object(volumes, oid, QDB_ITEM_FLAGS, &v, &err))
            << std::hex << err;
        qdb__close(volumes, 0, &err);
        qdb__local_term();

        // The reverse of the setup order: policies before families, and the store last.
        qdp__local_teardown(&err);
        qmf__local_teardown(&err);
        qdp__term();
        qmf__term();
        close_store();
    }

    // Only the output is returned; a failed lsdup shows up as a missing text in the caller's
    // check.
    std::string lsdup_long(const std::string &name) { return admin({"lsdup", "-l", name}).output; }
};

// The refused mkdup cases all use the name "m", which the last case then makes; the listing
// afterwards must show only "busy" and "m".
TEST_F(Duplications, MadeAndRefused)
{
    struct {
        std::vector<std::string> words;
        std::string output; // "" for success
    } cases[] = {
        {{"mkdup", "m", "-e", "lastwrite:1day", "-u", "cf1:2", "--migrate", "yes"},
         "Error: migration rule can specify at most 1 duplicate\n"},
        {{"mkdup", "m", "-e", "lastwrite: 1day", "-u", "cf1:1"},
         "Error: only one trigger can be specified\nError: could not parse trigger\n"},
        {{"mkdup", "m", "-e", "lastwrite:1day", "-u", "cf1:1 tf:1"},
         "Error: conflicting media families\n"},
        {{"mkdup", "m", "-e", "lastwrite:1day", "-u", "nosuch:1"},
         "Error: can't find media family \"nosuch\""},
        {{"mkdup", "m", "-e", "lastwrite:1day", "-u", "cf1:x"}, "Error: x is not a number\n"},
        {{"mkdup", "m", "-e", "lastwrite:1day", "-u", "cf1:0"},
         "Error: rule 1, number of duplicates must be greater than 0\n"},
        {{"mkdup", "m", "-e", "sometime:1day", "-u", "cf1:1"},
         "Error: can't decode event sometime\nError: could not parse trigger\n"},
        {{"mkdup", "m", "-u", "cf1:1"}, "Error: --trigger must be specified\n"},
        {{"mkdup", "m", "-e", "lastwrite:1day"}, "Error: at least one rule must be specified\n"},
        {{"mkdup", "m", "-e", "lastwrite:1day", "-u", "cf1:1", "-r", "* x"},
         "Error: \"*\" may not appear with other names\n"},
        {{"mkdup", "m", "-e", "lastwrite:1day", "-u", "cf1:1", "--migrate", "maybe"},
         "Error: --migrate can be \"yes\" or \"no\"\n"},
        {{"chdup", "busy", "-u", "cf1:1", "-U", "cf2:1"},
         "Error: specify one of --addrule, --rmrule, --chrule, --rule\n"},
        {{"chdup", "busy", "-V", "cf1"},
         "Error: duplication rule should be \"<media family>:<number>\"\n"},
        {{"rendup", "a", "b", "c"},
         "Error: an odd number of duplication policy names was supplied.\n"
         "       At least one pair of (old, new) names is required\n"},
        {{"mkdup", "m", "-c", "note", "-e", "lastwrite:1day", "-u", "cf1:1,cf2:2"}, ""},
    };
    // The fourth word labels a failure, so a new case needs at least four words.
    for (const auto &c : cases) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, c.output.empty() ? 0 : 1) << c.words[3] << r.output;
        // Only the beginning is compared, which leaves room for text after the expected part. For
        // a success the expected text is empty and the status alone decides.
        EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << c.words[3];
    }
    // The rules must be numbered in the order given with -u. The expected text stops before the
    // uuid, which differs from run to run.
    const std::string l = lsdup_long("m");
    EXPECT_TRUE(has(l, "m:\n    Comment:                note\n"
                       "    Migrate:                no\n"
                       "    Trigger:                lastwrite : 1 day\n"
                       "    Rule 1:                 cf1 : 1\n"
                       "    Rule 2:                 cf2 : 2\n"
                       "    UUID:                   "))
        << l;
    EXPECT_EQ(admin({"lsdup", "-s"}).output, "busy\nm\n");
    for (const char *word : {"mkdup", "chdup", "lsdup", "rmdup", "rendup"})
        EXPECT_TRUE(has(admin({"help", word}).output, "Usage: ")) << word;
}

// First "busy", whose volume is being copied and which user1 names, then a new policy "n" with
// neither, so that changes refused for the one can be seen to pass for the other.
TEST_F(Duplications, ChangedWhileVolumesAreCopied)
{
    // A present family keeps its count; counts change while copying goes on.
    ToolRun r = admin({"chdup", "busy", "-h", "cf1:3"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(lsdup_long("busy"), "    Rule 1:                 cf1 : 3\n"));
    r = admin({"chdup", "busy", "--migrate", "yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: duplication policy busy has active volume(s)\n");
    r = admin({"chdup", "busy", "-U", "cf1:1"});
    EXPECT_EQ(r.status, 1);
    // The refused --migrate must not have been stored.
    EXPECT_TRUE(has(lsdup_long("busy"), "    Migrate:                no\n"));

    r = admin({"rmdup", "--nq", "busy"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: duplication policy busy is referenced by media family(s):\n"
                        "       user1\n");

    ASSERT_EQ(admin({"mkdup", "n", "-e", "firstwrite:1day", "-u", "cf2:1"}).status, 0);
    // The family cf2 is already in the policy, so -U succeeds but its 5 is ignored. UUID following
    // directly after rule 1 shows that no second rule was added.
    r = admin({"chdup", "n", "-U", "cf2:5", "-c", "", "-m", "no"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(lsdup_long("n"), "    Rule 1:                 cf2 : 1\n    UUID"));
    ASSERT_EQ(admin({"chdup", "n", "-U", "cf1:1"}).status, 0);
    // "n" now holds cf2:1 and cf1:1. Removal goes by family, as the 0 given does not match the
    // stored 1, and cf1 moves up to rule 1.
    ASSERT_EQ(admin({"chdup", "n", "-V", "cf2:0"}).status, 0);
    EXPECT_TRUE(has(lsdup_long("n"), "    Rule 1:                 cf1 : 1\n    UUID"));
    ASSERT_EQ(admin({"rendup", "--nq", "n", "n2"}).status, 0);
    ASSERT_EQ(admin({"rmdup", "--nq", "n2"}).status, 0);
    // Both "n" and its new name must be gone, while the refused rmdup has left "busy" in place.
    EXPECT_EQ(admin({"lsdup", "-s"}).output, "busy\n");
}

} // namespace
