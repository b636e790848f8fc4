// The rotation policy commands by kdtool's real command line against the
// real kdserviced serving a domain kdtool --initnewdomain made. Prepared in
// the store: a library "lib1" with its location, storage places "vault"
// and "offsite", a second library "lib2", policy "held" (lib1, then
// offsite) with a volume standing at offsite, and family "fam" using
// "held" with a volume at lib1.
#include <gtest/gtest.h>

#include <cstring>
#include <endian.h>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/media/rotation_policy.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// The domain is written straight into the store by prepare_domain(), and the tests then work on it
// only through kdtool commands run by admin(). The tests count on a fresh domain each time: one
// expects "held" to be the only policy left, whatever the others made.
class Rotations : public kd_test::ServedDomain
{
  protected:
    // Appends one rule to a policy, so the order of calls is the order of the rules. The object
    // must be of type QOB_TYPE_ROTATION, because it is cast to qrp_policy unchecked. The amount is
    // always 1, so the unit alone sets the duration.
    static void add_rule(qob_object *o, const uu_uuid &where, uint32_t event, uint32_t unit)
    {
        // The zeroed memory leaves next null, which ends the list at the new rule.
        auto *r = static_cast<qrp_rule *>(mm__calloc(QRP_RULE_TAG, 1, sizeof(qrp_rule)));
        r->location = where;
        r->event = event;
        r->amount = 1;
        r->unit = unit;
        auto *p = reinterpret_cast<qrp_policy *>(o);
        // An empty policy has no tail, so its first rule becomes the head as well. The tail moves
        // in both cases; otherwise a third rule would overwrite the link to the second.
        if (p->rules_tail != nullptr)
            p->rules_tail->next = r;
        else
            p->rules = r;
        p->rules_tail = r;
    }

    // The order is fixed by dependencies: the store is opened, the object types are set up, then
    // devices come before the locations that name them, locations before the policy, the policy
    // before the family, and all of these before the volumes. Closing runs the other way round.
    void prepare_domain() override
    {
        // A fatal assertion inside open_store() returns only from that function, so its failure
        // has to be asked for here before going on.
        open_store();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_EQ(qrp__init(), QRP_VERSION);
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        int err = 0;
        // The chain stops at the first setup that fails, so err holds that one's code when it is
        // printed.
        ASSERT_TRUE(qde__local_setup(&err) && qrp__local_setup(&err) && qmf__local_setup(&err))
            << std::hex << err;
        qob_object *lib = make_object(QOB_TYPE_DEVICE, "lib1", [](qob_object *o) {
            reinterpret_cast<qde_device *>(o)->flags = QDE_KIND_LIBRARY;
        });
        // Objects refer to each other by uuid and not by pointer, so the uuid is what later
        // callbacks need.
        const uu_uuid lib_uuid = lib->uuid;
        // A tape drive that belongs to lib1 and so is not independent. RuleListsChecked uses it
        // for the rule that only a library or an independent drive may be named.
        make_object(QOB_TYPE_DEVICE, "inner", [&](qob_object *o) {
            auto *d = reinterpret_cast<qde_device *>(o);
            d->flags = QDE_KIND_TAPE;
            d->library = lib_uuid;
        });
        // The location shares the name "lib1" with the device and points to it. That link makes it
        // an active location, one where a policy may begin.
        qob_object *lib_loc = make_object(QOB_TYPE_LOCATION, "lib1", [&](qob_object *o) {
            reinterpret_cast<qlo_location *>(o)->device = lib_uuid;
        });
        qob_object *inner = qob__local_find_name(QOB_TYPE_DEVICE, "inner");
        ASSERT_NE(inner, nullptr);
        const uu_uuid inner_uuid = inner->uuid;
        make_object(QOB_TYPE_LOCATION, "inner", [&](qob_object *o) {
            reinterpret_cast<qlo_location *>(o)->device = inner_uuid;
        });
        // A second library that no volume stands in. The policy "far" begins here, which makes it
        // unfit for a volume at lib1.
        qob_object *lib2 = make_object(QOB_TYPE_DEVICE, "lib2", [](qob_object *o) {
            reinterpret_cast<qde_device *>(o)->flags = QDE_KIND_LIBRARY;
        });
        const uu_uuid lib2_uuid = lib2->uuid;
        make_object(QOB_TYPE_LOCATION, "lib2", [&](qob_object *o) {
            reinterpret_cast<qlo_location *>(o)->device = lib2_uuid;
        });
        // No device is set on vault or offsite, which makes them storage locations: rules there
        // start at arrival or expiration and not at firstwrite.
        make_object(QOB_TYPE_LOCATION, "vault", [](qob_object *) {});
        qob_object *offsite = make_object(QOB_TYPE_LOCATION, "offsite", [](qob_object *) {});
        const uu_uuid at_lib = lib_loc->uuid, at_offsite = offsite->uuid;
        // The rules go in as listed later: " lib1 : firstwrite : 1 week; offsite : arrival : 1
        // week;". The first must be the active location.
        qob_object *held = make_object(QOB_TYPE_ROTATION, "held", [&](qob_object *o) {
            add_rule(o, at_lib, QRP_EVENT_FIRSTWRITE, CVU_UNIT_WEEK);
            add_rule(o, at_offsite, QRP_EVENT_ARRIVAL, CVU_UNIT_WEEK);
        });
        const uu_uuid held_uuid = held->uuid;
        // This reference alone is enough to block the removal of "held", apart from the volumes
        // below.
        make_object(QOB_TYPE_FAMILY, "fam", [&](qob_object *o) {
            reinterpret_cast<qmf_family *>(o)->rotation = held_uuid;
        });

        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *volumes = nullptr;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &volumes, &err)) << std::hex << err;
        // The record starts zeroed, so the four characters of the volume ID are followed by zero
        // bytes and the fields not set here are zero.
        unsigned char rec[QDB_VOLUME_LEN] = {};
        std::memcpy(rec + QDB_VOL_VOLUME_ID, "VOLH", 4);
        rec[QDB_VOL_STATE] = QDB_VS_REFERENCED;
        ASSERT_TRUE(qdb__local_write_object(volumes, rec, sizeof rec, &err)) << std::hex << err;
        // The object number is read from the start of the record only after the write. It is kept
        // big-endian there and must be turned to host order before the updates can use it.
        const int32_t oid = static_cast<int32_t>(be32toh(*reinterpret_cast<uint32_t *>(rec)));
        qdb_item_value v{};
        // Uuids are kept in network order in the catalog, so each one is converted into the value
        // buffer before an update.
        uu__to_network(&at_offsite, reinterpret_cast<uu_uuid *>(v.bytes));
        // VOLH standing at offsite is what makes "chrot held -R offsite" fail.
        ASSERT_TRUE(qdb__local_update_object(volumes, oid, QDB_ITEM_CURR_LOC, &v, &err));
        // VOLH has no family; it holds the policy by its own reference. So "held" stays in use
        // even after "fam" gives it up.
        uu__to_network(&held_uuid, reinterpret_cast<uu_uuid *>(v.bytes));
        ASSERT_TRUE(qdb__local_update_object(volumes, oid, QDB_ITEM_ROT_POLICY, &v, &err));
        // VOLF of family "fam" stands at its origin, lib1.
        unsigned char f[QDB_VOLUME_LEN] = {};
        std::memcpy(f + QDB_VOL_VOLUME_ID, "VOLF", 4);
        std::memcpy(f + QDB_VOL_MEDIA_FAMILY, "fam", 3);
        f[QDB_VOL_STATE] = QDB_VS_REFERENCED;
        ASSERT_TRUE(qdb__local_write_object(volumes, f, sizeof f, &err)) << std::hex << err;
        const int32_t foid = static_cast<int32_t>(be32toh(*reinterpret_cast<uint32_t *>(f)));
        // With both places at lib1, VOLF can move to a policy that begins at lib1 but not to one
        // that begins at lib2. AFamilyTakesItsVolumesToAnotherPolicy depends on this.
        for (int item : {QDB_ITEM_CURR_LOC, QDB_ITEM_ORIG_LOC}) {
            v = qdb_item_value{};
            uu__to_network(&at_lib, reinterpret_cast<uu_uuid *>(v.bytes));
            ASSERT_TRUE(qdb__local_update_object(volumes, foid, item, &v, &err));
        }
        uu__to_network(&held_uuid, reinterpret_cast<uu_uuid *>(v.bytes));
        ASSERT_TRUE(qdb__local_update_object(volumes, foid, QDB_ITEM_ROT_POLICY, &v, &err));
        qdb__close(volumes, 0, &err);
        qdb__local_term();

        // The types are taken down in the reverse order of their setup, and the store they live in
        // is closed last.
        qmf__local_teardown(&err);
        qrp__local_teardown(&err);
        qde__local_teardown(&err);
        qmf__term();
        qrp__term();
        qde__term();
        close_store();
    }

    // Boils the long listing down to its rules, in order. A line "    Rotation rule 2:
    // vault : arrival : 1 week" becomes " vault : arrival : 1 week;", and a policy without rules
    // gives an empty string.
    std::string rules_of(const std::string &name)
    {
        const std::string l = admin({"lsrot", "-l", name}).output;
        std::string out;
        size_t at = 0;
        while ((at = l.find("Rotation rule ", at)) != std::string::npos) {
            // The first colon after the label closes the rule number. The later ones belong to the
            // rule's own text and must be kept.
            const size_t colon = l.find(':', at);
            const size_t end = l.find('\n', at);
            const size_t text = l.find_first_not_of(' ', colon + 1);
            out += " " + l.substr(text, end - text) + ";";
            // Going on from the end of the line keeps the search from finding the same label
            // again.
            at = end;
        }
        return out;
    }
};

TEST_F(Rotations, RuleListsChecked)
{
    // The refused mkrot cases nearly all use the name "r", which the last case then creates. Had
    // one of them left a policy behind, that last case would not find the name free. Rules may be
    // separated by commas or blanks, and both forms appear.
    struct {
        std::vector<std::string> words;
        std::string output; // "" for success
    } cases[] = {
        {{"mkrot", "a", "b"}, "Error: one rotation policy name should be specified.\n"},
        {{"mkrot", "r", "-u", "lib1:firstwrite:1week,*:arrival:1week"},
         "Error: only first rotation rule may be unrestricted\n"},
        {{"mkrot", "r", "-u", "vault:arrival:1week"},
         "Error: first rule in rotation policy must reference an active location\n"},
        {{"mkrot", "r", "-u", "lib1:firstwrite:1week vault:firstwrite:1week"},
         "Error: invalid event \"firstwrite\" for storage location vault\n"},
        {{"mkrot", "r", "-u", "lib1:firstwrite:1week offsite:arrival vault:arrival:1week"},
         "Error: only the last rotation rule can be created without a duration\n"},
        {{"mkrot", "r", "-u", "lib1:firstwrite"},
         "Error: first rotation rule can't be created without a duration\n"},
        {{"mkrot", "r", "-u", "lib1:firstwrite:1week vault:arrival:1week vault:expiration"},
         "Error: duplicate location vault in rotation policy\n"},
        {{"mkrot", "r", "-u", "inner:firstwrite:1week"},
         "Error: only a library or an independent tape drive may be specified.\n"},
        {{"mkrot", "r", "-u", "lib1:sometime:1week"}, "Error: event sometime not recognized\n"},
        {{"mkrot", "r", "-u", "lib1:firstwrite:soon"}, "Error: unrecognized time duration\n"},
        {{"mkrot", "r", "-u", "lib1:arrival:1week"},
         "Error: invalid event \"arrival\" for active location lib1\n"},
        {{"chrot", "-u", "lib1:firstwrite:1week", "-A", "vault:arrival", "held"},
         "Error: specify one of --addrule, --rmrule, --chrule, --rule.\n"},
        {{"chrot", "held", "-p", "0", "-A", "vault:arrival"},
         "Error: position must be decimal, >0.\n"},
        {{"mkrot", "empty"}, ""},
        {{"mkrot", "r", "-c", "mine", "-u", "*:firstwrite:1week vault:arrival:1week"}, ""},
    };
    // An empty output in the table stands for success, so the expected exit status follows from
    // it: 0 when empty, otherwise 1 with the whole message compared.
    for (const auto &c : cases) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, c.output.empty() ? 0 : 1) << c.words[2] << r.output;
        if (!c.output.empty()) {
            EXPECT_EQ(r.output, c.output) << c.words[2];
        }
    }
    // A policy may be made without any rules; it exists and lists none.
    EXPECT_EQ(rules_of("empty"), "");
    const std::string l = admin({"lsrot", "-l", "r"}).output;
    // The match ends at the UUID label, as the value is different for each policy made. The star
    // shows that an unrestricted location is listed as it was typed.
    EXPECT_TRUE(has(l, "r:\n    Comment:                mine\n"
                       "    Rotation rule 1:        * : firstwrite : 1 week\n"
                       "    Rotation rule 2:        vault : arrival : 1 week\n"
                       "    UUID:                   "))
        << l;
    // Just the two successful cases and the prepared "held" are there, in order of name.
    EXPECT_EQ(admin({"lsrot", "-s"}).output, "empty\nheld\nr\n");
    for (const char *word : {"mkrot", "chrot", "lsrot", "rmrot", "renrot"})
        EXPECT_TRUE(has(admin({"help", word}).output, "Usage: ")) << word;
}

// One policy goes through a chain of edits. Each case starts from the rules the one before left,
// so cases can't be reordered or dropped alone. A refused edit must repeat the rules of the row
// above it.
TEST_F(Rotations, RulesEdited)
{
    ASSERT_EQ(admin({"mkrot", "p", "-u", "lib1:firstwrite:1week vault:arrival:1week"}).status, 0);
    // With -h a rule is changed by its location, so offsite is refused while absent and vault
    // accepted. With -p 2, -u replaces just the second rule by the one given and keeps offsite
    // third. A rule without a duration lists as "disabled".
    struct {
        std::vector<std::string> words;
        int status;
        std::string rules; // afterwards
    } cases[] = {
        // A location the policy has: nothing changes, and that is success.
        {{"chrot", "p", "-A", "vault:expiration:2weeks"},
         0,
         " lib1 : firstwrite : 1 week; vault : arrival : 1 week;"},
        {{"chrot", "p", "-u", "vault:arrival:1day lib1:firstwrite:1day", "-p", "2"},
         1,
         " lib1 : firstwrite : 1 week; vault : arrival : 1 week;"},
        {{"chrot", "p", "-h", "offsite:arrival:1day"},
         1,
         " lib1 : firstwrite : 1 week; vault : arrival : 1 week;"},
        {{"chrot", "p", "-A", "offsite:arrival", "-p", "3"},
         0,
         " lib1 : firstwrite : 1 week; vault : arrival : 1 week; offsite : arrival : disabled;"},
        // After a buffer rule nothing may follow.
        {{"chrot", "p", "-A", "*:firstwrite:1day", "-p", "4"},
         1,
         " lib1 : firstwrite : 1 week; vault : arrival : 1 week; offsite : arrival : disabled;"},
        {{"chrot", "p", "-h", "vault:expiration:3days"},
         0,
         " lib1 : firstwrite : 1 week; vault : expiration : 3 days; offsite : arrival : disabled;"},
        {{"chrot", "p", "-u", "vault:arrival:1day", "-p", "2"},
         0,
         " lib1 : firstwrite : 1 week; vault : arrival : 1 day; offsite : arrival : disabled;"},
        {{"chrot", "p", "-R", "offsite vault"}, 0, " lib1 : firstwrite : 1 week;"},
        // The last rule goes: the schedules are checked with no location.
        {{"chrot", "p", "-R", "lib1"}, 0, ""},
    };
    for (const auto &c : cases) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[2] << " " << c.words[3] << r.output;
        // The rules are read back after refused commands too, so an edit that fails halfway would
        // be noticed.
        EXPECT_EQ(rules_of("p"), c.rules) << c.words[2] << " " << c.words[3];
    }
}

// The ties on "held" are undone one at a time: a rule is blocked by the volume at its place, then
// the policy by its family, then by a volume alone. The free policy "spare" shows that renaming
// and removal work when nothing refers to it.
TEST_F(Rotations, PoliciesInUseStay)
{
    ToolRun r = admin({"chrot", "held", "-R", "offsite"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "Error: location(s) removed from rotation policy held have active volume(s)\n");
    // The refused removal must leave both rules as prepared.
    EXPECT_EQ(rules_of("held"), " lib1 : firstwrite : 1 week; offsite : arrival : 1 week;");
    r = admin({"rmrot", "--nq", "held"});
    EXPECT_EQ(r.status, 1);
    // The family and the volumes all refer to "held" at this point, yet the message names only the
    // family; volumes are reported once no family is left.
    EXPECT_EQ(r.output,
              "Error: rotation policy held is referenced by media family(s):\n       fam\n");

    // Once the family lets go, the volume still holds it.
    ASSERT_EQ(admin({"chmf", "fam", "-R", ""}).status, 0);
    r = admin({"rmrot", "--nq", "held"});
    EXPECT_EQ(r.status, 1);
    // VOLF is not named, though it was prepared with "held" as well: it followed its family out of
    // the policy.
    EXPECT_EQ(r.output,
              "Error: rotation policy held is referenced by active volume(s):\n       VOLH\n");

    ASSERT_EQ(admin({"mkrot", "spare"}).status, 0);
    r = admin({"renrot", "--nq", "spare", "spare2"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Names are taken in pairs of old and new, so three names leave one without a partner and the
    // command stops before any renaming.
    r = admin({"renrot", "a", "b", "c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: an odd number of rotation policy names was supplied.\n"
                        "       At least one pair of (old, new) names is required.\n");
    // With -d the command succeeds but removes nothing. The same removal without it must still
    // find spare2 afterwards.
    r = admin({"-d", "rmrot", "spare2"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = admin({"rmrot", "--nq", "spare2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(admin({"lsrot", "-s"}).output, "held\n");
}

TEST_F(Rotations, AFamilyTakesItsVolumesToAnotherPolicy)
{
    // The two new policies differ only in where they begin: "other" at lib1, like "held", and
    // "far" at lib2.
    ASSERT_EQ(admin({"mkrot", "other", "-u", "lib1:firstwrite:2weeks"}).status, 0);
    ASSERT_EQ(admin({"mkrot", "far", "-u", "lib2:firstwrite:2weeks"}).status, 0);
    // Its volume stands at lib1, where "far" does not begin.
    ToolRun r = admin({"chmf", "fam", "-R", "far"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: new rotation policy is incompatible with present rotation "
                              "policy\n"))
        << r.output;
    // After the refusal the family must still show its old policy, so the check comes before the
    // change is stored.
    EXPECT_TRUE(has(admin({"lsmf", "-l", "fam"}).output, "    Rotation policy:        held\n"));

    r = admin({"chmf", "fam", "-R", "other"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(admin({"lsmf", "-l", "fam"}).output, "    Rotation policy:        other\n"));
    // The catalog moved VOLF along; VOLH, elsewhere, stays with "held".
    r = admin({"rmrot", "--nq", "held"});
    // The status alone would not tell who blocks the removal. The message must name VOLH and no
    // other, which shows that VOLF no longer refers to "held".
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "Error: rotation policy held is referenced by active volume(s):\n       VOLH\n");
    r = admin({"rmrot", "--nq", "other"});
    EXPECT_EQ(r.status, 1);
    // The new policy is now protected by the family in the same way as "held" was before.
    EXPECT_TRUE(has(r.output, "media family(s):\n       fam\n")) << r.output;
}

} // namespace
