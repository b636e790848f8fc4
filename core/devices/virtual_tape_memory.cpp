/* What the virtual tape asks of the page cache. The cache keeps a segment
 * in folios of the size it was written or read back in, and a reader copies
 * out of large folios faster than out of small ones. But a large folio the
 * kernel has no free block for is made by compacting memory, moving other
 * pages in the very call that asked for it: on a busy machine whose free
 * memory is broken up, a write of 512 KiB or a huge-page read-back of a
 * segment then costs many times what the larger folios save later. So the
 * tape asks for a folio size only while free blocks of that size exist, as
 * the kernel's free lists (/proc/buddyinfo) show; where they cannot be
 * read it asks as it did before. */
#include "core/devices/internal/virtual_tape_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace kd::rvt
{

namespace
{

// The DMA zone (the first 16 MiB) serves only allocations that ask for it,
// never the page cache.
bool serves_page_cache(const char *zone, size_t len)
{
    return !(len == 3 && std::memcmp(zone, "DMA", 3) == 0);
}

// Orders of pages the kernel gives out without compacting when no block is
// free: costlier ones compact first.
constexpr int kCheapOrder = 3;

size_t page_bytes()
{
    static const size_t bytes = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? size_t(p) : size_t(4096);
    }();
    return bytes;
}

} // namespace

int largest_free_order(const char *text)
{
    int largest = -1;
    for (const char *line = text; line != nullptr && *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        const char *stop = end != nullptr ? end : line + std::strlen(line);
        const char *z = std::strstr(line, "zone");
        if (z != nullptr && z < stop) {
            z += 4;
            while (z < stop && *z == ' ')
                ++z;
            const char *name = z;
            while (z < stop && *z != ' ')
                ++z;
            if (z > name && serves_page_cache(name, size_t(z - name))) {
                largest = std::max(largest, 0);
                for (int order = 0; z < stop; ++order) {
                    char *after = nullptr;
                    long count = std::strtol(z, &after, 10);
                    if (after == z || after > stop) break;
                    if (count > 0) largest = std::max(largest, order);
                    z = after;
                }
            }
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    return largest;
}

int free_order()
{
    int fd = open("/proc/buddyinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[4096];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    return largest_free_order(text);
}

int recent_free_order()
{
    // Reading the free lists costs an open, a read and a close of a proc
    // file that walks every zone under its lock: per megabyte written, a
    // good part of what the tape adds to a write. They are read again once
    // the last reading is kFreeOrderAge old.
    constexpr int64_t kFreeOrderAge = 10 * 1000 * 1000; // nanoseconds
    thread_local int64_t read_at = 0;
    thread_local int order = -1;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    if (read_at == 0 || now - read_at >= kFreeOrderAge) {
        order = free_order();
        read_at = now;
    }
    return order;
}

bool large_folios_free(uint64_t bytes, int order_now)
{
    if (order_now < 0) return true;
    int order = 0;
    while (order < kLargestFolioOrder && (page_bytes() << order) < bytes)
        ++order;
    return order_now >= order;
}

size_t write_piece(int order_now)
{
    if (order_now < 0) return kWritePiece;
    size_t piece = page_bytes() << std::max(order_now, kCheapOrder);
    return std::min(piece, kWritePiece);
}

size_t block_piece(size_t bytes, int order_now)
{
    if (bytes >= kBlockPiece && large_folios_free(kBlockPiece, order_now)) return kBlockPiece;
    return write_piece(order_now);
}

} // namespace kd::rvt
