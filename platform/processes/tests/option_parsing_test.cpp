/*
 * Runs argument lists through the option parser against small option tables and compares the
 * return value, the result list and the text on standard error. The fixture starts the program
 * manager, registers a program path and then starts the parser, because most messages begin with a
 * name taken from that path. items() turns a result list into short strings, which lets one table
 * of cases cover most rules. Separate tests cover over-long names, a long result list and changes
 * of the message prefix.
 */
#include "platform/processes/option_parsing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"

namespace
{

class OptionParsing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_GT(pr__init(), 0);
        int err = 0;
        // The last part of this path supplies the "kdtool: " that the expected messages begin
        // with.
        ASSERT_TRUE(pr__register_arg0("/opt/keldrin/bin/kdtool", &err));
        ASSERT_GT(go__init(), 0);
    }
    void TearDown() override
    {
        // Ended in the reverse order of SetUp, the parser before the program manager it was
        // started on.
        go__term();
        pr__term();
    }
};

// The last field packs the code handed back together with flag bits: GO_TAKES_VALUE | 10 comes out
// of items() as "A". A '-' in the letter field makes an option long-only, an empty long name makes
// it short-only, and the entry with a null name ends the table.
const go__option kTable[] = {
    {'v', "verbose", 0, 7},
    {'u', "user", 0, GO_TAKES_VALUE | 10},
    {'o', "once", 0, GO_ONCE | 3},
    {'d', "dec", 0, GO_TAKES_VALUE | GO_KIND_DECIMAL | 4},
    {'i', "int", 0, GO_TAKES_VALUE | GO_KIND_INTEGER | 5},
    {'m', "minus", 0, GO_TAKES_VALUE | GO_VALUE_MUST_DASH | 6},
    {'a', "any", 0, GO_TAKES_VALUE | GO_VALUE_MAY_DASH | 8},
    {'-', "long-only", 0, 9},
    {'s', "", 0, 11},
    {0, nullptr, 0, 0},
};

// The third field is the shortest abbreviation accepted. With 4, "--verb" finds "verbose" and
// "--ver" does not; the 0 used in kTable demands the full name.
const go__option kAbbrevTable[] = {
    {'v', "verbose", 4, 7},
    {0, nullptr, 0, 0},
};

// The result list as text, by the option's own code in hex: "7", "A=joe" (a
// text value), "5#16" (a number), "name=x".
std::vector<std::string> items(go__result *r)
{
    std::vector<std::string> out;
    go__item it;
    // go__next hands out each item once, so the list is spent when this function returns. A null
    // list yields no items, which lets callers pass the result of a failed parse.
    while (go__next(r, &it)) {
        char code[16];
        // The mask strips the flag bits, which would otherwise show up in the hex code.
        snprintf(code, sizeof code, "%X", it.code & GO_CODE_MASK);
        // Names are tested first because they carry text too and would otherwise be rendered as an
        // option with a text value.
        if (it.code == GO_NAME)
            out.push_back(std::string("name=") + it.text);
        else if (it.text != nullptr)
            out.push_back(std::string(code) + "=" + it.text);
        else if (it.code & GO_TAKES_VALUE)
            out.push_back(std::string(code) + "#" + std::to_string(it.number));
        else
            out.push_back(code);
    }
    return out;
}

// One parse and what it must give. For example, "-vujoe" is the option v followed by u with the
// rest of the word as its value, so the result is "7" and then "A=joe".
struct Case {
    const char *what;
    const go__option *table;
    int flags;
    std::vector<const char *> args;
    bool ok;
    std::vector<std::string> result;
    std::string message; // on standard error
    // Index in args of the name that stopped the parse, or -1. With GO_STOP_AT_NAME and {"-v",
    // "name", "-x"} it is 1, and "-x" is left unparsed.
    int first_name;
};

// Begins the messages expected in the table below. The over-long name messages, tested separately,
// come without it.
const std::string P = "kdtool: ";

// clang-format off
const Case kCases[] = {
    {"short", kTable, 0, {"-v"}, true, {"7"}, "", -1},
    {"long", kTable, 0, {"--verbose"}, true, {"7"}, "", -1},
    {"no abbreviation", kTable, 0, {"--verb"}, false, {}, P + "unknown option, \"--verb\"\n", -1},
    {"abbreviation", kAbbrevTable, 0, {"--verb"}, true, {"7"}, "", -1},
    {"too short", kAbbrevTable, 0, {"--ver"}, false, {}, P + "unknown option, \"--ver\"\n", -1},
    {"unknown letter", kTable, 0, {"-vx"}, false, {}, P + "unknown option, \"-x\"\n", -1},
    {"value joined", kTable, 0, {"-ujoe"}, true, {"A=joe"}, "", -1},
    {"value apart", kTable, 0, {"-u", "joe"}, true, {"A=joe"}, "", -1},
    {"long value", kTable, 0, {"--user", "joe"}, true, {"A=joe"}, "", -1},
    {"group then value", kTable, 0, {"-vujoe"}, true, {"7", "A=joe"}, "", -1},
    {"value missing", kTable, 0, {"-u"}, false, {},
     P + "option \"-u\" requires an argument that is missing\n", -1},
    {"value is an option", kTable, 0, {"-u", "-x"}, false, {},
     P + "option \"-u\" requires an argument that is missing\n", -1},
    {"long value missing", kTable, 0, {"--user"}, false, {},
     P + "option \"--user\" requires an argument that is missing\n", -1},
    {"value may begin with a dash", kTable, 0, {"-a", "-x"}, true, {"8=-x"}, "", -1},
    {"value must begin with a dash", kTable, 0, {"-m", "x"}, false, {},
     P + "option \"-m\" requires an argument that begins with a \"-\"\n", -1},
    {"dash value", kTable, 0, {"-m", "-x"}, true, {"6=-x"}, "", -1},
    {"escaped dash value", kTable, 0, {"-u", "\\-joe"}, true, {"A=-joe"}, "", -1},
    {"twice", kTable, 0, {"-o", "--once"}, false, {},
     P + "option \"--once\" was specified more than once\n", -1},
    {"repeatable", kTable, 0, {"-v", "-v"}, true, {"7", "7"}, "", -1},
    {"decimal", kTable, 0, {"-d", "12"}, true, {"4#12"}, "", -1},
    {"bad decimal", kTable, 0, {"-d", "12a"}, false, {},
     P + "a decimal argument does not follow option \"-d\"\n", -1},
    {"hex is not decimal", kTable, 0, {"-d", "0x10"}, false, {},
     P + "a decimal argument does not follow option \"-d\"\n", -1},
    {"integer", kTable, 0, {"-i", "0x10"}, true, {"5#16"}, "", -1},
    {"octal integer", kTable, 0, {"-i017"}, true, {"5#15"}, "", -1},
    {"integer too big", kTable, 0, {"-i", "4294967296"}, false, {},
     P + "an integer argument does not follow option \"-i\"\n", -1},
    {"integer with tail", kTable, 0, {"--int", "7x"}, false, {},
     P + "an integer argument does not follow option \"--int\"\n", -1},
    {"long-only option", kTable, 0, {"--long-only"}, true, {"9"}, "", -1},
    {"short-only option", kTable, 0, {"-s"}, true, {"B"}, "", -1},
    {"a lone double dash names no option", kTable, 0, {"--"}, false, {},
     P + "unknown option, \"--\"\n", -1},
    {"stop at a name", kTable, GO_STOP_AT_NAME, {"-v", "name", "-x"}, true, {"7"}, "", 1},
    {"every argument after a name is a name", kTable, 0, {"a", "-v"}, true,
     {"name=a", "name=-v"}, "", -1},
    {"names after options", kTable, GO_OPTIONS_AFTER_NAMES, {"a", "-v", "b"}, true,
     {"7", "name=a", "name=b"}, "", -1},
    {"names in place", kTable, GO_OPTIONS_AFTER_NAMES | GO_NAMES_IN_PLACE, {"a", "-v", "b"},
     true, {"name=a", "7", "name=b"}, "", -1},
    {"option after a name", kTable, GO_OPTIONS_AFTER_NAMES | GO_NO_OPTION_AFTER_NAME,
     {"a", "-v"}, false, {}, P + "option \"-v\" is not permitted after a name\n", -1},
    {"names required", kTable, GO_NAME_REQUIRED, {"-v"}, false, {},
     P + "one or more names are required\n", -1},
    {"name present", kTable, GO_NAME_REQUIRED, {"-v", "x"}, true, {"7", "name=x"}, "", -1},
    {"escaped name", kTable, 0, {"\\-abc"}, true, {"name=-abc"}, "", -1},
    {"a lone dash is a name", kTable, 0, {"-"}, true, {"name=-"}, "", -1},
    {"nothing at all", kTable, 0, {}, true, {}, "", -1},
};
// clang-format on

TEST_F(OptionParsing, TableOfCases)
{
    for (const Case &c : kCases) {
        // The list holds just the arguments, without a program name in front, so index 0 is
        // already an option or a name.
        std::vector<char *> argv;
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        // Both outputs start with values the parser would not produce here, so a null list or a -1
        // afterwards proves that go__parse wrote them.
        go__result *r = reinterpret_cast<go__result *>(0x1);
        int first = 99;
        testing::internal::CaptureStderr();
        int ok =
            go__parse(c.flags, static_cast<int>(argv.size()), argv.data(), c.table, &r, &first);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok ? 1 : 0) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
        EXPECT_EQ(first, c.first_name) << c.what;
        // A parse that succeeds but finds nothing to report also leaves a null list, not an empty
        // one.
        if (!c.ok || c.result.empty()) {
            EXPECT_EQ(r, nullptr) << c.what;
        }
        EXPECT_EQ(items(r), c.result) << c.what;
        // Also called with a null list after the failing cases, so go__free must accept that as
        // well as clear the pointer.
        go__free(&r);
        EXPECT_EQ(r, nullptr);
    }
}

TEST_F(OptionParsing, OverLongOptionNames)
{
    // The limit is 128 characters without the dashes, so 129 is the shortest name refused.
    std::string typed = "--" + std::string(129, 'x');
    char *argv[] = {const_cast<char *>(typed.c_str())};
    go__result *r = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(go__parse(0, 1, argv, kTable, &r, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "option name \"" + typed + "\" exceeds maximum length of 128 charcters\n");

    // Here the long name is in the option table while the typed "--y" is short: the parse fails
    // because of the table entry itself.
    std::string name(129, 'y');
    const go__option bad[] = {{'y', name.c_str(), 0, 1}, {0, nullptr, 0, 0}};
    char arg[] = "--y";
    char *argv2[] = {arg};
    testing::internal::CaptureStderr();
    EXPECT_EQ(go__parse(0, 1, argv2, bad, &r, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "option name \"" + name + "\" exceeds maximum length of 128 characters\n");
    EXPECT_EQ(r, nullptr);
}

TEST_F(OptionParsing, ResultListGrowsAndIsReadOnce)
{
    std::vector<std::string> args;
    for (int i = 0; i < 60; ++i)
        args.push_back("value-number-" + std::to_string(i));
    // Pointers are taken once args is complete. A growing vector moves its strings, and short ones
    // keep their characters inside the string object, so earlier c_str() pointers would dangle.
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(const_cast<char *>("-u"));
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    go__result *r = nullptr;
    ASSERT_EQ(go__parse(0, static_cast<int>(argv.size()), argv.data(), kTable, &r, nullptr), 1);
    std::vector<std::string> got = items(r);
    // Sixty pairs of "-u" and a value give sixty items; checking the last one shows that order and
    // text survive in a long list.
    ASSERT_EQ(got.size(), 60u);
    EXPECT_EQ(got[59], "A=value-number-59");
    go__item it;
    // items() has already read to the end, so a further read reports nothing instead of starting
    // over.
    EXPECT_EQ(go__next(r, &it), 0);
    EXPECT_EQ(go__next(nullptr, &it), 0);
    go__free(&r);
}

TEST_F(OptionParsing, PrefixCanBeSetOrRemoved)
{
    // Starts as -1 so that the 0 checked below must come from go__set_prefix.
    int err = -1;
    EXPECT_EQ(go__set_prefix("tool> ", &err), 1);
    EXPECT_EQ(err, 0);
    char arg[] = "-q";
    char *argv[] = {arg};
    go__result *r = nullptr;
    testing::internal::CaptureStderr();
    go__parse(0, 1, argv, kTable, &r, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tool> unknown option, \"-q\"\n");

    // A null prefix removes it altogether: the same message then starts with its own first word,
    // not with "kdtool: ".
    go__set_prefix(nullptr, &err);
    testing::internal::CaptureStderr();
    go__parse(0, 1, argv, kTable, &r, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown option, \"-q\"\n");
}

} // namespace
