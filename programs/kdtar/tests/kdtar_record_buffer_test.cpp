// The record buffer over image files: handing records back, short images,
// read errors and the blocks a writer leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/devices/devices.h"
#include "core/util/utilities.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_records.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Runs the record buffer over image files and checks its counts, the block it writes and the
// statuses with which it ends a session. open_buffer passes an opened handle to qtar__buffer_open,
// or returns -1; after that qtar__next_record gives a record and qtar__use_records takes the
// address of the last byte used. Whatever may end the process runs in a helper, whose exit status
// and output the test compares. Helpers and fixture alike call cvu__init and then wst__init before
// opening anything.
int open_buffer(const std::string &path, bool reading, int factor = QTAR_DEFAULT_FACTOR)
{
    int err = 0;
    int handle = wst__open(nullptr, path.c_str(), reading ? O_RDONLY : O_RDWR | O_CREAT, &err);
    if (handle < 0) return -1;
    qtar_buffer_setup s{};
    s.handle = handle;
    s.display = path.c_str();
    s.reading = reading;
    s.factor = s.write_factor = factor;
    qtar__buffer_open(&s);
    return handle;
}

void start_helper()
{
    cvu__init();
    wst__init();
}

// The count is printed only after qtar__next_record returns null, so an image that ends the
// session earlier leaves no "records" line.
KD_TEST_HELPER(read_image)
{
    start_helper();
    int h = open_buffer(argv[argc - 1], true);
    if (h < 0) return 2;
    int records = 0;
    while (char *r = qtar__next_record()) {
        qtar__use_records(r + QTAR_RECORD - 1);
        ++records;
    }
    std::printf("records %d\n", records);
    return 0;
}

KD_TEST_HELPER(errors_after_a_block)
{
    start_helper();
    if (open_buffer(argv[argc - 1], true) < 0) return 2;
    // Uses one record more than a block holds, so the errors that follow come after the image's
    // start, in its second block.
    for (int i = 0; i <= QTAR_DEFAULT_FACTOR; ++i)
        qtar__use_records(qtar__next_record() + QTAR_RECORD - 1);
    for (int i = 1; i <= 20; ++i) {
        // Printed and flushed before the call, so the last number in the output is the error that
        // ended the process. Twenty rounds leave room to notice a limit above twelve.
        std::printf("error %d\n", i);
        std::fflush(stdout);
        qtar__read_error();
    }
    return 0;
}

KD_TEST_HELPER(hand_back_too_far)
{
    start_helper();
    if (open_buffer(argv[argc - 1], false) < 0) return 2;
    char *r = qtar__next_record();
    // The address is the last byte of the record just after the block, one record too far.
    qtar__use_records(r + (QTAR_DEFAULT_FACTOR + 1) * QTAR_RECORD - 1);
    return 0;
}

// Asks twice, so that the input can end the session at the first prompt or at the second, or pass
// both; the two printed lines tell which.
KD_TEST_HELPER(ask)
{
    start_helper();
    qtar__ask_continue(QTAR_STATUS_NOT_READY);
    std::printf("\ngoing on\n");
    qtar__ask_continue(QTAR_STATUS_NOT_READY);
    std::printf("\nstill going\n");
    return 0;
}

class RecordBuffer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cvu__init();
        ASSERT_GT(wst__init(), 0);
    }
    // Closes in the reverse order of setting up. It also runs after tests that opened a buffer
    // only in a helper.
    void TearDown() override
    {
        qtar__buffer_close();
        wst__term();
        cvu__term();
    }
    kd_test::ScratchDir dir;
};

TEST_F(RecordBuffer, HandingBackCountsRecordsAndQueryBytes)
{
    int h = open_buffer(dir / "image", false);
    ASSERT_GE(h, 0);
    // A start other than zero shows that handing back adds to the count: 1000 + 3 * 512 = 2536.
    qtar__set_query_bytes(1000);
    char *r = qtar__next_record();
    // One call hands back three records, since the address is the last byte of the third.
    qtar__use_records(r + 3 * QTAR_RECORD - 1);
    EXPECT_EQ(qtar__query_bytes(), 1000u + 1536u);
    EXPECT_EQ(qtar__record_count(), 3u);
    EXPECT_EQ(qtar__block_records_used(), 3);
    EXPECT_EQ(qtar__block_records_left(), QTAR_DEFAULT_FACTOR - 3);
    // A writer's blocks are always whole: the rest is zeroed and the
    // block goes out at its full size.
    std::memset(qtar__next_record(), 'x', QTAR_RECORD);
    qtar__clear_block_rest();
    qtar__flush_block();
    // The whole block counts as processed, though only three of its records were handed back.
    EXPECT_EQ(qtar__records_processed(), uint64_t(QTAR_DEFAULT_FACTOR));
    int err = 0;
    wst__close(h, &err);
    struct stat st {
    };
    ASSERT_EQ(stat((dir / "image").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, QTAR_DEFAULT_FACTOR * QTAR_RECORD);
}

TEST_F(RecordBuffer, HandingBackPastTheBlockEndsTheSession)
{
    auto res = kd_test::run_helper("hand_back_too_far", {dir / "image"});
    ASSERT_TRUE(res.finished);
    // An exit status has meaning only after a normal exit, so a helper killed by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(res.status)) << res.output;
    EXPECT_EQ(WEXITSTATUS(res.status), QTAR_STATUS_SYSTEM) << res.output;
}

TEST_F(RecordBuffer, PromptsTakeYesOrNoAndTheEndOfInputEnds)
{
    // "maybe" is asked again, "yes" passes the first prompt and "n" ends the second with the
    // status given to it. After "Y" the input is used up, and the second prompt ends with 255.
    const struct {
        const char *input;
        int status;
        const char *seen;
        const char *not_seen;
    } cases[] = {
        {"maybe\nyes\nn\n", QTAR_STATUS_NOT_READY, "Please answer yes or no: ", "still going"},
        {"Y\n", 255, "going on", "still going"},
        {"y\ny\n", 0, "still going", "Please answer"},
    };
    for (const auto &c : cases) {
        kd_test::HelperOptions options;
        options.stdin_text = c.input;
        auto res = kd_test::run_helper("ask", {}, options);
        ASSERT_TRUE(res.finished);
        EXPECT_EQ(WEXITSTATUS(res.status), c.status) << c.input << res.output;
        EXPECT_NE(res.output.find(c.seen), std::string::npos) << c.input << res.output;
        EXPECT_EQ(res.output.find(c.not_seen), std::string::npos) << c.input << res.output;
    }
}

TEST_F(RecordBuffer, ImagesEndAtTheirLastWholeRecordOrAreRefused)
{
    // 1000 bytes are one whole record and 488 bytes over; the image is refused rather than cut to
    // that record.
    const struct {
        size_t size;
        int status;
        const char *output;
    } cases[] = {
        {3 * QTAR_RECORD, 0, "records 3\n"},
        {25 * QTAR_RECORD, 0, "records 25\n"},
        {1000, QTAR_STATUS_NOT_TAR,
         "read 1000 bytes, not a multiple of 512.  This doesn't look like a tar archive."},
    };
    for (const auto &c : cases) {
        kd_test::write_file(dir / "image", std::string(c.size, 'i'));
        auto res = kd_test::run_helper("read_image", {dir / "image"});
        ASSERT_TRUE(res.finished);
        EXPECT_EQ(WEXITSTATUS(res.status), c.status) << c.size << res.output;
        EXPECT_NE(res.output.find(c.output), std::string::npos) << c.size << res.output;
    }
}

TEST_F(RecordBuffer, ReadErrorsEndTheSessionAtOnceOrAfterTwelve)
{
    // A directory opens but never reads: the image's first read fails.
    ASSERT_EQ(mkdir((dir / "not-an-image").c_str(), 0700), 0);
    auto first = kd_test::run_helper("read_image", {dir / "not-an-image"});
    ASSERT_TRUE(first.finished);
    EXPECT_EQ(WEXITSTATUS(first.status), QTAR_STATUS_UNEXPECTED) << first.output;
    // The failure at the image's start ends the helper inside its read loop, before it can print a
    // count.
    EXPECT_EQ(first.output.find("records"), std::string::npos) << first.output;

    // Two full blocks, because the helper goes one record into the second before it reports
    // errors.
    kd_test::write_file(dir / "image", std::string(2 * QTAR_DEFAULT_FACTOR * QTAR_RECORD, 'i'));
    auto later = kd_test::run_helper("errors_after_a_block", {dir / "image"});
    ASSERT_TRUE(later.finished);
    EXPECT_EQ(WEXITSTATUS(later.status), QTAR_STATUS_MEDIA) << later.output;
    EXPECT_NE(later.output.find("error 12\n"), std::string::npos) << later.output;
    EXPECT_EQ(later.output.find("error 13\n"), std::string::npos) << later.output;
    EXPECT_NE(later.output.find("too many errors, quitting."), std::string::npos) << later.output;
}

} // namespace
