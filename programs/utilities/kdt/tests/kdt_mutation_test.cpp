// Mutated input under the sanitizer build: long lines and words, huge
// numbers, random bytes and deep command-file nesting, from a fixed seed,
// fed to a session with the virtual drive open. Every run ends with a
// status of the program, never a crash.
#include "programs/utilities/kdt/tests/kdt_fixture.h"

#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

using kd_test::Kdt;

// Commands that would wait, sleep, end the session early or make files
// outside the test's directory stay out of the mutations.
const std::set<std::string> kLeftOut = {
    "sl", "ww", "q",      "quit", "logout", "o",     "oh",  "dbo",    "dl",      "t",      "v",
    "pk", "qf", "rewind", "rew",  "rw",     "erase", "unl", "unload", "offline", "rewoffl"};

std::string mutated_line(std::mt19937 &rng)
{
    static const char *const kWords[] = {
        "a",   "f",   "b",   "d",    "df",   "fi",  "dth",  "dthf", "dvl", "fth", "fthf",
        "r",   "w",   "fsf", "bsf",  "fsr",  "bsr", "nbsf", "asf",  "eom", "sp",  "rp",
        "rpb", "m",   "db",  "sdbm", "info", "st",  "er",   "pi",   "rc",  "rci", "rco",
        "gbs", "sbs", "amr", "pmr",  "dmm",  "h",   "<",    "#",    "nop"};
    static const char *const kArgs[] = {"0",          "1",          "-1",
                                        "16",         "512",        "4k",
                                        "0x7fffffff", "0xffffffff", "99999999999999999999",
                                        "2000000k",   "4096",       "65536",
                                        "1g",         "077",        "nl",
                                        "D",          "ran",        "pc",
                                        "x",          "",           "0x",
                                        "k"};
    std::uniform_int_distribution<int> kind(0, 9), small(0, 8);
    std::string line;
    switch (kind(rng)) {
    case 0: // random bytes (no newline: the line ends here)
        for (int i = 0, n = small(rng) * 40; i < n; ++i) {
            char c = static_cast<char>(rng() & 0xFF);
            line += c == '\n' ? ' ' : c;
        }
        break;
    case 1: // a long line or a long word
        line = std::string(200 + small(rng) * 20, small(rng) % 2 ? 'x' : ' ') + "fsf";
        break;
    case 2:
        line = "fi " + std::string(60 + small(rng), '7');
        break;
    default: {
        line = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
        for (int i = 0, n = small(rng); i < n; ++i)
            line += std::string(" ") + kArgs[rng() % (sizeof kArgs / sizeof kArgs[0])];
        break;
    }
    }
    // Keep the session inside the test: no command left out may start it.
    const std::string first = line.substr(0, line.find_first_of(" \t#"));
    if (kLeftOut.count(first) != 0 || line.rfind('<', 0) == 0) line = "# " + line;
    return line;
}

TEST_F(Kdt, MutatedSessionsEndWithAStatus)
{
    start();
    // A command file that includes itself nests until the descriptors run
    // out (a few, here), then unwinds.
    const std::string self = work.path() + "/self.cmd";
    kd_test::write_file(self, "b\n<" + self + "\ndf\n");
    std::mt19937 rng(20261214);
    for (int run = 0; run < 6; ++run) {
        std::string input = "a 4096\nfi 0x55\nw\nrew\n";
        if (run == 0) input += "<" + self + "\n";
        for (int i = 0; i < 120; ++i)
            input += mutated_line(rng) + "\n";
        input += "q\n";
        const Run r = kdt({"-t", "vdrive1"}, input, {}, 128);
        if (run == 0) {
            EXPECT_NE(r.output.find("kdt: can't open cmd file: "), std::string::npos) << r.output;
        }
        EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.status << "\n"
                                                                     << r.output;
        EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;
    }
    // The one-command line is held to the same limits.
    const Run r = kdt({"-t", "vdrive1", std::string(300, 'y')});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("line too long\n"), std::string::npos) << r.output;
}

} // namespace
