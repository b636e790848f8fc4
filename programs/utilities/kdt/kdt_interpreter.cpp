// The command interpreter of kdt: lines from standard input, from nested
// command files or once from the command line; words and numbers; the
// look-up, the device requirement and the dispatch of a command.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "core/devices/changer_handler.h"
#include "platform/diagnostics/stopwatch.h"
#include "platform/memory/memory.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::out;
using kd::kdt::state;

// Passed to mm__malloc and to mm__free alike for the command file records; the two calls should
// keep using the same tag.
const char kCmdfTag[] = "cmdf";

// The value of a digit in base, or -1.
int digit(char c, int base)
{
    // 99 exceeds every base in use, so a stray character fails the same test as a digit too large
    // for the base, such as 8 in octal.
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    return v < base ? v : -1;
}

// The multiplier of a last letter, or 0.
int64_t multiplier(char c)
{
    // None of these letters is a hexadecimal digit, so a suffix cannot be mistaken for part of a
    // number: 0x10k is 16 times 1024.
    switch (c) {
    case 'k':
    case 'K':
        return 1024;
    case 'm':
    case 'M':
        return 1048576;
    case 'g':
    case 'G':
        return 1073741824;
    default:
        return 0;
    }
}

// Digits of text[0..n) in the base its prefix gives, below limit; false
// for no digits, a stray character or overflow (*overflow then).
bool parse_digits(const char *text, size_t n, uint64_t limit, uint64_t *value, bool *overflow)
{
    *overflow = false;
    int base = 10;
    size_t i = 0;
    if (n >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
        if (n == 2) return false;
    } else if (n >= 1 && text[0] == '0') {
        // The leading zero is left in place as an octal digit, so "0" alone is a valid zero. "010"
        // gives 8 and "08" is refused.
        base = 8;
    }
    if (i >= n) return false;
    uint64_t v = 0;
    for (; i < n; ++i) {
        const int d = digit(text[i], base);
        if (d < 0) return false;
        // Tests before multiplying, so v cannot wrap; limit itself is accepted. With limit
        // 4294967295 and v = 429496729, a next digit of 5 passes, while 6 lowers the quotient to
        // 429496728 and counts as overflow.
        if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            *overflow = true;
            return false;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

// Reads one line of f into line (without its newline, at most
// KDT_LINE_MAX - 1 characters kept; *too_long beyond). Returns the
// characters taken with the newline, or the read call's 0 or -1 at the end
// (an unfinished last line is dropped).
int kdt__read_line(kd::kdt::CommandFile *f, std::string &line, bool *too_long)
{
    line.clear();
    *too_long = false;
    int taken = 0;
    for (;;) {
        // The buffer and its position live in the record, so characters left over from one read
        // serve the next call, and an outer file resumes where it stood after a nested one ends.
        if (f->at >= f->have) {
            ssize_t n;
            // A read interrupted by a signal is tried again and not taken for the end of the file.
            do
                n = read(f->fd, f->buf, sizeof f->buf);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return static_cast<int>(n);
            f->at = 0;
            f->have = static_cast<int>(n);
            f->total += n;
        }
        const char c = f->buf[f->at++];
        ++taken;
        if (c == '\n') {
            ++f->lines;
            return taken;
        }
        // Characters beyond the limit are still consumed up to the newline, so the next call
        // starts on a fresh line and not in the tail of this one.
        if (line.size() < KDT_LINE_MAX - 1)
            line.push_back(c);
        else
            *too_long = true;
    }
}

// Unlinks the top record, closes its file and frees it. The stack must not be empty, since the top
// is used without a test.
void pop_file()
{
    kd::kdt::State &s = state();
    kd::kdt::CommandFile *f = s.files;
    s.files = f->next;
    // Descriptor 0 is standard input and stays open, and -1 marks a file that failed to open;
    // neither is closed.
    if (f->fd > 0) close(f->fd);
    // The record was built with placement new in memory from mm__malloc, so its destructor has to
    // be called by hand before the memory is given back.
    f->~CommandFile();
    mm__free(kCmdfTag, f);
}

// Pushes the command file path ("<path" lines).
void push_file(const char *path)
{
    kd::kdt::State &s = state();
    if (*path == '\0') {
        out("pathname missing\n");
        return;
    }
    void *mem = mm__malloc(kCmdfTag, static_cast<int>(sizeof(kd::kdt::CommandFile)));
    if (mem == nullptr) {
        out("no memory for new cmdf!\n");
        return;
    }
    auto *f = new (mem) kd::kdt::CommandFile;
    f->next = s.files;
    // Linked before the open, so that a failure can be undone with pop_file. On success the next
    // line read comes from this file, and the one below waits until it ends.
    s.files = f;
    f->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) {
        // Saved first, because the calls made by pop_file may change errno before the report is
        // written.
        const int e = errno;
        f->fd = -1;
        pop_file();
        kdt__report(ER_SYSTEM_BASE + e, "can't open cmd file");
    }
}

// The match is exact and case-sensitive, and the first row with the name wins.
const kdt_command *lookup(const char *name)
{
    int count = 0;
    const kdt_command *rows = kdt__commands(&count);
    for (int i = 0; i < count; ++i)
        if (std::strcmp(rows[i].name, name) == 0) return &rows[i];
    return nullptr;
}

using Handler = void (*)(const kdt_command &);

// The handler of a command number; null for the families another part of
// the program will serve (changer, measurements, pages).
Handler handler_of(int number)
{
    using namespace kd::kdt;
    // Commands of one family share a handler, which receives the row and can tell them apart by
    // its number, as cmd_info does. A new row in the command table also needs a case here, or
    // run_line reports its name as unknown.
    switch (number) {
    case 1:
    case 2:
    case 3:
    case 41:
    case 4:
    case 42:
    case 68:
    case 52:
        return cmd_frame;
    case 32:
    case 33:
    case 34:
    case 69:
        return cmd_debug;
    case 38:
        return cmd_help;
    case 18:
    case 19:
    case 20:
        return cmd_info;
    case 64:
        return cmd_pi;
    case 31:
        return cmd_dl;
    case 21:
    case 22:
    case 23:
    case 25:
    case 74:
    case 26:
        return cmd_buffers;
    case 54:
    case 55:
    case 56:
    case 57:
    case 58:
        return cmd_tar;
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 17:
    case 40:
    case 59:
    case 60:
    case 65:
    case 66:
    case 71:
        return cmd_tape;
    case 45:
    case 46:
    case 47:
        return cmd_raw;
    case 24:
        return cmd_modes;
    case 14:
    case 15:
    case 43:
    case 75:
    case 51:
    case 44:
    case 48:
    case 49:
    case 50:
        return cmd_changer;
    case 28:
    case 29:
    case 30:
    case 67:
        return cmd_measure;
    case 27:
        return cmd_suite;
    case 53:
    case 16:
    case 39:
    case 73:
    case 70:
    case 61:
    case 76:
        return cmd_pages;
    case 62:
    case 63:
        return cmd_vendor;
    default:
        return nullptr;
    }
}

// Runs the line in state().line.
void run_line()
{
    kd::kdt::State &s = state();
    // Stays null until the line has passed its checks, so that command_loop does not wait for a
    // command that never ran.
    s.row = nullptr;
    // The path is everything after the "<", blanks included, because the line is not split into
    // words first. The "<" must be the very first character.
    if (s.line[0] == '<') {
        push_file(s.line + 1);
        return;
    }
    // A blank line or a line holding just a comment splits well but has no first word, so it is
    // passed over without a message.
    if (!kd::kdt::split_line() || !kd::kdt::present(0)) return;
    const kdt_command *row = lookup(s.words[0].text);
    const Handler h = row != nullptr ? handler_of(row->number) : nullptr;
    if (h == nullptr) {
        out("%s unknown command: %s\n", s.prefix.c_str(), s.words[0].text);
        s.error = KDT_EXIT_FAILED;
        return;
    }
    // split_line has tried this word as a 32-bit number already. The second reading admits larger
    // values: 5000000000 fails the first, then gets its lvalue and its numeric flag here.
    if (row->long_arg && kd::kdt::present(2)) {
        int e = 0;
        if (!kdt__parse_long(s.words[2].text, &s.words[2].lvalue, &e)) {
            out("bad long len: \"%s\"\n", s.words[2].text);
            return;
        }
        s.words[2].flags |= kd::kdt::WORD_NUMERIC;
    }
    int requirement = row->device;
    // The first letter of the second word makes the choice: d takes the drive, h the handler, and
    // anything else whichever is open.
    if (requirement == KDT_DEV_CHOSEN)
        requirement = s.words[1].text[0] == 'd'   ? KDT_DEV_DRIVE
                      : s.words[1].text[0] == 'h' ? KDT_DEV_HANDLER
                                                  : KDT_DEV_EITHER;
    // Has to come before the handler is called, since handlers such as show_state work on the
    // device this puts in state().current.
    if (!kdt__select_device(requirement)) return;
    s.row = row;
    if (s.timing) sw_start();
    h(*row);
    if (s.timing) {
        // Brings the command's buffered output out before the stopwatch is stopped, so that
        // writing it falls within the timed span.
        std::fflush(stdout);
        sw_stop(1, 1, 0);
    }
}

} // namespace

// Returns 1 with the number stored, or 0 with *value untouched. Signs are refused. The result is
// read as unsigned 32 bits and then stored as signed, so 0xFFFFFFFF arrives as -1; "16k" gives
// 16384.
int kdt__parse_number(const char *text, int32_t *value)
{
    size_t n = std::strlen(text);
    if (n == 0) return 0;
    const int64_t mult = multiplier(text[n - 1]);
    if (mult != 0) {
        // A suffix with no digits before it, such as "k", is not a number.
        if (n == 1) return 0;
        --n;
    }
    uint64_t v = 0;
    bool overflow = false;
    if (!parse_digits(text, n, UINT32_MAX, &v, &overflow)) return 0;
    const uint64_t limit = mult == 1024 ? 1048576 : mult == 1048576 ? 1024 : 1;
    if (mult != 0 && v <= limit && v * static_cast<uint64_t>(mult) <= UINT32_MAX)
        v *= static_cast<uint64_t>(mult);
    *value = static_cast<int32_t>(static_cast<uint32_t>(v));
    return 1;
}

// The 64-bit counterpart of kdt__parse_number, which also skips leading blanks, takes a sign and
// says why it failed: EINVAL for bad text, ERANGE for a value outside the range. *value is written
// on success alone.
int kdt__parse_long(const char *text, int64_t *value, int *err)
{
    *err = 0;
    while (*text == ' ' || *text == '\t' || *text == '\n')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    size_t n = std::strlen(text);
    if (n == 0) return *err = EINVAL, 0;
    const int64_t mult = multiplier(text[n - 1]);
    if (mult != 0) {
        if (n == 1) return *err = EINVAL, 0;
        --n;
    }
    uint64_t v = 0;
    bool overflow = false;
    if (!parse_digits(text, n, UINT64_MAX, &v, &overflow))
        return *err = overflow ? ERANGE : EINVAL, 0;
    // A minus sign is tolerated on zero only: "-0" gives 0 and "-5" fails with ERANGE.
    if (negative && v != 0) return *err = ERANGE, 0;
    const uint64_t below = mult == 1024 ? 1ull << 52 : mult == 1048576 ? 1ull << 42 : 1ull << 32;
    if (mult != 0 && v < below)
        v *= static_cast<uint64_t>(mult);
    else if (v >= 1ull << 62)
        return *err = ERANGE, 0;
    *value = static_cast<int64_t>(v);
    return 1;
}

// Returns 1 for a word, 0 at the end of the line or at a "#", and -1 for a word too long. *pos
// moves on in each case, and *stop receives the character found there. In "rd 5#x", starting from
// 2, it yields "5" with *pos at 4 and "#" as the stop.
int kdt__next_word(const char *line, int *pos, char *text, int *stop)
{
    int i = *pos;
    while (line[i] == ' ' || line[i] == '\t')
        ++i;
    *stop = line[i];
    text[0] = '\0';
    if (line[i] == '\0' || line[i] == '#') {
        *pos = i;
        return 0;
    }
    int start = i;
    while (line[i] != '\0' && line[i] != ' ' && line[i] != '\t' && line[i] != '#')
        ++i;
    *pos = i;
    *stop = line[i];
    // The limit counts the terminating null, so the longest word has KDT_WORD_MAX - 1 characters.
    // A longer one leaves text empty but has been stepped over.
    if (i - start >= KDT_WORD_MAX) return -1;
    std::memcpy(text, line + start, static_cast<size_t>(i - start));
    text[i - start] = '\0';
    return 1;
}

// Makes the required device current, or prints what is missing and returns 0 with the current
// device unchanged.
int kdt__select_device(int requirement)
{
    kd::kdt::State &s = state();
    // The handle is asked of the handler whenever it is needed and not kept, so the current device
    // follows the handler that is open now.
    auto handler_device = [&]() {
        int err = 0;
        return th__set_mode(s.handler.handle, TH_MODE_DEVICE_HANDLE, 0, &err);
    };
    switch (requirement) {
    case KDT_DEV_DRIVE:
        if (s.drive.handle < 0) return out("no drive open\n"), 0;
        s.current = s.drive.handle;
        return 1;
    case KDT_DEV_HANDLER:
        if (s.handler.handle < 0) return out("no handler open\n"), 0;
        s.current = handler_device();
        return 1;
    case KDT_DEV_EITHER:
        if (s.drive.handle >= 0)
            s.current = s.drive.handle;
        else if (s.handler.handle >= 0)
            s.current = handler_device();
        else
            return out("no drive or handler open\n"), 0;
        return 1;
    // Other requirements need no open device; whatever was current before stays so.
    default:
        return 1;
    }
}

namespace kd::kdt
{

bool split_line()
{
    State &s = state();
    // Clears what the previous line left, so a shorter line cannot show old words, flags or
    // values.
    for (Word &w : s.words)
        w = Word{};
    s.nwords = 0;
    int pos = 0, stop = 0;
    for (int i = 0; i < KDT_WORDS; ++i) {
        const int r = kdt__next_word(s.line, &pos, s.words[i].text, &stop);
        if (r == 0) break;
        if (r < 0) {
            out("word too long\n");
            return false;
        }
        Word &w = s.words[i];
        w.flags = WORD_PRESENT;
        // Failing to parse is no error here: the word merely lacks the numeric flag, and the
        // command decides whether that matters.
        if (kdt__parse_number(w.text, &w.value)) w.flags |= WORD_NUMERIC;
        s.nwords = i + 1;
        if (i == 0) {
            // Records where the text after the first word begins, for use of the remainder as it
            // was typed. Words beyond KDT_WORDS are not split out, but they remain in that text.
            while (s.line[pos] == ' ' || s.line[pos] == '\t')
                ++pos;
            s.rest = pos;
        }
        if (stop == '#') break;
    }
    return true;
}

// Reads the next line into state().line from the top command file,
// popping finished files; 0 when standard input ends.
int read_command_line()
{
    State &s = state();
    std::string line;
    for (;;) {
        CommandFile *f = s.files;
        // The prompt belongs to standard input; reading from a command file prints none. The stack
        // must hold at least the record made by push_stdin.
        if (f->fd == 0) {
            out("%s", s.prompt.c_str());
            std::fflush(stdout);
        }
        bool too_long = false;
        const int n = kdt__read_line(f, line, &too_long);
        // The end of a file and a read error are treated alike: a nested file is popped and
        // reading goes on in the one below, while the bottom record ends the loop.
        if (n <= 0) {
            if (f->next == nullptr) return 0;
            pop_file();
            continue;
        }
        if (too_long) {
            out("line too long\n");
            continue;
        }
        std::memcpy(s.line, line.data(), line.size());
        s.line[line.size()] = '\0';
        // Lines from a command file are echoed, so the output shows which command produced it.
        if (f->fd != 0) out("%s\n", s.line);
        return 1;
    }
}

// Lets a running command take its data from the same source it came from. The line replaces
// state().line and the split words, so the command must first save what it needs of its own
// arguments. There is no prompt or echo, and the end of a nested file returns false without
// popping it.
bool read_data_line()
{
    State &s = state();
    std::string line;
    bool too_long = false;
    if (kdt__read_line(s.files, line, &too_long) <= 0) return false;
    if (too_long) {
        out("line too long\n");
        return false;
    }
    std::memcpy(s.line, line.data(), line.size());
    s.line[line.size()] = '\0';
    return split_line();
}

// The command loop: one pass over command in one-command mode, else lines
// until standard input ends or a command leaves.
void command_loop(const std::string &command)
{
    State &s = state();
    if (s.one_command) {
        // The copy below takes the terminating null as well, so a command of exactly KDT_LINE_MAX
        // characters is already too long.
        if (command.size() >= KDT_LINE_MAX) {
            out("line too long\n");
            s.error = KDT_EXIT_FAILED;
            return;
        }
        std::memcpy(s.line, command.c_str(), command.size() + 1);
        run_line();
        // Just the one-command mode waits for the device here, and then only if the command was
        // dispatched, left no error and did not ask to quit. A failed wait becomes the exit code.
        if (s.error == 0 && s.row != nullptr && s.row->wait != 0 && !s.quit) {
            wst_status st{};
            s.error = kdt__wait(s.row->wait, 180, 2, &st) ? 0 : KDT_EXIT_DEVICE;
        }
        return;
    }
    // The quit flag is tested first, so no further line is read or prompted for once a command has
    // asked to leave.
    while (!s.quit && read_command_line())
        run_line();
    // Quitting inside nested files leaves them stacked. They are closed here, and the
    // standard-input record stays for free_command_files.
    while (s.files != nullptr && s.files->next != nullptr)
        pop_file();
}

void free_command_files()
{
    // Takes the bottom record too; pop_file leaves descriptor 0 open. An empty stack is fine, so a
    // second call does nothing.
    while (state().files != nullptr)
        pop_file();
}

// The standard-input record at the bottom of the stack.
bool push_stdin()
{
    // Must run before any push_file: the record replaces the top of the stack without linking to
    // what was there. Returns false if there is no memory, leaving the stack as it was.
    void *mem = mm__malloc(kCmdfTag, static_cast<int>(sizeof(CommandFile)));
    if (mem == nullptr) return false;
    auto *f = new (mem) CommandFile;
    f->fd = 0;
    state().files = f;
    return true;
}

} // namespace kd::kdt
