/* The index manager's module: init and term, the trace, lists and the small
 * settings. */
#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/catalog/index/tests/support/index_test_support.h"
#include "platform/errors/errors.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::IndexTest;

// Runs in a process of its own, because the flags are taken from the environment during qix__init
// and each case needs a different one.
KD_TEST_HELPER(print_check_flags)
{
    qix__init();
    printf("dir=%d stat=%d\n", qix__check_dir_flags, qix__check_stat_flags);
    qix__term();
    return 0;
}

TEST(IndexModule, CheckFlagsComeFromTheEnvironmentWhenNonZero)
{
    // A value of 0 counts as not set: CVQIXCHECKDIR=0 still gives the default of 2.
    struct Case {
        std::vector<std::string> env;
        const char *expected;
    } cases[] = {
        {{"CVQIXCHECKDIR=3"}, "dir=3 stat=2\n"},
        {{"CVQIXCHECKDIR=0", "CVQIXCHECKSTAT=1"}, "dir=2 stat=1\n"},
        {{}, "dir=2 stat=2\n"},
    };
    for (const Case &c : cases) {
        kd_test::HelperOptions options;
        options.env = c.env;
        // Starts with both names, so that a value inherited from the caller's environment cannot
        // reach the helper. The loop then takes out the names that env sets, cutting each string
        // at its "=".
        options.unset = {"CVQIXCHECKDIR", "CVQIXCHECKSTAT"};
        for (const std::string &e : c.env)
            options.unset.erase(
                std::remove(options.unset.begin(), options.unset.end(), e.substr(0, e.find('='))),
                options.unset.end());
        kd_test::HelperResult r = kd_test::run_helper("print_check_flags", {}, options);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.output, c.expected);
    }
}

TEST(IndexModule, InitReturnsItsVersionAndRegistersTheTable)
{
    EXPECT_EQ(qix__init(), QIX_VERSION);
    EXPECT_STREQ(er__text_from_code(QIX_ERR_BAD_RX), "bad or unallocated record index");
    EXPECT_STREQ(er__text_from_code(QIX_ERR_RECORD_TOO_LONG), "stat record exceeds maximum length");
    // Code 0 of module 157 yields the name of the module instead of an error text.
    EXPECT_STREQ(er__text_from_code(ER_CODE(157, 0)), "KD index db mgr");
    qix__term();
}

TEST_F(IndexTest, ASecondInitOnlyResetsTheRecordCounters)
{
    // No file is behind this handle. A block size is all it is given for making a record in
    // memory.
    qix__fh fh = {};
    fh.block_size = 64;
    qix__imrec *rec = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__fabricate_imrec(&fh, QIX_RT_STAT, 0, 10, &rec, &err));
    kd::qix::State *s = kd::qix::state();
    EXPECT_EQ(s->imrec_count, 1);
    EXPECT_EQ(s->imrec_highest, 1);
    // Set to a value other than the default, so the check after the second init can tell a kept
    // setting from a reset one.
    ASSERT_TRUE(qix__set_new_blocksize(128, &err));

    EXPECT_EQ(qix__init(), QIX_VERSION);
    EXPECT_EQ(kd::qix::state(), s);
    EXPECT_EQ(s->imrec_count, 0);
    EXPECT_EQ(s->imrec_highest, 0);
    EXPECT_EQ(qix__get_new_blocksize(), 128);
    // The trace callback must survive the second init too, or this line would not be collected.
    qix__wt(QIX_WT_ERROR, 0, "still traced");
    EXPECT_EQ(cap_.trace.size(), 1u);
    qix__term();
    qix__free_imrec(&rec, &err);
}

TEST_F(IndexTest, TraceEndsTheFirstLineWithTheErrorText)
{
    // At 511 characters the trace comes out without the closing newline that shorter texts get,
    // both with and without an error text.
    std::string long_text(511, 'x');
    struct Case {
        // With an error the text goes before the first newline and not at the end of the message.
        // An empty message gets the error text alone, without the " - ".
        const char *format;
        const char *arg;
        int err;
        std::string expected;
    } cases[] = {
        {"%s", "(qix__x) one line", QIX_ERR_BAD_RX,
         "(qix__x) one line - bad or unallocated record index\n"},
        {"%s", "(qix__x) one line\n", QIX_ERR_BAD_RX,
         "(qix__x) one line - bad or unallocated record index\n"},
        {"%s", "first\nsecond line\n", QIX_ERR_BAD_RX,
         "first - bad or unallocated record index\nsecond line\n"},
        {"%s", "", QIX_ERR_BAD_RX, "bad or unallocated record index\n"},
        {"%s", "plain", 0, "plain\n"},
        {"%s", long_text.c_str(), 0, long_text},
        {"%s", long_text.c_str(), QIX_ERR_BAD_RX, long_text + " - bad or unallocated record index"},
    };
    for (const Case &c : cases) {
        cap_.trace.clear();
        qix__wt(QIX_WT_ERROR, c.err, c.format, c.arg);
        // A message of two lines still arrives in a single callback.
        ASSERT_EQ(cap_.trace.size(), 1u) << c.arg;
        EXPECT_EQ(cap_.trace[0], c.expected);
    }
}

TEST_F(IndexTest, TraceBelowTheThresholdOrWithoutCallbackIsDropped)
{
    // The threshold itself passes: the warning is collected, while the result below it is dropped.
    qix__set_wt_callback(QIX_WT_WARNING, &cap_, kd_test::collect_trace);
    qix__wt(QIX_WT_RESULT, 0, "result");
    qix__wt(QIX_WT_WARNING, 0, "warning");
    // Without a callback even a severe message goes nowhere, which leaves the one line checked
    // below.
    qix__set_wt_callback(0, nullptr, nullptr);
    qix__wt(QIX_WT_SEVERE, 0, "severe");
    ASSERT_EQ(cap_.trace.size(), 1u);
    EXPECT_EQ(cap_.trace[0], "warning\n");
}

TEST_F(IndexTest, ListsGrowBySixteenAndKeepTheirOrder)
{
    qix__list_t *list = qix__list_new(sizeof(int));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->max, QIX_LIST_STEP);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(qix__list_append(list, &i));
    EXPECT_EQ(list->max, 16);
    // In a full list next points just past the last slot, which is how last comes to lie below it.
    EXPECT_EQ(list->next, static_cast<int *>(list->entries) + 16);
    EXPECT_LT(list->last, list->next);
    // The seventeenth element holds the value 16, so the list runs from 0 to 16.
    int seventeen = 16;
    ASSERT_TRUE(qix__list_append(list, &seventeen));
    EXPECT_EQ(list->max, 32);
    EXPECT_EQ(list->count, 17);
    // last marks the final allocated slot, here 31, and not the last element in use, which is 16.
    EXPECT_EQ(list->last, static_cast<int *>(list->entries) + 31);

    /* insert before the fourth, remove the first */
    int minus = -1;
    ASSERT_TRUE(qix__list_insert(list, static_cast<int *>(list->entries) + 3, &minus));
    // The insert comes first, while the value 3 is still at index 3. Removing the 0 then moves
    // everything down by one.
    qix__list_remove(list, list->entries);
    std::vector<int> seen;
    // A null position starts the walk at the first element, and null comes back after the last.
    // qix__list_prev mirrors this from the end.
    for (void *e = qix__list_next(list, nullptr); e != nullptr; e = qix__list_next(list, e))
        seen.push_back(*static_cast<int *>(e));
    std::vector<int> expected = {1, 2, -1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(*static_cast<int *>(qix__list_prev(list, nullptr)), 16);
    EXPECT_EQ(qix__list_prev(list, list->entries), nullptr);

    qix__list_dump(list, 2);
    // The addresses differ from run to run, so only the text around them is compared. The count is
    // 17 again after one insert and one removal.
    EXPECT_NE(cap_.out.find("  list(0x"), std::string::npos);
    EXPECT_NE(cap_.out.find("): size(4) count(17) max(32)\n"), std::string::npos);
    EXPECT_NE(cap_.out.find("  entries(0x"), std::string::npos);
    qix__list_delete(list);
}

TEST_F(IndexTest, AListThatCannotGrowStaysAsItWas)
{
    qix__list_t list;
    ASSERT_TRUE(qix__list_init(&list, sizeof(int)));
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(qix__list_append(&list, &i));
    // Makes each allocation fail. The list is full at 16, so the next append has to ask for
    // memory.
    kd::qix::state()->alloc_fault = [](const char *) { return true; };
    int more = 99;
    // EXPECT lets the test go on after a failure, so the hook is cleared in either case.
    EXPECT_FALSE(qix__list_append(&list, &more));
    kd::qix::state()->alloc_fault = nullptr;
    EXPECT_EQ(list.count, 16);
    EXPECT_EQ(list.max, 16);
    EXPECT_EQ(static_cast<int *>(list.entries)[15], 15);
    qix__list_term(&list);
}

TEST_F(IndexTest, NewFileBlockSizes)
{
    int err = 0;
    EXPECT_EQ(qix__get_new_blocksize(), 0);
    // Accepts the powers of two from 32 to 512. The 0 comes last and puts the setting back to its
    // initial value, since the setting outlives a further init.
    for (int size : {32, 64, 128, 256, 512, 0}) {
        EXPECT_TRUE(qix__set_new_blocksize(size, &err)) << size;
        EXPECT_EQ(qix__get_new_blocksize(), size);
    }
    // One size below the range, one inside it that is no power of two, one above it and a negative
    // one.
    for (int size : {16, 48, 1024, -64}) {
        EXPECT_FALSE(qix__set_new_blocksize(size, &err)) << size;
        EXPECT_EQ(err, QIX_ERR_BLOCK_SIZE);
    }
}

TEST(IndexModule, VersionTexts)
{
    char buffer[QIX_VS_TEXT_SIZE];
    // 20 is the highest version with a text of its own here, and 21 and -1 fall to the "unknown"
    // form with the number in it.
    struct Case {
        int version;
        const char *text;
    } cases[] = {
        {0, "pre 2.2.2"},
        {8, "2.4 of 1998/09/22"},
        {19, "3.1.3.2 of 2004/05/05"},
        {20, "10.3.0.0 of 2008/07/25"},
        {21, "unknown (21)"},
        {-1, "unknown (-1)"},
    };
    // All cases share one buffer, so each text is compared before the next call can overwrite it.
    for (const Case &c : cases)
        EXPECT_STREQ(qix__vs_to_text(c.version, buffer), c.text);
}

} // namespace
