// Mutated backup, job and transcript command lines (fixed seed) typed into
// the real kdtool against the real kdserviced and kdscheduled: every one is
// answered with a message and a status, never with a fault.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_scheduler_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class MutatedJobs : public kd_test::SchedulerDomain
{
};

std::vector<std::vector<std::string>> seeds(const std::string &job)
{
    return {
        {"backup", "-D", "ds", "-a", "12:00", "-l", "incr", "-f", "tf", "-p", "3", "-x", "2weeks",
         "-r", "@localhost"},
        {"backup", "-D", "ds", "-e", "transient", "-P", "secret", "-L", "aes256", "-d", "-s", "-q"},
        {"backup", "-D", "ds", "--pr", "5", "--prio", "5", "-G", "--expirerequest", "forever"},
        {"lsbackup", "-l", "1", "2"},
        {"lsbackup", "-H", "-s", "3"},
        {"rmbackup", "1", "--all", "2"},
        {"catxcr", "-l", "debug1", "-m", "-t", "3", "-N", job},
        {"catxcr", "-s", "2", "-h", "4", "-N", job, job},
        {"rpyjob", "-r", "yes", job},
        {"runjob", "-p", "7", "-v", job},
        {"runjob", "-n", "-d", "drive0", "-a", job},
        {"canceljob", "-v", "admin/999", job + ".1"},
        {"rmjob", "--nq", "-k", "-q", "admin/999"},
    };
}

std::vector<std::string> mutate(std::mt19937 &rng, const std::vector<std::vector<std::string>> &s)
{
    static const char alphabet[] = "-+:,*@/ab=yno19.\t\x01\x7f";
    std::vector<std::string> words = s[rng() % s.size()];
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
            w.insert(at, std::string(rng() % 1500, 'x'));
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

TEST_F(MutatedJobs, AnsweredWithoutFault)
{
    await_scheduler();
    if (HasFatalFailure()) return;
    ASSERT_EQ(admin({"mkmf", "tf", "-r", "2weeks"}).status, 0);
    const std::string job = pending_job();
    ASSERT_FALSE(job.empty());
    write_transcript(job, "[5100000001]one\n[7000000002]half\n[7100000002]two\n" +
                              std::string(3000, 'z') + "\n[A100000003]Go on? \n[5100000004]three\n");
    const auto s = seeds(job);
    std::mt19937 rng(123);
    std::string input;
    int lines = 0;
    while (lines < 250) {
        // rmjob asks for confirmation: its answers would be the next lines.
        const std::vector<std::string> words = mutate(rng, s);
        if (words[0] == "rmjob") continue;
        input += line_of(words) + "\n";
        ++lines;
    }
    input += "quit --force\n";
    ToolRun r = admin({}, input);
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    EXPECT_FALSE(has(r.output, "Internal error")) << r.output;
    EXPECT_FALSE(has(r.output, "runtime error")) << r.output;
    EXPECT_FALSE(has(r.output, "Sanitizer")) << r.output;
    // Every line was read and answered.
    int prompts = 0;
    for (size_t at = r.output.find("kd> "); at != std::string::npos; at = r.output.find("kd> ", at + 1))
        ++prompts;
    EXPECT_GE(prompts, 251) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
    for (int i = 0; i < 10; ++i) {
        const std::vector<std::string> words = mutate(rng, s);
        ToolRun one = admin(words);
        EXPECT_TRUE(one.status == 0 || one.status == 1) << line_of(words) << one.output;
        EXPECT_FALSE(has(one.output, "Internal error")) << one.output;
        if (one.status == 1) {
            EXPECT_FALSE(one.output.empty()) << line_of(words);
        }
    }
}

} // namespace
