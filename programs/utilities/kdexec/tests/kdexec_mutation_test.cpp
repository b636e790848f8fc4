// Damaged job bin files and scrambled command lines (fixed seeds): kdexec
// ends with a status of its table, never a crash.
#include "programs/utilities/kdexec/tests/kdexec_fixture.h"

#include <fstream>
#include <iterator>
#include <random>

namespace
{

using kd_test::Kdexec;

class KdexecMutation : public Kdexec
{
  protected:
    void SetUp() override
    {
        Kdexec::SetUp();
        if (HasFatalFailure()) return;
        start();
    }
};

TEST_F(KdexecMutation, DamagedJobBinFilesEndWithAStatusOfTheTable)
{
    job_file(RJ_TYPE_BACKUP, "alice/50", [](rj_job *j) {
        auto *bu = static_cast<rj_bu_data *>(j->type_data);
        int err = 0;
        uu__create(&bu->restart_uuid, &err);
        bu->n_restarts = 2;
        uu_uuid host{}, device{};
        uu__create(&host, &err);
        uu__create(&device, &err);
        rj__add_rsrc(&j->resources, 1, RJ_RSRC_DEVICE, 0, &device, &host, nullptr, &err);
        rj__add_rsrc(&j->resources, 1, RJ_RSRC_DEVICE, 0, &uu__nil, &host, nullptr, &err);
    });
    const std::string path = job_path;
    std::ifstream in(path, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(good.size(), 8u);
    std::mt19937 rng(96);
    for (int round = 0; round < 24; ++round) {
        std::string bad = good;
        switch (round % 4) {
        case 0: // a few bytes changed
            for (int i = 0; i < 4; ++i)
                bad[rng() % bad.size()] = static_cast<char>(rng());
            break;
        case 1: // cut short
            bad.resize(rng() % bad.size());
            break;
        case 2: // the length word lies
            bad[rng() % 4] = static_cast<char>(rng());
            break;
        case 3: // a length word claiming everything, then noise
            bad = std::string("\xff\xff\xff\x7f", 4) + bad.substr(4, rng() % (bad.size() - 4));
            break;
        }
        kd_test::write_file(path, bad);
        std::vector<std::string> args = {"-a", "mountvolume", "-j", "alice/50", "-y", "read",
                                         "-d", "vdrive1"};
        if (round % 2) args.push_back("-r");
        const Run r = exec(args);
        EXPECT_TRUE(in_table(r.status)) << "round " << round << " status " << r.status << "\n"
                                        << r.output;
    }
}

TEST_F(KdexecMutation, ScrambledCommandLinesEndWithAStatusOfTheTable)
{
    const std::vector<std::string> words = {
        "-a", "mountvolume", "checkdevice", "unload", "cleanuprestart", "-y", "read", "append",
        "overwrite", "-d", "vdrive1", "vlib", "nosuch", "-c", "1f", "zz", "-j", "0", "alice/60",
        "-f", "(null)", "F", "-v", "VT0001", "-t", "-r", "-h", "--", "-", "", "-V"};
    std::mt19937 rng(9696);
    for (int round = 0; round < 24; ++round) {
        std::vector<std::string> args;
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i)
            args.push_back(words[rng() % words.size()]);
        std::string line;
        for (const auto &a : args)
            line += "'" + a + "' ";
        const Run r = exec(args);
        // The option parser's own refusal is 1.
        EXPECT_TRUE(in_table(r.status) || r.status == 1) << line << " status " << r.status << "\n"
                                                         << r.output;
    }
}

} // namespace
