// The user commands by kdtool's real command line against the real
// kdserviced serving a domain kdtool --initnewdomain made (with its tervane
// user): users made, changed by themselves and by admin, listed with and
// without listconfig, removed and renamed.
#include <gtest/gtest.h>

#include <string>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"
#include "programs/kdtool/tests/support/kdtool_terminal.h"

namespace
{

using kd_test::has;
using kd_test::run_kdtool;
using kd_test::ToolRun;

// Fixture for the user commands. Each test runs kdtool against its own domain through admin(),
// which logs in as admin, or as(), which takes a name and password. What one command stores is
// checked by later ones, often lsuser or id, so the order of commands inside a test matters.
class Users : public kd_test::ServedDomain
{
  protected:
    // Adds the user tervane beside admin. The listings count on both names, and the
    // preauthorization conflicts count on tervane's entry for any host, user and domain.
    std::vector<std::string> init_options() override { return {"--createtervaneuser"}; }

    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // without bob.
    void make_bob()
    {
        ToolRun r = admin({"mkuser", "bob", "--class", "user", "--password", "secret1"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
};

// A domain whose security policy asks for passwords of 8 characters.
class UsersWithLongPasswords : public Users
{
  protected:
    // With this minimum make_bob() can't be used: its password "secret1" has 7 characters, one too
    // few.
    void prepare_domain() override { add_policy("security", "min user password length: 8"); }
};

TEST_F(Users, MadeUserLogsInWithItsClass)
{
    make_bob();
    ToolRun r = as("bob", "secret1", {"id", "-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "user: bob, class: user\n");

    // bob exists by now, which the duplicate-name row needs. A message may be just the opening of
    // what kdtool prints, as in the rows that end without a newline, so it is searched for in the
    // output and not compared whole.
    struct {
        std::vector<std::string> words;
        std::string message;
    } refused[] = {
        {{"mkuser", "--class", "user"}, "Error: a user name to make is required.\n"},
        {{"mkuser", "x", "y", "--class", "user"},
         "Error: only one user may be created at a time.\n"},
        {{"mkuser", "x"}, "Error: a user class must be specified.\n"},
        {{"mkuser", "x", "--class", "nosuch"}, "Error: can't fetch object for class \"nosuch\""},
        {{"mkuser", "bob", "--class", "user"}, "Error: can't make user bob"},
        // tervane holds the any-host, any-user, any-domain entry already.
        {{"mkuser", "x", "--class", "user", "--preauth", "*+quil"},
         "Error: preauthorization for (hostname, username, domain): (*, *, *) is already held "
         "by user tervane.\n"},
    };
    for (const auto &c : refused) {
        r = admin(c.words);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(has(r.output, c.message)) << r.output;
    }
    // The exact list shows that no refused command left an x or y behind.
    EXPECT_EQ(admin({"lsuser", "--short"}).output, "admin\nbob\ntervane\n");
    for (const char *word : {"mkus", "chuser", "lsuser", "rmuser", "renu"})
        EXPECT_TRUE(has(admin({"help", word}).output, "Usage: ")) << word;
}

TEST_F(UsersWithLongPasswords, ShortPasswordsAreRefused)
{
    // The first pass gives no password at all, which is refused with the same message as the 3
    // characters of "abc". The vectors are spelled out because a bare {} has no type the loop
    // could deduce.
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-p", "abc"}}) {
        std::vector<std::string> words{"mkuser", "bob", "--class", "user"};
        words.insert(words.end(), extra.begin(), extra.end());
        ToolRun r = admin(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "Error: passwords must be at least 8 characters in length.\n");
    }
    // Exactly 8 characters, the smallest length the policy lets through.
    ASSERT_EQ(admin({"mkuser", "bob", "--class", "user", "-p", "eightchr"}).status, 0);
    ToolRun r = admin({"chuser", "bob", "-p", "short"});
    EXPECT_EQ(r.status, 1);
    // The old password still logs bob in, so the refused change stored nothing.
    EXPECT_EQ(as("bob", "eightchr", {"id"}).output, "bob\n");
    EXPECT_EQ(admin({"lsuser", "-s"}).output, "admin\nbob\ntervane\n");
}

TEST_F(Users, ModselfChangesOnlyOwnPasswordAndName)
{
    make_bob();
    ToolRun r = as("bob", "secret1", {"chuser", "bob", "-p", "secret2", "-g", "Bob Bee"});
    ASSERT_EQ(r.status, 0) << r.output;
    // First bob's own fields outside his rights, then admin's name and password: the two fields he
    // may change for himself are refused for someone else.
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"chuser", "bob", "--email", "b@example.org"},
          std::vector<std::string>{"chuser", "bob", "-U", "bobby"},
          std::vector<std::string>{"chuser", "admin", "-g", "Boss"},
          std::vector<std::string>{"chuser", "admin", "-p", "taken"}}) {
        // Logging in with secret2 also proves the password change above; a failed login would give
        // another message than the one about rights.
        r = as("bob", "secret2", words);
        EXPECT_EQ(r.status, 1) << words[2];
        EXPECT_EQ(r.output, "Error: no rights to perform operation.\n");
    }
    r = as("bob", "secret1", {"id"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: login incorrect.\n")) << r.output;
    // Read back as admin: the given name was stored, while the refused changes left bob's UNIX
    // name and e-mail and admin's given name as they were.
    r = admin({"lsuser", "-l", "bob", "admin"});
    EXPECT_TRUE(
        has(r.output, "    Given name:             Bob Bee\n    UNIX name:              [none]\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "    Email address:          [none]\n")) << r.output;
    EXPECT_TRUE(has(r.output, "admin:\n    Password:               (set)\n    User class:         "
                              "    admin\n    Given name:             [none]\n    UNIX name:   "
                              "           root\n"))
        << r.output;
    EXPECT_EQ(admin({"id"}).output, "admin\n");
}

TEST_F(Users, RevokingOwnAdministrationIsAsked)
{
    make_bob();
    // The question needs someone to answer it, so this run gets a terminal in place of admin(),
    // and the login has to be spelled out in the arguments.
    kd_test::ToolTerminal t;
    ASSERT_TRUE(t.start(KDTOOL_PROGRAM,
                        {"-u", "admin", "-p", "pw", "chuser", "admin", "--class", "operator"},
                        env));
    ASSERT_TRUE(t.wait_for("Are you really sure you want to revoke")) << t.screen();
    ASSERT_TRUE(t.wait_for("your own administrative privileges (y, n) [n]?: ")) << t.screen();
    // Typed only once the whole prompt has shown. Declining ends the command with status 0, and
    // the listing after it still has admin in class admin.
    ASSERT_TRUE(t.type("n\n"));
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
    EXPECT_TRUE(has(admin({"lsuser", "admin"}).output, "admin            admin\n"));

    // Another user's class: no question.
    ToolRun r = admin({"chuser", "bob", "--class", "operator"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(admin({"lsuser", "bob"}).output, "bob              operator\n");
}

TEST_F(Users, DomainsAndPreauthorisationsEdited)
{
    make_bob();
    // The steps run in order on the same bob, each building on what the ones before it stored. The
    // message is the whole expected output, so an empty one means the command must stay silent.
    // Warnings leave status 0; only the conflict with tervane gives 1.
    struct {
        std::vector<std::string> words;
        int status;
        std::string message;
    } steps[] = {
        {{"chuser", "bob", "--adddomain", "d,x,pw1"}, 0, ""},
        {{"chuser", "bob", "--adddomain", "d,y,pw2"}, 0, ""},
        {{"chuser", "bob", "--adddomain", "*,z,pw3"}, 0, ""},
        {{"chuser", "bob", "--rmdomain", "nosuch"},
         0,
         "Warning: user bob not registered for domain nosuch\n"},
        {{"chuser", "bob", "--preauth", "*:bob+cmdline"}, 0, ""},
        // The user's own entry again: no conflict, still one entry.
        {{"chuser", "bob", "--addpreauth", "*:bob+cmdline"}, 0, ""},
        {{"chuser", "bob", "--addpreauth", "*+quil"},
         1,
         "Error: preauthorization for (hostname, username, domain): (*, *, *) is already held "
         "by user tervane.\n"},
        {{"chuser", "bob", "--rmpreauth", "*:nobody"},
         0,
         "Warning: user bob is not preauthorized for (hostname, username, domain): (*, nobody, "
         "*)\n"},
    };
    for (const auto &s : steps) {
        ToolRun r = admin(s.words);
        EXPECT_EQ(r.status, s.status) << s.words[3] << ": " << r.output;
        EXPECT_EQ(r.output, s.message) << s.words[3];
    }
    // Traced from the steps: d,x is stored, then d,y replaces it since both are for domain d, and
    // *,z is listed as [all]. Hence "d y" is shown and "d x" is not.
    ToolRun r = admin({"lsuser", "--long", "bob"});
    EXPECT_TRUE(has(r.output, "    Windows domain/acct:    d y\n"
                              "    Windows domain/acct:    [all] z\n"
                              "    NDMP server user:       no\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, " d x\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    Preauthorized access:\n"
                              "        Hostname:           [all]\n"
                              "        Username:           bob\n"
                              "        Windows domain:     [all]\n"
                              "        QUIL enabled:       no\n"
                              "        Cmdline enabled:    yes\n"))
        << r.output;
    // First and last find agree only if the heading occurs once, so adding the same entry twice
    // kept one.
    EXPECT_EQ(r.output.find("Preauthorized access:"), r.output.rfind("Preauthorized access:"));

    // Selections.
    ASSERT_EQ(admin({"chuser", "bob", "-N", "yes"}).status, 0);
    EXPECT_EQ(admin({"lsuser", "--ndmpuser"}).output, "bob              user\n");
    EXPECT_EQ(admin({"lsuser", "--domain", "d"}).output, "bob              user\n");
    EXPECT_EQ(admin({"lsuser", "--class", "admin"}).output, "admin            admin\n");
    // An unknown name sets status 1 but doesn't stop the listing of the name after it.
    r = admin({"lsuser", "nosuch", "bob"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: user nosuch - name not found\nbob              user\n");
}

TEST_F(Users, ListingWithoutListconfigShowsOnlySelf)
{
    ASSERT_EQ(admin({"mkuser", "carl", "--class", "reader", "-p", "carlpw"}).status, 0);
    ToolRun r = as("carl", "carlpw", {"lsuser"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Warning: listing curtailed due to insufficient rights\n"
                        "carl             reader\n");
    // Listing everyone is curtailed with status 0, but naming another user outright is an error.
    r = as("carl", "carlpw", {"lsuser", "admin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: no right to perform operation\n");
    r = as("carl", "carlpw", {"lsuser", "-l", "carl"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.output, "carl:\n    Password:               (set)\n    User class:       "
                              "      reader\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "    Preauthorized access:   [none]\n")) << r.output;
}

TEST_F(Users, RemovedAndRenamed)
{
    make_bob();
    ToolRun r = admin({"rmuser", "admin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: can't remove your own user (\"admin\").\n");
    r = admin({"rmuser", "bob"});
    EXPECT_TRUE(has(r.output, "remove user bob? (a, n, q, y, ?) [n]: ")) << r.output;
    // The failure on nosuch sets the status, yet bob, named before it, is gone from the short
    // list.
    r = admin({"rmuser", "--nq", "bob", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error:  can't remove user nosuch")) << r.output;
    EXPECT_EQ(admin({"lsuser", "-s"}).output, "admin\ntervane\n");

    // a and b make one pair and c is left without a new name.
    r = admin({"renuser", "a", "b", "c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: an odd number of user names was supplied\n"
                        "       at least one pair of (old, new) names is required.\n");
    // The session goes on under the new name.
    r = admin({"renuser", "--nq", "admin", "root2", ";", "id"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The semicolon puts both commands into one session, so id runs after the rename but under the
    // login made as admin.
    EXPECT_TRUE(has(r.output, "Output of command: id \n\nroot2\n")) << r.output;
    // Password and class follow the user to the new name.
    EXPECT_EQ(as("root2", "pw", {"id", "-l"}).output, "user: root2, class: admin\n");
}

} // namespace
