// Mutated class and user command lines (fixed seed) typed into the real
// kdtool against the real kdserviced: every one is answered, never with a
// fault, and a refused one-shot command ends with status 1 after its
// message.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_mutated_words.h"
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

const std::vector<std::vector<std::string>> kUserMutatedSeeds = {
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

std::vector<std::string> mutate_user_mutated(std::mt19937 &rng)
{
    return kd_test::mutated_words(rng, kUserMutatedSeeds, "-+:,*@ab=yno\t\x01\x7f", 400);
}

TEST_F(MutatedCommands, AnsweredWithoutFault)
{
    std::mt19937 rng(114);
    // One session of many lines: it reaches the end of its input.
    std::string input;
    for (int i = 0; i < 150; ++i)
        input += kd_test::quoted_line(mutate_user_mutated(rng)) + "\n";
    ToolRun r = admin({}, input);
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    EXPECT_FALSE(has(r.output, "Internal error")) << r.output;
    EXPECT_FALSE(has(r.output, "runtime error")) << r.output;

    // One command per run: a refusal is a message and status 1.
    for (int i = 0; i < 12; ++i) {
        const std::vector<std::string> words = mutate_user_mutated(rng);
        ToolRun one = admin(words);
        EXPECT_TRUE(one.status == 0 || one.status == 1)
            << kd_test::quoted_line(words) << one.output;
        if (one.status == 1) {
            EXPECT_FALSE(one.output.empty()) << kd_test::quoted_line(words);
        }
        EXPECT_FALSE(has(one.output, "Internal error")) << one.output;
    }
}

} // namespace
