/*
 * Checks how error numbers become message texts and printed lines: system codes with and without
 * their base, module codes looked up in registered tables, and extra codes registered one at a
 * time. The fixture brackets each of its tests with er__init and er__term, and a table's texts
 * show up only after er__register on the same thread. The printing tests send er__printf to a
 * temporary file, read it back and then point the printer at stderr again. The last test runs
 * outside the fixture, with no er__init of its own.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/memory/memory.h"

namespace
{

// A module's list as the modules declare theirs (module 21).
constexpr int kModule = 21;
#define TEST_ERRORS(X)                                                                             \
    X(TEST_ERR_NOT_FOUND, ER_CODE(kModule, 2), "event not found")                                  \
    X(TEST_ERR_SECOND, ER_CODE(kModule, 3), "second row")
enum { TEST_ERRORS(ER_CODE_CONSTANT) };
// The list puts no commas between its rows, so ER_TABLE_ROW has to supply one after each, and the
// closing row can follow directly. er__register gets no row count; the zero code marks the end.
const er_table_row kEventRows[] = {TEST_ERRORS(ER_TABLE_ROW){0, nullptr}};
#undef TEST_ERRORS
// Number 0 within a module stands for the module's title; here the code is 0x20001500.
constexpr int kModuleTitle = ER_CODE(kModule, 0);
// A code of a registered module that has no row: 0x20001599.
constexpr int kNoRow = ER_CODE(kModule, 0x99);
// Same module number as the event table, registered later: never consulted.
const er_table_row kShadowRows[] = {
    {TEST_ERR_NOT_FOUND, "shadowed text"},
    {0, nullptr},
};
// er__register takes no module number, so a table without rows names no module. Registering it
// must leave the lookups of module 21 as they were.
const er_table_row kEmptyRows[] = {{0, nullptr}};
// Module 192 is beyond the module numbers: its codes are no module codes.
constexpr int kBeyondModules = ER_CODE(ER_MODULE_MAX + 1, 1);

class Errors : public testing::Test
{
  protected:
    void SetUp() override { er__init(); }
    void TearDown() override { er__term(); }

    // The std::string copies the text before buf goes out of scope.
    static std::string text(int code)
    {
        char buf[256];
        return er__text(code, buf, sizeof buf);
    }
};

TEST_F(Errors, TextsOfCodesOutsideModules)
{
    // A number and the same number plus ER_SYSTEM_BASE must give the same text, as the ENOENT and
    // 10061 pairs show.
    struct Case {
        int code;
        std::string expected;
    } cases[] = {
        {0, ""},
        {ENOENT, std::strerror(ENOENT)},
        {ER_SYSTEM_BASE + ENOENT, std::strerror(ENOENT)},
        {10061, "Connection refused"},
        {ER_SYSTEM_BASE + 10061, "Connection refused"},
        {ER_SYSTEM_BASE + 10054, "Connection reset by peer"},
        {11004, "No data record of requested type"},
        {static_cast<int>(0xC0000005), "access violation"},
        {static_cast<int>(0xC00000FD), "stack overflow"},
        {static_cast<int>(0xC0000025), "non-continuable exception"},
        {static_cast<int>(0x80000004), "single step"},
        // Module 192 is no module: nothing knows it.
        {kBeyondModules, "error code 536920065 (0x2000C001) (no message text)"},
        {ER_SYSTEM_BASE, std::strerror(0)}, // the system text of 0
        {-5, "error code -5 (0xFFFFFFFB) (no message text)"},
        {999999, "error code 999999 (0xF423F) (no message text)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text(c.code), c.expected) << std::hex << c.code;
        EXPECT_STREQ(er__get_error(c.code), c.expected.c_str()) << std::hex << c.code;
        // The expected text also decides the expected flag: only the "(no message text)" fallback
        // counts as unknown, so code 0 expects 1.
        bool known = c.expected.find("(no message text)") == std::string::npos;
        EXPECT_EQ(er__got_text(c.code), known ? 1 : 0) << std::hex << c.code;
    }
}

TEST_F(Errors, TextsOfModuleCodes)
{
    // Before registration: the bare fallback, and still a text.
    EXPECT_EQ(text(TEST_ERR_NOT_FOUND), "error code 20001502");
    EXPECT_EQ(er__got_text(TEST_ERR_NOT_FOUND), 1);
    EXPECT_EQ(er__text_from_code(kModuleTitle), nullptr);

    er__register("zid.ev", "ZID event manager", kEventRows);
    er__register("zid.ev2", "other title", kShadowRows);
    er__register("zid.go", "ZID extended getopt", kEmptyRows);
    EXPECT_EQ(text(TEST_ERR_NOT_FOUND), "event not found (ZID event manager)");
    EXPECT_EQ(text(TEST_ERR_SECOND), "second row (ZID event manager)");
    // The module is found but the row is not, so the fallback number still gets the module title
    // behind it.
    EXPECT_EQ(text(kNoRow), "error code 20001599 (ZID event manager)");
    // For number 0 the title serves as the message and again as the suffix.
    EXPECT_EQ(text(kModuleTitle), "ZID event manager (ZID event manager)");
    EXPECT_STREQ(er__text_from_code(kModuleTitle), "ZID event manager");
    EXPECT_STREQ(er__text_from_code(TEST_ERR_NOT_FOUND), "event not found");
    // er__text_from_code gives only what a registered table holds: null for a missing row and for
    // system codes, although er__text finds words for both.
    EXPECT_EQ(er__text_from_code(kNoRow), nullptr);
    EXPECT_EQ(er__text_from_code(ER_SYSTEM_BASE + ENOENT), nullptr);

    // Suppression drops the bracketed title from row texts and fallbacks alike; setting it back to
    // 0 restores the title without registering again.
    er__set_suppress_module(1);
    EXPECT_EQ(text(TEST_ERR_NOT_FOUND), "event not found");
    EXPECT_EQ(text(kNoRow), "error code 20001599");
    er__set_suppress_module(0);
    EXPECT_EQ(text(TEST_ERR_NOT_FOUND), "event not found (ZID event manager)");
}

TEST_F(Errors, RegisteringTheSameTableTwiceKeepsOneEntry)
{
    // The registry grows by 8; registering one table 20 times must not use it up.
    for (int i = 0; i < 20; ++i)
        er__register("zid.ev", "ZID event manager", kEventRows);
    EXPECT_EQ(text(TEST_ERR_NOT_FOUND), "event not found (ZID event manager)");
}

TEST_F(Errors, RegistryGrowsPastItsFirstCapacity)
{
    // Static storage keeps rows and names valid until TearDown calls er__term, which happens after
    // the locals of this body are gone.
    static er_table_row tables[20][2];
    static char names[20][16];
    for (int m = 0; m < 20; ++m) {
        tables[m][0] = {static_cast<unsigned>(ER_CODE(100 + m, 1)), "row one"};
        tables[m][1] = {0, nullptr};
        std::snprintf(names[m], sizeof names[m], "mod%d", m);
        er__register(names[m], names[m], tables[m]);
    }
    // Modules 100 and 119 are the first and last registered, so this shows that early entries
    // survive the growth and late ones are reachable.
    EXPECT_EQ(text(ER_CODE(100, 1)), "row one (mod0)");
    EXPECT_EQ(text(ER_CODE(119, 1)), "row one (mod19)");
}

TEST_F(Errors, ExtraCodesKeepTheirFirstText)
{
    // The second text for the same code is ignored, not swapped in. The twelve codes after it run
    // from 0x40000100 to 0x4000010B, and the last of them is looked up below.
    er__register_ext(0x40000001, "first text");
    er__register_ext(0x40000001, "second text");
    for (int i = 0; i < 12; ++i)
        er__register_ext(0x40000100 + i, "more");
    EXPECT_EQ(text(0x40000001), "first text");
    EXPECT_EQ(text(0x4000010B), "more");
    EXPECT_EQ(er__got_text(0x40000001), 1);
}

TEST_F(Errors, TextIntoShortBuffersAndOntoTheHeap)
{
    char buf[8] = "xxxxxxx";
    // The size counts the terminator: 1 leaves room for nothing else, and 5 keeps four characters,
    // "Conn".
    EXPECT_STREQ(er__text(10061, buf, 1), "");
    EXPECT_STREQ(er__text(10061, buf, 5), "Conn");
    // With a null buffer er__text allocates the text, and the caller must release it with
    // mm__free.
    char *copy = er__text(10061, nullptr, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "Connection refused");
    mm__free("TEST/er copy", copy);
}

TEST_F(Errors, RegistrationsArePerThread)
{
    er__register("zid.ev", "ZID event manager", kEventRows);
    std::string other;
    std::thread t([&] {
        // The new thread needs its own init and term. The text is copied into other before
        // er__term, and join makes it visible to the test's thread.
        er__init();
        other = er__get_error(TEST_ERR_NOT_FOUND);
        er__term();
    });
    t.join();
    EXPECT_EQ(other, "error code 20001502");
    // The other thread's er__term must not have touched the registrations of this one.
    EXPECT_STREQ(er__get_error(TEST_ERR_NOT_FOUND), "event not found (ZID event manager)");
}

// Runs print with er__printf directed to a temporary file and returns what was written, up to 511
// bytes. It takes a plain function pointer, so the lambdas passed in cannot capture anything.
std::string printed(void (*print)())
{
    FILE *f = std::tmpfile();
    er__printf_init(f, 0, nullptr);
    print();
    std::fflush(f);
    std::rewind(f);
    char buf[512] = "";
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    buf[n] = '\0';
    std::fclose(f);
    // The printer was still set to f, which is now closed, so it must be redirected before
    // anything else prints.
    er__printf_init(stderr, 0, nullptr);
    return buf;
}

TEST_F(Errors, PrintedLines)
{
    EXPECT_EQ(printed([] { er__printf(10061, "connect to %s", "host"); }),
              "connect to host - Connection refused\n");
    EXPECT_EQ(printed([] { er__printf(10061, "plain words"); }),
              "plain words - Connection refused\n");
    // A message of blanks alone is dropped together with the " - " separator, leaving just the
    // error text.
    EXPECT_EQ(printed([] { er__printf(10061, "   "); }), "Connection refused\n");
    EXPECT_EQ(printed([] {
                  const char *empty = "";
                  er__printf(10061, empty, 0);
              }),
              "Connection refused\n");
    // Code 0 adds neither separator nor error text; with a blank message, as in the next case,
    // only the newline remains.
    EXPECT_EQ(printed([] { er__printf(0, "all %d well", 1); }), "all 1 well\n");
    EXPECT_EQ(printed([] { er__printf(0, "   "); }), "\n");
    EXPECT_EQ(printed([] { er__printf(kBeyondModules, "x"); }),
              "x - error code 536920065 (0x2000C001) (no message text)\n");
}

TEST_F(Errors, PrintedLinesCarryThePrefixes)
{
    FILE *f = std::tmpfile();
    er__printf_init(f, '!', "kdtool");
    er__printf(10061, "x");
    // A second er__printf_init replaces the earlier prefixes, so the line for y comes out bare in
    // the same file.
    er__printf_init(f, 0, "");
    er__printf(0, "y");
    std::fflush(f);
    std::rewind(f);
    char buf[256] = "";
    buf[std::fread(buf, 1, sizeof buf - 1, f)] = '\0';
    std::fclose(f);
    er__printf_init(stderr, 0, nullptr);
    EXPECT_STREQ(buf, "!(kdtool) x - Connection refused\ny\n");
}

// Uses TEST, not TEST_F, so SetUp does not run. System texts still resolve, while a module code
// gets only its bare fallback because no table is consulted.
TEST(ErrorsWithoutInit, TextsStillCompose)
{
    EXPECT_STREQ(er__get_error(10061), "Connection refused");
    EXPECT_STREQ(er__get_error(TEST_ERR_NOT_FOUND), "error code 20001502");
}

} // namespace
