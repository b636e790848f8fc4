// Mutated policy values, dataset texts and day specifiers (fixed seeds)
// against the real kdtool and kdserviced: each gives a message and a
// status, nothing crashes, and a refused value leaves its class file as it
// was.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Each test takes valid-looking seed texts, passes them through mutate_settings_mutated and hands
// the result to kdtool as a setp value, a dataset file for chkds or a quoted day specifier in a
// scripted session. The generators start from constants, so a run repeats the same inputs as long
// as the draws keep their order; an added draw or a reordered seed changes the inputs after it.
// crashed() judges how the process ended, and the tests themselves then compare messages, statuses
// and stored files.
std::string mutate_settings_mutated(std::mt19937 &rng, std::string text,
                                    const std::string &alphabet)
{
    // One to four edits are made. They may cancel out or do nothing, so the result can equal the
    // seed and callers must also accept success.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the length: for "none" it runs from 0 to 4, where 4 appends on
        // insert and is skipped by erase and replace.
        const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
        case 0:
            text.insert(at, 1, c);
            break;
        case 1:
            if (at < text.size()) text.erase(at, 1);
            break;
        default:
            if (at < text.size()) text[at] = c;
            break;
        }
    }
    return text;
}

bool crashed(const ToolRun &r)
{
    // Only 0 and 1 count as orderly ends. A sanitizer report in the output counts as a crash
    // whatever the status.
    return r.status < 0 || r.status > 1 || has(r.output, "AddressSanitizer") ||
           has(r.output, "runtime error");
}

class SettingsMutated : public kd_test::ServedDomain
{
  protected:
    std::string file(const std::string &relative)
    {
        // A missing file reads as empty, so a class file that was absent before a refused command
        // must still be absent or empty after it.
        const std::string path = inst.admin + "/" + relative;
        return kd_test::exists(path) ? kd_test::read_file(path) : "";
    }
};

TEST_F(SettingsMutated, PolicyValuesGiveAMessageAndAStatus)
{
    const struct {
        const char *policy, *cls, *seed;
    } seeds[] = {
        {"devices/errorrate", "devices", "none"},
        {"media/blockingfactor", "media", "128"},
        {"scheduler/pollfrequency", "scheduler", "30minutes"},
        {"operations/progressupdatefrequency", "operations", "1minute"},
        {"index/earliestindexcleanuptime", "index", "23:00"},
        {"media/barcodesrequired", "media", "yes"},
        {"backupencryption/rekeyfrequency", "backupencryption", "1month"},
        {"operations/fullbackupcheckpointfrequency", "operations", "8GB"},
        {"ndmp/authenticationtype", "ndmp", "negotiated"},
        {"security/certkeysize", "security", "1024"},
    };
    std::mt19937 rng(127);
    const std::string alphabet = "0123456789:-aeimnoGBs \t";
    for (int round = 0; round < 40; ++round) {
        // Forty rounds over ten seeds use each policy four times, with other edits each time
        // because the generator has moved on.
        const auto &s = seeds[round % (sizeof seeds / sizeof *seeds)];
        const std::string value = mutate_settings_mutated(rng, s.seed, alphabet);
        // Read before the command runs, and compared only on refusal, since an accepted value may
        // rewrite the file.
        const std::string before = file(std::string("config/default/") + s.cls);
        ToolRun r = admin({"setp", s.policy, value});
        ASSERT_FALSE(crashed(r)) << s.policy << " [" << value << "] " << r.output;
        if (r.status != 0) {
            EXPECT_TRUE(has(r.output, "Error: ")) << s.policy << " [" << value << "]";
            EXPECT_EQ(file(std::string("config/default/") + s.cls), before)
                << s.policy << " [" << value << "]";
        }
    }
}

TEST_F(SettingsMutated, DatasetTextsAndDaySpecifiersGiveAMessageAndAStatus)
{
    const std::string dir = inst.admin + "/config/dataset";
    ASSERT_EQ(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, true);
    const std::string seed = "dataset m {\ninclude host alpha {\n    include path /etc\n"
                             "    exclude name *.o\n}\ninclude optional dataset other\n}\n";
    std::mt19937 rng(1127);
    const std::string alphabet = "{}\"' \n\\#/.*abc";
    // One chkds command gets all sixty names, so the single status 1 below stands for the whole
    // batch.
    std::vector<std::string> words{"chkds"};
    for (int i = 0; i < 60; ++i) {
        const std::string name = "m" + std::to_string(i);
        kd_test::write_file(dir + "/" + name, mutate_settings_mutated(rng, seed, alphabet));
        words.push_back(name);
    }
    ToolRun r = admin(words);
    ASSERT_FALSE(crashed(r)) << r.output;
    EXPECT_EQ(r.status, 1) << r.output;

    const char *days[] = {"mon-fri", "sat,sun", "2004/02/29", "12/25", "daily", "weekdays"};
    const std::string day_alphabet = "0123456789/-, motuwehfrsadily";
    std::string script;
    for (int i = 0; i < 120; ++i) {
        const std::string d = mutate_settings_mutated(rng, days[i % 6], day_alphabet);
        // Six day texts against five commands: the counts share no factor, so 120 rounds pair each
        // text with each command four times.
        const char *command[] = {"setbw -t 08:00-09:00", "addbw -t 10:00-11:00", "rmbw", "lsbw",
                                 "setdw -t none"};
        // The specifier may hold blanks and is quoted; the alphabet has neither quote nor newline,
        // so each command stays on its own line.
        script += std::string(command[i % 5]) + " \"" + d + "\"\n";
    }
    r = admin({}, script);
    ASSERT_FALSE(crashed(r)) << r.output;
    // Whatever was refused, the window policy still reads back.
    r = admin({"lsbw"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Warning: reading backup window list")) << r.output;
}

} // namespace
