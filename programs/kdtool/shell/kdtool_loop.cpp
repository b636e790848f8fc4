// The "kd> " loop: reads command lines from standard input or one
// redirected file, splits them into words and hands them to the
// dispatcher. Ctrl-C ends a redirected file and returns to the terminal.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace kd::cvt
{

volatile std::sig_atomic_t interrupted = 0;
volatile char interrupt_byte = 0;

namespace
{

// A descriptor of this process's own on its terminal, not blocking: a
// Ctrl-C that comes after the wait saw a line but before it was read
// flushes it, and a blocking read would then wait for the next one with the
// interrupt unanswered. The shared descriptor's flags are left alone (the
// shell that started the tool has it too). -1 when there is none: the
// shared one is read.
int own_terminal(int fd)
{
    static int own = -2;
    if (own == -2) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        own = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    return own;
}

// A terminal's line is taken with whole reads (the terminal hands over a
// line at a time), never a byte at a time as unbuffered stdio does: a
// Ctrl-C that came between two bytes of a line dropped the rest of it in
// the terminal, and the bytes already read began the next line. SIGINT is
// let in only while waiting for input, so an interrupt either comes before
// the line is taken (the line is dropped, as a shell does) or after it
// (the command it starts is interrupted). false with errno EINTR when
// interrupted, false with errno 0 at the end of input.
bool read_terminal_line(int fd, char *buf, int size)
{
    const int own = own_terminal(fd);
    if (own >= 0) fd = own;
    sigset_t sigint, before, waiting;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &before);
    waiting = before;
    sigdelset(&waiting, SIGINT);
    int got = 0;
    bool ok = true;
    errno = 0;
    while (got < size - 1 && (got == 0 || buf[got - 1] != '\n')) {
        struct pollfd p = {fd, POLLIN, 0};
        if (interrupted || (ppoll(&p, 1, nullptr, &waiting) < 0 && errno == EINTR) ||
            interrupted) {
            // What was typed of the line is dropped with it: a terminal
            // flushes it on Ctrl-C, but not on a SIGINT sent otherwise (or
            // with NOFLSH set), and it would begin the next line.
            tcflush(fd, TCIFLUSH);
            errno = EINTR;
            ok = false;
            break;
        }
        const ssize_t n = read(fd, buf + got, static_cast<size_t>(size - 1 - got));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // The end of input, or an error that ends it: what came before
            // is the last line.
            if (n == 0) errno = 0;
            ok = got > 0;
            break;
        }
        got += static_cast<int>(n);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    buf[got] = '\0';
    return ok;
}

} // namespace

bool read_input_line(char *buf, int size)
{
    auto &s = session();
    FILE *in = s.redirected != nullptr ? s.redirected : stdin;
    if (in == stdin && isatty(STDIN_FILENO)) return read_terminal_line(STDIN_FILENO, buf, size);
    return std::fgets(buf, size, in) != nullptr;
}

bool read_answer(std::string *answer, size_t keep)
{
    answer->clear();
    char buf[CVT_LINE_MAX + 1];
    bool first = true;
    for (;;) {
        int n = tio__read(buf, sizeof buf);
        if (n <= 0) return !first;
        std::string piece(buf, std::strlen(buf));
        bool ended = !piece.empty() && piece.back() == '\n';
        if (ended) piece.pop_back();
        // The rest of a long answer is read and dropped: it must never
        // answer the next question.
        if (answer->size() < keep) answer->append(piece.substr(0, keep - answer->size()));
        first = false;
        if (ended) return true;
    }
}

} // namespace kd::cvt

namespace
{

constexpr const char *kWordsTag = "CVcvtool/command words";
constexpr unsigned short kLineTokens =
    TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY | TX_TOK_OWN_ESCAPE | TX_TOK_LINE_START;

void on_sigint(int)
{
    kd::cvt::interrupted = 1;
    kd::cvt::interrupt_byte = 1;
}

void install_sigint()
{
    struct sigaction sa {
    };
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a blocked read returns to the loop
    sigaction(SIGINT, &sa, nullptr);
}

void back_to_terminal()
{
    auto &s = kd::cvt::session();
    if (s.redirected != nullptr) std::fclose(s.redirected);
    s.redirected = nullptr;
}

tx_token_state line_tokens(const char *line)
{
    tx_token_state t{};
    t.cursor = line;
    t.flags = kLineTokens;
    t.escape_char = kd::cvt::session().escape;
    return t;
}

} // namespace

void kd::cvt::watch_interrupts()
{
    static bool installed = false;
    if (!installed) install_sigint();
    installed = true;
    pr__set_interrupt_p(&interrupt_byte);
}

extern "C" {

KDTOOL_API int cvt__split_line(const char *line, int *count, char ***words, int *err)
{
    *count = 0;
    *words = nullptr;
    *err = 0;
    std::vector<std::string> found;
    tx_token_state t = line_tokens(line);
    std::string token(std::strlen(line) + 1, '\0');
    while (tx__next_token_int(&t, token.data(), err)) {
        std::string w(token.c_str());
        if (w != "--webpass") found.push_back(w);
    }
    if (*err != 0) {
        cvt__error(*err, "Error: can't parse command line\n");
        return 0;
    }
    if (found.empty()) return 1;
    char **list = static_cast<char **>(
        mm__calloc(kWordsTag, static_cast<int>(found.size() + 1), sizeof(char *)));
    if (list == nullptr) {
        *err = CVT_ERR_NO_MEMORY;
        cvt__error(*err, "Error: can't parse command line\n");
        return 0;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        list[i] = tx__malloc_and_copy(kWordsTag, found[i].c_str());
        if (list[i] == nullptr) {
            cvt__free_words(static_cast<int>(i), list);
            *err = CVT_ERR_NO_MEMORY;
            cvt__error(*err, "Error: can't parse command line\n");
            return 0;
        }
    }
    *count = static_cast<int>(found.size());
    *words = list;
    return 1;
}

KDTOOL_API void cvt__free_words(int count, char **words)
{
    if (words == nullptr) return;
    for (int i = 0; i < count; ++i)
        mm__free(kWordsTag, words[i]);
    mm__free(kWordsTag, words);
}

KDTOOL_API int cvt__option_token(const char *value, char *out, int size)
{
    if (size <= 0) return 0;
    out[0] = '\0';
    tx_token_state t = line_tokens(value != nullptr ? value : "");
    std::string token(std::strlen(t.cursor) + 1, '\0');
    if (!tx__next_token(&t, token.data())) return 0;
    std::snprintf(out, static_cast<size_t>(size), "%s", token.c_str());
    return 1;
}

KDTOOL_API int cvt__redirect_input(const char *line)
{
    tx_token_state t = line_tokens(line);
    std::string word(std::strlen(line) + 1, '\0');
    if (!tx__next_token(&t, word.data()) || word[0] != '<') return 0;
    std::string path(word.c_str() + 1);
    if (path.empty()) {
        if (!tx__next_token(&t, word.data())) return 0;
        path = word.c_str();
    }
    auto &s = kd::cvt::session();
    if (s.redirected != nullptr) {
        cvt__error(0, "Error: input is already redirected.\n");
        return 1;
    }
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        cvt__error(ER_SYSTEM_BASE + errno, "Error: can't open %s for input redirection\n",
                   path.c_str());
    else
        s.redirected = f;
    return 1;
}

KDTOOL_API int cvt__interactive_loop(void)
{
    auto &s = kd::cvt::session();
    kd::cvt::watch_interrupts();
    char line[CVT_LINE_MAX + 1];
    while (s.state == CVT_STATE_RUNNING) {
        if (kd::cvt::interrupted) {
            kd::cvt::interrupted = 0;
            kd::cvt::interrupt_byte = 0;
            cvt__print("\nInterrupted.\n");
            back_to_terminal();
        }
        FILE *in = s.redirected != nullptr ? s.redirected : stdin;
        const bool terminal = isatty(fileno(in)) != 0;
        if (terminal) {
            cvt__notify_daemons(s.pending_notify);
            s.pending_notify = 0;
            cvt__print("kd> ");
        }
        errno = 0;
        if (!kd::cvt::read_input_line(line, sizeof line)) {
            if (errno == EINTR) {
                clearerr(in);
                continue;
            }
            if (s.redirected == nullptr) return 0;
            back_to_terminal();
            continue;
        }
        if (!terminal) cvt__print("kd> %s", line);
        size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        else if (!terminal)
            cvt__print("\n");
        if (cvt__redirect_input(line)) continue;
        int count = 0, err = 0;
        char **words = nullptr;
        if (!cvt__split_line(line, &count, &words, &err)) {
            s.exit_status = 1;
            continue;
        }
        if (count > 0 && words[0][0] != '#') s.exit_status = cvt__dispatch(count, words);
        cvt__free_words(count, words);
        if (s.state != CVT_STATE_RUNNING) return s.exit_status;
    }
    return s.exit_status;
}

} // extern "C"
