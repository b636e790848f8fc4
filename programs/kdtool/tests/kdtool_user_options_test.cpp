// The user commands' options on tables of command lines, pre-authorisation
// entries and their conflicts, against objects of a scratch installation
// kept in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/objects/user_objects.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_parse_fixture.h"

namespace
{

// Parses in this process against the objects the base fixture provides, such as admins, h1 and u1,
// and gathers what the parser reports in errors, which the tests search for the expected message.
class KdtoolUserOptions : public kd_test::KdtoolParse
{
  protected:
    void SetUp() override
    {
        KdtoolParse::SetUp();
        // A fatal failure in the base SetUp returns only from there, so it has to be looked for
        // here before going on.
        if (HasFatalFailure()) return;
        ASSERT_EQ(go__init(), GO_VERSION);
        int err = 0;
        go__set_prefix("", &err);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: option parsing ends before the base fixture takes its objects
        // away.
        go__term();
        KdtoolParse::TearDown();
    }
    // Parses words (the command first) against table.
    int parse(const go__option *table, std::vector<std::string> words, cvt_user_options *o)
    {
        // words is this call's own copy, which gives the parser writable text. The copy and argv
        // are gone once the call is over, so the record the tests then read must not depend on
        // them.
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        return cvt__parse_user_options(static_cast<int>(argv.size()), argv.data(),
                                       GO_OPTIONS_AFTER_NAMES, table, o);
    }
    // Counts by following next, so a null list gives 0.
    static int entries(const qus_preauth *p)
    {
        int n = 0;
        for (; p; p = p->next)
            ++n;
        return n;
    }
};

TEST_F(KdtoolUserOptions, CommandLines)
{
    // Pairs on either side of a limit: 31 characters pass for a user name and 32 do not; 16 pass
    // for a password and 17 do not.
    const std::string user32(32, 'u'), user31(31, 'u'), pw17(17, 'p'), pw16(16, 'p');
    using Check = std::function<void(const cvt_user_options &)>;
    // A case with a message must be refused; one without must be accepted, and a null check then
    // means that acceptance is all that is tested.
    struct Case {
        const go__option *table;
        // Long options may be shortened: "--pa" is taken as the password option. "--noq" is no
        // prefix of "--nq" and is refused as unknown.
        std::vector<std::string> words;
        const char *message; // null: accepted
        Check check;
    } cases[] = {
        {cvt__mkuser_options,
         {"mkuser", "-p", "pw", "-c", "admins", "--email", "a@b", "-g", "Al", "-U", "al", "-G",
          "staff", "al"},
         nullptr,
         [&](const cvt_user_options &o) {
             EXPECT_STREQ(o.password, "pw");
             // The class name is looked up during the parse, so the record carries the object's
             // uuid and rights beside the name. That is why "nosuch" is already refused at this
             // stage.
             EXPECT_EQ(uu__compare(&o.class_uuid, &admins->uuid), 0);
             EXPECT_EQ(o.class_rights, QCL_RIGHT_MODCONFIG | QCL_RIGHT_MODCATALOG);
             EXPECT_STREQ(o.class_name, "admins");
             EXPECT_STREQ(o.email, "a@b");
             EXPECT_STREQ(o.given_name, "Al");
             EXPECT_STREQ(o.unix_name, "al");
             EXPECT_STREQ(o.unix_group, "staff");
             ASSERT_NE(o.names, nullptr);
             EXPECT_STREQ(o.names->entries[0], "al");
         }},
        {cvt__mkuser_options,
         {"mkuser", "--pa", "", "x"},
         nullptr,
         [](const cvt_user_options &o) { EXPECT_TRUE(o.password_given && o.password_empty); }},
        {cvt__mkuser_options, {"mkuser", "-p", pw16, "x"}, nullptr, nullptr},
        {cvt__mkuser_options, {"mkuser", "-p", pw17, "x"}, "Error: password too long.\n", nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-p", "a", "-p", "b", "x"},
         "Error: only one password may be specified.\n",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-c", "nosuch", "x"},
         "Error: can't fetch object for class \"nosuch\"",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-c", std::string(64, 'c'), "x"},
         "exceeds maximum limit of 63 characters.\n",
         nullptr},
        {cvt__mkuser_options, {"mkuser", "-U", user31, "x"}, nullptr, nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-U", user32, "x"},
         "Error: username \"uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu\" exceeds maximum limit of 31 "
         "characters.\n",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-G", "a", "-G", "b", "x"},
         "Error: multiple --unixgroup specifications are not permitted.\n",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-e", std::string(64, 'e'), "x"},
         "exceeds maximum limit of 63 characters.\n",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-g", std::string(48, 'g'), "x"},
         "exceeds maximum limit of 47 characters.\n",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-N", "yes", "x"},
         nullptr,
         [](const cvt_user_options &o) { EXPECT_TRUE(o.ndmp_user == CVT_YES && o.ndmp_yes); }},
        {cvt__mkuser_options,
         {"mkuser", "-N", "no", "-N", "no", "x"},
         "Error: multiple --ndmpuser specifications are not permitted.\n",
         nullptr},
        {cvt__lsuser_options,
         {"lsuser", "--ndmp"},
         nullptr,
         [](const cvt_user_options &o) { EXPECT_EQ(o.ndmp_user, CVT_YES); }},
        {cvt__lsuser_options,
         {"lsuser", "--long", "--short"},
         "Error: specify only one of --long, --short\n",
         nullptr},
        {cvt__lsuser_options,
         {"lsuser", "-d", "d1,d2", "-d", "d1"},
         nullptr,
         [](const cvt_user_options &o) {
             ASSERT_NE(o.domain_removals, nullptr);
             // Three names are given, d1, d2 and d1 again, and the repeated one is dropped without
             // an error, leaving 2.
             EXPECT_EQ(o.domain_removals->count, 2);
         }},
        {cvt__mkuser_options,
         {"mkuser", "-d", "dom", "x"},
         "Error: Windows account missing\n",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-d", "", "x"},
         "Error: Windows domain and account missing\n",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-d", "a,b,c,d", "x"},
         "Error: --domain arg should be \"domain,account[,password]\n",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-d", std::string(64, 'd') + ",acct,pw", "x"},
         "Error: domain name exceeds maximum of 63 characters.\n",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-d", "dom," + user32 + ",pw", "x"},
         "Error: account name exceeds maximum of 31 characters.\n",
         nullptr},
        {cvt__mkuser_options,
         {"mkuser", "-d", "dom,acct," + pw17, "x"},
         "Error: password is too long\n",
         nullptr},
        {cvt__rmuser_options,
         {"rmuser", "--nq", "x"},
         nullptr,
         [](const cvt_user_options &o) { EXPECT_EQ(o.no_query, 1); }},
        {cvt__rmuser_options, {"rmuser", "--noq", "x"}, "unknown option", nullptr},
        {cvt__mkuser_options, {"mkuser", "--bogus", "x"}, "unknown option", nullptr},
    };
    for (Case &c : cases) {
        // Emptied for each case, or a message left by an earlier one could satisfy the search
        // below.
        errors.clear();
        cvt_user_options o;
        int ok = parse(c.table, c.words, &o);
        std::string line;
        for (const std::string &w : c.words)
            line += w + " ";
        if (c.message) {
            EXPECT_EQ(ok, 0) << line;
            // The message is looked for as a substring, so a case may give just its tail, as those
            // for the 63-character limit do.
            EXPECT_NE(errors.find(c.message), std::string::npos) << line << ": " << errors;
            EXPECT_EQ(o.names, nullptr) << line; // freed on failure
            continue;
        }
        EXPECT_EQ(ok, 1) << line << ": " << errors;
        if (c.check) c.check(o);
        // An accepted record belongs to the caller. A fatal assertion inside a check returns only
        // from the lambda, so the record is still freed here.
        cvt__free_user_options(&o);
    }
}

TEST_F(KdtoolUserOptions, PreauthorisationEntries)
{
    using Check = std::function<void(const cvt_user_options &)>;
    // No table is needed here, unlike in the command-line cases: the entries are all parsed with
    // chuser's options.
    struct Case {
        std::vector<std::string> words;
        const char *message;
        Check check;
    } cases[] = {
        {{"chuser", "-h", "*+quil", "x"},
         nullptr,
         [](const cvt_user_options &o) {
             // The fatal form is needed because the lines after it follow o.preauth, which is null
             // when no entry was made.
             ASSERT_EQ(entries(o.preauth), 1);
             // In "*+quil" the host "*" becomes the nil uuid, while the user and domain left out
             // become the text "*".
             EXPECT_EQ(uu__compare(&o.preauth->host, &uu__nil), 0);
             EXPECT_STREQ(o.preauth->user, "*");
             EXPECT_STREQ(o.preauth->domain, "*");
             EXPECT_EQ(o.preauth->attributes, QUS_PREAUTH_DATABASE);
         }},
        {{"chuser", "-h", "h1:tervane+quil+cmdline", "x"},
         nullptr,
         [this](const cvt_user_options &o) {
             ASSERT_EQ(entries(o.preauth), 1);
             EXPECT_EQ(uu__compare(&o.preauth->host, &h1->uuid), 0);
             EXPECT_STREQ(o.preauth->user, "tervane");
             EXPECT_STREQ(o.preauth->domain, "*");
             // Attributes add up as bits: "+quil" sets the database one and "+cmdline" the
             // command-line one.
             EXPECT_EQ(o.preauth->attributes, QUS_PREAUTH_DATABASE | QUS_PREAUTH_CMDLINE);
         }},
        {{"chuser", "-h", "h1:u:dom+cmdline", "x"},
         nullptr,
         [](const cvt_user_options &o) {
             ASSERT_EQ(entries(o.preauth), 1);
             // With all three parts written, "h1:u:dom", the domain is kept as given instead of
             // becoming "*".
             EXPECT_STREQ(o.preauth->domain, "dom");
             EXPECT_EQ(o.preauth->attributes, QUS_PREAUTH_CMDLINE);
         }},
        {{"chuser", "-h", "+quil", "x"},
         "Error: preauth arg should be \"host[:user[:domain]]+attr[+attr[...]]\"\n",
         nullptr},
        {{"chuser", "-h", "a:b:c:d+quil", "x"},
         "Error: preauth arg should be \"host[:user[:domain]]+attr[+attr[...]]\"\n",
         nullptr},
        {{"chuser", "-h", "h1+foo", "x"},
         "Error: unknown preauthorization attribute - foo\n",
         nullptr},
        {{"chuser", "-h", "h1", "x"},
         "Error: preauth arg requires at least one attribute\n",
         nullptr},
        {{"chuser", "-h", "h1+", "x"},
         "Error: preauth arg requires at least one attribute\n",
         nullptr},
        {{"chuser", "-h", "h1:" + std::string(32, 'u') + "+quil", "x"},
         "Error: username too long\n",
         nullptr},
        {{"chuser", "-h", "h1:u:" + std::string(64, 'd') + "+quil", "x"},
         "Error: domain name too long\n",
         nullptr},
        {{"chuser", "-h", "nohost+quil", "x"}, "Error: nohost is not a valid hostname\n", nullptr},
        {{"chuser", "-h", "*+quil", "-h", "h1+quil", "x"},
         "Error: --preauth may not be specified multiple times\n",
         nullptr},
        {{"chuser", "-h", "*+quil", "-H", "h1+quil", "x"},
         "Error: --preauth may not be specified with either --addpreauth or --rmpreauth\n",
         nullptr},
        {{"chuser", "-X", "h1:u", "-h", "h1+quil", "x"},
         "Error: --preauth may not be specified with either --addpreauth or --rmpreauth\n",
         nullptr},
        {{"chuser", "-H", "", "x"},
         "Error: null preauth specification not allowed with either --addpreauth or "
         "--rmpreauth\n",
         nullptr},
        {{"chuser", "-h", "", "x"},
         nullptr,
         [](const cvt_user_options &o) {
             // An empty argument is accepted for --preauth alone and gives a null list. The flag
             // is what tells this from the option not being used at all.
             EXPECT_TRUE(o.preauth_given);
             EXPECT_EQ(o.preauth, nullptr);
         }},
        {{"chuser", "-H", "h1+quil,*:a+quil", "-H", "h1+cmdline", "-H", "*:b+quil", "x"},
         nullptr,
         [](const cvt_user_options &o) {
             // Four entries are written. "h1+quil" and "h1+cmdline" both mean host h1, user "*",
             // domain "*", so the second counts as a repeat although its attribute differs: 4 - 1
             // = 3.
             EXPECT_EQ(entries(o.add_preauth), 3); // the repeated h1 entry skipped
         }},
        {{"chuser", "-X", "h1:tervane", "x"},
         nullptr,
         [](const cvt_user_options &o) {
             ASSERT_EQ(entries(o.remove_preauth), 1);
             // An entry to remove is named by host, user and domain alone, so it needs no "+attr"
             // part and its attributes stay 0.
             EXPECT_EQ(o.remove_preauth->attributes, 0);
         }},
    };
    for (Case &c : cases) {
        errors.clear();
        cvt_user_options o;
        std::string line;
        for (const std::string &w : c.words)
            line += w + " ";
        int ok = parse(cvt__chuser_options, c.words, &o);
        if (c.message) {
            EXPECT_EQ(ok, 0) << line;
            EXPECT_NE(errors.find(c.message), std::string::npos) << line << ": " << errors;
            // Both lists must be null after a refusal, even if entries were read first: in "-h
            // *+quil -H h1+quil" the first option is valid by itself and only the combination is
            // refused.
            EXPECT_EQ(o.preauth, nullptr);
            EXPECT_EQ(o.add_preauth, nullptr);
            continue;
        }
        EXPECT_EQ(ok, 1) << line << ": " << errors;
        if (c.check) c.check(o);
        cvt__free_user_options(&o);
    }
}

TEST_F(KdtoolUserOptions, AnEntryHeldByAnotherUserIsAConflict)
{
    // u1 holds h1:tervane for the recovery tool.
    auto *held = static_cast<qus_preauth *>(mm__calloc(QUS_PREAUTH_TAG, 1, sizeof(qus_preauth)));
    // The memory comes zeroed, so next is null and this entry is the whole list.
    held->host = h1->uuid;
    std::strcpy(held->user, "tervane");
    std::strcpy(held->domain, "*");
    held->attributes = QUS_PREAUTH_DATABASE;
    // Linked straight into the object held in this process, so the conflict check below finds u1
    // as the holder.
    reinterpret_cast<qus_user *>(u1)->preauth = held;

    // A conflict needs the same host, user and domain. "h1:tervane:dom" differs from the held
    // entry in its domain and "*:tervane" in its host; "*" is compared as a plain value and does
    // not cover h1.
    struct Case {
        const char *spec;
        const char *user;
        int conflict;
    } cases[] = {
        {"h1:tervane+cmdline", "boss", 1}, // attributes do not matter
        {"h1:tervane+quil", "u1", 0},      // its own entry
        {"h1:tervane:dom+quil", "boss", 0}, {"*:tervane+quil", "boss", 0},
        {"h1:Tervane+quil", "", 0}, // exact names
    };
    for (const Case &c : cases) {
        errors.clear();
        cvt_user_options o;
        ASSERT_EQ(parse(cvt__chuser_options, {"chuser", "-H", c.spec, "x"}, &o), 1) << errors;
        // Starts at a value that is neither answer, so a check that never sets it fails the
        // comparison below.
        int conflict = -1;
        // The return value says that the check could be carried out, and is 1 even when a conflict
        // is found; the finding itself comes back through conflict.
        EXPECT_EQ(cvt__check_preauth_conflicts(o.add_preauth, c.user, &conflict), 1) << errors;
        EXPECT_EQ(conflict, c.conflict) << c.spec << " for " << c.user;
        if (c.conflict) {
            // The message names the held entry in full, with "*" for the domain the option left
            // out, and the user who holds it.
            EXPECT_NE(errors.find("Error: preauthorization for (hostname, username, domain): "
                                  "(h1, tervane, *) is already held by user u1.\n"),
                      std::string::npos)
                << errors;
        }
        // Freed only now, because the conflict check reads the add_preauth list that belongs to
        // this record.
        cvt__free_user_options(&o);
    }
    int conflict = -1;
    // With no entries to add there is nothing to compare: the call succeeds and still sets
    // conflict to 0.
    EXPECT_EQ(cvt__check_preauth_conflicts(nullptr, "", &conflict), 1);
    EXPECT_EQ(conflict, 0);
}

} // namespace

namespace
{

// Option values mutated from valid ones (fixed seed): accepted or refused
// with a message, the record freed either way.
TEST_F(KdtoolUserOptions, MutatedValuesAreAnsweredWithoutFault)
{
    // Each seed must keep the shape command, option and value pairs, name, since the choice of the
    // word to mutate below counts on it.
    const std::vector<std::vector<std::string>> seeds = {
        {"chuser", "-h", "h1:tervane+quil+cmdline", "x"},
        {"chuser", "-H", "*:a:b+quil,h1+cmdline", "-X", "h1:u", "x"},
        {"chuser", "-c", "admins", "-e", "a@b", "-N", "yes", "x"},
        {"chuser", "-r", "d1,d2", "-U", "u", "-G", "g", "x"},
    };
    const char alphabet[] = "+:,* \"@ab-";
    // With a fixed seed the rounds repeat exactly from run to run. An added or removed draw
    // changes the values of the rounds after it.
    std::mt19937 rng(1214);
    for (int round = 0; round < 300; ++round) {
        // A copy, so changes do not pile up in the seeds from round to round.
        std::vector<std::string> words = seeds[rng() % seeds.size()];
        const size_t pairs = (words.size() - 2) / 2; // option, value ... name
        // Values stand at the even indexes from 2. The six-word seed has (6 - 2) / 2 = 2 pairs, so
        // index 2 or 4 is picked; the command, the options and the name are never altered.
        std::string &v = words[2 + 2 * (rng() % pairs)];
        // One to three edits are made to the same value.
        for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
            // May equal the length, which is a valid place to insert but not to erase; the erase
            // below is skipped in that case.
            size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
            if (rng() % 2)
                v.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
            else if (at < v.size())
                v.erase(at, 1);
            // About one edit in ten also puts in a run of up to 99 characters, enough to pass the
            // length limits. The position is still valid after an erase, as it was below the old
            // length.
            if (rng() % 10 == 0) v.insert(at, std::string(rng() % 100, 'y'));
        }
        errors.clear();
        cvt_user_options o;
        int ok = parse(cvt__chuser_options, words, &o);
        if (ok) {
            cvt__free_user_options(&o);
        } else {
            // A refusal has to say something and leave no names behind; the record is not freed
            // again here.
            EXPECT_FALSE(errors.empty()) << v;
            EXPECT_EQ(o.names, nullptr);
        }
    }
}

} // namespace
