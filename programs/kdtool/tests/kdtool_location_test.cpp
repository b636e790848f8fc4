// The location commands by kdtool's real command line against the real
// kdserviced serving a domain kdtool --initnewdomain made; a drive and its
// location, and a rotation policy with a rule at a storage place, are put
// in the object store before the daemon starts.
#include <gtest/gtest.h>

#include <cstring>
#include <endian.h>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/media/rotation_policy.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::run_kdtool;
using kd_test::ToolRun;

// Writes a small set of objects straight into the store, then checks the location commands by
// their exit status and printed text. prepare_domain makes the drive d1 with its location, the
// place vault held by policy rp, and the place shelf held by two volumes; these links are what the
// refusal cases later run into. Each test adds its own locations through admin() and reads them
// back, mostly with lsloc_long. The order in prepare_domain matters, because each later object
// stores the uuid of one made before it.
class Locations : public kd_test::ServedDomain
{
  protected:
    void prepare_domain() override
    {
        open_store();
        // A fatal assertion inside open_store leaves only that function, so the failure has to be
        // looked for here before the store is used.
        if (HasFatalFailure()) return;
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_EQ(qrp__init(), QRP_VERSION);
        int err = 0;
        // The second setup runs only if the first succeeded, so err still belongs to the call that
        // failed.
        ASSERT_TRUE(qde__local_setup(&err) && qrp__local_setup(&err)) << std::hex << err;
        // A drive "d1" with its generated location.
        qob_object *shell = nullptr;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_DEVICE, "d1", &shell, &err));
        // The shell is handled through the general object type and cast to the kind it was made
        // as. The cast must match the type constant given to qob__make_shell.
        reinterpret_cast<qde_device *>(shell)->flags = QDE_KIND_TAPE;
        qob_object *drive = nullptr;
        // The object handed back by the create supplies the uuid that the location below needs.
        // The shell is a separate object and is freed on its own.
        ASSERT_TRUE(qob__local_create(shell, &drive, &err)) << std::hex << err;
        qob__free(shell);
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_LOCATION, "d1", &shell, &err));
        auto *l = reinterpret_cast<qlo_location *>(shell);
        // This link makes d1 the location of a drive. The listing then shows an associated device,
        // and chloc -I, rmloc and renloc refuse d1 because of it.
        l->device = drive->uuid;
        l->flags = 1;
        ASSERT_TRUE(
            tx__add_to_text_list(&l->comments, "KDN-generated location for drive d1", 0, &err));
        qob_object *made = nullptr;
        ASSERT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        qob__free(shell);
        // A storage place "vault" named by rotation policy "rp".
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_LOCATION, "vault", &shell, &err));
        qob_object *vault = nullptr;
        ASSERT_TRUE(qob__local_create(shell, &vault, &err)) << std::hex << err;
        qob__free(shell);
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_ROTATION, "rp", &shell, &err));
        // The rule starts zeroed, so the fields not set below are 0.
        auto *rule = static_cast<qrp_rule *>(mm__calloc(QRP_RULE_TAG, 1, sizeof(qrp_rule)));
        // The policy refers to vault by uuid, which is why rmloc of vault must name rp in its
        // refusal.
        rule->location = vault->uuid;
        rule->event = QRP_EVENT_ARRIVAL;
        rule->unit = CVU_UNIT_FOREVER;
        auto *p = reinterpret_cast<qrp_policy *>(shell);
        // With a single rule, the head and the tail of the list are the same element.
        p->rules = p->rules_tail = rule;
        ASSERT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        qob__free(shell);
        // Two volumes standing at "shelf".
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_LOCATION, "shelf", &shell, &err));
        qob_object *shelf = nullptr;
        ASSERT_TRUE(qob__local_create(shell, &shelf, &err)) << std::hex << err;
        qob__free(shell);
        // The volume table is opened only now because the rows need the uuid of shelf, which
        // exists once its create has succeeded.
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *volumes = nullptr;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &volumes, &err)) << std::hex << err;
        for (const char *id : {"VOL001", "VOL002"}) {
            // Starting from zeroes leaves the volume id padded with zero bytes after its six
            // characters.
            unsigned char rec[QDB_VOLUME_LEN] = {};
            std::memcpy(rec + QDB_VOL_VOLUME_ID, id, std::strlen(id));
            rec[QDB_VOL_STATE] = QDB_VS_REFERENCED;
            ASSERT_TRUE(qdb__local_write_object(volumes, rec, sizeof rec, &err)) << std::hex << err;
            // Nothing here fills the first four bytes of rec, so the object id read from them
            // comes from the write above. It is stored big-endian and must be turned to host order
            // before it is used as a key.
            const int32_t oid = static_cast<int32_t>(be32toh(*reinterpret_cast<uint32_t *>(rec)));
            qdb_item_value where{};
            // The uuid is put in network form in the item value, the form in which it goes into
            // the volume row.
            uu__to_network(&shelf->uuid, reinterpret_cast<uu_uuid *>(where.bytes));
            // The current location is set by a second call, because the update is addressed by the
            // object id that only the write yields.
            ASSERT_TRUE(qdb__local_update_object(volumes, oid, QDB_ITEM_CURR_LOC, &where, &err))
                << std::hex << err;
        }
        // Taken down in the reverse of the setup: the table and its library first, then the policy
        // and device libraries, and the store last, since they work on top of it.
        qdb__close(volumes, 0, &err);
        qdb__local_term();
        qrp__local_teardown(&err);
        qde__local_teardown(&err);
        qrp__term();
        qde__term();
        close_store();
    }

    // Only the text is returned, so a listing that fails shows up as missing text in the caller's
    // check and not as a status.
    std::string lsloc_long(const std::string &name) { return admin({"lsloc", "-l", name}).output; }
};

TEST_F(Locations, MadeListedAndChanged)
{
    // The mail list is one word holding an address and a user name parted by a blank. The listing
    // must give both back in that order.
    ToolRun r = admin(
        {"mkloc", "v", "-n", "im", "-R", "2days", "-I", "C1", "-c", "offsite", "-m", "x@y admin"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string l = lsloc_long("v");
    // The expected block ends at the UUID label, since the value after it is not known beforehand.
    EXPECT_TRUE(has(l, "v:\n    Comment:                offsite\n"
                       "    Customer ID:            C1\n"
                       "    Notification type:      Iron Mountain FTP\n"
                       "    Recalltime:             2 days\n"
                       "    Mail to:                x@y admin\n"
                       "    UUID:                   "))
        << l;

    // The cases hold refusals only, and output needs to match just at its start, so a message with
    // a long or varying tail can be cut short. Some cases go past a length limit: a customer id of
    // 32 characters, a location name of 128 and a mail string of 256 are each refused.
    struct {
        std::vector<std::string> words;
        int status;
        std::string output; // the start of it
    } cases[] = {
        {{"mkloc", "a", "b"}, 1, "Error: only one location name can be specified.\n"},
        {{"mkloc", "c", "-I", std::string(32, 'x')}, 1, "Error: invalid --customerid "},
        {{"mkloc", "c", "-n", "fax"}, 1, "Error: unknown notification type fax\n"},
        {{"mkloc", "c", "-R", "1day", "-R", "2days"},
         1,
         "Error: multiple specifications of recalltime not permitted.\n"},
        {{"mkloc", "c", "-R", "soon"}, 1, "Error: unrecognized time duration\n"},
        {{"mkloc", "c", "-c", "x", "-c", "y"},
         1,
         "Error: only one of --inputcomment or --comment may be used.\n"},
        {{"mkloc", "c", "-m", "nosuchuser"}, 1, "Error: can't find user nosuchuser"},
        {{"mkloc", "c", "-m", std::string(256, 'm')}, 1, "Error: mailto string \""},
        {{"mkloc", std::string(128, 'n')}, 1, "Error: invalid location "},
        {{"lsloc", "-l", "-s"}, 1, "Error: specify only one of --long, --short.\n"},
        {{"renloc", "a", "b", "c"},
         1,
         "Error: an odd number of location names was supplied.\n"
         "       At least one pair of (old, new) names is required.\n"},
        {{"chloc", "d1", "-I", "C2"},
         1,
         "Error: can't specify customer ID for active location d1\n"},
        {{"chloc", "d1", "-c", "mine"},
         1,
         "Error: can't change comment for KDN generated location d1.\n"},
        {{"rmloc", "--nq", "d1"},
         1,
         "Error: can't delete location d1 with associated drive d1.\n"
         "       The associated drive must be removed via the \"rmdev\" command.\n"},
        {{"renloc", "d1", "d2"},
         1,
         "Error: can't rename location d1 with associated drive d1.\n"
         "       The associated drive must be renamed via the \"rendev\" command.\n"},
        {{"rmloc", "--nq", "shelf"},
         1,
         "Error: location shelf is referenced by active volume(s): VOL001, VOL002\n"},
        {{"rmloc", "--nq", "vault"},
         1,
         "Error: location vault is currently referenced by rotation policy(s):\n       rp\n"
         "Error: location vault is currently referenced by schedule(s):\n       sv\n"},
    };
    // A vaulting schedule names vault too.
    ASSERT_EQ(admin({"mksched", "-Y", "vault", "-L", "vault", "sv"}).status, 0);
    for (const auto &c : cases) {
        r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[0] << " " << r.output;
        // Output shorter than the expected start is compared whole and so fails the check; substr
        // at position 0 does not throw on it.
        EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << c.words[0];
    }
    // Nothing the refused commands named was made.
    const std::string all = "\n" + admin({"lsloc", "-s"}).output;
    // The listing was given a leading newline so that its first name can also be found between two
    // newlines. Matching whole lines keeps "v" from being found inside "vault".
    for (const char *name : {"\nd1\n", "\nv\n", "\nvault\n", "\nshelf\n"})
        EXPECT_TRUE(has(all, name)) << all;
    // "c" is named by most of the mkloc cases, "a" by the one with two names, and "d2" is the new
    // name in the refused renloc.
    for (const char *name : {"\nc\n", "\na\n", "\nd2\n"})
        EXPECT_FALSE(has(all, name)) << all;

    // A recall time of "disabled" suits a drive's location.
    r = admin({"chloc", "d1", "-R", "disabled"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Comment and Recalltime stand on neighbouring lines here, while v above has its Customer ID
    // between them. The match therefore also shows that the refused -I C2 and -c mine left nothing
    // on d1.
    EXPECT_TRUE(has(lsloc_long("d1"), "    Associated device:      d1 (drive)\n"
                                      "    Comment:                KDN-generated location for "
                                      "drive d1\n    Recalltime:             disabled\n"));

    // An empty comment removes it; the mail list is edited in place.
    r = admin({"chloc", "v", "-c", "", "-a", "z@w", "-r", "x@y"});
    // The list was "x@y admin". Taking out x@y leaves admin, and z@w is put behind it, giving
    // "admin z@w".
    ASSERT_EQ(r.status, 0) << r.output;
    l = lsloc_long("v");
    EXPECT_FALSE(has(l, "Comment:")) << l;
    EXPECT_TRUE(has(l, "    Mail to:                admin z@w\n")) << l;

    // One refused location keeps the others of the command unchanged too.
    r = admin({"chloc", "v", "nosuch", "-I", "C9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't fetch location nosuch")) << r.output;
    // v comes before the unknown name on the command line, yet it still has the C1 given at its
    // creation. The names must be resolved before a change is written.
    EXPECT_TRUE(has(lsloc_long("v"), "    Customer ID:            C1\n"));

    // "renl" is a shortened renloc, so help has to accept an abbreviated command word too.
    for (const char *word : {"mkloc", "chloc", "lsloc", "rmloc", "renl"})
        EXPECT_TRUE(has(admin({"help", word}).output, "Usage: ")) << word;

    // The --gui form puts the two parts of a refusal on one line.
    r = run_kdtool({"--gui", "-u", "admin", "renloc", "a", "b", "c"}, "pw\n", env);
    // No password option is given here, so the password is supplied as input. The same refusal in
    // the table above is spread over two lines.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "supplied. At least one pair")) << r.output;
}

TEST_F(Locations, LongMailListsWrapAndLoseRemovedUsers)
{
    // Eight addresses of 20 characters, each with a blank, make 168 characters, and "leaver"
    // brings that to 174. This is long enough to wrap but below the 256 that mkloc is shown to
    // refuse.
    std::string many;
    for (int i = 0; i < 8; ++i)
        many += "someone" + std::to_string(i) + "@example.org ";
    // The user has to exist before mkloc names it, because a plain name that is no known user is
    // refused, as with nosuchuser in the test above.
    ASSERT_EQ(admin({"mkuser", "leaver", "--class", "user", "--password", "secret1"}).status, 0);
    ToolRun r = admin({"mkloc", "v", "-m", many + "leaver"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string l = lsloc_long("v");
    // Three addresses fill the first line. The fourth starts the next one, indented to stand under
    // the first address.
    EXPECT_TRUE(has(l, "    Mail to:                someone0@example.org someone1@example.org "
                       "someone2@example.org\n"
                       "                            someone3@example.org"))
        << l;
    // The newline after the name shows that it ends the list, in the place where it was given.
    EXPECT_TRUE(has(l, " leaver\n")) << l;

    ASSERT_EQ(admin({"rmuser", "--nq", "leaver"}).status, 0);
    l = lsloc_long("v");
    EXPECT_FALSE(has(l, "leaver")) << l;
    // The eighth address runs straight into the UUID line, so nothing stands where the removed
    // user was.
    EXPECT_TRUE(has(l, "someone7@example.org\n    UUID:")) << l; // nor its bare uuid
    // The location itself was rewritten without it.
    r = admin({"chloc", "v", "-r", "nobody@x"});
    // Taking out an address that is not in the list is accepted, so this command makes kdtool
    // write the location again without a visible change.
    ASSERT_EQ(r.status, 0) << r.output;
    // The comparison covers the whole listing, the UUID line included, so the rewrite must keep
    // the same location and not make a new one.
    EXPECT_EQ(lsloc_long("v"), l);
}

TEST_F(Locations, RenamedAndRemoved)
{
    ASSERT_EQ(admin({"mkloc", "a", "-c", "first"}).status, 0);
    ToolRun r = admin({"renloc", "--nq", "a", "b"});
    ASSERT_EQ(r.status, 0) << r.output;
    // No scheduler runs here: the change stands, with the two warning lines.
    EXPECT_EQ(r.output.rfind("Warning: can't tell the Keldrin scheduler to read new\n"
                             "Warning: configuration",
                             0),
              0u)
        << r.output;
    // The comment given to "a" now appears beside "b", so the rename carried the contents along.
    EXPECT_EQ(admin({"lsloc", "b"}).output, "b                    first\n");

    // A dry run neither asks nor removes.
    r = admin({"-d", "rmloc", "b"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    r = admin({"-d", "mkloc", "c"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    // The dry run of mkloc ended with status 0, but no "c" was made.
    EXPECT_EQ(admin({"lsloc", "c"}).status, 1);
    // Likewise "b" is still there after the dry run of rmloc.
    EXPECT_EQ(admin({"lsloc", "-s", "b"}).output, "b\n");

    // Here a bad name does not protect the good one: "b" is removed although the command ends with
    // status 1. chloc behaves otherwise and changes nothing when one of its names is unknown.
    r = admin({"rmloc", "--nq", "b", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't remove location nosuch")) << r.output;
    r = admin({"lsloc", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: location b")) << r.output;
}

} // namespace
