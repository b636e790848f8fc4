// Mutated class and user command lines (fixed seed) typed into the real
// kdtool against the real kdserviced: every one is answered, never with a
// fault, and a refused one-shot command ends with status 1 after its
// message.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class MutatedCommands : public kd_test::ServedDomain
{
  protected:
    std::vector<std::string> init_options() override { return {"--createtervaneuser"}; }
};

const std::vector<std::vector<std::string>> kSeeds = {
    {"mkclass", "-L", "yes", "-b", "privileged", "-F", "all", "newc"},
    {"chclass", "--modconfig", "no", "-O", "class", "operator"},
    {"lsclass", "-l", "-a", "--listconfig", "yes"},
    {"rmclass", "--nq", "reader", "newc"},
    {"renclass", "--nq", "newc", "newd"},
    {"mkuser", "bob", "--class", "user", "--password", "secret1", "--preauth", "*:bob+quil",
     "--domain", "d,acct,pw", "-e", "a@b"},
    {"chuser", "bob", "--adddomain", "d,x,pw1", "--rmpreauth", "*:bob", "--givenname", "Bob"},
    {"lsuser", "-l", "--class", "user", "--domain", "d"},
    {"rmuser", "--nq", "bob"},
    {"renuser", "--nq", "bob", "bob2"},
};

std::vector<std::string> mutate(std::mt19937 &rng)
{
    static const char alphabet[] = "-+:,*@ab=yno\t\x01\x7f";
    std::vector<std::string> words = kSeeds[rng() % kSeeds.size()];
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
        std::string &w = words[1 + rng() % (words.size() - 1)];
        const size_t at = w.empty() ? 0 : rng() % (w.size() + 1);
        switch (rng() % 4) {
        case 0:
            w.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
            break;
        case 1:
            if (at < w.size()) w.erase(at, 1);
            break;
        case 2:
            w.insert(at, std::string(rng() % 400, 'x'));
            break;
        default:
            w.clear();
            break;
        }
    }
    return words;
}

std::string line_of(const std::vector<std::string> &words)
{
    // Quoted, so that emptied and blank-holding words stay words.
    std::string line;
    for (const std::string &w : words) {
        std::string q;
        for (char c : w)
            q += c == '"' || c == '&' ? std::string("&") + c : std::string(1, c);
        line += (line.empty() ? "" : " ") + std::string("\"") + q + "\"";
    }
    return line;
}

TEST_F(MutatedCommands, AnsweredWithoutFault)
{
    std::mt19937 rng(114);
    // One session of many lines: it reaches the end of its input.
    std::string input;
    for (int i = 0; i < 150; ++i)
        input += line_of(mutate(rng)) + "\n";
    ToolRun r = admin({}, input);
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    EXPECT_FALSE(has(r.output, "Internal error")) << r.output;
    EXPECT_FALSE(has(r.output, "runtime error")) << r.output;

    // One command per run: a refusal is a message and status 1.
    for (int i = 0; i < 12; ++i) {
        const std::vector<std::string> words = mutate(rng);
        ToolRun one = admin(words);
        EXPECT_TRUE(one.status == 0 || one.status == 1) << line_of(words) << one.output;
        if (one.status == 1) {
            EXPECT_FALSE(one.output.empty()) << line_of(words);
        }
        EXPECT_FALSE(has(one.output, "Internal error")) << one.output;
    }
}

} // namespace
