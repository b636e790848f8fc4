// Mutated schedule, storage selector and summary command lines (fixed seed)
// typed into the real kdtool against the real kdserviced: every one is
// answered with a message and a status, never with a fault, and a refused
// one-shot command stores nothing.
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

using MutatedSchedules = kd_test::ServedDomain;

// One well-formed line for each schedule, selector and summary command, two of them for mksched,
// chsched and lsssel. The names recur between lines: mksched makes "a", rensched turns "a" into
// "b", rmsched takes "b". A mutated line can therefore meet an object that an earlier one stored.
const std::vector<std::vector<std::string>> kScheduleMutatedSeeds = {
    {"mksched", "-d",     "mon", "-d", "first friday", "-t", "1:00", "-l", "incr", "-f", "tf",
     "-x",      "2weeks", "-p",  "3",  "-e",           "no", "-c",   "c",  "a"},
    {"mksched", "-Y", "vault", "-L", "vault1", "-d", "day 3 each quarter", "-Z", "v"},
    {"chsched", "-a", "-d", "tue", "-t", "2:00", "-E", "@h1", "-S", "tf", "a"},
    {"chsched", "-h", "1", "-d", "2024/02/29", "-m", "2", "-T", "@h1", "-U", "tf", "a", "v"},
    {"lssched", "-l", "-c", "24/2", "-t", "1,2", "-Y", "b,v", "a", "v"},
    {"rensched", "--nq", "a", "b"},
    {"rmsched", "--nq", "b", "v"},
    {"mkssel", "-f", "tf", "-h", "h1",    "-c", "full,incr", "-d", "x,y", "-i",
     "1",      "-n", "2",  "-e", "swenc", "-w", "2 hours",   "-r", "@h1", "s"},
    {"chssel", "-C", "logs", "-F", "incr", "-D", "z", "-E", "x", "-H", "*", "-R", "@h1", "-S",
     "@h1", "s"},
    {"lsssel", "-c", "full", "-d", "x", "-h", "h1", "-n", "2", "s"},
    {"lsssel", "-l", "s"},
    {"renssel", "--nq", "s", "t"},
    {"rmssel", "--nq", "t", "s"},
    {"mksum", "-d", "mon-fri", "-t", "6:00", "--since", "yesterday 6:00", "-m", "a@b,admin", "-h",
     "h1", "-B", "yes", "-D", "no", "-O", "c", "m"},
    {"chsum", "-a", "x@y", "-r", "a@b", "-H", "h1", "-K", "h1", "-c", "3days", "-C", "yes", "m"},
    {"lssum", "-l", "m"},
    {"rensum", "--nq", "m", "n"},
    {"rmsum", "--nq", "n", "m"},
};

std::vector<std::string> mutate_schedule_mutated(std::mt19937 &rng)
{
    // The characters include separators found in the seeds, such as "-", ":", ",", "@" and "/",
    // and also a tab and two control characters.
    return kd_test::mutated_words(rng, kScheduleMutatedSeeds, "-+:,*@/ab=yno19\t\x01\x7f", 1100);
}

TEST_F(MutatedSchedules, AnsweredWithoutFaultAndRefusalsStoreNothing)
{
    // The seeds name "tf", "vault1" and "h1". Without these objects many lines would be refused
    // for an unknown name before their other options counted.
    for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{
             {"mkmf", "tf", "-r", "2weeks"}, {"mkloc", "vault1"}, {"mkhost", "--nocomm", "h1"}})
        ASSERT_EQ(admin(words).status, 0) << words[0];
    // The session lines and the one-shot commands draw from this one engine, so changing the 300
    // below also changes the twelve later commands.
    std::mt19937 rng(128);
    std::string input;
    for (int i = 0; i < 300; ++i)
        input += kd_test::quoted_line(mutate_schedule_mutated(rng)) + "\n";
    // With no command given, the lines are read as one session, whose status stays 0 although
    // single lines are refused.
    ToolRun r = admin({}, input);
    // Just the last 4000 characters are printed. The size test keeps the unsigned subtraction from
    // wrapping on shorter output.
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    EXPECT_FALSE(has(r.output, "Internal error")) << r.output;
    EXPECT_FALSE(has(r.output, "runtime error")) << r.output;

    // A snapshot of all three kinds of object in long form, so a change to a single field shows as
    // well as a new name.
    auto stored = [&] {
        return admin({"lssched", "-l"}).output + admin({"lsssel", "-l"}).output +
               admin({"lssum", "-l"}).output;
    };
    for (int i = 0; i < 12; ++i) {
        const std::vector<std::string> words = mutate_schedule_mutated(rng);
        // Taken anew in each round, because an accepted command may have changed the store.
        const std::string before = stored();
        ToolRun one = admin(words);
        EXPECT_TRUE(one.status == 0 || one.status == 1)
            << kd_test::quoted_line(words) << one.output;
        EXPECT_FALSE(has(one.output, "Internal error")) << one.output;
        if (one.status == 1) {
            EXPECT_FALSE(one.output.empty()) << kd_test::quoted_line(words);
            // An accepted command may store something, so the snapshots are compared after a
            // refusal alone.
            EXPECT_EQ(stored(), before) << kd_test::quoted_line(words) << one.output;
        }
    }
}

} // namespace
