// The NDMP copy of a duplication job run by the real service daemon: both
// drives are reached through the real kdndmpd of tapehost, kddupvol reads
// and writes only the labels, and each image goes from the source drive's
// mover to the destination drive's mover.
#include "programs/utilities/kddupvol/tests/kddupvol_ndmp_fixture.h"

namespace
{

using kd_test::KddupvolNdmpJob;

bool has_ndmp_copy(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string text_at_ndmp_copy(const std::vector<unsigned char> &block, int at, int width = 32)
{
    const char *p = reinterpret_cast<const char *>(block.data()) + 512 + at;
    return std::string(p, strnlen(p, size_t(width)));
}

struct Found {
    const char *name;
    const char *words;
    const char *line;
};

class KddupvolNdmpCopy : public KddupvolNdmpJob, public ::testing::WithParamInterface<Found>
{
  protected:
    void SetUp() override
    {
        extra_words = std::string("-d ") + GetParam().words;
        // The drives trace their data transfers into the transcript.
        kddupvol_env = "KD_DDB=8\n";
        KddupvolNdmpJob::SetUp();
    }
};

TEST_P(KddupvolNdmpCopy, EachImageGoesFromMoverToMover)
{
    mount_both();
    if (HasFatalFailure()) return;
    send_job("7");
    ASSERT_EQ(job_status("7"), 0) << job_log << transcript("7") << servers();
    const std::string t = transcript("7");
    EXPECT_TRUE(has_ndmp_copy(t, GetParam().line)) << t;
    // Two images, each from mover to mover: the source read and the
    // destination wrote its four blocks of data and nothing else.
    EXPECT_EQ(occurrences(t, "Started NDMP copy of backup section data\n"), 2u) << t;
    EXPECT_EQ(occurrences(t, "Completed NDMP copy of backup section data\n"), 2u) << t;
    EXPECT_EQ(occurrences(t, "ms.bytes_moved 0x40000\n"), 4u) << t;
    EXPECT_FALSE(has_ndmp_copy(t, "discrepancy")) << t;
    // The drives' trace (KD_DDB): during the copy kddupvol itself read the
    // three labels, the filemark after the last one and the end of the
    // data, and wrote only the labels.
    const size_t from = t.find("Starting duplication \n"), to = t.find("Duplication completed\n");
    ASSERT_LT(from, to) << t;
    const std::string copy = t.substr(from, to - from);
    EXPECT_EQ(occurrences(copy, " wst__exec: op=9 (read), "), 5u) << copy;
    EXPECT_EQ(occurrences(copy, " wst__exec: op=a (write), "), 3u) << copy;
    for (const char *line : {"Starting duplication \n", " in 2 files copied, dev_iosecs ",
                             "Duplication completed\n",
                             "All required duplicates created for SRC001 \n"})
        EXPECT_TRUE(has_ndmp_copy(t, line)) << line << "\n" << t;

    // The duplicate holds the source volume's images block for block and
    // filemark for filemark, under labels of its own.
    const auto in = tape_files(0), out = tape_files(1);
    ASSERT_EQ(in.size(), 3u);
    ASSERT_EQ(out.size(), in.size());
    for (size_t f = 0; f < in.size(); ++f) {
        ASSERT_EQ(out[f].size(), in[f].size()) << f;
        for (size_t b = 1; b < in[f].size(); ++b)
            EXPECT_TRUE(in[f][b] == out[f][b]) << f << "/" << b;
        EXPECT_EQ(text_at_ndmp_copy(out[f][0], QVL_LB_FAMILY), "F");
        EXPECT_NE(text_at_ndmp_copy(out[f][0], QVL_LB_VOLUME_ID), kSourceVid);
        EXPECT_EQ(text_at_ndmp_copy(out[f][0], QVL_LB_MARKER, 1),
                  text_at_ndmp_copy(in[f][0], QVL_LB_MARKER, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KddupvolNdmpCopy,
    ::testing::Values(Found{"Forced", "-n", "Using NDMP-based duplication (forced via -n option)\n"},
                      Found{"FoundByItself", "", "Using NDMP-based duplication\n"}),
    [](const ::testing::TestParamInfo<Found> &i) { return std::string(i.param.name); });


// The output is too short for the first image: its mover stops before the
// source has sent it all. The job fails, both movers are aborted and
// stopped, and the partly written duplicate loses its label.
class KddupvolNdmpShortOutput : public KddupvolNdmpJob
{
  protected:
    void SetUp() override
    {
        extra_words = "-d";
        output_megabytes = 1;
        skip_capacity_check = true;
        data_blocks = 20;
        KddupvolNdmpJob::SetUp();
    }
};

TEST_F(KddupvolNdmpShortOutput, TheJobFailsWithBothMoversStoppedAndTheOutputUnlabelled)
{
    mount_both();
    if (HasFatalFailure()) return;
    send_job("9");
    ASSERT_EQ(job_status("9"), 45) << job_log << transcript("9") << servers();
    const std::string t = transcript("9");
    for (const char *line : {"Started NDMP copy of backup section data\n",
                             "    MNPC: unexpected destination mover pause reason end of medium\n",
                             "duplication failed\n", "    ANPO: aborting destination mover\n",
                             "    ANPO: NDMP states after abort:\n",
                             "    ANPO:           destination mover state halted ",
                             "Unlabeling volume in device : vdrive2\n"})
        EXPECT_TRUE(has_ndmp_copy(t, line)) << line << "\n" << t;
    // The source ended its image first (and was stopped) or was still
    // sending (and was aborted, then stopped).
    EXPECT_TRUE(has_ndmp_copy(t, "    SNPM: stopping source NDMP mover\n") ||
                has_ndmp_copy(t, "    ANPO: warning: Stopping source mover\n"))
        << t;
    EXPECT_FALSE(has_ndmp_copy(t, "Completed NDMP copy")) << t;
    EXPECT_FALSE(has_ndmp_copy(t, "await_ndmp_event timed out")) << t;
    const auto out = tape_files(1);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out[0].empty() || std::memcmp(out[0][0].data(), "###LABEL", 8) != 0);
}

// The destination drive fails a write inside the first image (a bad spot
// of its tape): its mover halts with a medium error, which ends the source
// mover's connection. The job fails, both movers are stopped (the source
// aborted first when it was still sending), and the duplicate loses its
// label.
class KddupvolNdmpOutputFault : public KddupvolNdmpJob
{
  protected:
    void SetUp() override
    {
        extra_words = "-d";
        data_blocks = 20;
        KddupvolNdmpJob::SetUp();
    }
};

TEST_F(KddupvolNdmpOutputFault, TheDestinationHaltsAndTheJobFailsWithTheOutputUnlabelled)
{
    mount_both();
    if (HasFatalFailure()) return;
    fail_output_write_at(3);
    send_job("10");
    const int status = job_status("10");
    EXPECT_TRUE(output_write_failed());
    ASSERT_EQ(status, 45) << job_log << transcript("10") << servers();
    const std::string t = transcript("10");
    for (const char *line : {"Started NDMP copy of backup section data\n",
                             "    MNPC: unexpected destination mover halt reason media error\n",
                             "duplication failed\n", "Unlabeling volume in device : vdrive2\n"})
        EXPECT_TRUE(has_ndmp_copy(t, line)) << line << "\n" << t;
    // The source sent all its image before the destination's halt was
    // heard of (and was stopped) or lost its connection first (and was
    // stopped after the failure).
    EXPECT_TRUE(has_ndmp_copy(t, "    SNPM: stopping source NDMP mover\n") ||
                has_ndmp_copy(t, "    ANPO: warning: Stopping source mover\n"))
        << t;
    EXPECT_FALSE(has_ndmp_copy(t, "Completed NDMP copy")) << t;
    EXPECT_FALSE(has_ndmp_copy(t, "never halted")) << t;
    EXPECT_FALSE(has_ndmp_copy(t, "await_ndmp_event timed out")) << t;
    const auto out = tape_files(1);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out[0].empty() || std::memcmp(out[0][0].data(), "###LABEL", 8) != 0);
}

} // namespace
