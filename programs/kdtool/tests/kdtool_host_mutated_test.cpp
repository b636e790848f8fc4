// Mutated host command lines (fixed seed) typed into the real kdtool
// against the real kdserviced: every one is answered, never with a fault,
// and a refused one-shot command ends with status 1 after its message.
// The lines keep --nocomm, so that no mutated name is looked up or
// contacted.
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

class MutatedHostCommands : public kd_test::ServedDomain
{
};

const std::vector<std::vector<std::string>> kSeeds = {
    {"mkhost", "--nocomm", "-r", "m,c", "--ip", "10.0.0.1,hosta1", "-k", "2048", "-l", "aes256",
     "-e", "required", "-g", "1 week", "-w", "A=1", "-y", "B=2", "newh"},
    {"mkhost", "--nocomm", "-a", "ndmp", "-u", "root", "-p", "secret", "-A", "md5", "-n", "10000",
     "-v", "4", "-S", "4", "-B", "dump", "nas2"},
    {"chhost", "--nocomm", "-R", "a", "-I", "10.0.0.2", "-W", "C=3", "-x", "A", "-c", "0", "newh"},
    {"chhost", "--nocomm", "-u", "", "-D", "-P", "10.9.9.9", "-E", "m", "-d", "sys", "nas1"},
    {"rmhost", "--nocomm", "--nq", "newh", "nas2"},
    {"renhost", "--nocomm", "--nq", "nas1", "nas3", "nas3", "nas1"},
    {"revhost", "--nq", "nas2"},
    {"updatehost", "-f", "-r", "nas1"},
};

std::vector<std::string> mutate(std::mt19937 &rng)
{
    return kd_test::mutated_words(rng, kSeeds, "-+:,=.yno\t\x01\x7f", 600, "--nocomm");
}

TEST_F(MutatedHostCommands, AnsweredWithoutFault)
{
    ASSERT_EQ(admin({"mkhost", "--nocomm", "-a", "ndmp", "nas1"}).status, 0);
    std::mt19937 rng(115);
    std::string input;
    for (int i = 0; i < 150; ++i)
        input += kd_test::quoted_line(mutate(rng)) + "\n";
    ToolRun r = admin({}, input);
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    EXPECT_FALSE(has(r.output, "Internal error")) << r.output;
    EXPECT_FALSE(has(r.output, "runtime error")) << r.output;

    for (int i = 0; i < 12; ++i) {
        const std::vector<std::string> words = mutate(rng);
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
