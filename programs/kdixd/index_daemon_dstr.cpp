// The console word dstr: the text at an address, for looking into the
// daemon's own data. Only memory inside a block the memory manager lists as
// live (its table of tracked blocks, kept with MMMAINTALLOCDB) is read, and
// never past that block's end; any other address is refused, since reading
// it could crash the daemon or show what it was never meant to.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/memory/memory.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

struct Block {
    uintptr_t start = 0;
    size_t size = 0;
};

struct Search {
    uintptr_t address = 0;
    Block found;
    bool seen = false;
};

// One report line of the manager's table: "<number>. <size> bytes @ <hex
// address>: <tag>"; other lines (titles, totals) do not parse.
void take_line(void *arg, const char *text)
{
    auto *s = static_cast<Search *>(arg);
    int number = 0, size = 0, used = 0;
    uintptr_t at = 0;
    if (s->seen ||
        std::sscanf(text, " %d. %d bytes @ %" SCNxPTR ":%n", &number, &size, &at, &used) != 3 ||
        used == 0 || size < 0)
        return;
    if (s->address >= at && s->address - at < static_cast<size_t>(size)) {
        s->found = {at, static_cast<size_t>(size)};
        s->seen = true;
    }
}

// The live block the address lies in, as the memory manager reports it.
bool live_block(uintptr_t address, Block *out)
{
    Search s;
    s.address = address;
    mm__set_cb(&s, take_line);
    mm__dump();
    // Reports go to standard error again, as nothing in the daemon routes
    // them elsewhere.
    mm__set_cb(nullptr, nullptr);
    *out = s.found;
    return s.seen;
}

bool parse_hex(const std::string &word, uintptr_t *out)
{
    if (word.empty() || word.size() > 2 + 2 * sizeof(uintptr_t)) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(word.c_str(), &end, 16);
    if (errno != 0 || end == word.c_str() || *end != '\0' || word[0] == '-') return false;
    *out = static_cast<uintptr_t>(v);
    return true;
}

} // namespace

namespace kd::ixd
{

void show_string(const char *rest)
{
    char address_word[64] = "", limit_word[64] = "", extra[2] = "";
    int words =
        rest == nullptr ? 0 : std::sscanf(rest, "%63s %63s %1s", address_word, limit_word, extra);
    if (words <= 0) {
        std::fprintf(stderr, "string address required\n");
        return;
    }
    uintptr_t address = 0;
    Block block;
    if (words > 2 || !parse_hex(address_word, &address) || !live_block(address, &block)) {
        std::fprintf(stderr, "bad string address\n");
        return;
    }
    size_t room = block.size - (address - block.start);
    size_t length;
    if (words == 2) {
        char *end = nullptr;
        long long n = std::strtoll(limit_word, &end, 10);
        if (*end != '\0' || n < 0 || static_cast<unsigned long long>(n) > room) {
            std::fprintf(stderr, "bad limit\n");
            return;
        }
        length = static_cast<size_t>(n);
    } else {
        length = strnlen(reinterpret_cast<const char *>(address), room);
    }
    std::fwrite(reinterpret_cast<const void *>(address), 1, length, stderr);
    std::fputc('\n', stderr);
}

} // namespace kd::ixd
