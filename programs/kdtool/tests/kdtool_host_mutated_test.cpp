// Mutated host command lines (fixed seed) typed into the real kdtool
// against the real kdserviced: every one is answered, never with a fault,
// and a refused one-shot command ends with status 1 after its message.
// The lines keep --nocomm, so that no mutated name is looked up or
// contacted.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
    static const char alphabet[] = "-+:,=.yno\t\x01\x7f";
    std::vector<std::string> words = kSeeds[rng() % kSeeds.size()];
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
        std::string &w = words[1 + rng() % (words.size() - 1)];
        if (w == "--nocomm") continue;
        const size_t at = w.empty() ? 0 : rng() % (w.size() + 1);
        switch (rng() % 4) {
        case 0:
            w.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
            break;
        case 1:
            if (at < w.size()) w.erase(at, 1);
            break;
        case 2:
            w.insert(at, std::string(rng() % 600, 'x'));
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
    std::string line;
    for (const std::string &w : words) {
        std::string q;
        for (char c : w)
            q += c == '"' || c == '&' ? std::string("&") + c : std::string(1, c);
        line += (line.empty() ? "" : " ") + std::string("\"") + q + "\"";
    }
    return line;
}

TEST_F(MutatedHostCommands, AnsweredWithoutFault)
{
    ASSERT_EQ(admin({"mkhost", "--nocomm", "-a", "ndmp", "nas1"}).status, 0);
    std::mt19937 rng(115);
    std::string input;
    for (int i = 0; i < 150; ++i)
        input += line_of(mutate(rng)) + "\n";
    ToolRun r = admin({}, input);
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    EXPECT_FALSE(has(r.output, "Internal error")) << r.output;
    EXPECT_FALSE(has(r.output, "runtime error")) << r.output;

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
