// The media family commands by kdtool's real command line against the real
// kdserviced serving a domain kdtool --initnewdomain made; the two reserved
// families, a family "f" that two duplication policies name, and a
// time-managed family "timed" are put in the object store before the
// daemon starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/objects/duplication_policy_objects.h"
#include "core/objects/media_family_objects.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Drives kdtool's media family commands through admin() and checks exit status and printed text.
// prepare_domain writes the fixture families and policies straight into the object store, sets the
// object libraries up before using them and takes them down before closing the store. The tests
// then see those objects only through the tool's own listings. Commands within a test build on
// each other: family "g" is made first, then listed, changed, renamed and removed, so moving a
// step changes what later ones find.
class MediaFamilies : public kd_test::ServedDomain
{
  protected:
    // fill is a plain function pointer, so the lambdas handed in cannot capture. The one outside
    // value a fill may need, another object's uuid, travels in with; a null fill leaves the object
    // as make_object set it up.
    qob_object *make(int type, const char *name, void (*fill)(qob_object *, const uu_uuid &),
                     const uu_uuid &with)
    {
        return make_object(type, name, [&](qob_object *o) {
            if (fill != nullptr) fill(o, with);
        });
    }

    void prepare_domain() override
    {
        open_store();
        // A fatal assertion inside open_store returns only from open_store, so its failure has to
        // be tested here before the store is used.
        if (HasFatalFailure()) return;
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        ASSERT_EQ(qdp__init(), QDP_VERSION);
        int err = 0;
        ASSERT_TRUE(qmf__local_setup(&err) && qdp__local_setup(&err)) << std::hex << err;
        make(QOB_TYPE_FAMILY, "QUIL-DEFAULT", nullptr, uu__nil);
        make(
            QOB_TYPE_FAMILY, "KDN-CATALOG-MF",
            [](qob_object *o, const uu_uuid &) {
                auto *f = reinterpret_cast<qmf_family *>(o);
                // Two weeks, which the Changed test reads back as "2 weeks" after trying to make
                // this family content-managed.
                f->retain_unit = CVU_UNIT_WEEK;
                f->retain_count = 2;
            },
            uu__nil);
        make(
            QOB_TYPE_FAMILY, "timed",
            [](qob_object *o, const uu_uuid &) {
                // Sets the unit only and leaves the count alone. The tests use this family just by
                // name, in the short listing and as the target of chmf -f.
                reinterpret_cast<qmf_family *>(o)->retain_unit = CVU_UNIT_DAY;
            },
            uu__nil);
        // The pointer is kept because both policies below store this family's uuid in their rule,
        // and that is what makes rmmf refuse "f".
        qob_object *f = make(QOB_TYPE_FAMILY, "f", nullptr, uu__nil);
        ASSERT_NE(f, nullptr);
        auto to = [](qob_object *o, const uu_uuid &family) {
            // Runs once per policy, so dupA and dupB each get a rule of their own. Nothing here
            // frees it: it stays linked from the policy object.
            auto *rule =
                static_cast<qdp_rule *>(mm__calloc("QDP/duplication rule", 1, sizeof(qdp_rule)));
            rule->family = family;
            rule->duplicates = 1;
            auto *p = reinterpret_cast<qdp_policy *>(o);
            // Head and tail both point at the single rule; a change that adds a second rule has to
            // move the tail as well.
            p->rules = p->rules_tail = rule;
        };
        make(QOB_TYPE_DUPLICATION, "dupA", to, f->uuid);
        make(QOB_TYPE_DUPLICATION, "dupB", to, f->uuid);
        qdp__local_teardown(&err);
        qmf__local_teardown(&err);
        qdp__term();
        qmf__term();
        close_store();
    }

    std::string lsmf_long(const std::string &name) { return admin({"lsmf", "-l", name}).output; }
};

TEST_F(MediaFamilies, MadeListedAndRefused)
{
    ToolRun r = admin({"mkmf", "g", "-c", "one", "-c", "two"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string l = lsmf_long("g");
    // The expected text stops at the UUID label because the value after it differs from run to
    // run. Two -c options give two comment lines in the order given, the second without a label.
    EXPECT_TRUE(has(l, "g:\n    Keep volume set:        content manages reuse\n"
                       "    Appendable:             yes\n"
                       "    Volume ID used:         unique to this media family\n"
                       "    Comment:                one\n"
                       "                            two\n"
                       "    UUID:                   "))
        << l;

    // Rows run in order against one domain. Pairs mark the limits: a name of 24 characters is
    // taken and 25 refused, pool id 65534 is taken and 65535 refused. The rows with status 0 leave
    // families behind that the short listing below expects.
    struct {
        std::vector<std::string> words;
        int status;
        std::string output; // the start of it
    } cases[] = {
        {{"mkmf", "x", "--retain", "1week", "--contentmanaged"},
         1,
         "Error: specify only one of --retain, --contentmanaged.\n"},
        {{"mkmf", "x", "--vidfile", "/tmp/v", "--viddefault"},
         1,
         "Error: specify only one volume id (--vid*) argument.\n"},
        {{"mkmf", "x", "-a", "-A"}, 1, "Error: specify only one of --append, --noappend.\n"},
        {{"mkmf", std::string(25, 'n')}, 1, "Error: invalid media family "},
        {{"mkmf", std::string(24, 'n')}, 0, ""},
        {{"mkmf", "s1", "-s", "65534"}, 0, ""},
        {{"mkmf", "s2", "-s", "65535"}, 1, "Error: unable to decode scratch pool id.\n"},
        {{"mkmf", "s3", "-s", "-1"}, 1, "Error: unable to decode scratch pool id.\n"},
        {{"mkmf", "x", "-r", ""}, 1, "Error: retention time must be specified.\n"},
        {{"mkmf", "x", "-r", "1day", "-r", "2days"},
         1,
         "Error: only one --retain specification is permitted.\n"},
        {{"mkmf", "x", "-R", "nosuch"}, 1, "Error: can't fetch rotation policy object"},
        {{"mkmf"}, 1, "Error: one or more media family names are required.\n"},
        {{"rmmf", "--nq", "KDN-CATALOG-MF"},
         1,
         "Error: reserved media family KDN-CATALOG-MF cannot be removed.\n"},
        {{"renmf", "--nq", "QUIL-DEFAULT", "q2"},
         1,
         "Error: reserved media family QUIL-DEFAULT cannot be renamed.\n"},
        {{"renmf", "a", "b", "c"},
         1,
         "Error: an odd number of media family names was supplied.\n"
         "At least one pair of (old, new) names is required.\n"},
        {{"rmmf", "--nq", "f"},
         1,
         "Error: media family \"f\" is in use by duplication policy(s)\n       dupA dupB \n"},
        {{"mkmf", "y", "-D", "dupA", "-r", "1day"},
         1,
         "Error: duplication policy dupA not allowed\n"
         "Error: policy is content managed, but media family is not\n"},
        {{"lsmf", "-l", "-s"}, 1, "Error: specify only one of --long, --short.\n"},
    };
    for (const auto &c : cases) {
        r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[0] << " " << r.output;
        // Compares only as many characters as the row gives, so text after the expected start,
        // such as an error code, does not matter. For an empty string this compares nothing and
        // the status alone decides.
        EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << c.words[0];
    }
    // An exact match, so it also proves that refused commands left no x, y, s2 or s3 behind and
    // that "f" and both reserved families survived. Upper-case names sort ahead of lower-case
    // ones.
    const std::string all = admin({"lsmf", "-s"}).output;
    EXPECT_EQ(all, "KDN-CATALOG-MF\nQUIL-DEFAULT\nf\ng\n" + std::string(24, 'n') + "\ns1\ntimed\n");
    EXPECT_TRUE(has(lsmf_long("s1"), "    ZANTU scratch pool ID:  65534\n"));

    for (const char *word : {"mkmf", "chmf", "lsmf", "rmmf", "renmf"})
        EXPECT_TRUE(has(admin({"help", word}).output, "Usage: ")) << word;
}

TEST_F(MediaFamilies, Changed)
{
    // The default family stays content-managed, with a warning.
    ToolRun r = admin({"chmf", "--retain", "1week", "QUIL-DEFAULT"});
    // The refused change is a warning, not an error: the status stays 0, so only the listing shows
    // that nothing was changed.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Warning: can't change default QUIL media family to time-managed\n"))
        << r.output;
    EXPECT_TRUE(
        has(lsmf_long("QUIL-DEFAULT"), "    Keep volume set:        content manages reuse\n"));
    r = admin({"chmf", "-C", "KDN-CATALOG-MF"});
    EXPECT_TRUE(
        has(r.output, "Warning: can't change KDN Catalog media family to content-managed\n"))
        << r.output;
    EXPECT_TRUE(has(lsmf_long("KDN-CATALOG-MF"), "    Keep volume set:        2 weeks\n"));

    // Starts "g" with a comment, a write window and no appending, so that the chmf below has
    // something to clear, something to keep and something to reverse.
    ASSERT_EQ(admin({"mkmf", "g", "-c", "old", "-w", "3hours", "-A"}).status, 0);
    EXPECT_EQ(admin({"lsmf", "g"}).output,
              "g                write 3 hours            content manages reuse    (noappend)\n");
    // No -w is given, so the 3 hour write window must survive while the other settings change.
    r = admin({"chmf", "g", "-c", "", "-a", "-r", "2days", "-d"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string l = lsmf_long("g");
    EXPECT_TRUE(has(l, "    Write window:           3 hours\n"
                       "    Keep volume set:        2 days\n"
                       "    Appendable:             yes\n"
                       "    Volume ID used:         system default\n"))
        << l;
    // The empty -c removed the comment "old", and the listing then drops the whole line instead of
    // printing a blank one.
    EXPECT_FALSE(has(l, "Comment:")) << l;
    // Its own file again.
    ASSERT_EQ(admin({"chmf", "g", "-u"}).status, 0);
    EXPECT_TRUE(has(lsmf_long("g"), "    Volume ID used:         unique to this media family\n"));
    ASSERT_EQ(admin({"chmf", "g", "-f", "timed"}).status, 0);
    EXPECT_TRUE(
        has(lsmf_long("g"), "    Volume ID used:         same as for media family timed\n"));

    // A dry run changes nothing.
    r = admin({"-d", "chmf", "g", "-C"});
    // Here -d stands before the command word and asks for a dry run; after chmf, as used above, it
    // selects the default volume ID file. Had -C been applied, the 2 days would be gone.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(lsmf_long("g"), "    Keep volume set:        2 days\n"));

    // Removing "h" can succeed only if the rename took effect, and the failing lsmf afterwards
    // shows that the removal did too.
    r = admin({"renmf", "--nq", "g", "h"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = admin({"rmmf", "--nq", "h"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = admin({"lsmf", "h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: media family h")) << r.output;
}

} // namespace
