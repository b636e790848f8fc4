// Damaged job bin files and scrambled command lines (fixed seeds): kdexec
// ends with a status of its table, never a crash.
#include "programs/utilities/kdexec/tests/kdexec_fixture.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace
{

using kd_test::Kdexec;

// Starts the base installation as it is, with no objects added. The tests judge a run by its exit
// status alone, since the text depends on where the damage fell.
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
    // A backup with checkpoint data and device resources, a duplication
    // that overwrites its copy (its original is looked up), a restore.
    const struct {
        int type;
        const char *id, *use;
        std::function<void(rj_job *)> fill;
    } jobs[] = {
        {RJ_TYPE_BACKUP, "alice/50", "read",
         [](rj_job *j) {
             auto *bu = static_cast<rj_bu_data *>(j->type_data);
             int err = 0;
             uu__create(&bu->restart_uuid, &err);
             bu->n_restarts = 2;
             uu_uuid host{}, device{};
             uu__create(&host, &err);
             uu__create(&device, &err);
             // One resource with both uuids set and, below, one whose device is the nil uuid, so
             // that the damage falls on records of both forms.
             rj__add_rsrc(&j->resources, 1, RJ_RSRC_DEVICE, 0, &device, &host, nullptr, &err);
             rj__add_rsrc(&j->resources, 1, RJ_RSRC_DEVICE, 0, &uu__nil, &host, nullptr, &err);
         }},
        {RJ_TYPE_DUPLICATION, "alice/51", "overwrite",
         [](rj_job *j) {
             if (j->type_data == nullptr)
                 j->type_data = mm__calloc("DVrj/dp job data", 1, sizeof(rj_dp_data));
             auto *dp = static_cast<rj_dp_data *>(j->type_data);
             dp->volume_oid = 7;
             dp->data_size = 1u << 20;
         }},
        {RJ_TYPE_RESTORE, "alice/52", "read",
         [](rj_job *j) {
             if (j->type_data == nullptr)
                 j->type_data = mm__calloc("DVrj/re job data", 1, sizeof(rj_re_data));
             static_cast<rj_re_data *>(j->type_data)->volset_create = 0x10000000;
         }},
    };
    // The seed repeats the draws, but all jobs share one generator: another file size or number of
    // rounds changes the damage in everything after it.
    std::mt19937 rng(96);
    for (const auto &job : jobs) {
        job_file(job.type, job.id, job.fill);
        const std::string path = job_path;
        std::ifstream in(path, std::ios::binary);
        // Every round starts again from these bytes and writes the file anew, because kdexec may
        // itself rewrite a job's bin file.
        const std::string good((std::istreambuf_iterator<char>(in)), {});
        // The damage below needs this: it changes the first four bytes and takes a remainder by
        // the size less 4, which must not be zero.
        ASSERT_GT(good.size(), 8u) << job.id;
        for (int round = 0; round < 24; ++round) {
            std::string bad = good;
            switch (round % 4) {
            case 0: // a few bytes changed
                // Two draws may hit the same byte, so up to four bytes change.
                for (int i = 0; i < 4; ++i)
                    bad[rng() % bad.size()] = static_cast<char>(rng());
                break;
            case 1: // cut short
                // Leaves from none to all but one of the bytes; an empty file is among the
                // possible results.
                bad.resize(rng() % bad.size());
                break;
            case 2: // the length word lies
                bad[rng() % 4] = static_cast<char>(rng());
                break;
            case 3: // a length word claiming everything, then noise
                // As a little-endian word these bytes are 0x7fffffff, the largest signed 32-bit
                // value. After them come the good file's own bytes from offset 4 on: for a file of
                // 100 bytes, between 0 and 95 of them.
                bad = std::string("\xff\xff\xff\x7f", 4) + bad.substr(4, rng() % (bad.size() - 4));
                break;
            }
            kd_test::write_file(path, bad);
            std::vector<std::string> args = {"-a", "mountvolume", "-j", job.id, "-y", job.use,
                                             "-d", "vdrive1"};
            // Odd rounds are those of kinds 1 and 3, so a restart is asked for only with a
            // shortened file or the huge length.
            if (round % 2) args.push_back("-r");
            const Run r = exec(args);
            EXPECT_TRUE(in_table(r.status))
                << job.id << " round " << round << " status " << r.status << "\n"
                << r.output;
        }
    }
}

TEST_F(KdexecMutation, ScrambledCommandLinesEndWithAStatusOfTheTable)
{
    // Options and values are drawn from one list, so an option may lack its value, take another
    // option for it or come twice. The empty word and the lone dashes are arguments too.
    const std::vector<std::string> words = {
        "-a", "mountvolume", "checkdevice", "unload", "cleanuprestart", "-y", "read", "append",
        "overwrite", "-d", "vdrive1", "vlib", "nosuch", "-c", "1f", "zz", "-j", "0", "alice/60",
        "-f", "(null)", "F", "-v", "VT0001", "-t", "-r", "-h", "--", "-", "", "-V"};
    std::mt19937 rng(9696);
    for (int round = 0; round < 24; ++round) {
        std::vector<std::string> args;
        // One to eight words; the run without arguments is not among them.
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i)
            args.push_back(words[rng() % words.size()]);
        // The quotes keep an empty word visible in the message.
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
