// Mutated location, media family, rotation and duplication policy command
// lines (fixed seed) typed into the real kdtool against the real
// kdserviced: every one is answered, never with a fault, and a refused
// one-shot command changes no location.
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

using MutatedLocations = kd_test::ServedDomain;

// Builds damaged command lines from a table of seeds and runs them in two ways: 300 lines as the
// input of one kdtool session, then 12 as separate commands with the long location listing taken
// around each. One generator feeds both parts, so the words of the second part depend on how much
// the first part drew. The seeds share names such as v, w, mf, rp and dp, so a later line can meet
// an object that an earlier one made, renamed or removed.
const std::vector<std::vector<std::string>> kLocationMutatedSeeds = {
    {"mkloc", "v", "-n", "imftp", "-R", "2days", "-I", "C1", "-m", "x@y,admin", "-c", "note"},
    {"chloc", "v", "-a", "z@w", "-r", "x@y", "-R", "forever", "-n", "none", "-I", ""},
    {"chloc", "v", "Media_Recycle_Bin", "-c", "", "-m", "admin"},
    {"lsloc", "-l", "v", "Media_Recycle_Bin"},
    {"renloc", "--nq", "v", "w"},
    {"rmloc", "--nq", "w", "v"},
    {"mkmf", "mf", "-r", "2weeks", "-w", "1day", "-A", "-s", "12", "-c", "x", "-d"},
    {"chmf", "mf", "-C", "-a", "-R", "", "-D", "", "-f", "QUIL-DEFAULT", "-u"},
    {"lsmf", "-l", "mf"},
    {"rmmf", "--nq", "mf"},
    {"mkrot", "rp", "-u", "*:firstwrite:1week v:arrival:2days", "-c", "c"},
    {"chrot", "rp", "-A", "Media_Recycle_Bin:expiration", "-p", "2"},
    {"lsrot", "-l", "rp"},
    {"mkdup", "dp", "-e", "lastwrite:1day", "-u", "mf:1", "-m", "no", "-r", "*"},
    {"chdup", "dp", "-h", "mf:2", "-R", "@localhost", "-S", "x@y"},
    {"lsdup", "-l", "dp"},
};

std::vector<std::string> mutate_location_mutated(std::mt19937 &rng)
{
    return kd_test::mutated_words(rng, kLocationMutatedSeeds, "-+:,*@ab=yno1\t\x01\x7f", 400);
}

TEST_F(MutatedLocations, AnsweredWithoutFaultAndRefusalsChangeNothing)
{
    // The constant makes the generator start alike on each run. Changing the seed table, the
    // mutation characters or the loop count shifts what is drawn after that point.
    std::mt19937 rng(120);
    std::string input;
    for (int i = 0; i < 300; ++i)
        input += kd_test::quoted_line(mutate_location_mutated(rng)) + "\n";
    ToolRun r = admin({}, input);
    // A failure shows only the last 4000 characters of the session. The size is tested first
    // because it is unsigned, and subtracting 4000 from a shorter output would wrap round.
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    EXPECT_FALSE(has(r.output, "Internal error")) << r.output;
    EXPECT_FALSE(has(r.output, "runtime error")) << r.output;

    // "v" may be left by the session; either way it is there now.
    admin(kLocationMutatedSeeds[0]);
    // The mkloc before this is not checked, since it is refused when the session left a "v"
    // behind. The listing decides.
    ASSERT_TRUE(has(admin({"lsloc", "-s", "v"}).output, "v\n"));
    for (int i = 0; i < 12; ++i) {
        const std::vector<std::string> words = mutate_location_mutated(rng);
        // The listing is taken anew in each round, because an accepted command of an earlier round
        // may have changed it.
        const std::string before = admin({"lsloc", "-l"}).output;
        ToolRun one = admin(words);
        EXPECT_TRUE(one.status == 0 || one.status == 1)
            << kd_test::quoted_line(words) << one.output;
        EXPECT_FALSE(has(one.output, "Internal error")) << one.output;
        // Only a refusal promises an unchanged listing. A mutated line that is still valid may
        // make, change or remove a location.
        if (one.status == 1) {
            EXPECT_FALSE(one.output.empty()) << kd_test::quoted_line(words);
            EXPECT_EQ(admin({"lsloc", "-l"}).output, before)
                << kd_test::quoted_line(words) << one.output;
        }
    }
}

} // namespace
