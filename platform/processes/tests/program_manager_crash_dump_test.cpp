#include "platform/processes/program_manager.h"

#include <gtest/gtest.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/helper_process.h"

namespace
{

std::string self_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

void to_fd2(void *, const char *line)
{
    std::string s = std::string(line) + "\n";
    ssize_t w = write(2, s.data(), s.size());
    (void)w;
}

// Writes through a null record pointer; the address comes from outside so
// the compiler cannot see the fault coming.
__attribute__((noinline, no_sanitize("address", "undefined"))) void
crash_write(volatile long *record)
{
    record[1] = 42;
}

// Installs the dump and writes through the record address given as its
// argument.
KD_TEST_HELPER(write_through_record)
{
    if (pr__init() <= 0) return 2;
    int err = 0;
    if (!pr__register_arg0(self_path().c_str(), &err)) return 3;
    if (!pr__install_state_dump(to_fd2, nullptr, &err)) return 4;
    crash_write(reinterpret_cast<volatile long *>(strtoul(argc > 0 ? argv[0] : "0", nullptr, 0)));
    return 0;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(CrashDump, HelperWritingThroughNullDumpsItsState)
{
    std::string path = self_path();
    ASSERT_FALSE(path.empty());
    // The sanitizer's own fault handler must leave the fault to ours.
    const char *asan = getenv("ASAN_OPTIONS");
    kd_test::HelperOptions options;
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                          "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0");
    kd_test::HelperResult r = kd_test::run_helper("write_through_record", {"0"}, options);
    ASSERT_TRUE(r.finished);
    const std::string &out = r.output;
    EXPECT_TRUE(kd_test::killed_by(r.status, SIGSEGV)) << out;

    std::vector<std::string> lines = split_lines(out);
    auto at =
        std::find(lines.begin(), lines.end(), "********  State Dump for " + path + "  ********");
    ASSERT_NE(at, lines.end()) << out;
    ASSERT_NE(at, lines.begin());
    EXPECT_EQ(*(at - 1), "");
    std::vector<std::string> dump(at + 1, lines.end());
    ASSERT_GE(dump.size(), 10u) << out;
    const char *hex16 = "[0-9A-F]{16}";
    const std::vector<std::string> shapes = {
        "access violation \\(c0000005\\) at 0x[0-9a-f]+",
        "attempted write to 0x8",
        "exception occurred at [0-9]{4}/[0-9]{2}/[0-9]{2}, [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]+",
        "Registers:",
        std::string("   rax=") + hex16 + " rbx=" + hex16 + " rcx=" + hex16 + " rdx=" + hex16 +
            " rsi=" + hex16,
        std::string("   rdi=") + hex16 + " cs:rip=[0-9A-F]{4}:" + hex16 +
            " ss:rsp=[0-9A-F]{4}:" + hex16 + " rbp=" + hex16,
        std::string("   r8=") + hex16 + " r9=" + hex16 + " r10=" + hex16 + " r11=" + hex16 +
            " r12=" + hex16,
        std::string("   r13=") + hex16 + " r14=" + hex16 + " r15=" + hex16,
        "   ds=[0-9A-F]{4} es=[0-9A-F]{4} fs=[0-9A-F]{4} gs=[0-9A-F]{4} flags=[0-9A-F]{8}",
        "Traceback...",
    };
    for (size_t i = 0; i < shapes.size(); ++i)
        EXPECT_TRUE(std::regex_match(dump[i], std::regex(shapes[i]))) << i << ": " << dump[i];

    // The faulting instruction's address is the one the registers show.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dump[5], m, std::regex("cs:rip=[0-9A-F]{4}:([0-9A-F]{16})")));
    EXPECT_EQ(strtoull(m[1].str().c_str(), nullptr, 16),
              strtoull(dump[0].substr(dump[0].rfind("0x")).c_str(), nullptr, 16));

    std::vector<std::string> frames(dump.begin() + 10, dump.end());
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.front().find("crash_write"), std::string::npos) << out;
    // The walk ends at the first frame whose name holds "main" (here the
    // runner of the helper processes).
    EXPECT_TRUE(std::regex_match(frames.back(), std::regex("   \\S*main\\S* \\+ 0x[0-9A-F]+ ")))
        << out;
    for (const auto &f : frames)
        EXPECT_EQ(f.rfind("   ", 0), 0u) << f;
}

struct Capture {
    std::vector<std::string> lines;
};

void capture(void *arg, const char *line)
{
    static_cast<Capture *>(arg)->lines.emplace_back(line);
}

TEST(CrashDump, ReadFaultAndUnknownException)
{
    ucontext_t uc;
    ASSERT_EQ(getcontext(&uc), 0);
    uc.uc_mcontext.gregs[REG_ERR] = 4; // a user-mode read
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    si.si_signo = SIGSEGV;
    si.si_code = SEGV_MAPERR;
    si.si_addr = reinterpret_cast<void *>(0x1234);
    pr__exception_pointers ep{&si, &uc};
    Capture c;
    // A thread that never initialised the program manager gets its dump and
    // no console message about the missing state.
    testing::internal::CaptureStdout();
    pr__dump_state(&ep, capture, &c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_GE(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[1], "********  State Dump for [?]  ********");

    ASSERT_GT(pr__init(), 0);
    c.lines.clear();
    pr__dump_state(&ep, capture, &c);
    ASSERT_GE(c.lines.size(), 5u);
    EXPECT_EQ(c.lines[0], "");
    EXPECT_EQ(c.lines[1], "********  State Dump for [?]  ********");
    EXPECT_EQ(c.lines[2].rfind("access violation (c0000005) at 0x", 0), 0u);
    EXPECT_EQ(c.lines[3], "attempted read from 0x1234");
    EXPECT_EQ(c.lines[4].rfind("exception occurred at ", 0), 0u);

    struct Case {
        int signo, code;
        const char *text;
    };
    for (const Case &k : {Case{SIGFPE, FPE_INTDIV, "int zero divide (c0000094) at "},
                          Case{SIGILL, ILL_ILLOPN, "illegal instruction (c000001d) at "},
                          Case{SIGBUS, BUS_ADRALN, "data misaligned (80000002) at "},
                          Case{SIGUSR1, 0, "unknown exception (a) at "}}) {
        si.si_signo = k.signo;
        si.si_code = k.code;
        c.lines.clear();
        pr__dump_state(&ep, capture, &c);
        ASSERT_GE(c.lines.size(), 4u);
        EXPECT_EQ(c.lines[2].rfind(k.text, 0), 0u) << c.lines[2];
        // Only an access violation has the attempted line.
        EXPECT_EQ(c.lines[3].rfind("exception occurred at ", 0), 0u) << c.lines[3];
    }
    pr__term();
}

} // namespace
