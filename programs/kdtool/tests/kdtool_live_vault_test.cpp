// Vaulting of a barcoded volume through the scheduler, as an administrator
// does it: a rotation policy that sends the family's written volumes from
// the library to an offsite location, `vault` (the real kdmediamgr's scan
// makes the media movement job), then `runjob --now --mediamovement`, which
// the scheduler admits and launches on the real kdmediamgr: the volume the
// backup wrote is exported to the library's import/export element.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_live_backups.h"
#include "programs/kdtool/tests/support/kdtool_live_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class LiveVault : public kd_test::LiveBackups
{
  protected:
    void prepare_domain() override
    {
        LiveDomain::prepare_domain();
        if (HasFatalFailure()) return;
        ASSERT_EQ(symlink(KDMEDIAMGR_PROGRAM, (inst.root + "/bin/kdmediamgr").c_str()), 0);
    }

    // The one job id the text reports after mark, empty when none.
    static std::string id_after(const std::string &text, const std::string &mark)
    {
        const size_t at = text.find(mark);
        if (at == std::string::npos) return std::string();
        const size_t from = at + mark.size();
        return text.substr(from, text.find('\n', from) - from);
    }
};

TEST_F(LiveVault, AVaultOfABarcodedVolumeThroughTheSchedulerExportsIt)
{
    backup("full");
    if (HasFatalFailure()) return;
    const std::vector<std::vector<std::string>> lines = {
        {"mkloc", "offsite"},
        {"mkrot", "--rule", std::string(kLibrary) + ":lastwrite:1seconds offsite:arrival:forever",
         "rot1"},
        {"chmf", "--rotationpolicy", "rot1", kFamily},
    };
    for (const std::vector<std::string> &words : lines) {
        ToolRun r = admin(words);
        ASSERT_EQ(r.status, 0) << words[0] << ": " << r.output << logs();
    }
    // A wait on the clock: the rule moves a volume a second after its last
    // write.
    sleep(2);
    ToolRun scan = admin({"vault"});
    const std::vector<std::string> scans = submitted(scan.output);
    ASSERT_EQ(scans.size(), 1u) << scan.output << logs();
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(scans[0], &state, &ran)) << logs();
    const std::string scanned = job_transcript(ran);
    ASSERT_EQ(state, "succeeded") << scanned << logs();
    const std::string move = id_after(scanned, "Media movement request 1 submitted; job id is ");
    ASSERT_FALSE(move.empty()) << scanned;
    EXPECT_FALSE(has(scanned, "Media movement request 2")) << scanned;

    ToolRun run = admin({"runjob", "--now", "--mediamovement", move});
    ASSERT_EQ(run.status, 0) << run.output << logs();
    // The scheduler finds the volume by its id and launches the move, which
    // puts the tape the backup wrote in the import/export element and then
    // waits for an operator to take it out.
    EXPECT_TRUE(kd_test::until_files_change(
        {inst.db + "/xcr"},
        [&] { return has(job_transcript(move), "Exported volume VT0001 to iee\n"); },
        std::chrono::seconds(120)))
        << admin({"lsjob", "--long", move}).output << job_transcript(move) << logs();
}

} // namespace
