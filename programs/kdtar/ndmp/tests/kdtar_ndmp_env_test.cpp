// The environment lists as a data service receives them.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/kdtar/ndmp/kdtar_ndmp.h"

namespace
{

// Calls the functions that build environment lists and compares the resulting names and values,
// including their order and repeats. The fixture owns the list under test and frees it after each
// test, while warnings are collected in g_out_env by a print hook. Exclusion patterns are written
// as short texts and turned into the linked nodes the functions expect.
std::string g_out_env;

void capture_env(int, const char *format, va_list args)
{
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_env += buf;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the pairs in list order and keeps duplicates, so a comparison also covers sequence. Each
// value must be non-null, since a string cannot be built from a null pointer.
Pairs pairs_of(const np_env *list)
{
    Pairs out;
    for (; list != nullptr; list = list->next) out.emplace_back(list->name, list->value);
    return out;
}

// Exclusions built from a table; a leading '=' marks a path exclusion.
struct Exclusions {
    explicit Exclusions(const std::vector<std::string> &patterns)
    {
        texts = patterns;
        // The nodes get their final number before any address is taken, because growing the vector
        // later would move them and break the next pointers.
        nodes.resize(texts.size());
        for (size_t i = 0; i < texts.size(); i++) {
            nodes[i].anywhere = texts[i][0] != '=';
            if (!nodes[i].anywhere) texts[i].erase(0, 1);
            // The pattern points into the string held in texts, so it is taken after the mark was
            // removed: =/vol/t/p becomes /vol/t/p with anywhere at 0. The object must outlive each
            // use of its nodes.
            nodes[i].pattern = texts[i].data();
            nodes[i].next = i + 1 < texts.size() ? &nodes[i + 1] : nullptr;
        }
    }
    const qtar_exclusion *head() const { return nodes.empty() ? nullptr : &nodes[0]; }
    std::vector<std::string> texts;
    std::vector<qtar_exclusion> nodes;
};

class Env : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cvtermio_set_vprintf_func(capture_env);
        g_out_env.clear();
        // One test sets this variable and does not remove it, so it is cleared here for the tests
        // after it.
        unsetenv("KDTARNOEXCHECK");
    }
    void TearDown() override
    {
        np__free_env_list(&list);
        cvtermio_set_vprintf_func(nullptr);
    }
    // Returns the EXCLUDE value for the patterns. The variable is expected even without patterns,
    // then with an empty value. The result is copied into a string, because the next call frees
    // the list it was found in.
    std::string exclude(const std::vector<std::string> &patterns)
    {
        Exclusions x(patterns);
        qtarndmp_tree_entry e{};
        e.path = "/vol/t";
        e.exclusions = x.head();
        np__free_env_list(&list);
        EXPECT_EQ(qtarndmp__exclusions(&e, &list), 1);
        const char *v = nullptr;
        EXPECT_EQ(np__find_env(list, "EXCLUDE", &v), 1);
        return v != nullptr ? v : "(none)";
    }
    np_env *list = nullptr;
};

TEST_F(Env, ExcludeListTakesOnlyWhatNetAppCanApply)
{
    struct Case {
        std::vector<std::string> patterns;
        const char *sent;
        const char *warning; // empty: none
    } cases[] = {
        {{}, "", ""},
        {{"a,b"}, "a\\,b", ""},
        {{"*/x", "./y"}, "x,y", ""},
        {{"*x", "x*", "*"}, "*x,x*,*", ""},
        {{"a*b", "c"}, "c", "makes illegal use of wildcards"},
        {{"a/b"}, "", "a multi-level exclusion, a/b"},
        {{"=/vol/t/p"}, "", "a path exclusion, /vol/t/p, was specified for the tree /vol/t"},
    };
    for (const Case &c : cases) {
        g_out_env.clear();
        EXPECT_EQ(exclude(c.patterns), c.sent) << c.sent;
        if (*c.warning == '\0')
            EXPECT_EQ(g_out_env, "") << c.sent;
        else
            EXPECT_NE(g_out_env.find(c.warning), std::string::npos) << g_out_env;
    }
    // With the variable set, the patterns refused above are all sent as they are. The p has lost
    // its mark in the helper.
    setenv("KDTARNOEXCHECK", "", 1);
    EXPECT_EQ(exclude({"a*b", "a/b", "=p"}), "a*b,a/b,p");
}

TEST_F(Env, ExcludeListStopsAtThirtyTwoNamesOrItsLength)
{
    std::vector<std::string> names;
    // The names run from n0 to n32, so n31 is the thirty-second and last one sent, and n32 is the
    // first in excess.
    for (int i = 0; i < 33; i++) names.push_back("n" + std::to_string(i));
    std::string sent = exclude(names);
    EXPECT_EQ(sent.substr(sent.rfind(',') + 1), "n31");
    EXPECT_NE(g_out_env.find("too many exclusions were specified for the path /vol/t.\n"),
              std::string::npos);
    EXPECT_NE(g_out_env.find("Ignoring the excess, beginning with n32.\n"), std::string::npos);

    // The list plus a new name plus 2 may reach 3070: a second name of 1534
    // just fits, a third of one character no more.
    g_out_env.clear();
    // The second name gives 1534 + 1534 + 2 = 3070 and is taken, which leaves a list of 3069
    // characters with its comma. One more character would need 3069 + 1 + 2 = 3072.
    std::string big(1534, 'x');
    EXPECT_TRUE(exclude({big, big, "y"}) == big + "," + big);
    EXPECT_NE(g_out_env.find("beginning with y"), std::string::npos);
}

TEST_F(Env, TreeGroupKeepsItsOrderAndRepeats)
{
    Exclusions x({"a", "=b"});
    const char *atts[] = {"A1", "A2"};
    const char *voli[] = {"V1", "V2"};
    qtarndmp_tree_entry e{};
    e.path = "/home";
    e.level = 3;
    e.exclusions = x.head();
    e.attributes = atts;
    e.attribute_count = 2;
    e.cud = "cud";
    e.position_len = 4;
    // This inode needs more than 32 bits, so a shortened value would show up as 2.
    e.inode = 0x100000002ull;
    e.prefix = "pre";
    e.flags = QTARNDMP_TREE_CROSSRMT | QTARNDMP_TREE_FOUND | QTARNDMP_TREE_IS_LAST;
    e.volume_info = voli;
    e.volume_info_count = 2;
    ASSERT_EQ(qtarndmp__tree_env(&e, &list), 1);
    // The second call must append a complete second group. Names such as ATT and VOLI repeat even
    // within one group, so nothing may be merged by name.
    ASSERT_EQ(qtarndmp__tree_env(&e, &list), 1);
    const Pairs one = {{"BEGINTREE", "1"}, {"NAME", "/home"}, {"EXCNAM", "a"}, {"EXCANY", "1"},
                       {"EXCNAM", "b"},    {"ATT", "A1"},      {"ATT", "A2"},    {"CUD", "cud"},
                       {"POSLEN", "4"},    {"INODE", "4294967298"}, {"PREFIX", "pre"}, {"BLEVEL", "3"},
                       {"FOUND", "1"},     {"IS_LAST", "1"},   {"CROSSRMT", "1"}, {"EX2KTYPE", ""},
                       {"VOLI", "V1"},     {"VOLI", "V2"}};
    Pairs both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(pairs_of(list), both);
}

TEST_F(Env, HostThenPolicyVariablesSortedWithPolicyWinning)
{
    np_env *host = nullptr, *policy = nullptr;
    // ZED is added first to show the sorting, and HIST twice to show that the later value counts.
    // That value, n, also turns the history flag off.
    np__add_env_dupok(&host, "ZED", "h");
    np__add_env_dupok(&host, "HIST", "Y");
    np__add_env_dupok(&host, "HIST", "n");
    np__add_env_dupok(&host, "TYPE", "dump");
    np__add_env_dupok(&policy, "ZED", "p");
    int history = 1;
    ASSERT_EQ(qtarndmp__host_env(&list, "fs1", host, 0, policy, &history), 1);
    EXPECT_EQ(pairs_of(list), (Pairs{{"HIST", "n"}, {"TYPE", "dump"}, {"ZED", "p"}}));
    EXPECT_EQ(history, 0);

    // Unreadable host data: warned, the policy still applies, history untouched.
    np__free_env_list(&list);
    // The first call cleared the flag, so it is set again. With the host data refused, its HIST
    // value must not reach the flag.
    history = 1;
    ASSERT_EQ(qtarndmp__host_env(&list, "fs1", host, 2, policy, &history), 1);
    EXPECT_EQ(pairs_of(list), (Pairs{{"ZED", "p"}}));
    EXPECT_EQ(history, 1);
    EXPECT_NE(g_out_env.find("can't read client host-specific NDMP environment data\n"),
              std::string::npos);
    EXPECT_NE(g_out_env.find("         for fs1 - "), std::string::npos);
    np__free_env_list(&host);
    np__free_env_list(&policy);
}

} // namespace
