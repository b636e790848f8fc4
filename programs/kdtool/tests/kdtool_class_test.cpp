// The class commands by kdtool's real command line against the real
// kdserviced serving a domain kdtool --initnewdomain made, with its six
// default classes.
#include <gtest/gtest.h>

#include <string>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::run_kdtool;
using kd_test::ToolRun;

// Runs the class commands through admin() and judges them by exit status, printed text and a fresh
// listing of the class touched. The domain is prepared with users written straight to the store,
// so that one default class is not empty. Within a test the steps build on each other: a class
// made or changed early is what later lines list, select, rename or remove, so their order
// matters.
class Classes : public kd_test::ServedDomain
{
  protected:
    // Eight members of operator, for the listing of a class's users.
    void prepare_domain() override
    {
        open_store();
        // A fatal failure inside open_store ends just that helper, so it has to be asked for here
        // before the store is used.
        if (HasFatalFailure()) return;
        qob_object *op = qob__local_find_name(QOB_TYPE_CLASS, "operator");
        ASSERT_NE(op, nullptr);
        for (int i = 1; i <= 8; ++i) {
            const std::string name = "operator_user_0" + std::to_string(i);
            // The user is first built as a shell in memory, gets the uuid of its class, and is
            // then written. The uuid is the link by which rmclass later finds these users in
            // operator.
            qob_object *shell = nullptr;
            int err = 0;
            ASSERT_TRUE(qob__make_shell(QOB_TYPE_USER, name.c_str(), &shell, &err));
            reinterpret_cast<qus_user *>(shell)->class_uuid = op->uuid;
            qob_object *made = nullptr;
            // EXPECT lets the loop go on after a failed create, so the shell is still freed.
            EXPECT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
            qob__free(shell);
        }
        close_store();
    }

    // Hands back the text alone. For a class that does not exist that text is the error message,
    // which then fails the caller's comparison.
    std::string lsclass_abbreviated(const std::string &name)
    {
        return admin({"lsclass", "-l", "-a", name}).output;
    }
};

TEST_F(Classes, MadeWithDefaultLevelsAndListed)
{
    ToolRun r = admin({"mkclass", "c"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The whole text is compared, so a right added, renamed or moved in the listing must be
    // changed here too. With no options the class gets three levels and all eighteen rights at no.
    EXPECT_EQ(lsclass_abbreviated("c"), "c:\n"
                                        "    browse:         permitted\n"
                                        "    tervane:         owner\n"
                                        "    file system:    owner\n"
                                        "    listconfig:     no\n"
                                        "    modself:        no\n"
                                        "    modconfig:      no\n"
                                        "    modcatalog:     no\n"
                                        "    backupself:     no\n"
                                        "    backuppriv:     no\n"
                                        "    listownjobs:    no\n"
                                        "    modownjobs:     no\n"
                                        "    restself:       no\n"
                                        "    restpriv:       no\n"
                                        "    mailinput:      no\n"
                                        "    mailerrors:     no\n"
                                        "    mailrekey:      no\n"
                                        "    querydevs:      no\n"
                                        "    managedevs:     no\n"
                                        "    listanyjob:     no\n"
                                        "    modanyjob:      no\n"
                                        "    tervaneuser:    no\n");

    // One class at a time; the long form's labels come from the help file.
    r = admin({"mkclass", "a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: only one class may be created at a time.\n");
    r = admin({"lsclass", "--long", "monitor"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The padding brings the values into one column: this label with its colon is 29 characters
    // and takes 19 spaces, "list any job:" is 13 and takes 35, and both come to 48.
    EXPECT_TRUE(has(r.output, "monitor:\n    browse access to the catalog:" +
                                  std::string(48 - 29, ' ') + " none\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "    list any job:" + std::string(48 - 13, ' ') + " yes\n"))
        << r.output;

    // "mkcl" and "rencl" are shortened on purpose: help must find a command by its abbreviation as
    // well.
    for (const char *word : {"mkcl", "chclass", "lsclass", "rmclass", "rencl"})
        EXPECT_TRUE(has(admin({"help", word}).output, "Usage: ")) << word;

    // Options and names mixed; levels given; an empty value is no.
    r = admin({"mkclass", "-L", "yes", "d", "--browse", "privileged", "-F", "all", "-q", ""});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string d = lsclass_abbreviated("d");
    // The tervane level was not given and keeps its default of owner, while the levels and the
    // right named on the line take the values asked for.
    EXPECT_TRUE(has(d, "    browse:         privileged\n    tervane:         owner\n"
                       "    file system:    all\n    listconfig:     yes\n"))
        << d;
}

TEST_F(Classes, TheLastHolderOfModconfigKeepsIt)
{
    // Kept so that the last comparison can show that neither refused attempt changed anything.
    const std::string before = lsclass_abbreviated("admin");
    ToolRun r = admin({"chclass", "--modconfig", "no", "admin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: cannot remove \"modconfig\" right from class admin.\n"
                        "       Doing so would leave no class with this right.\n"
                        "Info: no changes made to class admin.\n");
    // A program's form: the two parts on one line.
    r = run_kdtool({"--gui", "-u", "admin", "chclass", "-M", "no", "admin"}, "pw\n", env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: cannot remove \"modconfig\" right from class admin. Doing "
                              "so would leave no class with this right.\n"))
        << r.output;
    EXPECT_EQ(lsclass_abbreviated("admin"), before);

    // Another holder: allowed, and the session loses the right at once.
    ASSERT_EQ(admin({"mkclass", "-M", "yes", "keeper"}).status, 0);
    // Both commands run in one session. The status of 1 comes from mkclass, and the listing below
    // shows that the chclass before it did take effect.
    r = admin({"chclass", "--modconfig", "no", "admin", ";", "mkclass", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: insufficient rights to perform operation.\n")) << r.output;
    EXPECT_TRUE(has(lsclass_abbreviated("admin"), "    modconfig:      no\n"));
}

TEST_F(Classes, ChangesAndSelections)
{
    // The class starts with listconfig and listanyjob at yes, so that a change to no, or a refused
    // change, can be seen in the listing.
    ASSERT_EQ(admin({"mkclass", "-L", "yes", "-y", "yes", "c"}).status, 0);
    // The rows run in order on the same class. "--modc" fits modconfig and modcatalog alike and is
    // refused; modconfig is already yes by then, so the row looks at modcatalog, which must still
    // be no. The next row spells "--modca" and gets through. Refused rows show the old value.
    struct {
        std::vector<std::string> words;
        int status;
        std::string shows; // in lsclass -l -a c afterwards
    } cases[] = {
        {{"chclass", "-L", "", "c"}, 0, "    listconfig:     no\n"},
        {{"chclass", "--modcon", "yes", "c"}, 0, "    modconfig:      yes\n"},
        {{"chclass", "--modc", "yes", "c"}, 1, "    modcatalog:     no\n"},
        {{"chclass", "--modca", "yes", "--trvrights", "class", "c"},
         0,
         "    tervane:         class\n"},
        {{"chclass", "--browse", "bogus", "c"}, 1, "    browse:         permitted\n"},
        {{"chclass", "-b", "none", "-b", "named", "c"}, 1, "    browse:         permitted\n"},
        {{"chclass", "-y", "maybe", "c"}, 1, "    listanyjob:     yes\n"},
        {{"chclass", "--nosuch", "yes", "c"}, 1, "    listanyjob:     yes\n"},
    };
    for (const auto &c : cases) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[1] << ": " << r.output;
        EXPECT_TRUE(has(lsclass_abbreviated("c"), c.shows)) << c.words[1];
    }

    // Several names: each is tried, and one unknown fails the command.
    ToolRun r = admin({"chclass", "-L", "yes", "nosuch", "c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't fetch class nosuch")) << r.output;
    EXPECT_TRUE(has(lsclass_abbreviated("c"), "    listconfig:     yes\n"));

    // For lsclass the options select, and a class must meet both conditions. The class c has
    // listconfig at yes but was given modconfig above, so it is not listed.
    r = admin({"lsclass", "--listconfig", "yes", "--modconfig", "no"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "monitor\noperator\ntervane\nuser\n");
    // An unknown name gets its error in place, and the names after it are still listed.
    r = admin({"lsclass", "nosuch", "reader"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: class nosuch - name not found\nreader\n");
    r = admin({"lsclass", "-l", "-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: specify only one of --long, --short\n");
}

TEST_F(Classes, RemovedOnlyWhenEmptyAndConfirmed)
{
    // With --nq no question is asked, so the refusal comes from the users in the class and not
    // from an answer. The eight users fill exactly two rows of four, with a space after each name.
    ToolRun r = admin({"rmclass", "--nq", "operator"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: unable to delete non-empty class.\n"
                        "The following users are currently in the operator class:\n"
                        "operator_user_01 operator_user_02 operator_user_03 operator_user_04 \n"
                        "operator_user_05 operator_user_06 operator_user_07 operator_user_08 \n"
                        "\n");
    EXPECT_TRUE(has(admin({"lsclass"}).output, "operator\n"));

    ASSERT_EQ(admin({"mkclass", "c"}).status, 0);
    ASSERT_EQ(admin({"mkclass", "d"}).status, 0);
    // Asked, and the end of the input says no.
    r = admin({"rmclass", "c"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "remove class c? (a, n, q, y, ?) [n]: ")) << r.output;
    EXPECT_TRUE(has(admin({"lsclass", "c"}).output, "c\n"));
    r = admin({"rmclass", "--nq", "c", "d"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    // Both names must be reported missing, which shows that the removal above went past its first
    // name.
    r = admin({"lsclass", "c", "d"});
    EXPECT_EQ(r.output, "Error: class c - name not found\nError: class d - name not found\n");
}

TEST_F(Classes, RenamedInPairs)
{
    ASSERT_EQ(admin({"mkclass", "a"}).status, 0);
    // The count is checked before any renaming. Had the first pair been done at once, a would now
    // be called b and the listing below would fail.
    ToolRun r = admin({"renclass", "a", "b", "c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: an odd number of class names was supplied\n"
                        "       at least one pair of (old, new) names is required.\n");
    EXPECT_EQ(admin({"lsclass", "a"}).output, "a\n");

    // Three pairs: a to b succeeds, nosuch does not exist, and reader cannot take the name admin,
    // which a default class has. A failed pair neither stops the following ones nor undoes the
    // earlier one, but the command ends with status 1.
    r = admin({"renclass", "--nq", "a", "b", "nosuch", "x", "reader", "admin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't rename class nosuch")) << r.output;
    EXPECT_TRUE(has(r.output, "Error:  can't rename class reader")) << r.output;
    EXPECT_EQ(admin({"lsclass", "b", "reader"}).output, "b\nreader\n");
}

} // namespace
