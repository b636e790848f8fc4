// Texts of system codes. Socket errors keep their Winsock numbers and
// exception codes their structured exception values, as peers send them.
#include "platform/internal/system_texts.h"

#include <string.h>

#include <cstdint>
#include <cstring>

#include "platform/text/bounded_strings.h"

namespace
{

// Supplies texts for C library error numbers, socket errors and exception codes. system_text
// searches the two fixed tables first and then falls back to errno_text for numbers below
// errno_count, while exception_name reads the exception table alone. Table texts are copied as
// they stand; C library texts are also tidied into a single line. No call needs an earlier
// initialisation.
struct Row {
    uint32_t code;
    const char *text;
};

constexpr Row kBuiltIn[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Blocking call in progress"},
    {10037, "Command already completed"},
    {10038, "Descriptor is not a socket"},
    {10039, "Destination address required"},
    {10040, "Data size too large"},
    {10041, "Protocol is of wrong type for this socket"},
    {10042, "Protocol option not supported for this socket type"},
    {10043, "Protocol is not supported"},
    {10044, "Socket type not supported by this address family"},
    {10045, "Option not supported"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by this protocol"},
    {10048, "Address is in use"},
    {10049, "Address not available from local machine"},
    {10050, "Network subsystem is down"},
    {10051, "Network cannot be reached"},
    {10052, "Connection has been dropped"},
    {10053, "Connection aborted"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Socket has been shut down"},
    {10059, "Too many references"},
    {10060, "Command timed out"},
    {10061, "Connection refused"},
    {10062, "Loop error"},
    {10063, "Name too long"},
    {10064, "Host is down"},
    {10065, "Host is unreachable"},
    {10066, "Not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "WSAEDQUOT"},
    {10070, "Stale handle"},
    {10071, "WSAEREMOTE"},
    {10091, "Network subsystem not ready"},
    {10092, "Version not supported"},
    {10093, "WSAStartup() has not been successfully called"},
    {11001, "Host not found"},
    {11002, "Host not found or SERVERFAIL"},
    {11003, "Non-recoverable error"},
    {11004, "No data record of requested type"},
};
// Fixes the number of rows at compile time, so adding or removing one means changing this count
// too.
static_assert(sizeof kBuiltIn / sizeof kBuiltIn[0] == 49);

// Structured exception codes: the crash dump names an exception by `name`;
// the error text is the same except where `text` gives a longer one.
struct ExceptionRow {
    uint32_t code;
    const char *name;
    const char *text;
};

// A null text means that the name serves for both uses. 0xC0000025 is the exception: system_text
// gives "non-continuable exception", exception_name gives "non-continuable".
constexpr ExceptionRow kExceptions[] = {
    {0xC0000005, "access violation", nullptr},
    {0xC000008C, "array bounds", nullptr},
    {0x80000003, "brkpt", nullptr},
    {0x80000002, "data misaligned", nullptr},
    {0xC000008D, "denorm opnd", nullptr},
    {0xC000008E, "zero divide", nullptr},
    {0xC000008F, "inexact result", nullptr},
    {0xC0000090, "inv operation", nullptr},
    {0xC0000091, "overflow", nullptr},
    {0xC0000092, "stack check", nullptr},
    {0xC0000093, "underflow", nullptr},
    {0x80000001, "guard page", nullptr},
    {0xC000001D, "illegal instruction", nullptr},
    {0xC0000006, "in page error", nullptr},
    {0xC0000094, "int zero divide", nullptr},
    {0xC0000095, "int overflow", nullptr},
    {0xC0000026, "inv disposition", nullptr},
    {0xC0000025, "non-continuable", "non-continuable exception"},
    {0xC0000096, "priv instruction", nullptr},
    {0x80000004, "single step", nullptr},
    {0xC00000FD, "stack overflow", nullptr},
};
static_assert(sizeof kExceptions / sizeof kExceptions[0] == 21);

// Line feeds become blanks, carriage returns go, trailing blanks are cut.
void clean(char *text)
{
    // Edits in place: each character read writes at most one, so the write position never passes
    // the read position. "a\r\n" becomes "a " and then "a".
    char *to = text;
    for (const char *from = text; *from != '\0'; ++from) {
        if (*from == '\r') continue;
        *to++ = *from == '\n' ? ' ' : *from;
    }
    // The bound on text stops the cut at the start, so a string of blanks becomes empty.
    while (to > text && to[-1] == ' ')
        --to;
    *to = '\0';
}

} // namespace

int kd::er::errno_count()
{
    // Computed once, on the first call, and then shared by all threads. Numbers without a name are
    // skipped rather than ending the scan, so gaps do matter to neither side: if 133 is the
    // highest named number, the result is 134 and n < errno_count() still admits 133.
    static const int count = [] {
        int highest = 0;
        for (int n = 1; n < 4096; ++n)
            if (strerrorname_np(n) != nullptr) highest = n;
        return highest + 1;
    }();
    return count;
}

void kd::er::errno_text(int n, char *out, int size)
{
    char scratch[256];
    // This form of strerror_r returns the text's address, which may be a constant string instead
    // of scratch, so the returned pointer must be used.
    const char *text = strerror_r(n, scratch, sizeof scratch);
    sncopystr(out, text, size);
    // Cleaned after copying, since the library's own string must not be modified.
    clean(out);
}

bool kd::er::system_text(int v, char *out, int size)
{
    // Exception codes arrive as negative ints: -1073741819 is 0xC0000005, which matches the
    // unsigned table values only after this cast.
    auto code = static_cast<uint32_t>(v);
    for (const Row &row : kBuiltIn) {
        if (row.code == code) {
            sncopystr(out, row.text, size);
            return true;
        }
    }
    for (const ExceptionRow &row : kExceptions) {
        if (row.code == code) {
            sncopystr(out, row.text != nullptr ? row.text : row.name, size);
            return true;
        }
    }
    // 0 has a text too (ER_SYSTEM_BASE + 0 reaches here; plain 0 is success
    // and never does).
    if (v >= 0 && v < errno_count()) {
        errno_text(v, out, size);
        return true;
    }
    // out is left untouched here, and compose goes on to the extra texts.
    return false;
}

// The name returned is a string constant that the caller must not free; an unknown code gives
// null.
const char *kd::er::exception_name(uint32_t code)
{
    for (const ExceptionRow &row : kExceptions)
        if (row.code == code) return row.name;
    return nullptr;
}
