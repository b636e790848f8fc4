/*
 * Checks the life cycle of the text module and the operations on text lists: add, find, replace,
 * delete, copy, compare, measure and sort. List tests use the fixture, which brackets them with
 * init and term and frees list_; a second list made inside a test is freed there. The module and
 * memory tests call init and term themselves because they observe what those calls set up and
 * release. Calls that may create a list or set it to null take the address of the list pointer.
 */
#include "platform/text/text.h"
#include "platform/text/tests/support/text_list_fixture.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using TextList = kd_test::TextListFixture;

TEST(TextModule, ErrorTextsRegisteredAtInit)
{
    char buf[256];
    ASSERT_EQ(tx__init(), TX_VERSION);
    EXPECT_STREQ(er__text(TX_ERR_DUPLICATE, buf, sizeof buf),
                 "duplicate text list entry (ZID text functions)");
    EXPECT_STREQ(er__text(TX_ERR_ZERO_TOKEN_BUFFER, buf, sizeof buf),
                 "token buffer is of zero length (ZID text functions)");
    // Number 0 within the module's code range yields the module name itself.
    EXPECT_STREQ(er__text_from_code(ER_CODE(44, 0)), "ZID text functions");
    EXPECT_STREQ(er__text_from_code(TX_ERR_BAD_MODIFIERS), "bad modifier(s)");
    // With the module name suppressed, the same code gives the bare text without the part in
    // parentheses.
    er__set_suppress_module(1);
    EXPECT_STREQ(er__text(TX_ERR_DUPLICATE, buf, sizeof buf), "duplicate text list entry");
    tx__term();
}

TEST(TextModule, InitAndTermCountPerThread)
{
    ASSERT_EQ(tx__init(), TX_VERSION);
    // The context block makes the count visible. Two inits share one block, the first term leaves
    // it in place, and only the second term removes it.
    void *block = tls__get_module_context(TLS_CONSUMER_TX);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(tx__init(), TX_VERSION);
    EXPECT_EQ(tls__get_module_context(TLS_CONSUMER_TX), block);
    tx__term();
    EXPECT_EQ(tls__get_module_context(TLS_CONSUMER_TX), block);
    /* the final term also releases the quoting buffer */
    EXPECT_STRNE(tx__tokenize("needs quoting"), "OUT OF MEMORY");
    tx__term();
    EXPECT_EQ(tls__get_module_context(TLS_CONSUMER_TX), nullptr);
    tx__term(); /* a term without init does nothing */
}

TEST_F(TextList, GrowsByTwentyKeepingOrder)
{
    std::vector<std::string> want;
    for (int i = 0; i < 20; i++)
        want.push_back("entry" + std::to_string(i));
    fill(want);
    ASSERT_NE(list_, nullptr);
    // Twenty entries fill the first capacity exactly; growth waits for the next add.
    EXPECT_EQ(list_->capacity, 20);
    EXPECT_EQ(list_->count, 20);
    want.push_back("entry20");
    fill({"entry20"});
    // The 21st entry does not fit, so the capacity goes from 20 to 40 while the earlier entries
    // keep their order.
    EXPECT_EQ(list_->capacity, 40);
    EXPECT_EQ(entries(), want);
}

TEST_F(TextList, DuplicatesRefusedOnlyWhenAsked)
{
    fill({"a", "b"});
    int err = 0;
    // The duplicate check belongs to the call, not to the list: "b" is refused here and accepted
    // further down with flags 0.
    EXPECT_EQ(tx__add_to_text_list(&list_, "b", TX_ADD_NO_DUPLICATE, &err), 0);
    EXPECT_EQ(err, TX_ERR_DUPLICATE);
    EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(tx__add_to_text_list(&list_, "c", TX_ADD_NO_DUPLICATE, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(tx__add_to_text_list(&list_, "b", 0, &err), 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b", "c", "b"}));
}

TEST_F(TextList, AddKeepsItsOwnCopy)
{
    char text[] = "abc";
    fill({text});
    // Overwriting the caller's text after the add must not reach the stored entry.
    text[0] = 'x';
    EXPECT_STREQ(list_->entries[0], "abc");
}

TEST_F(TextList, Find)
{
    // Starting index at 7 shows that a miss writes 0. Since 0 is also a valid position, the return
    // value has to tell a miss from a hit.
    int index = 7, err = 0;
    EXPECT_EQ(tx__find_in_text_list(nullptr, "a", &index, &err), 0);
    EXPECT_EQ(err, TX_ERR_NOT_FOUND);
    EXPECT_EQ(index, 0);

    fill({"a", "b", "a"});
    // "a" stands at positions 0 and 2; the first one is reported.
    EXPECT_EQ(tx__find_in_text_list(list_, "a", &index, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(tx__find_in_text_list(list_, "b", &index, &err), 1);
    EXPECT_EQ(index, 1);
    index = 7;
    EXPECT_EQ(tx__find_in_text_list(list_, "A", &index, &err), 0);
    EXPECT_EQ(err, TX_ERR_NOT_FOUND);
    EXPECT_EQ(index, 0);
}

TEST_F(TextList, BadIndexChangesNothing)
{
    fill({"a", "b", "c"});
    // Three entries make 0 to 2 valid, so 3 tests the first position past the end.
    for (int index : {-1, 3, 100}) {
        SCOPED_TRACE(index);
        int err = 0;
        EXPECT_EQ(tx__replace_in_text_list(list_, index, "x", &err), 0);
        EXPECT_EQ(err, TX_ERR_BAD_INDEX);
        // Resetting err keeps the delete check from passing on the value left by the replace.
        err = 0;
        EXPECT_EQ(tx__delete_from_text_list(list_, index, &err), 0);
        EXPECT_EQ(err, TX_ERR_BAD_INDEX);
        EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b", "c"}));
    }
    int err = 0;
    // A null list has no entries, so even index 0 is out of range.
    EXPECT_EQ(tx__replace_in_text_list(nullptr, 0, "x", &err), 0);
    EXPECT_EQ(err, TX_ERR_BAD_INDEX);
    EXPECT_EQ(tx__delete_from_text_list(nullptr, 0, &err), 0);
    EXPECT_EQ(err, TX_ERR_BAD_INDEX);
}

TEST_F(TextList, ReplaceAndDelete)
{
    fill({"a", "b", "c", "d"});
    int err = -1;
    EXPECT_EQ(tx__replace_in_text_list(list_, 3, "D", &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(tx__delete_from_text_list(list_, 1, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"a", "c", "D"}));
    // Deleting closes the gap: once "b" is gone, "D" has moved from position 3 to 2.
    EXPECT_EQ(tx__delete_from_text_list(list_, 2, &err), 1);
    EXPECT_EQ(tx__delete_from_text_list(list_, 0, &err), 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"c"}));
    EXPECT_EQ(tx__delete_from_text_list(list_, 0, &err), 1);
    // Deleting the last entry leaves the list allocated with count 0; the pointer does not become
    // null.
    EXPECT_EQ(list_->count, 0);
    /* an emptied list takes new entries again */
    fill({"z"});
    EXPECT_EQ(entries(), (std::vector<std::string>{"z"}));
}

TEST_F(TextList, FreeSetsNullAndAcceptsNull)
{
    fill({"a"});
    EXPECT_EQ(tx__free_text_list(&list_), 1);
    EXPECT_EQ(list_, nullptr);
    // The first free set the pointer to null, so a second one finds nothing to release. TearDown
    // relies on the same behaviour.
    EXPECT_EQ(tx__free_text_list(&list_), 1);
}

TEST_F(TextList, CopyIsIndependentAndEquivalent)
{
    // A non-null start value shows that copying a null list really writes null to the target.
    tx_text_list *copy = reinterpret_cast<tx_text_list *>(0x1);
    int err = -1;
    EXPECT_EQ(tx__copy_text_list(nullptr, &copy, &err), 1);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(err, 0);

    // The empty text in the middle must be copied as an entry of its own, not dropped.
    fill({"one", "", "three"});
    ASSERT_EQ(tx__copy_text_list(list_, &copy, &err), 1);
    EXPECT_EQ(tx__equiv_text_list(list_, copy), 1);
    // Changing only the copy shows that the two lists do not share their entries.
    ASSERT_EQ(tx__replace_in_text_list(copy, 0, "ONE", &err), 1);
    EXPECT_STREQ(list_->entries[0], "one");
    EXPECT_EQ(tx__equiv_text_list(list_, copy), 0);
    tx__free_text_list(&copy);
}

TEST_F(TextList, Equivalence)
{
    EXPECT_EQ(tx__equiv_text_list(nullptr, nullptr), 1);
    fill({"a"});
    int err = 0;
    // This leaves an allocated list with count 0, which must equal null in either argument order.
    ASSERT_EQ(tx__delete_from_text_list(list_, 0, &err), 1);
    EXPECT_EQ(tx__equiv_text_list(nullptr, list_), 1); /* null equals empty */
    EXPECT_EQ(tx__equiv_text_list(list_, nullptr), 1);

    fill({"a", "b"});
    tx_text_list *other = nullptr;
    // other receives the same two texts in reverse order, and later a third, so first the order
    // and then the count differs.
    tx__add_to_text_list(&other, "b", 0, &err);
    tx__add_to_text_list(&other, "a", 0, &err);
    EXPECT_EQ(tx__equiv_text_list(list_, other), 0); /* order counts */
    tx__add_to_text_list(&other, "c", 0, &err);
    EXPECT_EQ(tx__equiv_text_list(list_, other), 0);
    EXPECT_EQ(tx__equiv_text_list(list_, nullptr), 0);
    tx__free_text_list(&other);
}

TEST_F(TextList, BytesCountsTerminators)
{
    EXPECT_EQ(tx__bytes_in_text_list(nullptr), 0);
    fill({"a b", "c", ""});
    // "a b" takes 3 + 1 bytes, "c" 1 + 1 and the empty text 0 + 1, seven in all.
    EXPECT_EQ(tx__bytes_in_text_list(list_), 4 + 2 + 1);
}

TEST_F(TextList, SortsByUnsignedBytes)
{
    // As unsigned bytes "B" (0x42) comes before "a" (0x61), and 0xE9 comes last; signed characters
    // would put 0xE9 before the letters. A text sorts ahead of a longer one that it begins, as "a"
    // before "ab".
    fill({"b", "\xe9t\xe9", "B", "a", "ab", ""});
    EXPECT_EQ(tx__sort_text_list(list_), 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"", "B", "a", "ab", "b", "\xe9t\xe9"}));
    EXPECT_EQ(tx__sort_text_list(nullptr), 1);
}

TEST(TextCompare, IsAComparator)
{
    // The comparator takes the addresses of text pointers, the way qsort hands over elements of a
    // pointer array. 0xFF ranks above "z" only when bytes are unsigned.
    const char *a = "abc", *b = "abd", *hi = "\xff", *lo = "z";
    EXPECT_EQ(tx__compare_text(&a, &b), -1);
    EXPECT_EQ(tx__compare_text(&b, &a), 1);
    EXPECT_EQ(tx__compare_text(&a, &a), 0);
    EXPECT_EQ(tx__compare_text(&hi, &lo), 1);
}

/* With the table of live blocks on, every block of the module shows up under
 * its tag while alive and none is left after the frees and the final term. */
std::string g_report;
// Output is appended, so a dump delivered in several calls still ends up in one searchable text.
void collect(void *, const char *text)
{
    g_report += text;
}

TEST(TextMemory, BlocksAreTaggedAndReleased)
{
    // The variable is set before mm__init so that blocks are recorded from the module's first
    // allocation.
    setenv("MMMAINTALLOCDB", "1", 1);
    mm__init(); /* keeps the table alive past tx__term */
    mm__set_cb(nullptr, collect);
    tx__init();
    tx_text_list *l = nullptr;
    int err = 0;
    // The blank forces quoting when the list is flattened, which brings the temporary token block
    // into the dump.
    tx__add_to_text_list(&l, "a b", 0, &err);
    tx__add_to_text_list(&l, "c", 0, &err);
    char *flat = nullptr;
    tx__text_list_to_string(l, &flat, &err);
    // At this point the list, its entries, the quoting buffer and the flat string are all still
    // alive.
    mm__dump();
    for (const char *tag : {"FSPtx/text list\n", "FSPtx/text list entry", "FSPtx/temp token",
                            "FSPtx/flattened text list"})
        EXPECT_NE(g_report.find(tag), std::string::npos) << tag << "\n" << g_report;
    // The flat string is the caller's to free; tx__term does not do it here.
    mm__free("test/flat", flat);
    tx__free_text_list(&l);
    tx__term();
    // Without clearing, the tags from the first dump would still be found.
    g_report.clear();
    mm__dump();
    EXPECT_EQ(g_report.find("FSPtx/"), std::string::npos) << g_report;
    EXPECT_EQ(mm__check_all("text test"), 1);
    // Pairs with the mm__init at the top of the test.
    mm__term();
}

} // namespace
