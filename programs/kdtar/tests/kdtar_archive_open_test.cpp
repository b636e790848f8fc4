// The archive device: the blocking and position-query rules of an open,
// and a whole open, image and trailer on the virtual drive with the
// catalog of the service daemon.
#include "programs/kdtar/tests/label_tape_fixture.h"

#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/host_objects.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"

namespace
{

// Runs the captured lines together in the order they came, so one search can find a message
// wherever it was printed. It reads the shared capture without emptying it, so a loop that checks
// per case must clear the output first.
std::string joined()
{
    std::string out;
    for (const auto &line : kd_test::output())
        out += line.text;
    return out;
}

// The rules are tried as plain functions of their arguments: just the utility and device layers
// are started, with no drive and no catalog behind them.
class ArchiveOpenRules : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cvu__init();
        ASSERT_GT(wst__init(), 0);
    }
    void TearDown() override
    {
        wst__term();
        cvu__term();
    }
};

TEST_F(ArchiveOpenRules, TheBlockingFollowsTheDeviceLimits)
{
    // A transfer of 65536 bytes holds 65536 / 512 = 128 records, the ceiling of each row. An
    // object maximum above 4096 is dropped with a warning. When reading, an explicit policy factor
    // (64) wins over the session's 20, an inexplicit one does not, and a session factor of 256 is
    // cut to 128. An empty warning matches whatever was printed, so those rows check the block
    // alone.
    const struct {
        int object_max, policy_max, policy_explicit, session_factor, transfer, reading;
        int block;
        const char *warning;
    } cases[] = {
        {256, 128, 0, 20, 65536, 0, 128 * 512, ""},
        {5000, 128, 0, 20, 65536, 0, 128 * 512,
         "max blocking factor 5000 exceeds driver maximum 4096; it is ignored."},
        {0, 64, 1, 20, 65536, 1, 64 * 512, ""},
        {0, 64, 0, 20, 65536, 1, 20 * 512, ""},
        {0, 0, 0, 256, 65536, 1, 128 * 512, ""},
    };
    for (const auto &c : cases) {
        kd_test::output().clear();
        cvtermio_set_vprintf_func(kd_test::capture_output);
        qtar_open_limits l{c.object_max,     c.policy_max, c.policy_explicit,
                           c.session_factor, c.transfer,   c.reading};
        EXPECT_EQ(qtar__open_blocking(&l), c.block) << c.object_max;
        EXPECT_NE(joined().find(c.warning), std::string::npos) << joined();
        cvtermio_set_vprintf_func(nullptr);
    }
    // The same factor of 256 that was cut to 128 for reading ends the program when writing. The
    // capture is off by now, since the death test matches what the child writes to stderr.
    qtar_open_limits too_large{0, 0, 0, 256, 65536, 0};
    EXPECT_EXIT(qtar__open_blocking(&too_large), ::testing::ExitedWithCode(1),
                "blocking factor 256 is too large -- max for this media server and device is 128");
}

TEST_F(ArchiveOpenRules, HardwareEncryptionTurnsTheSessionTypeIntoItsHardwareForm)
{
    // With encryption on, writing, and kind 2, type 1 becomes 6 and type 2 becomes 7, and the
    // algorithm is reported. Without encryption a write turns 1 and 5 into 0 but leaves 3, while a
    // read keeps 5.
    const struct {
        int type, encrypt, writing, kind, expect, algorithm;
    } cases[] = {
        {1, 1, 1, 2, 6, 2},  {2, 1, 1, 2, 7, 2},  {6, 1, 1, 2, 6, 2}, // a reopen keeps it
        {1, 1, 1, 1, 1, -1}, {2, 1, 0, 0, 2, -1}, {1, 0, 1, 0, 0, -1},
        {3, 0, 1, 0, 3, -1}, {5, 0, 1, 0, 0, -1}, {5, 0, 0, 0, 5, -1},
    };
    for (const auto &c : cases) {
        // The -1 stays where no hardware form is chosen, which shows that the function left the
        // output argument alone.
        int algorithm = -1;
        EXPECT_EQ(qtar__encryption_type(c.type, c.encrypt, c.writing, c.kind, &algorithm), c.expect)
            << c.type << " " << c.encrypt << " " << c.writing << " " << c.kind;
        EXPECT_EQ(algorithm, c.algorithm) << c.type;
    }
    int algorithm = 0;
    EXPECT_EXIT(qtar__encryption_type(5, 1, 1, 2, &algorithm), ::testing::ExitedWithCode(9),
                "invalid encrypt_info.enc type");
}

TEST_F(ArchiveOpenRules, APositionQueryFrequencyBelowTheBlockIsRaisedToIt)
{
    // The session's value goes before the object's, and the object's before the driver's, but a
    // driver value of 0 gives 0 even if the session asks for 4096. In the last row 1000 is below
    // the block of 10752 bytes (10.5 KiB), so the result is 11 KiB, 11264.
    const struct {
        int64_t info, session;
        int object_set;
        int64_t object;
        int block;
        int64_t frequency;
        bool warned;
    } cases[] = {
        {0, 4096, 0, 0, 10240, 0, false},          // the driver takes no queries
        {1 << 20, 0, 0, 0, 10240, 1 << 20, false}, // the driver's own
        {1 << 20, 0, 1, 1 << 21, 10240, 1 << 21, false},
        {1 << 20, 1 << 22, 1, 1 << 21, 10240, 1 << 22, false},
        {1 << 20, 1000, 0, 0, 10240 + 512, 11264, true}, // rounded up to 1 KiB
    };
    for (const auto &c : cases) {
        kd_test::output().clear();
        cvtermio_set_vprintf_func(kd_test::capture_output);
        qtar_query_limits q{c.info, c.session, c.object_set, c.object, c.block};
        EXPECT_EQ(qtar__open_query_frequency(&q), c.frequency);
        // Comparing with the flag checks both ways: the warning must appear in the last row and
        // must be absent from the others.
        EXPECT_EQ(joined().find("query frequency too small; reset to 11") != std::string::npos,
                  c.warned)
            << joined();
        cvtermio_set_vprintf_func(nullptr);
    }
}

TEST_F(ArchiveOpenRules, AFileThatIsNotThereEndsWithStatus46)
{
    // The archive list and state are process-wide, so both are emptied to make this path the first
    // and only archive.
    qtar__archive_list_reset();
    kd::qtar::archive_state() = kd::qtar::ArchiveState{};
    const std::string path = "/nonexistent-kdtar-dir/image";
    ASSERT_EQ(qtar__add_archive(path.c_str(), 0, 0), 1);
    kd::qtar::archive_state().reading = true;
    EXPECT_EXIT(archive_open(0), ::testing::ExitedWithCode(46),
                "cannot open backup image file file \"" + path + "\"");
    // The exit happened in the death test's child, so this process still has the path in its list.
    qtar__archive_list_reset();
}

class ArchiveOpen : public kd_test::LabelTape
{
  protected:
    qtar_options opts{};

    void SetUp() override
    {
        LabelTape::SetUp();
        become_media_server();
        if (HasFatalFailure()) return;
        opts.volume_id = "V1";
        kd::qtar::session().opts = &opts;
        kd::qtar::session().reserve_drive = false;
        kd::qtar::session().block_size = QTAR_DEFAULT_FACTOR * QTAR_RECORD;
        qtar__archive_list_reset();
        qtar__set_archive_options(-1, QTAR_FORMAT_UNCHANGED, 0, 0);
    }
    // The device is closed while the session still points at opts, and that pointer is cleared
    // before the fixture that owns opts goes away.
    void TearDown() override
    {
        qtar__close_device();
        qtar__archive_list_reset();
        kd::qtar::session().opts = nullptr;
        qnp__term();
        // LabelTape takes down the host objects it set up.
        LabelTape::TearDown();
    }
};

TEST_F(ArchiveOpen, AnImageEndsWithItsMarkerLabelBetweenFileMarks)
{
    ASSERT_EQ(qtar__add_archive("vdrive1", 1, 0), 1) << joined();
    // The list already holds a device, so adding a plain file is refused with 0 and a message
    // instead of ending the program.
    EXPECT_EQ(qtar__add_archive("somefile", 0, 0), 0);
    EXPECT_NE(joined().find("only -f or -Xf may be used, but not both."), std::string::npos);
    open_archive(1, 1);
    ASSERT_GE(qtar__archive_handle(), 0);
    EXPECT_EQ(qtar__drive()->tape, 1);
    qtar__set_label_device(&uu__nil, nullptr, 1, 0);
    volume_label_write(make(1));
    qtar__write_typed_record("data", 4, "file", '0', nullptr, 4);
    qtar__terminate_archive();
    qtar__close_device();
    EXPECT_EQ(qtar__archive_handle(), -1);

    // What the tape holds: the label and data, a file mark, the 'P' label
    // of image 2 and the end-of-image record, two file marks.
    handle = open(drive_dir);
    op(WST_OP_REWIND);
    buffer(true);
    char *first = nullptr;
    ASSERT_EQ(qtar__read_label_here(0, &first), 1);
    EXPECT_EQ(first[QVL_LB_MARKER], QVL_MARKER_SECTION);
    // Spacing over one file mark passes the rest of the first file, the data record included, and
    // stops at the closing label.
    op(WST_OP_SFM);
    buffer(true);
    char *marker = nullptr;
    ASSERT_EQ(qtar__read_label_here(0, &marker), 1);
    EXPECT_EQ(marker[QVL_LB_MARKER], QVL_MARKER_END_OF_DATA);
    // The closing label carries the number of the image that would come next: after image 1 it
    // says file 2, section 1.
    EXPECT_EQ(qvl__label_number(marker, QVL_LB_FILE, 12), 2);
    EXPECT_EQ(qvl__label_number(marker, QVL_LB_SECTION, 12), 1);
}

TEST_F(ArchiveOpen, HardwareCompressionOnADriveWithoutItEndsWithStatus1)
{
    ASSERT_EQ(qtar__add_archive("vdrive1", 1, 0), 1) << joined();
    open_archive(1, 1);
    unsigned char info[WST_INFO_SIZE] = {};
    qtar__get_info(info);
    // A drive that can compress would not raise the error, so the test is skipped there.
    if (info[WST_INFO_FLAGS1] & WST_F1_COMPRESSION_CAPABLE) GTEST_SKIP() << "drive compresses";
    qtar__set_archive_options(1, QTAR_FORMAT_UNCHANGED, 0, 0);
    // plain_output() runs inside the death test's statement, so it changes the child alone and
    // this process keeps its capture.
    EXPECT_EXIT((plain_output(), qtar__check_bot(0)), ::testing::ExitedWithCode(1),
                "drive does not support hardware compression.");
}

} // namespace
