// Mutated command lines and BDFs (fixed seed) end with a message and a
// status of their own, never a crash: the sanitizer build runs these.
#include <gtest/gtest.h>

#include <cstdarg>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtar/kdtar.h"

namespace
{

// Feeds kdtar's command line parser and its BDF parser with randomly damaged input and checks that
// the status is one of a few expected values. Both tests draw entries from a fixed pool, pass them
// through mutate, build one input per round and free the parsed result before the next round.
// While the rounds run, messages go to this function, which drops them, so that thousands of bad
// inputs do not flood the test output.
void quiet(int, const char *, va_list) {}

// Options and operands share one pool and are drawn independently, so an option can meet an
// operand meant for another one, or none. An entry listed twice, such as "a" or "-X", is drawn
// twice as often.
const char *const kWords[] = {"-c",
                              "-x",
                              "-t",
                              "-z",
                              "-g",
                              "f.bdf",
                              "-F",
                              "a",
                              "7",
                              "-L",
                              "i",
                              "1/2/2026",
                              "-s",
                              ",/a,/b,",
                              ",,",
                              "-S",
                              "a",
                              "-M",
                              "format:0x45",
                              "compress:yes",
                              "-X",
                              "maxsect:1024",
                              "cvddb:255",
                              "ndmp",
                              "-q",
                              "0a0B",
                              "/home",
                              "*.c",
                              "database,MSSQL,x",
                              "-C",
                              "/d",
                              "-H",
                              "h",
                              "-y",
                              "-X",
                              "fs:nt",
                              "rescookie:0x10",
                              "-b",
                              "8",
                              "-e",
                              "v",
                              "-f",
                              "tape",
                              "kv:3days",
                              "shm:x",
                              "-R",
                              "-U",
                              "-J",
                              "-?",
                              "-V",
                              "edcf",
                              "label",
                              "allowdiffspldev",
                              "depth:",
                              "-",
                              "--",
                              "-Xkd:2.1"};

// Returns w unchanged, with one byte overwritten, cut short, or with one byte added, each about a
// quarter of the time. The copy is the caller's own, so the pools stay as they are.
std::string mutate(std::string w, std::mt19937 &rng)
{
    // Bytes start at 1 because the results are read as C strings: a zero byte would hide whatever
    // follows it.
    std::uniform_int_distribution<int> what(0, 3), byte(1, 255);
    switch (what(rng)) {
    case 0:
        return w;
    case 1:
        if (!w.empty()) w[rng() % w.size()] = static_cast<char>(byte(rng));
        return w;
    case 2:
        // The length drawn is below the old one, so "-c" becomes "" or "-", and an empty word can
        // reach the parser. The test for empty avoids a remainder by zero.
        return w.substr(0, w.empty() ? 0 : rng() % w.size());
    default:
        return w + static_cast<char>(byte(rng));
    }
}

TEST(Mutation, CommandLines)
{
    go__init();
    qdbs__init();
    cvtermio_set_vprintf_func(quiet);
    // All draws of the test come from this one generator, so a new pool entry or one more draw
    // changes every round after it.
    std::mt19937 rng(61);
    const std::set<int> allowed = {0, 1, 9, 14};
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> words{"kdtar"};
        int n = static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) {
            // The check below must look at the mutated word, since damage can create the text it
            // filters: "-b" with a 'g' added becomes "-bg".
            std::string w = mutate(kWords[rng() % std::size(kWords)], rng);
            // Background I/O set-up reaches for the domain; the command line
            // tests cover it.
            if (w.find("bg") != std::string::npos || w.find("background") != std::string::npos)
                continue;
            words.push_back(w);
        }
        std::vector<char *> argv;
        // The pointers lead into the strings of words, so words must not grow or change from here
        // until the options are freed.
        for (std::string &w : words)
            argv.push_back(w.data());
        // The closing null is not counted in the argument count: three words give four entries and
        // a count of 3.
        argv.push_back(nullptr);
        qtar_options opts{};
        int mode = 0;
        int status =
            qtar__parse_command_line(static_cast<int>(words.size()), argv.data(), &opts, &mode);
        // EXPECT rather than ASSERT, so that a failing round still frees its options and the
        // clean-up after the loop still runs.
        EXPECT_TRUE(allowed.count(status)) << status;
        qtar__free_options(&opts);
    }
    // A mutated -y operand names the process's status file: left set, the
    // next test that ends a session in this process writes a stray file
    // under that name into the working directory.
    qtar__set_status_file(nullptr);
    cvtermio_set_vprintf_func(nullptr);
    qdbs__term();
    go__term();
}

// Includes lines that are broken before any mutation, such as the unclosed quote. The empty line
// can only change by gaining a byte, as mutate leaves an empty string alone otherwise.
const char *const kLines[] = {"+/home",
                              "-tmp",
                              "!core",
                              "Fa.out",
                              "DCVS",
                              "~files",
                              ":alpha",
                              ":beta",
                              "@crossallmountpoints",
                              "A /bin/after",
                              "b /bin/before",
                              "C /work",
                              "N 3",
                              "N 1",
                              "S NAME value",
                              "U NAME",
                              "X cmd",
                              "+database,Payroll",
                              "t dump",
                              "+C:\\data",
                              "-C:\\x",
                              "# note",
                              "",
                              "+/a\\ b\\t\\012",
                              "S \"unclosed",
                              "+relative"};

TEST(Mutation, Bdfs)
{
    qdbs__init();
    cvtermio_set_vprintf_func(quiet);
    std::mt19937 rng(6161);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            std::string line = mutate(kLines[rng() % std::size(kLines)], rng);
            // An include of a file that is not there ends the session.
            if (!line.empty() && line[0] == '.') line[0] = '#';
            // A byte drawn as a newline would split the line, and its tail would escape the check
            // for '.' above: "Fa.out" with its 'a' replaced would give a second line ".out".
            for (char &c : line)
                if (c == '\n') c = ' ';
            text += line + "\n";
        }
        qtar_bdf bdf{};
        qtar__parse_bdf_text("mutated.bdf", text.c_str(), rng() % 2 ? 3 : 1, 0, &bdf);
        EXPECT_TRUE(bdf.status == 0 || bdf.status == 31 || bdf.status == 35) << bdf.status;
        // Status and error count must agree: a status of 0 with errors counted fails here, and so
        // does a status of 31 with none.
        EXPECT_EQ(bdf.status != 0, bdf.errors != 0);
        qtar__free_bdf(&bdf);
    }
    cvtermio_set_vprintf_func(nullptr);
    qdbs__term();
}

} // namespace
