/*
 * Checks the reading and rewriting of "tag: value" lines in cached files that exist only in
 * memory. Each test builds its file with inmem, runs one operation on it and compares either the
 * values returned or, through tagged_text, the whole text. Refused changes are checked for leaving
 * the text as it was. Lists and values handed out by the library are released by the test.
 */
#include "core/config/configuration.h"
#include "core/config/tests/installation_fixture.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/memory/memory.h"

namespace
{

using TaggedLines = kd_test::Installation;

// Takes the length from the file, not from a terminator, and treats a null data pointer as empty
// text.
std::string tagged_text(const cvcf_cached_file *f)
{
    return std::string(f->data != nullptr ? f->data : "", static_cast<size_t>(f->length));
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one.
cvcf_cached_file *inmem(const std::string &t)
{
    cvcf_cached_file *f = nullptr;
    int err = 0;
    EXPECT_TRUE(cvcf__create_inmem_file(&f, &err));
    EXPECT_TRUE(cvcf__replace_text(f, t.data(), static_cast<int>(t.size()), &err));
    return f;
}

TEST_F(TaggedLines, ParameterTags)
{
    EXPECT_STREQ(cvcf__param_to_tag(CVCF_P_PREFERRED_NETWORK_INTERFACE),
                 "preferred network interface");
    EXPECT_STREQ(cvcf__param_to_tag(CVCF_P_BLOCKING_FACTOR), "blocking factor");
    // An unknown number gives a printable placeholder, not null, so the result can go straight
    // into a message.
    EXPECT_STREQ(cvcf__param_to_tag(9999), "cp=9999?");
    EXPECT_STREQ(cvcf__param_to_tag(CVCF_FILLER_ID), "cp=32767?"); // fillers have no tag
}

TEST_F(TaggedLines, ReadingByTagAndParameter)
{
    const char *uuid = "33333333-3333-3333-3333-333333333333";
    // The value may follow its tag after blanks or a tab, and the blanks after the UUID must not
    // be returned with it.
    cvcf_cached_file *f = inmem(
        std::string("my host uuid:               11111111-1111-1111-1111-111111111111\n"
                    "admin host uuid:            ") +
        uuid + "  \nadmin host ip: 10.0.0.1\nadmin host ip:\t10.0.0.2\nadmin host ip: 10.0.0.1\n");
    char *value = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__read_cp_line(f, CVCF_P_ADMIN_HOST_UUID, &value, &err));
    EXPECT_STREQ(value, uuid);
    mm__free("CVcvcf/tagged line data", value);
    tx_text_list *ips = nullptr;
    // Three lines carry this tag but only two addresses differ; the list keeps them in the order
    // first seen.
    ASSERT_TRUE(cvcf__read_cp_lines(f, CVCF_P_ADMIN_HOST_IP, &ips, TX_ADD_NO_DUPLICATE, &err));
    ASSERT_NE(ips, nullptr);
    ASSERT_EQ(ips->count, 2);
    EXPECT_STREQ(ips->entries[1], "10.0.0.2");
    tx__free_text_list(&ips);
    // Reading a single value refuses a repeated tag, even though two of the lines agree. value
    // still holds the pointer freed above, so the null expected below shows that the call resets
    // it.
    EXPECT_FALSE(cvcf__read_cp_line(f, CVCF_P_ADMIN_HOST_IP, &value, &err));
    EXPECT_EQ(err, CVCF_ERR_DUPLICATE_TAGS);
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(cvcf__read_cp_line(f, 9999, &value, &err));
    EXPECT_EQ(err, CVCF_ERR_PARAM_NOT_FOUND);
    // A tag that is absent is no error: the call succeeds with a null value, unlike the unknown
    // parameter above.
    ASSERT_TRUE(cvcf__read_tagged_line(f, "absent:", &value, &err));
    EXPECT_EQ(value, nullptr);

    // The line is one character over the limit and does not carry the tag, yet the read fails.
    cvcf_cached_file *g = inmem(std::string(CVCF_TAGGED_LINE_MAX + 1, 'x') + "\n");
    EXPECT_FALSE(cvcf__read_tagged_lines(g, "x:", &ips, 0, &err));
    EXPECT_EQ(err, CVCF_ERR_LINE_TOO_LONG);
}

TEST_F(TaggedLines, ReplacingMovesTheTagToTheEnd)
{
    cvcf_cached_file *f = inmem("first: 1\nuse: old\nlast: 3\n");
    tx_text_list *values = nullptr;
    int err = 0;
    tx__add_to_text_list(&values, "a b", 0, &err);
    tx__add_to_text_list(&values, "c", 0, &err);
    // The old line goes from the middle and one line per value is added at the end, in list order;
    // "a b" stays one value.
    ASSERT_TRUE(cvcf__replace_tagged_lines(f, "use:", values, &err));
    EXPECT_EQ(tagged_text(f), "first: 1\nlast: 3\n"
                              "use:                a b\n"
                              "use:                c\n");
    EXPECT_EQ(std::string("use:                a b").find("a b"), 20u); // column 21

    // With the four characters of "use:" this comes to CVCF_TAGGED_LINE_MAX + 1 even before any
    // padding.
    std::string long_value(CVCF_TAGGED_LINE_MAX - 3, 'v');
    tx_text_list *too_long = nullptr;
    tx__add_to_text_list(&too_long, long_value.c_str(), 0, &err);
    std::string before = tagged_text(f);
    EXPECT_FALSE(cvcf__replace_tagged_lines(f, "use:", too_long, &err));
    EXPECT_EQ(err, CVCF_ERR_LINE_TOO_LONG);
    // The length has to be checked before the old lines are removed, or a refused value would lose
    // them.
    EXPECT_EQ(tagged_text(f), before);
    tx__free_text_list(&values);
    tx__free_text_list(&too_long);
}

TEST_F(TaggedLines, Substitution)
{
    cvcf_cached_file *f = inmem("dataset $DSNAME here\nleaf $DSLEAF\nplain line\n");
    // A flat list in which tokens and their replacements alternate. Three entries leave $DSLEAF
    // without a replacement, so the call is refused and the text stays unchanged.
    tx_text_list *pairs = nullptr;
    int err = 0;
    for (const char *t : {"$DSNAME", "full/name", "$DSLEAF"})
        tx__add_to_text_list(&pairs, t, 0, &err);
    EXPECT_FALSE(cvcf__substitute_tokens(f, pairs, &err));
    EXPECT_EQ(err, CVCF_ERR_BAD_SUBSTITUTION);
    EXPECT_EQ(tagged_text(f), "dataset $DSNAME here\nleaf $DSLEAF\nplain line\n");
    tx__add_to_text_list(&pairs, "name", 0, &err);
    ASSERT_TRUE(cvcf__substitute_tokens(f, pairs, &err));
    // The blank after a token is replaced along with it, hence "full/namehere".
    EXPECT_EQ(tagged_text(f), "dataset full/namehere\nleaf name\nplain line\n");
    tx__free_text_list(&pairs);
}

TEST_F(TaggedLines, BackupTimesAreSortedWithoutDuplicates)
{
    cvcf_cached_file *f = inmem("start backups at: 22:00\nother: 1\nstart backups at: 06:30\n"
                                "start backups at: 22:00\nstart backups at: soon\n");
    // The callback reads on from the file's current position, so it has to be at the start.
    cvcf__rewind(f);
    cvcf_times_list *times = nullptr;
    int err = 0;
    // The lambda captures nothing, which lets it serve as a plain function pointer; the file
    // reaches it through arg.
    ASSERT_TRUE(cvcf__backup_times(
        [](void *arg, char *buf, int size, int *e) {
            return cvcf__next_line_cb(static_cast<cvcf_cached_file *>(arg), buf, size, e);
        },
        f, &times, &err));
    ASSERT_NE(times, nullptr);
    // Of the four times, the second 22:00 is dropped and "soon" is skipped without an error.
    ASSERT_EQ(times->count, 2);
    // 06:30 is 23400 seconds after midnight and sorts before 22:00, which is 79200, although it
    // comes later in the file.
    EXPECT_EQ(times->entries[0].seconds, 6 * 3600 + 30 * 60);
    EXPECT_EQ(times->entries[1].seconds, 22 * 3600);
    EXPECT_EQ(times->entries[0].flags, CVCF_TIME_ENTRY_FLAG);
    cvcf__free_backup_times(&times);
}

} // namespace
