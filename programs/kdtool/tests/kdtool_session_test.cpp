// Session variables and the built-in commands: the variable table by direct
// calls, and set, show, unset, id, help, dump, check, logout, quit and exit
// by kdtool's real command line against the real kdserviced.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::run_kdtool;
using kd_test::ToolRun;

// Searches the whole output, which holds the echoed prompts and commands as well as the answers.
bool has_session(const ToolRun &r, const std::string &text)
{
    return r.output.find(text) != std::string::npos;
}

// The table is laid out in groups: a primary row comes first, and the aliases after it share its
// number. A new variable has to keep that order and raise the count checked here.
TEST(KdtoolVariableTable, EveryNameFindsItsPrimaryRowWhateverItsCase)
{
    int count = 0;
    const cvt_variable *t = cvt__variable_table(&count);
    ASSERT_EQ(count, 45);
    std::set<std::string> names;
    // Holds the latest primary row seen. It starts at -1, so a table that begins with an alias
    // fails at the ASSERT before it is used as an index.
    int primary = -1;
    for (int i = 0; i < count; ++i) {
        if (t[i].primary) primary = i;
        ASSERT_GE(primary, 0) << t[i].name;
        EXPECT_EQ(t[i].number, t[primary].number) << t[i].name;
        // insert reports false for a name already in the set, so no name can belong to two rows.
        EXPECT_TRUE(names.insert(t[i].name).second) << t[i].name;
        std::string upper(t[i].name);
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // An alias gives the index of its primary row and not of its own.
        EXPECT_EQ(cvt__var_index(upper.c_str()), primary) << t[i].name;
    }
    EXPECT_STREQ(cvt__var_primary_name("W"), "width");
    EXPECT_STREQ(cvt__var_primary_name("nF"), "numberformat");
    // A name the table does not know is returned unchanged.
    EXPECT_STREQ(cvt__var_primary_name("myvar"), "myvar");
    // The match is on the whole name, so one extra letter is enough to miss.
    EXPECT_EQ(cvt__var_index("widths"), -1);
}

TEST(KdtoolVariableTable, SettersSteerTheSessionAndUnsetRestoresTheDefaults)
{
    auto &s = kd::cvt::session();
    // The session object is shared by the whole process, so it is put back to its defaults before
    // the test relies on them.
    s = kd::cvt::Session{};
    int err = 0;
    // "stored" is the text expected back from the table, and the two functions look at the session
    // field that the setter should have changed. "lev" has no field to look at here, so its
    // functions just return true.
    struct Case {
        const char *name, *value, *stored;
        std::function<bool()> set, unset;
    } cases[] = {
        {"W", "100", "100", [&] { return s.output_width == 100; },
         [&] { return s.output_width == 80; }},
        {"nw", "40", "40", [&] { return s.name_width == 40; }, [&] { return s.name_width == 18; }},
        {"NF", "pr", "precise", [&] { return s.number_format == CVT_NUMBERS_PRECISE; },
         [&] { return s.number_format == CVT_NUMBERS_UNSET; }},
        {"esc", "%", "%", [&] { return s.escape == '%'; }, [&] { return s.escape == '&'; }},
        {"verbose", "on", "on", [&] { return s.verbose; }, [&] { return !s.verbose; }},
        {"lev", "incr", "incr", [] { return true; }, [] { return true; }},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(cvt__set_var(c.name, c.value, 0, &err)) << c.name;
        // The value is set by alias but read back under the primary name, which shows that the
        // alias was resolved when storing.
        const char *primary = cvt__var_primary_name(c.name);
        ASSERT_NE(cvt__get_var(primary), nullptr) << c.name;
        // The stored text can differ from the typed one: "pr" is completed to "precise".
        EXPECT_STREQ(cvt__get_var(primary), c.stored) << c.name;
        EXPECT_TRUE(c.set()) << c.name;
        EXPECT_TRUE(cvt__unset_var(c.name, 0)) << c.name;
        EXPECT_EQ(cvt__get_var(primary), nullptr) << c.name;
        // Unsetting has two effects: the stored text goes away, and the session field returns to
        // its default, such as 80 for the width.
        EXPECT_TRUE(c.unset()) << c.name;
    }
    // Raw sets skip the setters; other names are kept as typed.
    ASSERT_TRUE(cvt__set_var("width", "5", 1, &err));
    // The raw set stores "5" without the range check, and the width in use stays at 80.
    EXPECT_EQ(s.output_width, 80);
    ASSERT_TRUE(cvt__set_var("MyVar", nullptr, 0, &err));
    // A null value is stored as an empty text, which differs from a variable that is not set.
    EXPECT_STREQ(cvt__get_var("MyVar"), "");
    // Unlike the table's names, a name of the user's own is matched with its case.
    EXPECT_EQ(cvt__get_var("myvar"), nullptr);
    cvt__unset_all_vars();
    EXPECT_TRUE(s.variables.empty());
}

// A domain with the help file in place, and a way to run commands logged in as one user.
class KdtoolSession : public kd_test::KdtoolDomain
{
  protected:
    void SetUp() override
    {
        KdtoolDomain::SetUp();
        if (HasFatalFailure()) return;
        // The help commands read their texts from the installation's help directory, so the real
        // help file is copied there.
        mkdir((inst.root + "/help").c_str(), 0755);
        kd_test::write_file(inst.root + "/help/kdtoolhelp.msg",
                            kd_test::read_file(KDTOOL_HELP_FILE));
    }
    // Puts the login before the command. An empty command makes kdtool read the input as a
    // session.
    ToolRun as_boss(const std::vector<std::string> &command, const std::string &input = "")
    {
        std::vector<std::string> args{"-u", "boss", "-p", "bosspw"};
        args.insert(args.end(), command.begin(), command.end());
        return run_kdtool(args, input);
    }
};

TEST_F(KdtoolSession, VariablesAreSetShownAndUnset)
{
    // One character more than the limit of 1023, so the length is refused before the number is
    // judged.
    const std::string wide(1024, '9');
    // The lines run in one session and depend on each other: a refused set must leave the earlier
    // value for the next show, and a changed escape character applies to the lines after it.
    ToolRun r = as_boss({}, "set W 100\n"
                            "show w\n"
                            "set width 79\n"
                            "set width 1x\n"
                            "show width\n"
                            "unset width\n"
                            "show width\n"
                            "set nf pr\n"
                            "show nf\n"
                            "set myvar\n"
                            "show myvar\n"
                            "unset myvar\n"
                            "show myvar\n"
                            "set width " +
                                wide +
                                "\n"
                                "set cd x\n"
                                "unset cd\n"
                                "show\n"
                                "set host nosuch\n"
                                "show host\n"
                                "set escape ab\n"
                                "set escape 1\n"
                                "set vol a& b\n"
                                "show vol\n"
                                "set escape %\n"
                                "set vol c% d\n"
                                "show vol\n"
                                "set vol e& f\n");
    EXPECT_EQ(r.status, 0) << r.output; // the end of the input ends the session
    EXPECT_TRUE(has_session(r, "width          100\n")) << r.output;
    // 79 is one below the smallest width allowed.
    EXPECT_TRUE(has_session(r, "Error: range for variable \"width\" is 80 to 4176.\n")) << r.output;
    EXPECT_TRUE(has_session(r, "Error: decimal value required for variable \"width\".\n"))
        << r.output;
    // The refused values kept 100; unset removed it.
    EXPECT_EQ(r.output.find("width          1x"), std::string::npos) << r.output;
    // The texts are matched together with their prompts, which ties the answer to this show and
    // not to an earlier one.
    EXPECT_TRUE(has_session(r, "kd> unset width\nkd> show width\nwidth          (not set)\n"))
        << r.output;
    EXPECT_TRUE(has_session(r, "numberformat   precise\n")) << r.output;
    EXPECT_TRUE(has_session(r, "kd> show myvar\nmyvar          \n")) << r.output;
    EXPECT_TRUE(has_session(r, "myvar          (not set)\n")) << r.output;
    EXPECT_TRUE(has_session(r, "Error: The value \"" + wide +
                                   "\" exceeds maximum limit of 1023 characters.\n"))
        << r.output;
    const std::string read_only =
        "Error: this variable is read-only; use the \"cd\" command to set it.\n";
    EXPECT_TRUE(has_session(r, "kd> set cd x\n" + read_only)) << r.output;
    EXPECT_TRUE(has_session(r, "kd> unset cd\n" + read_only)) << r.output;
    // show registers the host data: host is this host's name; the raw
    // start-up variables are listed in name order.
    EXPECT_TRUE(has_session(r, "browsemode     catalog\nescape         &\nhost           admin\n"))
        << r.output;
    EXPECT_TRUE(has_session(r, "Error: can't set host to nosuch\n")) << r.output;
    // The refused host left the old value in place.
    EXPECT_TRUE(has_session(r, "kd> show host\nhost           admin\n")) << r.output;
    EXPECT_TRUE(has_session(r, "kd> set escape ab\nError: a single, non-alphanumeric character is "
                               "required.\nkd> set escape 1\nError: a single, non-alphanumeric "
                               "character is required.\n"))
        << r.output;
    // The escape character before the blank joins "a" and "b" into one value and is itself
    // dropped.
    EXPECT_TRUE(has_session(r, "volume         a b\n")) << r.output;
    EXPECT_TRUE(has_session(r, "volume         c d\n")) << r.output;
    // By now "%" is the escape character, so "&" is an ordinary letter. The line has three words
    // after set, one too many.
    EXPECT_TRUE(has_session(r, "kd> set vol e& f\nError: name or name/value required.\n"))
        << r.output;
}

// A bad value for a known variable prints an error but ends with status 0, while a wrong number of
// words, an unknown help topic or an unknown option ends with 1.
TEST_F(KdtoolSession, OneShotStatuses)
{
    // Long enough that the help command refuses the topic as a line too long, before it can report
    // an unknown one.
    const std::string topic(1024, 't');
    struct Case {
        std::vector<std::string> command;
        int status;
        const char *line;
    } cases[] = {
        {{"set", "a", "b", "c"}, 1, "Error: name or name/value required.\n"},
        {{"set", "errors", "medium"}, 0, "Error: bad value for variable errors, \"medium\".\n"},
        {{"set", "verbose", "maybe"},
         0,
         "Error: incorrect truth value for variable \"verbose\".\n"},
        {{"set", "level", "13"}, 0, "Error: invalid backup level, \"13\".\n"},
        {{"set", "nw", "0"}, 0, "Error: range for variable \"namewidth\" is 1 to 4092.\n"},
        {{"id"}, 0, "boss\n"},
        {{"id", "-l"}, 0, "user: boss, class: admins\n"},
        {{"id", "--long"}, 0, "user: boss, class: admins\n"},
        {{"help"}, 0, "kdtool commands are typed one per line"},
        {{"?", "lsh"}, 0, "Usage: lshost [--long"},
        {{"help", "help", "set"}, 0, "Usage: set [name [value]]"},
        {{"help", "<host>"}, 0, "host: a computer of the administrative domain"},
        {{"help", "nosuch"}, 1, "Error: no help is available for \"nosuch\".\n"},
        {{"help", "<nosuch>"}, 1, "Error: no help is available for \"<nosuch>\".\n"},
        {{"help", topic},
         1,
         "Error: help for the specified topic(s) can't be displayed - line too long\n"},
        {{"dump", "x"}, 1, "I don't know how to dump \"x\"\n"},
        {{"check", "x"}, 1, "I don't know how to check \"x\"\n"},
        {{"check", "mm"}, 0, ""},
        {{"quit"}, 0, ""},
        {{"exit", "--force"}, 0, ""},
        {{"quit", "--bogus"}, 1, "bogus"},
    };
    for (const Case &c : cases) {
        ToolRun r = as_boss(c.command);
        EXPECT_EQ(r.status, c.status) << c.command[0] << ' ' << r.output;
        // For cases with an empty line the status alone is tested.
        EXPECT_TRUE(has_session(r, c.line)) << c.command[0] << ": " << r.output;
    }
}

TEST_F(KdtoolSession, QuitLogoutAndExitEndTheSession)
{
    // Covers the full names, a short form and the options. The "id -l" that follows must not be
    // reached.
    for (const char *end : {"quit\n", "quit -n\n", "exit --force\n", "ex -f\n", "logout\n"}) {
        ToolRun r = as_boss({}, std::string("id\n") + end + "id -l\n");
        EXPECT_EQ(r.status, 0) << end << r.output;
        EXPECT_TRUE(has_session(r, "kd> id\nboss\n")) << end << r.output;
        // A line that is read is echoed after its prompt, so the missing echo shows that the
        // session ended before it.
        EXPECT_FALSE(has_session(r, "kd> id -l")) << end << r.output;
    }
    // The logout also forgot the saved login: the next run asks again.
    ToolRun r = run_kdtool({"id"});
    // No user is given here, so the run succeeds only with a saved login. With none left it asks,
    // finds no input and fails.
    EXPECT_TRUE(has_session(r, "login: ")) << r.output;
    EXPECT_NE(r.status, 0) << r.output;
}

TEST_F(KdtoolSession, AnIdentityWithoutHostObjectEndsTheProgram)
{
    // The identity file now names a host the domain does not know.
    cvu_host_id id{};
    int err = 0;
    ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
    // Flipping bits with a constant other than zero is sure to give a different uuid, whatever the
    // old one was.
    id.host.time_low ^= 0x5a5a5a5a;
    ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
    // The contents belong to the caller after the read and are released once the changed identity
    // is written.
    cvu__free_host_id_contents(&id);
    ToolRun r = as_boss({}, "show\nid\n");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has_session(r, "Error: can't fetch this host's information")) << r.output;
    // The show needs the host's data and fails, and that ends the whole session, so the prompt for
    // "id" never comes.
    EXPECT_FALSE(has_session(r, "kd> id")) << r.output;
}

// An NDMP server's and an index daemon's replies are waited for as long as
// their own settings say; a value that is not a count of seconds up to a
// day keeps the default.
TEST(KdtoolReplyDeadlines, EachKindOfServerHasItsOwnSetting)
{
    // The default is 60 seconds for both. "0" and "x" fall back to it, and so does "86401", one
    // more than a day, while "86400" is still taken and gives 86400000 ms.
    struct Case {
        const char *ndmp, *index; // null: unset
        int ndmp_ms, index_ms;
    } cases[] = {
        {"5", nullptr, 5000, 60000}, {nullptr, "7", 60000, 7000},         {"2", "30", 2000, 30000},
        {"0", "x", 60000, 60000},    {"86401", "86400", 60000, 86400000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ndmp ? c.ndmp : "-") + " " + (c.index ? c.index : "-"));
        // Both variables are written before either is read, so a mix-up between the two settings
        // would show. A null value has to be unset, because the environment keeps what the
        // previous case put there.
        for (const auto &[name, value] : {std::pair{CVT_NDMP_TIMEOUT_SETTING, c.ndmp},
                                          std::pair{CVT_INDEX_TIMEOUT_SETTING, c.index}}) {
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        EXPECT_EQ(kd::cvt::reply_deadline_ms(CVT_NDMP_TIMEOUT_SETTING, CVT_NDMP_TIMEOUT_DEFAULT),
                  c.ndmp_ms);
        EXPECT_EQ(kd::cvt::reply_deadline_ms(CVT_INDEX_TIMEOUT_SETTING, CVT_INDEX_TIMEOUT_DEFAULT),
                  c.index_ms);
    }
}

TEST(KdtoolInvocationHelp, HelpRunsTheHelpCommandAndExitsZero)
{
    kd_test::ScratchDir dir;
    // The registry path lies in an empty scratch directory and does not exist, so the help has to
    // work without a domain or a login.
    ToolRun r = run_kdtool({"--help"}, "", {"KDREGISTRY=" + dir.path() + "/none"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_session(r, "help")) << r.output;
}

} // namespace
