// The shared option words, verification level and index levels, through a
// sink of the test's own.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "programs/archive/common/qtar_common.h"

namespace
{

// Checks option words, verification levels, counter texts and index levels against tables of
// cases. Messages are captured in one global text and index records in another, both cleared
// between cases. The settings under test are process-wide as well, so each case first puts them
// into a known state.
std::string g_out;

void capture(int, const char *format, va_list args)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out += buf;
}

std::string g_records;
int g_active = 1;

int sink_active()
{
    return g_active;
}
// The library does not count the levels it pushes; the sink reports them back through the note
// call. Without that, qtar__index_write_pop_cwd would find nothing to leave.
void sink_push(const char *name)
{
    g_records += std::string("+") + name + "\n";
    qtar__index_levels_note("+\n", 2);
}
void sink_pop()
{
    g_records += "-\n";
    qtar__index_levels_note("-\n", 2);
}
const qtar_index_sink kSink = {sink_active, sink_push, sink_pop};

TEST(QtarCommon, BooleanWordsAndTheOptionErrorFlag)
{
    cvtermio_set_vprintf_func(capture);
    const struct {
        const char *value;
        int result;
        bool error;
    } cases[] = {
        {"yes", 1, false}, {"TRUE", 1, false}, {"off", 0, false},
        {"0", 0, false},   {"maybe", 0, true}, {"", 0, true},
    };
    for (const auto &c : cases) {
        // The flag outlasts a good word, so without this the cases after a bad one would see it
        // still raised.
        qtar__clear_option_error();
        g_out.clear();
        EXPECT_EQ(qtar__opt_bool(c.value), c.result) << c.value;
        EXPECT_EQ(qtar__option_error_seen() != 0, c.error) << c.value;
        // The message must appear exactly in the cases that expect an error.
        EXPECT_EQ(g_out.find(std::string("Unknown option value: ") + c.value + "\n") !=
                      std::string::npos,
                  c.error)
            << g_out;
    }
    cvtermio_set_vprintf_func(nullptr);
}

TEST(QtarCommon, VerifyLevelWords)
{
    cvtermio_set_vprintf_func(capture);
    const struct {
        const char *text;
        int before, after;
        bool warns;
    } cases[] = {
        {"no", 1, 0, false},    {"none", 1, 0, false},    {"block", 0, 1, false},
        {"yes", 0, 1, false},   {"", 1, 1, false},        {"", 0, 0, false},
        {nullptr, 1, 1, false}, {"paranoid", 0, 1, true},
    };
    for (const auto &c : cases) {
        // Sets the starting level, then drops its output, so that "kept" can be told from "set"
        // and only the tested word can warn.
        qtar__set_verify_level(c.before ? "block" : "no");
        g_out.clear();
        qtar__set_verify_level(c.text);
        EXPECT_EQ(qtar__verify_level(), c.after) << (c.text ? c.text : "(null)");
        EXPECT_EQ(g_out.find("not supported; using \"block\" instead") != std::string::npos,
                  c.warns);
    }
    cvtermio_set_vprintf_func(nullptr);
}

TEST(QtarCommon, CounterText)
{
    char buf[24];
    EXPECT_STREQ(qtarndmp__u64_text(0, buf), "0x0");
    EXPECT_STREQ(qtarndmp__u64_text(0xABCu, buf), "0xABC");
    // Without the padding of the low word this would read 0x12.
    EXPECT_STREQ(qtarndmp__u64_text(0x100000002ull, buf), "0x100000002");
    EXPECT_STREQ(qtarndmp__u64_text(~0ull, buf), "0xFFFFFFFFFFFFFFFF");
}

// A database name enters one level for the database and one for each
// component of the rest; the levels still open are left again at the end.
TEST(QtarCommon, DatabaseLevelsGoToTheProgramsSink)
{
    ASSERT_EQ(qdbs__init(), QDBS_VERSION);
    qtar__set_index_sink(&kSink);
    // In the first name the rest splits at the backslash and at the slash into three levels, four
    // with the database; the empty rest behind "orders," adds none.
    const struct {
        const char *name;
        int active;
        int levels;
        const char *records;
    } cases[] = {
        {"database,sql,inst\\db1/file", 1, 4, "+database,sql\n+inst\n+db1\n+file\n"},
        {"database,orders", 1, 1, "+database,orders\n"},
        {"database,orders,", 1, 1, "+database,orders\n"},
        {"database,orders", 0, 0, ""},
        {"not a database", 1, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_records.clear();
        qtar__index_levels_reset();
        g_active = c.active;
        EXPECT_EQ(qtar__index_database(c.name), c.levels);
        EXPECT_EQ(g_records, c.records);
        // Now only the pops are recorded, each two bytes ("-" and a newline), so four levels give
        // eight.
        g_records.clear();
        qtar__index_write_pop_cwd();
        EXPECT_EQ(g_records.size(), 2u * static_cast<size_t>(c.levels));
    }
    // '^' leaves a level too; more leaves than entries leave nothing open.
    qtar__index_levels_reset();
    // The open count goes 1, 2, 1, 2, 1, 0, stays 0 for two more leaves, and ends at 1 with "+y".
    // Lines that start with a space do not count, nor does the "+x" behind the escaped newline.
    const std::string records = "+a\n s\\n+x\n+b\n c\n-\n+d\n^\n-\n-\n-\n+y\n";
    qtar__index_levels_note(records.data(), records.size());
    g_records.clear();
    qtar__index_write_pop_cwd();
    EXPECT_EQ(g_records, "-\n");
    // With no sink installed, even a valid database name enters no level.
    qtar__set_index_sink(nullptr);
    EXPECT_EQ(qtar__index_database("database,orders"), 0);
    qdbs__term();
}

} // namespace
