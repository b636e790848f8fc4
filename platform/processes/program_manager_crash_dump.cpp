// Crash state dump: exception, time, registers and traceback of a fault.
#include "platform/processes/program_manager.h"

#include <unwind.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/processes/internal/program_manager_crash_dump.h"
#include "platform/processes/internal/program_manager_crash_symbols.h"
#include "platform/errors/errors.h"
#include "platform/internal/module_context_internal.h"
#include "platform/processes/internal/program_manager_state.h"
#include "platform/internal/system_texts.h"

namespace
{

constexpr unsigned kAccessViolation = 0xC0000005;
constexpr int kMaxFrames = 128;

const char *exception_name(unsigned code)
{
    const char *name = kd::er::exception_name(code);
    return name != nullptr ? name : "unknown exception";
}

// The exception code a fault signal stands for.
unsigned exception_code(const siginfo_t *si)
{
    switch (si->si_signo) {
    case SIGSEGV:
        return kAccessViolation;
    case SIGBUS:
        return si->si_code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL:
        return si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGTRAP:
        return si->si_code == TRAP_TRACE ? 0x80000004 : 0x80000003;
    case SIGFPE:
        switch (si->si_code) {
        case FPE_INTDIV:
            return 0xC0000094;
        case FPE_INTOVF:
            return 0xC0000095;
        case FPE_FLTDIV:
            return 0xC000008E;
        case FPE_FLTOVF:
            return 0xC0000091;
        case FPE_FLTUND:
            return 0xC0000093;
        case FPE_FLTRES:
            return 0xC000008F;
        case FPE_FLTINV:
            return 0xC0000090;
        case FPE_FLTSUB:
            return 0xC000008C;
        default:
            return 0xC0000090;
        }
    default:
        return static_cast<unsigned>(si->si_signo);
    }
}

struct Out {
    pr__dump_output routine;
    void *arg;
    void line(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[256];
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, sizeof(buf), format, ap);
        va_end(ap);
        routine(arg, buf);
    }
};

void to_stderr(void *, const char *line)
{
    size_t n = strlen(line);
    char buf[258];
    memcpy(buf, line, n);
    buf[n++] = '\n';
    ssize_t w;
    do {
        w = write(STDERR_FILENO, buf, n);
    } while (w < 0 && errno == EINTR);
}

bool readable(uintptr_t addr, void *dst, size_t n)
{
    struct iovec local {
        dst, n
    };
    struct iovec remote {
        reinterpret_cast<void *>(addr), n
    };
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

#if defined(__x86_64__)
struct Regs {
    uintptr_t ip, sp, fp;
};

Regs registers(Out &out, const ucontext_t *uc)
{
    const greg_t *g = uc->uc_mcontext.gregs;
    auto r = [g](int i) { return static_cast<unsigned long long>(g[i]); };
    unsigned long long csgsfs = r(REG_CSGSFS);
    unsigned cs = csgsfs & 0xffff, gs = (csgsfs >> 16) & 0xffff, fs = (csgsfs >> 32) & 0xffff,
             ss = (csgsfs >> 48) & 0xffff;
    unsigned short ds = 0, es = 0;
    __asm__ volatile("mov %%ds, %0" : "=r"(ds));
    __asm__ volatile("mov %%es, %0" : "=r"(es));
    out.line("Registers:");
    out.line("   rax=%016llX rbx=%016llX rcx=%016llX rdx=%016llX rsi=%016llX", r(REG_RAX),
             r(REG_RBX), r(REG_RCX), r(REG_RDX), r(REG_RSI));
    out.line("   rdi=%016llX cs:rip=%04X:%016llX ss:rsp=%04X:%016llX rbp=%016llX", r(REG_RDI), cs,
             r(REG_RIP), ss, r(REG_RSP), r(REG_RBP));
    out.line("   r8=%016llX r9=%016llX r10=%016llX r11=%016llX r12=%016llX", r(REG_R8), r(REG_R9),
             r(REG_R10), r(REG_R11), r(REG_R12));
    out.line("   r13=%016llX r14=%016llX r15=%016llX", r(REG_R13), r(REG_R14), r(REG_R15));
    out.line("   ds=%04X es=%04X fs=%04X gs=%04X flags=%08X", ds, es, fs, gs,
             static_cast<unsigned>(r(REG_EFL)));
    return {static_cast<uintptr_t>(g[REG_RIP]), static_cast<uintptr_t>(g[REG_RSP]),
            static_cast<uintptr_t>(g[REG_RBP])};
}
#else
struct Regs {
    uintptr_t ip, sp, fp;
};

Regs registers(Out &out, const ucontext_t *)
{
    out.line("Registers:");
    return {0, 0, 0};
}
#endif

// The saved frame pointer and the return address lie just below the
// canonical frame address (the stack pointer before the call); the words of a
// call's stack arguments start at it.
constexpr uintptr_t kFrameLinks = 2 * sizeof(uintptr_t);

struct Frame {
    uintptr_t ip;    // code address
    uintptr_t frame; // where the saved frame pointer is (or would be)
};

struct Walk {
    uintptr_t fault_ip;
    Frame *frames;
    int max;
    int count;
    bool found;
};

_Unwind_Reason_Code collect_frame(struct _Unwind_Context *ctx, void *arg)
{
    auto *w = static_cast<Walk *>(arg);
    uintptr_t ip = _Unwind_GetIP(ctx);
    if (!w->found) {
        if (ip != w->fault_ip) return _URC_NO_REASON;
        w->found = true;
    }
    if (w->count >= w->max) return _URC_END_OF_STACK;
    w->frames[w->count++] = {ip, _Unwind_GetCFA(ctx) - kFrameLinks};
    return _URC_NO_REASON;
}

// The frames of the faulting thread from the faulting instruction on, as the
// unwinder sees them through the signal frame; none when the stack the dump
// runs on does not hold the fault (a context made elsewhere). The unwinder
// finds its tables without the loader's lock.
int unwound_frames(uintptr_t fault_ip, Frame *frames, int max)
{
    if (fault_ip == 0) return 0;
    Walk w{fault_ip, frames, max, 0, false};
    _Unwind_Backtrace(collect_frame, &w);
    return w.found ? w.count : 0;
}

void show_bytes(Out &out, const unsigned char *p, int n, int indent)
{
    static const char kBlanks[] = "                ";
    for (int at = 0; at < n; at += 16) {
        char text[96];
        int k = snprintf(text, sizeof(text), "+%04X: ", at);
        for (int j = 0; j < 16; ++j) {
            if (at + j < n)
                k += snprintf(text + k, sizeof(text) - static_cast<size_t>(k), "%02X", p[at + j]);
            else
                k += snprintf(text + k, sizeof(text) - static_cast<size_t>(k), "  ");
            if (j % 2 == 1) text[k++] = ' ';
            if (j == 7) text[k++] = ' ';
        }
        text[k++] = ' ';
        for (int j = 0; j < 16; ++j) {
            unsigned char c = at + j < n ? p[at + j] : ' ';
            text[k++] = c < 32 || c > 126 ? '.' : static_cast<char>(c);
        }
        text[k] = '\0';
        out.line("%.*s%s", indent, kBlanks, text);
    }
}

constexpr int kArgBytes = 32;
constexpr int kArgIndent = 12;

// The argument lines of one frame: with count 0 the four words where a call's
// stack arguments lie; else one line per argument, followed by the bytes it
// points to when they can be read.
void frame_args(Out &out, uintptr_t frame, int count)
{
    uintptr_t args = frame + kFrameLinks;
    if (count == 0) {
        uintptr_t w[4];
        if (readable(args, w, sizeof(w)))
            out.line("      args: %016lX %016lX %016lX %016lX", static_cast<unsigned long>(w[0]),
                     static_cast<unsigned long>(w[1]), static_cast<unsigned long>(w[2]),
                     static_cast<unsigned long>(w[3]));
        return;
    }
    for (int k = 1; k <= count; ++k) {
        uintptr_t word = 0;
        if (!readable(args + static_cast<uintptr_t>(k - 1) * sizeof(word), &word, sizeof(word)))
            return;
        unsigned char bytes[kArgBytes];
        bool shown = readable(word, bytes, sizeof(bytes));
        out.line("      arg%2d: %016lX%s", k, static_cast<unsigned long>(word),
                 shown ? " -> " : "");
        if (shown) show_bytes(out, bytes, kArgBytes, kArgIndent);
    }
}

void symbolic_traceback(Out &out, const Frame *frames, int n, bool demangle)
{
    if (!kd::pr::modules_known()) {
        out.line("(syminit failed -- traceback unavailable)");
        return;
    }
    out.line("Traceback...");
    for (int i = 0; i < n; ++i) {
        // A return address may lie past the end of its caller: look up the call.
        uintptr_t ip = frames[i].ip;
        uintptr_t probe = i == 0 ? ip : ip - 1;
        char name[1024] = "<nosymbol>";
        uintptr_t start = 0;
        // A fault on a function's first instruction (common once the
        // compiler drops frame set-up) is shown as "+ 0x0", like any other
        // displacement.
        if (kd::pr::symbol_for(probe, name, sizeof(name), &start, demangle) && ip >= start)
            out.line("   %s + 0x%X ", name, static_cast<unsigned>(ip - start));
        else
            out.line("   %s ", name);
        // The program's entry is the last frame worth showing; its argument
        // count and vector follow it.
        bool last = strstr(name, "main") != nullptr;
        frame_args(out, frames[i].frame, last ? 2 : 0);
        if (last) break;
    }
}

// The table of the saved frame pointers' chain from the faulting instruction:
// each frame's code address, frame pointer and where the code lies. It ends
// at a code address in no module's sections, or where the next frame pointer
// is misaligned, does not grow, or does not point into writable memory.
void frame_chain_traceback(Out &out, uintptr_t ip, uintptr_t frame)
{
    out.line("Address           Frame             Logical addr   Module");
    for (int i = 0; i < kMaxFrames; ++i) {
        kd::pr::LogicalAddress where;
        if (!kd::pr::logical_address(ip, &where)) {
            out.line("(get_log_addr failure)");
            return;
        }
        out.line("%016lX  %016lX  %04X:%08lX  %s", static_cast<unsigned long>(ip),
                 static_cast<unsigned long>(frame), where.section,
                 static_cast<unsigned long>(where.offset), where.path);
        uintptr_t links[2];
        if (!readable(frame, links, sizeof(links))) return;
        uintptr_t next = links[0];
        if (next % sizeof(uintptr_t) != 0 || next <= frame || !kd::pr::writable(next, kFrameLinks))
            return;
        ip = links[1];
        frame = next;
    }
}

// Names and argument words when the unwinder finds the fault on this stack
// (a dump from the fault handler); else the frame-pointer chain the context
// starts.
void traceback(Out &out, const Regs &regs, bool demangle)
{
    Frame frames[kMaxFrames];
    int n = unwound_frames(regs.ip, frames, kMaxFrames);
    if (n > 0)
        symbolic_traceback(out, frames, n, demangle);
    else
        frame_chain_traceback(out, regs.ip, regs.fp);
}

enum class Access { read, write, unknown };

// What the faulting instruction tried. Only a page fault reports it (bit 1 of
// its error code: a write) together with the address; a protection fault
// (a non-canonical address, for one) and a signal sent by a process report
// neither.
Access access_of(const siginfo_t *si, const ucontext_t *uc)
{
#if defined(__x86_64__)
    constexpr greg_t kPageFault = 14;
    constexpr greg_t kWriteAccess = 2;
    bool page_fault =
        si->si_code == SEGV_MAPERR || si->si_code == SEGV_ACCERR || si->si_code == SEGV_PKUERR;
    if (uc && page_fault && uc->uc_mcontext.gregs[REG_TRAPNO] == kPageFault)
        return (uc->uc_mcontext.gregs[REG_ERR] & kWriteAccess) ? Access::write : Access::read;
#else
    (void)si;
    (void)uc;
#endif
    return Access::unknown;
}

// The program manager's state of this thread, read without the console
// message that a thread which never initialised the module would cause.
kd::pr::State *quiet_state()
{
    using Block = kd::pr::PrModule::Block;
    auto *block = static_cast<Block *>(kd::tls::peek_module_context(TLS_CONSUMER_PR));
    if (block == nullptr || block->count <= 0) return nullptr;
    return std::launder(reinterpret_cast<kd::pr::State *>(block->storage));
}

// In the fault handler the faulting thread may hold the C library's heap or
// stdio locks, so that path neither allocates nor uses stdio streams: C++
// names are shown as the symbol table holds them (the demangler allocates).
// What remains is vsnprintf into a stack buffer and localtime_r, whose zone
// lock is only at risk when the fault happened inside the zone code itself.
void dump_state(const pr__exception_pointers *ep, pr__dump_output routine, void *arg,
                bool in_handler)
{
    Out out{routine ? routine : to_stderr, routine ? arg : nullptr};
    kd::pr::State *st = quiet_state();
    if (st) {
        st->dump_routine = out.routine;
        st->dump_arg = out.arg;
    }
    const siginfo_t *si = ep ? ep->info : nullptr;
    const auto *uc = static_cast<const ucontext_t *>(ep ? ep->context : nullptr);
    unsigned code = si ? exception_code(si) : 0;

    const char *path = st ? st->arg0.get() : nullptr;
    out.line("%s", "");
    out.line("********  State Dump for %s  ********", path ? path : "[?]");

    uintptr_t ip = 0;
#if defined(__x86_64__)
    if (uc) ip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#endif
    out.line("%s (%x) at %p", exception_name(code), code, reinterpret_cast<void *>(ip));

    if (code == kAccessViolation && si) {
        Access access = access_of(si, uc);
        if (access == Access::unknown)
            out.line("attempted unknown access");
        else
            out.line("attempted %s %p", access == Access::write ? "write to" : "read from",
                     si->si_addr);
    }

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    out.line("exception occurred at %02d/%02d/%02d, %02d:%02d:%02d.%d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(now.tv_nsec / 1000000));

    Regs regs{0, 0, 0};
    if (uc)
        regs = registers(out, uc);
    else
        out.line("Registers:");
    traceback(out, regs, !in_handler);

    if (st) {
        st->dump_routine = nullptr;
        st->dump_arg = nullptr;
    }
}

} // namespace

void kd::pr::dump_frame_args(pr__dump_output routine, void *arg, uintptr_t frame, int count)
{
    Out out{routine, arg};
    frame_args(out, frame, count);
}

void pr__dump_state(const pr__exception_pointers *ep, pr__dump_output routine, void *arg)
{
    dump_state(ep, routine, arg, false);
}

namespace
{

pr__dump_output g_routine = nullptr;
void *g_arg = nullptr;
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void on_fault(int sig, siginfo_t *si, void *context)
{
    pr__exception_pointers ep{si, context};
    dump_state(&ep, g_routine, g_arg, true);
    // The handler was reset on entry: a fault raised by the hardware happens
    // again on return and ends the process; a sent signal is sent again.
    if (si->si_code <= 0) raise(sig);
}

} // namespace

int pr__install_state_dump(pr__dump_output routine, void *arg, int *err)
{
    g_routine = routine;
    g_arg = arg;
    // Read the time zone now rather than inside a fault.
    tzset();
    // A stack of its own lets the dump run after a stack overflow. The
    // alternate stack belongs to one thread (the first that installs): two
    // threads faulting at once on one stack would overwrite each other.
    // Other threads' faults are dumped on their own stacks.
    static char alt_stack[256 * 1024];
    static std::atomic<bool> alt_stack_given{false};
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0 &&
        !alt_stack_given.exchange(true)) {
        stack_t ss{};
        ss.ss_sp = alt_stack;
        ss.ss_size = sizeof(alt_stack);
        sigaltstack(&ss, nullptr);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) {
        if (sigaction(sig, &sa, nullptr) != 0) {
            if (err) *err = ER_SYSTEM_BASE + errno;
            return 0;
        }
    }
    if (err) *err = 0;
    return 1;
}
