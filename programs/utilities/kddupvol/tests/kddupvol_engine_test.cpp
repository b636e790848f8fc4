// The local copy engine in this process, on the fixture's drives: a block
// size found by the first short read of each tape file, and a plain file
// as the output, which ends the copy at the first filemark.
#include "programs/utilities/kddupvol/tests/kddupvol_fixture.h"

#include "testsupport/scratch_dir.h"

#include <sstream>
#include <string>
#include <vector>

namespace
{

using kd_test::KddupvolJob;

// A run over the source drive and an output opened as given, its template
// made (the copy's identity is not what these tests look at).
dupvol_run *engine_run(KddupvolJob *t, const std::string &output, bool output_is_file)
{
    dupvol_run *run = dupvol__run();
    *run = dupvol_run{};
    run->label.made = 1;
    std::snprintf(run->label.volume_id, sizeof run->label.volume_id, "F-000009");
    std::snprintf(run->label.family, sizeof run->label.family, "F");
    // Larger than the tape's blocks: the first read of each file is short.
    run->max_transfer = 4 * KddupvolJob::kBlock;
    run->compression_set = 1;
    run->no_label_display = 1;
    int err = 0;
    run->in.handle = wst__open(nullptr, t->drive_path(0).c_str(), O_RDONLY, &err);
    run->out.handle = wst__open(nullptr, output.c_str(), O_RDWR | (output_is_file ? O_CREAT : 0),
                                &err);
    run->out.is_file = output_is_file ? 1 : 0;
    EXPECT_GE(run->in.handle, 0) << std::hex << err;
    EXPECT_GE(run->out.handle, 0) << std::hex << err;
    wst_status st{};
    wst__exec(run->in.handle, WST_OP_REWIND, nullptr, 0, 0, &st);
    if (!output_is_file) wst__exec(run->out.handle, WST_OP_REWIND, nullptr, 0, 0, &st);
    return run;
}

void close_run(dupvol_run *run)
{
    int err = 0;
    wst__close(run->in.handle, &err);
    wst__close(run->out.handle, &err);
    if (run->buffer_block != nullptr) mm__free("CVbu/open_archive/ar_block", run->buffer_block);
    *run = dupvol_run{};
}

TEST_F(KddupvolJob, TheFirstShortReadOfAFileSetsItsBlockSize)
{
    dupvol_run *run = engine_run(this, drive_path(1), false);
    if (HasFailure()) return;
    dupvol__copy_local(run);
    EXPECT_EQ(run->labels, 3);
    EXPECT_EQ(run->files, 2);
    EXPECT_EQ(run->filemarks, 3);
    EXPECT_EQ(run->bytes, uint64_t(2 * (kDataBlocks + 1) + 1) * kBlock);
    close_run(run);
    const auto in = tape_files(0), out = tape_files(1);
    ASSERT_EQ(out.size(), in.size());
    for (size_t f = 0; f < in.size(); ++f) {
        ASSERT_EQ(out[f].size(), in[f].size()) << f;
        for (size_t b = 0; b < in[f].size(); ++b)
            EXPECT_EQ(out[f][b].size(), size_t(kBlock)) << f << "/" << b;
    }
}

// The output's filemarks before more of the volume stay in the drive's
// buffer; the last one waits until everything copied is on the medium.
TEST_F(KddupvolJob, OnlyTheLastFilemarkWaitsForTheMedium)
{
    dupvol_run *run = engine_run(this, drive_path(1), false);
    if (HasFailure()) return;
    int err = 0;
    ASSERT_GE(wst__set_mode(run->out.handle, WST_MODE_DEBUG, WST_DBG_VIRTUAL_ONLY | WST_DBG_DATA,
                            &err),
              0)
        << std::hex << err;
    dupvol__copy_local(run);
    EXPECT_EQ(run->filemarks, 3);
    close_run(run);
    std::vector<std::string> updates;
    std::istringstream trace(kd_test::read_file(inst.temp + "/vdrive2.db"));
    for (std::string line; std::getline(trace, line);)
        if (line.find(" updated ") != std::string::npos) updates.push_back(line.substr(9, 13));
    EXPECT_EQ(updates,
              (std::vector<std::string>{"updated files", "updated files", "updated disk,"}));
    // The copy is still the source, filemark for filemark.
    const auto in = tape_files(0), out = tape_files(1);
    ASSERT_EQ(out.size(), in.size());
    for (size_t f = 0; f < in.size(); ++f)
        EXPECT_EQ(out[f].size(), in[f].size()) << f;
}

TEST_F(KddupvolJob, AFileAsOutputEndsTheCopyAtTheFirstFilemark)
{
    kd_test::ScratchDir files;
    const std::string path = files.path() + "/copy";
    dupvol_run *run = engine_run(this, path, true);
    if (HasFailure()) return;
    dupvol__copy_local(run);
    EXPECT_EQ(run->labels, 1);
    EXPECT_EQ(run->files, 1);
    close_run(run);
    const std::string copy = kd_test::read_file(path);
    ASSERT_EQ(copy.size(), size_t(kDataBlocks + 1) * kBlock);
    EXPECT_EQ(copy.compare(0, 8, "###LABEL"), 0);
    EXPECT_EQ(copy.substr(512 + QVL_LB_VOLUME_ID, 9), std::string("F-000009", 9));
    for (int i = 0; i < kDataBlocks; ++i) {
        const auto b = data_block(1, i);
        EXPECT_EQ(copy.compare(size_t(i + 1) * kBlock, kBlock,
                               std::string(b.begin(), b.end())),
                  0)
            << i;
    }
}


// Only a block whose archive header is named the label's name whole is a
// label: one named "###LABELX" (the label's name and more) is data, copied
// as it stands and not counted.
class KddupvolLongerName : public KddupvolJob
{
  protected:
    KddupvolLongerName() { label_names[2] = "###LABELX"; }
};

TEST_F(KddupvolLongerName, IsNoLabel)
{
    dupvol_run *run = engine_run(this, drive_path(1), false);
    if (HasFailure()) return;
    dupvol__copy_local(run);
    EXPECT_EQ(run->labels, 2);
    EXPECT_EQ(run->files, 1);
    close_run(run);
    const auto in = tape_files(0), out = tape_files(1);
    ASSERT_EQ(out.size(), in.size());
    ASSERT_FALSE(out[1].empty());
    EXPECT_TRUE(out[1][0] == in[1][0]) << "the block was changed as a label";
    EXPECT_EQ(std::string(out[0][0].begin() + 512, out[0][0].begin() + 520), "F-000009");
}

} // namespace
