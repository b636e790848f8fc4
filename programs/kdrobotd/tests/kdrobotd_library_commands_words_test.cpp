// The library commands' words against the robot daemon kdserviced starts
// for the session: the command and option tables with their checks and
// messages, on a drive session and a library session; the words a ZANTU
// library refuses; random lines.
#include "programs/kdrobotd/tests/support/robot_commands_fixture.h"

#include <random>
#include <vector>

namespace
{

// Twelve slots; blank tapes VT0003 and VT0007 in slots 3 and 7.
class KdrobotdLoadedCommands : public kd_test::KdrobotdLibraryCommands
{
  protected:
    KdrobotdLoadedCommands() { slots = 12; }
    // The state file counts elements from zero, so se2 is slot 3 and se6 is slot 7. An ASSERT
    // failing in here returns from this function only.
    void before_domain() override
    {
        int err = 0;
        ASSERT_TRUE(rvt__make_tape((lib_dir + "/VT0007").c_str(), 8, 0, &err)) << err;
        kd_test::write_file(state_file(), "in se2: barcode VT0003\nin se6: barcode VT0007\n");
    }
    // Returns a negative index when the open fails. EXPECT is used because ASSERT cannot stand in
    // a function that returns a value, so each caller must check the index before sending commands
    // on it.
    int open_drive_session()
    {
        int err = 0;
        int index = qlm__open(nullptr, drives[0], nullptr, &err);
        EXPECT_GE(index, 0) << std::hex << err << "\n" << robot_log();
        return index;
    }
    // Opens the library without naming a drive. Commands that need one are refused on such a
    // session, as the table's "loadvol 3" with QLM_ERR_NEED_DRIVE shows. The caller checks the
    // index here too.
    int open_library_session()
    {
        int err = 0;
        int index = open_library(&err);
        EXPECT_GE(index, 0) << std::hex << err << "\n" << robot_log();
        return index;
    }
};

// One command line with its expected end. An err of 0 means the command must succeed; a message is
// looked for anywhere in the terminal output, so other text around it does no harm.
struct Case {
    bool drive;
    std::string line;
    int err;
    const char *message; // or null
};

// The words of the commands, each with the session it needs.
const std::string long_name(36, '7'), long_word(68, '7');
// Order matters, since the lines of one session run from top to bottom and their effects stay.
// "unloadvol" needs the tape that "loadvol -m read 3" mounted, and "clean -u 3" needs that tape
// back in slot 3. The refused insertions into slot 9 must leave it empty for NEW001, and "mov 3 5"
// comes last because it empties slot 3. The two long strings are defined above the table, so they
// are built before the entries that join them.
const Case word_cases[] = {
    {false, "", 0, nullptr},
    {false, "mo 3 5", LM_ERR_BAD_COMMAND, "7:Error: unknown command, mo\n"},
    {false, "movevol 3 -v X", LM_ERR_MALFORMED_COMMAND, nullptr},
    {false, "movevol -v A,,B -b C 3", LM_ERR_MALFORMED_COMMAND,
     "7:Error: mutually exclusive options specified; choose only one of\n"},
    {false, "movevol -v , 3", LM_ERR_MALFORMED_COMMAND,
     "7:Error: comma-separated volume list required following --volume/-v.\n"},
    {true, "loadvol -m append 3", QLM_ERR_BAD_MOUNT_MODE, "7:Error: bad mount mode\n"},
    {false, "loadvol 3", QLM_ERR_NEED_DRIVE, nullptr},
    {false, "insertvol clean -u 5 -m 3 7", LM_ERR_BAD_ATTR_VALUE,
     "7:Error: Max uses must be positive and greater than uses.\n"},
    {false, "insertvol clean -u 0 -m 40000 7", LM_ERR_VALUE_TOO_LARGE,
     "7:Error: Uses and max uses must be less than 32768.\n"},
    {false, "insertvol clean 7", LM_ERR_MALFORMED_COMMAND,
     "7:Error: Uses and max uses must be specified.\n"},
    {false, "insertvol -k -k unlabeled 9", LM_ERR_MALFORMED_COMMAND,
     "7:Error: sink can be specified only once.\n"},
    {false, "insertvol -e maybe unlabeled 9", LM_ERR_MALFORMED_COMMAND,
     "7:Error: --encryption arg must be \"on\" or \"off\"  (maybe).\n"},
    {true, "clean -u 12345", LM_ERR_MALFORMED_COMMAND, "7:Error: se name too long.\n"},
    {true, "loadvol -m read 3", 0, nullptr},
    {true, "unloadvol", 0, nullptr},
    {true, "clean -u 99", LM_ERR_SE_REQUIRED, "7:Error: unable to decode SE ref \"99\".\n"},
    {true, "clean -u 3", LM_ERR_NOT_CLEANING_TAPE, nullptr},
    {true, "clean -u 4", LM_ERR_SOURCE_EMPTY, nullptr},
    {true, "clean 4", LM_ERR_MALFORMED_COMMAND, "7:Error: unexpected name(s) on command line.\n"},
    {true, "identifyvol 1 2", LM_ERR_MALFORMED_COMMAND, "7:Error: too many names\n"},
    {false, "exportvol", LM_ERR_MALFORMED_COMMAND,
     "7:Error: either an se-range or a vol-range is required\n"},
    {false, "movevol " + long_name + " 5", LM_ERR_MALFORMED_COMMAND, nullptr},
    {false, "movevol " + long_word + " 5", LM_ERR_MALFORMED_COMMAND, nullptr},
    {false, "movevol \"3 5", LM_ERR_MALFORMED_COMMAND, nullptr},
    {false, "insertvol -b NEW001 9", 0, "3:Barcode is NEW001.\n"},
    {false, "insertvol -v VOL010 10", 0, "3:Volume id is VOL010.\n"},
    {false, "nop", 0, nullptr},
    {false, "mov 3 5", 0, nullptr},
};

// Runs the entries whose drive flag matches the session and skips the others. The terminal is
// cleared before each line so that a message from an earlier one cannot satisfy a later check.
// Starting err at -1 exposes a command that returns without setting it. The return value must be
// exactly 1 or 0: for "mo 3 5" the comparison c.err == 0 is false, so ok has to be 0.
void run_cases(int index, bool with_drive)
{
    for (const Case &c : word_cases) {
        if (c.drive != with_drive) continue;
        kd_test::captured_terminal().clear();
        int err = -1;
        int ok = rlm__command(index, c.line.c_str(), &err);
        EXPECT_EQ(ok, c.err == 0) << c.line;
        EXPECT_EQ(err, c.err) << c.line << " 0x" << std::hex << err;
        if (c.message != nullptr) {
            EXPECT_NE(kd_test::captured_terminal().find(c.message), std::string::npos)
                << c.line << "\n"
                << kd_test::captured_terminal();
        }
    }
}

TEST_F(KdrobotdLoadedCommands, WordsOnADriveSession)
{
    int drv = open_drive_session();
    ASSERT_GE(drv, 0);
    run_cases(drv, true);
    // A load with a mode mounts the tape in it.
    int err = 0;
    // This load needs an empty drive, which the table leaves behind because its "unloadvol"
    // follows its only successful load.
    ASSERT_TRUE(rlm__command(drv, "loadvol --mount write 7", &err)) << std::hex << err;
    std::string mounts = kd_test::read_file(inst.admin + "/state/device/vdrive1/mountdata");
    // The mode is read from the mount data before the unload, and the match includes the column
    // spacing, so a change in that file's layout fails here as well.
    EXPECT_NE(mounts.find("mnt rw mode:        write\n"), std::string::npos) << mounts;
    EXPECT_TRUE(rlm__command(drv, "unloadvol 7", &err)) << std::hex << err;
    EXPECT_TRUE(slot_full(7));
}

TEST_F(KdrobotdLoadedCommands, WordsOnALibrarySession)
{
    int lib = open_library_session();
    ASSERT_GE(lib, 0);
    run_cases(lib, false);
    // "mov 3 5" moved the cartridge and two were inserted; nothing refused
    // changed the library.
    EXPECT_FALSE(slot_full(3));
    // The source and target of "mov 3 5" are checked as a pair: slot 3 must be empty and slot 5
    // full, which rules out a move that only did half its work.
    EXPECT_TRUE(slot_full(5));
    EXPECT_TRUE(slot_full(7));
    EXPECT_TRUE(slot_full(9));
    EXPECT_TRUE(slot_full(10));
    // No line in the table names slot 8, so a cartridge there would mean that a command had put it
    // in the wrong place.
    EXPECT_FALSE(slot_full(8));

    // Callers that pass the words: a range no line could carry, and the
    // command without a word.
    std::string range(600, '1');
    // The words go straight to rlm__exec, past the splitting of a line, so the 600 digits arrive
    // whole at the command's own length check. The first word is a string literal behind a
    // const_cast and must not be written to.
    std::vector<char *> argv{const_cast<char *>("inventory"), range.data()};
    int err = 0;
    EXPECT_FALSE(rlm__exec(lib, RLM_CMD_INVENTORY, 2, argv.data(), nullptr, &err));
    EXPECT_EQ(err, LM_ERR_MALFORMED_COMMAND);
    EXPECT_NE(terminal().find("7:Error: se-range string is too long.\n"), std::string::npos);
    std::vector<char *> set{const_cast<char *>("setvol"), const_cast<char *>("-w"),
                            const_cast<char *>("on"), const_cast<char *>("-e"),
                            const_cast<char *>("off")};
    EXPECT_FALSE(rlm__exec(lib, RLM_CMD_SETVOL, 5, set.data(), nullptr, &err));
    EXPECT_EQ(err, LM_ERR_MALFORMED_COMMAND);
    EXPECT_NE(terminal().find("7:Error: cannot set both attributes at once.\n"), std::string::npos);
    // The command is chosen by its number, not by its first word: "setvol" is still in the array,
    // yet number 30 gives the unknown-command error.
    EXPECT_FALSE(rlm__exec(lib, 30, 1, set.data(), nullptr, &err));
    EXPECT_EQ(err, LM_ERR_BAD_COMMAND);
    // "nop" succeeds on an open session, so the failure here comes from the index alone.
    EXPECT_FALSE(rlm__command(QLM_HANDLES, "nop", &err));
    EXPECT_EQ(err, QLM_ERR_BAD_HANDLE);
}

// A ZANTU library (the session's flag set on the virtual one) takes fewer
// words: no manual insertion or removal, export only to a cartridge access
// port, unloads only to a vacant slot.
TEST_F(KdrobotdLoadedCommands, ZantuLibrariesTakeFewerWords)
{
    int drv = open_drive_session();
    ASSERT_GE(drv, 0);
    int err = 0;
    // The flag lives in this session's handle, so it has to be set after the open and before the
    // first command that is to see it.
    qlm__get_handle(drv, &err)->zantu = true;
    for (const char *line : {"insertvol unlabeled 9", "extractvol 3"}) {
        EXPECT_FALSE(rlm__command(drv, line, &err)) << line;
        EXPECT_EQ(err, LM_ERR_NOT_ON_ZANTU) << line;
    }
    // Writable arrays and a closing null make up the argument list; the count of 2 leaves the null
    // out.
    char word[] = "importvol", list[] = "iee1";
    char *argv[] = {word, list, nullptr};
    EXPECT_FALSE(rlm__exec(drv, RLM_CMD_IMPORTVOL, 2, argv, nullptr, &err));
    EXPECT_EQ(err, LM_ERR_NOT_ON_ZANTU);
    EXPECT_FALSE(rlm__command(drv, "exportvol 3", &err));
    EXPECT_EQ(err, LM_ERR_MALFORMED_COMMAND);
    // The space before the line break belongs to the expected text.
    EXPECT_NE(terminal().find("7:Error: either an se-range or a vol-range and a cap-device is "
                              "required \n"),
              std::string::npos)
        << terminal();
    // The unload below needs a mounted tape. Its operand 5 is ignored with a warning and the
    // command still succeeds, so slot 5 must stay empty, whereas the drive session test unloads to
    // the slot it names.
    ASSERT_TRUE(rlm__command(drv, "loadvol 3", &err)) << std::hex << err;
    EXPECT_TRUE(rlm__command(drv, "unloadvol 5", &err)) << std::hex << err;
    EXPECT_NE(terminal().find("7:Warning: ZANTU libraries do not allow an <element-spec>, option "
                              "ignored\n"),
              std::string::npos)
        << terminal();
    EXPECT_FALSE(slot_full(5));
}

// Random words, lengths and numbers (fixed seed) end in a code, never a
// crash.
void mutate(int index, const std::vector<const char *> &words, int rounds)
{
    // A fixed seed repeats the same draws on each run, so a failing line can be met again.
    std::mt19937 random(67);
    for (int round = 0; round < rounds; ++round) {
        static const char *const commands[] = {
            "movevol",  "insertvol",  "extractvol", "exportvol",   "inventory",
            "lsvol",    "loadvol",    "unloadvol",  "identifyvol", "labelvol",
            "reusevol", "unlabelvol", "clean",      "opendoor",    "nop"};
        // Most lines begin with a command, so that its checks see the rest.
        std::string line;
        // The 15 must match the number of entries in commands. One line in four gets no leading
        // command and, if no words follow either, is empty.
        if (random() % 4 != 0) line = std::string(commands[random() % 15]) + " ";
        int n = int(random() % 6);
        for (int i = 0; i < n; ++i) {
            // Draws 3 and 4 both fall to the default, so two words in five come from the given
            // list, which must not be empty because its size is the divisor.
            switch (random() % 5) {
            case 0:
                // The cast makes about half of the numbers negative; a draw of 4294967295 becomes
                // -1.
                line += std::to_string(int32_t(random()));
                break;
            case 1:
                // Lengths run from 0 to 79, past the 36 and 68 characters that the table shows
                // being refused; 0 adds only a space.
                line += std::string(random() % 80, char('a' + random() % 26));
                break;
            case 2:
                // The range 0 to 24 mixes the twelve real slots with numbers that name none.
                line += std::to_string(random() % 25);
                break;
            default:
                line += words[random() % words.size()];
            }
            line += ' ';
        }
        int err = -1;
        int ok = rlm__command(index, line.c_str(), &err);
        // Whether a random line succeeds is not predicted; the rule is only that success and a
        // zero code go together. The starting -1 makes a success that leaves err unset fail.
        EXPECT_EQ(ok != 0, err == 0) << line << " 0x" << std::hex << err;
    }
    int err = 0;
    // A plain command after the last round shows that the session outlived the random ones.
    EXPECT_TRUE(rlm__command(index, "nop", &err)) << std::hex << err;
}

// The lone quote, comma, hyphen and ampersand are there to upset the splitting and list parsing.
// Each test extends its own copy, so the words added for drives do not reach the library test.
const std::vector<const char *> kCommonWords = {
    "movevol",   "mov",       "insertvol", "extractvol", "setvol",    "lsvol",     "nop",
    "exportvol", "inventory", "-v",        "-b",         "--volume",  "--barcode", "-u",
    "-m",        "-c",        "-k",        "-e",         "-s",        "-r",        "-f",
    "-l",        "--maxuses", "clean",     "unknown",    "unlabeled", "vacant",    "scratch",
    "0",         "on",        "off",       "all",        "none",      "iee1",      "\"",
    "&",         ",",         "-",         "1-4",        "3,7"};

// Drive commands are refused before they reach the library.
TEST_F(KdrobotdLoadedCommands, MutatedLinesEndWithACode)
{
    int lib = open_library_session();
    ASSERT_GE(lib, 0);
    std::vector<const char *> words = kCommonWords;
    words.insert(words.end(), {"loadvol", "unloadv", "identifyvol"});
    mutate(lib, words, 300);
}

// Drive commands on a drive session, kdtar runs among them.
TEST_F(KdrobotdLoadedCommands, MutatedDriveLinesEndWithACode)
{
    int drv = open_drive_session();
    ASSERT_GE(drv, 0);
    std::vector<const char *> words = kCommonWords;
    words.insert(words.end(), {"loadvol", "unloadvol", "identifyvol", "labelvol", "reusevol",
                               "unlabelvol", "-o", "-Xfoo", "-i", "--force", "--req", "--mount",
                               "read", "write", "--kdtaropt", "2-4", "3", "7"});
    mutate(drv, words, 150);
    // The daemon still serves the session.
    int value = 0, err = 0;
    // Only the success of the call counts; the value it returns is not looked at.
    EXPECT_TRUE(qlm__drive_info(drv, &value, &err)) << std::hex << err << robot_log();
}

} // namespace
