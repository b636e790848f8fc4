/*
 * Checks the state dump written when a program faults, from two sides. Some tests run a helper
 * process that installs the dump and really faults, then compare its output and its death by
 * SIGSEGV. Others pass pr__dump_state a made-up signal and register context, or a frame chain laid
 * out by hand, and collect the lines through a callback, which reaches cases a real fault cannot
 * easily produce. Lines are checked by fixed position, so adding or removing a dump line shifts
 * the indexes used here.
 */
#include "platform/processes/program_manager.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes/internal/program_manager_crash_dump.h"
#include "testsupport/helper_process.h"

namespace
{

std::string self_path()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// Sends a dump line to standard error, where the helper's captured output picks it up. Lines
// arrive without a newline; the one added here is what split_lines cuts at.
void to_fd2(void *, const char *line)
{
    std::string s = std::string(line) + "\n";
    ssize_t w = write(2, s.data(), s.size());
    (void)w;
}

// Write and read through a record pointer; the address comes from outside so
// the compiler cannot see the fault coming.
__attribute__((noinline, no_sanitize("address", "undefined"))) void
crash_write(volatile long *record)
{
    // Element 1 of a long array lies 8 bytes in, so a null record faults at 0x8, the address the
    // tests expect. Inlining is off because the traceback is searched for this function's name.
    record[1] = 42;
}

// The read counterpart of crash_write, kept out of line for the same reason. Returning the value
// lets the helper pass it on as its exit code if no fault happens.
__attribute__((noinline, no_sanitize("address", "undefined"))) long
crash_read(volatile long *record)
{
    return record[1];
}

// Returns 0 or a different exit code for each step that fails. A helper that exits with one of
// these was not killed by SIGSEGV, so dump_of reports it along with the output.
int install_dump()
{
    if (pr__init() <= 0) return 2;
    int err = 0;
    if (!pr__register_arg0(self_path().c_str(), &err)) return 3;
    if (!pr__install_state_dump(to_fd2, nullptr, &err)) return 4;
    return 0;
}

// Installs the dump, then reads ("read") or writes ("write") through the
// record address given.
KD_TEST_HELPER(fault_through_record)
{
    if (argc < 2) return 1;
    if (int e = install_dump()) return e;
    // Base 0 lets the argument be a plain "0" or a hexadecimal "0x8000000000000000".
    auto *record = reinterpret_cast<volatile long *>(strtoull(argv[1], nullptr, 0));
    if (strcmp(argv[0], "read") == 0) return static_cast<int>(crash_read(record));
    crash_write(record);
    return 0;
}

// Faults while another thread is inside dlopen, held there by the
// constructor of the library named by the argument.
KD_TEST_HELPER(fault_during_dlopen)
{
    if (argc < 1) return 1;
    if (int e = install_dump()) return e;
    // The pipe tells the two outcomes apart: the library's constructor writes 'x' on entry, and
    // the thread writes 'r' if dlopen returns.
    int entered[2];
    if (pipe(entered) != 0) return 5;
    // Set before the thread starts, because the constructor looks the variable up while dlopen is
    // running.
    setenv("KD_BLOCKING_CONSTRUCTOR_FD", std::to_string(entered[1]).c_str(), 1);
    std::string library = argv[0];
    int fd = entered[1];
    // Detached because the thread is meant never to return, so joining it would hang. It captures
    // its own copies of the path and descriptor.
    std::thread([library, fd] {
        // Returning at all means the constructor did not hold the thread.
        dlopen(library.c_str(), RTLD_NOW);
        ssize_t n = write(fd, "r", 1);
        (void)n;
    }).detach();
    char c = 0;
    // Blocks until a byte arrives, so the fault below cannot happen before the other thread is
    // inside the constructor. An 'r' means the thread was not held, and the helper gives up.
    if (read(entered[0], &c, 1) != 1 || c != 'x') return 6;
    crash_write(nullptr);
    return 0;
}

// Keeps empty lines, since dump_of checks for the one before the title. A final newline does not
// produce an extra empty line.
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

// The pattern must cover the whole line, so stray text before or after it fails the match.
bool matches(const std::string &line, const std::string &pattern)
{
    return std::regex_match(line, std::regex(pattern));
}

const std::string kHex16 = "[0-9A-F]{16}";
// One row of a memory dump: the offset +0000 or +0010, sixteen bytes as two halves of four hex
// groups, then the same bytes as sixteen characters.
const std::string kDumpLine = "            \\+00[01]0: ([0-9A-F]{4} ){4} ([0-9A-F]{4} ){4} .{16}";

// Runs a faulting helper and returns the lines of its dump after the title
// line, checking the title and the way it ended.
std::vector<std::string> dump_of(const std::string &helper, const std::vector<std::string> &args)
{
    // The sanitizer's own fault handler must leave the fault to ours.
    const char *asan = getenv("ASAN_OPTIONS");
    // Settings already in the environment are kept and these are added after them, separated by a
    // colon. Leak detection is turned off as well.
    kd_test::HelperOptions options;
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                          "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0");
    kd_test::HelperResult r = kd_test::run_helper(helper, args, options);
    EXPECT_TRUE(r.finished) << "the dump did not end: " << r.output;
    EXPECT_TRUE(kd_test::killed_by(r.status, SIGSEGV)) << r.output;
    std::vector<std::string> lines = split_lines(r.output);
    // Searching for the title tolerates other output ahead of the dump. A title on the very first
    // line is rejected, because an empty line must come before it.
    auto at = std::find(lines.begin(), lines.end(),
                        "********  State Dump for " + self_path() + "  ********");
    if (at == lines.end() || at == lines.begin()) {
        ADD_FAILURE() << "no dump: " << r.output;
        return {};
    }
    EXPECT_EQ(*(at - 1), "");
    // The title is left out, so index 0 of the returned lines is the exception line.
    return {at + 1, lines.end()};
}

// The traceback: a line per frame, each with its argument words; the last
// frame (the first whose name holds "main") with its two arguments, each
// followed by the bytes it points to when they can be read.
void expect_symbolic_traceback(const std::vector<std::string> &t, const char *faulting)
{
    // The smallest traceback is the heading, one line for main and its arguments without memory
    // rows.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], "Traceback...");
    EXPECT_NE(t[1].find(faulting), std::string::npos) << t[1];
    size_t i = 1;
    // Frames before main take two lines each, name and argument words, hence the step of 2.
    // Testing i + 1 in the condition keeps the second line within the list.
    for (; i + 1 < t.size() && t[i].find("main") == std::string::npos; i += 2) {
        EXPECT_TRUE(matches(t[i], "   \\S+ \\+ 0x[0-9A-F]+ ")) << t[i];
        EXPECT_TRUE(
            matches(t[i + 1], "      args: " + kHex16 + " " + kHex16 + " " + kHex16 + " " + kHex16))
            << t[i + 1];
    }
    // Fails when the loop ran out of lines without meeting a name that holds "main".
    ASSERT_LT(i, t.size());
    EXPECT_TRUE(matches(t[i], "   \\S*main\\S* \\+ 0x[0-9A-F]+ ")) << t[i];
    int args = 0;
    for (++i; i < t.size(); ++i) {
        // An argument line either stands alone or ends in an arrow and is followed by two rows of
        // sixteen bytes. The rows are checked and skipped together, so the loop sees nothing but
        // argument lines; any other line is a failure.
        if (matches(t[i], "      arg [12]: " + kHex16)) {
            ++args;
        } else if (matches(t[i], "      arg [12]: " + kHex16 + " -> ")) {
            ++args;
            ASSERT_LT(i + 2, t.size());
            EXPECT_TRUE(matches(t[i + 1], kDumpLine)) << t[i + 1];
            EXPECT_TRUE(matches(t[i + 2], kDumpLine)) << t[i + 2];
            i += 2;
        } else {
            ADD_FAILURE() << "after the last frame: " << t[i];
        }
    }
    EXPECT_EQ(args, 2);
}

TEST(CrashDump, FaultingHelpersDumpTheirState)
{
    // The first two fields are the helper's arguments; the others are the function the traceback
    // must name and the line that describes the access.
    struct Case {
        const char *mode, *record, *function, *attempted;
    };
    const Case cases[] = {
        {"write", "0", "crash_write", "attempted write to 0x8"},
        {"read", "0", "crash_read", "attempted read from 0x8"},
        // A non-canonical address is a protection fault, not a page fault: the
        // processor reports neither the access nor the address.
        {"write", "0x8000000000000000", "crash_write", "attempted unknown access"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.record);
        std::vector<std::string> dump = dump_of("fault_through_record", {c.mode, c.record});
        // Nine lines up to the segment registers, the "Traceback..." heading, two lines for the
        // faulting function and one for main make 13.
        ASSERT_GE(dump.size(), 13u);
        const std::vector<std::string> shapes = {
            "access violation \\(c0000005\\) at 0x[0-9a-f]+",
            c.attempted,
            "exception occurred at [0-9]{4}/[0-9]{2}/[0-9]{2}, [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]+",
            "Registers:",
            "   rax=" + kHex16 + " rbx=" + kHex16 + " rcx=" + kHex16 + " rdx=" + kHex16 +
                " rsi=" + kHex16,
            "   rdi=" + kHex16 + " cs:rip=[0-9A-F]{4}:" + kHex16 + " ss:rsp=[0-9A-F]{4}:" + kHex16 +
                " rbp=" + kHex16,
            "   r8=" + kHex16 + " r9=" + kHex16 + " r10=" + kHex16 + " r11=" + kHex16 +
                " r12=" + kHex16,
            "   r13=" + kHex16 + " r14=" + kHex16 + " r15=" + kHex16,
            "   ds=[0-9A-F]{4} es=[0-9A-F]{4} fs=[0-9A-F]{4} gs=[0-9A-F]{4} flags=[0-9A-F]{8}",
        };
        for (size_t i = 0; i < shapes.size(); ++i)
            EXPECT_TRUE(matches(dump[i], shapes[i])) << i << ": " << dump[i];

        // The faulting instruction's address is the one the registers show.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(dump[5], m, std::regex("cs:rip=[0-9A-F]{4}:([0-9A-F]{16})")));
        // The two lines print the address differently, one with 0x and lower-case digits and the
        // other with 16 upper-case digits, so they are compared as numbers.
        EXPECT_EQ(strtoull(m[1].str().c_str(), nullptr, 16),
                  strtoull(dump[0].substr(dump[0].rfind("0x")).c_str(), nullptr, 16));

        expect_symbolic_traceback({dump.begin() + 9, dump.end()}, c.function);
    }
}

TEST(CrashDump, FaultWhileAnotherThreadIsInsideDlopenIsDumped)
{
    std::string library = std::string(KD_TEST_BINARY_DIR) + "/libkd_test_blocking_constructor.so";
    // Checked first so that a library that was not built is reported as such and not as a missing
    // dump.
    ASSERT_EQ(access(library.c_str(), R_OK), 0) << library;
    // The other thread stays inside the loader for good. A dump that waited for the loader's lock
    // would therefore never end, and dump_of would report the helper as not finished.
    std::vector<std::string> dump = dump_of("fault_during_dlopen", {library});
    ASSERT_GE(dump.size(), 12u);
    EXPECT_EQ(dump[1], "attempted write to 0x8");
    expect_symbolic_traceback({dump.begin() + 9, dump.end()}, "crash_write");
}

struct Capture {
    std::vector<std::string> lines;
};

// Line callback for pr__dump_state and dump_frame_args. The argument must point to a Capture,
// which keeps its own copy of each line.
void capture(void *arg, const char *line)
{
    static_cast<Capture *>(arg)->lines.emplace_back(line);
}

// A dump of a fault whose context the test makes up.
struct MadeUpFault {
    ucontext_t uc;
    siginfo_t si;
    // Points at the two members above, so a copied MadeUpFault would still refer to the original's
    // data; use it in place.
    pr__exception_pointers ep{&si, &uc};
    MadeUpFault()
    {
        // Fills the context with the real registers of this thread. The signal fields and the two
        // fault registers are then overwritten, so the rest of the dump has genuine values to work
        // on.
        EXPECT_EQ(getcontext(&uc), 0);
        memset(&si, 0, sizeof(si));
        si.si_signo = SIGSEGV;
        si.si_code = SEGV_MAPERR;
        si.si_addr = reinterpret_cast<void *>(0x1234);
        uc.uc_mcontext.gregs[REG_TRAPNO] = 14; // a page fault
        uc.uc_mcontext.gregs[REG_ERR] = 4;     // of a user-mode read
    }
    std::vector<std::string> dump()
    {
        Capture c;
        pr__dump_state(&ep, capture, &c);
        return c.lines;
    }
};

TEST(CrashDump, ExceptionAndAccessLines)
{
    MadeUpFault f;
    // A thread that never initialised the program manager gets its dump and
    // no console message about the missing state.
    testing::internal::CaptureStdout();
    // Has to run before pr__init below: without the program manager's state the title shows "[?]"
    // in place of a program path.
    std::vector<std::string> lines = f.dump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Captured lines include the empty line and the title, so positions are two higher than in
    // what dump_of returns: the exception line is 2 here and 0 there.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "********  State Dump for [?]  ********");
    EXPECT_EQ(lines[2].rfind("access violation (c0000005) at 0x", 0), 0u);
    EXPECT_EQ(lines[3], "attempted read from 0x1234");
    EXPECT_EQ(lines[4].rfind("exception occurred at ", 0), 0u);

    ASSERT_GT(pr__init(), 0);
    struct Access {
        int code, trap, error;
        const char *line;
    };
    // Bit 1 of the page-fault error code marks a write, so 6 is a user-mode write and 4 a
    // user-mode read. The last row keeps the registers of a page-fault write but has the code of a
    // signal sent by a process, and so no access may be claimed.
    for (const Access &a : {Access{SEGV_ACCERR, 14, 6, "attempted write to 0x1234"},
                            Access{SEGV_MAPERR, 14, 4, "attempted read from 0x1234"},
                            Access{SI_KERNEL, 13, 2, "attempted unknown access"},
                            Access{SI_USER, 14, 6, "attempted unknown access"}}) {
        f.si.si_code = a.code;
        f.uc.uc_mcontext.gregs[REG_TRAPNO] = a.trap;
        f.uc.uc_mcontext.gregs[REG_ERR] = a.error;
        lines = f.dump();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[3], a.line) << a.code;
    }

    struct Case {
        int signo, code;
        const char *text;
    };
    // Each signal maps to an exception name and code. One without a mapping shows its own number
    // in hex: SIGUSR1 is 10, hence "(a)".
    for (const Case &k : {Case{SIGFPE, FPE_INTDIV, "int zero divide (c0000094) at "},
                          Case{SIGILL, ILL_ILLOPN, "illegal instruction (c000001d) at "},
                          Case{SIGBUS, BUS_ADRALN, "data misaligned (80000002) at "},
                          Case{SIGUSR1, 0, "unknown exception (a) at "}}) {
        f.si.si_signo = k.signo;
        f.si.si_code = k.code;
        lines = f.dump();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[2].rfind(k.text, 0), 0u) << lines[2];
        // Only an access violation has the attempted line.
        EXPECT_EQ(lines[3].rfind("exception occurred at ", 0), 0u) << lines[3];
    }
    pr__term();
}

// Where the test program's .text section is: its number among the section
// headers, its address in the file's numbering, and the program's load bias.
struct TextSection {
    unsigned index = 0;
    uintptr_t addr = 0;
    uintptr_t bias = 0;
};

// Reads the section headers from the program's own file, because they are not needed at run time
// and cannot be counted on to be in memory. The load bias comes from the dynamic loader instead.
TextSection text_section()
{
    TextSection t;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *arg) {
            // The difference between addresses in memory and addresses in the file; it is 0 for a
            // program loaded at its linked address.
            static_cast<TextSection *>(arg)->bias = info->dlpi_addr;
            return 1; // the program itself comes first
        },
        &t);
    std::ifstream f(self_path(), std::ios::binary);
    std::string elf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Elf64_Ehdr eh;
    // Copied out, not read through a cast pointer, since headers inside a string's buffer need not
    // be suitably aligned.
    memcpy(&eh, elf.data(), sizeof(eh));
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    memcpy(sh.data(), elf.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
    // Section names are offsets into a string section, whose own header number is e_shstrndx.
    const char *names = elf.data() + sh[eh.e_shstrndx].sh_offset;
    // If no section is called .text the index stays 0, the number of the reserved null section,
    // and the caller tests for that.
    for (unsigned i = 0; i < sh.size(); ++i)
        if (strcmp(names + sh[i].sh_name, ".text") == 0) t.index = i, t.addr = sh[i].sh_addr;
    return t;
}

// A frame chain laid out by the test: two pages, the first writable, the
// second read-only, of words.
struct Stack {
    static constexpr size_t kPage = 4096;
    uintptr_t *words = nullptr;
    Stack()
    {
        void *p =
            mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        words = static_cast<uintptr_t *>(p);
    }
    ~Stack() { munmap(words, 2 * kPage); }
    uintptr_t at(size_t i) const { return reinterpret_cast<uintptr_t>(&words[i]); }
    // Call this after the last write to the second page; a later one would fault in the test
    // itself.
    void seal_second_page() { mprotect(words + kPage / sizeof(uintptr_t), kPage, PROT_READ); }
};

TEST(CrashDump, FrameChainTableWhenTheStackDoesNotHoldTheFault)
{
    // Addresses just inside two functions of this program, so both fall in its .text section. They
    // are never executed, and the different offsets help tell the rows apart.
    const uintptr_t code1 = reinterpret_cast<uintptr_t>(&crash_write) + 1;
    const uintptr_t code2 = reinterpret_cast<uintptr_t>(&crash_read) + 2;
    // Index of the first word of the second page: 4096 / 8 = 512.
    const size_t kReadOnly = Stack::kPage / sizeof(uintptr_t);
    struct Case {
        const char *what;
        // words[0] and words[1] link the first frame, words[8] and words[9] a
        // second one at words + 8.
        uintptr_t (*link0)(const Stack &);
        uintptr_t code_after_first;
        uintptr_t (*link8)(const Stack &);
        // Rows the table must have before the walk stops. In the first case the registers give row
        // one and words[0] and words[1] give row two; words[8] then points back to words[0], a
        // lower address, so there is no third.
        int rows;
        bool fails;
    };
    const Case cases[] = {
        {"the next frame pointer does not grow", [](const Stack &s) { return s.at(8); }, code2,
         [](const Stack &s) { return s.at(0); }, 2, false},
        {"a misaligned frame pointer", [](const Stack &s) { return s.at(8) + 1; }, code2,
         [](const Stack &) -> uintptr_t { return 0; }, 1, false},
        {"a frame pointer into read-only memory",
         [](const Stack &s) { return s.at(Stack::kPage / sizeof(uintptr_t)); }, code2,
         [](const Stack &) -> uintptr_t { return 0; }, 1, false},
        {"a code address in no module", [](const Stack &s) { return s.at(8); }, 0x10,
         [](const Stack &s) { return s.at(0); }, 1, true},
    };
    const TextSection text = text_section();
    ASSERT_NE(text.index, 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Stack s;
        s.words[0] = c.link0(s);
        s.words[1] = c.code_after_first;
        s.words[8] = c.link8(s);
        s.words[9] = code1;
        // A complete frame is placed in the second page, so it is the page's protection and not
        // bad contents that must stop the walk there.
        s.words[kReadOnly] = s.at(kReadOnly + 8);
        s.words[kReadOnly + 1] = code1;
        s.seal_second_page();

        MadeUpFault f;
        // The instruction and frame pointers are moved to the made-up chain, while the stack
        // pointer still comes from getcontext and belongs to the real stack.
        f.uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(code1);
        f.uc.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(s.at(0));
        std::vector<std::string> lines = f.dump();
        auto head = std::find(lines.begin(), lines.end(),
                              "Address           Frame             Logical addr   Module");
        ASSERT_NE(head, lines.end());
        std::vector<std::string> rows(head + 1, lines.end());
        // A failed address lookup adds one line after the good rows, counted here and checked
        // below.
        ASSERT_EQ(rows.size(), static_cast<size_t>(c.rows + (c.fails ? 1 : 0)));
        if (c.fails) {
            EXPECT_EQ(rows.back(), "(get_log_addr failure)");
        }

        // Row 0 comes from the registers; row 1 comes from the first frame, its return address
        // paired with the saved frame pointer.
        const uintptr_t codes[] = {code1, c.code_after_first};
        const uintptr_t frames[] = {s.at(0), c.link0(s)};
        for (int i = 0; i < c.rows; ++i) {
            char want[PATH_MAX + 64];
            // The logical address is the section number and the offset within that section. With a
            // bias of 0x1000 and .text at 0x200, code at 0x1241 gives offset 0x41.
            snprintf(want, sizeof(want), "%016lX  %016lX  %04X:%08lX  %s",
                     static_cast<unsigned long>(codes[i]), static_cast<unsigned long>(frames[i]),
                     text.index, static_cast<unsigned long>(codes[i] - text.bias - text.addr),
                     self_path().c_str());
            EXPECT_EQ(rows[static_cast<size_t>(i)], want);
        }
    }
}

TEST(CrashDump, ArgumentLinesShowWhatTheArgumentsPointTo)
{
    // "Keldrin" and a control byte, a byte above 127 and DEL, which show as
    // dots.
    const unsigned char bytes[32] = {'K', 'e',  'l',  'd',  'r', 'i', 'n', ' ', 'a', 'r', 'g',
                                     ' ', 0x01, 0xC8, 0x7F, '!', '0', '1', '2', '3', '4', '5',
                                     '6', '7',  '8',  '9',  'A', 'B', 'C', 'D', 'E', 'F'};
    // A frame: saved frame pointer, return address, then the argument words.
    uintptr_t frame[6] = {0x1111, 0x2222, reinterpret_cast<uintptr_t>(bytes), 0x10, 0x33, 0x44};
    char pointer[32];
    // The address of the bytes changes from run to run, so the expected lines are built around its
    // printed form.
    snprintf(pointer, sizeof(pointer), "%016lX", static_cast<unsigned long>(frame[2]));

    // A count of 0 expects four argument words on one line, whatever they are. Any other count
    // here expects a line per argument, with the memory behind it where that can be read.
    struct Case {
        int count;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0,
         {"      args: " + std::string(pointer) +
          " 0000000000000010 0000000000000033 0000000000000044"}},
        {2,
         {"      arg 1: " + std::string(pointer) + " -> ",
          "            +0000: 4B65 6C64 7269 6E20  6172 6720 01C8 7F21  Keldrin arg ...!",
          "            +0010: 3031 3233 3435 3637  3839 4142 4344 4546  0123456789ABCDEF",
          // an argument that points to nothing readable shows alone
          "      arg 2: 0000000000000010"}},
    };
    for (const Case &c : cases) {
        Capture out;
        // Takes the address of the saved frame pointer. The arguments start two words above it, at
        // frame[2], so 0x1111 and 0x2222 must not appear in the output.
        kd::pr::dump_frame_args(capture, &out, reinterpret_cast<uintptr_t>(frame), c.count);
        EXPECT_EQ(out.lines, c.lines) << c.count;
    }
}

} // namespace
