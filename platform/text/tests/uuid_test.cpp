/*
 * Checks the UUID functions through their C interface: text and network forms, ordering, random
 * creation, and growable lists. The fixture initialises the module before a test and afterwards
 * frees the shared list and terminates the module, so its tests need no cleanup for that list.
 * Expected values derive from one sample whose fields spell the same digits in text and in network
 * order, or from copies of it with a changed field. The final test does its own init and term,
 * because it must set an environment variable first.
 */
#include "platform/text/uuid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/errors/errors.h"
#include "platform/memory/memory.h"

namespace
{

const uu_uuid kSample = {
    0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
const char *const kSampleText = "01234567-89ab-cdef-0123-456789abcdef";

// Replaces the first field alone, so list entries differ by a plain number that tests can read
// back from time_low.
uu_uuid numbered(uint32_t n)
{
    uu_uuid u = kSample;
    u.time_low = n;
    return u;
}

// Gives the address of a temporary such as numbered(3). It stays valid until the end of the full
// expression, long enough for the call it is passed to but not for storing.
const uu_uuid *ptr(const uu_uuid &u)
{
    return &u;
}

// Compares raw bytes rather than fields, so any padding in the struct would take part too.
bool same(const uu_uuid &a, const uu_uuid &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class UuidTest : public ::testing::Test
{
  protected:
    void SetUp() override { uu__init(); }
    void TearDown() override
    {
        // The list goes first, while the module is still initialised. Tests that leave list_ null
        // pass through here as well.
        uu__free_uuid_list(&list_);
        uu__term();
    }
    uu_list *list_ = nullptr;
    // Starts at a value other than 0, so a check for 0 shows that the call really stored its
    // result.
    int err_ = -1;
};

TEST_F(UuidTest, TextForm)
{
    char buf[UU_STRING_SIZE];
    EXPECT_EQ(uu__to_string(&uu__nil, buf), 1);
    EXPECT_STREQ(buf, "00000000-0000-0000-0000-000000000000");
    // 32 hex digits and four dashes; the terminator is not counted.
    EXPECT_EQ(std::strlen(buf), 36u);
    uu__to_string(&kSample, buf);
    EXPECT_STREQ(buf, kSampleText);

    // Upper-case digits are accepted, and so is text after the last field when it starts with a
    // newline or a brace. A further hex digit there is refused, as the next test shows.
    for (std::string text :
         {std::string(kSampleText), std::string("01234567-89AB-CDEF-0123-456789ABCDEF"),
          std::string(kSampleText) + "\n", std::string(kSampleText) + "} trailing"}) {
        // Starting from nil means a parser that reports success without writing fails the
        // comparison.
        uu_uuid u = uu__nil;
        EXPECT_EQ(uu__from_string(&u, text.c_str(), &err_), 1) << text;
        EXPECT_EQ(err_, 0);
        EXPECT_TRUE(same(u, kSample)) << text;
    }
}

TEST_F(UuidTest, BadTextsAreRefusedAndChangeNothing)
{
    const char *bad[] = {
        "01234567-89ab-cdef-0123-456789abcd",    /* ten fields */
        "01234567-89ab-cdef-0123",               /* four groups */
        "01234567-89ab-cdef-0123-456789abcdef0", /* runs on past the last field */
        "001234567-89ab-cdef-0123-456789abcdef", /* first field too long */
        "0123456-89ab-cdef-0123-456789abcdef",   /* first field too short */
        "01234567_89ab-cdef-0123-456789abcdef",  /* wrong separator */
        "01234567-89ab-cdef-012345-6789abcdef",  /* dash in the wrong place */
        "0123456g-89ab-cdef-0123-456789abcdef",  /* not a hex digit */
        " 01234567-89ab-cdef-0123-456789abcdef",
        "",
    };
    for (const char *text : bad) {
        uu_uuid u = kSample;
        // Reset for each text, so the error code must come from this call and not from the
        // previous round.
        err_ = 0;
        EXPECT_EQ(uu__from_string(&u, text, &err_), 0) << text;
        EXPECT_EQ(err_, UU_ERR_INVALID_STRING) << text;
        EXPECT_TRUE(same(u, kSample)) << text;
    }
    EXPECT_STREQ(er__get_error(UU_ERR_INVALID_STRING), "given string is invalid (ZID uuid mgr)");
}

TEST_F(UuidTest, NetworkForm)
{
    uu_uuid net;
    EXPECT_EQ(uu__to_network(&kSample, &net), 1);
    // Network order puts the most significant byte first: 0x01234567 becomes 01 23 45 67 and
    // 0x89ab becomes 89 ab. The eight trailing bytes are single bytes and keep their order.
    const unsigned char want[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(std::memcmp(&net, want, 16), 0);
    uu_uuid back;
    EXPECT_EQ(uu__from_network(&back, &net), 1);
    EXPECT_TRUE(same(back, kSample));
    // Source and destination may be the same object, so a conversion must not overwrite bytes it
    // still has to read.
    uu_uuid in_place = kSample;
    uu__to_network(&in_place, &in_place);
    EXPECT_TRUE(same(in_place, net));
    uu__from_network(&in_place, &in_place);
    EXPECT_TRUE(same(in_place, kSample));
}

TEST_F(UuidTest, Ordering)
{
    // These values straddle the sign bit. Read as signed 32-bit numbers, 0x80000000 would be
    // negative and sort first, so the result 1 proves an unsigned comparison.
    uu_uuid hi = numbered(0x80000000), lo = numbered(0x7FFFFFFF);
    EXPECT_EQ(uu__compare(&hi, &lo), 1);
    EXPECT_EQ(uu__compare(&lo, &hi), -1);
    EXPECT_EQ(uu__compare(&kSample, &kSample), 0);
    uu_uuid a = kSample, b = kSample;
    // The same boundary for the 16-bit field: 0x8000 is 32768 unsigned but -32768 signed.
    a.time_mid = 0x8000;
    b.time_mid = 0x7FFF;
    EXPECT_EQ(uu__compare(&a, &b), 1);
    a = b = kSample;
    b.bytes[7] = 0xF0; /* the last byte decides, unsigned */
    a.bytes[7] = 0x0F;
    EXPECT_EQ(uu__compare(&a, &b), -1);
}

TEST_F(UuidTest, CreateGivesRandomVersionFour)
{
    uu_uuid a, b;
    ASSERT_EQ(uu__create(&a, &err_), 1);
    EXPECT_EQ(err_, 0);
    ASSERT_EQ(uu__create(&b, &err_), 1);
    EXPECT_FALSE(same(a, b));
    for (const uu_uuid &u : {a, b}) {
        char buf[UU_STRING_SIZE];
        uu__to_string(&u, buf);
        // Offset 14 is 8 digits, a dash, 4 digits and a dash, so it holds the version digit.
        // Offset 19 opens the fourth group, where the variant's top bits 10 leave 8, 9, a or b.
        EXPECT_EQ(buf[14], '4') << buf;
        EXPECT_NE(std::strchr("89ab", buf[19]), nullptr) << buf;
    }
}

TEST_F(UuidTest, ListsGrowFindAndRefuseDuplicates)
{
    // Ten entries fill the first block exactly; the eleventh, added below, forces it to grow to
    // 20.
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(uu__add_to_uuid_list(&list_, ptr(numbered(i)), 0, &err_), 1);
    EXPECT_EQ(list_->capacity, 10);
    ASSERT_EQ(uu__add_to_uuid_list(&list_, ptr(numbered(10)), UU_NO_DUPLICATES, &err_), 1);
    EXPECT_EQ(list_->capacity, 20);
    EXPECT_EQ(list_->count, 11);

    EXPECT_EQ(uu__add_to_uuid_list(&list_, ptr(numbered(3)), UU_NO_DUPLICATES, &err_), 0);
    EXPECT_EQ(err_, UU_ERR_DUPLICATE);
    EXPECT_EQ(list_->count, 11);
    EXPECT_EQ(uu__add_to_uuid_list(&list_, ptr(numbered(3)), 0, &err_),
              1); /* allowed without the flag */

    int index = -1;
    // Entries 0 to 10 sit at their own index and the second 3 at index 11, so the search must stop
    // at the earlier match.
    EXPECT_EQ(uu__find_in_uuid_list(list_, ptr(numbered(3)), &index, &err_), 1);
    EXPECT_EQ(index, 3); /* the first of the two */
    EXPECT_EQ(uu__find_in_uuid_list(list_, ptr(numbered(10)), &index, &err_), 1);
    EXPECT_EQ(index, 10);
    EXPECT_EQ(uu__find_in_uuid_list(list_, ptr(numbered(99)), &index, &err_), 0);
    EXPECT_EQ(err_, UU_ERR_NOT_FOUND);
    // A miss also stores index 0, so callers must use the return value to tell it from a hit on
    // the first entry.
    EXPECT_EQ(index, 0);
    EXPECT_EQ(uu__find_in_uuid_list(nullptr, &kSample, &index, &err_), 0);
    EXPECT_EQ(err_, UU_ERR_NOT_FOUND);
    EXPECT_STREQ(er__get_error(UU_ERR_DUPLICATE), "duplicate UUID found in list (ZID uuid mgr)");
}

TEST_F(UuidTest, ListDeletion)
{
    for (uint32_t i = 0; i < 4; ++i)
        uu__add_to_uuid_list(&list_, ptr(numbered(i)), 0, &err_);
    // The nearest indexes outside the valid range 0 to 3 of a four-entry list.
    for (int index : {-1, 4}) {
        EXPECT_EQ(uu__delete_from_uuid_list(&list_, index, &err_), 0) << index;
        EXPECT_EQ(err_, UU_ERR_BAD_INDEX);
        EXPECT_EQ(list_->count, 4);
    }
    // For this code the lookup gives a generic text with the code in hexadecimal instead of a
    // description.
    EXPECT_STREQ(er__get_error(UU_ERR_BAD_INDEX), "error code 2000290B (ZID uuid mgr)");
    ASSERT_EQ(uu__delete_from_uuid_list(&list_, 1, &err_), 1);
    ASSERT_EQ(list_->count, 3);
    // Removing index 1 from 0, 1, 2, 3 leaves 0, 2, 3: later entries close the gap and keep their
    // order.
    EXPECT_EQ(list_->uuids[0].time_low, 0u);
    EXPECT_EQ(list_->uuids[1].time_low, 2u);
    EXPECT_EQ(list_->uuids[2].time_low, 3u);
    uu_list *empty = nullptr;
    EXPECT_EQ(uu__delete_from_uuid_list(&empty, 0, &err_), 0);
    EXPECT_EQ(err_, UU_ERR_BAD_INDEX);
}

TEST_F(UuidTest, CopyAndCompareLists)
{
    uu_list *copy = nullptr, *empty = nullptr;
    EXPECT_EQ(uu__equiv_uuid_list(nullptr, nullptr), 1);
    // Twelve entries exceed the first capacity of ten, so the copy is taken from a list that has
    // grown.
    for (uint32_t i = 0; i < 12; ++i)
        uu__add_to_uuid_list(&list_, ptr(numbered(i)), 0, &err_);
    ASSERT_EQ(uu__copy_uuid_list(list_, &copy, &err_), 1);
    EXPECT_EQ(uu__equiv_uuid_list(list_, copy), 1);
    EXPECT_NE(copy, list_);
    uu__delete_from_uuid_list(&copy, 11, &err_);
    EXPECT_EQ(uu__equiv_uuid_list(list_, copy), 0);
    uu__add_to_uuid_list(&copy, ptr(numbered(99)), 0, &err_);
    EXPECT_EQ(uu__equiv_uuid_list(list_, copy), 0); /* same count, other uuid */
    EXPECT_EQ(uu__free_uuid_list(&copy), 1);
    EXPECT_EQ(copy, nullptr);

    /* an empty list equals a null one, and copies to null */
    uu__add_to_uuid_list(&empty, &kSample, 0, &err_);
    uu__delete_from_uuid_list(&empty, 0, &err_);
    EXPECT_EQ(uu__equiv_uuid_list(empty, nullptr), 1);
    // A non-null start value shows that the copy call clears the pointer. It must do so without
    // freeing the old target, which list_ still owns and TearDown frees.
    copy = list_;
    EXPECT_EQ(uu__copy_uuid_list(empty, &copy, &err_), 1);
    EXPECT_EQ(copy, nullptr);
    uu__free_uuid_list(&empty);
    EXPECT_EQ(uu__free_uuid_list(&empty), 1); /* freeing an empty pointer is harmless */
}

/* Lists are tagged heap blocks: with the table of live blocks on, a list
 * shows up under its tag and is gone once freed. */
std::string g_uuid_report;
// Appends, so that a report delivered in several calls can be searched as one text.
void collect_uuid_messages(void *, const char *text)
{
    g_uuid_report += text;
}

// Not a fixture test, since SetUp would run uu__init before the variable is set.
TEST(UuidListMemory, ListBlocksAreTagged)
{
    setenv("MMMAINTALLOCDB", "1", 1);
    uu__init();
    mm__set_cb(nullptr, collect_uuid_messages);
    uu_list *l = nullptr;
    int err;
    uu__add_to_uuid_list(&l, &kSample, 0, &err);
    mm__dump();
    EXPECT_NE(g_uuid_report.find("FSPuu/uuid list"), std::string::npos) << g_uuid_report;
    uu__free_uuid_list(&l);
    // Without this the tag from the first dump would still be found after the list is freed.
    g_uuid_report.clear();
    mm__dump();
    EXPECT_EQ(g_uuid_report.find("FSPuu/uuid list"), std::string::npos) << g_uuid_report;
    EXPECT_EQ(mm__check_all("uuid test"), 1);
    uu__term();
}

} // namespace
